# The application shell: the controller's window over platform/Window.h, its message loop and
# the program's run.
set(UI_SOURCES_SHELL Win32App.cpp)
set(UI_TESTS_SHELL Win32AppTest.cpp ProgramWindowTest.cpp)
list(APPEND UI_LIBRARIES platform)

# The tests that run the program need it built; what they capture stays in the build tree.
function(ui_shell_test_settings target)
    if(NOT TARGET ${target})
        return()
    endif()
    add_dependencies(${target} vastmoor_setup)
    sandbox_world_test_settings(${target})
    target_compile_definitions(${target} PRIVATE
        "VASTMOOR_PROGRAM_PATH=\"$<TARGET_FILE:vastmoor_setup>\""
        "VASTMOOR_ARTEFACT_DIR=\"${CMAKE_BINARY_DIR}/artefacts\"")
endfunction()
