/*
 * Draws and measures label text on a pixel surface. UTF-8 labels are decoded to UTF-16 and handed
 * to LayOutText, which fills one layout shared by the whole process; drawing then gathers glyph
 * coverage in a shared scratch surface, colours it and blends it onto the target. Measuring runs
 * the same layout but stops there. One mutex covers both shared objects, so a caller copies its
 * result out before unlocking.
 */
#include "ui/TextRenderer.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/string/Utf.h"
#include "ui/Font.h"

namespace ui {
namespace {

// Two values at this limit add up to 2^31, one more than int32 holds, so a position plus an extent
// is still summed in 64 bits.
constexpr int32_t kCoordinateLimit = 1 << 30;

// Box coordinates as whole pixels, truncated towards zero; far-off and NaN values are kept
// where the arithmetic below cannot overflow.
int32_t Truncate(float value) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value)) return 0;
    if (value >= float(kCoordinateLimit)) return kCoordinateLimit;
    if (value <= -float(kCoordinateLimit)) return -kCoordinateLimit;
    return int32_t(value);
}

// a * b / 255, rounded to nearest.
uint8_t Mul255(uint32_t a, uint32_t b) {
    // Avoids a division: for 100 * 100, t is 10128, and (10128 + 39) >> 8 gives 39, as 10000 / 255
    // does.
    const uint32_t t = a * b + 128;
    return uint8_t((t + (t >> 8)) >> 8);
}

// Half-open: x1 and y1 lie just outside, so widths and heights are plain differences.
struct Rect {
    int32_t x0, y0, x1, y1;
    bool Empty() const { return x0 >= x1 || y0 >= y1; }
};

// The turn-taking of text drawing, and what it reuses: the layout and the scratch surface,
// whose pixels are all 0 between calls (each call clears what it wrote).
struct Renderer {
    std::mutex mutex;
    TextLayout layout;
    Surface scratch;

    // Never deleted, so the mutex and buffers stay valid even while other statics are being
    // destroyed.
    static Renderer& Get() {
        static Renderer* renderer = new Renderer();
        return *renderer;
    }
};

// Adds the glyph's coverage at (x, y) (its top-left corner, in target coordinates) into the
// blue bytes of the scratch, which maps the visible part of the box; grows ink to cover it.
void AddCoverage(Surface& scratch, const Rect& visible, const platform::Glyph& glyph, int64_t x,
                 int64_t y, Rect& ink) {
    const int64_t x0 = std::max<int64_t>(x, visible.x0);
    const int64_t y0 = std::max<int64_t>(y, visible.y0);
    const int64_t x1 = std::min<int64_t>(x + glyph.width, visible.x1);
    const int64_t y1 = std::min<int64_t>(y + glyph.height, visible.y1);
    if (x0 >= x1 || y0 >= y1) return;
    for (int64_t ty = y0; ty < y1; ++ty) {
        // Coverage rows are glyph.width bytes apart; ty - y skips the rows clipped off the top.
        const uint8_t* cover = glyph.coverage.data() + size_t(ty - y) * size_t(glyph.width);
        Pixel* row = scratch.Row(int32_t(ty - visible.y0));
        for (int64_t tx = x0; tx < x1; ++tx) {
            const uint32_t g = cover[tx - x];
            if (g == 0) continue;
            Pixel& pixel = row[tx - visible.x0];
            const uint32_t c = pixel & 0xFF;
            // Overlapping glyphs fill part of what is still uncovered, so the sum cannot pass 255:
            // 128 over 128 gives 128 + 64 = 192.
            pixel = c + Mul255(255 - c, g);
        }
    }
    // Ink has to contain every pixel written above, because colouring and clearing visit nothing
    // outside it.
    ink.x0 = std::min(ink.x0, int32_t(x0));
    ink.y0 = std::min(ink.y0, int32_t(y0));
    ink.x1 = std::max(ink.x1, int32_t(x1));
    ink.y1 = std::max(ink.y1, int32_t(y1));
}

// Has to agree with the layout's test: these characters count as zero wide there, and advancing
// the pen for one would shift the rest of the line.
bool IsControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

