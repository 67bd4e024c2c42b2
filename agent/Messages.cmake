# The client's interfaces, messages and the request state machine.
set(AGENT_SOURCES_MESSAGES HashedKey.cpp BaseMessage.cpp SimpleMessage.cpp MessageRunner.cpp)
set(AGENT_TESTS_MESSAGES InterfacesTest.cpp MessagesTest.cpp)

add_project_fuzzer(agent MessageReply MessageReplyFuzzer.cpp fuzz/MessageReply)
