# Extractor: sources and tests of this part (filled as it is built).
set(UPDATE_SOURCES_EXTRACTOR)
set(UPDATE_TESTS_EXTRACTOR)
