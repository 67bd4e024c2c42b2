#pragma once
// The fatal path: a fault signal, an abort or an uncaught C++ exception becomes one fatal-error
// record, which the report callbacks are run with before the process ends. Everything here is
// called from a signal handler, on the faulting thread's signal stack: fixed buffers, raw calls.
#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "crash/CrashReporter.h"
#include "crash/StackWalk.h"

namespace Quillmar::Debug {

// The codes faults are reported with, in the numbering crash-collection tools know.
inline constexpr uint32_t kCodeAccessViolation = 0xC0000005;
inline constexpr uint32_t kCodeInPageError = 0xC0000006;
inline constexpr uint32_t kCodeIllegalInstruction = 0xC000001D;
inline constexpr uint32_t kCodeIntDivideByZero = 0xC0000094;
inline constexpr uint32_t kCodeIntOverflow = 0xC0000095;
inline constexpr uint32_t kCodePrivilegedInstruction = 0xC0000096;
inline constexpr uint32_t kCodeStackOverflow = 0xC00000FD;
inline constexpr uint32_t kCodeMisalignment = 0x80000002;
inline constexpr uint32_t kCodeBreakpoint = 0x80000003;
inline constexpr uint32_t kCodeSingleStep = 0x80000004;
// An abort or an uncaught C++ exception.
inline constexpr uint32_t kCodeCppException = 0xE06D7363;

// What a fault signal is reported as.
struct FaultDescription {
    uint32_t code;
    uint64_t address;      // where the fault happened (the instruction)
    bool accessViolation;  // with the accessed address and kind below
    uint64_t accessedAddress;
    int accessKind;  // 0 read, 1 write, 8 execute
    uint16_t codeSegment;
    int signal;  // 0 for an uncaught C++ exception
};

// The code of (signal, si_code); a SEGV inside a stack's guard becomes kCodeStackOverflow.
uint32_t FaultCode(int signal, int signalCode, uint64_t faultAddress, uint64_t stackPointer);
// Everything the filter says about the fault; the context may be null (an uncaught exception
// without one gives code kCodeCppException and address 0).
void DescribeFault(const siginfo_t* info, const ucontext_t* context, FaultDescription& out);

// The code's name from the table of 22; for other codes the description of the signal the
// fault came with (an abort's "Aborted"), else "unknown exception". out holds 40 bytes.
void ExceptionCodeName(uint32_t code, int signal, char* out);
void ExceptionCodeName(uint32_t code, char* out);

// "0x%p (%s) at %04X:%p" into 120 bytes, and for an access violation its detail into 256
// bytes ("" otherwise).
void FormatFaultSummary(const FaultDescription& fault, char* summary, char* detail);

// The filter: describes the fault, claims the record, runs the fatal path once. Returns only
// when the process was not ended (another thread holds the record, or the path returned).
int TopLevelExceptionFilter(const ExceptionPointers& pointers);

FatalErrorInfo* BeginFatalError();
bool HandleFatalErrorOnce(FatalErrorInfo& info);
bool HandleFatalError(FatalErrorInfo& info);

void FormatFatalErrorLine(FatalErrorInfo& info);
void FormatFatalErrorMessage(FatalErrorInfo& info);
// The report folder: program folder + "Errors/" when that is (or is made) a real folder of
// ours, else the program folder.
void PrepareErrorsFolder(FatalErrorInfo& info);
// The same choice for a program folder, into out (kCrashPathSize bytes).
void ChooseReportFolder(const char* programFolder, char* out);

// Local time as "%04d-%02d-%02d %02d.%02d.%02d" from the clock and the UTC offset read at
// installation; no libc time call. out holds 64 bytes.
void ReportTimestamp(char* out);

// Broken-down local time for the report texts, from the clock and the saved offset.
struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;  // month 1-12
};
void CurrentLocalTime(LocalTime& out);
// The civil date of a count of seconds since 1970 (UTC or already offset).
void BreakDownTime(int64_t seconds, int millisecond, LocalTime& out);

// Joins folder and "%s %s.%s" of (time stamp, kind, extension) into path (kCrashPathSize
// bytes); a null kind gives "Log". False, with path empty, when it does not fit.
bool MakeReportFileName(const FatalErrorInfo& info, const char* kind, const char* extension,
                        char* path);

// "\r\n", then text with each lone "\n" as "\r\n", then "\r\n" unless text ended with "\n".
bool WriteReportText(int file, const char* text);

// A raw write of all bytes; false when the file refuses some. Async-signal-safe.
bool WriteAll(int file, const void* data, size_t size);

// Installs the signal handlers and the terminate handler; the first call only.
void InstallFatalHandlers();
// Whether the signal is one the handler takes.
bool IsFatalSignal(int signal);

}  // namespace Quillmar::Debug
