/*
 * Walks stacks of the running process itself and compares the frames with facts the test can
 * establish on its own: a function's symbol name, its return address, its module, or the limits
 * pthread reports. Small noinline functions put a known frame on the stack, and the walk is made
 * from inside them. Results come back through structs owned by the test body, so a thread that
 * fills one is joined before the struct is read. The fiber case hands its struct over through a
 * namespace-level pointer, which must be set before the switch. The thread start addresses are
 * probed once, before the first walk.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/debug/Debug.h"
#include "base/thread/Thread.h"
#include "crash/CrashTestSupport.h"
#include "crash/DbgHelp.h"
#include "crash/SafeMemory.h"
#include "crash/StackWalk.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace Quillmar::Debug {
namespace {

using namespace Quillmar::Debug::testing;

// Looks up the module of this function's own address, so the name has the same form as the one
// ModuleAt gives for a frame and the two can be compared directly.
std::string OwnModule() {
    return ModuleAt(reinterpret_cast<uint64_t>(&OwnModule));
}

class StackWalkTest : public ::testing::Test {
protected:
    // gtest calls this once before the first test of the suite, so no walk here runs ahead of the
    // probe.
    static void SetUpTestSuite() { ProbeThreadStartAddresses(); }
};

struct CallerWalk {
    StackFrame frames[8];
    int count;
    uint64_t returnAddress;
};

__attribute__((noinline)) void WalkFromHere(CallerWalk& walk) {
    ThreadStack stack{};
    walk.count = WalkThreadStack(stack, walk.frames, 8, nullptr);
    // The address this function will return to lies in the caller, which makes it an independent
    // check on the second frame of the walk.
    walk.returnAddress = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    asm volatile("" ::: "memory");  // keeps the call above from becoming a tail call
}

TEST_F(StackWalkTest, WithoutContextTheFirstFrameIsTheCaller) {
    CallerWalk walk{};
    WalkFromHere(walk);
    // Fatal, because frames[1] is read below and holds a walked frame only when the count is at
    // least two.
    ASSERT_GE(walk.count, 2);
    EXPECT_NE(SymbolAt(walk.frames[0].programCounter).find("WalkFromHere"), std::string::npos)
        << SymbolAt(walk.frames[0].programCounter);
    // Exact equality: a caller's frame carries the return address itself, not the address of the
    // call instruction before it.
    EXPECT_EQ(walk.frames[1].programCounter, walk.returnAddress);
    for (int i = 0; i < walk.count; ++i) EXPECT_EQ(walk.frames[i].valid, 1);
}

TEST_F(StackWalkTest, CaptureThreadStackFillsTheCallingThreadAndItsLimits) {
    ThreadStack stack{};
    stack.frameCount = CaptureThreadStack(stack, nullptr, stack.frames);
    EXPECT_EQ(stack.threadId, CurrentKernelThreadId());
    EXPECT_GT(stack.frameCount, 1);
    const auto local = reinterpret_cast<uint64_t>(&stack);
    // The stack grows downwards, so the limit is the lowest address and may equal a local's
    // address, while the base lies past the highest one and must be strictly greater.
    EXPECT_LE(stack.stackLimit, local);
    EXPECT_GT(stack.stackBase, local);
    // With no frame buffer the capture reports zero frames.
    EXPECT_EQ(CaptureThreadStack(stack, nullptr, nullptr), 0);
}

TEST_F(StackWalkTest, ContextWalkStartsAtTheContextsFrame) {
    // getcontext records the registers at this point in the test body, so the walk has to begin in
    // this function and not in the capture code called later.
    ucontext_t os;
    ASSERT_EQ(getcontext(&os), 0);
    CrashContext context{};
    CaptureRegisters(context, os);
    // A ucontext_t carries no thread id, so it is filled in here.
    context.threadId = CurrentKernelThreadId();
    ThreadStack stack{};
    stack.frameCount = CaptureThreadStack(stack, &context, stack.frames);
    ASSERT_GT(stack.frameCount, 1);
    EXPECT_EQ(stack.frames[0].programCounter, context.rip);
    EXPECT_EQ(stack.frames[0].stackPointer, context.rsp);
    // gtest builds the name of the generated class from the test's name, so that name appears in
    // the symbol of the test body.
    EXPECT_NE(SymbolAt(stack.frames[0].programCounter).find("ContextWalkStartsAtTheContextsFrame"),
              std::string::npos);
}

struct RoutineWalk {
    StackFrame frames[kMaxThreadFrames];
    // Zero until a walk has run. A starter that fails early leaves it so, and the check after the
    // run then stops the test.
    int count = 0;
};

__attribute__((noinline)) void StartedRoutine(RoutineWalk* walk) {
    ThreadStack stack{};
    walk->count = WalkThreadStack(stack, walk->frames, kMaxThreadFrames, nullptr);
    asm volatile("" ::: "memory");
}

void* PthreadEntry(void* walk) {
    StartedRoutine(static_cast<RoutineWalk*>(walk));
    return nullptr;
}

intptr_t NamedEntry(void* walk) {
    StartedRoutine(static_cast<RoutineWalk*>(walk));
    return 0;
}

struct FiberRun {
    ucontext_t caller;
    ucontext_t fiber;
    RoutineWalk* walk;
#if defined(__SANITIZE_THREAD__)
    void* callerFiber;
#endif
};
// makecontext passes int arguments only, which cannot portably hold a pointer, so FiberEntry finds
// its data here.
FiberRun* fiberRun = nullptr;

void FiberEntry() {
    StartedRoutine(fiberRun->walk);
#if defined(__SANITIZE_THREAD__)
    // Announced before the return, because returning from FiberEntry is what resumes the caller's
    // context through uc_link.
    __tsan_switch_to_fiber(fiberRun->callerFiber, 0);
#endif
}

void RunInFiber(RoutineWalk& walk) {
    // Both contexts and the fiber's stack have static storage, so the pointers placed in the
    // context stay valid and the 256 KiB do not come out of the calling thread's stack.
    static FiberRun run;
    static char stack[256 * 1024];
    run.walk = &walk;
    fiberRun = &run;
    // makecontext only modifies a context that getcontext has already filled, so this comes first
    // and the stack and link are set in between.
    ASSERT_EQ(getcontext(&run.fiber), 0);
    run.fiber.uc_stack.ss_sp = stack;
    run.fiber.uc_stack.ss_size = sizeof stack;
    // Without a link the thread would exit when FiberEntry returns; with it, control comes back to
    // the swapcontext call below.
    run.fiber.uc_link = &run.caller;
    makecontext(&run.fiber, &FiberEntry, 0);
#if defined(__SANITIZE_THREAD__)
    run.callerFiber = __tsan_get_current_fiber();
    void* fiber = __tsan_create_fiber(0);
    __tsan_switch_to_fiber(fiber, 0);
#endif
    swapcontext(&run.caller, &run.fiber);
#if defined(__SANITIZE_THREAD__)
    __tsan_destroy_fiber(fiber);
#endif
}

TEST_F(StackWalkTest, WalksEndAboveTheStartRoutines) {
    struct Case {
        const char* name;
        void (*run)(RoutineWalk&);
    };
    const Case cases[] = {
        {"pthread_create",
         [](RoutineWalk& walk) {
             pthread_t thread;
             ASSERT_EQ(pthread_create(&thread, nullptr, &PthreadEntry, &walk), 0);
             pthread_join(thread, nullptr);
         }},
        {"std::thread",
         [](RoutineWalk& walk) { std::thread([&] { StartedRoutine(&walk); }).join(); }},
        {"CreateNamedThread",
         [](RoutineWalk& walk) {
             Thread::ThreadRecord* record = nullptr;
             ASSERT_TRUE(Thread::CreateNamedThread(&record, &NamedEntry, &walk, "Walk test"));
             Thread::JoinThread(record);
             Thread::ReleaseThread(record);
         }},
        {"makecontext", &RunInFiber},
    };
    const std::string own = OwnModule();
    for (const Case& test : cases) {
        RoutineWalk walk;
        // A fatal assertion inside a starter leaves only that starter, so control returns here and
        // the count decides whether to go on.
        test.run(walk);
        ASSERT_GT(walk.count, 0) << test.name;
        EXPECT_NE(SymbolAt(walk.frames[0].programCounter).find("StartedRoutine"), std::string::npos)
            << test.name;
        // Everything above the routine up to the start belongs to the test program; the
        // start routine of the library that made the thread is not reported.
        for (int i = 0; i < walk.count; ++i) {
            EXPECT_EQ(ModuleAt(walk.frames[i].programCounter), own)
                << test.name << " frame " << i << " " << SymbolAt(walk.frames[i].programCounter);
        }
    }
}

TEST_F(StackWalkTest, LinkingTheWalkerLeavesExceptionsToTheToolchain) {
    // libunwind exports the same unwinding entry points as the toolchain's library, and a
    // backtrace of its own.
    const std::pair<const char*, const char*> owners[] = {{"_Unwind_Backtrace", "libgcc_s"},
                                                          {"_Unwind_Resume", "libgcc_s"},
                                                          {"_Unwind_GetCFA", "libgcc_s"},
                                                          {"backtrace", "libc.so"}};
    for (const auto& [name, owner] : owners) {
        // RTLD_DEFAULT searches in the default symbol order, so this finds the definition that
        // comes first for the process, and dladdr then names the library it lies in.
        void* function = dlsym(RTLD_DEFAULT, name);
        ASSERT_NE(function, nullptr) << name;
        Dl_info where{};
        ASSERT_NE(dladdr(function, &where), 0) << name;
        const std::string module = where.dli_fname;
        // A sanitizer's interceptor stands in front; what it calls is not to be seen here.
        if (module.find("libasan") != std::string::npos ||
            module.find("libtsan") != std::string::npos) {
            continue;
        }
        EXPECT_NE(module.find(owner), std::string::npos) << name << " from " << module;
    }
    EXPECT_THROW(throw std::runtime_error("through the toolchain's unwinder"), std::runtime_error);
    // libunwind's backtrace keeps a per-thread cache that it frees at thread exit, which a
    // thread-sanitizer build does not survive; the C library's keeps none.
    std::thread([] {
        FrameText frames[4];
        EXPECT_GT(CaptureStackSymbolsDefault(0, frames, 4), 0);
    }).join();
}

TEST_F(StackWalkTest, ThreadStartAddressesAreRecorded) {
    EXPECT_FALSE(IsThreadStartAddress(0));
    EXPECT_FALSE(IsThreadStartAddress(reinterpret_cast<uint64_t>(&OwnModule)));
}

struct CallStack {
    uint64_t addresses[8];
    uint32_t count;
};

__attribute__((noinline)) uint64_t CaptureHere(CallStack& stack, uint32_t capacity) {
    // The count goes in as the capacity and comes back as the number of addresses stored.
    stack.count = capacity;
    EXPECT_TRUE(CaptureCallStack(stack.addresses, &stack.count, 1));
    asm volatile("" ::: "memory");
    return reinterpret_cast<uint64_t>(__builtin_return_address(0));
}

// The test body's caller may keep no frame pointer; the walk needs one more frame of ours.
__attribute__((noinline)) uint64_t CaptureBelow(CallStack& stack, uint32_t capacity,
                                                uint64_t* returnAddress) {
    *returnAddress = CaptureHere(stack, capacity);
    asm volatile("" ::: "memory");
    return reinterpret_cast<uint64_t>(__builtin_return_address(0));
}

TEST_F(StackWalkTest, CaptureCallStackStoresReturnAddressesFromTheCaller) {
    CallStack widest{};
    // One call site for every capacity, so that the callers' return addresses agree.
    for (uint32_t capacity : {8u, 1u, 2u, 3u}) {
        CallStack stack{};
        uint64_t returnAddress = 0;
        CaptureBelow(stack, capacity, &returnAddress);
        // Capacity 8 runs first and becomes the reference. Each smaller capture must be full and
        // equal to its beginning: capacity 2 has to give widest.addresses[0] and [1]. At least
        // three entries are needed for the capacity 3 comparison.
        if (capacity == 8) {
            widest = stack;
            ASSERT_GE(stack.count, 3u);
            EXPECT_NE(SymbolAt(stack.addresses[0]).find("CaptureHere"), std::string::npos);
            EXPECT_EQ(stack.addresses[1], returnAddress);
            continue;
        }
        ASSERT_EQ(stack.count, capacity);
        for (uint32_t i = 0; i < capacity; ++i) {
            EXPECT_EQ(stack.addresses[i], widest.addresses[i]) << capacity << " " << i;
        }
    }
    uint32_t none = 0;
    // No room is not an error: the call succeeds and the count stays zero.
    EXPECT_TRUE(CaptureCallStack(widest.addresses, &none, 1));
    EXPECT_EQ(none, 0u);
    uint32_t some = 4;
    // A null buffer also succeeds, and the requested 4 comes back as 0.
    EXPECT_TRUE(CaptureCallStack(nullptr, &some, 1));
    EXPECT_EQ(some, 0u);
}

TEST_F(StackWalkTest, StackLimitsOfMainAndPthreadStacks) {
    uint64_t base = 0;
    uint64_t limit = 0;
    int local = 0;
    // Address 0 selects the calling thread's stack, as the local variable between the two limits
    // confirms.
    ASSERT_TRUE(QueryStackLimits(0, &base, &limit));
    EXPECT_LE(limit, reinterpret_cast<uint64_t>(&local));
    EXPECT_GT(base, reinterpret_cast<uint64_t>(&local));

    std::thread([] {
        pthread_attr_t attributes;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
        void* address = nullptr;
        size_t size = 0;
        pthread_attr_getstack(&attributes, &address, &size);
        pthread_attr_destroy(&attributes);
        uint64_t threadBase = 0;
        uint64_t threadLimit = 0;
        int inside = 0;
        ASSERT_TRUE(
            QueryStackLimits(reinterpret_cast<uint64_t>(&inside), &threadBase, &threadLimit));
        // pthread_attr_getstack gives the lowest address and the size, so the limit equals the
        // address and the base is address plus size, one past the end.
        EXPECT_EQ(threadLimit, reinterpret_cast<uint64_t>(address));
        EXPECT_EQ(threadBase, reinterpret_cast<uint64_t>(address) + size);
    }).join();

    // Not stacks: the heap, an unmapped address.
    std::vector<char> heap(1 << 20);
    EXPECT_FALSE(QueryStackLimits(reinterpret_cast<uint64_t>(heap.data()), &base, &limit));
    EXPECT_FALSE(QueryStackLimits(16, &base, &limit));
}

}  // namespace
}  // namespace Quillmar::Debug
