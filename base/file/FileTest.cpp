/*
 * Exercises the stack of file providers and the calls built on it, first with small fake tables,
 * then with the real provider in a temporary folder. A call such as Delete fills a FileOperation,
 * and dispatch hands it to the topmost table that has an entry for its opcode; that entry answers
 * or passes the operation on to the nodes below. The fakes report through globals, so tests clear
 * these before counting what arrived. The default stack and the registered streaming table are
 * shared state, so tests that replace or push onto them restore, pop or shut down afterwards.
 */
#include "base/file/File.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/memory/Memory.h"

namespace Quillmar::File {
namespace {

// Test providers. Their entries are plain functions, so what they see goes to globals that
// each fixture resets.
std::string g_log;                  // one tag per entry that ran, in order
std::vector<FileOperation> g_seen;  // what the recording provider was handed
std::vector<std::string> g_paths;   // and the paths, which may not outlive the operation

void Forget() {
    g_seen.clear();
    g_paths.clear();
}

using EntryList = std::initializer_list<std::pair<FileOpcode, FileEntry>>;
FileStackOps MakeTable(EntryList entries) {
    FileStackOps ops{};
    // Opcodes step by four, so the slot is the code divided by four: code 8 lands in entries[2].
    // Slots not listed stay null from the value initialization, and dispatch skips a table whose
    // slot is null.
    for (const auto& [code, entry] : entries) ops.entries[code / 4] = entry;
    return ops;
}

FileStack StackOf(std::initializer_list<const FileStackOps*> bottomToTop) {
    FileStack stack;
    // Each push goes on top, so the last table in the list is the first one asked. The check is an
    // EXPECT because gtest's ASSERT macros need a function that returns void.
    for (const FileStackOps* table : bottomToTop) EXPECT_TRUE(PushProvider(stack, table));
    return stack;
}

// Upper: answers GetType itself and adds to Delete before passing it on.
const FileStackOps kUpper = MakeTable({
    {kOpGetType,
     [](FileStackNode*, FileOperation& op) {
         g_log += 'U';
         op.inlineInfo.type = kFileDirectory;
         return true;
     }},
    {kOpDelete,
     [](FileStackNode* node, FileOperation& op) {
         g_log += 'U';
         // Passing on needs the entry's own node, since the search for the next entry starts below
         // that node and not at the top of the stack.
         return PassOn(node, op);
     }},
});

// Lower: completes Delete, fails Move, and would answer GetType (it never sees it under Upper).
const FileStackOps kLower = MakeTable({
    {kOpDelete,
     [](FileStackNode*, FileOperation&) {
         g_log += 'L';
         return true;
     }},
    {kOpMove,
     [](FileStackNode*, FileOperation&) {
         g_log += 'L';
         return false;
     }},
    {kOpGetType,
     [](FileStackNode*, FileOperation& op) {
         g_log += 'L';
         op.inlineInfo.type = kFileRegular;
         return true;
     }},
});

int64_t ReferencesOf(const FileStackNode* node) {
    return node->references.load();
}

// Keeps the default stack of the process as it was around each test.
class FileStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied before a test can replace the default. The copy holds a reference, so the saved
        // nodes stay alive while another stack is installed, and TearDown can put the same ones
        // back.
        saved_ = CopyDefaultStack();
        g_log.clear();
        Forget();
        ClearFileErrors();
    }
    void TearDown() override {
        SetDefaultStack(saved_);
        ClearFileErrors();
    }

    FileStack saved_;
};

TEST_F(FileStackTest, DispatchRunsTheTopmostEntryAndPassingOnReachesTheNextOne) {
    FileStack stack = StackOf({&FileStack_Null, &kLower, &kUpper});
    struct Case {
        FileOpcode opcode;
        bool result;
        const char* log;
    };
    // The first element names its type so that the list is deduced as a list of Case; the braced
    // elements after it then convert to that type.
    for (const Case& c : {Case{kOpGetType, true, "U"},
                          {kOpDelete, true, "UL"},     // Upper passes on, Lower completes
                          {kOpMove, false, "L"},       // Upper has no entry: Lower's result
                          {kOpOpen, false, ""},        // nobody but Null
                          {kOpShutdown, true, ""}}) {  // Null's only success
        g_log.clear();
        FileOperation op;
        op.opcode = c.opcode;
        EXPECT_EQ(DispatchFileOperation(stack, op), c.result) << c.opcode;
        EXPECT_EQ(g_log, c.log) << c.opcode;
    }

    // Passing on from Lower's node starts below it: only Null is left.
    FileOperation op;
    op.opcode = kOpDelete;
    EXPECT_FALSE(PassOn(stack.Top()->next, op));
    // A stack without nodes fails like one where no table has the entry, so callers need no
    // separate check for an empty handle.
    EXPECT_FALSE(DispatchFileOperation(FileStack{}, op));
}

TEST_F(FileStackTest, CodesOutsideTheTableRunNothing) {
    FileStack stack = StackOf({&kLower});
    // -4 lies below the table, and 128 and 1 << 30 lie above it. 2 and 126 are not multiples of
    // four: a plain division would turn them into slots 0 and 31, so a range check on the slot
    // alone would let them through.
    for (int32_t code : {-4, 2, 126, 128, 1 << 30}) {
        FileOperation op;
        op.opcode = code;
        EXPECT_FALSE(DispatchFileOperation(stack, op)) << code;
    }
    EXPECT_EQ(g_log, "");
}

