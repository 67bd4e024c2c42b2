# Manifest benchmarks.
list(APPEND STREAMING_BENCH_SOURCES StreamingManifestBench.cpp)
