# The crash dump and the error-reporter start, and the program their tests dump and crash.
target_sources(crash PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ErrorReporter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Minidump.cpp
)

if(VASTMOOR_TESTS)
    add_executable(crash_dump_helper ${CMAKE_CURRENT_LIST_DIR}/DumpHelper.cpp)
    target_link_libraries(crash_dump_helper PRIVATE crash)
    project_test_program_settings(crash_dump_helper)

    target_sources(crash_tests PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/ErrorReporterTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/MinidumpTest.cpp
    )
    target_compile_definitions(crash_tests PRIVATE
        "CRASH_DUMP_HELPER=\"$<TARGET_FILE:crash_dump_helper>\""
        "CRASH_MINIDUMP_READER=\"${CMAKE_CURRENT_LIST_DIR}/minidump_reader.py\""
        "VASTMOOR_SANDBOX_DIR=\"${PROJECT_SOURCE_DIR}/tools/sandbox\"")
    add_dependencies(crash_tests crash_dump_helper)
endif()
