/*
 * Checks both partial-file layouts through their open calls, comparing what reaches the disk with
 * headers and bitfields the tests build themselves. The fixture swaps the retry pause for a
 * recorder, so failing opens run through their schedule without waiting. Bitfields are read as hex
 * with block 0 in the lowest bit, so 05 means blocks 0 and 2. The single-file layout stores its
 * bits on a flush or on close, the split one on each write, which is why tests look at the disk
 * before and after those points.
 */
#include "streaming/storage/PartialFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file/FileError.h"
#include "streaming/storage/StorageTestSupport.h"
#include "tests/support/TempFolder.h"

namespace Quillmar::Storage {
namespace {

using Testing::Pattern;
using Testing::ReadLayout;
using Testing::Slurp;
using Testing::Spit;

constexpr int64_t kSize = 40000;  // 3 blocks, the last one 7232 bytes
constexpr int32_t kVersion = 7;

// Global because the pause hook is a bare function and cannot carry state; SetUp empties it for
// each test.
std::vector<uint32_t> g_pauses;
void RecordPause(uint32_t milliseconds) {
    g_pauses.push_back(milliseconds);
}

class PartialFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        g_pauses.clear();
        SetOpenRetryPause(&RecordPause);
        File::ClearFileErrors();
    }
    // Puts the real wait back, so the hook does not outlive the test that set it.
    void TearDown() override { SetOpenRetryPause(nullptr); }

    std::string At(const std::string& name) const { return folder_.Path() + "/" + name; }
    static File::FileStack Stack() { return File::GetStackBelowStreaming(); }

    std::unique_ptr<PartialFile> Open(const std::string& path, int64_t size = kSize,
                                      int32_t version = kVersion) {
        return OpenPartialFile(Stack(), path.c_str(), size, version);
    }
    std::unique_ptr<SplitPartialFile> OpenSplit(const std::string& path, int64_t size = kSize,
                                                int32_t version = kVersion) {
        return OpenSplitPartialFile(Stack(), path.c_str(), size, version);
    }

    // The two open calls return different types, and separate returns let each convert to the
    // shared base.
    std::unique_ptr<PartialFileBase> OpenLayout(bool split, const std::string& path,
                                                int64_t size = kSize) {
        if (split) return OpenSplit(path, size);
        return Open(path, size);
    }

    // The trailer, written field by field.
    static std::string Trailer(uint32_t version, int32_t fileVersion, int64_t size,
                               uint32_t blockSize, const char* magic = "ptv3") {
        // Put together without the production encoder, so an error made in both Encode and Decode
        // cannot cancel itself out. The sum is 4 + 4 + 4 + 8 + 4 = 24 bytes.
        std::string out(magic, 4);
        Testing::Put32(out, version);
        Testing::Put32(out, static_cast<uint32_t>(fileVersion));
        Testing::Put64(out, size);
        Testing::Put32(out, blockSize);
        return out;
    }
    static std::string MetaHeader(int64_t size, int32_t fileVersion, uint32_t blockSize,
                                  const char* magic = "PARTIAL1") {
        // Also 24 bytes, but in another order than the trailer: an 8-byte magic, and the size
        // ahead of the file version.
        std::string out(magic, 8);
        Testing::Put64(out, size);
        Testing::Put32(out, static_cast<uint32_t>(fileVersion));
        Testing::Put32(out, blockSize);
        return out;
    }

    tests::TempFolder folder_{"vastmoor-partial"};
};

// The bitfield part of a reader's line.
std::string Bits(const std::string& line) {
    return line.substr(line.rfind("bits="));
}

// The last block is cut at the size: Block(2) has 40000 - 32768 = 7232 bytes. The second Pattern
// argument differs per block, so data stored in the wrong place shows up.
std::string Block(int index, int64_t size = kSize) {
    const int64_t offset = int64_t{index} * kDefaultBlockSize;
    return Pattern(static_cast<size_t>(std::min<int64_t>(kDefaultBlockSize, size - offset)),
                   static_cast<uint32_t>(index + 1));
}

