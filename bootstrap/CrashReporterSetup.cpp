/*
 * Sets up crash reporting once per process, under the bootstrapper's identity. A version reader,
 * kept in an atomic pointer, and a crash reporter port, kept behind a mutex, are registered from
 * outside. ConfigureCrashReporter reads the program's own version first, then takes the lock,
 * looks for the error reporter and either installs the handler or just updates the reporter path.
 * With an unreadable version or no port it returns without a trace, so a later call can still do
 * the install.
 */
#include "bootstrap/CrashReporterSetup.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "base/string/Path.h"
#include "base/system/System.h"
#include "crash/CrashReporter.h"

namespace Bootstrapper {

namespace {

constexpr ptrdiff_t kOwnPathSize = 260;

FileVersion ReadNoVersion(const std::string&) {
    return {};
}

// Holds a callable function at all times: SetFileVersionReader swaps null for ReadNoVersion, so
// readers call through it unchecked.
std::atomic<FileVersionReader> g_versionReader{&ReadNoVersion};

struct CrashSetupState {
    std::mutex mutex;
    std::shared_ptr<CrashReporterPort> port;
    bool installed = false;
};

CrashSetupState& State() {
    // Never destroyed: the locator may configure from any thread until the process ends.
    static auto* state = new CrashSetupState;
    return *state;
}

}  // namespace

std::string FileVersion::ToString() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release) +
           "." + std::to_string(build);
}

void SetFileVersionReader(FileVersionReader reader) {
    g_versionReader.store(reader != nullptr ? reader : &ReadNoVersion);
}

FileVersion GetFileVersionFromPath(const std::string& path) {
    return g_versionReader.load()(path);
}

void SetCrashReporterPort(std::shared_ptr<CrashReporterPort> port) {
    CrashSetupState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.port = std::move(port);
}

std::string LocateErrorReporter(const std::string& folder) {
    Quillmar::Debug::CrashReportSettings settings{};
    Quillmar::Debug::LocateErrorReporter(settings, kErrorReporterName, kParentErrorReporterName,
                                         folder.c_str());
    return settings.reporterPath;
}

void ConfigureCrashReporter(const std::string& folder, int32_t build) {
    char ownPath[kOwnPathSize] = {};
    if (!Quillmar::System::GetExecutablePath(ownPath, kOwnPathSize)) ownPath[0] = '\0';
    const FileVersion version = GetFileVersionFromPath(ownPath);
    // The reader has run before the lock is taken, so a slow version read does not hold up other
    // threads.
    if (!version.IsReadable()) return;

    CrashSetupState& state = State();
    // Held through the port calls below. The mutex is not recursive, so a port method must not
    // call back into this set-up on the same thread.
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.port) return;
    const std::string reporter = LocateErrorReporter(folder);
    if (state.installed) {
        state.port->SetReporterPath(reporter);
        return;
    }

    std::string application = Quillmar::String::FileName(ownPath);
    // Cuts at the last dot only: "Setup.2.exe" becomes "Setup.2", and a name without a dot stays
    // whole.
    if (const size_t dot = application.rfind('.'); dot != std::string::npos) {
        application.resize(dot);
    }
    if (application.size() > kMaxCrashApplicationName) application.resize(kMaxCrashApplicationName);

    CrashReportIdentity identity;
    identity.projectNumber = kCrashProjectNumber;
    identity.buildNumber = build;
    identity.projectId = kCrashProjectId;
    identity.buildText = "Bootstrapper " + version.ToString();
    identity.projectName = "Bootstrapper";
    identity.priority = "None";
    identity.platform = "All PC";
    identity.module = "Bootstrapper";
    identity.application = std::move(application);
    identity.reporterPath = reporter;
    // Runs before the install, so thread starts are already probed when the handler can first be
    // entered.
    state.port->ProbeThreadStartAddresses();
    state.port->InstallCrashHandler(identity);
    // Set last: if a port call throws, the next call tries the whole install again.
    state.installed = true;
}

bool IsCrashHandlerInstalled() {
    CrashSetupState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.installed;
}

// Forgets the port and the flag but asks nothing of the port, so an installed handler is not
// removed.
void ResetCrashReporterSetupForTests() {
    CrashSetupState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.installed = false;
    state.port.reset();
}

}  // namespace Bootstrapper
