/*
 * Turns the hash, block, HET and BET tables of an archive into memory and answers name and block
 * lookups from them. InitializeTables drives a load: it takes the layout from the raw header,
 * tries the extended pair HET/BET, and falls back to the classic hash and block tables, from which
 * it may then build BET and HET in memory. A table's bytes are read, checked against their MD5,
 * decrypted, decompressed if stored shorter, and only then parsed. Lookups go from name to block
 * index through the hash entries, or through HET and BET when the hash entries are empty;
 * GetBlockEntry then gives the block's data. The state shared by these steps lives in KvtArchive,
 * and InitializeTables changes it under the archive's lock.
 */
#include "archive/Tables.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "archive/Attributes.h"
#include "archive/Listfile.h"
#include "archive/StreamedStorage.h"
#include "archive/ZFile.h"
#include "archive/compression/ZComp.h"
#include "archive/io/IOStack.h"
#include "archive/io/RepairHandlers.h"
#include "base/debug/Debug.h"
#include "base/hash/Lookup3.h"
#include "base/hash/Md5.h"
#include "base/lock/CriticalSection.h"

namespace Quillmar::Kelvat {

namespace {

// Assembles the value byte by byte, lowest byte first, so it gives the same result on any host and
// needs no alignment. Bytes 01 02 00 00 give 0x201.
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint64_t Get64(const uint8_t* p) {
    return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32;
}
void Put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Shifting a 64-bit value by 64 is undefined in C++, so 64 bits and more are answered apart.
// BitMask(8) is 255.
constexpr uint64_t BitMask(uint32_t bits) {
    return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
}
// Rounds up to whole bytes: 10 values of 3 bits are 30 bits, and (30 + 7) / 8 gives 4 bytes.
constexpr uint64_t BitBytes(uint64_t count, uint64_t width) {
    return (count * width + 7) / 8;
}

// The comparison is exact, so a special name in other letter case is not recognised here.
bool IsSpecialName(std::string_view name) {
    for (const char* special : kSpecialFileNames) {
        if (name == special) return true;
    }
    return false;
}

// Returns false so that a caller can set the error and leave in one statement, also as the right
// side of an "||" that runs when a check fails.
bool Refuse(const char* what) {
    SetArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - table is not sound", what);
    return false;
}

// The format must hold one %s, which receives the archive name. The line has room for the whole
// name array and 64 more bytes; snprintf cuts what exceeds that.
void PrintTableError(const char* format, const KvtArchive& archive) {
    char line[sizeof(archive.name) + 64];
    std::snprintf(line, sizeof(line), format, archive.name);
    Quillmar::Debug::PrintToStderr(line);
}

// Whether rawSize bytes can come from storedLength stored bytes (as they are or decompressed).
bool StoredLengthReaches(uint64_t rawSize, uint64_t storedLength) {
    // Equal lengths mean the table is stored as it is and a shorter one means it is compressed, so
    // more stored than raw bytes fits neither case.
    if (storedLength > rawSize) return false;
    // Bounds the memory that a few stored bytes can ask for. With 0 stored bytes only a raw size
    // of 0 passes.
    return rawSize <= storedLength * kMaxTableExpansion;
}

// The three name hashes a classic lookup needs, in one pass: the three chains are independent,
// so the processor runs them side by side. Equal to KvtHashName of each type.
void ClassicNameHashes(std::string_view name, uint32_t* slot, uint32_t* a, uint32_t* b) {
    // The chains start from the same seeds and differ just in the part of kCipherTable that they
    // read.
    uint32_t f0 = kNameHashSeed1, f1 = kNameHashSeed1, f2 = kNameHashSeed1;
    uint32_t s0 = kNameHashSeed2, s1 = kNameHashSeed2, s2 = kNameHashSeed2;
    for (char ch : name) {
        // The cast keeps the index from going negative for bytes above 127 where char is signed.
        const uint32_t c = kCaseTable[static_cast<uint8_t>(ch)];
        f0 = (f0 + s0) ^ kCipherTable[kHashTypeTableIndex][c];
        f1 = (f1 + s1) ^ kCipherTable[kHashTypeNameA][c];
        f2 = (f2 + s2) ^ kCipherTable[kHashTypeNameB][c];
        // Each s takes in the f computed just above for the same character, so the f lines must
        // stay ahead of the s lines.
        s0 = s0 * kNameHashMultiplier + c + f0 + kNameHashIncrement;
        s1 = s1 * kNameHashMultiplier + c + f1 + kNameHashIncrement;
        s2 = s2 * kNameHashMultiplier + c + f2 + kNameHashIncrement;
    }
    *slot = f0;
    *a = f1;
    *b = f2;
}

// Whether the stored bytes lie inside the archive file, checked before the table that they
// hold is allocated.
bool StoredInFile(KvtArchive& archive, uint64_t offset, uint64_t storedLength) {
    const uint64_t fileSize = System_Kelvat::GetSize(archive.archiveFile.get());
    // A size of all one bits is taken as a failed query. Subtracting after the first comparison
    // avoids the overflow that offset + storedLength could have: in a file of 1000 bytes, 200
    // stored bytes may start at 800 at the latest.
    return fileSize != ~uint64_t{0} && storedLength <= fileSize &&
           offset <= fileSize - storedLength;
}

bool RangeLocal(KvtArchive& archive, uint64_t offset, uint64_t length) {
    System_Kelvat::HZFILERecord* file = archive.archiveFile.get();
    // Without an open file or an IO stack there is no stream to ask, so the range counts as local.
    if (file == nullptr || file->stack == nullptr) return true;
    // Table offsets are relative to the start of the archive, while the stream is asked with
    // archive.base added.
    return IsStreamedRangeLocal(file->stack->stream, static_cast<int64_t>(archive.base + offset),
                                static_cast<int64_t>(length));
}

}  // namespace

// ---- Cipher and hashes ----

void KvtEncryptBlock(void* data, size_t length, uint32_t key) {
    // One cipher state runs through the whole block, so a block must be passed whole and from its
    // start; a second call with the same key begins the sequence again.
    KvtCipherState state(key);
    uint8_t* bytes = static_cast<uint8_t*>(data);
    // Works on full 4-byte words and leaves a tail of 1 to 3 bytes as it is: of 10 bytes, 8 are
    // enciphered and 2 stay plain. KvtDecryptBlock leaves the same tail alone, so the two match.
    for (size_t i = 0; i + 4 <= length; i += 4) {
        uint32_t word = Get32(bytes + i);
        word = state.Encipher(word);
        for (int b = 0; b < 4; ++b) bytes[i + b] = static_cast<uint8_t>(word >> (8 * b));
    }
}

// Undoes KvtEncryptBlock for the same key and the same block start. It works in place, which lets
// the table readers decrypt in the buffer they have just read and verified.
void KvtDecryptBlock(void* data, size_t length, uint32_t key) {
    KvtCipherState state(key);
    uint8_t* bytes = static_cast<uint8_t*>(data);
    for (size_t i = 0; i + 4 <= length; i += 4) {
        uint32_t word = Get32(bytes + i);
        word = state.Decipher(word);
        for (int b = 0; b < 4; ++b) bytes[i + b] = static_cast<uint8_t>(word >> (8 * b));
    }
}

// Folds the name before hashing, so "Dir/File.TXT" and "dir\file.txt" give one hash.
// FindBlockIndex and BuildHetFromListfile both use it, and a change in the folding would make
// stored HET tables unreadable by name.
uint64_t KvtNameHash64(std::string_view name) {
    char folded[kMaxHetNameLength];
    // Characters past kMaxHetNameLength do not count: names that differ only after that point
    // share a hash.
    const size_t length = std::min(name.size(), kMaxHetNameLength);
    for (size_t i = 0; i < length; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '/') c = '\\';
        folded[i] = c;
    }
    return Quillmar::Hash::HashLittle2To64(folded, length);
}

