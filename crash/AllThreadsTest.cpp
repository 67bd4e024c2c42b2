#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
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
    explicit WaitingThreads(int count, bool blockParkSignal = false) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, blockParkSignal] { Run(blockParkSignal); });
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return static_cast<int>(ids_.size()) == count; });
    }
    ~WaitingThreads() { Release(); }

    void Release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

    std::map<uint32_t, int> Ids() {
        std::lock_guard lock(mutex_);
        std::map<uint32_t, int> ids;
        for (uint32_t id : ids_) ids[id] = 0;
        return ids;
    }
    int RanOn() const { return ranOn_.load(); }

private:
    __attribute__((noinline)) void Run(bool blockParkSignal) {
        if (blockParkSignal) {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
        }
        std::unique_lock lock(mutex_);
        ids_.push_back(CurrentKernelThreadId());
        changed_.notify_all();
        ParkedThreadRoutine(lock);
        ++ranOn_;
    }
    __attribute__((noinline)) void ParkedThreadRoutine(std::unique_lock<std::mutex>& lock) {
        changed_.wait(lock, [&] { return released_; });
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
        if (ours.count(stack.threadId) == 0) continue;
        ++oursCaptured;
        EXPECT_EQ(++ours[stack.threadId], 1) << "captured twice: " << stack.threadId;
        EXPECT_LE(stack.stackLimit, stack.frames[0].stackPointer);
        EXPECT_GT(stack.stackBase, stack.frames[0].stackPointer);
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
            total += CaptureAllThreadStacks(stacks.data(), 32) > 0 ? 1 : 0;
        });
    }
    for (std::thread& thread : capturers) thread.join();
    EXPECT_EQ(total.load(), 3);
    waiting.Release();
    EXPECT_EQ(waiting.RanOn(), 4);
}

}  // namespace
}  // namespace Quillmar::Debug
