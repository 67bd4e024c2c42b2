/*
 * These tests start real threads through the thread layer and check what a creator can observe of
 * them: record lifetime, joining, names, priority, CPU affinity, hooks and shutdown. Where a
 * thread must stay alive while it is examined, its entry blocks on an event, and the test signals
 * that event, joins, reads the exit value and only then releases the record. The record must not
 * be read after that release. Record counts, start hooks and the freed hook are process-wide, so
 * tests compare counts with an earlier reading and take their hooks off again. Shutdown is tried
 * in a child process, because it would take away state the other tests use.
 */
#include "base/thread/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/lock/Event.h"
#include "base/system/Cpu.h"
#include "base/thread/ThreadLocalStorage.h"
#include "base/thread/ThreadPool.h"
#include "base/thread/ThreadTestSupport.h"

namespace Quillmar::Thread {
namespace {

using tests::kWaitMs;
using tests::TestEvent;
using tests::WaitForEvent;

// Asks the kernel rather than the record, so a test can compare the two. Works only for a live
// thread of this process: once the thread is gone the file does not open and the result is an
// empty string.
std::string KernelName(uint32_t threadId) {
    std::ifstream comm("/proc/self/task/" + std::to_string(threadId) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Signals when one chosen record has been freed.
class FreedWatch {
public:
    // The pointer is stored before the hook is installed, so a hook call from another thread never
    // compares against an older record. The state is static, so only one watch may exist at a
    // time.
    explicit FreedWatch(const ThreadRecord* record) {
        watched_.store(record);
        SetRecordFreedHook(&OnFreed);
    }
    // Takes the hook off first, then clears the pointer; a call still under way then finds no
    // match for its record.
    ~FreedWatch() {
        SetRecordFreedHook(nullptr);
        watched_.store(nullptr);
    }
    // A wait of 0 only polls. The event resets itself, so a successful wait uses up the signal and
    // the next watch starts with none pending.
    bool Freed(uint32_t ms = kWaitMs) const { return freed_.Wait(ms); }

private:
    static void OnFreed(const ThreadRecord* record) {
        // Compares addresses and never reads through the pointer, as the record is at the end of
        // its life here.
        if (record == watched_.load()) freed_.Signal();
    }
    static inline std::atomic<const ThreadRecord*> watched_{nullptr};
    // Never destroyed: the freeing thread may still be inside Signal when the waiter wakes.
    static inline TestEvent& freed_ = *new TestEvent;
};

// A record has two holders, its creator and its thread, and must go with the second release,
// whichever side that is. Each pass holds back one side and checks that the record is still there.
TEST(ThreadRecord, FreedAfterBothReleasesInEitherOrder) {
    for (bool creatorFirst : {true, false}) {
        SCOPED_TRACE(creatorFirst ? "creator releases first" : "thread ends first");
        const size_t before = LiveRecordCount();
        TestEvent go;
        ThreadRecord* record = nullptr;
        ASSERT_TRUE(CreateNamedThread(&record, &WaitForEvent, &go, "Release order"));
        EXPECT_EQ(LiveRecordCount(), before + 1);
        FreedWatch watch(record);
        if (creatorFirst) {
            // From here the test owns no share. Once the event is signalled the record may vanish
            // at any moment, so this branch neither joins nor reads it and learns of the end
            // through the watch.
            ReleaseThread(record);
            EXPECT_FALSE(watch.Freed(0)) << "the running thread still holds it";
            go.Signal();
        } else {
            go.Signal();
            ASSERT_TRUE(JoinThread(record));
            // The value 1 means the entry was woken by the signal; a time-out would have given 0.
            EXPECT_EQ(record->exitValue, 1);
            EXPECT_FALSE(watch.Freed(0)) << "the creator still holds it";
            ReleaseThread(record);
        }
        // Waiting here also keeps the stack-allocated event alive until the thread has finished
        // with it in the branch that does not join.
        EXPECT_TRUE(watch.Freed());
        EXPECT_EQ(LiveRecordCount(), before);
    }
}

TEST(ThreadJoin, SeveralJoinersAllReturnAfterTheEnd) {
    TestEvent go;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateNamedThread(&record, &WaitForEvent, &go, "Joined"));
    constexpr int kJoiners = 4;
    // Makes sure each joiner is running before the event is signalled. It cannot prove that they
    // already block inside JoinThread, so both early and late joins have to work.
    std::latch joining(kJoiners);
    std::atomic<int> sawEnd{0};
    std::vector<std::thread> joiners;
    for (int i = 0; i < kJoiners; ++i) {
        joiners.emplace_back([&] {
            joining.count_down();
            // A joiner counts only if the join succeeded and the end was already visible in the
            // record, both as not alive and as the final exit value.
            if (JoinThread(record) && !IsAlive(record) && record->exitValue == 1) ++sawEnd;
        });
    }
    joining.wait();
    go.Signal();
    EXPECT_TRUE(JoinThread(record));
    // The joiners still read the record after their join returns, so they must all be finished
    // before it is released.
    for (auto& joiner : joiners) joiner.join();
    EXPECT_EQ(sawEnd, kJoiners);
    ReleaseThread(record);
}

TEST(ThreadJoin, NullAndFinishedReturnAtOnceMainCannotBeJoined) {
    EXPECT_TRUE(JoinThread(nullptr));
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateNamedThread(
        &record, [](void*) -> intptr_t { return 7; }, nullptr, "Quick"));
    ASSERT_TRUE(JoinThread(record));
    // Swallow the event's pending wake-up: only the finished state can let this one through.
    Lock::WaitEvent(record->handle, 0);
    EXPECT_TRUE(JoinThread(record));
    EXPECT_EQ(record->exitValue, 7);
    EXPECT_FALSE(IsAlive(record));
    ReleaseThread(record);

    // The main thread's record has a null handle, as ThreadCurrent checks, so a join has to be
    // refused instead of blocking.
    ThreadRecord* main = CurrentThread();
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(JoinThread(main)) << "Main has nothing to wait on";
}

TEST(ThreadCreate, RefusesBadInputAndSizesTheStack) {
    // Starts as a non-null junk pointer, so the null check below proves that a refused call
    // overwrites the caller's variable.
    ThreadRecord* record = reinterpret_cast<ThreadRecord*>(1);
    EXPECT_FALSE(CreateNamedThread(&record, nullptr, nullptr, "No entry"));
    EXPECT_EQ(record, nullptr);
    EXPECT_FALSE(CreateNamedThread(nullptr, &WaitForEvent, nullptr, "No record"));

    // Runs on the new thread and returns the stack size the system really gave it. A failure
    // returns -1, which becomes SIZE_MAX after the cast and fails the upper bound of every case,
    // even the one that allows anything below SIZE_MAX.
    auto stackSize = [](void*) -> intptr_t {
        pthread_attr_t attributes;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) return -1;
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
        return static_cast<intptr_t>(size);
    };
    const size_t minimum = PTHREAD_STACK_MIN;
    struct Case {
        uint32_t requested;
        size_t atLeast, below;
    };
    // A request of 1 byte must be raised to the system minimum, and 64 KiB must be met. Both must
    // stay under 1 MiB, which shows the request was used, while 0 selects a default of at least 1
    // MiB.
    for (const Case& c : {Case{1, minimum, 1u << 20}, Case{64 * 1024, 64 * 1024, 1u << 20},
                          Case{0, 1u << 20, SIZE_MAX}}) {
        ThreadRecord* sized = nullptr;
        ASSERT_TRUE(CreateNamedThread(&sized, stackSize, nullptr, "Stack", c.requested))
            << c.requested;
        ASSERT_TRUE(JoinThread(sized));
        const size_t got = static_cast<size_t>(sized->exitValue);
        EXPECT_GE(got, c.atLeast) << c.requested;
        EXPECT_LT(got, c.below) << c.requested;
        ReleaseThread(sized);
    }
}

TEST(ThreadCurrent, NamedMainAndForeignThreads) {
    ThreadRecord* main = CurrentThread();
    ASSERT_NE(main, nullptr);
    EXPECT_STREQ(main->name, "Main");
    EXPECT_EQ(main->handle, nullptr);
    EXPECT_EQ(main->threadId, CurrentThreadId());
    EXPECT_TRUE(IsAlive(main));
    // Counted before the second Initialize, to show that it neither replaces the main record nor
    // adds another.
    const size_t live = LiveRecordCount();
    Initialize();
    EXPECT_EQ(CurrentThread(), main) << "Initialize is idempotent";
    EXPECT_EQ(LiveRecordCount(), live);

    ThreadRecord* record = nullptr;
    // The thread returns its own record's address as its exit value, which must equal the pointer
    // the creator received.
    ASSERT_TRUE(CreateNamedThread(
        &record, [](void*) { return reinterpret_cast<intptr_t>(CurrentThread()); }, nullptr,
        "Current"));
    ASSERT_TRUE(JoinThread(record));
    EXPECT_EQ(record->exitValue, reinterpret_cast<intptr_t>(record));
    EXPECT_STREQ(record->name, "Current");
    ReleaseThread(record);

    // Starts as the main record, so a null afterwards can only have been written by the foreign
    // thread.
    ThreadRecord* seen = main;
    std::thread([&] { seen = CurrentThread(); }).join();
    EXPECT_EQ(seen, nullptr) << "a thread the layer did not start has no record";
}

TEST(ThreadName, KernelKeepsFifteenBytesRecordKeepsAll) {
    // On Linux a new thread starts with its creator's kernel name. A thread created with an empty
    // name should therefore still show this one.
    const std::string inherited = KernelName(CurrentThreadId());
    struct Case {
        const char* name;
        std::string kernel;
    };
    // The kernel holds 16 bytes including the terminator. "Exactly15Bytes!" just fits, while
    // "Quillmar Thread Pool Worker" is cut after "Quillmar Thread", which is 8 + 1 + 6 = 15 bytes.
    for (const Case& c :
         {Case{"Worker", "Worker"}, Case{"Exactly15Bytes!", "Exactly15Bytes!"},
          Case{"Quillmar Thread Pool Worker", "Quillmar Thread"}, Case{"", inherited}}) {
        TestEvent go;
        ThreadRecord* record = nullptr;
        ASSERT_TRUE(CreateNamedThread(&record, &WaitForEvent, &go, c.name));
        EXPECT_STREQ(record->name, c.name);
        // Read straight after creation while the thread waits on the event, so the kernel name
        // must already be set when CreateNamedThread returns.
        EXPECT_EQ(KernelName(record->threadId), c.kernel) << c.name;
        if (c.name[0] == '\0') {
            EXPECT_TRUE(SetDebuggerThreadName("Renamed from outside", record->threadId));
            EXPECT_EQ(KernelName(record->threadId), "Renamed from ou");
        }
        go.Signal();
        ASSERT_TRUE(JoinThread(record));
        ReleaseThread(record);
    }
}

TEST(ThreadPriority, LevelsRoundTripThroughNiceValues) {
    TestEvent go;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateNamedThread(&record, &WaitForEvent, &go, "Priority"));
    // Starts at a value that is no level, so the check below cannot pass on a variable left
    // unwritten.
    int32_t level = -1;
    ASSERT_TRUE(GetPriority(record, &level));
    EXPECT_EQ(level, kPriorityNormal);

