/*
 * Turns an archive's tables into their stored form and enters each one in the kept header. The
 * hash and block tables are checked, packed, placed and written, and only then do their offset,
 * size and MD5 go into the header; HET and BET share a routine that adds framing and piece
 * digests. Order matters: the block table's version 0 check reads the hash table's offset, and
 * writing the block table clears the hi-block fields, so the hi-block table comes after it.
 * CreateEmptyArchive runs the same writers on a new file and writes the header last.
 */
#include "archive/TableWriter.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/ArchiveHeader.h"
#include "archive/Listfile.h"
#include "archive/Writer.h"
#include "archive/ZFile.h"
#include "archive/compression/ZComp.h"
#include "archive/io/IOStack.h"
#include "base/debug/Debug.h"
#include "base/file/File.h"
#include "base/hash/Md5.h"
#include "base/util/Endian.h"

namespace Quillmar::Kelvat {
namespace {

using Quillmar::Util::LoadLittleEndian16;
using Quillmar::Util::LoadLittleEndian32;
using Quillmar::Util::LoadLittleEndian64;
using Quillmar::Util::StoreLittleEndian16;
using Quillmar::Util::StoreLittleEndian32;
using Quillmar::Util::StoreLittleEndian64;

constexpr uint64_t kLow32 = 0xFFFFFFFF;
// Positions are 48 bits: the hi-block table holds bits 32 to 47.
constexpr uint64_t kMaxPosition = (uint64_t{1} << 48) - 1;
// 512 << 22 is the largest sector size the header's shift gives.
constexpr uint32_t kMaxSectorSize = kSectorSizeBase << 22;

// Read from the header kept in memory, which the writers below update before it goes to disk.
uint16_t Version(const KvtArchive& archive) {
    return LoadLittleEndian16(archive.header + 12);
}

// Returns false so that a caller can print its line and leave in one statement. It sets no archive
// error; that is up to SetArchiveError.
bool Fail(const char* line) {
    Quillmar::Debug::PrintToStderr(line);
    return false;
}

// Where a table of this many stored bytes goes: relative to the archive base, ~0 for no room.
using Placer = std::function<uint64_t(KvtArchive&, uint64_t)>;

// Gaps are left alone because each writer makes the end of its table the end of the archive. A
// table placed in a gap would pull that end back over data stored behind it.
uint64_t PlaceAtEnd(KvtArchive& archive, uint64_t size) {
    return AllocateSpace(archive, size, /*useGaps=*/false, /*exact=*/true);
}

// A size of zero succeeds without writing, which WriteExtTable relies on when there are no piece
// digests.
bool WriteStored(KvtArchive& archive, uint64_t position, const uint8_t* bytes, uint64_t size) {
    System_Kelvat::HZFILERecord* file = archive.archiveFile.get();
    // Compares against INT64_MAX - size because position + size could overflow before the test.
    if (file == nullptr || position == ~uint64_t{0} || position > static_cast<uint64_t>(INT64_MAX) - size) {
        return false;
    }
    for (uint64_t done = 0; done < size;) {
        // WriteAt takes a 32-bit count, so a long table goes out in steps of at most 1 GiB: 2.5
        // GiB takes three.
        const uint32_t asked = static_cast<uint32_t>(std::min<uint64_t>(size - done, 1u << 30));
        // WriteAt changes the count to what it wrote. Fewer bytes than asked is a failure even
        // when the call itself reports success.
        uint32_t count = asked;
        if (!System_Kelvat::WriteAt(file, bytes + done, static_cast<int64_t>(position + done),
                                    &count) ||
            count != asked) {
            SetArchiveError(ZFILE_ERROR_FILE_INVALID, "WriteTable - short write at %llu",
                            static_cast<unsigned long long>(position + done));
            return false;
        }
        done += count;
    }
    return true;
}

// Compresses (zlib alone, kept only when it shrinks the table) and enciphers in place. A
// compressed table is recognised by its stored length differing from its raw size.
bool PackTable(std::vector<uint8_t>& bytes, bool compress, uint32_t key) {
    if (compress && !bytes.empty()) {
        // Only as large as the raw table, so the packed form can never be longer than what it
        // replaces.
        std::vector<uint8_t> packed(bytes.size());
        uint32_t length = static_cast<uint32_t>(packed.size());
        uint32_t needsChecksum = 0;
        const uint16_t list[] = {System_ZComp::kCodecZlib};
        if (!System_ZComp::Compress(packed.data(), &length, &needsChecksum, bytes.data(),
                                    static_cast<uint32_t>(bytes.size()), 1, list)) {
            return false;
        }
        packed.resize(length);
        bytes.swap(packed);
    }
    // Enciphering comes last: enciphered bytes would no longer compress, and a reader undoes the
    // two steps in reverse.
    KvtEncryptBlock(bytes.data(), bytes.size(), key);
    return true;
}

// Writes field by field in little-endian order, so the stored table depends neither on the
// struct's padding nor on the host. The reserved byte is always stored as zero.
std::vector<uint8_t> HashTableBytes(const KvtArchive& archive) {
    std::vector<uint8_t> bytes(archive.hashEntries.size() * kHashEntrySize);
    uint8_t* p = bytes.data();
    for (const KvtHashEntry& entry : archive.hashEntries) {
        StoreLittleEndian32(p, entry.nameHashA);
        StoreLittleEndian32(p + 4, entry.nameHashB);
        StoreLittleEndian16(p + 8, entry.locale);
        p[10] = entry.platform;
        p[11] = 0;
        StoreLittleEndian32(p + 12, entry.blockIndex);
        p += kHashEntrySize;
    }
    return bytes;
}

// Keeps only the low 32 bits of a position: 0x123456789 is stored as 0x23456789, and the 1 goes
// into the hi-block table. The sizes have no such second half, which is why WriteBlockTableWith
// refuses larger ones first.
std::vector<uint8_t> BlockTableBytes(const KvtArchive& archive) {
    std::vector<uint8_t> bytes(archive.blockEntries.size() * kBlockEntrySize);
    uint8_t* p = bytes.data();
    for (const KvtBlockEntry& entry : archive.blockEntries) {
        StoreLittleEndian32(p, static_cast<uint32_t>(entry.position));
        StoreLittleEndian32(p + 4, static_cast<uint32_t>(entry.storedSize));
        StoreLittleEndian32(p + 8, static_cast<uint32_t>(entry.fileSize));
        StoreLittleEndian32(p + 12, entry.flags);
        p += kBlockEntrySize;
    }
    return bytes;
}

bool AnyPositionAbove32Bits(const KvtArchive& archive) {
    return std::any_of(archive.blockEntries.begin(), archive.blockEntries.end(),
                       [](const KvtBlockEntry& e) { return e.position > kLow32; });
}

// A table's offset, stored size and MD5 in the kept header, cleared for no table.
void ClearTableFields(uint8_t* header, int offsetAt, int sizeAt, int md5At) {
    StoreLittleEndian64(header + offsetAt, 0);
    StoreLittleEndian64(header + sizeAt, 0);
    std::memset(header + md5At, 0, 16);
}

// The archive's size becomes the end of what was just written at its end.
void EndAt(KvtArchive& archive, uint64_t end) {
    // Each writer calls this, so the table written last decides the size. Tables must therefore be
    // written in the order they lie in the archive.
    StoreLittleEndian64(archive.header + 44, end);
    archive.end = archive.base + end;
}

// Nothing in the header changes until the table is on disk, so a failed write leaves the old
// fields standing. Works through place so that CreateEmptyArchive can lay out its tables without
// the allocator.
bool WriteHashTableWith(KvtArchive& archive, const Placer& place) {
    constexpr const char* kFailed = "*** WriteArchiveChanges: writing hash table failed\n";
    const size_t count = archive.hashEntries.size();
    // The count must be a power of two because slots are found by masking a hash with count - 1.
    if (count == 0 || count > kMaxTableEntries || (count & (count - 1)) != 0) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "WriteHashTable - %zu entries", count);
        return Fail(kFailed);
    }
    std::vector<uint8_t> stored = HashTableBytes(archive);
    if (!PackTable(stored, archive.compressedTables != 0, kHashTableKey)) return Fail(kFailed);
    // Space can be asked for only now, since compression decides the stored size. No room comes
    // back as ~0, which the kMaxPosition test below also catches.
    const uint64_t position = place(archive, stored.size());
    if (position > kMaxPosition || !WriteStored(archive, position, stored.data(), stored.size())) {
        return Fail(kFailed);
    }
    uint8_t* h = archive.header;
    // The digest covers the bytes as stored, compressed and enciphered, so it can be checked
    // before unpacking.
    Quillmar::Hash::ComputeMd5(h + 128, stored.data(), stored.size());
    // The position is split: the low 32 bits go here and bits 32 to 47 into the 16-bit field at
    // 40.
    StoreLittleEndian32(h + 16, static_cast<uint32_t>(position));
    StoreLittleEndian16(h + 40, static_cast<uint16_t>(position >> 32));
    StoreLittleEndian64(h + 68, stored.size());
    StoreLittleEndian32(h + 24, static_cast<uint32_t>(count));
    // A table of an earlier session may no longer be where its fields point.
    if (archive.het == nullptr) ClearTableFields(h, 60, 92, 176);
    if (archive.bet == nullptr) ClearTableFields(h, 52, 100, 160);
    EndAt(archive, position + stored.size());
    return true;
}

