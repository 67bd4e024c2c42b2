/*
 * Sends one fixed request and boils its outcome down to a single int. Begin presets the general
 * failure, OnResult or OnAgentError replaces it, and OnFinished hands whatever stands in result_
 * to the callback.
 */
#include "agent/SimpleMessage.h"

#include <utility>

#include "agent/AgentErrors.h"
#include "agent/AgentRequest.h"
#include "json/Lookup.h"

namespace Agent {

SimpleMessage::SimpleMessage(std::string method, std::string path, std::string body,
                             DoneCallback done)
    : method_(std::move(method)),
      path_(std::move(path)),
      body_(std::move(body)),
      result_(AgentErrors::kRequestFailed),
      done_(std::move(done)) {}

void SimpleMessage::Begin() {
    result_ = AgentErrors::kRequestFailed;
    BaseMessage::Begin();
}

void SimpleMessage::BuildRequest(AgentRequest& request) {
    request.method = method_.c_str();
    request.path = path_.c_str();
    // The request points into body_, so this message has to outlive the request's use of it.
    request.body = body_.empty() ? nullptr : body_.data();
    request.bodyLength = static_cast<uint32_t>(body_.size());
}

void SimpleMessage::OnResult(int /*status*/, const json::Object& /*reply*/) {
    result_ = 0;
    SetState(kMessageDone);
}

void SimpleMessage::OnAgentError(AgentEvents* events, const json::Object& reply) {
    // Stored before the base class acts on the error, so anything that it sets off already finds
    // the agent's number.
    json::TryGetInt(reply, "error", result_);
    BaseMessage::OnAgentError(events, reply);
}

void SimpleMessage::OnFinished() {
    if (done_) done_(result_);
}

}  // namespace Agent
