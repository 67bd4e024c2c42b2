#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap/BootstrapPorts.h"
#include "bootstrap/BootstrapperException.h"
#include "bootstrap/Locator.h"

namespace Quillmar::Thread {
struct ThreadRecord;
}

// The work object of one run: it owns the run's application objects, and its "Bootstrapper"
// thread prepares the run and then walks the state machine from the environment check to the
// launch of the desktop application.
namespace Bootstrapper {

class LaunchManager;

enum BootstrapState : int32_t {
    STATE_INVALID_PROGRESS_STATE = -1,
    STATE_CHECK_ENVIRONMENT = 0,
    STATE_UPDATE_BOOTSTRAPPER = 1,
    STATE_EXTRACT_AGENT = 2,
    STATE_START_AGENT = 3,
    STATE_CHECK_AGENT = 4,
    STATE_UPDATE_AGENT = 5,
    STATE_CHECK_CLIENT = 6,
    STATE_UPDATE_CLIENT = 7,
    STATE_LAUNCH_CLIENT = 8,
    STATE_CHECK_UNREGISTERED_CLIENT = 9,
    STATE_INSTALL_CLIENT = 10,
    STATE_TRIGGER_RESTART = 11,
    STATE_EXITING = 12,
};

enum RestartReason : int32_t {
    RESTART_RUN_SETUP = 0,     // start the newly installed setup program
    RESTART_RUN_ORIGINAL = 1,  // start the program that started this one again
    RESTART_ELEVATE = 2,       // start this program again with administrator rights
};

// "STATE_CHECK_ENVIRONMENT", ...; "Unknown" for any other value.
const char* StateName(int32_t state);
// "RESTART_RUN_SETUP", ...; "Unknown" for any other value.
const char* RestartReasonName(int32_t reason);

// "{[0]=a, [1]=b}": the arguments of a respawn as the log shows them.
std::string FormatArgumentList(const std::vector<std::string>& arguments);

// Below this many free bytes on the Velmora folder's volume every failure is a full disk.
inline constexpr uint64_t kMinimumFreeSpace = 100000000;
// The tenth exception of a run ends it.
inline constexpr int32_t kMaxHandledExceptions = 10;
// The unregistered-client state is retried this many times.
inline constexpr int32_t kMaxRegistrationRetries = 3;
// How long the client check waits on the agent at a time before it looks at the quit request.
inline constexpr int32_t kClientWaitSliceMs = 100;
// The own path must be shorter than this many bytes.
inline constexpr size_t kMaxOwnPathLength = 260;

// What a Bootstrap is built from. Every field left empty takes the program's own: its
// arguments and surroundings, the real system and, for each subsystem, the maker registered
// with SetDefaultBootstrapServices, or else a stand-in that refuses with error 2000.
struct BootstrapServices {
    LocatorEnvironment locator;
    // The program name first.
    std::optional<std::vector<std::string>> arguments;
    std::shared_ptr<SystemPort> system;
    // The analytics accessor answers with the run's analytics once it is made.
    std::function<std::unique_ptr<UpdateHandlerPort>(BootstrapController*,
                                                     std::shared_ptr<Locator>, AnalyticsAccessor)>
        makeUpdateHandler;
    std::function<std::unique_ptr<AgentManagerPort>(std::shared_ptr<LaunchManager>,
                                                    std::shared_ptr<Locator>)>
        makeAgentManager;
    std::function<std::shared_ptr<AnalyticsPort>()> makeAnalytics;
};

// The makers of the program's subsystems, registered by the program entry before the first
// Bootstrap is made. Fields left empty keep the stand-ins.
void SetDefaultBootstrapServices(BootstrapServices services);

class Bootstrap : public std::enable_shared_from_this<Bootstrap> {
public:
    // Builds the Bootstrap for the controller, which owns it and outlives it: locator (which
    // configures the crash reporter), launch manager, update handler, agent manager, analytics,
    // the options, the edition, the language, the error catalogs, the crash reporter again and
    // the two benchmarks; next state is then the environment check. Runs on the main thread.
    static std::shared_ptr<Bootstrap> Create(BootstrapController* controller);
    static std::shared_ptr<Bootstrap> Create(BootstrapController* controller,
                                             BootstrapServices services);

    // Waits for the thread, ends the benchmarks, releases the agent manager, the personality
    // and the catalogs and shuts the application log down; the log stays usable meanwhile.
    ~Bootstrap();
    Bootstrap(const Bootstrap&) = delete;
    Bootstrap& operator=(const Bootstrap&) = delete;

    // Starts the "Bootstrapper" thread on ThreadMain and keeps its record. False when the
    // thread could not be started or was started before.
    bool StartThread();
    // Waits until the thread body has returned (at once when no thread was started). The
    // record stays until destruction.
    void WaitForThread();
    // The thread body: prepares the run, runs the state machine, posts any error to the
    // controller and finally sets the controller's work done.
    void ThreadMain();
    // True while the thread body runs.
    bool IsRunning() const { return running_.load(std::memory_order_acquire); }

