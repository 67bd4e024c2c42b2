// Whether archived files and ranges are local, over archives of the reference writer whose
// underlying files a fake streamed storage claims: a present bitmap per record, every question
// recorded.
#include "archive/io/Locality.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "archive/ApiTestSupport.h"
#include "archive/Attributes.h"
#include "archive/FileWrite.h"
#include "archive/StreamedStorage.h"
#include "archive/TableWriter.h"
#include "archive/Tables.h"
#include "archive/io/ArchivedFile.h"
#include "archive/io/PatchTestSupport.h"
#include "base/file/File.h"
#include "base/file/FileOperation.h"

namespace System_Kelvat {
namespace {

using namespace Quillmar::Kelvat;
using archive_api_test::ScopedArchive;
using Quillmar::File::StreamRecord;

using Asks = std::vector<std::pair<int64_t, int64_t>>;

struct FakeStorage {
    // Streamed records and the bytes of each that are local; beyond the map nothing is.
    std::map<StreamRecord*, std::vector<bool>> present;
    std::map<StreamRecord*, Asks> asked;
    std::map<StreamRecord*, Asks> read;  // what was read of each file, streamed or not
    int marks = 0;
};
FakeStorage g_storage;

bool RecordRead(Quillmar::File::FileStackNode* node, Quillmar::File::FileOperation& op) {
    g_storage.read[op.record].emplace_back(op.offset, op.count);
    return Quillmar::File::PassOn(node, op);
}
Quillmar::File::FileStackOps MakeReadRecorder() {
    Quillmar::File::FileStackOps table{};
    table.entries[Quillmar::File::kOpReadAt / 4] = &RecordRead;
    return table;
}
const Quillmar::File::FileStackOps kReadRecorder = MakeReadRecorder();

const StreamedStorageQueries kFakeStorage = {
    [](StreamRecord* record) { return g_storage.present.count(record) != 0; },
    [](StreamRecord* record, int64_t offset, int64_t size) {
        g_storage.asked[record].emplace_back(offset, size);
        auto found = g_storage.present.find(record);
        if (found == g_storage.present.end()) return true;
        const std::vector<bool>& bits = found->second;
        if (offset < 0 || size < 0 || static_cast<uint64_t>(offset + size) > bits.size()) return false;
        for (int64_t at = offset; at < offset + size; ++at) {
            if (!bits[static_cast<size_t>(at)]) return false;
        }
        return true;
    },
    [](StreamRecord*, int64_t, int64_t) {
        ++g_storage.marks;
        return false;
    },
};

// Counts the archived files opened, to see that a walk opens no patch file it need not.
int g_opens = 0;
ArchivedFileServices g_realServices;

class LocalityTest : public archive_api_test::ReferenceArchiveTest {
protected:
    void SetUp() override {
        ReferenceArchiveTest::SetUp();
        if (IsSkipped()) return;
        g_storage = FakeStorage{};
        g_opens = 0;
        // The library's first open registers its services once; that must not replace these.
        EnsureArchiveServices();
        g_realServices = GetArchivedFileServices();
        ArchivedFileServices counting = g_realServices;
        counting.acquireArchive = [](KvtArchive* archive, uint64_t handle) {
            ++g_opens;
            return g_realServices.acquireArchive(archive, handle);
        };
        RegisterArchivedFileServices(counting);
        RegisterStreamedStorageQueries(&kFakeStorage);
        ASSERT_TRUE(Quillmar::File::PushDefaultProvider(&kReadRecorder));
    }
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_TRUE(Quillmar::File::PopDefaultProvider(&kReadRecorder));
            RegisterStreamedStorageQueries(nullptr);
            RegisterArchiveServices();
            EXPECT_EQ(g_storage.marks, 0) << "a locality question marked a range remote";
        }
        ReferenceArchiveTest::TearDown();
    }

