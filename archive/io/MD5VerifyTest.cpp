/*
 * Checks both digest layers against archives built by a reference tool, whose own reader supplies
 * the expected contents and must refuse the same damage. The piece layer is tested from the
 * outside, through file reads, the recorded disk reads and the error chain, which together show
 * what was read, how often and why a read failed. The attribute layer is tested by opening a stack
 * with it directly and reading in different orders. The error chain is global, so it is cleared
 * before each read whose messages are examined.
 */
#include "archive/io/MD5Verify.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/io/HandlerTestSupport.h"
#include "archive/io/IOLayers.h"
#include "archive/io/IOStackManager.h"

namespace System_Kelvat {
namespace {

using namespace Quillmar::Kelvat;
using namespace System_Kelvat::test;

// 0x18000 stored bytes in pieces of 0x10000: a whole piece, a short one, a 32-byte list.
constexpr const char* kTwoPieces = R"({"version": 3, "md5_piece": 65536, "files": [
    {"name": "big.bin", "random": 5, "size": 98304},
    {"name": "after.txt", "data": "the file after the list"}]})";

// Tests are skipped, not failed, when the reference tool is not available.
class MD5VerifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tool_.Available()) GTEST_SKIP() << "VASTMOOR_SOURCE_DIR is not set";
        ZFileLastError = 0;
        Quillmar::File::ClearFileErrors();
    }

    // Returns the record of the spliced piece stack, or null if the file has none. The dynamic
    // cast also gives null if the slot holds some other layer state.
    static MD5VerifyData* Pieces(HZFILERecord* file) {
        if (file->stack->md5Stack == nullptr) return nullptr;
        return dynamic_cast<MD5VerifyData*>(file->stack->md5Stack->stack->md5Pieces.get());
    }

    ReferenceTool tool_;
    ScopedReferenceServices services_;
    RecordedDisk disk_;
};

// Compares complete contents for a preset and an inline layout, told apart by the opening brace.
// The steps 5000 and 333 do not divide 65536, so in the inline layout some reads cross the piece
// boundary: with 333, the read at 65268 ends at 65601.
TEST_F(MD5VerifyTest, FilesWithPiecesReadAsTheReferenceReaderReadsThem) {
    for (const char* layout : {"v3-md5", kTwoPieces}) {
        const auto path = layout[0] == '{' ? tool_.Layout(layout) : tool_.Preset(layout);
        OpenedArchive archive(path);
        ASSERT_TRUE(archive.ok());
        const std::vector<std::string> names = tool_.Names(path);
        // Guards against a loop that passes by checking next to nothing; the inline layout names
        // two files itself, so the archive has to list at least one more.
        ASSERT_GE(names.size(), 3u);
        for (const std::string& name : names) {
            const auto expected = tool_.Read(path, name);
            ASSERT_TRUE(expected) << name;
            OpenFile file(archive.Open(name));
            ASSERT_TRUE(file) << name;
            EXPECT_NE(file->stack->md5Stack, nullptr) << name << ": every stored byte is checked";
            for (uint32_t step : {0u, 5000u, 333u}) {
                const auto content = ReadAll(file.get(), step);
                ASSERT_TRUE(content) << name << " step " << step;
                EXPECT_EQ(*content, *expected) << name << " step " << step;
            }
        }
    }
}

// Pins down the exact disk reads, as offset and size, so a change that reads a piece twice or
// loads the list again fails even though the contents stay right.
TEST_F(MD5VerifyTest, TheListIsReadOnceAndWholePiecesInTheCallersBuffer) {
    const auto path = tool_.Layout(kTwoPieces);
    OpenedArchive archive(disk_.Open(path), "recorded.kvt");
    ASSERT_TRUE(archive.ok());
    const auto expected = tool_.Read(path, "big.bin");
    ASSERT_TRUE(expected);
    OpenFile file(archive.Open("big.bin"));
    ASSERT_TRUE(file);
    MD5VerifyData* pieces = Pieces(file.get());
    ASSERT_NE(pieces, nullptr);
    EXPECT_EQ(pieces->PieceCount(), 2u);
    EXPECT_EQ(pieces->DataSize(), 0x18000u);
    const int64_t data = static_cast<int64_t>(file->stack->blockEntry.position);
    // The list starts right behind the stored data of 0x18000 bytes and takes 2 * 16 = 32 bytes.
    const int64_t list = data + 0x18000;
    struct Case {
        int64_t offset;
        uint32_t count;
        std::vector<std::pair<int64_t, uint32_t>> reads;  // what reaches the archive file
    };
    // The order matters: the first case is the one that loads the list, and the others expect it
    // to be there already. In the last case piece 0 lands in the caller's buffer, while the 16
    // bytes from piece 1 still cost a read of all its 0x8000 bytes.
    const std::vector<Case> cases = {
        {0, 0x18000, {{list, 32}, {data, 0x18000}}},  // the list, then one read for both pieces
        {0, 0x10000, {{data, 0x10000}}},
        {0x10000, 0x8000, {{data + 0x10000, 0x8000}}},
        {100, 10, {{data, 0x10000}}},                  // a partial piece is read whole
        {0xFFF0, 0x20, {{data, 0x10000}, {data + 0x10000, 0x8000}}},
        {0, 0x10010, {{data, 0x10000}, {data + 0x10000, 0x8000}}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(c.count);
        uint32_t count = c.count;
        // Drops the reads of the open and of the previous case.
        g_diskReads.clear();
        ASSERT_TRUE(ReadAt(file.get(), buffer.data(), c.offset, &count)) << c.offset;
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected->begin() + c.offset)) << c.offset;
        EXPECT_EQ(g_diskReads, c.reads) << c.offset << " " << c.count;
    }
    // Offset 0x10000 is within the stored data and comes back moved by the data's position; the
    // length is unchanged because the span lies inside the file.
    uint64_t offset = 0x10000;
    uint32_t length = 0x100;
    ASSERT_TRUE(GetPhysicalAddressSpan(file.get(), &offset, &length, false));
    EXPECT_EQ(offset, static_cast<uint64_t>(data) + 0x10000) << "stored offsets become positions";
    EXPECT_EQ(length, 0x100u);
}

