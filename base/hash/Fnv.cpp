/*
 * Folds a byte range into a key, one byte at a time: xor the byte in, then multiply by the prime,
 * with unsigned wrap-around as the modulus. No state is kept between calls.
 */
#include "base/hash/Fnv.h"

#include "base/string/String.h"

namespace Quillmar::Hash {
namespace {

constexpr uint32_t kBasis32 = 2166136261u;
constexpr uint32_t kPrime32 = 16777619u;
constexpr uint64_t kBasis64 = 14695981039346656037ull;
constexpr uint64_t kPrime64 = 1099511628211ull;

}  // namespace

uint32_t Fnv1a32(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t hash = kBasis32;
    for (size_t i = 0; i < length; ++i) hash = (hash ^ p[i]) * kPrime32;
    return hash;
}

uint64_t Fnv1a64(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t hash = kBasis64;
    for (size_t i = 0; i < length; ++i) hash = (hash ^ p[i]) * kPrime64;
    return hash;
}

uint64_t Fnv1a64Upper(const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    uint64_t hash = kBasis64;
    for (size_t i = 0; i < length; ++i) {
        // The cast stops a byte such as 0xE9 from sign-extending where char is signed, which would
        // disturb the upper bits of the hash.
        hash = (hash ^ uint8_t(String::AsciiToUpper(p[i]))) * kPrime64;
    }
    return hash;
}

}  // namespace Quillmar::Hash
