// The crash dump of a 64-thread process (this one) against gcore's core file of it: the dump
// must be faster and stay within 8 MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "crash/Minidump.h"
#include "crash/StackWalk.h"

// POSIX leaves this declaration to the program; it hands our environment on to gcore.
extern char** environ;

namespace {

constexpr int kThreads = 64;

// Threads parked on an atomic until the end of the scope.
class IdleThreads {
public:
    // Returns only when every thread has counted the latch down, so the process has its full
    // number of threads before timing starts.
    explicit IdleThreads(int count) : started_(count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                started_.count_down();
                // Blocks while the value is false. A thread that arrives after the release returns
                // at once, so no wake-up can be missed.
                release_.wait(false);
            });
        }
        started_.wait();
    }
    ~IdleThreads() {
        // The store must come before the notification, or a woken thread would see false and sleep
        // again. Without both, joining the threads would hang.
        release_ = true;
        release_.notify_all();
    }

private:
    std::latch started_;
    std::atomic<bool> release_{false};
    // Declared last and so destroyed first: the jthreads join while the latch and the atomic they
    // use still exist.
    std::vector<std::jthread> threads_;
};

// The process id in the name keeps simultaneous runs apart.
std::string BenchFile(const char* name) {
    return "/tmp/vastmoor-minidump-bench-" + std::to_string(getpid()) + name;
}

int64_t FileSize(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

void BM_Dump64Threads_Ours(benchmark::State& state) {
    // A loaded machine may not run a signalled thread within the default answer time.
    Quillmar::Debug::SetThreadAnswerTimeout(10000);
    IdleThreads idle(kThreads);
    const std::string path = BenchFile(".dmp");
    for (auto _ : state) {
        if (!Quillmar::Debug::RunMinidumpThread(path.c_str(), nullptr)) {
            state.SkipWithError("the dump was not written");
            break;
        }
    }
    const int64_t size = FileSize(path);
    state.counters["bytes"] = static_cast<double>(size);
    // Exactly 8388608 bytes still passes.
    if (size > 8 * 1024 * 1024) state.SkipWithError("the dump is above 8 MiB");
    unlink(path.c_str());
}
BENCHMARK(BM_Dump64Threads_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Dump64Threads_Peer(benchmark::State& state) {
    IdleThreads idle(kThreads);
    const std::string prefix = BenchFile(".core");
    const std::string pid = std::to_string(getpid());
    for (auto _ : state) {
        const char* argv[] = {"/usr/bin/gcore", "-o", prefix.c_str(), pid.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Sends gcore's output and errors to /dev/null, out of the benchmark's report.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t child = -1;
        const int started =
            posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // waitpid runs only if the spawn succeeded, as child is not valid otherwise. A status of 0
        // means a normal exit with code 0.
        if (started != 0 || waitpid(child, &status, 0) != child || status != 0) {
            state.SkipWithError("gcore did not write a core");
            break;
        }
    }
    // gcore appends a dot and the process id to its prefix: for process 4242 the name ends in
    // "4242.core.4242".
    const std::string core = prefix + "." + pid;
    state.counters["bytes"] = static_cast<double>(FileSize(core));
    unlink(core.c_str());
}
// Real time is needed because the work happens in a child process, whose CPU time is not this
// thread's.
BENCHMARK(BM_Dump64Threads_Peer)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
