/*
 * The tests write new files and in-place rewrites into temporary archives through the archive's
 * write handlers and check both the resulting block entries and the bytes on disk. Most of them
 * build an archive with the reference writer, open it through a helper that places new data behind
 * the whole file, push bytes through positioned writes, finish and close the record, and then
 * compare what the archive's own readers and an external Python reader return. The fixture
 * registers replacement services first and skips when the reference tool is unavailable. The tests
 * rely on the archive's free offset, end owner and tail start, which live under its space lock,
 * and on a global disk limit that makes writes fail at a chosen byte.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/Writer.h"
#include "archive/io/HandlerTestSupport.h"
#include "archive/io/IOLayers.h"
#include "archive/io/KelvatHandlers.h"
#include "archive/io/MD5Verify.h"
#include "base/hash/Md5.h"

namespace System_Kelvat {
namespace {

using namespace Quillmar::Kelvat;
using namespace System_Kelvat::test;

// All bits set stands for an entry that has no place yet. It cannot be 0, because a finished empty
// file is expected to have position 0.
constexpr uint64_t kNoPosition = ~uint64_t{0};
// Block flags of the two kinds of sector file used below. A flags value without kBlockZComp makes
// a stored file instead, which takes a different handler and different placement rules.
constexpr uint32_t kSectorFile = kBlockZComp;
constexpr uint32_t kChecksummed = kBlockZComp | kBlockSectorChecksums;

// Contents that compress well, not at all, to almost nothing, and in between.
enum class Content { kText, kNoise, kZeros, kMixed };

// The result depends only on the arguments, so a test can build the expected bytes again with the
// same seed. Another seed shifts the text or changes the noise; kZeros ignores it.
Bytes Make(Content content, size_t size, uint32_t seed = 1) {
    Bytes out(size);
    std::mt19937 random(seed);
    const std::string text = "The quick brown fox jumps over the lazy dog. ";
    for (size_t i = 0; i < size; ++i) {
        switch (content) {
            // The sentence has 45 characters, so the text repeats every 45 bytes. Seed 1 starts at
            // its second character, and seed 46 would give the same bytes as seed 1.
            case Content::kText: out[i] = static_cast<uint8_t>(text[(i + seed) % text.size()]); break;
            case Content::kNoise: out[i] = static_cast<uint8_t>(random()); break;
            case Content::kZeros: out[i] = 0; break;
            // Each run of 300 bytes is 290 zeros and then 10 noise bytes. For 5000 bytes that
            // makes 16 full runs with 160 noise bytes in all, and 200 zeros at the end.
            case Content::kMixed: out[i] = i % 300 < 290 ? 0 : static_cast<uint8_t>(random()); break;
        }
    }
    return out;
}

// Small sectors, so that a few kilobytes make many; and a version-3 archive with 64 KiB MD5
// pieces.
constexpr const char* kV1 = R"({"version": 1, "sector_size": 512, "files": [
    {"name": "old.txt", "data": "an old file, kept as it was"}]})";
constexpr const char* kV3Pieces = R"({"version": 3, "sector_size": 4096, "md5_piece": 65536,
    "files": [{"name": "old.txt", "data": "an old file, kept as it was"}]})";

// Writes data in steps of `step` bytes (0: one write); false at the first refused write.
bool WriteInSteps(HZFILERecord* file, const Bytes& data, uint32_t step) {
    // Offsets rise from 0 without gaps, as the handlers demand of a new file. Empty data makes no
    // write at all and counts as success, so a file can be created and finished with nothing
    // written.
    for (size_t at = 0; at < data.size();) {
        // The last step is cut to what is left: 3000 bytes in steps of 333 make nine full writes
        // and one of 3 bytes.
        uint32_t count = static_cast<uint32_t>(step == 0 ? data.size() - at : std::min<size_t>(step, data.size() - at));
        // WriteAt takes the count by pointer and reports through it what was written, so the
        // requested count is kept apart to recognise a short write.
        const uint32_t asked = count;
        if (!WriteAt(file, data.data() + at, static_cast<int64_t>(at), &count) || count != asked) return false;
        at += asked;
    }
    return true;
}

// An archive of the reference writer opened for writing. New data goes behind everything the
// file holds, so that its old tables stay readable for the reference reader, which is then
// given the new entries as they stand in memory.
class WritableArchive {
public:
    using Opener = HZFILERecord* (*)(const std::filesystem::path& path);

    // opener: how the archive file is opened (read-write through the default layers).
    WritableArchive(ReferenceTool& tool, const char* layout, Opener opener = &OpenReadWrite)
        : tool_(tool), path_(tool.Layout(layout)), archive_(opener(path_), "written.kvt",
                                                             kArchiveForWriting) {
        // A failed open leaves the object usable for ok() alone; the other methods go through the
        // archive pointer.
        if (!archive_.ok()) return;
        KvtArchive* archive = archive_.get();
        Quillmar::Lock::CriticalSectionLock guard(archive->spaceLock);
        // Archive offsets count from the archive's base, while file_size counts from the start of
        // the disk file, so the base is taken off. Placing new data there keeps the old tables
        // from being overwritten, and ReferenceRead needs them to parse the file.
        archive->nextFreeOffset = std::filesystem::file_size(path_) - archive->base;
        // The end has just been moved by hand, so no space may still count as reserved from
        // before.
        archive->reservedBytes = 0;
    }

    // Must be checked before any other method is used, since opening can fail in the constructor
    // without throwing.
    bool ok() const { return archive_.ok(); }
    KvtArchive* get() const { return archive_.get(); }
    const std::filesystem::path& path() const { return path_; }

    // A new entry as the file API makes one, opened for writing. Null on failure.
    HZFILERecord* Create(const std::string& name, uint64_t size, uint32_t flags, uint32_t* index) {
        KvtBlockEntry entry;
        // The entry starts without a place and without kBlockExists. The handlers fill in
        // position, stored size and the exists flag as data is written and finished.
        entry.position = kNoPosition;
        entry.fileSize = size;
        entry.flags = flags;
        {
            // Taking the index and appending the entry happen under one lock, so two creators
            // cannot get the same index. The scope ends before CreateArchivedFile is called, so
            // the lock is not held during that call.
            Quillmar::Lock::CriticalSectionLock guard(get()->lock);
            *index = static_cast<uint32_t>(get()->blockEntries.size());
            get()->blockEntries.push_back(entry);
        }
        HZFILERecord* file = nullptr;
        // The caller owns the returned record and has to close it, which the tests do through
        // FinishAndClose or CloseFileRecord.
        return CreateArchivedFile(name.c_str(), get(), 0, entry, *index, &file) ? file : nullptr;
    }

    // Create, then the data written in steps; the file stays open. Null on failure.
    HZFILERecord* CreateWritten(const std::string& name, uint64_t size, uint32_t flags,
                                const Bytes& data, uint32_t step, uint32_t* index) {
        HZFILERecord* file = Create(name, size, flags, index);
        // A refused write closes the record here, because the caller gets null and would have
        // nothing left to close. Tests that need the record after a failed write use Create and
        // WriteInSteps themselves.
        if (file != nullptr && !WriteInSteps(file, data, step)) {
            CloseFileRecord(file);
            return nullptr;
        }
        return file;
    }

    // Returns a copy made under the lock, so it stays valid when blockEntries grows, but it is a
    // snapshot: a test has to call this again after a write or a finish to see the new state. An
    // index past the end throws.
    KvtBlockEntry Entry(uint32_t index) const {
        Quillmar::Lock::CriticalSectionLock guard(get()->lock);
        return get()->blockEntries.at(index);
    }

    // Opens an entry as it stands in memory (flags 0x200: in place).
    HZFILERecord* Open(const std::string& name, uint32_t index, uint32_t flags = 0,
                       void (*edit)(KvtBlockEntry&) = nullptr) const {
        // The edit changes this local copy and not the archive's table. That lets a test open an
        // entry with flags the archive does not hold, such as a checksum request on a file written
        // without checksums.
        KvtBlockEntry entry = Entry(index);
        if (edit != nullptr) edit(entry);
        HZFILERecord* file = nullptr;
        return OpenArchivedFile(name.c_str(), 0, get(), entry, index, flags, &file) ? file : nullptr;
    }

    // Reads an entry back through the archive's readers; nothing when they refuse it.
    std::optional<Bytes> ReadBack(const std::string& name, uint32_t index, uint32_t step = 0) const {
        // The record is opened anew from the current entry, so nothing the writing handle kept in
        // memory can hide wrong bytes on disk. OpenFile closes it on every return path.
        OpenFile file(Open(name, index));
        if (!file) return std::nullopt;
        return ReadAll(file.get(), step);
    }

    // The reference reader's content of an entry the archive's tables do not name yet.
    std::optional<Bytes> ReferenceRead(const std::string& name, uint32_t index) const {
        // The entry is known in memory alone, so the script parses the archive from disk, appends
        // this entry to its block list and replaces find with a function that returns the appended
        // index. The name is still handed to the reader's read call.
        const KvtBlockEntry entry = Entry(index);
        const char* script =
            "import sys\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "import kvt_reference as k\n"
            "path, name, position, stored, size, flags, out = sys.argv[2:]\n"
            "with open(path, 'rb') as f:\n"
            "    archive = k.Archive(f.read())\n"
            "archive.blocks.append((int(position), int(stored), int(size), int(flags)))\n"
            "archive.find = lambda *args, **kwargs: len(archive.blocks) - 1\n"
            "with open(out, 'wb') as f:\n"
            "    f.write(archive.read(name))\n";
        // Each call gets its own output name, so a failed run cannot be mistaken for a success by
        // finding the output of an earlier one.
        const std::filesystem::path out = folder_.Path() / ("reference-" + std::to_string(++reads_));
        // getenv returns null for an unset variable, and a std::string cannot be built from null.
        // The fixture's skip for an unavailable tool names this same variable, so callers of this
        // method need the fixture.
        const std::string tools = std::string(std::getenv("VASTMOOR_SOURCE_DIR")) + "/tools";
        // With -c, sys.argv[1] is the tools folder and the seven arguments after it match the
        // seven names the script unpacks; adding one means changing both sides. -B keeps Python
        // from leaving bytecode files in the source tree.
        if (!vemo::log::test::RunProgram({"/usr/bin/python3", "-B", "-c", script, tools, path_.string(),
                                          name, std::to_string(entry.position),
                                          std::to_string(entry.storedSize),
                                          std::to_string(entry.fileSize), std::to_string(entry.flags),
                                          out.string()})) {
            return std::nullopt;
        }
        return ReadBytes(out);
    }

    // The default opener. Another one can be passed to the constructor to put a different layer
    // stack under the archive, as the full-disk tests do.
    static HZFILERecord* OpenReadWrite(const std::filesystem::path& path) {
        HZFILERecord* file = nullptr;
        return OpenDiskFile(path.c_str(), kOpenFileWrite, &file) ? file : nullptr;
    }

private:

    // Held by reference, so the tool has to outlive the archive. The fixture owns it as a member
    // while the archives are locals of the test bodies.
    ReferenceTool& tool_;
    // Has to stay declared before archive_: members are initialised in declaration order, and
    // archive_ is opened from this path.
    std::filesystem::path path_;
    OpenedArchive archive_;
    vemo::log::test::TempFolder folder_;
    // Mutable because ReferenceRead is const yet needs a new number for each output file.
    mutable int reads_ = 0;
};

// Finishes the file (the result of its FinishWrite) and closes it.
bool FinishAndClose(HZFILERecord* file) {
    // The record is closed whether or not finishing worked, so the pointer must not be used after
    // this call. The result of the finish is saved first because it can no longer be asked for
    // once the record is gone.
    const bool finished = Flush(file);
    CloseFileRecord(file);
    return finished;
}

// Gives each test a fresh tool and its own service registration, so no test sees settings another
// one made.
class HandlersWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once and the test body does not run, so the bodies may
        // take the reference tool for granted.
        if (!tool_.Available()) GTEST_SKIP() << "VASTMOOR_SOURCE_DIR is not set";
        // The error state is emptied so that ChainHas finds messages of the running test and not
        // leftovers of an earlier one.
        ZFileLastError = 0;
        Quillmar::File::ClearFileErrors();
        // The archive's own attribute mask, and a preparation that always succeeds: the
        // archives here are only ever written by the handlers. services_ puts the earlier
        // services back.
        ArchivedFileServices services = ReferenceServices();
        // The mask is read from the archive at each call, so a test can set attributeMask after
        // opening the archive and before creating a file. No archive means that no attributes are
        // kept.
        services.attributeMask = [](KvtArchive* archive) {
            return archive != nullptr ? archive->attributeMask : 0u;
        };
        services.prepareForWriting = [](KvtArchive*) { return true; };
        RegisterArchivedFileServices(services);
    }

    ReferenceTool tool_;
    // Constructed before SetUp runs and destroyed after the test, so it brackets the registration
    // made in SetUp.
    ScopedReferenceServices services_;
};

// One row of the table below: what is written, into which archive, with which flags and in what
// steps.
struct WriteCase {
    const char* label;
    const char* layout;
    Content content;
    uint32_t size;
    uint32_t flags;                // the new entry's block flags
    // An empty list leaves the choice to the handler, which is then expected to report {2}. The
    // codec list has no effect on stored files.
    std::vector<uint16_t> codecs;  // the archive's compression list
    uint32_t step;                 // bytes a write (0: one write)
};

// Runs each storage kind through the same checks: the entry, the writing handle, a fresh read in
// two step sizes, and the reference reader. Sizes sit on and around the borders that matter: 300
// and 512 bytes fit one 512-byte sector, 1024 fills two, and 5000 makes nine full sectors and one
// of 392 bytes.
TEST_F(HandlersWriteTest, EveryKindWritesWhatBothReadersReadBack) {
    // Odd steps such as 333, 700 or 4096 * 3 + 7 make writes end inside sectors, so the handler
    // has to keep a partial sector between writes. Step 0 sends the whole file in one call.
    // 0x18000 bytes are one 64 KiB piece and a half.
    const WriteCase cases[] = {
        {"stored", kV1, Content::kText, 5000, 0, {}, 0},
        {"stored in odd steps", kV1, Content::kNoise, 3000, 0, {}, 333},
        {"zlib sectors", kV1, Content::kText, 5000, kSectorFile, {2}, 1000},
        {"bzip2 sectors", kV1, Content::kText, 5000, kSectorFile, {0x10}, 0},
        {"lzma sectors", kV1, Content::kText, 5000, kSectorFile, {0x12}, 700},
        {"sparse sectors", kV1, Content::kZeros, 5000, kSectorFile, {0x20}, 0},
        {"sparse then zlib", kV1, Content::kMixed, 5000, kSectorFile, {0x22}, 512},
        {"sparse then bzip2", kV1, Content::kMixed, 5000, kSectorFile, {0x30}, 0},
        {"the best of three", kV1, Content::kMixed, 5000, kSectorFile, {0x20, 2, 0x10}, 100},
        {"the default list", kV1, Content::kText, 5000, kSectorFile, {}, 0},
        {"noise kept as is", kV1, Content::kNoise, 3000, kSectorFile, {2}, 0},
        {"checksums over stored sectors", kV1, Content::kNoise, 3000, kChecksummed, {0x20}, 1},
        {"checksums that zlib makes unneeded", kV1, Content::kText, 5000, kChecksummed, {2}, 0},
        {"one sector is a single unit", kV1, Content::kText, 300, kChecksummed, {2}, 7},
        {"exactly one sector", kV1, Content::kText, 512, kSectorFile, {2}, 0},
        {"exactly two sectors", kV1, Content::kText, 1024, kChecksummed, {2}, 512},
        {"enciphered", kV1, Content::kText, 5000, kChecksummed | 0x10000, {2}, 0},
        {"position keyed", kV1, Content::kText, 5001, kSectorFile | 0x30000, {2}, 999},
        {"stored in two pieces", kV3Pieces, Content::kNoise, 0x18000, 0, {}, 10000},
        {"sectors over pieces", kV3Pieces, Content::kNoise, 150000, kChecksummed, {2}, 4096 * 3 + 7},
        {"compressed sectors in a piece", kV3Pieces, Content::kText, 200000, kSectorFile, {2}, 0},
        {"one write of many runs of sectors", kV3Pieces, Content::kMixed, 3 << 20, kChecksummed, {0x22}, 0},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.label);
        WritableArchive archive(tool_, c.layout);
        ASSERT_TRUE(archive.ok());
        // Set before the file is created, so that the new file's handler works with this list.
        archive.get()->compressionList = c.codecs;
        const Bytes data = Make(c.content, c.size);
        uint32_t index = 0;
        HZFILERecord* file = archive.CreateWritten("new\\file.bin", c.size, c.flags, data, c.step, &index);
        ASSERT_NE(file, nullptr);

        // The entry is read before the file is finished. The last byte already completes it, which
        // is why the exists flag and a real position are expected here; a file still short of its
        // size does not have the flag yet.
        const KvtBlockEntry entry = archive.Entry(index);
        EXPECT_TRUE(entry.flags & kBlockExists);
        EXPECT_NE(entry.position, kNoPosition);
        EXPECT_EQ(entry.fileSize, c.size);
        // The handler's type tells sector files from stored ones. A stored file takes the else
        // branch, where the cast gives null.
        if (auto* sectors = dynamic_cast<SectorReadWriteHandler*>(file->stack->handler.get())) {
            // Mirrors the default: with no codecs given, the handler is expected to use the list
            // {2}.
            const std::vector<uint16_t> expected = c.codecs.empty() ? std::vector<uint16_t>{2} : c.codecs;
            EXPECT_EQ(sectors->CompressionList(), expected);
            // A file of at most one sector becomes a single unit: 512 bytes count as single, 1024
            // do not. Such a file has no sector checksums even when they were asked for, as in the
            // 300-byte case.
            const bool single = c.size <= archive.get()->sectorSize;
            EXPECT_EQ((entry.flags & kBlockSingleUnit) != 0, single);
            if (single) {
                EXPECT_FALSE(entry.flags & kBlockSectorChecksums);
            }
            // A single unit is left out, since the table check below is about files of several
            // sectors.
            if (c.content == Content::kNoise && !single) {
                // No codec shrinks noise: every whole sector is stored as it is.
                const std::vector<uint32_t>& table = sectors->SectorTable();
                // Neighbouring table entries bound a sector, so their difference is the stored
                // length of the first one. Equal to the sector size, it shows that the sector was
                // kept uncompressed.
                EXPECT_EQ(table[1] - table[0], archive.get()->sectorSize);
            }
            // The last byte gives the archive's end back, before the file is flushed or closed.
            // The threaded test below depends on this.
            EXPECT_FALSE(sectors->OwnsArchiveEnd());
        } else {
            // Piece digests do not count in the stored size: a stored file of 0x18000 bytes has
            // exactly that stored size, although two digests follow it on disk.
            EXPECT_EQ(entry.storedSize, c.size);
        }
        // The writing handle reads what it wrote.
        const auto written = ReadAll(file, 777);
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, data);
        ASSERT_TRUE(FinishAndClose(file));

        // One read of everything and reads of 1000 bytes, which do not line up with the 512- or
        // 4096-byte sectors, take different paths through the reader.
        for (uint32_t step : {0u, 1000u}) {
            const auto back = archive.ReadBack("new\\file.bin", index, step);
            ASSERT_TRUE(back) << "step " << step;
            EXPECT_EQ(*back, data) << "step " << step;
        }
        const auto reference = archive.ReferenceRead("new\\file.bin", index);
        ASSERT_TRUE(reference);
        EXPECT_EQ(*reference, data);
        // The old file is still where it was.
        EXPECT_TRUE(archive.ReadBack("old.txt", 0));
    }
}

// A stored file takes the best-fitting freed gap; a special file and a sector file always go to
// the end.
TEST_F(HandlersWriteTest, StoredFilesPreferAFreedGapSpecialFilesAndSectorFilesTakeTheEnd) {
    // Two removable files are kept apart by kept.txt, so that freeing both gives two separate gaps
    // of 1500 and 4000 bytes and not one large one; last.txt keeps the larger gap away from the
    // end.
    WritableArchive archive(tool_, R"({"version": 1, "sector_size": 512, "files": [
        {"name": "small-gap.bin", "random": 1, "size": 1500},
        {"name": "kept.txt", "data": "kept between the gaps"},
        {"name": "large-gap.bin", "random": 2, "size": 4000},
        {"name": "last.txt", "data": "the last file"}]})");
    ASSERT_TRUE(archive.ok());
    KvtArchive* a = archive.get();
    KvtBlockEntry small;
    KvtBlockEntry large;
    uint32_t smallIndex = 0;
    uint32_t largeIndex = 0;
    {
        // A second, short-lived opening looks up both entries by name. It reads the same disk
        // file, so the indexes it finds also hold for the table of the writable archive.
        OpenedArchive reader(archive.path());
        ASSERT_TRUE(reader.Find("small-gap.bin", &small, &smallIndex));
        ASSERT_TRUE(reader.Find("large-gap.bin", &large, &largeIndex));
    }
    {
        Quillmar::Lock::CriticalSectionLock guard(a->lock);
        // Without kBlockExists the entries count as freed space. Nothing on disk changes.
        a->blockEntries[smallIndex].flags &= ~kBlockExists;
        a->blockEntries[largeIndex].flags &= ~kBlockExists;
    }
    // Has to come after the flags are cleared, because the gaps are built from the entries as they
    // stand at this moment.
    BuildFreeGaps(*a);
    // Saved before the first write, since each file placed at the end moves nextFreeOffset on.
    const uint64_t end = a->nextFreeOffset;

    struct GapCase {
        const char* label;
        uint32_t size;
        uint32_t flags;
        uint64_t position;  // expected
    };
    // The order of the cases matters, as they share one archive. 3000 bytes take the larger gap
    // and leave 1000, which the fifth case fills. The special file puts 64 bytes at the end
    // although it would have fitted that rest, the 5000-byte file follows at end + 64, and the
    // sector file comes after both at end + 5064.
    const GapCase cases[] = {
        {"fits the smaller gap exactly", 1500, 0, small.position},
        {"fits only the larger gap", 3000, 0, large.position},
        // The write-cache backup's tail starts at the lowest special file.
        {"(signature)", 64, 0, end},
        {"fits neither", 5000, 0, end + 64},
        {"the rest of the larger gap", 1000, 0, large.position + 3000},
        {"a sector file", 1000, kSectorFile, end + 64 + 5000},
    };
    for (const GapCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes data = Make(Content::kNoise, c.size, 8);
        uint32_t index = 0;
        HZFILERecord* file = archive.CreateWritten(c.label, c.size, c.flags, data, 0, &index);
        ASSERT_NE(file, nullptr);
        ASSERT_TRUE(FinishAndClose(file));
        EXPECT_EQ(archive.Entry(index).position, c.position);
        // The optional is compared with the plain bytes directly: an empty one is unequal to any
        // data, so a refused read fails here too.
        EXPECT_EQ(archive.ReadBack(c.label, index), data);
        EXPECT_EQ(archive.ReferenceRead(c.label, index), data);
    }
}

// A disk that takes no byte at or past g_diskFullAt, as a full one would.
uint64_t g_diskFullAt = ~uint64_t{0};
// Refuses an operation as a whole when it would cross the limit, with a count of 0 and no partial
// write. A write that ends exactly at the limit still passes.
bool FullDiskWrite(const LayerTables* below, IOOperation& op) {
    // The sign is tested before the cast. An offset of -1 becomes the largest 64-bit value, and
    // adding a count of 10 would wrap it round to 9, which looks like a small valid end.
    if (op.offset < 0 || static_cast<uint64_t>(op.offset) + op.count > g_diskFullAt) {
        op.count = 0;
        return false;
    }
    return CallLayer(below, op);
}
// Stands in for the lock layer's bit.
constexpr LayerTables kFullDiskLayer = {kLayerLock, nullptr, {{}, {}, {}, {&FullDiskWrite}}};
// Lives at namespace scope so that it outlasts OpenOnFullDisk, whose files go on using it. It is
// rebuilt by each call, and the tests have closed the previous archive by then.
ComposedTable g_fullDiskTable;

// An opener for WritableArchive. It swaps the lock layer of the default set for the limiting one
// and builds a stack of that and the direct layer; the limit can still be moved afterwards,
// because the layer reads the global at each write.
HZFILERecord* OpenOnFullDisk(const std::filesystem::path& path) {
    LayerSet layers = DefaultLayerSet();
    layers.lock = &kFullDiskLayer;
    if (!BuildLayerSet(&g_fullDiskTable, kLayerDirect | kLayerLock, layers)) return nullptr;
    IOOperation open;
    open.path = path.c_str();
    open.fileOpenMode = DiskFileOpenMode(kOpenFileWrite);
    HZFILERecord* file = nullptr;
    return OpenStackOn(g_fullDiskTable.Top(), kLayerDirect | kLayerLock, open, &file) ? file : nullptr;
}

// A write the disk refuses leaves no file behind: the entry does not exist, its space and the
// archive's end are free, and the next file takes its place.
TEST_F(HandlersWriteTest, AFileWhoseWriteFailsLeavesNothingBehind) {
    struct FailCase {
        const char* label;
        const char* layout;
        uint32_t flags;
        // Counted from the first free byte. Ten 512-byte sectors of noise behind a 48-byte table
        // need 5048 bytes, so 4999 + 48 is one byte too few and hits the last sector. 5000 and
        // 5016 hold the data in full, so that the digests behind it are the first thing refused.
        uint64_t takes;       // bytes the disk takes behind the archive
        const char* message;  // of the refused write
    };
    const FailCase cases[] = {
        {"stored", kV1, 0, 1000, "write failed"},
        {"sectors", kV1, kChecksummed, 1000, "write of"},
        {"sectors, the last one refused", kV1, kSectorFile, 4999 + 48, "write of"},
        // 5000 bytes of noise in two 4096-byte sectors behind a 16-byte table.
        {"stored, its digests refused", kV3Pieces, 0, 5000, "the digests of"},
        {"sectors, their digests refused", kV3Pieces, kSectorFile, 5016, "the digests of"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Lifted before the archive is opened, because a failed ASSERT in an earlier test returns
        // at once and may have left the limit in place.
        g_diskFullAt = ~uint64_t{0};
        WritableArchive archive(tool_, c.layout, &OpenOnFullDisk);
        ASSERT_TRUE(archive.ok());
        KvtArchive* a = archive.get();
        const uint64_t start = a->nextFreeOffset;
        // The layer sees offsets in the disk file, while start counts from the archive's base, so
        // the base is added back.
        g_diskFullAt = a->base + start + c.takes;
        const Bytes data = Make(Content::kNoise, 5000, 6);
        uint32_t index = 0;
        HZFILERecord* file = archive.Create("refused.bin", data.size(), c.flags, &index);
        ASSERT_NE(file, nullptr);
        // Cleared so that the message checked below can come only from the refused write.
        Quillmar::File::ClearFileErrors();
        EXPECT_FALSE(WriteInSteps(file, data, 512));
        EXPECT_TRUE(ChainHas(c.message)) << c.message;
        // Finishing must report the failure as well, so a caller that looks at the flush result
        // alone still learns of it. The record is closed all the same.
        EXPECT_FALSE(FinishAndClose(file));
        EXPECT_FALSE(archive.Entry(index).flags & kBlockExists);
        {
            Quillmar::Lock::CriticalSectionLock guard(a->spaceLock);
            // Both are needed: an owner left behind would block later writers, and an end that was
            // not moved back would lose the space of the failed file.
            EXPECT_EQ(a->endOwner, nullptr);
            EXPECT_EQ(a->nextFreeOffset, start);
        }
        // The disk takes writes again while the archive stays open, which shows that the failure
        // left no lasting state in it.
        g_diskFullAt = ~uint64_t{0};
        uint32_t next = 0;
        HZFILERecord* again = archive.CreateWritten("next.bin", data.size(), c.flags, data, 512, &next);
        ASSERT_NE(again, nullptr);
        ASSERT_TRUE(FinishAndClose(again));
        // The next file starts at the very offset the failed one had used, so its bytes overwrite
        // the remains of the failed write.
        EXPECT_EQ(archive.Entry(next).position, start);
        EXPECT_EQ(archive.ReadBack("next.bin", next), data);
        EXPECT_EQ(archive.ReferenceRead("next.bin", next), data);
    }
}

// A rewrite moved away from below the backed-up tail that the disk refuses leaves the file as
// it was.
TEST_F(HandlersWriteTest, AMovedRewriteThatFailsLeavesTheOldFile) {
    // One stored file and one sector file with checksums, because the two handlers move a rewrite
    // by separate paths.
    for (uint32_t flags : {0u, uint32_t{kChecksummed}}) {
        SCOPED_TRACE(flags);
        g_diskFullAt = ~uint64_t{0};
        WritableArchive archive(tool_, kV1, &OpenOnFullDisk);
        ASSERT_TRUE(archive.ok());
        const Bytes original = Make(Content::kText, 5000);
        uint32_t index = 0;
        HZFILERecord* created = archive.CreateWritten("again.txt", 5000, flags, original, 0, &index);
        ASSERT_NE(created, nullptr);
        ASSERT_TRUE(FinishAndClose(created));
        // The reference for the comparison after the failure, taken once the original is finished.
        const KvtBlockEntry before = archive.Entry(index);
        KvtArchive* a = archive.get();
        {
            Quillmar::Lock::CriticalSectionLock guard(a->spaceLock);
            // With the tail starting at the current end, the finished file lies below it, and a
            // rewrite has to go to a new place instead of overwriting the old bytes.
            a->tailStart = a->nextFreeOffset;
        }
        // The new place gets room for 100 bytes, far less than the 3000 of noise to be written.
        // The old place lies below the limit, so the disk would take a write there, and the
        // refusal shows that the rewrite was really moved.
        g_diskFullAt = a->base + a->nextFreeOffset + 100;
        HZFILERecord* file = archive.Open("again.txt", index, kOpenFileInPlace);
        ASSERT_NE(file, nullptr);
        const Bytes rewrite = Make(Content::kNoise, 3000, 2);
        uint32_t count = static_cast<uint32_t>(rewrite.size());
        EXPECT_FALSE(WriteAt(file, rewrite.data(), 0, &count));
        // The result is not checked here; what counts is the state of the entry and of the
        // archive's end afterwards.
        FinishAndClose(file);
        g_diskFullAt = ~uint64_t{0};
        const KvtBlockEntry after = archive.Entry(index);
        // Position and both sizes must be the old ones together. A mixture of old place and new
        // sizes would make the old bytes unreadable.
        EXPECT_EQ(after.position, before.position);
        EXPECT_EQ(after.storedSize, before.storedSize);
        EXPECT_EQ(after.fileSize, before.fileSize);
        EXPECT_TRUE(after.flags & kBlockExists);
        {
            Quillmar::Lock::CriticalSectionLock guard(a->spaceLock);
            // A moved rewrite takes the archive's end like a new file does, so it has to give it
            // back when it fails.
            EXPECT_EQ(a->endOwner, nullptr);
        }
        EXPECT_EQ(archive.ReadBack("again.txt", index), original);
        EXPECT_EQ(archive.ReferenceRead("again.txt", index), original);
    }
}

// Piece j of the stored data has its digest at stored size + 16 j, and the file's space is
// exactly its data and its digests.
TEST_F(HandlersWriteTest, PieceDigestsFollowTheStoredData) {
    struct PieceCase {
        const char* label;
        uint32_t size;
        uint32_t flags;
        uint32_t step;
    };
    // 0x18000 bytes end in the middle of the second piece. 0x30001 bytes end one byte into a
    // fourth piece, and steps of 40000 make writes straddle the 65536-byte borders. In the sector
    // case the table at the front is written after the sectors, so piece 0 changes once more at
    // the end.
    const PieceCase cases[] = {
        {"stored, two pieces", 0x18000, 0, 0},
        {"stored, one short piece", 1000, 0, 0},
        {"stored, written in pieces not on piece boundaries", 0x30001, 0, 40000},
        {"sectors, the table written last in piece 0", 300000, kChecksummed, 65536},
    };
    for (const PieceCase& c : cases) {
        SCOPED_TRACE(c.label);
        WritableArchive archive(tool_, kV3Pieces);
        ASSERT_TRUE(archive.ok());
        const uint64_t start = archive.get()->nextFreeOffset;
        const Bytes data = Make(Content::kNoise, c.size, 5);
        uint32_t index = 0;
        HZFILERecord* file = archive.CreateWritten("pieces.bin", c.size, c.flags, data, c.step, &index);
        ASSERT_NE(file, nullptr);
        ASSERT_TRUE(FinishAndClose(file));

        const KvtBlockEntry entry = archive.Entry(index);
        EXPECT_EQ(entry.position, start);
        // Taken from the disk after closing, because digests are written when the data is complete
        // and must be checked as they were stored.
        const Bytes bytes = ReadBytes(archive.path());
        const uint64_t at = archive.get()->base + entry.position;
        // Rounds up, so a short last piece counts: 0x18000 gives 0x27FFF / 0x10000 = 2, and
        // 0x30001 gives 4.
        const uint64_t pieces = (entry.storedSize + 0xFFFF) / 0x10000;
        // The file was placed at the old end of the disk file, so the disk file has to end with
        // its last digest, with nothing left over behind it.
        ASSERT_EQ(bytes.size(), at + entry.storedSize + 16 * pieces);
        for (uint64_t j = 0; j < pieces; ++j) {
            const uint64_t from = at + j * 0x10000;
            // The last piece covers only what is left, 0x8000 bytes for a size of 0x18000. Its
            // digest is taken over those bytes without padding.
            const uint64_t length = std::min<uint64_t>(0x10000, entry.storedSize - j * 0x10000);
            uint8_t digest[16];
            Quillmar::Hash::ComputeMd5(digest, bytes.data() + from, length);
            EXPECT_EQ(std::memcmp(digest, bytes.data() + at + entry.storedSize + 16 * j, 16), 0) << "piece " << j;
        }
        Quillmar::Lock::CriticalSectionLock guard(archive.get()->spaceLock);
        // The free offset has to move on by the digests too; counting the stored size alone would
        // let the next file overwrite them.
        EXPECT_EQ(archive.get()->nextFreeOffset, start + StoredSpace(*archive.get(), entry.storedSize));
    }
}

// The digest list written for whatever order the stored bytes came in: pieces digested on the
// way must match, and pieces written again or in parts are read back. A memory file holds the
// stored bytes.
TEST(PieceDigestWriting, TheListDescribesTheFinalBytesWhateverTheWriteOrder) {
    // A plain TEST without the fixture: it needs neither the reference tool nor an archive, so it
    // also runs where the others are skipped. Pieces of 4096 bytes keep the cases small.
    constexpr uint32_t kPiece = 4096;
    struct Write {
        uint32_t offset;
        uint32_t length;
        uint32_t seed;  // of the bytes written
    };
    struct OrderCase {
        const char* label;
        std::vector<Write> writes;
        uint32_t dataSize;  // the stored size at the end
        bool reading;       // the record was opened for reading (an in-place rewrite)
    };
    // 13288 bytes: three full pieces and a short one of 1000, so that each full-size case includes
    // a partial last piece.
    const uint32_t size = 3 * kPiece + 1000;
    // The cases differ in what can be digested while writing. Data in order can be; a piece begun
    // in its middle, or changed after it was digested, cannot rely on a running digest and needs
    // its final bytes. Two cases end before the announced size, one inside a piece and one on its
    // border.
    const OrderCase cases[] = {
        {"one write", {{0, size, 1}}, size, false},
        {"odd steps in order", {{0, 1000, 1}, {1000, 5000, 1}, {6000, 7288, 1}}, size, false},
        {"pieces in reverse", {{3 * kPiece, 1000, 1}, {2 * kPiece, kPiece, 1}, {kPiece, kPiece, 1}, {0, kPiece, 1}},
         size, false},
        {"the table last", {{16, size - 16, 1}, {0, 16, 2}}, size, false},
        {"a digested piece changed in its middle", {{0, size, 1}, {kPiece + 100, 50, 3}}, size, false},
        {"a digested piece changed from its start", {{0, size, 1}, {kPiece, 10, 4}}, size, false},
        {"a piece in two halves, the second first", {{2048, 2048, 1}, {0, 2048, 5}, {kPiece, size - kPiece, 1}},
         size, false},
        {"ending short, inside a piece", {{0, 2 * kPiece + 500, 1}}, 2 * kPiece + 500, false},
        {"ending on a piece boundary", {{0, 2 * kPiece, 1}}, 2 * kPiece, false},
        {"a rewrite of a record opened for reading", {{0, size, 6}}, size, true},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.label);
        HZFILERecord* memory = nullptr;
        IOOperation open;
        ASSERT_TRUE(OpenStack(kLayerMemory, open, &memory));
        // Closes the memory file at the end of the iteration. It is declared before the stack, so
        // it is destroyed after it, and the handler does not outlast the file it works on.
        OpenFile closer(memory);
        IOStack stack;
        // WriteDigests works on a stack, so the bare memory file gets a plain handler at offset 0
        // that connects the two.
        stack.handler = std::make_unique<IOHandler>(&stack, memory, 0);
        // Gets the announced size, which may be larger than the final one. The last argument says
        // whether the record starts out for writing; the rewrite case starts with false and must
        // become writing through the first recorded write.
        MD5VerifyData pieces(kPiece, size, !c.reading);
        // Keeps the expected end state apart from the memory file, so the digests are compared
        // with bytes that did not pass through the code under test.
        Bytes final(c.dataSize);
        for (const Write& w : c.writes) {
            // The offset goes into the seed, so writes with the same seed at different places
            // carry different noise, and digests put in the wrong order would be noticed.
            const Bytes bytes = Make(Content::kNoise, w.length, w.seed + w.offset);
            uint32_t count = w.length;
            ASSERT_TRUE(WriteAt(memory, bytes.data(), w.offset, &count));
            // Recorded after the write, so the memory file already holds the bytes when a piece
            // has to be read back.
            pieces.RecordWrite(bytes.data(), w.offset, w.length);
            // Later writes replace earlier ones in the expected bytes, as they do in the file.
            // Anything past the final size is left out.
            if (w.offset < final.size()) {
                std::copy_n(bytes.begin(), std::min<size_t>(w.length, final.size() - w.offset),
                            final.begin() + w.offset);
            }
        }
        // Holds for the record opened for reading as well, which shows that recording a write is
        // enough to switch it over.
        ASSERT_TRUE(pieces.Writing());
        ASSERT_TRUE(pieces.WriteDigests(&stack, c.dataSize));
        // Rounds up: 2 * 4096 + 500 bytes have 3 digests, exactly 2 * 4096 have 2. The list starts
        // right behind the data, at dataSize and not at the announced size.
        const uint32_t count = (c.dataSize + kPiece - 1) / kPiece;
        Bytes list(16 * count);
        uint32_t read = static_cast<uint32_t>(list.size());
        ASSERT_TRUE(ReadAt(memory, list.data(), c.dataSize, &read));
        ASSERT_EQ(read, list.size());
        for (uint32_t j = 0; j < count; ++j) {
            uint8_t digest[16];
            Quillmar::Hash::ComputeMd5(digest, final.data() + j * kPiece, std::min(kPiece, c.dataSize - j * kPiece));
            EXPECT_EQ(std::memcmp(digest, list.data() + 16 * j, 16), 0) << "piece " << j;
        }
        // The handler points at the stack and the memory file, so it goes first, while both are
        // still whole.
        stack.handler.reset();
    }
}

// FinishWrite short of the size: the file is what was written.
TEST_F(HandlersWriteTest, FinishingShortOfTheSizeKeepsWhatWasWritten) {
    struct ShortCase {
        const char* label;
        const char* layout;
        uint32_t size;
        uint32_t written;
        uint32_t flags;
        bool single;  // expected to end as a single unit
    };
    // The size is what the file was created with and the written count is where it stops. 2000
    // bytes leave 464 of a fourth sector pending, 1536 end exactly on a border with three full
    // sectors, and 300 or 512 leave no more than one sector of a file that was begun with ten.
    const ShortCase cases[] = {
        {"stored", kV1, 5000, 1234, 0, false},
        {"stored with pieces", kV3Pieces, 200000, 70000, 0, false},
        {"sectors, a partial sector pending", kV1, 5000, 2000, kChecksummed, false},
        {"sectors, on a sector boundary", kV1, 5000, 1536, kChecksummed, false},
        {"sectors down to one partial sector", kV1, 5000, 300, kChecksummed, true},
        {"sectors down to exactly one sector", kV1, 5000, 512, kChecksummed, true},
        {"sectors with pieces", kV3Pieces, 300000, 100000, kSectorFile, false},
        {"stored, nothing written", kV1, 5000, 0, 0, false},
        {"sectors, nothing written", kV1, 5000, 0, kSectorFile, false},
        {"an empty sector file", kV1, 0, 0, kSectorFile, false},
    };
    for (const ShortCase& c : cases) {
        SCOPED_TRACE(c.label);
        WritableArchive archive(tool_, c.layout);
        ASSERT_TRUE(archive.ok());
        const uint64_t start = archive.get()->nextFreeOffset;
        const Bytes data = Make(Content::kText, c.written, 3);
        uint32_t index = 0;
        // Steps of 100 bytes do not match the sectors. With 0 bytes written the helper makes no
        // write, so the file goes straight from being created to being finished.
        HZFILERecord* file = archive.CreateWritten("short.txt", c.size, c.flags, data, 100, &index);
        ASSERT_NE(file, nullptr);
        // Until the file is finished it must not exist for readers. For the empty sector file this
        // holds too, although it has nothing left to be written.
        EXPECT_FALSE(archive.Entry(index).flags & kBlockExists);
        ASSERT_TRUE(FinishAndClose(file));

        const KvtBlockEntry entry = archive.Entry(index);
        EXPECT_TRUE(entry.flags & kBlockExists);
        EXPECT_EQ(entry.fileSize, c.written);
        // Decided by the bytes really written, not by the size asked for: a file created for 5000
        // bytes turns into a single unit when it ends at 512 or fewer. An empty file is not marked
        // as one.
        EXPECT_EQ((entry.flags & kBlockSingleUnit) != 0, c.single);
        if (c.single) {
            EXPECT_FALSE(entry.flags & kBlockSectorChecksums);
        }
        // An empty file needs no place in the archive, so position and stored size are both 0 and
        // no space is used.
        if (c.written == 0) {
            EXPECT_EQ(entry.position, 0u);
            EXPECT_EQ(entry.storedSize, 0u);
        }
        const auto back = archive.ReadBack("short.txt", index, 333);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, data);
        const auto reference = archive.ReferenceRead("short.txt", index);
        ASSERT_TRUE(reference);
        EXPECT_EQ(*reference, data);
        // What was not used is free again for the next file.
        Quillmar::Lock::CriticalSectionLock guard(archive.get()->spaceLock);
        // StoredSpace covers the stored bytes and any digests behind them. The space once meant
        // for the full size must be given up, as the next file would otherwise start behind an
        // unused hole.
        const uint64_t used = c.written == 0 ? 0 : StoredSpace(*archive.get(), entry.storedSize);
        EXPECT_EQ(archive.get()->nextFreeOffset, start + used);
    }
}

// Offsets have to continue exactly where the last write ended, and a write may not go beyond the
// size given at creation. A refused write must report a count of 0 and leave the file able to be
// finished.
TEST_F(HandlersWriteTest, WritesOutOfOrderOrPastTheSizeAreRefused) {
    struct RefusedCase {
        const char* label;
        uint32_t flags;
        uint32_t firstCount;  // written first, from 0
        int64_t offset;       // the refused write
        uint32_t count;
        const char* message;
    };
    // The sizes pass the limit by one byte: 100 + 4901 and 600 + 4401 are both 5001 for a file of
    // 5000. In the last case the file is already complete, so even one more byte at offset 5000 is
    // too much.
    const RefusedCase cases[] = {
        {"stored, a gap", 0, 100, 200, 10, "out of order"},
        {"stored, back over written bytes", 0, 100, 50, 10, "out of order"},
        {"stored, past the size", 0, 100, 100, 4901, "past the size"},
        {"stored, not from the start", 0, 0, 1, 10, "out of order"},
        {"sectors, a gap", kSectorFile, 600, 700, 10, "out of order"},
        {"sectors, back", kSectorFile, 600, 0, 10, "out of order"},
        {"sectors, past the size", kSectorFile, 600, 600, 4401, "past the size"},
        {"sectors, after the last byte", kSectorFile, 5000, 5000, 1, "past the size"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.label);
        WritableArchive archive(tool_, kV1);
        ASSERT_TRUE(archive.ok());
        // Longer than the file itself, so the refused writes also have valid source bytes past
        // offset 5000.
        const Bytes data = Make(Content::kText, 10000);
        uint32_t index = 0;
        HZFILERecord* file = archive.Create("refused.txt", 5000, c.flags, &index);
        ASSERT_NE(file, nullptr);
        uint32_t count = c.firstCount;
        // With a first count of 0 this is an empty write at the start, which has to succeed
        // without placing anything or moving the next expected offset.
        ASSERT_TRUE(WriteAt(file, data.data(), 0, &count));
        Quillmar::File::ClearFileErrors();
        count = c.count;
        EXPECT_FALSE(WriteAt(file, data.data() + c.offset, c.offset, &count));
        EXPECT_EQ(count, 0u);
        EXPECT_TRUE(ChainHas(c.message)) << c.message;
        // The refused write changed nothing: the file ends as what came in order.
        ASSERT_TRUE(FinishAndClose(file));
        const auto back = archive.ReadBack("refused.txt", index);
        ASSERT_TRUE(back);
        // Each file ends as the first firstCount bytes. For 0 that is an empty file, which must
        // still open and read back.
        EXPECT_EQ(*back, Bytes(data.begin(), data.begin() + c.firstCount));
    }
}

// In-place rewrites replace the content where the file stands (below a write-cache backup's
// tail: at a new place), or are refused untouched.
TEST_F(HandlersWriteTest, InPlaceRewritesFitTheOldPlaceOrAreRefused) {
    struct InPlaceCase {
        const char* label;
        const char* layout;
        uint32_t flags;        // of the original
        Content original;
        Content rewrite;
        uint32_t rewriteSize;  // the original has 5000 bytes
        bool addChecksums;     // the rewrite asks for checksums the original had no room for
        const char* refusal;   // null: the rewrite succeeds
        bool belowTail = false;  // the original lies below a write-cache backup's tail
    };
    // The limit for a rewrite is the old stored size, not just the old length: 5000 bytes of noise
    // have the length of the text they replace but do not compress, so their sectors pass what the
    // text took up. The same limit holds for a rewrite that is moved.
    const InPlaceCase cases[] = {
        {"stored, shorter", kV1, 0, Content::kText, Content::kNoise, 3000, false, nullptr},
        {"stored, as long", kV1, 0, Content::kText, Content::kNoise, 5000, false, nullptr},
        {"stored, longer than the file", kV1, 0, Content::kText, Content::kText, 5001, false, "longer than the file"},
        {"sectors, as compressible", kV1, kSectorFile, Content::kText, Content::kZeros, 5000, false, nullptr},
        {"sectors, to a single unit", kV1, kChecksummed, Content::kText, Content::kText, 200, false, nullptr},
        {"sectors, longer than the file", kV1, kSectorFile, Content::kText, Content::kText, 5001, false,
         "longer than the file"},
        {"sectors that pass the old stored size", kV1, kSectorFile, Content::kText, Content::kNoise, 5000, false,
         "the sectors pass the old stored size"},
        {"a checksum table with no room", kV1, kSectorFile, Content::kText, Content::kText, 5000, true,
         "the checksum table does not fit before the old stored end"},
        {"stored with pieces, shorter", kV3Pieces, 0, Content::kText, Content::kNoise, 3000, false, nullptr},
        {"sectors with pieces", kV3Pieces, kChecksummed, Content::kText, Content::kZeros, 4999, false, nullptr},
        // Moved to a new place, so that a restored backup finds the old bytes where they were.
        {"stored below the backed-up tail", kV1, 0, Content::kText, Content::kNoise, 3000, false, nullptr, true},
        {"sectors below the backed-up tail", kV3Pieces, kChecksummed, Content::kText, Content::kZeros, 4999,
         false, nullptr, true},
        {"position keyed below the backed-up tail", kV1, kSectorFile | 0x30000, Content::kText, Content::kText,
         4000, false, nullptr, true},
        {"below the tail, sectors that pass the old stored size", kV1, kSectorFile, Content::kText,
         Content::kNoise, 5000, false, "the sectors pass the old stored size", true},
    };
    for (const InPlaceCase& c : cases) {
        SCOPED_TRACE(c.label);
        WritableArchive archive(tool_, c.layout);
        ASSERT_TRUE(archive.ok());
        // A fixed codec makes the stored sizes comparable between the original and the rewrite,
        // which the refusal cases depend on.
        archive.get()->compressionList = {2};
        const Bytes original = Make(c.original, 5000);
        uint32_t index = 0;
        HZFILERecord* created = archive.CreateWritten("again.txt", 5000, c.flags, original, 0, &index);
        ASSERT_NE(created, nullptr);
        ASSERT_TRUE(FinishAndClose(created));
        const KvtBlockEntry before = archive.Entry(index);
        // Where a moved rewrite is expected to start, and where the free offset has to stay when
        // nothing is moved.
        const uint64_t nextFree = archive.get()->nextFreeOffset;
        if (c.belowTail) {
            Quillmar::Lock::CriticalSectionLock guard(archive.get()->spaceLock);
            // Everything written so far now lies below the tail, so the rewrite may not touch the
            // old bytes.
            archive.get()->tailStart = nextFree;
        }
        const size_t entries = archive.get()->blockEntries.size();
        // A copy of the original's stored bytes as they are on disk, encoded form included, for
        // the comparison after the rewrite.
        const Bytes oldRun = [&] {
            const Bytes bytes = ReadBytes(archive.path());
            const auto from = bytes.begin() + static_cast<ptrdiff_t>(archive.get()->base + before.position);
            return Bytes(from, from + static_cast<ptrdiff_t>(before.storedSize));
        }();

        const Bytes rewrite = Make(c.rewrite, c.rewriteSize, 9);
        void (*edit)(KvtBlockEntry&) = nullptr;
        // A lambda without captures converts to the function pointer that Open takes. The flag
        // goes into the opened copy, so the archive's entry still describes the file without
        // checksums.
        if (c.addChecksums) edit = [](KvtBlockEntry& e) { e.flags |= kBlockSectorChecksums; };
        HZFILERecord* file = archive.Open("again.txt", index, kOpenFileInPlace, edit);
        ASSERT_NE(file, nullptr);
        uint32_t count = c.rewriteSize;
        const bool written = WriteAt(file, rewrite.data(), 0, &count);
        EXPECT_EQ(written, c.refusal == nullptr);
        // Finishing succeeds for a refused rewrite as well. The refusal came before anything was
        // changed, so there is nothing to undo and the old file stays valid.
        EXPECT_TRUE(FinishAndClose(file));
        const KvtBlockEntry after = archive.Entry(index);
        // A refused rewrite below the tail is not moved; it must leave the free offset and the
        // number of entries as they were.
        const bool moved = c.belowTail && c.refusal == nullptr;
        if (moved) {
            EXPECT_EQ(after.position, nextFree);
            EXPECT_EQ(archive.get()->nextFreeOffset, nextFree + StoredSpace(*archive.get(), after.storedSize));
            // The old run is left as it was, and is free for a later session.
            ASSERT_EQ(archive.get()->blockEntries.size(), entries + 1);
            // The old place is kept as an additional entry without the exists flag, appended at
            // the old end of the table. The file itself keeps its index, so callers that hold the
            // index still find it.
            const KvtBlockEntry freed = archive.Entry(static_cast<uint32_t>(entries));
            EXPECT_EQ(freed.position, before.position);
            EXPECT_EQ(freed.storedSize, before.storedSize);
            EXPECT_FALSE(freed.flags & kBlockExists);
        } else {
            EXPECT_EQ(after.position, before.position);
            EXPECT_EQ(archive.get()->nextFreeOffset, nextFree);  // nothing taken at the end
            EXPECT_EQ(archive.get()->blockEntries.size(), entries);
        }
        if (c.belowTail) {
            const Bytes bytes = ReadBytes(archive.path());
            const auto from = bytes.begin() + static_cast<ptrdiff_t>(archive.get()->base + before.position);
            // Checked for refused rewrites below the tail too. The parentheses compare the bytes
            // to a bool, so a mismatch prints the short message and not two long byte lists.
            EXPECT_TRUE(Bytes(from, from + static_cast<ptrdiff_t>(before.storedSize)) == oldRun)
                << "the old run changed";
        }
        const Bytes& expected = c.refusal == nullptr ? rewrite : original;
        if (c.refusal != nullptr) {
            EXPECT_TRUE(ChainHas(c.refusal)) << c.refusal;
            EXPECT_EQ(after.storedSize, before.storedSize);
            EXPECT_EQ(after.fileSize, before.fileSize);
        } else {
            // Holds for moved rewrites as well, since they are held to the old stored size in
            // their new place.
            EXPECT_LE(after.storedSize, before.storedSize);
            EXPECT_EQ(after.fileSize, c.rewriteSize);
        }
        const auto back = archive.ReadBack("again.txt", index, 700);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, expected);
        const auto reference = archive.ReferenceRead("again.txt", index);
        ASSERT_TRUE(reference);
        EXPECT_EQ(*reference, expected);
    }
}

// The attribute layer digests a file written in order and puts its CRC32 and MD5 into the
// archive's entry; a file that ends short has none.
TEST_F(HandlersWriteTest, FilesWrittenInOrderGetTheirDigestsIntoTheirEntry) {
    struct AttributeCase {
        const char* label;
        uint32_t flags;
        uint32_t size;
        uint32_t written;
        uint32_t mask;
    };
    // The short case stops at 4000 of 5000 bytes, so its digests would describe an unfinished run.
    // The last case keeps no kinds, and then the layer is not expected in the stack at all.
    const AttributeCase cases[] = {
        {"stored, both", 0, 5000, 5000, kAttributeCrc32 | kAttributeMd5},
        {"sectors, both", kChecksummed, 5000, 5000, kAttributeCrc32 | kAttributeMd5},
        {"sectors, CRC32 only", kSectorFile, 5000, 5000, kAttributeCrc32},
        {"stored, MD5 only", 0, 5000, 5000, kAttributeMd5},
        {"ended short", kSectorFile, 5000, 4000, kAttributeCrc32 | kAttributeMd5},
        {"no kinds kept", 0, 5000, 5000, 0},
    };
    for (const AttributeCase& c : cases) {
        SCOPED_TRACE(c.label);
        WritableArchive archive(tool_, kV1);
        ASSERT_TRUE(archive.ok());
        // Set before the file is created, because the mask decides at that point whether the
        // attribute layer becomes part of the file's stack.
        archive.get()->attributeMask = c.mask;
        const Bytes data = Make(Content::kText, c.written, 4);
        uint32_t index = 0;
        HZFILERecord* file = archive.Create("digested.txt", c.size, c.flags, &index);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ((file->stack->mask & kLayerAttributes) != 0, c.mask != 0);
        // Steps of 777 bytes make the digests grow over several writes; their result has to equal
        // one taken over the whole data.
        ASSERT_TRUE(WriteInSteps(file, data, 777));
        ASSERT_TRUE(FinishAndClose(file));

        const KvtBlockEntry entry = archive.Entry(index);
        const bool complete = c.written == c.size;
        const uint32_t crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
        // A kind that is not kept, or a file that ended short, leaves 0 in the entry instead of a
        // partial value.
        EXPECT_EQ(entry.crc32, complete && (c.mask & kAttributeCrc32) ? crc : 0u);
        // Zeroed first, so that without an expected MD5 the comparison demands an entry with 16
        // zero bytes.
        uint8_t md5[16] = {};
        if (complete && (c.mask & kAttributeMd5)) Quillmar::Hash::ComputeMd5(md5, data.data(), data.size());
        EXPECT_EQ(std::memcmp(entry.md5, md5, 16), 0);
    }
}

// An in-place rewrite through the attribute layer replaces the old digests with the new ones.
TEST_F(HandlersWriteTest, AnInPlaceRewriteGetsTheDigestsOfItsNewContent) {
    WritableArchive archive(tool_, kV1);
    ASSERT_TRUE(archive.ok());
    // Set once for both openings, so the first version really has digests that the rewrite must
    // replace.
    archive.get()->attributeMask = kAttributeCrc32 | kAttributeMd5;
    uint32_t index = 0;
    HZFILERecord* created = archive.Create("again.txt", 5000, 0, &index);
    ASSERT_NE(created, nullptr);
    ASSERT_TRUE(WriteInSteps(created, Make(Content::kText, 5000), 0));
    ASSERT_TRUE(FinishAndClose(created));

    // Shorter than the 5000 bytes it replaces. Unlike a new file that ends short, the rewrite is
    // expected to have digests, taken over its own 3000 bytes.
    const Bytes rewrite = Make(Content::kNoise, 3000, 2);
    HZFILERecord* file = archive.Open("again.txt", index, kOpenFileInPlace);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(WriteInSteps(file, rewrite, 0));
    ASSERT_TRUE(FinishAndClose(file));
    const KvtBlockEntry entry = archive.Entry(index);
    EXPECT_EQ(entry.crc32, static_cast<uint32_t>(crc32(0, rewrite.data(), static_cast<uInt>(rewrite.size()))));
    uint8_t md5[16];
    Quillmar::Hash::ComputeMd5(md5, rewrite.data(), rewrite.size());
    EXPECT_EQ(std::memcmp(entry.md5, md5, 16), 0);
}

// The archive's end has one owner at a time: while a sector writer owns it, a second new file
// of the same thread cannot be placed there (a sector file, or a stored file that finds no gap).
struct SecondWriter {
    const char* label;
    uint32_t flags;
    const char* message;  // of the same thread's refusal
};
// Shared by the same-thread and the other-thread test. The stored writer competes for the end too,
// because these archives have no freed gap it could use.
const SecondWriter kSecondWriters[] = {
    {"a sector writer", kChecksummed, "the archive's end cannot be had"},
    {"a stored writer", 0, "no room"},
};

TEST_F(HandlersWriteTest, ASecondWriterAtTheEndOnTheSameThreadFailsClearly) {
    for (const SecondWriter& second : kSecondWriters) {
        SCOPED_TRACE(second.label);
        WritableArchive archive(tool_, kV1);
        ASSERT_TRUE(archive.ok());
        const Bytes data = Make(Content::kText, 5000);
        uint32_t first = 0;
        uint32_t other = 0;
        // Creating a file does not take the end, so both records can be opened. The end is taken
        // by the first write that needs a place.
        HZFILERecord* a = archive.Create("a.txt", 5000, kSectorFile, &first);
        HZFILERecord* b = archive.Create("b.txt", 5000, second.flags, &other);
        ASSERT_TRUE(a && b);
        uint32_t count = 1000;
        ASSERT_TRUE(WriteAt(a, data.data(), 0, &count));  // a owns the end now
        Quillmar::File::ClearFileErrors();
        count = 1000;
        // Waiting would hang for good here, since the owner is on this very thread and could not
        // go on. The write has to fail at once.
        EXPECT_FALSE(WriteAt(b, data.data(), 0, &count));
        EXPECT_TRUE(ChainHas("held by another writer of this thread"));
        EXPECT_TRUE(ChainHas(second.message)) << second.message;
        // Closed without checking the result, because the file has had no successful write. The
        // first writer still owns the end at this point and must not be disturbed.
        FinishAndClose(b);
        EXPECT_NE(archive.Entry(other).position, archive.Entry(first).position);
        count = 4000;
        // Continues at offset 1000 up to the full 5000 bytes, which shows that the refused second
        // writer did not damage the first one's state.
        ASSERT_TRUE(WriteAt(a, data.data() + 1000, 1000, &count));
        ASSERT_TRUE(FinishAndClose(a));
        EXPECT_EQ(archive.ReadBack("a.txt", first), data);

        // Once the end is free again, the next writer of this thread takes it.
        uint32_t third = 0;
        // Uses the same flags that were refused before, so the success comes from the freed end
        // and not from another kind of file.
        HZFILERecord* c = archive.CreateWritten("c.txt", 5000, second.flags, data, 0, &third);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(FinishAndClose(c));
        EXPECT_EQ(archive.ReadBack("c.txt", third), data);
    }
}

// On another thread waiting is possible, so the second write must block until the first file is
// complete and then succeed. The main thread controls when that happens by holding back the last
// byte.
TEST_F(HandlersWriteTest, ASecondWriterAtTheEndOnAnotherThreadWaitsForIt) {
    for (const SecondWriter& kind : kSecondWriters) {
        SCOPED_TRACE(kind.label);
        WritableArchive archive(tool_, kV1);
        ASSERT_TRUE(archive.ok());
        const Bytes first = Make(Content::kNoise, 5000, 1);
        const Bytes second = Make(Content::kNoise, 3000, 2);
        uint32_t firstIndex = 0;
        uint32_t secondIndex = 0;
        HZFILERecord* a = archive.Create("a.bin", first.size(), kChecksummed, &firstIndex);
        HZFILERecord* b = archive.Create("b.bin", second.size(), kind.flags, &secondIndex);
        ASSERT_TRUE(a && b);
        // Two full sectors of noise, enough to place the first file and take the end before the
        // other thread starts.
        uint32_t count = 1024;
        ASSERT_TRUE(WriteAt(a, first.data(), 0, &count));  // a owns the end now

        // Tells the main thread that the other one is running. It does not prove that the other
        // one has reached its write, so the checks below must hold either way.
        std::promise<void> started;
        std::atomic<bool> placed{false};
        std::thread other([&] {
            started.set_value();
            const bool written = WriteInSteps(b, second, 0);
            // Set after the write returns, so it stays false for as long as the other thread waits
            // for the end.
            placed = true;
            EXPECT_TRUE(written);
            EXPECT_TRUE(FinishAndClose(b));
        });
        started.get_future().wait();
        // Whatever the other thread got to, it cannot have placed its file while a owns the
        // end, which a gives back with its last byte.
        const uint32_t last = static_cast<uint32_t>(first.size() - 1);
        // 4999 - 1024 = 3975 bytes, which leaves exactly one byte of the 5000 unwritten and so
        // keeps the end owned.
        count = last - 1024;
        // EXPECT and not ASSERT while the thread runs: an ASSERT would return from the test with a
        // thread that can still be joined, and destroying that one ends the program.
        EXPECT_TRUE(WriteAt(a, first.data() + 1024, 1024, &count));
        EXPECT_FALSE(placed.load());
        // Noted while the file is incomplete, to show further down that finishing does not move
        // it.
        const uint64_t aStart = archive.Entry(firstIndex).position;
        count = 1;
        // This byte completes the file and gives the end back, so from here on the other thread
        // may go ahead, even before this record is closed.
        EXPECT_TRUE(WriteAt(a, first.data() + last, last, &count));
        EXPECT_TRUE(FinishAndClose(a));
        // Joined before the entries and the second file's content are read, since the other thread
        // finishes and closes its own record.
        other.join();

        const KvtBlockEntry ea = archive.Entry(firstIndex);
        const KvtBlockEntry eb = archive.Entry(secondIndex);
        EXPECT_EQ(ea.position, aStart);
        // The second file may start no earlier than behind all the space of the first. A lower
        // position would mean that it was placed before the first one's stored size was known.
        EXPECT_GE(eb.position, ea.position + StoredSpace(*archive.get(), ea.storedSize));
        EXPECT_EQ(archive.ReadBack("a.bin", firstIndex), first);
        EXPECT_EQ(archive.ReadBack("b.bin", secondIndex), second);
        EXPECT_EQ(archive.ReferenceRead("a.bin", firstIndex), first);
        EXPECT_EQ(archive.ReferenceRead("b.bin", secondIndex), second);
    }
}

// A writer that goes away while it owns the end (its file unfinished) gives the end back, from
// whichever thread it goes away on, and the bytes it wrote there are free for the next file.
TEST_F(HandlersWriteTest, AHandlerDestroyedWhileOwningTheEndGivesItBack) {
    WritableArchive archive(tool_, kV1);
    ASSERT_TRUE(archive.ok());
    const uint64_t start = archive.get()->nextFreeOffset;
    const Bytes data = Make(Content::kText, 5000);
    uint32_t index = 0;
    HZFILERecord* a = archive.Create("lost.txt", 5000, kSectorFile, &index);
    ASSERT_NE(a, nullptr);
    uint32_t count = 2048;
    ASSERT_TRUE(WriteAt(a, data.data(), 0, &count));
    // 2048 of 5000 bytes are written, so the handler still holds the end. Without this check the
    // release below could pass without having been tested.
    ASSERT_TRUE(dynamic_cast<SectorReadWriteHandler*>(a->stack->handler.get())->OwnsArchiveEnd());
    // Released from another thread than the one that took it.
    std::thread([&] { a->stack->handler.reset(); }).join();
    {
        Quillmar::Lock::CriticalSectionLock guard(archive.get()->spaceLock);
        // No owner may remain, and the free offset has to be back at its old value, as if the lost
        // file had never been placed.
        EXPECT_EQ(archive.get()->endOwner, nullptr);
        EXPECT_EQ(archive.get()->nextFreeOffset, start);
    }
    // The record is closed with its handler already gone, and that must not bring the entry into
    // existence.
    CloseFileRecord(a);
    EXPECT_FALSE(archive.Entry(index).flags & kBlockExists);

    uint32_t next = 0;
    HZFILERecord* b = archive.CreateWritten("next.txt", 5000, kSectorFile, data, 0, &next);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(FinishAndClose(b));
    // The same start as the lost file, so its 2048 bytes of content are simply written over.
    EXPECT_EQ(archive.Entry(next).position, start);
    EXPECT_EQ(archive.ReadBack("next.txt", next), data);
}

}  // namespace
}  // namespace System_Kelvat
