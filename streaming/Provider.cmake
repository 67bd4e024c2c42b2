# The streaming file provider and the start, stop and range requests of streaming.
set(STREAMING_SOURCES_PROVIDER
    StreamingControl.cpp
    StreamingProvider.cpp
)
# RepairStreamTest: the archive library's repair on demand over a streamed archive.
set(STREAMING_TESTS_PROVIDER
    StreamingProviderTest.cpp
    RepairStreamTest.cpp
)
