# VASTMOOR_SANITIZE: AddressSanitizer with UndefinedBehaviorSanitizer. VASTMOOR_TSAN:
# ThreadSanitizer (it cannot be combined with the other two). No recovery: a finding fails
# the test that triggered it.
if(VASTMOOR_SANITIZE AND VASTMOOR_TSAN)
    message(FATAL_ERROR "VASTMOOR_SANITIZE and VASTMOOR_TSAN exclude each other")
endif()
if(VASTMOOR_SANITIZE)
    set(sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(VASTMOOR_TSAN)
    set(sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(sanitize_flags)
    add_compile_options(${sanitize_flags} -O1)
    add_link_options(${sanitize_flags})
endif()
