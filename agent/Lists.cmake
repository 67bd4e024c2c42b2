# The games list, game and operation messages on the request state machine.
set(AGENT_SOURCES_LISTS)
set(AGENT_TESTS_LISTS)
