/*
 * Checks the status reader by itself and then the whole request around it. The table test feeds
 * literal bodies, JSON and loose text, to ReadStatusReply. The fixture tests start a StandInAgent,
 * steer its replies through a scenario and question it over loopback with RequestAgentStatus;
 * there Start has to come before Url and Ask, which use agent_. The last test needs no agent and
 * covers ports without a listener.
 */
#include "agent/StatusCheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "agent/AgentTestSupport.h"

namespace Agent {
namespace {

using test::StandInAgent;

TEST(AgentStatusReply, JsonFirstTheLooseScannerOnlyForText) {
    // The defaults let a row stop early: one that expects failure ends at read, and an optional
    // member not named is expected to be absent.
    struct Case {
        const char* name;
        std::string body;
        bool read;
        const char* version = "";
        int32_t pid = 0;
        std::optional<std::string> authorization = std::nullopt;
        std::optional<std::string> session = std::nullopt;
        std::optional<std::string> userId = std::nullopt;
    };
    // Exactly kMaxAuthorizationLength bytes, with tooLong one byte over. session31 sits on the
    // limit of both version and session, so the rows test each side of the bounds.
    const std::string token(32, 'a');
    const std::string tooLong(33, 'a');
    const std::string session31(31, 's');
    // Starts with a comma and closes the object, so the row that uses it leaves its own text open
    // after the pid.
    const std::string kAll = R"(, "authorization": ")" + token +
                             R"(", "session": "s", "user_id": "S-1-22-1-1000"})";
    // In the JSON rows 42.000000 is a whole number and reads as 42, 4.5 has a fraction, and
    // 3000000000 is above the int32_t maximum of 2147483647. An escaped quote gives the three
    // characters a"b from JSON but four from the scanner, which keeps the backslash. The "too
    // long" row is valid JSON with both required members, so its size alone makes it fail.
    for (const Case& c : {
             Case{"spaced", R"({"version": "1.0.0.1300", "pid": 4242)" + kAll, true, "1.0.0.1300",
                  4242, token, "s", "S-1-22-1-1000"},
             {"compact", R"({"version":"1.2","pid":7,"session":"x"})", true, "1.2", 7,
              std::nullopt, "x", std::nullopt},
             {"writer", "{\n\t\"version\" : \"1\",\n\t\"pid\" : 42.000000\n}", true, "1", 42,
              std::nullopt, std::nullopt, std::nullopt},
             {"escaped quote", R"({"version": "a\"b", "pid": 1})", true, "a\"b", 1},
             {"negative pid", R"({"version": "1", "pid": -1})", true, "1", -1},
             {"longest values", R"({"version": ")" + session31 + R"(", "pid": 1, "authorization": ")" +
                  token + R"(", "session": ")" + session31 + "\"}",
              true, session31.c_str(), 1, token, session31},
             // Optional members that do not fit are left out; the values held stay.
             {"long token and session", R"({"version": "1", "pid": 1, "authorization": ")" + tooLong +
                  R"(", "session": ")" + std::string(32, 's') + R"(", "user_id": 5})",
              true, "1", 1},
             {"no version", R"({"pid": 1})", false},
             {"no pid", R"({"version": "1"})", false},
             {"long version", R"({"version": ")" + std::string(32, 'v') + R"(", "pid": 1})", false},
             {"pid as text", R"({"version": "1", "pid": "42"})", false},
             {"pid with a fraction", R"({"version": "1", "pid": 4.5})", false},
             {"pid beyond 32 bits", R"({"version": "1", "pid": 3000000000})", false},
             {"version no string", R"({"version": 1, "pid": 1})", false},
             // Not JSON: the quoted names are looked for.
             {"scannable text", "\"version\" : \"1.0\"\n\"pid\" : 42\n\"authorization\" : \"tok\"\n",
              true, "1.0", 42, "tok"},
             {"text, escapes kept", R"("version": "a\"b" "pid": 9 x)", true, "a\\\"b", 9},
             {"text, pid no number", R"("version": "1" "pid": abc)", false},
             {"text, cut short", R"("version": "1)", false},
             {"empty", "", false},
             {"too long", R"({"version": "1", "pid": 1, "x": ")" + std::string(kMaxStatusReply, 'x') +
                  "\"}",
              false},
         }) {
        // A fresh status for each row, because the readers leave optional members they do not fill
        // untouched and a value from the row before would show through.
        AgentStatus status;
        ASSERT_EQ(ReadStatusReply(c.body, &status), c.read) << c.name;
        // After a failure *status is unspecified, so there is nothing to compare.
        if (!c.read) continue;
        EXPECT_EQ(status.version, c.version) << c.name;
        EXPECT_EQ(status.pid, c.pid) << c.name;
        EXPECT_EQ(status.authorization, c.authorization) << c.name;
        EXPECT_EQ(status.session, c.session) << c.name;
        EXPECT_EQ(status.userId, c.userId) << c.name;
    }
}

