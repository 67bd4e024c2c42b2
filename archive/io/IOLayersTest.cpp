/*
 * Drives the I/O layers through the generic entry points: memory stacks, a lock layer under
 * threads, the unit cache above a recording layer, and real files in a temporary folder. The Write
 * and Read helpers fold the result and the transferred count into one value that a test can
 * compare. Checks on errors look at the head of the error chain, so the chain is cleared before
 * the call under test. The unit cache tests share one global list of transfers and clear it
 * between steps.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/io/IOAlignUnit.h"
#include "archive/io/IOLayers.h"
#include "archive/io/IOStack.h"
#include "archive/io/IOStackManager.h"
#include "base/file/FileError.h"
#include "base/file/FileStackPosix.h"

namespace System_Kelvat {
namespace {

namespace File = Quillmar::File;
using namespace Quillmar::Kelvat;

constexpr uint32_t kMiB = 0x100000;

const File::ErrorChainNode* LastNode() {
    return File::GetFileErrorState()->head;
}
std::string LastMessage() {
    return LastNode() ? LastNode()->raw : "";
}

// The sequence of std::mt19937 is fixed by the C++ standard, so the same size and seed give the
// same bytes and a failing run can be repeated.
std::string Pattern(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// All ones when stat fails, so a missing file cannot pass for an empty one.
uint64_t SizeOnDisk(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : ~uint64_t{0};
}

// A short transfer counts as a failure here, even when WriteAt itself returns true.
bool Write(HZFILERecord* file, const std::string& data, int64_t offset) {
    uint32_t count = static_cast<uint32_t>(data.size());
    return WriteAt(file, data.data(), offset, &count) && count == data.size();
}

// The marker text keeps a failed read apart from a successful read of nothing, which gives an
// empty string. ReadAt changes count to what was read, and the resize cuts the string to it.
std::string Read(HZFILERecord* file, int64_t offset, uint32_t count) {
    std::string data(count, '\0');
    if (!ReadAt(file, data.data(), offset, &count)) return "<failed>";
    data.resize(count);
    return data;
}

// The operation's memory pointer stays null, so the layer owns a buffer that can grow. Null comes
// back when the open fails, so tests check the record before using it.
HZFILERecord* OpenMemory(uint32_t extraMask = 0) {
    HZFILERecord* file = nullptr;
    IOOperation open;
    return OpenStack(kLayerMemory | extraMask, open, &file) ? file : nullptr;
}

class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/iolayers-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        File::ClearFileErrors();
    }
    void TearDown() override {
        // These overrides are not tied to the fixture object. Without the reset, an alignment set
        // by one test would still hold in the next.
        File::SetDirectIoAlignmentForTesting(0);
        File::RefuseDirectIoForTesting(false);
        std::error_code ignored;
        // The overload with an error code reports a failed removal there instead of throwing out
        // of the teardown.
        std::filesystem::remove_all(root_, ignored);
    }
    std::string At(const char* name) const { return root_ + "/" + name; }
    std::string root_;
};

// ---- memory ----

TEST(MemoryLayer, GrowsWhenWrittenPastItsEnd) {
    HZFILERecord* file = OpenMemory();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(GetSize(file), 0u);
    ASSERT_TRUE(Write(file, "abc", 0));
    ASSERT_TRUE(Write(file, "Z", 0x9000));  // past the initial capacity, leaving a gap
    EXPECT_EQ(GetSize(file), 0x9001u);
    // The explicit length keeps the zero byte that would otherwise end the literal: offsets 0 to 2
    // hold abc and offset 3 is the first byte of the gap.
    EXPECT_EQ(Read(file, 0, 4), std::string("abc\0", 4)) << "the gap reads as zeros";
    EXPECT_EQ(Read(file, 0x9000, 100), "Z") << "cut to the length";
    // Offset 0x9001 equals the size, so the read succeeds with no bytes instead of failing.
    EXPECT_EQ(Read(file, 0x9001, 1), "");
    ASSERT_TRUE(SetSize(file, 2));
    EXPECT_EQ(Read(file, 0, 10), "ab");
    EXPECT_TRUE(Flush(file));
    CloseFileRecord(file);
}

TEST(MemoryLayer, RefusesSizesOf4GiBAndMoreBeforeAllocating) {
    HZFILERecord* file = OpenMemory();
    ASSERT_NE(file, nullptr);
    struct Case {
        int64_t offset;
        uint32_t count;
    };
    // The first case ends at 0xFFFFFFFF + 1 = 0x100000000, the smallest size refused. In the
    // third, offset plus count no longer fits a signed 64-bit integer, and the last starts below
    // zero.
    for (const Case& c : {Case{0xFFFFFFFF, 1}, {0xFFFFFFFF, 0xFFFFFFFF}, {INT64_MAX, 0xFFFFFFFF},
                          {-1, 1}}) {
        File::ClearFileErrors();
        uint32_t count = c.count;
        // The source is a single zero byte while the counts go up to 0xFFFFFFFF, so the refusal
        // has to come before any copying.
        EXPECT_FALSE(WriteAt(file, "", c.offset, &count)) << c.offset;
        EXPECT_EQ(LastNode() ? LastNode()->code : 0, 87) << c.offset;
    }
    EXPECT_FALSE(SetSize(file, uint64_t{1} << 32));
    EXPECT_EQ(GetSize(file), 0u) << "nothing grew";
    CloseFileRecord(file);
}

TEST(MemoryLayer, ACallersBufferKeepsItsCapacity) {
    // Seven digits and the terminating zero fill all eight bytes, but only the first four are
    // declared as in use.
    char bytes[8] = "1234567";
    HZFILERecord* file = nullptr;
    IOOperation open;
    open.memory = reinterpret_cast<uint8_t*>(bytes);
    open.memoryLength = 4;
    open.memoryCapacity = sizeof bytes;
    ASSERT_TRUE(OpenStack(kLayerMemory, open, &file));
    EXPECT_EQ(GetSize(file), 4u);
    EXPECT_EQ(Read(file, 2, 10), "34");
    // Offset 6 plus two bytes ends exactly at the capacity of 8. The gap at offsets 4 and 5 is
    // cleared, which overwrites the 5 and 6 that stood in the caller's array.
    EXPECT_TRUE(Write(file, "ab", 6));
    EXPECT_EQ(std::string(bytes, 8), std::string("1234\0\0ab", 8));
    EXPECT_FALSE(Write(file, "x", 8)) << "no room beyond the caller's buffer";
    CloseFileRecord(file);
}

// ---- lock ----

// Writers that grow one buffer at once: without the lock layer the buffer would be reallocated
// under another writer's copy (the sanitizers see it).
TEST(LockLayer, SerialisesOperationsOnOneStack) {
    HZFILERecord* file = OpenMemory(kLayerLock);
    ASSERT_NE(file, nullptr);
    constexpr int kThreads = 8;
    constexpr int kBlocks = 64;
    constexpr uint32_t kBlock = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([file, t] {
            const std::string data(kBlock, static_cast<char>('a' + t));
            for (int b = 0; b < kBlocks; ++b) {
                // Each thread owns every eighth block, so no two writers share a byte: thread 2
                // writes its block 3 at (3 * 8 + 2) * 1000 = 26000. The result is not checked
                // here; a lost write shows up in the comparison after the join.
                Write(file, data, (int64_t{b} * kThreads + t) * kBlock);
                GetSize(file);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(GetSize(file), uint64_t{kThreads} * kBlocks * kBlock);
    for (int i = 0; i < kThreads * kBlocks; ++i) {
        // Block i came from thread i % 8, which gives the expected letter.
        ASSERT_EQ(Read(file, int64_t{i} * kBlock, kBlock), std::string(kBlock, 'a' + i % kThreads));
    }
    CloseFileRecord(file);
}

// ---- the unit cache, over a recorder of what reaches the layer below it ----

struct Transfer {
    int32_t code;
    uint64_t offset;
    uint32_t count;
    bool operator==(const Transfer&) const = default;
};
// Filled by RecordTransfer and compared by the tests. It outlives each fixture, and write-backs at
// close also land in it, so SetUp clears it.
std::vector<Transfer> g_below;

bool RecordTransfer(const LayerTables* below, IOOperation& op) {
    // Recorded before the call, because the layer below may change count to what it actually
    // transferred.
    g_below.push_back({op.code, static_cast<uint64_t>(op.offset), op.count});
    return CallLayer(below, op);
}
// Stands where read-back would, between the unit cache and the memory bottom.
constexpr LayerTables kRecorder = {
    kLayerReadBack, nullptr, {{}, {}, {&RecordTransfer}, {&RecordTransfer}}};

// Composes a memory bottom, the recorder in the place of read-back, and the unit cache on top, so
// that the global list shows what the cache sends down and in which order.
class UnitCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        LayerSet set = DefaultLayerSet();
        set.readBack = &kRecorder;
        ASSERT_TRUE(BuildLayerSet(&table_, kMask, set));
        IOOperation open;
        // The stack keeps a pointer into table_, so the table must outlive it. TearDown closes the
        // file while the fixture's members still exist.
        ASSERT_TRUE(OpenStackOn(table_.Top(), kMask, open, &file_));
        g_below.clear();
        File::ClearFileErrors();
    }
    void TearDown() override { CloseFileRecord(file_); }

    static constexpr uint32_t kMask = kLayerMemory | kLayerReadBack | kLayerUnitCache | kLayerNoOffset;
    ComposedTable table_;
    HZFILERecord* file_ = nullptr;
};

// The write covers 0.5 to 3.5 MiB: the second half of unit 0, all of units 1 and 2, and the first
// half of unit 3.
TEST_F(UnitCacheTest, ThreeMiBAtHalfAMiB) {
    const std::string data = Pattern(3 * kMiB, 1);
    ASSERT_TRUE(Write(file_, data, kMiB / 2));
    EXPECT_EQ(g_below, (std::vector<Transfer>{{kIOWrite, kMiB, 2 * kMiB}}))
        << "the two whole units go down in one write";
    const std::vector<CachedUnit> cached = CachedUnits(file_->stack);
    ASSERT_EQ(cached.size(), 2u) << "the half units stay in the cache";
    // Unit 3 was touched last, so it comes first.
    EXPECT_EQ(cached[0].offset, 3u * kMiB);
    EXPECT_EQ(cached[1].offset, 0u);
    EXPECT_TRUE(cached[0].dirty && cached[1].dirty);
    // The size already counts the cached tail, although the layer below has been written only up
    // to 3 MiB.
    EXPECT_EQ(GetSize(file_), 3u * kMiB + kMiB / 2);

    g_below.clear();
    EXPECT_EQ(Read(file_, kMiB / 2, 3 * kMiB), data);
    EXPECT_EQ(g_below, (std::vector<Transfer>{{kIORead, kMiB, 2 * kMiB}}))
        << "the ends come from the cache";

    g_below.clear();
    ASSERT_TRUE(Flush(file_));
    // Unit 3 goes down first, as the most recently used, and only for half a MiB because the file
    // ends at 3.5 MiB. Unit 0 goes down whole, including the half that was never written.
    EXPECT_EQ(g_below, (std::vector<Transfer>{{kIOWrite, 3 * kMiB, kMiB / 2}, {kIOWrite, 0, kMiB}}))
        << "each unit written back up to the logical end";
    // A flush leaves the units cached but clean; only ReleaseCaches empties the cache.
    EXPECT_FALSE(CachedUnits(file_->stack)[0].dirty);
    ASSERT_TRUE(ReleaseCaches(file_));
    EXPECT_TRUE(CachedUnits(file_->stack).empty());
    // Asks for 4 MiB and gets 3.5. With the cache empty, all of it comes from below, and the first
    // half MiB that nobody wrote reads as zeros.
    EXPECT_EQ(Read(file_, 0, 4 * kMiB), std::string(kMiB / 2, '\0') + data);
}

TEST_F(UnitCacheTest, ReadsPastTheLogicalSizeFailWithTheFileSource) {
    ASSERT_TRUE(Write(file_, "0123456789", 0));
    EXPECT_EQ(Read(file_, 10, 5), "") << "at the size: nothing, and no error";
    EXPECT_EQ(Read(file_, 4, 100), "456789");
    // With the chain cleared, the head node examined below can only come from the failing read.
    File::ClearFileErrors();
    EXPECT_EQ(Read(file_, 11, 1), "<failed>");
    ASSERT_NE(LastNode(), nullptr);
    EXPECT_EQ(LastNode()->code, 10);
    EXPECT_EQ(LastNode()->source, File::kSourceFile);
    EXPECT_STREQ(LastNode()->raw, "IOAlignUnit::Read - Range Error");
}

TEST_F(UnitCacheTest, KeepsFourUnitsAndWritesBackTheOldest) {
    for (uint32_t unit = 0; unit < 5; ++unit) {
        // One byte at offset 7 of each unit is never a whole unit, so each write has to go through
        // the cache, and the fifth finds all four entries taken.
        ASSERT_TRUE(Write(file_, std::string(1, static_cast<char>('a' + unit)), unit * kMiB + 7));
    }
    EXPECT_EQ(g_below, (std::vector<Transfer>{{kIOWrite, 0, kMiB}})) << "unit 0 made room";
    std::vector<uint64_t> offsets;
    for (const CachedUnit& unit : CachedUnits(file_->stack)) offsets.push_back(unit.offset);
    EXPECT_EQ(offsets, (std::vector<uint64_t>{4 * kMiB, 3 * kMiB, 2 * kMiB, kMiB}));

    // A whole-unit write replaces a cached copy rather than leaving it to be written back later.
    ASSERT_TRUE(Write(file_, std::string(kMiB, 'W'), 2 * kMiB));
    // Units 4, 3 and 1 remain; the cached copy of unit 2 is gone.
    EXPECT_EQ(CachedUnits(file_->stack).size(), 3u);
    ASSERT_TRUE(SetSize(file_, 3 * kMiB + 4));
    // The new size keeps offsets 0 to 3 of unit 3, so the letter d at offset 7 is cut off and four
    // zeros remain.
    EXPECT_EQ(Read(file_, 3 * kMiB, 8), std::string("\0\0\0\0", 4));
    EXPECT_EQ(Read(file_, 2 * kMiB + kMiB - 1, 1), "W");
    // Unit 0 left the cache earlier, so this byte shows that its write-back reached the layer
    // below.
    EXPECT_EQ(Read(file_, 7, 1), "a");
}

// ---- disk files: unbuffered, read-back, and both with the unit cache ----

class DiskLayersTest : public TempFolder {};

// The bounce buffer pads every write to the alignment; the padding goes at close.
TEST_F(DiskLayersTest, AnUnbufferedFileKeepsItsLogicalSize) {
    for (bool refuse : {false, true}) {
        File::RefuseDirectIoForTesting(refuse);
        for (uint32_t alignment : {4096u, 1000u}) {  // 1000 is no power of two: 64 KiB
            File::SetDirectIoAlignmentForTesting(alignment);
            const std::string path = At("unbuffered");
            // 1000 bytes round up to one block of 4096, or to one of 64 KiB when the alignment
            // falls back.
            const uint64_t padded = alignment == 4096 ? 4096 : 0x10000;
            HZFILERecord* file = nullptr;
            ASSERT_TRUE(OpenDiskFile(path.c_str(), kOpenFileWrite | kOpenFileUnbuffered, &file));
            // The mask carries the unit cache bit whenever the file is unbuffered, but the bit
            // alone creates no cache state, as the next check shows.
            EXPECT_EQ(file->stack->mask, kLayerDirect | kLayerUnbuffered | kLayerUnitCache);
            EXPECT_FALSE(file->stack->unitCache) << "no unit cache without read-back";
            const std::string data = Pattern(1000, alignment);
            ASSERT_TRUE(Write(file, data, 0));
            EXPECT_EQ(GetSize(file), 1000u);
            EXPECT_EQ(SizeOnDisk(path), padded);
            EXPECT_EQ(Read(file, 0, 4096), data) << "the padding is not the file's";
            ASSERT_TRUE(Write(file, "XY", 999));  // straddles nothing, changes the end
            // The second write covers offsets 999 and 1000, so the size becomes 1001 and three
            // bytes remain from 998.
            EXPECT_EQ(Read(file, 998, 10), data.substr(998, 1) + "XY");
            CloseFileRecord(file);
            EXPECT_EQ(SizeOnDisk(path), 1001u) << refuse << " " << alignment;
            EXPECT_EQ(Slurp(path), data.substr(0, 999) + "XY");
            // The next pass must create the file anew, or its size checks would start from old
            // contents.
            std::filesystem::remove(path);
        }
    }
}

TEST_F(DiskLayersTest, UnalignedWritesKeepTheBytesAroundThem) {
    File::SetDirectIoAlignmentForTesting(4096);
    const std::string path = At("around");
    std::string expected = Pattern(3 * 4096 + 10, 7);
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before it is opened below.
    std::ofstream(path, std::ios::binary) << expected;
    HZFILERecord* file = nullptr;
    ASSERT_TRUE(OpenDiskFile(path.c_str(), kOpenFileWrite | kOpenFileUnbuffered, &file));
    // 4098 bytes from offset 4095 cover the last byte of block 0, all of block 1 and the first
    // byte of block 2 at offset 8192.
    const std::string patch = Pattern(4096 + 2, 8);  // from inside block 0 into block 2
    ASSERT_TRUE(Write(file, patch, 4095));
    expected.replace(4095, patch.size(), patch);
    // Asks for one byte more than the file holds from offset 1, so this also checks the cut at an
    // unaligned end.
    EXPECT_EQ(Read(file, 1, static_cast<uint32_t>(expected.size())), expected.substr(1));
    // 5000 is 4096 + 904, so the file must end inside a block after the close.
    ASSERT_TRUE(SetSize(file, 5000));
    CloseFileRecord(file);
    EXPECT_EQ(Slurp(path), expected.substr(0, 5000));
}

// A provider that corrupts one byte of every positioned read, on a stack of the test's own.
bool CorruptingReadAt(File::FileStackNode* node, File::FileOperation& op) {
    if (!File::PassOn(node, op)) return false;
    // Runs after the real read, so count is the number of bytes read and the file itself stays
    // intact. A one-byte read flips byte 0.
    if (op.count > 0) static_cast<char*>(op.buffer)[op.count / 2] ^= 0x20;
    return true;
}
const File::FileStackOps kCorruptingReads = [] {
    File::FileStackOps ops{};
    ops.entries[File::kOpReadAt / 4] = &CorruptingReadAt;
    return ops;
}();

// The corrupting provider goes on last, so that its PassOn reaches the Posix read beneath it.
File::FileStack PrivateStack(bool corrupting) {
    File::FileStack stack;
    File::PushProvider(stack, &File::FileStack_Null);
    File::PushProvider(stack, &File::FileStack_Posix);
    if (corrupting) File::PushProvider(stack, &kCorruptingReads);
    return stack;
}

// One unit and five bytes that end the file is a shape read-back accepts. The pass without
// corruption shows that the failure in the other comes from the flipped bytes.
TEST_F(DiskLayersTest, ReadBackCatchesWhatTheDiskGivesBackWrong) {
    const std::string data = Pattern(kMiB + 5, 3);
    for (bool corrupting : {false, true}) {
        const File::FileStack files = PrivateStack(corrupting);
        const std::string path = At(corrupting ? "bad" : "good");
        HZFILERecord* file = nullptr;
        ASSERT_TRUE(OpenDiskFile(path.c_str(), kOpenFileWrite | kOpenFileReadBack, &file, &files));
        EXPECT_EQ(file->stack->mask, kLayerDirect | kLayerReadBack);
        File::ClearFileErrors();
        EXPECT_EQ(Write(file, data, 0), !corrupting);
        if (corrupting) {
            EXPECT_EQ(LastNode() ? LastNode()->code : 0, 1006);
            EXPECT_NE(LastMessage().find("reads back wrong"), std::string::npos) << LastMessage();
        }
        CloseFileRecord(file);
    }
}

// The cases depend on their order. The first makes the file 2 MiB long, which puts the next two
// inside it; the fourth appends ten bytes, and the last rewrites the second unit together with
// that tail.
TEST_F(DiskLayersTest, ReadBackTakesWholeUnitsOrTheEnd) {
    const std::string path = At("units");
    HZFILERecord* file = nullptr;
    ASSERT_TRUE(OpenDiskFile(path.c_str(), kOpenFileWrite | kOpenFileReadBack, &file));
    struct Case {
        int64_t offset;
        uint32_t count;
        bool accepted;
    };
    const Case cases[] = {
        {0, 2 * kMiB, true},    // whole units
        {kMiB, 100, false},     // inside the file, not a unit
        {100, kMiB, false},     // not at a unit's start
        {2 * kMiB, 10, true},   // ends the file
        {kMiB, kMiB + 10, true},  // a unit and the end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Write(file, Pattern(c.count, c.count), c.offset), c.accepted) << c.offset;
    }
    // The refused writes must not have changed the size.
    EXPECT_EQ(GetSize(file), 2u * kMiB + 10);
    CloseFileRecord(file);
    EXPECT_EQ(SizeOnDisk(path), 2u * kMiB + 10);
}

// Everything together as a large-volume disk write uses it: small writes in any order reach
// read-back as whole units through the cache, and the result is the file written.
TEST_F(DiskLayersTest, UnbufferedReadBackThroughTheUnitCache) {
    File::SetDirectIoAlignmentForTesting(4096);
    const std::string path = At("all");
    HZFILERecord* file = nullptr;
    ASSERT_TRUE(OpenDiskFile(path.c_str(),
                             kOpenFileWrite | kOpenFileUnbuffered | kOpenFileReadBack | kOpenFileLockLayer,
                             &file));
    EXPECT_TRUE(file->stack->unitCache && file->stack->readBack && file->stack->unbuffered);
    const std::string data = Pattern(5 * kMiB + 333, 9);
    std::mt19937 random(4);
    std::vector<size_t> starts;
    // Pieces of 70001 bytes cross block and unit boundaries at uneven places. There are 75 of
    // them, the last with 63139 bytes.
    for (size_t at = 0; at < data.size(); at += 70001) starts.push_back(at);
    // The file spans six units and the cache holds four, so in a mixed order a unit can be written
    // back partly filled and needed again later.
    std::shuffle(starts.begin(), starts.end(), random);
    for (size_t at : starts) {
        ASSERT_TRUE(Write(file, data.substr(at, 70001), static_cast<int64_t>(at))) << at;
    }
    // Read before the close, while some units may still be only in the cache; the comparison after
    // the close checks the disk itself.
    EXPECT_EQ(Read(file, 0, static_cast<uint32_t>(data.size())), data);
    CloseFileRecord(file);
    EXPECT_EQ(Slurp(path), data);
}

// ---- the direct layer ----

TEST_F(DiskLayersTest, DirectReadsStopAtTheEndAndReopenKeepsThePath) {
    const std::string path = At("direct");
    std::ofstream(path, std::ios::binary) << "0123456789";
    HZFILERecord* file = nullptr;
    ASSERT_TRUE(OpenDiskFile(path.c_str(), 0, &file));
    EXPECT_EQ(file->stack->blockEntry.fileSize, 10u);
    EXPECT_EQ(Read(file, 6, 100), "6789");
    EXPECT_EQ(Read(file, 10, 1), "");
    EXPECT_FALSE(Write(file, "x", 0)) << "opened for reading";
    // The request carries a mode but no path, so the layer has to reopen the file under the name
    // it kept.
    ASSERT_TRUE(Reopen(file, File::kOpenRead | File::kOpenWrite | File::kOpenShareRead));
    EXPECT_TRUE(Write(file, "x", 0));
    EXPECT_TRUE(Flush(file));
    EXPECT_FALSE(ReleaseCaches(file)) << "nothing below the direct layer caches";
    CloseFileRecord(file);
    EXPECT_EQ(Slurp(path), "x123456789");
}

}  // namespace
}  // namespace System_Kelvat