// Needs the hash table's offset in the header, so it runs after WriteHashTable. For version 0 the
// end of the table must fit 32 bits too, which is known only after placing: 32 bytes at 0xFFFFFFF0
// would end at 0x100000010 and are refused before a byte is written.
bool WriteBlockTableWith(KvtArchive& archive, const Placer& place) {
    constexpr const char* kFailed = "*** WriteArchiveChanges: writing block table failed\n";
    constexpr const char* k64Bit =
        "*** WriteBlockTable: archive is unable to support 64 bit offsets\n";
    const size_t count = archive.blockEntries.size();
    if (count == 0 || count > kMaxTableEntries) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "WriteBlockTable - %zu entries", count);
        return Fail(kFailed);
    }
    const uint16_t version = Version(archive);
    const auto refuse64Bit = [] {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                        "WriteBlockTable - version 0 keeps 32-bit positions only");
        return Fail(k64Bit);
    };
    // Put together from its two header fields, as WriteHashTableWith has just stored it.
    const uint64_t hashOffset = LoadLittleEndian32(archive.header + 16) |
                                uint64_t{LoadLittleEndian16(archive.header + 40)}
                                    << 32;
    if (version == 0 && (AnyPositionAbove32Bits(archive) || hashOffset > kLow32)) {
        return refuse64Bit();
    }
    // Checks all entries before anything is written, because BlockTableBytes would cut larger
    // values off without a word.
    for (const KvtBlockEntry& entry : archive.blockEntries) {
        if (entry.position > kMaxPosition || entry.storedSize > kLow32 || entry.fileSize > kLow32) {
            SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                            "WriteBlockTable - an entry does not fit the table");
            return Fail(kFailed);
        }
    }
    std::vector<uint8_t> stored = BlockTableBytes(archive);
    if (!PackTable(stored, archive.compressedTables != 0, kBlockTableKey)) return Fail(kFailed);
    const uint64_t position = place(archive, stored.size());
    if (position > kMaxPosition) return Fail(kFailed);
    // Version 0 derives its archive size from a 32-bit field.
    if (version == 0 && position + stored.size() > kLow32) return refuse64Bit();
    if (!WriteStored(archive, position, stored.data(), stored.size())) return Fail(kFailed);
    uint8_t* h = archive.header;
    Quillmar::Hash::ComputeMd5(h + 112, stored.data(), stored.size());
    StoreLittleEndian32(h + 20, static_cast<uint32_t>(position));
    StoreLittleEndian16(h + 42, static_cast<uint16_t>(position >> 32));
    StoreLittleEndian32(h + 28, static_cast<uint32_t>(count));
    StoreLittleEndian64(h + 76, stored.size());
    // WriteHiBlockTable sets these again when the table needs one.
    ClearTableFields(h, 32, 84, 144);
    EndAt(archive, position + stored.size());
    return true;
}

