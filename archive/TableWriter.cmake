# Writing the hash, block, hi-block, HET and BET tables; rebuilding the hash table; new empty
# archives.
set(ARCHIVE_SOURCES_TABLEWRITER TableWriter.cpp)
set(ARCHIVE_TESTS_TABLEWRITER TableWriterTest.cpp)
