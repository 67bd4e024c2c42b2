/*
 * Drives the archived-file layer through calls such as OpenStack, ReadAt, WriteAt, SetSize and
 * Flush, with lambdas registered as ArchivedFileServices standing in for the archive. The lambdas
 * and the scripted handler take their behaviour from one global, g_script, and record into it, so
 * a test sets fields, makes calls and compares what was seen. The base fixture resets that global
 * and registers the services before each test, then registers an empty set after it. A derived
 * fixture adds a fake MD5 piece layer and the plain handler over a memory stack. The mask test
 * needs no stack and calls two functions directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/io/ArchivedFile.h"
#include "archive/io/IOStackManager.h"
#include "base/file/FileError.h"

namespace System_Kelvat {
namespace {

namespace File = Quillmar::File;
using namespace Quillmar::Kelvat;

// The head is the newest message and next leads to older ones, so when a failure is reported at
// two levels the outer level's message comes first.
const File::ErrorChainNode* LastNode() {
    return File::GetFileErrorState()->head;
}

// What the in-test handler and error handler do, and what they saw.
struct Script {
    // Each digit equals its own offset, so a read of 3 at offset 2 must give "234". The length
    // matches the entry's sizes in SetUp.
    std::string stored = "0123456789";
    bool failReads = false;
    bool finishResult = true;
    std::vector<std::string> calls;
    uint64_t expectedSize = 0;
    int32_t acquired = 0;
    int32_t released = 0;
    bool acquireResult = true;
    uint64_t handle = 0;
    ErrorHandlerKind kind = ErrorHandlerKind::kPlain;
    bool repairing = false;  // the error handler supplies 'R' bytes
    // On by default, so a test that uses a piece size still gets the plain error handler unless it
    // clears this.
    bool repairDisabled = true;
    // Stays 0 in these tests; the piece size that ChoosesTheErrorHandlerKind varies travels in the
    // open operation instead.
    uint32_t pieceSize = 0;
};
Script g_script;

class ScriptedHandler : public IOHandler {
public:
    // The base gets no file and position 0, because the bytes come from g_script.stored.
    explicit ScriptedHandler(IOStack* stack) : IOHandler(stack, nullptr, 0) {}
    // Logs before it can fail, so refused attempts show up in calls too. The copy has no bound of
    // its own: the count must already be cut to the stored bytes.
    bool ReadData(void* buffer, int64_t offset, uint32_t* count) override {
        g_script.calls.push_back("read " + std::to_string(offset) + " " + std::to_string(*count));
        if (g_script.failReads) return false;
        std::memcpy(buffer, g_script.stored.data() + offset, *count);
        return true;
    }
    bool InitializeAndRead(void* buffer, int64_t offset, uint32_t* count) override {
        g_script.calls.push_back("initialize");
        // Later reads go straight to ReadData, which is why "initialize" is logged once per open
        // file. A pointer to a virtual member still dispatches to the override here.
        stack_->readFunction = &IOHandler::ReadData;
        return ReadData(buffer, offset, count);
    }
    bool WriteData(const void* buffer, int64_t offset, uint32_t count) override {
        g_script.calls.push_back("write " + std::to_string(offset));
        if (g_script.failReads) return false;
        // Replaces count bytes with count bytes, so the string keeps its length: "ab" at 3 turns
        // 0123456789 into 012ab56789.
        g_script.stored.replace(offset, count, static_cast<const char*>(buffer), count);
        return true;
    }
    bool FinishWrite() override {
        g_script.calls.push_back("finish");
        return g_script.finishResult;
    }
    // The added amounts show that the handler was reached and which streamed value it got: offset
    // 7 and length 3 become 1007 and 5 when streamed, 1007 and 4 when not.
    bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* length, bool streamed) override {
        *offset += 1000;
        *length += streamed ? 2 : 1;
        return true;
    }
    void SetExpectedSize(uint64_t size) override { g_script.expectedSize = size; }
};

class RepairingErrorHandler : public KvtErrorHandler {
public:
    // Returning true makes the layer treat the failed read as done, with the filled buffer as its
    // data.
    bool HandleReadKVTFileError(IOStack*, void* buffer, int64_t, uint32_t count) override {
        std::memset(buffer, 'R', count);
        return true;
    }
};

// The lambdas look at g_script when they are called, so one constant set serves every test after
// its reset. archiveFile stays unset, since ScriptedHandler reads no file.
const ArchivedFileServices kServices = [] {
    ArchivedFileServices services;
    // Counts the call even when it answers false, so after a refused open acquired is ahead of
    // released.
    services.acquireArchive = [](KvtArchive*, uint64_t handle) {
        g_script.handle = handle;
        ++g_script.acquired;
        return g_script.acquireResult;
    };
    services.releaseArchive = [](KvtArchive*, uint64_t) { ++g_script.released; };
    services.createHandler = [](IOStack* stack, const IOOperation&) -> std::unique_ptr<IOHandler> {
        return std::make_unique<ScriptedHandler>(stack);
    };
    services.createErrorHandler = [](IOStack*, ErrorHandlerKind kind)
        -> std::unique_ptr<KvtErrorHandler> {
        g_script.kind = kind;
        if (g_script.repairing) return std::make_unique<RepairingErrorHandler>();
        return std::make_unique<KvtErrorHandler>();
    };
    services.md5PieceSize = [](KvtArchive*) { return g_script.pieceSize; };
    services.repairDisabled = [] { return g_script.repairDisabled; };
    return services;
}();

class ArchivedFileLayerTest : public ::testing::Test {
protected:
    // Errors are cleared last, so LastNode in a test body speaks of that test's own calls.
    void SetUp() override {
        g_script = Script{};
        RegisterArchivedFileServices(kServices);
        entry_.fileSize = 10;
        entry_.storedSize = 10;
        File::ClearFileErrors();
    }
    void TearDown() override { RegisterArchivedFileServices({}); }

    // Fills in by hand the fields of the open operation; the MD5 tests go through OpenArchivedFile
    // instead. Gives null when the open fails.
    HZFILERecord* Open(uint32_t flags = 0, uint32_t pieceSize = 0) {
        IOOperation open;
        open.path = "dir\\file.txt";
        open.flags = flags;
        open.blockEntry = &entry_;
        open.blockIndex = 3;
        open.archive = archive();
        open.foundHandle = 0x1234;
        open.md5PieceSize = pieceSize;
        HZFILERecord* file = nullptr;
        return OpenStack(kLayerArchived, open, &file) ? file : nullptr;
    }
    // Only a non-null token: it points at g_script, the services here ignore it, and nothing may
    // dereference it as an archive.
    static KvtArchive* archive() { return reinterpret_cast<KvtArchive*>(&g_script); }
    // A failure gives "<failed>" and a successful read of nothing gives "", so the two cannot be
    // confused. ReadAt writes the bytes moved back into count, which sets the length of the
    // result.
    static std::string Read(HZFILERecord* file, int64_t offset, uint32_t count) {
        std::string data(count, '\0');
        if (!ReadAt(file, data.data(), offset, &count)) return "<failed>";
        data.resize(count);
        return data;
    }

    KvtBlockEntry entry_;
};

TEST_F(ArchivedFileLayerTest, ReadsAreCheckedAgainstTheFileSize) {
    HZFILERecord* file = Open();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->stack->name, "dir\\file.txt");
    EXPECT_EQ(file->stack->blockIndex, 3u);
    struct Case {
        int64_t offset;
        uint32_t count;
        const char* result;
    };
    // The order matters: the two refused offsets come last, -1 before 11, so the chain checked
    // below has the error for 11 at its head and the one for -1 next.
    const Case cases[] = {
        {2, 3, "234"},
        {5, 100, "56789"},  // cut at the end
        {10, 1, ""},        // at the end: nothing, and success
        {-1, 1, "<failed>"},
        {11, 1, "<failed>"},
    };
    for (const Case& c : cases) EXPECT_EQ(Read(file, c.offset, c.count), c.result) << c.offset;
    // Five reads, two handler calls: the read at the very end and both refused offsets are settled
    // above the handler. The request for 100 at offset 5 arrives as 10 - 5 = 5.
    EXPECT_EQ(g_script.calls, (std::vector<std::string>{"initialize", "read 2 3", "read 5 5"}))
        << "the first read initialises, the handler never sees a count past the end";
    // 5 + 5 from the cut read; the refused reads after it leave the position alone.
    EXPECT_EQ(file->stack->position, 10u);
    ASSERT_NE(LastNode(), nullptr);
    EXPECT_EQ(LastNode()->code, 87);
    EXPECT_EQ(LastNode()->source, File::kSourceArchive);
    EXPECT_STREQ(LastNode()->raw, "System_Kelvat::kelvat_read - offset:11 out of range (0, 10)");
    EXPECT_EQ(LastNode()->next->code, 87) << "a negative offset stops at the offset layer above";
    CloseFileRecord(file);
}

TEST_F(ArchivedFileLayerTest, AFailedReadGetsOneChanceFromTheErrorHandler) {
    g_script.failReads = true;
    HZFILERecord* file = Open();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Read(file, 2, 3), "<failed>");
    ASSERT_NE(LastNode(), nullptr);
    // The layer adds its message after the error handler has given up, so its 87 is at the head
    // and the handler's 104 is behind it.
    EXPECT_STREQ(LastNode()->raw, "System_Kelvat::kelvat_read - fail to repair offset 2 amount 3");
    EXPECT_EQ(LastNode()->code, 87);
    EXPECT_EQ(LastNode()->next->code, 104) << "the plain error handler repairs nothing";
    CloseFileRecord(file);

    // Must be set before the open, because the error handler is created while opening and kept for
    // the file's life.
    g_script.repairing = true;
    file = Open();
    EXPECT_EQ(Read(file, 2, 3), "RRR");
    EXPECT_EQ(file->stack->position, 5u);
    CloseFileRecord(file);
}

TEST_F(ArchivedFileLayerTest, ChoosesTheErrorHandlerKind) {
    struct Case {
        uint32_t flags;
        uint32_t pieceSize;
        bool repairDisabled;
        ErrorHandlerKind kind;
    };
    // Repair needs a piece size, repair not disabled and no kOpenFileNoRepair. Only then does
    // kOpenFileCollectBadSectors choose between the two repairing kinds; the last row shows that
    // kOpenFileNoRepair wins over it.
    const Case cases[] = {
        {0, 0, false, ErrorHandlerKind::kPlain},
        {0, 0x10000, true, ErrorHandlerKind::kPlain},
        {0, 0x10000, false, ErrorHandlerKind::kRepairOnDemand},
        {kOpenFileCollectBadSectors, 0x10000, false, ErrorHandlerKind::kStandaloneRepair},
        {kOpenFileNoRepair, 0x10000, false, ErrorHandlerKind::kPlain},
        {kOpenFileNoRepair | kOpenFileCollectBadSectors, 0x10000, false, ErrorHandlerKind::kPlain},
    };
    for (const Case& c : cases) {
        g_script.repairDisabled = c.repairDisabled;
        // A value no row expects, so a kind left over from the previous row cannot pass for this
        // one.
        g_script.kind = static_cast<ErrorHandlerKind>(-1);
        HZFILERecord* file = Open(c.flags, c.pieceSize);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(g_script.kind, c.kind) << c.flags << " " << c.pieceSize;
        CloseFileRecord(file);
    }
}

TEST_F(ArchivedFileLayerTest, HoldsAUseOfTheArchiveWhileOpen) {
    HZFILERecord* file = Open();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(g_script.handle, 0x1234u) << "through the handle where the file was found";
    EXPECT_EQ(g_script.acquired, 1);
    EXPECT_EQ(g_script.released, 0);
    CloseFileRecord(file);
    EXPECT_EQ(g_script.released, 1);
    EXPECT_EQ(g_script.calls.back(), "finish") << "closing finishes pending writes";

    // With this flag the open neither takes nor returns a use, so both counts stay at 1.
    file = Open(kOpenFileNoArchiveUse);
    ASSERT_NE(file, nullptr);
    CloseFileRecord(file);
    EXPECT_EQ(g_script.acquired, 1);
    EXPECT_EQ(g_script.released, 1);

    // A use that was refused must not be given back, so released has to stay at 1 after the failed
    // open.
    g_script.acquireResult = false;
    EXPECT_EQ(Open(), nullptr) << "an invalid handle fails the open";
    EXPECT_EQ(LastNode()->code, 6);
    EXPECT_EQ(g_script.released, 1);
}

TEST_F(ArchivedFileLayerTest, SizesWritesAndSpansGoToTheEntryAndTheHandler) {
    HZFILERecord* file = Open();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(GetSize(file), 10u);
    // The entry now says 4 bytes although the handler still holds 10, so the read at 5 below is
    // out of range.
    ASSERT_TRUE(SetSize(file, 4));
    EXPECT_EQ(g_script.expectedSize, 0u) << "only a larger size is handed on";
    EXPECT_EQ(Read(file, 5, 1), "<failed>") << "the entry's size bounds reads";
    ASSERT_TRUE(SetSize(file, 12));
    EXPECT_EQ(g_script.expectedSize, 12u);

    // Two bytes at offset 3 leave the position at 3 + 2 = 5.
    uint32_t count = 2;
    ASSERT_TRUE(WriteAt(file, "ab", 3, &count));
    EXPECT_EQ(file->stack->position, 5u);
    EXPECT_EQ(g_script.stored, "012ab56789");
    EXPECT_TRUE(Flush(file));
    // Flush passes on the answer of the handler's FinishWrite. Closing calls FinishWrite as well,
    // so the answer is put back to true afterwards.
    g_script.finishResult = false;
    EXPECT_FALSE(Flush(file));
    g_script.finishResult = true;

    uint64_t offset = 7;
    uint32_t length = 3;
    ASSERT_TRUE(GetPhysicalAddressSpan(file, &offset, &length, true));
    EXPECT_EQ(offset, 1007u);
    EXPECT_EQ(length, 5u);

    g_script.failReads = true;  // the handler's writes fail too
    // The read refused earlier in this test left a message; clearing it makes the head belong to
    // the write below.
    File::ClearFileErrors();
    count = 1;
    EXPECT_FALSE(WriteAt(file, "c", 5, &count));
    EXPECT_EQ(LastNode()->code, 104) << "the plain error handler was asked";
    CloseFileRecord(file);
}

TEST(ArchivedFileMasks, FollowTheFlagsAndTheEntry) {
    KvtBlockEntry plain;
    KvtBlockEntry metadata;
    metadata.flags = kBlockPatch;
    struct Case {
        uint32_t flags;
        const KvtBlockEntry* entry;
        bool attributes;
        uint32_t opened;
        uint32_t created;
    };
    // Each row builds on 0x2: the lock flag adds 0x10, attributes add 0x8, and a patch entry adds
    // 0x200 when opened but 0x400 when created. Attributes reach the opened mask only together
    // with kOpenFileInPlace.
    const Case cases[] = {
        {0, &plain, false, 0x2, 0x2},
        {kOpenFileLockLayer, &plain, false, 0x12, 0x12},
        {0, &plain, true, 0x2, 0xA},  // attributes on created files, unless raw
        {kOpenFileRaw, &plain, true, 0x2, 0x2},
        {kOpenFileInPlace, &plain, true, 0xA, 0xA},  // and on files rewritten in place
        {kOpenFileInPlace, &plain, false, 0x2, 0x2},
        {0, &metadata, false, 0x202, 0x402},  // a patch entry: metadata, or the patch chain
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ArchivedFileMask(c.flags, *c.entry, c.attributes), c.opened) << std::hex << c.flags;
        EXPECT_EQ(CreatedFileMask(c.flags, *c.entry, c.attributes), c.created) << std::hex << c.flags;
    }
}

// ---- the MD5 piece stack spliced under the handler ----

// Stands in for the piece layer: reads through its stack's handler (the archive file at the
// file's data position) and records the offsets, which are relative to the stored data.
std::vector<std::string> g_pieceReads;
// The stack handed over as verifiedStack at open, kept to compare with the opened file's own
// stack.
IOStack* g_verified = nullptr;

// Accepts a piece size of 16 only, which lets a test provoke a failed splice by answering 32.
bool PieceOpen(const LayerTables*, IOOperation& op) {
    g_verified = op.verifiedStack;
    return op.md5PieceSize == 16;
}
bool PieceClose(const LayerTables*, IOOperation&) {
    g_pieceReads.push_back("close");
    return true;
}
// The offset stays relative to the stored data; the handler of this stack adds the file's
// position, so offset 7 is read at 107 in the archive file.
bool PieceRead(const LayerTables*, IOOperation& op) {
    g_pieceReads.push_back("read " + std::to_string(op.offset) + " " + std::to_string(op.count));
    return op.stack->handler->ReadData(op.buffer, op.offset, &op.count);
}
constexpr LayerTables kTestPieceLayer = {
    kLayerMd5Verify, nullptr, {{&PieceOpen}, {&PieceClose}, {&PieceRead}}};

class Md5SpliceTest : public ArchivedFileLayerTest {
protected:
    // The base SetUp runs first because it registers kServices, which the changed copy below must
    // replace.
    void SetUp() override {
        ArchivedFileLayerTest::SetUp();
        ASSERT_TRUE(RegisterLayer(kLayerMd5Verify, &kTestPieceLayer));
        // Follows each change of the layer registration, here and in TearDown, so later opens see
        // the layer as now registered.
        IOStackManager::ForgetTablesForTesting();
        IOOperation open;
        ASSERT_TRUE(OpenStack(kLayerMemory, open, &archiveFile_));
        // 100 bytes of '-', the 12 stored bytes and 8 of '+' make 120. The differing fillers show
        // on which side a read with a wrong base went astray.
        uint32_t count = 120;
        const std::string bytes = std::string(100, '-') + "stored data!" + std::string(8, '+');
        ASSERT_TRUE(WriteAt(archiveFile_, bytes.data(), 0, &count));
        // The archiveFile lambda captures nothing, so it reaches the fixture's file through this
        // static copy.
        g_archiveFile = archiveFile_;
        ArchivedFileServices services = kServices;
        services.createHandler = nullptr;  // the plain handler over the archive file
        services.archiveFile = [](KvtArchive*) { return g_archiveFile; };
        services.md5PieceSize = [](KvtArchive*) { return 16u; };
        RegisterArchivedFileServices(services);
        entry_.position = 100;
        entry_.storedSize = 12;
        entry_.fileSize = 12;
        g_pieceReads.clear();
    }
    // The archive file closes last of all, since the tests' files read through it and each test
    // closes its own first.
    void TearDown() override {
        CloseFileRecord(archiveFile_);
        RegisterLayer(kLayerMd5Verify, nullptr);
        IOStackManager::ForgetTablesForTesting();
        ArchivedFileLayerTest::TearDown();
    }

    static inline HZFILERecord* g_archiveFile = nullptr;
    HZFILERecord* archiveFile_ = nullptr;
};

TEST_F(Md5SpliceTest, EveryStoredByteThePlainHandlerReadsPassesThePieceStack) {
    HZFILERecord* file = nullptr;
    ASSERT_TRUE(OpenArchivedFile("a\\b.txt", 0x77, archive(), entry_, 5, 0, &file));
    IOStack* stack = file->stack;
    EXPECT_EQ(g_verified, stack);
    ASSERT_NE(stack->md5Stack, nullptr);
    IOStack* pieces = stack->md5Stack->stack;
    // Two handlers share the work: the outer one reads the piece stack from base 0, and the piece
    // stack's own handler reads the archive file from base 100.
    EXPECT_EQ(stack->handler->File(), stack->md5Stack);
    EXPECT_EQ(stack->handler->BasePosition(), 0u) << "relative to the stored data";
    EXPECT_EQ(pieces->handler->File(), archiveFile_);
    EXPECT_EQ(pieces->handler->BasePosition(), 100u);
    EXPECT_EQ(pieces->name, "a\\b.txt");
    EXPECT_EQ(pieces->blockEntry.storedSize, 12u);
    EXPECT_EQ(g_script.kind, ErrorHandlerKind::kPlain) << "repair is disabled";

    // The request for 100 is cut to 12 - 7 = 5 before it reaches the piece layer, which therefore
    // logs "read 7 5".
    EXPECT_EQ(Read(file, 7, 100), "data!");
    EXPECT_EQ(g_pieceReads, (std::vector<std::string>{"read 7 5"}));
    CloseFileRecord(file);
    EXPECT_EQ(g_pieceReads.back(), "close") << "the piece stack goes with the file";
    EXPECT_EQ(g_script.acquired, g_script.released);
}

TEST_F(Md5SpliceTest, AFailedSpliceFailsTheOpen) {
    HZFILERecord* file = nullptr;
    // Starts from the set registered in SetUp and changes the piece size alone.
    ArchivedFileServices services = GetArchivedFileServices();
    services.md5PieceSize = [](KvtArchive*) { return 32u; };  // the piece layer refuses it
    RegisterArchivedFileServices(services);
    EXPECT_FALSE(OpenArchivedFile("f", 0, archive(), entry_, 5, 0, &file));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(g_script.acquired, g_script.released) << "a failed open gives its use back";
}

// A position from a damaged table must not wrap around to other bytes of the archive file.
TEST_F(Md5SpliceTest, APlainHandlerRefusesPositionsThatWrap) {
    ArchivedFileServices services = GetArchivedFileServices();
    // A piece size of 0 means no splice, so the plain handler reads the archive file directly and
    // its own range check is what is tested.
    services.md5PieceSize = [](KvtArchive*) { return 0u; };
    RegisterArchivedFileServices(services);
    // With offset 4, position 100 gives 104, where "ed d" lies. The second position is 2^64 - 4,
    // so adding 4 would wrap to 0, and the third would pass the largest signed offset. The open
    // succeeds for all three; the refusal comes with the read and the span.
    for (uint64_t position : {uint64_t{100}, ~uint64_t{0} - 3, uint64_t{INT64_MAX}}) {
        entry_.position = position;
        HZFILERecord* file = nullptr;
        ASSERT_TRUE(OpenArchivedFile("f", 0, archive(), entry_, 5, 0, &file));
        EXPECT_EQ(file->stack->md5Stack, nullptr);
        const bool sane = position == 100;
        EXPECT_EQ(Read(file, 4, 4), sane ? "ed d" : "<failed>") << position;
        uint64_t offset = 4;
        uint32_t length = 4;
        EXPECT_EQ(GetPhysicalAddressSpan(file, &offset, &length, false), sane) << position;
        if (sane) {
            EXPECT_EQ(offset, 104u);
        }
        CloseFileRecord(file);
    }
}

}  // namespace
}  // namespace System_Kelvat