class AgentStatusRequest : public ::testing::Test {
protected:
    // Returns void because ASSERT_TRUE can only be used in such a function. A start that fails
    // prints the agent's stderr.
    void Start(const std::string& scenario) {
        agent_ = std::make_unique<StandInAgent>(folders_.AgentFolder(), scenario);
        ASSERT_TRUE(agent_->Start({"--session", "run-1"}))
            << test::ReadText(agent_->Folder() + "/stderr.txt");
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(agent_->Port()) + "/agent"; }
    bool Ask(AgentStatus* status) {
        // The null flag means that the request is not cancelled from here; 5000 is the time-out in
        // milliseconds.
        return RequestAgentStatus(Url(), static_cast<uint16_t>(agent_->Port()), 5000, nullptr,
                                  status);
    }

    // Declared before agent_ and so destroyed after it: the agent goes while its folders are still
    // there.
    test::AgentFolders folders_;
    std::unique_ptr<StandInAgent> agent_;
};

TEST_F(AgentStatusRequest, EveryLayoutTheAgentWritesIsRead) {
    Start("{}");
    for (const char* format : {"spaced", "compact", "writer", "text"}) {
        // Only the layout changes between rounds. The agent keeps running, so the expected version
        // and session are the same for each format.
        agent_->SetScenario(std::string(R"({"status_format": ")") + format + "\"}");
        AgentStatus status;
        ASSERT_TRUE(Ask(&status)) << format;
        EXPECT_EQ(status.version, "1.0.0.1300") << format;
        EXPECT_EQ(status.pid, agent_->Pid()) << format;
        EXPECT_EQ(status.authorization, agent_->Token()) << format;
        EXPECT_EQ(status.session, "run-1") << format;
    }
    const std::vector<json::Object> requests = agent_->Requests();
    // One request for each of the four formats; a hidden retry in RequestAgentStatus would raise
    // the count.
    ASSERT_EQ(requests.size(), 4u);
    const std::vector<std::string> headers = StandInAgent::Headers(requests[0]);
    // HttpCallback's constructor writes this header from getpid, and the test runs in the same
    // process, so the whole line can be compared.
    EXPECT_NE(std::find(headers.begin(), headers.end(), "PID: " + std::to_string(getpid())),
              headers.end())
        << testing::PrintToString(headers);
    for (const std::string& header : headers) {
        // rfind from position 0 tests for a prefix: it gives 0 only when the header begins with
        // the word.
        EXPECT_NE(header.rfind("Authorization", 0), 0u) << "the status request carries no token";
    }
}

TEST_F(AgentStatusRequest, AnswersThatAreNoStatus) {
    // The faults are used up in order, one for each request. The third body is valid JSON with a
    // string for pid, so it fails in FromJson and does not reach the text scanner.
    Start(R"({"faults": [{"path": "/agent", "status": [500]},
                         {"path": "/agent", "count": 1, "drop": ["pid"]},
                         {"path": "/agent", "count": 1, "raw": "{\"version\": \"1\", \"pid\": \"x\"}"}]})");
    for (const char* what : {"500", "no pid", "pid not a number"}) {
        AgentStatus status;
        EXPECT_FALSE(Ask(&status)) << what;
    }
    AgentStatus status;
    EXPECT_TRUE(Ask(&status)) << "the faults are used up";
    // Three faulty answers and a good one. The count shows that the failures came from replies and
    // not from the port check, which would have sent no request.
    EXPECT_EQ(agent_->Requests().size(), 4u);
}

TEST_F(AgentStatusRequest, NothingListeningIsNoAnswer) {
    AgentStatus status;
    // Port 1 is expected to have no listener, so the call ends at the ownership check. Port 0 is
    // turned down even before that.
    EXPECT_FALSE(RequestAgentStatus("http://127.0.0.1:1/agent", 1, 1000, nullptr, &status));
    EXPECT_FALSE(RequestAgentStatus("http://127.0.0.1:0/agent", 0, 1000, nullptr, &status));
}

}  // namespace
}  // namespace Agent
