/*
 * Carries an operation's requests and replies by handing each step to the operation, chosen by the
 * state it is in at that moment. BuildRequest and OnResult switch over the same states, so a state
 * added to one needs its counterpart in the other. An agent error goes through OnAgentError, where
 * the operation may take it; otherwise it is reported and the operation finishes.
 */
#include "agent/OperationMessage.h"

#include "agent/AgentErrorData.h"
#include "agent/AgentErrors.h"
#include "agent/AgentEvents.h"
#include "agent/InstallModel.h"
#include "json/Lookup.h"

namespace Agent {

// The pointer leads into path_, so it holds only until the next call or the end of the message.
const char* OperationMessage::Path() const {
    path_ = operation_->RequestPath();
    return path_.c_str();
}

void OperationMessage::BuildRequest(AgentRequest& request) {
    switch (operation_->State()) {
        case kOpStateCreate:
            operation_->BuildCreate(request);
            break;
        case kOpStatePollOnce:
        case kOpStatePollOnceToo:
            operation_->BuildPollOnce(request);
            break;
        case kOpStateForm:
            operation_->BuildForm(request);
            break;
        case kOpStatePolling:
            operation_->BuildPoll(request);
            break;
        case kOpStateStopping:
            operation_->BuildStop(request);
            break;
        default:
            break;
    }
}

void OperationMessage::OnResult(int status, const json::Object& reply) {
    // Cleared before the handler runs, so that the test at the end sees only what this reply
    // changed.
    operation_->ClearChanges();
    switch (operation_->State()) {
        case kOpStateCreate:
            operation_->OnCreateResult(status, reply);
            break;
        case kOpStatePollOnce:
        case kOpStatePollOnceToo:
            operation_->OnPollOnceResult(status, reply);
            break;
        case kOpStateForm:
            operation_->OnFormResult(status, reply);
            break;
        case kOpStatePolling:
            operation_->OnPollResult(status, reply);
            break;
        case kOpStateStopping:
            operation_->OnStopResult(status, reply);
            break;
        default:
            break;
    }
    SetState(operation_->Changes() != 0 ? kMessageNotify : kMessageDone);
}

void OperationMessage::OnAgentError(AgentEvents* events, const json::Object& reply) {
    AgentErrorData error;
    if (!json::TryGetInt(reply, "error", error.code)) return;
    // The version and backfill operations call Finish in here and can still return false, so
    // Finish may run twice for one error.
    if (operation_->ConsumeAgentError(events, reply, error.code)) return;
    error.target = operation_->Uid();
    ReadStringMembers(reply, "error_details", error.details);
    std::string message;
    if (error.code == 2600 && json::TryGetString(reply, "error_message", message)) {
        error.details["error_message"] = TrimAsciiWhiteSpace(message);
    }
    if (events != nullptr) events->OnAgentError(error);
    operation_->Finish();
}

bool OperationMessage::OnLaunchError() {
    SetState(kMessageDone);
    return operation_->OnLaunchError();
}

}  // namespace Agent
