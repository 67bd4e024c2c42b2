/*
 * Runs jobs on the default pool and on pools of the tests' own. Events hold a job at a known point
 * while the test looks at the pool; a record the test keeps is read once the job has ended and
 * then released. Tests that pass a null pool share the default pool, whose workers stay from one
 * test to the next, so an exact worker count is checked only on a pool made for the test.
 */
#include "base/thread/ThreadPool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "base/lock/Event.h"
#include "base/thread/Thread.h"
#include "base/thread/ThreadTestSupport.h"

namespace Quillmar::Thread {
namespace {

using tests::kWaitMs;
using tests::TestEvent;
using tests::WaitForEvent;

size_t WorkerCount(ThreadPool* pool) {
    Lock::CriticalSectionLock lock(pool->lock);
    return pool->allWorkers.size();
}

// Job A waits for job B to start: only a second worker can run B while A is busy.
struct Overlap {
    TestEvent aStarted, bStarted;
};

TEST(ThreadPool, DefaultPoolGrowsForASecondConcurrentJob) {
    Overlap overlap;
    ThreadRecord* a = nullptr;
    ThreadRecord* b = nullptr;
    ASSERT_TRUE(SubmitJob(
        nullptr,
        [](void* arg) -> intptr_t {
            auto* o = static_cast<Overlap*>(arg);
            o->aStarted.Signal();
            return o->bStarted.Wait() ? 1 : 0;
        },
        &overlap, &a));
    // B is submitted only once A holds its worker, so B cannot run first on the same one.
    ASSERT_TRUE(overlap.aStarted.Wait());
    ASSERT_TRUE(SubmitJob(
        nullptr,
        [](void* arg) -> intptr_t {
            static_cast<Overlap*>(arg)->bStarted.Signal();
            return 2;
        },
        &overlap, &b));
    ASSERT_TRUE(JoinThread(a));
    ASSERT_TRUE(JoinThread(b));
    EXPECT_EQ(a->exitValue, 1) << "B ran while A was still busy";
    EXPECT_EQ(b->exitValue, 2);
    // SubmitJob copies the worker's thread id into the job's record, so different ids mean
    // different workers.
    EXPECT_NE(a->threadId, b->threadId);
    // At least 2, as earlier tests may have made the pool grow further.
    EXPECT_GE(WorkerCount(DefaultPool()), 2u);
    ReleaseThread(a);
    ReleaseThread(b);
}

TEST(ThreadPool, DefaultPoolIsMadeOnceUnderConcurrency) {
    constexpr int kCallers = 8;
    std::latch start(kCallers);
    // Sized before the threads start, so each writes its own element and nothing is moved.
    std::vector<ThreadPool*> seen(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = DefaultPool();
        });
    }
    for (auto& caller : callers) caller.join();
    ASSERT_NE(seen[0], nullptr);
    for (ThreadPool* pool : seen) EXPECT_EQ(pool, seen[0]);
}

// What a job sees of itself.
struct JobView {
    std::atomic<ThreadRecord*> current{nullptr};
    std::atomic<bool> alive{false};
    std::atomic<bool> named{false};
};

TEST(ThreadPool, JobSeesItsOwnRecordAndReturnsItsValue) {
    JobView view;
    ThreadRecord* job = nullptr;
    ASSERT_TRUE(SubmitJob(
        nullptr,
        [](void* arg) -> intptr_t {
            auto* v = static_cast<JobView*>(arg);
            // Inside a job this is the job's own record, not the worker's, whose name is
            // kPoolWorkerName; the empty name tells them apart.
            ThreadRecord* self = CurrentThread();
            v->current = self;
            v->alive = IsAlive(self);
            v->named = self != nullptr && self->name[0] == '\0';
            return 99;
        },
        &view, &job));
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(JoinThread(job));
    EXPECT_EQ(view.current.load(), job);
    EXPECT_TRUE(view.alive);
    EXPECT_TRUE(view.named) << "a job's name is empty";
    EXPECT_EQ(job->exitValue, 99);
    EXPECT_FALSE(IsAlive(job));
    ReleaseThread(job);
}

