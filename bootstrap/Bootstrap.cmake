# The Bootstrap object, its "Bootstrapper" thread and the state machine, with the ports through
# which it reaches the subsystems above it, and the crash reporter's set-up.
set(BOOTSTRAP_SOURCES_BOOTSTRAP Bootstrap.cpp BootstrapStateMachine.cpp BootstrapPorts.cpp
    CrashReporterSetup.cpp DebugCrashReporter.cpp ProgressZone.cpp)
set(BOOTSTRAP_TESTS_BOOTSTRAP BootstrapTest.cpp StateMachineTest.cpp)
list(APPEND BOOTSTRAP_LIBRARIES applog crash)
