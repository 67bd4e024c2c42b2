# Launch options, the options file and respawn command lines. The options file's ownership
# check and the crash thread's fault are the platform's.
set(BOOTSTRAP_SOURCES_LAUNCHMANAGER LaunchManager.cpp LaunchManagerPosix.cpp)
set(BOOTSTRAP_TESTS_LAUNCHMANAGER LaunchManagerTest.cpp)
list(APPEND BOOTSTRAP_LIBRARIES applog)
