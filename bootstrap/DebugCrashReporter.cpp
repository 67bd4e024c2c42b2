/*
 * Carries the bootstrap's crash reporter port over to the Debug module, turning the identity's
 * strings into the fixed-size character fields of its settings.
 */
#include "bootstrap/DebugCrashReporter.h"

#include <cstdio>

#include "crash/CrashReporter.h"
#include "crash/StackWalk.h"

namespace Bootstrapper {

namespace {

// N comes from the field itself, so text that is too long is cut to N - 1 bytes and still gets its
// terminator.
template <size_t N>
void Put(char (&field)[N], const std::string& text) {
    snprintf(field, N, "%s", text.c_str());
}

}  // namespace

void DebugCrashReporter::ProbeThreadStartAddresses() {
    Quillmar::Debug::ProbeThreadStartAddresses();
}

void DebugCrashReporter::InstallCrashHandler(const CrashReportIdentity& identity) {
    Quillmar::Debug::CrashReportSettings settings;
    // Must come before the fields are filled: the identity's values are meant to overwrite
    // whatever this call puts there.
    Quillmar::Debug::InitCrashReportSettings(settings, identity.projectNumber,
                                             identity.buildNumber);
    settings.inspectorProjectId = identity.projectId;
    Put(settings.projectName, identity.projectName);
    Put(settings.buildText, identity.buildText);
    Put(settings.priority, identity.priority);
    Put(settings.platform, identity.platform);
    Put(settings.module, identity.module);
    Put(settings.application, identity.application);
    // The set-up's own search, in the agent folder, replaces the one beside the program.
    Put(settings.reporterPath, identity.reporterPath);
    Quillmar::Debug::InstallCrashHandler(settings);
}

void DebugCrashReporter::SetReporterPath(const std::string& path) {
    Quillmar::Debug::SetInstalledReporterPath(path.c_str());
}

}  // namespace Bootstrapper
