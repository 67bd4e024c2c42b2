/*
 * Takes the bootstrapper from the environment check to the client's launch, or to a restart of the
 * program. RunStateMachine waits until nextState_ differs from currentState_, copies it over and
 * runs the matching step, which ends by naming a successor or by throwing. A BootstrapperException
 * goes to HandleStateException, which converts some codes and picks a fallback by the failed
 * state, or throws on and so ends the loop. Member flags such as selfUpdateAsked_ and
 * clientUpdateDone_ outlive a single state and keep fallbacks from repeating, so the moment at
 * which a step sets them matters. Other threads reach the waiting loop through wakeMutex_ and
 * wake_.
 */
#include <algorithm>
#include <stdexcept>
#include <string>

#include "applog/EntryStream.h"
#include "applog/Source.h"
#include "base/string/Path.h"
#include "base/string/String.h"
#include "bootstrap/Bootstrap.h"
#include "bootstrap/CrashReporterSetup.h"
#include "bootstrap/ErrorTexts.h"
#include "bootstrap/LaunchManager.h"
#include "bootstrap/Personality.h"
#include "bootstrap/ProgressZone.h"
#include "bootstrap/Texts.h"

namespace Bootstrapper {

namespace {

constexpr const vemo::log::Source& kLog = vemo::log::kMainSource;

// Agent codes that the state machine never recovers from, and those it turns into its own.
constexpr int kFirstUnrecoverableAgentCode = 800;
// Both ends count: agent codes 800, 805 and 810 are all passed on as they came.
constexpr int kLastUnrecoverableAgentCode = 810;
// Becomes error 13, which leaves the loop at once instead of trying a fallback.
constexpr int kAgentFileInUse = 2602;
// Inclusive as well: 2200, 2250 and 2299 become error 74, and the fallback of the failed state
// still runs for it.
constexpr int kFirstAgentArchiveCode = 2200;
constexpr int kLastAgentArchiveCode = 2299;

}  // namespace

// Log lines, the analytics state and the step benchmark share these strings, and the tests compare
// them, so renaming one shows in all these places. A value without a case gives a text rather than
// null, so callers can use the result unchecked.
const char* StateName(int32_t state) {
    switch (state) {
        case STATE_INVALID_PROGRESS_STATE:
            return "STATE_INVALID_PROGRESS_STATE";
        case STATE_CHECK_ENVIRONMENT:
            return "STATE_CHECK_ENVIRONMENT";
        case STATE_UPDATE_BOOTSTRAPPER:
            return "STATE_UPDATE_BOOTSTRAPPER";
        case STATE_EXTRACT_AGENT:
            return "STATE_EXTRACT_AGENT";
        case STATE_START_AGENT:
            return "STATE_START_AGENT";
        case STATE_CHECK_AGENT:
            return "STATE_CHECK_AGENT";
        case STATE_UPDATE_AGENT:
            return "STATE_UPDATE_AGENT";
        case STATE_CHECK_CLIENT:
            return "STATE_CHECK_CLIENT";
        case STATE_UPDATE_CLIENT:
            return "STATE_UPDATE_CLIENT";
        case STATE_LAUNCH_CLIENT:
            return "STATE_LAUNCH_CLIENT";
        case STATE_CHECK_UNREGISTERED_CLIENT:
            return "STATE_CHECK_UNREGISTERED_CLIENT";
        case STATE_INSTALL_CLIENT:
            return "STATE_INSTALL_CLIENT";
        case STATE_TRIGGER_RESTART:
            return "STATE_TRIGGER_RESTART";
        case STATE_EXITING:
            return "STATE_EXITING";
        default:
            return "Unknown";
    }
}

const char* RestartReasonName(int32_t reason) {
    switch (reason) {
        case RESTART_RUN_SETUP:
            return "RESTART_RUN_SETUP";
        case RESTART_RUN_ORIGINAL:
            return "RESTART_RUN_ORIGINAL";
        case RESTART_ELEVATE:
            return "RESTART_ELEVATE";
        default:
            return "Unknown";
    }
}

// Two arguments "--a" and "--b" give "{[0]=--a, [1]=--b}", an empty list gives "{}". The index
// makes an empty argument visible in the log.
std::string FormatArgumentList(const std::vector<std::string>& arguments) {
    std::string out = "{";
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) out += ", ";
        out += "[" + std::to_string(i) + "]=" + arguments[i];
    }
    out += "}";
    return out;
}

