#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Fonts for the window's own text drawing: faces registered from memory or installed on the
// system, looked up by family name, sized in pixels and rasterised into anti-aliased glyphs.
// Characters a face lacks come from the first face of the system's fallback list for that
// family that has them, so Hangul and Han text shows with a Latin face.
//
// Family names compare without ASCII case, as the window system's face names do.
namespace platform {

// One character rasterised at a font's pixel size: 8-bit coverage (0 none, 255 full), rows
// top-down, placed relative to the pen on the baseline. Whole pixels throughout, so a text
// lays out the same wherever it is drawn.
struct Glyph {
    int32_t advance = 0;  // from this pen position to the next
    int32_t left = 0;     // the bitmap's first column, right of the pen
    int32_t top = 0;      // the bitmap's first row, above the baseline
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> coverage;  // width * height bytes
};

// A face at one pixel size (the em height, which the window system calls the character
// height). Line metrics are the face's own; glyphs from fallback faces sit on the same
// baseline and do not change them.
//
// A Font is used by one thread at a time; separate Fonts may be used on separate threads.
class Font {
public:
    struct Impl;
    explicit Font(std::unique_ptr<Impl> impl);
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    int32_t PixelSize() const;
    // The face's Windows ascent and descent (the OS/2 table's, else its horizontal header's),
    // scaled to the pixel size and rounded. Height() = Ascent() + Descent(), the line height.
    int32_t Ascent() const;
    int32_t Descent() const;
    int32_t Height() const { return Ascent() + Descent(); }
    // The family of the face that was opened: the asked one, or the system's substitute.
    const std::string& Family() const;

    // The glyph of a code point: from this face when it has one, else from the first
    // scalable face of the fallback list that has it, else this face's missing-glyph box.
    // Rasterised once; the reference stays valid for the life of the Font.
    const Glyph& GlyphFor(char32_t codePoint);
    // The family of the face GlyphFor takes the code point from.
    std::string FamilyFor(char32_t codePoint);

private:
    std::unique_ptr<Impl> impl_;
};

// Makes the font in bytes (TrueType or OpenType, every face of a collection) available to
// OpenFont for this process, ahead of installed faces of the same family. The bytes are
// copied and kept until the process ends; registering the same family twice keeps both,
// the first one winning. Returns the family name of the first face, or empty when the bytes
// are not a font. Safe to call from any thread.
std::string RegisterFontFromMemory(const void* bytes, size_t size);

// True when a face of the family is registered from memory or installed on the system (the
// system's substitutes do not count). Safe to call from any thread.
bool IsFontFamilyInstalled(std::string_view family);

// Opens the family at pixelSize (clamped to 1..1024). A family that is neither registered
// nor installed opens the system's substitute for it, as the window system does for an
// unknown face name. Null only when no face at all can be loaded. Safe to call from any
// thread.
std::unique_ptr<Font> OpenFont(std::string_view family, int32_t pixelSize);

}  // namespace platform
