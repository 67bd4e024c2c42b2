/*
 * Parses a binary patch held in memory and rebuilds the target from the source bytes. CreatePatch
 * looks for the chunked form first and for the legacy header only if there is no complete "PTCH"
 * chunk; the resulting object borrows the patch bytes. Apply then picks a transform by tag: packed
 * data passes through UnpackBsd0 into a temporary buffer, and ApplyBsdiff replays the result
 * against the source. Legacy objects check the source's size and CRC inside Apply, whereas chunked
 * ones compare the MD5 only in VerifySource, which the caller has to call itself.
 */
#include "archive/patch/Patch.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "archive/FormatConstants.h"
#include "archive/ZFile.h"
#include "base/hash/Md5.h"
#include "base/string/Hex.h"

namespace Quillmar::Patch {
namespace {

// Assembled byte by byte, so it works at any address and on any host byte order; chunk offsets
// need not be multiples of four.
uint32_t ReadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Bit 31 is the sign.
int64_t SignMagnitude32(uint32_t value) {
    // Widened to 64 bits before negating. 0x80000005 gives -5, and 0x80000000 is a negative zero
    // that comes out as 0.
    const int64_t magnitude = value & 0x7FFFFFFFu;
    return (value & 0x80000000u) != 0 ? -magnitude : magnitude;
}

// A BSDIFF40 header field: the low 32 bits as sign-magnitude. Anything in the high half would
// be silently dropped, so such a field counts as not fitting (-1).
int64_t HeaderField(const uint8_t* p) {
    // Callers refuse every negative result, so -1 needs no distinction from a field that really
    // holds a negative number.
    if (ReadU32(p + 4) != 0) return -1;
    return SignMagnitude32(ReadU32(p));
}

void SetReason(std::string* reason, const char* text) {
    if (reason != nullptr) *reason = text;
}

uint32_t Crc32(const uint8_t* data, size_t size) {
    // crc32_z takes a size_t length, where plain crc32 would cut a large size down to unsigned
    // int.
    return uint32_t(crc32_z(0, data, size));
}

// Finds a chunk and checks that it lies within the buffer and covers its fixed part.
bool FindWholeChunk(const uint8_t* data, size_t size, uint32_t tag, size_t fixedSize,
                    size_t* offset, uint32_t* chunkSize) {
    if (!FindPatchChunk(data, size, tag, offset, chunkSize)) return false;
    // The walk guarantees only the 8 header bytes, so the extent is checked here. A chunk of size
    // 24 at offset 40 in a 60-byte buffer ends at 64 and is refused. The sum is 64-bit so it
    // cannot wrap where size_t is 32 bits.
    return *chunkSize >= fixedSize && uint64_t(*offset) + *chunkSize <= size;
}

// Patch object for the chunked form. The info must come from ReadChunkedPatchInfo over the same
// bytes, since its offsets are used without another check.
class V2Patch final : public Patch {
public:
    V2Patch(const uint8_t* data, size_t size, const ChunkedPatchInfo& info) : info_(info) {
        buffer_.size = size;
        buffer_.data = data;
        buffer_.bytesLoaded = size;
        // Points into this very object, so a copied object would still refer to the stream of the
        // one it was copied from.
        buffer_.source = &stream_;
    }

    uint32_t GetSourceSize() const override { return info_.sourceSize; }
    uint32_t GetTargetSize() const override { return info_.targetSize; }
    uint32_t GetTransformType() const override { return info_.transform; }
    const char* GetTypeName() const override { return "v2patch"; }
    const uint8_t* GetTransformData(size_t* length) const override {
        if (length != nullptr) *length = info_.transformLength;
        return buffer_.data + info_.transformOffset;
    }
    size_t GetDataOffset() const override { return info_.transformOffset; }
    bool Apply(const uint8_t* source, size_t sourceSize, uint8_t* target,
               size_t targetSize) override {
        // ApplyTransform wants the start of the chunk, while transformOffset lies behind its 12
        // fixed bytes. With "PTCH" (16) and "MD5_" (40) in front, the offset is 68 and the chunk
        // starts at 56. The header's sizes and MD5 are not compared here.
        return ApplyTransform(buffer_.data + info_.transformOffset - kXfrmFixedSize, target,
                              targetSize, source, sourceSize);
    }
    bool VerifySource(const uint8_t* source, size_t sourceSize, std::string* message) override {
        uint8_t actual[16];
        Hash::ComputeMd5(actual, source, sourceSize);
        if (std::memcmp(actual, info_.sourceMd5, sizeof actual) == 0) return true;
        if (message != nullptr) {
            // 32 hex digits and the terminator.
            char expectedHex[33], actualHex[33];
            String::DigestToHex(expectedHex, info_.sourceMd5);
            String::DigestToHex(actualHex, actual);
            *message = std::string("(MD5 mismatch: expected 0x") + expectedHex + ", actual 0x" +
                       actualHex + ".)";
        }
        return false;
    }

private:
    ChunkedPatchInfo info_;
    NullStream stream_;
    PatchBuffer buffer_;
};

// Patch object for the legacy form. The constructor reads the header up to byte 16 and
// GetTransformData subtracts the header size, so the data must hold at least 24 bytes;
// CreateLegacyPatch checks that first.
class LegacyPatch final : public Patch {
public:
    LegacyPatch(const uint8_t* data, size_t size, uint32_t transform) : transform_(transform) {
        buffer_.size = size;
        buffer_.data = data;
        buffer_.bytesLoaded = size;
        buffer_.source = &stream_;
        crc_ = ReadU32(data + 4);
        sourceSize_ = ReadU32(data + 8);
        targetSize_ = ReadU32(data + 12);
    }

