// What each event of the messages and operations becomes: listener calls, install-context calls,
// and the bookkeeping of the first games list. Every listener call gets copies of the values,
// taken before any listener runs.
#include <string>
#include <utility>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/InstallModel.h"

namespace Agent {

// Returns false, leaving the map as it was, for a null context, for a game whose server snapshot
// is marked known, and for a uid that already has a context. A uid with no resource, or with a
// resource that has no data, passes the known check.
bool AgentManagerImpl::RegisterInstallContext(InstallContext* context) {
    if (context == nullptr) return false;
    const std::string uid = context->Uid();
    // The resources lock is never taken inside the contexts lock, so the resource is asked first.
    Scoped<GameResource> resource;
    FindGameResource(resource, uid);
    if (resource && resource->Data() && resource->Data()->ServerSnapshot().known) return false;
    {
        Quillmar::Lock::CriticalSectionLock hold(contextsLock_);
        // emplace leaves an existing entry alone, so when two contexts share a uid the first stays
        // filed and the second is refused.
        if (!contexts_.emplace(uid, context).second) return false;
    }
    // The context is filed before its install starts, so that the form, reset and acceptance
    // events that follow can find it by uid.
    context->OnRegistered();
    // Field2 to Field5 arrive as InstallGame's patchUrl, product, datasetEntry and spare, in that
    // order. All four parameters are strings, so the compiler would not catch a swap.
    InstallGame(uid, context->Field2(), context->Field3(), context->Field4(), context->Field5(),
                context->GetInstallType());
    return true;
}

// Compares the pointer as well as the uid: a context that was refused because another holds its
// uid must not remove that other one. The map entry goes, but the context itself is not deleted.
void AgentManagerImpl::UnregisterInstallContext(InstallContext* context) {
    if (context == nullptr) return;
    Quillmar::Lock::CriticalSectionLock hold(contextsLock_);
    const auto found = contexts_.find(context->Uid());
    if (found != contexts_.end() && found->second == context) contexts_.erase(found);
}

InstallContext* AgentManagerImpl::FindInstallContext(const std::string& uid) {
    Quillmar::Lock::CriticalSectionLock hold(contextsLock_);
    const auto found = contexts_.find(uid);
    return found == contexts_.end() ? nullptr : found->second;
}

// GetAgentVersion and GetAgentSession also call this directly when the agent cannot be launched,
// so it can run on their caller's thread.
void AgentManagerImpl::OnAgentError(const AgentErrorData& error) {
    Notify([error](AgentListener* listener) { listener->OnAgentError(error); });
}

void AgentManagerImpl::OnStatusCode(const std::string& uid, int status) {
    Notify([uid, status](AgentListener* listener) { listener->OnStatusCode(uid, status); });
}

void AgentManagerImpl::OnAgentErrorCleared(const std::string& uid, int code) {
    Notify([uid, code](AgentListener* listener) { listener->OnAgentErrorCleared(uid, code); });
}

// The flag picks the listener slot, so one report never goes to both. No uid is filtered here, so
// progress of velmora is passed on too.
void AgentManagerImpl::OnProgress(const std::string& uid,
                                  const Scoped<InstallProgressInfo>& progress, bool backfill) {
    if (backfill) {
        Notify([uid, progress](AgentListener* listener) {
            listener->OnBackfillProgress(uid, progress);
        });
    } else {
        Notify([uid, progress](AgentListener* listener) { listener->OnProgress(uid, progress); });
    }
}

void AgentManagerImpl::OnGameData(const std::string& uid, const Scoped<GameData>& data) {
    Notify([uid, data](AgentListener* listener) { listener->OnGameData(uid, data); });
}

void AgentManagerImpl::OnPlayableChanged(const std::string& uid) {
    if (IsDesktopAppOrClientUid(uid)) return;
    Notify([uid](AgentListener* listener) { listener->OnPlayableChanged(uid); });
}

void AgentManagerImpl::OnGameText(const std::string& uid, const std::string& text) {
    if (IsDesktopAppOrClientUid(uid)) return;
    Notify([uid, text](AgentListener* listener) { listener->OnGameText(uid, text); });
}

void AgentManagerImpl::OnInstallFormAccepted(const std::string& uid) {
    if (InstallContext* context = FindInstallContext(uid)) context->OnInstallFormAccepted();
    // The application hears of it also when no context asked.
    Notify([uid](AgentListener* listener) { listener->OnInstallFormAccepted(uid); });
}

void AgentManagerImpl::OnOperationStatus(const std::string& uid, AgentOpType type,
                                         OperationStatus status) {
    Notify([uid, type, status](AgentListener* listener) {
        listener->OnOperationStatus(uid, type, status);
    });
}

void AgentManagerImpl::OnProgressStateReached(const std::string& uid, bool freshInstall) {
    if (IsDesktopAppOrClientUid(uid)) return;
    Notify([uid, freshInstall](AgentListener* listener) {
        listener->OnProgressStateReached(uid, freshInstall);
    });
}

// A uid takes one of three ways: velmora gives OnDesktopAppCompleted with the version and drops
// freshInstall, client gives nothing, and a game gives OnOperationCompleted with freshInstall and
// drops the version.
void AgentManagerImpl::OnOperationCompleted(const std::string& uid, const std::string& version,
                                            bool freshInstall) {
    if (IsDesktopAppUid(uid)) {
        Notify([uid, version](AgentListener* listener) {
            listener->OnDesktopAppCompleted(uid, version);
        });
    } else if (!IsDesktopAppOrClientUid(uid)) {
        Notify([uid, freshInstall](AgentListener* listener) {
            listener->OnOperationCompleted(uid, freshInstall);
        });
    }
}

// velmora with freshInstall false stops at the guard, velmora with true goes on, and a game's uid
// goes on with either value.
void AgentManagerImpl::OnGameFlag(const std::string& uid, bool freshInstall) {
    // Of the desktop application's, only a failed fresh install is told.
    if (IsDesktopAppOrClientUid(uid) && !freshInstall) return;
    Notify(
        [uid, freshInstall](AgentListener* listener) { listener->OnGameFlag(uid, freshInstall); });
}

void AgentManagerImpl::OnState1002Entered(const std::string& uid) {
    if (IsDesktopAppOrClientUid(uid)) return;
    Notify([uid](AgentListener* listener) { listener->OnState1002Entered(uid); });
}

void AgentManagerImpl::OnState1002Left(const std::string& uid) {
    if (IsDesktopAppOrClientUid(uid)) return;
    Notify([uid](AgentListener* listener) { listener->OnState1002Left(uid); });
}

// The start and the completion are withheld for velmora and client, while OnProgress passes
// backfill progress on for any uid.
void AgentManagerImpl::OnBackfillStarted(const std::string& uid) {
    if (IsDesktopAppOrClientUid(uid)) return;
    Notify([uid](AgentListener* listener) { listener->OnBackfillStarted(uid); });
}

void AgentManagerImpl::OnBackfillCompleted(const std::string& uid) {
    if (IsDesktopAppOrClientUid(uid)) return;
    Notify([uid](AgentListener* listener) { listener->OnBackfillCompleted(uid); });
}

void AgentManagerImpl::OnInstallForm(const std::string& uid, const Scoped<InstallForm>& form) {
    // Only a context can fill a form in; without one the form goes nowhere.
    if (InstallContext* context = FindInstallContext(uid)) context->OnInstallForm(form);
}

// Goes to the uid's install context alone; no listener call exists for a reset, so without a
// context it ends here.
void AgentManagerImpl::OnInstallReset(const std::string& uid) {
    if (InstallContext* context = FindInstallContext(uid)) context->OnInstallReset();
}

void AgentManagerImpl::OnGameEvent(const std::string& uid) {
    Notify([uid](AgentListener* listener) { listener->OnGameEvent(uid); });
}

// The games are recorded before the listeners are notified, and the check comes last so that the
// list is announced ahead of OnInitialGamesReported. The check is needed here because the list may
// be empty, or its games may all have reported before it came.
void AgentManagerImpl::OnGamesList(const std::vector<std::string>& uids) {
    TrackInitialGames(uids);
    Notify([uids](AgentListener* listener) { listener->OnGamesList(uids); });
    CheckInitialGamesReported();
}

// Makes no listener call of its own, but the report that completes the first list leads
// MarkGameReported to raise OnInitialGamesReported.
void AgentManagerImpl::OnGameReported(const std::string& uid) {
    MarkGameReported(uid);
}

}  // namespace Agent
