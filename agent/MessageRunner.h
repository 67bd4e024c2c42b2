#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/AgentErrorData.h"
#include "agent/AgentRequest.h"
#include "agent/BaseMessage.h"
#include "agent/Scoped.h"
#include "base/lock/Event.h"
#include "base/process/NamedPipe.h"
#include "json/Element.h"

namespace Agent {

class AgentEvents;
class AgentServer;

// How long the runner waits before it reconnects after the second and every later send in a
// row that failed or was answered with 401: first, then doubling up to longest. An agent that
// answers its status but fails every request is then asked a few times a second, not
// thousands.
struct MessagePauses {
    uint32_t firstMs = 100;
    uint32_t longestMs = 2000;
};

// The pause before reconnecting after failuresInRow failed or refused sends in a row: none
// after the first, then pauses.firstMs doubling up to pauses.longestMs.
uint32_t ReconnectPauseMs(uint32_t failuresInRow, const MessagePauses& pauses);

// The parse step: the reply body as a JSON object, an empty body as an empty one. False when
// the body is no JSON object; document is then to be discarded.
bool ReadReplyDocument(std::string_view body, json::Object& document);

// The check step: an "error" in the agent-error ranges goes to the message's OnAgentError and
// the message is done; any other document is the message's result, which sets the next state.
void CheckReply(BaseMessage& message, AgentEvents* events, int status,
                const json::Object& document);

// The error an unreachable agent gives: target "agent", code 1 when nothing is at the agent's
// path and 2 when something is, the path as the detail "filename".
AgentErrorData LaunchErrorData(const std::string& agentPath);

// What running messages needs: the agent server, the events the messages report to, and the
// request, reply and document records that every message shares. One thread runs messages;
// only Stop may be called from another.
class MessageRunner {
public:
    MessageRunner(Scoped<AgentServer> server, AgentEvents* events, MessagePauses pauses = {});
    ~MessageRunner();
    MessageRunner(const MessageRunner&) = delete;
    MessageRunner& operator=(const MessageRunner&) = delete;

    // Ends the run in progress before its next step, abandoning a send in flight and a pause,
    // and makes every later run end at once. For good: a stopped runner never runs again. A
    // connection attempt in progress is the server's to give up (AgentServer::CancelConnect),
    // which whoever stops the runner calls too when it stops for good.
    void Stop();
    bool Stopped() const { return stopped_.load(std::memory_order_acquire); }

    AgentServer& Server() const { return *server_; }
    AgentEvents* Events() const { return events_; }

private:
    friend bool StepAgentMessage(BaseMessage& message, MessageRunner& runner);
    friend void RunAgentMessage(const Scoped<BaseMessage>& message, MessageRunner& runner);

    void StartRun() { failuresInRow_ = 0; }
    // After a send that failed or was refused with 401: marks the server unconnected, waits
    // when it is not the first in a row and reconnects (may throw AgentLaunchException).
    // False when stopped meanwhile.
    bool Reconnect();

    Scoped<AgentServer> server_;
    AgentEvents* events_;
    MessagePauses pauses_;
    std::atomic<bool> stopped_{false};
    Quillmar::Lock::EventHandle wake_;
    Quillmar::NamedPipe::ExchangeControl control_;
    uint32_t failuresInRow_ = 0;

    AgentRequest request_;
    AgentReply reply_;
    json::Object document_;
};

// One step of the message by its state. True when the run has ended (the message reached
// done, or the runner was stopped). May throw AgentLaunchException when the agent cannot be
// reached.
bool StepAgentMessage(BaseMessage& message, MessageRunner& runner);

// Steps the message until its run ends or the runner is stopped, holding a reference to it
// throughout. When the agent cannot be reached, reports an error with target "agent" (code 1
// when nothing is at the agent's path, 2 when something is, detail "filename" the path) and
// lets the message react (OnLaunchError, then Notify when it asks for it); a message that is
// then done finishes as at the end of any run. Nothing is reported once the runner is stopped.
void RunAgentMessage(const Scoped<BaseMessage>& message, MessageRunner& runner);

}  // namespace Agent
