/*
 * These tests build small archives from JSON layouts and presets, open them and check what
 * lookups, opens, reads and closes give back, comparing preset contents with a separate reference
 * reader. Most cases go through the public calls with a handle; a few reach the in-memory archive
 * object to change its locale or its block entries before looking a name up. Error codes and
 * messages are process-wide, so tests reset or clear them where an older value could mislead. A
 * scoped handle closes its archive at the end of a test, while open files can keep an archive
 * alive longer.
 */
#include "archive/FileApi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive/ApiTestSupport.h"
#include "archive/ArchiveApi.h"
#include "archive/ArchiveGlobals.h"
#include "archive/Tables.h"
#include "base/hash/Md5.h"

namespace {

using namespace Quillmar::Kelvat;
using namespace archive_api_test;

// Opening reports a failure without stopping the test, so a bad open still returns handle 0. Tests
// where 0 would mislead assert on the handle themselves, because lookups take 0 to mean every open
// archive.
class FileApiTest : public ReferenceArchiveTest {
protected:
    ZFileArchiveHandle Open(const std::filesystem::path& path, uint32_t priority = 1,
                            uint32_t flags = kArchiveReadTablesAtOpen) {
        ZFileArchiveHandle handle = 0;
        EXPECT_TRUE(ZFileOpenArchive(&handle, path.c_str(), priority, flags)) << NewestMessage();
        return handle;
    }
    // The in-memory entry of a name in a classic archive, for edits a writer could not make.
    KvtBlockEntry* Entry(ZFileArchiveHandle handle, const char* name) {
        // No reference is taken here, so the returned entry stays usable just while the handle is
        // open and the block table is not resized. Tests that edit entries therefore keep the
        // archive in a scope of its own.
        KvtArchive* archive = GetArchivePtr(handle, false);
        if (archive == nullptr || !InitializeTables(*archive)) return nullptr;
        const int32_t slot = FindHashEntry(*archive, name, true);
        if (slot < 0) return nullptr;
        const uint32_t index = archive->hashEntries[static_cast<size_t>(slot)].blockIndex;
        // A slot may hold an index that names no block, so the index is checked against the table
        // before an address is formed. Callers assert on null.
        return index < archive->blockEntries.size() ? &archive->blockEntries[index] : nullptr;
    }
};

TEST_F(FileApiTest, EveryKindReadsAsTheReferenceReaderReadsIt) {
    for (const char* preset :
         {"v0", "v1-codecs", "v2-44", "v2-68", "v3", "v3-md5", "v3-compressed-tables",
          "v1-compressed-hash", "enciphered", "sectors", "hi-block"}) {
        SCOPED_TRACE(preset);
        const std::filesystem::path path = Preset(preset);
        const std::vector<std::string> names = ReferenceNames(path);
        ASSERT_FALSE(names.empty());
        // The second pass opens the same archive with extended tables as well, and the contents
        // must not depend on which tables served the lookup.
        for (uint32_t flags : {0u, uint32_t{kArchiveExtendedTables}}) {
            ScopedArchive archive(Open(path, 1, flags | kArchiveReadTablesAtOpen));
            ASSERT_NE(archive.handle, 0u);
            for (const std::string& name : names) {
                // The marker entry has no data and cannot be opened, so there is nothing to
                // compare; MarkersAreFoundButNotOpened covers it.
                if (name == "marker") continue;
                const std::optional<std::string> ours = ReadWhole(archive.handle, name);
                // Contents are long: only say which name differs.
                EXPECT_TRUE(ours == ReferenceRead(path, name))
                    << name << (ours ? " differs" : " does not read: " + NewestMessage());
            }
        }
    }
}

// The hash table's stored length is the gap to the block table: shorter than its entries, the
// table was stored compressed.
TEST_F(FileApiTest, AHashTableStoredShorterThanItsEntriesReadsAsCompressed) {
    for (int version : {1, 3}) {
        SCOPED_TRACE(version);
        const std::filesystem::path path =
            Layout(R"({"version": )" + std::to_string(version) +
                   R"(, "compress_hash_table": true, "hash_count": 64, "files": [
                {"name": "a.txt", "data": "alpha"},
                {"name": "b.txt", "pattern": "bravo ", "size": 9000, "codecs": [2]}]})");
        // The words at offsets 16 and 20 are the places of the hash and block tables. This checks
        // the layout itself: if the gap were not below 64 whole entries, the test would pass
        // without a compressed table being read.
        const Bytes bytes = ReadBytes(path);
        ASSERT_LT(System_Kelvat::test::Get32(&bytes[20]) - System_Kelvat::test::Get32(&bytes[16]),
                  64u * kHashEntrySize);
        ScopedArchive archive(Open(path));
        ASSERT_NE(archive.handle, 0u);
        EXPECT_EQ(ReadWhole(archive.handle, "a.txt"), "alpha");
        EXPECT_TRUE(ReadWhole(archive.handle, "b.txt") == ReferenceRead(path, "b.txt"));
        // A missing name has to end its probe in the unpacked table, so this also shows that the
        // empty slots came out right.
        EXPECT_EQ(ReadWhole(archive.handle, "c.txt"), std::nullopt);
    }
}

