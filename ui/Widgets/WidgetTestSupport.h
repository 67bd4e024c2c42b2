#pragma once
// Helpers for the widgets' tests: plain images and a look at drawn pixels.
#include <cstdint>
#include <functional>

#include "ui/Surface.h"
#include "ui/Widgets/Layer.h"

namespace ui::test {

// An opaque image of one colour.
inline Surface Solid(int32_t width, int32_t height, Pixel pixel) {
    Surface image(width, height);
    image.Fill(pixel);
    return image;
}

inline constexpr Pixel kRed = PackBgra(0, 0, 255, 255);
inline constexpr Pixel kGreen = PackBgra(0, 255, 0, 255);
inline constexpr Pixel kBlue = PackBgra(255, 0, 0, 255);
inline constexpr Pixel kGrey = PackBgra(128, 128, 128, 255);

// The smallest box holding every pixel of the surface that passes the test; w and h are 0
// when none does.
inline Box Extent(const Surface& surface, const std::function<bool(Pixel)>& test) {
    int32_t left = surface.Width(), top = surface.Height(), right = -1, bottom = -1;
    for (int32_t y = 0; y < surface.Height(); ++y) {
        for (int32_t x = 0; x < surface.Width(); ++x) {
            if (!test(surface.At(x, y))) continue;
            if (x < left) left = x;
            if (x > right) right = x;
            if (y < top) top = y;
            if (y > bottom) bottom = y;
        }
    }
    if (right < 0) return {};
    return {float(left), float(top), float(right - left + 1), float(bottom - top + 1)};
}

}  // namespace ui::test
