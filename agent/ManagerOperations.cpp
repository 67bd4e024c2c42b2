// The manager's operations on games: each finds the game's resource and drives one of its
// operations on the "Policy Handler Thread".
#include <optional>
#include <utility>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/ForegroundGrant.h"
#include "agent/OperationMessage.h"
#include "agent/Operations.h"

namespace Agent {
namespace {

// Equals five minutes. It is the interval given to the policy that UpdateAgent makes along with
// the agent's update operation.
constexpr uint32_t kAgentUpdateIntervalMs = 300000;

// Why background downloads stop.
constexpr int kStopForInstall = 1;
// StopBackfills takes 1 and 3 and treats them alike; with another reason it returns without
// stopping anything.
constexpr int kStopForLaunch = 3;

}  // namespace

// Looks the uid up by its HashedKey under resourcesLock_. The result is written into the caller's
// own variable, and the returned reference is to that same variable, so it lives no longer than
// the variable does. An unknown uid sets it to null, whatever it held before.
Scoped<GameResource>& AgentManagerImpl::FindGameResource(Scoped<GameResource>& resource,
                                                         const std::string& uid) {
    Quillmar::Lock::CriticalSectionLock hold(resourcesLock_);
    const auto found = resources_.find(HashedKey(uid));
    resource = found == resources_.end() ? nullptr : found->second;
    return resource;
}

// Finds the resource or makes it, so the result is not null. creationLock_ is held from the lookup
// to the insertion: of two threads asking for the same new uid, the second waits and then finds
// the first one's resource. The order is creationLock_ first, then resourcesLock_; taking them the
// other way round could deadlock.
Scoped<GameResource>& AgentManagerImpl::GetGameResource(Scoped<GameResource>& resource,
                                                        const std::string& uid) {
    std::lock_guard<std::mutex> creating(creationLock_);
    if (FindGameResource(resource, uid)) return resource;
    // Made outside the resources lock: the new resource files its policies.
    resource = new GameResource(uid, policies_, GamesListDisabled());
    Quillmar::Lock::CriticalSectionLock hold(resourcesLock_);
    // Lookups by other threads go on while the resource is being made and see it from here on.
    resources_.emplace(HashedKey(uid), resource);
    return resource;
}

// Kind and type have to be a matching pair, such as VersionOperation with kOpVersion, because the
// caller names them separately. A uid that has no resource yet gets one here.
template <typename Kind>
Scoped<Kind> AgentManagerImpl::OperationOf(const std::string& uid, AgentOpType type) {
    Scoped<GameResource> resource;
    return GetGameResource(resource, uid)->Get<Kind>(type, true);
}

// UpdateAgent makes the operation when it finds none, so a caller has to expect null before that.
Scoped<AgentUpdateOperation> AgentManagerImpl::AgentUpdate() {
    return agentUpdate_;
}

// Copies the references under resourcesLock_ and lets go of the lock, so that callers can stop
// operations without holding it. The copies keep the resources alive meanwhile; a resource added
// later is not among them.
std::vector<Scoped<GameResource>> AgentManagerImpl::ResourcesNow() {
    std::vector<Scoped<GameResource>> resources;
    Quillmar::Lock::CriticalSectionLock hold(resourcesLock_);
    for (const auto& [key, resource] : resources_) resources.push_back(resource);
    return resources;
}

// No uid is spared for being the one about to be installed or launched, so that game's own
// backfill stops as well. Just the uids that IsDesktopAppUid accepts are passed over.
void AgentManagerImpl::StopBackfills(int reason) {
    if (reason != kStopForInstall && reason != kStopForLaunch) return;
    for (const Scoped<GameResource>& resource : ResourcesNow()) {
        if (!IsDesktopAppUid(resource->Uid())) resource->StopOperationsOfTypes({kOpBackfill});
    }
}

void AgentManagerImpl::StopOtherGames() {
    for (const Scoped<GameResource>& resource : ResourcesNow()) {
        if (!IsDesktopAppUid(resource->Uid())) resource->StopOperations();
    }
}

void AgentManagerImpl::StartInstall(const std::string& uid) {
    OperationOf<InstallOperation>(uid, kOpInstallOrUpdate)->StartInstall();
}

void AgentManagerImpl::StartVersionCheck(const std::string& uid) {
    OperationOf<VersionOperation>(uid, kOpVersion)->StartCheck();
}

// The pause and cancel calls of updates and backfills share this: pause asks the operation to
// pause, otherwise it is asked to stop. It is triggered just when that request returns true. The
// uid is captured by copy, so the task does not depend on the caller's string.
void AgentManagerImpl::HaltOperation(const std::string& uid, AgentOpType type, bool pause) {
    RunOnHandlerThread([this, uid, type, pause] {
        Scoped<GameResource> resource;
        const Scoped<Operation> operation =
            GetGameResource(resource, uid)->GetOperation(type, true);
        if (pause ? operation->Pause() : operation->Stop()) operation->Trigger();
    });
}

void AgentManagerImpl::UpdateAgent() {
    RunOnHandlerThread([this] {
        // Tested inside the task, on the handler thread, so that two calls close together cannot
        // both make an operation and a policy.
        if (!agentUpdate_) {
            agentUpdate_ = new AgentUpdateOperation;
            agentUpdate_->SetPolicies(policies_.Get());
            policies_->SetPolicy(
                agentUpdate_->PolicyName(),
                policies_->NewPolicy(kAgentUpdateIntervalMs,
                                     Scoped<BaseMessage>(new OperationMessage(agentUpdate_))));
        }
        // Reached by the first call too, so that the first update does not depend on the policy's
        // interval.
        agentUpdate_->Trigger();
    });
}

void AgentManagerImpl::UpdateGame(const std::string& uid, bool stopOtherGames) {
    RunOnHandlerThread([this, uid, stopOtherGames] {
        if (stopOtherGames) {
            StopOtherGames();
        } else {
            StopBackfills(kStopForInstall);
        }
        // Comes after the stops. StopOtherGames takes no uid and stops this game's operations as
        // well, so in the other order it would stop the install just started.
        StartInstall(uid);
    });
}

void AgentManagerImpl::PauseUpdate(const std::string& uid) {
    HaltOperation(uid, kOpInstallOrUpdate, true);
}

void AgentManagerImpl::CancelUpdate(const std::string& uid) {
    HaltOperation(uid, kOpInstallOrUpdate, false);
}

void AgentManagerImpl::LaunchGame(const std::string& uid,
                                  const std::vector<std::string>& arguments) {
    RunOnHandlerThread([this, uid, arguments] {
        StopBackfills(kStopForLaunch);
        const auto launches = OperationOf<ExecuteOperation>(uid, kOpGameSession);
        // Without a server, or when it gives -1, there is no process to grant the foreground to,
        // and the launch goes on without the grant. The grant comes before QueueLaunch so that it
        // is in place when the launch is acted on.
        const int32_t pid = server_ ? server_->GetPid() : -1;
        if (pid != -1) AllowSetForegroundWindow(pid);
        launches->QueueLaunch(Scoped<GameSession>(new GameSession(arguments)));
        StartVersionCheck(uid);
    });
}

void AgentManagerImpl::LaunchGameNoArguments(const std::string& uid) {
    LaunchGame(uid, {});
}

void AgentManagerImpl::StartBackfill(const std::string& uid, bool backgroundDownload) {
    RunOnHandlerThread([this, uid, backgroundDownload] {
        // Stops nothing else first, unlike an update or a launch, so backfills of several games
        // can be asked for side by side.
        OperationOf<BackfillOperation>(uid, kOpBackfill)->StartBackfill(backgroundDownload);
    });
}

void AgentManagerImpl::PauseBackfill(const std::string& uid) {
    HaltOperation(uid, kOpBackfill, true);
}

void AgentManagerImpl::CancelBackfill(const std::string& uid) {
    HaltOperation(uid, kOpBackfill, false);
}

void AgentManagerImpl::CheckVersion(const std::string& uid) {
    RunOnHandlerThread([this, uid] { StartVersionCheck(uid); });
}

void AgentManagerImpl::UninstallGame(const std::string& uid) {
    RunOnHandlerThread([this, uid] {
        const auto uninstall = OperationOf<UninstallOperation>(uid, kOpUninstall);
        // One that found no game to uninstall is finished too, and may be asked again.
        if (uninstall->State() == kOpStateDone || uninstall->State() == kOpStateUninstalled) {
            // Puts a finished uninstall back to its start, so that the trigger below begins a new
            // one. In any other state it is left alone, and a second request does not restart an
            // uninstall under way.
            uninstall->SetState(kOpStateCreate);
        }
        uninstall->Trigger();
        // With the games list in use, an operation of its own deletes the install resource. It is
        // triggered whatever the uninstall's trigger led to.
        if (!GamesListDisabled()) {
            OperationOf<DeleteInstallResourceOperation>(uid, kOpDeleteInstallResource)->Trigger();
        }
    });
}

void AgentManagerImpl::CreateShortcut(const std::string& uid, const std::string& title) {
    RunOnHandlerThread([this, uid, title] {
        const auto shortcut = OperationOf<CreateShortcutOperation>(uid, kOpCreateShortcut);
        // Set before the trigger, so that the operation finds the new title when it runs.
        shortcut->SetTitle(title);
        shortcut->Trigger();
    });
}

void AgentManagerImpl::StopAllOperations(const std::string& uid) {
    RunOnHandlerThread([this, uid] {
        Scoped<GameResource> resource;
        GetGameResource(resource, uid)->StopOperations();
    });
}

void AgentManagerImpl::SubmitInstallRequest(const std::string& uid,
                                            const Scoped<LocalRequestInfo>& request) {
    PostToHandlerThread([this, uid, request] {
        const auto install = OperationOf<InstallOperation>(uid, kOpInstallOrUpdate);
        // Stored before the trigger, so that the install finds the request when it runs.
        install->Data()->SetRequest(request);
        install->Trigger();
    });
}

void AgentManagerImpl::SetInstallParameters(const std::string& uid, const ParsedData& parameters) {
    RunOnHandlerThread([this, uid, parameters] {
        Scoped<GameResource> resource;
        GetGameResource(resource, uid);
        // The result is a set of flags. Parameters that do not raise kParametersTriggerInstall are
        // applied without triggering the install.
        if (ApplyInstallParameters(*resource->Data(), parameters) & kParametersTriggerInstall) {
            resource->GetOperation(kOpInstallOrUpdate, true)->Trigger();
        }
    });
}

// Works on the calling thread, so both callers wrap it in a handler thread task. They differ in
// addUid: true for a body handed in from outside, false for one that WriteRegisterInstructions
// made.
void AgentManagerImpl::Register(const std::string& uid, InstructionsDataType type,
                                const std::string& body, bool addUid) {
    OperationOf<RegisterOperation>(uid, kOpRegister)->TakeInstructions(type, body, addUid);
}

void AgentManagerImpl::RegisterGameWithInstructions(
    const std::string& product, const std::string& patchUrl, const std::string& localeHint,
    const std::string& regionHint, const std::string& installDirectory, const std::string& uid) {
    // Written on the calling thread before a task is made; when there is no body, nothing is
    // registered.
    std::optional<std::string> body =
        WriteRegisterInstructions(product, patchUrl, localeHint, regionHint, installDirectory);
    if (!body) return;
    RunOnHandlerThread(
        [this, uid, body = std::move(*body)] { Register(uid, kInstructionsJson, body, false); });
}

void AgentManagerImpl::RegisterGame(const std::string& uid, const std::string& body) {
    RunOnHandlerThread([this, uid, body] { Register(uid, kInstructionsJson, body, true); });
}

void AgentManagerImpl::InstallGame(const std::string& uid, const std::string& patchUrl,
                                   const std::string& product, const std::string& datasetEntry,
                                   const std::string& spare, InstallType type) {
    // The = copies the strings themselves, although they are reference parameters, so the task
    // holds none of the caller's memory.
    RunOnHandlerThread([=, this] {
        StopBackfills(kStopForInstall);
        // Started first: a finished install of a game the agent does not know starts over
        // without its old instructions, which must not take the new ones with them.
        const auto install = OperationOf<InstallOperation>(uid, kOpInstallOrUpdate);
        install->StartInstall();
        install->SetInstructions(patchUrl, product, datasetEntry, spare, type);
    });
}

}  // namespace Agent
