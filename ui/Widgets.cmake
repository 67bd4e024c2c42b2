# The widget toolkit.
set(UI_SOURCES_WIDGETS
    Widgets/Button.cpp Widgets/Checkbox.cpp Widgets/Frame.cpp Widgets/Image.cpp
    Widgets/Label.cpp Widgets/Layer.cpp Widgets/Link.cpp Widgets/Progress.cpp
    Widgets/Screen.cpp Widgets/Status.cpp)
set(UI_TESTS_WIDGETS
    Widgets/ButtonTest.cpp Widgets/ImageWidgetsTest.cpp Widgets/LinkTest.cpp
    Widgets/ProgressTest.cpp Widgets/ScreenTest.cpp Widgets/TextWidgetsTest.cpp)
