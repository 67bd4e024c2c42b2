#include "archive/io/IOStack.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/io/IOStackManager.h"
#include "base/file/FileError.h"
#include "base/file/FileStackPosix.h"

namespace System_Kelvat {
namespace {

namespace File = Quillmar::File;
using namespace Quillmar::Kelvat;

// Reads the head of the error chain, which may hold an older error; tests that compare the text
// clear the chain first.
std::string LastMessage() {
    const File::ErrorChainNode* head = File::GetFileErrorState()->head;
    return head ? head->raw : "";
}

// ---- a layer set that records the order in which an open travels down ----

std::vector<uint32_t> g_opened;

// Logs before passing the open down, so the log reads from the top. A bottom layer answers true
// itself, so an open succeeds only if it reaches one.
template <uint32_t Bit, bool Bottom>
bool RecordOpen(const LayerTables* below, IOOperation& op) {
    g_opened.push_back(Bit);
    return Bottom || CallLayer(below, op);
}

// Only the first slot, the open's, is filled. The null next is no loss, since Push links its own
// copy of the table.
template <uint32_t Bit, bool Bottom = false>
constexpr LayerTables kRecording = {Bit, nullptr, {{&RecordOpen<Bit, Bottom>}}};

LayerSet RecordingSet() {
    LayerSet set;
    set.direct = &kRecording<kLayerDirect, true>;
    set.archived = &kRecording<kLayerArchived, true>;
    set.memory = &kRecording<kLayerMemory, true>;
    set.attributes = &kRecording<kLayerAttributes>;
    set.lock = &kRecording<kLayerLock>;
    set.unbuffered = &kRecording<kLayerUnbuffered>;
    set.unitCache = &kRecording<kLayerUnitCache>;
    set.readBack = &kRecording<kLayerReadBack>;
    set.metadata = &kRecording<kLayerMetadata>;
    set.patchChain = &kRecording<kLayerPatchChain>;
    set.md5Verify = &kRecording<kLayerMd5Verify>;
    set.offset = &kRecording<kLayerNoOffset>;  // the offset layer records under its key
    return set;
}

// The opens' path from the top down, and whether the open reached a bottom layer.
std::vector<uint32_t> OpenOrder(uint32_t mask, bool* opened) {
    ComposedTable table;
    g_opened.clear();
    // The marker equals no expected order, so a failed composition shows up as a mismatch in the
    // caller's comparison. The caller's opened flag then keeps its starting value.
    if (!BuildLayerSet(&table, mask, RecordingSet())) return {0xDEAD};
    IOStack stack;
    IOOperation op;
    op.stack = &stack;
    *opened = CallLayer(table.Top(), op);
    return g_opened;
}

TEST(BuildLayerSet, PushesLayersInItsOrder) {
    constexpr uint32_t off = kLayerNoOffset;
    struct Case {
        uint32_t mask;
        std::vector<uint32_t> order;  // top first
    };
    // Layers are pushed from the bottom but logged from the top, so each order is the reverse of
    // the pushes. Mask 0x1D1, the last but one, pushes 0x1, offset, 0x40, 0x100, 0x80 and 0x10,
    // and the open meets 0x10 first.
    const Case cases[] = {
        {0x1, {off, 0x1}},
        {0x1 | 0x8000, {0x1}},
        {0x7, {off, 0x2}},  // one bottom layer: archived, then memory, then direct
        {0x5, {off, 0x4}},
        {0x1 | 0x80, {off, 0x1}},  // no unit cache without read-back
        {0x1 | 0x40 | 0x80, {0x40, off, 0x1}},
        {0x1 | 0x100, {0x100, off, 0x1}},
        {0x1 | 0x10 | 0x40 | 0x80 | 0x100, {0x10, 0x80, 0x100, 0x40, off, 0x1}},
        {0x2 | 0x8 | 0x10 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x4000,
         {0x10, 0x4000, 0x200, 0x80, 0x100, 0x40, 0x8, 0x400, off, 0x2}},
    };
    for (const Case& c : cases) {
        bool opened = false;
        EXPECT_EQ(OpenOrder(c.mask, &opened), c.order) << std::hex << c.mask;
        EXPECT_TRUE(opened) << std::hex << c.mask;
    }
}

TEST(BuildLayerSet, WithoutABottomLayerTheOpenFails) {
    // Starts as true, so that the false expected below must have come from the open itself.
    bool opened = true;
    // Both pushed layers log and pass the open on; it then ends in the default table, which fails
    // it.
    EXPECT_EQ(OpenOrder(0x10, &opened), (std::vector<uint32_t>{0x10, kLayerNoOffset}));
    EXPECT_FALSE(opened) << "the default table is the bottom";

    // The same with the library's own layers, through the manager.
    HZFILERecord* file = nullptr;
    IOOperation open;
    EXPECT_FALSE(OpenStack(kLayerLock, open, &file));
    EXPECT_EQ(file, nullptr);
    ASSERT_NE(IOStackManager::TableFor(kLayerLock), nullptr) << "composable, only the open fails";
}

TEST(BuildLayerSet, RefusesAMaskWithALayerItDoesNotHave) {
    LayerSet set = RecordingSet();
    set.md5Verify = nullptr;
    ComposedTable table;
    // Without this an earlier test's error could be the one LastMessage returns.
    File::ClearFileErrors();
    // The archived and offset layers are pushed before the missing one is found, so the null Top()
    // below shows that levels already built are dropped. The mask in the message is 0x2 | 0x4000 =
    // 0x4002.
    EXPECT_FALSE(BuildLayerSet(&table, kLayerArchived | kLayerMd5Verify, set));
    EXPECT_EQ(table.Top(), nullptr);
    EXPECT_EQ(LastMessage(),
              "System_Kelvat::BuildLayerSet - no layer for bit 0x4000 of mask 0x4002");
}

// ---- pass-through slots ----

struct Call {
    // Records which layer ran and the mask of the table it was given. Masks accumulate upwards, so
    // that mask tells which level the table is.
    char layer;
    uint32_t belowMask;
};
std::vector<Call> g_calls;

bool OpenAny(const LayerTables*, IOOperation&) {
    return true;
}
// Ends the write, while WriteB passes it on; one write from the top therefore leaves two entries,
// B's and then A's.
bool WriteA(const LayerTables* below, IOOperation&) {
    g_calls.push_back({'A', below->mask});
    return true;
}
bool WriteB(const LayerTables* below, IOOperation& op) {
    g_calls.push_back({'B', below->mask});
    return CallLayer(below, op);
}
// Slots are matched by position: the fourth is the one kIOWrite selects. An empty pair of braces
// leaves a null function, which Push takes as a pass-through.
constexpr LayerTables kLayerA = {kLayerMemory, nullptr, {{&OpenAny}, {}, {}, {&WriteA}}};
constexpr LayerTables kLayerB = {kLayerUnbuffered, nullptr, {{}, {}, {}, {&WriteB}}};
constexpr LayerTables kLayerC = {kLayerLock, nullptr, {{}}};

// C leaves write empty, so the top's write slot is B's: B must get its own below-table (A's
// level), not the top's (B's own level, which would call B again).
TEST(BuildLayerSet, APassThroughSlotCallsTheOwnerWithItsOwnBelowTable) {
    LayerSet set;
    set.memory = &kLayerA;
    set.unbuffered = &kLayerB;
    set.lock = &kLayerC;
    ComposedTable table;
    // kLayerNoOffset is needed here because this set has no offset table; without the bit the
    // composition would fail.
    ASSERT_TRUE(BuildLayerSet(&table, kLayerMemory | kLayerUnbuffered | kLayerLock | kLayerNoOffset,
                              set));
    const LayerTables* top = table.Top();
    // The top's mask is the union of the pushed layers' masks, 0x4 | 0x40 | 0x10 = 0x54. The
    // requested 0x8000 belongs to no layer and so is missing from it.
    EXPECT_EQ(top->mask, kLayerMemory | kLayerUnbuffered | kLayerLock);

    IOStack stack;
    IOOperation op;
    op.stack = &stack;
    op.code = kIOWrite;
    g_calls.clear();
    EXPECT_TRUE(CallLayer(top, op));
    // Stops the test on a wrong count, since the entries are indexed below.
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].layer, 'B');
    // B's below-table is A's level, which has only A's bit because the default table adds none.
    // Had B received its own level, the mask would also contain 0x40.
    EXPECT_EQ(g_calls[0].belowMask, kLayerMemory);
    EXPECT_EQ(g_calls[1].layer, 'A');
    EXPECT_EQ(g_calls[1].belowMask, 0u) << "A sits on the default table";

