/*
 * Turns a fatal signal or an unhandled C++ exception into a described error, hands it to the
 * report callbacks and ends the process. SignalHandler and TerminateHandler both lead to
 * RunFilter, which claims the one global record, arms a watchdog, sets a jump guard against nested
 * faults and moves to a separate stack. There HandleFatalError fills the texts, runs the callbacks
 * in order and calls _exit. The record, its texts and the contexts are globals shared by these
 * steps, and owning the record is what entitles a thread to write them. InstallFatalHandlers has
 * to run first.
 */
#include "crash/FatalError.h"

#include <fcntl.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cxxabi.h>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "base/string/Path.h"
#include "crash/ProcessMaps.h"
#include "crash/SafeMemory.h"

namespace Quillmar::Debug {

namespace {

// InstallFatalHandlers hooks each of these and IsFatalSignal answers from the same list, so one
// edit here serves both.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGSYS};

struct CodeName {
    uint32_t code;
    const char* name;
};
// Searched from the top by ExceptionCodeName. FaultCode returns several of these values as plain
// literals, so a code added there gets its name only from a row here. Names must fit 40-byte
// buffers, NUL included.
constexpr CodeName kCodeNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
};

// Below a stack, the kernel keeps up to this much unmapped (the main thread's gap) or a guard
// mapping (a pthread stack's).
constexpr uint64_t kStackGuardReach = (1u << 20) + (64u << 10);
// A fault farther than this from the stack pointer isn't taken for an overflow, even if it lies
// just below a stack.
constexpr uint64_t kStackPointerReach = 64u << 10;

FatalErrorInfo g_record;
FatalErrorText g_text;
CrashContext g_crashContext;
ExceptionPointers g_pointers;
// Non-null while a fatal error owns g_record: BeginFatalError claims it, and RunFilter gives it
// back if the handling returns.
std::atomic<FatalErrorInfo*> g_owner{nullptr};
std::atomic<bool> g_handling{false};
std::atomic<bool> g_handlersInstalled{false};

// The nested-fault guard of the filter: armed on the thread that runs it.
sigjmp_buf g_guard;
// Kernel thread id of the thread whose faults jump to g_guard, 0 while the guard is not armed.
std::atomic<uint32_t> g_guardThread{0};

// The fatal path runs on a stack of its own: libdw and the sanitizers need far more than a
// signal stack holds. A nested fault there is taken on a second signal stack, so that the
// filter's frames on the first stay whole for the guard's jump back.
constexpr size_t kFatalStackSize = 4u << 20;
constexpr size_t kNestedSignalStackSize = 256u << 10;
constexpr size_t kStackGuardSize = 4096;
uint8_t* g_fatalStack = nullptr;
ucontext_t g_fatalContext;
ucontext_t g_filterContext;
// Carries the record to RunOnFatalStack, because makecontext passes only int arguments.
FatalErrorInfo* g_runningRecord = nullptr;

// One block holds, from low to high, a guard page, the fatal stack, a second guard page and the
// nested signal stack. Stacks grow down, so each guard catches the overflow of the stack above it.
// With the sizes above, the fatal stack starts at offset 4096 and the nested one at 4202496. If
// mmap fails, g_fatalStack stays null and HandleOnFatalStack stays on the current stack.
void MapFatalStack() {
    const size_t total =
        kStackGuardSize + kFatalStackSize + kStackGuardSize + kNestedSignalStackSize;
    void* block = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (block == MAP_FAILED) return;
    auto* bytes = static_cast<uint8_t*>(block);
    mprotect(bytes, kStackGuardSize, PROT_NONE);
    mprotect(bytes + kStackGuardSize + kFatalStackSize, kStackGuardSize, PROT_NONE);
    g_fatalStack = bytes + kStackGuardSize;
}

void RunOnFatalStack() {
    stack_t nested{};
    nested.ss_sp = g_fatalStack + kFatalStackSize + kStackGuardSize;
    nested.ss_size = kNestedSignalStackSize;
    // This has to wait until the switch is done: sigaltstack fails with EPERM while the thread
    // still runs on its signal stack.
    sigaltstack(&nested, nullptr);
    HandleFatalErrorOnce(*g_runningRecord);
}

void HandleOnFatalStack(FatalErrorInfo& record) {
    if (g_fatalStack == nullptr) {
        HandleFatalErrorOnce(record);
        return;
    }
    g_runningRecord = &record;
    getcontext(&g_fatalContext);
    g_fatalContext.uc_stack.ss_sp = g_fatalStack;
    g_fatalContext.uc_stack.ss_size = kFatalStackSize;
    // When RunOnFatalStack returns, the thread resumes in g_filterContext, just after the
    // swapcontext below. With a null link it would exit instead.
    g_fatalContext.uc_link = &g_filterContext;
    makecontext(&g_fatalContext, &RunOnFatalStack, 0);
    swapcontext(&g_filterContext, &g_fatalContext);
}

// The terminate handler's fault: no signal, a C++ exception's code, its type in the detail.
siginfo_t g_terminateInfo;
ucontext_t g_terminateContext;

// snprintf whose cut is intended: texts are fixed-size records.
__attribute__((format(printf, 3, 4))) int Bounded(char* out, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The result is the length of the uncut text, so it can be size or more. FormatFatalErrorLine
    // and MakeReportFileName compare it with their buffers.
    const int written = vsnprintf(out, size, format, args);
    va_end(args);
    return written;
}

// Cuts text to size - 1 bytes and always ends it, unless size is 0, when out is left alone. A null
// text gives an empty one.
void CopyText(char* out, size_t size, const char* text) {
    if (size == 0) return;
    const size_t length = text != nullptr ? strnlen(text, size - 1) : 0;
    memcpy(out, text, length);
    out[length] = '\0';
}

[[noreturn]] void WaitForTheEnd() {
    // pause returns after any handled signal, so one call would not hold the thread.
    for (;;) pause();
}

void WatchdogFired(int) {
    // _exit runs no destructors or exit handlers, which could block on a lock that the crashed
    // thread holds.
    _exit(1);
}

// From here the process ends within the setting, whatever the callbacks do.
void ArmWatchdog() {
    struct sigaction action {};
    action.sa_handler = &WatchdogFired;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    // A zero setting takes the default; a zero timer would be disarmed and never fire.
    const uint32_t ms = InstalledSettings().watchdogMilliseconds != 0
                            ? InstalledSettings().watchdogMilliseconds
                            : kDefaultWatchdogMilliseconds;
    itimerval timer{};
    // 2500 ms becomes 2 s and 500000 us, which keeps tv_usec below the million that setitimer
    // requires.
    timer.it_value.tv_sec = ms / 1000;
    timer.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    // The crashing thread may have SIGALRM blocked, and so may the others; then the timer would
    // expire without ending anything.
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
}

struct GuardSearch {
    uint64_t address;
    bool insideAccessible;
    bool stackAbove;
};

// Relies on the mappings coming in ascending order. Those that end at or below the address are
// passed over, as is a guard mapping around it; the next one decides. For a fault at 0x7ffc0ff8, a
// "---p" mapping from 0x7ffbf000 to 0x7ffc1000 is skipped, and an "rw-p" one from 0x7ffc1000 is 8
// bytes above, so stackAbove is set. A readable or writable mapping around the address rules an
// overflow out.
bool FindGuard(const MapsEntry& entry, void* context) {
    GuardSearch& search = *static_cast<GuardSearch*>(context);
    if (entry.end <= search.address) return true;
    if (entry.start <= search.address) {
        if (entry.perms[0] != '-' || entry.perms[1] != '-') {
            search.insideAccessible = true;
            return false;
        }
        return true;  // a guard mapping: the stack is the next one
    }
    search.stackAbove = entry.start - search.address <= kStackGuardReach && entry.perms[0] == 'r' &&
                        entry.perms[1] == 'w';
    return false;
}

// A fault just below a read-write mapping, near the stack pointer, in a guard or in the
// unmapped gap the kernel keeps under a growing stack.
bool IsStackGuardFault(uint64_t faultAddress, uint64_t stackPointer) {
    const uint64_t distance =
        faultAddress > stackPointer ? faultAddress - stackPointer : stackPointer - faultAddress;
    // A null read stops here, since address 0 is far from the stack pointer, and the process maps
    // need not be read.
    if (distance > kStackPointerReach) return false;
    GuardSearch search{faultAddress, false, false};
    if (!ForEachMapping(&FindGuard, &search)) return false;
    return !search.insideAccessible && search.stackAbove;
}

// Returns from the filter only when no one ended the process. SA_NODEFER leaves the signal
// unblocked, so after the reset to SIG_DFL the raise takes effect at once.
void SignalHandler(int signal, siginfo_t* info, void* context) {
    const uint32_t self = CurrentKernelThreadId();
    // A fault inside the filter on its own thread goes back to the filter's guard.
    if (g_guardThread.load() == self) siglongjmp(g_guard, 1);
    ExceptionPointers pointers{info, static_cast<const ucontext_t*>(context)};
    TopLevelExceptionFilter(pointers);
    // The process was not ended: let the system end it as the signal would have.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

// Runs after the filter itself has faulted, so it touches only the two texts finished before the
// guard was armed, and plain file calls. Nothing is written if the file can't be opened.
void WriteFilterFailure(const char* summary, const char* detail) {
    const int file = OpenCrashFile("exception-failed.txt");
    if (file < 0) return;
    static const char kDied[] = "Exception handler died\r\nOriginal exception:\r\n";
    WriteAll(file, kDied, sizeof kDied - 1);
    WriteAll(file, summary, strlen(summary));
    WriteAll(file, "\r\n", 2);
    WriteAll(file, detail, strlen(detail));
    close(file);
}

// extraDetail is used only when the fault has no detail of its own; TerminateHandler passes the
// exception's type and message this way.
int RunFilter(const ExceptionPointers& pointers, const FaultDescription& fault,
              const char* extraDetail) {
    // Static, since only the owner of the record gets far enough to write them. Being outside the
    // frame, they also keep their content across the guard's jump.
    static char summary[120];
    static char detail[256];
    const uint32_t self = CurrentKernelThreadId();

    // A second faulting thread waits here until the first one ends the process.
    FatalErrorInfo* record = BeginFatalError();
    if (record == nullptr) WaitForTheEnd();
    // Armed before any text is formatted, so a hang in the steps that follow is limited too.
    ArmWatchdog();
    FormatFaultSummary(fault, summary, detail);
    if (extraDetail != nullptr && detail[0] == '\0') CopyText(detail, sizeof detail, extraDetail);

    g_guardThread.store(self);
    // 0 on the first pass, 1 when SignalHandler jumps back because something below faulted on this
    // thread. The second argument saves the signal mask, and the jump restores it.
    if (sigsetjmp(g_guard, 1) == 0) {
        memset(&g_crashContext, 0, sizeof g_crashContext);
        if (pointers.context != nullptr) CaptureRegisters(g_crashContext, *pointers.context);
        g_crashContext.threadId = self;
        g_pointers = pointers;
        g_crashContext.exceptionPointers = &g_pointers;
        record->summary = summary;
        record->detail = detail;
        record->crashContext = &g_crashContext;
        HandleOnFatalStack(*record);
    } else {
        // Disarmed first: a fault while the failure file is written would otherwise jump here
        // again and again. Now it goes through RunFilter, gets no record and waits for the
        // watchdog.
        g_guardThread.store(0);
        WriteFilterFailure(summary, detail);
        _exit(1);
    }
    g_guardThread.store(0);
    FatalErrorInfo* expected = record;
    g_owner.compare_exchange_strong(expected, nullptr);
    return 0;
}

// Builds by hand what a signal would have supplied, then joins the same path. The detail stays
// empty when terminate was called without a current exception.
[[noreturn]] void TerminateHandler() {
    static char detail[256];
    detail[0] = '\0';
    if (std::type_info* type = abi::__cxa_current_exception_type()) {
        const char* what = "";
        // Throwing the exception again is the way to reach what() from here. Types not derived
        // from std::exception keep an empty message: std::runtime_error("boom") gives "type
        // St13runtime_error: boom", with the mangled name, and an int gives "type i: ".
        try {
            if (std::exception_ptr current = std::current_exception()) {
                std::rethrow_exception(current);
            }
        } catch (const std::exception& error) {
            what = error.what();
        } catch (...) {
        }
        Bounded(detail, sizeof detail, "Unhandled C++ exception of type %s: %s", type->name(),
                what);
    }
    getcontext(&g_terminateContext);
    memset(&g_terminateInfo, 0, sizeof g_terminateInfo);
    // The dump and its readers name the fault by a signal: an abort is what this stands for.
    g_terminateInfo.si_signo = SIGABRT;
    g_terminateInfo.si_code = SI_USER;
    ExceptionPointers pointers{&g_terminateInfo, &g_terminateContext};
    FaultDescription fault{};
    fault.code = kCodeCppException;
    // This is a place in the handler itself, not where the exception was thrown.
    fault.address = static_cast<uint64_t>(g_terminateContext.uc_mcontext.gregs[REG_RIP]);
    // getcontext leaves the segment registers out.
    uint16_t codeSegment = 0;
    asm volatile("mov %%cs, %0" : "=r"(codeSegment));
    fault.codeSegment = codeSegment;
    RunFilter(pointers, fault, detail[0] != '\0' ? detail : nullptr);
    _exit(1);
}

// Turns days since 1970-01-01 into a date, counting years from March so that a leap day comes
// last. Day 0 becomes 719468: era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306, monthIndex 10.
// That gives day 1, month 10 - 9 = 1 and year 369 + 1600 + 1 = 1970; the last 1 is there because
// January and February belong to the March year before.
void CivilFromDays(int64_t days, int& year, int& month, int& day) {
    // Howard Hinnant's civil_from_days.
    days += 719468;
    // Division rounds toward zero, so negative days are shifted first to round down and keep
    // dayOfEra within 0 to 146096.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

// Maps a signal and its si_code to the exception code that names it in the report. The two
// addresses matter only for SIGSEGV, where they tell a stack overflow from another bad access.
uint32_t FaultCode(int signal, int signalCode, uint64_t faultAddress, uint64_t stackPointer) {
    switch (signal) {
        case SIGSEGV:
            return IsStackGuardFault(faultAddress, stackPointer) ? kCodeStackOverflow
                                                                 : kCodeAccessViolation;
        case SIGFPE:
            switch (signalCode) {
                case FPE_INTDIV:
                    return kCodeIntDivideByZero;
                case FPE_INTOVF:
                    return kCodeIntOverflow;
                case FPE_FLTDIV:
                    return 0xC000008E;
                case FPE_FLTRES:
                    return 0xC000008F;
                case FPE_FLTINV:
                    return 0xC0000090;
                case FPE_FLTOVF:
                    return 0xC0000091;
                case FPE_FLTUND:
                    return 0xC0000093;
                case FPE_FLTSUB:
                    return 0xC000008C;
                default:
                    return 0xC0000090;
            }
        case SIGILL:
            return signalCode == ILL_PRVOPC ? kCodePrivilegedInstruction : kCodeIllegalInstruction;
        case SIGBUS:
            return signalCode == BUS_ADRALN ? kCodeMisalignment : kCodeInPageError;
        case SIGTRAP:
            return signalCode == TRAP_TRACE ? kCodeSingleStep : kCodeBreakpoint;
        // SIGABRT and SIGSYS end up here, as does the signal 0 that DescribeFault passes when
        // there is no siginfo.
        default:
            return kCodeCppException;
    }
}

// Either pointer may be null: without info the signal is 0, without context the address and
// registers stay 0. A stack overflow leaves accessViolation false, so its summary comes without a
// detail.
void DescribeFault(const siginfo_t* info, const ucontext_t* context, FaultDescription& out) {
    memset(&out, 0, sizeof out);
    const int signal = info != nullptr ? info->si_signo : 0;
    const uint64_t accessed = info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    uint64_t stackPointer = 0;
    if (context != nullptr) {
        const greg_t* registers = context->uc_mcontext.gregs;
        out.address = static_cast<uint64_t>(registers[REG_RIP]);
        stackPointer = static_cast<uint64_t>(registers[REG_RSP]);
        // The kernel packs several segment registers into this slot; the low 16 bits are CS.
        out.codeSegment = static_cast<uint16_t>(registers[REG_CSGSFS] & 0xFFFF);
        const uint64_t error = static_cast<uint64_t>(registers[REG_ERR]);
        // Bits of the x86 page-fault error code: 0x10 is an instruction fetch, 0x2 a write. So
        // 0x14 gives 8 (execute), 0x6 gives 1 (write) and 0x4 gives 0 (read). The fetch is tested
        // first.
        out.accessKind = (error & 0x10) != 0 ? 8 : (error & 0x2) != 0 ? 1 : 0;
    }
    out.signal = signal;
    out.code = FaultCode(signal, info != nullptr ? info->si_code : 0, accessed, stackPointer);
    if (signal == SIGSEGV && out.code == kCodeAccessViolation) {
        out.accessViolation = true;
        out.accessedAddress = accessed;
    }
}

void ExceptionCodeName(uint32_t code, char* out) {
    ExceptionCodeName(code, 0, out);
}

// out must hold 40 bytes. A code missing from the table takes the signal's description, such as
// "Aborted" for SIGABRT; with signal 0, as the shorter form passes, it is "unknown exception".
void ExceptionCodeName(uint32_t code, int signal, char* out) {
    for (const CodeName& entry : kCodeNames) {
        if (entry.code == code) {
            CopyText(out, 40, entry.name);
            return;
        }
    }
    // sigdescr_np gives the untranslated text and null for an unknown number, without the locale
    // work that strsignal does.
    const char* description = signal > 0 ? sigdescr_np(signal) : nullptr;
    CopyText(out, 40, description != nullptr ? description : "unknown exception");
}

// summary must hold 120 bytes and detail 256; the sizes are not passed in. An access violation
// begins "0x00000000C0000005 (ACCESS_VIOLATION) at ", followed by code segment and address. For
// other faults detail is set empty, which RunFilter tests for.
void FormatFaultSummary(const FaultDescription& fault, char* summary, char* detail) {
    char name[40];
    ExceptionCodeName(fault.code, fault.signal, name);
    Bounded(summary, 120, "0x%016" PRIX64 " (%s) at %04X:%016" PRIX64,
            static_cast<uint64_t>(fault.code), name, fault.codeSegment, fault.address);
    detail[0] = '\0';
    if (fault.accessViolation) {
        const char* kind = fault.accessKind == 0   ? "read"
                           : fault.accessKind == 8 ? "executed"
                                                   : "written";
        Bounded(detail, 256,
                "The instruction at \"0x%016" PRIX64 "\" referenced memory at \"0x%016" PRIX64
                "\".\nThe memory could not be %s.",
                fault.address, fault.accessedAddress, kind);
    }
}

int TopLevelExceptionFilter(const ExceptionPointers& pointers) {
    FaultDescription fault;
    DescribeFault(pointers.signalInfo, pointers.context, fault);
    return RunFilter(pointers, fault, nullptr);
}

// Claims the single record in one atomic step and clears it. Null means that a fatal error is
// already under way, on this thread or another, and the caller must not touch the record.
FatalErrorInfo* BeginFatalError() {
    FatalErrorInfo* expected = nullptr;
    if (!g_owner.compare_exchange_strong(expected, &g_record)) return nullptr;
    memset(&g_record, 0, sizeof g_record);
    memset(&g_text, 0, sizeof g_text);
    // Not above 0, so FormatFatalErrorLine leaves the line number out unless a caller sets one.
    g_record.line = -1;
    g_record.code = kFatalException;
    g_record.exitCode = 1;
    g_record.text = &g_text;
    return &g_record;
}

// A second entry while the first is running gets false and no callbacks, so a callback that
// reports a fatal error through here can't recurse.
bool HandleFatalErrorOnce(FatalErrorInfo& info) {
    bool expected = false;
    if (!g_handling.compare_exchange_strong(expected, true)) return false;
    const bool ended = HandleFatalError(info);
    g_handling.store(false);
    return ended;
}

// info.text must be set. The order counts: the report folder is derived from the program folder,
// the first line and the message contain the title, and callbacks may use all of them.
bool HandleFatalError(FatalErrorInfo& info) {
    FatalErrorText& text = *info.text;
    const ReadAheadFacts& facts = ReadAhead();
    CopyText(text.programPath, sizeof text.programPath, facts.programPath);
    CopyText(text.programFolder, sizeof text.programFolder, facts.programFolder);
    CopyText(text.programName, sizeof text.programName, facts.programName);
    // Taken once, so that each file named by MakeReportFileName during this crash carries the same
    // time.
    ReportTimestamp(text.timeStamp);
    PrepareErrorsFolder(info);
    // A title set by the caller is kept. The number shown is the low half of the code: one ending
    // in 0x0084 reads "ERROR #132".
    if (text.title[0] == '\0') {
        const char* name = info.code == kFatalException     ? "Fatal Exception"
                           : info.code == kAssertionFailure ? "Assertion Failure"
                                                            : "Unknown Error";
        Bounded(text.title, sizeof text.title, "ERROR #%u (0x%08x) %s", info.code & 0xFFFF,
                info.code, name);
    }
    FormatFatalErrorLine(info);
    PrintToStderr(text.firstLine);
    PrintToStderr("\n");
    FormatFatalErrorMessage(info);
    const int count = ReportCallbackCount();
    for (int index = 0; index < count; ++index) {
        const ReportCallback* entry = GetReportCallback(index);
        if (entry == nullptr || entry->callback == nullptr) continue;
        // A filter that returns false skips only its own callback; the loop goes on with the next.
        if (entry->filter != nullptr && !entry->filter(info)) continue;
        entry->callback(info);
    }
    // Leaves without exit handlers or static destructors, which could touch what the crash has
    // damaged.
    _exit(info.exitCode);
}

void FormatFatalErrorLine(FatalErrorInfo& info) {
    FatalErrorText& text = *info.text;
    const size_t size = sizeof text.firstLine;
    CopyText(text.firstLine, 128, info.summary);
    size_t length = strlen(text.firstLine);
    if (info.line > 0 && length < size) {
        length += static_cast<size_t>(Bounded(text.firstLine + length, size - length, "(%u)",
                                              static_cast<unsigned>(info.line)));
    }
    if (length < size) {
        Bounded(text.firstLine + length, size - length, " : error %u: %s", info.code & 0xFFFF,
                text.title);
    }
}

// Summary, detail and crash context may each be null, as for an error raised without a fault; the
// thread then prints as 0x00000000.
void FormatFatalErrorMessage(FatalErrorInfo& info) {
    FatalErrorText& text = *info.text;
    Bounded(text.message, sizeof text.message,
            "This application has encountered a critical error:\n\n%s\n"
            "Program:\t%s\n"
            "Exception:\t%s\n"
            "\n%s\n\n"
            "Crashed Thread:\t0x%08x\n",
            text.title, text.programPath, info.summary != nullptr ? info.summary : "",
            info.detail != nullptr ? info.detail : "",
            info.crashContext != nullptr ? info.crashContext->threadId : 0u);
}

// out starts as the program folder and changes to "Errors/" only when every check passes, so a
// failure still leaves a folder to write to. The join gets one byte less than the buffer to leave
// room for the separator added at the end.
void ChooseReportFolder(const char* programFolder, char* out) {
    char errors[kCrashPathSize];
    CopyText(out, kCrashPathSize, programFolder);
    // No trailing separator: lstat would follow a link named "Errors" through it.
    if (String::PathJoin(errors, sizeof errors - 1, programFolder, "Errors") == nullptr) return;
    // The result is not looked at: the folder usually exists already, and lstat judges what is
    // there in either case.
    mkdir(errors, 0700);
    struct stat status;
    // Only a real folder of ours: a link or another user's folder could send the files anywhere.
    if (lstat(errors, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid()) {
        const size_t length = strlen(errors);
        errors[length] = '/';
        errors[length + 1] = '\0';
        CopyText(out, kCrashPathSize, errors);
    }
}

void PrepareErrorsFolder(FatalErrorInfo& info) {
    ChooseReportFolder(info.text->programFolder, info.text->reportFolder);
}

// Division rounds toward zero, so a time before 1970 leaves a negative rest that borrows a day: -1
// becomes day -1 with 86399 seconds, 1969-12-31 23:59:59.
void BreakDownTime(int64_t seconds, int millisecond, LocalTime& out) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    CivilFromDays(days, out.year, out.month, out.day);
    out.hour = static_cast<int>(rest / 3600);
    out.minute = static_cast<int>(rest / 60 % 60);
    out.second = static_cast<int>(rest % 60);
    out.millisecond = millisecond;
}

// Adds the offset held by ReadAhead() instead of calling localtime, which is not async-signal-safe
// and may take a lock that the crashed thread holds.
void CurrentLocalTime(LocalTime& out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    BreakDownTime(static_cast<int64_t>(now.tv_sec) + ReadAhead().utcOffsetSeconds,
                  static_cast<int>(now.tv_nsec / 1000000), out);
}

// out must hold 64 bytes. The fields are padded with zeros, so names that begin with the stamp
// sort by time.
void ReportTimestamp(char* out) {
    LocalTime time;
    CurrentLocalTime(time);
    Bounded(out, 64, "%04d-%02d-%02d %02d.%02d.%02d", time.year, time.month, time.day, time.hour,
            time.minute, time.second);
}

// Gives names like "2026-12-19 21.00.00 Crash.txt", with "Log" for a null kind. Needs timeStamp
// and reportFolder filled in; path must hold kCrashPathSize bytes and is empty after a failure.
bool MakeReportFileName(const FatalErrorInfo& info, const char* kind, const char* extension,
                        char* path) {
    char name[kCrashPathSize];
    const int length = Bounded(name, sizeof name, "%s %s.%s", info.text->timeStamp,
                               kind != nullptr ? kind : "Log", extension);
    // A name that was cut is refused, since it would have lost its extension or part of it.
    if (length < 0 || static_cast<size_t>(length) >= sizeof name ||
        String::PathJoin(path, kCrashPathSize, info.text->reportFolder, name) == nullptr) {
        path[0] = '\0';
        return false;
    }
    return true;
}

// write may take only part of the data, so the rest is offered again, and an interrupted call is
// repeated. A result of 0 counts as failure, as it could otherwise loop forever.
bool WriteAll(int file, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(file, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Writes an empty line, then the text with each bare "\n" turned into "\r\n" and a line end added
// if it has none. "a\nb" comes out as "\r\na\r\nb\r\n"; an existing "\r\n" goes through unchanged.
// After a failed write the rest is still tried, because each call stands before "&& ok".
bool WriteReportText(int file, const char* text) {
    bool ok = WriteAll(file, "\r\n", 2);
    const char* start = text;
    const char* cursor = text;
    for (; *cursor != '\0'; ++cursor) {
        if (*cursor == '\n' && (cursor == text || cursor[-1] != '\r')) {
            ok = WriteAll(file, start, static_cast<size_t>(cursor - start)) && ok;
            ok = WriteAll(file, "\r\n", 2) && ok;
            start = cursor + 1;
        }
    }
    ok = WriteAll(file, start, static_cast<size_t>(cursor - start)) && ok;
    if (cursor == text || cursor[-1] != '\n') ok = WriteAll(file, "\r\n", 2) && ok;
    return ok;
}

bool IsFatalSignal(int signal) {
    for (int fatal : kFatalSignals) {
        if (fatal == signal) return true;
    }
    return false;
}

void InstallFatalHandlers() {
    // Only the first call installs anything, so the fatal stack is mapped once.
    if (g_handlersInstalled.exchange(true)) return;
    struct sigaction action {};
    action.sa_sigaction = &SignalHandler;
    // SA_ONSTACK lets the handler run after a stack overflow, on threads that have a signal stack.
    // SA_NODEFER keeps the signal unblocked in its own handler: a nested fault then reaches
    // SignalHandler and the guard, where a blocked one would kill the process.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    // Mapped before the handlers go in, so that a fault caught by them finds the stack ready.
    MapFatalStack();
    for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
    std::set_terminate(&TerminateHandler);
}

}  // namespace Quillmar::Debug
