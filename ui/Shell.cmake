# The application shell: the controller's window over platform/Window.h, its message loop and
# the program's run.
set(UI_SOURCES_SHELL Win32App.cpp)
set(UI_TESTS_SHELL)
list(APPEND UI_LIBRARIES platform)
