/*
 * Adapts libbzip2's one-shot buffer calls to the size_t codec signatures. Lengths are narrowed to
 * unsigned int on the way in, and *dstLength is written back only on BZ_OK, so a failed call
 * leaves the caller's capacity as it was.
 */
#include <bzlib.h>

#include <climits>

#include "archive/compression/Codecs.h"

namespace System_ZComp {
namespace {

constexpr int kBlockSize = 9;
constexpr int kWorkFactor = 30;

}  // namespace

bool Bzip2Compress(uint8_t* dst, size_t* dstLength, const uint8_t* src, size_t srcLength,
                   uint8_t) {
    // A narrowed input length would cover only part of src, so a longer input is refused.
    if (srcLength > UINT_MAX) return false;
    // Clamping the capacity is harmless by contrast: an understated one can make the call fail but
    // not write further.
    unsigned int length = *dstLength > UINT_MAX ? UINT_MAX : unsigned(*dstLength);
    const int result = BZ2_bzBuffToBuffCompress(
        reinterpret_cast<char*>(dst), &length,
        const_cast<char*>(reinterpret_cast<const char*>(src)), unsigned(srcLength), kBlockSize,
        0, kWorkFactor);
    if (result != BZ_OK) return false;
    *dstLength = length;
    return true;
}

bool Bzip2Decompress(uint8_t* dst, size_t* dstLength, const uint8_t* src, size_t srcLength) {
    if (srcLength > UINT_MAX) return false;
    unsigned int length = *dstLength > UINT_MAX ? UINT_MAX : unsigned(*dstLength);
    const int result = BZ2_bzBuffToBuffDecompress(
        reinterpret_cast<char*>(dst), &length,
        const_cast<char*>(reinterpret_cast<const char*>(src)), unsigned(srcLength), 0, 0);
    if (result != BZ_OK) return false;
    *dstLength = length;
    return true;
}

}  // namespace System_ZComp