// Holds bits 32 to 47 of each block's position, in block table order. Relies on
// WriteBlockTableWith having refused positions over 48 bits, as it does not check them again.
bool WriteHiBlockTableWith(KvtArchive& archive, const Placer& place) {
    constexpr const char* kFailed = "*** WriteArchiveChanges: writing extended block table failed\n";
    if (Version(archive) == 0 || archive.blockEntries.empty()) return Fail(kFailed);
    // Two bytes per entry. Unlike the other tables this one is stored plain, neither compressed
    // nor enciphered.
    std::vector<uint8_t> stored(archive.blockEntries.size() * 2);
    for (size_t i = 0; i < archive.blockEntries.size(); ++i) {
        // Position 0x123456789 gives 1 here; a position below 4 GiB gives 0.
        StoreLittleEndian16(stored.data() + 2 * i,
                            static_cast<uint16_t>(archive.blockEntries[i].position >> 32));
    }
    const uint64_t position = place(archive, stored.size());
    if (position > kMaxPosition || !WriteStored(archive, position, stored.data(), stored.size())) {
        return Fail(kFailed);
    }
    uint8_t* h = archive.header;
    Quillmar::Hash::ComputeMd5(h + 144, stored.data(), stored.size());
    StoreLittleEndian64(h + 32, position);
    StoreLittleEndian64(h + 84, stored.size());
    EndAt(archive, position + stored.size());
    return true;
}

