#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/KvtArchive.h"

// "(attributes)": the CRC32, file time, MD5 and patch bit of every block entry, which the
// tables do not keep.
namespace Quillmar::Kelvat {

// The values of an attributes file, each array empty when its block is absent, else one value a
// block entry.
struct AttributeValues {
    uint32_t version = 0;
    uint32_t flags = 0;  // KvtAttributeKinds and any unknown bits
    std::vector<uint32_t> crc32;
    std::vector<uint64_t> fileTimes;
    std::vector<std::array<uint8_t, 16>> md5;
    std::vector<uint8_t> patchBits;  // 0 or 1; the last block entry's is always 0
};

// The size of the patch-bit block for blockCount entries: the bits of entries 0 to n - 2.
constexpr uint64_t PatchBitBlockSize(uint64_t blockCount) {
    return (blockCount + 6) / 8;
}
// An attributes file may be at most this large for blockCount entries.
constexpr uint64_t MaxAttributeFileSize(uint64_t blockCount) {
    return blockCount * 512 + 8;
}

// Parses an attributes file for blockCount entries. False when its size is below 8 or above
// MaxAttributeFileSize, or when its data is shorter than the blocks its flags name, or longer
// without an unknown flag bit that could account for it. A patch-bit block of 4 x blockCount
// bytes is taken as well; its bits are read from its start, most significant bit first.
bool ParseAttributeFile(const uint8_t* data, size_t size, uint32_t blockCount,
                        AttributeValues& out);

// Reads "(attributes)" into the archive's block entries, or into the BET's attribute arrays
// that the archive's flags keep; the archive's attribute kinds become the blocks present. True
// when the archive has no attributes file. False when it cannot be opened, is refused by
// ParseAttributeFile, or (streamed) is not wholly local; nothing is changed then.
bool ReadAttributeFile(KvtArchive& archive, bool streamed);

}  // namespace Quillmar::Kelvat
