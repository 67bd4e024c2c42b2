# Adding files to an archive through the ZFile API, against a direct per-sector deflate.
find_package(ZLIB REQUIRED)
list(APPEND ARCHIVE_BENCH_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ArchiveWriteBench.cpp)
list(APPEND ARCHIVE_BENCH_LIBRARIES ZLIB::ZLIB)
