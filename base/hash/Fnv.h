#pragma once
#include <cstddef>
#include <cstdint>

// FNV-1a over bytes, for keys. The values are the published ones and never depend on the
// platform or the locale.
namespace Quillmar::Hash {

// FNV-1a 32-bit: offset basis 2166136261, prime 16777619. Length 0 gives the basis.
uint32_t Fnv1a32(const void* data, size_t length);

// FNV-1a 64-bit: offset basis 14695981039346656037, prime 1099511628211.
uint64_t Fnv1a64(const void* data, size_t length);

// Fnv1a64 of the bytes with ASCII letters upper-cased, for case-insensitive keys. Bytes
// outside ASCII are hashed as they are, so UTF-8 text folds only its ASCII letters.
uint64_t Fnv1a64Upper(const void* data, size_t length);

}  // namespace Quillmar::Hash