TEST(ThreadPool, SeveralJoinersOfOneJob) {
    TestEvent go;
    ThreadRecord* job = nullptr;
    ASSERT_TRUE(SubmitJob(nullptr, &WaitForEvent, &go, &job));
    std::atomic<int> sawEnd{0};
    std::latch joining(3);
    std::vector<std::thread> joiners;
    for (int i = 0; i < 3; ++i) {
        joiners.emplace_back([&] {
            // Counted down before the join, so a joiner may get to JoinThread only after the job
            // has ended; that must give the same result. Joining takes no reference, hence the
            // single release below.
            joining.count_down();
            if (JoinThread(job) && job->exitValue == 1) ++sawEnd;
        });
    }
    joining.wait();
    go.Signal();
    for (auto& joiner : joiners) joiner.join();
    EXPECT_EQ(sawEnd, 3);
    ReleaseThread(job);
}

std::atomic<const ThreadRecord*> detachedJob{nullptr};
// Never destroyed: the freeing thread may still be inside Signal when the waiter wakes.
TestEvent& detachedFreed = *new TestEvent;

TEST(ThreadPool, DetachedJobRunsAndItsRecordIsFreed) {
    // Set before the submission, since the record can be freed as soon as the job ends. The hook
    // compares addresses and does not read the record.
    SetRecordFreedHook([](const ThreadRecord* record) {
        if (record == detachedJob.load()) detachedFreed.Signal();
    });
    TestEvent ran;
    ASSERT_TRUE(SubmitDetachedJob(
        nullptr,
        [](void* arg) -> intptr_t {
            // The submitter gets no record, so the job makes its own known. It is set in time,
            // because the record cannot be freed until the job has returned.
            detachedJob = CurrentThread();
            static_cast<TestEvent*>(arg)->Signal();
            return 0;
        },
        &ran));
    EXPECT_TRUE(ran.Wait());
    EXPECT_TRUE(detachedFreed.Wait());
    SetRecordFreedHook(nullptr);
}

TEST(ThreadPool, MaximumOfOneRefusesASecondConcurrentJob) {
    ThreadPool* pool = nullptr;
    ASSERT_TRUE(CreateThreadPool(&pool, 1, 1, {kAffinityAllCpus, 0}));
    TestEvent go;
    ThreadRecord* busy = nullptr;
    ASSERT_TRUE(SubmitJob(pool, &WaitForEvent, &go, &busy));
    // Not null, so that the check below shows SubmitJob clearing it.
    ThreadRecord* refused = reinterpret_cast<ThreadRecord*>(1);
    // No need to wait for the first job to start: its submission took the only worker off the idle
    // list before it returned.
    EXPECT_FALSE(SubmitJob(pool, &WaitForEvent, &go, &refused));
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(WorkerCount(pool), 1u);
    go.Signal();
    ASSERT_TRUE(JoinThread(busy));
    ReleaseThread(busy);

    // Once a job is joined its worker takes the next one: no race with the worker's return.
    ThreadRecord* next = nullptr;
    ASSERT_TRUE(SubmitJob(
        pool, [](void*) -> intptr_t { return 3; }, nullptr, &next));
    ASSERT_TRUE(JoinThread(next));
    EXPECT_EQ(next->exitValue, 3);
    ReleaseThread(next);
    DestroyThreadPool(pool);
}