// Only records the wish: the step runs once the loop comes round and reads nextState_. A second
// call before that replaces the first, which CheckAgent relies on.
void Bootstrap::SetNextState(BootstrapState state) {
    {
        // Stored under the lock the loop waits with, so a waiter cannot miss it.
        const std::lock_guard<std::mutex> lock(wakeMutex_);
        nextState_.store(state, std::memory_order_release);
    }
    // Notified after the lock is released, so the woken loop does not at once block on wakeMutex_
    // again.
    wake_.notify_all();
}

// The quit flag lives in the controller, outside wakeMutex_, and must be set before this call.
// Taking the lock for a moment closes a gap: a loop that has just read the old flag still holds
// the mutex until it sleeps, so the notification cannot fall between its check and its sleep.
void Bootstrap::NotifyQuitRequested() {
    { const std::lock_guard<std::mutex> lock(wakeMutex_); }
    wake_.notify_all();
}

bool Bootstrap::QuitRequested() const {
    return controller_ != nullptr && controller_->QuitRequested();
}

// Blocks until there is another state to run or a quit is requested. A quit wins: the result is
// false even if a new state was named as well.
bool Bootstrap::WaitForNextState() {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    wake_.wait(lock, [this] {
        return QuitRequested() || nextState_.load(std::memory_order_acquire) !=
                                      currentState_.load(std::memory_order_acquire);
    });
    return !QuitRequested();
}

void Bootstrap::ReplaceStepBenchmark(const char* name) {
    // The new one begins before the old one ends, as a replaced scoped benchmark does.
    auto next = std::make_unique<Benchmark>(analytics_, name);
    stepBenchmark_ = std::move(next);
}

// The reason is stored before the state, because PerformRestart reads restartReason_ after the
// loop has seen STATE_TRIGGER_RESTART. The calling step must not name another state afterwards, or
// the restart is dropped.
void Bootstrap::TriggerRestart(RestartReason reason) {
    VEMO_LOG(kLog, vemo::log::kDebug)
        << "Restart triggered with reason: " << RestartReasonName(reason);
    restartReason_ = reason;
    SetNextState(STATE_TRIGGER_RESTART);
}

// Returns on a quit request or on STATE_EXITING. Otherwise it ends by exception: one that
// HandleStateException throws on, an invalid state, or an exception of another type from a step,
// which the catch below does not match.
void Bootstrap::RunStateMachine() {
    VEMO_LOG(kLog, vemo::log::kDebug) << "Entering main loop.";
    // A recovery may name the state that just failed (the self-update check once more, the
    // agent extraction again with verification): that state runs again rather than the loop
    // taking "next equals current" for nothing to do and waiting for good.
    bool recovered = false;
    for (;;) {
        // Needed besides the wait, because the wait is skipped after a recovery and a quit would
        // otherwise start one more step.
        if (QuitRequested()) return;
        if (!recovered && !WaitForNextState()) return;
        recovered = false;
        const BootstrapState state = nextState_.load(std::memory_order_acquire);
        // From here on next equals current, so a step has to call SetNextState or throw. One that
        // merely returned would leave the loop blocked in WaitForNextState.
        currentState_.store(state, std::memory_order_release);
        const char* name = StateName(state);
        analytics_->SetCurrentStateName(name);
        ReplaceStepBenchmark(name);
        VEMO_LOG(kLog, vemo::log::kInfo) << "Bootstrapper State: " << name;
        // Tested after name and benchmark are set, so STATE_EXITING is reported like other states
        // although no step belongs to it.
        if (state == STATE_EXITING) return;
        // As an unsigned number a negative value becomes a very large one, so this single
        // comparison also rejects negative states.
        if (static_cast<uint32_t>(state) > static_cast<uint32_t>(STATE_EXITING)) {
            throw std::runtime_error(std::string("Invalid transition to state: ") + name);
        }
        try {
            RunState(state);
        } catch (const BootstrapperException& e) {
            // Whatever this throws leaves the loop, since a catch block is not covered by its own
            // try.
            HandleStateException(e);
            recovered = true;
        }
    }
}

