# The games list, game and operation messages on the request state machine.
set(AGENT_SOURCES_LISTS GameListMessage.cpp GameMessage.cpp)
set(AGENT_TESTS_LISTS GameMessagesTest.cpp InstallConversationTest.cpp)

add_project_fuzzer(agent GameList GameListFuzzer.cpp fuzz/GameList)