// ---- Bit arrays ----

uint64_t ReadBits(const uint8_t* array, uint64_t bit, uint32_t width) {
    // Collects the value from its low bits up, one byte's share at a time. For bit 6 and width 5,
    // the first turn takes bits 6 and 7 of byte 0, the second takes bits 0 to 2 of byte 1 and puts
    // them above those two. Width must be at most 64 and the caller must keep the range inside the
    // array; width 0 reads nothing and gives 0.
    uint64_t value = 0;
    uint32_t done = 0;
    while (done < width) {
        const uint64_t at = bit + done;
        const uint32_t shift = static_cast<uint32_t>(at & 7);
        const uint32_t take = std::min(8 - shift, width - done);
        const uint64_t part = (array[at >> 3] >> shift) & ((1u << take) - 1);
        value |= part << done;
        done += take;
    }
    return value;
}

void WriteBits(uint8_t* array, uint64_t bit, uint32_t width, uint64_t value) {
    uint32_t done = 0;
    while (done < width) {
        const uint64_t at = bit + done;
        const uint32_t shift = static_cast<uint32_t>(at & 7);
        const uint32_t take = std::min(8 - shift, width - done);
        // The mask covers just this field's bits within the byte, so neighbouring fields keep
        // theirs and value bits above the width are dropped. Writing 22 (binary 10110) at bit 6
        // with width 5 sets byte 0 bits 6-7 to 10 and byte 1 bits 0-2 to 101.
        const uint32_t mask = ((1u << take) - 1) << shift;
        const uint32_t part = static_cast<uint32_t>((value >> done) << shift) & mask;
        array[at >> 3] = static_cast<uint8_t>((array[at >> 3] & ~mask) | part);
        done += take;
    }
}

// Gives the narrowest width that holds the value: 0 needs 0 bits, 5 needs 3, 8 needs 4. A BET
// column whose largest value is 0 thus takes no room.
uint32_t SignificantBits(uint64_t value) {
    uint32_t bits = 0;
    while (value != 0) {
        ++bits;
        value >>= 1;
    }
    return bits;
}

// ---- HET and BET data ----

void FreeHetTable(HetTable* table) {
    // Handed over as the deleter when archive.het takes a table, so the archive frees it on reset
    // or replacement. FreeBetTable does the same for archive.bet.
    delete table;
}
void FreeBetTable(BetTable* table) {
    delete table;
}

// Checks the sizes before it allocates and copies, and returns null for data that does not hold
// together. The caller owns the result and may reuse the data buffer, since the arrays are copies.
HetTable* ReadHetTable(const uint8_t* data, size_t size) {
    if (data == nullptr || size < kHetHeaderSize) return nullptr;
    const uint64_t total = Get32(data);
    // The table states its own length, which may be less than the buffer; bytes past it are
    // ignored, and the checks below measure against it.
    if (total < kHetHeaderSize || total > size) return nullptr;
    const uint32_t entryCount = Get32(data + 4);
    const uint32_t tableSize = Get32(data + 8);
    const uint32_t nameHashBits = Get32(data + 12);
    const uint32_t indexWidth = Get32(data + 16);
    const uint32_t extraBits = Get32(data + 20);
    const uint32_t indexBits = Get32(data + 24);
    const uint64_t indexArraySize = Get32(data + 28);
    if (entryCount > kMaxTableEntries) return nullptr;
    // The slot count must be the entry count times 4/3, rounded down: 75 entries need 100 slots,
    // 10 need 13. The product is taken in 64 bits so that it cannot wrap.
    if (tableSize != uint64_t{entryCount} * 100 / 75) return nullptr;
    // The tag is the top byte of the name-hash bits.
    if (nameHashBits < 8 || nameHashBits > 64) return nullptr;
    if (indexWidth > 32 || extraBits != 0) return nullptr;
    // An index array longer than the slots need is accepted, a shorter one is not.
    if (indexArraySize < BitBytes(tableSize, indexWidth)) return nullptr;
    if (kHetHeaderSize + uint64_t{tableSize} + indexArraySize > total) return nullptr;

    auto* het = new HetTable;
    het->entryCount = entryCount;
    het->tableSize = tableSize;
    het->nameHashBits = nameHashBits;
    het->indexWidth = indexWidth;
    het->extraBits = extraBits;
    het->indexBits = indexBits;
    const uint8_t* tags = data + kHetHeaderSize;
    het->nameHashes.assign(tags, tags + tableSize);
    het->indexArray.assign(tags + tableSize, tags + tableSize + indexArraySize);
    for (uint32_t slot = 0; slot < tableSize; ++slot) {
        // A tag of 0 marks an empty slot, whose index bits mean nothing and are skipped. A used
        // slot must point at an entry below entryCount, or the whole table is refused.
        if (het->nameHashes[slot] != 0 && het->SlotIndex(slot) >= entryCount) {
            delete het;
            return nullptr;
        }
    }
    return het;
}