// With 512-byte sectors the 1000 bytes fill one sector and 488 bytes of a second, so the reads at
// 900 and 990 both fall in the short last one. The stored and the packed file must behave alike.
TEST_F(FileApiTest, ReadsAtAndNearTheEnd) {
    const std::filesystem::path path = Layout(
        R"({"version": 1, "sector_size": 512, "files": [
            {"name": "stored.bin", "pattern": "0123456789", "size": 1000},
            {"name": "packed.bin", "pattern": "0123456789", "size": 1000, "codecs": [2]}]})");
    ScopedArchive archive(Open(path));
    for (const char* name : {"stored.bin", "packed.bin"}) {
        SCOPED_TRACE(name);
        HZFILERecord* file = nullptr;
        ASSERT_EQ(ZFileOpenFile(archive.handle, name, 0, &file), kOpenedFromArchive);
        ASSERT_EQ(ZFileGetFileSize(file), 1000u);
        char buffer[100];
        // A start value that no read here returns, so a count left unset would show.
        uint32_t read = 99;

        // A successful read does not clear the last error, so it is zeroed before each check of
        // it.
        ZFileLastError = 0;
        // From 990, 10 of the 100 bytes asked for are left: the call succeeds with a count of 10,
        // sets the end-of-file error and leaves the position at 1000.
        ZFileSetFilePosition(file, 990);
        EXPECT_TRUE(ZFileReadFile(file, buffer, 100, &read));
        EXPECT_EQ(read, 10u);
        EXPECT_EQ(std::string(buffer, 10), "0123456789");
        EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_END_OF_FILE);
        EXPECT_EQ(file->stack->position, 1000u);

        ZFileLastError = 0;
        read = 99;
        EXPECT_TRUE(ZFileReadFile(file, buffer, 100, &read));
        EXPECT_EQ(read, 0u);
        EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_END_OF_FILE);
        // Without a count pointer the caller could not tell that nothing was read, so the end of
        // the file is reported as false here.
        EXPECT_FALSE(ZFileReadFile(file, buffer, 100, nullptr));

        // Just before the end the whole count fits: no end-of-file.
        ZFileLastError = 0;
        // 900 + 100 is exactly 1000. Reaching the end is not the same as being cut short by it, so
        // no error is set.
        ZFileSetFilePosition(file, 900);
        EXPECT_TRUE(ZFileReadFile(file, buffer, 100, &read));
        EXPECT_EQ(read, 100u);
        EXPECT_EQ(ZFileLastError.load(), 0u);

        // The clamp to 0 is proved twice, by the stored position and by the bytes "012" that the
        // next read returns.
        ZFileSetFilePosition(file, -5);
        EXPECT_EQ(file->stack->position, 0u);
        EXPECT_TRUE(ZFileReadFile(file, buffer, 3, &read));
        EXPECT_EQ(std::string(buffer, 3), "012");
        EXPECT_TRUE(ZFileCloseFile(file));
    }
}

