/*
 * Checks text drawing, measuring, layout flags and colour bytes by rendering short strings onto
 * small in-memory surfaces. For single glyphs, the expected value of every pixel is computed here
 * from the font's own coverage and a separately written blend, then compared exactly. The other
 * drawing tests count changed pixels against an untouched copy, or probe chosen pixels at an edge.
 * The font registration is shared by the whole process, so Font13 is called where a test needs the
 * glyphs or the face in place.
 */
#include "ui/TextRenderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ui/Font.h"

namespace ui {
namespace {

// Registers the embedded face on each call, so a test can use it whichever test ran before. Some
// tests call it for that effect alone and drop the result.
platform::Font& Font13() {
    EXPECT_TRUE(RegisterEmbeddedFont());
    platform::Font* font = GetFont(kEmbeddedFace, 13);
    EXPECT_NE(font, nullptr);
    return *font;
}

// a * b / 255 rounded to nearest, written independently of the code under test.
uint32_t Mul(uint32_t a, uint32_t b) {
    // Adding half of the divisor before dividing rounds to nearest: 127 x 200 / 255 is 99.6, and
    // (50800 + 255) / 510 gives 100. The numerator is odd and 510 is even, so an exact tie cannot
    // occur.
    return (2 * a * b + 255) / 510;
}

// Clamping comes before scaling, so the result fits a byte; 0.7 gives 178.5 and so 178.
uint32_t Byte(float v) {
    return uint32_t(std::floor(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

// The pixel that coverage c of the colour leaves on dst: the colour premultiplied by
// c / 256, alpha c, then scaled by the constant alpha and put over dst.
Pixel Reference(Pixel dst, uint32_t c, const Color& color) {
    // The colour's alpha scales the source once, after premultiplying. With a channel of 1,
    // coverage 255 and alpha 0.5, the source channel is 255 x 255 >> 8 = 254 and m is 127. The
    // scaled channel is 127 and sourceAlpha is 127, so a background channel of 40 contributes
    // Mul(40, 128) = 20 and the result is 147.
    const uint32_t m = Byte(color.a);
    // Lowest byte first, to match the shift by 8 * i below: blue, green, red, alpha.
    const uint32_t source[4] = {Byte(color.b) * c >> 8, Byte(color.g) * c >> 8,
                                Byte(color.r) * c >> 8, c};
    const uint32_t sourceAlpha = Mul(source[3], m);
    Pixel out = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t d = (dst >> (8 * i)) & 0xFF;
        // The two products are rounded separately, so the sum is capped to keep it from carrying
        // into the next channel's byte. With coverage 0 the source is all zero and d x 255 / 255
        // gives d back, which lets the same formula serve pixels the glyph does not touch.
        out |= std::min<uint32_t>(255, Mul(source[i], m) + Mul(d, 255 - sourceAlpha)) << (8 * i);
    }
    return out;
}

Surface Filled(int32_t width, int32_t height, Pixel pixel) {
    Surface surface(width, height);
    surface.Fill(pixel);
    return surface;
}

// Every pixel of target is what one glyph drawn at the box's top-left corner (truncated)
// leaves on the background, cut at the box.
void ExpectOneGlyph(const Surface& target, Pixel background, char32_t c, const Color& color,
                    const Box& box) {
    // Uses the same face and size the callers draw with; another size would give other coverage
    // and another ascent.
    const platform::Glyph& glyph = Font13().GlyphFor(c);
    const int32_t bx = int32_t(box.x), by = int32_t(box.y);
    const int32_t gx = bx + glyph.left;
    // The baseline lies Ascent() below the top of the box, and glyph.top counts upwards from it to
    // the bitmap's first row.
    const int32_t gy = by + Font13().Ascent() - glyph.top;
    int drawn = 0;
    for (int32_t y = 0; y < target.Height(); ++y) {
        for (int32_t x = 0; x < target.Width(); ++x) {
            uint32_t coverage = 0;
            // Both ranges are half-open. A box at 5.7 with width 30 covers columns 5 to 34,
            // because position and width are truncated separately.
            const bool inBox =
                x >= bx && x < bx + int32_t(box.w) && y >= by && y < by + int32_t(box.h);
            if (inBox && x >= gx && x < gx + glyph.width && y >= gy && y < gy + glyph.height) {
                // Coverage is stored row by row, glyph.width bytes to a row, without padding.
                coverage = glyph.coverage[size_t(y - gy) * glyph.width + (x - gx)];
            }
            drawn += coverage > 0;
            // ASSERT ends the helper at the first wrong pixel, which keeps a shifted glyph from
            // reporting hundreds of failures. It returns from this function only, so the caller
            // goes on with its next case.
            ASSERT_EQ(target.At(x, y), Reference(background, coverage, color))
                << "at " << x << "," << y << " coverage " << coverage;
        }
    }
    // Guards against an empty match: a blank glyph or a box that cuts everything would agree with
    // an untouched background.
    EXPECT_GT(drawn, 10);
}

// Counts pixels that differ in any channel, alpha included. The two surfaces must have the same
// size, since both are read at the same coordinates.
int CountInk(const Surface& surface, const Surface& before) {
    int count = 0;
    for (int32_t y = 0; y < surface.Height(); ++y) {
        for (int32_t x = 0; x < surface.Width(); ++x) count += surface.At(x, y) != before.At(x, y);
    }
    return count;
}

TEST(TextRenderer, BlendsAGlyphsCoverageExactly) {
    // An alpha of 200 rather than 255 makes the alpha channel show a wrong blend too: full opaque
    // coverage must raise it to 255, no coverage must leave it at 200.
    const Pixel background = PackBgra(40, 80, 120, 200);
    struct Case {
        Color color;
        Box box;
    };
    // The rows vary one risk each: opaque white, half alpha at a fractional corner, a channel of 0
    // with 0.7 alpha, and a box of 6 x 9 pixels that is smaller than the line.
    for (const Case& c : {Case{{1, 1, 1, 1}, {5, 3, 30, 20}},
                          {{0.2f, 0.6f, 1.0f, 0.5f}, {5.7f, 3.2f, 30, 20}},
                          {{0, 0.6824f, 1, 0.7f}, {2, 1, 30, 24}},
                          {{1, 0.047f, 0.047f, 1}, {0, 0, 6, 9}}}) {  // cut at the box
        Surface target = Filled(40, 30, background);
        // Empty layout bits mean no centring, so the glyph starts at the box's top-left corner as
        // ExpectOneGlyph assumes.
        DrawLabelText(target, "H", kEmbeddedFace, 13, c.color, c.box, {});
        ExpectOneGlyph(target, background, U'H', c.color, c.box);
    }
}

// The second surface is new, so stray ink on it could only come from something the renderer keeps
// between calls. The large text must be drawn first for that to be tested.
TEST(TextRenderer, LeavesNothingBehindForTheNextText) {
    // A large text first, then a small one where it was: only the small one shows.
    Surface first = Filled(200, 60, PackBgra(0, 0, 0, 255));
    DrawLabelText(first, "WWWWWWWW", kEmbeddedFace, 22, {1, 1, 1, 1}, {0, 0, 200, 60}, {});
    const Color color{1, 1, 1, 1};
    Surface second = Filled(40, 30, PackBgra(0, 0, 0, 255));
    DrawLabelText(second, "o", kEmbeddedFace, 13, color, {5, 3, 30, 20}, {});
    ExpectOneGlyph(second, PackBgra(0, 0, 0, 255), U'o', color, {5, 3, 30, 20});
}

TEST(TextRenderer, DrawsNothingWithoutABoxAlphaOrText) {
    const Surface before = Filled(100, 40, PackBgra(10, 20, 30, 255));
    struct Case {
        const char* text;
        Color color;
        Box box;
    };
    // Each row but the last removes one thing drawing needs. A height of 0.9 truncates to 0 and so
    // counts as no height.
    for (const Case& c :
         {Case{"Install", {1, 1, 1, 1}, {0, 0, 0, 40}},
          {"Install", {1, 1, 1, 1}, {0, 0, 100, 0.9f}},
          {"Install", {1, 1, 1, 1}, {0, 0, -5, 40}},
          {"Install", {1, 1, 1, 0}, {0, 0, 100, 40}},
          {"", {1, 1, 1, 1}, {0, 0, 100, 40}},
          {"Install", {1, 1, 1, 1}, {100, 0, 100, 40}},  // beside the surface
          {"Install", {1, 1, 1, 1}, {std::numeric_limits<float>::quiet_NaN(), 0, 100, 40}}}) {
        Surface target = Filled(100, 40, PackBgra(10, 20, 30, 255));
        DrawLabelText(target, c.text, kEmbeddedFace, 13, c.color, c.box, {});
        // The NaN row expects the opposite of the others: its x becomes 0, which puts the text on
        // the surface.
        if (std::isnan(c.box.x)) {
            EXPECT_GT(CountInk(target, before), 0);  // NaN is 0
        } else {
            EXPECT_EQ(CountInk(target, before), 0) << c.text << " " << c.box.w;
        }
    }
}

TEST(TextRenderer, CutsTextAtTheBoxAndTheSurface) {
    const Surface before = Filled(100, 40, 0);
    Surface target = Filled(100, 40, 0);
    // Half outside the surface on the left, and cut at the box's right edge at x = 30.
    DrawLabelText(target, "Installing the game", kEmbeddedFace, 13, {1, 1, 1, 1}, {-20, 5, 50, 20},
                  {});
    // Without this, a renderer that dropped any text starting left of the surface would pass the
    // loop below.
    EXPECT_GT(CountInk(target, before), 20);
    for (int32_t y = 0; y < 40; ++y) {
        for (int32_t x = 0; x < 100; ++x) {
            // The box covers columns -20 to 29 and rows 5 to 24, so these are the three edges that
            // lie on the surface.
            if (x >= 30 || y < 5 || y >= 25) {
                EXPECT_EQ(target.At(x, y), 0u) << x << "," << y;
            }
        }
    }
}

TEST(TextRenderer, HangulAndHanAppearThroughTheFallback) {
    Font13();
    const Surface before = Filled(40, 30, 0);
    Surface missing = Filled(40, 30, 0);
    DrawLabelText(missing, "\xF4\x8F\xBF\xBD", kEmbeddedFace, 13, {1, 1, 1, 1}, {2, 2, 30, 20},
                  {});  // U+10FFFD: no face has it, so the missing-glyph box
    // DrawLabelText decodes UTF-8, so these literals rely on the source being compiled with UTF-8
    // strings.
    for (const char* text : {"한", "글", "中", "文"}) {
        Surface target = Filled(40, 30, 0);
        DrawLabelText(target, text, kEmbeddedFace, 13, {1, 1, 1, 1}, {2, 2, 30, 20}, {});
        EXPECT_GT(CountInk(target, before), 25) << text;
        EXPECT_GT(CountInk(target, missing), 10) << text << " drew the missing-glyph box";
    }
    // Mixed with Latin text on one line, every part shows.
    Surface line = Filled(200, 30, 0);
    // The single-line bit keeps the words from wrapping onto further lines.
    DrawLabelText(line, "Setup 설치 安装", kEmbeddedFace, 13, {1, 1, 1, 1}, {0, 0, 200, 30},
                  {true});
    // An estimate of where "Setup " ends: six characters at the advance of S.
    const int32_t latin = Font13().GlyphFor(U'S').advance * 6;
    int left = 0, right = 0;
    for (int32_t y = 0; y < 30; ++y) {
        for (int32_t x = 0; x < 200; ++x) {
            // The surface began fully transparent, so any alpha marks ink.
            if (PixelAlpha(line.At(x, y)) == 0) continue;
            (x < latin ? left : right)++;
        }
    }
    EXPECT_GT(left, 20);
    EXPECT_GT(right, 60);
}

TEST(TextRenderer, IconFollowsTheEndOfTheText) {
    Surface icon = Filled(11, 10, PackBgra(0, 0, 255, 255));
    // The icon is opaque and the text's alpha is 1, so its pixels must arrive unchanged and can be
    // compared for equality.
    const Pixel red = PackBgra(0, 0, 255, 255);
    const Box box{260, 385, 440, 20};
    const Box iconBox{5, 4, 11, 10};
    struct Case {
        LayoutFlags layout;
        bool centred;
    };
    for (const Case& c : {Case{{true}, false}, {{true, true}, true}}) {
        Surface target(738, 468);
        DrawLabelText(target, "Help and support", "", 13, {0, 0.6824f, 1, 1}, box, c.layout, &icon,
                      iconBox);
        const TextExtent extent = MeasureLabelText("Help and support", "", 13, box, c.layout);
        ASSERT_GT(extent.width, 0);
        // The text's right end, and the icon 5 pixels after it.
        const int32_t textEnd =
            c.centred ? 260 + (440 - extent.width) / 2 + extent.width : 260 + extent.width;
        const int32_t x = textEnd + 5;
        // The icon spans x to x + 10 and rows 389 (385 + 4) to 398. Two opposite corners must be
        // red and the neighbours just outside must not, which fixes both position and size.
        EXPECT_EQ(target.At(x, 389), red) << c.centred;
        EXPECT_EQ(target.At(x + 10, 398), red);
        EXPECT_NE(target.At(x - 1, 389), red);
        EXPECT_NE(target.At(x + 11, 389), red);
        EXPECT_NE(target.At(x, 388), red);
        EXPECT_NE(target.At(x, 399), red);
    }
}

TEST(TextRenderer, MeasuresAsItLaysOut) {
    Font13();
    const Box box{0, 0, 60, 100};
    const TextExtent wrapped = MeasureLabelText("Install the game now", "", 13, box, {});
    EXPECT_GT(wrapped.lines, 1);
    EXPECT_LE(wrapped.width, 60);
    // One line of this face at size 13 is 15 pixels high, so three lines would measure 45.
    EXPECT_EQ(wrapped.height, wrapped.lines * 15);
    const TextExtent single = MeasureLabelText("Install the game now", "", 13, box, {true});
    EXPECT_EQ(single.lines, 1);
    // A single line may run past the 60-pixel box; only the ellipsis bit in the next case shortens
    // it to fit.
    EXPECT_GT(single.width, 60);
    const TextExtent cut =
        MeasureLabelText("Install the game now", "", 13, box, {true, false, false, true});
    EXPECT_LE(cut.width, 60);
    EXPECT_EQ(MeasureLabelText("", "", 13, box, {}).lines, 0);
}

TEST(DrawTextFlags, AddsABitPerTrueLayoutElement) {
    // A base that is not zero shows that the caller's own bits survive.
    const uint32_t base = kTextWordBreak | kTextNoClip;
    struct Case {
        LayoutFlags layout;
        uint32_t flags;
    };
    for (const Case& c :
         {Case{{}, base},
          {{true}, base | kTextSingleLine},
          {{false, true}, base | kTextCentre},
          {{false, false, true}, base | kTextVCentre},
          {{true, false, false, true}, base | kTextSingleLine | kTextEndEllipsis},
          {{true, true, true, true, true},
           base | kTextSingleLine | kTextCentre | kTextVCentre | kTextEndEllipsis}}) {
        EXPECT_EQ(DrawTextFlags(c.layout, base), c.flags) << c.layout.size();
    }
    // With base 0 the result holds the layout's bits alone.
    EXPECT_EQ(DrawTextFlags(ButtonLayoutFlags(), 0),
              uint32_t(kTextSingleLine | kTextCentre | kTextVCentre));
}

TEST(ColorByte, TruncatesAndClamps) {
    struct Case {
        float value;
        uint8_t byte;
    };
    // The fractions tell truncation from rounding: 0.5 x 255 is 127.5 and must give 127, and 0.7 x
    // 255 is 178.5 and must give 178. NaN compares false with everything, so a plain pair of range
    // checks would let it through.
    for (const Case& c : {Case{0.5f, 127},
                          {1, 255},
                          {0, 0},
                          {0.7f, 178},
                          {0.6824f, 174},
                          {1.5f, 255},
                          {-1, 0},
                          {std::numeric_limits<float>::quiet_NaN(), 0}}) {
        EXPECT_EQ(ColorByte(c.value), c.byte) << c.value;
    }
}

}  // namespace
}  // namespace ui
