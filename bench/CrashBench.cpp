// The crash library's walks against their peers: a 50-frame walk of the calling thread against
// glibc's backtrace, and capturing every thread of a 64-thread process against eu-stack.
#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crash/StackWalk.h"

extern char** environ;

namespace {

constexpr int kDepth = 50;

// Recurses to the depth, then runs the walk there.
template <typename Walk>
__attribute__((noinline)) int AtDepth(int depth, Walk& walk) {
    if (depth <= 1) return walk();
    const int result = AtDepth(depth - 1, walk);
    asm volatile("" ::: "memory");  // no tail call: every level keeps its frame
    return result;
}

void BM_Walk50Frames_Ours(benchmark::State& state) {
    Quillmar::Debug::ProbeThreadStartAddresses();
    Quillmar::Debug::ThreadStack stack{};
    auto walk = [&] {
        return Quillmar::Debug::WalkThreadStack(stack, stack.frames, kDepth, nullptr);
    };
    for (auto _ : state) benchmark::DoNotOptimize(AtDepth(kDepth, walk));
    if (AtDepth(kDepth, walk) != kDepth) state.SkipWithError("the walk is short");
}
BENCHMARK(BM_Walk50Frames_Ours);

void BM_Walk50Frames_Peer(benchmark::State& state) {
    void* addresses[kDepth];
    auto walk = [&] { return backtrace(addresses, kDepth); };
    for (auto _ : state) benchmark::DoNotOptimize(AtDepth(kDepth, walk));
}
BENCHMARK(BM_Walk50Frames_Peer);

// Threads that wait until the benchmark ends.
class WaitingThreads {
public:
    explicit WaitingThreads(int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                std::unique_lock lock(mutex_);
                ++started_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
            });
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return started_ == count; });
    }
    ~WaitingThreads() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    bool released_ = false;
    std::vector<std::thread> threads_;
};

constexpr int kThreads = 64;

void BM_AllThreads64_Ours(benchmark::State& state) {
    Quillmar::Debug::ProbeThreadStartAddresses();
    // A loaded machine may not run a signalled thread within the default answer time.
    Quillmar::Debug::SetThreadAnswerTimeout(10000);
    WaitingThreads waiting(kThreads);
    std::vector<Quillmar::Debug::ThreadStack> stacks(kThreads + 8);
    int filled = 0;
    for (auto _ : state) {
        filled =
            Quillmar::Debug::CaptureAllThreadStacks(stacks.data(), static_cast<int>(stacks.size()));
    }
    if (filled < kThreads + 1) state.SkipWithError("threads were left out");
}
BENCHMARK(BM_AllThreads64_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);

// eu-stack attaches to a process of 64 waiting threads (this one) and walks each.
void BM_AllThreads64_Peer(benchmark::State& state) {
    WaitingThreads waiting(kThreads);
    const std::string pid = std::to_string(getpid());
    for (auto _ : state) {
        const char* argv[] = {"/usr/bin/eu-stack", "-q", "-p", pid.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t child = -1;
        if (posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            state.SkipWithError("eu-stack cannot be started");
            break;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(child, &status, 0);
    }
}
BENCHMARK(BM_AllThreads64_Peer)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
