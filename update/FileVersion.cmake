# FileVersion: the reader of a program file's version note.
set(UPDATE_SOURCES_FILEVERSION FileVersion.cpp)
set(UPDATE_TESTS_FILEVERSION FileVersionTest.cpp)
