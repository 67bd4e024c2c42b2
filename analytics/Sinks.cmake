# Sinks: the sinks and their routing, the telemetry messages (Protocol/) and the beacon.
# The schemas are compiled with Protocol/ as the import root, so the descriptors carry bare
# file names, as the telemetry service and the collector expect.
set(analytics_protocol_dir ${CMAKE_CURRENT_SOURCE_DIR}/Protocol)
set(analytics_protocol_out ${CMAKE_CURRENT_BINARY_DIR}/Protocol)
# protoc is run by hand rather than through protobuf_generate, which adds the source folder to
# the import path ahead of ours and would name the files "Protocol/...".
set(analytics_protocol_files)
foreach(schema bootstrappererror bootstrapperbenchmark bootstrappersession installreport selfPatch)
    set(generated ${analytics_protocol_out}/${schema}.pb.cc ${analytics_protocol_out}/${schema}.pb.h)
    add_custom_command(
        OUTPUT ${generated}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${analytics_protocol_out}
        COMMAND protobuf::protoc -I ${analytics_protocol_dir} --cpp_out ${analytics_protocol_out}
            ${analytics_protocol_dir}/${schema}.proto
        DEPENDS ${analytics_protocol_dir}/${schema}.proto protobuf::protoc
        COMMENT "Compiling the telemetry schema ${schema}.proto"
        VERBATIM)
    list(APPEND analytics_protocol_files ${generated})
endforeach()

set(ANALYTICS_SOURCES_SINKS
    Sink.cpp
    Beacon.cpp
    ${analytics_protocol_files})
set(ANALYTICS_TESTS_SINKS
    MessagesTest.cpp
    SinksTest.cpp
    BeaconTest.cpp)

function(analytics_sinks_settings)
    target_include_directories(analytics PUBLIC ${analytics_protocol_out})
    if(TARGET analytics_tests)
        target_compile_definitions(analytics_tests PRIVATE
            "VASTMOOR_ANALYTICS_PROTOCOL_DIR=\"${analytics_protocol_dir}\"")
        target_link_libraries(analytics_tests PRIVATE json applog)
        sandbox_peer_test_settings(analytics_tests)
    endif()
endfunction()
cmake_language(DEFER CALL analytics_sinks_settings)