TEST_F(FileApiTest, LocaleFallbackFollowsTheArchivesLocale) {
    const std::filesystem::path path = Preset("locales");
    ScopedArchive archive(Open(path));
    KvtArchive* object = GetArchivePtr(archive.handle, false);
    ASSERT_NE(object, nullptr);
    // The locale is changed between reads on one open handle, so lookups have to consult it at the
    // time of the call. greeting.txt under 0x407 shows the fall back to the neutral entry, and
    // only-local.txt shows that a name still resolves when the wanted entry is not a neutral one.
    struct Case {
        uint16_t locale;
        const char* name;
        std::optional<std::string> content;
    };
    for (const Case& c : {Case{0, "greeting.txt", "neutral"},
                          {0x409, "greeting.txt", "localised"},
                          {0x407, "greeting.txt", "neutral"},
                          {0x407, "only-local.txt", "local one"},
                          {0x40C, "only-local.txt", "local two"}}) {
        object->locale = c.locale;
        EXPECT_EQ(ReadWhole(archive.handle, c.name), c.content) << c.name << " " << c.locale;
    }
    object->locale = 0;
}

// The same name exists on disk and in the archive with different contents, so the content read
// tells which source won. The base directory is where relative names are looked for on disk.
TEST_F(FileApiTest, DiskFirstWithItsFlagsAndExactNames) {
    const std::filesystem::path path = Layout(
        R"({"version": 1, "files": [{"name": "both.txt", "data": "in the archive"},
                                    {"name": "sub\\deep.txt", "data": "deep in the archive"}]})");
    ScopedArchive archive(Open(path));
    WriteBytes(Folder() / "both.txt", Bytes{'o', 'n', ' ', 'd', 'i', 's', 'k'});
    ASSERT_TRUE(ZFileSetBaseDirectory(Folder().c_str()));
    const std::string onDisk = (Folder() / "both.txt").string();

    // The two disk flags differ on "sub\both.txt": by name, the folder part is dropped and
    // both.txt is found in the base directory, while by path the whole name is tried and fails.
    // The archive has no such entry either, so the path case ends as not found.
    struct Case {
        std::string name;
        uint32_t flags;
        int32_t opened;
        std::optional<std::string> content;
    };
    const std::vector<Case> cases = {
        {"both.txt", 0, kOpenedFromArchive, "in the archive"},
        {"both.txt", kOpenFileOnDiskPath, kOpenedFromDisk, "on disk"},
        {"both.txt", kOpenFileOnDiskName, kOpenedFromDisk, "on disk"},
        {"sub\\both.txt", kOpenFileOnDiskName, kOpenedFromDisk, "on disk"},
        {"sub\\both.txt", kOpenFileOnDiskPath, kOpenFailed, std::nullopt},
        {onDisk, kOpenFileOnDiskPath | kOpenFileNoArchives, kOpenedFromDisk, "on disk"},
        {"both.txt", kOpenFileNoArchives, kOpenFailed, std::nullopt},
        // The archive's names ignore case; the disk's do not.
        {"BOTH.TXT", kOpenFileOnDiskName, kOpenedFromArchive, "in the archive"},
        {"SUB/DEEP.TXT", 0, kOpenedFromArchive, "deep in the archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.flags));
        HZFILERecord* file = nullptr;
        EXPECT_EQ(ZFileOpenFile(archive.handle, c.name.c_str(), c.flags, &file), c.opened);
        EXPECT_EQ(file != nullptr, c.opened != kOpenFailed);
        if (file != nullptr) {
            std::string content(ZFileGetFileSize(file), '\0');
            uint32_t read = 0;
            EXPECT_TRUE(
                ZFileReadFile(file, content.data(), static_cast<uint32_t>(content.size()), &read));
            EXPECT_EQ(content, c.content);
            // A stream record belongs to a disk file, so its presence is a second sign of the
            // source, independent of the returned code.
            EXPECT_EQ(ZFileGetStreamRecord(file) != nullptr, c.opened == kOpenedFromDisk);
            ZFileCloseFile(file);
        } else {
            EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_FILE_NOT_FOUND);
            EXPECT_EQ(NewestMessage(), "ZFileOpenFileEx - " + c.name);
        }
    }
    // The lookup alone, without opening, must report the full path of the file it found on disk;
    // the other out pointers are left null to show they are optional.
    char diskPath[kSettingsPathSize];
    EXPECT_EQ(GetFileBlockEntry(archive.handle, "both.txt", nullptr, kOpenFileOnDiskName, nullptr,
                                nullptr, nullptr, diskPath, kAnyFileSize),
              kLookupOnDisk);
    EXPECT_EQ(std::string(diskPath), onDisk);
}