TEST_F(FileStackTest, AnOperationNobodyImplementsLeavesTheErrorStateAlone) {
    SetDefaultStack(StackOf({&FileStack_Null}));
    SetFileError(kErrorRange, 1234);
    PushFileError(kErrorRange, "earlier", kSourceArchive);
    // A copy of the state, not the pointer, because the calls below work on the live state.
    // Comparing the head pointer later shows that no record was added on top or taken off, and the
    // null next shows that there is still exactly one.
    const FileErrorState before = *GetFileErrorState();

    // Not a real record, just a value other than null, so that the check below proves Open resets
    // the output when it fails.
    StreamRecord* record = reinterpret_cast<StreamRecord*>(1);
    EXPECT_FALSE(Open("x", kOpenRead, &record));
    EXPECT_EQ(record, nullptr);
    EXPECT_FALSE(Delete("x"));
    EXPECT_EQ(GetType("x"), kFileMissing);
    EXPECT_EQ(GetFreeSpace("x"), 0u);

    const FileErrorState* after = GetFileErrorState();
    EXPECT_EQ(after->lastError, before.lastError);
    EXPECT_EQ(after->lastOsError, before.lastOsError);
    ASSERT_EQ(after->head, before.head);
    EXPECT_EQ(after->head->next, nullptr);
}

TEST_F(FileStackTest, ReferencesCountTheNodesThatHoldThem) {
    FileStack bottom = StackOf({&FileStack_Null});
    FileStackNode* bottomNode = bottom.Top();
    EXPECT_EQ(ReferencesOf(bottomNode), 1);
    {
        FileStack stack = bottom;  // a copy adds one
        EXPECT_EQ(ReferencesOf(bottomNode), 2);
        // Trace for the bottom node: one reference from bottom, two with the copy. The push hands
        // the copy's reference to the new node instead of adding one, so the count stays at two.
        ASSERT_TRUE(PushProvider(stack, &kLower));  // the reference moves into the new node
        EXPECT_EQ(ReferencesOf(bottomNode), 2);
        EXPECT_EQ(stack.Top()->next, bottomNode);
        EXPECT_EQ(stack.Top()->table, &kLower);

        // Moving hands over the reference without touching the count, which leaves the source
        // empty and the upper node at one.
        FileStack moved = std::move(stack);
        EXPECT_FALSE(stack);
        EXPECT_EQ(ReferencesOf(moved.Top()), 1);
        // FromNode takes a reference of its own on a node that somebody else holds, so the count
        // goes to two. Release gives it back at once instead of at the end of the scope.
        FileStack fromNode = FileStack::FromNode(moved.Top());
        EXPECT_EQ(ReferencesOf(moved.Top()), 2);
        fromNode.Release();
        EXPECT_EQ(ReferencesOf(moved.Top()), 1);
    }
    // The upper node reached zero and gave back its reference on the node below.
    EXPECT_EQ(ReferencesOf(bottomNode), 1);
    // A null table is refused before anything changes: the handle still points at the same node.
    EXPECT_FALSE(PushProvider(bottom, nullptr));
    EXPECT_EQ(bottom.Top(), bottomNode);
}

// Takes itself off the default stack in the middle of an operation, then passes it on through
// its own node.
int64_t g_referencesInside = 0;
const FileStackOps kSelfRemoving = MakeTable({
    {kOpDelete,
     [](FileStackNode* node, FileOperation& op) {
         // The provider is found by the address of its table. After this the default stack no
         // longer refers to the node, so the count read next shows who else still does.
         EXPECT_TRUE(PopDefaultProvider(node->table));
         g_referencesInside = node->references.load();
         g_log += 'R';
         // Still works after the removal, because the node lives on through the operation's
         // reference and itself holds the one below it.
         return PassOn(node, op);
     }},
});

TEST_F(FileStackTest, AProviderRemovedDuringAnOperationLivesUntilItEnds) {
    FileStack base = StackOf({&FileStack_Null, &kLower});
    SetDefaultStack(base);
    ASSERT_TRUE(PushDefaultProvider(&kSelfRemoving));
    // The base handle has one reference and making it the default added a second. The push then
    // moved that second one into the new node, so the count is two and not three.
    EXPECT_EQ(ReferencesOf(base.Top()), 2);  // ours and the new node's

    EXPECT_TRUE(Delete("x"));
    EXPECT_EQ(g_log, "RL");
    // Only the operation's own reference kept the node alive after it left the default stack.
    EXPECT_EQ(g_referencesInside, 1);
    EXPECT_EQ(CopyDefaultStack().Top(), base.Top());
    // The node is gone: what is left on the lower node is ours and the default stack's.
    EXPECT_EQ(ReferencesOf(base.Top()), 2);
    // The table is no longer on the default stack, so a second removal finds nothing and reports
    // false.
    EXPECT_FALSE(PopDefaultProvider(&kSelfRemoving));
}

// Records every operation it is handed and answers from the globals below.
bool g_answer = true;
int32_t g_available = 0;  // bytes a read delivers at most
int32_t g_written = 0;    // bytes a write reports
// Noted while the call runs, because g_seen keeps just the pointer to the text and its contents
// may have changed by the time a check looks.
bool g_textEmptyOnArrival = false;
// Handed out by address for requests that carry no path, so a test can tell this very object from
// a copy.
FileInfo g_recordInfo;
const char* g_absolute = "";