// Where an extended table's fields are in the header, and the line its failed write prints.
struct ExtTableKind {
    uint32_t magic;
    uint32_t key;
    // Byte offsets into the kept header of the table's position, stored size and MD5.
    int offsetAt, sizeAt, md5At;
    const char* writeFailed;
};

// Frames, packs and writes an extended table with its piece digests, and sets its fields; the
// stored size counts the framing, not the digests.
bool WriteExtTable(KvtArchive& archive, const std::vector<uint8_t>& data,
                   const ExtTableKind& kind) {
    // A copy, because PackTable works in place and the framing below still needs the raw size.
    std::vector<uint8_t> payload = data;
    if (!PackTable(payload, archive.compressedTables != 0, kind.key)) return Fail(kind.writeFailed);
    // The framing stays unpacked in front of the payload. It carries the raw size, which a reader
    // compares with the stored length to see whether the payload is compressed.
    std::vector<uint8_t> stored(kExtTableFramingSize);
    StoreLittleEndian32(stored.data(), kind.magic);
    StoreLittleEndian32(stored.data() + 4, kExtTableVersion);
    StoreLittleEndian32(stored.data() + 8, static_cast<uint32_t>(data.size()));
    stored.insert(stored.end(), payload.begin(), payload.end());
    // With a piece size of 16384, a stored table of 40000 bytes has pieces of 16384, 16384 and
    // 7232 bytes, so three digests or 48 bytes. Zero means that there are no digests.
    const uint32_t piece = LoadLittleEndian32(archive.header + 108);
    std::vector<uint8_t> digests;
    if (piece > 0) {
        for (size_t at = 0; at < stored.size(); at += piece) {
            uint8_t digest[16];
            Quillmar::Hash::ComputeMd5(digest, stored.data() + at,
                                       std::min<size_t>(piece, stored.size() - at));
            digests.insert(digests.end(), digest, digest + 16);
        }
    }
    // Table and digests are placed as one block, so that the digests always lie directly behind
    // the table.
    const uint64_t at = PlaceAtEnd(archive, stored.size() + digests.size());
    if (at > kMaxPosition || !WriteStored(archive, at, stored.data(), stored.size()) ||
        !WriteStored(archive, at + stored.size(), digests.data(), digests.size())) {
        return Fail(kind.writeFailed);
    }
    uint8_t* h = archive.header;
    Quillmar::Hash::ComputeMd5(h + kind.md5At, stored.data(), stored.size());
    StoreLittleEndian64(h + kind.offsetAt, at);
    StoreLittleEndian64(h + kind.sizeAt, stored.size());
    // The archive ends after the digests, although the size field above leaves them out. Ending at
    // the table would let the next one overwrite them.
    EndAt(archive, at + stored.size() + digests.size());
    return true;
}

