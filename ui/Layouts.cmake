# Screen layouts: the loader of the JSON layouts in resources/layouts, its tests, and the
# snapshot tests that draw each screen and compare it with ui/testdata/screen_*.png.
set(UI_SOURCES_LAYOUTS LayoutLoader.cpp)
set(UI_TESTS_LAYOUTS LayoutLoaderTest.cpp ScreenSnapshotTest.cpp)
