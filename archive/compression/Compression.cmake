# Compression dispatch and the codec adapters (paths relative to archive/).
set(ARCHIVE_SOURCES_COMPRESSION
    compression/Bzip2Codec.cpp
    compression/CodecArena.cpp
    compression/Implode.cpp
    compression/LzmaCodec.cpp
    compression/Sparse.cpp
    compression/ZComp.cpp
    compression/ZlibCodec.cpp
)
set(ARCHIVE_TESTS_COMPRESSION
    compression/ImplodeTest.cpp
    compression/SparseTest.cpp
    compression/ZCompOracleTest.cpp
    compression/ZCompTest.cpp
)
