/*
 * Walks stacks in three ways and finds the bounds of the stack being walked. A walk from a saved
 * context rebuilds a ucontext and steps through it with libunwind; a walk of the calling thread
 * uses _Unwind_Backtrace and turns to libunwind only if that never meets the caller's frame.
 * CaptureCallStack follows the saved frame pointers alone. The first two stop at addresses that
 * ProbeThreadStartAddresses recorded, so it has to run beforehand for them to end there.
 */
#include "crash/StackWalk.h"

#include <dlfcn.h>
#include <libunwind.h>
#include <pthread.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/lock/CallOnce.h"
#include "base/thread/Thread.h"
#include "base/thread/ThreadLocalStorage.h"
#include "crash/ProcessMaps.h"
#include "crash/SafeMemory.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace Quillmar::Debug {

namespace {

constexpr int kMaxWalkSteps = 256;
constexpr uint32_t kMaxCallStackSteps = 128;
constexpr int kThreadStartCount = 5;
constexpr size_t kProbeStackSize = 64 * 1024;

// Slot 0 belongs to pthread_create, 1 to std::thread, 2 and 3 to the fibers and 4 to
// CreateNamedThread. A slot still at 0 has not been recorded.
constinit std::atomic<uint64_t> threadStarts[kThreadStartCount]{};
constinit Lock::OnceFlag probeOnce{};

// The calling thread's stack base and limit, so that repeated walks skip the maps.
constinit ThreadLocalStorage::Slot stackBaseSlot{};
constinit ThreadLocalStorage::Slot stackLimitSlot{};

// The libunwind set-up that must not happen while threads are parked: its per-thread cache
// takes no lock, where the global one would.
constinit Lock::OnceFlag unwindSetupOnce{};
void SetUpUnwinding(void*) {
    unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_PER_THREAD);
}

// Carried through the maps by FindStack: the address looked for, the result, and what the mapping
// just before the current one was.
struct StackSearch {
    uint64_t address;
    uint64_t base;
    uint64_t limit;
    bool found;
    bool previousIsGuard;
    uint64_t previousEnd;
};

// Relies on the address order of the maps to know the mapping just below. With "---p" at
// 0x1000-0x2000 followed by an anonymous "rw-p" at 0x2000-0x9000, address 0x5000 gives base 0x9000
// and limit 0x2000. A gap between the two means the mapping is not taken as guarded.
bool FindStack(const MapsEntry& entry, void* context) {
    auto& search = *static_cast<StackSearch*>(context);
    if (entry.start <= search.address && search.address < entry.end) {
        // perms has no closing NUL, so it is compared by length.
        const bool privateRw = std::memcmp(entry.perms, "rw-p", 4) == 0;
        const bool mainStack = std::strcmp(entry.path, "[stack]") == 0;
        const bool guarded = search.previousIsGuard && search.previousEnd == entry.start;
        if (privateRw && (mainStack || (entry.path[0] == '\0' && guarded))) {
            search.base = entry.end;
            search.limit = entry.start;
            search.found = true;
        }
        // Mappings do not overlap, so the search is over here whether or not this one qualified as
        // a stack.
        return false;
    }
    search.previousIsGuard = std::memcmp(entry.perms, "---p", 4) == 0;
    search.previousEnd = entry.end;
    return true;
}

// __builtin_frame_address of a noinline function is its own frame.
__attribute__((noinline)) uint64_t CurrentStackPointer() {
    return reinterpret_cast<uint64_t>(__builtin_frame_address(0));
}

void RecordThreadStart(int index, uint64_t address) {
    // Pairs with the acquire load in IsThreadStartAddress, which may run on other threads while
    // the probe is still going.
    threadStarts[index].store(address, std::memory_order_release);
}

// The first return address above the calling routine that lies in another module: for
// std::thread that is libstdc++'s start routine, below the template code the callable brings.
__attribute__((noinline)) uint64_t FirstCallerInOtherModule() {
    Dl_info own{};
    // The load address of this routine's own module is the yardstick: the walk goes on while
    // frames share it or dladdr cannot place them.
    if (dladdr(reinterpret_cast<void*>(&FirstCallerInOtherModule), &own) == 0) return 0;
    // On x86-64 libunwind's context is the C library's.
    unw_context_t context;
    unw_cursor_t cursor;
    if (getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return 0;
    for (int step = 0; step < kMaxWalkSteps && unw_step(&cursor) > 0; ++step) {
        unw_word_t ip = 0;
        unw_get_reg(&cursor, UNW_REG_IP, &ip);
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(ip), &info) != 0 && info.dli_fbase != own.dli_fbase) {
            return ip;
        }
    }
    return 0;
}

