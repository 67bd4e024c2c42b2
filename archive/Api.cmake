# The archive and file API (paths relative to archive/).
set(ARCHIVE_SOURCES_API)
set(ARCHIVE_TESTS_API)
