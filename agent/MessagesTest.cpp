// The request state machine and the simple message, against the stand-in agent in a world of
// their own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentErrors.h"
#include "agent/AgentEvents.h"
#include "agent/AgentServer.h"
#include "agent/AgentTestSupport.h"
#include "agent/MessageRunner.h"
#include "agent/SimpleMessage.h"
#include "applog/Registry.h"
#include "applog/Sink.h"
#include "json/Lookup.h"
#include "json/Reader.h"

namespace Agent {
namespace {

// On Linux this link leads to the running executable, here the test program, whose path MakeServer
// hands to the server.
std::string ThisProgram() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// ---- what the client reports --------------------------------------------------------------

std::string Describe(const AgentErrorData& error) {
    // An error 2101 for the system target with the detail game_name becomes "error __system__ 2101
    // game_name=Velmora". Details follow in the order the container gives them, which the expected
    // texts have to match.
    std::string text = "error " + error.target + " " + std::to_string(error.code);
    for (const auto& [name, value] : error.details) text += " " + name + "=" + value;
    return text;
}

// Keeps the events a run reports, as short texts.
class RecordingEvents : public AgentEvents {
public:
    // In the order reported. Tests that run several messages with one runner clear it before each
    // run.
    std::vector<std::string> heard;

    void OnAgentError(const AgentErrorData& error) override { heard.push_back(Describe(error)); }
    void OnGamesList(const std::vector<std::string>& uids) override {
        std::string text = "games";
        for (const std::string& uid : uids) text += " " + uid;
        heard.push_back(text);
    }
    // The runner itself reports agent errors and games lists. The events from here on get a fixed
    // text each, so that an unexpected one shows up by name in the failed comparison.
    void OnStatusCode(const std::string&, int) override { heard.push_back("status code"); }
    void OnAgentErrorCleared(const std::string&, int) override { heard.push_back("cleared"); }
    void OnProgress(const std::string&, const Scoped<InstallProgressInfo>&, bool) override {
        heard.push_back("progress");
    }
    void OnGameData(const std::string&, const Scoped<GameData>&) override {
        heard.push_back("game data");
    }
    void OnPlayableChanged(const std::string&) override { heard.push_back("playable"); }
    void OnGameText(const std::string&, const std::string&) override { heard.push_back("text"); }
    void OnInstallFormAccepted(const std::string&) override { heard.push_back("accepted"); }
    void OnOperationStatus(const std::string&, AgentOpType, OperationStatus) override {
        heard.push_back("operation status");
    }
    void OnProgressStateReached(const std::string&, bool) override { heard.push_back("reached"); }
    void OnOperationCompleted(const std::string&, const std::string&, bool) override {
        heard.push_back("completed");
    }
    void OnGameFlag(const std::string&, bool) override { heard.push_back("flag"); }
    void OnState1002Entered(const std::string&) override { heard.push_back("1002 entered"); }
    void OnState1002Left(const std::string&) override { heard.push_back("1002 left"); }
    void OnBackfillStarted(const std::string&) override { heard.push_back("backfill started"); }
    void OnBackfillCompleted(const std::string&) override { heard.push_back("backfill done"); }
    void OnInstallForm(const std::string&, const Scoped<InstallForm>&) override {
        heard.push_back("form");
    }
    void OnInstallReset(const std::string&) override { heard.push_back("reset"); }
    void OnGameEvent(const std::string&) override { heard.push_back("game event"); }
    void OnGameReported(const std::string&) override { heard.push_back("reported"); }
};

// A message that writes down what the state machine asks of it. Its result moves on to the
// notify state, so a run that completes shows "notify" before "finished".
class RecordingMessage : public BaseMessage {
public:
    // retries is how many times the message agrees to send again after a 400 or 405.
    RecordingMessage(std::string path, int retries) : path_(std::move(path)), retries_(retries) {}
    std::vector<std::string> calls;
    MessageNotifyKind kind = kNotifyMessage;
    std::vector<std::string> uids;  // reported as a games list by kind 1
    // What OnLaunchError answers, and so whether RunAgentMessage calls Notify for an agent it
    // could not reach.
    bool notifyAfterLaunchError = false;