// The fibers stand in for the two kinds of fiber the start-up probe knows.
struct FiberProbe {
    ucontext_t threadContext;
    ucontext_t fiberContext;
    alignas(16) char stack[2][kProbeStackSize];
#if defined(__SANITIZE_THREAD__)
    void* threadFiber;
#endif
};
// makecontext passes int arguments, so the fiber reaches the probe through this pointer instead.
// It is set only while RunFibers runs, which happens on the one thread that Probe starts for it.
FiberProbe* activeFiberProbe = nullptr;

// Entered directly by makecontext's start code, so its return address is the one that ends up at
// the bottom of a fiber's stack. Inlining or an extra call layer would record a different address.
__attribute__((noinline)) void FiberRoutine(int index) {
    RecordThreadStart(index, reinterpret_cast<uint64_t>(__builtin_return_address(0)));
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer has to be told of the switch before it happens, here just ahead of the
    // return that leaves the fiber.
    __tsan_switch_to_fiber(activeFiberProbe->threadFiber, 0);
#endif
    // Returning resumes threadContext through uc_link.
}

void RunFibers() {
    // The two fiber stacks take 128 KiB, half of the 256 KiB that Probe gives this thread, so they
    // are kept on the heap.
    auto* probe = new FiberProbe{};
    activeFiberProbe = probe;
    for (int fiber = 0; fiber < 2; ++fiber) {
        // makecontext needs a context that getcontext has filled in, and this is repeated because
        // both fibers reuse the same one.
        if (getcontext(&probe->fiberContext) != 0) break;
        probe->fiberContext.uc_stack.ss_sp = probe->stack[fiber];
        probe->fiberContext.uc_stack.ss_size = kProbeStackSize;
        // threadContext is still empty at this point; swapcontext fills it when it saves this
        // thread, before the fiber can return through the link.
        probe->fiberContext.uc_link = &probe->threadContext;
        makecontext(&probe->fiberContext, reinterpret_cast<void (*)()>(&FiberRoutine), 1,
                    2 + fiber);
#if defined(__SANITIZE_THREAD__)
        probe->threadFiber = __tsan_get_current_fiber();
        void* fiberHandle = __tsan_create_fiber(0);
        __tsan_switch_to_fiber(fiberHandle, 0);
#endif
        // Comes back when the fiber's routine returns. Only then may its stack be reused or freed.
        swapcontext(&probe->threadContext, &probe->fiberContext);
#if defined(__SANITIZE_THREAD__)
        __tsan_destroy_fiber(fiberHandle);
#endif
    }
    activeFiberProbe = nullptr;
    delete probe;
}

__attribute__((noinline)) void* PthreadRoutine(void*) {
    RecordThreadStart(0, reinterpret_cast<uint64_t>(__builtin_return_address(0)));
    RunFibers();
    return nullptr;
}

__attribute__((noinline)) void StdThreadRoutine() {
    RecordThreadStart(1, FirstCallerInOtherModule());
}

__attribute__((noinline)) intptr_t NamedThreadRoutine(void*) {
    RecordThreadStart(4, reinterpret_cast<uint64_t>(__builtin_return_address(0)));
    return 0;
}

// Each thread is joined before the next one starts, so the routines have stored their addresses by
// the time CallOnce lets other callers go on. When pthread_create or CreateNamedThread fails, the
// slots it would have filled stay 0 and walks do not stop at such threads.
void Probe(void*) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_setstacksize(&attributes, 4 * kProbeStackSize);
        pthread_t thread;
        if (pthread_create(&thread, &attributes, &PthreadRoutine, nullptr) == 0) {
            pthread_join(thread, nullptr);
        }
        pthread_attr_destroy(&attributes);
    }
    std::thread(&StdThreadRoutine).join();
    Thread::ThreadRecord* record = nullptr;
    if (Thread::CreateNamedThread(&record, &NamedThreadRoutine, nullptr, "Thread probe",
                                  4 * kProbeStackSize)) {
        Thread::JoinThread(record);
        Thread::ReleaseThread(record);
    }
}

