#include "archive/Writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveGlobals.h"
#include "archive/FileApi.h"
#include "archive/Listfile.h"
#include "archive/SpecialTestSupport.h"
#include "archive/Tables.h"
#include "archive/WriterTestSupport.h"
#include "base/hash/Md5.h"

namespace {

using namespace Quillmar::Kelvat;

constexpr uint64_t kNoRoom = ~uint64_t{0};

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// An archive object in memory only: a header copy of the version and piece size, block
// entries of {position, stored size, exists}, and tables placed where tablesAt says.
struct MemoryArchive {
    explicit MemoryArchive(uint16_t version, uint32_t piece = 0, uint64_t tablesAt = 0) {
        Put16(archive.header + 12, version);
        if (version >= 3) Put32(archive.header + 108, piece);
        if (tablesAt != 0) {
            Put32(archive.header + 16, static_cast<uint32_t>(tablesAt));       // hash table
            Put32(archive.header + 20, static_cast<uint32_t>(tablesAt + 64));  // block table
            Put32(archive.header + 24, 4);
        }
    }
    uint32_t Add(uint64_t position, uint64_t storedSize, bool exists) {
        KvtBlockEntry entry;
        entry.position = position;
        entry.storedSize = storedSize;
        entry.fileSize = storedSize;
        entry.flags = exists ? uint32_t{kBlockExists} : 0u;
        archive.blockEntries.push_back(entry);
        Put32(archive.header + 28, static_cast<uint32_t>(archive.blockEntries.size()));
        return static_cast<uint32_t>(archive.blockEntries.size() - 1);
    }
    KvtArchive archive;
};

TEST(WriterSpace, StoredSpaceCountsOneDigestPerPiece) {
    struct Case {
        uint32_t piece;
        uint64_t n;
        uint64_t space;
    } cases[] = {
        {0, 0, 0},          {0, 100000, 100000},        {65536, 0, 0},
        {65536, 1, 17},     {65536, 65536, 65552},      {65536, 65537, 65537 + 32},
        {512, 1024, 1056},  {512, 1025, 1025 + 48},
    };
    for (const Case& c : cases) {
        MemoryArchive m(3, c.piece);
        EXPECT_EQ(StoredSpace(m.archive, c.n), c.space) << c.piece << " " << c.n;
    }
    // Versions before 3 have no pieces, whatever the bytes at the piece size's place hold.
    MemoryArchive v1(1);
    Put32(v1.archive.header + 108, 512);
    EXPECT_EQ(StoredSpace(v1.archive, 1000), 1000u);
}

TEST(WriterSpace, NextFreeFollowsTheFurthestExistingEntry) {
    MemoryArchive m(1);
    m.Add(44, 100, true);
    m.Add(1000, 50, true);  // out of position order
    m.Add(500, 10, true);
    m.Add(5000, 10, false);  // free entries do not count
    m.Add(0, 0, true);       // an empty file at position 0
    ComputeNextFree(m.archive, 44);
    EXPECT_EQ(m.archive.nextFreeOffset, 1050u);
    EXPECT_EQ(m.archive.reservedBytes, 0u);

    // Computed once: later calls leave it.
    m.Add(2000, 10, true);
    ComputeNextFree(m.archive, 44);
    EXPECT_EQ(m.archive.nextFreeOffset, 1050u);

    MemoryArchive empty(3, 65536);
    ComputeNextFree(empty.archive, 208);
    EXPECT_EQ(empty.archive.nextFreeOffset, 208u);
}

TEST(WriterSpace, FreeRunsBecomeOneGapEach) {
    MemoryArchive m(1);
    m.Add(44, 56, true);            // 0: [44, 100)
    const uint32_t a = m.Add(100, 30, false);  // 1 and 2: one run [100, 200)
    const uint32_t b = m.Add(150, 20, false);
    m.Add(200, 100, true);          // 3: [200, 300)
    const uint32_t c = m.Add(300, 10, false);  // 4: [300, 400)
    m.Add(400, 100, true);          // 5: [400, 500)
    const uint32_t late = m.Add(700, 40, false);  // past the next free offset: no gap
    ComputeNextFree(m.archive, 44);
    ASSERT_EQ(m.archive.nextFreeOffset, 500u);

    EXPECT_EQ(m.archive.blockEntries[a].position, 100u);
    EXPECT_EQ(m.archive.blockEntries[a].storedSize, 100u);
    EXPECT_EQ(m.archive.blockEntries[b].position, 200u);  // at the run's end, empty
    EXPECT_EQ(m.archive.blockEntries[b].storedSize, 0u);
    EXPECT_EQ(m.archive.blockEntries[c].storedSize, 100u);
    EXPECT_EQ(m.archive.blockEntries[late].storedSize, 0u);
    std::vector<std::pair<uint64_t, uint32_t>> gaps(m.archive.freedGaps.begin(),
                                                    m.archive.freedGaps.end());
    EXPECT_EQ(gaps, (std::vector<std::pair<uint64_t, uint32_t>>{{100, a}, {100, c}}));
}

TEST(WriterSpace, GapsStopAtTheOldTablesAndStartPastOverlappingFiles) {
    // Tables between two files; a free entry claiming bytes inside a live file.
    MemoryArchive m(1, 0, 400);  // hash table [400, 464), block table [464, 464 + 16 * count)
    m.Add(44, 156, true);               // [44, 200)
    const uint32_t inside = m.Add(150, 500, false);  // starts inside the file above
    m.Add(1000, 100, true);             // [1000, 1100)
    ComputeNextFree(m.archive, 44);
    ASSERT_EQ(m.archive.nextFreeOffset, 1100u);
    EXPECT_EQ(m.archive.blockEntries[inside].position, 200u);
    EXPECT_EQ(m.archive.blockEntries[inside].storedSize, 200u);  // up to the hash table
}

TEST(WriterSpace, UnsplittableRunSetsAsideASixteenByteEntry) {
    // With 512-byte pieces a space of 512 + 16 + 5 has no data length; 32 bytes go aside.
    MemoryArchive m(3, 512);
    m.Add(208, 100, true);  // [208, 324)
    const uint32_t gap = m.Add(324, 0, false);
    m.Add(324 + 533, 10, true);
    ComputeNextFree(m.archive, 208);
    ASSERT_EQ(m.archive.blockEntries.size(), 4u);
    const KvtBlockEntry& head = m.archive.blockEntries[gap];
    const KvtBlockEntry& aside = m.archive.blockEntries[3];
    EXPECT_EQ(StoredSpace(m.archive, head.storedSize), 533u - 32u);
    EXPECT_EQ(aside.position, head.position + 501);
    EXPECT_EQ(aside.storedSize, 16u);
    EXPECT_EQ(aside.flags & kBlockExists, 0u);
    EXPECT_EQ(m.archive.freedGaps.size(), 2u);
}

TEST(WriterSpace, AllocationTakesTheBestFittingGap) {
    MemoryArchive m(1);
    m.Add(44, 56, true);
    const uint32_t big = m.Add(100, 300, false);  // [100, 400)
    m.Add(400, 100, true);
    const uint32_t mid = m.Add(500, 200, false);  // [500, 700)
    m.Add(700, 100, true);
    const uint32_t small = m.Add(800, 100, false);  // [800, 900)
    m.Add(900, 100, true);
    ComputeNextFree(m.archive, 44);
    ASSERT_EQ(m.archive.nextFreeOffset, 1000u);
    ASSERT_TRUE(ReserveSpace(m.archive, 150));

    // 150 fits the 200 gap best: split, the remainder moves up and stays a gap.
    EXPECT_EQ(AllocateSpace(m.archive, 150, true, false), 500u);
    EXPECT_EQ(m.archive.blockEntries[mid].position, 650u);
    EXPECT_EQ(m.archive.blockEntries[mid].storedSize, 50u);
    // An exact fit is taken whole and leaves the map.
    EXPECT_EQ(AllocateSpace(m.archive, 100, true, false), 800u);
    EXPECT_EQ(m.archive.blockEntries[small].storedSize, 0u);
    // Larger than every gap: the end.
    EXPECT_EQ(AllocateSpace(m.archive, 301, true, false), 1000u);
    EXPECT_EQ(m.archive.nextFreeOffset, 1301u);
    // Without gaps: the end too, even though the 300 gap fits.
    EXPECT_EQ(AllocateSpace(m.archive, 300, false, true), 1301u);
    EXPECT_EQ(m.archive.nextFreeOffset, 1601u);
    EXPECT_EQ(m.archive.blockEntries[big].storedSize, 300u);
    EXPECT_EQ(m.archive.freedGaps.size(), 2u);  // the 300 and the 50 left
}

TEST(WriterSpace, GapSplitOnlyWhenTheRemainderHoldsDataAndDigests) {
    // Pieces of 512: a remainder of 1..16 bytes can hold no data with its digest.
    MemoryArchive m(3, 512);
    m.Add(208, 76, true);                           // [208, 300)
    const uint32_t tight = m.Add(300, 100, false);  // space 116: [300, 416)
    m.Add(416, 68, true);                           // [416, 500)
    const uint32_t roomy = m.Add(500, 200, false);  // space 216: [500, 716)
    m.Add(716, 68, true);                           // [716, 800)
    ComputeNextFree(m.archive, 208);
    ASSERT_EQ(StoredSpace(m.archive, m.archive.blockEntries[tight].storedSize), 116u);
    ASSERT_EQ(StoredSpace(m.archive, m.archive.blockEntries[roomy].storedSize), 216u);

    // 90 data bytes take 106; the 116 gap would keep 10, so the 216 gap is split instead.
    EXPECT_EQ(AllocateSpace(m.archive, 90, true, false), 500u);
    EXPECT_EQ(m.archive.blockEntries[roomy].position, 606u);
    EXPECT_EQ(StoredSpace(m.archive, m.archive.blockEntries[roomy].storedSize), 110u);
    EXPECT_EQ(m.archive.blockEntries[tight].storedSize, 100u);
    // An exact space request (tables) of 116 takes the tight gap whole.
    EXPECT_EQ(AllocateSpace(m.archive, 116, true, true), 300u);
}

TEST(WriterSpace, EndAllocationUsesTheReservation) {
    MemoryArchive m(3, 65536);
    ComputeNextFree(m.archive, 208);
    ASSERT_TRUE(ReserveSpace(m.archive, 65537));
    EXPECT_EQ(m.archive.reservedBytes, 65537u + 32);
    EXPECT_EQ(AllocateSpace(m.archive, 65537, true, false), 208u);
    EXPECT_EQ(m.archive.nextFreeOffset, 208u + 65537 + 32);
    EXPECT_EQ(m.archive.reservedBytes, 0u);
}

TEST(WriterSpace, ReserveSpaceKeepsRoomForTablesAndNames) {
    struct Case {
        uint16_t version;
        uint64_t nextFree;
        uint64_t size;
        bool fits;
    } cases[] = {
        // Version 0: 32-bit room less the 64 KiB margin, 58 per block entry, 16 per hash
        // entry (four of each here).
        {0, 1000, 0xFFFFFFFFull - 1000 - 0x10000 - 4 * 58 - 4 * 16, true},
        {0, 1000, 0xFFFFFFFFull - 1000 - 0x10000 - 4 * 58 - 4 * 16 + 1, false},
        {0, 0xFFFF0000ull, 0x10000, false},
        {1, 0xFFFF0000ull, 0x10000, true},
        {1, 1000, 0xFFFFFFFFFFFFull - 1000 - 0x10000 - 4 * 58 - 4 * 16 + 1, false},
    };
    for (const Case& c : cases) {
        MemoryArchive m(c.version);
        for (int i = 0; i < 4; ++i) m.Add(0, 0, false);
        m.archive.hashEntries.resize(4);
        m.archive.nextFreeOffset = c.nextFree;
        EXPECT_EQ(ReserveSpace(m.archive, c.size), c.fits) << c.version << " " << c.size;
        EXPECT_EQ(m.archive.reservedBytes, c.fits ? c.size : 0);
    }

    // Reservations add up; each listfile name keeps 262 bytes.
    MemoryArchive named(0);
    named.archive.nextFreeOffset = 0xFFFFFFFFull - 0x10000 - 262 - 1000;
    ListfileOf(named.archive);
    ASSERT_NE(AddListfileName(*named.archive.listfile, "a.txt", 0), nullptr);
    EXPECT_TRUE(ReserveSpace(named.archive, 600));
    EXPECT_TRUE(ReserveSpace(named.archive, 400));
    EXPECT_FALSE(ReserveSpace(named.archive, 1));

    // With a BET the room is not limited.
    MemoryArchive extended(3);
    extended.archive.nextFreeOffset = 0xFFFFFFFFFFF0ull;
    extended.archive.bet = OpaqueOwner<BetTable>(new BetTable, &FreeBetTable);
    EXPECT_TRUE(ReserveSpace(extended.archive, 1ull << 40));
}

// During a session the backup's tail covers only what lies at and above its start: space freed
// below it stays unused until the next session, unless it was free before.
TEST(WriterSpace, NextFreeNeverDropsBelowTheTailDuringASession) {
    MemoryArchive m(1);
    m.Add(44, 456, true);                        // [44, 500)
    const uint32_t oldGap = m.Add(500, 100, false);  // free before the session
    const uint32_t below = m.Add(600, 400, true);    // [600, 1000)
    const uint32_t last = m.Add(1000, 200, true);    // [1000, 1200)
    ComputeNextFree(m.archive, 44);
    ASSERT_EQ(m.archive.nextFreeOffset, 1200u);
    m.archive.tailStart = 1100;  // as if a special file started there

    // The last file is deleted: next free may fall back only to the tail's start.
    m.archive.blockEntries[last].flags = 0;
    ReleaseSpace(m.archive, 1000, 200, 0, true);
    EXPECT_EQ(m.archive.nextFreeOffset, 1100u);
    // A run that does not end at next free changes nothing.
    m.archive.blockEntries[below].flags = 0;
    ReleaseSpace(m.archive, 600, 400, 0, true);
    EXPECT_EQ(m.archive.nextFreeOffset, 1100u);

    // The gap that was free before is reused; the new file takes it whole.
    EXPECT_EQ(AllocateSpace(m.archive, 100, true, false), 500u);
    EXPECT_EQ(m.archive.blockEntries[oldGap].storedSize, 0u);
    m.Add(500, 100, true);
    // Rebuilding the gaps (as compaction does) merges the deleted files' runs for the next
    // session, but this session does not write over them: the backed-up tables still name them.
    BuildFreeGaps(m.archive);
    EXPECT_EQ(m.archive.blockEntries[oldGap].position, 600u);
    EXPECT_EQ(m.archive.blockEntries[oldGap].storedSize, 500u);
    EXPECT_TRUE(m.archive.freedGaps.empty());
    EXPECT_EQ(AllocateSpace(m.archive, 100, true, false), 1100u);
}

TEST(WriterSpace, CompactionRenumbersHashEntriesAndNames) {
    MemoryArchive m(1);
    m.Add(44, 56, true);    // 0 -> 0
    m.Add(0, 0, false);     // 1: empty, dropped
    m.Add(100, 50, false);  // 2 -> 1: a gap, kept
    m.Add(150, 50, true);   // 3 -> 2
    m.Add(0, 0, false);     // 4: dropped
    m.Add(200, 10, true);   // 5 -> 3
    m.archive.hashEntries = {{1, 1, 0, 0, 0, 5},
                             {2, 2, 0, 0, 0, kHashEntryDeleted},
                             {3, 3, 0, 0, 0, 3},
                             {4, 4, 0, 0, 0, kHashEntryFree},
                             {5, 5, 0, 0, 0, 1},  // to an entry that goes: becomes deleted
                             {6, 6, 0, 0, 0, 0}};
    KvtListfile& names = ListfileOf(m.archive);
    AddListfileName(names, "five", 5);
    AddListfileName(names, "three", 3);
    AddListfileName(names, "(listfile)", kSpecialBlockIndex);
    CompactBlockTable(m.archive);

    ASSERT_EQ(m.archive.blockEntries.size(), 4u);
    EXPECT_EQ(m.archive.blockEntries[1].position, 100u);
    EXPECT_EQ(m.archive.blockEntries[2].position, 150u);
    std::vector<uint32_t> indices;
    for (const KvtHashEntry& entry : m.archive.hashEntries) indices.push_back(entry.blockIndex);
    EXPECT_EQ(indices, (std::vector<uint32_t>{3, kHashEntryDeleted, 2, kHashEntryFree,
                                              kHashEntryDeleted, 0}));
    EXPECT_EQ(names.names[0].blockIndex, 3u);
    EXPECT_EQ(names.names[1].blockIndex, 2u);
    EXPECT_EQ(names.names[2].blockIndex, kSpecialBlockIndex);
    // The gap map follows the new numbering.
    ASSERT_EQ(m.archive.freedGaps.size(), 1u);
    EXPECT_EQ(m.archive.freedGaps.begin()->second, 1u);
}

// ---- The archive end's owner ----

TEST(WriterEnd, AnotherThreadWaitsForTheEndUntilItIsFinished) {
    MemoryArchive m(1);
    m.Add(44, 956, true);
    ComputeNextFree(m.archive, 44);
    int first = 0;
    int second = 0;
    uint64_t position = 0;
    ASSERT_TRUE(AcquireArchiveEnd(m.archive, &first, &position));
    EXPECT_EQ(position, 1000u);

    std::atomic<bool> started{false};
    std::atomic<bool> acquired{false};
    uint64_t secondPosition = 0;
    std::thread other([&] {
        started = true;
        acquired = AcquireArchiveEnd(m.archive, &second, &secondPosition);
    });
    while (!started) std::this_thread::yield();
    EXPECT_FALSE(acquired.load());
    // The first writer stored 300 bytes: the second one must start after them, which it can
    // only do once the first has finished.
    FinishSpace(m.archive, 300, 300);
    other.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(secondPosition, 1300u);
    EXPECT_EQ(m.archive.endOwner, &second);
    ReleaseArchiveEnd(m.archive, &second);
    EXPECT_EQ(m.archive.endOwner, nullptr);
}

TEST(WriterEnd, TheOwningThreadAskingAgainFailsAndAnyThreadMayRelease) {
    MemoryArchive m(1);
    ComputeNextFree(m.archive, 44);
    int first = 0;
    int second = 0;
    uint64_t position = 0;
    ASSERT_TRUE(AcquireArchiveEnd(m.archive, &first, &position));
    EXPECT_FALSE(AcquireArchiveEnd(m.archive, &second, &position));
    EXPECT_FALSE(AcquireArchiveEnd(m.archive, &first, &position));
    // Placing at the end from the owning thread would overlap its own file.
    EXPECT_EQ(AllocateSpace(m.archive, 10, false, true), kNoRoom);
    // Releasing with a stranger's token does nothing.
    ReleaseArchiveEnd(m.archive, &second);
    EXPECT_EQ(m.archive.endOwner, &first);

    std::thread releaser([&] { ReleaseArchiveEnd(m.archive, &first); });
    releaser.join();
    EXPECT_EQ(m.archive.endOwner, nullptr);
    ASSERT_TRUE(AcquireArchiveEnd(m.archive, &second, &position));
    EXPECT_EQ(position, 44u);
    ReleaseArchiveEnd(m.archive, &second);
}

TEST(WriterEnd, AnEndAllocationWaitsForAnotherThreadsOwner) {
    MemoryArchive m(1);
    ComputeNextFree(m.archive, 44);
    int owner = 0;
    uint64_t position = 0;
    ASSERT_TRUE(AcquireArchiveEnd(m.archive, &owner, &position));
    std::atomic<uint64_t> placed{0};
    std::thread table([&] { placed = AllocateSpace(m.archive, 64, false, true); });
    // A release while the owner writes does not move the end under it.
    ReleaseSpace(m.archive, 0, 44, 0, true);
    EXPECT_EQ(m.archive.nextFreeOffset, 44u);
    FinishSpace(m.archive, 100, 100);
    table.join();
    EXPECT_EQ(placed.load(), 144u);
    EXPECT_EQ(m.archive.nextFreeOffset, 208u);
}

// ---- The write-cache backup ----

namespace backup {

using archive_api_test::NewestMessage;
using archive_api_test::ScopedArchive;
using special_test::FileSpec;
using special_test::LayoutOf;
using Bytes = std::vector<uint8_t>;

uint64_t Get64(const uint8_t* p) {
    return System_Kelvat::test::Get32(p) | uint64_t{System_Kelvat::test::Get32(p + 4)} << 32;
}

std::filesystem::path BackupOf(const std::filesystem::path& archive) {
    return archive.string() + ".writeCacheBackup";
}

class WriterBackupTest : public special_test::SpecialArchiveTest {
protected:
    // Opens the archive for writing and saves its backup, leaving the archive untouched.
    void SaveBackup(const std::filesystem::path& path) {
        ScopedArchive archive(Open(path, kArchiveForWriting | kArchiveReadTablesAtOpen));
        ASSERT_NE(archive.handle, 0u);
        KvtArchive* object = GetArchivePtr(archive.handle, true);
        ASSERT_NE(object, nullptr);
        EXPECT_TRUE(SaveWriteCacheBackup(*object)) << archive_api_test::NewestMessage();
        ReleaseArchive(object);
    }
};

const std::vector<FileSpec> kFiles = {{"Data\\A.txt", std::string(100, 'a')},
                                      {"Data\\B.bin", std::string(50, 'b')}};

TEST_F(WriterBackupTest, BackupHoldsTheHeaderAndEverythingFromTheLowestTableOrSpecialFile) {
    struct Case {
        const char* what;
        std::string layout;
        uint64_t base;
        uint32_t headerSize;
        uint64_t tailStart;  // relative to the base
    } cases[] = {
        // Files, then "(listfile)", then the tables: the tail starts at the listfile.
        {"v1 after a prefix", LayoutOf(kFiles, 1, "\"prefix\": 512"), 512, 44, 44 + 150},
        {"v0", LayoutOf(kFiles, 0), 0, 32, 32 + 150},
        // Each run is followed by its piece digests.
        {"v3 with pieces", LayoutOf(kFiles, 3, "\"md5_piece\": 65536"), 0, 208,
         208 + 116 + 66},
        // No special file: the old tables still start the tail.
        {"v1 without a listfile", LayoutOf(kFiles, 1, "\"listfile\": false"), 0, 44, 44 + 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path path = Layout(c.layout);
        const Bytes original = System_Kelvat::test::ReadBytes(path);
        SaveBackup(path);
        EXPECT_EQ(System_Kelvat::test::ReadBytes(path), original) << "the archive was touched";

        const Bytes backup = System_Kelvat::test::ReadBytes(BackupOf(path));
        ASSERT_GE(backup.size(), 48u);
        const uint64_t tailStart = c.base + c.tailStart;
        const uint64_t tailLength = original.size() - tailStart;
        EXPECT_EQ(Get64(backup.data()), c.base);
        EXPECT_EQ(System_Kelvat::test::Get32(backup.data() + 8), c.headerSize);
        EXPECT_EQ(System_Kelvat::test::Get32(backup.data() + 12), 0u);
        EXPECT_EQ(Get64(backup.data() + 16), tailStart);
        EXPECT_EQ(System_Kelvat::test::Get32(backup.data() + 24), tailLength);
        EXPECT_EQ(System_Kelvat::test::Get32(backup.data() + 28), 0u);
        ASSERT_EQ(backup.size(), 32 + c.headerSize + tailLength + 16);
        EXPECT_TRUE(std::equal(original.begin() + static_cast<long>(c.base),
                               original.begin() + static_cast<long>(c.base + c.headerSize),
                               backup.begin() + 32));
        EXPECT_TRUE(std::equal(original.begin() + static_cast<long>(tailStart), original.end(),
                               backup.begin() + 32 + c.headerSize));
        uint8_t digest[16];
        Quillmar::Hash::ComputeMd5(digest, backup.data(), backup.size() - 16);
        EXPECT_EQ(0, std::memcmp(digest, backup.data() + backup.size() - 16, 16));
        std::filesystem::remove(BackupOf(path));
    }
}

TEST_F(WriterBackupTest, AnOpenPutsTheOldArchiveBackAndDropsTheBackup) {
    const std::filesystem::path path = Layout(LayoutOf(kFiles, 1, "\"prefix\": 512"));
    const Bytes original = System_Kelvat::test::ReadBytes(path);
    SaveBackup(path);

    // What a session that died could leave: no magic, new data over the tail, a longer file.
    Bytes damaged = original;
    std::fill(damaged.begin() + 512, damaged.begin() + 516, 0);
    std::fill(damaged.end() - 40, damaged.end(), 0xEE);
    damaged.insert(damaged.end(), 5000, 0x55);
    System_Kelvat::test::WriteBytes(path, damaged);

    ScopedArchive reopened(Open(path, kArchiveReadTablesAtOpen));
    ASSERT_NE(reopened.handle, 0u);
    EXPECT_EQ(System_Kelvat::test::ReadBytes(path), original);
    EXPECT_FALSE(std::filesystem::exists(BackupOf(path)));
    EXPECT_EQ(archive_api_test::ReadWhole(reopened.handle, "Data\\A.txt"), kFiles[0].data);
}

TEST_F(WriterBackupTest, ABackupFailingItsChecksIsDeletedAndTheArchiveLeftAsItIs) {
    struct Case {
        const char* what;
        void (*spoil)(Bytes&);
    } cases[] = {
        {"a byte of the tail flipped", [](Bytes& b) { b[b.size() - 20] ^= 1; }},
        {"the digest cut short", [](Bytes& b) { b.pop_back(); }},
        {"a byte more", [](Bytes& b) { b.push_back(0); }},
        {"a tail length one more", [](Bytes& b) { ++b[24]; }},
        {"a header size above 208", [](Bytes& b) { b[8] = 0xF0; }},
        {"only a header", [](Bytes& b) { b.resize(32); }},
        // Sound by its digest, but its tail would start past the archive file's end.
        {"a tail start past the file",
         [](Bytes& b) {
             b[21] = 0x10;
             Quillmar::Hash::ComputeMd5(b.data() + b.size() - 16, b.data(), b.size() - 16);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path path = Layout(LayoutOf(kFiles, 1));
        SaveBackup(path);
        Bytes backup = System_Kelvat::test::ReadBytes(BackupOf(path));
        c.spoil(backup);
        System_Kelvat::test::WriteBytes(BackupOf(path), backup);
        // The magic cleared: a sound backup would have put it back.
        Bytes archive = System_Kelvat::test::ReadBytes(path);
        std::fill(archive.begin(), archive.begin() + 4, 0);
        System_Kelvat::test::WriteBytes(path, archive);

        ZFileArchiveHandle handle = 0;
        EXPECT_FALSE(ZFileOpenArchive(&handle, path.c_str(), 1, 0));
        EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_NOT_ARCHIVE);
        EXPECT_FALSE(std::filesystem::exists(BackupOf(path)));
        EXPECT_EQ(System_Kelvat::test::ReadBytes(path), archive);
    }
}

// ---- Sessions through the file API ----


using writer_test::Md5Hex;

class WriterSessionTest : public WriterBackupTest {
protected:
    static bool Add(ZFileArchiveHandle handle, const std::string& name, const std::string& data,
                    uint32_t flags = 0) {
        System_Kelvat::HZFILERecord* file = nullptr;
        if (!ZFileCreateFile(name.c_str(), handle, data.size(), flags, &file)) return false;
        const bool written = ZFileWriteFile(static_cast<uint32_t>(data.size()), file, data.data());
        return ZFileCloseFile(file) && written;
    }
    // The stored position of a name, relative to the archive base; ~0 when it is not there.
    static uint64_t PositionOf(ZFileArchiveHandle handle, const char* name) {
        KvtArchive* archive = GetArchivePtr(handle, true);
        if (archive == nullptr) return ~uint64_t{0};
        uint64_t position = ~uint64_t{0};
        KvtBlockEntry entry;
        const std::optional<uint32_t> index =
            InitializeTables(*archive) ? FindBlockIndex(*archive, name) : std::nullopt;
        if (index && GetBlockEntry(*archive, *index, &entry)) position = entry.position;
        ReleaseArchive(archive);
        return position;
    }
    // name -> MD5 of the content, as the reference reader lists the archive.
    std::map<std::string, std::string> Listing(const std::filesystem::path& path) {
        std::map<std::string, std::string> listed;
        for (const std::string& name : ReferenceNames(path)) {
            if (name.front() == '(') continue;
            const std::optional<Bytes> content = tool_.Read(path, name);
            listed[name] = content ? Md5Hex(std::string(content->begin(), content->end())) : "-";
        }
        return listed;
    }
};

TEST_F(WriterSessionTest, TheBackupLastsUntilTheChangesAreWrittenAndFlushed) {
    struct Case {
        const char* what;
        std::string layout;
    } cases[] = {
        {"v1", LayoutOf(kFiles, 1)},
        {"v0", LayoutOf(kFiles, 0)},
        {"v1 after a prefix", LayoutOf(kFiles, 1, "\"prefix\": 1024")},
        {"v3 with pieces", LayoutOf(kFiles, 3, "\"md5_piece\": 65536")},
        {"v3 with extended tables", LayoutOf(kFiles, 3, "\"extended\": true")},
    };
    const std::string added = "a file added in this session\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path path = Layout(c.layout);
        const Bytes original = System_Kelvat::test::ReadBytes(path);
        const uint64_t base = System_Kelvat::test::Get32(original.data()) == kArchiveMagic ? 0 : 1024;
        {
            ScopedArchive archive(Open(path, kArchiveForWriting));
            ASSERT_NE(archive.handle, 0u);
            ASSERT_TRUE(Add(archive.handle, "New\\Added.txt", added)) << NewestMessage();
            // Mid-session: the backup is on disk and the file is no archive.
            EXPECT_TRUE(std::filesystem::exists(BackupOf(path)));
            const Bytes during = System_Kelvat::test::ReadBytes(path);
            ASSERT_GE(during.size(), base + 4);
            EXPECT_EQ(System_Kelvat::test::Get32(during.data() + base), 0u);
        }
        EXPECT_FALSE(std::filesystem::exists(BackupOf(path)));
        const std::map<std::string, std::string> expected = {
            {"Data\\A.txt", Md5Hex(kFiles[0].data)},
            {"Data\\B.bin", Md5Hex(kFiles[1].data)},
            {"New\\Added.txt", Md5Hex(added)}};
        EXPECT_EQ(Listing(path), expected);
        ScopedArchive reopened(Open(path, kArchiveReadTablesAtOpen));
        ASSERT_NE(reopened.handle, 0u);
        EXPECT_EQ(archive_api_test::ReadWhole(reopened.handle, "New\\Added.txt"), added);
    }
}

TEST_F(WriterSessionTest, AnotherOpenDuringTheSessionLeavesItsBackupAlone) {
    const std::filesystem::path path = Layout(LayoutOf(kFiles, 1));
    {
        ScopedArchive archive(Open(path, kArchiveForWriting));
        ASSERT_NE(archive.handle, 0u);
        ASSERT_TRUE(Add(archive.handle, "During.txt", "written while another open looked"));
        // The file is no archive while it changes; the backup is the session's, not a dead one's.
        ZFileArchiveHandle other = 0;
        EXPECT_FALSE(ZFileOpenArchive(&other, path.c_str(), 1, kArchiveReadTablesAtOpen));
        EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_NOT_ARCHIVE);
        EXPECT_TRUE(std::filesystem::exists(BackupOf(path)));
    }
    EXPECT_FALSE(std::filesystem::exists(BackupOf(path)));
    EXPECT_EQ(Listing(path).count("During.txt"), 1u);
}

TEST_F(WriterSessionTest, AnIncompleteListfileIsRefusedBeforeAnythingChanges) {
    const std::filesystem::path path = Layout(LayoutOf(kFiles, 1, "\"listfile\": false"));
    const Bytes original = System_Kelvat::test::ReadBytes(path);
    {
        ScopedArchive archive(Open(path, kArchiveForWriting));
        ASSERT_NE(archive.handle, 0u);
        EXPECT_FALSE(Add(archive.handle, "New.txt", "text"));
        EXPECT_TRUE(System_Kelvat::test::ChainHas("does not name every file")) << NewestMessage();
        EXPECT_FALSE(std::filesystem::exists(BackupOf(path)));
    }
    EXPECT_EQ(System_Kelvat::test::ReadBytes(path), original);
}

// Space freed by a delete lies below the backup's tail while its session runs: only the next
// session may put a file there.
TEST_F(WriterSessionTest, FreedSpaceIsReusedByTheNextSession) {
    const std::vector<FileSpec> files = {{"first.bin", std::string(3000, 'f')},
                                         {"second.bin", std::string(2000, 's')},
                                         {"third.bin", std::string(1000, 't')}};
    const std::filesystem::path path = Layout(LayoutOf(files, 1));
    uint64_t freed = 0;
    const std::string same(2000, 'n');
    {
        ScopedArchive archive(Open(path, kArchiveForWriting));
        ASSERT_NE(archive.handle, 0u);
        freed = PositionOf(archive.handle, "second.bin");
        ASSERT_EQ(freed, 44u + 3000);
        ASSERT_EQ(DeleteArchiveFile(archive.handle, "second.bin"), kDeletedFromArchive)
            << NewestMessage();
        ASSERT_TRUE(Add(archive.handle, "during.bin", same));
        EXPECT_GE(PositionOf(archive.handle, "during.bin"), 44u + 6000);
    }
    {
        ScopedArchive archive(Open(path, kArchiveForWriting));
        ASSERT_NE(archive.handle, 0u);
        ASSERT_TRUE(Add(archive.handle, "after.bin", same));
        EXPECT_EQ(PositionOf(archive.handle, "after.bin"), freed);
    }
    const std::map<std::string, std::string> expected = {{"first.bin", Md5Hex(files[0].data)},
                                                         {"third.bin", Md5Hex(files[2].data)},
                                                         {"during.bin", Md5Hex(same)},
                                                         {"after.bin", Md5Hex(same)}};
    EXPECT_EQ(Listing(path), expected);
}

// The readers take the hash table's stored length from the block table's offset and the block
// table's from the archive size: the tables lie one after the other at the end, never in a gap.
TEST_F(WriterSessionTest, TheTablesGoTogetherAtTheEndEvenWhenAGapWouldHoldThem) {
    const std::vector<FileSpec> files = {{"big.bin", std::string(20000, 'g')},
                                         {"kept.bin", std::string(100, 'k')}};
    const std::filesystem::path path = Layout(LayoutOf(files, 1));
    {
        ScopedArchive archive(Open(path, kArchiveForWriting));
        ASSERT_EQ(DeleteArchiveFile(archive.handle, "big.bin"), kDeletedFromArchive);
    }
    {
        // The next session finds a 20000-byte gap at the start.
        ScopedArchive archive(Open(path, kArchiveForWriting));
        ASSERT_TRUE(Add(archive.handle, "small.txt", "small"));
    }
    const Bytes bytes = System_Kelvat::test::ReadBytes(path);
    ASSERT_GE(bytes.size(), 44u);
    using System_Kelvat::test::Get32;
    const uint32_t archiveSize = Get32(bytes.data() + 8);
    const uint32_t hashAt = Get32(bytes.data() + 16);
    const uint32_t blockAt = Get32(bytes.data() + 20);
    const uint32_t hashCount = Get32(bytes.data() + 24);
    const uint32_t blockCount = Get32(bytes.data() + 28);
    EXPECT_GT(hashAt, 44u + 20000) << "a table went into the gap";
    EXPECT_EQ(blockAt, hashAt + 16 * hashCount);
    EXPECT_EQ(archiveSize, blockAt + 16 * blockCount);
    EXPECT_EQ(bytes.size(), archiveSize);
    EXPECT_EQ(Listing(path), (std::map<std::string, std::string>{
                                 {"kept.bin", Md5Hex(files[1].data)}, {"small.txt", Md5Hex("small")}}));
}

TEST_F(WriterSessionTest, AFailedWriteOfTheChangesPutsTheOldArchiveBack) {
    // A version-0 archive cannot hold a position past 4 GiB: with a file placed there (sparse)
    // the special files and tables cannot be written.
    const std::filesystem::path path = Layout(LayoutOf(kFiles, 0));
    const Bytes original = System_Kelvat::test::ReadBytes(path);
    testing::internal::CaptureStderr();
    {
        ScopedArchive archive(Open(path, kArchiveForWriting));
        ASSERT_NE(archive.handle, 0u);
        System_Kelvat::HZFILERecord* file = nullptr;
        ASSERT_TRUE(ZFileCreateFile("far.bin", archive.handle, 4, 0, &file)) << NewestMessage();
        KvtArchive* object = GetArchivePtr(archive.handle, true);
        ASSERT_NE(object, nullptr);
        {
            Quillmar::Lock::CriticalSectionLock guard(object->spaceLock);
            object->nextFreeOffset = uint64_t{5} << 30;
        }
        ReleaseArchive(object);
        EXPECT_TRUE(ZFileWriteFile(4, file, "far!"));
        ZFileCloseFile(file);
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("***"), std::string::npos) << "no failure was reported";
    ASSERT_EQ(std::filesystem::file_size(path), original.size());
    EXPECT_EQ(System_Kelvat::test::ReadBytes(path), original);
    EXPECT_FALSE(std::filesystem::exists(BackupOf(path)));
}

}  // namespace backup

}  // namespace
