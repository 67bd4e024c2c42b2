# FrontEnd: the analytics manager, the front-end calls, the event logger and the benchmarks.
set(ANALYTICS_SOURCES_FRONTEND)
set(ANALYTICS_TESTS_FRONTEND)