TEST_F(PartialFileTest, SingleFileLayoutAsAnOutsideReaderSeesIt) {
    const std::string path = At("data.bin");
    {
        auto file = Open(path);
        ASSERT_NE(file, nullptr);
        EXPECT_FALSE(file->IsReadOnly());
        EXPECT_EQ(file->BlockCount(), 3u);
        // The length is 40000 of data, 1 byte of bitfield for 3 blocks and 24 of trailer, which
        // puts the trailer at 40001.
        EXPECT_EQ(ReadLayout("ptv3", path, kSize),
                  "length=40025 trailer_at=40001 magic=ptv3 version=3 fileversion=7 size=40000 "
                  "blocksize=16384 bits=00");
        ASSERT_TRUE(file->WriteBlocks(Block(0).data(), 0, kDefaultBlockSize));
        ASSERT_TRUE(file->WriteBlocks(Block(2).data(), 32768, 7232));
        EXPECT_EQ(Bits(ReadLayout("ptv3", path, kSize)), "bits=00")
            << "the bitfield waits for the flush";
        ASSERT_TRUE(file->Flush());
        // Bits 0 and 2 are set: 1 + 4 = 5.
        EXPECT_EQ(ReadLayout("ptv3", path, kSize),
                  "length=40025 trailer_at=40001 magic=ptv3 version=3 fileversion=7 size=40000 "
                  "blocksize=16384 bits=05");
        EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
    }
    // Checked after the scope has ended, because the destructor is what removes the lock file.
    EXPECT_FALSE(std::filesystem::exists(path + ".lock")) << "released with the file";
    const std::string stored = Slurp(path);
    EXPECT_EQ(stored.substr(0, 16384), Block(0));
    EXPECT_EQ(stored.substr(32768, 7232), Block(2));

    // A new object has only the stored bits to go by, so this shows that the flush wrote something
    // a later open accepts.
    auto again = Open(path);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->IsRangePresent(0, 16384));
    EXPECT_FALSE(again->IsRangePresent(16384, 1));
    std::string back(7232, '\0');
    EXPECT_TRUE(again->Read(back.data(), 32768, 7232));
    EXPECT_EQ(back, Block(2));
    // The range 16000 to 17000 starts in block 0 but crosses into block 1 at 16384, and Read gives
    // no partial answer.
    EXPECT_FALSE(again->Read(back.data(), 16000, 1000)) << "block 1 is missing";
    EXPECT_EQ(again->GetPresentSize(), 16384 + 7232);
}

TEST_F(PartialFileTest, SplitLayoutAsAnOutsideReaderSeesIt) {
    const std::string path = At("data.bin");
    {
        auto file = OpenSplit(path);
        ASSERT_NE(file, nullptr);
        // The data file has its full 40000 bytes from the start, and the .meta file holds 24 bytes
        // of header plus 1 of bitfield.
        EXPECT_EQ(ReadLayout("meta", path, kSize),
                  "length=25 data_length=40000 magic=PARTIAL1 size=40000 fileversion=7 "
                  "blocksize=16384 bits=00");
        ASSERT_TRUE(file->WriteBlocks(Block(2).data(), 32768, 7232));
        // No flush comes before this check, unlike in the single-file test.
        EXPECT_EQ(Bits(ReadLayout("meta", path, kSize)), "bits=04")
            << "the .meta file follows every write";
        ASSERT_TRUE(file->WriteBlocks(Block(0).data(), 0, kDefaultBlockSize));
    }
    EXPECT_EQ(ReadLayout("meta", path, kSize),
              "length=25 data_length=40000 magic=PARTIAL1 size=40000 fileversion=7 "
              "blocksize=16384 bits=05");
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
    EXPECT_EQ(Slurp(path).substr(32768), Block(2));
    auto again = OpenSplit(path);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->IsRangePresent(0, 16384));
    EXPECT_TRUE(again->IsRangePresent(32768, 7232));
    // Blocks 0 and 2 are there, but the gap at block 1 makes the whole range absent.
    EXPECT_FALSE(again->IsRangePresent(0, 40000));
}

