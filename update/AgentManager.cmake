# The bootstrapper's agent manager, its install context and the launch of the desktop
# application.
set(UPDATE_SOURCES_AGENTMANAGER
    BootstrapperAgentManager.cpp
    SimpleInstallContext.cpp
    DesktopAppLaunch.cpp)
set(UPDATE_TESTS_AGENTMANAGER
    BootstrapperAgentManagerTest.cpp
    SimpleInstallContextTest.cpp
    DesktopAppLaunchTest.cpp
    AgentConversationTest.cpp
    BootstrapRunTest.cpp)
