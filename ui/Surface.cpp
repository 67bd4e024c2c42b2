/*
 * Stores premultiplied pixels and draws one pixel grid over another without scaling. The float
 * entry points truncate their arguments and hand on to AlphaBlend, which checks the source
 * rectangle, clips the destination and passes each remaining row to BlendRow. BlendRow takes four
 * pixels at a time where SSE2 is available and leaves the rest to BlendPixel. Both paths must
 * round and saturate alike, or a pixel's colour would depend on its place in the row.
 */
#include "ui/Surface.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static_assert(std::endian::native == std::endian::little,
              "pixels are stored as B, G, R, A bytes; a big-endian host needs its own layout");

namespace ui {

namespace {

// Picks bytes 0 and 2 of a pixel, blue and red; after a shift right by 8 it picks green and alpha.
// The empty byte above each channel gives products and sums room to grow.
constexpr uint32_t kLanes = 0x00ff00ffu;

// Two 8-bit channels in the low bytes of two 16-bit lanes, each times a / 255, rounded to
// nearest; exact for every pair of 8-bit values.
inline uint32_t MulLanes(uint32_t lanes, uint32_t a) {
    // The largest lane value is 255 * 255 + 128 = 65153, so nothing carries into the neighbouring
    // lane. For 200 at a = 128: 25600 + 128 = 25728, plus 25728 >> 8 = 100 gives 25828, and >> 8
    // gives 100 (exactly 100.39).
    uint32_t t = lanes * a + 0x00800080u;
    return ((t + ((t >> 8) & kLanes)) >> 8) & kLanes;
}

inline uint32_t MulPixel(uint32_t p, uint32_t a) {
    return MulLanes(p & kLanes, a) | MulLanes((p >> 8) & kLanes, a) << 8;
}

// Lane-wise x + y, each lane held at 255.
inline uint32_t AddLanesSaturated(uint32_t x, uint32_t y) {
    uint32_t t = x + y;
    // A lane that passed 255 has bit 8 set, which turns 0x100 into 0xff and fills the lane's low
    // byte: 200 + 100 = 0x12c becomes 0x1ff, masked to 255. Without the carry only bit 8 is set,
    // and the mask drops it.
    t |= 0x01000100u - ((t >> 8) & kLanes);
    return t & kLanes;
}

// s over d for a premultiplied s.
inline uint32_t Over(uint32_t s, uint32_t d) {
    uint32_t inverse = 255 - (s >> 24);
    uint32_t rb = AddLanesSaturated(MulLanes(d & kLanes, inverse), s & kLanes);
    uint32_t ag = AddLanesSaturated(MulLanes((d >> 8) & kLanes, inverse), (s >> 8) & kLanes);
    return rb | ag << 8;
}

// One pixel, as the lanes below do it four at a time.
inline void BlendPixel(Pixel& d, Pixel s, uint32_t constantAlpha, bool sourceAlpha) {
    // Without source alpha the top byte is ignored and taken as 255, so even a pixel stored as 0
    // is drawn, as black.
    if (!sourceAlpha) s |= 0xff000000u;
    if (constantAlpha != 255) {
        // Scaling all four channels, alpha included, keeps the pixel premultiplied. The zero test
        // looks at the whole pixel, because one with alpha 0 but some colour still adds light to
        // the target.
        if (s != 0) d = Over(MulPixel(s, constantAlpha), d);
    } else if (s >= 0xff000000u) {
        d = s;
    } else if (s != 0) {
        d = Over(s, d);
    }
}

#if defined(__SSE2__)
// a * b / 255 rounded to nearest in each 16-bit lane, exactly as MulLanes.
inline __m128i Mul16(__m128i a, __m128i b) {
    __m128i t = _mm_add_epi16(_mm_mullo_epi16(a, b), _mm_set1_epi16(0x80));
    // The high half of t * 257 equals (t + (t >> 8)) >> 8. The multiply must be unsigned, since t
    // reaches 65153.
    return _mm_mulhi_epu16(t, _mm_set1_epi16(0x0101));
}

inline __m128i AlphaOf16(__m128i pixels) {
    // Alpha is the highest of a pixel's four lanes; this copies it over all four, for both pixels.
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(pixels, _MM_SHUFFLE(3, 3, 3, 3)),
                               _MM_SHUFFLE(3, 3, 3, 3));
}

// Two pixels widened to 16-bit lanes: s over d.
inline __m128i Over16(__m128i s, __m128i d) {
    // For values up to 255, xor with 0xff is 255 - alpha.
    __m128i inverse = _mm_xor_si128(AlphaOf16(s), _mm_set1_epi16(0xff));
    return _mm_add_epi16(s, Mul16(d, inverse));
}
#endif

void BlendRow(Pixel* d, const Pixel* s, int32_t count, uint32_t constantAlpha, bool sourceAlpha) {
    int32_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i alphaBits = _mm_set1_epi32(static_cast<int>(0xff000000u));
    const __m128i ones = _mm_set1_epi32(-1);
    const __m128i scale = _mm_set1_epi16(static_cast<int16_t>(constantAlpha));
    for (; i + 4 <= count; i += 4) {
        __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        if (!sourceAlpha) source = _mm_or_si128(source, alphaBits);
        // Opaque and empty source pixels are most of every image.
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(source, zero)) == 0xffff) continue;
        // Filling the colour bits with ones leaves a pixel all ones only if its alpha is 255. A
        // group that mixes opaque and empty pixels takes the full arithmetic below, with the same
        // result.
        if (constantAlpha == 255 &&
            _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_or_si128(source, _mm_set1_epi32(0x00ffffff)),
                                              ones)) == 0xffff) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), source);
            continue;
        }
        __m128i target = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        __m128i sLow = _mm_unpacklo_epi8(source, zero);
        __m128i sHigh = _mm_unpackhi_epi8(source, zero);
        if (constantAlpha != 255) {
            sLow = Mul16(sLow, scale);
            sHigh = Mul16(sHigh, scale);
        }
        __m128i low = Over16(sLow, _mm_unpacklo_epi8(target, zero));
        __m128i high = Over16(sHigh, _mm_unpackhi_epi8(target, zero));
        // Packing holds each sum at 255, as the saturating add of the single-pixel form does.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(low, high));
    }