    ZFileArchiveHandle Open(const std::string& layout, uint32_t priority = 1) {
        path_ = Layout(layout);
        ZFileArchiveHandle handle = 0;
        EXPECT_TRUE(ZFileOpenArchive(&handle, path_.c_str(), priority, 0))
            << archive_api_test::NewestMessage();
        return handle;
    }
    static KvtArchive& ArchiveOf(ZFileArchiveHandle handle) { return *GetArchivePtr(handle, false); }
    static StreamRecord* StreamOf(ZFileArchiveHandle handle) {
        return ArchiveOf(handle).archiveFile->stack->stream;
    }
    // Claims the archive's file as streamed, every byte local.
    static StreamRecord* Stream(ZFileArchiveHandle handle) {
        StreamRecord* record = StreamOf(handle);
        g_storage.present[record].assign(ZFileGetFileSize(ArchiveOf(handle).archiveFile.get()) +
                                             ArchiveOf(handle).base,
                                         true);
        return record;
    }
    static KvtBlockEntry EntryOf(ZFileArchiveHandle handle, const char* name) {
        KvtBlockEntry entry;
        EXPECT_TRUE(GetFileEntry(handle, name, nullptr, 0, nullptr, nullptr, &entry)) << name;
        return entry;
    }
    // Where a name's stored data starts in the archive's file.
    static int64_t StoredAt(ZFileArchiveHandle handle, const char* name) {
        return static_cast<int64_t>(ArchiveOf(handle).base + EntryOf(handle, name).position);
    }
    static void SetPatchBit(ZFileArchiveHandle handle, const char* name) {
        KvtArchive& archive = ArchiveOf(handle);
        ASSERT_TRUE(InitializeTables(archive));
        const std::optional<uint32_t> index = FindBlockIndex(archive, name);
        ASSERT_TRUE(index.has_value()) << name;
        archive.blockEntries[*index].patchBit = 1;
    }

    std::filesystem::path path_;  // of the archive opened last
};

struct OpenedFile {
    OpenedFile(ZFileArchiveHandle handle, const char* name, uint32_t flags = 0) {
        EXPECT_NE(ZFileOpenFileEx(handle, name, nullptr, flags, &file, nullptr, 0xFFFFFFFF,
                                  0xFFFFFFFF),
                  kOpenFailed)
            << name << ": " << archive_api_test::NewestMessage();
    }
    ~OpenedFile() { ZFileCloseFile(file); }
    HZFILERecord* file = nullptr;
};

// 3000 stored bytes, and 5000 bytes in ten zlib sectors, in 512-byte MD5 pieces, 512 bytes into
// the archive's file.
constexpr const char* kPieces = R"({"version": 3, "md5_piece": 512, "sector_size": 512,
    "prefix": 512, "files": [{"name": "plain.bin", "random": 3, "size": 3000},
    {"name": "packed.txt", "pattern": "locality of packed sectors ", "size": 5000, "codecs": [2]}]})";
constexpr const char* kNoPieces =
    R"({"version": 1, "files": [{"name": "plain.bin", "random": 3, "size": 3000}]})";

constexpr int64_t kPlainDigests = 16 * 6;  // ceil(3000 / 512) pieces

TEST_F(LocalityTest, FilesOfArchivesNotStreamedAndDiskFilesNotStreamedAreLocal) {
    ScopedArchive archive(Open(kPieces));
    OpenedFile plain(archive.handle, "plain.bin");
    EXPECT_EQ(IsArchivedFileLocal(plain.file), 1);
    EXPECT_TRUE(IsRangeOfFileLocal(plain.file, 100, 200));

    const std::string path = (Folder() / "disk.bin").string();
    System_Kelvat::test::WriteBytes(path, System_Kelvat::test::Bytes(700, 7));
    OpenedFile disk(0, path.c_str(), kOpenFileOnDiskPath);
    ASSERT_EQ(ZFileGetStreamRecord(disk.file) != nullptr, true);
    EXPECT_EQ(IsArchivedFileLocal(disk.file), 1);
    EXPECT_TRUE(IsRangeOfFileLocal(disk.file, 0, 700));
    g_storage.asked.clear();

    // Streamed, a disk file is its own stored data.
    g_storage.present[ZFileGetStreamRecord(disk.file)].assign(700, true);
    g_storage.present[ZFileGetStreamRecord(disk.file)][699] = false;
    EXPECT_EQ(IsArchivedFileLocal(disk.file), 0);
    EXPECT_TRUE(IsRangeOfFileLocal(disk.file, 10, 600));
    EXPECT_FALSE(IsRangeOfFileLocal(disk.file, 0, 700)) << "the whole file, its last byte remote";
    EXPECT_EQ(g_storage.asked[ZFileGetStreamRecord(disk.file)], (Asks{{0, 700}, {10, 600}, {0, 700}}));
}