// The flags that decide which attribute arrays exist come from the caller; the flags word at
// offset 8 of the data is not used. Returns null for unsound data, else a table the caller owns.
BetTable* ReadBetTable(const uint8_t* data, size_t size, uint32_t archiveFlags) {
    if (data == nullptr || size < kBetHeaderSize) return nullptr;
    const uint64_t total = Get32(data);
    if (total < kBetHeaderSize || total > size) return nullptr;
    // Held by a unique_ptr so that the many early returns free it; release() at the end hands it
    // over.
    auto bet = std::make_unique<BetTable>();
    bet->entryCount = Get32(data + 4);
    bet->archiveFlags = archiveFlags;
    bet->entryWidth = Get32(data + 12);
    if (bet->entryCount > kMaxTableEntries) return nullptr;
    // Each field is one value of at most 64 bits; together at most five of them.
    if (bet->entryWidth > 64 * kBetFieldCount) return nullptr;
    // Entries of no bits would let the count alone size the attribute arrays.
    if (bet->entryCount > 0 && bet->entryWidth == 0) return nullptr;
    for (uint32_t i = 0; i < kBetFieldCount; ++i) {
        bet->fieldPosition[i] = Get32(data + 16 + 4 * i);
        bet->fieldWidth[i] = Get32(data + 36 + 4 * i);
        if (bet->fieldWidth[i] > 64) return nullptr;
        // Each field must end inside its entry, so reading a field of the last entry stays within
        // the entry array. Position 30 with width 12 does not fit a 40-bit entry. The sum is taken
        // in 64 bits so that it cannot wrap.
        if (uint64_t{bet->fieldPosition[i]} + bet->fieldWidth[i] > bet->entryWidth) return nullptr;
    }
    bet->nameHashWidth = Get32(data + 56);
    bet->nameHashExtraBits = Get32(data + 60);
    bet->nameHashBits = Get32(data + 64);
    const uint64_t nameHashArraySize = Get32(data + 68);
    const uint64_t flagCount = Get32(data + 72);
    if (bet->nameHashWidth > 64 || bet->nameHashBits > 64) return nullptr;
    if (flagCount > kMaxTableEntries) return nullptr;

    // After the header come the flag values at 4 bytes each, then the packed entries, then the
    // packed name hashes. Each size is compared with what is left, total - at, so the subtractions
    // cannot go below 0.
    uint64_t at = kBetHeaderSize + 4 * flagCount;
    if (at > total) return nullptr;
    const uint64_t entryBytes = BitBytes(bet->entryCount, bet->entryWidth);
    if (entryBytes > total - at) return nullptr;
    const uint64_t nameBytes = BitBytes(bet->entryCount, bet->nameHashWidth);
    if (nameHashArraySize < nameBytes || nameHashArraySize > total - at - entryBytes) {
        return nullptr;
    }

    bet->flagValues.resize(flagCount);
    for (uint64_t i = 0; i < flagCount; ++i)
        bet->flagValues[i] = Get32(data + kBetHeaderSize + 4 * i);
    bet->entries.assign(data + at, data + at + entryBytes);
    at += entryBytes;
    bet->nameHashes.assign(data + at, data + at + nameHashArraySize);

    // With two or more flag values an entry stores an index into them, and each index is checked
    // here. With one value no index is consulted, because GetBlockEntry takes that value directly.
    if (flagCount >= 2) {
        for (uint32_t i = 0; i < bet->entryCount; ++i) {
            if (bet->Field(i, kBetFlagIndex) >= flagCount) return nullptr;
        }
    }
    // The attribute arrays start as zeros, one element per entry, and stay empty when their flag
    // is off; GetBlockEntry relies on the size to tell the two apart.
    if (archiveFlags & kArchiveKeepCrc32) bet->crc32.assign(bet->entryCount, 0);
    if (archiveFlags & kArchiveKeepMd5) bet->md5.assign(bet->entryCount, {});
    if (archiveFlags & kArchiveKeepFileTimes) bet->fileTimes.assign(bet->entryCount, 0);
    if (archiveFlags & kArchiveKeepPatchBits) bet->patchBits.assign(bet->entryCount, 0);
    return bet.release();
}

bool SaveHashEntryTableToBuffer(const HetTable& het, std::vector<uint8_t>& out) {
    const uint64_t indexBytes = BitBytes(het.tableSize, het.indexWidth);
    // The arrays may be longer than the counts call for, but not shorter. The checks come before
    // out is cleared, so a failed call leaves it as it was.
    if (het.nameHashes.size() < het.tableSize || het.indexArray.size() < indexBytes) return false;
    const uint64_t total = kHetHeaderSize + uint64_t{het.tableSize} + indexBytes;
    if (total > UINT32_MAX) return false;
    out.clear();
    out.reserve(total);
    // The eight header words must keep the order in which ReadHetTable reads them, the total
    // length first. Tags and then slot indexes follow.
    for (uint32_t value :
         {static_cast<uint32_t>(total), het.entryCount, het.tableSize, het.nameHashBits,
          het.indexWidth, het.extraBits, het.indexBits, static_cast<uint32_t>(indexBytes)}) {
        Put32(out, value);
    }
    out.insert(out.end(), het.nameHashes.begin(), het.nameHashes.begin() + het.tableSize);
    out.insert(out.end(), het.indexArray.begin(), het.indexArray.begin() + indexBytes);
    return true;
}

// Writes what ReadBetTable reads: seventeen header and field words plus the two array counts, then
// flag values, entries and name hashes. The order is part of the format, so a word moved here must
// move there too.
bool SaveBlockTableToBuffer(const BetTable& bet, uint32_t archiveFlags, std::vector<uint8_t>& out) {
    const uint64_t entryBytes = BitBytes(bet.entryCount, bet.entryWidth);
    const uint64_t nameBytes = BitBytes(bet.entryCount, bet.nameHashWidth);
    // Fails before touching out when the arrays are shorter than the counts demand, for example
    // when the name hashes have not been filled yet.
    if (bet.entries.size() < entryBytes || bet.nameHashes.size() < nameBytes) return false;
    const uint64_t total =
        kBetHeaderSize + 4 * uint64_t{bet.flagValues.size()} + entryBytes + nameBytes;
    if (total > UINT32_MAX) return false;
    out.clear();
    out.reserve(total);
    Put32(out, static_cast<uint32_t>(total));
    Put32(out, bet.entryCount);
    Put32(out, archiveFlags);
    Put32(out, bet.entryWidth);
    for (uint32_t position : bet.fieldPosition) Put32(out, position);
    for (uint32_t width : bet.fieldWidth) Put32(out, width);
    Put32(out, bet.nameHashWidth);
    Put32(out, bet.nameHashExtraBits);
    Put32(out, bet.nameHashBits);
    // The exact byte count is stored, not the size of the vector, since just that many bytes are
    // appended below.
    Put32(out, static_cast<uint32_t>(nameBytes));
    Put32(out, static_cast<uint32_t>(bet.flagValues.size()));
    for (uint32_t value : bet.flagValues) Put32(out, value);
    out.insert(out.end(), bet.entries.begin(), bet.entries.begin() + entryBytes);
    out.insert(out.end(), bet.nameHashes.begin(), bet.nameHashes.begin() + nameBytes);
    return true;
}

