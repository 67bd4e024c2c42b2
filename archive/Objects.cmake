# Format constants, archive objects, handles, globals and settings.
set(ARCHIVE_SOURCES_OBJECTS Placeholder.cpp)
set(ARCHIVE_TESTS_OBJECTS FormatConstantsTest.cpp)
