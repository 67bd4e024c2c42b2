# PatchChain: the metadata and patch-chain layers and the writing of patch files (paths
# relative to archive/).
set(ARCHIVE_SOURCES_PATCHCHAIN
    io/PatchChain.cpp)
set(ARCHIVE_TESTS_PATCHCHAIN
    io/PatchChainTest.cpp)
add_project_fuzzer(archive Metadata io/PatchChainFuzzer.cpp io/fuzz/Metadata)
