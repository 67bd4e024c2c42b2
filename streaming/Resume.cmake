# Streaming a file to its end across processes killed mid-way.
set(STREAMING_SOURCES_RESUME)
set(STREAMING_TESTS_RESUME)
