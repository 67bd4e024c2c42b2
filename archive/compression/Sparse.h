#pragma once
#include <cstddef>
#include <cstdint>

namespace System_ZComp {

// The sparse codec: a big-endian uint32 decoded size, then control bytes. A control with the
// top bit set is followed by (c & 0x7F) + 1 literal bytes; any other stands for (c & 0x7F) + 3
// zero bytes.

// Encodes src into dst. False (no gain) when the output would pass dstCapacity; dst then
// holds a cut-off start. src and dst must not overlap.
bool SparseCompress(uint8_t* dst, size_t dstCapacity, size_t* dstLength, const uint8_t* src,
                    uint32_t srcLength);

// Decodes into dst. Refuses a stream under 5 bytes, a decoded size above dstCapacity and a
// stream that ends before the decoded size is reached (a literal run cut by the end of the
// input among them). Runs are cut at the decoded size; what follows it is not read. On
// success *dstLength is the decoded size. Never writes past dstCapacity; src and dst must not
// overlap.
bool SparseDecompress(uint8_t* dst, size_t dstCapacity, size_t* dstLength, const uint8_t* src,
                      size_t srcLength);

}  // namespace System_ZComp
