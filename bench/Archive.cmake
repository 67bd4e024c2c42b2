# archive_bench: the codec benchmarks (ArchiveCodecs.cmake), the I/O-layer ones
# (ArchiveIo.cmake), the table lookups (ArchiveTables.cmake), reading, writing, signatures and
# repair, each fragment adding its sources and libraries.
set(ARCHIVE_BENCH_SOURCES)
set(ARCHIVE_BENCH_LIBRARIES)
include(${CMAKE_CURRENT_SOURCE_DIR}/ArchiveCodecs.cmake)
include(${CMAKE_CURRENT_SOURCE_DIR}/ArchiveIo.cmake)
include(${CMAKE_CURRENT_SOURCE_DIR}/ArchiveTables.cmake)
include(${CMAKE_CURRENT_SOURCE_DIR}/ArchiveRead.cmake)
include(${CMAKE_CURRENT_SOURCE_DIR}/ArchiveWrite.cmake)
include(${CMAKE_CURRENT_SOURCE_DIR}/ArchiveSignature.cmake)
include(${CMAKE_CURRENT_SOURCE_DIR}/ArchiveRepair.cmake)
if(ARCHIVE_BENCH_SOURCES)
    add_executable(archive_bench ${ARCHIVE_BENCH_SOURCES})
    target_link_libraries(archive_bench PRIVATE archive bench_main ${ARCHIVE_BENCH_LIBRARIES})
    add_dependencies(benchmarks archive_bench)
endif()