    uint32_t GetSourceSize() const override { return sourceSize_; }
    uint32_t GetTargetSize() const override { return targetSize_; }
    uint32_t GetTransformType() const override { return transform_; }
    const char* GetTypeName() const override { return "legacy"; }
    const uint8_t* GetTransformData(size_t* length) const override {
        if (length != nullptr) *length = buffer_.size - kLegacyHeaderSize;
        return buffer_.data + kLegacyHeaderSize;
    }
    size_t GetDataOffset() const override { return kLegacyHeaderSize; }

    bool Apply(const uint8_t* source, size_t sourceSize, uint8_t* target,
               size_t targetSize) override {
        // The target buffer may be larger than needed, but the source must have exactly the
        // recorded size. This and the CRC are tested before the first byte of the target is
        // written.
        if (targetSize < targetSize_ || sourceSize != sourceSize_) return false;
        if (Crc32(source, sourceSize) != crc_) return false;
        size_t length = 0;
        const uint8_t* data = GetTransformData(&length);
        switch (transform_) {
            case kTagBsd0: {
                if (buffer_.size < 32) return false;
                std::unique_ptr<uint8_t[]> unpacked;
                size_t unpackedLength = 0;
                // The legacy stored length counts the 24-byte header too, so the header size is
                // passed to be taken off.
                if (!UnpackBsd0(data, length, kLegacyHeaderSize, targetSize_, &unpacked,
                                &unpackedLength)) {
                    return false;
                }
                return ApplyBsdiff(unpackedLength, unpacked.get(), target, targetSize_, source,
                                   sourceSize);
            }
            case kTagBsdp:
                // Leaves at least 8 bytes after the header; ApplyBsdiff makes its own check for
                // the full 32-byte BSDIFF40 header.
                if (buffer_.size < 32) return false;
                return ApplyBsdiff(length, data, target, targetSize_, source, sourceSize);
            case kTagCopy:
            case kTagCpog:
                // The legacy copies take the bytes the patch carries, not the source.
                if (length > targetSize) return false;
                if (length > 0) std::memcpy(target, data, length);
                return true;
            // "COUP" ends up here: such a patch can be created and inspected, but applying it
            // fails.
            default:
                return false;
        }
    }

    bool VerifySource(const uint8_t* source, size_t sourceSize, std::string* message) override {
        const uint32_t actual = Crc32(source, sourceSize);
        if (actual == crc_) return true;
        if (message != nullptr) {
            // The finished text has 55 characters plus the terminator, so it fits whole.
            char text[64];
            std::snprintf(text, sizeof text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)",
                          crc_, actual);
            *message = text;
        }
        return false;
    }

private:
    uint32_t transform_;
    // Checksum of the source, not of the target or of the patch.
    uint32_t crc_ = 0;
    uint32_t sourceSize_ = 0;
    uint32_t targetSize_ = 0;
    NullStream stream_;
    PatchBuffer buffer_;
};

// The flag is compared as a whole, so a combination such as 3 is as invalid as an unknown value. 0
// can mean "none" because no tag has that value.
uint32_t LegacyFlagToTag(uint8_t flag) {
    switch (flag) {
        case 1: return kTagCopy;
        case 2: return kTagBsdp;
        case 4: return kTagBsd0;
        case 16: return kTagCpog;
        case 32: return kTagCoup;
        default: return 0;
    }
}

// The legacy header's checks; null with the reason's text otherwise.
std::unique_ptr<Patch> CreateLegacyPatch(const uint8_t* data, size_t size, const char** why) {
    // Comes first because the checks below and the LegacyPatch constructor read header bytes
    // without testing the size.
    if (size < kLegacyHeaderSize) {
        *why = "Failed to read old-style header - too short?";
        return nullptr;
    }
    if ((uint32_t(data[0]) | uint32_t(data[1]) << 8) != kLegacyHeaderSize) {
        *why = "Old style patch - header size mismatch";
        return nullptr;
    }
    if (data[2] != 4) {
        *why = "Old style patch - version mismatch";
        return nullptr;
    }
    const uint32_t tag = LegacyFlagToTag(data[3]);
    if (tag == 0) {
        *why = "Old style patch - Invalid flag for transform type";
        return nullptr;
    }
    return std::unique_ptr<Patch>(new (std::nothrow) LegacyPatch(data, size, tag));
}

}  // namespace

