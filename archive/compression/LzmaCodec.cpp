#include <lzma.h>

#include <bit>
#include <cstring>

#include "archive/compression/CodecArena.h"
#include "archive/compression/Codecs.h"

namespace System_ZComp {
namespace {

constexpr uint32_t kMinDictionary = 4096;  // liblzma's least
constexpr uint32_t kNiceLength = 64;
constexpr size_t kPropertiesSize = 5;

lzma_allocator ArenaAllocator() {
    CodecArena& arena = CodecArena::ForThisThread();
    arena.Reset();
    return lzma_allocator{&CodecArena::LzmaAlloc, &CodecArena::LzmaFree, &arena};
}

}  // namespace

uint32_t LzmaDictionarySize(size_t srcLength) {
    const int bits = std::bit_width(srcLength);
    if (bits >= 26) return kLzmaMaxDictionary;
    const uint32_t size = uint32_t(1) << bits;
    return size < kMinDictionary ? kMinDictionary : size;
}

bool LzmaCompress(uint8_t* dst, size_t* dstLength, const uint8_t* src, size_t srcLength,
                  uint8_t) {
    if (*dstLength < kLzmaHeaderSize) return false;
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT)) return false;
    options.dict_size = LzmaDictionarySize(srcLength);
    options.mode = LZMA_MODE_NORMAL;
    options.nice_len = kNiceLength;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options},
                                    {LZMA_VLI_UNKNOWN, nullptr}};

    dst[0] = 0;
    if (lzma_properties_encode(&filters[0], dst + 1) != LZMA_OK) return false;
    uint64_t length = srcLength;
    for (size_t i = 0; i < 8; ++i, length >>= 8) dst[1 + kPropertiesSize + i] = uint8_t(length);

    const lzma_allocator allocator = ArenaAllocator();
    size_t written = kLzmaHeaderSize;
    if (lzma_raw_buffer_encode(filters, &allocator, src, srcLength, dst, &written, *dstLength) !=
        LZMA_OK) {
        return false;
    }
    *dstLength = written;
    return true;
}

bool LzmaDecompress(uint8_t* dst, size_t* dstLength, const uint8_t* src, size_t srcLength) {
    if (srcLength <= kLzmaHeaderSize - 1 || src[0] != 0) return false;
    const lzma_allocator allocator = ArenaAllocator();
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], &allocator, src + 1, kPropertiesSize) != LZMA_OK) {
        return false;
    }
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    bool ok = options->dict_size <= kLzmaMaxDictionary;
    if (ok) {
        // No match reaches further back than the output is long.
        if (options->dict_size > *dstLength) options->dict_size = uint32_t(*dstLength);
        if (options->dict_size < kMinDictionary) options->dict_size = kMinDictionary;
        lzma_stream stream = LZMA_STREAM_INIT;
        stream.allocator = &allocator;
        ok = lzma_raw_decoder(&stream, filters) == LZMA_OK;
        if (ok) {
            stream.next_in = src + kLzmaHeaderSize;
            stream.avail_in = srcLength - kLzmaHeaderSize;
            stream.next_out = dst;
            stream.avail_out = *dstLength;
            const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
            ok = result == LZMA_STREAM_END || (result == LZMA_OK && stream.avail_out == 0);
            *dstLength = size_t(stream.total_out);
        }
        lzma_end(&stream);
    }
    allocator.free(allocator.opaque, options);
    return ok;
}

}  // namespace System_ZComp