bool Recording(FileStackNode*, FileOperation& op) {
    // Copied before the switch below writes any results. The checks therefore see the fields as
    // the caller filled them: a read of 10 is recorded with count 10 even when it delivers 9.
    g_seen.push_back(op);
    g_paths.push_back(op.path ? op.path : "");
    switch (op.opcode) {
        case kOpGetType:
            op.inlineInfo.type = kFileRegular;
            break;
        case kOpGetInfo:
            // Requests by stream get the shared info through the pointer, while requests by path
            // leave the pointer alone and rely on the inline size of 42. The two different sizes
            // let a test see which source the caller used.
            if (op.path == nullptr) op.info = &g_recordInfo;
            op.inlineInfo.size = 42;
            break;
        case kOpGetFreeSpace:
        case kOpGetRootLength:
            op.offset = 1234;
            break;
        case kOpGetWorkingDirectory:
            g_textEmptyOnArrival = op.text != nullptr && op.text[0] == '\0';
            break;
        case kOpMakeAbsolutePath:
            // The terminator needs a byte too, so a text as long as the capacity does not fit and
            // the length must be strictly smaller.
            if (std::strlen(g_absolute) >= static_cast<size_t>(op.textCapacity)) return false;
            std::strcpy(op.text, g_absolute);
            break;
        case kOpRead:
        case kOpReadAt:
            // Delivers the smaller of what was asked and what is there: 10 asked with 4 available
            // gives 4, and 10 with 10 gives 10.
            op.count = std::min(op.count, g_available);
            break;
        case kOpWriteAt:
            op.count = g_written;
            break;
        case kOpVolumeSupportsSparse:
            op.result = 1;
            break;
        default:
            break;
    }
    // The result fields are filled in even when this is false. That lets tests show that callers
    // drop them on failure, as when GetFreeSpace returns 0 although offset holds 1234.
    return g_answer;
}

constexpr FileStackOps RecordingTable() {
    FileStackOps ops{};
    // One function serves each slot and tells the operations apart by opcode. It does not pass
    // anything on, so the null provider beneath it is not reached through this table.
    for (FileEntry& entry : ops.entries) entry = &Recording;
    return ops;
}
const FileStackOps kRecording = RecordingTable();

class FileApiTest : public FileStackTest {
protected:
    void SetUp() override {
        // The base class must run first: it saves the default stack that the next line replaces.
        // Its TearDown, inherited here, puts that stack back.
        FileStackTest::SetUp();
        SetDefaultStack(StackOf({&FileStack_Null, &kRecording}));
        g_answer = true;
        g_available = 0;
        g_written = 0;
        g_recordInfo = FileInfo{};
        g_absolute = "";
    }

    // Returns the single recorded operation. If nothing arrived, the check fails and a static
    // blank operation is returned, so the caller's further checks do not read from an empty
    // vector. The reference is good until g_seen is next changed.
    const FileOperation& Only() {
        EXPECT_EQ(g_seen.size(), 1u);
        static const FileOperation none;
        return g_seen.empty() ? none : g_seen.back();
    }
};

bool EnumerateNothing(const EnumerateEntry&) {
    return true;
}

