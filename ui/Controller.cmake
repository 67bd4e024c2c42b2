# The GUI controller: UI states, screens, progress, the task queue of the window thread, the
# action handlers and the install form.
set(UI_SOURCES_CONTROLLER GuiController.cpp InstallForm.cpp)
set(UI_TESTS_CONTROLLER GuiControllerTest.cpp InstallFormTest.cpp)
