#pragma once
#include <functional>
#include <string>

#include "agent/BaseMessage.h"

namespace Agent {

// A request whose only outcome is a number, handed to the done callback at the end of a run:
// 0 when a 2xx reply held JSON without an agent error (an "error" outside the agent-error
// ranges included), the agent's code for an agent error, and 2400 for everything else (another
// status, a reply that is not JSON, an agent that could not be reached).
class SimpleMessage : public BaseMessage {
public:
    using DoneCallback = std::function<void(int result)>;

    // An empty body sends none.
    SimpleMessage(std::string method, std::string path, std::string body = {},
                  DoneCallback done = {});

    const char* Path() const override { return path_.c_str(); }
    // Every run starts from 2400 again.
    void Begin() override;
    void BuildRequest(AgentRequest& request) override;
    void OnResult(int status, const json::Object& reply) override;
    void OnAgentError(AgentEvents* events, const json::Object& reply) override;
    MessageNotifyKind NotifyKind() const override { return kNotifyMessage; }
    void Notify(AgentEvents* /*events*/) override {}
    void OnNotFound() override { SetState(kMessageDone); }
    bool OnLaunchError() override {
        SetState(kMessageDone);
        return false;
    }
    void OnFinished() override;

    int Result() const { return result_; }

private:
    std::string method_;
    std::string path_;
    std::string body_;
    int result_;
    DoneCallback done_;
};

}  // namespace Agent