void Bootstrap::RunState(BootstrapState state) {
    switch (state) {
        case STATE_CHECK_ENVIRONMENT:
            CheckEnvironment();
            break;
        case STATE_UPDATE_BOOTSTRAPPER:
            UpdateBootstrapper();
            break;
        case STATE_EXTRACT_AGENT:
            ExtractAgent();
            break;
        case STATE_START_AGENT:
            StartAgent();
            break;
        case STATE_CHECK_AGENT:
            CheckAgent();
            break;
        case STATE_UPDATE_AGENT:
            UpdateAgent();
            break;
        case STATE_CHECK_CLIENT:
            CheckClient();
            break;
        case STATE_UPDATE_CLIENT:
            UpdateClient();
            break;
        case STATE_LAUNCH_CLIENT:
            LaunchClient();
            break;
        case STATE_CHECK_UNREGISTERED_CLIENT:
            CheckUnregisteredClient();
            break;
        case STATE_INSTALL_CLIENT:
            InstallClient();
            break;
        case STATE_TRIGGER_RESTART:
            PerformRestart();
            break;
        // No successor is named here, so the loop waits until SetNextState or a quit wakes it.
        default:
            break;
    }
}

// Ends in an exit, an elevated restart or the self-update check. The path permissions are repaired
// before the administrator check, so they are handled even when setup mode is about to restart
// elevated anyway.
void Bootstrap::CheckEnvironment() {
    const LaunchManager& options = *launchManager_;
    // A relaunched program skips the count: the one that started it goes to STATE_EXITING only
    // after LaunchProcess has returned, and could still be running and be counted.
    if (!options.Spawned() && !options.Elevated() && options.IsSetupMode()) {
        int32_t others = 0;
        if (!system_->CountOtherInstances(&others, locator_->OwnFileName())) {
            VEMO_LOG(kLog, vemo::log::kError)
                << "Failed to check if another instance of bootstrapper is running. Shutting "
                   "down...";
            SetNextState(STATE_EXITING);
            return;
        }
        if (others > 0) {
            VEMO_LOG(kLog, vemo::log::kWarning)
                << "Another instance of bootstrapper is running. Shutting down...";
            // No fallback exists for this state, so error 11 is passed on out of the loop, whereas
            // with igrMode_ the run exits without an error.
            if (!igrMode_) throw BootstrapperException(11);
            SetNextState(STATE_EXITING);
            return;
        }
    }

    bool elevationNeeded = false;
    for (const PermissionCheckPath& check : locator_->PermissionCheckPaths()) {
        VEMO_LOG(kLog, vemo::log::kDebug)
            << "Checking permissions on path: " << check.path << " depth=" << check.depth;
        // True means that the path needs elevation. One such path decides it, so the remaining
        // ones are not looked at.
        if (RepairPathPermissions(check.path, check.depth)) {
            elevationNeeded = true;
            break;
        }
    }

    if (!options.Spawned() && options.IsSetupMode()) {
        // In setup mode a program that was not spawned needs administrator rights even if no path
        // asked for elevation.
        if (!system_->IsUserAdministrator()) {
            TriggerRestart(RESTART_ELEVATE);
            return;
        }
        VEMO_LOG(kLog, vemo::log::kDebug)
            << "Elevation is unnecessary. The current user is an administrator.";
    }
    if (elevationNeeded) {
        TriggerRestart(RESTART_ELEVATE);
    } else {
        SetNextState(STATE_UPDATE_BOOTSTRAPPER);
    }
}