TEST_F(FileApiTest, EachOperationHandsTheProviderItsFields) {
    // A made-up address that is compared but not followed, since the recording provider does not
    // look inside the record.
    StreamRecord* record = reinterpret_cast<StreamRecord*>(0x1000);
    char text[kPathBufferSize] = "old";
    char data[8] = {};
    int context = 0;
    StreamRecord* opened = nullptr;
    struct Case {
        const char* name;
        std::function<void()> call;
        FileOpcode opcode;
        std::function<void(const FileOperation&)> check;
    };
    // Builds a check for operations that carry just a path. It runs after the call has returned
    // and reads through the recorded pointer, which works because the cases pass string literals.
    auto path = [](const char* expected) {
        return [expected](const FileOperation& op) { EXPECT_STREQ(op.path, expected); };
    };
    auto recordOnly = [record](const FileOperation& op) {
        EXPECT_EQ(op.record, record);
        EXPECT_EQ(op.path, nullptr);
    };
    const Case cases[] = {
        {"VolumeSupportsSparse", [] { VolumeSupportsSparse("v"); }, kOpVolumeSupportsSparse,
         path("v")},
        {"SetWorkingDirectory", [] { SetWorkingDirectory("w"); }, kOpSetWorkingDirectory,
         path("w")},
        {"Close", [&] { Close(record); }, kOpClose, recordOnly},
        {"GetWorkingDirectory", [&] { GetWorkingDirectory(text); }, kOpGetWorkingDirectory,
         [&](const FileOperation& op) {
             EXPECT_EQ(op.text, text);
             EXPECT_EQ(op.textCapacity, kPathBufferSize);
             // The buffer held "old" before the call, so an empty text on arrival means
             // GetWorkingDirectory cleared it first. A provider that fails without writing then
             // leaves no stale text behind.
             EXPECT_TRUE(g_textEmptyOnArrival);
         }},
        {"Enumerate", [&] { Enumerate("e", &context, &EnumerateNothing, 7); }, kOpEnumerate,
         [&](const FileOperation& op) {
             EXPECT_STREQ(op.path, "e");
             EXPECT_EQ(op.enumerateContext, &context);
             EXPECT_EQ(op.enumerateCallback, &EnumerateNothing);
             // Enumerate has no flag field of its own in the operation; its last argument travels
             // in openFlags.
             EXPECT_EQ(op.openFlags, 7u);
         }},
        {"GetType", [] { GetType("t"); }, kOpGetType, path("t")},
        {"Flush", [&] { Flush(record); }, kOpFlush, recordOnly},
        {"GetInfoByPath", [] { GetInfoByPath("i", nullptr); }, kOpGetInfo, path("i")},
        {"GetInfoByStream", [&] { GetInfoByStream(record, nullptr); }, kOpGetInfo, recordOnly},
        {"GetFreeSpace", [] { GetFreeSpace("f"); }, kOpGetFreeSpace, path("f")},
        {"GetRootLength", [] { GetRootLength("r"); }, kOpGetRootLength, path("r")},
        {"IsAbsolutePath", [] { IsAbsolutePath("a"); }, kOpIsAbsolutePath, path("a")},
        {"MakeAbsolutePath", [&] { MakeAbsolutePath("m", text, 100); }, kOpMakeAbsolutePath,
         [&](const FileOperation& op) {
             EXPECT_STREQ(op.path, "m");
             EXPECT_EQ(op.text, text);
             EXPECT_EQ(op.textCapacity, 100);
         }},
        {"CreateDirectory shared", [] { CreateDirectory("c", true); }, kOpCreateDirectory,
         [](const FileOperation& op) {
             // Both cases expect recursive to be 1, so parents are created whatever the second
             // argument is. That argument ends up in securityDescriptor.
             EXPECT_EQ(op.recursive, 1);
             EXPECT_EQ(op.securityDescriptor, 1);
         }},
        {"CreateDirectory", [] { CreateDirectory("c", false); }, kOpCreateDirectory,
         [](const FileOperation& op) {
             EXPECT_EQ(op.recursive, 1);
             EXPECT_EQ(op.securityDescriptor, 0);
         }},
        {"Move", [] { Move("from", "to"); }, kOpMove,
         [](const FileOperation& op) {
             EXPECT_STREQ(op.path, "from");
             EXPECT_STREQ(op.secondPath, "to");
         }},
        {"Open", [&] { Open("o", kOpenRead | kOpenExisting, &opened); }, kOpOpen,
         [](const FileOperation& op) {
             EXPECT_STREQ(op.path, "o");
             EXPECT_EQ(op.openFlags, kOpenRead | kOpenExisting);
             EXPECT_EQ(op.record, nullptr);
         }},
        {"Read", [&] { Read(5, record, data); }, kOpRead,
         [&](const FileOperation& op) {
             EXPECT_EQ(op.record, record);
             EXPECT_EQ(op.buffer, data);
             EXPECT_EQ(op.count, 5);
         }},
        {"ReadAt", [&] { ReadAt(5, record, data, 99); }, kOpReadAt,
         [](const FileOperation& op) { EXPECT_EQ(op.offset, 99); }},
        {"RemoveDirectory", [] { RemoveDirectory("d"); }, kOpRemoveDirectory,
         [](const FileOperation& op) { EXPECT_EQ(op.recursive, 0); }},
        {"SetSize", [&] { SetSize(record, 77); }, kOpSetSize,
         [](const FileOperation& op) {
             // The new size travels in offset, with origin 0, the same pair of fields that
             // SetPosition uses.
             EXPECT_EQ(op.offset, 77);
             EXPECT_EQ(op.origin, 0);
         }},
        {"SetModificationTime", [&] { SetModificationTime(record, 555); }, kOpSetInfo,
         [&](const FileOperation& op) {
             recordOnly(op);
             // The mask tells the provider which part of inlineInfo counts. Setting the time and
             // resetting the attributes share one opcode and differ in the mask, and in whether
             // they name a record or a path.
             EXPECT_EQ(op.setInfoMask, kSetInfoModificationTime);
             EXPECT_EQ(op.inlineInfo.modificationTime, 555);
         }},
        {"ResetAttributes", [] { ResetAttributes("p"); }, kOpSetInfo,
         [](const FileOperation& op) {
             EXPECT_STREQ(op.path, "p");
             EXPECT_EQ(op.setInfoMask, kSetInfoAttributes);
             EXPECT_EQ(op.inlineInfo.attributes, kAttributeNormal);
         }},
        {"SetPosition", [&] { SetPosition(record, 9, 2); }, kOpSetPosition,
         [](const FileOperation& op) {
             EXPECT_EQ(op.offset, 9);
             EXPECT_EQ(op.origin, 2);
         }},
        {"SetSparse", [&] { SetSparse(record, true); }, kOpSetSparse,
         [](const FileOperation& op) { EXPECT_EQ(op.zeroAll, 1); }},
        {"Delete", [] { Delete("x"); }, kOpDelete, path("x")},
        {"Write", [&] { Write(record, data, 6); }, kOpWrite,
         [&](const FileOperation& op) {
             EXPECT_EQ(op.buffer, data);
             EXPECT_EQ(op.count, 6);
             // An offset of -1 marks a write at the current position; WriteAt uses the same field
             // for a real offset.
             EXPECT_EQ(op.offset, -1);
         }},
        {"WriteAt", [&] { WriteAt(6, record, data, 8); }, kOpWriteAt,
         [](const FileOperation& op) {
             EXPECT_EQ(op.count, 6);
             EXPECT_EQ(op.offset, 8);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before each call, since Only expects exactly one operation and would otherwise
        // count those of earlier cases.
        Forget();
        c.call();
        const FileOperation& op = Only();
        EXPECT_EQ(op.opcode, c.opcode);
        c.check(op);
    }
}

TEST_F(FileApiTest, ReadsAreTrueOnlyForTheWholeCount) {
    char data[16];
    StreamRecord* record = reinterpret_cast<StreamRecord*>(0x1000);
    struct Case {
        int32_t available;
        bool answer;
        bool whole;  // Read and ReadAt of 10
    };
    for (const Case& c : {Case{4, true, false}, {10, true, true}, {10, false, false}}) {
        g_available = c.available;
        g_answer = c.answer;
        EXPECT_EQ(Read(10, record, data), c.whole) << c.available << c.answer;
        EXPECT_EQ(ReadAt(10, record, data, 3), c.whole) << c.available << c.answer;
        int32_t count = 10;
        // ReadAtEx accepts a short read and reports its length: with 4 of 10 available it is true
        // and count becomes 4, where Read and ReadAt are false. If the provider fails, count
        // becomes 0 although the operation itself says 10.
        EXPECT_EQ(ReadAtEx(&count, record, data, 3), c.answer);
        EXPECT_EQ(count, c.answer ? c.available : 0);
    }
    EXPECT_FALSE(ReadAtEx(nullptr, record, data, 0));
    EXPECT_EQ(GetFileErrorState()->lastError, kErrorInvalid);
}

TEST_F(FileApiTest, WritesReportTheProviderAndItsCount) {
    const char data[8] = "abcdefg";
    StreamRecord* record = reinterpret_cast<StreamRecord*>(0x1000);
    g_written = 3;  // a short write does not turn the result false
    EXPECT_TRUE(Write(record, data, 7));
    EXPECT_TRUE(WriteAt(7, record, data, 0));
    int32_t count = 7;
    EXPECT_TRUE(WriteAtEx(&count, record, data, 0));
    EXPECT_EQ(count, 3);

    // The provider still reports 3 bytes here, but a failed WriteAtEx does not copy that back.
    // This differs from ReadAtEx, which sets the count to 0 on failure.
    g_answer = false;
    count = 7;
    EXPECT_FALSE(WriteAtEx(&count, record, data, 0));
    EXPECT_EQ(count, 7);  // left alone on failure
    EXPECT_FALSE(Write(record, data, 7));
}

TEST_F(FileApiTest, InfoAndTypeResults) {
    StreamRecord* record = reinterpret_cast<StreamRecord*>(0x1000);
    g_recordInfo.size = 99;
    EXPECT_EQ(GetStreamInfo(record), &g_recordInfo);
    FileInfo info;
    EXPECT_TRUE(GetInfoByStream(record, &info));
    EXPECT_EQ(info.size, 99);
    EXPECT_TRUE(GetInfoByPath("p", &info));
    EXPECT_EQ(info.size, 42);
    EXPECT_EQ(GetFreeSpace("p"), 1234u);
    EXPECT_EQ(GetRootLength("p"), 1234u);
    EXPECT_TRUE(VolumeSupportsSparse("p"));
    EXPECT_TRUE(IsRegularFile("p"));
    EXPECT_FALSE(IsDirectory("p"));

    // A null path is missing without asking anybody.
    Forget();
    EXPECT_EQ(GetTypeOnStack(nullptr, CopyDefaultStack()), kFileMissing);
    EXPECT_TRUE(g_seen.empty());

    g_answer = false;
    // On failure the caller gets a blank info rather than null, so it can read fields without a
    // check. The 99 in g_recordInfo must not show through.
    const FileInfo* empty = GetStreamInfo(record);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty, GetStreamInfo(record));  // one static info
    EXPECT_EQ(empty->size, 0);
    EXPECT_EQ(empty->name, nullptr);
    EXPECT_EQ(GetFreeSpace("p"), 0u);
    EXPECT_EQ(GetRootLength("p"), 0u);
    EXPECT_EQ(GetType("p"), kFileMissing);
    EXPECT_FALSE(VolumeSupportsSparse("p"));
}

TEST_F(FileApiTest, GetAbsolutePathUsesThePlatformSeparator) {
    // The provider's answer mixes both separators, and the result is expected with forward slashes
    // throughout. The separators are therefore changed after the provider has answered, not just
    // in the argument.
    g_absolute = "/home\\user/a\\b";
    EXPECT_EQ(GetAbsolutePath("a\\b"), "/home/user/a/b");
    g_answer = false;
    EXPECT_EQ(GetAbsolutePath("a"), "");
}

TEST_F(FileApiTest, ReadWholeFileChecksTheSizeBeforeReading) {
    StreamRecord* record = reinterpret_cast<StreamRecord*>(0x1000);
    struct Case {
        int64_t size;
        int32_t error;  // expected last error; kErrorNone: left alone
    };
    // Sizes of zero and below fail without setting an error, while sizes over the limit set one.
    // The low 32 bits of 1 << 32 are all zero, so a size cut to 32 bits before the check would
    // pass for an empty file.
    for (const Case& c : {Case{0, kErrorNone},
                          {-1, kErrorNone},
                          {kMaxWholeFileSize + 1, kErrorUnsupported},
                          {int64_t{1} << 32, kErrorUnsupported}}) {
        ClearFileErrors();
        Forget();
        g_recordInfo.size = c.size;
        // Both outputs start with junk so that the checks prove they are reset even when the call
        // gives up early.
        void* buffer = reinterpret_cast<void*>(1);
        int64_t size = 5;
        EXPECT_FALSE(ReadWholeFile(record, &buffer, &size)) << c.size;
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(size, 0);
        EXPECT_EQ(GetFileErrorState()->lastError, c.error) << c.size;
        ASSERT_EQ(g_seen.size(), 1u) << c.size;  // the info only, no read
        EXPECT_EQ(g_seen[0].opcode, kOpGetInfo);
    }

    // A read that comes up short frees the block and fails.
    g_recordInfo.size = 10;
    g_available = 9;
    Forget();
    void* buffer = nullptr;
    int64_t size = 0;
    EXPECT_FALSE(ReadWholeFile(record, &buffer, &size));
    EXPECT_EQ(buffer, nullptr);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].opcode, kOpReadAt);
    EXPECT_EQ(g_seen[1].offset, 0);
    EXPECT_EQ(g_seen[1].count, 10);
}

