#pragma once
// One piece of work the agent does for a game (an install, a version check, a launch...). The
// agent keeps each as a resource: the client creates it with a request to the kind's path, learns
// the resource's path from the reply and polls it until the work ends, or deletes it. Each
// operation lives in its game's resource and runs through its own policy (OperationMessage).
//
// Only the "Policy Handler Thread" drives an operation. The state is atomic because other
// threads ask whether an install or a launch is still pending.
#include <atomic>
#include <cstdint>
#include <string>

#include "agent/AgentEnums.h"
#include "agent/BaseMessage.h"
#include "base/lock/RefCounted.h"
#include "json/Element.h"

namespace Agent {

class AgentEvents;
class PolicyHandler;
struct AgentRequest;

enum AgentOperationState : int {
    kOpStateCreate = 0,    // the next request creates the resource
    kOpStatePollOnce = 1,  // learnt from the agent, or the form was answered
    kOpStateForm = 2,      // the agent asks for the install form
    kOpStatePolling = 3,   // the agent works on it
    kOpStatePollOnceToo = 4,
    kOpStateDone = 5,
    kOpStateUninstalled = 6,  // uninstall only: the agent had no such game
    kOpStateStopping = 7,     // the next request deletes the resource
};

// What a reply changed, for the operation's Notify.
enum OperationChanges : int {
    kChangedData = 1,
    kChangedProgress = 2,
    kChangedPlayable = 4,
    kChangedFormAccepted = 8,
    kChangedResourcePath = 16,
};

// An interval of -1 ms: the policy runs only when triggered.
inline constexpr uint32_t kOnlyWhenTriggeredMs = UINT32_MAX;

class Operation : public Quillmar::Lock::RefCounted {
public:
    // createdHere starts the operation at create, otherwise at poll-once.
    Operation(std::string uid, bool createdHere, bool keepRunning);

    virtual AgentOpType TypeId() const { return kOpNone; }
    // The type the resource files it under: TypeId, but for the ignored operations.
    virtual AgentOpType FiledType() const { return TypeId(); }
    virtual const char* Name() const = 0;
    virtual const char* KindPath() const = 0;

    // HTTP 404 on the operation's request; the message state to go on with. The base recreates
    // the resource in the same run, but one that was being deleted finishes.
    virtual int OnNotFound();
    // An agent error in a reply; true when the kind has dealt with it and nothing is reported.
    virtual bool ConsumeAgentError(AgentEvents* events, const json::Object& reply, int code);

    // A 2xx reply by the state the request was built in.
    virtual void OnCreateResult(int status, const json::Object& reply);
    virtual void OnPollOnceResult(int status, const json::Object& reply);
    virtual void OnFormResult(int status, const json::Object& reply);
    virtual void OnPollResult(int status, const json::Object& reply);
    virtual void OnStopResult(int status, const json::Object& reply);
    // The agent could not be reached. True asks for Notify.
    virtual bool OnLaunchError();

    // The request by state; each sets method, path and body (pointing into this operation).
    virtual void BuildCreate(AgentRequest& request);
    virtual void BuildPollOnce(AgentRequest& request);
    virtual void BuildForm(AgentRequest& request);
    virtual void BuildPoll(AgentRequest& request);
    virtual void BuildStop(AgentRequest& request);

    // The message state a run starts in.
    virtual int Begin();
    // Begin, but a stop of what was never made at the agent finishes without a request.
    int BeginRun();
    virtual void Notify(AgentEvents* events) = 0;
    // A stop that is remembered as a pause.
    virtual bool Pause();
    // Unless done, the next run deletes the resource; true when that changed the state.
    virtual bool Stop();
    // HTTP 400 or 405: true while retries are left (two in the operation's whole life). Once
    // they are spent, the operation finishes.
    virtual bool RetryBadRequest();
    virtual void Finish();
    // The policy's interval once the operation finished or gave up.
    virtual uint32_t AfterFinishInterval() const { return kOnlyWhenTriggeredMs; }

    // The path of the next request: the kind's path while creating, else the resource's.
    std::string RequestPath() const;

    int State() const { return state_.load(std::memory_order_acquire); }
    void SetState(int state) { state_.store(state, std::memory_order_release); }
    const std::string& Uid() const { return uid_; }
    const std::string& ResourcePath() const { return resourcePath_; }
    void SetResourcePath(std::string path) { resourcePath_ = std::move(path); }
    bool KeepRunning() const { return keepRunning_; }
    bool PausedMark() const { return pausedMark_; }
    void SetPausedMark(bool paused) { pausedMark_ = paused; }
    const std::string& Body() const { return body_; }
    int Changes() const { return changes_; }
    void ClearChanges() { changes_ = 0; }

    // The scheduler of the operation's policy, which outlives the operation's runs.
    void SetPolicies(PolicyHandler* policies) { policies_ = policies; }
    PolicyHandler* Policies() const { return policies_; }
    // The uid, a blank and the kind's name.
    std::string PolicyName() const;
    // Makes the operation's policy due now.
    void Trigger();
    void SetInterval(uint32_t ms);
    // The after-finishing interval, then Finish.
    void FinishWithInterval();

protected:
    // "response_uri", when it is a string, becomes the resource path.
    void ReadResponseUri(const json::Object& reply);
    // Fills the request; an empty body sends none.
    void SetRequest(AgentRequest& request, const char* method, std::string path,
                    std::string body = {});
    void AddChanges(int changes) { changes_ |= changes; }
    void SetChanges(int changes) { changes_ = changes; }
    // Triggers the named policy of the same scheduler.
    void TriggerPolicy(const std::string& name);

    int retries_ = 0;  // 400/405 retries made, never reset
    int retryLimit_ = 1;
    bool noRetry_ = false;

private:
    std::string resourcePath_;
    std::atomic<int> state_;
    const std::string uid_;
    std::string body_;
    std::string requestPath_;
    int changes_ = 0;
    const bool keepRunning_;
    bool pausedMark_ = false;
    PolicyHandler* policies_ = nullptr;
};

// The type of an operation name in a game document's "operations"; 0 for names of no kind.
AgentOpType OperationTypeFromName(const std::string& name);

}  // namespace Agent
