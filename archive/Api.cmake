# The archive and file API (paths relative to archive/).
set(ARCHIVE_SOURCES_API ArchiveApi.cpp ArchiveServices.cpp FileApi.cpp)
set(ARCHIVE_TESTS_API ArchiveApiTest.cpp FileApiTest.cpp)