#endif
    // Finishes the last count % 4 pixels, or the whole row without SSE2.
    for (; i < count; ++i) BlendPixel(d[i], s[i], constantAlpha, sourceAlpha);
}

// Converting NaN or an out-of-range float to an integer is undefined in C++, so those cases are
// settled first. Fractions drop toward zero: -0.5 becomes 0.
int32_t Truncate(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (value < -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

}  // namespace

Surface::Surface(int32_t width, int32_t height) {
    if (!Reset(width, height)) throw std::bad_alloc();
}

Surface::Surface(Surface&& other) noexcept
    : pixels_(std::move(other.pixels_)),
      width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)),
      hasAlpha_(std::exchange(other.hasAlpha_, true)) {}

Surface& Surface::operator=(Surface&& other) noexcept {
    pixels_ = std::move(other.pixels_);
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
    hasAlpha_ = std::exchange(other.hasAlpha_, true);
    return *this;
}

bool Surface::Reset(int32_t width, int32_t height) {
    // The old pixels go first, so a failed Reset leaves an empty 0 x 0 surface. Success gives
    // all-zero pixels; a zero width or height succeeds without an allocation.
    pixels_.reset();
    width_ = 0;
    height_ = 0;
    hasAlpha_ = true;
    if (width < 0 || height < 0 || width > kMaxDimension || height > kMaxDimension) return false;
    size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (count > 0) {
        pixels_.reset(new (std::nothrow) Pixel[count]());
        if (!pixels_) return false;
    }
    width_ = width;
    height_ = height;
    return true;
}

Pixel Surface::At(int32_t x, int32_t y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    return Row(y)[x];
}

void Surface::Clear() {
    if (pixels_) std::memset(pixels_.get(), 0, StrideBytes() * static_cast<size_t>(height_));
}

void Surface::Fill(Pixel pixel) {
    FillRect(0, 0, width_, height_, pixel);
}

void Surface::FillRect(int32_t x, int32_t y, int32_t width, int32_t height, Pixel pixel) {
    // The sums are 64-bit so that x + width can't overflow. The fill overwrites without blending.
    int64_t left = std::max<int64_t>(x, 0);
    int64_t top = std::max<int64_t>(y, 0);
    int64_t right = std::min<int64_t>(int64_t{x} + width, width_);
    int64_t bottom = std::min<int64_t>(int64_t{y} + height, height_);
    for (int64_t row = top; row < bottom; ++row) {
        Pixel* p = Row(static_cast<int32_t>(row));
        // A rectangle with no columns inside the surface can have right below left; max then makes
        // the range empty.
        std::fill(p + left, p + std::max(left, right), pixel);
    }
}

bool AlphaBlend(Surface& target, int32_t x, int32_t y, const Surface& source, int32_t sourceX,
                int32_t sourceY, int32_t width, int32_t height, uint8_t constantAlpha) {
    // The source rectangle must lie wholly inside the source, or nothing is drawn and the result
    // is false. A destination outside the target is merely clipped and still counts as success.
    if (width <= 0 || height <= 0 || sourceX < 0 || sourceY < 0 ||
        int64_t{sourceX} + width > source.Width() || int64_t{sourceY} + height > source.Height()) {
        return false;
    }
    if (constantAlpha == 0) return true;
    // Clip the destination; the source moves with it.
    int64_t left = std::max<int64_t>(x, 0);
    int64_t top = std::max<int64_t>(y, 0);
    int64_t right = std::min<int64_t>(int64_t{x} + width, target.Width());
    int64_t bottom = std::min<int64_t>(int64_t{y} + height, target.Height());
    if (left >= right || top >= bottom) return true;
    int32_t count = static_cast<int32_t>(right - left);
    // With x = -10, sourceX = 5 and width = 50 on a target 100 wide, left is 0, count is 40 and sx
    // is 15.
    int64_t sx = sourceX + (left - x);
    for (int64_t row = top; row < bottom; ++row) {
        const Pixel* s = source.Row(static_cast<int32_t>(sourceY + (row - y))) + sx;
        BlendRow(target.Row(static_cast<int32_t>(row)) + left, s, count, constantAlpha,
                 source.HasAlpha());
    }
    return true;
}

// The size is a number of source pixels, not a scale: a width beyond the image's, or one below 1,
// returns false.
bool AlphaBlendBitmap(Surface& target, const Surface* image, float x, float y, float width,
                      float height, uint8_t constantAlpha) {
    if (image == nullptr) return false;
    return AlphaBlend(target, Truncate(x), Truncate(y), *image, 0, 0, Truncate(width),
                      Truncate(height), constantAlpha);
}

bool AlphaBlendBitmapPart(Surface& target, const Surface* image, float x, float y, float sourceX,
                          float sourceY, float width, float height, uint8_t constantAlpha) {
    if (image == nullptr) return false;
    // Position and size are truncated separately: x = 10.6 with width 5.6 covers columns 10 to 14.
    return AlphaBlend(target, Truncate(x), Truncate(y), *image, Truncate(sourceX),
                      Truncate(sourceY), Truncate(width), Truncate(height), constantAlpha);
}

}  // namespace ui