    // The state to run next; a new one wakes the waiting state loop. The controller names
    // STATE_EXITING when it shuts down.
    void SetNextState(BootstrapState state);
    BootstrapState NextState() const { return nextState_.load(std::memory_order_acquire); }
    BootstrapState CurrentState() const { return currentState_.load(std::memory_order_acquire); }
    // Wakes the waiting state loop so that it sees the controller's quit request. The
    // controller calls it after it has set the request.
    void NotifyQuitRequested();

    // The thread body's steps, in their order.
    void DetectIgrMode();
    void CreateVemoDirectory();
    void OpenLogFiles();
    // The product setup folder joined with "Logs", computed once.
    const std::string& LogFolder();
    // Makes the folder and its missing parents, writable by the owner only. True when that
    // worked or the folder exists; with checkDiskFull, a full disk throws error 12.
    bool EnsureDirectory(const std::string& folder, bool checkDiskFull);
    void ResolveSessionHash();
    // The permission walk of folder; true when only an elevated run can repair it.
    bool RepairPathPermissions(const std::string& folder, int32_t depth);
    void PostExceptionToController(const BootstrapperException& e);

    // The state machine.
    void RunStateMachine();
    void TriggerRestart(RestartReason reason);
    void HandleStateException(const BootstrapperException& e);
    void PerformRestart();
    bool Respawn(const std::string& program, bool elevate);

    const std::shared_ptr<Locator>& GetLocator() const { return locator_; }
    const std::shared_ptr<LaunchManager>& GetLaunchManager() const { return launchManager_; }
    UpdateHandlerPort& GetUpdateHandler() const { return *updateHandler_; }
    AgentManagerPort& GetAgentManager() const { return *agentManager_; }
    const std::shared_ptr<AnalyticsPort>& GetAnalytics() const { return analytics_; }
    const std::string& SessionHash() const { return sessionHash_; }
    bool IsIgrMode() const { return igrMode_; }
    int32_t HandledExceptions() const { return handledExceptions_; }

private:
    struct PrivateTag {};

public:
    Bootstrap(PrivateTag, BootstrapController* controller, BootstrapServices services);

private:
    void Construct(BootstrapServices& services);
    void RunThreadBody();
    // Waits until the controller asks to quit or another state is named; false on quit.
    bool WaitForNextState();
    bool QuitRequested() const;
    void ReplaceStepBenchmark(const char* name);
    void RunState(BootstrapState state);

    void CheckEnvironment();
    void UpdateBootstrapper();
    void ExtractAgent();
    void StartAgent();
    void CheckAgent();
    void UpdateAgent();
    void CheckClient();
    void UpdateClient();
    void LaunchClient();
    void CheckUnregisteredClient();
    void InstallClient();

    // The recoveries of HandleStateException.
    void SelfUpdateFallback(const BootstrapperException& r);
    void AgentUpdateRecovery(const BootstrapperException& r);
    void ClientUpdateRecovery(const BootstrapperException& r);
    void LaunchRecovery(const BootstrapperException& r);
    void AgentFallback(const BootstrapperException& r);
    void ReExtractAgentOrSelfUpdate(const BootstrapperException& r);

    // In declaration order, as the run owns them; destroyed in reverse after the destructor's
    // own steps.
    std::shared_ptr<LaunchManager> launchManager_;
    std::shared_ptr<Locator> locator_;
    std::unique_ptr<UpdateHandlerPort> updateHandler_;
    std::unique_ptr<AgentManagerPort> agentManager_;
    std::shared_ptr<AnalyticsPort> analytics_;
    BootstrapController* controller_;
    std::shared_ptr<SystemPort> system_;

    std::atomic<BootstrapState> currentState_{STATE_INVALID_PROGRESS_STATE};
    std::atomic<BootstrapState> nextState_{STATE_INVALID_PROGRESS_STATE};
    RestartReason restartReason_ = RESTART_RUN_SETUP;

    // The run's flags; only the "Bootstrapper" thread reads and writes them after construction.
    bool agentInstalled_ = false;
    bool verifyAgent_ = false;
    bool agentUpdateFailureTolerated_ = false;
    bool clientUpdateFailureTolerated_ = false;
    bool registrationAttempted_ = false;
    int32_t registrationRetries_ = 0;
    bool selfUpdateAsked_ = false;
    bool selfUpdateWanted_ = false;
    bool agentUpdateDone_ = false;
    bool agentUpdateWanted_ = false;
    bool clientUpdateDone_ = false;
    bool clientUpdateWanted_ = false;
    int32_t handledExceptions_ = 0;

    std::string logFolder_;
    std::string sessionHash_;
    bool igrMode_ = false;

    Quillmar::Thread::ThreadRecord* thread_ = nullptr;
    std::atomic<bool> running_{false};
    std::unique_ptr<Benchmark> stepBenchmark_;
    std::unique_ptr<Benchmark> runBenchmark_;

    // The state loop's wait: next state and the controller's quit request are announced here.
    std::mutex wakeMutex_;
    std::condition_variable wake_;
};

// The "Bootstrapper" thread's entry; argument: the Bootstrap.
intptr_t BootstrapperThreadEntry(void* bootstrap);

}  // namespace Bootstrapper
