# The writer: preparing an archive for changes, the write-cache backup, the space allocator
# and writing the changes at the last release.
set(ARCHIVE_SOURCES_WRITER Writer.cpp)
set(ARCHIVE_TESTS_WRITER WriterTest.cpp WriterCrashTest.cpp)
# A backup found at open is outside input.
add_project_fuzzer(archive WriteCacheBackup WriteCacheBackupFuzzer.cpp fuzz/WriteCacheBackup)
