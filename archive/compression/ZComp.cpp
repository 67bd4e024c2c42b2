#include "archive/compression/ZComp.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "archive/ZFile.h"
#include "archive/compression/Implode.h"
#include "archive/compression/Sparse.h"

namespace System_ZComp {

bool SparseCompressAdapter(uint8_t* dst, size_t* dstLength, const uint8_t* src,
                           size_t srcLength, uint8_t) {
    if (srcLength > UINT32_MAX) return false;
    return SparseCompress(dst, *dstLength, dstLength, src, uint32_t(srcLength));
}

bool SparseDecompressAdapter(uint8_t* dst, size_t* dstLength, const uint8_t* src,
                             size_t srcLength) {
    return SparseDecompress(dst, *dstLength, dstLength, src, srcLength);
}

bool ImplodeDecompressAdapter(uint8_t* dst, size_t* dstLength, const uint8_t* src,
                              size_t srcLength) {
    size_t produced = 0;
    const ExplodeResult result = Explode(dst, *dstLength, src, srcLength, &produced);
    *dstLength = produced;
    return result == kExplodeOk;
}

const ZCompCodec ZCompCodecTable[7] = {
    {kCodecZlib, "zlib", {ZlibCompress, nullptr}, {ZlibDecompress, nullptr}},
    {kCodecImplode, "implode", {nullptr, nullptr}, {ImplodeDecompressAdapter, nullptr}},
    {kCodecBzip2, "bzip2", {Bzip2Compress, nullptr}, {Bzip2Decompress, nullptr}},
    {kCodecLzma, "LZMA", {LzmaCompress, nullptr}, {LzmaDecompress, nullptr}},
    {kCodecSparse, "sparse", {SparseCompressAdapter, nullptr}, {SparseDecompressAdapter, nullptr}},
    {kCodecSparseZlib,
     "sparse+zlib",
     {SparseCompressAdapter, ZlibCompress},
     {ZlibDecompress, SparseDecompressAdapter}},
    {kCodecSparseBzip2,
     "sparse+bzip2",
     {SparseCompressAdapter, Bzip2Compress},
     {Bzip2Decompress, SparseDecompressAdapter}},
};

const ZCompCodec* FindCodec(uint8_t type) {
    for (const ZCompCodec& codec : ZCompCodecTable) {
        if (codec.type == type) return &codec;
    }
    return nullptr;
}

namespace {

using Quillmar::Kelvat::SetArchiveError;
using Quillmar::Kelvat::ZFILE_ERROR_FILE_INVALID;
using Quillmar::Kelvat::ZFILE_ERROR_INVALID_PARAMETER;

bool Overlap(const void* a, size_t aLength, const void* b, size_t bLength) {
    const auto x = reinterpret_cast<uintptr_t>(a);
    const auto y = reinterpret_cast<uintptr_t>(b);
    return aLength != 0 && bLength != 0 && x < y + bLength && y < x + aLength;
}

// The calling thread's scratch for chains and overlapping buffers, kept between calls while
// it stays small.
class Scratch {
public:
    uint8_t* Get(size_t size) {
        if (size > capacity_) {
            bytes_.reset(new (std::nothrow) uint8_t[size]);
            capacity_ = bytes_ ? size : 0;
        }
        return bytes_.get();
    }
    void Trim() {
        if (capacity_ > kKeep) {
            bytes_.reset();
            capacity_ = 0;
        }
    }

private:
    static constexpr size_t kKeep = size_t(1) << 20;
    std::unique_ptr<uint8_t[]> bytes_;
    size_t capacity_ = 0;
};

thread_local Scratch t_scratch;

// Runs one codec's compressor stages on src into out (capacity: what would still beat the
// best so far); the result's length, or 0 when some stage does not gain 2 bytes.
size_t CompressWith(const ZCompCodec& codec, uint8_t level, const uint8_t* src,
                    size_t srcLength, uint8_t* stage, uint8_t* out, size_t capacity) {
    if (codec.compress[0] == nullptr || srcLength < 3) return 0;
    const uint8_t* in = src;
    size_t inLength = srcLength;
    for (int i = 0; i < 2 && codec.compress[i] != nullptr; ++i) {
        const bool last = i == 1 || codec.compress[1] == nullptr;
        size_t length = inLength - 2;
        if (last && length > capacity) length = capacity;
        uint8_t* into = last ? out : stage;
        if (length == 0 || !codec.compress[i](into, &length, in, inLength, level)) return 0;
        if (length + 2 > inLength) return 0;
        in = into;
        inLength = length;
    }
    return inLength;
}

}  // namespace

bool Compress(void* dst, uint32_t* dstLength, uint32_t* needsChecksum, const void* src,
              uint32_t srcLength, uint32_t listCount, const uint16_t* list) {
    for (uint32_t i = 0; i < listCount; ++i) {
        const uint8_t type = uint8_t(list[i]);
        if (FindCodec(type) == nullptr) {
            SetArchiveError(type, "System_ZComp::Compress - Unrecognized Compression Type");
            return false;
        }
    }
    const auto* input = static_cast<const uint8_t*>(src);
    const size_t capacity = *dstLength;

    // Best and candidate results, and a chain's middle stage, each under srcLength bytes.
    std::unique_ptr<uint8_t[]> work;
    if (listCount > 0 && srcLength >= 3) {
        work.reset(new (std::nothrow) uint8_t[3 * size_t(srcLength)]);
    }
    uint8_t* best = work.get();
    uint8_t* candidate = work ? best + srcLength : nullptr;
    uint8_t* stage = work ? candidate + srcLength : nullptr;
    size_t bestLength = srcLength;
    uint8_t bestType = 0;
    for (uint32_t i = 0; work && i < listCount; ++i) {
        const ZCompCodec& codec = *FindCodec(uint8_t(list[i]));
        // The type byte and the output must beat the best so far and fit the destination.
        size_t room = bestLength - 2;
        if (capacity == 0) {
            room = 0;
        } else if (capacity - 1 < room) {
            room = capacity - 1;
        }
        const size_t length = CompressWith(codec, uint8_t(list[i] >> 8), input, srcLength,
                                           stage, candidate + 1, room);
        if (length == 0 || length + 1 >= bestLength) continue;
        candidate[0] = codec.type;
        std::swap(best, candidate);
        bestLength = length + 1;
        bestType = codec.type;
    }

    if (bestType == 0 && capacity < srcLength) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "%s - size error %u %u",
                        "System_ZComp::Compress", unsigned(capacity), unsigned(srcLength));
        return false;
    }
    if (bestType == 0) {
        if (dst != src) std::memmove(dst, src, srcLength);
        *dstLength = srcLength;
    } else {
        std::memcpy(dst, best, bestLength);
        *dstLength = uint32_t(bestLength);
    }
    *needsChecksum =
        bestType == kCodecZlib || bestType == kCodecBzip2 || bestType == kCodecLzma ? 0 : 1;
    return true;
}