// Downloads a newer setup program if wanted, then compares builds in any case, so a newer setup
// that is already installed takes over without asking the patch service.
void Bootstrap::UpdateBootstrapper() {
    if (selfUpdateWanted_) {
        // Set before the fetch: if the fetch fails, SelfUpdateFallback sees the flag and throws
        // instead of coming back here again.
        selfUpdateAsked_ = true;
        VEMO_LOG(kLog, vemo::log::kDebug) << "Checking patch service for bootstrapper updates.";
        updateHandler_->FetchRemoteVersions(launchManager_->ManifestUrl(),
                                            launchManager_->LatestVersion());
        if (updateHandler_->IsSelfUpdateNeeded()) {
            // The download would replace the running program when it sits in the product's setup
            // folder, so the update is left to a copy started from elsewhere. The comparison
            // ignores case.
            if (Quillmar::String::EqualI(locator_->OwnFolder().c_str(),
                                         locator_->ProductSetupDirectory().c_str())) {
                VEMO_LOG(kLog, vemo::log::kInfo) << "We need to patch the version that is "
                                                    "running. Restarting from another location...";
                TriggerRestart(RESTART_RUN_ORIGINAL);
                return;
            }
            updateHandler_->DownloadSetupUpdate();
            // Read after the download, so the reported build is that of the setup file now in
            // place.
            const FileVersion version = GetFileVersionFromPath(locator_->SetupExecutablePath());
            analytics_->TrackSelfPatch(updateHandler_->BootstrapperManifestUrl(), version.build);
            launchManager_->EraseForceUpdate();
        } else {
            VEMO_LOG(kLog, vemo::log::kInfo) << "We are currently up to date.";
        }
    }
    // With an own build of 2254, an installed setup of 2300 and a remote build of 2254, newest is
    // 2300 and the installed setup is started. An equal build does not restart, so the program
    // that takes over does not hand over again.
    const int32_t newest = std::max(updateHandler_->GetInstalledSetupBuild(),
                                    updateHandler_->RemoteBootstrapperBuild());
    if (newest > kBootstrapperBuild) {
        TriggerRestart(RESTART_RUN_SETUP);
    } else {
        SetNextState(STATE_EXTRACT_AGENT);
    }
}

// Installs the agent when it is missing or, in setup mode only, when it is outdated. Without an
// install the step still clears the agent's debugger option before moving on.
void Bootstrap::ExtractAgent() {
    // Either sign is enough: a version that cannot be read from the executable, or an installed
    // build of 0.
    const bool missing = !GetFileVersionFromPath(locator_->AgentExecutablePath()).IsReadable() ||
                         locator_->InstalledAgentBuild(kAgentEditionAll) == 0;
    bool old = false;
    if (missing) {
        VEMO_LOG(kLog, vemo::log::kInfo) << "Agent is missing. Will download Agent.";
    } else if (launchManager_->IsSetupMode() && updateHandler_->IsAgentOutdated()) {
        old = true;
        VEMO_LOG(kLog, vemo::log::kInfo) << "The installed agent is older than the one remotely "
                                            "available. Will download Agent.";
    }
    if (missing || old) {
        // UpdateBootstrapper has already fetched the versions if selfUpdateAsked_ is set, so a
        // second request is saved.
        if (!selfUpdateAsked_) {
            VEMO_LOG(kLog, vemo::log::kDebug) << "Checking patch service for agent updates.";
            updateHandler_->FetchRemoteVersions(launchManager_->ManifestUrl(),
                                                launchManager_->LatestVersion());
        }
        // verifyAgent_ is false at first and is set by ReExtractAgentOrSelfUpdate. The result
        // tells that method later whether to return here or to go for a self-update.
        agentInstalled_ = updateHandler_->InstallAgent(verifyAgent_);
        agentUpdateWanted_ = true;
    }
    // Elevation is asked for only if it can help: an administrator or an already elevated program
    // goes on even though the option could not be removed, which also prevents an endless chain of
    // restarts.
    if (!system_->RemoveAgentDebuggerOption() && !system_->IsUserAdministrator() &&
        !launchManager_->Elevated()) {
        VEMO_LOG(kLog, vemo::log::kInfo)
            << "Elevation required: Restarting to fix Image File Execution options.";
        TriggerRestart(RESTART_ELEVATE);
    } else {
        SetNextState(STATE_START_AGENT);
    }
}

