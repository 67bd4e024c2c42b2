#pragma once
#include <string>

#include "agent/BaseMessage.h"
#include "agent/Operation.h"
#include "agent/Scoped.h"

namespace Agent {

// The message of an operation's policy: every step is the operation's, chosen by the state the
// operation is in.
class OperationMessage : public BaseMessage {
public:
    explicit OperationMessage(Scoped<Operation> operation) : operation_(std::move(operation)) {}

    const Scoped<Operation>& GetOperation() const { return operation_; }

    const char* Path() const override;
    void BuildRequest(AgentRequest& request) override;
    // Notify when the reply changed anything, else done.
    void OnResult(int status, const json::Object& reply) override;
    // Unless the operation takes the error itself, it is reported with the operation's uid as
    // its target (an "error_message" only for 2600, trimmed), and the operation finishes.
    void OnAgentError(AgentEvents* events, const json::Object& reply) override;
    MessageNotifyKind NotifyKind() const override { return kNotifyMessage; }
    void Begin() override { SetState(operation_->BeginRun()); }
    void Notify(AgentEvents* events) override { operation_->Notify(events); }
    void OnNotFound() override { SetState(operation_->OnNotFound()); }
    bool RetryBadRequest() override { return operation_->RetryBadRequest(); }
    bool OnLaunchError() override;

private:
    Scoped<Operation> operation_;
    mutable std::string path_;
};

}  // namespace Agent