// One stored byte changed, one place a case; the reference reader refuses each edit too.
TEST_F(MD5VerifyTest, AFlippedStoredByteFailsTheFirstReadOfItsPiece) {
    const auto path = tool_.Layout(kTwoPieces);
    const Bytes original = ReadBytes(path);
    KvtBlockEntry entry;
    ASSERT_TRUE(FindEntry(path, "big.bin", &entry));
    struct Case {
        const char* where;
        uint64_t at;  // from the stored data's start
        uint32_t badPiece;
        const char* message;
    };
    // Offset 0x17FFF is the last data byte, in piece 0x17FFF / 0x10000 = 1. Offset 0x18000 + 16 +
    // 3 is the fourth byte of the second digest, so there the data is intact and the list is
    // wrong, with the same message as a result. Each message ends in "1 0": round 1, nothing
    // fetched, so no further round follows.
    for (const Case& c : {Case{"piece 0", 0x1234, 0, "ValidateBlock fail 0 65536 1 0"},
                          {"the short last piece", 0x17FFF, 1, "ValidateBlock fail 1 32768 1 0"},
                          {"the list's second digest", 0x18000 + 16 + 3, 1,
                           "ValidateBlock fail 1 32768 1 0"}}) {
        Bytes bytes = original;
        bytes[entry.position + c.at] ^= 0x40;
        const auto edited = tool_.Place(bytes);
        EXPECT_FALSE(tool_.Read(edited, "big.bin")) << c.where << ": the reference reader agrees";
        OpenedArchive archive(edited);
        ASSERT_TRUE(archive.ok());
        OpenFile file(archive.Open("big.bin"));
        ASSERT_TRUE(file);
        // Both pieces are read through one open file, which shows that a failed piece does not
        // spoil the other.
        for (uint32_t piece : {0u, 1u}) {
            Quillmar::File::ClearFileErrors();
            std::vector<uint8_t> buffer(16);
            uint32_t count = 16;
            // The 16 bytes start 8 into the piece, away from each changed byte. The read must fail
            // all the same, because the piece is checked as a whole.
            const bool read = ReadAt(file.get(), buffer.data(), piece * 0x10000 + 8, &count);
            EXPECT_EQ(read, piece != c.badPiece) << c.where << ", piece " << piece;
            if (piece == c.badPiece) {
                EXPECT_EQ(ChainCode(c.message), 1006) << c.where;
                EXPECT_TRUE(ChainHas("'Quillmar::Kelvat::KvtErrorHandler::HandleMD5BlockError' "
                                     "error handler disabled for 'edited-"))
                    << c.where;
            }
        }
        OpenFile other(archive.Open("after.txt"));
        ASSERT_TRUE(other && ReadAll(other.get())) << c.where << ": other files are not affected";
    }
}

