# PatchChain: the metadata and patch-chain layers and the writing of patch files (paths
# relative to archive/).
set(ARCHIVE_SOURCES_PATCHCHAIN)
set(ARCHIVE_TESTS_PATCHCHAIN)
