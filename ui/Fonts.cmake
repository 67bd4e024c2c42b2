# Fonts and text drawing: the embedded face, the font cache, text layout and the renderer.
# FreeType and fontconfig stay behind platform/FontEngine.h.
set(UI_SOURCES_FONTS Font.cpp TextLayout.cpp TextRenderer.cpp)
set(UI_TESTS_FONTS FontTest.cpp TextLayoutTest.cpp TextRendererTest.cpp)
