# Versioner: the patch-service version client, its tests and the fuzzer of its reply reader.
set(UPDATE_SOURCES_VERSIONER Versioner.cpp)
set(UPDATE_TESTS_VERSIONER VersionerTest.cpp)
add_project_fuzzer(update VersionReply VersionerFuzzer.cpp fuzz/VersionReply)
