# Partial files, bitfields, lock files and the block buffer pool (paths relative to streaming/).
set(STREAMING_SOURCES_STORAGE
    storage/Bitfield.cpp
    storage/BlockBufferPool.cpp
    storage/HttpSource.cpp
    storage/PartialFile.cpp
    storage/PartialFileBase.cpp
    storage/PartialFileLockPosix.cpp
    storage/SplitPartialFile.cpp
    storage/StorageThread.cpp
    storage/StorageUnit.cpp)
set(STREAMING_TESTS_STORAGE
    storage/BitfieldTest.cpp
    storage/BlockBufferPoolTest.cpp
    storage/HttpSourceServerTest.cpp
    storage/LockFileTest.cpp
    storage/PartialFileTest.cpp
    storage/StorageUnitTest.cpp)

add_project_fuzzer(streaming PartialFile storage/PartialFileFuzzer.cpp storage/fuzz/PartialFile)
