# The handler and fatal path, the text report, and the program the fault tests crash.
target_sources(crash PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/CrashReporter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FatalError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/InspectorReport.cpp
)

if(VASTMOOR_TESTS)
    add_executable(crash_fault_helper ${CMAKE_CURRENT_LIST_DIR}/CrashHelper.cpp)
    target_link_libraries(crash_fault_helper PRIVATE crash)
    project_test_program_settings(crash_fault_helper)

    target_sources(crash_tests PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/FatalErrorTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/InspectorReportTest.cpp
    )
    target_compile_definitions(crash_tests PRIVATE
        "CRASH_FAULT_HELPER=\"$<TARGET_FILE:crash_fault_helper>\""
        "CRASH_REPORT_PARSER=\"${CMAKE_CURRENT_LIST_DIR}/crash_report.py\"")
    target_link_libraries(crash_tests PRIVATE json)
    add_dependencies(crash_tests crash_fault_helper)
endif()
