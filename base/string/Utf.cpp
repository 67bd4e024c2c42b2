/*
 * Converts text between UTF-16 and UTF-8 into buffers of limited size, and keeps temporary wide
 * text in an object that frees it. Utf16ToUtf8 and Utf8ToUtf16 do the work one character at a
 * time; WideToUtf8 and TempWideString build on them, and AnsiToUtf8 runs a text through both
 * directions. Broken UTF-8 becomes U+FFFD, while a lone surrogate is encoded in three bytes and
 * comes back unchanged the other way.
 */
#include "base/string/Utf.h"

#include <cstring>

#include "base/memory/Memory.h"

namespace Quillmar::String {

namespace {

constexpr char16_t kReplacement = 0xFFFD;
// Has the top bit of each of eight bytes set; a word that shares none of them is pure ASCII.
constexpr uint64_t kHighBits = 0x8080808080808080ull;

bool IsHighSurrogate(uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}
bool IsContinuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Leaves dst terminated after a conversion that stopped without writing the NUL; returns the
// length of the text kept.
size_t TerminateCut(char* dst, size_t dstSize, size_t written) {
    if (dstSize == 0) return 0;
    if (written < dstSize) {
        dst[written] = 0;
        return written;
    }
    // The buffer is full: drop its last character whole, so no half sequence is left.
    size_t start = dstSize - 1;
    while (start > 0 && IsContinuation(static_cast<unsigned char>(dst[start]))) --start;
    // With size 4 and the bytes 61 E2 82 AC, start moves from 3 back to 1, so the NUL replaces E2
    // and only "a" is kept.
    dst[start] = 0;
    return start;
}

}  // namespace

// Returns 0 once the NUL is written, -1 when a counted input ends before a NUL, or else the number
// of bytes needed by the character that did not fit. A negative count means reading up to the NUL.
// bytesWritten leaves the NUL out.
int Utf16ToUtf8(int count, char* dst, size_t dstSize, const char16_t* src, size_t* bytesWritten) {
    static const char16_t kEmpty[1] = {0};
    if (src == nullptr) {
        src = kEmpty;
        count = -1;
    }
    // With size 0 each test for room fails before a write, so a null dst is never written through.
    if (dst == nullptr) dstSize = 0;
    const bool counted = count >= 0;
    const size_t end = counted ? static_cast<size_t>(count) : SIZE_MAX;

    auto* out = reinterpret_cast<unsigned char*>(dst);
    size_t pos = 0;
    size_t i = 0;
    int result;
    for (;;) {
        // Reached even when all the units were converted, so a caller that wants 0 must include
        // the NUL in count.
        if (i == end) {
            result = -1;
            break;
        }
        uint32_t cp = src[i++];
        if (cp < 0x80 && cp != 0) {
            if (pos == dstSize) {
                result = 1;
                break;
            }
            out[pos++] = static_cast<unsigned char>(cp);
            continue;
        }
        if (cp == 0) {
            if (pos == dstSize) {
                result = 1;
                break;
            }
            out[pos] = 0;
            if (bytesWritten) *bytesWritten = pos;
            return 0;
        }
        if (IsHighSurrogate(cp)) {
            // The second half of the pair would lie beyond count, so it isn't read, and this unit
            // is not written.
            if (i == end) {
                result = -1;
                break;
            }
            uint32_t low = src[i];
            // A unit that is no low surrogate is left for the next round, and the lone high one is
            // encoded as it stands. For D83D DE00 the sum is 0x10000 + 0xF400 + 0x200 = 0x1F600.
            if (IsLowSurrogate(low)) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        const size_t n = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        // pos never exceeds dstSize, so the difference can't wrap. A character is written whole or
        // not at all.
        if (dstSize - pos < n) {
            result = static_cast<int>(n);
            break;
        }
        switch (n) {
            case 2:
                out[pos] = static_cast<unsigned char>(0xC0 | (cp >> 6));
                break;
            case 3:
                out[pos] = static_cast<unsigned char>(0xE0 | (cp >> 12));
                out[pos + 1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
                break;
            default:
                out[pos] = static_cast<unsigned char>(0xF0 | (cp >> 18));
                out[pos + 1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
                out[pos + 2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
                break;
        }
        // The last byte has the same form for each length. U+20AC gives E2 and 82 above and AC
        // here.
        out[pos + n - 1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        pos += n;
    }
    size_t kept = TerminateCut(dst, dstSize, pos);
    if (bytesWritten) *bytesWritten = kept;
    return result;
}

bool WideToUtf8(char* dst, size_t size, const char16_t* src) {
    return Utf16ToUtf8(-1, dst, size, src, nullptr) == 0;
}

// Returns 0 when the text and its NUL were written, and 1 when dst filled up first. Unlike the
// other direction, it adds no terminator in that case.
int Utf8ToUtf16(size_t dstCapacityUnits, const char* src, char16_t* dst) {
    if (src == nullptr) src = "";
    if (dst == nullptr) dstCapacityUnits = 0;
    // Knowing the end first lets the ASCII run below take 8 bytes at a time without ever
    // reading past the NUL.
    const auto* p = reinterpret_cast<const unsigned char*>(src);
    const unsigned char* const end = p + std::strlen(src);
    char16_t* out = dst;
    size_t left = dstCapacityUnits;

    for (;;) {
        while (end - p >= 8 && left >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            // A byte outside ASCII is somewhere in these eight, so the code below takes single
            // steps up to and over it, and then this loop is tried again.
            if (word & kHighBits) break;
            for (int k = 0; k < 8; ++k) out[k] = p[k];
            p += 8;
            out += 8;
            left -= 8;
        }
        const unsigned char lead = *p;
        if (lead < 0x80) {
            if (left == 0) return 1;
            *out++ = lead;
            --left;
            if (lead == 0) return 0;
            ++p;
            continue;
        }

        // Lead bytes C0-DF announce 2 bytes, E0-EF 3, F0-F7 4, F8-FB 5, FC-FF 6; the value
        // bits of the lead are those below its marker.
        int length = 1;
        uint32_t cp = 0;
        // Stays true for a stray continuation byte, 80 to BF, which is then replaced on its own.
        bool bad = true;
        if (lead >= 0xC0) {
            length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : lead < 0xFC ? 5 : 6;
            // The mask is 1F for two bytes, 0F for three and 07 for four, so the lead E2 leaves 2.
            cp = lead & (0x7Fu >> length);
            int got = 1;
            // The NUL is no continuation byte, so this stops at it.
            while (got < length && IsContinuation(p[got])) {
                cp = (cp << 6) | (p[got] & 0x3Fu);
                ++got;
            }
            // The smallest value that needs each length. C0 80 decodes to 0, below 0x80, and is
            // refused as too long a form.
            static constexpr uint32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
            // The test for more than 4 comes before the table is indexed, which keeps the index
            // within its five entries.
            bad = got < length || length > 4 || cp < kMinimum[length] || cp > 0x10FFFF;
            // Only the bytes that belonged together are skipped: E2 82 41 gives one replacement
            // character and then 'A'.
            length = got;
        }
        p += length;

        if (left == 0) return 1;
        if (bad) {
            *out++ = kReplacement;
            --left;
        } else if (cp < 0x10000) {
            *out++ = static_cast<char16_t>(cp);
            --left;
        } else {
            // A pair is never split; one free unit is not enough.
            if (left < 2) return 1;
            // Leaves 20 bits, ten for each half: 0x1F600 becomes 0xF600, then D83D and DE00.
            cp -= 0x10000;
            out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
            out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            out += 2;
            left -= 2;
        }
    }
}

TempWideString::TempWideString(const char* text) {
    inline_[0] = 0;
    const size_t length = std::strlen(text ? text : "");
    // One unit for each byte is always enough, since no UTF-8 sequence gives more units than it
    // has bytes; the conversion below therefore can't run out of room. The length is checked first
    // because the count with its NUL must fit 32 bits.
    if (length >= UINT32_MAX || !Allocate(static_cast<uint32_t>(length + 1))) return;
    Utf8ToUtf16(capacity_, text, data_);
}

TempWideString::~TempWideString() {
    Release();
}

// Returns to the empty inline state, so calling it again frees nothing twice.
void TempWideString::Release() {
    if (data_ != inline_) Memory::Free(data_);
    data_ = inline_;
    capacity_ = 0;
    inline_[0] = 0;
}

// Drops the old text first, so after a failure the object is empty and its capacity is 0.
bool TempWideString::Allocate(uint32_t count) {
    Release();
    if (count <= kInlineUnits) {
        capacity_ = count;
        return true;
    }
    void* block = nullptr;
    // The count is widened before the multiplication so that the byte size is not computed in 32
    // bits.
    if (!Memory::Alloc(size_t{count} * sizeof(char16_t), 0, &block, "TempWideString")) {
        return false;
    }
    auto* heap = static_cast<char16_t*>(block);
    heap[0] = 0;
    data_ = heap;
    capacity_ = count;
    return true;
}

// dst must have room for kAnsiToUtf8Size bytes, as the array type in the parameter is not
// enforced. The input is decoded as UTF-8, so a lone byte E9 comes out as U+FFFD.
bool AnsiToUtf8(char dst[kAnsiToUtf8Size], const char* text) {
    if (dst == nullptr) return false;
    TempWideString wide(text);
    // A failed allocation leaves the wide text empty, which must not pass for success.
    if (wide.capacity() == 0 || !WideToUtf8(dst, kAnsiToUtf8Size, wide.data())) {
        // Removes a text that was cut for lack of room, so the caller gets all of it or an empty
        // one.
        dst[0] = 0;
        return false;
    }
    return true;
}

}  // namespace Quillmar::String
