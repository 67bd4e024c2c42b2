# FileVersion: the reader of a program file's version note.
set(UPDATE_SOURCES_FILEVERSION FileVersion.cpp)
set(UPDATE_TESTS_FILEVERSION FileVersionTest.cpp)
add_project_fuzzer(update VersionNote FileVersionFuzzer.cpp fuzz/VersionNote)

# The tests read the notes of the programs this build makes, and check the constants of the
# test program against its own note.
function(update_file_version_test_settings)
    if(NOT TARGET update_tests)
        return()
    endif()
    target_compile_definitions(update_tests PRIVATE
        "VASTMOOR_PROGRAM_PATH=\"$<TARGET_FILE:vastmoor_setup>\""
        "VASTMOOR_NEXT_PROGRAM_PATH=\"$<TARGET_FILE:vastmoor_setup_next>\""
        "VASTMOOR_BUILD_NUMBER=${VASTMOOR_BUILD_NUMBER}"
        "VASTMOOR_NEXT_BUILD_NUMBER=${VASTMOOR_NEXT_BUILD_NUMBER}")
    add_dependencies(update_tests vastmoor_setup vastmoor_setup_next)
endfunction()
cmake_language(DEFER CALL update_file_version_test_settings)
