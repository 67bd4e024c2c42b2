# FileVersion: sources and tests of this part (filled as it is built).
set(UPDATE_SOURCES_FILEVERSION)
set(UPDATE_TESTS_FILEVERSION)
