// The install-or-update operation and the agent's own update.
#include <utility>

#include "agent/AgentEvents.h"
#include "agent/AgentRequest.h"
#include "agent/Operations.h"
#include "json/Lookup.h"

namespace Agent {
namespace {

// Drives one install or update as a state machine: create, an optional form, polling, then done or
// stopping. Begin() picks what a run does from the state, a Build method fills the request, an
// On...Result method turns the reply into state and change bits, and Notify() turns those into
// listener events. The progress record steers both ends: its state number decides when the run is
// over, and Finish() swaps in a reset record for the next run. The agent's own update reuses all
// of this with a fixed uid and path.
constexpr uint32_t kInstallPollMs = 500;

// Begin() and Notify() share this test, so both agree on when a run has ended.
bool IsFinishedProgress(int state) {
    return state == 1004 || state == 1200;
}

}  // namespace

// freshInstall_ is a snapshot: true when the agent does not know the game at this moment. Finish()
// and StartInstall() take it again.
InstallOperation::InstallOperation(std::string uid, Scoped<GameData> data, bool createdHere)
    : Operation(std::move(uid), createdHere, false),
      data_(std::move(data)),
      form_(new InstallForm),
      progress_(new InstallProgressInfo),
      freshInstall_(!AgentKnowsGame()) {}

// The flag goes out before Finish(), which recomputes freshInstall_. statusReported_ is set by
// hand because the ended status is sent from here and not through Notify(). The progress event
// then carries the reset record.
bool InstallOperation::ConsumeAgentError(AgentEvents* events, const json::Object&, int) {
    events->OnGameFlag(Uid(), freshInstall_);
    Finish();
    statusReported_ = kOperationEnded;
    events->OnOperationStatus(Uid(), kOpInstallOrUpdate, kOperationEnded);
    events->OnProgress(Uid(), progress_, false);
    return false;
}

// Starts a new form from the fields of the current one, reads the reply into it and only then
// replaces form_, so a listener still holding the old form does not see it change. A reply without
// a "form" object leaves form_ as it was.
void InstallOperation::ReadForm(const json::Object& reply) {
    const auto found = reply.Find("form");
    if (found == reply.End() || !found->element.Is<json::Object>()) return;
    Scoped<InstallForm> form(new InstallForm);
    static_cast<InstallFormFields&>(*form) = *form_;
    ReadInstallForm(found->element.ConstCast<json::Object>(), *form);
    form_ = form;
}

void InstallOperation::ReadProgress(const json::Object& reply) {
    if (ReadInstallProgressCopy(reply, progress_)) AddChanges(kChangedProgress);
}

void InstallOperation::TriggerGameData() {
    TriggerPolicy(data_->PolicyName().Text());
}

void InstallOperation::OnCreateResult(int status, const json::Object& reply) {
    if (status == 200) {
        // The state stays at create for this run; Begin() makes the move to polling at the start
        // of the next one.
        pendingPoll_ = kOpStatePolling;
        SetInterval(kInstallPollMs);
    } else if (status == 201) {
        SetState(kOpStateForm);
        ReadForm(reply);
    }
    ReadResponseUri(reply);
    SetChanges(kChangedResourcePath);
}

void InstallOperation::OnPollOnceResult(int status, const json::Object& reply) {
    if (status == 201) {
        SetState(kOpStateForm);
        ReadForm(reply);
    } else if (status == 200) {
        SetState(kOpStatePolling);
        SetInterval(kInstallPollMs);
        // Unlike a create reply, this one already counts as a poll result, so the state is
        // switched first and Notify() can report its progress in the same run.
        OnPollResult(status, reply);
    }
    AddChanges(kChangedResourcePath);
}

void InstallOperation::OnFormResult(int status, const json::Object& reply) {
    if (status == 200) {
        AddChanges(kChangedFormAccepted);
        pendingPoll_ = kOpStatePolling;
        SetInterval(kInstallPollMs);
    } else {
        ReadForm(reply);
        // A refused form is not sent again on a timer. It waits for a trigger, such as
        // StartInstall() in the form state.
        SetInterval(kOnlyWhenTriggeredMs);
    }
    AddChanges(kChangedResourcePath);
}

void InstallOperation::OnPollResult(int, const json::Object& reply) {
    ReadProgress(reply);
    bool playable = false;
    // Compared before EditServer() applies the same reply, while the snapshot still holds the
    // earlier value.
    if (json::TryGetBool(reply, "playable", playable) &&
        playable != data_->ServerSnapshot().playable) {
        AddChanges(kChangedPlayable);
    }
    if (data_->EditServer(
            [&reply](ServerData& server) { return UpdateServerData(reply, server); })) {
        AddChanges(kChangedData);
    }
}

void InstallOperation::OnStopResult(int, const json::Object&) {
    // Both figures are read before finishing and written back afterwards, so a run stopped at 0.4
    // still shows 0.4 even though finishing resets the record.
    const double progress = progress_->progress;
    const double playableProgress = progress_->playableProgress;
    FinishWithInterval();
    progress_->progress = progress;
    progress_->playableProgress = playableProgress;
    SetChanges(kChangedData);
}

void InstallOperation::BuildCreate(AgentRequest& request) {
    // A game the agent knows needs only its uid; an unknown one needs the full instructions from
    // SetInstructions().
    SetRequest(request, "POST", KindPath(),
               AgentKnowsGame() ? WriteUidBody(Uid())
                                : WriteInstallInstructionsBody(Uid(), patchUrl_, product_,
                                                               installType_, datasetEntry_));
}

void InstallOperation::BuildForm(AgentRequest& request) {
    SetRequest(request, "POST", ResourcePath(), WriteInstallForm(data_->RequestSnapshot()));
}

int InstallOperation::Begin() {
    // Carries out the move noted by an accepted create or form. The comparison relies on the
    // create and form states ordering below polling.
    if (pendingPoll_ == kOpStatePolling && State() < kOpStatePolling) {
        SetState(kOpStatePolling);
        pendingPoll_ = 0;
    }
    switch (State()) {
        case kOpStateCreate:
            // Nothing to create: the status handler reports the reset.
            return !AgentKnowsGame() && patchUrl_.empty() ? kMessageNotify : kMessageBuild;
        case kOpStatePolling:
            // The end was already read, so no further poll is built; Notify() reports the
            // completion.
            if (IsFinishedProgress(progress_->state)) {
                SetState(kOpStateDone);
                TriggerGameData();
                return kMessageNotify;
            }
            return kMessageBuild;
        case kOpStateDone:
            Finish();
            return kMessageDone;
        default:
            return kMessageBuild;
    }
}

void InstallOperation::Notify(AgentEvents* events) {
    const int changes = Changes();
    const std::string& uid = Uid();
    const bool known = AgentKnowsGame();
    if (State() == kOpStateCreate && patchUrl_.empty()) events->OnInstallReset(uid);
    // An accepted answer leaves the state at the form until the next run polls; the form is
    // not asked again then.
    if (State() == kOpStateForm && !(changes & kChangedFormAccepted)) {
        events->OnInstallForm(uid, form_);
    }
    if (State() == kOpStatePolling) {
        if (changes & kChangedProgress) events->OnProgress(uid, progress_, false);
        if (changes & kChangedData) events->OnGameData(uid, data_);
        if (changes & kChangedPlayable) events->OnPlayableChanged(uid);
        const bool in1002 = progress_->state == 1002 && !freshInstall_;
        // Only a change is reported: states 1002, 1002, 1003 in an update give one Entered and one
        // Left. A fresh install gives neither.
        if (in1002 != in1002_) {
            in1002_ = in1002;
            if (in1002) {
                events->OnState1002Entered(uid);
            } else {
                events->OnState1002Left(uid);
            }
        }
        if (progress_->state == 1003 && !known) TriggerGameData();
        // A change from error 5 to 7 clears 5 and then reports 7; from 7 to 0 only clears 7; from
        // 0 to 7 only reports 7.
        if (progress_->error != progress_->previousError) {
            if (progress_->previousError != 0) {
                events->OnAgentErrorCleared(uid, progress_->previousError);
            }
            if (progress_->error != 0) {
                AgentErrorData error;
                error.target = uid;
                error.code = progress_->error;
                error.details = progress_->details;
                error.message = TrimAsciiWhiteSpace(progress_->errorMessage);
                error.flag = known;
                events->OnAgentError(error);
            }
        }
    }
    if (changes & kChangedFormAccepted) events->OnInstallFormAccepted(uid);
    if (State() > kOpStateForm) {
        OperationStatus status = kOperationActive;
        if (IsFinishedProgress(progress_->state)) {
            // Set before ending is computed, so the same pass also sends the ended status and
            // finishes.
            SetState(kOpStateDone);
            events->OnOperationCompleted(uid, data_->ServerSnapshot().currentVersion,
                                         freshInstall_);
            TriggerGameData();
        }
        const bool ending = State() == kOpStateDone || State() == kOpStateStopping;
        if (ending) status = PausedMark() ? kOperationEndedPaused : kOperationEnded;
        // Each poll comes through here, so a status goes out only when it differs from the last
        // one sent.
        if (status != statusReported_) {
            statusReported_ = status;
            events->OnOperationStatus(uid, kOpInstallOrUpdate, status);
        }
        const int reached = progress_->state;
        if (!reachedReported_ && status == kOperationActive &&
            (reached == 1001 || reached == 1002 || reached == 1003 || reached == 1005)) {
            reachedReported_ = true;
            events->OnProgressStateReached(uid, freshInstall_);
        }
        // Must stay last: Finish() resets the progress record and freshInstall_, which the events
        // above read.
        if (ending) Finish();
    }
}

void InstallOperation::Finish() {
    SetInterval(AfterFinishInterval());
    Operation::Finish();
    // Listeners may hold the old record.
    Scoped<InstallProgressInfo> progress(
        new InstallProgressInfo(static_cast<const ProgressFields&>(*progress_)));
    // State 1000 is not a finished state, so the next run does not end at once on the old result.
    // Copied fields that are not reset here carry over.
    progress->state = 1000;
    progress->progress = 0;
    progress->playableProgress = 0;
    progress->timePlayable = 0;
    progress->timeComplete = 0;
    progress->downloadRate = 0;
    progress->downloadRemaining = 0;
    progress->updateApplied = false;
    progress->criticalUpdate = false;
    progress_ = progress;
    in1002_ = false;
    // After a successful install the agent may know the game, which makes the next run an update.
    freshInstall_ = !AgentKnowsGame();
}

void InstallOperation::StartInstall() {
    SetPausedMark(false);
    switch (State()) {
        case kOpStateDone:
            // The end of the last run may have come before the agent's news that it knows the
            // game now.
            freshInstall_ = !AgentKnowsGame();
            if (!AgentKnowsGame()) {
                data_->SetRequest(Scoped<LocalRequestInfo>(new LocalRequestInfo));
                form_ = new InstallForm;
                progress_ = new InstallProgressInfo;
                // With no patch URL and an unknown game, Begin() sends no create request and
                // Notify() reports the reset. SetInstructions() has to supply a URL before a
                // create is built.
                patchUrl_.clear();
                freshInstall_ = true;
                in1002_ = false;
            }
            SetState(kOpStateCreate);
            Trigger();
            break;
        case kOpStateStopping:
            // The run that was being stopped is taken up again by polling, without a new create
            // request.
            SetState(kOpStatePolling);
            Trigger();
            break;
        case kOpStateForm:
            Trigger();
            break;
        default:
            break;
    }
}

void InstallOperation::SetInstructions(const std::string& patchUrl, const std::string& product,
                                       const std::string& datasetEntry, const std::string& spare,
                                       InstallType type) {
    // An empty URL keeps the earlier URL and product and triggers nothing, while the remaining
    // values are replaced either way.
    if (!patchUrl.empty()) {
        patchUrl_ = patchUrl;
        product_ = product;
        Trigger();
    }
    datasetEntry_ = datasetEntry;
    spare_ = spare;
    installType_ = type;
}

AgentUpdateOperation::AgentUpdateOperation()
    : InstallOperation(kAgentUpdateUid, Scoped<GameData>(new GameData(kAgentUpdateUid)), false) {
    // The path is fixed up front instead of being learned from a create reply.
    SetResourcePath("/agent");
}

}  // namespace Agent
