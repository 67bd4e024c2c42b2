// Parking every other thread of the process with a real-time signal, in place of suspending
// them: each one saves its registers into a reserved slot from its handler and waits there on a
// futex until the capture lets all of them go.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "crash/AllThreads.h"
#include "crash/SafeMemory.h"
#include "crash/StackWalk.h"

namespace Quillmar::Debug {

namespace {

enum SlotState : uint32_t { kSlotFree = 0, kSlotAsked = 1, kSlotSaving = 2, kSlotParked = 3 };

struct ParkSlot {
    std::atomic<uint32_t> threadId;
    std::atomic<uint32_t> state;
    ucontext_t context;
};

// How many threads of the process are looked at; beyond that the capture is incomplete.
constexpr int kMaxCandidates = 4096;

constinit ParkSlot parkSlots[kMaxParkedThreads]{};
constinit uint32_t candidates[kMaxCandidates]{};
constinit CrashContext parkedContext{};
constinit std::atomic<uint32_t> resumeEpoch{0};
constinit std::atomic<uint32_t> captureOwner{0};
constinit std::atomic<uint32_t> answerTimeoutMs{100};
constinit std::atomic<bool> handlerInstalled{false};
constinit std::atomic<uint32_t> parkingThread{0};

long Futex(std::atomic<uint32_t>& word, int operation, uint32_t value, const timespec* timeout) {
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), operation, value, timeout,
                     nullptr, 0);
}

void ParkHandler(int, siginfo_t*, void* rawContext) {
    const int savedErrno = errno;
    const uint32_t self = CurrentKernelThreadId();
    for (ParkSlot& slot : parkSlots) {
        if (slot.threadId.load(std::memory_order_acquire) != self) continue;
        uint32_t expected = kSlotAsked;
        // A capture that gave up on this thread has freed the slot: nothing to do.
        if (!slot.state.compare_exchange_strong(expected, kSlotSaving)) break;
        const uint32_t epoch = resumeEpoch.load(std::memory_order_acquire);
        std::memcpy(&slot.context, rawContext, sizeof slot.context);
        // Only the general registers are used; the float state stays on this thread's stack.
        slot.context.uc_mcontext.fpregs = nullptr;
        slot.state.store(kSlotParked, std::memory_order_release);
        Futex(slot.state, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
        while (resumeEpoch.load(std::memory_order_acquire) == epoch) {
            Futex(resumeEpoch, FUTEX_WAIT_PRIVATE, epoch, nullptr);
        }
        break;
    }
    errno = savedErrno;
}

bool InstallParkHandler() {
    if (handlerInstalled.load(std::memory_order_acquire)) return true;
    struct sigaction action {};
    action.sa_sigaction = &ParkHandler;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (::sigaction(ThreadParkSignal(), &action, nullptr) != 0) return false;
    handlerInstalled.store(true, std::memory_order_release);
    return true;
}

uint64_t NowNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The ids in /proc/self/task other than the caller's, read with raw calls (opendir allocates).
int ListOtherThreads(uint32_t self) {
    const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int count = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got <= 0) break;
        for (long offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            uint32_t id = 0;
            bool digits = entry->d_name[0] != '\0';
            for (const char* c = entry->d_name; *c != '\0'; ++c) {
                if (*c < '0' || *c > '9') {
                    digits = false;
                    break;
                }
                id = id * 10 + static_cast<uint32_t>(*c - '0');
            }
            if (!digits || id == 0 || id == self || count >= kMaxCandidates) continue;
            candidates[count++] = id;
        }
    }
    ::close(fd);
    return count;
}