// ---- Reading from the archive ----

TableLayout ReadTableLayout(const KvtArchive& archive) {
    // Decodes the raw header anew on each call, so the table readers see whatever archive.header
    // holds at that moment. The buffer must reach at least to byte 112 for the fields here.
    const uint8_t* h = archive.header;
    TableLayout layout;
    layout.version = Get16(h + 12);
    // The classic offsets are 48 bits wide, split into a low 32-bit word and a high 16-bit word
    // kept elsewhere. Low 0x10 with high 1 gives 0x100000010.
    layout.hashOffset = Get32(h + 16) | static_cast<uint64_t>(Get16(h + 40)) << 32;
    layout.blockOffset = Get32(h + 20) | static_cast<uint64_t>(Get16(h + 42)) << 32;
    layout.hashCount = Get32(h + 24);
    layout.blockCount = Get32(h + 28);
    layout.hiBlockOffset = Get64(h + 32);
    layout.archiveSize = Get64(h + 44);
    layout.betOffset = Get64(h + 52);
    layout.hetOffset = Get64(h + 60);
    layout.hetSize = Get64(h + 92);
    layout.betSize = Get64(h + 100);
    layout.md5PieceSize = Get32(h + 108);
    return layout;
}

// Puts the archive into its fallback state after a failed load and frees what was read so far.
void ResetTables(KvtArchive& archive) {
    archive.blockEntries.clear();
    archive.blockEntries.shrink_to_fit();
    archive.het.reset();
    archive.bet.reset();
    KvtHashEntry empty;
    std::memset(&empty, 0xFF, sizeof(empty));
    // The single filler entry keeps hashEntries from being empty, so a later InitializeTables
    // returns early instead of reading the same tables again.
    archive.hashEntries.assign(1, empty);
    archive.listfile.reset();
    archive.tablesLoaded = 1;
}

bool ReadTableVerified(KvtArchive& archive, void* buffer, uint64_t offset, uint64_t size,
                       const uint8_t* expectedMd5) {
    System_Kelvat::HZFILERecord* file = archive.archiveFile.get();
    if (file == nullptr) return Refuse("ReadTableVerified");
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    // ReadAt takes a 32-bit count, so large tables are read in pieces of at most 1 GiB: 2.5 GiB
    // take three reads. A size of 0 reads nothing and goes on to the digest.
    for (uint64_t done = 0; done < size;) {
        uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(size - done, 1u << 30));
        // ReadAt writes the number of bytes it got into count; the request is kept apart so that a
        // short read shows.
        const uint32_t asked = count;
        if (offset + done > static_cast<uint64_t>(INT64_MAX)) return Refuse("ReadTableVerified");
        if (!System_Kelvat::ReadAt(file, bytes + done, static_cast<int64_t>(offset + done),
                                   &count) ||
            count != asked) {
            SetArchiveError(ZFILE_ERROR_READ_FAILED, "ReadTableVerified - short read");
            return false;
        }
        done += count;
    }
    // The digest is of the bytes as stored, still encrypted and perhaps compressed, so callers
    // must come here before they decrypt. It is compared only if the header gives an MD5 piece
    // size and the caller passes a digest.
    if (ReadTableLayout(archive).md5PieceSize > 0 && expectedMd5 != nullptr) {
        uint8_t digest[16];
        Quillmar::Hash::ComputeMd5(digest, buffer, size);
        // The order of the conditions matters: the repair handler runs only after a mismatch and
        // only while repair is enabled. If it returns true, the buffer is accepted.
        if (std::memcmp(digest, expectedMd5, sizeof(digest)) != 0 &&
            (ZFileGetSettings().repairDisabled.load(std::memory_order_relaxed) != 0 ||
             !KvtRepairOnDemandErrorHandler::HandleLoadAndVerify(archive, buffer, offset, size,
                                                                 expectedMd5))) {
            SetArchiveError(ZFILE_ERROR_FILE_INVALID, "ReadTableVerified - MD5 mismatch");
            return false;
        }
    }
    return true;
}

bool ReadTableData(KvtArchive& archive, void* table, uint64_t rawSize, uint64_t offset,
                   uint64_t storedLength, uint32_t key, const uint8_t* expectedMd5,
                   std::vector<uint8_t>& scratch) {
    // The buffer at table must hold rawSize bytes. The 32-bit limit is there because the
    // decompressor takes its lengths as 32-bit values.
    if (!StoredLengthReaches(rawSize, storedLength) || rawSize > UINT32_MAX) {
        return Refuse("ReadTableData");
    }
    // Stored as it is: read straight into the caller's buffer and decrypted there, without
    // scratch.
    if (storedLength == rawSize) {
        if (!ReadTableVerified(archive, table, offset, rawSize, expectedMd5)) return false;
        KvtDecryptBlock(table, rawSize, key);
        return true;
    }
    archive.compressedTables = 1;
    scratch.resize(storedLength);
    // Read, verify, decrypt, decompress: this order undoes the way the bytes were stored, and
    // neither later step works on bytes the earlier one has not handled.
    if (!ReadTableVerified(archive, scratch.data(), offset, storedLength, expectedMd5))
        return false;
    KvtDecryptBlock(scratch.data(), storedLength, key);
    uint32_t length = static_cast<uint32_t>(rawSize);
    if (!System_ZComp::Decompress(table, &length, scratch.data(),
                                  static_cast<uint32_t>(storedLength))) {
        return false;
    }
    // The decompressor reports how much it produced; fewer bytes than rawSize would leave the end
    // of the table unset.
    return length == rawSize || Refuse("ReadTableData");
}

bool ReadHashTable(KvtArchive& archive, std::vector<uint8_t>& scratch) {
    const TableLayout layout = ReadTableLayout(archive);
    const uint32_t count = layout.hashCount;
    // No stored length is given for this table. It is the gap up to the block table, which
    // therefore must not start before it.
    if (count == 0 || count > kMaxTableEntries || layout.blockOffset < layout.hashOffset) {
        return Refuse("ReadHashTable");
    }
    const uint64_t rawSize = uint64_t{count} * kHashEntrySize;
    const uint64_t storedLength = layout.blockOffset - layout.hashOffset;
    if (!StoredLengthReaches(rawSize, storedLength) ||
        !StoredInFile(archive, layout.hashOffset, storedLength)) {
        return Refuse("ReadHashTable");
    }
    // If a later step fails, the entries stay resized and partly filled; InitializeTables then
    // calls ResetTables.
    archive.hashEntries.resize(count);
    if (!ReadTableData(archive, archive.hashEntries.data(), rawSize, layout.hashOffset,
                       storedLength, kHashTableKey, archive.header + 128, scratch)) {
        return false;
    }
    // The table was read as bytes: make each entry's fields the host's.
    for (KvtHashEntry& entry : archive.hashEntries) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&entry);
        // p points into the entry being converted, so the fields are gathered in a separate entry
        // first. Writing them in place could overwrite bytes not yet read.
        KvtHashEntry host;
        host.nameHashA = Get32(p);
        host.nameHashB = Get32(p + 4);
        host.locale = Get16(p + 8);
        host.platform = p[10];
        host.reserved = 0;
        host.blockIndex = Get32(p + 12);
        entry = host;
        if (entry.blockIndex != kHashEntryFree && entry.blockIndex >= layout.blockCount) {
            return Refuse("ReadHashTable");
        }
    }
    return true;
}