TEST_F(FileApiTest, CreateParentDirectoryNeverCutsTheFolder) {
    g_answer = false;  // nothing exists and nothing can be created
    // Neither a bare name nor a null path has a folder part, so there is nothing to create and the
    // call succeeds without asking a provider.
    EXPECT_TRUE(CreateParentDirectory("bare-name.txt"));
    EXPECT_TRUE(CreateParentDirectory(nullptr));
    EXPECT_TRUE(g_seen.empty());

    // 259 bytes of folder with its separator fit the 260-byte buffer; one more does not.
    const std::string fits = std::string(258, 'f') + "/name";
    // The first folder needs 258 bytes, a separator and a terminator, which makes 260. This one
    // needs 261, so it must be refused whole: a shortened name would create a different folder.
    const std::string tooLong = std::string(259, 'f') + "/name";
    EXPECT_FALSE(CreateParentDirectory(fits.c_str()));
    ASSERT_EQ(g_seen.size(), 3u);  // type, creation, type again
    EXPECT_EQ(g_seen[1].opcode, kOpCreateDirectory);
    EXPECT_EQ(g_paths[1], std::string(258, 'f'));

    Forget();
    EXPECT_FALSE(CreateParentDirectory(tooLong.c_str()));
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(GetFileErrorState()->lastError, kErrorInvalid);
}