// Whether the thread blocks the parking signal, from the "SigBlk:" line of its status: such a
// thread cannot answer, and asking it would only cost the answer time.
bool BlocksParkSignal(uint32_t id) {
    char path[64] = "/proc/self/task/";
    char digits[12];
    int length = 0;
    do {
        digits[length++] = static_cast<char>('0' + id % 10);
        id /= 10;
    } while (id != 0);
    size_t at = std::strlen(path);
    while (length > 0) path[at++] = digits[--length];
    std::memcpy(path + at, "/status", 8);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[4096];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    const char* line = std::strstr(text, "\nSigBlk:");
    if (line == nullptr) return false;
    const char* hex = line + 9;
    while (*hex == ' ' || *hex == '\t') ++hex;
    const char* end = hex;
    while ((*end >= '0' && *end <= '9') || (*end >= 'a' && *end <= 'f')) ++end;
    // The mask is printed most significant digit first; signal n is bit n - 1.
    const int bit = ThreadParkSignal() - 1;
    const ptrdiff_t digit = (end - hex) - 1 - bit / 4;
    if (digit < 0) return false;
    const char c = hex[digit];
    const int value = c <= '9' ? c - '0' : c - 'a' + 10;
    return (value >> (bit % 4)) & 1;
}

// Waits until the slot's thread has parked or the deadline has passed; a thread that has begun
// to save its registers is waited for, since it will park at once.
bool AwaitParked(ParkSlot& slot, uint64_t deadline) {
    for (;;) {
        uint32_t state = slot.state.load(std::memory_order_acquire);
        if (state == kSlotParked) return true;
        const uint64_t now = NowNanoseconds();
        if (state == kSlotAsked && now >= deadline) {
            if (slot.state.compare_exchange_strong(state, kSlotFree)) return false;
            continue;
        }
        const uint64_t left = state == kSlotAsked ? deadline - now : 1000000;
        const timespec timeout{static_cast<time_t>(left / 1000000000u),
                               static_cast<long>(left % 1000000000u)};
        Futex(slot.state, FUTEX_WAIT_PRIVATE, state, &timeout);
    }
}

struct CaptureRun {
    ThreadStack* stacks;
    int capacity;
    int filled;
    uint32_t self;
    int candidateCount;
    // Instead of the walks: called once with every parked thread.
    ParkedThreadsVisitor visitor;
    void* visitorContext;
};

constinit ParkedThread parkedThreads[kMaxParkedThreads]{};

void ParkWalkResume(CaptureRun& run) {
    int wanted = run.capacity - run.filled < kMaxParkedThreads ? run.capacity - run.filled
                                                               : kMaxParkedThreads;
    if (run.visitor != nullptr) wanted = kMaxParkedThreads;
    const pid_t pid = ::getpid();
    parkingThread.store(run.self, std::memory_order_relaxed);
    int asked = 0;
    for (int i = 0; i < run.candidateCount && asked < wanted; ++i) {
        if (BlocksParkSignal(candidates[i])) continue;
        ParkSlot& slot = parkSlots[asked];
        slot.threadId.store(candidates[i], std::memory_order_relaxed);
        slot.state.store(kSlotAsked, std::memory_order_release);
        if (::syscall(SYS_tgkill, pid, candidates[i], ThreadParkSignal()) != 0) {
            slot.state.store(kSlotFree, std::memory_order_relaxed);
            slot.threadId.store(0, std::memory_order_relaxed);
            continue;
        }
        ++asked;
    }
    const uint64_t deadline =
        NowNanoseconds() + uint64_t{answerTimeoutMs.load(std::memory_order_relaxed)} * 1000000u;
    int parked = 0;
    for (int i = 0; i < asked; ++i) {
        ParkSlot& slot = parkSlots[i];
        if (!AwaitParked(slot, deadline)) continue;
        if (run.visitor != nullptr) {
            parkedThreads[parked++] = {slot.threadId.load(std::memory_order_relaxed),
                                       &slot.context};
            continue;
        }
        if (run.filled >= run.capacity) continue;
        std::memset(&parkedContext, 0, sizeof parkedContext);
        CaptureRegisters(parkedContext, slot.context);
        parkedContext.threadId = slot.threadId.load(std::memory_order_relaxed);
        ThreadStack& stack = run.stacks[run.filled++];
        std::memset(&stack, 0, sizeof stack);
        stack.frameCount = CaptureThreadStack(stack, &parkedContext, stack.frames);
    }
    if (run.visitor != nullptr) run.visitor(parkedThreads, parked, run.visitorContext);
    resumeEpoch.fetch_add(1, std::memory_order_acq_rel);
    Futex(resumeEpoch, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
    parkingThread.store(0, std::memory_order_relaxed);
    for (int i = 0; i < asked; ++i) {
        parkSlots[i].threadId.store(0, std::memory_order_relaxed);
        parkSlots[i].state.store(kSlotFree, std::memory_order_release);
    }
}

// Runs the parked part while holding the dynamic linker's lock, which the walker needs to find
// unwind tables: a thread parked while holding it would otherwise block the walk for ever.
int UnderLoaderLock(dl_phdr_info*, size_t, void* argument) {
    ParkWalkResume(*static_cast<CaptureRun*>(argument));
    return 1;
}

// Warms the walker up outside the parked part, so that nothing it loads or sets up lazily
// happens while threads are parked.
__attribute__((noinline)) void WarmUp() {
    static ThreadStack warmUp;
    warmUp.frameCount = CaptureThreadStack(warmUp, nullptr, warmUp.frames);
}

}  // namespace