    // Slots nobody fills reach the default table: everything fails but the span query, which
    // leaves the range alone.
    op.code = kIORead;
    EXPECT_FALSE(CallLayer(top, op));
    op.code = kIOSpanQuery;
    // Values other than zero, so that a range reset by the query would be noticed.
    op.spanOffset = 77;
    op.spanLength = 5;
    EXPECT_TRUE(CallLayer(top, op));
    EXPECT_EQ(op.spanOffset, 77u);
    EXPECT_EQ(op.spanLength, 5u);
}

// The manager is shared by the whole process, so counts are compared with the value at the start.
// The mask must be one that no earlier test in the process has composed, or the first call would
// find it cached and add nothing.
TEST(IOStackManager, ComposesEachMaskOnce) {
    const uint32_t mask = kLayerMemory | kLayerLock | kLayerNoOffset;
    const int32_t before = IOStackManager::ComposedCount();
    const LayerTables* first = IOStackManager::TableFor(mask);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(IOStackManager::ComposedCount(), before + 1);
    EXPECT_EQ(IOStackManager::TableFor(mask), first);
    EXPECT_EQ(IOStackManager::ComposedCount(), before + 1);
    // The same two layers with the offset layer added form a different mask, and so a separate
    // table.
    EXPECT_NE(IOStackManager::TableFor(kLayerMemory | kLayerLock), first);
}