// The search order here is high (priority 3), then lowLater, then low: the last two share priority
// 1 and the one opened later comes first. Handle 0 walks this whole order.
TEST_F(FileApiTest, LookupsOverAllArchivesGoByPriorityThenRecency) {
    const auto layout = [](const char* shared, const char* own) {
        return std::string(R"({"version": 1, "files": [{"name": "shared.txt", "data": ")") +
               shared + R"("}, {"name": ")" + own + R"(", "data": "x"}]})";
    };
    ScopedArchive low(Open(Layout(layout("low", "only-low.txt")), 1));
    ScopedArchive high(Open(Layout(layout("high", "only-high.txt")), 3));
    ScopedArchive lowLater(Open(Layout(layout("low, later", "only-low-later.txt")), 1));

    EXPECT_EQ(ReadWhole(0, "shared.txt"), "high");
    EXPECT_EQ(ReadWhole(high.handle, "shared.txt"), "high");
    EXPECT_EQ(ReadWhole(low.handle, "shared.txt"), "low");
    // 0x1000 goes on after the given archive, never back to a higher one.
    EXPECT_EQ(ReadWhole(high.handle, "shared.txt", kOpenFileSearchOthers), "low, later");
    // With 0x1000 the search starts behind the given archive and leaves that archive out. From
    // lowLater just low remains, and from low, the last in order, nothing does, although low holds
    // shared.txt itself.
    EXPECT_EQ(ReadWhole(lowLater.handle, "shared.txt", kOpenFileSearchOthers), "low");
    EXPECT_EQ(ReadWhole(low.handle, "shared.txt", kOpenFileSearchOthers), std::nullopt);
    EXPECT_EQ(ReadWhole(low.handle, "only-high.txt", kOpenFileSearchOthers), std::nullopt);

    // A file found only in a lower archive, through a higher handle: its stack records where.
    HZFILERecord* file = nullptr;
    EXPECT_EQ(ZFileOpenFile(high.handle, "only-low.txt", 0, &file), kOpenFailed);
    ASSERT_EQ(ZFileOpenFile(high.handle, "only-low.txt", kOpenFileSearchOthers, &file),
              kOpenedFromArchive);
    // The stack notes a handle when the file came from another archive than the one asked. The
    // next open, through low itself, leaves it at 0.
    EXPECT_EQ(file->stack->foundHandle, low.handle);
    ZFileCloseFile(file);
    ASSERT_EQ(ZFileOpenFile(low.handle, "only-low.txt", 0, &file), kOpenedFromArchive);
    EXPECT_EQ(file->stack->foundHandle, 0u) << "found where it was asked";
    ZFileCloseFile(file);

    ZFileArchiveHandle where = 0;
    KvtArchive* archive = nullptr;
    uint32_t index = 99;
    EXPECT_EQ(GetFileBlockEntry(0, "only-low-later.txt", nullptr, 0, &where, &archive, &index,
                                nullptr, kAnyFileSize),
              kLookupInArchive);
    EXPECT_EQ(where, lowLater.handle);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->Handle(), lowLater.handle);
    // The lookup handed out a reference along with the pointer. Keeping it would hold the archive
    // open past the close of its handle.
    EXPECT_TRUE(ReleaseArchive(archive));

    // A closed archive leaves the search, unless 0x10 asks for it.
    ASSERT_EQ(ZFileOpenFile(high.handle, "shared.txt", 0, &file), kOpenedFromArchive);
    ASSERT_TRUE(ZFileCloseArchive(high.handle));
    const ZFileArchiveHandle closed = high.handle;
    // The handle is already closed, so the scope must not try to close it again; the number is
    // kept in closed for the later lookups.
    high.handle = 0;
    EXPECT_EQ(ReadWhole(0, "shared.txt"), "low, later");
    EXPECT_EQ(ReadWhole(0, "shared.txt", kOpenFileClosedArchives), "high");
    EXPECT_EQ(FileExistsInArchive(closed, "shared.txt"), kLookupInArchive);
    // The file was the last holder of the high archive. Once it is closed the handle stops
    // resolving, which the next lookup relies on.
    ZFileCloseFile(file);

    // A handle that no longer resolves finds nothing and says so.
    Quillmar::File::ClearFileErrors();
    EXPECT_EQ(GetFileBlockEntry(closed, "shared.txt", nullptr, 0, nullptr, nullptr, nullptr,
                                nullptr, kAnyFileSize),
              kLookupNotFound);
    EXPECT_EQ(NewestMessage(), "GetFileBlockEntry - Null archive handle");
}

