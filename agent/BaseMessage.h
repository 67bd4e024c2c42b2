#pragma once
#include <string>
#include <vector>

#include "base/lock/RefCounted.h"
#include "json/Element.h"

namespace Agent {

class AgentEvents;
struct AgentRequest;

// Where a message is in its run (MessageRunner.h walks it).
enum AgentMessageState : int {
    kMessageReset = 0,
    kMessageBuild = 1,
    kMessageSend = 2,
    kMessageParse = 3,
    kMessageCheck = 4,
    kMessageNotify = 5,
    kMessageDone = 6,
    kMessageFailed = 7,
};

// What a message asks to be told once its reply is in.
enum MessageNotifyKind : int {
    kNotifyNothing = 0,
    kNotifyGamesList = 1,  // the runner reports GamesList() as the agent's list of games
    kNotifyMessage = 2,    // the runner calls Notify
};

// One conversation with the agent: it knows its path, builds its request and interprets the
// reply. A message is run again and again; Begin makes every run start from a fresh request.
// Only the thread that runs messages touches one.
class BaseMessage : public Quillmar::Lock::RefCounted {
public:
    ~BaseMessage() override = default;

    virtual const char* Path() const { return "/"; }
    // GET Path() without a body. Pointers put into the request must stay valid until the
    // message is built again.
    virtual void BuildRequest(AgentRequest& request);
    // A 2xx reply that is no agent error. Sets the next state; the base is done.
    virtual void OnResult(int status, const json::Object& reply);
    // A reply whose "error" is an agent error: reports it (target "__system__", the code and
    // the "error_details" strings) and leaves the state to the runner.
    virtual void OnAgentError(AgentEvents* events, const json::Object& reply);
    virtual MessageNotifyKind NotifyKind() const { return kNotifyNothing; }
    virtual void Reset() { state_ = kMessageReset; }
    virtual void Begin() { state_ = kMessageBuild; }
    virtual void Notify(AgentEvents* events) = 0;
    // HTTP 404; sets the next state.
    virtual void OnNotFound() { state_ = kMessageFailed; }
    // Whether a 400 or 405 is worth sending again; else the runner reports error 2300.
    virtual bool RetryBadRequest() { return false; }
    // The agent could not be reached (the runner has reported it). True asks for Notify.
    virtual bool OnLaunchError() {
        state_ = kMessageFailed;
        return false;
    }
    virtual bool IsDone() const { return state_ == kMessageDone; }
    // The run ended at done.
    virtual void OnFinished() {}
    // The uids a games-list message reports; empty for every other kind.
    virtual const std::vector<std::string>& GamesList() const;

    int State() const { return state_; }
    void SetState(int state) { state_ = state; }

private:
    int state_ = kMessageReset;
};

}  // namespace Agent
