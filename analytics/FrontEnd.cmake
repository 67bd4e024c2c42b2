# FrontEnd: the analytics manager, the front-end calls, the event logger and the benchmarks.
set(ANALYTICS_SOURCES_FRONTEND
    AnalyticsManager.cpp
    EventLogger.cpp
    FrontEnd.cpp
    LogLine.cpp)
set(ANALYTICS_TESTS_FRONTEND FrontEndTest.cpp)

# The front end's tests report to the sandbox's collector.
function(analytics_front_end_test_settings)
    sandbox_peer_test_settings(analytics_tests)
    if(TARGET analytics_tests)
        target_link_libraries(analytics_tests PRIVATE applog json)
    endif()
endfunction()
cmake_language(DEFER CALL analytics_front_end_test_settings)

add_project_fuzzer(analytics SessionId SessionIdFuzzer.cpp fuzz/SessionId)
