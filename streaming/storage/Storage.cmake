# Partial files, bitfields, lock files and the block buffer pool (paths relative to streaming/).
set(STREAMING_SOURCES_STORAGE)
set(STREAMING_TESTS_STORAGE)
