/*
 * Computes MD5 as a stream, with the bit count, four state words and one unfinished block carried
 * in the context between calls. Md5Init must come first; Md5Update then completes any buffered
 * block, hashes whole blocks straight from the input and stores the remainder. Md5Final sends the
 * padding and the length through Md5Update as ordinary input, then writes out the state. The
 * mixing itself is in HashBlocks, which knows nothing of counts or buffers. The context has no
 * locking, so one context serves one message on one thread at a time.
 */
#include "base/hash/Md5.h"

#include <bit>
#include <cstring>

#include "base/util/Endian.h"

namespace Quillmar::Hash {
namespace {

using Util::LoadLittleEndian32;
using Util::StoreLittleEndian32;

// The round functions are written so that each step is one dependency chain the compiler
// can schedule: F and G avoid a separate NOT, and G's two terms never overlap, so adding
// them instead of OR-ing lets the message word join the sum early.
inline void StepF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
    // A bitwise choice: where b is 1 the result is c, because d ^ (c ^ d) cancels d, and where b
    // is 0 it is d.
    a += x + t + (d ^ (b & (c ^ d)));
    // Only a changes in a step. The sums wrap modulo 2^32 by design, and b is added after the
    // rotation, so the two lines can't be merged into one sum.
    a = std::rotl(a, s) + b;
}

// Also a choice, but steered by d: b's bit where d is 1, c's where d is 0.
inline void StepG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
    a += x + t + (~d & c) + (d & b);
    a = std::rotl(a, s) + b;
}

// Parity of the three words: flipping one input bit flips the same bit of the result.
inline void StepH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
    a += x + t + (b ^ c ^ d);
    a = std::rotl(a, s) + b;
}

// Passes c through inverted where b is 1 or d is 0, and unchanged elsewhere.
inline void StepI(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
    a += x + t + (c ^ (b | ~d));
    a = std::rotl(a, s) + b;
}

