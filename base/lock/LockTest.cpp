/*
 * Exercises the lock primitives, mostly from several threads at once. The tests keep their
 * counters, flags and events local and join their threads before reading plain results, so the
 * joins provide the ordering that the final checks rely on. Tests that need contention start real
 * threads, because a re-entrant lock cannot refuse its own owner.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/lock/Atomic.h"
#include "base/lock/CallOnce.h"
#include "base/lock/CriticalSection.h"
#include "base/lock/Event.h"
#include "base/lock/RefCounted.h"

namespace Quillmar::Lock {
namespace {

// Eight threads each add 10000 and take away 5000, a net 5000, so the total is 40000 and the next
// increment returns 40001. A lost update would show as a different total.
TEST(LockAtomic, CountsAndExchanges) {
    int32_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) AtomicIncrement(&counter);
            for (int i = 0; i < 5000; ++i) AtomicDecrement(&counter);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8 * 5000);
    EXPECT_EQ(AtomicIncrement(&counter), 40001);
    // A failed exchange must leave the counter as it was; 7 is not the current value.
    EXPECT_FALSE(AtomicCompareExchange(7, 9, &counter));
    EXPECT_EQ(counter, 40001);
    EXPECT_TRUE(AtomicCompareExchange(40001, 9, &counter));
    EXPECT_EQ(counter, 9);
}

TEST(LockCallOnce, ManyThreadsRunTheInitialiserOnce) {
    // The test's own flag and counts, so that a repeated run starts afresh.
    struct Once {
        OnceFlag flag;
        std::atomic<int> runs{0};
        std::atomic<bool> finished{false};
    } once;
    std::atomic<int> sawUnfinished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) {
        threads.emplace_back([&] {
            CallOnce(
                once.flag,
                [](void* arg) {
                    auto* o = static_cast<Once*>(arg);
                    ++o->runs;
                    o->finished = true;
                },
                &once);
            // Nobody returns before the initialiser has finished.
            if (!once.finished) ++sawUnfinished;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(once.runs, 1);
    EXPECT_EQ(sawUnfinished, 0);
    // Only a lower bound holds: callers that arrive after the initialiser has finished return
    // early and are not counted.
    EXPECT_GE(once.flag.entrants.load(), 1) << "entrants are never given back";

    // The threads are joined by now, which meets the reset's condition that nobody else uses the
    // flag.
    ResetOnceFlag(once.flag);
    CallOnce(
        once.flag, [](void* arg) { ++static_cast<Once*>(arg)->runs; }, &once);
    EXPECT_EQ(once.runs, 2) << "a reset flag runs again";
}

TEST(LockEvent, AutoResetAndTimeouts) {
    EventHandle held = nullptr;
    EventHandle event = CreateAutoResetEvent(&held);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(held, event);
    EXPECT_FALSE(WaitEvent(event, 0)) << "not signalled at creation";
    EXPECT_TRUE(SignalEvent(event));
    // The event holds one flag, not a count, so two signals satisfy a single wait.
    EXPECT_TRUE(SignalEvent(event)) << "signals do not add up";
    EXPECT_TRUE(WaitEvent(event, 0));
    EXPECT_FALSE(WaitEvent(event, 0)) << "the first wait reset it";
    EXPECT_FALSE(WaitEvent(event, 5));

    // A waiter on another thread is woken by the signal.
    std::thread waiter([&] { EXPECT_TRUE(WaitEvent(event, kInfinite)); });
    // The signal may come before the waiter starts waiting; the flag then stays set and the wait
    // returns at once.
    SignalEvent(event);
    waiter.join();

    EXPECT_FALSE(WaitEvent(nullptr, 0));
    EXPECT_FALSE(SignalEvent(nullptr));
    // held and event are the same handle, so this closes the event; the second call finds a null
    // holder.
    Util::CloseHandleHolder(&held);
    EXPECT_EQ(held, nullptr);
    Util::CloseHandleHolder(&held);
}

TEST(LockCriticalSection, ReentrantAndTryEnterFromAnotherThread) {
    CriticalSection section;
    {
        CriticalSectionLock outer(section);
        CriticalSectionLock inner(section);  // the owner may enter again
        EXPECT_EQ(TryEnterCriticalSection(&section), &section);
        // Gives back the entry made by the successful try, leaving the two that the guards
        // release.
        section.Leave();
        CriticalSection* fromOther = &section;
        std::thread other([&] { fromOther = TryEnterCriticalSection(&section); });
        other.join();
        EXPECT_EQ(fromOther, nullptr) << "held by this thread";
    }
    CriticalSection* fromOther = nullptr;
    std::thread other([&] {
        fromOther = TryEnterCriticalSection(&section);
        // The entering thread must leave, since a recursive mutex may be unlocked only by its
        // owner.
        if (fromOther) fromOther->Leave();
    });
    other.join();
    EXPECT_EQ(fromOther, &section);
    EXPECT_EQ(TryEnterCriticalSection(nullptr), nullptr);
}

TEST(LockScopedCounter, SecondHolderSeesTwo) {
    int32_t counter = 0;
    {
        ScopedCounter first(&counter);
        EXPECT_EQ(first.Value(), 1);
        ScopedCounter second(&counter);
        EXPECT_EQ(second.Value(), 2);
    }
    EXPECT_EQ(counter, 0);
}

// Counts destructor runs through a pointer, so the counter must outlive the object.
class Tracked : public RefCounted {
public:
    explicit Tracked(int* destroyed) : destroyed_(destroyed) {}
    ~Tracked() override { ++*destroyed_; }

private:
    int* destroyed_;
};

TEST(LockRefCounted, LastReleaseDeletesOnce) {
    int destroyed = 0;
    auto* object = new Tracked(&destroyed);
    EXPECT_EQ(object->ReferenceCount(), 0);
    EXPECT_EQ(object->AddRef(), 1);
    EXPECT_EQ(object->AddRef(), 2);
    EXPECT_EQ(object->Release(), 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(destroyed, 1);

    // A release too many takes the count below zero and deletes nothing.
    auto* unowned = new Tracked(&destroyed);
    // The count goes from 0 to -1, skipping the exact 0 that deletes, so the test still owns the
    // object.
    EXPECT_EQ(unowned->Release(), -1);
    EXPECT_EQ(destroyed, 1);
    delete unowned;
}

}  // namespace
}  // namespace Quillmar::Lock