bool FindPatchChunk(const uint8_t* data, size_t size, uint32_t tag, size_t* offset,
                    uint32_t* chunkSize) {
    if (data == nullptr) return false;
    // In a patch laid out as "PTCH", "MD5_", "XFRM" the walk visits offsets 0, 16 and 56. The
    // position is 64-bit, so adding a large chunk length cannot wrap it back into the buffer.
    uint64_t at = 0;
    // The first comparison protects the second: size - at would wrap once a length has carried the
    // position past the end.
    while (at <= size && size - at >= 8) {
        const uint32_t chunkTag = ReadU32(data + at);
        const uint32_t length = ReadU32(data + at + 4);
        if (chunkTag == tag) {
            *offset = size_t(at);
            *chunkSize = chunkTag == kTagPtch ? uint32_t(kPtchChunkSize) : length;
            return true;
        }
        if (chunkTag == kTagPtch) {
            at += kPtchChunkSize;
            continue;
        }
        // A zero length would keep the walk on the same chunk forever.
        if (length == 0) return false;
        at += length;
    }
    return false;
}

// Each search starts again at offset 0, so the three chunks may come in any order. Nothing is
// written to *info until all of them are found, so a failure leaves it as it was.
bool ReadChunkedPatchInfo(const uint8_t* data, size_t size, ChunkedPatchInfo* info,
                          std::string* reason) {
    size_t ptch = 0, md5 = 0, xfrm = 0;
    uint32_t ptchSize = 0, md5Size = 0, xfrmSize = 0;
    if (!FindWholeChunk(data, size, kTagPtch, kPtchChunkSize, &ptch, &ptchSize)) {
        SetReason(reason, "Unknown patch type!");
        return false;
    }
    if (!FindWholeChunk(data, size, kTagMd5, kMd5ChunkSize, &md5, &md5Size)) {
        SetReason(reason, "New style patch - couldn't find MD5 chunk");
        return false;
    }
    if (!FindWholeChunk(data, size, kTagXfrm, kXfrmFixedSize, &xfrm, &xfrmSize)) {
        SetReason(reason, "New style patch - couldn't find transform chunk");
        return false;
    }
    info->patchSize = ReadU32(data + ptch + 4);
    info->sourceSize = ReadU32(data + ptch + 8);
    info->targetSize = ReadU32(data + ptch + 12);
    // The source digest comes first, at 8, and the target digest at 24, which together fill the
    // 40-byte chunk.
    std::memcpy(info->sourceMd5, data + md5 + 8, 16);
    std::memcpy(info->targetMd5, data + md5 + 24, 16);
    info->transform = ReadU32(data + xfrm + 8);
    info->transformOffset = xfrm + kXfrmFixedSize;
    // Cannot wrap, since the search above required a chunk size of at least 12.
    info->transformLength = xfrmSize - kXfrmFixedSize;
    return true;
}

std::unique_ptr<Patch> CreatePatch(const uint8_t* data, size_t size, std::string* reason) {
    // Null data counts as an empty patch and so ends with the legacy check's "too short" text.
    if (data == nullptr) size = 0;
    size_t offset = 0;
    uint32_t chunkSize = 0;
    // A complete "PTCH" chunk settles the form: if another chunk is missing, the patch is refused
    // and not tried as a legacy one.
    if (FindWholeChunk(data, size, kTagPtch, kPtchChunkSize, &offset, &chunkSize)) {
        ChunkedPatchInfo info;
        if (!ReadChunkedPatchInfo(data, size, &info, reason)) return nullptr;
        std::unique_ptr<Patch> patch(new (std::nothrow) V2Patch(data, size, info));
        if (patch == nullptr) SetReason(reason, "Out of memory");
        return patch;
    }
    const char* why = "";
    std::unique_ptr<Patch> patch = CreateLegacyPatch(data, size, &why);
    if (patch != nullptr) return patch;
    // Neither form: the legacy check's own text, then the verdict.
    if (reason != nullptr) *reason = std::string(why) + "\nUnknown patch type!";
    return nullptr;
}