// A stand-in for the directory-aware part of a real provider: "have" exists, creation of
// anything else succeeds when g_answer says so, and after it the folder exists.
std::vector<std::string> g_folders;
const FileStackOps kFolders = MakeTable({
    {kOpGetType,
     [](FileStackNode*, FileOperation& op) {
         const bool known =
             std::find(g_folders.begin(), g_folders.end(), op.path) != g_folders.end();
         // A missing folder is still a successful answer, so the entry returns true either way and
         // the type carries the result.
         op.inlineInfo.type = known ? kFileDirectory : kFileMissing;
         return true;
     }},
    {kOpCreateDirectory,
     [](FileStackNode*, FileOperation& op) {
         // Type queries are not recorded here, just creations, so an empty g_seen means that no
         // creation was requested.
         g_seen.push_back(op);
         g_paths.push_back(op.path);
         if (g_answer) g_folders.push_back(op.path);
         return g_answer;
     }},
});

// Streaming's stand-in: claims every folder exists, as for files not yet downloaded.
const FileStackOps kStreaming = MakeTable({
    {kOpGetType,
     [](FileStackNode*, FileOperation& op) {
         op.inlineInfo.type = kFileDirectory;
         return true;
     }},
});

class StreamingTest : public FileStackTest {
protected:
    void SetUp() override {
        FileStackTest::SetUp();
        RegisterStreamingProvider(&kStreaming);
    }
    void TearDown() override {
        // The registration outlives the test unless it is undone, and later tests would then treat
        // this table as the streaming layer.
        RegisterStreamingProvider(nullptr);
        FileStackTest::TearDown();
    }
};

TEST_F(StreamingTest, CreateParentDirectoryAsksTheStackBelowStreaming) {
    g_folders = {"have"};
    // Streaming on top calls everything a directory. If CreateParentDirectory asked the whole
    // stack, it would take "new/sub" for present and never request its creation.
    SetDefaultStack(StackOf({&FileStack_Null, &kFolders, &kStreaming}));
    struct Case {
        const char* path;
        bool canCreate;
        bool result;
        const char* created;  // null: no creation asked
    };
    // Either slash ends the folder part, and a trailing one leaves the whole name before it as the
    // folder: "made/" asks for "made". Folders created by one case stay in g_folders for the next,
    // so the cases use different names.
    for (const Case& c : {Case{"have/file", false, true, nullptr},
                          {"have\\file", false, true, nullptr},
                          {"new/sub/file", true, true, "new/sub"},
                          {"made/", true, true, "made"},
                          {"/abs/file", false, false, "/abs"}}) {
        Forget();
        g_answer = c.canCreate;
        EXPECT_EQ(CreateParentDirectory(c.path), c.result) << c.path;
        if (c.created == nullptr) {
            EXPECT_TRUE(g_seen.empty()) << c.path;
            continue;
        }
        ASSERT_EQ(g_seen.size(), 1u) << c.path;
        EXPECT_EQ(g_paths[0], c.created);
        EXPECT_EQ(g_seen[0].recursive, 1);
        EXPECT_EQ(g_seen[0].securityDescriptor, 1);
    }
}

