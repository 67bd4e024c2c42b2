# The archive extractor: an archive's files into a folder, shown all at once through ".temp"
# names renamed into place, and the check of an extraction against the archive's MD5s; its
# fuzzer extracts any bytes into a folder with planted links.
set(UPDATE_SOURCES_EXTRACTOR Extractor.cpp)
set(UPDATE_TESTS_EXTRACTOR ExtractorTest.cpp)
add_project_fuzzer(update ExtractArchive ExtractorFuzzer.cpp fuzz/ExtractArchive)
