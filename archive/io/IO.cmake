# The I/O stack manager, its layer tables and the layers (paths relative to archive/).
set(ARCHIVE_SOURCES_IO)
set(ARCHIVE_TESTS_IO)
