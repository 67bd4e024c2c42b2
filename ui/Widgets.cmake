# The widget toolkit, and the browser launch that links without a callback use.
set(UI_SOURCES_WIDGETS Browser.cpp
    Widgets/Button.cpp Widgets/Checkbox.cpp Widgets/Frame.cpp Widgets/Image.cpp
    Widgets/Label.cpp Widgets/Layer.cpp Widgets/Link.cpp Widgets/Progress.cpp
    Widgets/Screen.cpp Widgets/Status.cpp)
set(UI_TESTS_WIDGETS BrowserTest.cpp
    Widgets/ButtonTest.cpp Widgets/ImageWidgetsTest.cpp Widgets/LinkTest.cpp
    Widgets/ProgressTest.cpp Widgets/ScreenTest.cpp Widgets/TextWidgetsTest.cpp)
