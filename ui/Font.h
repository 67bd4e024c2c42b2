#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "platform/FontEngine.h"

// The window's fonts: the program's own face, the process-wide default face, the faces that
// suit the Korean and Chinese user interfaces, and the cache of fonts by face and size.
//
// Everything here may be called from any thread. A font from GetFont is drawn with only
// through the text renderer (ui/TextRenderer.h), which serialises its use.
namespace ui {

// The family name of the embedded font, and so the default face at start.
inline constexpr char kEmbeddedFace[] = "Quillmar";

// Registers the embedded font (the program's resource "IDF_QUILLMAR_FONT" of type "QMFNT")
// for the process, once: later calls return the first call's result. True when the font was
// registered; false when the resource is missing or is not a font. Call it before the first
// text is drawn: a font made before it stays the system's substitute for "Quillmar".
bool RegisterEmbeddedFont();

// Registers font bytes for the process (what RegisterEmbeddedFont does with the resource's
// bytes; the bytes are copied). Returns the family name, or empty when they are not a font.
std::string RegisterFontBytes(const void* bytes, size_t size);

// The face used by texts that name none. "Quillmar" until SetDefaultFace changes it.
std::string DefaultFace();
void SetDefaultFace(std::string face);

// The face that suits the user interface in a locale: for "koKR", "zhCN" and "zhTW" (ASCII
// case ignored) the first installed of two names (the native one first, then the English
// one), else empty. Empty too when neither is installed, so the default face stays.
std::string LocaleFontFace(std::string_view locale);
// The same with the test of whether a face is installed given.
std::string LocaleFontFace(std::string_view locale,
                           const std::function<bool(std::string_view face)>& isInstalled);

// The cache key of a face and size: the face, the absolute size with six decimals and
// "normal", joined by '-' ("Quillmar-13.000000-normal"). Never depends on the C locale.
std::string FontCacheKey(std::string_view face, float size);

// The font of the face at the size, made once per key and kept for the life of the process;
// the same key always gives the same font. The pixel size (the character height) is the
// absolute size truncated; a size that truncates to 0, or is not a number, is 12 pixels, and
// sizes are capped at 1024. An empty face is the default face. A face that is not installed
// gets the system's substitute. Null only when no font at all can be loaded.
platform::Font* GetFont(std::string_view face, float size);

}  // namespace ui
