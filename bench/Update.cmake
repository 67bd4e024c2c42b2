# The bootstrapper's agent manager: a listener's signal to the shown progress against a bare
# condition-variable hand-off, and the CPU of a step that waits.
add_executable(update_bench UpdateBench.cpp)
target_link_libraries(update_bench PRIVATE update bench_main)
add_dependencies(benchmarks update_bench)
