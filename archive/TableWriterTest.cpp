// Writing the tables back, rebuilding the hash table and new empty archives, checked through
// the library's own readers and the reference reader.
#include "archive/TableWriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/ApiTestSupport.h"
#include "archive/ArchiveHeader.h"
#include "archive/Enumerator.h"
#include "archive/Listfile.h"
#include "archive/WriterTestSupport.h"
#include "base/debug/Debug.h"
#include "base/file/File.h"
#include "base/hash/Md5.h"
#include "base/lock/CriticalSection.h"
#include "base/util/Endian.h"

namespace {

using namespace Quillmar::Kelvat;
using namespace archive_api_test;
using Quillmar::Util::LoadLittleEndian16;
using Quillmar::Util::LoadLittleEndian32;

// Stores the value low byte first, the order in which the header's 16-bit fields are read back
// with LoadLittleEndian16; the tests use it to set the version at header offset 12.
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// The low half comes first. The high half is widened to 64 bits before the shift, because shifting
// a 32-bit value by 32 is undefined in C++.
uint64_t Load64(const uint8_t* p) {
    return LoadLittleEndian32(p) | uint64_t{LoadLittleEndian32(p + 4)} << 32;
}

KvtHashEntry FreeHashEntry() {
    KvtHashEntry entry;
    // Filling every byte with 0xFF gives blockIndex the free mark, which is what the probe in
    // MemoryTables::Add stops at.
    std::memset(&entry, 0xFF, sizeof(entry));
    return entry;
}

// An archive object with no file: tables and listfile in memory only.
struct MemoryTables {
    // The tables are marked as loaded because the tests fill them by hand and there is no file to
    // load them from.
    MemoryTables() : archive(NewKvtArchive(1)) { archive->tablesLoaded = 1; }
    // The object owns its archive, which is why copying is deleted: two copies would each delete
    // the same one.
    ~MemoryTables() { DeleteUnclaimedArchive(archive); }
    MemoryTables(const MemoryTables&) = delete;
    MemoryTables& operator=(const MemoryTables&) = delete;

    // Places the name in the hash table (as a writer would, first free slot from its start)
    // and, with listed, in the listfile.
    void Add(const std::string& name, uint32_t blockIndex, bool listed = true,
             uint16_t locale = 0) {
        // Wrapping with a mask needs a power-of-two table: with 8 entries the mask is 7, and the
        // slot after 7 is 0. The table must be sized before the first call, since an empty one
        // would give a mask of all ones and a slot outside the vector. At least one slot must be
        // free, or the probe below never ends.
        const uint32_t mask = static_cast<uint32_t>(archive->hashEntries.size() - 1);
        uint32_t slot = KvtHashName(name, kHashTypeTableIndex) & mask;
        while (archive->hashEntries[slot].blockIndex != kHashEntryFree) slot = (slot + 1) & mask;
        // An entry keeps two hashes of the name and not the name itself. Its start slot for
        // another table size cannot be worked out from the entry, so RebuildHashTable depends on
        // the listfile for the names.
        archive->hashEntries[slot] = {KvtHashName(name, kHashTypeNameA),
                                      KvtHashName(name, kHashTypeNameB),
                                      locale,
                                      0,
                                      0,
                                      blockIndex};
        // With listed false the entry stands in the hash table while the listfile knows nothing of
        // it, the state wanted for the special names and for the refusal test.
        if (listed) AddListfileName(ListfileOf(*archive), name, blockIndex);
    }

