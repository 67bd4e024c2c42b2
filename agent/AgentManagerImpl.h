#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/AgentEvents.h"
#include "agent/AgentManager.h"
#include "agent/AgentServer.h"
#include "agent/InstallContext.h"
#include "agent/MessageRunner.h"
#include "agent/Operations.h"
#include "agent/Policy.h"
#include "agent/Scoped.h"
#include "base/lock/CriticalSection.h"
#include "base/thread/Thread.h"
#include "base/util/ThreadSafeQueue.h"

namespace Agent {

// "velmora" is the desktop application; "client" stands for it in some of the agent's lists.
inline bool IsDesktopAppUid(std::string_view uid) {
    return uid == "velmora";
}
inline bool IsDesktopAppOrClientUid(std::string_view uid) {
    return uid == "velmora" || uid == "client";
}

struct AgentManagerOptions {
    MonotonicClock clock;  // the policies' clock; the process's when empty
    MessagePauses pauses;  // the runner's pauses between reconnections
};

// The agent client: the connection to the agent, the policies and the "Policy Handler
// Thread" on which every request is made. Public operations either run on the caller's
// thread or are posted to the thread (run at once when already on it).
//
// A class derived from this one calls Stop in its own destructor, since the thread calls the
// events of the most derived class.
class AgentManagerImpl : public AgentManager, public AgentEvents {
public:
    using Call = std::function<void()>;

    // Queues the beta opt-in, which runs first once Start starts the thread.
    explicit AgentManagerImpl(Scoped<AgentServer> server, AgentManagerOptions options = {});
    ~AgentManagerImpl() override;
    AgentManagerImpl(const AgentManagerImpl&) = delete;
    AgentManagerImpl& operator=(const AgentManagerImpl&) = delete;

    void Start() override;
    // Ends a request or a connection attempt in progress, joins the thread and says goodbye
    // to the agent; the manager is then only destroyed. Returns at once however long the
    // thread meant to sleep.
    void Stop() override;
    // Runs the games list unless it ran (or runs) within the last 100 ms.
    void RefreshGames() override;
    void SetBetaOptIn(bool optIn) override;
    std::string& GetAgentVersion(std::string& version) override;
    std::string& GetAgentSession(std::string& session) override;
    std::string& GetAgentUserId(std::string& userId) override;
    void SetGamesListDisabled(bool disabled) override;
    // The operations. Each runs on the thread (at once when called there, else posted), but
    // SubmitInstallRequest, which is always posted, and LaunchGameNoArguments.
    void UpdateAgent() override;
    // stopOtherGames stops the operations of every other game (the desktop application's
    // aside); otherwise only the background downloads stop.
    void UpdateGame(const std::string& uid, bool stopOtherGames) override;
    void PauseUpdate(const std::string& uid) override;
    // A finished install is left alone; a running one is deleted by its next run.
    void CancelUpdate(const std::string& uid) override;
    void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) override;
    void LaunchGameNoArguments(const std::string& uid) override;
    void StartBackfill(const std::string& uid, bool backgroundDownload) override;
    void PauseBackfill(const std::string& uid) override;
    void CancelBackfill(const std::string& uid) override;
    void CheckVersion(const std::string& uid) override;
    void UninstallGame(const std::string& uid) override;
    void CreateShortcut(const std::string& uid, const std::string& title) override;
    void StopAllOperations(const std::string& uid) override;
    void SubmitInstallRequest(const std::string& uid,
                              const Scoped<LocalRequestInfo>& request) override;
    void SetInstallParameters(const std::string& uid, const ParsedData& parameters) override;
    // Nothing for an empty patch URL or a refused install folder. The body is built on the
    // caller's thread; the registration runs on the thread.
    void RegisterGameWithInstructions(const std::string& product, const std::string& patchUrl,
                                      const std::string& localeHint, const std::string& regionHint,
                                      const std::string& installDirectory,
                                      const std::string& uid) override;
    void RegisterGame(const std::string& uid, const std::string& body) override;
    void InstallGame(const std::string& uid, const std::string& patchUrl,
                     const std::string& product, const std::string& datasetEntry,
                     const std::string& spare, InstallType type) override;
    Scoped<GameResource>& FindGameResource(Scoped<GameResource>& resource,
                                           const std::string& uid) override;
    Scoped<GameResource>& GetGameResource(Scoped<GameResource>& resource,
                                          const std::string& uid) override;
    // The agent's own update, once UpdateAgent made it.
    Scoped<AgentUpdateOperation> AgentUpdate();

    // A context already filed under the uid, or a game the agent knows, is refused.
    bool RegisterInstallContext(InstallContext* context) override;
    void UnregisterInstallContext(InstallContext* context) override;

