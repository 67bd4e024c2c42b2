# Patch: the patch containers and the BSDIFF40 transform (paths relative to archive/).
set(ARCHIVE_SOURCES_PATCH)
set(ARCHIVE_TESTS_PATCH)
