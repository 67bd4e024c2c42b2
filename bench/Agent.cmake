# The agent client's transports against libcurl on a reused handle and base's pipe exchange.
find_package(CURL REQUIRED)
add_executable(agent_bench AgentBench.cpp)
target_link_libraries(agent_bench PRIVATE agent bench_main CURL::libcurl)
add_dependencies(benchmarks agent_bench)
