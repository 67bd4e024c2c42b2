# Versioner: sources and tests of this part (filled as it is built).
set(UPDATE_SOURCES_VERSIONER)
set(UPDATE_TESTS_VERSIONER)
