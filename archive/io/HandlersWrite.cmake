# The handlers' write paths: stored and sector files, in place, with digests and attributes
# (paths relative to archive/).
set(ARCHIVE_SOURCES_HANDLERSWRITE
    io/SectorWriter.cpp)
set(ARCHIVE_TESTS_HANDLERSWRITE
    io/HandlersWriteTest.cpp)
