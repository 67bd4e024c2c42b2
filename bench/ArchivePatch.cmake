# patch_bench: applying binary patches, against Debian's bspatch on the same patch.
add_executable(patch_bench PatchBench.cpp)
target_link_libraries(patch_bench PRIVATE archive bench_main)
target_compile_definitions(patch_bench PRIVATE
    "VASTMOOR_BSDIFF_TO_KVT=\"${PROJECT_SOURCE_DIR}/tools/bsdiff_to_kvt.py\"")
add_dependencies(benchmarks patch_bench)
