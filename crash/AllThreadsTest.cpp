/*
 * Checks CaptureAllThreadStacks against threads whose ids and position are known: which threads
 * are recorded, how the capacity and the thread limit bound the result, and that the threads run
 * on afterwards. WaitingThreads supplies threads blocked in a named routine; a test captures them,
 * releases them and reads how many went on to finish. The fixture raises the answer timeout for
 * the length of a test and puts the old value back. The last test turns to a separate paused
 * process and compares the frames it prints for itself with those parsed from the text of gdb and
 * eu-stack.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash/CrashTestSupport.h"
#include "crash/DbgHelp.h"
#include "crash/SafeMemory.h"
#include "crash/StackWalk.h"

namespace Quillmar::Debug {
namespace {

using namespace Quillmar::Debug::testing;

// Generous: the threads answer in microseconds, but a busy machine may not run them for a while.
constexpr uint32_t kPatientAnswerMs = 20000;

// Threads that wait until released, and count how many ran on afterwards.
class WaitingThreads {
public:
    // Returns once all ids are listed. A thread lists its id while holding the mutex and gives the
    // mutex up only inside the wait, so by then every thread is within ParkedThreadRoutine, which
    // the frame checks rely on.
    explicit WaitingThreads(int count, bool blockParkSignal = false) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, blockParkSignal] { Run(blockParkSignal); });
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return static_cast<int>(ids_.size()) == count; });
    }
    // Covers a test that an ASSERT ends early: destroying a std::thread that is still joinable
    // would terminate the program.
    ~WaitingThreads() { Release(); }

    // May be called twice, as happens when a test calls it and the destructor follows: joined
    // threads are no longer joinable and are skipped.
    void Release() {
        {
            // The lock must be gone before the joins, because each thread needs the mutex to come
            // back from its wait.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

    // Each id maps to a count of 0, which a test can raise as it meets the thread in a capture.
    std::map<uint32_t, int> Ids() {
        std::lock_guard lock(mutex_);
        std::map<uint32_t, int> ids;
        for (uint32_t id : ids_) ids[id] = 0;
        return ids;
    }
    // Final only after Release, whose joins wait for the last increment.
    int RanOn() const { return ranOn_.load(); }

private:
    __attribute__((noinline)) void Run(bool blockParkSignal) {
        if (blockParkSignal) {
            sigset_t all;
            // Done before the id is listed, so the signals are already blocked when the
            // constructor returns and a capture can start.
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
        }
        std::unique_lock lock(mutex_);
        ids_.push_back(CurrentKernelThreadId());
        changed_.notify_all();
        ParkedThreadRoutine(lock);
        ++ranOn_;
    }
    // Kept out of line so that it has a frame and a symbol of its own, which
    // HoldsAtMost128OthersAndResumesAll looks for by name.
    __attribute__((noinline)) void ParkedThreadRoutine(std::unique_lock<std::mutex>& lock) {
        changed_.wait(lock, [&] { return released_; });
        // Leaves something to do after the wait, so the wait cannot become a tail call that drops
        // this frame from the stack.
        asm volatile("" ::: "memory");
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint32_t> ids_;
    bool released_ = false;
    std::atomic<int> ranOn_{0};
    std::vector<std::thread> threads_;
};

class AllThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ProbeThreadStartAddresses();
        saved_ = ThreadAnswerTimeout();
        SetThreadAnswerTimeout(kPatientAnswerMs);
    }
    void TearDown() override { SetThreadAnswerTimeout(saved_); }
    uint32_t saved_ = 0;
};

TEST_F(AllThreadsTest, HoldsAtMost128OthersAndResumesAll) {
    // Both the 130 threads and the 200 records exceed the limit, so the limit alone decides the
    // count: the caller's record comes first, then kMaxParkedThreads others.
    WaitingThreads waiting(130);
    std::map<uint32_t, int> ours = waiting.Ids();
    std::vector<ThreadStack> stacks(200);
    const int filled = CaptureAllThreadStacks(stacks.data(), static_cast<int>(stacks.size()));
    ASSERT_EQ(filled, 1 + kMaxParkedThreads);
    EXPECT_EQ(stacks[0].threadId, CurrentKernelThreadId());
    int oursCaptured = 0;
    for (int i = 1; i < filled; ++i) {
        const ThreadStack& stack = stacks[i];
        EXPECT_NE(stack.threadId, CurrentKernelThreadId());
        // Threads the test did not start, such as a sanitizer's background thread, have no known
        // frames to check.
        if (ours.count(stack.threadId) == 0) continue;
        ++oursCaptured;
        // The counts start at 0, so a second record of the same thread gives 2 and fails.
        EXPECT_EQ(++ours[stack.threadId], 1) << "captured twice: " << stack.threadId;
        // stackLimit is the low end of the stack and may equal the stack pointer; stackBase is the
        // high end and must lie above it.
        EXPECT_LE(stack.stackLimit, stack.frames[0].stackPointer);
        EXPECT_GT(stack.stackBase, stack.frames[0].stackPointer);
        // The innermost frames belong to the condition variable's wait, so the routine is looked
        // for in all frames.
        bool inRoutine = false;
        for (int f = 0; f < stack.frameCount; ++f) {
            inRoutine |= SymbolAt(stack.frames[f].programCounter).find("ParkedThreadRoutine") !=
                         std::string::npos;
        }
        EXPECT_TRUE(inRoutine) << "thread " << stack.threadId << " frames " << stack.frameCount;
    }
    EXPECT_GE(oursCaptured, kMaxParkedThreads - 2);  // the test program may have a thread or two
    waiting.Release();
    EXPECT_EQ(waiting.RanOn(), 130);
}

TEST_F(AllThreadsTest, CapacityLimitsTheRecords) {
    WaitingThreads waiting(6);
    // The caller and six waiting threads make seven, so each capacity is filled completely. The
    // caller counts towards it: a capacity of 1 yields the caller alone.
    for (int capacity : {1, 2, 5}) {
        std::vector<ThreadStack> stacks(capacity);
        EXPECT_EQ(CaptureAllThreadStacks(stacks.data(), capacity), capacity);
        EXPECT_EQ(stacks[0].threadId, CurrentKernelThreadId());
    }
    EXPECT_EQ(CaptureAllThreadStacks(nullptr, 4), 0);
    waiting.Release();
    EXPECT_EQ(waiting.RanOn(), 6);
}

TEST_F(AllThreadsTest, AThreadThatDoesNotAnswerIsLeftOutAndRunsOn) {
    WaitingThreads deaf(1, true);
    WaitingThreads hearing(2);
    const uint32_t deafId = deaf.Ids().begin()->first;
    // Shortened only now that both groups are waiting. The deaf thread uses up the whole timeout,
    // which would be 20 seconds with the fixture's value.
    SetThreadAnswerTimeout(50);
    std::vector<ThreadStack> stacks(16);
    const int filled = CaptureAllThreadStacks(stacks.data(), 16);
    SetThreadAnswerTimeout(kPatientAnswerMs);
    int hearingCaptured = 0;
    const auto hearingIds = hearing.Ids();
    for (int i = 0; i < filled; ++i) {
        EXPECT_NE(stacks[i].threadId, deafId);
        hearingCaptured += static_cast<int>(hearingIds.count(stacks[i].threadId));
    }
    // The hearing threads had 50 ms, which a busy machine may not give them; the deaf one never
    // answers, and its pending signal must not hold it once it unblocks.
    EXPECT_LE(hearingCaptured, 2);
    deaf.Release();
    hearing.Release();
    EXPECT_EQ(deaf.RanOn(), 1);
    EXPECT_EQ(hearing.RanOn(), 2);
}

TEST_F(AllThreadsTest, ConcurrentCapturesTakeTurns) {
    WaitingThreads waiting(4);
    std::atomic<int> total{0};
    std::vector<std::thread> capturers;
    for (int i = 0; i < 3; ++i) {
        capturers.emplace_back([&] {
            std::vector<ThreadStack> stacks(32);
            // Adds one for each capture that returned any records, not the number of records. A
            // capture that finds another under way must therefore wait and then succeed, not
            // return 0.
            total += CaptureAllThreadStacks(stacks.data(), 32) > 0 ? 1 : 0;
        });
    }
    for (std::thread& thread : capturers) thread.join();
    EXPECT_EQ(total.load(), 3);
    waiting.Release();
    EXPECT_EQ(waiting.RanOn(), 4);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
std::atomic<int> allocationsWhileParked{0};
void CountWhileParked(const volatile void*, size_t) {
    // Counts only while threads are held, so the allocations of the test's own vectors and threads
    // do not matter.
    if (IsHoldingThreadsParked()) ++allocationsWhileParked;
}
void CountFreeWhileParked(const volatile void*) {
    if (IsHoldingThreadsParked()) ++allocationsWhileParked;
}

TEST_F(AllThreadsTest, NothingIsAllocatedWhileThreadsAreParked) {
    // Static because the sanitizer interface has no call to remove hooks: a repeated run of the
    // test in one process keeps using the first installation.
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(&CountWhileParked, &CountFreeWhileParked) != 0;
    ASSERT_TRUE(installed);
    WaitingThreads waiting(16);
    std::vector<ThreadStack> stacks(32);
    allocationsWhileParked = 0;
    // The caller plus the sixteen waiting threads.
    EXPECT_EQ(CaptureAllThreadStacks(stacks.data(), 32), 17);
    EXPECT_EQ(allocationsWhileParked.load(), 0);
    waiting.Release();
}
#endif

// A thread's program counters as a debugger shows them.
struct DebuggerStack {
    uint64_t first = 0;  // 0 where gdb shows frame #0 without its pc (at the start of a line)
    std::vector<uint64_t> callers;  // frames #1 and up; gdb's inlined frames have no pc
};

// From gdb's "thread apply all bt" ("Thread 2 (... (LWP 123) ...):", "#1  0x... in f (...)") or
// eu-stack's ("TID 123:", "#1  0x... f").
std::map<uint32_t, DebuggerStack> DebuggerFrames(const std::string& text) {
    std::map<uint32_t, DebuggerStack> frames;
    std::istringstream lines(text);
    std::string line;
    // The thread that the following frame lines belong to; 0 means none, and frame lines are then
    // skipped.
    uint32_t current = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("Thread ", 0) == 0 || line.rfind("TID ", 0) == 0) {
            const size_t lwp = line.find("(LWP ");
            // "TID 123:" is read from offset 4 and "(LWP 123)" from just behind "(LWP "; stoul
            // stops at the first character that is no digit, so both give 123. A "Thread" line
            // without an LWP gives 0, which keeps its frames from being added to the thread before
            // it.
            current = line[0] == 'T' && line[1] == 'I' ? std::stoul(line.substr(4))
                      : lwp == std::string::npos       ? 0
                                                       : std::stoul(line.substr(lwp + 5));
            continue;
        }
        if (current == 0 || line.rfind("#", 0) != 0) continue;
        // The blank before 0x matters: in a frame shown without a pc, an argument such as p=0x10
        // is not mistaken for one.
        const size_t address = line.find(" 0x");
        if (address == std::string::npos) continue;
        const uint64_t pc = std::stoull(line.substr(address + 1), nullptr, 16);
        if (line.rfind("#0 ", 0) == 0) {
            frames[current].first = pc;
        } else {
            frames[current].callers.push_back(pc);
        }
    }
    return frames;
}

// True when every element of part appears in whole in the same order.
bool IsSubsequence(const std::vector<uint64_t>& part, const std::vector<uint64_t>& whole) {
    // For part {2, 5} and whole {1, 2, 3, 5}, the 2 is found at index 1 and the 5 at index 3:
    // true. For part {5, 2} the search for 2 starts behind the 5 and runs off the end: false.
    size_t at = 0;
    for (uint64_t value : part) {
        while (at < whole.size() && whole[at] != value) ++at;
        if (at == whole.size()) return false;
        // Steps past the match, so a pc that occurs twice in part, as in recursion, must occur
        // twice in whole.
        ++at;
    }
    return true;
}

// The debugger's frame line of the pc names a thread-start routine of the C library or the
// sanitizer.
bool IsStartFrame(const std::string& frames, uint64_t pc) {
    char hex[32];
    // Padded to sixteen digits, as the frame lines being searched must show it: 0x401136 becomes
    // "0x0000000000401136 ". The closing blank puts the name directly behind the match.
    std::snprintf(hex, sizeof hex, "0x%016llx ", static_cast<unsigned long long>(pc));
    const size_t at = frames.find(hex);
    if (at == std::string::npos) return false;
    const std::string name = frames.substr(at + std::strlen(hex), 40);
    for (const char* start : {"start_thread", "asan_thread_start", "__tsan_thread_start_func"}) {
        if (name.find(start) != std::string::npos) return true;
    }
    return false;
}

TEST_F(AllThreadsTest, FramesOfAPausedHelperMatchTheDebuggers) {
    HelperProcess helper({CRASH_THREADS_HELPER, "4"});
    ASSERT_GT(helper.Pid(), 0);
    const std::vector<std::string> lines = helper.ReadUntil("ready", std::chrono::seconds(120));
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), "ready");
    std::vector<uint32_t> workers;
    std::map<uint32_t, std::vector<uint64_t>> ours;
    // "worker 123" names a thread to compare; "thread 123 <pc> <pc> ..." lists its frames in
    // hexadecimal, innermost first. Threads that are no workers may be listed too, since only
    // workers are looked up below.
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        std::string kind;
        uint32_t id = 0;
        fields >> kind >> id;
        if (kind == "worker") workers.push_back(id);
        std::string pc;
        while (kind == "thread" && fields >> pc) ours[id].push_back(std::stoull(pc, nullptr, 16));
    }
    ASSERT_EQ(workers.size(), 4u);
    const std::string pid = std::to_string(helper.Pid());
    const std::string gdb =
        RunCommand("gdb -nx -batch -p " + pid + " -ex 'thread apply all bt' 2>&1");
    if (gdb.find("ptrace: Operation not permitted") != std::string::npos) {
        GTEST_SKIP() << "debuggers may not attach on this machine: " << gdb.substr(0, 200);
    }
    const std::string euStack = RunCommand("eu-stack -p " + pid + " 2>&1");
    const auto byGdb = DebuggerFrames(gdb);
    const auto byEuStack = DebuggerFrames(euStack);
    for (uint32_t worker : workers) {
        const std::vector<uint64_t>& mine = ours[worker];
        ASSERT_GE(mine.size(), 4u) << worker;  // the wait, BlockInWait, WorkerMiddle, WorkerRoutine
        // The innermost pc is left out because it may differ slightly from the debugger's; the
        // callers must match exactly.
        const std::vector<uint64_t> callers(mine.begin() + 1, mine.end());
        ASSERT_EQ(byEuStack.count(worker), 1u) << euStack;
        // The subtraction below is unsigned: a pc of ours up to two bytes lower passes, while one
        // that is higher wraps to a huge value and fails.
        const DebuggerStack& reference = byEuStack.at(worker);
        // The parked thread's pc sits on the system call it restarts, one instruction before
        // where the debugger finds it waiting.
        EXPECT_LE(reference.first - mine[0], 2u) << std::hex << reference.first << " " << mine[0];
        // The debugger goes on into the start routines, where the walk stops.
        ASSERT_GT(reference.callers.size(), callers.size()) << euStack;
        // The size check above keeps this range, and the index callers.size() used below, within
        // the debugger's list.
        const std::vector<uint64_t> head(reference.callers.begin(),
                                         reference.callers.begin() + callers.size());
        EXPECT_EQ(callers, head) << "thread " << worker << "\n" << euStack;
        // The first frame the walk left out must be a start routine, which shows that the walk
        // ended there and did not break off early.
        EXPECT_TRUE(IsStartFrame(euStack, reference.callers[callers.size()])) << euStack;
        // gdb also shows frames it infers for tail calls, which are on no stack.
        ASSERT_EQ(byGdb.count(worker), 1u) << gdb;
        EXPECT_TRUE(IsSubsequence(callers, byGdb.at(worker).callers)) << gdb;
    }
    helper.CloseInput();
    EXPECT_EQ(helper.Wait(), 0);
}

}  // namespace
}  // namespace Quillmar::Debug
