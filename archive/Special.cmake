# The special files (listfile, attributes) and the enumerators (paths relative to archive/).
set(ARCHIVE_SOURCES_SPECIAL Listfile.cpp Attributes.cpp Enumerator.cpp)
set(ARCHIVE_TESTS_SPECIAL SpecialFilesTest.cpp EnumeratorTest.cpp)
add_project_fuzzer(archive SpecialFiles SpecialFilesFuzzer.cpp fuzz/SpecialFiles)