TEST_F(PartialFileTest, WriteBlocksTakesWholeBlocksOrTheEnd) {
    struct Case {
        int64_t offset;
        uint32_t length;
        bool accepted;
    };
    const Case cases[] = {
        {32768, 7232, true},                        // ends exactly at the size
        {32768, 16384, false},                      // beyond the size
        {100, 100, false},                          // not on a block boundary
        {0, 16384, true},       {0, 40000, true},   // every block, the last one short
        {16384, 100, false},                        // a short piece that does not end at the size
        {0, 32768, true},       {49152, 0, false},  // beyond the last block
        {-16384, 16384, false}, {16384, 23616, true},
    };
    const std::string bytes = Pattern(kSize);
    for (const bool split : {false, true}) {
        for (const Case& c : cases) {
            // Offset and length go into the name, so each case starts with an empty file and no
            // bit from an earlier case can hide a refusal.
            const std::string path = At(std::string(split ? "s" : "p") + std::to_string(c.offset) +
                                        "-" + std::to_string(c.length));
            std::unique_ptr<PartialFileBase> file = OpenLayout(split, path);
            ASSERT_NE(file, nullptr);
            File::ClearFileErrors();
            // A negative offset must not form a pointer in front of the buffer; the refusal is
            // expected before the bytes matter.
            const char* from = c.offset >= 0 ? bytes.data() + c.offset : bytes.data();
            EXPECT_EQ(file->WriteBlocks(from, c.offset, c.length), c.accepted)
                << split << " " << c.offset << "+" << c.length;
            // Asks for at least one byte, because an empty range counts as present at any offset
            // from 0 up and would hide the refusal of {49152, 0}.
            EXPECT_EQ(file->IsRangePresent(std::max<int64_t>(c.offset, 0), std::max(c.length, 1u)),
                      c.accepted)
                << split << " " << c.offset << "+" << c.length;
            if (!c.accepted) {
                EXPECT_EQ(File::GetFileErrorState()->head, nullptr) << "a refusal pushes nothing";
                EXPECT_EQ(file->GetPresentSize(), 0);
            }
        }
    }
}

// A plain file of exactly the expected size carries no trailer, yet the open takes it as finished
// and appends a bitfield of 07, which is 1 + 2 + 4 for its three blocks.
TEST_F(PartialFileTest, AnExactSizeDataFileIsAdoptedAsComplete) {
    const std::string path = At("done.bin");
    const std::string bytes = Pattern(kSize, 9);
    Spit(path, bytes);
    auto file = Open(path);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->IsFullyPresent());
    EXPECT_EQ(file->GetPresentSize(), kSize);
    EXPECT_EQ(ReadLayout("ptv3", path, kSize),
              "length=40025 trailer_at=40001 magic=ptv3 version=3 fileversion=7 size=40000 "
              "blocksize=16384 bits=07");
    std::string back(kSize, '\0');
    EXPECT_TRUE(file->Read(back.data(), 0, kSize));
    EXPECT_EQ(back, bytes);
}

TEST_F(PartialFileTest, TrailerFileVersionsMatchInAbsoluteValue) {
    struct Case {
        int32_t stored;
        int32_t expected;
        bool adopted;
    };
    // The INT32_MIN rows guard the widening in the comparison: its magnitude is 2147483648, one
    // more than INT32_MAX, so the first pair matches and the second does not.
    for (const Case& c : {Case{-7, 7, true},
                          {7, -7, true},
                          {7, 7, true},
                          {-7, 8, false},
                          {INT32_MIN, INT32_MIN, true},
                          {INT32_MIN, INT32_MAX, false}}) {
        const std::string path =
            At("v" + std::to_string(c.stored) + "_" + std::to_string(c.expected));
        // The bitfield 03 claims blocks 0 and 1, which are the 32768 bytes asked for below. If the
        // trailer is refused, these bits are dropped and the same query fails.
        Spit(path, Pattern(kSize) + std::string(1, '\x03') + Trailer(3, c.stored, kSize, 16384));
        auto file = Open(path, kSize, c.expected);
        ASSERT_NE(file, nullptr) << c.stored;
        EXPECT_EQ(file->IsRangePresent(0, 32768), c.adopted) << c.stored << " " << c.expected;
    }
}

