#pragma once
#include <cstddef>
#include <cstdint>

// Bob Jenkins' lookup3 "hashlittle2", as the archive library hashes names. The result is the
// same on every platform and for every alignment of the key.
namespace Quillmar::Hash {

// Hashes length bytes of key. On entry primary and secondary are the two seeds; on return
// they hold the two 32-bit results (primary is the better mixed). Only the low 32 bits of
// length take part, as in the published function. A zero length leaves the seeds' initial
// mix unscrambled; key may then be null.
void HashLittle2(const void* key, size_t length, uint32_t& primary, uint32_t& secondary);

// HashLittle2 with seeds 2 (primary) and 1 (secondary), returned as secondary << 32 | primary.
uint64_t HashLittle2To64(const void* key, size_t length);

}  // namespace Quillmar::Hash
