# The I/O stack manager, its layer tables and the layers (paths relative to archive/).
set(ARCHIVE_SOURCES_IO
    io/ArchivedFile.cpp
    io/ArchivedFileLayer.cpp
    io/DirectFileLayer.cpp
    io/IOAlignUnit.cpp
    io/IOError.cpp
    io/IOStack.cpp
    io/IOStackManager.cpp
    io/LockLayer.cpp
    io/MemoryLayer.cpp
    io/OffsetLayer.cpp
    io/ReadBackLayer.cpp
    io/UnbufferedLayer.cpp)
set(ARCHIVE_TESTS_IO
    io/IOStackTest.cpp
    io/IOLayersTest.cpp
    io/ArchivedFileLayerTest.cpp)
