# Repair: the repair handlers, the repair log and the call points that ask them (paths relative to
# archive/).
set(ARCHIVE_SOURCES_REPAIR)
set(ARCHIVE_TESTS_REPAIR)