// Both archives carry v.txt, 11 bytes in the older and 3 in the newer, which has the higher
// priority. Without a filter the newer wins, so getting "old content" proves that a mismatch makes
// the search go on to the next archive.
TEST_F(FileApiTest, Md5AndSizeFiltersPickTheEntry) {
    const auto layout = [](const char* content) {
        return std::string(R"({"version": 1, "files": [{"name": "v.txt", "data": ")") + content +
               R"("}]})";
    };
    ScopedArchive older(Open(Layout(layout("old content")), 1));
    ScopedArchive newer(Open(Layout(layout("new")), 2));
    uint8_t oldMd5[16], newMd5[16], otherMd5[16];
    Quillmar::Hash::ComputeMd5(oldMd5, "old content", 11);
    Quillmar::Hash::ComputeMd5(newMd5, "new", 3);
    Quillmar::Hash::ComputeMd5(otherMd5, "other", 5);
    // The digests come from "(attributes)", which these archives do not carry.
    for (auto [handle, md5] : {std::pair{older.handle, oldMd5}, {newer.handle, newMd5}}) {
        KvtBlockEntry* entry = Entry(handle, "v.txt");
        ASSERT_NE(entry, nullptr);
        // The digest is written straight into the loaded table. This works because later lookups
        // read the same in-memory entry and do not load the tables anew.
        std::memcpy(entry->md5, md5, 16);
    }
    const uint8_t zero[16] = {};

    // The last case matters most: the digest fits the newer entry and the size fits the older, so
    // neither passes both filters and nothing is found. Size 0 is a real size that matches no
    // entry here, unlike a negative one.
    struct Case {
        const uint8_t* md5;
        int64_t size;
        std::optional<std::string> content;
    };
    for (const Case& c : {Case{nullptr, kAnyFileSize, "new"},
                          {zero, kAnyFileSize, "new"},
                          {oldMd5, kAnyFileSize, "old content"},
                          {newMd5, kAnyFileSize, "new"},
                          {otherMd5, kAnyFileSize, std::nullopt},
                          {nullptr, 11, "old content"},
                          {nullptr, 3, "new"},
                          {nullptr, 0, std::nullopt},
                          {newMd5, 11, std::nullopt}}) {
        HZFILERecord* file = nullptr;
        // The size travels as two halves. The wildcard -1 becomes 0xFFFFFFFF in both, which joined
        // again is negative and so matches any size.
        const int32_t opened =
            ZFileOpenFileEx(0, "v.txt", c.md5, 0, &file, nullptr, static_cast<uint32_t>(c.size),
                            static_cast<uint32_t>(c.size >> 32));
        EXPECT_EQ(opened != kOpenFailed, c.content.has_value()) << c.size;
        if (file == nullptr) continue;
        EXPECT_EQ(ZFileGetFileSize(file), c.content->size());
        ZFileCloseFile(file);
    }
    KvtBlockEntry entry;
    ZFileArchiveHandle where = 0;
    ASSERT_TRUE(GetFileEntry(0, "v.txt", oldMd5, 0, &where, nullptr, &entry));
    EXPECT_EQ(where, older.handle);
    EXPECT_EQ(entry.fileSize, 11u);
}

// The calls disagree about a marker on purpose: opening it and asking whether it exists treat it
// as not found, while IsMarkerEntry and GetFileEntry do find it. A normal file beside it guards
// against calls that answer the same for everything.
TEST_F(FileApiTest, MarkersAreFoundButNotOpened) {
    const std::filesystem::path path = Preset("sectors");
    ScopedArchive archive(Open(path));
    HZFILERecord* file = nullptr;
    EXPECT_EQ(ZFileOpenFile(archive.handle, "marker", 0, &file), kOpenFailed);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(IsMarkerEntry(archive.handle, "marker", 0));
    EXPECT_FALSE(IsMarkerEntry(archive.handle, "checksummed.txt", 0));
    EXPECT_EQ(FileExistsInArchive(archive.handle, "marker"), kLookupNotFound);
    EXPECT_EQ(FileExistsInArchive(archive.handle, "checksummed.txt"), kLookupInArchive);
    KvtBlockEntry entry;
    ASSERT_TRUE(GetFileEntry(archive.handle, "marker", nullptr, 0, nullptr, nullptr, &entry));
    EXPECT_TRUE(entry.flags & kBlockMarker);
}

