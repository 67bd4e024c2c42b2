if(VASTMOOR_SANITIZE)
    # No recovery: a finding fails the test that triggered it.
    set(sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_compile_options(${sanitize_flags} -O1)
    add_link_options(${sanitize_flags})
endif()
