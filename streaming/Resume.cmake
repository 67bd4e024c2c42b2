# Streaming a file to its end across processes killed mid-way.
set(STREAMING_SOURCES_RESUME)
set(STREAMING_TESTS_RESUME
    ResumeTest.cpp
)

# The program the resume test starts and kills; made once the test program exists.
function(streaming_resume_child)
    if(NOT TARGET streaming_tests)
        return()
    endif()
    add_executable(streaming_resume_child ${CMAKE_CURRENT_SOURCE_DIR}/ResumeChild.cpp)
    project_test_program_settings(streaming_resume_child)
    target_link_libraries(streaming_resume_child PRIVATE streaming)
    add_dependencies(streaming_tests streaming_resume_child)
    target_compile_definitions(streaming_tests PRIVATE
        "VASTMOOR_RESUME_CHILD=\"$<TARGET_FILE:streaming_resume_child>\"")
endfunction()
cmake_language(DEFER CALL streaming_resume_child)
