#pragma once
// The machine-level records of the crash reporter and the walks over them: a thread's registers
// in a portable form and back into a ucontext, stack walks of one thread or of all threads of the
// process, stack limits, the thread-start probe and a cheap frame-pointer walk. x86-64 only.
#include <signal.h>
#include <ucontext.h>

#include <cstdint>

namespace Quillmar::Debug {

// Size classes of a register entry; a captured entry also carries kRegisterCaptured.
inline constexpr uint8_t kRegisterCaptured = 0x01;
inline constexpr uint8_t kRegisterByte = 0x08;
inline constexpr uint8_t kRegisterWord = 0x10;
inline constexpr uint8_t kRegisterDword = 0x20;
inline constexpr uint8_t kRegisterQword = 0x40;

struct RegisterEntry {
    uint8_t sizeClass;
    char name[7];    // NUL-terminated, such as "RAX"
    uint64_t value;  // registers narrower than 8 bytes use the low part
};

// The fault a crash context came from; both pointers stay owned by the signal handler.
struct ExceptionPointers {
    const siginfo_t* signalInfo;
    const ucontext_t* context;
};

inline constexpr int kMaxRegisterEntries = 128;

// One captured thread. Clear it to zero before use.
struct CrashContext {
    uint64_t rsp;
    uint64_t rbp;
    uint64_t rip;
    int32_t entryCount;
    RegisterEntry entries[kMaxRegisterEntries];
    uint32_t threadId;                           // the kernel's thread id
    const ExceptionPointers* exceptionPointers;  // null for a thread that did not fault
};

struct StackFrame {
    uint64_t programCounter;
    uint64_t framePointer;
    uint64_t stackPointer;
    uint8_t valid;  // 1 for a recorded frame
    // The first four argument registers (RDI, RSI, RDX, RCX) of the innermost frame of a
    // context; 0 elsewhere, since x86-64 passes arguments in registers the walk cannot recover.
    uint64_t parameters[4];
};

inline constexpr int kMaxThreadFrames = 50;

struct ThreadStack {
    uint32_t threadId;
    uint64_t stackBase;   // the highest address, filled by the walk
    uint64_t stackLimit;  // the lowest address, filled by the walk
    int32_t frameCount;
    StackFrame frames[kMaxThreadFrames];
};

// Appends RAX, RBX, RCX, RDX, RSI, RDI, RBP, RSP, R8-R15, RIP, FLG (8 bytes) and CS, FS, GS, SS
// (2 bytes) to the record and copies RSP, RBP and RIP into its first fields. Entries past
// kMaxRegisterEntries are dropped.
void CaptureRegisters(CrashContext& context, const ucontext_t& osContext);

// Zeroes the ucontext and writes every entry whose name is one of the captured registers
// (compared exactly) into its general register; other entries are ignored.
void RestoreContext(ucontext_t& osContext, const CrashContext& context);

// Sets the record's thread id (the context's, or the calling thread's without one) and walks
// with room for kMaxThreadFrames frames. 0 for null frames. The caller stores the count.
int CaptureThreadStack(ThreadStack& stack, const CrashContext* context, StackFrame* frames);

// Walks a stack into frames, innermost first, and fills the record's stack base and limit.
// With a context the walk starts at its registers; the thread must be the calling one or be
// held still (parked) for the whole walk. Without one it walks the calling thread and its first
// frame is the caller of WalkThreadStack. The walk stops at a thread-start address (not
// recorded), after 256 steps, or when capacity frames are recorded. Returns the count.
int WalkThreadStack(ThreadStack& stack, StackFrame* frames, int capacity,
                    const CrashContext* context);

// The most threads that CaptureAllThreadStacks holds at once, besides the calling one.
inline constexpr int kMaxParkedThreads = 128;

// Fills records with the calling thread first, then with every other thread of the process that
// answers the parking signal within ThreadAnswerTimeout (at most kMaxParkedThreads of them),
// each walked from the registers it was parked with. Every parked thread is resumed before
// return. Nothing is allocated and no lock is taken while threads are parked, so this may run
// on the fatal path; captures from several threads run one at a time. Returns the count filled.
int CaptureAllThreadStacks(ThreadStack* stacks, int capacity);

// True on the thread that runs CaptureAllThreadStacks while it holds other threads parked: what
// it does then must not allocate or lock. For checks.
bool IsHoldingThreadsParked();

// The real-time signal that parks threads; a thread that blocks it is left out of captures.
int ThreadParkSignal();

// How long a signalled thread has to park itself (default 100 ms). A busy machine may need more.
void SetThreadAnswerTimeout(uint32_t milliseconds);
uint32_t ThreadAnswerTimeout();

// The stack around address (the calling thread's stack pointer for 0): a private read-write
// mapping that is the main thread's "[stack]" or an anonymous mapping with a guard mapping just
// below it. base is its end, limit its start. False when the address lies in no such mapping.
bool QueryStackLimits(uint64_t address, uint64_t* base, uint64_t* limit);

// Records, once per process, the return addresses through which threads and fibers enter their
// routines (pthread_create, std::thread, two makecontext fibers, CreateNamedThread), so that
// walks stop there. Safe to call from several threads; later calls return at once.
void ProbeThreadStartAddresses();

// True when the address is one of the recorded thread-start addresses; false for 0.
bool IsThreadStartAddress(uint64_t address);

// The calling thread's return addresses by frame pointers, innermost first. *count is read as
// the capacity and set to the number stored. The first skip program counters are not stored; the
// first is the one inside CaptureCallStack, so with skip 1 the first address stored is the
// return address into the caller. Memory is read through the kernel, so a broken chain ends the
// walk instead of faulting. Always true.
bool CaptureCallStack(uint64_t* addresses, uint32_t* count, uint32_t skip);

}  // namespace Quillmar::Debug
