/*
 * Copies integers to and from byte buffers with memcpy, which needs no alignment and breaks no
 * aliasing rule, and swaps the bytes only on big-endian hosts. The caller must provide 2, 4 or 8
 * accessible bytes to match the width, as nothing here checks a length.
 */
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

// Little-endian integers in byte buffers, at any alignment: hashes, frames and the archive
// formats all store their words this way.
namespace Quillmar::Util {

inline uint16_t LoadLittleEndian16(const void* bytes) {
    uint16_t v;
    std::memcpy(&v, bytes, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
    return v;
}

// The bytes 78 56 34 12 give 0x12345678 on either kind of host.
inline uint32_t LoadLittleEndian32(const void* bytes) {
    uint32_t v;
    std::memcpy(&v, bytes, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline uint64_t LoadLittleEndian64(const void* bytes) {
    uint64_t v;
    std::memcpy(&v, bytes, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline void StoreLittleEndian16(void* bytes, uint16_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
    std::memcpy(bytes, &v, sizeof v);
}

inline void StoreLittleEndian32(void* bytes, uint32_t v) {
    // Swaps before the copy, so the buffer receives the final order; v is the function's own copy.
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(bytes, &v, sizeof v);
}

inline void StoreLittleEndian64(void* bytes, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(bytes, &v, sizeof v);
}

}  // namespace Quillmar::Util
