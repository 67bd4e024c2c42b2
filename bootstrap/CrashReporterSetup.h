#pragma once
#include <cstdint>
#include <memory>
#include <string>

// The crash reporter's set-up with the bootstrapper's identity, and the file-version reader it
// needs. The crash reporter and the file-version reader register themselves here when they
// start; until they have, the version is unreadable and nothing is configured.
namespace Bootstrapper {

// A program file's four version fields; -1 where it could not be read.
struct FileVersion {
    int32_t major = -1;
    int32_t minor = -1;
    int32_t release = -1;
    int32_t build = -1;

    bool IsReadable() const { return major >= 0 && minor >= 0 && release >= 0 && build >= 0; }
    // "major.minor.release.build".
    std::string ToString() const;
};

// Reads the version of the program file at path.
using FileVersionReader = FileVersion (*)(const std::string& path);
// Null puts back the default, which reads nothing.
void SetFileVersionReader(FileVersionReader reader);
FileVersion GetFileVersionFromPath(const std::string& path);

// What the crash reporter is told about this program.
struct CrashReportIdentity {
    int32_t projectNumber = 0;
    int32_t buildNumber = 0;
    int32_t projectId = 0;
    std::string buildText;     // "Bootstrapper " and the program file's version
    std::string projectName;   // "Bootstrapper"
    std::string priority;      // "None"
    std::string platform;      // "All PC"
    std::string module;        // "Bootstrapper"
    std::string application;   // the program's file name without its extension, at most 31 bytes
    std::string reporterPath;  // the error-reporter program; empty when none was found
};

inline constexpr int32_t kCrashProjectNumber = 19150001;
inline constexpr int32_t kCrashProjectId = 127;
inline constexpr size_t kMaxCrashApplicationName = 31;
inline constexpr char kErrorReporterName[] = "QuillmarError.exe";
inline constexpr char kParentErrorReporterName[] = "../QuillmarError.exe";

// The crash reporter as the set-up reaches it.
class CrashReporterPort {
public:
    virtual ~CrashReporterPort() = default;
    // Learns where threads start, so that stack walks can stop there.
    virtual void ProbeThreadStartAddresses() = 0;
    // Installs the crash handler with the identity.
    virtual void InstallCrashHandler(const CrashReportIdentity& identity) = 0;
    // Changes only the error-reporter program of the installed handler.
    virtual void SetReporterPath(const std::string& path) = 0;
};

// Null leaves the crash reporter unconfigured. Safe from any thread.
void SetCrashReporterPort(std::shared_ptr<CrashReporterPort> port);

// The first of "QuillmarError.exe" and "../QuillmarError.exe" in folder that is a regular
// file, joined to folder; empty when neither is.
std::string LocateErrorReporter(const std::string& folder);

// Reads the program's own version; when it is readable, the first call installs the crash
// handler with the bootstrapper's identity and the error reporter found in folder, and every
// later call changes only the error-reporter program. Nothing when the version is unreadable.
// This is the locator's hook (SetConfigureCrashReporterHook). Safe from any thread.
void ConfigureCrashReporter(const std::string& folder, int32_t build);

// Whether the crash handler was installed; and forgetting it, for tests.
bool IsCrashHandlerInstalled();
void ResetCrashReporterSetupForTests();

}  // namespace Bootstrapper
