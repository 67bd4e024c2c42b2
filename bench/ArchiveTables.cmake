# Table lookup benchmarks: list(APPEND ARCHIVE_BENCH_SOURCES ...).
list(APPEND ARCHIVE_BENCH_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ArchiveTablesBench.cpp)
