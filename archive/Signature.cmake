# The archive's "(signature)": signing and verifying over libcrypto.
set(ARCHIVE_SOURCES_SIGNATURE Signature.cpp)
set(ARCHIVE_TESTS_SIGNATURE SignatureTest.cpp)
