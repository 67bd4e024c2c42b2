# Compression dispatch and the codec adapters (paths relative to archive/).
set(ARCHIVE_SOURCES_COMPRESSION)
set(ARCHIVE_TESTS_COMPRESSION)
