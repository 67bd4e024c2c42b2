#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Binary patches: the legacy container (24-byte header) and the chunked one ("PTCH", "MD5_",
// "XFRM"), each carrying one transform (BSDIFF40, run-length packed BSDIFF40, a copy, or "not
// applicable"). Patches are read and applied here, never made.
namespace Quillmar::Patch {

// A transform tag as the four ASCII bytes read little-endian, so the value's bytes in memory
// are the tag's text.
constexpr uint32_t MakeTag(const char (&text)[5]) {
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
           uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}
inline constexpr uint32_t kTagBsd0 = MakeTag("BSD0");  // run-length packed BSDIFF40
inline constexpr uint32_t kTagBsdp = MakeTag("BSDP");  // plain BSDIFF40
inline constexpr uint32_t kTagCopy = MakeTag("COPY");
inline constexpr uint32_t kTagCoup = MakeTag("COUP");  // not applicable: applying fails
inline constexpr uint32_t kTagCpog = MakeTag("CPOG");  // legacy only
inline constexpr uint32_t kTagPtch = MakeTag("PTCH");
inline constexpr uint32_t kTagMd5 = MakeTag("MD5_");
inline constexpr uint32_t kTagXfrm = MakeTag("XFRM");

inline constexpr size_t kLegacyHeaderSize = 24;
inline constexpr size_t kPtchChunkSize = 16;
inline constexpr size_t kMd5ChunkSize = 40;
inline constexpr size_t kXfrmFixedSize = 12;  // tag, size, transform tag

// Where missing bytes of a patch buffer would come from.
class IStream {
public:
    virtual ~IStream() = default;
    virtual uint64_t GetSize() = 0;
    virtual bool Read(void* buffer, uint64_t offset, uint32_t count) = 0;
};

// The stream of a complete buffer: nothing to load.
class NullStream final : public IStream {
public:
    uint64_t GetSize() override { return 0; }
    bool Read(void*, uint64_t, uint32_t) override { return false; }
};

// The bytes a patch object reads. Buffers made by CreatePatch are complete (bytesLoaded ==
// size) and borrow the caller's bytes (owned false).
struct PatchBuffer {
    size_t size = 0;
    const uint8_t* data = nullptr;
    size_t bytesLoaded = 0;
    bool owned = false;
    IStream* source = nullptr;
};

class Patch {
public:
    virtual ~Patch() = default;
    virtual uint32_t GetSourceSize() const = 0;
    virtual uint32_t GetTargetSize() const = 0;
    virtual uint32_t GetTransformType() const = 0;  // one of the kTag values
    virtual const char* GetTypeName() const = 0;    // "legacy" or "v2patch"
    virtual const uint8_t* GetTransformData(size_t* length) const = 0;
    virtual size_t GetDataOffset() const = 0;  // of the transform data in the patch buffer
    virtual bool Apply(const uint8_t* source, size_t sourceSize, uint8_t* target,
                       size_t targetSize) = 0;
    // True when the source is the one the patch was made from; otherwise message (if not null)
    // tells the expected and actual digests.
    virtual bool VerifySource(const uint8_t* source, size_t sourceSize, std::string* message) = 0;
};

// The patch object over data (borrowed: it must outlive the object), or null with the reason
// in *reason (if not null). Every chunk the object uses lies within the buffer.
std::unique_ptr<Patch> CreatePatch(const uint8_t* data, size_t size, std::string* reason = nullptr);

// CreatePatch, Apply, delete. The source is not verified.
bool ApplyPatchBuffer(const uint8_t* patch, size_t patchSize, uint8_t* target, size_t targetSize,
                      const uint8_t* source, size_t sourceSize);
using ApplyPatchBufferFunction = bool (*)(const uint8_t*, size_t, uint8_t*, size_t,
                                          const uint8_t*, size_t);

// Walks the chunks from offset 0 for tag: {tag, uint32 size} each; "PTCH" advances 16 bytes
// whatever its size says, others by their size; a size of 0 or fewer than 8 bytes left ends the
// walk without a match. On a match *offset is the chunk's offset and *chunkSize its size field
// ("PTCH": 16). Whether the chunk lies within the buffer is the caller's check (CreatePatch and
// ReadChunkedPatchInfo make it).
bool FindPatchChunk(const uint8_t* data, size_t size, uint32_t tag, size_t* offset,
                    uint32_t* chunkSize);

// What a chunked patch says about itself.
struct ChunkedPatchInfo {
    uint32_t patchSize = 0;  // the "PTCH" field, unused by this library
    uint32_t sourceSize = 0;
    uint32_t targetSize = 0;
    uint8_t sourceMd5[16] = {};
    uint8_t targetMd5[16] = {};
    uint32_t transform = 0;  // the "XFRM" transform tag
    size_t transformOffset = 0;  // of the transform data in the buffer
    size_t transformLength = 0;
};

// Reads the "PTCH", "MD5_" and "XFRM" chunks of a chunked patch, each checked to lie within the
// buffer and to cover its fixed part. False (with CreatePatch's reason text) for anything else,
// a legacy patch included.
bool ReadChunkedPatchInfo(const uint8_t* data, size_t size, ChunkedPatchInfo* info,
                          std::string* reason = nullptr);

// Applies an "XFRM" chunk (its size field already checked to be at least 12 and to lie within
// its buffer, as CreatePatch does). Unknown tags, and "COPY" between sizes that differ, push
// error 1006; "COUP" fails without an error.
bool ApplyTransform(const uint8_t* chunk, uint8_t* target, size_t targetSize,
                    const uint8_t* source, size_t sourceSize);

// Applies uncompressed BSDIFF40 data. Refuses negative copy lengths, a target size field other
// than targetSize (or one that needs more than 31 bits), and any block that is not used up
// exactly. The target may be partly written when it fails.
bool ApplyBsdiff(size_t patchLength, const uint8_t* patch, uint8_t* target, size_t targetSize,
                 const uint8_t* source, size_t sourceSize);

// The run-length unpacking inside "BSD0": data starts with the uint32 unpacked length plus
// dataOffset (0 chunked, 24 legacy). Refuses a stored length below dataOffset and an unpacked
// length above what a patch for a target of targetSize can need. On success *out holds the
// unpacked bytes.
bool UnpackBsd0(const uint8_t* data, size_t length, uint32_t dataOffset, size_t targetSize,
                std::unique_ptr<uint8_t[]>* out, size_t* outLength);

}  // namespace Quillmar::Patch