// Ranges of an uncompressed file: cut at the end, with the digests that cover them; reaching the
// stored end needs the whole digest list.
TEST_F(LocalityTest, ARangeOfAStoredFileNeedsItsBytesAndTheirDigests) {
    struct Case {
        const char* layout;
        uint64_t offset, length;
        std::vector<int64_t> remote;  // relative to the stored data
        bool local;
        Asks asks;  // relative to the stored data
    };
    const int64_t s = 3000;
    const int64_t d = kPlainDigests;
    const std::vector<Case> cases = {
        {kPieces, 100, 200, {}, true, {{s, 16}, {100, 200}}},
        {kPieces, 600, 500, {}, true, {{s + 16, 32}, {600, 500}}},
        {kPieces, 600, 500, {s + 16}, false, {{s + 16, 32}}},
        {kPieces, 600, 500, {1099}, false, {{s + 16, 32}, {600, 500}}},
        {kPieces, 600, 500, {1100, s, s + 48}, true, {{s + 16, 32}, {600, 500}}},
        {kPieces, 2000, 1000, {}, true, {{2000, 1000 + d}}},
        {kPieces, 2000, 1000, {s + d - 1}, false, {{2000, 1000 + d}}},
        {kPieces, 2900, 500, {}, true, {{2900, 100 + d}}},
        {kPieces, 2900, 500, {s + d}, true, {{2900, 100 + d}}},
        {kPieces, 3000, 10, {0, s}, true, {}},
        {kPieces, 1 << 30, 10, {}, true, {}},
        {kPieces, 0, 3000, {}, true, {{0, s + d}}},
        {kPieces, 0, 3000, {s + d - 1}, false, {{0, s + d}}},
        {kNoPieces, 100, 200, {}, true, {{100, 200}}},
        {kNoPieces, 2000, 1000, {s}, true, {{2000, 1000}}},
        {kNoPieces, 2000, 5000, {2999}, false, {{2000, 1000}}},
    };
    for (const Case& c : cases) {
        ScopedArchive archive(Open(c.layout));
        StreamRecord* record = Stream(archive.handle);
        const int64_t at = StoredAt(archive.handle, "plain.bin");
        for (int64_t remote : c.remote) g_storage.present[record][static_cast<size_t>(at + remote)] = false;
        OpenedFile plain(archive.handle, "plain.bin");
        g_storage.asked.clear();
        EXPECT_EQ(IsRangeOfFileLocal(plain.file, c.offset, c.length), c.local)
            << c.offset << "+" << c.length;
        Asks expected;
        for (const auto& [offset, size] : c.asks) expected.emplace_back(at + offset, size);
        EXPECT_EQ(g_storage.asked[record], expected) << c.offset << "+" << c.length;
    }
}

