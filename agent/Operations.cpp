// Every kind of operation but the install (InstallOperation.cpp).
#include "agent/Operations.h"

#include <utility>

#include "agent/AgentEvents.h"
#include "agent/AgentRequest.h"
#include "agent/Policy.h"
#include "applog/EntryStream.h"
#include "json/Lookup.h"
#include "json/Reader.h"

namespace Agent {
namespace {

// Intervals set on entering kOpStatePolling. Sessions at 5000 are polled 25 times less often than
// a version check at 200.
constexpr uint32_t kVersionPollMs = 200;
constexpr uint32_t kSessionPollMs = 5000;
constexpr uint32_t kUninstallPollMs = 1000;
constexpr uint32_t kBackfillPollMs = 500;
constexpr uint32_t kRegisterPollMs = 500;

// Asks only whether the member is there, whatever its type or value. The uninstall and register
// handlers choose between polling and ending by it.
bool HasMember(const json::Object& reply, const char* name) {
    return reply.Find(name) != reply.End();
}

}  // namespace

IgnoredOperation::IgnoredOperation(std::string uid, AgentOpType type)
    : Operation(std::move(uid), false, true), type_(type) {
    SetState(kOpStateDone);
}

// ---- version ---------------------------------------------------------------------------------

VersionOperation::VersionOperation(std::string uid, Scoped<GameData> data, bool createdHere)
    : Operation(std::move(uid), createdHere, true), data_(std::move(data)) {}

// Ends the check whatever the code. Returning false leaves the report to
// OperationMessage::OnAgentError.
bool VersionOperation::ConsumeAgentError(AgentEvents*, const json::Object&, int code) {
    Finish();
    // The agent has no version to give for this game: no error worth telling.
    if (code == 2426) return true;
    SetInterval(AfterFinishInterval());
    return false;
}

void VersionOperation::OnCreateResult(int status, const json::Object& reply) {
    // Any other status leaves the operation in its create state, so a later run asks again.
    if (status != 200) return;
    SetState(kOpStatePolling);
    SetInterval(kVersionPollMs);
    ReadResponseUri(reply);
}

void VersionOperation::OnPollResult(int, const json::Object& reply) {
    int state = 0;
    // Only state 1004 carries the result; a reply with another state, or none, is dropped and
    // polling goes on.
    if (!json::TryGetInt(reply, "state", state) || state != 1004) return;
    // Taken before EditServer merges the reply, since afterwards there would be no old values to
    // compare. Each local starts as the held value, so a member the reply leaves out counts as
    // unchanged. With playable held as true, a reply of false adds kChangedPlayable and triggers
    // the game's policy.
    const ServerFields held = data_->ServerSnapshot();
    bool playable = held.playable;
    const bool saysPlayable = json::TryGetBool(reply, "playable", playable);
    // Added for every result that says not playable, even when the held record already said so.
    if (saysPlayable && !playable) AddChanges(kChangedPlayable);
    bool needsRebase = held.needsRebase;
    json::TryGetBool(reply, "needs_rebase", needsRebase);
    std::string localVersion = held.localVersion;
    json::TryGetString(reply, "local_version", localVersion);
    if (playable != held.playable || needsRebase != held.needsRebase ||
        localVersion != held.localVersion) {
        TriggerPolicy(data_->PolicyName().Text());
    }
    if (data_->EditServer(
            [&reply](ServerData& server) { return UpdateServerData(reply, server); })) {
        AddChanges(kChangedData);
    }
    Finish();
    SetInterval(AfterFinishInterval());
}

// Without a known game and update method the run ends with no request. A finished check goes back
// to create, so a later run makes a new check instead of polling the old one.
int VersionOperation::Begin() {
    const ServerFields server = data_->ServerSnapshot();
    if (!server.known || server.updateMethod == kUpdateMethodUnknown) return kMessageDone;
    if (State() == kOpStateDone) SetState(kOpStateCreate);
    return kMessageBuild;
}

void VersionOperation::Notify(AgentEvents* events) {
    if (Changes() & kChangedData) events->OnGameData(Uid(), data_);
    if (Changes() & kChangedPlayable) {
        // Read at this point, the version is the one held after OnPollResult merged the reply.
        events->OnGameText(Uid(), data_->ServerSnapshot().currentVersion);
    }
}

void VersionOperation::StartCheck() {
    // A new operation's policy is due anyway.
    if (State() == kOpStateCreate) return;
    // A check that is already polling keeps its state and is only made due sooner.
    if (State() == kOpStateDone) SetState(kOpStateCreate);
    Trigger();
}

// ---- launches --------------------------------------------------------------------------------

ExecuteOperation::ExecuteOperation(std::string uid, bool createdHere)
    : Operation(std::move(uid), createdHere, true) {}

// No resource means no sessions. Notify then reads kOpStateDone and reports kOperationEnded;
// launches waiting in pending_ are kept.
int ExecuteOperation::OnNotFound() {
    sessions_.clear();
    SetState(kOpStateDone);
    SetInterval(AfterFinishInterval());
    return kMessageNotify;
}

// Launches go out one per request, from the front of pending_. With two queued, the first 200
// removes one, finds the other and returns to kOpStateCreate, due again; the second 200 empties
// the queue and leaves the operation polling. Any other status keeps the launch at the front for
// another try.
void ExecuteOperation::OnCreateResult(int status, const json::Object& reply) {
    if (status == 200) {
        if (!pending_.empty()) pending_.pop_front();
        SetState(kOpStatePolling);
        SetInterval(kSessionPollMs);
        if (!pending_.empty()) {
            SetState(kOpStateCreate);
            Trigger();
        }
    }
    ReadResponseUri(reply);
    SetChanges(kChangedResourcePath);
}

// Sessions found here move the operation to polling. An empty list keeps the state and adds no
// change, so listeners are not notified.
void ExecuteOperation::OnPollOnceResult(int status, const json::Object& reply) {
    if (status != 200) return;
    sessions_ = ReadGameSessions(reply);
    if (!sessions_.empty()) {
        SetState(kOpStatePolling);
        SetInterval(kSessionPollMs);
        AddChanges(kChangedData);
    }
}

// A reply that still lists a session adds no change here, so listeners are not told of every poll,
// only of the end.
void ExecuteOperation::OnPollResult(int, const json::Object& reply) {
    sessions_ = ReadGameSessions(reply);
    if (sessions_.empty()) {
        // The game ended: only a new launch polls again.
        FinishWithInterval();
        AddChanges(kChangedResourcePath);
    }
}

// The front launch is read but not removed, because only a 200 in OnCreateResult may drop it. The
// arguments member is left out when there are none.
void ExecuteOperation::BuildCreate(AgentRequest& request) {
    json::Object body;
    body["uid"] = Uid();
    if (!pending_.empty() && !pending_.front()->launchArguments.empty()) {
        json::Array arguments;
        for (const std::string& argument : pending_.front()->launchArguments) {
            arguments.PushBack(argument);
        }
        body["launch_arguments"] = std::move(arguments);
    }
    SetRequest(request, "POST", KindPath(), WriteJson(body));
}

void ExecuteOperation::Notify(AgentEvents* events) {
    events->OnOperationStatus(Uid(), kOpGameSession,
                              State() == kOpStateDone ? kOperationEnded : kOperationActive);
}

// Goes to create even while running sessions are being polled; OnCreateResult returns to polling
// once the queue is empty.
void ExecuteOperation::QueueLaunch(Scoped<GameSession> session) {
    pending_.push_back(std::move(session));
    SetState(kOpStateCreate);
    Trigger();
}

// ---- uninstall -------------------------------------------------------------------------------

UninstallOperation::UninstallOperation(std::string uid, Scoped<GameData> data, bool createdHere)
    : Operation(uid, createdHere, true), data_(std::move(data)), gamePath_("/game/" + uid) {}

// Puts new records in place of the old ones. Notify's test for an unknown game reads the record
// set here, so this must run before it.
void UninstallOperation::ForgetGame() {
    data_->SetServer(Scoped<ServerData>(new ServerData));
    data_->SetRequest(Scoped<LocalRequestInfo>(new LocalRequestInfo));
}

// Ends in kOpStateUninstalled, not kOpStateDone: Notify then reports an error instead of the game
// event, and Begin lets no further run through.
int UninstallOperation::OnNotFound() {
    SetState(kOpStateUninstalled);
    ForgetGame();
    SetInterval(AfterFinishInterval());
    return kMessageNotify;
}

// A response_uri counts before the status: the removal is still going on and must be polled.
// Without one, 200 means it is over, and any other status leaves the state for another try.
void UninstallOperation::OnCreateResult(int status, const json::Object& reply) {
    if (HasMember(reply, "response_uri")) {
        ReadResponseUri(reply);
        SetState(kOpStatePolling);
        SetInterval(kUninstallPollMs);
    } else if (status == 200) {
        SetState(kOpStateDone);
    }
    SetChanges(kChangedData);
}

// A missing or false "uninstall_complete" keeps the operation polling. The change is set either
// way, so every poll reply leads to Notify.
void UninstallOperation::OnPollResult(int, const json::Object& reply) {
    bool complete = false;
    if (json::TryGetBool(reply, "uninstall_complete", complete) && complete) {
        SetState(kOpStateDone);
        ForgetGame();
        SetInterval(AfterFinishInterval());
    }
    SetChanges(kChangedProgress);
}

// The request goes to the one game, not to KindPath: a uid of "abc" gives "/game/abc".
void UninstallOperation::BuildCreate(AgentRequest& request) {
    SetRequest(request, "DELETE", gamePath_);
}

int UninstallOperation::Begin() {
    if (State() == kOpStateUninstalled) return kMessageDone;
    return Operation::Begin();
}

// Replies that leave the operation polling tell listeners nothing. Code 2421 is supplied here and
// is not read from a reply.
void UninstallOperation::Notify(AgentEvents* events) {
    if (State() == kOpStateDone && !data_->ServerSnapshot().known) events->OnGameEvent(Uid());
    if (State() == kOpStateUninstalled) {
        AgentErrorData error;
        error.target = Uid();
        error.code = 2421;
        events->OnAgentError(error);
    }
}

// ---- removal of the install resource ---------------------------------------------------------

DeleteInstallResourceOperation::DeleteInstallResourceOperation(std::string uid, bool createdHere)
    : Operation(uid, createdHere, true), installPath_("/install/" + uid) {}

// The removal is sent as the create step, so it needs no state of its own.
void DeleteInstallResourceOperation::BuildCreate(AgentRequest& request) {
    SetRequest(request, "DELETE", installPath_);
}

// ---- background download ---------------------------------------------------------------------

BackfillOperation::BackfillOperation(std::string uid, Scoped<GameData> data, bool createdHere)
    : Operation(std::move(uid), createdHere, true),
      data_(std::move(data)),
      progress_(new InstallProgressInfo) {}

// Recording the status along with the direct call keeps a later Notify from sending the same end
// again. Returning false still has the caller report the error.
bool BackfillOperation::ConsumeAgentError(AgentEvents* events, const json::Object&, int) {
    Finish();
    statusReported_ = kOperationEnded;
    events->OnOperationStatus(Uid(), kOpBackfill, kOperationEnded);
    return false;
}

int BackfillOperation::OnNotFound() {
    // Without this the new request would resume the missing resource again, and again.
    if (State() == kOpStateCreate) progress_ = new InstallProgressInfo;
    return Operation::OnNotFound();
}

// 200 starts the polling, 400 ends the download, and any other status leaves the state for another
// try. The change is set in each case, so Notify follows even a refused request.
void BackfillOperation::OnCreateResult(int status, const json::Object& reply) {
    if (status == 200) {
        SetState(kOpStatePolling);
        SetInterval(kBackfillPollMs);
    } else if (status == 400) {
        Finish();
    }
    ReadResponseUri(reply);
    SetChanges(kChangedResourcePath);
}

void BackfillOperation::OnPollResult(int, const json::Object& reply) {
    int state = 0;
    // A reply with state 1200 ends the download but is still read for progress and game data
    // below.
    if (json::TryGetInt(reply, "state", state) && state == 1200) {
        FinishWithInterval();
        Stop();
    }
    if (ReadInstallProgressCopy(reply, progress_)) AddChanges(kChangedProgress);
    if (data_->EditServer(
            [&reply](ServerData& server) { return UpdateServerData(reply, server); })) {
        AddChanges(kChangedData);
    }
    // Tested on the progress as merged, not on the reply alone. 1009 also triggers the game's
    // policy, while 1100 only finishes.
    if (progress_->state == 1009) {
        TriggerPolicy(data_->PolicyName().Text());
        FinishWithInterval();
    }
    if (progress_->state == 1100) FinishWithInterval();
}

void BackfillOperation::BuildCreate(AgentRequest& request) {
    // Any non-zero error resumes, a negative one too, though Notify reports only positive ones.
    if (progress_->error != 0) {
        SetRequest(request, "POST", ResourcePath(), WriteResumeBody());
    } else {
        SetRequest(request, "POST", KindPath(), WriteBackfillBody(Uid(), backgroundDownload_));
    }
}

// Unlike a version check, this needs only a known game and does not ask for its update method.
int BackfillOperation::Begin() {
    if (!data_->ServerSnapshot().known) return kMessageDone;
    if (State() == kOpStateDone) SetState(kOpStateCreate);
    return kMessageBuild;
}

// The status is sent only when it differs from the last one sent. It starts as kOperationEnded, so
// the first notification while polling sends kOperationActive and the start; later ones repeat
// neither until the status changes.
void BackfillOperation::Notify(AgentEvents* events) {
    const bool ending = State() == kOpStateDone || State() == kOpStateStopping;
    const OperationStatus status = !ending        ? kOperationActive
                                   : PausedMark() ? kOperationEndedPaused
                                                  : kOperationEnded;
    if (status != statusReported_) {
        statusReported_ = status;
        events->OnOperationStatus(Uid(), kOpBackfill, status);
        if (status == kOperationActive) events->OnBackfillStarted(Uid());
        if (State() == kOpStateDone) events->OnBackfillCompleted(Uid());
    }
    // Relies on the order of the state constants, so a state inserted among them changes when
    // progress and data are sent.
    if (State() >= kOpStatePolling) {
        if (Changes() & kChangedProgress) events->OnProgress(Uid(), progress_, true);
        if (Changes() & kChangedData) events->OnGameData(Uid(), data_);
    }
    // Nothing remembers that this error was sent, so it is repeated at each Notify while both
    // conditions hold.
    if (progress_->error > 0 && progress_->paused) {
        AgentErrorData error;
        error.target = Uid();
        error.code = progress_->error;
        events->OnAgentError(error);
    }
}

// The choice is stored before the early return, so a create still waiting goes out with the latest
// one. A download already polling is only made due; the new choice waits for the next create.
void BackfillOperation::StartBackfill(bool backgroundDownload) {
    backgroundDownload_ = backgroundDownload;
    SetPausedMark(false);
    if (State() == kOpStateCreate) return;
    if (State() == kOpStateDone) SetState(kOpStateCreate);
    Trigger();
}

// ---- registration ----------------------------------------------------------------------------

RegisterOperation::RegisterOperation(std::string uid, Scoped<GameData> data, bool createdHere)
    : Operation(std::move(uid), createdHere, false), data_(std::move(data)) {}

// Returning true stops the caller before it reports the error, so listeners hear only that the
// registration ended.
bool RegisterOperation::ConsumeAgentError(AgentEvents* events, const json::Object&, int) {
    Finish();
    events->OnOperationStatus(Uid(), kOpRegister, kOperationEnded);
    return true;
}

// Shared by a create answered at once and by a poll that ends with 1009. The edit's lambda returns
// the false it has just assigned. Both the games list and the game's own policy are triggered.
void RegisterOperation::TakeResult(const json::Object& reply) {
    SetState(kOpStateDone);
    json::TryGetString(reply, "result_uri", resultUri_);
    // Whatever the result says, the game's record is read again before anyone trusts it.
    data_->EditServer([](ServerData& server) { return server.changed = false; });
    TriggerPolicy(kGamesListPolicyName);
    TriggerPolicy(data_->PolicyName().Text());
}

// With a response_uri the agent is still working and is polled; without one the reply itself is
// the result. The status plays no part.
void RegisterOperation::OnCreateResult(int, const json::Object& reply) {
    if (HasMember(reply, "response_uri")) {
        ReadResponseUri(reply);
        SetState(kOpStatePolling);
        SetInterval(kRegisterPollMs);
    } else {
        TakeResult(reply);
    }
    SetChanges(kChangedProgress);
}

void RegisterOperation::OnPollOnceResult(int status, const json::Object& reply) {
    OnPollResult(status, reply);
}

// 1008 keeps the state and is remembered for Notify, which then reports the code and an active
// registration. 1009 takes the result and ends it. Any other value sets no change, so no
// notification follows.
void RegisterOperation::OnPollResult(int, const json::Object& reply) {
    int status = 0;
    if (!json::TryGetInt(reply, "status", status)) return;
    if (status == 1008) {
        registrationStatus_ = 1008;
        SetChanges(kChangedResourcePath);
    } else if (status == 1009) {
        TakeResult(reply);
        SetInterval(AfterFinishInterval());
        SetChanges(kChangedProgress);
    }
}

// At most one of the two sources is filled, since TakeInstructions clears both first. The uid is
// written last and so replaces a "uid" the instructions already hold.
void RegisterOperation::BuildCreate(AgentRequest& request) {
    json::Object body;
    if (!instructionsUrl_.empty()) {
        body["instructions_url"] = instructionsUrl_;
    } else {
        // Checked when taken: an object.
        json::Reader::Read(body, instructions_);
    }
    if (addUid_) body["uid"] = Uid();
    SetRequest(request, "POST", KindPath(), WriteJson(body));
}

// The flag is cleared so that it ends one run only. Returning kMessageNotify passes over the
// request, so the bad text is never parsed in BuildCreate.
int RegisterOperation::Begin() {
    if (badInstructions_) {
        // The registration ends at once; its status handler says so.
        badInstructions_ = false;
        FinishWithInterval();
        return kMessageNotify;
    }
    return Operation::Begin();
}

void RegisterOperation::Notify(AgentEvents* events) {
    // Done is tested first because registrationStatus_ can still hold 1008 after the end; only
    // TakeInstructions resets it.
    if (State() == kOpStateDone) {
        events->OnOperationStatus(Uid(), kOpRegister, kOperationEnded);
    } else if (registrationStatus_ == 1008) {
        events->OnStatusCode(Uid(), 1008);
        events->OnOperationStatus(Uid(), kOpRegister, kOperationActive);
    }
}

// Drops what an earlier registration left before storing the new one. Text is parsed here as a
// trial and the result thrown away; a failure is not returned to the caller but kept in
// badInstructions_. A URL is stored without this check.
void RegisterOperation::TakeInstructions(InstructionsDataType type, const std::string& instructions,
                                         bool addUid) {
    instructionsUrl_.clear();
    instructions_.clear();
    if (type == kInstructionsUrl) {
        instructionsUrl_ = instructions;
    } else {
        instructions_ = instructions;
    }
    addUid_ = addUid;
    registrationStatus_ = 0;
    badInstructions_ = false;
    if (type != kInstructionsUrl) {
        try {
            json::Object check;
            json::Reader::Read(check, instructions_);
        } catch (const json::Exception& error) {
            VEMO_LOG(vemo::log::kBSAgentManagerSource, vemo::log::kError)
                << "Registration of " << Uid() << " ends: its instructions are no JSON object ("
                << error.what() << ")";
            badInstructions_ = true;
        }
    }
    // Set even after a failed check, so that a run comes in which Begin sees the flag and ends the
    // registration.
    SetState(kOpStateCreate);
    Trigger();
}

// ---- shortcut --------------------------------------------------------------------------------

CreateShortcutOperation::CreateShortcutOperation(std::string uid, bool createdHere)
    : Operation(std::move(uid), createdHere, true) {}

// The title is read when the request is built, so SetTitle has to come before the run.
void CreateShortcutOperation::BuildCreate(AgentRequest& request) {
    SetRequest(request, "POST", KindPath(), WriteCreateShortcutBody(Uid(), title_));
}

int CreateShortcutOperation::Begin() {
    // Without this a repeated run would send an empty request, as OperationMessage::BuildRequest
    // has no case for kOpStateDone.
    if (State() == kOpStateDone) SetState(kOpStateCreate);
    return kMessageBuild;
}

}  // namespace Agent
