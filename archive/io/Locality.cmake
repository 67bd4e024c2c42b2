# Locality: whether an archived file or a range of it is local, without fetching (paths
# relative to archive/).
set(ARCHIVE_SOURCES_LOCALITY)
set(ARCHIVE_TESTS_LOCALITY)