// A compressed file's range is mapped to the sectors that hold it; a span query that would need
// tables not local yet makes the range not local.
TEST_F(LocalityTest, ARangeOfACompressedFileIsItsStoredSectors) {
    ScopedArchive archive(Open(kPieces));
    StreamRecord* record = Stream(archive.handle);
    const int64_t at = StoredAt(archive.handle, "packed.txt");
    const KvtBlockEntry entry = EntryOf(archive.handle, "packed.txt");
    const System_Kelvat::test::Bytes bytes = System_Kelvat::test::ReadBytes(path_);
    const auto tableEntry = [&](int i) {
        const uint8_t* p = bytes.data() + at + 4 * i;
        return int64_t{p[0]} | int64_t{p[1]} << 8 | int64_t{p[2]} << 16 | int64_t{p[3]} << 24;
    };
    ASSERT_EQ(entry.flags & kBlockCompressionMask, uint32_t{kBlockZComp});
    const int64_t s = static_cast<int64_t>(entry.storedSize);
    {
        OpenedFile packed(archive.handle, "packed.txt");
        g_storage.asked.clear();
        EXPECT_TRUE(IsRangeOfFileLocal(packed.file, 600, 10));
        // After the tables: sector 1 and the digest of the piece it starts in.
        const int64_t from = tableEntry(1);
        const int64_t length = tableEntry(2) - from;
        const Asks& asks = g_storage.asked[record];
        ASSERT_GE(asks.size(), 2u);
        EXPECT_EQ(asks[asks.size() - 2], (std::pair<int64_t, int64_t>{at + s + 16 * (from / 512),
                                                                        16 * ((length + 511) / 512)}));
        EXPECT_EQ(asks.back(), (std::pair<int64_t, int64_t>{at + from, length}));

        g_storage.present[record][static_cast<size_t>(at + from)] = false;
        EXPECT_FALSE(IsRangeOfFileLocal(packed.file, 600, 10));
        EXPECT_TRUE(IsRangeOfFileLocal(packed.file, 1100, 10)) << "sector 2 is local";
    }
    // The span query needs the sector table local; it fails and the range is not local.
    g_storage.present[record].assign(g_storage.present[record].size(), true);
    g_storage.present[record][static_cast<size_t>(at + 4)] = false;
    OpenedFile packed(archive.handle, "packed.txt");
    EXPECT_FALSE(IsRangeOfFileLocal(packed.file, 600, 10));
    EXPECT_EQ(g_storage.marks, 0);
}

TEST_F(LocalityTest, AWholeArchivedFileNeedsItsStoredDataAndDigestList) {
    struct Case {
        const char* layout;
        int64_t remote;  // relative to the stored data; -1 none
        int32_t local;
        int64_t asked;  // the length asked from the stored data's start
    };
    for (const Case& c : {Case{kPieces, -1, 1, 3000 + kPlainDigests},
                          {kPieces, 0, 0, 3000 + kPlainDigests},
                          {kPieces, 3000 + kPlainDigests - 1, 0, 3000 + kPlainDigests},
                          {kPieces, 3000 + kPlainDigests, 1, 3000 + kPlainDigests},
                          {kNoPieces, 3000, 1, 3000},
                          {kNoPieces, 2999, 0, 3000}}) {
        ScopedArchive archive(Open(c.layout));
        StreamRecord* record = Stream(archive.handle);
        const int64_t at = StoredAt(archive.handle, "plain.bin");
        if (c.remote >= 0) g_storage.present[record][static_cast<size_t>(at + c.remote)] = false;
        OpenedFile plain(archive.handle, "plain.bin");
        g_storage.asked.clear();
        EXPECT_EQ(IsArchivedFileLocal(plain.file), c.local) << c.remote;
        EXPECT_EQ(g_storage.asked[record], (Asks{{at, c.asked}})) << c.remote;
    }
}

TEST_F(LocalityTest, DigestListSizeIsThatOfTheArchiveHoldingTheData) {
    ScopedArchive pieces(Open(kPieces));
    ScopedArchive noPieces(Open(kNoPieces));
    ScopedArchive view;
    ASSERT_TRUE(ZFileOpenArchiveView(pieces.handle, "sub", 1, &view.handle));
    struct Case {
        uint64_t size;
        ZFileArchiveHandle handle;
        uint64_t expected;
    };
    for (const Case& c : {Case{0, pieces.handle, 0}, {1, pieces.handle, 17}, {512, pieces.handle, 528},
                          {513, pieces.handle, 545}, {3000, noPieces.handle, 3000},
                          {513, view.handle, 545}, {513, 0, 513}, {513, 0x7777000077770000ull, 513}}) {
        EXPECT_EQ(AddDigestListSize(c.size, c.handle), c.expected) << c.size << " " << c.handle;
    }
}

