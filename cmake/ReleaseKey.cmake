# The release public key that downloaded archives must be signed with (Ed25519, the raw 32 bytes
# as 64 hexadecimal digits). Left empty, the build makes a sandbox key pair under the build folder
# once and uses its public half; the packer and the sandbox sign with its private half, which
# VASTMOOR_SANDBOX_RELEASE_KEY names (empty when a release key was given).
set(VASTMOOR_RELEASE_PUBLIC_KEY "" CACHE STRING
    "Ed25519 release public key, 64 hex digits; empty: a sandbox key pair in the build folder")

set(VASTMOOR_SANDBOX_RELEASE_KEY "")
if(VASTMOOR_RELEASE_PUBLIC_KEY STREQUAL "")
    set(key_dir ${CMAKE_BINARY_DIR}/sandbox/release-key)
    set(VASTMOOR_SANDBOX_RELEASE_KEY ${key_dir}/release-key.pem)
    if(NOT EXISTS ${VASTMOOR_SANDBOX_RELEASE_KEY})
        file(MAKE_DIRECTORY ${key_dir})
        execute_process(
            COMMAND openssl genpkey -algorithm ed25519 -out ${VASTMOOR_SANDBOX_RELEASE_KEY}.new
            RESULT_VARIABLE made ERROR_VARIABLE why)
        if(NOT made EQUAL 0)
            message(FATAL_ERROR "openssl could not make the sandbox release key: ${why}")
        endif()
        file(CHMOD ${VASTMOOR_SANDBOX_RELEASE_KEY}.new PERMISSIONS OWNER_READ OWNER_WRITE)
        file(RENAME ${VASTMOOR_SANDBOX_RELEASE_KEY}.new ${VASTMOOR_SANDBOX_RELEASE_KEY})
    endif()
    execute_process(
        COMMAND openssl pkey -in ${VASTMOOR_SANDBOX_RELEASE_KEY} -pubout
            -out ${key_dir}/release-key.pub.pem
        RESULT_VARIABLE made ERROR_VARIABLE why)
    execute_process(
        COMMAND openssl pkey -in ${VASTMOOR_SANDBOX_RELEASE_KEY} -pubout -outform DER
            -out ${key_dir}/release-key.pub.der
        RESULT_VARIABLE made_der ERROR_VARIABLE why_der)
    if(NOT made EQUAL 0 OR NOT made_der EQUAL 0)
        message(FATAL_ERROR "openssl could not read the sandbox release key: ${why} ${why_der}")
    endif()
    # The DER form is a fixed 12-byte prefix and the raw key.
    file(READ ${key_dir}/release-key.pub.der der HEX)
    string(LENGTH "${der}" der_length)
    math(EXPR key_start "${der_length} - 64")
    string(SUBSTRING "${der}" ${key_start} 64 release_key_hex)
else()
    set(release_key_hex "${VASTMOOR_RELEASE_PUBLIC_KEY}")
endif()
string(TOLOWER "${release_key_hex}" release_key_hex)
if(NOT release_key_hex MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "VASTMOOR_RELEASE_PUBLIC_KEY must be 64 hexadecimal digits")
endif()
string(LENGTH "${release_key_hex}" release_key_length)
if(NOT release_key_length EQUAL 64)
    message(FATAL_ERROR "VASTMOOR_RELEASE_PUBLIC_KEY must be 64 hexadecimal digits")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " VASTMOOR_RELEASE_KEY_BYTES "${release_key_hex}")