TEST_F(StreamingTest, FindsTheStreamingLayerByItsTable) {
    FileStack plain = StackOf({&FileStack_Null, &kLower});
    SetDefaultStack(plain);
    EXPECT_FALSE(FindStreamingLayer(plain));
    EXPECT_EQ(GetStackBelowStreaming().Top(), plain.Top());

    ASSERT_TRUE(PushDefaultProvider(&kStreaming));
    FileStack withStreaming = CopyDefaultStack();
    // The handle returned is the streaming node itself, not the one below it;
    // GetStackBelowStreaming takes the step down.
    EXPECT_EQ(FindStreamingLayer(withStreaming).Top(), withStreaming.Top());
    EXPECT_EQ(GetStackBelowStreaming().Top(), plain.Top());
    EXPECT_TRUE(PopDefaultProvider(&kStreaming));

    // Not registered: the same table is just another provider.
    RegisterStreamingProvider(nullptr);
    ASSERT_TRUE(PushDefaultProvider(&kStreaming));
    EXPECT_FALSE(FindStreamingLayer(CopyDefaultStack()));
    EXPECT_EQ(GetStackBelowStreaming().Top(), CopyDefaultStack().Top());

    // Streaming alone, with nothing below: the whole default stack.
    RegisterStreamingProvider(&kStreaming);
    FileStack alone = StackOf({&kStreaming});
    SetDefaultStack(alone);
    // With no node below streaming, the result falls back to the full stack instead of an empty
    // handle on which each operation would fail.
    EXPECT_EQ(GetStackBelowStreaming().Top(), alone.Top());
}

// Through the real provider, in a folder of its own under /tmp.
class PosixFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array,
        // and dir_ may be set only after the call.
        char pattern[] = "/tmp/file-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ClearFileErrors();
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed cleanup cannot end the test
        // run with an exception.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }
    // Writes through the C library, so the input of a test does not depend on the code being
    // tested. A failed ASSERT leaves just this helper; the calling test goes on.
    void WriteBytes(const std::string& name, const std::string& bytes) const {
        FILE* file = std::fopen(PathOf(name).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        ASSERT_EQ(std::fclose(file), 0);
    }

    std::string dir_;
};

TEST_F(PosixFileTest, TheFirstOperationInstallsThePosixProviderOnce) {
    Shutdown();
    // The counter is not reset by Shutdown, so tests compare it with its value at their own start.
    const int32_t installs = LazyInstallCount();
    EXPECT_EQ(CopyDefaultStack().Top()->table, &FileStack_Lazy);
    Shutdown();  // nothing was installed, so nothing is installed to shut it down
    EXPECT_EQ(LazyInstallCount(), installs);

    EXPECT_EQ(GetType(dir_.c_str()), kFileDirectory);
    FileStack stack = CopyDefaultStack();
    ASSERT_TRUE(stack);
    EXPECT_EQ(stack.Top()->table, &FileStack_Win32);
    ASSERT_NE(stack.Top()->next, nullptr);
    EXPECT_EQ(stack.Top()->next->table, &FileStack_Null);
    EXPECT_EQ(stack.Top()->next->next, nullptr);
    EXPECT_EQ(GetType(PathOf("missing").c_str()), kFileMissing);
    EXPECT_EQ(LazyInstallCount(), installs + 1);
}

TEST_F(PosixFileTest, ConcurrentFirstOperationsInstallTheStackOnce) {
    constexpr int kThreads = 16;
    for (int round = 0; round < 4; ++round) {
        Shutdown();
        const int32_t installs = LazyInstallCount();
        // Holds each thread until all 16 have arrived, so that their first operations run as close
        // together as possible. Without it an early thread could finish the installation before
        // the others begin.
        std::latch start(kThreads);
        std::vector<FileType> types(kThreads, kFileMissing);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The index is captured by value because the loop goes on changing it. Each thread
            // writes its own element, and the vector is read after the joins, so no lock is
            // needed.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                types[i] = GetType(dir_.c_str());
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(LazyInstallCount(), installs + 1) << round;
        EXPECT_EQ(std::count(types.begin(), types.end(), kFileDirectory), kThreads) << round;
        EXPECT_EQ(CopyDefaultStack().Top()->table, &FileStack_Posix);
    }
}

TEST_F(PosixFileTest, PushingOnALazyDefaultInstallsBelowTheNewProvider) {
    Shutdown();
    // The real provider is installed before the push. Otherwise the new node would sit on the lazy
    // table, and the check of the node below would find that one.
    ASSERT_TRUE(PushDefaultProvider(&kLower));
    FileStack stack = CopyDefaultStack();
    EXPECT_EQ(stack.Top()->table, &kLower);
    ASSERT_NE(stack.Top()->next, nullptr);
    EXPECT_EQ(stack.Top()->next->table, &FileStack_Posix);
    // Has to go before the last check, since kLower answers GetType itself and would call the
    // folder a regular file.
    EXPECT_TRUE(PopDefaultProvider(&kLower));
    EXPECT_EQ(GetType(dir_.c_str()), kFileDirectory);
}

