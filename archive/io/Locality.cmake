# Locality: whether an archived file or a range of it is local, without fetching (paths
# relative to archive/).
set(ARCHIVE_SOURCES_LOCALITY io/Locality.cpp)
set(ARCHIVE_TESTS_LOCALITY io/LocalityTest.cpp)
