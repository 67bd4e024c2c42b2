# The agent client's transports against libcurl on a reused handle and base's pipe exchange;
# its game document against nlohmann::json.
find_package(CURL REQUIRED)
add_executable(agent_bench AgentBench.cpp)
target_link_libraries(agent_bench PRIVATE agent bench_main CURL::libcurl nlohmann_json::nlohmann_json)
add_dependencies(benchmarks agent_bench)
