# add_project_tests(<library> <test sources...>)
# Builds one <library>_tests executable and registers each of its tests with CTest.
if(VASTMOOR_TESTS)
    enable_testing()
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()

# What every test program of the sanitizer builds needs, whatever registers it.
function(project_test_program_settings target)
    if(VASTMOOR_SANITIZE OR VASTMOOR_TSAN)
        target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/SanitizerOptions.cpp)
    endif()
    if(VASTMOOR_TSAN)
        # ThreadSanitizer's shadow layout breaks under the high-entropy address randomisation of
        # newer kernels; run the tests without randomisation.
        set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "setarch;-R")
    endif()
endfunction()

function(add_project_tests library)
    if(NOT VASTMOOR_TESTS)
        return()
    endif()
    set(target ${library}_tests)
    add_executable(${target} ${ARGN})
    project_test_program_settings(${target})
    target_link_libraries(${target} PRIVATE ${library} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS ${library}
            ENVIRONMENT "VASTMOOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
            # A second variable in ENVIRONMENT would be split off by the property list.
            ENVIRONMENT_MODIFICATION "VASTMOOR_TESTDATA_DIR=set:${PROJECT_BINARY_DIR}/testdata")
endfunction()
