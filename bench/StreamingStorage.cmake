# Partial-file and buffer-pool benchmarks.
list(APPEND STREAMING_BENCH_SOURCES StreamingStorageBench.cpp)
# The transport's digest check, against OpenSSL's MD5.
list(APPEND STREAMING_BENCH_SOURCES StreamingTransportBench.cpp)
list(APPEND STREAMING_BENCH_LIBRARIES OpenSSL::Crypto)
