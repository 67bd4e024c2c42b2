// A helper program for the crash tests: it starts worker threads that wait on a condition that
// never comes, three calls deep, captures every thread's stack itself, prints the frames, and then
// holds still until its standard input closes, so that a debugger can compare.
//   output: "worker <tid>" per worker, "thread <tid> <pc> <pc> ..." per capture, then "ready"
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crash/SafeMemory.h"
#include "crash/StackWalk.h"

namespace {

std::atomic<uint32_t> workerIds[64];
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t never = PTHREAD_COND_INITIALIZER;

// A condition wait rather than a plain read: a thread-sanitizer build hands signals to a thread
// only inside calls it knows to block.
__attribute__((noinline)) void BlockInWait() {
    pthread_mutex_lock(&mutex);
    for (;;) pthread_cond_wait(&never, &mutex);
}

__attribute__((noinline)) void WorkerMiddle() {
    BlockInWait();
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void* WorkerRoutine(void* index) {
    workerIds[reinterpret_cast<intptr_t>(index)].store(Quillmar::Debug::CurrentKernelThreadId());
    WorkerMiddle();
    return nullptr;
}

// Blocked in the wait: the task's current system call is futex (202).
bool BlockedInWait(uint32_t id) {
    const std::string path = "/proc/self/task/" + std::to_string(id) + "/syscall";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    char text[64] = "";
    const bool got = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    return got && std::strncmp(text, "202 ", 4) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int workers = argc > 1 ? std::atoi(argv[1]) : 4;
    if (workers < 0 || workers > 64) return 2;
#ifdef PR_SET_PTRACER
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
#endif
    Quillmar::Debug::ProbeThreadStartAddresses();
    Quillmar::Debug::SetThreadAnswerTimeout(30000);
    std::vector<pthread_t> threads(workers);
    for (int i = 0; i < workers; ++i) {
        if (pthread_create(&threads[i], nullptr, &WorkerRoutine,
                           reinterpret_cast<void*>(static_cast<intptr_t>(i))) != 0) {
            return 2;
        }
    }
    for (int i = 0; i < workers; ++i) {
        while (workerIds[i].load() == 0 || !BlockedInWait(workerIds[i].load())) sched_yield();
        std::printf("worker %u\n", workerIds[i].load());
    }
    std::vector<Quillmar::Debug::ThreadStack> stacks(workers + 8);
    const int filled =
        Quillmar::Debug::CaptureAllThreadStacks(stacks.data(), static_cast<int>(stacks.size()));
    for (int i = 0; i < filled; ++i) {
        std::printf("thread %u", stacks[i].threadId);
        for (int f = 0; f < stacks[i].frameCount; ++f) {
            std::printf(" 0x%016llx",
                        static_cast<unsigned long long>(stacks[i].frames[f].programCounter));
        }
        std::printf("\n");
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    _exit(0);
}
