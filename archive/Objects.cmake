# Format constants, archive objects, handles, globals and settings; the header and its search;
# the lookup tables.
set(ARCHIVE_SOURCES_OBJECTS ArchiveGlobals.cpp ArchiveHeader.cpp StreamedStorage.cpp Tables.cpp)
set(ARCHIVE_TESTS_OBJECTS ArchiveHeaderTest.cpp ArchiveObjectsTest.cpp FormatConstantsTest.cpp TablesTest.cpp)