bool ReadBlockTable(KvtArchive& archive, std::vector<uint8_t>& scratch) {
    const TableLayout layout = ReadTableLayout(archive);
    const uint32_t count = layout.blockCount;
    // The block table runs up to the high block table if there is one, else to the end of the
    // archive. A table at 0x1000 with the high table at 0x1400 has 0x400 stored bytes.
    const uint64_t end = layout.hiBlockOffset != 0 ? layout.hiBlockOffset : layout.archiveSize;
    if (count == 0 || count > kMaxTableEntries || end < layout.blockOffset) {
        return Refuse("ReadBlockTable");
    }
    const uint64_t rawSize = uint64_t{count} * kBlockEntrySize;
    const uint64_t storedLength = end - layout.blockOffset;
    if (!StoredLengthReaches(rawSize, storedLength) ||
        !StoredInFile(archive, layout.blockOffset, storedLength)) {
        return Refuse("ReadBlockTable");
    }
    // Read into plain bytes rather than into the entries, because a KvtBlockEntry holds more than
    // the four 32-bit words on disk, such as a position wider than 32 bits.
    std::vector<uint8_t> disk(rawSize);
    if (!ReadTableData(archive, disk.data(), rawSize, layout.blockOffset, storedLength,
                       kBlockTableKey, archive.header + 112, scratch)) {
        return false;
    }
    archive.blockEntries.assign(count, KvtBlockEntry{});
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = disk.data() + uint64_t{i} * kBlockEntrySize;
        KvtBlockEntry& entry = archive.blockEntries[i];
        entry.position = Get32(p);
        entry.storedSize = Get32(p + 4);
        entry.fileSize = Get32(p + 8);
        entry.flags = Get32(p + 12);
    }
    return true;
}

// Supplies bits 32 to 47 of the block positions, 2 bytes per block, stored without encryption. It
// needs the entries of ReadBlockTable.
bool ReadHiBlockTable(KvtArchive& archive) {
    const TableLayout layout = ReadTableLayout(archive);
    if (archive.blockEntries.size() != layout.blockCount) return Refuse("ReadHiBlockTable");
    std::vector<uint8_t> bytes(uint64_t{layout.blockCount} * 2);
    if (!ReadTableVerified(archive, bytes.data(), layout.hiBlockOffset, bytes.size(),
                           archive.header + 144)) {
        return false;
    }
    for (uint32_t i = 0; i < layout.blockCount; ++i) {
        // Adds to the position, so it must run once per load, while the upper half is still 0. Low
        // part 0x100 with high part 2 gives 0x200000100.
        archive.blockEntries[i].position += static_cast<uint64_t>(Get16(bytes.data() + 2 * i))
                                            << 32;
    }
    return true;
}

bool ReadExtTable(KvtArchive& archive, uint64_t offset, uint64_t storedLength, uint32_t magic,
                  uint32_t key, const uint8_t* expectedMd5, std::vector<uint8_t>& scratch,
                  std::vector<uint8_t>& out, bool* compressed) {
    // The stored length comes from the header: it must fit in the archive file before it
    // sizes anything.
    if (storedLength < kExtTableFramingSize || storedLength > UINT32_MAX ||
        !StoredInFile(archive, offset, storedLength)) {
        return Refuse("ReadExtTable");
    }
    scratch.resize(storedLength);
    if (!ReadTableVerified(archive, scratch.data(), offset, storedLength, expectedMd5))
        return false;
    // The framing in front of the payload is plain, so the magic can be compared before anything
    // is decrypted.
    if (Get32(scratch.data()) != magic) return Refuse("ReadExtTable");
    const uint64_t dataSize = Get32(scratch.data() + 8);
    // Cannot go below 0, since storedLength was checked against the framing size above. A payload
    // whose length differs from the data size in the framing is taken as compressed.
    const uint64_t payload = storedLength - kExtTableFramingSize;
    uint8_t* stored = scratch.data() + kExtTableFramingSize;
    KvtDecryptBlock(stored, payload, key);
    *compressed = dataSize != payload;
    if (!*compressed) {
        out.assign(stored, stored + payload);
        return true;
    }
    // Also refuses a data size below the payload length, which neither form of storage explains,
    // before out is sized by it.
    if (!StoredLengthReaches(dataSize, payload)) return Refuse("ReadExtTable");
    out.resize(dataSize);
    uint32_t length = static_cast<uint32_t>(dataSize);
    if (!System_ZComp::Decompress(out.data(), &length, stored, static_cast<uint32_t>(payload))) {
        return false;
    }
    return length == dataSize || Refuse("ReadExtTable");
}

namespace {

// The extended tables; false leaves the archive without them.
bool ReadExtendedTables(KvtArchive& archive, const TableLayout& layout,
                        std::vector<uint8_t>& scratch, std::vector<uint8_t>& data) {
    bool compressed = false;
    if (!ReadExtTable(archive, layout.betOffset, layout.betSize, kBetMagic, kBlockTableKey,
                      archive.header + 160, scratch, data, &compressed)) {
        return false;
    }
    BetTable* bet = ReadBetTable(data.data(), data.size(), archive.flags);
    if (bet == nullptr) return Refuse("ReadBetTable");
    // The archive owns the BET from here on, even if the HET below fails; InitializeTables drops
    // it in that case.
    archive.bet = {bet, &FreeBetTable};
    if (!ReadExtTable(archive, layout.hetOffset, layout.hetSize, kHetMagic, kHashTableKey,
                      archive.header + 176, scratch, data, &compressed)) {
        return false;
    }
    if (compressed) archive.compressedTables = 1;
    // The buffer data now holds the HET bytes. Reusing it is possible because ReadBetTable copied
    // what it needed.
    HetTable* het = ReadHetTable(data.data(), data.size());
    if (het == nullptr) return Refuse("ReadHetTable");
    archive.het = {het, &FreeHetTable};
    return true;
}

// A missing or unsound "(attributes)" leaves the tables usable.
void ReadExtraAttributes(KvtArchive& archive, bool streamed) {
    if (ZFileGetSettings().skipAttributes.load() != 0) return;
    if (!ReadAttributeFile(archive, streamed)) {
        PrintTableError("Unable to read extra attributes: \"%s\"\n", archive);
    }
}
}  // namespace