void Bootstrap::StartAgent() {
    agentManager_->StartAgent(launchManager_->Transport(), sessionHash_);
    SetNextState(STATE_CHECK_AGENT);
}

void Bootstrap::CheckAgent() {
    // Named first as the normal outcome; the mismatch below overwrites it before the loop reads
    // it.
    SetNextState(STATE_UPDATE_AGENT);
    const std::string agentUser = agentManager_->AgentUserId();
    const std::string user = system_->CurrentUserSidString();
    // An empty agent user counts as no mismatch, so the run continues when the agent's owner is
    // not known.
    if (!agentUser.empty() && agentUser != user) {
        VEMO_LOG(kLog, vemo::log::kWarning) << "Agent is running as another user. We can't "
                                               "safely perform work with agent. Shutting down...";
        SetNextState(STATE_EXITING);
        if (!igrMode_) throw BootstrapperException(10);
    }
}

void Bootstrap::UpdateAgent() {
    if (agentUpdateWanted_ && !agentUpdateDone_) {
        // Set before the call, so a failed update is not tried again when a fallback leads back
        // through this state.
        agentUpdateDone_ = true;
        agentManager_->UpdateAgent(*controller_);
    }
    SetNextState(STATE_CHECK_CLIENT);
}

// Waits until the client's record has changed and no registration is pending, then chooses the
// next state from it. After a quit the last status is still evaluated, but the loop does not run
// the state it leads to.
void Bootstrap::CheckClient() {
    ClientRecordStatus status = agentManager_->ClientStatus();
    while (!QuitRequested() && (!status.changed || status.registerPending)) {
        // Waiting in slices of kClientWaitSliceMs lets the loop notice a quit even if no event
        // arrives.
        if (agentManager_->WaitForClientEvent(kClientWaitSliceMs)) {
            agentManager_->ThrowIfClientFatalError();
        }
        status = agentManager_->ClientStatus();
    }
    if (!status.known) {
        // An unknown client is first registered; only if it is still unknown after a completed
        // attempt does the run install it.
        SetNextState(registrationAttempted_ ? STATE_INSTALL_CLIENT
                                            : STATE_CHECK_UNREGISTERED_CLIENT);
        return;
    }
    // Work the agent already has under way goes before clientUpdateWanted_, and a pending update
    // goes before a pending launch.
    if (agentManager_->IsUpdatePending()) {
        VEMO_LOG(kLog, vemo::log::kDebug)
            << "An update is in progress. Transitioning to update state to track the update.";
        SetNextState(STATE_UPDATE_CLIENT);
    } else if (agentManager_->IsLaunchPending()) {
        SetNextState(STATE_LAUNCH_CLIENT);
    } else {
        SetNextState(clientUpdateWanted_ ? STATE_UPDATE_CLIENT : STATE_LAUNCH_CLIENT);
    }
}

void Bootstrap::UpdateClient() {
    if (!clientUpdateDone_) {
        // Set before the call, so a failed update counts as done: ClientUpdateRecovery goes on to
        // the launch, and LaunchRecovery does not send the run back here.
        clientUpdateDone_ = true;
        agentManager_->UpdateClient(*controller_);
    } else {
        VEMO_LOG(kLog, vemo::log::kDebug) << "Already updated client. Skipping update";
    }
    SetNextState(STATE_LAUNCH_CLIENT);
}

