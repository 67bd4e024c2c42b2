# Sender: the "Analytics" thread, the HTTP requests on libcurl and the proxy rules.
set(ANALYTICS_SOURCES_SENDER EventProcessor.cpp HttpRequest.cpp Proxy.cpp)
set(ANALYTICS_TESTS_SENDER ProxyTest.cpp SenderTest.cpp)

function(analytics_sender_settings)
    sandbox_peer_test_settings(analytics_tests)
endfunction()
cmake_language(DEFER CALL analytics_sender_settings)

add_project_fuzzer(analytics Proxy ProxyFuzzer.cpp fuzz/Proxy)