// Stored headers that must not be believed: each is treated as absent and rebuilt.
TEST_F(PartialFileTest, DamagedForeignAndHostileTrailersAreNeverTrusted) {
    const std::string data = Pattern(kSize);
    struct Case {
        const char* what;
        std::string tail;  // everything after the data
    };
    // Claims all three blocks, so a trailer believed by mistake would show up at once as present
    // data.
    const std::string allBits(1, '\x07');
    // The rows reach different checks. Block size 1 is a power of two but needs 5000 bytes of
    // bitfield where 1 is stored; 2^31 would need just 1 block and 1 byte, so only the upper limit
    // on block sizes stops it. The doubled bitfield leaves 2 bytes where 1 belongs, and the cut
    // trailer leaves 21 bytes after the data, fewer than the 24 a trailer takes.
    const Case cases[] = {
        {"magic", allBits + Trailer(3, kVersion, kSize, 16384, "ptv2")},
        {"version", allBits + Trailer(2, kVersion, kSize, 16384)},
        {"block size 0", allBits + Trailer(3, kVersion, kSize, 0)},
        {"block size 1", allBits + Trailer(3, kVersion, kSize, 1)},
        {"block size 3", allBits + Trailer(3, kVersion, kSize, 3)},
        {"block size 2^31", allBits + Trailer(3, kVersion, kSize, 0x80000000u)},
        {"smaller size", allBits + Trailer(3, kVersion, kSize - 1, 16384)},
        {"larger size", allBits + Trailer(3, kVersion, kSize + 1, 16384)},
        {"negative size", allBits + Trailer(3, kVersion, -kSize, 16384)},
        {"other file version", allBits + Trailer(3, 8, kSize, 16384)},
        {"bitfield too long", allBits + allBits + Trailer(3, kVersion, kSize, 16384)},
        {"no bitfield", Trailer(3, kVersion, kSize, 16384)},
        {"cut trailer", allBits + Trailer(3, kVersion, kSize, 16384).substr(0, 20)},
        {"only part of the data", ""},
    };
    for (const Case& c : cases) {
        const std::string path = At(std::string("t-") + c.what);
        // The empty tail stands for an unfinished data file. With all 40000 bytes and no tail the
        // file would be adopted as complete instead.
        Spit(path, c.tail.empty() ? data.substr(0, 20000) : data + c.tail);
        auto file = Open(path);
        ASSERT_NE(file, nullptr) << c.what;
        EXPECT_FALSE(file->IsRangePresent(0, 1)) << c.what;
        EXPECT_EQ(file->GetPresentSize(), 0) << c.what;
        EXPECT_EQ(file->GetBlockSize(), 16384) << c.what;
        // The rebuilt file must have the exact length again, so surplus bytes from the longer
        // tails may not remain.
        EXPECT_EQ(ReadLayout("ptv3", path, kSize),
                  "length=40025 trailer_at=40001 magic=ptv3 version=3 fileversion=7 "
                  "size=40000 blocksize=16384 bits=00")
            << c.what;
    }
    // A consistent trailer with larger blocks is the stored truth: 2 blocks of 32768.
    const std::string path = At("t-32768");
    // Bit 1 stands for the second large block, which starts at 32768 and holds the last 7232
    // bytes.
    Spit(path, data + std::string(1, '\x02') + Trailer(3, kVersion, kSize, 32768));
    auto file = Open(path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetBlockSize(), 32768);
    EXPECT_FALSE(file->IsRangePresent(0, 1));
    EXPECT_TRUE(file->IsRangePresent(32768, 7232));
}