    const char* Path() const override { return path_.c_str(); }
    // Writes down the status and the member names without their values: status 200 with members a
    // and b gives "result 200 {a,b}", and an empty body gives "result 200 {}".
    void OnResult(int status, const json::Object& reply) override {
        std::string members;
        for (const json::Object::Member& member : reply) {
            members += (members.empty() ? "" : ",") + member.name;
        }
        calls.push_back("result " + std::to_string(status) + " {" + members + "}");
        // CheckReply leaves the next state to OnResult. Without this line the message would stay
        // in the check state and the run would repeat that step for ever.
        SetState(kMessageNotify);
    }
    MessageNotifyKind NotifyKind() const override { return kind; }
    const std::vector<std::string>& GamesList() const override { return uids; }
    void Notify(AgentEvents*) override { calls.push_back("notify"); }
    void OnNotFound() override {
        calls.push_back("not found");
        // The base class moves the message on. Recording alone would leave it in the send state,
        // and the same request would go out again.
        BaseMessage::OnNotFound();
    }
    bool RetryBadRequest() override {
        calls.push_back("retry?");
        // Compares before it counts down: with 1 the first question is answered yes and the second
        // no; with 0 the first is already no.
        return retries_-- > 0;
    }
    bool OnLaunchError() override {
        calls.push_back("launch error");
        // The base class still settles the state; just its return value gives way to the one the
        // test chose.
        BaseMessage::OnLaunchError();
        return notifyAfterLaunchError;
    }
    void OnFinished() override { calls.push_back("finished"); }

private:
    std::string path_;
    int retries_;
};

// Every log line, and a wait for a line that holds a text.
class WatchingSink : public vemo::log::Sink {
public:
    // Called on whichever thread logs, while the test may be waiting on another, so lines_ is
    // touched under mutex_ alone.
    void Write(const vemo::log::Entry& entry) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(entry.message);
        changed_.notify_all();
    }
    // Counts the lines kept since the sink was made, so one written before the call counts too and
    // cannot be missed. False means that the time ran out.
    bool WaitFor(const std::string& text, size_t times) {
        std::unique_lock lock(mutex_);
        // Generous: the agent answers in milliseconds.
        return changed_.wait_for(lock, std::chrono::seconds(120),
                                 [&] { return CountLocked(text) >= times; });
    }
    // Returns a copy, which the caller can walk while other threads go on logging.
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    // mutex_ has to be held. WaitFor meets this because wait_for evaluates its predicate with the
    // lock taken. A line that holds the text twice counts once.
    size_t CountLocked(const std::string& text) const {
        return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Keeps a sink registered for as long as the object lives, so a test that declares it first sees
// the lines of everything it does afterwards.
class ScopedWatch {
public:
    ScopedWatch() : sink_(new WatchingSink) { vemo::log::AddSink(sink_); }
    ~ScopedWatch() { vemo::log::GetRegistry().RemoveSink(sink_); }
    WatchingSink& operator*() { return *sink_; }
    WatchingSink* operator->() { return sink_; }

private:
    WatchingSink* sink_;
};

// ---- the stand-in agent of the world ------------------------------------------------------

// One request as the agent logged it.
struct Logged {
    std::string transport, method, path, body, authorization;
    int status = 0;
    // Stays false, and authorization stays empty, when the request came without that header.
    bool hasContentType = false;
};

// The requests the agent logged, in order.
std::vector<Logged> AgentRequests() {
    // Reads the whole log at each call. It goes on growing over a test's runs, so a test notes the
    // size before a run and passes it to Since afterwards.
    std::vector<Logged> requests;
    for (const json::Object& record : test::AgentLogLines(test::WorldAgentFolder(), "request")) {
        Logged logged;
        json::TryGetString(record, "transport", logged.transport);
        json::TryGetString(record, "method", logged.method);
        json::TryGetString(record, "path", logged.path);
        json::TryGetString(record, "body", logged.body);
        json::TryGetInt(record, "status", logged.status);
        const auto headers = record.Find("headers");
        // Headers are logged as an array of pairs, each an array with the name first and the value
        // second. A record without such an array keeps the defaults.
        if (headers != record.End() && headers->element.Is<json::Array>()) {
            for (const auto& pair : headers->element.ConstCast<json::Array>()) {
                const auto& items = pair.ConstCast<json::Array>();
                auto at = items.Begin();
                std::string name = at->ConstCast<json::String>().Value();
                // HTTP header names may come in any case, and the two transports need not write
                // them alike, so they are compared in lower case.
                std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                const std::string& value = (++at)->ConstCast<json::String>().Value();
                if (name == "authorization") logged.authorization = value;
                if (name == "content-type") logged.hasContentType = true;
            }
        }
        requests.push_back(logged);
    }
    return requests;
}

// The requests logged since the first `from`.
std::vector<Logged> Since(size_t from) {
    std::vector<Logged> all = AgentRequests();
    // from is capped at the number of requests, because an iterator past the end would be
    // undefined behaviour; the result is then empty.
    return {all.begin() + std::min(from, all.size()), all.end()};
}

// Goes into failure messages, with one line per request such as "http POST /agent -> 401".
std::string TextOf(const std::vector<Logged>& requests) {
    std::string text;
    for (const Logged& r : requests) {
        text += r.transport + " " + r.method + " " + r.path + " -> " +
                std::to_string(r.status) + "\n";
    }
    return text;
}

// Waits until the agent has logged a request that satisfies done, watching its log file
// change; false when that has not happened well within a generous limit.
template <typename Predicate>
bool WaitForRequests(Predicate done) {
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0) return false;
    // The watch starts before the first look at the log, so a request logged between that look and
    // the poll leaves an event that wakes the poll. It is on the folder and not on a file, so that
    // files still to be made are noticed too.
    inotify_add_watch(watch, test::WorldAgentFolder().c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool met = done(AgentRequests());
    while (!met && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{watch, POLLIN, 0};
        // Waits at most a second, so that the condition and the deadline are looked at again even
        // when no event comes.
        if (poll(&pfd, 1, 1000) > 0) {
            char events[4096];
            // Reading empties the queue; events left in it would make each later poll return at
            // once. What they say does not matter, since done judges the log itself.
            if (read(watch, events, sizeof events) < 0) break;
        }
        met = done(AgentRequests());
    }
    close(watch);
    return met;
}

// Uses the folder watch just to be woken and ignores the requests it is given. A file in another
// folder would be found as well, at the next one-second look.
bool WaitForFile(const std::string& path) {
    return WaitForRequests([&](const std::vector<Logged>&) {
        return std::filesystem::exists(path);
    });
}

// No log line holds an authorization the agent handed out.
void ExpectNoTokenLogged(WatchingSink& log, const std::vector<std::string>& tokens) {
    for (const std::string& line : log.Lines()) {
        for (const std::string& token : tokens) {
            // An empty text is found in every line, so an empty token would fail the check without
            // having been logged.
            if (!token.empty()) {
                EXPECT_EQ(line.find(token), std::string::npos) << line;
            }
        }
    }
}

// Replaces the scenario; the agent reads it again before the next request.
void SetScenario(const std::string& scenario) {
    test::SetAgentScenario(test::WorldAgentFolder(), scenario);
}

// Reads the agent's ready file at each call, because the token in it can change while the agent
// runs. A member that is missing or is no text gives an empty string.
std::string ReadyText(const std::string& name) {
    json::Object ready;
    json::Reader::Read(ready, test::ReadText(test::WorldAgentFolder() + "/agent-sandbox.ready"));
    std::string value;
    json::TryGetString(ready, name, value);
    return value;
}

// Each new server has yet to connect, so the first message run with it also brings a status
// request, which the tests below allow for in their counts.
Scoped<AgentServer> MakeServer(int transportMode) {
    return Scoped<AgentServer>(
        new AgentServer("default", ThisProgram(), "enUS", transportMode, ""));
}

// ---- the status rules ---------------------------------------------------------------------

TEST(MessageRunner, PausesBeforeReconnectingDoubleUpToTheLongest) {
    struct Case {
        uint32_t failuresInRow;
        uint32_t pause;
    };
    const MessagePauses pauses;
    // Failures 0 and 1 give no pause, and from the second on it doubles: six give 1600, while
    // seven would give 3200 and are cut to 2000. 0xFFFFFFFF is where the runner's count stops, and
    // has to work without a long loop.
    for (const Case& c : {Case{0, 0}, {1, 0}, {2, 100}, {3, 200}, {6, 1600}, {7, 2000},
                          {8, 2000}, {200, 2000}, {0xFFFFFFFFu, 2000}}) {
        EXPECT_EQ(ReconnectPauseMs(c.failuresInRow, pauses), c.pause) << c.failuresInRow;
    }
    // Doubling 3 passes the 32-bit limit after 31 rounds, at 6442450944, and the loop ends there
    // although 40 failures would allow 38. A 32-bit sum would have wrapped instead of being cut to
    // the limit.
    EXPECT_EQ(ReconnectPauseMs(40, MessagePauses{3, 0xFFFFFFFFu}), 0xFFFFFFFFu);
}

TEST(AgentMessagesBody, StatusRules) {
    // The bodies need a world, in which the AgentMessages tests start them by name through
    // RunTestsInWorld. A new body has to be added to one of those lists to run there.
    TEST_ONLY_IN_WORLD();
    struct Case {
        const char* name;
        const char* faults;  // the scenario's fault rules for GET /probe
        int retries;         // how many 400s or 405s the message wants to retry
        std::vector<std::string> calls;
        std::vector<std::string> events;
        std::vector<int> statuses;  // what the agent answered to /probe, in order
    };
    // The limits are tried from both sides: 299 and 300 for the status, 0 and 1 and then 3003 and
    // 3004 for agent errors. calls and events together tell the endings apart: a refusal reports
    // 2300, an agent error its own code, and a 500 or an unreadable body just finishes.
    const std::vector<Case> cases = {
        {"200 with an empty body is an empty object", R"([{"path": "/probe", "raw": ""}])", 0,
         {"result 200 {}", "notify", "finished"}, {}, {200}},
        {"204", R"([{"path": "/probe", "status": 204}])", 0,
         {"result 204 {}", "notify", "finished"}, {}, {204}},
        {"members reach the result", R"([{"path": "/probe", "body": {"a": 1, "b": [2]}}])", 0,
         {"result 200 {a,b}", "notify", "finished"}, {}, {200}},
        {"agent error with details",
         R"([{"path": "/probe", "error": 2101,)"
         R"( "error_details": {"game_name": "Velmora", "n": 5}}])",
         0, {"finished"}, {"error __system__ 2101 game_name=Velmora"}, {200}},
        {"agent error at the top of its range", R"([{"path": "/probe", "error": 3003}])", 0,
         {"finished"}, {"error __system__ 3003"}, {200}},
        {"agent error 1", R"([{"path": "/probe", "error": 1}])", 0, {"finished"},
         {"error __system__ 1"}, {200}},
        {"3004 is a result", R"([{"path": "/probe", "body": {"error": 3004}}])", 0,
         {"result 200 {error}", "notify", "finished"}, {}, {200}},
        {"0 is a result", R"([{"path": "/probe", "body": {"error": 0}}])", 0,
         {"result 200 {error}", "notify", "finished"}, {}, {200}},
        {"an impediment is a result", R"([{"path": "/probe", "body": {"error": 805}}])", 0,
         {"result 200 {error}", "notify", "finished"}, {}, {200}},
        {"a text error is a result", R"([{"path": "/probe", "body": {"error": "2101"}}])", 0,
         {"result 200 {error}", "notify", "finished"}, {}, {200}},
        {"404", "[]", 0, {"not found", "finished"}, {}, {404}},
        {"400 retried", R"([{"path": "/probe", "status": [400, 200]}])", 1,
         {"retry?", "result 200 {}", "notify", "finished"}, {}, {400, 200}},
        {"405 retried", R"([{"path": "/probe", "status": [405, 200]}])", 1,
         {"retry?", "result 200 {}", "notify", "finished"}, {}, {405, 200}},
        {"400 not retried", R"([{"path": "/probe", "status": 400}])", 0,
         {"retry?", "finished"}, {"error agent 2300"}, {400}},
        {"405 after a retry", R"([{"path": "/probe", "status": [405, 405]}])", 1,
         {"retry?", "retry?", "finished"}, {"error agent 2300"}, {405, 405}},
        {"500", R"([{"path": "/probe", "status": 500}])", 0, {"finished"}, {}, {500}},
        {"299 is the last success", R"([{"path": "/probe", "status": 299}])", 0,
         {"result 299 {}", "notify", "finished"}, {}, {299}},
        {"300 is no success", R"([{"path": "/probe", "status": 300}])", 0, {"finished"}, {},
         {300}},
        {"not JSON", R"([{"path": "/probe", "raw": "{\"a\": "}])", 0, {"finished"}, {}, {200}},
        {"not an object", R"([{"path": "/probe", "body": [1, 2]}])", 0, {"finished"}, {}, {200}},
    };

    // One server and one runner serve all cases, so the table also shows that a failed or refused
    // message leaves nothing in the shared records that changes the next run.
    Scoped<AgentServer> server = MakeServer(kTransportHttp);
    RecordingEvents events;
    MessageRunner runner(server, &events);
    for (const Case& c : cases) {
        // The rules are put into a complete scenario object, which replaces the one of the case
        // before.
        SetScenario(std::string(R"({"faults": )") + c.faults + "}");
        const size_t before = AgentRequests().size();
        Scoped<RecordingMessage> message(new RecordingMessage("/probe", c.retries));
        events.heard.clear();
        RunAgentMessage(message, runner);
        EXPECT_EQ(message->calls, c.calls) << c.name;
        EXPECT_EQ(events.heard, c.events) << c.name;
        std::vector<int> statuses;
        for (const Logged& logged : Since(before)) {
            // The first run also asks the agent's status in order to connect; comparing the path
            // keeps that request out of the list.
            if (logged.path == "/probe") statuses.push_back(logged.status);
        }
        EXPECT_EQ(statuses, c.statuses) << c.name << "\n" << TextOf(Since(before));
    }
}

// What a finished reply notifies: a games list goes to the events, not to the message.
TEST(AgentMessagesBody, AGamesListIsReportedToTheEvents) {
    TEST_ONLY_IN_WORLD();
    SetScenario(R"({"faults": [{"path": "/probe", "raw": ""}]})");
    Scoped<AgentServer> server = MakeServer(kTransportHttp);
    RecordingEvents events;
    MessageRunner runner(server, &events);
    // The second kind shows that a message can finish without notifying anyone: neither the events
    // nor the message's own Notify is called.
    for (const MessageNotifyKind kind : {kNotifyGamesList, kNotifyNothing}) {
        Scoped<RecordingMessage> message(new RecordingMessage("/probe", 0));
        message->kind = kind;
        // Filled for both kinds, so that the second round proves that the kind decides and not
        // whether there are uids.
        message->uids = {"velmora", "vsm"};
        events.heard.clear();
        RunAgentMessage(message, runner);
        EXPECT_EQ(message->calls, (std::vector<std::string>{"result 200 {}", "finished"})) << kind;
        const std::vector<std::string> expected =
            kind == kNotifyGamesList ? std::vector<std::string>{"games velmora vsm"}
                                     : std::vector<std::string>{};
        EXPECT_EQ(events.heard, expected) << kind;
    }
}

TEST(AgentMessages, StatusRules) {
    // The names form a GoogleTest filter, separated by colons, so a body that is renamed has to be
    // renamed here too.
    tests::RunTestsInWorld(
        "AgentMessagesBody.StatusRules:AgentMessagesBody.AGamesListIsReportedToTheEvents",
        test::WorldWithAgent());
}

// The agent's token changes; the next request is refused, and the client asks the status for
// the new token and sends once more.
TEST(AgentMessagesBody, A401IsAnsweredByReconnectingAndSendingOnceMore) {
    TEST_ONLY_IN_WORLD();
    ScopedWatch log;
    Scoped<AgentServer> server = MakeServer(kTransportHttp);
    RecordingEvents events;
    MessageRunner runner(server, &events);
    // Read before the agent replaces it, to tell the old token from the new one further down.
    const std::string firstToken = ReadyText("token");

    // The token is replaced right after the first request to /probe is answered.
    size_t before = AgentRequests().size();
    Scoped<RecordingMessage> first(new RecordingMessage("/probe", 0));
    // The number counts from the start of the agent's log, hence the requests already there plus
    // two. With an empty log the token changes after request 2.
    SetScenario(R"({"faults": [{"path": "/probe", "raw": ""}], "new_token_after": )" +
                std::to_string(before + 2) + "}");  // the status request, then /probe
    RunAgentMessage(first, runner);
    // Fatal if it fails, because the rest relies on a client that is connected and holds the old
    // token.
    ASSERT_EQ(first->calls, (std::vector<std::string>{"result 200 {}", "notify", "finished"}))
        << TextOf(Since(before));

    before = AgentRequests().size();
    // Real routing now: an unauthorized POST is 401, an authorized one 200.
    SetScenario("{}");
    RunAgentMessage(Scoped<BaseMessage>(new SimpleMessage("POST", "/agent", "{}")), runner);
    const std::vector<Logged> seen = Since(before);
    // The refused POST, the status request and the POST again. The exact count also shows that one
    // refusal is followed by one reconnect and no further tries.
    ASSERT_EQ(seen.size(), 3u) << TextOf(seen);
    EXPECT_EQ(seen[0].status, 401);
    // The client learns of the change from the refusal alone, so the first try still carries the
    // old token.
    EXPECT_EQ(seen[0].authorization, firstToken);
    EXPECT_EQ(seen[1].method + " " + seen[1].path, "GET /agent");  // the status, no token
    EXPECT_TRUE(seen[1].authorization.empty());
    EXPECT_EQ(seen[2].status, 200);
    EXPECT_EQ(seen[2].method + " " + seen[2].path, "POST /agent");
    EXPECT_FALSE(seen[2].authorization.empty());
    EXPECT_NE(seen[2].authorization, firstToken);
    // A 401 is settled inside the runner and is not an error to report.
    EXPECT_TRUE(events.heard.empty());

    // Both tokens are looked for, since the old one is replaced during the test but was in use
    // while the log was being watched.
    ExpectNoTokenLogged(*log, {firstToken, seen[2].authorization});
}

// HTTP hangs up on everything but the status: the send fails, the client switches to the
// pipe, asks the status again and sends there.
TEST(AgentMessagesBody, AFailedSendSwitchesTransportReconnectsAndSendsAgain) {
    TEST_ONLY_IN_WORLD();
    ScopedWatch log;
    SetScenario(R"({"http": "status_only"})");
    Scoped<AgentServer> server = MakeServer(kTransportHttp);
    RecordingEvents events;
    MessageRunner runner(server, &events);
    // A value that no outcome gives, so that a callback that did not run is told apart from
    // success, which gives 0.
    int result = -1;
    const size_t before = AgentRequests().size();
    RunAgentMessage(Scoped<BaseMessage>(new SimpleMessage(
                        "POST", "/agent", R"({"opt_in_feedback" : true})",
                        [&](int value) { result = value; })),
                    runner);
    EXPECT_EQ(result, 0);
    const std::vector<Logged> seen = Since(before);
    // A lower bound, because how many tries HTTP gets before the change is not what is tested. The
    // checks below fix the last two requests.
    ASSERT_GE(seen.size(), 4u) << TextOf(seen);
    EXPECT_EQ(seen.back().transport + " " + seen.back().method + " " + seen.back().path,
              "pipe POST /agent") << TextOf(seen);
    EXPECT_EQ(seen.back().status, 200);
    // The request is built again for the second transport, and the body has to come through that
    // unchanged.
    EXPECT_EQ(seen.back().body, R"({"opt_in_feedback" : true})");
    // Before it: the status asked again after the failed HTTP sends.
    EXPECT_EQ(seen[seen.size() - 2].method + " " + seen[seen.size() - 2].path, "GET /agent")
        << TextOf(seen);
    // The line was logged during the run, which is over, so this finds it at once and waits just
    // when it is missing.
    EXPECT_TRUE(log->WaitFor("Transport changed to NAMEDPIPE", 1));
    EXPECT_TRUE(events.heard.empty());
    ExpectNoTokenLogged(*log, {ReadyText("token")});
}

TEST(AgentMessages, ReconnectsOn401AndAfterAFailedSend) {
    tests::RunTestsInWorld(
        "AgentMessagesBody.A401IsAnsweredByReconnectingAndSendingOnceMore:"
        "AgentMessagesBody.AFailedSendSwitchesTransportReconnectsAndSendsAgain",
        test::WorldWithAgent());
}

// The simple message's results, and its round trip over both transports.
TEST(AgentMessagesBody, SimpleMessageResultsOverHttpAndPipe) {
    TEST_ONLY_IN_WORLD();
    struct Case {
        const char* faults;
        int result;
    };
    // A simple message gives 0 for a result and an agent error's own code, as with 2101 and 2410.
    // The other endings, which are a 500, a 404, a 400 and a body that is not JSON, all give 2400.
    const std::vector<Case> cases = {
        {"[]", 0},
        {R"([{"path": "/agent", "method": "POST", "body": {"error": 3004}}])", 0},
        {R"([{"path": "/agent", "method": "POST", "error": 2101}])", 2101},
        {R"([{"path": "/agent", "method": "POST", "error": 2410}])", 2410},
        {R"([{"path": "/agent", "method": "POST", "status": 500}])", 2400},
        {R"([{"path": "/agent", "method": "POST", "status": 404}])", 2400},
        {R"([{"path": "/agent", "method": "POST", "status": 400}])", 2400},
        {R"([{"path": "/agent", "method": "POST", "raw": "<html>"}])", 2400},
    };
    for (const int mode : {kTransportHttp, kTransportPipe}) {
        const std::string transport = mode == kTransportHttp ? "http" : "pipe";
        // Each transport gets its own server and runner. A server can change its transport after a
        // failed send, so every case also checks which one the request really took.
        Scoped<AgentServer> server = MakeServer(mode);
        RecordingEvents events;
        MessageRunner runner(server, &events);
        for (const Case& c : cases) {
            SetScenario(std::string(R"({"faults": )") + c.faults + "}");
            const size_t before = AgentRequests().size();
            // A list, so that the comparison fails as well when the callback runs twice or not at
            // all.
            std::vector<int> results;
            RunAgentMessage(Scoped<BaseMessage>(new SimpleMessage(
                                "POST", "/agent", R"({"opt_in_feedback" : true})",
                                [&](int result) { results.push_back(result); })),
                            runner);
            EXPECT_EQ(results, std::vector<int>{c.result}) << transport << " " << c.faults;
            const std::vector<Logged> seen = Since(before);
            ASSERT_FALSE(seen.empty()) << transport << " " << c.faults;
            // The last request is the one to look at, because the first case also brings the
            // status request made while connecting.
            const Logged& sent = seen.back();
            EXPECT_EQ(sent.transport + " " + sent.method + " " + sent.path,
                      transport + " POST /agent") << TextOf(seen);
            EXPECT_EQ(sent.body, R"({"opt_in_feedback" : true})");
            EXPECT_EQ(sent.authorization, ReadyText("token"));
        }
        // A GET carries no body.
        SetScenario("{}");
        // Taken again after the cases, so that the GET is not mixed up with the POST requests
        // before it.
        const size_t before = AgentRequests().size();
        int result = -1;
        RunAgentMessage(Scoped<BaseMessage>(new SimpleMessage(
                            "GET", "/game", "", [&](int value) { result = value; })),
                        runner);
        EXPECT_EQ(result, 0) << transport;
        const std::vector<Logged> seen = Since(before);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().method + " " + seen.back().path, "GET /game");
        EXPECT_EQ(seen.back().body, "");
        // A header that describes a body would be wrong on a request without one.
        EXPECT_FALSE(seen.back().hasContentType) << transport;
    }
}

TEST(AgentMessages, SimpleMessageResultsOverHttpAndPipe) {
    tests::RunTestsInWorld("AgentMessagesBody.SimpleMessageResultsOverHttpAndPipe",
                           test::WorldWithAgent());
}

// Every send fails and keeps failing: the run goes on, pausing, until it is stopped.
TEST(AgentMessagesBody, ARunThatCannotSendEndsWhenStopped) {
    TEST_ONLY_IN_WORLD();
    ScopedWatch log;
    // The rule names no transport, so changing from HTTP to the pipe does not help and each round
    // fails again.
    SetScenario(R"({"faults": [{"method": "POST", "path": "/agent", "hangup": true}]})");
    Scoped<AgentServer> server = MakeServer(kTransportHttpThenPipe);
    RecordingEvents events;
    MessageRunner runner(server, &events);
    std::vector<int> results;
    // Held here as well as by the run, because its state is looked at after the run has ended.
    Scoped<BaseMessage> message(
        new SimpleMessage("POST", "/agent", "{}", [&](int result) { results.push_back(result); }));
    // The run does not end by itself, so it needs a thread of its own. results and events are
    // written there without a lock and are read after the join.
    std::thread run([&] { RunAgentMessage(message, runner); });
    // Several failed rounds, each followed by a new status request.
    const bool failedOften = log->WaitFor("Transport changed to", 4);
    runner.Stop();
    run.join();
    EXPECT_TRUE(failedOften);
    // A stopped run does not finish: nothing is reported and no result is given.
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(events.heard.empty());
    // A stop leaves the state as it was. It is send when the stop met the send or the pause after
    // it, and build when it came just after a reconnect.
    EXPECT_TRUE(message->State() == kMessageSend || message->State() == kMessageBuild)
        << message->State();
    size_t statusRequests = 0;
    for (const Logged& logged : AgentRequests()) {
        statusRequests += logged.method == "GET" && logged.path == "/agent";
    }
    // The first connection asks the status once and each reconnect asks again. The reconnect after
    // the last failure may be cut short by the stop, so it is not relied on.
    EXPECT_GE(statusRequests, 4u);
}

// The agent takes the request and never answers; only the stop ends the send.
TEST(AgentMessagesBody, AStopAbandonsASendInFlight) {
    TEST_ONLY_IN_WORLD();
    for (const int mode : {kTransportHttp, kTransportPipe}) {
        SetScenario(R"({"faults": [{"method": "POST", "path": "/agent", "hang": true}]})");
        // The second round finds the first round's POST in the log, so both the wait and the count
        // below start from here.
        const size_t before = AgentRequests().size();
        Scoped<AgentServer> server = MakeServer(mode);
        RecordingEvents events;
        MessageRunner runner(server, &events);
        std::vector<int> results;
        Scoped<BaseMessage> message(new SimpleMessage(
            "POST", "/agent", "{}", [&](int result) { results.push_back(result); }));
        std::thread run([&] { RunAgentMessage(message, runner); });
        // Waits until the agent has the POST, so that the stop meets a send in flight and not one
        // that is still to begin.
        const bool sent = WaitForRequests([&](const std::vector<Logged>& all) {
            return std::any_of(all.begin() + std::min(before, all.size()), all.end(),
                               [](const Logged& r) { return r.method == "POST"; });
        });
        runner.Stop();
        run.join();
        EXPECT_TRUE(sent) << mode;
        EXPECT_TRUE(results.empty()) << mode;
        EXPECT_TRUE(events.heard.empty()) << mode;
        // One POST: the abandoned send was not taken for a failure and sent again.
        size_t posts = 0;
        for (const Logged& r : Since(before)) posts += r.method == "POST";
        EXPECT_EQ(posts, 1u) << mode << "\n" << TextOf(Since(before));
    }
}

TEST(AgentMessages, ARunThatCannotSendEndsWhenStopped) {
    tests::RunTestsInWorld(
        "AgentMessagesBody.ARunThatCannotSendEndsWhenStopped:"
        "AgentMessagesBody.AStopAbandonsASendInFlight",
        test::WorldWithAgent());
}

// No agent to be found, then an agent file that may not be started.
TEST(AgentMessagesBody, AnUnreachableAgentIsReportedWithItsPath) {
    TEST_ONLY_IN_WORLD();
    const std::string path = test::WorldAgentFolder() + "/Agent.exe";
    ASSERT_FALSE(std::filesystem::exists(path));
    // The order matters: code 1 needs the folder without an agent file, and code 2 needs the file
    // that the second round writes.
    for (const int code : {1, 2}) {
        if (code == 2) {
            std::filesystem::create_directories(test::WorldAgentFolder());
            std::ofstream(path) << "#!/bin/sh\nexit 0\n";
            chmod(path.c_str(), 0775);  // writable by the group: never started
        }
        // Made anew in each round, so that nothing the server learned without the file is carried
        // over to the round with it.
        Scoped<AgentServer> server = MakeServer(kTransportHttpThenPipe);
        RecordingEvents events;
        MessageRunner runner(server, &events);
        std::vector<int> results;
        const auto record = [&](int result) { results.push_back(result); };
        RunAgentMessage(Scoped<BaseMessage>(new SimpleMessage("POST", "/agent", "{}", record)),
                        runner);
        EXPECT_EQ(events.heard, std::vector<std::string>{"error agent " + std::to_string(code) +
                                                         " filename=" + path});
        // A simple message counts as done after a launch error, so its callback still runs, and
        // just once.
        EXPECT_EQ(results, std::vector<int>{2400}) << code;

        // The message decides whether it notifies; a failed one never finishes.
        for (const bool notify : {false, true}) {
            Scoped<RecordingMessage> recorded(new RecordingMessage("/probe", 0));
            recorded->notifyAfterLaunchError = notify;
            RunAgentMessage(recorded, runner);
            // Neither list has "finished": the base class's OnLaunchError does not leave this
            // message done, so RunAgentMessage does not call OnFinished.
            const std::vector<std::string> expected =
                notify ? std::vector<std::string>{"launch error", "notify"}
                       : std::vector<std::string>{"launch error"};
            EXPECT_EQ(recorded->calls, expected) << code;
        }
    }
}

// An agent that starts and never listens: the client is stopped while it waits for it.
TEST(AgentMessagesBody, AStopWhileConnectingReportsNothing) {
    TEST_ONLY_IN_WORLD();
    const std::string path = test::WorldAgentFolder() + "/Agent.exe";
    std::filesystem::create_directories(test::WorldAgentFolder());
    // The test that runs before this one in the same world leaves an agent file behind, and
    // writing over it would keep its permissions. A leftover "started" would end the wait below
    // before the script had run.
    std::filesystem::remove(path);
    std::filesystem::remove(test::WorldAgentFolder() + "/started");
    // The script creates "started" beside itself to show that it ran, then sleeps for 600 seconds,
    // well beyond the 120 that the wait allows, so it does not listen while the test lasts.
    std::ofstream(path) << "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\nsleep 600\n";
    // Not writable by the group, unlike the file in the test above, so the client does start this
    // one.
    chmod(path.c_str(), 0755);

    Scoped<AgentServer> server = MakeServer(kTransportHttpThenPipe);
    RecordingEvents events;
    MessageRunner runner(server, &events);
    std::vector<int> results;
    Scoped<BaseMessage> message(
        new SimpleMessage("POST", "/agent", "{}", [&](int result) { results.push_back(result); }));
    std::thread run([&] { RunAgentMessage(message, runner); });
    const bool started = WaitForFile(test::WorldAgentFolder() + "/started");
    // Stop comes before CancelConnect. Giving up the connection can end the run with an
    // AgentLaunchException, which goes unreported just when the runner is already stopped; in the
    // other order an error could be reported. Stop alone does not end a connection attempt.
    runner.Stop();
    server->CancelConnect();
    run.join();
    EXPECT_TRUE(started);
    // front is evaluated just when the expectation fails, and the list then holds at least one
    // text.
    EXPECT_TRUE(events.heard.empty()) << events.heard.front();
    EXPECT_TRUE(results.empty());
}

TEST(AgentMessages, AnUnreachableAgentIsReportedWithItsPath) {
    // Started without WorldWithAgent, because both bodies need a world in which no agent is
    // running and write their own agent file.
    tests::RunTestsInWorld(
        "AgentMessagesBody.AnUnreachableAgentIsReportedWithItsPath:"
        "AgentMessagesBody.AStopWhileConnectingReportsNothing");
}

}  // namespace
}  // namespace Agent
