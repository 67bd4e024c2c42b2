# Repair: the repair handlers, the repair log and the call points that ask them (paths relative to
# archive/).
set(ARCHIVE_SOURCES_REPAIR
    io/RepairHandlers.cpp)
set(ARCHIVE_TESTS_REPAIR
    io/RepairTest.cpp)
