/*
 * Decodes the bytes of "(attributes)" and copies the values onto an archive's block entries.
 * ReadAttributeFile opens and reads the file, ParseAttributeFile checks its size against the
 * blocks its flags name and fills an AttributeValues, and Apply copies that into the archive. The
 * archive is written only after parsing has succeeded, so a refused file leaves its entries as
 * they were.
 */
#include "archive/Attributes.h"

#include <cstring>

#include "archive/FileApi.h"
#include "archive/Listfile.h"
#include "archive/Tables.h"
#include "archive/io/Locality.h"
#include "base/util/Endian.h"

namespace Quillmar::Kelvat {
namespace {

using Quillmar::Util::LoadLittleEndian32;
using Quillmar::Util::LoadLittleEndian64;

constexpr uint32_t kKnownAttributeBits =
    kAttributeCrc32 | kAttributeFileTime | kAttributeMd5 | kAttributePatchBit;

// The BET's count wins when that table is present. The parser sizes each block by this number, so
// it has to be the count of the table that receives the values.
uint32_t BlockCountOf(const KvtArchive& archive) {
    if (archive.bet) return archive.bet->entryCount;
    return static_cast<uint32_t>(archive.blockEntries.size());
}

// Relies on the parser's rule that an array is either empty or holds one value per entry: an empty
// one leaves the field alone, a filled one is indexed without a further check.
void Apply(KvtArchive& archive, const AttributeValues& values) {
    for (size_t i = 0; i < archive.blockEntries.size(); ++i) {
        KvtBlockEntry& entry = archive.blockEntries[i];
        if (!values.crc32.empty()) entry.crc32 = values.crc32[i];
        if (!values.fileTimes.empty()) entry.fileTime = values.fileTimes[i];
        if (!values.md5.empty()) std::memcpy(entry.md5, values.md5[i].data(), 16);
        if (!values.patchBits.empty()) entry.patchBit = values.patchBits[i];
    }
    BetTable* bet = archive.bet.get();
    if (bet == nullptr) return;
    // Only the arrays the archive's flags keep are sized; the others stay empty.
    if (bet->crc32.size() == values.crc32.size()) bet->crc32 = values.crc32;
    if (bet->fileTimes.size() == values.fileTimes.size()) bet->fileTimes = values.fileTimes;
    if (bet->md5.size() == values.md5.size()) bet->md5 = values.md5;
    if (bet->patchBits.size() == values.patchBits.size()) bet->patchBits = values.patchBits;
}

}  // namespace

bool ParseAttributeFile(const uint8_t* data, size_t size, uint32_t blockCount,
                        AttributeValues& out) {
    out = AttributeValues{};
    const uint64_t n = blockCount;
    if (size < 8 || size > MaxAttributeFileSize(n)) return false;
    const uint32_t flags = LoadLittleEndian32(data + 4);
    const uint64_t dataSize = size - 8;
    uint64_t fixed = 0;
    if (flags & kAttributeCrc32) fixed += 4 * n;
    if (flags & kAttributeFileTime) fixed += 8 * n;
    if (flags & kAttributeMd5) fixed += 16 * n;
    uint64_t patchSize = 0;
    if (flags & kAttributePatchBit) {
        patchSize = PatchBitBlockSize(n);
        // Some writers stored one 32-bit word an entry.
        if (fixed + patchSize != dataSize && fixed + 4 * n == dataSize) patchSize = 4 * n;
    }
    // For 10 entries with CRC32 and patch bits this is 40 + 2, a file of 50 bytes with its header;
    // with one word an entry it is 40 + 40, a file of 88.
    const uint64_t expected = fixed + patchSize;
    if (dataSize < expected) return false;
    if (dataSize != expected && (flags & ~kKnownAttributeBits) == 0) return false;

    out.version = LoadLittleEndian32(data);
    out.flags = flags;
    const uint8_t* at = data + 8;
    if (flags & kAttributeCrc32) {
        out.crc32.resize(n);
        for (uint64_t i = 0; i < n; ++i, at += 4) out.crc32[i] = LoadLittleEndian32(at);
    }
    if (flags & kAttributeFileTime) {
        out.fileTimes.resize(n);
        for (uint64_t i = 0; i < n; ++i, at += 8) out.fileTimes[i] = LoadLittleEndian64(at);
    }
    if (flags & kAttributeMd5) {
        out.md5.resize(n);
        for (uint64_t i = 0; i < n; ++i, at += 16) std::memcpy(out.md5[i].data(), at, 16);
    }
    if (flags & kAttributePatchBit) {
        out.patchBits.assign(n, 0);
        // Written as i + 1 < n because n - 1 would wrap when n is 0. With 9 entries the block is
        // one byte, which holds entries 0 to 7 and nothing for entry 8.
        for (uint64_t i = 0; i + 1 < n; ++i) {
            out.patchBits[i] = (at[i / 8] >> (7 - i % 8)) & 1;
        }
    }
    return true;
}

bool ReadAttributeFile(KvtArchive& archive, bool streamed) {
    System_Kelvat::HZFILERecord* file = nullptr;
    KvtBlockEntry entry;
    switch (OpenSpecialFile(archive, kAttributesName, &file, &entry, nullptr)) {
        case SpecialFileOpen::kAbsent:
            return true;
        case SpecialFileOpen::kFailed:
            return false;
        case SpecialFileOpen::kOpened:
            break;
    }
    const uint32_t blockCount = BlockCountOf(archive);
    const uint64_t size = ZFileGetFileSize(file);
    std::vector<char> bytes;
    // The size is checked first, so it bounds the buffer before anything is read, and a streamed
    // file is read only once it is known to be local.
    const bool read = size >= 8 && size <= MaxAttributeFileSize(blockCount) &&
                      (!streamed || System_Kelvat::IsArchivedFileLocal(file) == 1) &&
                      ReadOpenFileWhole(file, size, bytes);
    ZFileCloseFile(file);
    AttributeValues values;
    if (!read || !ParseAttributeFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                     blockCount, values)) {
        return false;
    }
    archive.attributeKinds = values.flags & kKnownAttributeBits;
    Apply(archive, values);
    return true;
}

}  // namespace Quillmar::Kelvat