    for (int32_t bad : {7, -1}) EXPECT_FALSE(SetPriority(record, bad)) << bad;
    EXPECT_FALSE(SetPriority(nullptr, kPriorityNormal));

    struct Case {
        int32_t level;
        int nice;
    };
    // Lowering needs no privilege; raising back does.
    const bool privileged = geteuid() == 0;
    // Ordered so that each step raises the nice value, 5 then 10 then 19, which an ordinary user
    // may do. The privileged steps climb back from 19 to -20 and end at normal.
    std::vector<Case> cases = {{2, 5}, {1, 10}, {0, 19}};
    if (privileged) cases.insert(cases.end(), {{3, 0}, {4, -5}, {5, -10}, {6, -20}, {3, 0}});
    for (const Case& c : cases) {
        ASSERT_TRUE(SetPriority(record, c.level)) << c.level;
        // On Linux this call accepts a thread id and reads that one thread. It returns -1 on
        // failure too, but no case expects -1, so an error cannot pass for a match.
        EXPECT_EQ(getpriority(PRIO_PROCESS, record->threadId), c.nice);
        int32_t got = -1;
        EXPECT_TRUE(GetPriority(record, &got));
        EXPECT_EQ(got, c.level);
    }
    if (!privileged) {
        rlimit nice{};
        // The thread is at nice 19 by now. A soft limit of 0 allows no lowering of the nice value,
        // so the refusal is certain only then; with a higher limit the call could succeed.
        if (getrlimit(RLIMIT_NICE, &nice) == 0 && nice.rlim_cur == 0) {
            EXPECT_FALSE(SetPriority(record, kPriorityNormal)) << "raising needs CAP_SYS_NICE";
        }
    }

