# Sender: the "Analytics" thread, the HTTP requests on libcurl and the proxy rules.
set(ANALYTICS_SOURCES_SENDER EventProcessor.cpp HttpRequest.cpp Proxy.cpp)
set(ANALYTICS_TESTS_SENDER)