// The caller holds the mutex and has just filled renderer.layout with this text and font.
void DrawLocked(Renderer& renderer, Surface& target, platform::Font& font, const Color& color,
                int32_t boxX, int32_t boxY, int32_t width, int32_t height, uint8_t alpha) {
    const TextLayout& layout = renderer.layout;
    // The part of the box on the target: a box at -10, 50 wide, on a target 30 wide gives 0 to 30.
    const Rect visible{std::max(boxX, 0), std::max(boxY, 0),
                       int32_t(std::min<int64_t>(int64_t(boxX) + width, target.Width())),
                       int32_t(std::min<int64_t>(int64_t(boxY) + height, target.Height()))};
    if (visible.Empty() || alpha == 0 || layout.lines.empty()) return;
    Surface& scratch = renderer.scratch;
    const int32_t needWidth = visible.x1 - visible.x0;
    const int32_t needHeight = visible.y1 - visible.y0;
    // Each dimension only grows: after 200 x 20, a need of 100 x 40 asks for 200 x 40.
    if (scratch.Width() < needWidth || scratch.Height() < needHeight) {
        if (!scratch.Reset(std::max(scratch.Width(), needWidth),
                           std::max(scratch.Height(), needHeight))) {
            return;
        }
    }

    // Starts inside out, so the first glyph's min and max set it, and it stays empty if nothing is
    // drawn.
    Rect ink{visible.x1, visible.y1, visible.x0, visible.y0};
    for (const TextLine& line : layout.lines) {
        int64_t pen = int64_t(boxX) + line.x;
        const int64_t baseline = int64_t(boxY) + line.y + layout.ascent;
        const auto draw = [&](char32_t c) {
            if (c == U'\t') c = U' ';
            if (IsControl(c)) return;
            const platform::Glyph& glyph = font.GlyphFor(c);
            AddCoverage(scratch, visible, glyph, pen + glyph.left, baseline - glyph.top, ink);
            pen += glyph.advance;
        };
        for (uint32_t i = 0; i < line.count; ++i) draw(layout.text[line.begin + i]);
        if (line.ellipsis) {
            // As many dots as the layout counted into the line's width.
            for (int dot = 0; dot < 3; ++dot) draw(U'.');
        }
    }
    // Nothing was written in this case, so the scratch needs no clearing.
    if (ink.Empty()) return;

    // The colour at every coverage, looked up per pixel.
    const uint32_t blue = ColorByte(color.b);
    const uint32_t green = ColorByte(color.g);
    const uint32_t red = ColorByte(color.r);
    Pixel colored[256];
    for (uint32_t c = 0; c < 256; ++c) {
        // Colour is scaled by coverage, and >> 8 keeps each channel at or below the alpha byte c:
        // 255 at coverage 255 gives 254.
        colored[c] = PackBgra(uint8_t((blue * c) >> 8), uint8_t((green * c) >> 8),
                              uint8_t((red * c) >> 8), uint8_t(c));
    }
    const int32_t sx0 = ink.x0 - visible.x0, sy0 = ink.y0 - visible.y0;
    const int32_t inkWidth = ink.x1 - ink.x0, inkHeight = ink.y1 - ink.y0;
    for (int32_t y = sy0; y < sy0 + inkHeight; ++y) {
        Pixel* row = scratch.Row(y);
        // Replaces coverage in place, so each pixel may be visited only once.
        for (int32_t x = sx0; x < sx0 + inkWidth; ++x) row[x] = colored[row[x] & 0xFF];
    }
    AlphaBlend(target, ink.x0, ink.y0, scratch, sx0, sy0, inkWidth, inkHeight, alpha);
    // Restores the all-zero scratch; leftover blue bytes would count as coverage in the next text.
    for (int32_t y = sy0; y < sy0 + inkHeight; ++y) {
        std::fill_n(scratch.Row(y) + sx0, inkWidth, Pixel{0});
    }
}

// The view points into wide, which must outlive it. On failure the view stays empty, which lays
// out as no lines.
void DecodeUtf8(const std::string& text, Quillmar::String::TempWideString& wide,
                std::u16string_view& view) {
    // Every UTF-8 text fits its byte count in UTF-16 units, plus the NUL.
    const size_t units = text.size() + 1;
    view = {};
    if (units > UINT32_MAX || !wide.Allocate(uint32_t(units))) return;
    if (Quillmar::String::Utf8ToUtf16(units, text.c_str(), wide.data()) != 0) return;
    view = std::u16string_view(wide.data());
}

}  // namespace

