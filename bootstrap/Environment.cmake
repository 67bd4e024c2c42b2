# The environment checks and the permission walk.
set(BOOTSTRAP_SOURCES_ENVIRONMENT Environment.cpp PermissionSystem.cpp PermissionWalk.cpp)
set(BOOTSTRAP_TESTS_ENVIRONMENT EnvironmentTest.cpp PermissionWalkTest.cpp)
list(APPEND BOOTSTRAP_LIBRARIES applog)