void Bootstrap::LaunchClient() {
    controller_->SetProgressZone(ZONE_DONE, 0.0f);
    if (launchManager_->IsSetupMode()) {
        agentManager_->InstallClientViaAgent(*controller_);
    } else {
        agentManager_->LaunchClientViaAgent(*controller_);
    }
    controller_->SetProgressZone(ZONE_DONE, 1.0f);
    SetNextState(STATE_EXITING);
}

// Finds a folder to register as the client's. With none, as in setup mode, it waits for a
// registration instead.
void Bootstrap::CheckUnregisteredClient() {
    std::string installFolder;
    if (!launchManager_->IsSetupMode()) {
        if (igrMode_) {
            installFolder = launchManager_->ClientDirectory();
            if (installFolder.empty()) {
                Quillmar::String::PathJoinToString(locator_->VemoDirectory().c_str(),
                                                   kVemoFolderName, installFolder);
            }
        } else if (PersonalityOf().IsDesktopApplication()) {
            // After a restart the folder of the program that was started first counts, not that of
            // the setup program running now.
            installFolder =
                locator_->ProcessPath().empty() ? locator_->OwnFolder() : locator_->ProcessFolder();
        }
    }
    if (!installFolder.empty()) {
        agentManager_->RegisterClient(*controller_, installFolder);
    } else {
        agentManager_->WaitForRegistration(*controller_, kDesktopAppProgramCode);
    }
    // Reached only if the registration did not throw, so after a failure CheckClient sends the run
    // here again and not to the installation.
    registrationAttempted_ = true;
    SetNextState(STATE_CHECK_CLIENT);
}

void Bootstrap::InstallClient() {
    const std::string locale = locator_->Locale();
    std::string region = RegionForLocale(locale);
    // Lower-cases the string's own buffer in place; the length stays the same.
    Quillmar::String::ToLower(region.data());
    std::string source;
    // source stays empty unless the setup archive contains the folder.
    if (locator_->SetupArchiveHasVemoFolder()) source = locator_->SetupArchivePath();
    agentManager_->InstallDesktopApp(*controller_, locator_->PatchServiceUrl(),
                                     kDesktopAppProgramCode, locale, region, igrMode_, source);
    SetNextState(STATE_UPDATE_CLIENT);
}

// Returns only after naming a state to continue with; otherwise it throws, and the run ends. Short
// disk space is checked first, then the number of failures, then the conversion of codes, and only
// then the failed state.
void Bootstrap::HandleStateException(const BootstrapperException& e) {
    const BootstrapState state = currentState_.load(std::memory_order_acquire);
    VEMO_LOG(kLog, vemo::log::kError)
        << "Handling exception in state " << StateName(state) << ": " << e;

    // A volume that cannot be measured says nothing about space, so the error stays its own.
    if (const std::optional<uint64_t> free = system_->FreeDiskSpace(locator_->VemoDirectory());
        free && *free < kMinimumFreeSpace) {
        // Replaces whatever error came in, since a full disk can make any step fail and no
        // fallback would cure it.
        throw BootstrapperException(12);
    }

    ++handledExceptions_;
    // Counts over the whole run, not per state: with a limit of 5, four failures may be recovered
    // and the fifth is thrown on.
    if (handledExceptions_ >= kMaxHandledExceptions) {
        analytics_->ReportAnalyticsError(kAnalyticsErrorInvisible,
                                         "Exceeded maximum exception count",
                                         FormatBootstrapperErrorCode(e.Code()));
        throw e;
    }

    // r carries the converted code, while e stays untouched for the comparison and the log.
    BootstrapperException r = e;
    if (e.Code() == kAgentReportedError) {
        const int agentCode = e.AgentCode();
        if (agentCode >= kFirstUnrecoverableAgentCode && agentCode <= kLastUnrecoverableAgentCode) {
            throw e;
        }
        if (agentCode == kAgentFileInUse) throw BootstrapperException(13, e.Details());
        if (agentCode >= kFirstAgentArchiveCode && agentCode <= kLastAgentArchiveCode) {
            r = BootstrapperException(74);
        } else if (agentCode == 1 || agentCode == 2) {
            r = BootstrapperException(92);
        }
    } else if (e.Code() == 75 && !launchManager_->IsSetupMode()) {
        // Outside setup mode error 75 becomes 77 and keeps its details.
        r = BootstrapperException(77, e.Details());
    }
    if (r.Code() != e.Code()) {
        VEMO_LOG(kLog, vemo::log::kWarning) << "Exception converted to: " << r;
    }

    // Agent codes 1 and 2 end up here. Handled before the switch, so this recovery applies in
    // every state, even in those without a fallback of their own.
    if (r.Code() == 92) {
        ReExtractAgentOrSelfUpdate(r);
        return;
    }
    switch (state) {
        case STATE_UPDATE_BOOTSTRAPPER:
        case STATE_EXTRACT_AGENT:
            SelfUpdateFallback(r);
            return;
        case STATE_UPDATE_AGENT:
            AgentUpdateRecovery(r);
            return;
        case STATE_CHECK_CLIENT:
            ReExtractAgentOrSelfUpdate(r);
            return;
        case STATE_UPDATE_CLIENT:
            ClientUpdateRecovery(r);
            return;
        case STATE_LAUNCH_CLIENT:
            LaunchRecovery(r);
            return;
        case STATE_CHECK_UNREGISTERED_CLIENT:
            if (registrationRetries_ > kMaxRegistrationRetries) throw r;
            // The client's status is read again first, because the registration may have taken
            // effect in spite of the error.
            ++registrationRetries_;
            SetNextState(STATE_CHECK_CLIENT);
            return;
        default:
            throw r;
    }
}

