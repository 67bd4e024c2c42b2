# Repair on demand: a read that repairs one 64 KiB MD5 piece through the tests' fake streamed
# storage, against the same read of a clean piece.
list(APPEND ARCHIVE_BENCH_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ArchiveRepairBench.cpp)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/ArchiveRepairBench.cpp PROPERTIES
    COMPILE_DEFINITIONS "VASTMOOR_KVT_REFERENCE=\"${PROJECT_SOURCE_DIR}/tools/kvt_reference.py\"")
