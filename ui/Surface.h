#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

// Pixel buffers and the blend that puts one on another.
//
// Every surface is 32 bits per pixel, rows top-down, colour premultiplied by alpha. A pixel is
// the uint32_t 0xAARRGGBB, which is the bytes blue, green, red, alpha in memory (the hosts we
// build for are little-endian; the build refuses others). The window's paint surface, the
// text renderer's scratch surface and the decoded images are all surfaces.
namespace ui {

using Pixel = uint32_t;

constexpr Pixel PackBgra(uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha) {
    return uint32_t{blue} | uint32_t{green} << 8 | uint32_t{red} << 16 | uint32_t{alpha} << 24;
}
constexpr uint8_t PixelBlue(Pixel p) {
    return static_cast<uint8_t>(p);
}
constexpr uint8_t PixelGreen(Pixel p) {
    return static_cast<uint8_t>(p >> 8);
}
constexpr uint8_t PixelRed(Pixel p) {
    return static_cast<uint8_t>(p >> 16);
}
constexpr uint8_t PixelAlpha(Pixel p) {
    return static_cast<uint8_t>(p >> 24);
}

class Surface {
public:
    // The largest width or height a surface (and so a decoded image) may have.
    static constexpr int32_t kMaxDimension = 16384;

    // An empty surface, 0 x 0.
    Surface() = default;
    // width x height transparent pixels. Throws std::bad_alloc when the size is negative or
    // beyond kMaxDimension, or when the memory cannot be had.
    Surface(int32_t width, int32_t height);

    Surface(Surface&& other) noexcept;
    Surface& operator=(Surface&& other) noexcept;
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    // Makes this a width x height surface of transparent pixels with an alpha channel. False,
    // leaving it empty, when the size is negative or beyond kMaxDimension or when the memory
    // cannot be had. Never throws.
    bool Reset(int32_t width, int32_t height);

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    // Pixels from one row to the next; rows are contiguous, so it equals Width().
    int32_t StridePixels() const { return width_; }
    size_t StrideBytes() const { return static_cast<size_t>(width_) * sizeof(Pixel); }
    bool Empty() const { return width_ == 0 || height_ == 0; }

    // Row y (0 is the top). No bounds check: y must be in [0, Height()).
    Pixel* Row(int32_t y) { return pixels_.get() + static_cast<size_t>(y) * width_; }
    const Pixel* Row(int32_t y) const { return pixels_.get() + static_cast<size_t>(y) * width_; }
    Pixel* Pixels() { return pixels_.get(); }
    const Pixel* Pixels() const { return pixels_.get(); }
    // The pixel at (x, y); 0 (transparent) outside the surface.
    Pixel At(int32_t x, int32_t y) const;

    // False for an image decoded from a file without alpha (the 24-bit images of the original
    // design): such a surface is blended as opaque whatever its alpha bytes hold. Its decoder
    // writes 255 into every alpha byte, so the pixels read the same either way.
    bool HasAlpha() const { return hasAlpha_; }
    void SetHasAlpha(bool hasAlpha) { hasAlpha_ = hasAlpha; }

    // Sets every pixel to 0 (transparent black).
    void Clear();
    // Sets every pixel to the premultiplied pixel, without blending.
    void Fill(Pixel pixel);
    // Sets the pixels of the box that lie on the surface to the pixel, without blending.
    void FillRect(int32_t x, int32_t y, int32_t width, int32_t height, Pixel pixel);

private:
    std::unique_ptr<Pixel[]> pixels_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    bool hasAlpha_ = true;
};

// Blends the width x height region of source at (sourceX, sourceY) onto target with its top-left
// corner at (x, y): premultiplied source over destination, the source first scaled by the
// constant alpha. For each channel, with m the constant alpha and mul(a, b) = a * b / 255
// rounded to nearest,
//     s = mul(source, m)    d = min(255, s + mul(d, 255 - alpha of s)).
// A source without alpha (HasAlpha false) counts as alpha 255 in every pixel.
//
// Never scales. Draws nothing, and returns false, when the region is empty or does not lie
// wholly inside source; the part that falls outside target is cut off (true even when nothing
// of it is left). target and source must be different surfaces.
bool AlphaBlend(Surface& target, int32_t x, int32_t y, const Surface& source, int32_t sourceX,
                int32_t sourceY, int32_t width, int32_t height, uint8_t constantAlpha);

// An image into a box: the image's top-left box-sized part to the box's corner. Coordinates are
// truncated towards zero (values beyond the int32 range are clamped, NaN is 0). A null image, or
// one smaller than the box, draws nothing and gives false.
bool AlphaBlendBitmap(Surface& target, const Surface* image, float x, float y, float width,
                      float height, uint8_t constantAlpha = 255);

// A part of an image: the width x height region at (sourceX, sourceY) to (x, y), coordinates
// truncated as above. A null image, or a region that is not wholly inside it, draws nothing.
bool AlphaBlendBitmapPart(Surface& target, const Surface* image, float x, float y, float sourceX,
                          float sourceY, float width, float height, uint8_t constantAlpha = 255);

}  // namespace ui
