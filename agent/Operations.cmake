# The operations the manager runs against the agent, one kind per request family.
set(AGENT_SOURCES_OPERATIONS)
set(AGENT_TESTS_OPERATIONS)
