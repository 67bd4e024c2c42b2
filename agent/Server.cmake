# Finding, starting and connecting to the agent; the HTTP and named-pipe transports.
set(AGENT_SOURCES_SERVER AgentRequest.cpp AgentServer.cpp StatusCheck.cpp)
set(AGENT_TESTS_SERVER AgentRequestTest.cpp AgentServerTest.cpp StatusCheckTest.cpp)
# The manager, its policies and the "Policy Handler Thread".
list(APPEND AGENT_SOURCES_SERVER Policy.cpp AgentManagerImpl.cpp ForegroundGrant.cpp)
list(APPEND AGENT_TESTS_SERVER PolicyTest.cpp AgentManagerTest.cpp)
# What the events become for the listeners and the install contexts.
list(APPEND AGENT_SOURCES_SERVER AgentEventRouting.cpp)
list(APPEND AGENT_TESTS_SERVER EventsTest.cpp)

add_project_fuzzer(agent StatusReply StatusReplyFuzzer.cpp fuzz/StatusReply)

# The tests lay out the sandbox's stand-in agent (tools/sandbox/agent) in folders of their own.
function(agent_server_test_settings)
    if(NOT TARGET agent_tests)
        return()
    endif()
    target_compile_definitions(agent_tests PRIVATE
        "VASTMOOR_AGENT_STUB_PATH=\"$<TARGET_FILE:sandbox_agent_stub>\"")
    target_link_libraries(agent_tests PRIVATE applog)
    add_dependencies(agent_tests sandbox_agent)
endfunction()
cmake_language(DEFER CALL agent_server_test_settings)
