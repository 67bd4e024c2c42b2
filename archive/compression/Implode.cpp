#include "archive/compression/Implode.h"

#include <array>
#include <bit>
#include <cstring>

namespace System_ZComp {
namespace {

// The DCL code lengths in their published compact form: each byte stands for (high nibble + 1)
// symbols in a row whose code has (low nibble) bits.
constexpr uint8_t kLiteralLengths[] = {
    11, 124, 8,   7,   28,  7,   188, 13, 76, 4,  10, 8,  12, 10, 12, 10, 8,  23, 8,  9,
    7,  6,   7,   8,   7,   6,   55,  8,  23, 24, 12, 11, 7,  9,  11, 12, 6,  7,  22, 5,
    7,  24,  6,   11,  9,   6,   7,   22, 7,  11, 38, 7,  9,  8,  25, 11, 8,  11, 9,  12,
    8,  12,  5,   38,  5,   38,  5,   11, 7,  5,  6,  21, 6,  10, 53, 8,  7,  24, 10, 27,
    44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173};
constexpr uint8_t kLengthLengths[] = {2, 35, 36, 53, 38, 23};
constexpr uint8_t kDistanceLengths[] = {2, 20, 53, 230, 247, 151, 248};

constexpr uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr unsigned kEndLength = 519;

struct Entry {
    uint8_t symbol;
    uint8_t bits;
};

// A lookup by the next maxBits stream bits. The codes are canonical (shorter first, then by
// symbol) and sent inverted, first bit first; the stream is read from the low bit up.
template <unsigned maxBits, size_t symbols, size_t n>
constexpr std::array<Entry, size_t(1) << maxBits> BuildTable(const uint8_t (&compact)[n]) {
    std::array<uint8_t, symbols> length{};
    size_t count = 0;
    for (const uint8_t rep : compact) {
        for (int left = (rep >> 4) + 1; left > 0; --left) length[count++] = rep & 15;
    }
    std::array<Entry, size_t(1) << maxBits> table{};
    unsigned code = 0;
    for (unsigned len = 1; len <= maxBits; ++len) {
        for (size_t symbol = 0; symbol < symbols; ++symbol) {
            if (length[symbol] != len) continue;
            unsigned stream = 0;
            for (unsigned i = 0; i < len; ++i) stream |= ((~code >> (len - 1 - i)) & 1u) << i;
            for (unsigned high = 0; high < (1u << (maxBits - len)); ++high) {
                table[stream | (high << len)] = Entry{uint8_t(symbol), uint8_t(len)};
            }
            ++code;
        }
        code <<= 1;
    }
    return table;
}

constexpr unsigned kLiteralBits = 13, kLengthBits = 7, kDistanceBits = 8;
constexpr auto kLiteralTable = BuildTable<kLiteralBits, 256>(kLiteralLengths);
constexpr auto kLengthTable = BuildTable<kLengthBits, 16>(kLengthLengths);
constexpr auto kDistanceTable = BuildTable<kDistanceBits, 64>(kDistanceLengths);

// Least significant bit first, up to 63 bits held; count is exactly the bits still unread.
class BitReader {
public:
    BitReader(const uint8_t* begin, const uint8_t* end) : pos_(begin), end_(end) {}

    // Tops the buffer up to at least 56 bits while input lasts.
    void Refill() {
        if (end_ - pos_ >= 8) {
            uint64_t word;
            std::memcpy(&word, pos_, 8);
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
            buffer_ |= word << count_;
            pos_ += (63 - count_) >> 3;
            count_ |= 56;
            return;
        }
        while (count_ <= 56 && pos_ < end_) {
            buffer_ |= uint64_t(*pos_++) << count_;
            count_ += 8;
        }
    }
    // The next n bits; false when the input has fewer.
    bool Take(unsigned n, unsigned* value) {
        if (count_ < n) return false;
        *value = unsigned(buffer_ & ((uint64_t(1) << n) - 1));
        buffer_ >>= n;
        count_ -= n;
        return true;
    }
    // The next symbol by a table of maxBits; false when its code runs past the input.
    template <size_t tableSize>
    bool Decode(const std::array<Entry, tableSize>& table, unsigned* symbol) {
        const Entry entry = table[buffer_ & (tableSize - 1)];
        if (count_ < entry.bits) return false;
        buffer_ >>= entry.bits;
        count_ -= entry.bits;
        *symbol = entry.symbol;
        return true;
    }

private:
    const uint8_t* pos_;
    const uint8_t* end_;
    uint64_t buffer_ = 0;
    unsigned count_ = 0;
};

}  // namespace

ExplodeResult Explode(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcLength,
                      size_t* produced) {
    size_t out = 0;
    *produced = 0;
    BitReader in(src, src + srcLength);
    in.Refill();
    unsigned literalMode, dictionaryBits;
    if (!in.Take(8, &literalMode)) return kExplodeOutOfInput;
    if (literalMode > 1) return kExplodeBadLiteralMode;
    if (!in.Take(8, &dictionaryBits)) return kExplodeOutOfInput;
    if (dictionaryBits < 4 || dictionaryBits > 6) return kExplodeBadDictionaryBits;

    ExplodeResult result = kExplodeOk;
    for (;;) {
        // One refill per symbol is enough: a match takes at most 1 + 7 + 8 + 8 + 6 bits.
        in.Refill();
        unsigned isMatch;
        if (!in.Take(1, &isMatch)) {
            result = kExplodeOutOfInput;
            break;
        }
        if (isMatch == 0) {
            unsigned literal;
            if (!(literalMode != 0 ? in.Decode(kLiteralTable, &literal) : in.Take(8, &literal))) {
                result = kExplodeOutOfInput;
                break;
            }
            if (out == dstCapacity) {
                result = kExplodeOutputRefused;
                break;
            }
            dst[out++] = uint8_t(literal);
            continue;
        }
        unsigned symbol, extra;
        if (!in.Decode(kLengthTable, &symbol) || !in.Take(kLengthExtra[symbol], &extra)) {
            result = kExplodeOutOfInput;
            break;
        }
        const size_t length = kLengthBase[symbol] + extra;
        if (length == kEndLength) break;
        const unsigned shift = length == 2 ? 2 : dictionaryBits;
        unsigned high, low;
        if (!in.Decode(kDistanceTable, &high) || !in.Take(shift, &low)) {
            result = kExplodeOutOfInput;
            break;
        }
        const size_t distance = ((size_t(high) << shift) | low) + 1;
        if (distance > out) {
            result = kExplodeDistanceTooFar;
            break;
        }
        if (length > dstCapacity - out) {
            result = kExplodeOutputRefused;
            break;
        }
        uint8_t* to = dst + out;
        const uint8_t* from = to - distance;
        if (distance >= length) {
            std::memcpy(to, from, length);
        } else {
            // The copy runs into its own output, byte by byte as the format means it.
            for (size_t i = 0; i < length; ++i) to[i] = from[i];
        }
        out += length;
    }
    *produced = out;
    return result;
}

}  // namespace System_ZComp
