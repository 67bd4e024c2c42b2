# Partial-file and buffer-pool benchmarks.
list(APPEND STREAMING_BENCH_SOURCES StreamingStorageBench.cpp)
