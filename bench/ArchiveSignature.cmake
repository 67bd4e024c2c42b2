# Verifying an archive's signature, against openssl dgst -sha512 over the same file.
list(APPEND ARCHIVE_BENCH_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ArchiveSignatureBench.cpp)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/ArchiveSignatureBench.cpp PROPERTIES
    COMPILE_DEFINITIONS "VASTMOOR_KVT_REFERENCE=\"${PROJECT_SOURCE_DIR}/tools/kvt_reference.py\"")