TEST_F(FileApiTest, EntriesThatCannotBeServedAreRefused) {
    const std::filesystem::path path = Layout(
        R"({"version": 1, "files": [{"name": "stored.txt", "data": "0123456789"},
                                    {"name": "huge.txt", "data": "abc"},
                                    {"name": "short.txt", "data": "abc"}]})");
    ScopedArchive archive(Open(path));

    // Stored whole, yet with a stored size other than its size.
    KvtBlockEntry* stored = Entry(archive.handle, "stored.txt");
    ASSERT_NE(stored, nullptr);
    // The entry holds 10 uncompressed bytes but now claims 9 stored. Without compression the two
    // sizes must agree, so the open itself refuses it, before a byte is read.
    stored->storedSize = 9;
    HZFILERecord* file = nullptr;
    EXPECT_EQ(ZFileOpenFile(archive.handle, "stored.txt", 0, &file), kOpenFailed);
    EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_FILE_INVALID);
    EXPECT_EQ(NewestMessage(), "ZFileOpenFileEx - stored.txt");

    // A size no block can hold, and one that reads past the archive file's end.
    KvtBlockEntry* huge = Entry(archive.handle, "huge.txt");
    ASSERT_NE(huge, nullptr);
    // Both sizes are changed together here and below, so the check on uncompressed files passes at
    // open and the failure has to come later: from the allocation of 2^50 bytes, or from reading
    // 4096 bytes beyond the archive's own length.
    huge->storedSize = huge->fileSize = uint64_t{1} << 50;
    KvtBlockEntry* shortOne = Entry(archive.handle, "short.txt");
    ASSERT_NE(shortOne, nullptr);
    shortOne->storedSize = shortOne->fileSize = std::filesystem::file_size(path) + 4096;
    for (const char* name : {"huge.txt", "short.txt"}) {
        // Neither out value starts as null or zero, so the checks below show that a failed call
        // clears them.
        void* buffer = reinterpret_cast<void*>(1);
        uint64_t size = 5;
        EXPECT_FALSE(ZFileReadWholeFile(archive.handle, name, &buffer, &size, 0, 0)) << name;
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_READ_FAILED);
    }
}

TEST_F(FileApiTest, WholeFilesCarryTheirExtraZeroBytes) {
    const std::filesystem::path path = Layout(
        R"({"version": 1, "files": [{"name": "t.txt", "data": "text"},
                                    {"name": "empty.txt", "data": ""}]})");
    ScopedArchive archive(Open(path));
    void* buffer = nullptr;
    uint64_t size = 0;
    // The size reported is 4, the file alone, although the block holds 7 bytes: four of text and
    // the three zeros asked for.
    ASSERT_TRUE(ZFileReadWholeFile(archive.handle, "t.txt", &buffer, &size, 3, 0));
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::memcmp(buffer, "text\0\0\0", 7), 0);
    EXPECT_TRUE(ZFileFreeWholeFile(buffer));
    // An empty file is a success, not an error. The one extra byte gives the block something that
    // can be checked, and the block still has to be freed.
    ASSERT_TRUE(ZFileReadWholeFile(archive.handle, "empty.txt", &buffer, &size, 1, 0));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(static_cast<char*>(buffer)[0], '\0');
    EXPECT_TRUE(ZFileFreeWholeFile(buffer));
    // buffer still holds the address freed just above, so the call has to overwrite it with null.
    EXPECT_FALSE(ZFileReadWholeFile(archive.handle, "missing.txt", &buffer, &size, 1, 0));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_FILE_NOT_FOUND);
}

