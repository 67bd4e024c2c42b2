# Test programs that run programs through the sandbox world (tests/support/SandboxWorld.h).
function(sandbox_world_test_settings target)
    if(NOT TARGET ${target})
        return()
    endif()
    target_link_libraries(${target} PRIVATE json)
    target_compile_definitions(${target} PRIVATE
        "VASTMOOR_SANDBOX_WORLD=\"${PROJECT_SOURCE_DIR}/tools/sandbox/world.py\""
        # One test CA per build, made by the first world that needs it.
        "VASTMOOR_SANDBOX_CA_DIR=\"${PROJECT_BINARY_DIR}/sandbox/ca\""
        "VASTMOOR_SANDBOX_BUILD_DIR=\"${PROJECT_BINARY_DIR}\"")
    # The world's agent peer starts this build's stub (tools/sandbox/agent/).
    add_dependencies(${target} sandbox_agent)
endfunction()

# Test programs that start stand-in peers of tools/sandbox/ themselves (tests/support/Peer.h).
function(sandbox_peer_test_settings target)
    if(NOT TARGET ${target})
        return()
    endif()
    target_link_libraries(${target} PRIVATE json)
    target_compile_definitions(${target} PRIVATE
        "VASTMOOR_SANDBOX_DIR=\"${PROJECT_SOURCE_DIR}/tools/sandbox\"")
endfunction()
