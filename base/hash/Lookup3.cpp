#include "base/hash/Lookup3.h"

#include <cstring>

#include "base/util/Endian.h"

namespace Quillmar::Hash {
namespace {

// The published code reads whole aligned words and masks off the bytes past the end; that
// over-read is invisible to it but not to a sanitizer. Loading through memcpy gives the same
// values without ever touching a byte outside the key.
using Util::LoadLittleEndian32;

inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c;
    a ^= std::rotl(c, 4);
    c += b;
    b -= a;
    b ^= std::rotl(a, 6);
    a += c;
    c -= b;
    c ^= std::rotl(b, 8);
    b += a;
    a -= c;
    a ^= std::rotl(c, 16);
    c += b;
    b -= a;
    b ^= std::rotl(a, 19);
    a += c;
    c -= b;
    c ^= std::rotl(b, 4);
    b += a;
}

inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b;
    c -= std::rotl(b, 14);
    a ^= c;
    a -= std::rotl(c, 11);
    b ^= a;
    b -= std::rotl(a, 25);
    c ^= b;
    c -= std::rotl(b, 16);
    a ^= c;
    a -= std::rotl(c, 4);
    b ^= a;
    b -= std::rotl(a, 14);
    c ^= b;
    c -= std::rotl(b, 24);
}

}  // namespace

void HashLittle2(const void* key, size_t length, uint32_t& primary, uint32_t& secondary) {
    uint32_t a = 0xdeadbeef + uint32_t(length) + primary;
    uint32_t b = a;
    uint32_t c = a + secondary;
    if (length == 0) {
        primary = c;
        secondary = b;
        return;
    }

    const uint8_t* k = static_cast<const uint8_t*>(key);
    // The last block, full or not, goes to Final rather than Mix.
    for (; length > 12; length -= 12, k += 12) {
        a += LoadLittleEndian32(k);
        b += LoadLittleEndian32(k + 4);
        c += LoadLittleEndian32(k + 8);
        Mix(a, b, c);
    }
    // Missing bytes of the last block count as zeros.
    uint8_t tail[12] = {};
    std::memcpy(tail, k, length);
    a += LoadLittleEndian32(tail);
    b += LoadLittleEndian32(tail + 4);
    c += LoadLittleEndian32(tail + 8);
    Final(a, b, c);

    primary = c;
    secondary = b;
}

uint64_t HashLittle2To64(const void* key, size_t length) {
    uint32_t primary = 2;
    uint32_t secondary = 1;
    HashLittle2(key, length, primary, secondary);
    return (uint64_t(secondary) << 32) | primary;
}

}  // namespace Quillmar::Hash
