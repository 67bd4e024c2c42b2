# Reading archived files through the ZFile API: whole files against a direct per-sector inflate,
# against gzip -dc, and with MD5 pieces against without. The archives come from the reference
# writer in tools/.
find_package(ZLIB REQUIRED)
list(APPEND ARCHIVE_BENCH_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ArchiveReadBench.cpp)
list(APPEND ARCHIVE_BENCH_LIBRARIES ZLIB::ZLIB)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/ArchiveReadBench.cpp PROPERTIES
    COMPILE_DEFINITIONS "VASTMOOR_KVT_REFERENCE=\"${PROJECT_SOURCE_DIR}/tools/kvt_reference.py\"")
# Enumerating an archive of 100000 names against std::sort of them.
list(APPEND ARCHIVE_BENCH_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ArchiveEnumerateBench.cpp)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/ArchiveEnumerateBench.cpp PROPERTIES
    COMPILE_DEFINITIONS "VASTMOOR_KVT_REFERENCE=\"${PROJECT_SOURCE_DIR}/tools/kvt_reference.py\"")
