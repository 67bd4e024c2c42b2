# Format constants, archive objects, handles, globals and settings.
set(ARCHIVE_SOURCES_OBJECTS ArchiveGlobals.cpp StreamedStorage.cpp)
set(ARCHIVE_TESTS_OBJECTS ArchiveObjectsTest.cpp FormatConstantsTest.cpp)
