# add_project_fuzzer(<library> <Name> <Source.cpp> <seed dir>)
#
# A libFuzzer entry point (LLVMFuzzerTestOneInput) over one parser of the library, with its
# seed corpus. In the ordinary builds it links with a replay main and becomes the CTest test
# <Name>Fuzzer.Seeds, labelled with the library, which runs it over every seed; the library's
# test program depends on it, so building <library>_tests builds the replay too. With
# VASTMOOR_FUZZ (clang only) it links with libFuzzer instead, every library is built with
# coverage instrumentation, and fuzzers.txt in the build folder lists "<name> <program> <seed
# dir>" a line for tools/run-fuzzers.sh.
if(VASTMOOR_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "VASTMOOR_FUZZ needs clang (CC=clang CXX=clang++)")
    endif()
    if(VASTMOOR_SANITIZE OR VASTMOOR_TSAN)
        message(FATAL_ERROR "VASTMOOR_FUZZ brings its own sanitizers")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    add_custom_target(fuzzers)
endif()

set(FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/../tests/support/FuzzReplayMain.cpp)

function(add_project_fuzzer library name source seeds)
    if(NOT VASTMOOR_FUZZ AND NOT VASTMOOR_TESTS)
        return()
    endif()
    set(target ${name}Fuzzer)
    get_filename_component(seeds ${seeds} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE ${library})
    if(VASTMOOR_FUZZ)
        target_link_options(${target} PRIVATE -fsanitize=fuzzer)
        add_dependencies(fuzzers ${target})
        set_property(GLOBAL APPEND PROPERTY VASTMOOR_FUZZERS
            "${name} $<TARGET_FILE:${target}> ${seeds}")
        return()
    endif()
    target_sources(${target} PRIVATE ${FUZZ_REPLAY_MAIN})
    project_test_program_settings(${target})
    add_test(NAME ${target}.Seeds COMMAND ${target} ${seeds})
    set_tests_properties(${target}.Seeds PROPERTIES LABELS ${library})
    # The library's test program may be made after this call (the fragments come first).
    cmake_language(EVAL CODE
        "cmake_language(DEFER DIRECTORY \"${PROJECT_SOURCE_DIR}\" CALL add_dependencies ${library}_tests ${target})")
endfunction()

# The list make fuzz reads, written once every folder has added its fuzzers.
function(write_fuzzer_list)
    get_property(fuzzers GLOBAL PROPERTY VASTMOOR_FUZZERS)
    list(JOIN fuzzers "\n" content)
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzzers.txt CONTENT "${content}\n")
endfunction()
if(VASTMOOR_FUZZ)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL write_fuzzer_list)
endif()