// A file found through a view, by its handle or by a search of every archive, is looked up
// again where it was found for its whole range.
TEST_F(LocalityTest, AWholeFileOfAViewIsFoundAgainThroughTheView) {
    ScopedArchive archive(Open(R"({"version": 3, "md5_piece": 512, "files": [
        {"name": "sub\\inner.bin", "random": 5, "size": 1000}]})"));
    StreamRecord* record = Stream(archive.handle);
    ScopedArchive view;
    ASSERT_TRUE(ZFileOpenArchiveView(archive.handle, "sub", 2, &view.handle));
    const size_t lastDigest =
        static_cast<size_t>(StoredAt(archive.handle, "sub\\inner.bin") + 1000 + 31);
    for (ZFileArchiveHandle through : {view.handle, ZFileArchiveHandle{0}}) {
        OpenedFile inner(through, "inner.bin");
        ASSERT_NE(inner.file, nullptr);
        g_storage.present[record][lastDigest] = true;
        EXPECT_TRUE(IsRangeOfFileLocal(inner.file, 0, 1000)) << through;
        EXPECT_EQ(IsArchivedFileLocal(inner.file), 1) << through;
        g_storage.present[record][lastDigest] = false;
        EXPECT_FALSE(IsRangeOfFileLocal(inner.file, 0, 1000)) << through << ": last digest remote";
        EXPECT_EQ(IsArchivedFileLocal(inner.file), 0) << through;
    }
}

// A patch file's first level must be local before its patch file is opened; one that is local
// but carries no chain data cannot be followed.
TEST_F(LocalityTest, APatchChainStopsAtItsFirstLevelNotLocal) {
    ScopedArchive archive(Open(kPieces));
    StreamRecord* record = Stream(archive.handle);
    SetPatchBit(archive.handle, "plain.bin");
    const int64_t at = StoredAt(archive.handle, "plain.bin");
    g_opens = 0;
    OpenedFile plain(archive.handle, "plain.bin");
    ASSERT_EQ(g_opens, 1) << "opens are counted";

    g_storage.present[record][static_cast<size_t>(at + 3000 + kPlainDigests - 1)] = false;
    g_opens = 0;
    EXPECT_EQ(PatchChainLocality(archive.handle, "plain.bin"), 0);
    EXPECT_EQ(IsArchivedFileLocal(plain.file), 0);
    EXPECT_FALSE(IsRangeOfFileLocal(plain.file, 0, 10)) << "a range of a patch file is its chain";
    EXPECT_EQ(g_opens, 0) << "a level not local was opened";

    g_storage.present[record][static_cast<size_t>(at + 3000 + kPlainDigests - 1)] = true;
    EXPECT_EQ(PatchChainLocality(archive.handle, "plain.bin"), -1);
    EXPECT_EQ(IsArchivedFileLocal(plain.file), -1);
    EXPECT_EQ(PatchChainLocality(archive.handle, "absent.bin"), -1);
}

// The attributes of a streamed archive are read only when they and their digests are local.
TEST_F(LocalityTest, StreamedAttributesAreReadOnlyWhenLocalWithTheirDigests) {
    for (int64_t remote : {int64_t{-1}, int64_t{0}}) {
        ScopedArchive archive(Open(R"({"version": 3, "md5_piece": 512, "attributes": true,
            "files": [{"name": "a.txt", "data": "alpha"}]})"));
        KvtArchive& object = ArchiveOf(archive.handle);
        ASSERT_TRUE(InitializeTables(object));
        const KvtBlockEntry attributes = EntryOf(archive.handle, "(attributes)");
        StreamRecord* record = Stream(archive.handle);
        if (remote == 0) {
            g_storage.present[record][object.base + attributes.position + attributes.storedSize +
                                      16 * ((attributes.storedSize + 511) / 512) - 1] = false;
        }
        object.attributeKinds = 0;
        EXPECT_EQ(ReadAttributeFile(object, true), remote < 0) << remote;
        EXPECT_EQ(object.attributeKinds != 0, remote < 0) << remote;
    }
}