void RecordFrame(StackFrame& frame, unw_cursor_t& cursor, uint64_t ip, bool withArguments) {
    unw_word_t sp = 0;
    unw_word_t fp = 0;
    unw_get_reg(&cursor, UNW_REG_SP, &sp);
    unw_get_reg(&cursor, UNW_X86_64_RBP, &fp);
    std::memset(&frame, 0, sizeof frame);
    frame.programCounter = ip;
    frame.framePointer = fp;
    frame.stackPointer = sp;
    frame.valid = 1;
    if (!withArguments) return;
    const unw_regnum_t arguments[4] = {UNW_X86_64_RDI, UNW_X86_64_RSI, UNW_X86_64_RDX,
                                       UNW_X86_64_RCX};
    for (int i = 0; i < 4; ++i) {
        unw_word_t value = 0;
        // A register libunwind cannot supply keeps the 0 from the memset.
        if (unw_get_reg(&cursor, arguments[i], &value) == 0) frame.parameters[i] = value;
    }
}

struct FastWalk {
    StackFrame* frames;
    int capacity;
    int recorded;
    uint64_t callerPc;  // the first frame to record
    bool started;
    // Counts frames passed while looking for callerPc, then starts again from 0 for the frames
    // after it.
    int steps;
};

// The unwinder calls this once per frame, beginning inside WalkThreadStack. Frames are passed over
// until the program counter equals callerPc; that frame is the first to be recorded. Both phases
// are bounded by kMaxWalkSteps, so a stack that never shows callerPc ends with started still
// false.
_Unwind_Reason_Code FastWalkStep(_Unwind_Context* context, void* argument) {
    auto& walk = *static_cast<FastWalk*>(argument);
    const uint64_t pc = _Unwind_GetIP(context);
    if (!walk.started) {
        if (pc != walk.callerPc) {
            return ++walk.steps < kMaxWalkSteps ? _URC_NO_REASON : _URC_END_OF_STACK;
        }
        walk.started = true;
        walk.steps = 0;
    }
    if (pc == 0 || IsThreadStartAddress(pc) || walk.steps++ >= kMaxWalkSteps) {
        return _URC_END_OF_STACK;
    }
    // Writing before the capacity check is in bounds because WalkThreadStack turns away a capacity
    // below 1 and the check below ends the walk once the array is full.
    StackFrame& frame = walk.frames[walk.recorded++];
    std::memset(&frame, 0, sizeof frame);
    frame.programCounter = pc;
    frame.stackPointer = _Unwind_GetCFA(context);
    frame.framePointer = _Unwind_GetGR(context, 6);  // RBP in the DWARF numbering
    frame.valid = 1;
    return walk.recorded < walk.capacity ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// The cursor already stands on the first frame, so stepping begins with the second round. Skipped
// frames count towards the 256 steps, and a thread-start address among them ends the walk too.
int Walk(unw_cursor_t& cursor, StackFrame* frames, int capacity, int skip, bool withArguments) {
    int recorded = 0;
    for (int step = 0; step < kMaxWalkSteps && recorded < capacity; ++step) {
        if (step > 0 && unw_step(&cursor) <= 0) break;
        unw_word_t ip = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
        if (IsThreadStartAddress(ip)) break;
        if (step < skip) continue;
        RecordFrame(frames[recorded], cursor, ip, withArguments && step == 0);
        ++recorded;
    }
    return recorded;
}

}  // namespace

int CaptureThreadStack(ThreadStack& stack, const CrashContext* context, StackFrame* frames) {
    // Set before the check for null frames, so the record gets its thread id even when nothing is
    // walked.
    stack.threadId = context != nullptr ? context->threadId : CurrentKernelThreadId();
    if (frames == nullptr) return 0;
    return WalkThreadStack(stack, frames, kMaxThreadFrames, context);
}

