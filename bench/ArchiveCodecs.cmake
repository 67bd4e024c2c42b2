# Codec benchmarks: ZComp's Decompress against the libraries called directly, and the implode
# decoder against libdynamite. The implode payload comes from the test encoder in tools/.
find_package(PkgConfig REQUIRED)
pkg_check_modules(Dynamite REQUIRED IMPORTED_TARGET libdynamite)
list(APPEND ARCHIVE_BENCH_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ArchiveCodecBench.cpp)
list(APPEND ARCHIVE_BENCH_LIBRARIES PkgConfig::Dynamite)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/ArchiveCodecBench.cpp PROPERTIES
    COMPILE_DEFINITIONS "VASTMOOR_DCL_ENCODER=\"${PROJECT_SOURCE_DIR}/tools/dcl_implode.py\"")
