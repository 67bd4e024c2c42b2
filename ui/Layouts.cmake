# Screen layouts: the loader of the JSON layouts in resources/layouts, its tests, and the
# snapshot tests that draw each screen and compare it with ui/testdata/screen_*.png, and the
# test that every text of every language fits where the screens show it.
set(UI_SOURCES_LAYOUTS LayoutLoader.cpp)
set(UI_TESTS_LAYOUTS LayoutLoaderTest.cpp ScreenSnapshotTest.cpp TextFitTest.cpp)