__attribute__((noinline)) int WalkThreadStack(ThreadStack& stack, StackFrame* frames, int capacity,
                                              const CrashContext* context) {
    if (frames == nullptr || capacity <= 0) return 0;
    // Has to come before the first cursor is used, on either path below.
    Lock::CallOnce(unwindSetupOnce, &SetUpUnwinding, nullptr);
    unw_cursor_t cursor;
    if (context != nullptr) {
        ucontext_t osContext;
        RestoreContext(osContext, *context);
        uint64_t base = 0;
        uint64_t limit = 0;
        // On failure the record's base and limit keep what the caller had in them; the walk goes
        // on regardless.
        if (QueryStackLimits(context->rsp, &base, &limit)) {
            stack.stackBase = base;
            stack.stackLimit = limit;
        }
        // The flag tells libunwind that the instruction pointer is where the thread was
        // interrupted, not a return address, so unwind data is looked up for that exact
        // instruction rather than the one before.
        if (unw_init_local2(&cursor, &osContext, UNW_INIT_SIGNAL_FRAME) != 0) return 0;
        return Walk(cursor, frames, capacity, 0, true);
    }
    const uint64_t sp = CurrentStackPointer();
    auto base = reinterpret_cast<uint64_t>(ThreadLocalStorage::GetThreadLocal(stackBaseSlot));
    auto limit = reinterpret_cast<uint64_t>(ThreadLocalStorage::GetThreadLocal(stackLimitSlot));
    // An empty cache reads as 0, and a thread now running on another stack, such as a fiber's, has
    // a stack pointer outside the cached range. Both cases go back to the maps.
    if (!(limit <= sp && sp <= base) || base == 0) {
        if (QueryStackLimits(sp, &base, &limit)) {
            ThreadLocalStorage::SetThreadLocal(stackBaseSlot, reinterpret_cast<void*>(base));
            ThreadLocalStorage::SetThreadLocal(stackLimitSlot, reinterpret_cast<void*>(limit));
        }
    }
    // Tested again because the query may have failed, leaving limits that do not fit this stack;
    // the record is then left alone.
    if (limit <= sp && sp <= base) {
        stack.stackBase = base;
        stack.stackLimit = limit;
    }
    // The calling thread goes through the toolchain's unwinder, which keeps what it found per
    // module and takes no lock of its own; libunwind's fast trace keeps a per-thread cache that
    // it frees under a lock at thread exit. Our caller's frame is the one we return into.
    FastWalk walk{frames, capacity, 0, reinterpret_cast<uint64_t>(__builtin_return_address(0)),
                  false,  0};
    _Unwind_Backtrace(&FastWalkStep, &walk);
    // If the walk reached the caller, its result stands even with 0 frames, as when the caller's
    // address is itself a thread start.
    if (walk.started) return walk.recorded;
    unw_context_t osContext;
    if (getcontext(&osContext) != 0 || unw_init_local(&cursor, &osContext) != 0) return 0;
    // The first position is this function's own frame.
    return Walk(cursor, frames, capacity, 1, false);
}

bool QueryStackLimits(uint64_t address, uint64_t* base, uint64_t* limit) {
    if (address == 0) address = CurrentStackPointer();
    // base and limit are written only on success, which lets WalkThreadStack keep its old values
    // after a failed query.
    StackSearch search{address, 0, 0, false, false, 0};
    if (!ForEachMapping(&FindStack, &search) || !search.found) return false;
    *base = search.base;
    *limit = search.limit;
    return true;
}

void ProbeThreadStartAddresses() {
    Lock::CallOnce(probeOnce, &Probe, nullptr);
}

bool IsThreadStartAddress(uint64_t address) {
    // Slots not yet recorded hold 0, so without this check a zero address would match them.
    if (address == 0) return false;
    for (const auto& start : threadStarts) {
        if (start.load(std::memory_order_acquire) == address) return true;
    }
    return false;
}

// Follows the chain of saved RBP values, so it depends on the code on the stack keeping frame
// pointers. With skip 1, step 0 passes over the address in this routine and reads the pair at its
// frame; step 1 stores the return address found there. Skipped steps count towards the 128.
__attribute__((noinline)) bool CaptureCallStack(uint64_t* addresses, uint32_t* count,
                                                uint32_t skip) {
    if (count == nullptr) return true;
    // The capacity is taken before *count is reset to 0. Null addresses count as no room, which
    // leaves 0 in *count.
    const uint32_t capacity = addresses != nullptr ? *count : 0;
    *count = 0;
    if (capacity == 0) return true;
    // Any program counter inside this routine will do: it is never stored with skip >= 1.
    uint64_t pc = reinterpret_cast<uint64_t>(&CaptureCallStack);
    uint64_t fp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    for (uint32_t step = 0; step < kMaxCallStackSteps; ++step) {
        // A return address read together with a zero or lower frame pointer is not stored, because
        // fp is tested first.
        if (fp == 0 || pc == 0) break;
        if (step >= skip) {
            addresses[(*count)++] = pc;
            if (*count >= capacity) break;
        }
        uint64_t frame[2];  // the caller's frame pointer, then the return address
        // Saved frame pointers are 8-byte aligned; any other value means the register held
        // something else.
        if ((fp & 7) != 0 || !ReadMemory(fp, frame, sizeof frame)) break;
        pc = frame[1];
        // Frames lie at ever higher addresses; a chain that turns back is broken.
        fp = frame[0] > fp ? frame[0] : 0;
    }
    return true;
}

}  // namespace Quillmar::Debug
