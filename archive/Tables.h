#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "archive/FormatConstants.h"
#include "archive/KvtArchive.h"

// The archive's lookup tables: the classic hash and block tables (with the hi-block table), the
// bit-packed HET and BET tables, their cipher, and the lookups through them.
//
// Everything read from an archive is outside input: counts, lengths, widths and indices are
// checked against the bytes that hold them before anything is sized from them.
namespace Quillmar::Kelvat {

// No hash or block table may hold more entries than this, nor a HET or BET.
inline constexpr uint32_t kMaxTableEntries = 1u << 24;
// A compressed table may not claim to grow more than this from its stored bytes: zlib, which
// compresses the tables, cannot expand more than about 1032 to 1.
inline constexpr uint64_t kMaxTableExpansion = 1100;
// Names hashed for the HET are cut to this many bytes.
inline constexpr size_t kMaxHetNameLength = 259;

// The table cipher over whole little-endian words, in place; trailing bytes of a length that is
// not a multiple of 4 stay as they are.
void KvtEncryptBlock(void* data, size_t length, uint32_t key);
void KvtDecryptBlock(void* data, size_t length, uint32_t key);

// The HET name hash: at most 259 bytes of the name, "A" to "Z" lowered and "/" made "\".
uint64_t KvtNameHash64(std::string_view name);

// Bit arrays, least significant bit first: bit n is bit (n mod 8) of byte n / 8. A field of up
// to 64 bits. The caller keeps bit + width within the array.
uint64_t ReadBits(const uint8_t* array, uint64_t bit, uint32_t width);
void WriteBits(uint8_t* array, uint64_t bit, uint32_t width, uint64_t value);
// The number of significant bits of value (0 for 0).
uint32_t SignificantBits(uint64_t value);

// A HET table as read or built. Slots hold an 8-bit tag (0 = free) and an index of indexWidth
// bits into the BET (all ones when free).
struct HetTable {
    uint32_t entryCount = 0;
    uint32_t tableSize = 0;  // entryCount * 100 / 75
    uint32_t nameHashBits = 64;
    uint32_t indexWidth = 0;
    uint32_t extraBits = 0;
    uint32_t indexBits = 0;
    std::vector<uint8_t> nameHashes;  // tableSize tags
    std::vector<uint8_t> indexArray;  // tableSize * indexWidth bits

    uint32_t SlotIndex(uint32_t slot) const {
        return static_cast<uint32_t>(
            ReadBits(indexArray.data(), uint64_t{slot} * indexWidth, indexWidth));
    }
};

// The fields of a BET entry, in their order.
enum BetField : uint32_t {
    kBetPosition = 0,
    kBetFileSize = 1,
    kBetStoredSize = 2,
    kBetFlagIndex = 3,
    kBetFifth = 4,
};
inline constexpr uint32_t kBetFieldCount = 5;

// A BET table as read or built, with the attribute arrays the archive's flags keep beside it.
struct BetTable {
    uint32_t entryCount = 0;
    uint32_t archiveFlags = 0;
    uint32_t entryWidth = 0;
    uint32_t fieldPosition[kBetFieldCount] = {};
    uint32_t fieldWidth[kBetFieldCount] = {};
    uint32_t nameHashWidth = 0;
    uint32_t nameHashExtraBits = 0;
    uint32_t nameHashBits = 0;
    std::vector<uint32_t> flagValues;  // the distinct block-flag values
    std::vector<uint8_t> entries;      // entryCount * entryWidth bits
    std::vector<uint8_t> nameHashes;   // entryCount * nameHashWidth bits

    std::vector<uint32_t> crc32;               // with kArchiveKeepCrc32
    std::vector<std::array<uint8_t, 16>> md5;  // with kArchiveKeepMd5
    std::vector<uint64_t> fileTimes;           // with kArchiveKeepFileTimes
    std::vector<uint8_t> patchBits;            // with kArchiveKeepPatchBits

