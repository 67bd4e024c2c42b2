/*
 * Compresses and decompresses one whole buffer in a single zlib call, with zlib's working memory
 * taken from the calling thread's arena. Both directions reset that arena before they initialise
 * the stream, so nothing else on the thread may still be using memory from it. The length argument
 * carries the capacity in and the bytes produced out, and success means that the stream reached
 * its end.
 */
#include <zlib.h>

#include <climits>

#include "archive/compression/CodecArena.h"
#include "archive/compression/Codecs.h"

namespace System_ZComp {
namespace {

// zlib counts in 32-bit uInt. A larger output capacity can be cut to that limit without harm,
// whereas a larger input is refused by the callers, since cutting it would lose data.
uInt Clamp(size_t length) {
    return length > UINT_MAX ? UINT_MAX : uInt(length);
}

// Must run before deflateInit2 or inflateInit, which allocate through these hooks.
void UseArena(z_stream& stream) {
    CodecArena& arena = CodecArena::ForThisThread();
    arena.Reset();
    stream.zalloc = &CodecArena::ZlibAlloc;
    stream.zfree = &CodecArena::ZlibFree;
    stream.opaque = &arena;
}

}  // namespace

// Finds the smallest window, from 8 to 15 bits, that covers the input: 256 gives 8, 257 gives 9,
// and anything above 16384 gives 15.
int ZlibWindowBits(size_t srcLength) {
    int bits = 8;
    while (bits < 15 && srcLength > (size_t(1) << bits)) ++bits;
    return bits;
}

bool ZlibCompress(uint8_t* dst, size_t* dstLength, const uint8_t* src, size_t srcLength,
                  uint8_t level) {
    if (srcLength > UINT_MAX) return false;
    z_stream stream{};
    UseArena(stream);
    const int zlibLevel = level == 1 ? 9 : level == 2 ? 1 : Z_DEFAULT_COMPRESSION;
    if (deflateInit2(&stream, zlibLevel, Z_DEFLATED, ZlibWindowBits(srcLength), 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    stream.next_in = const_cast<Bytef*>(src);
    stream.avail_in = uInt(srcLength);
    stream.next_out = dst;
    stream.avail_out = Clamp(*dstLength);
    // Z_FINISH with all the input present ends in Z_STREAM_END only if the output fitted. A full
    // destination therefore returns false, which is how a result that is too long is rejected.
    const bool ended = deflate(&stream, Z_FINISH) == Z_STREAM_END;
    *dstLength = stream.total_out;
    deflateEnd(&stream);
    return ended;
}

bool ZlibDecompress(uint8_t* dst, size_t* dstLength, const uint8_t* src, size_t srcLength) {
    if (srcLength > UINT_MAX) return false;
    z_stream stream{};
    UseArena(stream);
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(src);
    stream.avail_in = uInt(srcLength);
    stream.next_out = dst;
    stream.avail_out = Clamp(*dstLength);
    // A cut stream, damaged data or a destination that is too small all stop short of Z_STREAM_END
    // and return false.
    const bool ended = inflate(&stream, Z_FINISH) == Z_STREAM_END;
    *dstLength = stream.total_out;
    inflateEnd(&stream);
    return ended;
}

}  // namespace System_ZComp
