#pragma once
#include <cstddef>
#include <cstdint>

#include "archive/FormatConstants.h"
#include "archive/compression/Codecs.h"

// ZComp blocks: the data stored as is, or a type byte naming a codec (or a chain of two)
// followed by the codec's output.
namespace System_ZComp {

struct ZCompCodec {
    uint8_t type;
    const char* name;
    // Compression runs compress[0], then compress[1] on its output when there is one; null
    // compress[0]: the type has no compressor. Decompression runs decompress[0], then
    // decompress[1].
    CodecCompress compress[2];
    CodecDecompress decompress[2];
};

// The known types, in the order above.
extern const ZCompCodec ZCompCodecTable[7];

// The table's entry for a type byte; null for an unknown one.
const ZCompCodec* FindCodec(uint8_t type);

// Compresses src with each entry of the list (low byte: type, high byte: level passed to the
// codec) and keeps the shortest result, type byte first; a result counts only when every
// stage of its codec made its input at least 2 bytes shorter. With no winner, or an empty
// list, dst receives src as is. *needsChecksum becomes 0 when the winner is zlib, bzip2 or
// LZMA (they check themselves) and 1 otherwise. *dstLength is the capacity in and the output
// length out; dst may equal or overlap src.
// False, with ZFileLastError set and a message pushed: an unknown type in the list (the type
// is the code; nothing is written), or a capacity too small to hold src when nothing won (87).
bool Compress(void* dst, uint32_t* dstLength, uint32_t* needsChecksum, const void* src,
              uint32_t srcLength, uint32_t listCount, const uint16_t* list);

// Decodes a block into dst. *dstLength is the expected length in and the length produced out.
// A block as long as the expected length is stored data and is copied unread. dst may equal
// or overlap src. Never writes past dst + *dstLength.
// False, with ZFileLastError set and a message pushed: a capacity below srcLength or an empty
// block (87), an unknown type byte (the type is the code), a codec that refuses its stream
// (1006); *dstLength is then left as it was.
bool Decompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength);

}  // namespace System_ZComp