    uint64_t Field(uint32_t index, BetField field) const {
        return ReadBits(entries.data(), uint64_t{index} * entryWidth + fieldPosition[field],
                        fieldWidth[field]);
    }
    uint64_t NameHash(uint32_t index) const {
        return ReadBits(nameHashes.data(), uint64_t{index} * nameHashWidth, nameHashWidth);
    }
};

// The deleters that KvtArchive's owners take.
void FreeHetTable(HetTable* table);
void FreeBetTable(BetTable* table);

// Parses HET or BET table data (deciphered and decompressed, without the 12-byte framing). Null
// when the data is not a sound table: sizes short of what the header claims, an array that
// ends outside the data, a count above kMaxTableEntries, a table size other than count x 100 /
// 75, an index width above 32, a field that does not fit an entry of at most 64 bits, a slot
// index not below the entry count, a flag index not below the flag count. The BET's attribute
// arrays are sized (zeroed) for the archive flags given.
HetTable* ReadHetTable(const uint8_t* data, size_t size);
BetTable* ReadBetTable(const uint8_t* data, size_t size, uint32_t archiveFlags);

// Serialises a table as ReadHetTable and ReadBetTable read it. False when the table's arrays
// are shorter than its fields say.
bool SaveHashEntryTableToBuffer(const HetTable& het, std::vector<uint8_t>& out);
bool SaveBlockTableToBuffer(const BetTable& bet, uint32_t archiveFlags, std::vector<uint8_t>& out);

// The header fields the tables use, read from the archive's header copy.
struct TableLayout {
    uint64_t hashOffset = 0;   // 48 bits
    uint64_t blockOffset = 0;  // 48 bits
    uint32_t hashCount = 0;
    uint32_t blockCount = 0;
    uint64_t hiBlockOffset = 0;
    uint64_t archiveSize = 0;
    uint64_t betOffset = 0;
    uint64_t hetOffset = 0;
    uint64_t hetSize = 0;
    uint64_t betSize = 0;
    uint32_t md5PieceSize = 0;
    uint16_t version = 0;
};
TableLayout ReadTableLayout(const KvtArchive& archive);

// Empty but loaded: no block entries, no extended tables, one all-ones hash entry.
void ResetTables(KvtArchive& archive);

// Reads size stored bytes at offset (relative to the archive base) through the archive file
// and, when the archive has MD5 pieces, checks them against expectedMd5. A mismatch fails unless
// repair is enabled and repairs the bytes.
bool ReadTableVerified(KvtArchive& archive, void* buffer, uint64_t offset, uint64_t size,
                       const uint8_t* expectedMd5);
// Reads a classic table of rawSize bytes stored in storedLength bytes at offset: deciphered in
// place when the lengths agree, else deciphered in scratch and decompressed into the table. A
// stored length above the raw size, or one the raw size could not have come from, fails
// before anything is read.
bool ReadTableData(KvtArchive& archive, void* table, uint64_t rawSize, uint64_t offset,
                   uint64_t storedLength, uint32_t key, const uint8_t* expectedMd5,
                   std::vector<uint8_t>& scratch);
// The classic tables into archive.hashEntries and archive.blockEntries, sized from the
// header's counts (at most kMaxTableEntries, and within reach of the stored length). A hash
// entry whose block index is neither free nor below the block count fails the read.
bool ReadHashTable(KvtArchive& archive, std::vector<uint8_t>& scratch);
bool ReadBlockTable(KvtArchive& archive, std::vector<uint8_t>& scratch);
// Adds the hi-block table's values as bits 32 to 47 of the block entries' positions.
bool ReadHiBlockTable(KvtArchive& archive);
// Reads a framed extended table: the magic must match; the data after the framing is
// deciphered and, when its stored length differs from the framing's size, decompressed into
// out. *compressed tells which.
bool ReadExtTable(KvtArchive& archive, uint64_t offset, uint64_t storedLength, uint32_t magic,
                  uint32_t key, const uint8_t* expectedMd5, std::vector<uint8_t>& scratch,
                  std::vector<uint8_t>& out, bool* compressed);

// Loads the tables once, under the archive's lock; true when they are usable (also when they
// were loaded before). A failure leaves the reset state. With kArchiveExtendedTables, classic
// tables get a BET, and a HET from the listfile when every name it lists is found. Then
// "(attributes)" is read unless the settings skip it; an unsound one is reported and left out.
bool InitializeTables(KvtArchive& archive);

// The index of the name's hash entry, or -1: an exact locale and platform match, else with
// allowNeutral the last entry seen whose locale and platform are each 0 or equal.
int32_t FindHashEntry(KvtArchive& archive, std::string_view name, bool allowNeutral);
// The BET index of a name hash (KvtNameHash64), or -1.
int32_t FindHetEntry(uint64_t nameHash, const HetTable& het, const BetTable& bet);
// The block index of a name in the archive's tables: through the HET when the archive has no
// classic table, else through the hash table with the neutral fallback.
std::optional<uint32_t> FindBlockIndex(KvtArchive& archive, std::string_view name);

// The in-memory block entry, from the BET when there is one, else from the classic table.
// False for an index out of range.
bool GetBlockEntry(const KvtArchive& archive, uint32_t blockIndex, KvtBlockEntry* out);

// Builds the BET from the classic block entries (dropping them with dropClassic).
bool BuildBetFromBlockTable(KvtArchive& archive, bool dropClassic);
// Builds a HET of 64 name-hash bits for the BET from the listfile's names and the three special
// names, and fills the BET's name hashes. A name that the classic table does not hold (other
// than a special name), two names of one hash, or a full table fail the build and drop the HET.
// With dropClassic the classic hash entries go once the HET stands.
bool BuildHetFromListfile(KvtArchive& archive, std::string_view listfileText, bool dropClassic);

// The hash table size for n block entries.
uint32_t HashTableSizeFor(uint64_t blockCount);
uint32_t HashTableSizeFor(const KvtArchive& archive);

}  // namespace Quillmar::Kelvat
