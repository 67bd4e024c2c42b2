# The request queue: ranges of streamed files fetched ahead of reading them.
set(STREAMING_SOURCES_QUEUE
    RequestQueue.cpp
)
set(STREAMING_TESTS_QUEUE
    RequestQueueTest.cpp
)
