/*
 * Checks slots on both sorts of thread: named ones, which destroy their values themselves as they
 * end, and plain std::thread ones, whose values go through the exit-callback table. The values
 * count their own destruction, and the tests that start threads read the counts after the join.
 * Slots are never given back, so they are static here, and the test that uses up the table does so
 * in a separate process.
 */
#include "base/thread/ThreadLocalStorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/thread/Thread.h"

namespace Quillmar::ThreadLocalStorage {
namespace {

using Thread::CreateNamedThread;
using Thread::JoinThread;
using Thread::ReleaseThread;
using Thread::ThreadFunction;
using Thread::ThreadRecord;

// Runs body on a named thread and waits for its end (slot destructors included).
intptr_t RunNamed(ThreadFunction body, void* argument = nullptr) {
    // exitValue is final after the join and must be read before the release, which may free the
    // record. No body here returns -1.
    ThreadRecord* record = nullptr;
    if (!CreateNamedThread(&record, body, argument, "TLS test")) return -1;
    JoinThread(record);
    const intptr_t result = record->exitValue;
    ReleaseThread(record);
    return result;
}

// A value that counts its destruction and notes whether its slot still held it by then.
struct Tracked {
    Slot* slot;
    std::atomic<int>* destroyed;
    std::atomic<int>* slotStillSet;
};

void DestroyTracked(void* value) {
    auto* tracked = static_cast<Tracked*>(value);
    ++*tracked->destroyed;
    // With no factory this only reads the slot; it cannot make a new value.
    if (GetThreadLocal(*tracked->slot) != nullptr) ++*tracked->slotStillSet;
    delete tracked;
}

Slot trackedSlot;
std::atomic<int> trackedDestroyed{0};
std::atomic<int> trackedSlotStillSet{0};

Tracked* NewTracked() {
    return new Tracked{&trackedSlot, &trackedDestroyed, &trackedSlotStillSet};
}

class ThreadLocalStorageTracked : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before any store: SetThreadLocal would allocate the slot with its own null
        // destructor, and nothing would be destroyed.
        ASSERT_TRUE(AllocSlot(trackedSlot, &DestroyTracked));
        trackedDestroyed = 0;
        trackedSlotStillSet = 0;
    }
};

TEST_F(ThreadLocalStorageTracked, NamedThreadValuesDieAtItsEndSlotClearedFirst) {
    EXPECT_EQ(RunNamed([](void*) -> intptr_t {
                  return SetThreadLocal(trackedSlot, NewTracked()) ? 1 : 0;
              }),
              1);
    EXPECT_EQ(trackedDestroyed, 1) << "destroyed before JoinThread returned";
    EXPECT_EQ(trackedSlotStillSet, 0) << "the destructor must not find its value in the slot";
}

TEST_F(ThreadLocalStorageTracked, ForeignThreadValueDiesWhenThatThreadEnds) {
    // This thread has no record of its own, so the value dies through an exit callback, and
    // ForgetValue clears the slot before the destructor runs.
    std::thread([] { SetThreadLocal(trackedSlot, NewTracked()); }).join();
    EXPECT_EQ(trackedDestroyed, 1);
    EXPECT_EQ(trackedSlotStillSet, 0);

    // A foreign thread that runs the destructors itself: the exit callback must not destroy
    // the value a second time (ASan would see a double free).
    std::thread([] {
        SetThreadLocal(trackedSlot, NewTracked());
        // Drops the value's exit callback as well, so the count goes from 1 to 2 and not to 3.
        RunDestructors();
    }).join();
    EXPECT_EQ(trackedDestroyed, 2);
}

std::atomic<int> trackedMade{0};
void* MakeTracked(void*) {
    ++trackedMade;
    return NewTracked();
}

