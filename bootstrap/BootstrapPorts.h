#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/process/Process.h"
#include "bootstrap/ProgressZone.h"

// What the Bootstrap asks of the subsystems above it and of the system. Each subsystem that
// owns one of these implements it and registers a maker at start-up (BootstrapServices); until
// it has, the Bootstrap uses a stand-in that refuses every call with error 2000 naming what is
// missing, so that no state ever reports work it did not do.
namespace Bootstrapper {

// What the agent proposes for the install of the desktop application, shown by the install
// form.
struct InstallFormInfo {
    std::string location;           // the install folder
    std::string shownLocation;      // the folder as the form shows it
    std::string productFolderName;  // joined to a folder the user chooses
    uint64_t requiredSpace = 0;     // bytes
    int32_t checkCode = 0;          // the agent's verdict on the location; 0 is fine
};

// The window side of the run, as the worker thread sees it. Implemented by the GUI controller;
// every call is safe from any thread.
class BootstrapController {
public:
    virtual ~BootstrapController() = default;

    // The user asked to quit.
    virtual bool QuitRequested() const = 0;
    // The stage whose progress is shown (a ProgressZone), and the fraction of that stage done
    // (0 to 1).
    virtual void SetProgressZone(int32_t zone, float fraction) = 0;
    // The zone last set.
    virtual int32_t CurrentProgressZone() const = 0;
    // The error screen's texts. The message is stored before the code, since a code that is
    // not empty is what makes the controller show the error.
    virtual void SetErrorTexts(const std::string& codeText, const std::string& message) = 0;
    // The worker thread has ended.
    virtual void SetWorkDone() = 0;
    // A restart with administrator rights is under way: the window stays hidden.
    virtual void SetElevatedRestartPending() = 0;
    // The agent reports that it is waiting (for another program to end, say).
    virtual void SetWaiting(bool waiting) = 0;
    // Runs the task on the window thread at its next tick, after the tasks posted before.
    virtual void PostTask(std::function<void()> task) = 0;
    // Shows the install form with the agent's proposal (on the window thread).
    virtual void PostInstallForm(const InstallFormInfo& info) = 0;
    // The agent accepted the form: the window moves on to the install progress.
    virtual void PostInstallFormAccepted() = 0;
};

// The update handler's calls that the state machine makes.
class UpdateHandlerPort {
public:
    // Closes what the handler still holds open (the archive, the streaming session).
    virtual ~UpdateHandlerPort() = default;

    // Asks the patch service for the newest bootstrapper and agent.
    virtual void FetchRemoteVersions(const std::string& manifestUrl, int32_t latestVersion) = 0;
    virtual bool IsSelfUpdateNeeded() = 0;
    // Places the new setup program in the product setup folder.
    virtual void DownloadSetupUpdate() = 0;
    // The build of the setup program in the product setup folder; 0 when there is none.
    virtual int32_t GetInstalledSetupBuild() = 0;
    // The newest bootstrapper build the patch service named; 0 when it was not asked.
    virtual int32_t RemoteBootstrapperBuild() const = 0;
    // The manifest URL of that build.
    virtual std::string BootstrapperManifestUrl() const = 0;
    virtual bool IsAgentOutdated() = 0;
    // Downloads, verifies and extracts the agent; whether it was installed.
    virtual bool InstallAgent(bool verify) = 0;
    // Whether path is a program this handler extracted from a verified archive and whose
    // content still has the digest recorded then. False for anything else.
    virtual bool IsVerifiedExtractedProgram(const std::string& path) = 0;
};

// What the desktop application's record at the agent says, for the client check.
struct ClientRecordStatus {
    bool changed = false;          // the agent has answered for the record since it was made
    bool known = false;            // the agent sent a game document for the desktop application
    bool registerPending = false;  // a register operation is there and not done
};

// The bootstrapper's agent manager: starts the agent and asks it for the desktop application.
// Each call that waits for the agent throws what the agent reported.
class AgentManagerPort {
public:
    virtual ~AgentManagerPort() = default;

    virtual void StartAgent(int32_t transport, const std::string& sessionHash) = 0;
    // The user id the agent reported when it was started; empty when it reported none.
    virtual std::string AgentUserId() const = 0;
    virtual void UpdateAgent(BootstrapController& controller) = 0;
    // The record of the desktop application, made when missing.
    virtual ClientRecordStatus ClientStatus() = 0;
    // Waits up to the time for the client wait state's event; true when it was signalled.
    virtual bool WaitForClientEvent(int32_t milliseconds) = 0;
    // Throws the agent's fatal error of the client wait state, when it has one.
    virtual void ThrowIfClientFatalError() = 0;
    virtual bool IsUpdatePending() = 0;
    virtual bool IsLaunchPending() = 0;
    virtual void UpdateClient(BootstrapController& controller) = 0;
    // The controller's quit request ends the wait for the agent's answer.
    virtual void InstallClientViaAgent(BootstrapController& controller) = 0;
    virtual void LaunchClientViaAgent(BootstrapController& controller) = 0;
    virtual void RegisterClient(BootstrapController& controller,
                                const std::string& installFolder) = 0;
    virtual void WaitForRegistration(BootstrapController& controller,
                                     const std::string& programCode) = 0;
    virtual void InstallDesktopApp(BootstrapController& controller,
                                   const std::string& patchServiceUrl,
                                   const std::string& programCode, const std::string& locale,
                                   const std::string& region, bool igrMode,
                                   const std::string& source) = 0;
    virtual void ResetAgentWaitState() = 0;

