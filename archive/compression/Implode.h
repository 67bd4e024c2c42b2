#pragma once
#include <cstddef>
#include <cstdint>

namespace System_ZComp {

// Results of the implode decoder.
enum ExplodeResult : int32_t {
    kExplodeOk = 0,
    kExplodeOutputRefused = 1,  // the stream decodes to more than the destination holds
    kExplodeOutOfInput = 2,
    kExplodeBadLiteralMode = -1,
    kExplodeBadDictionaryBits = -2,
    kExplodeDistanceTooFar = -3,
};

// Decodes a DCL implode stream (literal-mode byte, dictionary-bits byte, then the coded
// symbols) into dst. Never writes at or past dst + dstCapacity: a stream that would is refused
// with kExplodeOutputRefused. *produced is the number of bytes written, also on failure (those
// bytes are then of no use). src and dst must not overlap.
ExplodeResult Explode(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcLength,
                      size_t* produced);

}  // namespace System_ZComp