// ---- records, references and the generic entry points ----

TEST(IOStack, AFileWithoutAStackAnswersAsDocumented) {
    HZFILERecord empty;
    // A null record and a record without a stack must give the same answers. The cast gives both
    // list elements one type, which the braced list needs.
    for (HZFILERecord* file : {static_cast<HZFILERecord*>(nullptr), &empty}) {
        uint32_t count = 4;
        char buffer[4];
        EXPECT_FALSE(ReadAt(file, buffer, 0, &count));
        EXPECT_FALSE(WriteAt(file, buffer, 0, &count));
        EXPECT_TRUE(Flush(file));
        EXPECT_EQ(GetSize(file), ~uint64_t{0});
        EXPECT_FALSE(SetSize(file, 1));
        uint64_t offset = 0;
        uint32_t length = 1;
        EXPECT_FALSE(GetPhysicalAddressSpan(file, &offset, &length, false));
    }
}

TEST(IOStack, TheLastReferenceClosesTheStack) {
    HZFILERecord* file = nullptr;
    IOOperation open;
    ASSERT_TRUE(OpenStack(kLayerMemory, open, &file));
    // Kept apart from the record, so that the count can still be read after the first record is
    // closed.
    IOStack* stack = file->stack;
    EXPECT_EQ(stack->references.load(), 1);
    HZFILERecord* second = NewFileRecord(stack);
    EXPECT_EQ(stack->references.load(), 2);
    uint32_t count = 3;
    ASSERT_TRUE(WriteAt(file, "abc", 0, &count));
    CloseFileRecord(file);
    char buffer[3] = {};
    // The count is both input and output, so it is set again before each transfer.
    count = 3;
    EXPECT_TRUE(ReadAt(second, buffer, 0, &count)) << "the second reference keeps it open";
    EXPECT_EQ(std::string(buffer, 3), "abc");
    // This is the last look at the stack: closing the second record gives up its last reference.
    EXPECT_EQ(stack->references.load(), 1);
    CloseFileRecord(second);
}

// ---- disk files ----

std::string Slurp(const std::string& path) {
    // Binary mode keeps the bytes exactly as they are on disk, zeros included. A file that cannot
    // be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class DiskFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/iostack-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        File::ClearFileErrors();
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    std::string At(const char* name) const { return root_ + "/" + name; }
    std::string root_;
};