TEST_F(PartialFileTest, DamagedForeignAndHostileMetaHeadersAreNeverTrusted) {
    const std::string bits(1, '\x07');
    struct Case {
        const char* what;
        std::string meta;
    };
    // Two rows differ from the trailer's rules: a version of opposite sign and a block size of
    // 32768 are both refused here.
    const Case cases[] = {
        {"magic", MetaHeader(kSize, kVersion, 16384, "PARTIAL2") + bits},
        {"smaller size", MetaHeader(kSize - 1, kVersion, 16384) + bits},
        {"larger size", MetaHeader(kSize + 100000, kVersion, 16384) + bits},
        {"other file version", MetaHeader(kSize, -kVersion, 16384) + bits},
        {"block size 1", MetaHeader(kSize, kVersion, 1) + bits},
        {"block size 32768", MetaHeader(kSize, kVersion, 32768) + bits},
        {"wrong length", MetaHeader(kSize, kVersion, 16384) + bits + bits},
        {"header only", MetaHeader(kSize, kVersion, 16384)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        const std::string path = At(std::string("m-") + c.what);
        // The data has the right length, so the header alone decides. Unlike the single-file
        // layout, a full-length data file beside a bad header is not taken as complete.
        Spit(path, Pattern(kSize));
        Spit(path + ".meta", c.meta);
        auto file = OpenSplit(path);
        ASSERT_NE(file, nullptr) << c.what;
        EXPECT_FALSE(file->IsRangePresent(0, 1)) << c.what;
        EXPECT_FALSE(file->IsFullyPresent()) << c.what;
        EXPECT_EQ(ReadLayout("meta", path, kSize),
                  "length=25 data_length=40000 magic=PARTIAL1 size=40000 fileversion=7 "
                  "blocksize=16384 bits=00")
            << c.what;
    }
    const std::string path = At("m-good");
    Spit(path, Pattern(kSize));
    // The control case: 05 with a matching header is kept, so the refusals above do not come from
    // rejecting everything.
    Spit(path + ".meta", MetaHeader(kSize, kVersion, 16384) + std::string(1, '\x05'));
    auto file = OpenSplit(path);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->IsRangePresent(32768, 7232));
    EXPECT_FALSE(file->IsRangePresent(16384, 1));
}

TEST_F(PartialFileTest, ASplitDataFileOfTheWrongLengthIsResizedAndItsMetaRewritten) {
    const std::string path = At("short.bin");
    Spit(path, Pattern(1000));
    // This header is valid and claims all blocks, but only 1000 bytes of data exist. Keeping its
    // bits would present the bytes added by the resize as real data.
    Spit(path + ".meta", MetaHeader(kSize, kVersion, 16384) + std::string(1, '\x07'));
    auto file = OpenSplit(path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::filesystem::file_size(path), 40000u);
    EXPECT_EQ(Bits(ReadLayout("meta", path, kSize)), "bits=00");
}

TEST_F(PartialFileTest, MissingRangesOfACompleteFile) {
    const std::string path = At("complete.bin");
    Spit(path, Pattern(kSize));
    // Opened without a trailer, so the file counts as complete and the marking below starts from
    // 07.
    auto file = Open(path);
    ASSERT_NE(file, nullptr);
    for (const auto& [offset, length] :
         {std::pair<int64_t, int64_t>{0, 1}, {39999, 1}, {0, kSize}}) {
        EXPECT_TRUE(file->IsRangePresent(offset, length)) << offset;
    }
    // Clears block 0 and with it the complete flag: 07 becomes 06 after the flush. The remaining
    // 40000 - 16384 = 23616 bytes stay present.
    ASSERT_TRUE(file->MarkRangeMissing(0, 16384));
    EXPECT_FALSE(file->IsFullyPresent());
    EXPECT_FALSE(file->IsRangePresent(0, 1));
    EXPECT_TRUE(file->IsRangePresent(16384, 23616));
    EXPECT_EQ(Bits(ReadLayout("ptv3", path, kSize)), "bits=07") << "not flushed yet";
    ASSERT_TRUE(file->Flush());
    EXPECT_EQ(Bits(ReadLayout("ptv3", path, kSize)), "bits=06");
    std::string back(10, '\0');
    EXPECT_FALSE(file->Read(back.data(), 0, 10));
}

// Blocks 0 and 2 of five present (the last block 1000 bytes long).
class PresenceTest : public PartialFileTest {
protected:
    // 66536 bytes, so block 4 starts at 65536 and is the short one.
    static constexpr int64_t kFive = 4 * 16384 + 1000;
    // The base SetUp runs first, since opening the file needs its folder and its pause hook.
    void SetUp() override {
        PartialFileTest::SetUp();
        file_ = Open(At("five.bin"), kFive);
        ASSERT_NE(file_, nullptr);
        const std::string bytes = Pattern(16384);
        ASSERT_TRUE(file_->WriteBlocks(bytes.data(), 0, 16384));
        ASSERT_TRUE(file_->WriteBlocks(bytes.data(), 32768, 16384));
    }
    std::unique_ptr<PartialFile> file_;
};