const LayoutFlags& ButtonLayoutFlags() {
    static const LayoutFlags flags{true, true, true};
    return flags;
}

uint32_t DrawTextFlags(const LayoutFlags& layout, uint32_t base) {
    // The order is the meaning of each position in LayoutFlags: {true, false, true} on base 0x10
    // gives 0x34. Positions missing from a shorter layout set nothing.
    static constexpr uint32_t kBits[] = {kTextSingleLine, kTextCentre, kTextVCentre,
                                         kTextEndEllipsis};
    uint32_t flags = base;
    for (size_t i = 0; i < std::size(kBits) && i < layout.size(); ++i) {
        if (layout[i]) flags |= kBits[i];
    }
    return flags;
}

uint8_t ColorByte(float value) {
    // Written as a negation so that NaN also gives 0.
    if (!(value > 0.0f)) return 0;
    if (value >= 1.0f) return 255;
    return uint8_t(value * 255.0f);
}

void DrawTextBlended(Surface& target, std::u16string_view text, platform::Font* font,
                     const Color& color, const Box& box, const LayoutFlags& layout,
                     const Surface* icon, const Box& iconBox) {
    const int32_t width = Truncate(box.w);
    const int32_t height = Truncate(box.h);
    if (width <= 0 || height <= 0 || !font) return;
    const uint32_t flags = DrawTextFlags(layout, kTextWordBreak | kTextNoClip);
    const uint8_t alpha = ColorByte(color.a);

    Renderer& renderer = Renderer::Get();
    int32_t textWidth = 0;
    {
        // Held from layout through drawing, so no other thread can replace the layout or mix its
        // glyphs into the scratch.
        std::lock_guard<std::mutex> lock(renderer.mutex);
        LayOutText(*font, text, width, height, flags, renderer.layout);
        DrawLocked(renderer, target, *font, color, Truncate(box.x), Truncate(box.y), width, height,
                   alpha);
        textWidth = renderer.layout.width;
    }
    if (icon) {
        // The text's right edge within the box: centred text 60 wide in a box of 100 ends at (60 +
        // 100) / 2 = 80.
        const float after =
            (flags & kTextCentre) ? (float(textWidth) + box.w) * 0.5f : float(textWidth);
        AlphaBlendBitmap(target, icon, box.x + iconBox.x + after, box.y + iconBox.y, iconBox.w,
                         iconBox.h, alpha);
    }
}

void DrawLabelText(Surface& target, const std::string& text, std::string_view face, float size,
                   const Color& color, const Box& box, const LayoutFlags& layout,
                   const Surface* icon, const Box& iconBox) {
    // An empty label returns here, so its icon is not drawn either.
    if (text.empty() || Truncate(box.w) <= 0 || Truncate(box.h) <= 0) return;
    Quillmar::String::TempWideString wide;
    std::u16string_view view;
    DecodeUtf8(text, wide, view);
    DrawTextBlended(target, view, GetFont(face, size), color, box, layout, icon, iconBox);
}

void DrawLabelText(Surface& target, const std::string& text, std::string_view face, float size,
                   const Color& color, const Box& box, const LayoutFlags& layout) {
    DrawLabelText(target, text, face, size, color, box, layout, nullptr, Box{});
}

TextExtent MeasureLabelText(const std::string& text, std::string_view face, float size,
                            const Box& box, const LayoutFlags& layout) {
    platform::Font* font = text.empty() ? nullptr : GetFont(face, size);
    if (!font) return {};
    Quillmar::String::TempWideString wide;
    std::u16string_view view;
    DecodeUtf8(text, wide, view);
    // Word break matches the drawing flags, so the measured lines wrap where the drawn ones do.
    const uint32_t flags = DrawTextFlags(layout, kTextWordBreak | kTextCalcRect);
    Renderer& renderer = Renderer::Get();
    std::lock_guard<std::mutex> lock(renderer.mutex);
    LayOutText(*font, view, Truncate(box.w), Truncate(box.h), flags, renderer.layout);
    const TextLayout& result = renderer.layout;
    // The values are copied into the return value before the lock is released.
    return {result.width, result.height, int32_t(result.lines.size())};
}

}  // namespace ui
