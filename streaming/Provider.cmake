# The streaming file provider and the start, stop and range requests of streaming.
set(STREAMING_SOURCES_PROVIDER
    StreamingControl.cpp
    StreamingProvider.cpp
)
set(STREAMING_TESTS_PROVIDER
    StreamingProviderTest.cpp
)