TEST_F(PresenceTest, PresenceQueries) {
    EXPECT_TRUE(file_->IsRangePresent(0, 16384));
    EXPECT_FALSE(file_->IsRangePresent(0, 32768));
    EXPECT_TRUE(file_->IsRangePresent(32768, 16384));
    EXPECT_EQ(file_->GetPresentSize(), 32768);
    // The run ends where block 1 begins: 16384 - 100 = 16284.
    EXPECT_EQ(file_->PresentRunLength(100, 60000), 16284);
    EXPECT_EQ(file_->PresentRunLength(16384, 60000), 0);
    // Here the requested end cuts the run, while on the next line the missing block 3 does.
    EXPECT_EQ(file_->PresentRunLength(40000, 100), 100);
    EXPECT_EQ(file_->PresentRunLength(40000, 60000), 49152 - 40000);

    struct Case {
        int64_t offset, length;
        bool found;
        int64_t runOffset, runLength;
        int32_t blocks;
    };
    // FindMissingRun: the first missing run of the range, widened to whole blocks.
    for (const Case& c : {Case{0, 16384, false, 0, 0, 0},
                          {0, kFive, true, 16384, 16384, 1},
                          {20000, 100, true, 16384, 16384, 1},
                          {32768, 16384, false, 0, 0, 0},
                          {40000, kFive - 40000, true, 49152, kFive - 49152, 2},
                          {50000, 100, true, 49152, 16384, 1},
                          {66000, 536, true, 65536, 1000, 1},
                          {0, 0, false, 0, 0, 0}}) {
        MissingRun run;
        ASSERT_EQ(file_->FindMissingRun(c.offset, c.length, run), c.found) << c.offset;
        if (!c.found) continue;
        EXPECT_EQ(run.offset, c.runOffset) << c.offset;
        EXPECT_EQ(run.length, c.runLength) << c.offset;
        EXPECT_EQ(run.blockCount, c.blocks) << c.offset;
    }
    // The three steps on their own.
    BlockRange range{100, 60000, 0};
    // Only the front of the range moves; its end stays at 60100, so 43716 bytes are left.
    ASSERT_TRUE(file_->FindMissing(range));
    EXPECT_EQ(range.offset, 16384);
    EXPECT_EQ(range.length, 60100 - 16384);
    ASSERT_TRUE(file_->MissingRunLength(range));
    // The run stops at block 2, which is present, although the range goes on to 60100.
    EXPECT_EQ(range.length, 16384);
    BlockRange partial{20000, 100, 0};
    ASSERT_TRUE(file_->MissingRunLength(partial));
    EXPECT_EQ(partial.length, 32768 - 20000) << "up to the end of its block";
    // Starts from {20000, 12768}, as left by the step before, and goes back to 16384 to cover
    // block 1.
    EXPECT_EQ(file_->AlignRange(partial), 1);
    EXPECT_EQ(partial.offset, 16384);
    // blockCount starts at 9 to show that an empty range resets it instead of leaving the old
    // value.
    BlockRange empty{5, 0, 9};
    EXPECT_EQ(file_->AlignRange(empty), 0);
    EXPECT_EQ(empty.blockCount, 0);
}

TEST_F(PresenceTest, CloseWritesWhatChangedSinceTheLoad) {
    const std::string path = At("five.bin");
    // Within the flush interval nothing of the two writes is on disk yet.
    EXPECT_EQ(Bits(ReadLayout("ptv3", path, kFive)), "bits=00");
    // Destroying the object is what stores the bits here; no Flush is called.
    file_.reset();
    EXPECT_EQ(Bits(ReadLayout("ptv3", path, kFive)), "bits=05");
    auto again = Open(path, kFive);
    ASSERT_NE(again, nullptr);
    // One byte is enough to lose the whole of block 2, so 05 becomes 01. It also shows that close
    // stores removals as well as additions.
    ASSERT_TRUE(again->MarkRangeMissing(32768, 1));
    again.reset();
    EXPECT_EQ(Bits(ReadLayout("ptv3", path, kFive)), "bits=01");
}

