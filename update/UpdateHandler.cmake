# UpdateHandler: sources and tests of this part (filled as it is built).
set(UPDATE_SOURCES_UPDATEHANDLER)
set(UPDATE_TESTS_UPDATEHANDLER)
