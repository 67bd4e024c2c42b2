# Creating, writing and deleting files in an archive, and writing its listfile and attributes.
set(ARCHIVE_SOURCES_FILEWRITE FileWrite.cpp)
set(ARCHIVE_TESTS_FILEWRITE FileWriteTest.cpp)
