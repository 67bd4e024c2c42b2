# The client's interfaces, messages and the request state machine.
set(AGENT_SOURCES_MESSAGES Placeholder.cpp)
set(AGENT_TESTS_MESSAGES PlaceholderTest.cpp)
