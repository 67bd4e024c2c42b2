#include "ui/Surface.h"

#include <gtest/gtest.h>
#include <pixman.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <vector>

namespace {

using namespace ui;

// The blend written out channel by channel, independently of the lane arithmetic:
// mul(a, b) = a * b / 255 rounded to nearest, s = mul(source, m), d = min(255, s + mul(d, 255 -
// s.a)).
uint32_t Mul(uint32_t a, uint32_t b) {
    return (a * b + 127) / 255;
}

Pixel ReferenceOver(Pixel source, Pixel destination, uint32_t m, bool sourceAlpha) {
    if (!sourceAlpha) source |= 0xff000000u;
    uint32_t sa = Mul(PixelAlpha(source), m);
    uint32_t channels[4];
    for (int shift = 0; shift < 32; shift += 8) {
        uint32_t s = Mul((source >> shift) & 255, m);
        uint32_t d = (destination >> shift) & 255;
        uint32_t value = s + Mul(d, 255 - sa);
        channels[shift / 8] = value > 255 ? 255 : value;
    }
    return PackBgra(static_cast<uint8_t>(channels[0]), static_cast<uint8_t>(channels[1]),
                    static_cast<uint8_t>(channels[2]), static_cast<uint8_t>(channels[3]));
}

// Premultiplied pixels that a blend meets: empty, opaque, the extremes of each channel, and
// random ones, plus a few whose colour exceeds their alpha (a blend must stay in range there).
std::vector<Pixel> PixelTable() {
    std::vector<Pixel> pixels = {0,           0xffffffffu, 0xff000000u, 0xff102030u, 0x01010101u,
                                 0x01000000u, 0x80808080u, 0x80400000u, 0x7f7f7f7fu, 0xfe000000u,
                                 0xfefefefeu, 0x00ffffffu, 0x10ff80ffu};
    std::mt19937 random(1234);
    for (int i = 0; i < 240; ++i) {
        uint32_t a = random() % 256;
        auto channel = [&] { return static_cast<uint8_t>(a == 0 ? 0 : random() % (a + 1)); };
        pixels.push_back(PackBgra(channel(), channel(), channel(), static_cast<uint8_t>(a)));
    }
    return pixels;
}

Surface RowOf(const std::vector<Pixel>& pixels) {
    Surface surface(static_cast<int32_t>(pixels.size()), 1);
    for (size_t i = 0; i < pixels.size(); ++i) surface.Row(0)[i] = pixels[i];
    return surface;
}

// pixman's OVER with a solid mask of the constant alpha: the same operation, another code base.
std::vector<Pixel> PixmanOver(std::vector<Pixel> source, std::vector<Pixel> destination, uint8_t m,
                              bool sourceAlpha) {
    int width = static_cast<int>(source.size());
    pixman_image_t* src = pixman_image_create_bits(sourceAlpha ? PIXMAN_a8r8g8b8 : PIXMAN_x8r8g8b8,
                                                   width, 1, source.data(), width * 4);
    pixman_image_t* dst =
        pixman_image_create_bits(PIXMAN_a8r8g8b8, width, 1, destination.data(), width * 4);
    pixman_color_t color = {0, 0, 0, static_cast<uint16_t>(m * 257)};
    pixman_image_t* mask = pixman_image_create_solid_fill(&color);
    pixman_image_composite32(PIXMAN_OP_OVER, src, m == 255 ? nullptr : mask, dst, 0, 0, 0, 0, 0, 0,
                             width, 1);
    pixman_image_unref(mask);
    pixman_image_unref(dst);
    pixman_image_unref(src);
    return destination;
}

TEST(Surface, BlendMatchesTheFormulaAndPixman) {
    const std::vector<Pixel> pixels = PixelTable();
    for (uint8_t m : {0, 1, 127, 128, 254, 255}) {
        for (bool sourceAlpha : {true, false}) {
            // The destination row is the table; the source row is the table turned by a different
            // amount on each pass, so each pixel meets many others.
            for (size_t turn = 0; turn < pixels.size(); turn += 7) {
                std::vector<Pixel> source(pixels.size());
                for (size_t i = 0; i < pixels.size(); ++i) {
                    source[i] = pixels[(i + turn) % pixels.size()];
                }
                Surface src = RowOf(source);
                src.SetHasAlpha(sourceAlpha);
                Surface dst = RowOf(pixels);
                ASSERT_TRUE(AlphaBlend(dst, 0, 0, src, 0, 0, src.Width(), 1, m));
                std::vector<Pixel> peer = PixmanOver(source, pixels, m, sourceAlpha);
                for (size_t i = 0; i < pixels.size(); ++i) {
                    Pixel expected = ReferenceOver(source[i], pixels[i], m, sourceAlpha);
                    ASSERT_EQ(dst.Row(0)[i], expected)
                        << std::hex << "source " << source[i] << " over " << pixels[i] << " alpha "
                        << std::dec << int{m} << " source alpha " << sourceAlpha;
                    ASSERT_EQ(dst.Row(0)[i], peer[i])
                        << std::hex << "pixman: source " << source[i] << " over " << pixels[i]
                        << " alpha " << std::dec << int{m};
                }
            }
        }
    }
}

// Source pixels that name their own position, so every target pixel tells where it came from.
Pixel Marker(int32_t x, int32_t y) {
    return PackBgra(static_cast<uint8_t>(x), static_cast<uint8_t>(y), 0x55, 255);
}

TEST(Surface, BlendClipsTheTargetAndRefusesRegionsOutsideTheSource) {
    constexpr Pixel kBackground = 0xff203040u;
    struct Case {
        int32_t x, y, sourceX, sourceY, width, height;
        bool result;
    };
    for (const Case& c : {
             Case{2, 1, 0, 0, 5, 4, true},  // the whole source, inside
             {-2, -1, 0, 0, 5, 4, true},    // cut at the left and the top
             {6, 4, 0, 0, 5, 4, true},      // cut at the right and the bottom
             {-3, 0, 1, 2, 4, 2, true},     // a part, cut at the left
             {20, 0, 0, 0, 5, 4, true},     // wholly beside the target: nothing, but not refused
             {0, -4, 0, 0, 5, 4, true},     // wholly above the target
             {0, 0, 1, 0, 5, 4, false},     // one column more than the source has
             {0, 0, 0, 0, 5, 5, false},     // one row more
             {0, 0, -1, 0, 2, 2, false},    // starts before the source
             {0, 0, 0, 0, 0, 4, false},     // empty
             {0, 0, 0, 0, 3, -1, false},    // negative
             {0, 0, 2147483647, 0, 2, 2, false},  // the region's end overflows 32 bits
         }) {
        Surface source(5, 4);
        for (int32_t y = 0; y < 4; ++y) {
            for (int32_t x = 0; x < 5; ++x) source.Row(y)[x] = Marker(x, y);
        }
        Surface target(8, 6);
        target.Fill(kBackground);
        EXPECT_EQ(
            AlphaBlend(target, c.x, c.y, source, c.sourceX, c.sourceY, c.width, c.height, 255),
            c.result)
            << c.x << "," << c.y;
        for (int32_t ty = 0; ty < 6; ++ty) {
            for (int32_t tx = 0; tx < 8; ++tx) {
                int32_t rx = tx - c.x;
                int32_t ry = ty - c.y;
                bool covered = c.result && rx >= 0 && ry >= 0 && rx < c.width && ry < c.height;
                Pixel expected = covered ? Marker(c.sourceX + rx, c.sourceY + ry) : kBackground;
                ASSERT_EQ(target.At(tx, ty), expected)
                    << "case " << c.x << "," << c.y << "," << c.sourceX << "," << c.sourceY
                    << " at " << tx << "," << ty;
            }
        }
    }
}

TEST(Surface, FloatFormsTruncateAndNeverScale) {
    Surface image(4, 3);
    image.Fill(0xff0000ffu);
    struct Case {
        float x, y, width, height;
        bool result;
        int32_t left, top, right, bottom;  // the pixels drawn, right and bottom excluded
    };
    for (const Case& c : {
             Case{1.9f, 0.99f, 4.7f, 3.2f, true, 1, 0, 5, 3},
             {-0.5f, -0.9f, 2.5f, 2.5f, true, 0, 0, 2, 2},  // -0.5 truncates to 0, not -1
             {-1.5f, 0, 3, 1, true, 0, 0, 2, 1},
             {0, 0, 5, 3, false, 0, 0, 0, 0},  // a box wider than the image draws nothing
             {0, 0, 4, 3.5f, true, 0, 0, 4, 3},
             {std::nanf(""), 0, 2, 2, true, 0, 0, 2, 2},
             {1e30f, -1e30f, 2, 2, true, 0, 0, 0, 0},
             {0, 0, std::numeric_limits<float>::infinity(), 2, false, 0, 0, 0, 0},
         }) {
        Surface target(6, 4);
        EXPECT_EQ(AlphaBlendBitmap(target, &image, c.x, c.y, c.width, c.height), c.result)
            << c.x << "," << c.y << " " << c.width << "x" << c.height;
        for (int32_t y = 0; y < 4; ++y) {
            for (int32_t x = 0; x < 6; ++x) {
                bool drawn = x >= c.left && x < c.right && y >= c.top && y < c.bottom;
                ASSERT_EQ(target.At(x, y), drawn ? 0xff0000ffu : 0u)
                    << c.x << "," << c.y << " at " << x << "," << y;
            }
        }
    }
    Surface target(6, 4);
    EXPECT_FALSE(AlphaBlendBitmap(target, nullptr, 0, 0, 1, 1));
    EXPECT_FALSE(AlphaBlendBitmapPart(target, nullptr, 0, 0, 0, 0, 1, 1));
}

TEST(Surface, PartFormTakesTheRegionFromItsSourcePoint) {
    // The progress bar's lead image: its right-hand part, where the bar cuts off its left.
    Surface lead(6, 2);
    for (int32_t x = 0; x < 6; ++x) {
        lead.Row(0)[x] = Marker(x, 0);
        lead.Row(1)[x] = Marker(x, 1);
    }
    Surface target(10, 3);
    EXPECT_TRUE(AlphaBlendBitmapPart(target, &lead, 3.6f, 1, 2.2f, 0, 4, 2));
    for (int32_t x = 0; x < 10; ++x) {
        EXPECT_EQ(target.At(x, 0), 0u);
        Pixel expected = x >= 3 && x < 7 ? Marker(x - 3 + 2, 0) : 0u;
        EXPECT_EQ(target.At(x, 1), expected) << x;
    }
    EXPECT_FALSE(AlphaBlendBitmapPart(target, &lead, 0, 0, 3, 0, 4, 2));  // runs past its end
}

TEST(Surface, SizesFillAndClear) {
    Surface surface;
    EXPECT_TRUE(surface.Empty());
    EXPECT_FALSE(surface.Reset(-1, 4));
    EXPECT_FALSE(surface.Reset(Surface::kMaxDimension + 1, 1));
    EXPECT_FALSE(surface.Reset(1, Surface::kMaxDimension + 1));
    EXPECT_TRUE(surface.Empty());
    EXPECT_THROW(Surface(Surface::kMaxDimension + 1, 1), std::bad_alloc);
    ASSERT_TRUE(surface.Reset(Surface::kMaxDimension, 1));
    EXPECT_EQ(surface.StrideBytes(), size_t{Surface::kMaxDimension} * 4);

    ASSERT_TRUE(surface.Reset(5, 4));
    EXPECT_EQ(surface.At(4, 3), 0u);
    surface.Fill(0x80402010u);
    surface.FillRect(-2, 3, 4, 9, 0xffffffffu);  // only (0,3) and (1,3) lie on the surface
    for (int32_t y = 0; y < 4; ++y) {
        for (int32_t x = 0; x < 5; ++x) {
            EXPECT_EQ(surface.At(x, y), y == 3 && x < 2 ? 0xffffffffu : 0x80402010u)
                << x << "," << y;
        }
    }
    EXPECT_EQ(surface.At(-1, 0), 0u);
    EXPECT_EQ(surface.At(5, 0), 0u);
    surface.Clear();
    for (int32_t y = 0; y < 4; ++y) {
        for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(surface.At(x, y), 0u);
    }
    Surface moved(std::move(surface));
    EXPECT_EQ(moved.Width(), 5);
    EXPECT_TRUE(surface.Empty());
}

}  // namespace