bool Decompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength) {
    const uint32_t capacity = *dstLength;
    if (capacity < srcLength || srcLength == 0) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "%s - size error %u %u %u",
                        "System_ZComp::Decompress", unsigned(capacity), unsigned(srcLength),
                        unsigned(capacity));
        return false;
    }
    if (capacity == srcLength) {
        if (dst != src) std::memmove(dst, src, srcLength);
        return true;
    }
    const auto* block = static_cast<const uint8_t*>(src);
    const ZCompCodec* codec = FindCodec(block[0]);
    if (codec == nullptr) {
        SetArchiveError(block[0], "System_ZComp::Decompress - Unrecognized Compression Type");
        return false;
    }

    const uint8_t* payload = block + 1;
    const size_t payloadLength = srcLength - 1;
    auto* out = static_cast<uint8_t*>(dst);
    const bool chain = codec->decompress[1] != nullptr;
    const bool overlap = Overlap(dst, capacity, payload, payloadLength);
    size_t length = capacity;
    bool ok = true;
    if (chain || overlap) {
        // The codecs want input and output apart: a chain's middle, or the input moved aside.
        const size_t scratchSize = chain ? capacity : payloadLength;
        uint8_t* scratch = t_scratch.Get(scratchSize);
        ok = scratch != nullptr;
        if (ok && chain) {
            ok = codec->decompress[0](scratch, &length, payload, payloadLength);
            if (ok) {
                const size_t middle = length;
                length = capacity;
                ok = codec->decompress[1](out, &length, scratch, middle);
            }
        } else if (ok) {
            std::memcpy(scratch, payload, payloadLength);
            ok = codec->decompress[0](out, &length, scratch, payloadLength);
        }
        t_scratch.Trim();
    } else {
        ok = codec->decompress[0](out, &length, payload, payloadLength);
    }
    if (!ok) {
        SetArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - %s data refused (%u bytes expected)",
                        "System_ZComp::Decompress", codec->name, unsigned(capacity));
        return false;
    }
    *dstLength = uint32_t(length);
    return true;
}

}  // namespace System_ZComp