bool ApplyPatchBuffer(const uint8_t* patch, size_t patchSize, uint8_t* target, size_t targetSize,
                      const uint8_t* source, size_t sourceSize) {
    std::unique_ptr<Patch> object = CreatePatch(patch, patchSize);
    return object != nullptr && object->Apply(source, sourceSize, target, targetSize);
}

bool ApplyTransform(const uint8_t* chunk, uint8_t* target, size_t targetSize,
                    const uint8_t* source, size_t sourceSize) {
    const uint32_t size = ReadU32(chunk + 4);
    const uint32_t tag = ReadU32(chunk + 8);
    // The test keeps the subtraction from wrapping for a size below 12; such a chunk skips the
    // switch and reports the error at the end.
    const size_t length = size >= kXfrmFixedSize ? size - kXfrmFixedSize : 0;
    const uint8_t* data = chunk + kXfrmFixedSize;
    if (size >= kXfrmFixedSize) {
        switch (tag) {
            case kTagBsd0: {
                std::unique_ptr<uint8_t[]> unpacked;
                size_t unpackedLength = 0;
                // Offset 0, because the stored length of a chunked patch counts the unpacked bytes
                // alone.
                if (!UnpackBsd0(data, length, 0, targetSize, &unpacked, &unpackedLength)) {
                    return false;
                }
                return ApplyBsdiff(unpackedLength, unpacked.get(), target, targetSize, source,
                                   sourceSize);
            }
            case kTagBsdp:
                return ApplyBsdiff(length, data, target, targetSize, source, sourceSize);
            case kTagCopy:
                // Breaking out of the switch leads to the error below, whereas the "COUP" case
                // returns without setting one.
                if (targetSize != sourceSize) break;
                if (sourceSize > 0) std::memcpy(target, source, sourceSize);
                return true;
            case kTagCoup:
                return false;
            default:
                break;
        }
    }
    // Reached by a chunk size below 12, an unknown tag or a copy between different sizes. Failures
    // inside the BSDIFF40 and unpacking steps return false earlier and set no error here.
    Kelvat::SetArchiveError(Kelvat::ZFILE_ERROR_FILE_INVALID, "%s - apply patch error %u %u %u %u",
                            "Quillmar::Patch::ApplyTransform", unsigned(tag), unsigned(length),
                            unsigned(targetSize), unsigned(sourceSize));
    return false;
}

