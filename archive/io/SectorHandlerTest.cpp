/*
 * Checks how files in an archive are read sector by sector, taking the content that a reference
 * tool reports as the truth. Each test has the tool lay out an archive, opens it through the
 * library and compares bytes, handler types, span queries or recorded error messages. Several
 * tests damage the archive's bytes or edit a block entry between layout and read, so that one
 * chosen check has to fail. Error messages gather in a shared chain, which is cleared just before
 * the call whose messages matter. The streamed tests also register a global query table that
 * reports a chosen byte range as not local, and remove it afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/StreamedStorage.h"
#include "archive/io/HandlerTestSupport.h"
#include "archive/io/IOLayers.h"
#include "archive/io/IOStackManager.h"
#include "archive/io/KelvatHandlers.h"

namespace System_Kelvat {
namespace {

using namespace Quillmar::Kelvat;
using namespace System_Kelvat::test;

// Without the reference tool there are no archives to read, so every test built on this fixture is
// skipped rather than failed.
class SectorHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tool_.Available()) GTEST_SKIP() << "VASTMOOR_SOURCE_DIR is not set";
        // The last error and the error chain outlive a single test; left alone, a message from an
        // earlier test could satisfy a later ChainHas or ChainCode.
        ZFileLastError = 0;
        Quillmar::File::ClearFileErrors();
    }

    // Gives null when the file was opened with another kind of handler, for example a file stored
    // without codecs. The pointer is borrowed from the file's stack, so it must not be used once
    // the file is closed.
    SectorReadHandler* SectorHandler(HZFILERecord* file) {
        return dynamic_cast<SectorReadHandler*>(file->stack->handler.get());
    }

    ReferenceTool tool_;
    ScopedReferenceServices services_;
};

// Sectors of 512 bytes: a compressible text, noise that is stored as is, checksums on both.
constexpr const char* kSmallSectors = R"({"version": 1, "sector_size": 512, "files": [
    {"name": "text.txt", "pattern": "The quick brown fox jumps over the lazy dog. ", "size": 5000,
     "codecs": [2]},
    {"name": "noise.bin", "random": 11, "size": 3000, "codecs": [2], "checksums": true},
    {"name": "zeros.bin", "pattern": "\u0000", "size": 2000, "codecs": [32],
     "checksums": true},
    {"name": "stored.txt", "pattern": "stored as it is ", "size": 700},
    {"name": "unit.txt", "pattern": "one unit ", "size": 3000, "codecs": [2], "single_unit": true}]})";

TEST_F(SectorHandlerTest, EveryCodecAndKindReadsAsTheReferenceReaderReadsIt) {
    for (const char* preset : {"v1-codecs", "v3", "enciphered", "sectors", "v3-compressed-tables"}) {
        const auto path = tool_.Preset(preset);
        OpenedArchive archive(path);
        ASSERT_TRUE(archive.ok()) << preset;
        const std::vector<std::string> names = tool_.Names(path);
        // Guards against a listing that comes back empty or short, with which the loop below would
        // pass without reading anything.
        ASSERT_GE(names.size(), 4u) << preset;
        for (const std::string& name : names) {
            const auto expected = tool_.Read(path, name);
            ASSERT_TRUE(expected) << preset << " " << name;
            OpenFile file(archive.Open(name));
            ASSERT_TRUE(file) << preset << " " << name;
            // One read, then odd steps that cross sector boundaries and end inside sectors.
            for (uint32_t step : {0u, 1000u, 333u}) {
                // With step 333 and 512-byte sectors, for example, the second read covers 333 to
                // 665 and crosses the boundary at 512, so partial and whole sector paths are mixed
                // within one file.
                const auto content = ReadAll(file.get(), step);
                ASSERT_TRUE(content) << preset << " " << name << " step " << step;
                EXPECT_EQ(*content, *expected) << preset << " " << name << " step " << step;
            }
        }
    }
}

// Sectors that start with runs of zeros and end in noise: decoded in place, their output would
// overtake their own stored bytes, which the scratch sector prevents.
TEST_F(SectorHandlerTest, DecodingInTheCallersBufferNeverOvertakesUnreadInput) {
    // Each round adds 4096 bytes as hex digits: 4096 characters '0' make 2048 zero bytes, then
    // come 2048 bytes of noise. Three rounds give 12288 bytes.
    std::string hex;
    uint32_t seed = 12345;
    for (int sector = 0; sector < 3; ++sector) {
        hex += std::string(2 * 2048, '0');
        for (int i = 0; i < 2048; ++i) {
            // The fixed seed makes the noise the same in every run. The unsigned product wraps
            // modulo 2^32, which is well defined, and the byte is taken from bits 16 to 23 of the
            // state.
            seed = seed * 1103515245 + 12345;
            // Two hex digits and the terminating null that snprintf writes.
            char byte[3];
            std::snprintf(byte, sizeof byte, "%02x", (seed >> 16) & 0xFF);
            hex += byte;
        }
    }
    const auto path = tool_.Layout(R"({"version": 1, "files": [
        {"name": "imploded.bin", "implode": {"literals": "raw", "dict": 6}, "hex": ")" + hex + R"("},
        {"name": "zlib.bin", "codecs": [2], "hex": ")" + hex + R"("},
        {"name": "bzip2.bin", "codecs": [16], "hex": ")" + hex + R"("}]})");
    OpenedArchive archive(path);
    ASSERT_TRUE(archive.ok());
    for (const char* name : {"imploded.bin", "zlib.bin", "bzip2.bin"}) {
        const auto expected = tool_.Read(path, name);
        ASSERT_TRUE(expected) << name;
        OpenFile file(archive.Open(name));
        ASSERT_TRUE(file) << name;
        // Were the data stored without any gain, nothing would be decoded and the test would prove
        // nothing, so the stored size must really be smaller than the file size.
        ASSERT_LT(file->stack->blockEntry.storedSize, file->stack->blockEntry.fileSize) << name;
        // Reads the file in a single call into one buffer, the case in which whole sectors can be
        // decoded straight into the destination.
        const auto content = ReadAll(file.get());
        ASSERT_TRUE(content) << name;
        EXPECT_EQ(*content, *expected) << name;
    }
}

TEST_F(SectorHandlerTest, TheHandlerFollowsTheChoiceTable) {
    const auto path = tool_.Preset("v1-codecs");
    OpenedArchive archive(path);
    ASSERT_TRUE(archive.ok());
    struct Case {
        const char* name;
        uint32_t flags;
        // Whether a SectorReadHandler is expected: true for files with codecs, false for a file
        // stored plainly and for a raw open, which hands out the stored bytes undecoded.
        bool sector;
    };
    // Only the first element names Case; that fixes the element type of the list, so the others
    // can be bare braces.
    for (const Case& c : {Case{"zlib.txt", 0, true}, {"stored.txt", 0, false},
                          {"zlib.txt", kOpenFileRaw, false}, {"dir\\implode-raw.txt", 0, true},
                          {"zlib.txt", kOpenFileWrite, true}}) {
        OpenFile file(archive.Open(c.name, c.flags));
        ASSERT_TRUE(file) << c.name;
        IOHandler* handler = file->stack->handler.get();
        EXPECT_EQ(dynamic_cast<SectorReadHandler*>(handler) != nullptr, c.sector) << c.name;
        // The archive is not open for writing, so 0x4 alone reads.
        EXPECT_EQ(dynamic_cast<SectorReadWriteHandler*>(handler), nullptr) << c.name;
        EXPECT_EQ(dynamic_cast<KelvatReadWriteHandler*>(handler), nullptr) << c.name;
    }
    // The choice depends on two flags together: the same kOpenFileWrite that gave a reading
    // handler above gives the read-write one once the archive itself is marked for writing. The
    // flag is looked at when a file is opened, so it has to be set before Open.
    archive.get()->flags |= kArchiveForWriting;
    OpenFile writer(archive.Open("zlib.txt", kOpenFileWrite));
    ASSERT_TRUE(writer);
    EXPECT_NE(dynamic_cast<SectorReadWriteHandler*>(writer->stack->handler.get()), nullptr);
}

TEST_F(SectorHandlerTest, EmptyAndSingleUnitFilesHaveNoSectorTable) {
    const auto path = tool_.Preset("v3");
    OpenedArchive archive(path);
    ASSERT_TRUE(archive.ok());
    OpenedArchive codecs(tool_.Preset("v1-codecs"));
    OpenFile zero(codecs.Open("empty.bin"));
    ASSERT_TRUE(zero);
    EXPECT_EQ(GetSize(zero.get()), 0u);
    uint8_t byte = 0;
    // Starts at 1 so that the 0 expected below shows that the call really wrote the count.
    uint32_t count = 1;
    EXPECT_TRUE(ReadAt(zero.get(), &byte, 0, &count));
    EXPECT_EQ(count, 0u);
    uint64_t offset = 0;
    // An empty file has no stored range, so the 100 bytes asked for must come back as a length of
    // 0 while the query still succeeds.
    uint32_t length = 100;
    EXPECT_TRUE(GetPhysicalAddressSpan(zero.get(), &offset, &length, false));
    EXPECT_EQ(length, 0u);

    for (const char* name : {"one-sector.txt", "forced-unit.txt"}) {
        OpenFile file(archive.Open(name));
        ASSERT_TRUE(file) << name;
        EXPECT_TRUE(file->stack->blockEntry.flags & kBlockSingleUnit) << name;
        // A read inside the unit decodes the whole unit once through the cache.
        const auto expected = tool_.Read(path, name);
        ASSERT_TRUE(expected);
        std::string part(10, '\0');
        count = 10;
        // Offset 700 lies in the middle of the unit, so the bytes can't be decoded on their own;
        // the unit is decoded and the 10 bytes are copied out of it.
        ASSERT_TRUE(ReadAt(file.get(), part.data(), 700, &count)) << name;
        EXPECT_EQ(part, std::string(expected->begin() + 700, expected->begin() + 710)) << name;
        // The handler treats the unit as one sector, and c sectors need c + 1 offsets: one for the
        // start and one for the end.
        EXPECT_EQ(SectorHandler(file.get())->SectorTable().size(), 2u) << name;
        // Ten bytes inside a unit depend on all of its stored bytes, so the answer widens from 10
        // bytes to the full stored size.
        offset = 700;
        length = 10;
        ASSERT_TRUE(GetPhysicalAddressSpan(file.get(), &offset, &length, false));
        EXPECT_EQ(offset, file->stack->blockEntry.position) << "the whole stored data";
        EXPECT_EQ(length, file->stack->blockEntry.storedSize);
    }
}

TEST_F(SectorHandlerTest, ACrossBoundaryReadDecodesBothSectorsAndARepeatOnlyOne) {
    const auto path = tool_.Layout(kSmallSectors);
    OpenedArchive archive(path);
    ASSERT_TRUE(archive.ok());
    const auto expected = tool_.Read(path, "text.txt");
    ASSERT_TRUE(expected);
    OpenFile file(archive.Open("text.txt"));
    ASSERT_TRUE(file);
    SectorReadHandler* handler = SectorHandler(file.get());
    ASSERT_NE(handler, nullptr);
    // Bytes 1019 to 1028 straddle the boundary at 1024: five come from the end of sector 1 and
    // five from the start of sector 2.
    const std::string want(expected->begin() + 1019, expected->begin() + 1029);
    std::vector<uint64_t> decodes;
    for (int round = 0; round < 4; ++round) {
        // DecodeCount keeps growing over the life of the handler, so each round takes the
        // difference.
        const uint64_t before = handler->DecodeCount();
        std::string part(10, '\0');
        uint32_t count = 10;
        ASSERT_TRUE(ReadAt(file.get(), part.data(), 1019, &count));
        EXPECT_EQ(part, want) << "round " << round;
        decodes.push_back(handler->DecodeCount() - before);
    }
    // The first round has to decode both sectors. Each later round reuses exactly one of them: a 2
    // would mean that nothing was kept from the round before, a 0 that both were.
    EXPECT_EQ(decodes, (std::vector<uint64_t>{2, 1, 1, 1}));
}

TEST_F(SectorHandlerTest, AnAlignedRunOfSectorsIsOneReadOfTheArchiveFile) {
    const auto path = tool_.Layout(kSmallSectors);
    // Declared before the archive so that it is destroyed after it; the archive reads through this
    // disk for as long as it is open.
    RecordedDisk disk;
    OpenedArchive archive(disk.Open(path), "counted.kvt");
    ASSERT_TRUE(archive.ok());
    const auto expected = tool_.Read(path, "text.txt");
    ASSERT_TRUE(expected);
    for (const char* name : {"text.txt", "noise.bin"}) {
        OpenFile file(archive.Open(name));
        ASSERT_TRUE(file) << name;
        uint8_t first[16];
        uint32_t count = sizeof first;
        // Tables are loaded on the first read of a file. Doing that here keeps their disk reads
        // out of the counts below.
        ASSERT_TRUE(ReadAt(file.get(), first, 0, &count)) << "loads the tables";
        struct Run {
            int64_t offset;
            uint32_t count;
        };
        const uint32_t size = static_cast<uint32_t>(GetSize(file.get()));
        // The runs start on sector boundaries: sectors 1 to 4, the whole file, and sector 2 to the
        // end. The last two finish in a short sector, since 5000 = 9 * 512 + 392 and 3000 = 5 *
        // 512 + 440, and that must not cost a second disk read.
        for (const Run& run : {Run{512, 2048}, Run{0, size}, Run{1024, size - 1024}}) {
            std::vector<uint8_t> buffer(run.count);
            g_diskReads.clear();
            count = run.count;
            ASSERT_TRUE(ReadAt(file.get(), buffer.data(), run.offset, &count)) << name;
            EXPECT_EQ(g_diskReads.size(), 1u) << name << " at " << run.offset;
            // The expected bytes were taken from text.txt alone; for noise.bin only the number of
            // disk reads is checked.
            if (std::string(name) == "text.txt") {
                EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected->begin() + run.offset));
            }
        }
    }
}

TEST_F(SectorHandlerTest, AChecksumOfZeroIsNotCheckedAndAFlippedStoredByteFailsItsSector) {
    const auto path = tool_.Layout(R"({"version": 1, "sector_size": 512, "files": [
        {"name": "zlib.txt", "pattern": "abcdefgh", "size": 3000, "codecs": [2], "checksums": true},
        {"name": "noise.bin", "random": 11, "size": 3000, "codecs": [2], "checksums": true}]})");
    {
        OpenedArchive archive(path);
        ASSERT_TRUE(archive.ok());
        // zlib checks itself, so the writer stored 0 for each of its sectors.
        OpenFile zlib(archive.Open("zlib.txt"));
        ASSERT_TRUE(zlib);
        ASSERT_TRUE(ReadAll(zlib.get()));
        // Shows that the file does carry a checksum table, so the read above passed because zeros
        // are skipped and not because there was nothing to check.
        ASSERT_TRUE(SectorHandler(zlib.get())->HasChecksums());
    }
    // Noise is stored as is: only its checksum can see a changed byte.
    Bytes bytes = ReadBytes(path);
    KvtBlockEntry entry;
    ASSERT_TRUE(FindEntry(path, "noise.bin", &entry));
    // The stored data begins with a table of 32-bit offsets relative to its own start. Entry 2
    // lies at byte 8 and tells where sector 2 begins.
    const uint32_t sector2 = Get32(bytes.data() + entry.position + 8);
    // Flips one bit in sector 2, which holds file bytes 1024 to 1535. Its size and the table stay
    // the same, so nothing but the checksum can differ.
    bytes[entry.position + sector2 + 100] ^= 0x01;
    OpenedArchive archive(tool_.Place(bytes));
    ASSERT_TRUE(archive.ok());
    OpenFile file(archive.Open("noise.bin"));
    ASSERT_TRUE(file);
    std::vector<uint8_t> buffer(512);
    uint32_t count = 512;
    EXPECT_TRUE(ReadAt(file.get(), buffer.data(), 512, &count)) << "sector 1 is intact";
    // The count is both input and output, so it is set again before each read.
    count = 512;
    Quillmar::File::ClearFileErrors();
    EXPECT_FALSE(ReadAt(file.get(), buffer.data(), 1024, &count));
    EXPECT_EQ(ChainCode("System_Kelvat::SectorReadHandler::ProcessSectors - transform error 2, 512 512"), 1006);
    // Bytes 1030 to 1039 are only part of sector 2, so this read can't go straight to the caller's
    // buffer; the damaged sector must not be served from the cache either.
    count = 10;
    EXPECT_FALSE(ReadAt(file.get(), buffer.data(), 1030, &count)) << "through the cache too";
}

// A sector table edited in the archive file, one fault a case.
TEST_F(SectorHandlerTest, AHostileSectorTableFailsWithTheValidateMessage) {
    const auto path = tool_.Layout(kSmallSectors);
    const Bytes original = ReadBytes(path);
    KvtBlockEntry entry;
    ASSERT_TRUE(FindEntry(path, "noise.bin", &entry));
    const uint32_t c = 6;  // 3000 bytes in 512-byte sectors
    struct Case {
        const char* fault;
        uint32_t entry;
        // Signed, because some cases move an offset backwards; the sum is formed in 64 bits and
        // then cut to the 32 bits of an entry.
        int64_t change;  // added to the entry
        const char* message;
    };
    const int64_t stored = static_cast<int64_t>(entry.storedSize);
    // For 6 sectors the table has 7 offsets and, because of the checksums, one more for the end of
    // the checksum table: 8 entries of 4 bytes, 32 in all. The first sector therefore starts at
    // 32.
    const int64_t tableEnd = 4 * c + 8;
    // As noise is stored as is, the entries run 32, 544, 1056 and so on. Lowering entry 2 by 512
    // makes it equal to entry 1. Lowering entry 1 to 543 stretches sector 1 to 513 stored bytes,
    // one more than it decodes to, which is noticed at entry 2. Lowering entry 0 to 24 puts it
    // inside the 32-byte table.
    for (const Case& k : {
             Case{"entries that do not increase", 2, -512, "fail to validate 2 "},
             Case{"an entry past the stored size", c, stored, "fail to validate 6 "},
             Case{"a first entry inside the table", 0, -8, "fail to validate 0 "},
             Case{"a sector stored longer than its data", 1, -1, "fail to validate 2 "},
             Case{"a checksum table larger than 4c", c + 1, 100, "fail to validate checksum"},
         }) {
        // Each case edits a fresh copy, so faults don't add up.
        Bytes bytes = original;
        ASSERT_EQ(Get32(bytes.data() + entry.position), tableEnd) << "the table as laid out";
        uint8_t* at = bytes.data() + entry.position + 4 * k.entry;
        Put32(at, static_cast<uint32_t>(Get32(at) + k.change));
        OpenedArchive archive(tool_.Place(bytes));
        ASSERT_TRUE(archive.ok()) << k.fault;
        OpenFile file(archive.Open("noise.bin"));
        // Opening still succeeds: the table is loaded and validated by the first read, not by the
        // open.
        ASSERT_TRUE(file) << k.fault;
        Quillmar::File::ClearFileErrors();
        std::vector<uint8_t> buffer(3000);
        uint32_t count = 3000;
        EXPECT_FALSE(ReadAt(file.get(), buffer.data(), 0, &count)) << k.fault;
        // Two messages are expected in the chain: the one that names the failing entry, and the
        // outer one from the read that gave up.
        EXPECT_EQ(ChainCode(k.message), 104) << k.fault;
        EXPECT_EQ(ChainCode("SectorReadHandler::InitializeAndRead - fail to repair offset 0 amount 3000"), 87)
            << k.fault;
    }
}

// Entries whose sizes promise more than the stored bytes hold fail before anything that size
// is allocated or read.
TEST_F(SectorHandlerTest, ASectorFileMustHoldItsTableWithinItsStoredSize) {
    const auto path = tool_.Layout(kSmallSectors);
    OpenedArchive archive(path);
    ASSERT_TRUE(archive.ok());
    struct Case {
        const char* fault;
        const char* name;
        // Changes the block entry used for this open and leaves the archive's bytes alone. A plain
        // function pointer is enough because the lambdas capture nothing.
        void (*edit)(KvtBlockEntry&);
        const char* message;
    };
    // With a file size of storedSize * 512 there are storedSize sectors, whose table alone takes
    // over four times the stored size. A size of 2^42 gives 2^33 sectors, more than 32 bits can
    // count. A stored size of 30 holds the 7 offsets (28 bytes) but not the 32 bytes needed with
    // checksums.
    for (const Case& k : {
             Case{"a file size of many more sectors", "noise.bin",
                  [](KvtBlockEntry& e) { e.fileSize = e.storedSize * 512; }, "does not fit the stored size"},
             Case{"a file size past what 32-bit offsets reach", "noise.bin",
                  [](KvtBlockEntry& e) { e.fileSize = uint64_t{1} << 42; }, "does not fit the stored size"},
             Case{"a stored size short of the table with checksums", "noise.bin",
                  [](KvtBlockEntry& e) { e.storedSize = 4 * 6 + 4 + 2; }, "fail to validate 0 "},
             Case{"a unit stored longer than its data", "unit.txt",
                  [](KvtBlockEntry& e) { e.fileSize = e.storedSize - 1; }, "fail to validate 1 "},
             Case{"a unit of more than 4 GiB", "unit.txt",
                  [](KvtBlockEntry& e) { e.fileSize = uint64_t{1} << 33; }, "single unit of 8589934592 bytes"},
         }) {
        OpenFile file(archive.Open(k.name, 0, k.edit));
        ASSERT_TRUE(file) << k.fault;
        Quillmar::File::ClearFileErrors();
        uint8_t buffer[64];
        // A read of 64 bytes is enough, since the sizes are checked for the file as a whole before
        // any of its data is delivered.
        uint32_t count = sizeof buffer;
        EXPECT_FALSE(ReadAt(file.get(), buffer, 0, &count)) << k.fault;
        EXPECT_TRUE(ChainHas(k.message)) << k.fault;
    }
}

// Both enciphered files moved to the archive's end: the plain key does not depend on where the
// file lies, the adjusted one does.
TEST_F(SectorHandlerTest, AnAdjustedKeyNoLongerDecodesAFileMovedWithoutReenciphering) {
    const auto path = tool_.Preset("enciphered");
    Bytes bytes = ReadBytes(path);
    struct Case {
        const char* name;
        // Whether the moved copy is still expected to decode.
        bool reads;
    };
    std::vector<std::pair<Case, KvtBlockEntry>> moved;
    {
        OpenedArchive archive(path);
        ASSERT_TRUE(archive.ok());
        for (const Case& c : {Case{"secret\\plain-key.txt", true}, {"secret\\moved-key.txt", false}}) {
            KvtBlockEntry entry;
            uint32_t index = 0;
            ASSERT_TRUE(archive.Find(c.name, &entry, &index)) << c.name;
            OpenFile file(archive.Open(c.name));
            // Establishes that both files decode at their first position, so a later failure can
            // only come from the move.
            ASSERT_TRUE(file && ReadAll(file.get())) << c.name << " reads where it was written";
            bytes.resize((bytes.size() + 15) / 16 * 16);
            const uint64_t to = bytes.size();
            bytes.insert(bytes.end(), bytes.begin() + entry.position,
                         bytes.begin() + entry.position + entry.storedSize);
            // Only this copy of the entry learns the new position; the archive's own block table
            // still points to the old one.
            entry.position = to;
            moved.push_back({c, entry});
        }
    }
    OpenedArchive archive(tool_.Place(bytes));
    ASSERT_TRUE(archive.ok());
    for (const auto& [c, entry] : moved) {
        KvtBlockEntry found;
        uint32_t index = 0;
        // Only the index is needed from this lookup; the entry it finds has the old position.
        ASSERT_TRUE(archive.Find(c.name, &found, &index));
        HZFILERecord* raw = nullptr;
        // Opens with the edited entry instead of looking the name up, which is how the read is
        // directed to the moved bytes.
        ASSERT_TRUE(OpenArchivedFile(c.name, 0, archive.get(), entry, index, 0, &raw));
        OpenFile file(raw);
        EXPECT_EQ(ReadAll(file.get()).has_value(), c.reads) << c.name;
    }
}

// A streamed archive file whose bytes in [remoteFrom, remoteTo) are not local yet; every
// question is recorded.
struct FakeStream {
    int64_t remoteFrom = 0;
    int64_t remoteTo = 0;
    // Offset and size of each question, in the order asked.
    std::vector<std::pair<int64_t, int64_t>> asked;
};
// Global because the query table holds plain functions, which have no object to keep state in.
FakeStream g_stream;
const StreamedStorageQueries kFakeStreaming = {
    [](Quillmar::File::StreamRecord*) { return true; },
    [](Quillmar::File::StreamRecord*, int64_t offset, int64_t size) {
        g_stream.asked.emplace_back(offset, size);
        // Local means that the asked range and the remote range don't overlap. With bytes 4 to 7
        // remote, a question about 0 to 31 is answered false. With both bounds equal to 0, every
        // range from 0 up is local.
        return offset + size <= g_stream.remoteFrom || offset >= g_stream.remoteTo;
    },
    [](Quillmar::File::StreamRecord*, int64_t, int64_t) { return false; },
};

class StreamedSectorTest : public SectorHandlerTest {
protected:
    void SetUp() override {
        SectorHandlerTest::SetUp();
        g_stream = FakeStream{};
        RegisterStreamedStorageQueries(&kFakeStreaming);
    }
    // The registration is global; without this, later tests would see their archive files as
    // streamed.
    void TearDown() override { RegisterStreamedStorageQueries(nullptr); }
};

// A span query must not make anything be fetched: the tables it needs must be local already.
// Reads fetch what they need and ask nothing.
TEST_F(StreamedSectorTest, ASpanQueryNeedsTheSectorAndChecksumTablesLocal) {
    const auto path = tool_.Layout(R"({"version": 3, "md5_piece": 512, "sector_size": 512,
        "files": [{"name": "noise.bin", "random": 11, "size": 3000, "codecs": [2],
                   "checksums": true}]})");
    KvtBlockEntry entry;
    ASSERT_TRUE(FindEntry(path, "noise.bin", &entry));
    const Bytes bytes = ReadBytes(path);
    const int64_t at = static_cast<int64_t>(entry.position);
    const int64_t stored = static_cast<int64_t>(entry.storedSize);
    // Entry 6 ends the last sector and so is also where the checksum table starts; entry 7 is its
    // end.
    const int64_t checksums = Get32(bytes.data() + at + 4 * 6);
    const int64_t checksumsEnd = Get32(bytes.data() + at + 4 * 7);
    ASSERT_GT(checksumsEnd, checksums);
    struct Case {
        const char* remote;
        int64_t from, to;  // relative to the stored data
        bool span;
    };
    // Digests of 16 bytes, one for each 512-byte piece, follow the stored data. The checksum table
    // starts at 32 + 3000 = 3032, which is in piece 5, so its digest lies 80 bytes past the stored
    // data. In the last case the remote bytes belong to the very sector asked about, and the query
    // still succeeds because it only needs the tables.
    for (const Case& c : {Case{"nothing", 0, 0, true},
                          {"the sector table", 4, 8, false},
                          {"the sector table's digests", stored, stored + 16, false},
                          {"the checksum table", checksums, checksums + 1, false},
                          {"the checksum table's digests", stored + 16 * (checksums / 512),
                           stored + 16 * (checksums / 512) + 1, false},
                          {"a sector", 600, 700, true}}) {
        g_stream = FakeStream{at + c.from, at + c.to, {}};
        OpenedArchive archive(path);
        ASSERT_TRUE(archive.ok());
        OpenFile file(archive.Open("noise.bin"));
        ASSERT_TRUE(file);
        // Drops whatever was asked while opening, so the list holds the questions of the span
        // query alone.
        g_stream.asked.clear();
        Quillmar::File::ClearFileErrors();
        uint64_t offset = 600;
        uint32_t length = 10;
        EXPECT_EQ(GetPhysicalAddressSpan(file.get(), &offset, &length, true), c.span) << c.remote;
        if (!c.span) {
            EXPECT_TRUE(ChainHas("GetPhysicalAddressSpan - fail to initialize sector table for read "
                                 "offset 600 amount 10")) << c.remote;
        } else {
            // The exact order is part of the check: the sector table, its digest, the checksum
            // table, its digest, and nothing about the sector itself.
            const std::vector<std::pair<int64_t, int64_t>> tables = {
                {at, 32}, {at + stored, 16}, {at + checksums, checksumsEnd - checksums},
                {at + stored + 16 * (checksums / 512), 16}};
            EXPECT_EQ(g_stream.asked, tables) << c.remote;
        }
        g_stream.asked.clear();
        // Also shows that a refused span query leaves the file usable.
        EXPECT_TRUE(ReadAll(file.get())) << c.remote << ": a read may fetch";
        EXPECT_TRUE(g_stream.asked.empty()) << c.remote;
    }
}

// Which error handler question a failed read asks depends on whether the archive file is
// streamed; the plain handler answers each with its "disabled" message.
TEST_F(StreamedSectorTest, AFailedReadAsksTheErrorHandlerWhatFitsTheArchiveFile) {
    const auto path = tool_.Layout(kSmallSectors);
    OpenedArchive archive(path);
    ASSERT_TRUE(archive.ok());
    struct Case {
        const char* name;
        bool streamed;
        const char* failure;
        const char* question;  // null: none
    };
    // The 48 in the message is 4 * c + 8 for the 10 sectors that 5000 bytes make. A failing sector
    // table raises a question only when streamed, a failing plain file only when not streamed.
    for (const Case& c : {
             Case{"text.txt", true, "fail to read sector table of size:48, streaming:1",
                  "KvtErrorHandler::HandleInitSectorTableError"},
             Case{"text.txt", false, "fail to read sector table of size:48, streaming:0", nullptr},
             Case{"stored.txt", false, "KelvatReadHandler::ReadData - PerformRead error 0 16",
                  "KvtErrorHandler::HandleNonStreamableFileError"},
             Case{"stored.txt", true, "KelvatReadHandler::ReadData - PerformRead error 0 16", nullptr},
         }) {
        // Set before the open, since each case needs its own answer to whether the archive file is
        // streamed; null switches streaming off.
        RegisterStreamedStorageQueries(c.streamed ? &kFakeStreaming : nullptr);
        // Moves the data 1 MiB further, past the end of this small archive, so the open succeeds
        // and the first disk read fails.
        OpenFile file(archive.Open(c.name, 0, [](KvtBlockEntry& e) { e.position += 1 << 20; }));
        ASSERT_TRUE(file);
        Quillmar::File::ClearFileErrors();
        uint8_t buffer[16];
        uint32_t count = sizeof buffer;
        EXPECT_FALSE(ReadAt(file.get(), buffer, 0, &count)) << c.name << " " << c.streamed;
        EXPECT_TRUE(ChainHas(c.failure)) << c.name << " " << c.streamed;
        // Both questions are looked up in every case, so one that should not have been asked is
        // noticed too: ChainCode gives -1 for a message that isn't in the chain.
        for (const char* question : {"KvtErrorHandler::HandleInitSectorTableError",
                                     "KvtErrorHandler::HandleNonStreamableFileError"}) {
            const std::string message = std::string("'Quillmar::Kelvat::") + question +
                                        "' error handler disabled for '" + archive.get()->name +
                                        " # " + c.name + "'.";
            EXPECT_EQ(ChainCode(message.c_str()),
                      c.question != nullptr && std::strcmp(question, c.question) == 0 ? 104 : -1)
                << c.name << " " << c.streamed << " " << question;
        }
        EXPECT_TRUE(ChainHas("System_Kelvat::kelvat_read - fail to repair offset 0 amount 16"));
    }
}

TEST_F(SectorHandlerTest, ASpanQueryMapsSectorsToTheirStoredRange) {
    const auto path = tool_.Layout(kSmallSectors);
    OpenedArchive archive(path);
    ASSERT_TRUE(archive.ok());
    OpenFile file(archive.Open("text.txt"));
    ASSERT_TRUE(file);
    const KvtBlockEntry& entry = file->stack->blockEntry;
    struct Case {
        uint64_t offset;
        uint32_t length;
        uint32_t firstSector;
        uint32_t endSector;  // the entry after the last sector; ~0: the whole stored data
    };
    // A range is widened to whole sectors and cut at the end of the file. Bytes 1000 to 1999 touch
    // sectors 1 to 3, so the span runs from entry 1 to entry 4. From 4990 only 10 bytes remain,
    // all in sector 9. A range that covers the file gives the whole stored data, with the table in
    // front.
    for (const Case& c : {Case{0, 5000, 0, ~0u}, {0, 100000, 0, ~0u}, {0, 512, 0, 1},
                          {600, 10, 1, 2}, {1000, 1000, 1, 4}, {4990, 100, 9, 10}}) {
        uint64_t offset = c.offset;
        uint32_t length = c.length;
        ASSERT_TRUE(GetPhysicalAddressSpan(file.get(), &offset, &length, false)) << c.offset;
        // Taken after the query, which loads the table if no read has done so yet.
        const std::vector<uint32_t>& table = SectorHandler(file.get())->SectorTable();
        if (c.endSector == ~0u) {
            EXPECT_EQ(offset, entry.position) << c.offset;
            EXPECT_EQ(length, entry.storedSize) << c.offset;
            continue;
        }
        ASSERT_GT(table.size(), c.endSector);
        EXPECT_EQ(offset, entry.position + table[c.firstSector]) << c.offset;
        // The length is counted in stored bytes, so it is the difference of two table entries and
        // not the length that was asked for.
        EXPECT_EQ(length, table[c.endSector] - table[c.firstSector]) << c.offset;
    }
}

}  // namespace
}  // namespace System_Kelvat