using Bytes = System_Kelvat::test::Bytes;
using System_Kelvat::test::MakeChunkedPatch;

Bytes Version(int n) {
    Bytes bytes(2000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * (n + 1) + n);
    return bytes;
}

// Levels of a chain over one name, the base first, each an archive of its own and of higher
// priority than the one below; every archive file streamed and local until a test says not.
class PatchChainLocalityTest : public LocalityTest {
protected:
    static constexpr const char* kName = "f.bin";

    // An archive with MD5 pieces holding kName: plain data, or a patch (block flag 0x100000).
    ZFileArchiveHandle Level(const Bytes& data, bool patch, uint32_t priority,
                             uint32_t plainFlags = 0) {
        const std::filesystem::path path = Folder() / ("level-" + std::to_string(++made_) + ".kvt");
        EXPECT_TRUE(CreateEmptyArchive(path.c_str(), 3, 4096, 512)) << archive_api_test::NewestMessage();
        ZFileArchiveHandle handle = 0;
        EXPECT_TRUE(ZFileOpenArchive(&handle, path.c_str(), priority, kArchiveForWriting));
        HZFILERecord* file = nullptr;
        EXPECT_TRUE(ZFileCreateFile(kName, handle, data.size(),
                                    patch ? uint32_t{kBlockPatch} : plainFlags, &file))
            << archive_api_test::NewestMessage();
        EXPECT_TRUE(ZFileWriteFile(static_cast<uint32_t>(data.size()), file, data.data()));
        EXPECT_TRUE(CloseWrittenFile(file)) << archive_api_test::NewestMessage();
        EXPECT_TRUE(ZFileCloseArchive(handle));
        handle = 0;
        EXPECT_TRUE(ZFileOpenArchive(&handle, path.c_str(), priority, 0));
        Stream(handle);
        return handle;
    }
    static void MakeRemote(ZFileArchiveHandle handle) {
        const KvtBlockEntry entry = EntryOf(handle, kName);
        g_storage.present[StreamOf(handle)][ArchiveOf(handle).base + entry.position +
                                            AddDigestListSize(entry.storedSize, handle) - 1] = false;
    }

    int made_ = 0;
};

TEST_F(PatchChainLocalityTest, AChainIsLocalWhenEveryLevelIs) {
    const Bytes v1 = Version(1), v2 = Version(2), v3 = Version(3);
    struct Case {
        const char* what;
        int remote;  // the level with its last digest byte remote; -1 none
        int32_t local;
    };
    for (const Case& c : {Case{"all local", -1, 1}, {"the top", 2, 0}, {"the middle", 1, 0},
                          {"the base", 0, 0}}) {
        ScopedArchive base(Level(v1, false, 1));
        ScopedArchive middle(Level(MakeChunkedPatch(v1, v2), true, 2));
        ScopedArchive top(Level(MakeChunkedPatch(v2, v3), true, 3));
        ASSERT_EQ(archive_api_test::ReadWhole(top.handle, kName, kOpenFileApplyPatchChain),
                  std::string(v3.begin(), v3.end()))
            << "the chain reads";
        const ZFileArchiveHandle levels[] = {base.handle, middle.handle, top.handle};
        if (c.remote >= 0) MakeRemote(levels[c.remote]);
        g_opens = 0;
        EXPECT_EQ(PatchChainLocality(top.handle, kName), c.local) << c.what;
        if (c.remote == 2) {
            EXPECT_EQ(g_opens, 0) << "the top level was opened";
        }
        EXPECT_EQ(PatchChainLocality(middle.handle, kName), c.remote == 2 ? 1 : c.local) << c.what;

        OpenedFile file(top.handle, kName, kOpenFileApplyPatchChain);
        EXPECT_EQ(IsArchivedFileLocal(file.file), c.local) << c.what;
        EXPECT_EQ(IsRangeOfFileLocal(file.file, 100, 10), c.local == 1) << c.what;
    }
}

