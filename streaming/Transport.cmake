# The transport: range requests against the manifest's servers in the stored layout of a
# file's transport, and copies from local files.
set(STREAMING_SOURCES_TRANSPORT
    Transport.cpp
)
set(STREAMING_TESTS_TRANSPORT
    TransportServerTest.cpp
    TransportTest.cpp
)

add_project_fuzzer(streaming Transport TransportFuzzer.cpp fuzz/Transport)
