# The locator: folders, files, locale and identity, and the seam to the archive library.
set(BOOTSTRAP_SOURCES_LOCATOR Locator.cpp SetupArchiveAccess.cpp)
set(BOOTSTRAP_TESTS_LOCATOR LocatorTest.cpp SetupArchiveAccessTest.cpp)
list(APPEND BOOTSTRAP_LIBRARIES applog pcre2-8 archive)