bool IsHoldingThreadsParked() {
    const uint32_t parking = parkingThread.load(std::memory_order_relaxed);
    return parking != 0 && parking == CurrentKernelThreadId();
}

int ThreadParkSignal() {
    return SIGRTMAX - 3;
}

void SetThreadAnswerTimeout(uint32_t milliseconds) {
    answerTimeoutMs.store(milliseconds, std::memory_order_relaxed);
}

uint32_t ThreadAnswerTimeout() {
    return answerTimeoutMs.load(std::memory_order_relaxed);
}

int CaptureAllThreadStacks(ThreadStack* stacks, int capacity) {
    if (stacks == nullptr || capacity <= 0) return 0;
    const uint32_t self = CurrentKernelThreadId();
    // One capture at a time; the same thread coming back (a fault inside a capture) gets none.
    for (;;) {
        uint32_t owner = 0;
        if (captureOwner.compare_exchange_weak(owner, self, std::memory_order_acquire)) break;
        if (owner == self) return 0;
        sched_yield();
    }
    CaptureRun run{stacks, capacity, 0, self, 0, nullptr, nullptr};
    std::memset(&stacks[0], 0, sizeof stacks[0]);
    stacks[0].frameCount = CaptureThreadStack(stacks[0], nullptr, stacks[0].frames);
    run.filled = 1;
    if (capacity > 1 && InstallParkHandler()) {
        WarmUp();
        run.candidateCount = ListOtherThreads(self);
        if (run.candidateCount > 0) dl_iterate_phdr(&UnderLoaderLock, &run);
    }
    captureOwner.store(0, std::memory_order_release);
    return run.filled;
}

bool WithThreadsParked(ParkedThreadsVisitor visitor, void* context) {
    if (visitor == nullptr) return false;
    const uint32_t self = CurrentKernelThreadId();
    for (;;) {
        uint32_t owner = 0;
        if (captureOwner.compare_exchange_weak(owner, self, std::memory_order_acquire)) break;
        if (owner == self) return false;
        sched_yield();
    }
    CaptureRun run{nullptr, 0, 0, self, 0, visitor, context};
    if (InstallParkHandler()) run.candidateCount = ListOtherThreads(self);
    if (run.candidateCount > 0) {
        dl_iterate_phdr(&UnderLoaderLock, &run);
    } else {
        parkingThread.store(self, std::memory_order_relaxed);
        visitor(parkedThreads, 0, context);
        parkingThread.store(0, std::memory_order_relaxed);
    }
    captureOwner.store(0, std::memory_order_release);
    return true;
}

}  // namespace Quillmar::Debug