// The hashes of one known name: a and b identify it in a hash entry, and slot says where probing
// for it starts.
struct NamedHashes {
    uint32_t a, b, slot;
};
// Leaves slot out of the comparison, so a search key can be made from a and b alone.
bool HashesLess(const NamedHashes& x, const NamedHashes& y) {
    return x.a != y.a ? x.a < y.a : x.b < y.b;
}

}  // namespace

// Moves the live entries into a table of newCount slots. An entry holds only the two identifying
// hashes and not the one that gives its slot, so each must be matched to a name from the listfile,
// which has to be loaded. The new table replaces the old one only at the end; on failure the
// archive keeps its entries and its header as they were.
bool RebuildHashTable(KvtArchive& archive, uint32_t newCount) {
    if (newCount == 0 || newCount > kMaxTableEntries || (newCount & (newCount - 1)) != 0) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                        "RebuildHashTable - %u entries is no table size", newCount);
        return false;
    }
    std::vector<NamedHashes> names;
    auto add = [&names](std::string_view name) {
        names.push_back({KvtHashName(name, kHashTypeNameA), KvtHashName(name, kHashTypeNameB),
                         KvtHashName(name, kHashTypeTableIndex)});
    };
    for (const KvtListfileEntry& entry : ListfileOf(archive).names) add(entry.name);
    // The special files are in the hash table too, but the listfile need not name them.
    for (const char* special : kCheckedSpecialNames) add(special);
    std::sort(names.begin(), names.end(), HashesLess);

    KvtHashEntry free;
    // All ones puts the block index at or above kHashEntryDeleted, which marks the slot as open to
    // the probe below.
    std::memset(&free, 0xFF, sizeof(free));
    std::vector<KvtHashEntry> table(newCount, free);
    const uint32_t mask = newCount - 1;
    for (const KvtHashEntry& entry : archive.hashEntries) {
        // Free and deleted slots are not carried over, so a rebuild also clears out deleted
        // entries.
        if (entry.blockIndex >= kHashEntryDeleted) continue;
        const auto found = std::lower_bound(names.begin(), names.end(),
                                            NamedHashes{entry.nameHashA, entry.nameHashB, 0},
                                            HashesLess);
        // lower_bound gives the first name not below the key, which may be a different one, so
        // both hashes are compared again.
        if (found == names.end() || found->a != entry.nameHashA || found->b != entry.nameHashB) {
            SetArchiveError(ZFILE_ERROR_FILE_INVALID,
                            "RebuildHashTable - block %u has no name in the listfile",
                            entry.blockIndex);
            return false;
        }
        // Probing is linear and wraps round: with 8 slots, an entry whose slot 7 is taken goes on
        // to slot 0.
        uint32_t slot = found->slot & mask;
        for (uint32_t tried = 0; table[slot].blockIndex < kHashEntryDeleted; ++tried) {
            // With 4 slots the mask is 3, so this is reached when the fourth slot tried is taken
            // as well. Without it a full table would keep the loop running for ever.
            if (tried == mask) {
                SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                                "RebuildHashTable - %u entries are too few", newCount);
                return false;
            }
            slot = (slot + 1) & mask;
        }
        table[slot] = entry;
        table[slot].reserved = 0;
    }
    archive.hashEntries.swap(table);
    StoreLittleEndian32(archive.header + 24, newCount);
    return true;
}

