#pragma once
// Starting the external error reporter after a crash with the text report and, when the dump
// was written, "-attachment" and the dump. The start is prepared when the reporter path is set,
// so that the fatal path only forks and executes.
#include "crash/CrashReporter.h"

namespace Quillmar::Debug {

// Prepares the start of the reporter at path: it must pass IsTrustedFile now and once more,
// on the opened file, just before it is executed. An elevated run starts it as the invoking
// user (LaunchUnelevated's rules). False, with nothing prepared, for an empty, untrusted or
// unusable path. Not for the fatal path.
bool PrepareErrorReporter(const char* reporterPath);
bool IsErrorReporterPrepared();

// Report callback 3: when the fatal error has its text record, LaunchErrorReporter.
void LaunchErrorReporterCallback(FatalErrorInfo& info);

// Starts the prepared reporter with the last report path and, when ReporterState() says the
// dump was written, "-attachment" and the last dump path. Nothing without a written report or
// a prepared reporter. True once the reporter was executed. Async-signal-safe.
bool LaunchErrorReporter();

}  // namespace Quillmar::Debug
