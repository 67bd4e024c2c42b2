/*
 * Carries the shared behaviour of one piece of agent work, from the POST that creates its resource
 * through the GETs that poll it to the DELETE that removes it. The state picks what comes next: a
 * run starts in BeginRun, the Build methods fill the request, and the reply hooks or the error
 * handlers move the state on. Kinds override the virtual steps. Finishing also sets the policy's
 * interval, so scheduling and state change together.
 */
#include "agent/Operation.h"

#include <utility>

#include "agent/AgentRequest.h"
#include "agent/InstallModel.h"
#include "agent/Policy.h"
#include "json/Lookup.h"

namespace Agent {

// The resource path starts empty, so an operation that begins at poll-once needs SetResourcePath
// before its first GET.
Operation::Operation(std::string uid, bool createdHere, bool keepRunning)
    : state_(createdHere ? kOpStateCreate : kOpStatePollOnce),
      uid_(std::move(uid)),
      keepRunning_(keepRunning) {}

int Operation::OnNotFound() {
    // What was to be deleted is gone already; made again, it would run once more.
    if (State() == kOpStateStopping) {
        FinishWithInterval();
        return kMessageNotify;
    }
    SetState(kOpStateCreate);
    return kMessageReset;
}

bool Operation::ConsumeAgentError(AgentEvents*, const json::Object&, int) {
    return false;
}

// The base leaves both state and resource path alone; ReadResponseUri is there for overrides to
// call.
void Operation::OnCreateResult(int, const json::Object&) {}
void Operation::OnPollOnceResult(int, const json::Object&) {}
void Operation::OnFormResult(int, const json::Object&) {}
void Operation::OnPollResult(int, const json::Object&) {}

void Operation::OnStopResult(int, const json::Object&) {
    FinishWithInterval();
    // Replaces the flags gathered so far, where AddChanges would keep them.
    SetChanges(kChangedResourcePath);
}

bool Operation::OnLaunchError() {
    FinishWithInterval();
    return true;
}

void Operation::BuildCreate(AgentRequest& request) {
    SetRequest(request, "POST", KindPath(), WriteUidBody(uid_));
}

void Operation::BuildPollOnce(AgentRequest& request) {
    BuildPoll(request);
}

void Operation::BuildForm(AgentRequest&) {}

void Operation::BuildPoll(AgentRequest& request) {
    SetRequest(request, "GET", resourcePath_);
}

void Operation::BuildStop(AgentRequest& request) {
    SetRequest(request, "DELETE", resourcePath_);
}

int Operation::Begin() {
    return State() == kOpStateDone ? kMessageDone : kMessageBuild;
}

bool Operation::Pause() {
    // Set before Stop, so the mark stays even when the operation is already done and Stop returns
    // false.
    pausedMark_ = true;
    return Stop();
}

bool Operation::Stop() {
    if (State() == kOpStateDone) return false;
    SetState(kOpStateStopping);
    return true;
}

int Operation::BeginRun() {
    if (State() == kOpStateStopping && resourcePath_.empty()) {
        // Nothing was made at the agent yet, so there is nothing to delete.
        FinishWithInterval();
        return kMessageNotify;
    }
    return Begin();
}

bool Operation::RetryBadRequest() {
    // The counter is compared before it grows: with a limit of 1, calls see 0, 1 and 2, so two
    // pass and the third finishes the operation. With noRetry_ set the counter is not touched.
    if (!noRetry_ && retries_++ <= retryLimit_) return true;
    FinishWithInterval();
    return false;
}

void Operation::Finish() {
    SetState(kOpStateDone);
}

std::string Operation::RequestPath() const {
    return State() == kOpStateCreate ? std::string(KindPath()) : resourcePath_;
}

std::string Operation::PolicyName() const {
    return uid_ + " " + Name();
}

void Operation::Trigger() {
    TriggerPolicy(PolicyName());
}

void Operation::TriggerPolicy(const std::string& name) {
    if (policies_ != nullptr) policies_->TriggerPolicy(name);
}

void Operation::SetInterval(uint32_t ms) {
    if (policies_ != nullptr) policies_->SetPolicyInterval(PolicyName(), ms);
}

void Operation::FinishWithInterval() {
    // Asked for before the state becomes done, so an override of AfterFinishInterval still sees
    // the state the work ended in.
    SetInterval(AfterFinishInterval());
    Finish();
}

void Operation::ReadResponseUri(const json::Object& reply) {
    json::TryGetString(reply, "response_uri", resourcePath_);
}

// The request gets raw pointers into requestPath_ and body_, so both are stored first. The
// pointers hold only until the next SetRequest and while this operation lives.
void Operation::SetRequest(AgentRequest& request, const char* method, std::string path,
                           std::string body) {
    requestPath_ = std::move(path);
    body_ = std::move(body);
    request.method = method;
    request.path = requestPath_.c_str();
    request.body = body_.empty() ? nullptr : body_.data();
    request.bodyLength = static_cast<uint32_t>(body_.size());
}

// The match is exact and case-sensitive; "install" and "update" share one type.
AgentOpType OperationTypeFromName(const std::string& name) {
    static const std::pair<const char*, AgentOpType> kNames[] = {
        {"install", kOpInstallOrUpdate},
        {"update", kOpInstallOrUpdate},
        {"version", kOpVersion},
        {"gamesession", kOpGameSession},
        {"repair", kOpRepair},
        {"uninstall", kOpUninstall},
        {"delinstallres", kOpDeleteInstallResource},
        {"backfill", kOpBackfill},
        {"move", kOpMove},
        {"modify", kOpModify},
        {"createshortcut", kOpCreateShortcut},
    };
    for (const auto& [text, type] : kNames) {
        if (name == text) return type;
    }
    return kOpNone;
}

}  // namespace Agent