// A walk reads a level only once it knows the level is local: neither the bytes of the first
// level not local nor anything of the levels below it are read or opened (a compressed base's
// open may read its sector table).
TEST_F(PatchChainLocalityTest, AWalkReadsNothingOfALevelNotLocal) {
    const Bytes v1 = Version(1), v2 = Version(2), v3 = Version(3);
    struct Case {
        const char* what;
        uint32_t baseFlags;
        bool middle;  // a level between the base and the top
        int remote;   // the first level not local, 0 the base
    };
    for (const Case& c : {Case{"the middle", 0, true, 1},
                          {"the base", 0, true, 0},
                          {"a compressed base", kBlockZComp, false, 0}}) {
        SCOPED_TRACE(c.what);
        std::deque<ScopedArchive> levels;
        levels.emplace_back(Level(v1, false, 1, c.baseFlags));
        if (c.middle) levels.emplace_back(Level(MakeChunkedPatch(v1, v2), true, 2));
        levels.emplace_back(Level(MakeChunkedPatch(c.middle ? v2 : v1, v3), true, 3));
        const ZFileArchiveHandle top = levels.back().handle;
        ASSERT_EQ(archive_api_test::ReadWhole(top, kName, kOpenFileApplyPatchChain),
                  std::string(v3.begin(), v3.end()));
        MakeRemote(levels[c.remote].handle);
        g_storage.read.clear();
        g_opens = 0;
        EXPECT_EQ(PatchChainLocality(top, kName), 0);
        EXPECT_NE(g_storage.read[StreamOf(top)], Asks{}) << "reads are recorded";
        for (int below = 0; below <= c.remote; ++below) {
            EXPECT_EQ(g_storage.read[StreamOf(levels[below].handle)], Asks{}) << "level " << below;
        }
        EXPECT_EQ(g_opens, static_cast<int>(levels.size()) - 1 - c.remote)
            << "only the local levels above are opened";
    }
}

// Walks that cannot be followed: a source no archive below holds, a source that is its own
// target, and a level found whose patch file has no chain data.
TEST_F(PatchChainLocalityTest, AChainThatCannotBeFollowedIsNeitherLocalNorNot) {
    const Bytes v1 = Version(1), v2 = Version(2);
    {
        ScopedArchive top(Level(MakeChunkedPatch(v1, v2), true, 3));
        EXPECT_EQ(PatchChainLocality(top.handle, kName), -1) << "no base at all";
        ScopedArchive wrong(Level(v2, false, 1));
        EXPECT_EQ(PatchChainLocality(top.handle, kName), -1) << "a base with other bytes";
    }
    {
        ScopedArchive top(Level(MakeChunkedPatch(v1, v2), true, 3));
        ScopedArchive above(Level(v1, false, 4));
        EXPECT_EQ(PatchChainLocality(top.handle, kName), -1) << "only archives below count";
        ScopedArchive base(Level(v1, false, 1));
        EXPECT_EQ(PatchChainLocality(top.handle, kName), 1);
    }
    {
        ScopedArchive base(Level(v1, false, 1));
        ScopedArchive same(Level(MakeChunkedPatch(v1, v1), true, 3));
        EXPECT_EQ(PatchChainLocality(same.handle, kName), -1) << "source MD5 equals target MD5";
    }
    {
        // Local bytes that fail the piece check are not repaired by a walk: nothing is marked
        // remote, nothing fetched.
        ScopedArchive base(Level(v1, false, 1));
        ScopedArchive top(Level(MakeChunkedPatch(v1, v2), true, 3));
        const std::filesystem::path path = Folder() / ("level-" + std::to_string(made_) + ".kvt");
        Bytes bytes = System_Kelvat::test::ReadBytes(path);
        bytes[static_cast<size_t>(StoredAt(top.handle, kName)) + 100] ^= 0xFF;
        System_Kelvat::test::WriteBytes(path, bytes);
        ZFileGetSettings().repairDisabled = 0;
        EXPECT_EQ(PatchChainLocality(top.handle, kName), -1) << "a level that does not read";
        EXPECT_EQ(g_storage.marks, 0);
    }
}

}  // namespace
}  // namespace System_Kelvat
