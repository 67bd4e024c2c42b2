# Finding, starting and connecting to the agent; the HTTP and named-pipe transports.
set(AGENT_SOURCES_SERVER)
set(AGENT_TESTS_SERVER)
