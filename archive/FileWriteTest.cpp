// Creating, writing, replacing and deleting files through the file API, and the archives that
// result as the reference reader sees them.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "archive/ApiTestSupport.h"
#include "archive/ArchiveApi.h"
#include "archive/ArchiveGlobals.h"
#include "archive/Attributes.h"
#include "archive/FileApi.h"
#include "archive/FileWrite.h"
#include "archive/Listfile.h"
#include "archive/TableWriter.h"
#include "archive/Tables.h"
#include "archive/WriterTestSupport.h"
#include "archive/ZFile.h"
#include "base/hash/Md5.h"

namespace {

using namespace Quillmar::Kelvat;
using archive_api_test::NewestMessage;
using archive_api_test::ReadWhole;
using archive_api_test::ScopedArchive;
using System_Kelvat::HZFILERecord;
using System_ZComp::kCodecBzip2;
using System_ZComp::kCodecLzma;
using System_ZComp::kCodecSparseBzip2;
using System_ZComp::kCodecSparseZlib;
using System_ZComp::kCodecZlib;
using writer_test::Md5Hex;
using writer_test::Text;

std::string Noise(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

struct Listed {
    uint64_t size = 0;
    std::string md5;
    uint32_t flags = 0;
};

class FileWriteTest : public archive_api_test::ReferenceArchiveTest {
protected:
    std::filesystem::path NewArchive(uint32_t version, uint32_t pieceSize = 0,
                                     uint32_t sectorSize = 4096) {
        const std::filesystem::path path =
            Folder() / ("made-" + std::to_string(++made_) + ".kvt");
        EXPECT_TRUE(CreateEmptyArchive(path.c_str(), version, sectorSize, pieceSize))
            << NewestMessage();
        return path;
    }

    ZFileArchiveHandle Open(const std::filesystem::path& path, uint32_t flags = kArchiveForWriting) {
        ZFileArchiveHandle handle = 0;
        EXPECT_TRUE(ZFileOpenArchive(&handle, path.c_str(), 1, flags)) << NewestMessage();
        return handle;
    }

    // Creates and writes the file in two writes; false when any step fails.
    static bool Add(ZFileArchiveHandle handle, const std::string& name, const std::string& data,
                    uint32_t flags) {
        HZFILERecord* file = nullptr;
        if (!ZFileCreateFile(name.c_str(), handle, data.size(), flags, &file)) return false;
        const size_t half = data.size() / 2;
        const bool written = ZFileWriteFile(static_cast<uint32_t>(half), file, data.data()) &&
                             ZFileWriteFile(static_cast<uint32_t>(data.size() - half), file,
                                            data.data() + half);
        // The write finishes as the file closes.
        return CloseWrittenFile(file) && written;
    }

    static void SetCodec(ZFileArchiveHandle handle, uint16_t codec) {
        KvtArchive* archive = GetArchivePtr(handle, true);
        ASSERT_NE(archive, nullptr);
        archive->compressionList = {codec};
        ReleaseArchive(archive);
    }

    // What the reference reader lists: every name of the listfile (and the given ones).
    std::map<std::string, Listed> Listing(const std::filesystem::path& path, bool extended = false) {
        std::vector<std::string> args{"/usr/bin/python3", "-B", ToolPath(), "list", path.string(),
                                      "--names", "(attributes)"};
        if (extended) args.push_back("--extended");
        const auto output = vemo::log::test::RunProgram(args);
        EXPECT_TRUE(output.has_value()) << "the reference reader refused " << path;
        std::map<std::string, Listed> listed;
        if (!output) return listed;
        // One JSON object a line, its keys sorted: flags, md5, name, size, stored.
        auto field = [](const std::string& line, const char* key) -> std::string {
            const std::string open = std::string("\"") + key + "\": ";
            size_t at = line.find(open);
            if (at == std::string::npos) return "";
            at += open.size();
            if (line[at] != '"') return line.substr(at, line.find_first_of(",}", at) - at);
            std::string text;
            for (++at; at < line.size() && line[at] != '"'; ++at) {
                if (line[at] == '\\') ++at;  // the tool escapes only backslashes and quotes
                text += line[at];
            }
            return text;
        };
        size_t start = 0;
        for (size_t end; (end = output->find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = output->substr(start, end - start);
            const std::string name = field(line, "name");
            if (name.empty()) continue;
            listed[name] = {std::stoull(field(line, "size")), field(line, "md5"),
                            static_cast<uint32_t>(std::stoul(field(line, "flags")))};
        }
        return listed;
    }

    std::string ToolPath() const {
        return (std::filesystem::path(std::getenv("VASTMOOR_SOURCE_DIR")) / "tools/kvt_reference.py")
            .string();
    }

    // The in-memory block entry of a name while the archive is open.
    static bool EntryOf(ZFileArchiveHandle handle, const std::string& name, KvtBlockEntry* entry) {
        KvtArchive* archive = GetArchivePtr(handle, true);
        if (archive == nullptr) return false;
        bool found = false;
        {
            Quillmar::Lock::CriticalSectionLock guard(archive->lock);
            const int32_t slot = FindHashEntry(*archive, name, true);
            if (slot >= 0) {
                const uint32_t index = archive->hashEntries[static_cast<size_t>(slot)].blockIndex;
                found = index < archive->blockEntries.size();
                if (found) *entry = archive->blockEntries[index];
            }
        }
        ReleaseArchive(archive);
        return found;
    }

    int made_ = 0;
};

// ---- creating entries ----

TEST_F(FileWriteTest, NewEntryFlagsFollowTheCreateFlags) {
    struct Case {
        const char* what;
        uint32_t flags;
        uint64_t size;
        uint32_t expected;  // the entry's flags before anything is written
    } cases[] = {
        {"ZComp, empty: no single unit", uint32_t{kBlockZComp} | kBlockSingleUnit, 0, kBlockZComp},
        {"ZComp with data: checksums", kBlockZComp, 100, uint32_t{kBlockZComp} | kBlockSectorChecksums},
        {"ZComp, empty, not asked single", kBlockZComp, 0, uint32_t{kBlockZComp} | kBlockSectorChecksums},
        {"single unit with data keeps it", uint32_t{kBlockZComp} | kBlockSingleUnit, 100,
         uint32_t{kBlockZComp} | kBlockSingleUnit},
        {"stored: never a single unit", kBlockSingleUnit, 100, 0},
        {"call and open bits stay out", uint32_t{kCreateReplace} | kCreateWrite | kCreateLockLayer |
                                            kCreateRaw | kBlockZComp,
         100, uint32_t{kBlockZComp} | kBlockSectorChecksums},
    };
    const std::filesystem::path path = NewArchive(1);
    ScopedArchive archive(Open(path));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "flags\\" + std::to_string(++n) + ".bin";
        HZFILERecord* file = nullptr;
        ASSERT_TRUE(ZFileCreateFile(name.c_str(), archive.handle, c.size, c.flags, &file))
            << NewestMessage();
        KvtBlockEntry entry;
        ASSERT_TRUE(EntryOf(archive.handle, name, &entry));
        EXPECT_EQ(entry.flags, c.expected);
        EXPECT_EQ(entry.position, ~uint64_t{0});
        EXPECT_EQ(entry.fileSize, c.size);
        const std::string data(c.size, 'x');
        if (c.size > 0) {
            EXPECT_TRUE(ZFileWriteFile(static_cast<uint32_t>(c.size), file, data.data()));
        }
        ZFileCloseFile(file);
    }
}

TEST_F(FileWriteTest, CreateRefusals) {
    const std::filesystem::path path = NewArchive(1);
    {
        ScopedArchive archive(Open(path));
        ASSERT_TRUE(Add(archive.handle, "kept.txt", "the first content", 0));

        HZFILERecord* file = reinterpret_cast<HZFILERecord*>(1);
        ZFileLastError = 0;
        // A name that would break its listfile line: refused without an error.
        EXPECT_FALSE(ZFileCreateFile("two\r\nlines", archive.handle, 3, 0, &file));
        EXPECT_FALSE(ZFileCreateFile("line\nend", archive.handle, 3, 0, &file));
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(ZFileLastError.load(), 0u);

        // An existing name needs the replace flag, whatever its case or separators.
        EXPECT_FALSE(ZFileCreateFile("kept.txt", archive.handle, 3, 0, &file));
        EXPECT_FALSE(ZFileCreateFile("KEPT.TXT", archive.handle, 3, 0, &file));
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(ReadWhole(archive.handle, "kept.txt"), "the first content");

        // No archive and not for the disk.
        EXPECT_FALSE(ZFileCreateFile("x.txt", 0, 3, 0, &file));
        EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_INVALID_PARAMETER);
    }
    // An archive opened for reading only cannot be changed.
    ScopedArchive reading(Open(path, 0));
    HZFILERecord* file = nullptr;
    EXPECT_FALSE(ZFileCreateFile("new.txt", reading.handle, 3, 0, &file));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(ReadWhole(reading.handle, "new.txt"), std::nullopt);
    EXPECT_EQ(ReadWhole(reading.handle, "kept.txt"), "the first content");
}

TEST_F(FileWriteTest, ReplaceTakesTheNameOver) {
    const std::filesystem::path path = NewArchive(1);
    {
        ScopedArchive archive(Open(path));
        ASSERT_TRUE(Add(archive.handle, "Data\\file.txt", Text(9000, 1), kBlockZComp));
        // Replaced within the session it was made in, and with other separators.
        ASSERT_TRUE(Add(archive.handle, "Data/file.txt", "second", kCreateReplace));
        EXPECT_EQ(ReadWhole(archive.handle, "Data\\file.txt"), "second");
    }
    {
        ScopedArchive archive(Open(path));
        ASSERT_TRUE(Add(archive.handle, "data\\FILE.txt", "third", uint32_t{kCreateReplace} | kBlockZComp));
    }
    const auto listed = Listing(path);
    ASSERT_EQ(listed.count("data\\FILE.txt"), 1u);
    EXPECT_EQ(listed.count("Data\\file.txt"), 0u) << "the old name was not dropped";
    EXPECT_EQ(listed.at("data\\FILE.txt").md5, Md5Hex("third"));
    ScopedArchive archive(Open(path, 0));
    EXPECT_EQ(ReadWhole(archive.handle, "Data\\file.txt"), "third");
}

// ---- the writer end to end ----

TEST_F(FileWriteTest, AddReplaceDeleteAndCloseAgreeWithTheReferenceReader) {
    struct Case {
        const char* what;
        uint32_t version;
        uint32_t pieceSize;
        uint16_t codec;  // 0: stored files
    } cases[] = {
        {"v1 stored", 1, 0, 0},
        {"v1 zlib", 1, 0, kCodecZlib},
        {"v1 bzip2", 1, 0, kCodecBzip2},
        {"v1 lzma", 1, 0, kCodecLzma},
        {"v1 sparse then zlib", 1, 0, kCodecSparseZlib},
        {"v1 sparse then bzip2", 1, 0, kCodecSparseBzip2},
        {"v3 stored, 64 KiB pieces", 3, 0x10000, 0},
        {"v3 zlib, 64 KiB pieces", 3, 0x10000, kCodecZlib},
        {"v3 lzma", 3, 0, kCodecLzma},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t compressed = c.codec != 0 ? uint32_t{kBlockZComp} : 0u;
        const std::filesystem::path path = NewArchive(c.version, c.pieceSize);
        std::map<std::string, std::string> expected;
        auto check = [&](const char* when) {
            SCOPED_TRACE(when);
            const auto listed = Listing(path, c.version >= 3);
            for (const auto& [name, data] : expected) {
                ASSERT_EQ(listed.count(name), 1u) << name << " is not listed";
                EXPECT_EQ(listed.at(name).size, data.size()) << name;
                EXPECT_EQ(listed.at(name).md5, Md5Hex(data)) << name;
            }
            // The listfile and the attributes are all there is besides.
            size_t others = 0;
            for (const auto& [name, entry] : listed) {
                if (expected.count(name) == 0) {
                    ++others;
                    EXPECT_TRUE(name == "(listfile)" || name == "(attributes)") << name;
                }
            }
            EXPECT_LE(others, 2u);
            ScopedArchive archive(Open(path, 0));
            for (const auto& [name, data] : expected) {
                EXPECT_EQ(ReadWhole(archive.handle, name), data) << name;
                // The MD5 kept in "(attributes)" is the content's.
                KvtBlockEntry entry;
                ASSERT_TRUE(GetFileEntry(archive.handle, name.c_str(), nullptr, 0, nullptr,
                                         nullptr, &entry));
                if (data.empty()) continue;
                uint8_t digest[16];
                Quillmar::Hash::ComputeMd5(digest, data.data(), data.size());
                EXPECT_EQ(std::memcmp(entry.md5, digest, 16), 0) << name << ": attribute MD5";
            }
        };

        uint64_t noisePosition = 0;
        {
            ScopedArchive archive(Open(path));
            SetCodec(archive.handle, c.codec != 0 ? c.codec : uint16_t{kCodecZlib});
            expected["Data\\text.txt"] = Text(20000, 1);
            expected["Data\\noise.bin"] = Noise(70000, 2);
            expected["small.txt"] = Text(100, 3);
            expected["empty.txt"] = "";
            for (const auto& [name, data] : expected) {
                const uint32_t flags = name == "small.txt" ? 0 : compressed;
                ASSERT_TRUE(Add(archive.handle, name, data, flags)) << name << NewestMessage();
            }
        }
        check("first session");
        {
            ScopedArchive archive(Open(path, 0));
            KvtBlockEntry entry;
            ASSERT_TRUE(GetFileEntry(archive.handle, "Data\\noise.bin", nullptr, 0, nullptr,
                                     nullptr, &entry));
            noisePosition = entry.position;
        }
        {
            ScopedArchive archive(Open(path));
            SetCodec(archive.handle, c.codec != 0 ? c.codec : uint16_t{kCodecZlib});
            expected["Data\\text.txt"] = Text(30000, 4);
            ASSERT_TRUE(Add(archive.handle, "Data\\text.txt", expected["Data\\text.txt"],
                            uint32_t{kCreateReplace} | compressed));
            EXPECT_EQ(DeleteArchiveFile(archive.handle, "Data\\noise.bin"), kDeletedFromArchive);
            expected.erase("Data\\noise.bin");
            expected["Data\\Sub\\new.bin"] = Noise(5000, 5);
            ASSERT_TRUE(Add(archive.handle, "Data\\Sub\\new.bin", expected["Data\\Sub\\new.bin"],
                            compressed));
            // In place: the same bytes' room, other content.
            HZFILERecord* file = nullptr;
            ASSERT_EQ(ZFileOpenFile(archive.handle, "small.txt", uint32_t{kOpenFileWrite} | kOpenFileInPlace,
                                    &file),
                      kOpenedFromArchive)
                << NewestMessage();
            expected["small.txt"] = Text(100, 6);
            EXPECT_TRUE(ZFileWriteFile(100, file, expected["small.txt"].data()));
            ZFileCloseFile(file);
        }
        check("second session");
        {
            // The deleted file's room is taken by the next file that fits it.
            ScopedArchive archive(Open(path));
            expected["again.bin"] = Noise(60000, 7);
            ASSERT_TRUE(Add(archive.handle, "again.bin", expected["again.bin"], 0));
        }
        check("third session");
        ScopedArchive archive(Open(path, 0));
        KvtBlockEntry entry;
        ASSERT_TRUE(GetFileEntry(archive.handle, "again.bin", nullptr, 0, nullptr, nullptr, &entry));
        EXPECT_EQ(entry.position, noisePosition) << "the freed room was not reused";
    }
}

// An open for writing without the in-place flag still rewrites under the session: the archive
// is prepared, and the tables and attributes written at the close describe the new bytes.
TEST_F(FileWriteTest, AWriteOpenOfAStoredFileIsARewriteOfTheSession) {
    for (const uint32_t version : {1u, 3u}) {
        SCOPED_TRACE(version);
        const std::filesystem::path path = NewArchive(version, version == 3 ? 0x10000 : 0);
        const std::string first = Text(4000, 1);
        const std::string second = Text(4000, 2);
        {
            ScopedArchive archive(Open(path));
            ASSERT_TRUE(Add(archive.handle, "old.txt", first, 0)) << NewestMessage();
        }
        {
            ScopedArchive archive(Open(path));
            HZFILERecord* file = nullptr;
            ASSERT_EQ(ZFileOpenFile(archive.handle, "old.txt", kOpenFileWrite, &file),
                      kOpenedFromArchive)
                << NewestMessage();
            EXPECT_TRUE(std::filesystem::exists(path.string() + ".writeCacheBackup"));
            EXPECT_TRUE(ZFileWriteFile(static_cast<uint32_t>(second.size()), file, second.data()));
            EXPECT_TRUE(CloseWrittenFile(file));
        }
        EXPECT_FALSE(std::filesystem::exists(path.string() + ".writeCacheBackup"));
        const auto listed = Listing(path, version >= 3);
        ASSERT_EQ(listed.count("old.txt"), 1u);
        EXPECT_EQ(listed.at("old.txt").md5, Md5Hex(second));
        ScopedArchive archive(Open(path, 0));
        EXPECT_EQ(ReadWhole(archive.handle, "old.txt"), second);
        KvtBlockEntry entry;
        ASSERT_TRUE(GetFileEntry(archive.handle, "old.txt", nullptr, 0, nullptr, nullptr, &entry));
        uint8_t digest[16];
        Quillmar::Hash::ComputeMd5(digest, second.data(), second.size());
        EXPECT_EQ(std::memcmp(entry.md5, digest, 16), 0) << "attribute MD5";
    }
}

TEST_F(FileWriteTest, ManyFilesGrowTheHashTable) {
    const std::filesystem::path path = NewArchive(1);
    std::map<std::string, std::string> expected;
    {
        ScopedArchive archive(Open(path));
        for (int i = 0; i < 40; ++i) {
            const std::string name = "many\\file-" + std::to_string(i) + ".txt";
            expected[name] = Text(50 + i, i);
            ASSERT_TRUE(Add(archive.handle, name, expected[name], i % 2 ? uint32_t{kBlockZComp} : 0u))
                << name << NewestMessage();
        }
    }
    const auto listed = Listing(path);
    for (const auto& [name, data] : expected) {
        ASSERT_EQ(listed.count(name), 1u) << name;
        EXPECT_EQ(listed.at(name).md5, Md5Hex(data)) << name;
    }
}

TEST_F(FileWriteTest, Version0KeepsEveryPositionBelow4GiB) {
    // Nothing is written: the room is asked for before the first byte.
    struct Case {
        uint32_t version;
        uint64_t size;
        bool created;
    } cases[] = {
        {0, uint64_t{1} << 32, false},
        {0, (uint64_t{1} << 32) - 0x10000, false},  // no room left for the tables
        {0, 1000, true},
        {1, uint64_t{5} << 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << ", " << c.size << " bytes");
        const std::filesystem::path path = NewArchive(c.version);
        {
            ScopedArchive archive(Open(path));
            HZFILERecord* file = nullptr;
            EXPECT_EQ(ZFileCreateFile("big.bin", archive.handle, c.size, 0, &file), c.created)
                << NewestMessage();
            EXPECT_EQ(file != nullptr, c.created);
            // Cut short at the close: the file is what was written.
            if (file != nullptr) {
                EXPECT_TRUE(ZFileWriteFile(4, file, "head"));
            }
            ZFileCloseFile(file);
            ASSERT_TRUE(Add(archive.handle, "after.txt", "still writable", 0));
        }
        ScopedArchive archive(Open(path, 0));
        EXPECT_EQ(ReadWhole(archive.handle, "after.txt"), "still writable");
        EXPECT_EQ(ReadWhole(archive.handle, "big.bin"),
                  c.created ? std::optional<std::string>("head") : std::nullopt);
    }
}

// ---- deleting ----

TEST_F(FileWriteTest, DeleteArchiveFileResults) {
    const std::filesystem::path path = NewArchive(1);
    {
        ScopedArchive archive(Open(path));
        ASSERT_TRUE(Add(archive.handle, "gone.txt", "to be deleted", 0));
        ASSERT_TRUE(Add(archive.handle, "stays.txt", "to be kept", 0));
    }
    const std::filesystem::path directory = Folder() / "directory";
    std::filesystem::create_directories(directory);
    System_Kelvat::test::WriteBytes(directory / "on-disk.txt", {'d'});
    const std::filesystem::path withMarker = Layout(
        R"({"version": 1, "files": [{"name": "marked", "marker": true}, {"name": "f", "data": "x"}]})");

    ScopedArchive writing(Open(path));
    ScopedArchive reading(Open(withMarker, 0));
    ScopedArchive onDisk(Open(directory, 0));
    struct Case {
        const char* what;
        ZFileArchiveHandle handle;
        const char* name;
        int32_t result;
        uint32_t error;  // ZFileLastError after a failure
    } cases[] = {
        {"no handle", 0, "gone.txt", kDeleteFailed, ZFILE_ERROR_INVALID_PARAMETER},
        {"not there", writing.handle, "ghost.txt", kDeleteFailed, ZFILE_ERROR_FILE_NOT_FOUND},
        {"in the archive", writing.handle, "gone.txt", kDeletedFromArchive, 0},
        {"deleted before", writing.handle, "gone.txt", kDeleteFailed, ZFILE_ERROR_FILE_NOT_FOUND},
        {"a marker", reading.handle, "marked", kDeleteFailed, ZFILE_ERROR_FILE_NOT_FOUND},
        {"archive not writable", reading.handle, "f", kDeleteFailed, ZFILE_ERROR_READ_FAILED},
        {"below a directory", onDisk.handle, "on-disk.txt", kDeletedFromDisk, 0},
        {"below a directory, absent", onDisk.handle, "on-disk.txt", kDeleteFailed,
         ZFILE_ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZFileLastError = 0;
        EXPECT_EQ(DeleteArchiveFile(c.handle, c.name), c.result);
        if (c.result == kDeleteFailed) {
            EXPECT_EQ(ZFileLastError.load(), c.error);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(directory / "on-disk.txt"));
    EXPECT_EQ(ReadWhole(writing.handle, "gone.txt"), std::nullopt);
    EXPECT_EQ(ReadWhole(writing.handle, "stays.txt"), "to be kept");
    EXPECT_EQ(ReadWhole(reading.handle, "f"), "x");
}

TEST_F(FileWriteTest, ViewsPutTheirPrefixBeforeTheName) {
    const std::filesystem::path path = NewArchive(1);
    {
        ScopedArchive archive(Open(path));
        ZFileArchiveHandle view = 0;
        ASSERT_TRUE(ZFileOpenArchiveView(archive.handle, "Data\\Sub", 2, &view)) << NewestMessage();
        ScopedArchive scopedView(view);
        ASSERT_TRUE(Add(view, "made.txt", "through the view", 0)) << NewestMessage();
        ASSERT_TRUE(Add(archive.handle, "Data\\Sub\\gone.txt", "deleted through the view", 0));
        EXPECT_EQ(DeleteArchiveFile(view, "gone.txt"), kDeletedFromArchive);
        EXPECT_EQ(ReadWhole(view, "made.txt"), "through the view");
    }
    EXPECT_EQ(ReferenceNames(path), (std::vector<std::string>{"Data\\Sub\\made.txt"}));
}

TEST_F(FileWriteTest, DeletedNamesLeaveTheListfile) {
    const std::filesystem::path path = NewArchive(3, 0x10000);
    {
        ScopedArchive archive(Open(path));
        ASSERT_TRUE(Add(archive.handle, "a.txt", "a", 0));
        ASSERT_TRUE(Add(archive.handle, "b.txt", "b", kBlockZComp));
        ASSERT_TRUE(Add(archive.handle, "c.txt", "c", 0));
    }
    {
        ScopedArchive archive(Open(path));
        EXPECT_EQ(DeleteArchiveFile(archive.handle, "B.TXT"), kDeletedFromArchive);
        // Deleted within the session it was made in.
        ASSERT_TRUE(Add(archive.handle, "d.txt", "d", 0));
        EXPECT_EQ(DeleteArchiveFile(archive.handle, "d.txt"), kDeletedFromArchive);
    }
    EXPECT_EQ(ReferenceNames(path), (std::vector<std::string>{"a.txt", "c.txt"}));
    // Nothing of them is left for a later session to trip over.
    ScopedArchive archive(Open(path));
    ASSERT_TRUE(Add(archive.handle, "b.txt", "b again", 0));
    EXPECT_EQ(ReadWhole(archive.handle, "b.txt"), "b again");
}

// ---- special files ----

TEST_F(FileWriteTest, AttributesWrittenOnlyWhenSomethingIsKnown) {
    const std::filesystem::path path = NewArchive(1);
    const std::string data = Text(5000, 9);
    {
        ScopedArchive archive(Open(path));
        ASSERT_TRUE(Add(archive.handle, "known.txt", data, kBlockZComp));
        // Raw writes keep no digests.
        ASSERT_TRUE(Add(archive.handle, "raw.bin", "no digests", kCreateRaw));
    }
    {
        ScopedArchive archive(Open(path, 0));
        const auto attributes = ReadWhole(archive.handle, kAttributesName);
        ASSERT_TRUE(attributes.has_value());
        KvtArchive* object = GetArchivePtr(archive.handle, true);
        ASSERT_NE(object, nullptr);
        const uint32_t blocks = static_cast<uint32_t>(object->blockEntries.size());
        ReleaseArchive(object);
        AttributeValues values;
        ASSERT_TRUE(ParseAttributeFile(reinterpret_cast<const uint8_t*>(attributes->data()),
                                       attributes->size(), blocks, values));
        EXPECT_EQ(values.version, kAttributesVersion);
        EXPECT_EQ(values.flags, uint32_t{kAttributeCrc32} | kAttributeMd5);
        // The attributes file's own element is the last, and zero.
        ASSERT_EQ(values.crc32.size(), blocks);
        EXPECT_EQ(values.crc32.back(), 0u);

        KvtBlockEntry entry;
        ASSERT_TRUE(GetFileEntry(archive.handle, "known.txt", nullptr, 0, nullptr, nullptr, &entry));
        EXPECT_EQ(entry.crc32, crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                     static_cast<uInt>(data.size())));
        ASSERT_TRUE(GetFileEntry(archive.handle, "raw.bin", nullptr, 0, nullptr, nullptr, &entry));
        EXPECT_EQ(entry.crc32, 0u);
        EXPECT_EQ(ReadWhole(archive.handle, "raw.bin"), "no digests");
    }
    {
        // With every file gone only the empty listfile is left, whose CRC32 is 0: nothing is
        // known, so no attributes file is written (the old one went with the change).
        ScopedArchive archive(Open(path));
        EXPECT_EQ(DeleteArchiveFile(archive.handle, "known.txt"), kDeletedFromArchive);
        EXPECT_EQ(DeleteArchiveFile(archive.handle, "raw.bin"), kDeletedFromArchive);
    }
    ScopedArchive archive(Open(path, 0));
    EXPECT_EQ(FileExistsInArchive(archive.handle, kAttributesName), kLookupNotFound);
    EXPECT_EQ(FileExistsInArchive(archive.handle, kListfileName), kLookupInArchive);
}

// ---- disk files ----

TEST_F(FileWriteTest, DiskFilesBelowTheBaseDirectory) {
    const std::filesystem::path base = Folder() / "base";
    std::filesystem::create_directories(base);
    ASSERT_TRUE(ZFileSetBaseDirectory(base.c_str()));

    HZFILERecord* file = nullptr;
    ASSERT_TRUE(ZFileCreateFile("Sub\\Deeper\\made.txt", 0, 5, kCreateOnDisk, &file))
        << NewestMessage();
    EXPECT_TRUE(ZFileWriteFile(5, file, "hello"));
    ZFileCloseFile(file);
    EXPECT_EQ(archive_api_test::AsText(System_Kelvat::test::ReadBytes(base / "Sub/Deeper/made.txt")),
              "hello");

    // An existing file needs the replace flag (the application creates with 0x3).
    EXPECT_FALSE(ZFileCreateFile("Sub\\Deeper\\made.txt", 0, 2, kCreateOnDisk, &file));
    ASSERT_TRUE(ZFileCreateFile("Sub\\Deeper\\made.txt", 0, 2, uint32_t{kCreateOnDisk} | kCreateReplace, &file));
    EXPECT_TRUE(ZFileWriteFile(2, file, "hi"));
    ZFileCloseFile(file);
    EXPECT_EQ(archive_api_test::AsText(System_Kelvat::test::ReadBytes(base / "Sub/Deeper/made.txt")),
              "hi");

    // An absolute path stands as it is.
    const std::filesystem::path absolute = Folder() / "elsewhere" / "abs.txt";
    ASSERT_TRUE(ZFileCreateFile(absolute.c_str(), 0, 1, uint32_t{kCreateOnDisk} | kCreateReplace, &file));
    EXPECT_TRUE(ZFileWriteFile(1, file, "a"));
    ZFileCloseFile(file);
    EXPECT_TRUE(std::filesystem::is_regular_file(absolute));

    // A directory-backed archive takes its files below its directory, also without 0x2.
    const std::filesystem::path directory = Folder() / "directory";
    std::filesystem::create_directories(directory);
    {
        ScopedArchive archive(Open(directory, 0));
        ASSERT_TRUE(ZFileCreateFile("In\\dir.txt", archive.handle, 3, 0, &file)) << NewestMessage();
        EXPECT_TRUE(ZFileWriteFile(3, file, "dir"));
        ZFileCloseFile(file);
    }
    EXPECT_EQ(archive_api_test::AsText(System_Kelvat::test::ReadBytes(directory / "In/dir.txt")),
              "dir");
}

TEST_F(FileWriteTest, UnsafeDiskNamesAreRefused) {
    const std::filesystem::path base = Folder() / "base" / "inner";
    std::filesystem::create_directories(base);
    ASSERT_TRUE(ZFileSetBaseDirectory(base.c_str()));
    const std::filesystem::path directory = Folder() / "directory";
    std::filesystem::create_directories(directory);
    ScopedArchive archive(Open(directory, 0));

    const char* names[] = {
        "..\\escaped.txt", "a\\..\\..\\escaped.txt", "a/../../escaped.txt", ".\\dot.txt",
        "a\\\\empty-part.txt", "c:escaped.txt", "", "trailing\\",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        HZFILERecord* file = reinterpret_cast<HZFILERecord*>(1);
        ZFileLastError = 0;
        EXPECT_FALSE(ZFileCreateFile(name, 0, 1, uint32_t{kCreateOnDisk} | kCreateReplace, &file));
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(ZFileCreateFile(name, archive.handle, 1, kCreateReplace, &file));
        EXPECT_EQ(file, nullptr);
    }
    // Absolute paths with a ".." part, and absolute names below a directory archive.
    const std::string climbing = (Folder() / "base" / ".." / "escaped.txt").string();
    HZFILERecord* file = nullptr;
    EXPECT_FALSE(ZFileCreateFile(climbing.c_str(), 0, 1, uint32_t{kCreateOnDisk} | kCreateReplace, &file));
    const std::string absolute = (Folder() / "abs.txt").string();
    EXPECT_FALSE(ZFileCreateFile(absolute.c_str(), archive.handle, 1, kCreateReplace, &file));

    size_t made = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Folder())) {
        if (entry.is_regular_file()) ++made;
    }
    EXPECT_EQ(made, 0u) << "a refused name made a file";
}

}  // namespace