// Records, in order, the syncs and positioned writes that reach the disk.
std::vector<std::string> g_diskLog;
bool LogFlush(File::FileStackNode* node, File::FileOperation& op) {
    // Logged before the call is passed on, so the log keeps the order in which operations arrive.
    g_diskLog.push_back(std::string("sync ") +
                        std::filesystem::path(op.record->name).filename().string());
    return File::PassOn(node, op);
}
bool LogWriteAt(File::FileStackNode* node, File::FileOperation& op) {
    g_diskLog.push_back("write " + std::filesystem::path(op.record->name).filename().string() +
                        " " + std::to_string(op.offset) + "+" + std::to_string(op.count));
    return File::PassOn(node, op);
}
File::FileStackOps MakeDiskLog() {
    File::FileStackOps table{};
    // The table is indexed by opcode divided by four. Entries for other operations stay empty.
    table.entries[File::kOpFlush / 4] = &LogFlush;
    table.entries[File::kOpWriteAt / 4] = &LogWriteAt;
    return table;
}
// Lives at namespace scope because the provider stack is given its address, and the pop names the
// same address again.
const File::FileStackOps kDiskLog = MakeDiskLog();

// No stored bit may claim bytes that a power loss can take away: the data is synced before
// the bits that name it are written.
TEST_F(PartialFileTest, BitsAreWrittenOnlyAfterTheirDataIsSynced) {
    // Both files are opened before the logging provider goes on, so the writes of the opening do
    // not enter the log.
    auto file = Open(At("p.bin"));
    auto split = OpenSplit(At("s.bin"));
    ASSERT_NE(file, nullptr);
    ASSERT_NE(split, nullptr);
    ASSERT_TRUE(File::PushDefaultProvider(&kDiskLog));
    g_diskLog.clear();
    const std::string block = Block(0);
    EXPECT_TRUE(file->WriteBlocks(block.data(), 0, 16384));
    EXPECT_TRUE(file->Flush());
    EXPECT_TRUE(split->WriteBlocks(block.data(), 0, 16384));
    EXPECT_TRUE(File::PopDefaultProvider(&kDiskLog));
    // The single-file layout rewrites just its bitfield byte at 40000, since the trailer has not
    // changed. The split layout rewrites its whole .meta, 24 + 1 bytes, and does its own sync
    // within WriteBlocks.
    EXPECT_EQ(g_diskLog, (std::vector<std::string>{"write p.bin 0+16384", "sync p.bin",
                                                   "write p.bin 40000+1", "write s.bin 0+16384",
                                                   "sync s.bin", "write s.bin.meta 0+25"}));
}

// The storage thread and a reader whose pool is full may write blocks of one file at once.
TEST_F(PartialFileTest, TwoWritersOfOneFile) {
    // The bitfield is 8 bytes for 64 blocks, so both threads keep changing bits in the same bytes.
    constexpr int64_t kBlocks = 64;
    const std::string data = Pattern(kBlocks * 16384, 5);
    for (const bool split : {false, true}) {
        const std::string path = At(split ? "two-split" : "two-single");
        {
            std::unique_ptr<PartialFileBase> file = OpenLayout(split, path, kBlocks * 16384);
            ASSERT_NE(file, nullptr);
            std::vector<std::thread> writers;
            for (int parity = 0; parity < 2; ++parity) {
                // parity is captured by value because the loop variable changes while the threads
                // run; file and data outlive them.
                writers.emplace_back([&file, &data, parity] {
                    // One thread takes the even blocks and the other the odd ones. Their data
                    // never overlaps, so a hole at the end can only come from a lost bit or a
                    // misplaced write.
                    for (int64_t block = parity; block < kBlocks; block += 2) {
                        EXPECT_TRUE(
                            file->WriteBlocks(data.data() + block * 16384, block * 16384, 16384));
                        // Flushing after each block lets metadata writes of one thread fall
                        // between data writes of the other.
                        EXPECT_TRUE(file->Flush());
                    }
                });
            }
            for (std::thread& writer : writers) writer.join();
            EXPECT_TRUE(file->IsFullyPresent()) << split;
        }
        // The first check saw the bits in memory; a second open shows that the stored ones are
        // complete as well.
        std::unique_ptr<PartialFileBase> again = OpenLayout(split, path, kBlocks * 16384);
        ASSERT_NE(again, nullptr);
        EXPECT_TRUE(again->IsFullyPresent()) << split;
        // Both layouts keep the data at the front, and the cut drops the bitfield and trailer that
        // follow it in the single-file one.
        EXPECT_EQ(Slurp(path).substr(0, data.size()), data) << split;
    }
}

