# Patch: the patch containers and the BSDIFF40 transform (paths relative to archive/).
set(ARCHIVE_SOURCES_PATCH patch/Patch.cpp)
set(ARCHIVE_TESTS_PATCH patch/PatchTest.cpp)
add_project_fuzzer(archive Patch patch/PatchFuzzer.cpp patch/fuzz/Patch)
