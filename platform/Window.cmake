# Windows and the message loop behind platform/Window.h (X11 and headless back ends), and the
# system dialogs behind platform/Dialogs.h. Xlib is the only library the window needs: frames
# go out through XPutImage, so nothing of libXext is used.
find_package(X11 REQUIRED)
list(APPEND platform_sources Window.cpp WindowX11.cpp WindowHeadless.cpp DialogsPosix.cpp)
list(APPEND platform_tests WindowHeadlessTest.cpp WindowX11Test.cpp DialogsTest.cpp)
list(APPEND platform_libraries X11::X11)