bool ApplyBsdiff(size_t patchLength, const uint8_t* patch, uint8_t* target, size_t targetSize,
                 const uint8_t* source, size_t sourceSize) {
    // The length is tested before the signature, so the comparison and the header reads below stay
    // within the patch.
    if (patch == nullptr || patchLength < 32 || std::memcmp(patch, "BSDIFF40", 8) != 0) {
        return false;
    }
    const int64_t controlLength = HeaderField(patch + 8);
    const int64_t diffLength = HeaderField(patch + 16);
    const int64_t targetField = HeaderField(patch + 24);
    if (controlLength < 0 || diffLength < 0 || targetField < 0) return false;
    if (uint64_t(targetField) != targetSize) return false;
    // Each length is below 2^31, so the 64-bit sum cannot overflow.
    if (uint64_t(controlLength) + uint64_t(diffLength) > patchLength - 32) return false;

    const uint8_t* control = patch + 32;
    const uint8_t* diff = control + controlLength;
    const uint8_t* extra = diff + diffLength;
    // The extra block has no length field and takes what remains: a 100-byte patch with 24 control
    // and 30 diff bytes has 100 - 32 - 24 - 30 = 14 extra bytes.
    const uint64_t extraLength = patchLength - 32 - uint64_t(controlLength) - uint64_t(diffLength);
    const int64_t newSize = targetField;
    const int64_t oldSize = int64_t(sourceSize);

    // n and o are the positions in the target and the source; cp, dp and ep are those in the
    // control, diff and extra blocks. o is signed because it may leave the source on either side.
    int64_t n = 0, o = 0;
    uint64_t cp = 0, dp = 0, ep = 0;
    while (n < newSize) {
        if (cp + 12 > uint64_t(controlLength)) return false;
        const int64_t x = SignMagnitude32(ReadU32(control + cp));
        const int64_t y = SignMagnitude32(ReadU32(control + cp + 4));
        const int64_t z = SignMagnitude32(ReadU32(control + cp + 8));
        cp += 12;
        // x and y are byte counts and must not be negative. z moves the source position and may go
        // backwards.
        if (x < 0 || y < 0) return false;

        if (n + x > newSize || dp + uint64_t(x) > uint64_t(diffLength)) return false;
        uint8_t* out = target + n;
        const uint8_t* add = diff + dp;
        // Only the part of [o, o + x) inside the source adds source bytes.
        const int64_t lo = std::clamp<int64_t>(-o, 0, x);
        // With o = -3, x = 10 and a 5-byte source, lo is 3 and hi is 8: bytes 0 to 2 and 8 to 9
        // are plain diff bytes, and 3 to 7 add source bytes 0 to 4. If the range misses the source
        // altogether, hi equals lo and the source is not read.
        const int64_t hi = std::clamp<int64_t>(oldSize - o, lo, x);
        if (lo > 0) std::memcpy(out, add, size_t(lo));
        if (hi > lo) {
            const uint8_t* old = source + (o + lo);
            // The sum wraps modulo 256, so 0xF0 + 0x20 gives 0x10; a difference can therefore
            // lower a byte as well as raise it.
            for (int64_t i = 0; i < hi - lo; ++i) out[lo + i] = uint8_t(add[lo + i] + old[i]);
        }
        if (x > hi) std::memcpy(out + hi, add + hi, size_t(x - hi));
        n += x;
        dp += uint64_t(x);
        o += x;

        // Checked only now because n has already moved past the diff bytes, and both parts must
        // fit the target together.
        if (n + y > newSize || ep + uint64_t(y) > extraLength) return false;
        if (y > 0) std::memcpy(target + n, extra + ep, size_t(y));
        n += y;
        ep += uint64_t(y);
        // o has no range check of its own. The control block is under 2^31 bytes and each 12-byte
        // triple moves o by less than 2^32, so the 64-bit value cannot overflow.
        o += z;
    }
    // Leftover bytes in any block mean failure, even though the target is full by then. An empty
    // target skips the loop and passes only with three empty blocks.
    return cp == uint64_t(controlLength) && dp == uint64_t(diffLength) && ep == extraLength;
}

bool UnpackBsd0(const uint8_t* data, size_t length, uint32_t dataOffset, size_t targetSize,
                std::unique_ptr<uint8_t[]>* out, size_t* outLength) {
    if (data == nullptr || length < 4) return false;
    const uint32_t stored = ReadU32(data);
    // Keeps the subtraction from wrapping. A legacy stored length of 124 with offset 24 means 100
    // unpacked bytes.
    if (stored < dataOffset) return false;
    const uint64_t unpacked = stored - dataOffset;
    // A valid patch has at most one triple per target byte (and a last one) and no more diff
    // and extra bytes than the target; a control byte yields at most 128 bytes.
    const uint64_t target = targetSize;
    if (target > 0x7FFFFFFF) return false;
    // Both limits apply before the allocation, so a false length cannot demand a huge buffer. For
    // a 100-byte target this one is 32 + 12 * 101 + 200 = 1444 bytes; by the next, 5 input bytes
    // hold one control byte and can give at most 128.
    if (unpacked > 32 + 12 * (target + 1) + 2 * target) return false;
    if (unpacked > 128 * uint64_t(length - 4)) return false;

    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[unpacked == 0 ? 1 : unpacked]);
    if (bytes == nullptr) return false;
    size_t in = 4, at = 0;
    while (at < unpacked) {
        if (in >= length) return false;
        const uint8_t c = data[in++];
        // The low seven bits hold the run length minus one: 0x05 writes 6 zeros, 0x82 copies the
        // next 3 bytes. The last run is clipped to the space left. After clipping the output is
        // full and the loop ends, so the input position is not used again even if it has moved
        // past the end.
        const size_t run = std::min<size_t>((c & 0x7F) + 1, unpacked - at);
        if ((c & 0x80) != 0) {
            if (length - in < run) return false;
            std::memcpy(bytes.get() + at, data + in, run);
            in += (c & 0x7F) + 1;
        } else {
            std::memset(bytes.get() + at, 0, run);
        }
        at += run;
    }
    *out = std::move(bytes);
    *outLength = size_t(unpacked);
    // Input left over after the last run is ignored.
    return true;
}

}  // namespace Quillmar::Patch
