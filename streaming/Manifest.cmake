# Manifests: the line grammar, the items, servers and their usage schedules.
set(STREAMING_SOURCES_MANIFEST
    Manifest.cpp
    ManifestItems.cpp
    ManifestServers.cpp
)
set(STREAMING_TESTS_MANIFEST
    ManifestServerTest.cpp
    ManifestTest.cpp
)