// Drops the HET and BET in memory and builds both again from the block table and the listfile's
// names. On any failure both are left null, so a caller never writes one without the other or one
// from before a change.
bool BuildExtendedTablesForWrite(KvtArchive& archive) {
    archive.het.reset();
    archive.bet.reset();
    if (Version(archive) < 2) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                        "BuildExtendedTablesForWrite - version %u has no extended tables",
                        Version(archive));
        return false;
    }
    // One line per name: "a/b" and "A\b" are one file to the HET, which would take a second
    // line as a duplicate and refuse the table.
    std::string text;
    std::unordered_set<uint64_t> seen;
    for (const KvtListfileEntry& entry : ListfileOf(archive).names) {
        // Special names have no block index of their own in the listfile, so they are left out of
        // the text.
        if (entry.blockIndex == kSpecialBlockIndex) continue;
        // The hash is the HET's own idea of equal names, so the first spelling stays and later
        // ones are skipped.
        if (!seen.insert(KvtNameHash64(entry.name)).second) continue;
        text.append(entry.name);
        text.push_back('\n');
    }
    if (!BuildBetFromBlockTable(archive, false) || !BuildHetFromListfile(archive, text, false)) {
        archive.het.reset();
        archive.bet.reset();
        SetArchiveError(ZFILE_ERROR_FILE_INVALID,
                        "BuildExtendedTablesForWrite - the listfile's names do not make a HET");
        return false;
    }
    return true;
}

bool WriteHashTable(KvtArchive& archive) {
    return WriteHashTableWith(archive, PlaceAtEnd);
}

bool WriteBlockTable(KvtArchive& archive) {
    return WriteBlockTableWith(archive, PlaceAtEnd);
}

// Asked after WriteBlockTable, since it reads the block table's offset and stored size from the
// header. Versions 1 and 2 need the hi-block table also when the block table itself ends beyond 32
// bits: offset 0xFFFFF000 and size 0x2000 end at 0x100001000. From version 3 on only the blocks'
// positions count.
bool NeedsHiBlockTable(const KvtArchive& archive) {
    if (AnyPositionAbove32Bits(archive)) return true;
    const uint16_t version = Version(archive);
    if (version == 0 || version >= 3) return false;
    const uint64_t blockOffset =
        LoadLittleEndian32(archive.header + 20) |
        uint64_t{LoadLittleEndian16(archive.header + 42)} << 32;
    return blockOffset + LoadLittleEndian64(archive.header + 76) > kLow32;
}

bool WriteHiBlockTable(KvtArchive& archive) {
    return WriteHiBlockTableWith(archive, PlaceAtEnd);
}

// Needs a HET in memory, for example from BuildExtendedTablesForWrite; without one it fails and
// writes nothing. The HET is enciphered with the classic hash table's key.
bool WriteHetTable(KvtArchive& archive) {
    std::vector<uint8_t> data;
    if (archive.het == nullptr || !SaveHashEntryTableToBuffer(*archive.het, data)) {
        return Fail("*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n");
    }
    return WriteExtTable(archive, data,
                         {kHetMagic, kHashTableKey, 60, 92, 176,
                          "*** WriteArchiveChangesNew: writing hash table failed\n"});
}

// The counterpart for the BET, under the block table's key. The archive's flags go along to
// SaveBlockTableToBuffer.
bool WriteBetTable(KvtArchive& archive) {
    std::vector<uint8_t> data;
    if (archive.bet == nullptr || !SaveBlockTableToBuffer(*archive.bet, archive.flags, data)) {
        return Fail("*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n");
    }
    return WriteExtTable(archive, data,
                         {kBetMagic, kBlockTableKey, 52, 100, 160,
                          "*** WriteArchiveChangesNew: writing block table failed\n"});
}