TEST_F(ThreadLocalStorageTracked, RunDestructorsLeavesNullSoTheFactoryRunsAgain) {
    trackedMade = 0;
    // A nonzero result tells which step failed.
    const intptr_t result = RunNamed([](void*) -> intptr_t {
        void* first = GetThreadLocal(trackedSlot, &MakeTracked);
        if (first == nullptr || GetThreadLocal(trackedSlot, &MakeTracked) != first) return 1;
        RunDestructors();
        if (GetThreadLocal(trackedSlot) != nullptr) return 2;  // never the freed value
        if (GetThreadLocal(trackedSlot, &MakeTracked) == nullptr) return 3;
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(trackedMade, 2);
    EXPECT_EQ(trackedDestroyed, 2) << "the second value died at the thread's end";
    EXPECT_EQ(trackedSlotStillSet, 0);
}

TEST(ThreadLocalStorage, FactoryRunsOncePerThread) {
    static Slot slot;
    static std::atomic<int> made{0};
    static std::atomic<int> destroyed{0};
    made = 0;
    destroyed = 0;
    auto body = [](void*) -> intptr_t {
        auto make = [](void*) -> void* {
            ++made;
            return new int(7);
        };
        auto destroy = [](void* value) {
            ++destroyed;
            delete static_cast<int*>(value);
        };
        void* first = GetThreadLocal(slot, make, destroy);
        for (int i = 0; i < 3; ++i) {
            if (GetThreadLocal(slot, make, destroy) != first) return 0;
        }
        // Only compared with 0 later, as the int is deleted by then. The two threads' results are
        // not compared with each other: one may reuse the address the other freed.
        return reinterpret_cast<intptr_t>(first);
    };
    ThreadRecord* a = nullptr;
    ThreadRecord* b = nullptr;
    ASSERT_TRUE(CreateNamedThread(&a, body, nullptr, "Factory A"));
    ASSERT_TRUE(CreateNamedThread(&b, body, nullptr, "Factory B"));
    JoinThread(a);
    JoinThread(b);
    EXPECT_NE(a->exitValue, 0) << "a value stays the same within its thread";
    EXPECT_NE(b->exitValue, 0);
    EXPECT_EQ(made, 2) << "one value per thread";
    EXPECT_EQ(destroyed, 2);
    ReleaseThread(a);
    ReleaseThread(b);
}

TEST(ThreadLocalStorage, DestructorsStoringValuesGetAnotherPass) {
    static Slot first;
    static Slot second;
    static std::atomic<int> destroyed{0};
    destroyed = 0;
    // Comes first to get the lower index. A pass goes up through the indexes, so it is already
    // past this slot when the other destructor fills it, and only a second pass finds the value.
    AllocSlot(second, [](void* value) {
        ++destroyed;
        delete static_cast<int*>(value);
    });
    // The first slot's destructor leaves a value in the second slot behind.
    AllocSlot(first, [](void* value) {
        ++destroyed;
        delete static_cast<int*>(value);
        SetThreadLocal(second, new int(2));
    });
    EXPECT_EQ(RunNamed([](void*) -> intptr_t { return SetThreadLocal(first, new int(1)); }), 1);
    EXPECT_EQ(destroyed, 2) << "nothing is left behind to leak";
}

// One more than the table holds. The table serves the whole process, so an entry pending from
// another thread would take a place counted on here.
std::atomic<int> marks[Thread::kMaxExitCallbacks + 1];

TEST(ThreadLocalStorage, SeventeenthExitCallbackIsDropped) {
    for (auto& mark : marks) mark = 0;
    std::thread([] {
        for (auto& mark : marks) {
            // Returns nothing, full or not, so only the marks show which entries were taken.
            Thread::AddExitCallback(&mark,
                                    [](void* value) { ++*static_cast<std::atomic<int>*>(value); });
        }
    }).join();
    for (int i = 0; i < Thread::kMaxExitCallbacks; ++i) EXPECT_EQ(marks[i], 1) << i;
    EXPECT_EQ(marks[Thread::kMaxExitCallbacks], 0) << "the table never took it";
}

TEST(ThreadLocalStorage, ShutdownRunsPendingExitCallbacksOnce) {
    static std::atomic<int> destroyed{0};
    destroyed = 0;
    auto count = [](void*) { ++destroyed; };
    Thread::AddExitCallback(&destroyed, count);  // the main thread's: pending until shutdown
    Shutdown();
    EXPECT_EQ(destroyed, 1);
    // Shutdown zeroed the entry count before running anything, so neither this nor the second
    // Shutdown finds an entry.
    Thread::RunExitCallbacks(Thread::CurrentThreadId());
    Shutdown();
    EXPECT_EQ(destroyed, 1) << "the table was emptied";
}

TEST(ThreadLocalStorage, AllocSlotIsIdempotent) {
    static Slot slot;
    ASSERT_TRUE(AllocSlot(slot, nullptr));
    const uint32_t index = slot.index;
    // The index is a complement: table place 0 gives 0xFFFFFFFF and place 127 gives 0xFFFFFF80, so
    // no allocated slot can read as 0.
    EXPECT_NE(index, 0u);
    EXPECT_TRUE(AllocSlot(slot, nullptr));
    EXPECT_EQ(slot.index, index);
}

TEST(ThreadLocalStorageDeathTest, SlotsRunOutAfter128) {
    // This style starts the test binary anew for the child. Each check has its own bit in the exit
    // status: 12 would mean that the refused slot gave a value or ran the factory (4) and also
    // accepted a store (8).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a fresh process: the slots used up here are gone for good.
    EXPECT_EXIT(
        {
            static Slot slots[kMaxSlots + 1];
            static std::atomic<int> made{0};
            uint32_t allocated = 0;
            while (allocated <= kMaxSlots && AllocSlot(slots[allocated], nullptr)) ++allocated;
            int failures = 0;
            if (allocated == 0 || allocated >= kMaxSlots + 1) failures |= 1;
            Slot& refused = slots[allocated];
            if (refused.index != 0) failures |= 2;
            auto make = [](void*) -> void* {
                ++made;
                return &made;
            };
            if (GetThreadLocal(refused, make) != nullptr || made != 0) failures |= 4;
            if (SetThreadLocal(refused, &made)) failures |= 8;
            if (GetThreadLocal(slots[0], make) != &made) failures |= 16;
            std::exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Quillmar::ThreadLocalStorage
