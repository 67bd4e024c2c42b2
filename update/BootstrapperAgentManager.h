#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "agent/AgentListener.h"
#include "agent/AgentManager.h"
#include "base/lock/Event.h"
#include "base/time/Time.h"
#include "bootstrap/BootstrapPorts.h"
#include "bootstrap/BootstrapperException.h"

namespace Bootstrapper {

class Locator;
class LaunchManager;
class SimpleInstallContext;

// What the agent reported for one target (the agent itself, or the desktop application). The
// agent client's thread stores under the lock and then signals; the waiting thread copies
// under the lock, so a details map is never read while it is being replaced.
class AgentWaitState {
public:
    AgentWaitState();
    ~AgentWaitState();
    AgentWaitState(const AgentWaitState&) = delete;
    AgentWaitState& operator=(const AgentWaitState&) = delete;

    struct Values {
        int32_t code = 0;  // the agent error code last reported; 0 for none
        ErrorDetails details;
        int32_t status = 0;
        bool done = false;       // the operation waited for reached its end state
        bool completed = false;  // the install or update of the target completed
    };

    // Runs edit on the values under the lock, then signals the event; an edit that returns a
    // bool signals only when it returns true.
    template <typename Edit>
    void Update(Edit&& edit) {
        bool signal = true;
        {
            std::lock_guard hold(lock_);
            if constexpr (std::is_same_v<decltype(edit(values_)), bool>) {
                signal = edit(values_);
            } else {
                edit(values_);
            }
        }
        if (signal) Quillmar::Lock::SignalEvent(event_);
    }
    // Every value zeroed and the details emptied; the event is left alone.
    void Reset();

    Values Snapshot() const;
    int32_t Code() const;
    int32_t Status() const;
    bool Done() const;
    bool Completed() const;

    // True when the event was signalled within the time.
    bool Wait(uint32_t milliseconds) const { return Quillmar::Lock::WaitEvent(event_, milliseconds); }
    void Signal() const { Quillmar::Lock::SignalEvent(event_); }

private:
    mutable std::mutex lock_;
    Values values_;
    Quillmar::Lock::EventHandle event_;
};

// How an agent manager is built; the defaults are the program's. Tests give a clock and a
// client of their own.
struct AgentManagerSettings {
    std::function<Quillmar::Time::Timestamp()> now;  // empty: Quillmar::Time::Now
    // Makes the agent client on the first StartAgent from the server's arguments (branch,
    // starting program's path, locale, transport, session, explicit agent folder or empty).
    using ClientMaker = std::function<std::unique_ptr<Agent::AgentManager>(
        const std::string& branch, const std::string& processPath, const std::string& locale,
        int32_t transport, const std::string& session, const std::string& agentFolder)>;
    ClientMaker makeClient;  // empty: the real agent server and client
    // How long a launch waits for the agent's answer.
    int32_t launchTimeoutMs = 120000;
    // Whether the personality is the desktop application; empty asks the personality.
    std::function<bool()> isDesktopApplication;
};

// The bootstrapper's owner of the agent client: hears the client's callbacks on its thread and
// turns them into the two wait states that the "Bootstrapper" thread waits on.
class AgentManager : public Agent::AgentListener, public AgentManagerPort {
public:
    AgentManager(std::shared_ptr<LaunchManager> launchManager, std::shared_ptr<Locator> locator,
                 AgentManagerSettings settings = {});
    // Stops the client's thread before anything it could call back into is gone.
    ~AgentManager() override;
    AgentManager(const AgentManager&) = delete;
    AgentManager& operator=(const AgentManager&) = delete;

    // ---- the listener slots (the agent client's thread) ----
    void OnStatusCode(const std::string& uid, int status) override;
    void OnAgentError(const Agent::AgentErrorData& error) override;
    void OnAgentErrorCleared(const std::string& uid, int code) override;
    void OnProgress(const std::string& uid,
                    const Agent::Scoped<Agent::InstallProgressInfo>& progress) override;
    void OnOperationStatus(const std::string& uid, Agent::AgentOpType type,
                           Agent::OperationStatus status) override;
    void OnGameData(const std::string& uid, const Agent::Scoped<Agent::GameData>& data) override;
    void OnGameEvent(const std::string& uid) override;
    void OnOperationCompleted(const std::string& uid, bool freshInstall) override;
    void OnDesktopAppCompleted(const std::string& uid, const std::string& version) override;

