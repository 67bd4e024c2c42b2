# FreeType and fontconfig behind platform/FontEngine.h (none yet).