    KvtArchive* archive;
};

// ---- Rebuilding the hash table ----

TEST(RebuildHashTable, EveryNamedEntryMovesToTheNewSizeAndDeletedOnesGo) {
    MemoryTables tables;
    // Eight slots are just enough: four names, one second locale and two special names use seven,
    // and the deleted entry takes the last. The table to be rebuilt therefore has no free slot at
    // all.
    tables.archive->hashEntries.assign(8, FreeHashEntry());
    const std::vector<std::string> names = {"base.dat", "Data\\A.txt", "Data\\Sub\\B.txt",
                                            "setup.db"};
    for (uint32_t i = 0; i < names.size(); ++i) tables.Add(names[i], i);
    // The same name in a second locale, the special names the listfile never lists, and a
    // deleted entry that must not survive.
    tables.Add("setup.db", 4, false, 0x407);
    tables.Add(kListfileName, 5, false);
    tables.Add(kAttributesName, 6, false);
    // Takes the one slot still free. No Add may follow, because its probe would find no free slot
    // to stop at.
    for (KvtHashEntry& entry : tables.archive->hashEntries) {
        if (entry.blockIndex == kHashEntryFree) {
            entry = {1, 2, 0, 0, 0, kHashEntryDeleted};
            break;
        }
    }

    // Each round rebuilds the result of the one before, so the table goes from 8 to 16, back to 8
    // and then to 32. The second round shows that shrinking works while the seven entries still
    // fit.
    for (uint32_t count : {16u, 8u, 32u}) {
        SCOPED_TRACE(count);
        ASSERT_TRUE(RebuildHashTable(*tables.archive, count));
        KvtArchive& archive = *tables.archive;
        ASSERT_EQ(archive.hashEntries.size(), count);
        // Header offset 24 holds the number of hash entries. It has to change together with the
        // vector, since a reader takes the table's size from the header.
        EXPECT_EQ(LoadLittleEndian32(archive.header + 24), count);
        size_t used = 0, deleted = 0;
        for (const KvtHashEntry& entry : archive.hashEntries) {
            // The free and deleted marks are the highest block indexes, so whatever lies below the
            // deleted mark is an entry in use.
            used += entry.blockIndex < kHashEntryDeleted;
            deleted += entry.blockIndex == kHashEntryDeleted;
        }
        EXPECT_EQ(used, 7u);
        EXPECT_EQ(deleted, 0u);
        for (uint32_t i = 0; i < names.size(); ++i) {
            // The archive's locale is 0 here, so "setup.db" must give block 3, its neutral entry,
            // and not block 4, which belongs to locale 0x407.
            const int32_t slot = FindHashEntry(archive, names[i], false);
            ASSERT_GE(slot, 0) << names[i];
            EXPECT_EQ(archive.hashEntries[slot].blockIndex, i) << names[i];
        }
        // The lookup chooses among entries of one name by the archive's locale. It is put back to
        // 0 straight away because the next round again expects the neutral "setup.db" first.
        archive.locale = 0x407;
        const int32_t german = FindHashEntry(archive, "setup.db", false);
        archive.locale = 0;
        ASSERT_GE(german, 0);
        EXPECT_EQ(archive.hashEntries[german].blockIndex, 4u);
        EXPECT_EQ(archive.hashEntries[german].locale, 0x407);
        const int32_t listfile = FindHashEntry(archive, kListfileName, false);
        ASSERT_GE(listfile, 0);
        EXPECT_EQ(archive.hashEntries[listfile].blockIndex, 5u);
    }
}

TEST(RebuildHashTable, RefusesAndKeepsTheOldTable) {
    // Each case breaks one rule and keeps the others. Five entries would fit in 8 or 12 slots, so
    // those two cases cannot fail for lack of room, while 4 is a valid power of two that is simply
    // too small.
    struct Case {
        const char* what;
        uint32_t count;
        bool unlisted;  // one entry's name is missing from the listfile
    } cases[] = {
        {"an entry the listfile does not name", 8, true},
        {"five entries in four slots", 4, false},
        {"no entries", 0, false},
        {"not a power of two", 12, false},
        {"past the readers' limit", kMaxTableEntries * 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryTables tables;
        tables.archive->hashEntries.assign(8, FreeHashEntry());
        for (uint32_t i = 0; i < 5; ++i) {
            // In the unlisted case "file3" goes into the hash table but not into the listfile, so
            // one used entry cannot be matched to a name.
            tables.Add("file" + std::to_string(i), i, !(c.unlisted && i == 3));
        }
        const std::vector<KvtHashEntry> before = tables.archive->hashEntries;
        // Cleared first, so that a value found afterwards must come from this call and not from an
        // earlier one.
        ZFileLastError = 0;
        EXPECT_FALSE(RebuildHashTable(*tables.archive, c.count));
        EXPECT_NE(ZFileLastError.load(), 0u);
        // The sizes must agree before the bytes are compared, as memcmp reads the old table's
        // length from both.
        ASSERT_EQ(tables.archive->hashEntries.size(), before.size());
        EXPECT_EQ(std::memcmp(tables.archive->hashEntries.data(), before.data(),
                              before.size() * sizeof(KvtHashEntry)),
                  0);
    }
}

// ---- The extended tables for writing ----

TEST(BuildExtendedTablesForWrite, HetAndBetFindWhatTheRebuiltHashTableFinds) {
    MemoryTables tables;
    tables.archive->hashEntries.assign(8, FreeHashEntry());
    // The extended tables are built for version 2 and later, so the in-memory header is given
    // version 3 before the builder is called.
    Put16(tables.archive->header + 12, 3);
    const std::vector<std::string> names = {"Data/A.txt", "Data\\Sub\\B.txt", "setup.db"};
    for (uint32_t i = 0; i < names.size(); ++i) {
        tables.Add(names[i], i);
        KvtBlockEntry entry;
        // The entries differ in each field, with positions 0x1000, 0x2000 and 0x3000 and sizes 10,
        // 11 and 12, and the second alone has the extra flag. An entry returned for the wrong
        // index would thus show.
        entry.position = 0x1000 * (i + 1);
        entry.storedSize = entry.fileSize = 10 + i;
        entry.flags = kBlockExists | (i == 1 ? uint32_t{kBlockZComp} : 0u);
        tables.archive->blockEntries.push_back(entry);
    }
    tables.Add(kListfileName, 3, false);
    // The listfile's hash entry points at block 3, so a fourth block entry must exist. Its
    // contents do not matter here, and a copy of the first will do.
    tables.archive->blockEntries.push_back(tables.archive->blockEntries[0]);
    // The same file listed again with the other separator and case: one file to the HET.
    AddListfileName(ListfileOf(*tables.archive), "data\\a.TXT", 0);

    ASSERT_TRUE(BuildExtendedTablesForWrite(*tables.archive)) << NewestMessage();
    KvtArchive& archive = *tables.archive;
    ASSERT_NE(archive.het, nullptr);
    ASSERT_NE(archive.bet, nullptr);
    EXPECT_EQ(archive.bet->entryCount, 4u);
    for (const std::string& name : names) {
        const int32_t slot = FindHashEntry(archive, name, true);
        ASSERT_GE(slot, 0) << name;
        // FindHetEntry gives a block index while FindHashEntry gives a slot, so the slot's
        // blockIndex is what the two lookups can be compared by.
        EXPECT_EQ(FindHetEntry(KvtNameHash64(name), *archive.het, *archive.bet),
                  static_cast<int32_t>(archive.hashEntries[slot].blockIndex))
            << name;
    }
    EXPECT_EQ(FindHetEntry(KvtNameHash64(kListfileName), *archive.het, *archive.bet), 3);
    KvtBlockEntry entry;
    ASSERT_TRUE(GetBlockEntry(archive, 1, &entry));
    EXPECT_EQ(entry.flags, kBlockExists | kBlockZComp);

    // A listed name that the hash table lacks leaves no extended tables.
    AddListfileName(ListfileOf(archive), "not-stored.txt", 2);
    EXPECT_FALSE(BuildExtendedTablesForWrite(archive));
    // The successful build above left both tables in the archive, so null pointers here show that
    // a failed build also drops the earlier tables instead of leaving them out of step with the
    // listfile.
    EXPECT_EQ(archive.het, nullptr);
    EXPECT_EQ(archive.bet, nullptr);
    // Version 1 has none.
    Put16(archive.header + 12, 1);
    EXPECT_FALSE(BuildExtendedTablesForWrite(archive));
    EXPECT_EQ(archive.bet, nullptr);
}

// ---- Writing the tables back ----

using writer_test::Md5Hex;

// The "name" and "md5" values of the reference reader's listing lines.
std::vector<std::pair<std::string, std::string>> NamesAndDigests(const std::string& listing) {
    // Searches for the key with its quotes and colon from the start of the line, then copies up to
    // the closing quote. A backslash is dropped and the character after it taken as it is, so
    // Data\\A.txt in the listing becomes Data\A.txt. Each line must carry the key, because the
    // search does not stop at the line's end.
    auto value = [&listing](size_t line, const char* key) {
        const std::string field = std::string("\"") + key + "\": \"";
        size_t at = listing.find(field, line);
        std::string out;
        for (at += field.size(); at < listing.size() && listing[at] != '"'; ++at) {
            if (listing[at] == '\\') ++at;
            out += listing[at];
        }
        return out;
    };
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t line = 0; line < listing.size();) {
        files.emplace_back(value(line, "name"), value(line, "md5"));
        const size_t end = listing.find('\n', line);
        // A last line without a newline ends the loop by moving to the listing's end; an empty
        // listing gives an empty result.
        line = end == std::string::npos ? listing.size() : end + 1;
    }
    return files;
}

// What a header says of where the tables lie, with the fields older versions derive.
struct Placement {
    uint64_t hashAt, hashStored, blockAt, blockStored, hiAt, hiSize, hetAt, hetSize, betAt,
        betSize, archiveSize;
    uint32_t hashCount, piece;
    explicit Placement(const Bytes& file) {
        uint8_t h[kHeaderCopySize] = {};
        // The buffer starts as zeros and takes no more than the file holds, so a file shorter than
        // the full header copy leaves the remaining fields zero.
        std::memcpy(h, file.data(), std::min(file.size(), sizeof h));
        NormaliseArchiveHeader(h);
        // Table positions have 48 bits, split into the low 32 at one offset and the high 16 at
        // another. A low part of 0x1230 with a high part of 5 gives 0x500001230.
        hashAt = LoadLittleEndian32(h + 16) | uint64_t{LoadLittleEndian16(h + 40)} << 32;
        blockAt = LoadLittleEndian32(h + 20) | uint64_t{LoadLittleEndian16(h + 42)} << 32;
        hashCount = LoadLittleEndian32(h + 24);
        hiAt = Load64(h + 32);
        archiveSize = Load64(h + 44);
        betAt = Load64(h + 52);
        hetAt = Load64(h + 60);
        hashStored = Load64(h + 68);
        blockStored = Load64(h + 76);
        hiSize = Load64(h + 84);
        hetSize = Load64(h + 92);
        betSize = Load64(h + 100);
        piece = LoadLittleEndian32(h + 108);
    }
};

// The length of a table together with its digests, 16 bytes for each piece begun. For 1000 bytes
// in pieces of 512 the division rounds up to 2, giving 1032. A piece size of 0 means no digests
// and must be caught before the division.
uint64_t WithDigests(uint64_t size, uint32_t piece) {
    return piece == 0 ? size : size + 16 * ((size + piece - 1) / piece);
}

class TableWriteTest : public ReferenceArchiveTest {
protected:
    // VASTMOOR_SOURCE_DIR must be set in the environment, since the path is built directly from
    // what getenv returns.
    std::string Tool() const {
        return (std::filesystem::path(std::getenv("VASTMOOR_SOURCE_DIR")) /
                "tools/kvt_reference.py")
            .string();
    }
    std::string Listing(const std::filesystem::path& path, bool extended) {
        // The -B option keeps Python from writing bytecode files next to the script in the source
        // tree.
        std::vector<std::string> args{"/usr/bin/python3", "-B", Tool(), "list", path.string()};
        if (extended) args.push_back("--extended");
        const std::optional<std::string> out = vemo::log::test::RunProgram(args);
        EXPECT_TRUE(out.has_value()) << "the reference reader refuses " << path;
        // A refused archive is recorded as a failure above and yields an empty listing, so the
        // caller carries on and its own comparisons fail too.
        return out.value_or("");
    }