TEST_F(FileApiTest, FileQueriesWithAndWithoutAFile) {
    const std::filesystem::path path =
        Layout(R"({"version": 1, "files": [{"name": "dir\\t.txt", "data": "text"}]})");
    ScopedArchive archive(Open(path));
    HZFILERecord* file = nullptr;
    ASSERT_EQ(ZFileOpenFile(archive.handle, "dir/t.txt", 0, &file), kOpenedFromArchive);
    // The file keeps the name it was asked for, with its forward slash, although the archive
    // stores it with a backslash.
    EXPECT_STREQ(ZFileGetFileName(file), "dir/t.txt");
    EXPECT_EQ(ZFileGetFileSize(file), 4u);
    EXPECT_EQ(ZFileGetStreamRecord(file), nullptr);
    EXPECT_TRUE(ZFileCloseFile(file));

    EXPECT_STREQ(ZFileGetFileName(nullptr), "");
    EXPECT_EQ(ZFileGetFileSize(nullptr), ~uint64_t{0});
    EXPECT_EQ(ZFileGetStreamRecord(nullptr), nullptr);
    EXPECT_FALSE(ZFileSetFilePosition(nullptr, 3));
    EXPECT_TRUE(ZFileCloseFile(nullptr));
    // The count starts at 5, so the last check shows that even a refused read sets it to 0.
    uint32_t read = 5;
    char byte;
    EXPECT_FALSE(ZFileReadFile(nullptr, &byte, 1, &read));
    EXPECT_EQ(read, 0u);
}

// Readers on other threads hold the archive through their files while the handle closes: a
// read begun before the close reads whole, one begun after it finds nothing, and the last file
// closed, on whichever thread, tears the archive down.
TEST_F(FileApiTest, ReadsOnOtherThreadsWhileTheHandleCloses) {
    const std::filesystem::path path = Preset("v1-codecs");
    const std::string expected = ReferenceRead(path, "zlib.txt");
    // Without 0x800 the readers race to load the tables as well.
    const ZFileArchiveHandle handle = Open(path, 1, 0);
    ASSERT_NE(handle, 0u);

    constexpr int kReaders = 4;
    // Counts readers that have finished one whole read. The handle is not closed until all four
    // have, so the close lands among threads that are in full use of the archive.
    std::atomic<int> readersUnderway{0};
    std::atomic<bool> closed{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&] {
            bool counted = false;
            for (;;) {
                // The flag is read before the content, and the order matters. Read afterwards, it
                // could turn true behind a read that had rightly succeeded, and the test would
                // fail without cause.
                const bool afterClose = closed.load();
                const std::optional<std::string> content = ReadWhole(0, "zlib.txt");
                if (afterClose) {
                    EXPECT_EQ(content, std::nullopt) << "read after the close";
                    return;
                }
                // Empty content is accepted while the flag is still false: the handle may already
                // be closed in the short time before the main thread sets the flag.
                if (content) {
                    EXPECT_TRUE(*content == expected);
                }
                if (!counted && content) {
                    counted = true;
                    readersUnderway.fetch_add(1);
                }
            }
        });
    }
    while (readersUnderway.load() < kReaders) std::this_thread::yield();
    EXPECT_TRUE(ZFileCloseArchive(handle));
    // Set after the close has returned, so a reader that sees it knows that a search over the open
    // archives can find nothing.
    closed.store(true);
    for (std::thread& reader : readers) reader.join();
    // With the readers joined, no file holds the archive any more, so even its old handle must
    // have stopped resolving.
    EXPECT_EQ(GetArchivePtr(handle, false), nullptr);
}

TEST(SafeRelativeName, KeepsNamesBelowTheirFolder) {
    // Dots are refused just as a whole part, so "..a", "a.." and ".hidden" are ordinary names.
    for (const char* name : {"a", "a.txt", "dir\\a.txt", "dir/sub/a", "..a", "a..", ".hidden"}) {
        EXPECT_TRUE(IsSafeRelativeName(name)) << name;
    }
    // Both separators count, as does a colon in a later part. "a\" fails because the part behind
    // its last separator is empty, the same reason as for "a//b".
    for (const char* name : {"", "\\a", "/a", "..", "a\\..\\..\\b", "a/./b", ".", "a//b", "a\\",
                             "c:a", "dir\\c:\\x"}) {
        EXPECT_FALSE(IsSafeRelativeName(name)) << name;
    }
    EXPECT_FALSE(IsSafeRelativeName(nullptr));
}

}  // namespace
