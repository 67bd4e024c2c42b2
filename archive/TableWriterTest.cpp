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

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint64_t Load64(const uint8_t* p) {
    return LoadLittleEndian32(p) | uint64_t{LoadLittleEndian32(p + 4)} << 32;
}

KvtHashEntry FreeHashEntry() {
    KvtHashEntry entry;
    std::memset(&entry, 0xFF, sizeof(entry));
    return entry;
}

// An archive object with no file: tables and listfile in memory only.
struct MemoryTables {
    MemoryTables() : archive(NewKvtArchive(1)) { archive->tablesLoaded = 1; }
    ~MemoryTables() { DeleteUnclaimedArchive(archive); }
    MemoryTables(const MemoryTables&) = delete;
    MemoryTables& operator=(const MemoryTables&) = delete;

    // Places the name in the hash table (as a writer would, first free slot from its start)
    // and, with listed, in the listfile.
    void Add(const std::string& name, uint32_t blockIndex, bool listed = true,
             uint16_t locale = 0) {
        const uint32_t mask = static_cast<uint32_t>(archive->hashEntries.size() - 1);
        uint32_t slot = KvtHashName(name, kHashTypeTableIndex) & mask;
        while (archive->hashEntries[slot].blockIndex != kHashEntryFree) slot = (slot + 1) & mask;
        archive->hashEntries[slot] = {KvtHashName(name, kHashTypeNameA),
                                      KvtHashName(name, kHashTypeNameB),
                                      locale,
                                      0,
                                      0,
                                      blockIndex};
        if (listed) AddListfileName(ListfileOf(*archive), name, blockIndex);
    }

    KvtArchive* archive;
};

// ---- Rebuilding the hash table ----

TEST(RebuildHashTable, EveryNamedEntryMovesToTheNewSizeAndDeletedOnesGo) {
    MemoryTables tables;
    tables.archive->hashEntries.assign(8, FreeHashEntry());
    const std::vector<std::string> names = {"base.dat", "Data\\A.txt", "Data\\Sub\\B.txt",
                                            "setup.db"};
    for (uint32_t i = 0; i < names.size(); ++i) tables.Add(names[i], i);
    // The same name in a second locale, the special names the listfile never lists, and a
    // deleted entry that must not survive.
    tables.Add("setup.db", 4, false, 0x407);
    tables.Add(kListfileName, 5, false);
    tables.Add(kAttributesName, 6, false);
    for (KvtHashEntry& entry : tables.archive->hashEntries) {
        if (entry.blockIndex == kHashEntryFree) {
            entry = {1, 2, 0, 0, 0, kHashEntryDeleted};
            break;
        }
    }

    for (uint32_t count : {16u, 8u, 32u}) {
        SCOPED_TRACE(count);
        ASSERT_TRUE(RebuildHashTable(*tables.archive, count));
        KvtArchive& archive = *tables.archive;
        ASSERT_EQ(archive.hashEntries.size(), count);
        EXPECT_EQ(LoadLittleEndian32(archive.header + 24), count);
        size_t used = 0, deleted = 0;
        for (const KvtHashEntry& entry : archive.hashEntries) {
            used += entry.blockIndex < kHashEntryDeleted;
            deleted += entry.blockIndex == kHashEntryDeleted;
        }
        EXPECT_EQ(used, 7u);
        EXPECT_EQ(deleted, 0u);
        for (uint32_t i = 0; i < names.size(); ++i) {
            const int32_t slot = FindHashEntry(archive, names[i], false);
            ASSERT_GE(slot, 0) << names[i];
            EXPECT_EQ(archive.hashEntries[slot].blockIndex, i) << names[i];
        }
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
            tables.Add("file" + std::to_string(i), i, !(c.unlisted && i == 3));
        }
        const std::vector<KvtHashEntry> before = tables.archive->hashEntries;
        ZFileLastError = 0;
        EXPECT_FALSE(RebuildHashTable(*tables.archive, c.count));
        EXPECT_NE(ZFileLastError.load(), 0u);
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
    Put16(tables.archive->header + 12, 3);
    const std::vector<std::string> names = {"Data/A.txt", "Data\\Sub\\B.txt", "setup.db"};
    for (uint32_t i = 0; i < names.size(); ++i) {
        tables.Add(names[i], i);
        KvtBlockEntry entry;
        entry.position = 0x1000 * (i + 1);
        entry.storedSize = entry.fileSize = 10 + i;
        entry.flags = kBlockExists | (i == 1 ? uint32_t{kBlockZComp} : 0u);
        tables.archive->blockEntries.push_back(entry);
    }
    tables.Add(kListfileName, 3, false);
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
    EXPECT_EQ(archive.het, nullptr);
    EXPECT_EQ(archive.bet, nullptr);
    // Version 1 has none.
    Put16(archive.header + 12, 1);
    EXPECT_FALSE(BuildExtendedTablesForWrite(archive));
    EXPECT_EQ(archive.bet, nullptr);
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
        const std::filesystem::path path = Folder() / ("empty-" + std::to_string(++made));
        ASSERT_TRUE(CreateEmptyArchive(path.c_str(), c.version, c.sectorSize, c.pieceSize))
            << NewestMessage();

        const Bytes bytes = ReadBytes(path);
        const uint32_t headerSize = c.version == 0 ? 32 : c.version == 1 ? 44 : 208;
        ASSERT_GE(bytes.size(), headerSize);
        EXPECT_EQ(LoadLittleEndian32(bytes.data() + 4), headerSize);
        EXPECT_EQ(LoadLittleEndian16(bytes.data() + 12), c.version);
        EXPECT_EQ(512u << LoadLittleEndian16(bytes.data() + 14), c.sectorSize);
        // The tables follow the header at once and end the file: four hash slots, one block.
        EXPECT_EQ(LoadLittleEndian32(bytes.data() + 16), headerSize);
        EXPECT_EQ(LoadLittleEndian32(bytes.data() + 20), headerSize + 64);
        EXPECT_EQ(LoadLittleEndian32(bytes.data() + 24), 4u);
        EXPECT_EQ(LoadLittleEndian32(bytes.data() + 28), 1u);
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
            EXPECT_EQ(ReadWhole(handle, kListfileName), std::optional<std::string>(""));
            Enumerator* enumerator = nullptr;
            ASSERT_TRUE(ZFileOpenArchiveEnumerator(handle, "", kEnumRecurse | kEnumFiles |
                                                                   kEnumFolders | kEnumMarkers,
                                                   &enumerator));
            char name[260];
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
        EXPECT_FALSE(std::filesystem::exists(fresh));
    }
    EXPECT_EQ(ReadBytes(existing), (Bytes{'k', 'e', 'e', 'p'}));
}

}  // namespace
