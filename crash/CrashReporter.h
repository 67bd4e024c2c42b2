#pragma once
// The crash reporter's configuration, its installation as the process's fatal-signal handler,
// the table of report callbacks the fatal path runs, and the process-wide state the callbacks
// share (the last report and dump paths, the reserve they take memory from).
#include <cstddef>
#include <cstdint>

#include "base/debug/Debug.h"
#include "crash/StackWalk.h"

namespace Quillmar::Debug {

inline constexpr size_t kCrashPathSize = 260;

struct CrashReportSettings {
    char reporterPath[kCrashPathSize];   // empty when no error reporter was found
    char programFolder[kCrashPathSize];  // with its trailing '/'
    char projectName[64];
    char secondName[64];
    int32_t projectNumber;
    int32_t buildNumber;
    int32_t inspectorProjectId;
    char buildText[64];
    char priority[16];
    char platform[32];
    char module[32];
    char application[32];
    // From the start of the fatal path until the process is ended regardless.
    uint32_t watchdogMilliseconds;
    // How long a thread has to park itself while all threads are captured.
    uint32_t threadAnswerMilliseconds;
};

inline constexpr uint32_t kDefaultWatchdogMilliseconds = 30000;
inline constexpr uint32_t kDefaultThreadAnswerMilliseconds = 100;

// The fatal error's texts, filled by the fatal path before the callbacks run.
struct FatalErrorText {
    char firstLine[128];
    char title[128];
    char message[2048];
    char programPath[kCrashPathSize];
    char programFolder[kCrashPathSize];
    char programName[64];               // the file name without extension
    char timeStamp[64];                 // "YYYY-MM-DD hh.mm.ss", local time
    char reportFolder[kCrashPathSize];  // with its trailing '/'
};

enum FatalErrorCode : uint32_t {
    kFatalException = 0x13370001,
    kAssertionFailure = 0x13370002,
};

struct FatalErrorInfo {
    const char* summary;
    int32_t line;   // -1 for none
    uint32_t code;  // FatalErrorCode
    int32_t exitCode;
    const char* detail;  // "" when there is none
    CrashContext* crashContext;
    FatalErrorText* text;
};

using ReportCallbackFunction = void (*)(FatalErrorInfo& info);
using ReportFilterFunction = bool (*)(const FatalErrorInfo& info);

struct ReportCallback {
    ReportCallbackFunction callback;
    ReportFilterFunction filter;
};

inline constexpr int kMaxReportCallbacks = 15;

// Fills the settings for the project and build: project name "Bootstrapper", the program
// folder, and the first of "VsmError.exe" and "VsmErrord.exe" there as the reporter.
void InitCrashReportSettings(CrashReportSettings& settings, int32_t projectNumber,
                             int32_t buildNumber);

// Sets the reporter path to the first candidate in folder that is a regular file; empty when
// neither is or the joined path does not fit.
void LocateErrorReporter(CrashReportSettings& settings, const char* first, const char* second,
                         const char* folder);

// Copies the settings, reads ahead what the fatal path cannot get safely later, gives the
// calling thread (and every thread CreateNamedThread starts) a signal stack, installs the
// handlers, and registers the text report, the minidump and the reporter launch. Calling it
// again only replaces the settings.
void InstallCrashHandler(const CrashReportSettings& settings);
bool IsCrashHandlerInstalled();

// Gives the calling thread its signal stack (64 KiB and a guard page) when it has none; for
// threads that CreateNamedThread did not start.
void InstallThreadSignalStack();

// False once kMaxReportCallbacks are registered. Callbacks run in registration order.
bool AddCrashReportCallback(ReportCallbackFunction callback);
// The number of registered callbacks, and entry index (0-based); null when not ready.
int ReportCallbackCount();
const ReportCallback* GetReportCallback(int index);

// The installed settings (zero before InstallCrashHandler); the fatal path reads them.
const CrashReportSettings& InstalledSettings();
// Changes only the reporter path of the installed settings.
void SetInstalledReporterPath(const char* path);

// Process-wide state the callbacks share. Paths are recorded before their files are written.
struct CrashReporterState {
    char lastReportPath[kCrashPathSize];
    char lastMinidumpPath[kCrashPathSize];
    bool reportWritten;    // the text report's file was created and written
    bool minidumpWritten;  // the dump was written whole
};
CrashReporterState& ReporterState();

// Bytes from the memory mapped at installation, never given back; null when it is used up or
// not mapped. Async-signal-safe. Aligned to 16 bytes.
void* TakeFromCrashReserve(size_t size);

// Creates (replacing) a crash file for writing: never through a symbolic link, mode 0600, closed
// on exec. -1 on failure. Async-signal-safe.
int OpenCrashFile(const char* path);

// The fatal path's time stamp and names, read ahead at installation.
struct ReadAheadFacts {
    char programPath[kCrashPathSize];
    char programFolder[kCrashPathSize];
    char programName[64];
    char userName[258];        // "<unknown>" when it cannot be read
    char computerName[16];     // "<unknown>" when it cannot be read
    int64_t utcOffsetSeconds;  // local time minus UTC
};
const ReadAheadFacts& ReadAhead();

}  // namespace Quillmar::Debug