TEST_F(PosixFileTest, StreamingOnTopIsSkippedByGetStackBelowStreaming) {
    RegisterStreamingProvider(&kStreaming);
    ASSERT_TRUE(PushDefaultProvider(&kStreaming));
    EXPECT_EQ(GetType(PathOf("missing").c_str()), kFileDirectory);  // streaming's answer
    FileStack below = GetStackBelowStreaming();
    EXPECT_EQ(below.Top()->table, &FileStack_Win32);
    EXPECT_EQ(GetTypeOnStack(PathOf("missing").c_str(), below), kFileMissing);
    EXPECT_TRUE(PopDefaultProvider(&kStreaming));
    RegisterStreamingProvider(nullptr);
}

TEST_F(PosixFileTest, ReadsOfMoreThanIsLeftAreFalse) {
    WriteBytes("four", "abcd");
    StreamRecord* record = nullptr;
    ASSERT_TRUE(Open(PathOf("four").c_str(), kOpenRead | kOpenExisting, &record));
    ASSERT_NE(record, nullptr);
    char buffer[10] = {};
    EXPECT_FALSE(Read(10, record, buffer));  // the provider succeeds with 4 bytes
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // The earlier read has consumed the four bytes, but ReadAt names its own offset, so the bytes
    // are there again. The result is still false because 4 is less than 10.
    EXPECT_FALSE(ReadAt(10, record, buffer, 0));
    int32_t count = 10;
    EXPECT_TRUE(ReadAtEx(&count, record, buffer, 0));
    EXPECT_EQ(count, 4);
    EXPECT_TRUE(ReadAt(2, record, buffer, 2));
    EXPECT_EQ(std::string(buffer, 2), "cd");
    EXPECT_TRUE(Close(record));
}

TEST_F(PosixFileTest, ReadWholeFile) {
    WriteBytes("empty", "");
    // The explicit length keeps the zero byte in the middle; without it the string would end after
    // the line break. Letters, line break, zero and x make 7 bytes.
    WriteBytes("small", std::string("line\n\0x", 7));
    StreamRecord* record = nullptr;
    void* buffer = nullptr;
    int64_t size = -1;

    ASSERT_TRUE(Open(PathOf("empty").c_str(), kOpenRead | kOpenExisting, &record));
    EXPECT_FALSE(ReadWholeFile(record, &buffer, &size));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_TRUE(Close(record));

    ASSERT_TRUE(Open(PathOf("small").c_str(), kOpenRead | kOpenExisting, &record));
    ASSERT_TRUE(ReadWholeFile(record, &buffer, &size));
    ASSERT_EQ(size, 7);
    EXPECT_EQ(std::string(static_cast<char*>(buffer), 8), std::string("line\n\0x\0", 8));
    // One byte more than the file: 7 bytes of content and a closing zero that is not counted in
    // size. The caller owns the block and gives it back with Memory::Free.
    EXPECT_EQ(Memory::BlockSize(buffer), 8);
    Memory::Free(buffer);
    EXPECT_TRUE(Close(record));
}

mode_t CurrentUmask() {
    // The mask can be read only by setting it, so a temporary value goes in and the old one is put
    // back at once. The mask belongs to the process, so other threads creating files in between
    // would see the temporary value.
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

TEST_F(PosixFileTest, CreateParentDirectoryMakesTheFolderChainOwnerWritable) {
    EXPECT_TRUE(CreateParentDirectory(PathOf("a/b\\file").c_str()));
    for (const char* folder : {"a", "a/b"}) {
        struct stat status {};
        ASSERT_EQ(stat(PathOf(folder).c_str(), &status), 0) << folder;
        EXPECT_TRUE(S_ISDIR(status.st_mode)) << folder;
        // The first mask strips the file type bits. The expected mode depends on the umask: 022
        // leaves 0755, 027 leaves 0750 and 077 leaves 0700.
        EXPECT_EQ(status.st_mode & 0777, 0755u & ~CurrentUmask()) << folder;
    }
    EXPECT_TRUE(CreateParentDirectory(PathOf("a/b/again").c_str()));

    // An ordinary file stands where the folder should be. It exists but is no directory, so the
    // call must fail rather than report the parent as present.
    WriteBytes("plain", "x");
    EXPECT_FALSE(CreateParentDirectory(PathOf("plain/file").c_str()));
}

TEST_F(PosixFileTest, CreateParentDirectoryRefusesAFolderThatDoesNotFit) {
    // The name alone is as long as the whole buffer, so with the temporary folder in front and a
    // terminator behind it cannot fit.
    const std::string longFolder(kPathBufferSize, 'x');
    EXPECT_FALSE(CreateParentDirectory(PathOf(longFolder + "/file").c_str()));
    EXPECT_EQ(GetFileErrorState()->lastError, kErrorInvalid);
    EXPECT_TRUE(std::filesystem::is_empty(dir_));  // not even a cut part of it
}

}  // namespace
}  // namespace Quillmar::File