    // The events, routed to the listeners and to the uid's install context. The listeners hear
    // nothing of some events for the desktop application's uids; the install context's calls
    // are made with the contexts lock released.
    void OnAgentError(const AgentErrorData& error) override;
    void OnStatusCode(const std::string& uid, int status) override;
    void OnAgentErrorCleared(const std::string& uid, int code) override;
    void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress,
                    bool backfill) override;
    void OnGameData(const std::string& uid, const Scoped<GameData>& data) override;
    void OnPlayableChanged(const std::string& uid) override;
    void OnGameText(const std::string& uid, const std::string& text) override;
    void OnInstallFormAccepted(const std::string& uid) override;
    void OnOperationStatus(const std::string& uid, AgentOpType type,
                           OperationStatus status) override;
    void OnProgressStateReached(const std::string& uid, bool freshInstall) override;
    void OnOperationCompleted(const std::string& uid, const std::string& version,
                              bool freshInstall) override;
    void OnGameFlag(const std::string& uid, bool freshInstall) override;
    void OnState1002Entered(const std::string& uid) override;
    void OnState1002Left(const std::string& uid) override;
    void OnBackfillStarted(const std::string& uid) override;
    void OnBackfillCompleted(const std::string& uid) override;
    void OnInstallForm(const std::string& uid, const Scoped<InstallForm>& form) override;
    void OnInstallReset(const std::string& uid) override;
    void OnGameEvent(const std::string& uid) override;
    void OnGamesList(const std::vector<std::string>& uids) override;
    void OnGameReported(const std::string& uid) override;

    // Queues the call for the thread and wakes it; always queues, also on the thread, where
    // the call then runs after the work in progress.
    void PostToHandlerThread(Call call);
    // Sends POST path with the body (GET without one) from the thread; completion gets the
    // simple message's result.
    void PostToAgent(const std::string& path, const std::string& body,
                     std::function<void(int result)> completion);

    // The first games list and which of its games have reported, on the thread only: once
    // every game of it (the desktop application aside) has reported, the listeners hear
    // OnInitialGamesReported, once.
    void TrackInitialGames(const std::vector<std::string>& uids);
    void CheckInitialGamesReported();
    void MarkGameReported(const std::string& uid);

    bool IsOnHandlerThread() const;
    bool GamesListDisabled() const { return gamesListDisabled_.load(std::memory_order_acquire); }
    bool BetaOptedIn() const { return betaOptedIn_.load(std::memory_order_acquire); }
    const Scoped<PolicyHandler>& Policies() const { return policies_; }

protected:
    // Runs the body now when called on the thread, else posts it.
    void RunOnHandlerThread(Call body);
    // The message of the games-list policy that Start stores: GET "/game".
    virtual Scoped<BaseMessage> NewGamesListMessage();

private:
    static intptr_t PolicyHandlerThreadEntry(void* manager);
    void RunLoop();
    void RunDuePolicies();
    bool Stopping() const { return stop_.load(std::memory_order_acquire); }
    // The uid's resource asked for its operation of the type, made here when missing.
    template <typename Kind>
    Scoped<Kind> OperationOf(const std::string& uid, AgentOpType type);
    // The resources as they are now, taken under the resources lock.
    std::vector<Scoped<GameResource>> ResourcesNow();
    // Why background downloads stop: 1 an install or update, 3 a launch.
    void StopBackfills(int reason);
    // Every resource but the desktop application's stops its operations.
    void StopOtherGames();
    // Pause (or Stop) of the uid's operation of the type; its policy runs when that changed its
    // state. On the thread.
    void HaltOperation(const std::string& uid, AgentOpType type, bool pause);
    void StartInstall(const std::string& uid);
    void StartVersionCheck(const std::string& uid);
    void Register(const std::string& uid, InstructionsDataType type, const std::string& body,
                  bool addUid);
    // The context filed under the uid, or null; taken under the contexts lock, used without it.
    InstallContext* FindInstallContext(const std::string& uid);

    Scoped<AgentServer> server_;
    Scoped<PolicyHandler> policies_;
    std::unique_ptr<MessageRunner> runner_;
    Quillmar::Thread::ThreadRecord* thread_ = nullptr;
    std::atomic<std::thread::id> threadId_{};
    Quillmar::Util::ThreadSafeQueue<Call> calls_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> gamesListDisabled_{false};
    std::atomic<bool> betaOptedIn_{false};
    std::map<HashedKey, Scoped<GameResource>> resources_;
    Quillmar::Lock::CriticalSection resourcesLock_;
    // Held while a resource is made, so that one uid never gets two (whose policies would
    // replace each other's).
    std::mutex creationLock_;
    Scoped<AgentUpdateOperation> agentUpdate_;         // thread only
    std::map<std::string, InstallContext*> contexts_;  // not owned
    Quillmar::Lock::CriticalSection contextsLock_;
    std::map<std::string, bool> initialGames_;
    bool initialTracked_ = false;
    bool initialAllReported_ = false;
};

}  // namespace Agent