bool InitializeTables(KvtArchive& archive) {
    // The lock must allow its own thread to take it again: BuildHetFromListfile calls
    // FindHashEntry, which calls back into this function while the lock is held.
    Quillmar::Lock::CriticalSectionLock guard(archive.lock);
    // After an extended load the hash entries are empty and the BET tells that the work is done.
    // This early return also ends the nested calls that come from FindHashEntry.
    if (!archive.hashEntries.empty() || archive.bet) return true;
    const TableLayout layout = ReadTableLayout(archive);
    if (layout.hashCount == 0 || layout.blockCount == 0) {
        PrintTableError("Unable to read archive hash/block table: \"%s\"\n", archive);
        ResetTables(archive);
        return false;
    }
    const bool streamed = (archive.flags & kArchiveStreamed) != 0;
    std::vector<uint8_t> scratch;
    std::vector<uint8_t> data;

    // The extended tables are read for archives above version 1 that have the flag set and are not
    // open for writing; others go straight to the classic tables.
    if (layout.version > 1 && !(archive.flags & kArchiveForWriting) &&
        (archive.flags & kArchiveExtendedTables)) {
        // In a streamed archive a table that is not local ends the load with its own error code,
        // without trying the classic tables.
        if (streamed && (!RangeLocal(archive, layout.betOffset, layout.betSize) ||
                         !RangeLocal(archive, layout.hetOffset, layout.hetSize))) {
            ResetTables(archive);
            SetArchiveError(ZFILE_ERROR_NOT_LOCAL, "InitializeTables - not local");
            return false;
        }
        if (ReadExtendedTables(archive, layout, scratch, data)) {
            // Empty hash entries are the sign by which FindBlockIndex turns to HET and BET.
            archive.hashEntries.clear();
            archive.blockEntries.clear();
            ReadExtraAttributes(archive, streamed);
            archive.tablesLoaded = 1;
            return true;
        }
        // A BET may have been set before the HET failed. Left in place, it would hide the classic
        // block entries from GetBlockEntry.
        archive.het.reset();
        archive.bet.reset();
    }

    if (streamed) {
        const uint64_t blockEnd =
            layout.hiBlockOffset != 0 ? layout.hiBlockOffset : layout.archiveSize;
        // The ranges are asked about before the first classic read, so a load does not stop
        // halfway through with some tables read. The high block table is included just when the
        // header has one.
        const bool local =
            RangeLocal(archive, layout.hashOffset, layout.blockOffset - layout.hashOffset) &&
            RangeLocal(archive, layout.blockOffset, blockEnd - layout.blockOffset) &&
            (layout.hiBlockOffset == 0 ||
             RangeLocal(archive, layout.hiBlockOffset, uint64_t{layout.blockCount} * 2));
        if (!local) {
            ResetTables(archive);
            SetArchiveError(ZFILE_ERROR_NOT_LOCAL, "InitializeTables - not local");
            return false;
        }
    }
    if (!ReadHashTable(archive, scratch)) {
        PrintTableError("Unable to read archive hash table: \"%s\"\n", archive);
        ResetTables(archive);
        return false;
    }
    if (!ReadBlockTable(archive, scratch)) {
        PrintTableError("Unable to read archive block table: \"%s\"\n", archive);
        ResetTables(archive);
        return false;
    }
    // Must follow ReadBlockTable, whose entries it completes with the upper position bits.
    if (layout.hiBlockOffset != 0 && !ReadHiBlockTable(archive)) {
        PrintTableError("Unable to read extended block table: \"%s\"\n", archive);
        ResetTables(archive);
        return false;
    }
    // Builds BET and HET in memory beside the classic tables, which are kept. If the listfile
    // cannot be read or the HET cannot be built, the load still succeeds, because names are then
    // found through the hash entries.
    if ((archive.flags & kArchiveExtendedTables) && !(archive.flags & kArchiveForWriting) &&
        BuildBetFromBlockTable(archive, false)) {
        std::vector<char> listfile;
        if (ReadListfileText(archive, listfile)) {
            BuildHetFromListfile(archive, std::string_view(listfile.data(), listfile.size()),
                                 false);
        }
    }
    ReadExtraAttributes(archive, streamed);
    archive.tablesLoaded = 1;
    return true;
}

// ---- Lookups ----

int32_t FindHashEntry(KvtArchive& archive, std::string_view name, bool allowNeutral) {
    // Loads the tables on first use. The result is not needed: after a failure the filler entry is
    // there, and after an extended load the entries are empty and -1 follows.
    InitializeTables(archive);
    const std::vector<KvtHashEntry>& entries = archive.hashEntries;
    const size_t count = entries.size();
    if (count == 0) return -1;
    uint32_t slotHash = 0, a = 0, b = 0;
    ClassicNameHashes(name, &slotHash, &a, &b);
    // With a power-of-two count, as HashTableSizeFor gives, the mask equals a modulo: hash 0x1234
    // in 0x100 slots starts at 0x34.
    const size_t start = slotHash & (count - 1);
    if (entries[start].blockIndex == kHashEntryFree) return -1;
    int32_t neutral = -1;
    size_t i = start;
    do {
        const KvtHashEntry& entry = entries[i];
        // A free entry ends the chain, a deleted one does not: names placed after it must stay
        // reachable. The loop also ends on coming back to the start, which covers a table with no
        // free entry.
        if (entry.blockIndex == kHashEntryFree) break;
        if (entry.nameHashA == a && entry.nameHashB == b && entry.blockIndex != kHashEntryDeleted) {
            // An exact match of locale and platform wins at once. A neutral one is just remembered
            // while the search goes on, and the last one seen is returned if no exact match turns
            // up. With locale 0x409 set, an entry of locale 0 gives way to a later one of 0x409.
            if (entry.locale == archive.locale && entry.platform == archive.platform) {
                return static_cast<int32_t>(i);
            }
            if (allowNeutral && (entry.locale == 0 || entry.locale == archive.locale) &&
                (entry.platform == 0 || entry.platform == archive.platform)) {
                neutral = static_cast<int32_t>(i);
            }
        }
        i = (i + 1) % count;
    } while (i != start);
    return neutral;
}

