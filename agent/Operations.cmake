# The operations the manager runs against the agent, one kind per request family, and the
# manager's calls that drive them.
set(AGENT_SOURCES_OPERATIONS
    Operation.cpp OperationMessage.cpp Operations.cpp InstallOperation.cpp GameSession.cpp
    GameResource.cpp ManagerOperations.cpp)
set(AGENT_TESTS_OPERATIONS OperationsTest.cpp)
add_project_fuzzer(agent OperationReply OperationReplyFuzzer.cpp fuzz/OperationReply)
