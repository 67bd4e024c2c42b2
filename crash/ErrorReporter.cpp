/*
 * Holds one process launch, made ready ahead of time, and runs it after a crash with the paths
 * found in ReporterState(). PrepareErrorReporter fills the launch and the prepared flag publishes
 * it; LaunchErrorReporter reads that flag before it touches the launch.
 */
#include "crash/ErrorReporter.h"

#include <atomic>

#include "base/process/PreparedLaunch.h"

namespace Quillmar::Debug {

namespace {

// Built on first use, which PrepareErrorReporter makes: LaunchErrorReporter asks for it only once
// the flag is set, so the fatal path never constructs it.
Process::PreparedLaunch& Reporter() {
    static Process::PreparedLaunch launch;
    return launch;
}

// Set only after the preparation is whole, and cleared before it is changed.
constinit std::atomic<bool> prepared{false};

}  // namespace

bool PrepareErrorReporter(const char* reporterPath) {
    prepared.store(false, std::memory_order_release);
    if (reporterPath == nullptr || reporterPath[0] == '\0') {
        Reporter().Clear();
        return false;
    }
    const bool ok = Reporter().Prepare(reporterPath);
    prepared.store(ok, std::memory_order_release);
    return ok;
}

bool IsErrorReporterPrepared() {
    return prepared.load(std::memory_order_acquire);
}

void LaunchErrorReporterCallback(FatalErrorInfo& info) {
    if (info.text != nullptr) LaunchErrorReporter();
}

bool LaunchErrorReporter() {
    const CrashReporterState& state = ReporterState();
    if (!IsErrorReporterPrepared() || !state.reportWritten || state.lastReportPath[0] == '\0') {
        return false;
    }
    const char* arguments[3] = {state.lastReportPath, "-attachment", state.lastMinidumpPath};
    const bool withDump = state.minidumpWritten && state.lastMinidumpPath[0] != '\0';
    // A count of 1 drops "-attachment" together with the path it announces.
    return Reporter().Launch(arguments, withDump ? 3 : 1);
}

}  // namespace Quillmar::Debug
