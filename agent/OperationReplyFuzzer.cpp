// An agent's reply of any bytes to an operation of any kind in any state, through the
// operation's reply handler, its agent-error rule and its status handler: none faults, the run
// goes on to notify or ends, and what the operation keeps stays within its states.
#include <string>
#include <string_view>

#include "agent/AgentErrors.h"
#include "agent/AgentManagerStubs.h"
#include "agent/AgentServer.h"
#include "agent/OperationMessage.h"
#include "agent/Operations.h"
#include "json/Lookup.h"
#include "json/Reader.h"
#include "tests/support/FuzzSupport.h"

namespace {

// Events go to a manager without listeners whose thread never starts.
Agent::AgentManagerImpl& Events() {
    static Agent::test::StubbedAgentManager manager(Agent::Scoped<Agent::AgentServer>(
        new Agent::AgentServer("default", "/nonexistent/fuzz", "enUS", Agent::kTransportHttp, "")));
    return manager;
}

}  // namespace

// Input: the operation's type, a byte of state (low 3 bits), created-here (bit 3) and status
// 201 (bit 4), then the reply's text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const auto type = static_cast<Agent::AgentOpType>(input.Byte() % 12);
    const uint8_t flags = input.Byte();
    json::Object reply;
    try {
        json::Reader::Read(reply, input.Rest());
    } catch (const json::Exception&) {
        return 0;
    }

    Agent::Scoped<Agent::PolicyHandler> policies(
        new Agent::PolicyHandler([] { return uint64_t(5'000'000); }));
    Agent::Scoped<Agent::GameResource> resource(new Agent::GameResource("fuzz", policies, false));
    const Agent::Scoped<Agent::Operation> operation =
        resource->GetOperation(type, (flags & 8) != 0);
    operation->SetState(flags & 7);
    Agent::OperationMessage message(operation);
    const int status = (flags & 16) ? 201 : 200;

    // A second run meets the operation where the first left it.
    for (int run = 0; run < 2; ++run) {
        message.Begin();
        FUZZ_CHECK(message.State() >= Agent::kMessageReset &&
                   message.State() <= Agent::kMessageFailed);
        int code = 0;
        if (json::TryGetInt(reply, "error", code) && AgentErrors::IsAgentErrorReply(code)) {
            message.OnAgentError(&Events(), reply);
        } else {
            message.OnResult(status, reply);
            FUZZ_CHECK(message.State() == Agent::kMessageNotify ||
                       message.State() == Agent::kMessageDone);
        }
        if (message.State() == Agent::kMessageNotify) message.Notify(&Events());
        FUZZ_CHECK(operation->State() >= Agent::kOpStateCreate &&
                   operation->State() <= Agent::kOpStateStopping);
        message.Reset();
    }
    for (const Agent::Scoped<Agent::GameSession>& session : Agent::ReadGameSessions(reply)) {
        FUZZ_CHECK(session->pid >= 1);
    }
    return 0;
}