// Runs the compression function over count consecutive blocks, keeping the state in
// registers between them.
void HashBlocks(uint32_t state[4], const uint8_t* block, size_t count) {
    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    for (; count != 0; --count, block += 64) {
        // The state before the block is needed again after the 64 steps.
        const uint32_t a0 = a;
        const uint32_t b0 = b;
        const uint32_t c0 = c;
        const uint32_t d0 = d;

        // The names rotate from call to call instead of the values being moved: the word just
        // written is passed as b to the next step, and after four steps the order is a, b, c, d
        // again. Each constant and shift belongs to its own step, so these lines can't be
        // reordered. This round reads the message words in order, 0 to 15.
        StepF(a, b, c, d, LoadLittleEndian32(block + 0), 0xd76aa478, 7);
        StepF(d, a, b, c, LoadLittleEndian32(block + 4), 0xe8c7b756, 12);
        StepF(c, d, a, b, LoadLittleEndian32(block + 8), 0x242070db, 17);
        StepF(b, c, d, a, LoadLittleEndian32(block + 12), 0xc1bdceee, 22);
        StepF(a, b, c, d, LoadLittleEndian32(block + 16), 0xf57c0faf, 7);
        StepF(d, a, b, c, LoadLittleEndian32(block + 20), 0x4787c62a, 12);
        StepF(c, d, a, b, LoadLittleEndian32(block + 24), 0xa8304613, 17);
        StepF(b, c, d, a, LoadLittleEndian32(block + 28), 0xfd469501, 22);
        StepF(a, b, c, d, LoadLittleEndian32(block + 32), 0x698098d8, 7);
        StepF(d, a, b, c, LoadLittleEndian32(block + 36), 0x8b44f7af, 12);
        StepF(c, d, a, b, LoadLittleEndian32(block + 40), 0xffff5bb1, 17);
        StepF(b, c, d, a, LoadLittleEndian32(block + 44), 0x895cd7be, 22);
        StepF(a, b, c, d, LoadLittleEndian32(block + 48), 0x6b901122, 7);
        StepF(d, a, b, c, LoadLittleEndian32(block + 52), 0xfd987193, 12);
        StepF(c, d, a, b, LoadLittleEndian32(block + 56), 0xa679438e, 17);
        StepF(b, c, d, a, LoadLittleEndian32(block + 60), 0x49b40821, 22);

        // Second round: the word index starts at 1 and advances by 5 modulo 16, giving words 1, 6,
        // 11, 0 at byte offsets 4, 24, 44, 0.
        StepG(a, b, c, d, LoadLittleEndian32(block + 4), 0xf61e2562, 5);
        StepG(d, a, b, c, LoadLittleEndian32(block + 24), 0xc040b340, 9);
        StepG(c, d, a, b, LoadLittleEndian32(block + 44), 0x265e5a51, 14);
        StepG(b, c, d, a, LoadLittleEndian32(block + 0), 0xe9b6c7aa, 20);
        StepG(a, b, c, d, LoadLittleEndian32(block + 20), 0xd62f105d, 5);
        StepG(d, a, b, c, LoadLittleEndian32(block + 40), 0x02441453, 9);
        StepG(c, d, a, b, LoadLittleEndian32(block + 60), 0xd8a1e681, 14);
        StepG(b, c, d, a, LoadLittleEndian32(block + 16), 0xe7d3fbc8, 20);
        StepG(a, b, c, d, LoadLittleEndian32(block + 36), 0x21e1cde6, 5);
        StepG(d, a, b, c, LoadLittleEndian32(block + 56), 0xc33707d6, 9);
        StepG(c, d, a, b, LoadLittleEndian32(block + 12), 0xf4d50d87, 14);
        StepG(b, c, d, a, LoadLittleEndian32(block + 32), 0x455a14ed, 20);
        StepG(a, b, c, d, LoadLittleEndian32(block + 52), 0xa9e3e905, 5);
        StepG(d, a, b, c, LoadLittleEndian32(block + 8), 0xfcefa3f8, 9);
        StepG(c, d, a, b, LoadLittleEndian32(block + 28), 0x676f02d9, 14);
        StepG(b, c, d, a, LoadLittleEndian32(block + 48), 0x8d2a4c8a, 20);

        // Third round: starts at word 5 and advances by 3 modulo 16, so 5, 8, 11, 14, then 1.
        StepH(a, b, c, d, LoadLittleEndian32(block + 20), 0xfffa3942, 4);
        StepH(d, a, b, c, LoadLittleEndian32(block + 32), 0x8771f681, 11);
        StepH(c, d, a, b, LoadLittleEndian32(block + 44), 0x6d9d6122, 16);
        StepH(b, c, d, a, LoadLittleEndian32(block + 56), 0xfde5380c, 23);
        StepH(a, b, c, d, LoadLittleEndian32(block + 4), 0xa4beea44, 4);
        StepH(d, a, b, c, LoadLittleEndian32(block + 16), 0x4bdecfa9, 11);
        StepH(c, d, a, b, LoadLittleEndian32(block + 28), 0xf6bb4b60, 16);
        StepH(b, c, d, a, LoadLittleEndian32(block + 40), 0xbebfbc70, 23);
        StepH(a, b, c, d, LoadLittleEndian32(block + 52), 0x289b7ec6, 4);
        StepH(d, a, b, c, LoadLittleEndian32(block + 0), 0xeaa127fa, 11);
        StepH(c, d, a, b, LoadLittleEndian32(block + 12), 0xd4ef3085, 16);
        StepH(b, c, d, a, LoadLittleEndian32(block + 24), 0x04881d05, 23);
        StepH(a, b, c, d, LoadLittleEndian32(block + 36), 0xd9d4d039, 4);
        StepH(d, a, b, c, LoadLittleEndian32(block + 48), 0xe6db99e5, 11);
        StepH(c, d, a, b, LoadLittleEndian32(block + 60), 0x1fa27cf8, 16);
        StepH(b, c, d, a, LoadLittleEndian32(block + 8), 0xc4ac5665, 23);

        // Fourth round: starts at word 0 and advances by 7 modulo 16, so 0, 7, 14, 5.
        StepI(a, b, c, d, LoadLittleEndian32(block + 0), 0xf4292244, 6);
        StepI(d, a, b, c, LoadLittleEndian32(block + 28), 0x432aff97, 10);
        StepI(c, d, a, b, LoadLittleEndian32(block + 56), 0xab9423a7, 15);
        StepI(b, c, d, a, LoadLittleEndian32(block + 20), 0xfc93a039, 21);
        StepI(a, b, c, d, LoadLittleEndian32(block + 48), 0x655b59c3, 6);
        StepI(d, a, b, c, LoadLittleEndian32(block + 12), 0x8f0ccc92, 10);
        StepI(c, d, a, b, LoadLittleEndian32(block + 40), 0xffeff47d, 15);
        StepI(b, c, d, a, LoadLittleEndian32(block + 4), 0x85845dd1, 21);
        StepI(a, b, c, d, LoadLittleEndian32(block + 32), 0x6fa87e4f, 6);
        StepI(d, a, b, c, LoadLittleEndian32(block + 60), 0xfe2ce6e0, 10);
        StepI(c, d, a, b, LoadLittleEndian32(block + 24), 0xa3014314, 15);
        StepI(b, c, d, a, LoadLittleEndian32(block + 52), 0x4e0811a1, 21);
        StepI(a, b, c, d, LoadLittleEndian32(block + 16), 0xf7537e82, 6);
        StepI(d, a, b, c, LoadLittleEndian32(block + 44), 0xbd3af235, 10);
        StepI(c, d, a, b, LoadLittleEndian32(block + 8), 0x2ad7d2bb, 15);
        StepI(b, c, d, a, LoadLittleEndian32(block + 36), 0xeb86d391, 21);

        // Adding the old state is part of the function. Without it the steps could be run
        // backwards for a known block.
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

}  // namespace

// The buffer needs no clearing: with a count of 0 it is taken as empty, and its bytes are written
// before they are hashed.
void Md5Init(Md5Context& context) {
    context.count[0] = 0;
    context.count[1] = 0;
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
}

void Md5Update(Md5Context& context, const void* data, size_t length) {
    // Returns before data is used, so a null pointer never reaches memcpy, not even for zero
    // bytes.
    if (length == 0) return;
    const uint8_t* input = static_cast<const uint8_t*>(data);

    // Joining the halves lets the carry into the high word happen by itself. The buffer's fill is
    // not stored but derived from the count: after 70 bytes bits is 560, and 70 & 63 gives 6 bytes
    // waiting.
    const uint64_t bits = (uint64_t(context.count[1]) << 32) | context.count[0];
    const size_t used = size_t(bits >> 3) & 63;
    // MD5 counts bits modulo 2^64, so wrapping here is the definition, not an overflow.
    const uint64_t total = bits + (uint64_t(length) << 3);
    context.count[0] = uint32_t(total);
    context.count[1] = uint32_t(total >> 32);

    if (used != 0) {
        const size_t room = 64 - used;
        // Strictly less: input that exactly fills the block must be hashed now, since the next
        // call would derive a fill of 0 and overwrite it.
        if (length < room) {
            std::memcpy(context.buffer + used, input, length);
            return;
        }
        std::memcpy(context.buffer + used, input, room);
        HashBlocks(context.state, context.buffer, 1);
        input += room;
        length -= room;
    }
    // With 60 bytes buffered and 200 coming in, 4 complete the buffer, 3 whole blocks take 192 of
    // the remaining 196, and 4 are stored.
    const size_t blocks = length / 64;
    if (blocks != 0) {
        HashBlocks(context.state, input, blocks);
        input += blocks * 64;
        length -= blocks * 64;
    }
    // The buffer is empty at this point and fewer than 64 bytes remain, so they go to its start.
    if (length != 0) std::memcpy(context.buffer, input, length);
}

void Md5Final(Md5Context& context, uint8_t digest[16]) {
    uint8_t lengthBytes[8];
    // The count must be saved before padding, because the padding passes through Md5Update and is
    // counted as well.
    StoreLittleEndian32(lengthBytes, context.count[0]);
    StoreLittleEndian32(lengthBytes + 4, context.count[1]);

    // 0x80, then zeros up to 56 bytes into a block, then the bit count.
    static const uint8_t padding[64] = {0x80};
    const size_t used = (context.count[0] >> 3) & 63;
    // A fill of 55 takes 1 padding byte: 55 + 1 + 8 = 64. A fill of 56 has no room for the length,
    // so it takes 64 and ends a block later: 56 + 64 + 8 = 128. The amount stays within 1 to 64,
    // so 0x80 is never left out and the array is long enough.
    Md5Update(context, padding, used < 56 ? 56 - used : 120 - used);
    // These 8 bytes end exactly on a block boundary, so the last block is hashed here and the
    // state is final.
    Md5Update(context, lengthBytes, sizeof lengthBytes);

    for (int i = 0; i < 4; ++i) StoreLittleEndian32(digest + 4 * i, context.state[i]);
    // The buffer held caller data; don't leave it behind.
    std::memset(&context, 0, sizeof context);
}

void Md5Transform(Md5Context& context, const uint8_t block[64]) {
    HashBlocks(context.state, block, 1);
}

void ComputeMd5(uint8_t digest[16], const void* data, size_t length) {
    Md5Context context;
    Md5Init(context);
    Md5Update(context, data, length);
    Md5Final(context, digest);
}

}  // namespace Quillmar::Hash
