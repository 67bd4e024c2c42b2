#pragma once
#include <cstddef>
#include <cstdint>

// MD5 (RFC 1321) for verifying files and blocks. It detects corruption; it does not
// authenticate anything, since anyone can make data with a chosen digest.
namespace Quillmar::Hash {

struct Md5Context {
    uint32_t count[2];   // bits hashed so far, modulo 2^64, low word first
    uint32_t state[4];   // running digest A, B, C, D
    uint8_t buffer[64];  // bytes of a block not yet complete
};

// Starts a new digest.
void Md5Init(Md5Context& context);

// Hashes length more bytes. Whole blocks are read straight from data; only a partial block
// is buffered. Length 0 does nothing (data may then be null).
void Md5Update(Md5Context& context, const void* data, size_t length);

// Pads, writes the 16-byte digest and wipes the context; call Md5Init before reusing it.
void Md5Final(Md5Context& context, uint8_t digest[16]);

// The compression function on one 64-byte block. It changes the state only: the bit count
// and the buffer are the caller's business.
void Md5Transform(Md5Context& context, const uint8_t block[64]);

// Init, update and final in one call.
void ComputeMd5(uint8_t digest[16], const void* data, size_t length);

}  // namespace Quillmar::Hash
