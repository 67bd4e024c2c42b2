# The client's interfaces, messages, the request state machine and the install model.
set(AGENT_SOURCES_MESSAGES HashedKey.cpp BaseMessage.cpp SimpleMessage.cpp MessageRunner.cpp
    InstallModel.cpp)
set(AGENT_TESTS_MESSAGES InterfacesTest.cpp MessagesTest.cpp InstallModelTest.cpp)

add_project_fuzzer(agent MessageReply MessageReplyFuzzer.cpp fuzz/MessageReply)
add_project_fuzzer(agent GameDocument GameDocumentFuzzer.cpp fuzz/GameDocument)
