# The archive's "(signature)": signing and verifying over libcrypto.
set(ARCHIVE_SOURCES_SIGNATURE)
set(ARCHIVE_TESTS_SIGNATURE)
