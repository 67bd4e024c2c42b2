# Partial-file and buffer-pool benchmarks.
list(APPEND STREAMING_BENCH_SOURCES StreamingStorageBench.cpp)
# The transport's digest check, against OpenSSL's MD5.
list(APPEND STREAMING_BENCH_SOURCES StreamingTransportBench.cpp)
list(APPEND STREAMING_BENCH_LIBRARIES OpenSSL::Crypto)
# Streaming end to end against libcurl's easy interface writing the same bytes to a file: 16 KiB
# ranges read ahead through the queue, and a whole file in one storage-unit fetch.
find_package(CURL REQUIRED)
list(APPEND STREAMING_BENCH_SOURCES StreamingBench.cpp)
list(APPEND STREAMING_BENCH_LIBRARIES CURL::libcurl json)
