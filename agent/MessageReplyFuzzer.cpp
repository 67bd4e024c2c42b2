// A reply body of any bytes through the parse and check steps of a simple message: a body that
// is no JSON object fails the message; otherwise it ends with exactly one outcome, either its
// result (0, no event) or one agent error whose code is also the message's result.
#include <string_view>

#include "agent/AgentErrors.h"
#include "agent/AgentEvents.h"
#include "agent/MessageRunner.h"
#include "agent/SimpleMessage.h"
#include "tests/support/FuzzSupport.h"

namespace {

// Counts agent errors apart from all other events. Checking a reply may report an error and
// nothing else, so the other overrides share one counter, which has to stay at 0. An event added
// to the interface needs an override here to be counted.
class CountingEvents : public Agent::AgentEvents {
public:
    int errors = 0;
    int lastCode = 0;
    int others = 0;

    void OnAgentError(const Agent::AgentErrorData& error) override {
        ++errors;
        lastCode = error.code;
        // An error read from a reply has the system target; kAgentTarget marks those the runner
        // makes itself.
        FUZZ_CHECK(error.target == Agent::kSystemTarget);
    }
    void OnStatusCode(const std::string&, int) override { ++others; }
    void OnAgentErrorCleared(const std::string&, int) override { ++others; }
    void OnProgress(const std::string&, const Agent::Scoped<Agent::InstallProgressInfo>&,
                    bool) override {
        ++others;
    }
    void OnGameData(const std::string&, const Agent::Scoped<Agent::GameData>&) override {
        ++others;
    }
    void OnPlayableChanged(const std::string&) override { ++others; }
    void OnGameText(const std::string&, const std::string&) override { ++others; }
    void OnInstallFormAccepted(const std::string&) override { ++others; }
    void OnOperationStatus(const std::string&, Agent::AgentOpType,
                           Agent::OperationStatus) override {
        ++others;
    }
    void OnProgressStateReached(const std::string&, bool) override { ++others; }
    void OnOperationCompleted(const std::string&, const std::string&, bool) override { ++others; }
    void OnGameFlag(const std::string&, bool) override { ++others; }
    void OnState1002Entered(const std::string&) override { ++others; }
    void OnState1002Left(const std::string&) override { ++others; }
    void OnBackfillStarted(const std::string&) override { ++others; }
    void OnBackfillCompleted(const std::string&) override { ++others; }
    void OnInstallForm(const std::string&, const Agent::Scoped<Agent::InstallForm>&) override {
        ++others;
    }
    void OnInstallReset(const std::string&) override { ++others; }
    void OnGameEvent(const std::string&) override { ++others; }
    void OnGamesList(const std::vector<std::string>&) override { ++others; }
    void OnGameReported(const std::string&) override { ++others; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A null pointer gets length 0, whatever size says, so that the view is a valid empty one.
    const std::string_view body(reinterpret_cast<const char*>(data), data ? size : 0);
    Agent::Scoped<Agent::SimpleMessage> message(new Agent::SimpleMessage("POST", "/agent"));
    // The runner also begins a message before any other step.
    message->Begin();
    json::Object document;
    // The runner would fail the message here, without checking the reply. An empty body does not
    // end here: it reads as an empty object and goes on.
    if (!Agent::ReadReplyDocument(body, document)) return 0;

    CountingEvents events;
    // The runner parses replies with status 200 to 299, so 200 is one that CheckReply can meet
    // there.
    Agent::CheckReply(*message, &events, 200, document);
    FUZZ_CHECK(message->IsDone());
    FUZZ_CHECK(events.others == 0);
    // For example, an error of 2101 has to give one event and the result 2101, while 3004 is no
    // agent error and has to give no event and the result 0.
    if (events.errors == 0) {
        FUZZ_CHECK(message->Result() == 0);
    } else {
        FUZZ_CHECK(events.errors == 1);
        FUZZ_CHECK(AgentErrors::IsAgentErrorReply(events.lastCode));
        FUZZ_CHECK(message->Result() == events.lastCode);
    }
    return 0;
}