std::optional<uint32_t> FindBlockIndex(KvtArchive& archive, std::string_view name) {
    // Does not load the tables itself on this path: before InitializeTables has run, an archive
    // with neither kind of table answers that the name is not found.
    if (archive.hashEntries.empty()) {
        if (archive.het == nullptr || archive.bet == nullptr) return std::nullopt;
        const int32_t index = FindHetEntry(KvtNameHash64(name), *archive.het, *archive.bet);
        if (index < 0) return std::nullopt;
        return static_cast<uint32_t>(index);
    }
    const int32_t slot = FindHashEntry(archive, name, true);
    if (slot < 0) return std::nullopt;
    // The hash lookup gives a slot, not a block; the slot's entry holds the block index.
    return archive.hashEntries[static_cast<size_t>(slot)].blockIndex;
}

int32_t FindHetEntry(uint64_t nameHash, const HetTable& het, const BetTable& bet) {
    const uint32_t bits = het.nameHashBits;
    if (het.tableSize == 0 || bits < 8 || bits > 64 || het.nameHashes.size() < het.tableSize) {
        return -1;
    }
    const uint64_t mask = BitMask(bits);
    // Setting the top bit makes the tag at least 0x80, so it cannot be confused with the 0 of an
    // empty slot. BuildHetFromListfile sets the same bit, and the two must agree.
    const uint64_t h = (nameHash & mask) | uint64_t{1} << (bits - 1);
    const uint32_t start = static_cast<uint32_t>(h % het.tableSize);
    const uint8_t tag = static_cast<uint8_t>(h >> (bits - 8));
    // The hash is split: its top 8 bits are the tag in the HET, the rest is kept per block in the
    // BET. Of a 64-bit hash, 56 bits remain to compare.
    const uint64_t wanted = h & (mask >> 8);
    uint32_t slot = start;
    do {
        const uint8_t here = het.nameHashes[slot];
        if (here == 0) break;
        if (here == tag) {
            const uint32_t index = het.SlotIndex(slot);
            // Different names often share an 8-bit tag, so the longer hash in the BET decides. On
            // a mismatch the probe moves on to the next slot.
            if (index < bet.entryCount && bet.NameHash(index) == wanted) {
                return static_cast<int32_t>(index);
            }
        }
        slot = slot + 1 == het.tableSize ? 0 : slot + 1;
    } while (slot != start);
    return -1;
}

bool GetBlockEntry(const KvtArchive& archive, uint32_t blockIndex, KvtBlockEntry* out) {
    const BetTable* bet = archive.bet.get();
    // A BET takes precedence over the classic entries when both are present. On false, out is not
    // written.
    if (bet == nullptr) {
        if (blockIndex >= archive.blockEntries.size()) return false;
        *out = archive.blockEntries[blockIndex];
        return true;
    }
    if (blockIndex >= bet->entryCount) return false;
    KvtBlockEntry entry;
    entry.position = bet->Field(blockIndex, kBetPosition);
    entry.fileSize = bet->Field(blockIndex, kBetFileSize);
    entry.storedSize = bet->Field(blockIndex, kBetStoredSize);
    // Two or more flag values mean the entry holds an index. A single value applies to all blocks,
    // and with none the flags keep the default of KvtBlockEntry.
    if (bet->flagValues.size() >= 2) {
        const uint64_t flagIndex = bet->Field(blockIndex, kBetFlagIndex);
        if (flagIndex >= bet->flagValues.size()) return false;
        entry.flags = bet->flagValues[flagIndex];
    } else if (bet->flagValues.size() == 1) {
        entry.flags = bet->flagValues[0];
    }
    if (blockIndex < bet->crc32.size()) entry.crc32 = bet->crc32[blockIndex];
    if (blockIndex < bet->md5.size()) std::memcpy(entry.md5, bet->md5[blockIndex].data(), 16);
    if (blockIndex < bet->fileTimes.size()) entry.fileTime = bet->fileTimes[blockIndex];
    if (blockIndex < bet->patchBits.size()) entry.patchBit = bet->patchBits[blockIndex];
    *out = entry;
    return true;
}

// ---- Building the extended tables ----

bool BuildBetFromBlockTable(KvtArchive& archive, bool dropClassic) {
    const std::vector<KvtBlockEntry>& blocks = archive.blockEntries;
    if (blocks.size() > kMaxTableEntries) return false;
    auto bet = std::make_unique<BetTable>();
    bet->entryCount = static_cast<uint32_t>(blocks.size());
    bet->archiveFlags = archive.flags;
    uint64_t maxPosition = 0, maxFileSize = 0, maxStoredSize = 0;
    std::unordered_map<uint32_t, uint32_t> flagIndex;
    for (const KvtBlockEntry& entry : blocks) {
        maxPosition = std::max(maxPosition, entry.position);
        maxFileSize = std::max(maxFileSize, entry.fileSize);
        maxStoredSize = std::max(maxStoredSize, entry.storedSize);
        // emplace inserts just new flags, so an index is given in order of first appearance: flags
        // A, B, A get 0, 1, 0.
        if (flagIndex.emplace(entry.flags, static_cast<uint32_t>(bet->flagValues.size())).second) {
            bet->flagValues.push_back(entry.flags);
        }
    }
    bet->fieldWidth[kBetPosition] = SignificantBits(maxPosition);
    bet->fieldWidth[kBetFileSize] = SignificantBits(maxFileSize);
    bet->fieldWidth[kBetStoredSize] = SignificantBits(maxStoredSize);
    // One flag value needs no index, and its column takes 0 bits. This fits GetBlockEntry, which
    // reads the column from two values on.
    bet->fieldWidth[kBetFlagIndex] =
        bet->flagValues.size() >= 2 ? SignificantBits(bet->flagValues.size()) : 0;
    // Packs the fields without gaps: widths 20, 12, 11 and 2 give positions 0, 20, 32 and 43 and
    // an entry of 45 bits.
    uint32_t position = 0;
    for (uint32_t i = 0; i < kBetFieldCount; ++i) {
        bet->fieldPosition[i] = position;
        position += bet->fieldWidth[i];
    }
    bet->entryWidth = position;
    bet->entries.assign(BitBytes(bet->entryCount, bet->entryWidth), 0);
    const uint32_t flags = archive.flags;
    if (flags & kArchiveKeepCrc32) bet->crc32.resize(blocks.size());
    if (flags & kArchiveKeepMd5) bet->md5.resize(blocks.size());
    if (flags & kArchiveKeepFileTimes) bet->fileTimes.resize(blocks.size());
    if (flags & kArchiveKeepPatchBits) bet->patchBits.resize(blocks.size());
    for (uint32_t i = 0; i < bet->entryCount; ++i) {
        const KvtBlockEntry& entry = blocks[i];
        const uint64_t base = uint64_t{i} * bet->entryWidth;
        // The order here must match the numbering of the kBet field constants, by which
        // GetBlockEntry reads the columns back.
        const uint64_t values[4] = {entry.position, entry.fileSize, entry.storedSize,
                                    flagIndex[entry.flags]};
        for (uint32_t f = 0; f < 4; ++f) {
            WriteBits(bet->entries.data(), base + bet->fieldPosition[f], bet->fieldWidth[f],
                      values[f]);
        }
        if (!bet->crc32.empty()) bet->crc32[i] = entry.crc32;
        if (!bet->md5.empty()) std::memcpy(bet->md5[i].data(), entry.md5, 16);
        if (!bet->fileTimes.empty()) bet->fileTimes[i] = entry.fileTime;
        if (!bet->patchBits.empty()) bet->patchBits[i] = entry.patchBit;
    }
    archive.bet = {bet.release(), &FreeBetTable};
    // Dropping the classic entries waits until the BET is in the archive, since blocks refers to
    // them throughout.
    if (dropClassic) {
        archive.blockEntries.clear();
        archive.blockEntries.shrink_to_fit();
    }
    return true;
}

