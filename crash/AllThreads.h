#pragma once
// Holding every other thread of the process still while work that needs their registers and
// unchanging stacks runs (the dump copies them).
#include <ucontext.h>

#include <cstdint>

namespace Quillmar::Debug {

struct ParkedThread {
    uint32_t threadId;
    const ucontext_t* context;  // general registers only: fpregs is null
};

// Runs while the threads are parked: it must not allocate, lock or load anything.
using ParkedThreadsVisitor = void (*)(const ParkedThread* threads, int count, void* context);

// Parks every other thread that answers within ThreadAnswerTimeout (at most kMaxParkedThreads),
// calls the visitor once with them, and resumes them all. The rules of CaptureAllThreadStacks
// hold: one capture at a time, the dynamic linker's lock held, IsHoldingThreadsParked true
// inside. False, without calling the visitor, when this thread is already inside a capture.
bool WithThreadsParked(ParkedThreadsVisitor visitor, void* context);

}  // namespace Quillmar::Debug
