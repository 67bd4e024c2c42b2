/*
 * Supplies the default behaviour a message inherits unless it overrides it: a bodiless GET of its
 * path, done on a result, and agent errors turned into an AgentErrorData for the listener side.
 */
#include "agent/BaseMessage.h"

#include "agent/AgentErrorData.h"
#include "agent/AgentEvents.h"
#include "agent/AgentRequest.h"
#include "json/Lookup.h"

namespace Agent {

void BaseMessage::BuildRequest(AgentRequest& request) {
    request.method = "GET";
    request.path = Path();
    request.body = nullptr;
    request.bodyLength = 0;
}

void BaseMessage::OnResult(int /*status*/, const json::Object& /*reply*/) {
    state_ = kMessageDone;
}

void BaseMessage::OnAgentError(AgentEvents* events, const json::Object& reply) {
    AgentErrorData error;
    // Without an integer "error" there is no code to report, so events hears nothing.
    if (!json::TryGetInt(reply, "error", error.code)) return;
    const auto details = reply.Find("error_details");
    if (details != reply.End() && details->element.Is<json::Object>()) {
        for (const json::Object::Member& member : details->element.ConstCast<json::Object>()) {
            if (member.element.Is<json::String>()) {
                error.details[member.name] = member.element.ConstCast<json::String>().Value();
            }
        }
    }
    if (events != nullptr) events->OnAgentError(error);
}

const std::vector<std::string>& BaseMessage::GamesList() const {
    // Static because the caller gets a reference, which must outlive this call.
    static const std::vector<std::string> none;
    return none;
}

}  // namespace Agent
