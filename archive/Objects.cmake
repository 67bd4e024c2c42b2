# Format constants, archive objects, handles, globals and settings; the lookup tables.
set(ARCHIVE_SOURCES_OBJECTS ArchiveGlobals.cpp StreamedStorage.cpp Tables.cpp)
set(ARCHIVE_TESTS_OBJECTS ArchiveObjectsTest.cpp FormatConstantsTest.cpp TablesTest.cpp)