    if (privileged) {
        // A nice value outside the table is not a level.
        ASSERT_EQ(setpriority(PRIO_PROCESS, record->threadId, 3), 0);
        // Nice 3 lies between level 3 (nice 0) and level 2 (nice 5). The marker 42 shows that a
        // failed read leaves the caller's variable alone.
        int32_t untouched = 42;
        EXPECT_FALSE(GetPriority(record, &untouched));
        EXPECT_EQ(untouched, 42);
    }
    go.Signal();
    ASSERT_TRUE(JoinThread(record));
    EXPECT_FALSE(SetPriority(record, 0)) << "a finished thread";
    ReleaseThread(record);
}

// Shared between a test and the thread it measures. The mask is plain memory written by the
// thread, so the test reads it only after joining; a count of -1 means no measurement was made.
struct AffinityProbe {
    TestEvent go;
    std::atomic<int> cpus{-1};
    cpu_set_t mask;
};

// Waits first, so the creator can set the affinity before it is measured. Returns 1 only when the
// mask was read, and 0 on a time-out or a failed call, so tests check the exit value before they
// trust the mask.
intptr_t ReadOwnAffinity(void* argument) {
    auto* probe = static_cast<AffinityProbe*>(argument);
    if (!probe->go.Wait()) return 0;
    CPU_ZERO(&probe->mask);
    if (sched_getaffinity(0, sizeof(probe->mask), &probe->mask) != 0) return 0;
    probe->cpus.store(CPU_COUNT(&probe->mask));
    return 1;
}

