# The per-file handlers, the sector format and the verification layers (paths relative to archive/).
set(ARCHIVE_SOURCES_HANDLERS
    io/KelvatHandlers.cpp
    io/KvtErrorHandler.cpp
    io/MD5Verify.cpp
    io/SectorHandler.cpp)
set(ARCHIVE_TESTS_HANDLERS
    io/MD5VerifyTest.cpp
    io/SectorHandlerTest.cpp)