bool BuildHetFromListfile(KvtArchive& archive, std::string_view listfileText, bool dropClassic) {
    // Needs the BET for its entry count, and the classic hash table too, because names are
    // resolved to blocks through FindHashEntry.
    BetTable* bet = archive.bet.get();
    if (bet == nullptr) return false;
    constexpr uint32_t kBits = 64;
    // The 8 bits taken off are the tag in the HET slot; the other 56 go to the BET.
    constexpr uint32_t kStoredBits = kBits - 8;
    auto het = std::make_unique<HetTable>();
    het->entryCount = bet->entryCount;
    // Leaves about a quarter of the slots empty to keep the probes short: 300 entries get 400
    // slots.
    het->tableSize = static_cast<uint32_t>(uint64_t{bet->entryCount} * 100 / 75);
    het->nameHashBits = kBits;
    het->indexBits = SignificantBits(bet->entryCount);
    het->indexWidth = het->indexBits;
    het->nameHashes.assign(het->tableSize, 0);
    het->indexArray.assign(BitBytes(het->tableSize, het->indexWidth), 0xFF);

    // Collected apart and moved into the BET at the end, so a failed build leaves the BET's hashes
    // as they were. Blocks that no name leads to keep a hash of 0 and get no slot.
    std::vector<uint8_t> nameHashes(BitBytes(bet->entryCount, kStoredBits), 0);
    auto insert = [&](std::string_view name) {
        const int32_t found = FindHashEntry(archive, name, true);
        // A special name may be missing from the archive. Any other listed name without a hash
        // entry makes the whole build fail.
        if (found < 0) return IsSpecialName(name);
        const uint32_t blockIndex = archive.hashEntries[found].blockIndex;
        if (blockIndex >= bet->entryCount || het->tableSize == 0) return false;
        const uint64_t h = KvtNameHash64(name) | uint64_t{1} << (kBits - 1);
        const uint8_t tag = static_cast<uint8_t>(h >> (kBits - 8));
        const uint64_t stored = h & BitMask(kStoredBits);
        const uint32_t start = static_cast<uint32_t>(h % het->tableSize);
        uint32_t slot = start;
        while (het->nameHashes[slot] != 0) {
            // An equal tag and equal 56 stored bits mean an equal 64-bit hash, which FindHetEntry
            // could not tell apart. A file listed twice ends here as well and fails the build.
            if (het->nameHashes[slot] == tag &&
                ReadBits(nameHashes.data(), uint64_t{het->SlotIndex(slot)} * kStoredBits,
                         kStoredBits) == stored) {
                return false;  // two names of one hash
            }
            slot = slot + 1 == het->tableSize ? 0 : slot + 1;
            if (slot == start) return false;  // full
        }
        het->nameHashes[slot] = tag;
        WriteBits(het->indexArray.data(), uint64_t{slot} * het->indexWidth, het->indexWidth,
                  blockIndex);
        WriteBits(nameHashes.data(), uint64_t{blockIndex} * kStoredBits, kStoredBits, stored);
        return true;
    };

    size_t at = 0;
    while (at < listfileText.size()) {
        // Either character ends a name, so "a\r\nb" yields "a", an empty name that is skipped, and
        // "b".
        const size_t end = listfileText.find_first_of("\r\n", at);
        const std::string_view name = listfileText.substr(
            at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? listfileText.size() : end + 1;
        // The special names are taken once, below, whether the listfile names them or not.
        if (name.empty() || IsSpecialName(name)) continue;
        if (!insert(name)) {
            archive.het.reset();
            return false;
        }
    }
    for (const char* special : kSpecialFileNames) {
        if (!insert(special)) {
            archive.het.reset();
            return false;
        }
    }
    // The BET's name hashes and the HET are set together after the last insert, since FindHetEntry
    // needs both. The widths record that 56 bits per block were stored.
    bet->nameHashWidth = kStoredBits;
    bet->nameHashExtraBits = 0;
    bet->nameHashBits = kStoredBits;
    bet->nameHashes = std::move(nameHashes);
    archive.het = {het.release(), &FreeHetTable};
    // The inserts look names up in the hash entries, so these can go only now. Once they are
    // empty, FindBlockIndex uses the HET.
    if (dropClassic) {
        archive.hashEntries.clear();
        archive.hashEntries.shrink_to_fit();
    }
    return true;
}

uint32_t HashTableSizeFor(uint64_t blockCount) {
    // Holds this range at 0x10000 entries. By the rule below, 0xD000 blocks would want 70997 and
    // get 0x20000.
    if (blockCount >= 0x8000 && blockCount <= 0xFFFF) return 0x10000;
    // Aims at a table at most three quarters full, rounded up to a power of two as the mask in
    // FindHashEntry needs: 100 blocks want 133 and get 256. The smallest size is 4 and the largest
    // 2^31, which still fits the 32-bit result.
    const uint64_t wanted = blockCount * 4 / 3;
    uint64_t size = 4;
    while (size < wanted && size < (uint64_t{1} << 31)) size <<= 1;
    return static_cast<uint32_t>(size);
}

uint32_t HashTableSizeFor(const KvtArchive& archive) {
    // The BET count comes first because the classic block entries may have been dropped once a BET
    // exists.
    return HashTableSizeFor(archive.bet ? archive.bet->entryCount : archive.blockEntries.size());
}

}  // namespace Quillmar::Kelvat
