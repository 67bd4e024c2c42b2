/*
 * Carries out the bootstrapper's agent steps: each sends a request through the agent client and
 * then waits for the answer on an event. The client reports back through the listener slots, which
 * sort news by uid into the agent's or the client's wait state and wake the waiting step.
 * StartAgent has to come first, since RequireClient throws without it. A step clears its wait
 * state before sending, so that a quick answer is not wiped out. In the tracked steps an agent
 * error becomes an exception, except for a range of impediments that are tolerated for a while.
 */
#include "update/BootstrapperAgentManager.h"

#include <sstream>
#include <utility>

#include "agent/AgentManagerImpl.h"
#include "agent/AgentServer.h"
#include "applog/EntryStream.h"
#include "applog/Source.h"
#include "base/string/Path.h"
#include "base/string/String.h"
#include "bootstrap/LaunchManager.h"
#include "bootstrap/Locator.h"
#include "bootstrap/Personality.h"
#include "bootstrap/ProgressZone.h"
#include "json/Element.h"
#include "json/Writer.h"
#include "update/SimpleInstallContext.h"

namespace Bootstrapper {
namespace {

constexpr const vemo::log::Source& kLog = vemo::log::kBSAgentManagerSource;
constexpr char kAgentUid[] = "quillmar_update_agent";
// OnOperationStatus accepts this uid as well as the client's own.
constexpr char kUndeterminedUid[] = "vlx_undetermined_";
// Upper limit for one wait, and so roughly how long a quit request can go unnoticed when no signal
// comes.
constexpr uint32_t kWaitSliceMs = 100;
// Both ends belong to the range: 800 and 810 are tolerated for a while, 799 and 811 are fatal at
// once.
constexpr int32_t kFirstImpediment = 800;
constexpr int32_t kLastImpediment = 810;
// 15 seconds in nanoseconds, the unit of the clock.
constexpr Quillmar::Time::Timestamp kImpedimentLimitNs = 15000000000;
constexpr int32_t kStatusBeingRegistered = 1008;
constexpr int32_t kSecondInstall = 2600;
constexpr int32_t kPathTooLong = 90;
// Includes the closing NUL, so the path itself can have 259 bytes.
constexpr size_t kIgrFolderSize = 260;

// The impediment now seen and when it was first seen; one for the process, touched only by the
// "Bootstrapper" thread.
struct ImpedimentRecord {
    // 0 means that no impediment is held, and firstSeen then has no meaning.
    int32_t code = 0;
    Quillmar::Time::Timestamp firstSeen = 0;
};
// Lives on between steps and between managers, so an impediment that continues from one step into
// the next keeps its first time. It has no lock and relies on staying with one thread.
ImpedimentRecord impediment;

}  // namespace

// ---- AgentWaitState --------------------------------------------------------------------------

AgentWaitState::AgentWaitState() : event_(Quillmar::Lock::CreateAutoResetEvent()) {}

AgentWaitState::~AgentWaitState() {
    Quillmar::Lock::CloseEvent(event_);
}

// Clears the values but not the event. A signal left from before can still end the next wait
// early, so callers must read the values after waking instead of trusting the wake alone.
void AgentWaitState::Reset() {
    std::lock_guard hold(lock_);
    values_ = Values{};
}

// One copy under one lock, so code and details belong to the same error. Calling the single
// getters in turn does not give that.
AgentWaitState::Values AgentWaitState::Snapshot() const {
    std::lock_guard hold(lock_);
    return values_;
}

int32_t AgentWaitState::Code() const {
    std::lock_guard hold(lock_);
    return values_.code;
}

int32_t AgentWaitState::Status() const {
    std::lock_guard hold(lock_);
    return values_.status;
}

bool AgentWaitState::Done() const {
    std::lock_guard hold(lock_);
    return values_.done;
}

bool AgentWaitState::Completed() const {
    std::lock_guard hold(lock_);
    return values_.completed;
}

// ---- AgentManager: life ----------------------------------------------------------------------

AgentManager::AgentManager(std::shared_ptr<LaunchManager> launchManager,
                           std::shared_ptr<Locator> locator, AgentManagerSettings settings)
    : launchManager_(std::move(launchManager)),
      locator_(std::move(locator)),
      settings_(std::move(settings)) {
    // Filled in once here, so the rest of the code can call the clock without testing for it.
    if (!settings_.now) settings_.now = [] { return Quillmar::Time::Now(); };
}

AgentManager::~AgentManager() {
    if (client_) {
        // The listener list may change only once the thread that walks it has ended.
        client_->Stop();
        client_->RemoveListener(this);
        client_.reset();
    }
    // Goes after the client, which was handed a plain pointer to this context when it was
    // registered.
    installContext_.reset();
}

void AgentManager::ForgetProcessRecords() {
    // For a fresh start within the same process, as when several runs or tests follow each other.
    impediment = ImpedimentRecord{};
    SimpleInstallContext::ForgetLastSubmission();
}

bool AgentManager::IsAgentTarget(const std::string& uid) const {
    return Quillmar::String::EqualI(uid.c_str(), kAgentUid);
}

bool AgentManager::IsClientTarget(const std::string& uid) const {
    return Quillmar::String::EqualI(uid.c_str(), clientUid_.c_str());
}

void AgentManager::RememberController(BootstrapController& controller) {
    controller_.store(&controller, std::memory_order_release);
}

// ---- the listener slots ----------------------------------------------------------------------

void AgentManager::OnStatusCode(const std::string& uid, int status) {
    // The agent's uid is tried first, then the client's, both without regard to case. News about
    // another uid is dropped.
    AgentWaitState* state =
        IsAgentTarget(uid) ? &agentState_ : IsClientTarget(uid) ? &clientState_ : nullptr;
    if (state != nullptr) state->Update([status](AgentWaitState::Values& v) { v.status = status; });
}

void AgentManager::OnAgentError(const Agent::AgentErrorData& error) {
    VEMO_LOG(kLog, vemo::log::kError) << "Error reported by agent: target=" << error.target
                                      << " code=" << error.code << " message=" << error.message;
    // Sets code and details in one update, so a snapshot cannot pair a new code with old details.
    const auto store = [&error](AgentWaitState::Values& v) {
        v.code = error.code;
        v.details = error.details;
    };
    // An error of the agent as a whole is stored in both states, because either kind of step may
    // be the one waiting.
    if (Quillmar::String::EqualI(error.target.c_str(), Agent::kAgentTarget)) {
        agentState_.Update(store);
        clientState_.Update(store);
    } else if (IsAgentTarget(error.target)) {
        agentState_.Update(store);
    } else if (IsClientTarget(error.target)) {
        clientState_.Update(store);
    }
}

void AgentManager::OnAgentErrorCleared(const std::string& uid, int code) {
    if (!IsClientTarget(uid)) return;
    clientState_.Update([code](AgentWaitState::Values& v) {
        // Clears only the error that was named: if 805 is cleared while 2410 is stored, 2410
        // stays. The false result tells Update that nothing changed.
        if (v.code != code) return false;
        v.code = 0;
        return true;
    });
}

void AgentManager::OnProgress(const std::string& uid,
                              const Agent::Scoped<Agent::InstallProgressInfo>& progress) {
    // Missing progress counts as 0.
    const double value = progress ? progress->progress : 0.0;
    if (IsAgentTarget(uid)) {
        // The value is kept outside Values but set through Update, because TrackProgress passes
        // progress on only after the state has been signalled.
        agentState_.Update([&](AgentWaitState::Values&) { agentProgress_ = value; });
    } else if (IsClientTarget(uid)) {
        clientState_.Update([&](AgentWaitState::Values&) { clientProgress_ = value; });
    }
}

void AgentManager::OnOperationStatus(const std::string& uid, Agent::AgentOpType type,
                                     Agent::OperationStatus status) {
    // A registration may be reported under the undetermined uid, so that one counts as the client
    // here, unlike in the other slots.
    if (!IsClientTarget(uid) && !Quillmar::String::EqualI(uid.c_str(), kUndeterminedUid)) return;
    const bool sessionActive = type == Agent::kOpGameSession && status == Agent::kOperationActive;
    const bool registerEnded = type == Agent::kOpRegister && status == Agent::kOperationEnded;
    // Sets done, which ends the two registration waits. It is not completed, which ends
    // TrackProgress. A session counts once it is active, a registration once it has ended.
    if (sessionActive || registerEnded) {
        clientState_.Update([](AgentWaitState::Values& v) { v.done = true; });
    }
}

void AgentManager::OnGameData(const std::string& uid, const Agent::Scoped<Agent::GameData>&) {
    // Stores nothing; it only wakes the waiting step so that it looks at the client's record
    // again.
    if (IsClientTarget(uid)) clientState_.Signal();
}

void AgentManager::OnGameEvent(const std::string&) {
    // Wakes the client's wait for every event, without looking at the argument.
    clientState_.Signal();
}

// The flag is ignored: completion only says that the operation is over, and an error arrives
// separately through OnAgentError.
void AgentManager::OnOperationCompleted(const std::string& uid, bool) {
    if (IsAgentTarget(uid)) {
        agentState_.Update([](AgentWaitState::Values& v) { v.completed = true; });
    } else if (IsClientTarget(uid)) {
        clientState_.Update([](AgentWaitState::Values& v) { v.completed = true; });
    }
}

void AgentManager::OnDesktopAppCompleted(const std::string& uid, const std::string&) {
    OnOperationCompleted(uid, false);
}

// ---- starting the agent ----------------------------------------------------------------------

std::unique_ptr<Agent::AgentManager> AgentManager::MakeClient(int32_t transport,
                                                              const std::string& session) {
    // Falls back to the program's own path when the locator has no process path.
    const std::string processPath =
        locator_->ProcessPath().empty() ? locator_->OwnPath() : locator_->ProcessPath();
    // Only a directory that was set explicitly is passed on; a derived one is left out.
    const std::string agentFolder =
        locator_->IsAgentDirectoryExplicit() ? locator_->AgentDirectory() : std::string();
    const std::string locale = locator_->Locale();
    if (settings_.makeClient) {
        return settings_.makeClient("default", processPath, locale, transport, session,
                                    agentFolder);
    }
    Agent::Scoped<Agent::AgentServer> server(
        new Agent::AgentServer("default", processPath, locale, transport, session, agentFolder));
    return std::make_unique<Agent::AgentManagerImpl>(server);
}

void AgentManager::StartAgent(int32_t transport, const std::string& sessionHash) {
    std::lock_guard hold(mutex_);
    VEMO_LOG(kLog, vemo::log::kDebug) << "Starting agent";
    // A repeated start keeps the client and its single listener entry. The transport and session
    // hash of the later call are then not used.
    if (!client_) {
        client_ = MakeClient(transport, sessionHash);
        if (!client_) throw BootstrapperException(2000, {{"message", "no agent client"}});
        // Added before Start, so that the first events already reach the slots.
        client_->AddListener(this);
    }
    client_->Start();
    // Drops what was reported during the start, so the first agent step begins with clean values.
    ResetAgentWaitState();
    std::string session;
    // Session and user id are fetched after Start and kept, so AgentUserId can answer without
    // asking the client.
    agentSession_ = client_->GetAgentSession(session);
    std::string userId;
    agentUserId_ = client_->GetAgentUserId(userId);
}

Agent::AgentManager& AgentManager::RequireClient() const {
    if (!client_) throw BootstrapperException(2000, {{"message", "the agent was not started"}});
    return *client_;
}

std::string AgentManager::AgentUserId() const {
    return agentUserId_;
}

void AgentManager::ResetAgentWaitState() {
    agentState_.Reset();
}

// ---- progress and errors ---------------------------------------------------------------------

void AgentManager::TrackProgress(BootstrapController& controller, int32_t zone,
                                 AgentWaitState& state, const std::atomic<double>& progress) {
    VEMO_LOG(kLog, vemo::log::kDebug) << "Tracking agent progress for zone: " << ZoneName(zone);
    // Returns normally both on completion and on quit, so callers cannot tell the two apart from
    // the return. Errors leave as exceptions.
    while (!controller.QuitRequested() && !state.Completed()) {
        // Without a signal neither errors nor progress are looked at. An impediment first seen at
        // 0 s with its next signal at 20 s is therefore thrown at 20 s, not at 15 s.
        if (!state.Wait(kWaitSliceMs)) continue;
        CheckAgentErrorState(state);
        controller.SetProgressZone(zone, static_cast<float>(progress.load()));
    }
}

void AgentManager::CheckAgentErrorState(AgentWaitState& state) {
    const int32_t code = state.Code();
    const Quillmar::Time::Timestamp now = settings_.now();
    if (code >= kFirstImpediment && code <= kLastImpediment) {
        // The time runs per code. If 805 is held for 10 s and then becomes 806, the 806 branch
        // below starts again with a full 15 s.
        if (code == impediment.code) {
            // Strictly greater, so exactly 15 s is still tolerated.
            if (now - impediment.firstSeen > kImpedimentLimitNs) {
                VEMO_LOG(kLog, vemo::log::kError)
                    << "Impediment timeout error occurred while updating: " << code;
                throw AgentException(code, state.Snapshot().details);
            }
        } else {
            impediment.code = code;
            impediment.firstSeen = now;
        }
        // Leaves before the fatal check, which would throw for these codes as for any other.
        return;
    }
    ThrowIfFatalError(state);
    // Reached only with code 0, as other codes have returned or thrown. A remembered impediment
    // has therefore gone away, and its time is logged before work goes on.
    if (impediment.code != 0) {
        const Quillmar::Time::Timestamp elapsed = now - impediment.firstSeen;
        impediment = ImpedimentRecord{};
        std::ostringstream seconds;
        // Two significant digits, not two decimals: 3.456 s is logged as 3.5 and 12.3 s as 12.
        seconds.precision(2);
        seconds << static_cast<double>(elapsed) / 1e9;
        VEMO_LOG(kLog, vemo::log::kWarning)
            << "Agent update impedimente resolved in " << seconds.str() << " seconds";
    }
}

// Knows no tolerance: called directly, as ThrowIfClientFatalError does, it throws for the
// impediment range too.
void AgentManager::ThrowIfFatalError(AgentWaitState& state) {
    const AgentWaitState::Values values = state.Snapshot();
    if (values.code == 0) return;
    VEMO_LOG(kLog, vemo::log::kError) << "Fatal error occurred while updating: " << values.code;
    throw AgentException(values.code, values.details);
}

// ---- the agent and client steps --------------------------------------------------------------

void AgentManager::UpdateAgent(BootstrapController& controller) {
    RememberController(controller);
    // Cleared before the request goes out. If this came after it, a fast completion could be wiped
    // out and the tracking loop would wait on.
    agentProgress_ = 0;
    ResetAgentWaitState();
    RequireClient().UpdateAgent();
    TrackProgress(controller, ZONE_UPDATEAGENT, agentState_, agentProgress_);
    // Sent once tracking has returned, so it is skipped when the update throws but not when the
    // user quits.
    RequireClient().SetBetaOptIn(true);
}

void AgentManager::UpdateClient(BootstrapController& controller) {
    RememberController(controller);
    // As in UpdateAgent, the old state has to go before the request: a completed flag left from an
    // earlier step would end the tracking at once.
    clientState_.Reset();
    clientProgress_ = 0;
    VEMO_LOG(kLog, vemo::log::kDebug) << "Performing client update";
    RequireClient().UpdateGame(clientUid_, true);
    TrackProgress(controller, ZONE_UPDATECLIENT, clientState_, clientProgress_);
}

namespace {

bool IsOperationPending(Agent::AgentManager& client, const std::string& uid,
                        Agent::AgentOpType type) {
    Agent::Scoped<Agent::GameResource> resource;
    client.GetGameResource(resource, uid);
    // A missing resource or a missing operation counts as not pending; only an operation that
    // exists and is not done gives true.
    if (!resource) return false;
    const Agent::Scoped<Agent::Operation> operation = resource->FindOperation(type);
    return operation && operation->State() != Agent::kOpStateDone;
}

}  // namespace

bool AgentManager::IsLaunchPending() {
    return IsOperationPending(RequireClient(), clientUid_, Agent::kOpGameSession);
}

bool AgentManager::IsUpdatePending() {
    return IsOperationPending(RequireClient(), clientUid_, Agent::kOpInstallOrUpdate);
}

void AgentManager::RegisterClient(BootstrapController& controller,
                                  const std::string& installFolder) {
    RememberController(controller);
    clientState_.Reset();
    json::Object request;
    // Built as a JSON object so that backslashes and quotes in the folder are escaped;
    // "/srv/Games" gives an object with the single member install_dir.
    request["install_dir"] = json::String(installFolder);
    std::string body;
    json::Writer(body).WriteObject(request);
    RequireClient().RegisterGame(clientUid_, body);
    while (!controller.QuitRequested()) {
        // Tested before each wait, since the registration may have ended before the loop first
        // gets here.
        if (clientState_.Done()) return;
        // An error ends the wait without a throw. The code stays in clientState_, where
        // ThrowIfClientFatalError can turn it into an exception.
        if (clientState_.Wait(kWaitSliceMs) && clientState_.Code() != 0) return;
    }
}

void AgentManager::WaitForRegistration(BootstrapController& controller,
                                       const std::string& programCode) {
    RememberController(controller);
    clientState_.Reset();
    RequireClient().RegisterGameWithInstructions(programCode, locator_->PatchServiceUrl(), "", "", "",
                                          clientUid_);
    while (!controller.QuitRequested()) {
        if (clientState_.Done()) {
            controller.SetWaiting(false);
            return;
        }
        if (!clientState_.Wait(kWaitSliceMs)) continue;
        // Status and code are judged from one snapshot, so they belong to the same moment.
        const AgentWaitState::Values values = clientState_.Snapshot();
        // Repeated on each signal for as long as the status lasts, so the controller has to accept
        // the same value several times.
        if (values.status == kStatusBeingRegistered) controller.SetWaiting(true);
        if (values.code != 0) return;
    }
    controller.SetWaiting(false);
}

void AgentManager::InstallDesktopApp(BootstrapController& controller,
                                     const std::string& patchServiceUrl,
                                     const std::string& programCode, const std::string& locale,
                                     const std::string& region, bool igrMode,
                                     const std::string& source) {
    RememberController(controller);
    clientState_.Reset();
    clientProgress_ = 0;
    // The context is kept until the manager is destroyed, so a manager can begin one install only;
    // a second call throws even when the first was turned down by the agent.
    if (installContext_) throw AgentException(kSecondInstall);
    // In IGR mode the folder is settled before anything goes to the agent, so a folder that
    // does not fit stops the install instead of installing somewhere else.
    std::string igrFolder;
    if (igrMode) {
        char folder[kIgrFolderSize];
        // Null means the joined path does not fit. With one separator and the 7 letters of the
        // name, a directory of 251 bytes just fits: 251 + 1 + 7 + 1 = 260.
        if (Quillmar::String::PathJoin(folder, sizeof(folder), locator_->VemoDirectory().c_str(),
                                       "Velmora") == nullptr) {
            VEMO_LOG(kLog, vemo::log::kError)
                << "Install folder does not fit in " << kIgrFolderSize
                << " bytes: " << locator_->VemoDirectory();
            throw BootstrapperException(kPathTooLong);
        }
        igrFolder = folder;
    }
    // The context gets plain pointers to the controller and the client, so both must stay alive
    // while it is in use.
    installContext_ = std::make_unique<SimpleInstallContext>(
        source, &controller, &RequireClient(), clientUid_, patchServiceUrl, programCode, locale,
        region, settings_.now);
    if (!RequireClient().RegisterInstallContext(installContext_.get())) {
        // Nothing would ever answer this context's wait; the client update that follows
        // brings the known desktop application up to date.
        VEMO_LOG(kLog, vemo::log::kWarning)
            << "The agent already has an install of " << clientUid_ << "; not installing again";
        return;
    }
    installContext_->AddLanguage(locale);
    // Nobody fills in a form in this mode, so folder and shortcut are set here and then confirmed.
    // Otherwise they come through SetGameDirectory, SetInstallShortcut and
    // ConfirmInstallConfiguration while the next wait is running.
    if (igrMode) {
        installContext_->SetGameDir(igrFolder);
        installContext_->SetShortcut(true);
        ConfirmInstallConfiguration();
    }
    // The configuration has to be settled before progress is tracked. It waits on the same client
    // state that the listener slots signal.
    installContext_->WaitForConfiguration(clientState_);
    // With a source the progress goes to the extract zone, without one to the update zone.
    TrackProgress(controller, source.empty() ? ZONE_UPDATECLIENT : ZONE_EXTRACTCLIENT,
                  clientState_, clientProgress_);
}

void AgentManager::ConfirmInstallConfiguration() {
    // Does nothing when no install has begun, so a late or early answer from the window is
    // ignored.
    if (installContext_) installContext_->Confirm();
}

void AgentManager::SetInstallShortcut(bool shortcut) {
    if (installContext_) installContext_->SetShortcut(shortcut);
}

bool AgentManager::SetGameDirectory(const std::string& folder) {
    // False tells the caller that there is no install to take the folder and that it was not
    // stored.
    if (!installContext_) return false;
    installContext_->SetGameDir(folder);
    return true;
}

// ---- the state machine's side ----------------------------------------------------------------

ClientRecordStatus AgentManager::ClientStatus() {
    ClientRecordStatus status;
    Agent::Scoped<Agent::GameResource> resource;
    RequireClient().GetGameResource(resource, clientUid_);
    // Without a resource the caller gets the default status.
    if (!resource) return status;
    // A resource can exist before its data does; changed and known then keep their defaults.
    if (resource->Data()) {
        // One snapshot, so both flags come from the same state of the data.
        const Agent::ServerFields server = resource->Data()->ServerSnapshot();
        status.changed = server.changed;
        status.known = server.known;
    }
    const Agent::Scoped<Agent::Operation> registration =
        resource->FindOperation(Agent::kOpRegister);
    status.registerPending = registration && registration->State() != Agent::kOpStateDone;
    return status;
}

bool AgentManager::WaitForClientEvent(int32_t milliseconds) {
    // A negative time becomes a plain poll. Cast directly, -1 would turn into 4294967295 ms, a
    // wait of almost 50 days. A true result uses up the signal.
    return clientState_.Wait(milliseconds < 0 ? 0u : static_cast<uint32_t>(milliseconds));
}

void AgentManager::ThrowIfClientFatalError() {
    ThrowIfFatalError(clientState_);
}

}  // namespace Bootstrapper
