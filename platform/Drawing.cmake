# FreeType and fontconfig behind platform/FontEngine.h.
find_package(Freetype REQUIRED)
find_package(Fontconfig REQUIRED)
list(APPEND platform_sources FontEnginePosix.cpp)
list(APPEND platform_tests FontEngineTest.cpp)
list(APPEND platform_libraries Freetype::Freetype Fontconfig::Fontconfig)