// Goes back to the extraction with verification as long as this run has not installed an agent
// itself. Afterwards only a self-update is left.
void Bootstrap::ReExtractAgentOrSelfUpdate(const BootstrapperException& r) {
    if (!agentInstalled_) {
        verifyAgent_ = true;
        SetNextState(STATE_EXTRACT_AGENT);
    } else {
        SelfUpdateFallback(r);
    }
}

void Bootstrap::SelfUpdateFallback(const BootstrapperException& r) {
    // The self-update is the last resort: once the patch service has been asked, the error ends
    // the run. Error 37 is never answered with an update.
    if (selfUpdateAsked_ || r.Code() == 37) throw r;
    // A newer bootstrapper may bring the fix.
    selfUpdateWanted_ = true;
    SetNextState(STATE_UPDATE_BOOTSTRAPPER);
}

// The first failure is ignored and the run continues with the agent as it is. The flag also steers
// AgentFallback later.
void Bootstrap::AgentUpdateRecovery(const BootstrapperException& r) {
    if (!agentUpdateFailureTolerated_) {
        VEMO_LOG(kLog, vemo::log::kWarning) << "Failed to update agent. Continuing on.";
        agentUpdateFailureTolerated_ = true;
        SetNextState(STATE_CHECK_CLIENT);
        return;
    }
    ReExtractAgentOrSelfUpdate(r);
}

// The first failure is tolerated, so a client that is already there may still start.
void Bootstrap::ClientUpdateRecovery(const BootstrapperException& r) {
    if (!clientUpdateFailureTolerated_) {
        clientUpdateFailureTolerated_ = true;
        SetNextState(STATE_LAUNCH_CLIENT);
        return;
    }
    AgentFallback(r);
}

void Bootstrap::LaunchRecovery(const BootstrapperException& r) {
    // This cause goes before the reported one, because neither a client nor an agent update would
    // change it.
    if (!system_->IsSecondaryLogonEnabled()) throw BootstrapperException(37);
    if (!clientUpdateDone_) {
        SetNextState(STATE_UPDATE_CLIENT);
        return;
    }
    AgentFallback(r);
}

// Tries the agent update first if this run has not asked for one. After that, a tolerated update
// failure leads to a new extraction, and a run without such a failure to the self-update.
void Bootstrap::AgentFallback(const BootstrapperException& r) {
    if (!agentUpdateWanted_) {
        agentUpdateWanted_ = true;
        SetNextState(STATE_UPDATE_AGENT);
        agentManager_->ResetAgentWaitState();
    } else if (agentUpdateFailureTolerated_) {
        ReExtractAgentOrSelfUpdate(r);
    } else {
        SelfUpdateFallback(r);
    }
}

