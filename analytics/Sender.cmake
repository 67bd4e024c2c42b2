# Sender: the "Analytics" thread, the HTTP requests on libcurl and the proxy rules.
set(ANALYTICS_SOURCES_SENDER)
set(ANALYTICS_TESTS_SENDER)