TEST(ThreadPool, RefusesBadInputAndStartsWorkersOnDemand) {
    ThreadRecord* job = nullptr;
    EXPECT_FALSE(SubmitJob(nullptr, nullptr, nullptr, &job)) << "a null entry stops a worker";
    EXPECT_FALSE(SubmitJob(nullptr, &WaitForEvent, nullptr, nullptr));
    EXPECT_FALSE(CreateThreadPool(nullptr, 1, 0, {kAffinityAllCpus, 0}));

    ThreadPool* pool = nullptr;
    // No workers at first and no limit: a maximum of 0 does not mean none.
    ASSERT_TRUE(CreateThreadPool(&pool, 0, 0, {kAffinityAllCpus, 0}));
    EXPECT_EQ(WorkerCount(pool), 0u);
    ASSERT_TRUE(SubmitJob(
        pool, [](void*) -> intptr_t { return 4; }, nullptr, &job))
        << "a pool made without workers is still open";
    ASSERT_TRUE(JoinThread(job));
    EXPECT_EQ(job->exitValue, 4);
    ReleaseThread(job);
    DestroyThreadPool(pool);
}

TEST(ThreadPool, DestroyWaitsForTheRunningJob) {
    ThreadPool* pool = nullptr;
    ASSERT_TRUE(CreateThreadPool(&pool, 2, 0, {kAffinityAllCpus, 0}));
    TestEvent go;
    ThreadRecord* job = nullptr;
    ASSERT_TRUE(SubmitJob(pool, &WaitForEvent, &go, &job));
    // DestroyThreadPool blocks until the job ends, so the signal has to come from another thread.
    // It may come before or during the call.
    std::thread releaser([&] { go.Signal(); });
    DestroyThreadPool(pool);
    releaser.join();
    EXPECT_FALSE(IsAlive(job));
    EXPECT_EQ(job->exitValue, 1);
    EXPECT_TRUE(JoinThread(job)) << "a finished job needs no worker";
    ReleaseThread(job);
}

TEST(ThreadPool, WorkerIsPutBackAfterAJobChangesIt) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // The first CPU this thread may use; in a restricted set CPU 0 need not be one.
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;
    // Linux usually lets an unprivileged thread lower its priority but not raise it again, so the
    // priority part runs only as root.
    const bool privileged = geteuid() == 0;

    ThreadPool* pool = nullptr;
    // One worker at most, so the second job runs on the thread the first one changed.
    ASSERT_TRUE(CreateThreadPool(&pool, 1, 1, {kAffinityAllCpus, 0}));
    struct Change {
        int cpu;
        bool priority;
    } change{cpu, privileged};
    ThreadRecord* job = nullptr;
    ASSERT_TRUE(SubmitJob(
        pool,
        [](void* arg) -> intptr_t {
            auto* c = static_cast<Change*>(arg);
            // Through the job's record, which stands for its worker's thread.
            if (!SetAffinity({kAffinitySingleCpu, c->cpu}, CurrentThread())) return 1;
            if (c->priority && !SetPriority(CurrentThread(), kPriorityLowest)) return 2;
            cpu_set_t mask;
            // For pid 0 the call reports the calling thread, which shows that the change reached
            // the worker itself.
            sched_getaffinity(0, sizeof(mask), &mask);
            return CPU_COUNT(&mask) == 1 ? 0 : 3;
        },
        &change, &job));
    ASSERT_TRUE(JoinThread(job));
    EXPECT_EQ(job->exitValue, 0);
    ReleaseThread(job);

    static cpu_set_t seen;
    ASSERT_TRUE(SubmitJob(
        pool,
        [](void*) -> intptr_t {
            sched_getaffinity(0, sizeof(seen), &seen);
            // On Linux the 0 means the calling thread, and a nice value of 0 is normal priority.
            return getpriority(PRIO_PROCESS, 0);
        },
        nullptr, &job));
    ASSERT_TRUE(JoinThread(job));
    EXPECT_TRUE(CPU_EQUAL(&seen, &allowed)) << "same worker, all CPUs again";
    if (privileged) {
        EXPECT_EQ(job->exitValue, 0) << "normal priority again";
    }
    ReleaseThread(job);
    DestroyThreadPool(pool);
}

}  // namespace
}  // namespace Quillmar::Thread
