#include "archive/compression/Sparse.h"

#include <cstring>

namespace System_ZComp {
namespace {

// Output that stops taking bytes once the capacity would be passed.
class Writer {
public:
    Writer(uint8_t* dst, size_t capacity) : dst_(dst), capacity_(capacity) {}

    bool Put(uint8_t byte) {
        if (length_ == capacity_) return false;
        dst_[length_++] = byte;
        return true;
    }
    bool Put(const uint8_t* bytes, size_t count) {
        if (count > capacity_ - length_) return false;
        std::memcpy(dst_ + length_, bytes, count);
        length_ += count;
        return true;
    }
    bool Literals(const uint8_t* bytes, size_t count) {
        return Put(uint8_t(0x80 + count - 1)) && Put(bytes, count);
    }
    size_t Length() const { return length_; }

private:
    uint8_t* dst_;
    size_t capacity_;
    size_t length_ = 0;
};

// The literal stretch from pos: up to the first run of three or more zero bytes, or to the
// end (a stretch that reaches the end takes its one or two trailing zeros along).
size_t LiteralStretch(const uint8_t* src, size_t pos, size_t end) {
    for (size_t i = pos; i < end;) {
        if (src[i] != 0) {
            ++i;
            continue;
        }
        size_t zeros = 0;
        while (i + zeros < end && src[i + zeros] == 0 && zeros < 3) ++zeros;
        if (zeros == 3) return i - pos;
        i += zeros;
    }
    return end - pos;
}

}  // namespace

bool SparseCompress(uint8_t* dst, size_t dstCapacity, size_t* dstLength, const uint8_t* src,
                    uint32_t srcLength) {
    Writer out(dst, dstCapacity);
    const uint8_t size[4] = {uint8_t(srcLength >> 24), uint8_t(srcLength >> 16),
                             uint8_t(srcLength >> 8), uint8_t(srcLength)};
    bool fits = out.Put(size, 4);
    size_t pos = 0;
    const size_t end = srcLength;
    while (fits && end - pos >= 4) {
        size_t literals = LiteralStretch(src, pos, end);
        const uint8_t* stretch = src + pos;
        pos += literals;
        size_t zeros = 0;
        while (pos + zeros < end && src[pos + zeros] == 0) ++zeros;
        pos += zeros;

        while (fits && literals >= 130) {
            fits = out.Literals(stretch, 128);
            stretch += 128;
            literals -= 128;
        }
        if (fits && literals == 129) {
            fits = out.Literals(stretch, 1) && out.Literals(stretch + 1, 128);
        } else if (fits && literals > 0) {
            fits = out.Literals(stretch, literals);
        }

        while (fits && zeros > 133) {
            fits = out.Put(0x7F);
            zeros -= 130;
        }
        if (fits && zeros >= 131) {
            fits = out.Put(0x00);
            zeros -= 3;
        }
        if (fits && zeros >= 3) fits = out.Put(uint8_t(zeros - 3));
    }
    if (fits && pos < end) {
        // One to three bytes: a run the decoder cuts to what is missing.
        bool anyNonZero = false;
        for (size_t i = pos; i < end; ++i) anyNonZero |= src[i] != 0;
        fits = anyNonZero ? out.Put(0xFF) && out.Put(src + pos, end - pos) : out.Put(0x7F);
    }
    *dstLength = fits ? out.Length() : dstCapacity;
    return fits;
}

bool SparseDecompress(uint8_t* dst, size_t dstCapacity, size_t* dstLength, const uint8_t* src,
                      size_t srcLength) {
    if (srcLength < 5) return false;
    const size_t size =
        uint32_t(src[0]) << 24 | uint32_t(src[1]) << 16 | uint32_t(src[2]) << 8 | src[3];
    if (size > dstCapacity) return false;
    size_t in = 4, out = 0;
    while (out < size) {
        if (in == srcLength) return false;
        const uint8_t control = src[in++];
        size_t run = (control & 0x7F) + ((control & 0x80) != 0 ? 1 : 3);
        if (run > size - out) run = size - out;
        if ((control & 0x80) != 0) {
            if (run > srcLength - in) return false;
            std::memcpy(dst + out, src + in, run);
            in += run;
        } else {
            std::memset(dst + out, 0, run);
        }
        out += run;
    }
    *dstLength = size;
    return true;
}

}  // namespace System_ZComp