TEST(DiskFileFlags, MaskAndOpenMode) {
    constexpr uint32_t base = File::kOpenRead | File::kOpenShareRead;
    struct Case {
        uint32_t flags;
        uint32_t mask;
        uint32_t mode;
    };
    // Flag 0x4 drops kOpenExisting, so opening for writing may create the file. Flag 0x40 sets
    // both 0x40 and 0x80, giving 0xC1, though BuildLayerSet leaves the unit cache out until 0x80
    // among the flags adds read-back: 0xC4 gives 0x1C1.
    const Case cases[] = {
        {0, 0x1, base | File::kOpenExisting},
        {0x4, 0x1, base | File::kOpenWrite},
        {0x8000, 0x1, base | File::kOpenShareWrite | File::kOpenExisting},  // others may write
        {0x20, 0x11, base | File::kOpenExisting},
        {0x40 | 0x4, 0xC1, base | File::kOpenWrite | File::kOpenWriteThrough | File::kOpenDirectIo},
        {0x80 | 0x4, 0x101, base | File::kOpenWrite},
        {0xC4, 0x1C1, base | File::kOpenWrite | File::kOpenWriteThrough | File::kOpenDirectIo},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DiskFileMask(c.flags), c.mask) << std::hex << c.flags;
        EXPECT_EQ(DiskFileOpenMode(c.flags), c.mode) << std::hex << c.flags;
        EXPECT_EQ(DiskFileMask(c.flags) & kLayerNoOffset, 0u) << "disk files keep the offset layer";
    }
}

TEST_F(DiskFileTest, OpenAndCreateDispositions) {
    HZFILERecord* file = nullptr;
    EXPECT_FALSE(OpenDiskFile(At("absent").c_str(), 0, &file)) << "reading needs the file";
    EXPECT_EQ(file, nullptr);
    ASSERT_TRUE(OpenDiskFile(At("made").c_str(), kOpenFileWrite | kOpenFileShareWrite, &file));
    EXPECT_NE(file->stack->stream->openFlags & File::kOpenShareWrite, 0u);
    EXPECT_EQ(file->stack->name, At("made"));
    uint32_t count = 5;
    ASSERT_TRUE(WriteAt(file, "hello", 0, &count));
    EXPECT_EQ(GetSize(file), 5u);
    CloseFileRecord(file);

    EXPECT_FALSE(CreateDiskFile(&file, At("made").c_str(), 0)) << "must be new without 0x1";
    // The refused creation must leave the five bytes in place.
    EXPECT_EQ(Slurp(At("made")), "hello");
    ASSERT_TRUE(CreateDiskFile(&file, At("made").c_str(), kCreateReplace | kCreateLockLayer));
    // The offset layer is present as well but has no bit here; only its absence is marked, by
    // kLayerNoOffset.
    EXPECT_EQ(file->stack->mask, kLayerDirect | kLayerLock);
    EXPECT_EQ(GetSize(file), 0u) << "replaced";
    CloseFileRecord(file);
    ASSERT_TRUE(CreateDiskFile(&file, At("new").c_str(), 0));
    CloseFileRecord(file);
    EXPECT_TRUE(std::filesystem::exists(At("new")));
}

TEST_F(DiskFileTest, TheOffsetLayerShiftsEveryTransfer) {
    HZFILERecord* file = nullptr;
    ASSERT_TRUE(OpenDiskFile(At("f").c_str(), kOpenFileWrite, &file));
    // With a base of 4 the three bytes written at 0 land at 4 to 6 on disk. Setting the size to 2
    // then cuts the disk file to 6 bytes.
    file->stack->baseOffset = 4;
    uint32_t count = 3;
    ASSERT_TRUE(WriteAt(file, "xyz", 0, &count));
    EXPECT_EQ(GetSize(file), 3u) << "the base is not the file's";
    char buffer[3] = {};
    count = 3;
    ASSERT_TRUE(ReadAt(file, buffer, 0, &count));
    EXPECT_EQ(std::string(buffer, 3), "xyz");
    ASSERT_TRUE(SetSize(file, 2));
    EXPECT_EQ(GetSize(file), 2u);

    // Offsets that would pass the range a stack can address fail before reaching the file.
    file->stack->baseOffset = ~uint64_t{0} - 1;
    File::ClearFileErrors();
    count = 1;
    // The base is two below 2^64, so adding 5 would wrap round to 3. An unchecked sum would read
    // inside the file instead of failing.
    EXPECT_FALSE(ReadAt(file, buffer, 5, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_NE(LastMessage().find("System_Kelvat::OffsetLayer - offset:5 base:"), std::string::npos);
    EXPECT_FALSE(SetSize(file, 5));
    EXPECT_EQ(GetSize(file), 0u) << "a size below the base is none";
    CloseFileRecord(file);
    // Four bytes of gap, which read as zeros, and the two left of the text. The explicit length is
    // needed because the literal starts with zero bytes. The match also shows that the refused
    // calls above changed nothing on disk.
    EXPECT_EQ(Slurp(At("f")), std::string("\0\0\0\0xy", 6));
}

}  // namespace
}  // namespace System_Kelvat