TEST(ThreadAffinity, SingleCpuAllCpusAndInvalidModes) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // CPU 0 may be outside the process's allowed set, for example in a container, so the test
    // looks for a CPU it can really pin to.
    int firstCpu = 0;
    while (!CPU_ISSET(firstCpu, &allowed)) ++firstCpu;
    const int count = System::GetProcessorCount();

    struct Case {
        Affinity affinity;
        bool valid;
    };
    // The index matters only for a single CPU, where it must lie from 0 to count - 1; with all
    // CPUs even -5 is accepted. Mode 2 and the unset mode are refused whatever the index.
    for (const Case& c :
         {Case{{kAffinityAllCpus, 0}, true}, Case{{kAffinityAllCpus, -5}, true},
          Case{{kAffinitySingleCpu, 0}, true}, Case{{kAffinitySingleCpu, count - 1}, true},
          Case{{kAffinitySingleCpu, count}, false}, Case{{kAffinitySingleCpu, -1}, false},
          Case{{kAffinitySingleCpu, CPU_SETSIZE}, false}, Case{{2, 0}, false},
          Case{{kAffinityUnset, 0}, false}}) {
        EXPECT_EQ(IsAffinityValid(c.affinity), c.valid)
            << c.affinity.mode << "/" << c.affinity.cpuIndex;
    }

    AffinityProbe pinned;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateNamedThread(&record, &ReadOwnAffinity, &pinned, "Pinned"));
    Affinity got{};
    // A record reports an affinity only after one was set through SetAffinity. The two refused
    // calls that follow must not change the thread either, before the valid one pins it.
    EXPECT_FALSE(GetAffinity(record, &got)) << "nothing set yet";
    EXPECT_FALSE(SetAffinity({2, 0}, record));
    EXPECT_FALSE(SetAffinity({kAffinitySingleCpu, count}, record));
    ASSERT_TRUE(SetAffinity({kAffinitySingleCpu, firstCpu}, record));
    ASSERT_TRUE(GetAffinity(record, &got));
    EXPECT_EQ(got.mode, kAffinitySingleCpu);
    EXPECT_EQ(got.cpuIndex, firstCpu);
    EXPECT_FALSE(SetAffinity({2, 0}, record));
    ASSERT_TRUE(GetAffinity(record, &got));
    EXPECT_EQ(got.mode, kAffinitySingleCpu) << "a refused affinity keeps the last one";
    pinned.go.Signal();
    ASSERT_TRUE(JoinThread(record));
    ASSERT_EQ(record->exitValue, 1);
    EXPECT_EQ(pinned.cpus.load(), 1);
    EXPECT_TRUE(CPU_ISSET(firstCpu, &pinned.mask));
    EXPECT_FALSE(SetAffinity({kAffinityAllCpus, 0}, record)) << "a finished thread";
    ReleaseThread(record);

    // All CPUs is the process's allowed set, also for a thread that was pinned before.
    AffinityProbe all;
    ASSERT_TRUE(CreateNamedThread(&record, &ReadOwnAffinity, &all, "All CPUs"));
    ASSERT_TRUE(SetAffinity({kAffinitySingleCpu, firstCpu}, record));
    ASSERT_TRUE(SetAffinity({kAffinityAllCpus, 0}, record));
    all.go.Signal();
    ASSERT_TRUE(JoinThread(record));
    ASSERT_EQ(record->exitValue, 1);
    EXPECT_TRUE(CPU_EQUAL(&all.mask, &allowed));
    ReleaseThread(record);
}