// Builds an archive that holds just an empty listfile. All arguments are checked before the file
// is created, so a bad call leaves nothing on disk, and a failure after that point deletes the
// file again.
bool CreateEmptyArchive(const char* path, uint32_t version, uint32_t sectorSize,
                        uint32_t pieceSize) {
    if (path == nullptr || *path == '\0') {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "CreateEmptyArchive - no path");
        return false;
    }
    if (version != 0 && version != 1 && version != 3) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                        "CreateEmptyArchive - version %u is not 0, 1 or 3", version);
        return false;
    }
    if (sectorSize < kSectorSizeBase || sectorSize > kMaxSectorSize ||
        (sectorSize & (sectorSize - 1)) != 0) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                        "CreateEmptyArchive - sector size %u is no power of two from 512",
                        sectorSize);
        return false;
    }
    if (pieceSize != 0 && version != 3) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                        "CreateEmptyArchive - MD5 pieces need version 3, not %u", version);
        return false;
    }
    // An existing file is refused, so the deletes further down can only hit the file this call
    // made.
    if (Quillmar::File::GetType(path) != Quillmar::File::kFileMissing) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "CreateEmptyArchive - \"%s\" exists",
                        path);
        return false;
    }
    System_Kelvat::HZFILERecord* file = nullptr;
    if (!System_Kelvat::CreateDiskFile(&file, path, 0)) {
        SetArchiveError(ZFILE_ERROR_OPEN_FAILED, "CreateEmptyArchive - cannot create \"%s\"",
                        path);
        return false;
    }
    KvtArchive* archive = NewKvtArchive(0);
    if (archive == nullptr) {
        // No archive owns the file yet, so it is closed by hand before it is deleted.
        System_Kelvat::CloseFileRecord(file);
        Quillmar::File::Delete(path);
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "CreateEmptyArchive - out of memory");
        return false;
    }
    // From here on the archive owns the file and closes it when it is deleted.
    archive->archiveFile = {file, &System_Kelvat::CloseFileRecord};
    archive->sectorSize = sectorSize;
    uint8_t* h = archive->header;
    StoreLittleEndian32(h, kArchiveMagic);
    StoreLittleEndian16(h + 12, static_cast<uint16_t>(version));
    // The extended table writer reads the piece size back from this field.
    StoreLittleEndian32(h + 108, pieceSize);
    const uint32_t headerSize = version == 0 ? kHeaderSizeV0
                                : version == 1 ? kHeaderSizeV1
                                               : kHeaderSizeV3;
    StoreLittleEndian32(h + 4, headerSize);

    // The listfile holds no bytes, so it takes no space: the tables follow the header.
    KvtBlockEntry listfile;
    // The position still has to be a sound one, so the empty file points just behind the header.
    listfile.position = headerSize;
    listfile.flags = kBlockExists | kBlockZComp;
    archive->blockEntries.push_back(listfile);
    KvtHashEntry free;
    std::memset(&free, 0xFF, sizeof(free));
    archive->hashEntries.assign(HashTableSizeFor(uint64_t{1}), free);
    const uint32_t mask = static_cast<uint32_t>(archive->hashEntries.size() - 1);
    // No probing is needed because every slot is still free. The last 0 is the block index, the
    // entry pushed above.
    archive->hashEntries[KvtHashName(kListfileName, kHashTypeTableIndex) & mask] = {
        KvtHashName(kListfileName, kHashTypeNameA), KvtHashName(kListfileName, kHashTypeNameB),
        0, 0, 0, 0};

    uint64_t next = headerSize;
    // Hands out space back to back, starting right behind the header: the hash table goes to
    // headerSize, and the block table to headerSize plus the hash table's stored size.
    const Placer bump = [&next](KvtArchive&, uint64_t size) {
        const uint64_t at = next;
        next += size;
        return at;
    };
    // The header goes out after both tables because they fill in its offsets, sizes and digests.
    // The first step that fails stops the rest.
    const bool written = WriteHashTableWith(*archive, bump) &&
                         WriteBlockTableWith(*archive, bump) && WriteArchiveHeader(*archive) &&
                         System_Kelvat::Flush(archive->archiveFile.get());
    // Closes the file in both outcomes, and before the delete below, which could fail on a file
    // still open.
    DeleteUnclaimedArchive(archive);
    if (!written) {
        Quillmar::File::Delete(path);
        SetArchiveError(ZFILE_ERROR_FILE_INVALID, "CreateEmptyArchive - writing \"%s\" failed",
                        path);
        return false;
    }
    return true;
}

}  // namespace Quillmar::Kelvat
