# Patch: the patch containers and the BSDIFF40 transform (paths relative to archive/).
set(ARCHIVE_SOURCES_PATCH patch/Patch.cpp)
set(ARCHIVE_TESTS_PATCH patch/PatchTest.cpp)