// Slot destructor for the shutdown test: the slot's value points to the counter, so each
// destruction adds one.
void CountDestroyed(void* value) {
    ++*static_cast<std::atomic<int>*>(value);
}

// The start hook runs on the new thread before its entry, the end hook on it after the entry.
TEST(ThreadStartHooks, RunOnTheThreadAroundItsEntry) {
    // Each thread has its own copy, so the value shows on which thread a step ran. On the new
    // thread it goes from 0 to 1 in the start hook and to 2 in the entry.
    static thread_local int stage = 0;
    static std::atomic<int> endSeen{0};
    // The end hook stores 1 when it finds stage 2 and -1 when it ran too early or on another
    // thread; 0 would mean that it never ran.
    SetThreadStartHooks([] { stage = 1; }, [] { endSeen.store(stage == 2 ? 1 : -1); });
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateNamedThread(
        &record, [](void*) -> intptr_t { return stage == 1 ? (stage = 2) : -1; }, nullptr,
        "Hooked"));
    ASSERT_TRUE(JoinThread(record));
    // The hooks apply to the whole process, so they are removed before later tests start threads.
    SetThreadStartHooks(nullptr, nullptr);
    EXPECT_EQ(record->exitValue, 2) << "the entry saw the start hook's work";
    EXPECT_EQ(endSeen.load(), 1) << "the end hook ran after the entry, on its thread";
    EXPECT_EQ(stage, 0) << "nothing ran on the creating thread";
    ReleaseThread(record);
}

TEST(ThreadShutdownDeathTest, FreesMainAndClosesTheDefaultPool) {
    // This style runs the test program anew for the child instead of continuing in a forked copy,
    // which matters when threads may already exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a fresh process, so that the rest of the tests keep "Main" and the default pool.
    EXPECT_EXIT(
        {
            static std::atomic<int> destroyed{0};
            int failures = 0;
            ThreadRecord* job = nullptr;
            if (!SubmitJob(
                    nullptr, [](void*) -> intptr_t { return 5; }, nullptr, &job)) {
                // Each check sets its own bit and the sum becomes the exit code: 20 would mean
                // that checks 4 and 16 failed. All seven together make 127, which fits an exit
                // status.
                failures |= 1;
            }
            JoinThread(job);
            ReleaseThread(job);
            ThreadPool* pool = DefaultPool();
            if (pool == nullptr || pool->allWorkers.size() != 1) failures |= 2;
            static ThreadLocalStorage::Slot counted;
            ThreadLocalStorage::AllocSlot(counted, &CountDestroyed);
            ThreadLocalStorage::SetThreadLocal(counted, &destroyed);

            const size_t live = LiveRecordCount();
            Shutdown();
            if (CurrentThread() != nullptr) failures |= 4;
            if (LiveRecordCount() != live - 2) failures |= 8;  // Main and the worker
            if (destroyed.load() != 1) failures |= 16;
            if (ThreadLocalStorage::GetThreadLocal(counted) != nullptr) failures |= 32;
            if (SubmitJob(
                    nullptr, [](void*) -> intptr_t { return 0; }, nullptr, &job) ||
                job != nullptr) {
                // After shutdown a job must be refused and the caller's pointer set to null, with
                // no new default pool made. The second Shutdown that follows must cope with
                // everything being gone already.
                failures |= 64;
            }
            Shutdown();
            std::exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Quillmar::Thread