    // The install form's side, called by the GUI controller on the window thread.
    virtual void SetInstallShortcut(bool shortcut) = 0;
    // Marks the install request final: the agent goes on with the install.
    virtual void ConfirmInstallConfiguration() = 0;
    // Gives the install context the folder the user chose; false when there is no install
    // context yet.
    virtual bool SetGameDirectory(const std::string& folder) = 0;
};

// The analytics types of errors: shown to the user, whose help link the user followed, not
// shown.
inline constexpr int32_t kAnalyticsErrorImpression = 0;
inline constexpr int32_t kAnalyticsErrorClickThrough = 1;
inline constexpr int32_t kAnalyticsErrorInvisible = 2;

// The analytics front end. Analytics never reports a failure to its caller.
class AnalyticsPort {
public:
    // Performs every request still queued.
    virtual ~AnalyticsPort() = default;

    virtual void SetAnalyticsSessionInfo(const std::string& sessionHash, bool igrMode) = 0;
    virtual void TrackBootstrapperStart(const std::string& locale, const std::string& sessionHash,
                                        bool igrMode, bool setupMode,
                                        const std::string& programCode) = 0;
    virtual void ReportAnalyticsError(int32_t type, const std::string& message,
                                      const std::string& info) = 0;
    // An error not shown to the user, named by its bootstrapper code's text ("BTS" and the
    // code).
    virtual void ReportAnalyticsErrorCode(int32_t code, const std::string& info);
    virtual void TrackSelfPatch(const std::string& manifestUrl, int32_t newBuild) = 0;
    virtual void TrackBootstrapperStop() = 0;
    virtual void TrackExitPage(const std::string& page) = 0;
    // Agent builds of -1 are unknown.
    virtual void TrackInstallReport(const std::string& step, const std::string& pageView,
                                    int32_t retailAgentBuild, int32_t betaAgentBuild) = 0;
    // The name of the state being run, kept under the analytics lock.
    virtual void SetCurrentStateName(const std::string& name) = 0;
    virtual void BeginBenchmark(const std::string& name) = 0;
    virtual void EndBenchmark(const std::string& name) = 0;
};

// The analytics front end of the run, for those made before it (the update handler); null
// until it exists.
using AnalyticsAccessor = std::function<std::shared_ptr<AnalyticsPort>()>;

// A benchmark of the analytics front end: begun when made, ended when destroyed.
class Benchmark {
public:
    Benchmark(std::shared_ptr<AnalyticsPort> analytics, std::string name);
    ~Benchmark();
    Benchmark(const Benchmark&) = delete;
    Benchmark& operator=(const Benchmark&) = delete;
    const std::string& Name() const { return name_; }

private:
    std::shared_ptr<AnalyticsPort> analytics_;
    std::string name_;
};

// The system's answers, and the calls with effects outside the program, that the Bootstrap
// needs. The defaults are the real ones; tests replace single calls.
class SystemPort {
public:
    virtual ~SystemPort() = default;

    // The program file's path, read into 781 bytes; empty when it cannot be read.
    virtual std::string ExecutablePath();
    virtual bool IsUserAdministrator();
    virtual bool IsElevationAvailable();
    virtual bool IsSecondaryLogonEnabled();
    virtual bool RemoveAgentDebuggerOption();
    virtual std::string CurrentUserSidString();
    // Adds to *count our other processes named executableName; false when the scan fails.
    virtual bool CountOtherInstances(int32_t* count, const std::string& executableName);
    // The permission walk of the environment check; true when the tree needs an elevated run.
    virtual bool RepairPathPermissions(const std::string& path, int32_t depth, bool elevated);
    // The free bytes of the volume of the nearest existing folder of path; nothing when that
    // cannot be measured.
    virtual std::optional<uint64_t> FreeDiskSpace(const std::string& path);
    // Whether path is a regular file that belongs to the user or root and that neither group
    // nor others may write: the check every program from our own folders passes before it runs.
    virtual bool IsTrustedProgramFile(const std::string& path);
    virtual bool LaunchProcess(const Quillmar::Process::LaunchOptions& options,
                               const std::string& program);
};

}  // namespace Bootstrapper
