# Manifests: the line grammar, the items, servers and their usage schedules.
set(STREAMING_SOURCES_MANIFEST)
set(STREAMING_TESTS_MANIFEST)