TEST_F(PartialFileTest, SameFileComparesSlashedNamesExactly) {
    const std::string path = At("Name.bin");
    auto file = Open(path);
    ASSERT_NE(file, nullptr);
    std::string backslashed = path;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    std::string lower = path;
    // "Name.bin" has 8 characters, so this index hits its capital N.
    lower[lower.size() - 8] = 'n';
    EXPECT_TRUE(file->IsSameFile(path.c_str(), kSize, kVersion));
    EXPECT_TRUE(file->IsSameFile(backslashed.c_str(), kSize, kVersion));
    EXPECT_FALSE(file->IsSameFile(lower.c_str(), kSize, kVersion)) << "another file on Linux";
    EXPECT_FALSE(file->IsSameFile(path.c_str(), kSize + 1, kVersion));
    // The sign counts when open files are compared, although the trailer check ignores it.
    EXPECT_FALSE(file->IsSameFile(path.c_str(), kSize, -kVersion));
    EXPECT_FALSE(file->IsSameFile(nullptr, kSize, kVersion));
    EXPECT_TRUE(file->MatchesVersion(kVersion));
    EXPECT_FALSE(file->MatchesVersion(-kVersion));
}

TEST_F(PartialFileTest, AFileThatCannotBeOpenedIsRetriedOnTheWholeSchedule) {
    const std::string path = At("folder");
    // A folder at the path makes each attempt to open it as a data file fail.
    std::filesystem::create_directory(path);
    EXPECT_EQ(Open(path), nullptr);
    // The whole schedule is expected, so there is a pause after the last failed attempt too.
    EXPECT_EQ(g_pauses,
              std::vector<uint32_t>(std::begin(kOpenRetryPauses), std::end(kOpenRetryPauses)));
    EXPECT_FALSE(std::filesystem::exists(path + ".lock")) << "the lock goes with the failure";
    // Emptied so that the split layout's pauses are counted on their own.
    g_pauses.clear();
    EXPECT_EQ(OpenSplit(path), nullptr);
    EXPECT_EQ(g_pauses.size(), 11u);
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
}

TEST_F(PartialFileTest, SizesABitfieldCannotCountAreRefused) {
    EXPECT_EQ(Open(At("negative"), -1), nullptr);
    // 2^62 bytes in blocks of 16384 would be 2^48 blocks, more than a 32-bit count can hold.
    EXPECT_EQ(Open(At("huge"), int64_t{1} << 62), nullptr);
    EXPECT_EQ(OpenSplit(At("huge"), int64_t{1} << 62), nullptr);
    // The refusal comes before the first attempt, as retrying cannot make such a size valid.
    EXPECT_TRUE(g_pauses.empty());
    EXPECT_FALSE(std::filesystem::exists(At("huge.lock")));
}

TEST_F(PartialFileTest, AnEmptyFileIsCompleteAtOnce) {
    auto file = Open(At("empty"), 0);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->IsFullyPresent());
    // No data and no bitfield bytes, so the file is just the 24-byte trailer. With no blocks
    // nothing can be missing, which makes it complete.
    EXPECT_EQ(std::filesystem::file_size(At("empty")), 24u);
    auto split = OpenSplit(At("empty-split"), 0);
    ASSERT_NE(split, nullptr);
    EXPECT_TRUE(split->IsFullyPresent());
}

}  // namespace
}  // namespace Quillmar::Storage