    // Opens the archive for writing and writes its tables again as the writer does when the
    // changes of a session are written: the hash table rebuilt, for version 2 and later the HET
    // and BET, then the hash, block and (when needed) hi-block tables at the end, the header,
    // the file cut to the new end. edit runs first, on the loaded tables and listfile. Without
    // extended, no HET or BET is written, as for an archive whose listfile is empty.
    bool RewriteTables(const std::filesystem::path& path,
                       const std::function<void(KvtArchive&)>& edit = {}, bool extended = true) {
        ZFileArchiveHandle handle = 0;
        if (!ZFileOpenArchive(&handle, path.c_str(), 1,
                              kArchiveForWriting | kArchiveReadTablesAtOpen)) {
            ADD_FAILURE() << "open for writing: " << NewestMessage();
            return false;
        }
        ScopedArchive scoped(handle);
        KvtArchive* archive = GetArchivePtr(handle, true);
        if (archive == nullptr) return false;
        bool written = false;
        {
            // The lock is held over the whole sequence, as every step changes the shared archive
            // object. The inner block ends it before ReleaseArchive gives that object back.
            Quillmar::Lock::CriticalSectionLock guard(archive->lock);
            // The listfile must be held before edit runs, because edit may add names to it, and
            // until the tables are built, because both the hash table and the HET take their names
            // from it.
            EXPECT_TRUE(AcquireListfile(*archive));
            if (edit) edit(*archive);
            const uint16_t version = LoadLittleEndian16(archive->header + 12);
            // The size is worked out after edit, so that entries added there are counted.
            written = RebuildHashTable(*archive, HashTableSizeFor(*archive));
            if (written && version >= 2 && extended) {
                // These come before the classic tables because each writer appends at the
                // archive's end, and the hash, block and hi-block tables have to stay adjacent for
                // their lengths to be derived from their offsets.
                written = BuildExtendedTablesForWrite(*archive) && WriteHetTable(*archive) &&
                          WriteBetTable(*archive);
            }
            // The chain stops at the first failure, so no header is written for tables that did
            // not all succeed. The header follows the tables because each writer sets its own
            // fields in it, and the cut comes last, removing what the longer old file left behind
            // the new end.
            written = written && WriteHashTable(*archive) && WriteBlockTable(*archive) &&
                      (!NeedsHiBlockTable(*archive) || WriteHiBlockTable(*archive)) &&
                      WriteArchiveHeader(*archive) &&
                      System_Kelvat::SetSize(archive->archiveFile.get(),
                                             archive->end - archive->base) &&
                      System_Kelvat::Flush(archive->archiveFile.get());
            ReleaseListfile(*archive);
        }
        EXPECT_TRUE(ReleaseArchive(archive));
        return written;
    }
};

// Forty small files and three larger ones: the hash table has room to compress.
std::string RoundTripFiles() {
    // The names are escaped twice, for C++ and for JSON: four backslashes here are two in the
    // layout and one in the stored name.
    std::string files = "{\"name\": \"Data\\\\Big.bin\", \"random\": 7, \"size\": 20000, "
                        "\"codecs\": [2]}, "
                        "{\"name\": \"Data\\\\Sub\\\\Text.txt\", \"pattern\": \"line \", "
                        "\"size\": 9000, \"codecs\": [2]}, "
                        "{\"name\": \"plain.dat\", \"random\": 3, \"size\": 3000}";
    for (int i = 0; i < 40; ++i) {
        files += ", {\"name\": \"small\\\\f" + std::to_string(i) + ".txt\", \"data\": \"file " +
                 std::to_string(i) + "\"}";
    }
    return files;
}

TEST_F(TableWriteTest, RewrittenTablesReadAsBeforeByTheLibraryAndTheReferenceReader) {
    struct Case {
        const char* what;
        int version;
        bool compressedSource;  // the mark the writer finds set
        uint32_t piece;
    } cases[] = {
        {"v0", 0, false, 0},
        {"v1 plain", 1, false, 0},
        {"v1 compressed", 1, true, 0},
        {"v3 plain, no pieces", 3, false, 0},
        {"v3 compressed, 64 KiB pieces", 3, true, 65536},
        {"v3 plain, 512-byte pieces", 3, false, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string layout = "{\"version\": " + std::to_string(c.version) +
                             ", \"sector_size\": 4096, \"attributes\": true";
        if (c.version == 3) layout += ", \"extended\": true, \"md5_piece\": " + std::to_string(c.piece);
        if (c.compressedSource) layout += ", \"compress_tables\": true, \"compress_hash_table\": true";
        layout += ", \"files\": [" + RoundTripFiles() + "]}";
        const std::filesystem::path path = Layout(layout);
        // This listing is the yardstick for the whole case: the rewritten archive must give the
        // same text and, through the library, contents with the same digests.
        const std::string before = Listing(path, false);
        ASSERT_EQ(NamesAndDigests(before).size(), 43u + 1u) << before;
        const Bytes old = ReadBytes(path);

        ASSERT_TRUE(RewriteTables(path)) << NewestMessage();

        const Bytes file = ReadBytes(path);
        const Placement at(file);
        // The stored files in front of the tables stay as they were.
        const uint64_t headerSize = c.version == 0 ? 32 : c.version == 1 ? 44 : 208;
        // The first table marks the end of the stored files: the HET on version 3, and the hash
        // table on versions 0 and 1, which have no extended tables.
        const uint64_t dataEnd = c.version == 3 ? at.hetAt : at.hashAt;
        // Checked against both files before the comparison, which would otherwise run past the end
        // of the shorter one.
        ASSERT_LE(dataEnd, std::min(file.size(), old.size()));
        EXPECT_TRUE(std::equal(file.begin() + headerSize, file.begin() + dataEnd,
                               old.begin() + headerSize));
        // Classic tables one after the other at the end; the size covers them all.
        EXPECT_EQ(at.hashAt + at.hashStored, at.blockAt);
        // The 45 blocks do not fit in 32 slots, so the next power of two is taken.
        EXPECT_EQ(at.hashCount, 64u);
        // An uncompressed table is 64 entries of 16 bytes, or 1024 bytes; anything shorter must
        // have been compressed.
        EXPECT_EQ(at.hashStored < 64u * 16, c.compressedSource) << "compressed as the mark says";
        if (c.version == 3) {
            EXPECT_EQ(at.blockAt + at.blockStored, at.archiveSize);
            EXPECT_EQ(at.blockStored < 45u * 16, c.compressedSource);
            // The framing gives the length of the data before compression, at offset 8. A stored
            // size below framing plus that length therefore means that the table was compressed.
            const uint32_t hetData = LoadLittleEndian32(file.data() + at.hetAt + 8);
            EXPECT_EQ(at.hetSize < kExtTableFramingSize + hetData, c.compressedSource);
            EXPECT_EQ(at.hetAt + WithDigests(at.hetSize, at.piece), at.betAt);
            EXPECT_EQ(at.betAt + WithDigests(at.betSize, at.piece), at.hashAt);
            if (at.piece > 0) {
                // Each piece's digest follows the table.
                const uint8_t* het = file.data() + at.hetAt;
                // The last piece may be short. A table of 1300 bytes in pieces of 512 has pieces
                // at 0, 512 and 1024, the last of 276 bytes, with their digests 0, 16 and 32 bytes
                // past the table's end.
                for (uint64_t piece = 0; piece * at.piece < at.hetSize; ++piece) {
                    uint8_t digest[16];
                    Quillmar::Hash::ComputeMd5(digest, het + piece * at.piece,
                                               std::min<uint64_t>(at.piece, at.hetSize - piece * at.piece));
                    EXPECT_EQ(std::memcmp(digest, het + at.hetSize + 16 * piece, 16), 0) << piece;
                }
            }
        }
        EXPECT_EQ(file.size(), at.archiveSize);
        EXPECT_EQ(LoadLittleEndian32(file.data() + 8), static_cast<uint32_t>(file.size()));

        EXPECT_EQ(Listing(path, false), before) << "the reference reader's classic view";
        if (c.version == 3) {
            EXPECT_EQ(Listing(path, true), before) << "through HET and BET";
        }
        // Opened once without and once with the extended tables, so that the classic tables and
        // the HET and BET are each used to find the files.
        for (uint32_t flags : {0x800u, 0x800u | kArchiveExtendedTables}) {
            SCOPED_TRACE(flags);
            ZFileArchiveHandle handle = 0;
            ASSERT_TRUE(ZFileOpenArchive(&handle, path.c_str(), 1, flags)) << NewestMessage();
            ScopedArchive archive(handle);
            if (c.version == 3 && (flags & kArchiveExtendedTables)) {
                KvtArchive* object = GetArchivePtr(handle, false);
                ASSERT_NE(object, nullptr);
                // With no classic hash table in memory, the reads below can only succeed through
                // the HET.
                EXPECT_TRUE(object->hashEntries.empty()) << "read through the written HET";
                EXPECT_NE(object->het, nullptr);
            }
            for (const auto& [name, md5] : NamesAndDigests(before)) {
                const std::optional<std::string> content = ReadWhole(handle, name);
                ASSERT_TRUE(content.has_value()) << name;
                EXPECT_EQ(Md5Hex(*content), md5) << name;
            }
        }
    }
}

// Tables of the earlier session that this one does not write again are no longer in the header:
// a reader following them would take whatever now lies there for a table.
TEST_F(TableWriteTest, TablesNotWrittenAgainLeaveTheHeader) {
    // The string closes the JSON object as well as the file list, so each layout below only opens
    // the object and puts its own settings in front.
    const std::string files =
        "\"files\": [{\"name\": \"a.txt\", \"data\": \"alpha\"}, "
        "{\"name\": \"b.txt\", \"pattern\": \"b\", \"size\": 5000, \"codecs\": [2]}]}";
    struct Case {
        const char* what;
        std::string layout;
    } cases[] = {
        {"a hi-block table", "{\"version\": 1, \"hi_block\": true, " + files},
        {"HET and BET", "{\"version\": 3, \"extended\": true, \"md5_piece\": 4096, " + files},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path path = Layout(c.layout);
        const std::string before = Listing(path, false);
        {
            const Placement old(ReadBytes(path));
            // Each source has some of the three tables but not all, so the sum is tested: it is
            // zero only when none is there, and then the test would prove nothing.
            ASSERT_NE(old.hiAt + old.hetAt + old.betAt, 0u) << "the source has the table";
        }
        // Passing false skips the HET and BET. The hi-block table is left out by
        // NeedsHiBlockTable, since the positions in this small archive fit in 32 bits.
        ASSERT_TRUE(RewriteTables(path, {}, false)) << NewestMessage();
        const Bytes file = ReadBytes(path);
        const Placement at(file);
        EXPECT_EQ(at.hiAt, 0u);
        EXPECT_EQ(at.hiSize, 0u);
        EXPECT_EQ(at.hetAt | at.hetSize | at.betAt | at.betSize, 0u);
        EXPECT_EQ(file.size(), at.archiveSize);
        EXPECT_EQ(Listing(path, false), before);
        ZFileArchiveHandle handle = 0;
        // The extended tables are asked for although the header no longer names them; the open
        // must still succeed and find the files through the classic tables.
        ASSERT_TRUE(ZFileOpenArchive(&handle, path.c_str(), 1, 0x800 | kArchiveExtendedTables))
            << NewestMessage();
        ScopedArchive archive(handle);
        EXPECT_EQ(ReadWhole(handle, "a.txt"), std::optional<std::string>("alpha"));
        EXPECT_EQ(ReadWhole(handle, "b.txt"), std::optional<std::string>(std::string(5000, 'b')));
    }
}

// A block entry past 4 GiB: its bits 32 to 47 go into a hi-block table on version 1 and the
// write is refused on version 0. The archive file is sparse, so the tables lie past 4 GiB too.
TEST_F(TableWriteTest, PositionsPast4GiBNeedTheHiBlockTable) {
    // The version 1 file grows past 20 GiB, almost all of it a hole. On a volume without sparse
    // files that space would really be taken up.
    if (!Quillmar::File::VolumeSupportsSparse(Folder().c_str())) {
        GTEST_SKIP() << "the test folder's volume has no sparse files";
    }
    // Five times 4 GiB plus 0x1230: the block table can hold only the low part, 0x1230, and the
    // hi-block table must supply the 5.
    constexpr uint64_t kFar = (uint64_t{5} << 32) + 0x1230;
    // Adds an entry for which no file data is written, as only its position matters. It runs as
    // the edit step of RewriteTables, before the rebuild, so it must list the name too, or the
    // rebuild would refuse the entry.
    const auto addFar = [](KvtArchive& archive) {
        KvtBlockEntry far;
        far.position = kFar;
        far.storedSize = 16;
        far.fileSize = 16;
        far.flags = kBlockExists;
        // Taken before the push, when the size is the index that the new entry is about to get.
        const uint32_t index = static_cast<uint32_t>(archive.blockEntries.size());
        archive.blockEntries.push_back(far);
        const uint32_t mask = static_cast<uint32_t>(archive.hashEntries.size() - 1);
        uint32_t slot = KvtHashName("far.bin", kHashTypeTableIndex) & mask;
        while (archive.hashEntries[slot].blockIndex != kHashEntryFree) slot = (slot + 1) & mask;
        archive.hashEntries[slot] = {KvtHashName("far.bin", kHashTypeNameA),
                                     KvtHashName("far.bin", kHashTypeNameB), 0, 0, 0, index};
        AddListfileName(ListfileOf(archive), "far.bin", index);
    };
    const std::string files =
        "\"files\": [{\"name\": \"near.txt\", \"data\": \"near\"}]}";

    {
        SCOPED_TRACE("version 1");
        const std::filesystem::path path = Layout("{\"version\": 1, " + files);
        ASSERT_TRUE(RewriteTables(path, addFar)) << NewestMessage();
        // Reads just the header bytes, because loading the whole file as the other tests do would
        // bring more than 20 GiB into memory.
        const Bytes header = [&] {
            Bytes bytes(kHeaderCopySize);
            std::ifstream in(path, std::ios::binary);
            in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            return bytes;
        }();
        const Placement at(header);
        EXPECT_GT(at.hashAt, kFar) << "the tables follow the far entry";
        EXPECT_EQ(at.hashAt + at.hashStored, at.blockAt);
        // Three block entries of 16 bytes, stored uncompressed, put the hi-block table 48 bytes
        // after the block table.
        EXPECT_EQ(at.blockAt + 3 * 16, at.hiAt);
        // The hi-block table has two bytes for each of the three entries, so the file ends six
        // bytes after its start.
        EXPECT_EQ(std::filesystem::file_size(path), at.hiAt + 3 * 2);

        ZFileArchiveHandle handle = 0;
        ASSERT_TRUE(ZFileOpenArchive(&handle, path.c_str(), 1, 0x800)) << NewestMessage();
        ScopedArchive archive(handle);
        EXPECT_EQ(ReadWhole(handle, "near.txt"), std::optional<std::string>("near"));
        KvtArchive* object = GetArchivePtr(handle, false);
        ASSERT_NE(object, nullptr);
        const std::optional<uint32_t> index = FindBlockIndex(*object, "far.bin");
        ASSERT_TRUE(index.has_value());
        KvtBlockEntry entry;
        ASSERT_TRUE(GetBlockEntry(*object, *index, &entry));
        // The full value comes back only if the low half from the block table and the high half
        // from the hi-block table were both written and joined again.
        EXPECT_EQ(entry.position, kFar);
    }
    {
        SCOPED_TRACE("version 0");
        const std::filesystem::path path = Layout("{\"version\": 0, " + files);
        // Capturing starts before the rewrite because the message goes to standard error, and ends
        // before the checks so that their own output is not swallowed.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(RewriteTables(path, addFar));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("*** WriteBlockTable: archive is unable to support 64 bit offsets\n"),
                  std::string::npos)
            << err;
    }
}

// ---- New empty archives ----

class CreateEmptyArchiveTest : public ReferenceArchiveTest {};

TEST_F(CreateEmptyArchiveTest, OpensWithAnEmptyListfileAndNoFiles) {
    struct Case {
        uint32_t version, sectorSize, pieceSize;
    } cases[] = {
        {0, 512, 0}, {1, 4096, 0}, {3, 4096, 0}, {3, 16384, 65536}, {3, 1u << 20, 512},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + " sector " +
                     std::to_string(c.sectorSize) + " piece " + std::to_string(c.pieceSize));
        // Every case needs a path of its own, since CreateEmptyArchive refuses a file that exists.
        const std::filesystem::path path = Folder() / ("empty-" + std::to_string(++made));
        ASSERT_TRUE(CreateEmptyArchive(path.c_str(), c.version, c.sectorSize, c.pieceSize))
            << NewestMessage();

        const Bytes bytes = ReadBytes(path);
        const uint32_t headerSize = c.version == 0 ? 32 : c.version == 1 ? 44 : 208;
        ASSERT_GE(bytes.size(), headerSize);
        EXPECT_EQ(LoadLittleEndian32(bytes.data() + 4), headerSize);
        EXPECT_EQ(LoadLittleEndian16(bytes.data() + 12), c.version);
        // The header stores the sector size as a shift of 512: 3 for 4096, and 11 for 1 MiB.
        EXPECT_EQ(512u << LoadLittleEndian16(bytes.data() + 14), c.sectorSize);
        // The tables follow the header at once and end the file: four hash slots, one block.
        EXPECT_EQ(LoadLittleEndian32(bytes.data() + 16), headerSize);
        // Four hash slots of 16 bytes take 64 bytes, so on version 1 the hash table starts at 44
        // and the block table at 108.
        EXPECT_EQ(LoadLittleEndian32(bytes.data() + 20), headerSize + 64);
        EXPECT_EQ(LoadLittleEndian32(bytes.data() + 24), 4u);
        EXPECT_EQ(LoadLittleEndian32(bytes.data() + 28), 1u);
        // One block entry of 16 bytes ends the file: 112 bytes for version 0, 124 for version 1
        // and 288 for version 3. The listfile is empty and takes no room between header and
        // tables.
        EXPECT_EQ(bytes.size(), headerSize + 64 + 16u);
        EXPECT_EQ(LoadLittleEndian32(bytes.data() + 8), bytes.size());
        if (c.version == 3) {
            EXPECT_EQ(Load64(bytes.data() + 44), bytes.size());
            EXPECT_EQ(LoadLittleEndian32(bytes.data() + 108), c.pieceSize);
        }

        for (uint32_t flags : {0x800u, 0x800u | kArchiveExtendedTables}) {
            SCOPED_TRACE(flags);
            ZFileArchiveHandle handle = 0;
            ASSERT_TRUE(ZFileOpenArchive(&handle, path.c_str(), 1, flags)) << NewestMessage();
            ScopedArchive archive(handle);
            // An optional holding an empty string differs from an empty optional: the listfile
            // must exist and be readable, with no content.
            EXPECT_EQ(ReadWhole(handle, kListfileName), std::optional<std::string>(""));
            Enumerator* enumerator = nullptr;
            ASSERT_TRUE(ZFileOpenArchiveEnumerator(handle, "", kEnumRecurse | kEnumFiles |
                                                                   kEnumFolders | kEnumMarkers,
                                                   &enumerator));
            char name[260];
            // The very first call must report the end, so the listfile itself is not enumerated
            // either.
            EXPECT_EQ(enumerator->Next(name, sizeof name), kEnumEnd) << "complete and empty";
            ZFileCloseArchiveEnumerator(enumerator);
        }

        const std::optional<Bytes> listfile = tool_.Read(path, kListfileName);
        ASSERT_TRUE(listfile.has_value()) << "the reference reader refuses the archive";
        EXPECT_TRUE(listfile->empty());
        EXPECT_TRUE(ReferenceNames(path).empty());
    }
}

