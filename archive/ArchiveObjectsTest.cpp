/*
 * Exercises archive handles, the slot table behind them, reference counts, teardown, the trace
 * file, the lock guard, the settings and the streaming queries. The archive cases follow one path:
 * Claim makes an object and puts it in a slot, GetArchivePtr turns a handle back into the object
 * and can add a reference, and ReleaseArchive gives references back until the last one tears the
 * archive down. Slots, hooks, settings and recorded errors outlive a single case, so a case has to
 * release what it claimed and put back what it set. Close hooks and streaming queries are plain
 * function pointers without a context argument, so their fakes report through the globals g_hook
 * and g_query.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveGlobals.h"
#include "archive/KvtArchive.h"
#include "archive/StreamedStorage.h"
#include "archive/ZFile.h"
#include "base/debug/Debug.h"
#include "base/file/FileError.h"
#include "base/system/System.h"
#include "base/using/Using.h"
#include "tests/support/TempFolder.h"

namespace {

using namespace Quillmar::Kelvat;

// Counts the archives open in the whole process, not just those of the running test. The array
// needs kArchiveSlotCount entries because the call is given no size and a full table fills that
// many.
int OpenCount() {
    ZFileArchiveHandle handles[kArchiveSlotCount];
    return ListOpenArchives(handles);
}

// A claimed archive, as the opens leave it: the handle holds one reference.
KvtArchive* Claim(uint32_t priority, const char* name = "test.kvt") {
    KvtArchive* archive = NewKvtArchive(priority);
    if (archive == nullptr) return nullptr;
    // At most sizeof name - 1 characters are copied, so a longer name is cut and the last byte of
    // the buffer stays as NewKvtArchive left it.
    std::strncpy(archive->name, name, sizeof archive->name - 1);
    if (!ClaimArchiveSlot(archive, GetArchiveGlobals())) {
        // Without a slot there is no handle and no reference to release, so ReleaseArchive would
        // refuse this object; it has to be deleted directly.
        DeleteUnclaimedArchive(archive);
        return nullptr;
    }
    return archive;
}

// Looks through the whole chain rather than at its head, so the text is found even when other
// errors were recorded around it. Entries from sources other than the archive code do not count,
// even with equal text.
bool ChainHasText(const char* text) {
    const Quillmar::File::FileErrorState* state = Quillmar::File::GetFileErrorState();
    for (auto* node = state->head; node != nullptr; node = node->next) {
        if (node->source == Quillmar::File::kSourceArchive && std::strcmp(node->raw, text) == 0) {
            return true;
        }
    }
    return false;
}

// Every test gives back every slot it took, so the process-wide table starts each test as the
// last one left it.
class ArchiveObjects : public ::testing::Test {
protected:
    void SetUp() override {
        // The table need not be empty here. TearDown compares with this count, so a test passes if
        // it leaves as many archives open as it found.
        openAtStart_ = OpenCount();
        // Both error records are cleared so that a check for an error, or for none, sees what this
        // test caused and not what an earlier one left.
        ZFileLastError = 0;
        Quillmar::File::ClearFileErrors();
    }
    void TearDown() override { EXPECT_EQ(OpenCount(), openAtStart_) << "a slot was left in use"; }

    int openAtStart_ = 0;
};

// The low word is the serial's lower 24 bits above 8 bits of slot; the high word is 16 bits of
// priority above the serial's next 16 bits. For serial 0xAB12345678, slot 0x10 and priority 2, the
// low word takes 0x345678 and 0x10 to give 0x34567810, and the high word takes 2 and 0xAB12 to
// give 0x0002AB12.
TEST(ArchiveHandle, EncodesPrioritySerialAndSlot) {
    struct Case {
        uint32_t priority;
        uint64_t serial;
        uint32_t slot;
        uint32_t low, high;
    };
    for (const Case& c : {Case{0, 1, 1, 0x00000101, 0x00000000},
                          {1, 0x123456, 0x7F, 0x1234567F, 0x00010000},
                          {0xFFFF, 0xFFFFFF, 0xFF, 0xFFFFFFFF, 0xFFFF0000},
                          {2, 0x1000000, 3, 0x00000003, 0x00020001},  // serial bit 24 moves up
                          {2, 0xAB12345678, 0x10, 0x34567810, 0x0002AB12}}) {
        const ZFileArchiveHandle handle = MakeArchiveHandle(c.priority, c.serial, c.slot);
        EXPECT_EQ(HandleLowWord(handle), c.low) << c.serial;
        EXPECT_EQ(HandleHighWord(handle), c.high) << c.serial;
        EXPECT_EQ(HandleSlotIndex(handle), c.slot);
    }
    // A priority of 0x10000 needs a 17th bit, which the handle has no room for. The result is 0,
    // the value that names no archive, rather than a handle with a truncated priority.
    EXPECT_EQ(MakeArchiveHandle(0x10000, 5, 5), 0u);
}

TEST(ArchiveHandle, OrdersByPriorityThenSerial) {
    // Serials on both sides of the 2^24 boundary, where the low word alone would order wrongly,
    // and slots that disagree with the serial order.
    struct Opened {
        uint32_t priority;
        uint64_t serial;
        uint32_t slot;
    };
    // With priority 1, serial 0xFFFFFF in slot 200 has the low word 0xFFFFFFC8, while the later
    // serial 0x1000000 in slot 2 has just 0x00000002. The later one still sorts higher because its
    // high word is 0x00010001 against 0x00010000.
    const std::vector<Opened> opens = {{1, 0xFFFFFF, 200}, {1, 0x1000000, 2}, {0, 7, 255},
                                       {2, 3, 1},          {1, 5, 9},         {2, 0x2000001, 0}};
    std::vector<Opened> byHandle = opens;
    std::sort(byHandle.begin(), byHandle.end(), [](const Opened& a, const Opened& b) {
        return MakeArchiveHandle(a.priority, a.serial, a.slot) <
               MakeArchiveHandle(b.priority, b.serial, b.slot);
    });
    std::vector<Opened> expected = opens;
    std::sort(expected.begin(), expected.end(), [](const Opened& a, const Opened& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.serial < b.serial;
    });
    // The serials in the list are all different, so comparing them alone is enough to identify the
    // entries.
    for (size_t i = 0; i < opens.size(); ++i) {
        EXPECT_EQ(byHandle[i].serial, expected[i].serial) << i;
    }
}

TEST_F(ArchiveObjects, ListsOpenArchivesHighestFirst) {
    KvtArchive* low = Claim(1);
    KvtArchive* high = Claim(3);
    KvtArchive* lowLater = Claim(1);
    KvtArchive* middle = Claim(2);
    ASSERT_TRUE(low && high && lowLater && middle);

    // Archives opened before this test may be listed too, so the loop keeps just the four claimed
    // here, in the order in which the list gives them.
    ZFileArchiveHandle handles[kArchiveSlotCount];
    const int count = ListOpenArchives(handles);
    std::vector<ZFileArchiveHandle> ours;
    for (int i = 0; i < count; ++i) {
        for (KvtArchive* a : {low, high, lowLater, middle}) {
            if (handles[i] == a->Handle()) ours.push_back(handles[i]);
        }
    }
    // Priorities 3, 2, 1, 1 come out in descending order. Between the two of priority 1, the one
    // claimed later has the larger serial and therefore comes first.
    EXPECT_EQ(ours, (std::vector<ZFileArchiveHandle>{high->Handle(), middle->Handle(),
                                                     lowLater->Handle(), low->Handle()}));
    EXPECT_TRUE(std::is_sorted(handles, handles + count, std::greater<>()));
    // A null array asks for the capacity instead: the answer is the slot count, however many
    // archives are open.
    EXPECT_EQ(ListOpenArchives(nullptr), kArchiveSlotCount);

    for (KvtArchive* a : {low, high, lowLater, middle}) EXPECT_TRUE(ReleaseArchive(a));
}

TEST_F(ArchiveObjects, FullTableRefusesAndAReusedSlotDoesNotReviveTheOldHandle) {
    std::vector<KvtArchive*> claimed;
    while (KvtArchive* archive = Claim(1)) claimed.push_back(archive);
    EXPECT_EQ(OpenCount(), kArchiveSlotCount);
    EXPECT_EQ(static_cast<int>(claimed.size()), kArchiveSlotCount - openAtStart_);

    // The 257th: no slot, nothing changed; the opens report it as out of handles.
    KvtArchive* refused = NewKvtArchive(1);
    ASSERT_NE(refused, nullptr);
    // A refused claim leaves the object intact and without a handle, so the same object can be
    // claimed again below once a slot is free.
    EXPECT_FALSE(ClaimArchiveSlot(refused, GetArchiveGlobals()));
    EXPECT_EQ(refused->Handle(), 0u);
    EXPECT_EQ(OpenCount(), kArchiveSlotCount);
    static_assert(static_cast<int32_t>(ZFILE_ERROR_OUT_OF_HANDLES) ==
                  Quillmar::File::kErrorOutOfArchiveHandles);

    // Closing one frees its slot, and the next open can only land there.
    KvtArchive* closed = claimed[claimed.size() / 2];
    // The handle has to be read before the release, because that release is the last one and ends
    // the archive.
    const ZFileArchiveHandle stale = closed->Handle();
    claimed.erase(claimed.begin() + static_cast<ptrdiff_t>(claimed.size() / 2));
    ASSERT_TRUE(ReleaseArchive(closed));
    ASSERT_TRUE(ClaimArchiveSlot(refused, GetArchiveGlobals()));
    claimed.push_back(refused);
    // The slot number is the same, but the new claim got a new serial. That difference alone keeps
    // the old handle from resolving to the archive that now sits in its slot.
    EXPECT_EQ(HandleSlotIndex(refused->Handle()), HandleSlotIndex(stale));
    EXPECT_NE(refused->Handle(), stale);

    // Resolving with and without a reference must fail alike. The errors are cleared in each round
    // so that the second cannot pass on what the first recorded.
    for (bool addReference : {false, true}) {
        ZFileLastError = 0;
        Quillmar::File::ClearFileErrors();
        EXPECT_EQ(GetArchivePtr(stale, addReference), nullptr);
        EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_INVALID_HANDLE);
        EXPECT_TRUE(ChainHasText("GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE"));
    }
    // Resolved without a reference, so nothing is owed for this call; the loop below releases each
    // archive exactly once.
    EXPECT_EQ(GetArchivePtr(refused->Handle(), false), refused);

    for (KvtArchive* archive : claimed) ASSERT_TRUE(ReleaseArchive(archive));
}

// Zero is an accepted way to say "no archive", in both the single-value and the two-word form.
// Unlike a handle that no longer resolves, it gives null without setting the last error or adding
// to the chain.
TEST_F(ArchiveObjects, HandleZeroIsNoArchiveAndNoError) {
    for (bool addReference : {false, true}) {
        EXPECT_EQ(GetArchivePtr(0, addReference), nullptr);
        EXPECT_EQ(GetArchivePtr(0, 0, addReference), nullptr);
    }
    EXPECT_EQ(ZFileLastError.load(), 0u);
    EXPECT_FALSE(Quillmar::File::ChainHasSource(Quillmar::File::kSourceArchive));
}

// References keep the object alive past its handle's own release; the last one tears it down.
TEST_F(ArchiveObjects, LastReferenceTearsDown) {
    KvtArchive* archive = Claim(4);
    ASSERT_NE(archive, nullptr);
    const ZFileArchiveHandle handle = archive->Handle();
    // The claim left one reference and these two calls add two, making three. The two releases
    // that follow bring the count to one, so the handle still resolves; the third brings it to
    // zero, and the handle stops resolving.
    ASSERT_EQ(GetArchivePtr(handle, true), archive);
    ASSERT_EQ(GetArchivePtr(handle, true), archive);
    EXPECT_TRUE(ReleaseArchive(archive));  // the handle's own
    EXPECT_TRUE(ReleaseArchive(archive));
    EXPECT_EQ(GetArchivePtr(handle, false), archive);
    EXPECT_TRUE(ReleaseArchive(archive));
    EXPECT_EQ(GetArchivePtr(handle, false), nullptr);
    EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_INVALID_HANDLE);
}

// An extra release must never tear a slot down that is not the archive's own any more.
TEST_F(ArchiveObjects, ReleaseWithoutAReferenceIsRefused) {
    KvtArchive* bystander = Claim(1, "bystander.kvt");
    ASSERT_NE(bystander, nullptr);

    // This object never gets a slot. It stands in turn for an archive without a handle, one whose
    // slot is free and one whose slot belongs to another archive.
    KvtArchive* unclaimed = NewKvtArchive(1);
    ASSERT_NE(unclaimed, nullptr);
    EXPECT_FALSE(ReleaseArchive(unclaimed));
    EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_INVALID_HANDLE);
    EXPECT_TRUE(ChainHasText("ReleaseArchive - ZFILE_ERROR_INVALID_HANDLE"));

    // An object that carries a handle whose slot is free: the release of an archive torn down.
    KvtArchive* released = Claim(1);
    ASSERT_NE(released, nullptr);
    // The handle words are copied while the archive still exists; after its release they can no
    // longer be read from it.
    unclaimed->handleLow = released->handleLow;
    unclaimed->handleHigh = released->handleHigh;
    ASSERT_TRUE(ReleaseArchive(released));
    // The first refusal set this same error code, so it is reset to make the next check prove that
    // the second refusal sets it again.
    ZFileLastError = 0;
    EXPECT_FALSE(ReleaseArchive(unclaimed));
    EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_INVALID_HANDLE);

    // Pointing it at a slot in use does not let it take the other archive's reference.
    unclaimed->handleLow = bystander->handleLow;
    unclaimed->handleHigh = bystander->handleHigh;
    // The handle matches an open slot, yet the release is refused because that slot holds a
    // different object. Matching the handle alone would take the bystander's one reference and
    // tear it down while it is still in use.
    EXPECT_FALSE(ReleaseArchive(unclaimed));
    EXPECT_EQ(GetArchivePtr(bystander->Handle(), false), bystander);
    EXPECT_EQ(GetArchiveGlobals().slots[HandleSlotIndex(bystander->Handle())].useCount.load(), 1);

    // Still allowed after all three refusals, since none of them deleted the object. Its copied
    // handle never made it the owner of a slot.
    DeleteUnclaimedArchive(unclaimed);
    EXPECT_TRUE(ReleaseArchive(bystander));
    EXPECT_FALSE(ReleaseArchive(nullptr));
}

// What the close hook saw, checked after the release returns. The flags start at the opposite of
// the expected values, so a hook that is never called makes the test fail.
struct HookRecord {
    ZFileArchiveHandle self = 0;
    ZFileArchiveHandle parent = 0;
    bool parentAlive = false;
    bool selfReachedHere = false;
    bool selfReleased = false;
    bool extraReleaseRefused = false;
    bool reachedFromOtherThread = true;
    bool insideTeardown = false;
};
HookRecord g_hook;

// Runs in the middle of the teardown, after the last reference has gone but before the parent is
// let go. It probes what the archive's own handle still allows at that point.
bool RecordingCloseHook(KvtArchive* archive) {
    g_hook.insideTeardown = InsideArchiveTeardown();
    g_hook.parentAlive = GetArchivePtr(g_hook.parent, false) != nullptr;
    // The tearing thread may still use the archive; another thread may not.
    KvtArchive* again = GetArchivePtr(g_hook.self, true);
    g_hook.selfReachedHere = again == archive;
    // Gives back the reference just taken, which must succeed without starting a second teardown.
    if (again != nullptr) g_hook.selfReleased = ReleaseArchive(again);
    // That reference is already returned, so this release has nothing behind it and must be
    // refused even on the thread doing the teardown.
    g_hook.extraReleaseRefused = !ReleaseArchive(archive);
    // The pointer is stored as a bool: true if the handle resolved. The join keeps the probe
    // within the teardown; without it the other thread could run after the hook returned and prove
    // nothing.
    std::thread other([] { g_hook.reachedFromOtherThread = GetArchivePtr(g_hook.self, true); });
    other.join();
    return true;
}

TEST_F(ArchiveObjects, ViewHoldsItsParentUntilItsOwnTeardown) {
    KvtArchive* parent = Claim(1, "parent.kvt");
    KvtArchive* view = Claim(2, "view");
    ASSERT_TRUE(parent && view);
    const ZFileArchiveHandle parentHandle = parent->Handle();
    ASSERT_EQ(GetArchivePtr(parentHandle, true), parent);  // the view's hold on its parent
    // The reference taken above now belongs to the view and is not released here. The view's
    // teardown gives it back through parentHandle.
    view->parentHandle = parentHandle;
    view->closeHook = &RecordingCloseHook;
    // Fills in the two handles and returns the flags to their defaults. This must come before the
    // view is released, because the hook reads both handles from here.
    g_hook = HookRecord{view->Handle(), parentHandle};

    // The parent had two references, its own and the view's, so this leaves one and the parent
    // stays open.
    EXPECT_TRUE(ReleaseArchive(parent));  // the parent's handle is closed
    EXPECT_EQ(GetArchivePtr(parentHandle, false), parent);

    EXPECT_TRUE(ReleaseArchive(view));
    EXPECT_TRUE(g_hook.insideTeardown);
    EXPECT_TRUE(g_hook.parentAlive);  // the hook runs before the parent is let go
    EXPECT_TRUE(g_hook.selfReachedHere);
    EXPECT_TRUE(g_hook.selfReleased);
    EXPECT_TRUE(g_hook.extraReleaseRefused);
    EXPECT_FALSE(g_hook.reachedFromOtherThread);
    EXPECT_FALSE(InsideArchiveTeardown());
    // Releasing the view dropped its hold too, which was the parent's last reference, so one
    // release ended both archives.
    EXPECT_EQ(GetArchivePtr(parentHandle, false), nullptr);
    EXPECT_EQ(GetArchivePtr(g_hook.self, false), nullptr);
}

bool FailingCloseHook(KvtArchive*) {
    return false;
}

// A false result from ReleaseArchive therefore has two meanings: the release was refused and
// nothing changed, or the archive is gone but a step of its teardown failed. Here it is the
// second, as the dead handles show, so the caller must not release again.
TEST_F(ArchiveObjects, FailedCloseHookOrParentFailsTheReleaseButStillTearsDown) {
    KvtArchive* hooked = Claim(1);
    ASSERT_NE(hooked, nullptr);
    hooked->closeHook = &FailingCloseHook;
    const ZFileArchiveHandle hookedHandle = hooked->Handle();
    EXPECT_FALSE(ReleaseArchive(hooked));
    EXPECT_EQ(GetArchivePtr(hookedHandle, false), nullptr);

    KvtArchive* orphan = Claim(1);
    ASSERT_NE(orphan, nullptr);
    orphan->parentHandle = MakeArchiveHandle(1, 0xFFFFFF, 77);  // names no open archive
    const ZFileArchiveHandle orphanHandle = orphan->Handle();
    EXPECT_FALSE(ReleaseArchive(orphan));
    EXPECT_EQ(GetArchivePtr(orphanHandle, false), nullptr);
}

// Returns the lines without their line ends. A file that cannot be opened gives an empty list,
// which the callers catch by checking the size or emptiness.
std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Offers up to 40 numbered frames but never writes past maxFrames, and returns how many it wrote.
// Offering more than the trace keeps makes its limit visible.
int FakeFrames(int, Quillmar::Debug::FrameText* frames, int maxFrames) {
    int n = 0;
    for (; n < maxFrames && n < 40; ++n) {
        std::snprintf(frames[n].text, sizeof frames[n].text, "frame %d", n);
    }
    return n;
}

TEST_F(ArchiveObjects, TeardownAppendsToTheTraceFile) {
    tests::TempFolder folder;
    const std::string trace = folder.Path() + "/trace.txt";
    ASSERT_TRUE(ZFileSetTraceFilePath(trace.c_str()));

    // No fake is installed yet, so this block holds real frames. Their text and number vary, and
    // the checks below ask just for 1 to 16 lines that are not empty.
    KvtArchive* first = Claim(1, "first.kvt");
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(ReleaseArchive(first));
    Quillmar::Debug::SetCaptureStackHook(&FakeFrames);
    KvtArchive* second = Claim(1, "second.kvt");
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(ReleaseArchive(second));
    Quillmar::Debug::SetCaptureStackHook(nullptr);
    ASSERT_TRUE(ZFileSetTraceFilePath(""));
    KvtArchive* untraced = Claim(1, "untraced.kvt");
    ASSERT_NE(untraced, nullptr);
    ASSERT_TRUE(ReleaseArchive(untraced));

    const std::vector<std::string> lines = ReadLines(trace);
    const std::string separator = "--------------------------";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Deleting archive 'first.kvt'");
    const auto firstEnd = std::find(lines.begin(), lines.end(), separator);
    ASSERT_NE(firstEnd, lines.end());
    // The header is at index 0 and the separator follows the last frame. With 3 frames the
    // separator is at index 4, and 4 - 0 - 1 gives 3.
    const auto frames = firstEnd - lines.begin() - 1;
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 16);
    for (auto line = lines.begin() + 1; line != firstEnd; ++line) EXPECT_FALSE(line->empty());

    // The second teardown appends: its line, at most 16 frames of the 40 offered, the separator.
    std::vector<std::string> expected = {"Deleting archive 'second.kvt'"};
    for (int i = 0; i < 16; ++i) expected.push_back("frame " + std::to_string(i));
    expected.push_back(separator);
    // Comparing up to the end of the file also shows that the third archive, torn down after the
    // path was changed, added nothing to it.
    EXPECT_EQ(std::vector<std::string>(firstEnd + 1, lines.end()), expected);
}

// Teardowns on several threads at once must not mix their lines in the file.
TEST_F(ArchiveObjects, TraceBlocksOfConcurrentTeardownsStayWhole) {
    tests::TempFolder folder;
    const std::string trace = folder.Path() + "/trace.txt";
    ASSERT_TRUE(ZFileSetTraceFilePath(trace.c_str()));
    Quillmar::Debug::SetCaptureStackHook(&FakeFrames);
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string name = "thread" + std::to_string(t) + ".kvt";
            for (int i = 0; i < kEach; ++i) {
                KvtArchive* archive = Claim(1, name.c_str());
                // The result is not checked here. A claim or teardown that fails leaves its block
                // out, and the line count below then comes up short.
                if (archive != nullptr) ReleaseArchive(archive);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    Quillmar::Debug::SetCaptureStackHook(nullptr);
    ASSERT_TRUE(ZFileSetTraceFilePath(""));

    const std::vector<std::string> lines = ReadLines(trace);
    // With the fake frames a block has a fixed length: one header, 16 frames and one separator
    // make 18 lines. 4 threads with 25 teardowns each give 100 blocks, or 1800 lines.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach * 18));
    for (size_t block = 0; block < lines.size(); block += 18) {
        // Searching backwards from position 0 can match just at the start, so this is a prefix
        // check. The thread number after the prefix is left open because the order of the blocks
        // is not fixed.
        EXPECT_EQ(lines[block].rfind("Deleting archive 'thread", 0), 0u) << block;
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(lines[block + 1 + i], "frame " + std::to_string(i)) << block;
        }
        EXPECT_EQ(lines[block + 17], "--------------------------") << block;
    }
}

TEST_F(ArchiveObjects, LockGuardHoldsTheArchiveAndKeepsItsLockedStateWhenRepointed) {
    KvtArchive* a = Claim(1, "a.kvt");
    KvtArchive* b = Claim(1, "b.kvt");
    ASSERT_TRUE(a && b);
    const ZFileArchiveHandle aHandle = a->Handle();
    // Tries the lock from a second thread, so the answer does not depend on what the lock allows
    // its present holder. If the attempt succeeds, the lock is given back at once and the archive
    // is left as it was.
    auto lockedElsewhere = [](KvtArchive* archive) {
        bool entered = false;
        std::thread other([&] {
            entered = archive->lock.TryEnter();
            if (entered) archive->lock.Leave();
        });
        other.join();
        return !entered;
    };
    {
        ArchiveLockGuard guard(aHandle, true);
        ASSERT_EQ(guard.Archive(), a);
        EXPECT_TRUE(lockedElsewhere(a));
        EXPECT_TRUE(ReleaseArchive(a));  // a's handle closes; the guard still holds a
        EXPECT_EQ(GetArchivePtr(aHandle, false), a);

        // The guard takes and locks b and drops its reference to a. As a's own handle is already
        // closed, that was the last one and a is torn down here.
        EXPECT_TRUE(guard.Repoint(b->Handle()));
        EXPECT_EQ(guard.Archive(), b);
        EXPECT_TRUE(lockedElsewhere(b));
        EXPECT_EQ(GetArchivePtr(aHandle, false), nullptr);  // a's last reference went

        // Repointing to a dead handle does not keep the old archive: the guard ends up empty and b
        // is unlocked. It can still be used again, as the next successful Repoint shows.
        EXPECT_FALSE(guard.Repoint(aHandle));
        EXPECT_FALSE(guard);
        EXPECT_FALSE(lockedElsewhere(b));
        EXPECT_TRUE(guard.Repoint(b->Handle()));
    }
    EXPECT_FALSE(lockedElsewhere(b));
    {
        // With false the guard holds a reference but leaves the lock alone, so other threads can
        // still enter it.
        ArchiveLockGuard unlocked(b->Handle(), false);
        EXPECT_EQ(unlocked.Archive(), b);
        EXPECT_FALSE(lockedElsewhere(b));
    }
    // The reference from the claim is the one left, since both guards returned theirs at the end
    // of their blocks.
    EXPECT_TRUE(ReleaseArchive(b));
}

TEST_F(ArchiveObjects, SettingsStartAtTheirDefaultsAndRefusePathsThatDoNotFit) {
    char folder[kSettingsPathSize];
    ASSERT_TRUE(Quillmar::System::GetExecutableFolder(sizeof folder, folder));
    // These checks want the starting values, so tests that change the trace path or base directory
    // have to set them back.
    const ZFileSettingsPathsCopy start = ZFileSettingsPaths();
    EXPECT_STREQ(start.baseDirectory, folder);
    EXPECT_STREQ(start.traceFilePath, "");
    ZFileSettings& settings = ZFileGetSettings();
    EXPECT_EQ(settings.skipAttributes.load(), 0);
    EXPECT_EQ(settings.streamingActive.load(), 0);
    EXPECT_EQ(settings.repairDisabled.load(), 0);

    // 259 characters is the longest path accepted and 260 the shortest refused. The letters differ
    // so that the stored path shows which call took effect: after the refusal it is still the one
    // made of 'a'.
    const std::string fits(259, 'a');
    const std::string tooLong(260, 'b');
    EXPECT_TRUE(ZFileSetBaseDirectory(fits.c_str()));
    EXPECT_FALSE(ZFileSetBaseDirectory(tooLong.c_str()));
    EXPECT_EQ(ZFileLastError.load(), ZFILE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ZFileSettingsPaths().baseDirectory, fits);
    EXPECT_TRUE(ZFileSetBaseDirectory(folder));
    EXPECT_EQ(&ZFileSettingsLock(), &GetArchiveGlobals().settingsLock);
}

// The -1 defaults cannot be mistaken for a query at offset 0 or of size 0.
struct RecordedQuery {
    Quillmar::File::StreamRecord* record = nullptr;
    int64_t offset = -1;
    int64_t size = -1;
};
RecordedQuery g_query;

// This fake and the two below answer the opposite of what the calls give when nothing is
// registered, so the result alone tells whether a fake was asked.
bool FakeStreamed(Quillmar::File::StreamRecord* record) {
    g_query.record = record;
    return true;
}
bool FakeLocal(Quillmar::File::StreamRecord* record, int64_t offset, int64_t size) {
    g_query = {record, offset, size};
    return false;
}
bool FakeMark(Quillmar::File::StreamRecord* record, int64_t offset, int64_t size) {
    g_query = {record, offset, size};
    return true;
}

TEST(StreamedStorage, LocalUntilStreamingRegistersAndAfterItLeaves) {
    Quillmar::File::StreamRecord record{};
    // With nothing registered no file counts as streamed, a range is reported as local, and
    // marking one as remote is refused.
    EXPECT_FALSE(IsStreamedFile(&record));
    EXPECT_TRUE(IsStreamedRangeLocal(&record, 0, 4096));
    EXPECT_FALSE(MarkStreamedRangeRemote(&record, 0, 4096));

    // Registered by address, so the table must live as long as it is registered; static storage
    // takes care of that.
    static const StreamedStorageQueries fake = {&FakeStreamed, &FakeLocal, &FakeMark};
    RegisterStreamedStorageQueries(&fake);
    EXPECT_TRUE(IsStreamedFile(&record));
    // An offset of 2^40 does not fit in 32 bits, so it arrives unchanged only if the whole path
    // carries 64 bits.
    EXPECT_FALSE(IsStreamedRangeLocal(&record, 1LL << 40, 16384));
    EXPECT_EQ(g_query.record, &record);
    EXPECT_EQ(g_query.offset, 1LL << 40);
    EXPECT_EQ(g_query.size, 16384);
    EXPECT_TRUE(MarkStreamedRangeRemote(&record, 512, 7));
    EXPECT_EQ(g_query.offset, 512);
    // A file without a record is never streamed, whoever answers.
    g_query = {};
    // A null record gets the same answers as when nothing is registered, and these differ from
    // what the three fakes would return.
    EXPECT_FALSE(IsStreamedFile(nullptr));
    EXPECT_TRUE(IsStreamedRangeLocal(nullptr, 0, 1));
    EXPECT_FALSE(MarkStreamedRangeRemote(nullptr, 0, 1));
    EXPECT_EQ(g_query.record, nullptr);

    // Takes the fakes out again, so that later callers in the process do not get their answers.
    RegisterStreamedStorageQueries(nullptr);
    EXPECT_FALSE(IsStreamedFile(&record));
    EXPECT_TRUE(IsStreamedRangeLocal(&record, 0, 4096));
}

TEST(ArchiveModule, IsRegisteredWithItsDependencies) {
    const Quillmar::Using::Registry& registry = Quillmar::Using::ProcessRegistry();
    const Quillmar::Using::ModuleEntry* module = registry.Find("Quillmar::Kelvat");
    ASSERT_NE(module, nullptr);
    EXPECT_GE(module->useCount, 1);
    // The exact count and the search for four names work together: the loop shows that these four
    // are listed, and the count shows that there is no fifth.
    EXPECT_EQ(module->dependencyCount, 4);
    for (const char* used : {"Quillmar::Memory", "Quillmar::File", "Quillmar::ThreadLocalStorage",
                             "System_Kelvat::IOStackManager"}) {
        const Quillmar::Using::ModuleEntry* entry = registry.Find(used);
        ASSERT_NE(entry, nullptr) << used;
        bool listed = false;
        for (auto* node = module->dependencies; node != nullptr; node = node->next) {
            // Dependency nodes refer to a module by its registry index and not by name, so the
            // name is first looked up to get the index to compare.
            listed = listed || node->module == entry->index;
        }
        EXPECT_TRUE(listed) << used;
    }
}

// Claims, resolutions of one's own and of other threads' handles (which may be closed or reused
// meanwhile) and releases from 8 threads: a resolution gives the archive of the handle asked
// for or nothing, and every slot is free at the end.
TEST_F(ArchiveObjects, ThreadsClaimResolveAndReleaseTogether) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<ZFileArchiveHandle> published[kThreads];
    // Set before the threads start. Zero resolves to nothing, so a thread that reads an entry
    // before its owner has published simply skips the resolution.
    for (auto& handle : published) handle = 0;
    std::atomic<int> wrongArchive{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Fixed seeds make each thread's sequence repeatable. The + 1 matters because this
            // generator turns a seed of 0 into 1, which would give threads 0 and 1 the same
            // sequence.
            std::minstd_rand random(static_cast<unsigned>(t) + 1);
            for (int round = 0; round < kRounds; ++round) {
                KvtArchive* own = Claim(random() % 3);
                if (own == nullptr) {
                    ++failures;
                    continue;
                }
                const ZFileArchiveHandle handle = own->Handle();
                published[t] = handle;
                if (GetArchivePtr(handle, true) != own) ++wrongArchive;
                const ZFileArchiveHandle theirs = published[random() % kThreads].load();
                if (KvtArchive* other = GetArchivePtr(theirs, true)) {
                    // The reference just taken keeps the archive open while its handle is read. If
                    // the owner releases in the meantime, the ReleaseArchive below may be the last
                    // one and do the teardown on this thread.
                    if (other->Handle() != theirs) ++wrongArchive;
                    if (!ReleaseArchive(other)) ++failures;
                }
                ZFileArchiveHandle list[kArchiveSlotCount];
                // The result is not used; the call is here to walk the table while other threads
                // claim and release slots.
                ListOpenArchives(list);
                // Two releases match the two references, one from Claim and one from resolving the
                // handle. Another thread may still hold a third for a moment, so the second call
                // here need not be the one that tears the archive down.
                if (!ReleaseArchive(own)) ++failures;
                if (!ReleaseArchive(own)) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrongArchive.load(), 0);
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