// Completes the options, picks the program by restartReason_ and starts it. Errors thrown here end
// the run, as this state has no fallback.
void Bootstrap::PerformRestart() {
    LaunchManager& options = *launchManager_;
    locator_->DetectInstallMedia();
    if (const std::string tome = locator_->TomePath(); !tome.empty()) {
        options.SetOptionIfAbsent(kOptionTomePath, tome);
    }
    if (!sessionHash_.empty()) options.SetOptionIfAbsent(kOptionSession, sessionHash_);

    // A program that was itself restarted passes on the path of the first one, so the origin
    // survives a chain of restarts.
    const std::string startingProgram =
        locator_->ProcessPath().empty() ? locator_->OwnPath() : locator_->ProcessPath();
    std::string program;
    bool elevate = false;
    switch (restartReason_) {
        case RESTART_RUN_SETUP:
            program = locator_->SetupExecutablePath();
            options.SetOptionIfAbsent(kOptionProcessPath, startingProgram);
            // The product folders are shared with other users: only a file that nobody else
            // can have planted or changed, and that a verified download produced, is started.
            if (!system_->IsTrustedProgramFile(program) ||
                !updateHandler_->IsVerifiedExtractedProgram(program)) {
                VEMO_LOG(kLog, vemo::log::kError)
                    << "Refusing to start a setup program that could not be verified: " << program;
                throw BootstrapperException(91);
            }
            break;
        case RESTART_RUN_ORIGINAL:
            program = startingProgram;
            // The restarted program gets the manifest address and build already found;
            // UpdateBootstrapper hands both to FetchRemoteVersions.
            options.SetOptionIfAbsent(kOptionManifestUrl,
                                      updateHandler_->BootstrapperManifestUrl());
            options.SetOptionIfAbsent(kOptionLatestVersion,
                                      std::to_string(updateHandler_->RemoteBootstrapperBuild()));
            break;
        case RESTART_ELEVATE:
            // An elevated program is not elevated a second time. The three errors below tell apart
            // why elevation is no way out.
            if (!options.Elevated() && system_->IsElevationAvailable()) {
                controller_->SetElevatedRestartPending();
                program = locator_->OwnPath();
                elevate = true;
            } else {
                if (!system_->IsSecondaryLogonEnabled()) throw BootstrapperException(37);
                if (PersonalityOf().IsDesktopApplication()) throw BootstrapperException(36);
                throw BootstrapperException(35);
            }
            break;
        default:
            break;
    }
    if (Respawn(program, elevate)) {
        SetNextState(STATE_EXITING);
        return;
    }
    // An elevated start that failed is put down to the disabled logon service if that is the case,
    // and otherwise gives the general error 91.
    if (elevate && !system_->IsSecondaryLogonEnabled()) throw BootstrapperException(37);
    throw BootstrapperException(91);
}

bool Bootstrap::Respawn(const std::string& program, bool elevate) {
    Quillmar::Process::LaunchOptions launch;
    launch.mode = elevate ? Quillmar::Process::kLaunchElevated : Quillmar::Process::kLaunchNormal;
    // Must come before the loop, which turns the stored options into the new program's arguments;
    // added later, the mark would be missing there.
    if (elevate) launchManager_->AddElevatedOption();
    for (const auto& [name, value] : launchManager_->Options()) {
        LaunchManager::BuildRelaunchArguments(launch.arguments, name, value);
    }
    VEMO_LOG(kLog, vemo::log::kInfo)
        << "Respawning bootstrapper: path=" << program << " elevate=" << (elevate ? 1 : 0)
        << " arguments=" << FormatArgumentList(launch.arguments);
    return system_->LaunchProcess(launch, program);
}

}  // namespace Bootstrapper