TEST_F(CreateEmptyArchiveTest, RefusesBadArgumentsAndExistingFiles) {
    const std::filesystem::path existing = Folder() / "existing";
    WriteBytes(existing, Bytes{'k', 'e', 'e', 'p'});
    const std::filesystem::path fresh = Folder() / "fresh";
    // Each case has one bad argument and is valid otherwise, so the refusal can be put down to
    // that argument.
    struct Case {
        const char* what;
        const char* path;
        uint32_t version, sectorSize, pieceSize;
    } cases[] = {
        {"no path", nullptr, 1, 4096, 0},
        {"an empty path", "", 1, 4096, 0},
        {"version 2", fresh.c_str(), 2, 4096, 0},
        {"version 4", fresh.c_str(), 4, 4096, 0},
        {"sector size 0", fresh.c_str(), 1, 0, 0},
        {"sector size 256", fresh.c_str(), 1, 256, 0},
        {"sector size 3000", fresh.c_str(), 1, 3000, 0},
        {"pieces on version 1", fresh.c_str(), 1, 4096, 65536},
        {"an existing file", existing.c_str(), 1, 4096, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZFileLastError = 0;
        EXPECT_FALSE(CreateEmptyArchive(c.path, c.version, c.sectorSize, c.pieceSize));
        EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_INVALID_PARAMETER);
        // Checked after every case, because a refused call must not leave a file behind, and a
        // leftover would make the later cases fail for another reason.
        EXPECT_FALSE(std::filesystem::exists(fresh));
    }
    // The refusal must come before the existing file is opened for writing or cut, so its four
    // bytes are still there.
    EXPECT_EQ(ReadBytes(existing), (Bytes{'k', 'e', 'e', 'p'}));
}

}  // namespace