    // ---- the steps (the "Bootstrapper" thread) ----
    // Makes the client on the first call; starts it, and asks the agent for its session and
    // user. Calls do not overlap.
    void StartAgent(int32_t transport, const std::string& sessionHash) override;
    std::string AgentUserId() const override;
    const std::string& AgentSession() const { return agentSession_; }
    void ResetAgentWaitState() override;

    // Shows the progress field in the zone on each signal of the wait state, until it completes
    // or the user quits (a normal return); throws the error the wait state holds.
    void TrackProgress(BootstrapController& controller, int32_t zone, AgentWaitState& state,
                       const std::atomic<double>& progress);
    // Tolerates an impediment (800 to 810) until the same one has been seen for over 15 s.
    void CheckAgentErrorState(AgentWaitState& state);
    // Throws AgentException with the state's code and details unless its code is 0.
    void ThrowIfFatalError(AgentWaitState& state);

    void UpdateAgent(BootstrapController& controller) override;
    void UpdateClient(BootstrapController& controller) override;
    bool IsLaunchPending() override;
    bool IsUpdatePending() override;
    // Neither throws: the caller looks at the client wait state afterwards.
    void RegisterClient(BootstrapController& controller, const std::string& installFolder) override;
    void WaitForRegistration(BootstrapController& controller,
                             const std::string& programCode) override;
    // source is the installer tome's path, or empty for a download. A second install in the
    // run throws 2600; an install the agent refuses to file (it already knows the desktop
    // application) ends with a warning and nothing waited for.
    void InstallDesktopApp(BootstrapController& controller, const std::string& patchServiceUrl,
                           const std::string& programCode, const std::string& locale,
                           const std::string& region, bool igrMode,
                           const std::string& source) override;
    // Window thread; nothing without an install context.
    void ConfirmInstallConfiguration() override;
    void SetInstallShortcut(bool shortcut) override;
    bool SetGameDirectory(const std::string& folder) override;

    // The state machine's side of the client wait state.
    ClientRecordStatus ClientStatus() override;
    bool WaitForClientEvent(int32_t milliseconds) override;
    void ThrowIfClientFatalError() override;

    // Appends key followed by value without its trailing blanks, tabs and backslashes, with a
    // backslash before each quote. No quotation marks are added: the desktop application reads
    // the escapes as they are.
    static void QuoteArgument(std::vector<std::string>& arguments, const std::string& key,
                              const std::string& value);
    void LaunchClientViaAgent(BootstrapController& controller) override;
    void InstallClientViaAgent(BootstrapController& controller) override;
    // Asks the agent to start the desktop application with the arguments, each its own
    // element, and waits until the session is active. Throws 94 for a conflict and 93 for any
    // other error, a quit request or no answer within the launch limit.
    void LaunchDesktopApp(const std::vector<std::string>& arguments);

    AgentWaitState& AgentState() { return agentState_; }
    AgentWaitState& ClientState() { return clientState_; }
    // Null until StartAgent.
    Agent::AgentManager* Client() const { return client_.get(); }
    SimpleInstallContext* InstallContext() const { return installContext_.get(); }

    // The impediment record and the install context's periodic-submission time are kept for
    // the whole process; a test that begins a new run forgets them.
    static void ForgetProcessRecords();

private:
    // The client, or error 2000 for a step before StartAgent.
    Agent::AgentManager& RequireClient() const;
    bool IsAgentTarget(const std::string& uid) const;
    bool IsClientTarget(const std::string& uid) const;
    bool IsDesktopApplication() const;
    std::string GamePath() const;
    void AppendInstalledLanguage(std::vector<std::string>& arguments) const;
    void RememberController(BootstrapController& controller);
    std::unique_ptr<Agent::AgentManager> MakeClient(int32_t transport, const std::string& session);

    std::mutex mutex_;  // held by StartAgent for its run
    const std::string clientUid_ = "velmora";
    std::string agentSession_;
    std::string agentUserId_;
    std::atomic<double> agentProgress_{0};
    std::atomic<double> clientProgress_{0};
    AgentWaitState clientState_;
    AgentWaitState agentState_;
    std::shared_ptr<LaunchManager> launchManager_;
    std::shared_ptr<Locator> locator_;
    AgentManagerSettings settings_;
    // The controller of the last step that was given one, for the launch's quit check.
    std::atomic<BootstrapController*> controller_{nullptr};
    std::unique_ptr<Agent::AgentManager> client_;
    std::unique_ptr<SimpleInstallContext> installContext_;
};

}  // namespace Bootstrapper
