#pragma once
// The crash dump: this process written as a minidump in the public format, from the fatal path
// (a signal handler, no thread can be made there), beside the text report.
#include <cstddef>
#include <cstdint>

#include "crash/CrashReporter.h"
#include "crash/StackWalk.h"

namespace Quillmar::Debug {

inline constexpr uint32_t kMinidumpSignature = 0x504D444D;  // "MDMP"
inline constexpr uint32_t kMinidumpVersion = 0xA793;
// Memory that the stacks point at is in the dump, besides the stacks themselves.
inline constexpr uint64_t kMinidumpWithIndirectlyReferencedMemory = 0x40;
inline constexpr uint32_t kMinidumpUserStreamBase = 0x1000;
inline constexpr int kMaxMinidumpUserStreams = 16;

// Stream types beyond the classic ones, as dump readers know them for Linux.
inline constexpr uint32_t kMinidumpLinuxMapsStream = 0x47670009;

// What memory the dump takes: at most this much of each stack from its stack pointer down
// the red zone, and all memory content together near kMinidumpMemoryBudget at most.
inline constexpr size_t kMinidumpStackCap = 128 * 1024;
inline constexpr size_t kMinidumpMemoryBudget = 7 * 1024 * 1024;

// Report callback 2: nothing unless the crash context has exception pointers; records the dump
// path ("<time stamp> Crash.dmp" in the report folder) before writing it, and marks
// ReporterState().minidumpWritten only when the dump was written whole.
void WriteCrashMinidump(FatalErrorInfo& info);

// Writes a dump of this process to path, with the user text as user stream 0x1000 (the first
// call's text is kept for every later dump of the process; null writes none). With pointers the
// faulting thread's registers come from their context and the dump has an exception stream;
// without, the calling thread is dumped where it stands. Async-signal-safe once
// InstallCrashHandler has run.
bool WriteMinidump(const char* userText, const char* path, const ExceptionPointers* pointers);

// One dump at a time in the process: a call while another is under way returns false at once.
// The dump is written on the calling thread, which stays out of the parking. Returns the
// dump's success.
bool RunMinidumpThread(const char* path, const ExceptionPointers* pointers);

// The number of dumps under way (0 or 1 outside the moment a second request is turned away).
int MinidumpsUnderWay();

// Called by RunMinidumpThread once the dump is under way and before any thread is parked. For
// tests; null for none.
using MinidumpProgressHook = void (*)();
void SetMinidumpProgressHook(MinidumpProgressHook hook);

}  // namespace Quillmar::Debug