// The files open normally, since the list is looked at on the first read. The 2 in the message is
// the range check; a list that was tried and could not be read would give 1.
TEST_F(MD5VerifyTest, ADigestListOutsideTheArchiveIsRefusedBeforeItIsRead) {
    const auto path = tool_.Layout(kTwoPieces);
    OpenedArchive archive(path);
    ASSERT_TRUE(archive.ok());
    struct Case {
        const char* fault;
        void (*edit)(KvtBlockEntry&);
    };
    // A size of 1 << 40 in pieces of 65536 makes 2^24 digests, or 2^28 bytes. That is below the
    // 32-bit limit, so it takes the comparison with the archive's size to refuse it. The second
    // case keeps the size and moves the position by 16384 bytes.
    for (const Case& c : {Case{"a stored size past the archive",
                               [](KvtBlockEntry& e) { e.storedSize = e.fileSize = uint64_t{1} << 40; }},
                          Case{"a list that would end past the archive",
                               [](KvtBlockEntry& e) { e.position += 0x4000; }}}) {
        OpenFile file(archive.Open("big.bin", 0, c.edit));
        ASSERT_TRUE(file) << c.fault;
        Quillmar::File::ClearFileErrors();
        uint8_t buffer[16];
        uint32_t count = sizeof buffer;
        EXPECT_FALSE(ReadAt(file.get(), buffer, 0, &count)) << c.fault;
        EXPECT_TRUE(ChainHas("MD5VerifyData::ValidateRead - InitializeMD5Buffer fail 2 ")) << c.fault;
    }
}

// The attribute layer over a file of the archive, as an in-place open composes it.
TEST_F(MD5VerifyTest, ReadingInOrderCompletesTheFilesDigests) {
    const auto path = tool_.Layout(R"({"version": 1, "files": [
        {"name": "data.bin", "random": 9, "size": 50000, "codecs": [2]}]})");
    OpenedArchive archive(path);
    ASSERT_TRUE(archive.ok());
    archive.get()->attributeMask = kAttributeCrc32 | kAttributeMd5;
    ArchivedFileServices services = GetArchivedFileServices();
    // The layer asks this service for the mask when a stack is opened, so it must be registered
    // before the opens below.
    services.attributeMask = [](KvtArchive* a) { return a->attributeMask; };
    RegisterArchivedFileServices(services);
    EnsureVerificationLayers();
    const auto expected = tool_.Read(path, "data.bin");
    ASSERT_TRUE(expected);
    uint8_t md5[16];
    // The expected digests come from the reference reader's contents, not from the archive's
    // entry.
    Quillmar::Hash::ComputeMd5(md5, expected->data(), expected->size());
    const uint32_t crc = static_cast<uint32_t>(crc32(0, expected->data(), static_cast<uInt>(expected->size())));

    struct Read {
        int64_t offset;
        uint32_t count;
    };
    struct Case {
        const char* reads;
        std::vector<Read> steps;
        bool complete;
    };
    // A tenth of the 50000 bytes is 5000. The gaps are 1124 - 100 = 1024, which is not over the
    // step, 4000 - 100 = 3900, which is over the step but under a tenth, and 6000 - 100 = 5900,
    // which is over both. Once given up, reading the missing start later does not help. The
    // backwards case begins with a gap of 40000 and is given up at once.
    for (const Case& c : {
             Case{"in order", {{0, 20000}, {20000, 20000}, {40000, 10000}}, true},
             Case{"a gap of 1024 is read and fed", {{0, 100}, {1124, 48876}}, true},
             Case{"a gap below a tenth of the size", {{0, 100}, {4000, 46000}}, true},
             Case{"a gap over 1024 and a tenth", {{0, 100}, {6000, 44000}, {0, 6000}}, false},
             Case{"backwards only", {{40000, 10000}, {0, 40000}}, false},
         }) {
        // Looked up afresh for each case, and each case opens its own stack, so no digest state
        // carries over.
        KvtBlockEntry entry;
        uint32_t index = 0;
        ASSERT_TRUE(archive.Find("data.bin", &entry, &index));
        IOOperation open;
        open.path = "data.bin";
        open.blockEntry = &entry;
        open.blockIndex = index;
        open.archive = archive.get();
        HZFILERecord* raw = nullptr;
        ASSERT_TRUE(OpenStack(kLayerArchived | kLayerAttributes, open, &raw)) << c.reads;
        OpenFile file(raw);
        std::vector<uint8_t> buffer(50000);
        for (const Read& r : c.steps) {
            uint32_t count = r.count;
            ASSERT_TRUE(ReadAt(file.get(), buffer.data(), r.offset, &count)) << c.reads;
            EXPECT_EQ(file->stack->position, static_cast<uint64_t>(r.offset) + r.count)
                << c.reads << ": a filled gap leaves the position where the read ends";
        }
        // Looks at the stack's own entry, which is filled as soon as the digests finish. The
        // comparison with c.complete works both ways: an abandoned case must not end up with the
        // right digest.
        EXPECT_EQ(file->stack->blockEntry.crc32 == crc, c.complete) << c.reads;
        EXPECT_EQ(std::memcmp(file->stack->blockEntry.md5, md5, 16) == 0, c.complete) << c.reads;
    }
}

}  // namespace
}  // namespace System_Kelvat
