#pragma once
#include <cstddef>
#include <cstdint>

// The codec adapters behind the ZComp type bytes.
//
// A compressor writes at most *dstLength bytes (in: the capacity) and gives false when its
// output does not fit: that is "no gain", not an error. A decompressor is told the capacity in
// *dstLength, never writes past it, and on success leaves there the length it produced. src
// and dst never overlap; the dispatcher sees to that.
namespace System_ZComp {

using CodecCompress = bool (*)(uint8_t* dst, size_t* dstLength, const uint8_t* src,
                               size_t srcLength, uint8_t level);
using CodecDecompress = bool (*)(uint8_t* dst, size_t* dstLength, const uint8_t* src,
                                 size_t srcLength);

// zlib wrapper, deflate with memory level 8. Level 1 asks for zlib's 9, level 2 for zlib's 1,
// anything else for zlib's default; the window shrinks with the input (ZlibWindowBits).
bool ZlibCompress(uint8_t* dst, size_t* dstLength, const uint8_t* src, size_t srcLength,
                  uint8_t level);
// Succeeds only when the stream ends within the capacity.
bool ZlibDecompress(uint8_t* dst, size_t* dstLength, const uint8_t* src, size_t srcLength);
// 8 up to 256 bytes, one more per doubling, 15 above 16384. zlib itself writes 8 as 9.
int ZlibWindowBits(size_t srcLength);

// Block size 9, work factor 30; the level is not used.
bool Bzip2Compress(uint8_t* dst, size_t* dstLength, const uint8_t* src, size_t srcLength,
                   uint8_t level);
bool Bzip2Decompress(uint8_t* dst, size_t* dstLength, const uint8_t* src, size_t srcLength);

// {0, the 5 property bytes, the input length as uint64 little-endian, raw LZMA1 stream}.
inline constexpr size_t kLzmaHeaderSize = 14;
inline constexpr uint32_t kLzmaMaxDictionary = uint32_t(1) << 26;
bool LzmaCompress(uint8_t* dst, size_t* dstLength, const uint8_t* src, size_t srcLength,
                  uint8_t level);
// Refuses a dictionary above 2^26 and decodes with one no larger than the capacity (at least
// 4096); the stored length is not read. Succeeds when the stream ends or fills the capacity.
bool LzmaDecompress(uint8_t* dst, size_t* dstLength, const uint8_t* src, size_t srcLength);
// 2^(significant bits of the length), held within 4096..2^26.
uint32_t LzmaDictionarySize(size_t srcLength);

bool SparseCompressAdapter(uint8_t* dst, size_t* dstLength, const uint8_t* src,
                           size_t srcLength, uint8_t level);
bool SparseDecompressAdapter(uint8_t* dst, size_t* dstLength, const uint8_t* src,
                             size_t srcLength);

bool ImplodeDecompressAdapter(uint8_t* dst, size_t* dstLength, const uint8_t* src,
                              size_t srcLength);

}  // namespace System_ZComp
