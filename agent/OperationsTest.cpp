// The operations against the stand-in agent in a world of their own: what each kind sends in
// each state (the bodies as the agent's own JSON reader took them), and what the replies become
// for the listeners and the install context. The thread's clock is the test's: each pass moves
// it past every polling interval, so no test waits for time to go by.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/AgentManagerStubs.h"
#include "agent/AgentServer.h"
#include "agent/AgentTestSupport.h"
#include "agent/EventRecorders.h"
#include "agent/ForegroundGrant.h"
#include "agent/GameSession.h"
#include "agent/OperationMessage.h"
#include "agent/Operations.h"
#include "agent/SimpleMessage.h"
#include "json/Lookup.h"
#include "json/Reader.h"
#include "json/Writer.h"
#include "tests/support/WorldTests.h"

namespace Agent {
namespace {

using test::Log;

// A uid that a body written by format would break.
const std::string kOddUid = "q\"u\\id";

class OperationsManager : public AgentManagerImpl {
public:
    explicit OperationsManager(std::atomic<uint64_t>& now)
        : AgentManagerImpl(Scoped<AgentServer>(new AgentServer(
                               "default", std::filesystem::read_symlink("/proc/self/exe"), "enUS",
                               kTransportHttp, "")),
                           AgentManagerOptions{[&now] { return now.load(); }, {}}),
          now_(now) {
        AddListener(&listener);
    }
    ~OperationsManager() override {
        Stop();
        RemoveListener(&listener);
    }

    // Passes of the thread, each after the clock moved past every polling interval, until done
    // holds (at most passes of them).
    bool Drive(const std::function<bool()>& done, int passes = 40) {
        for (int i = 0; i < passes; ++i) {
            if (done()) {
                // What done saw may come from a run still in progress (the agent logs a
                // request before it answers): let it end before the clock moves again.
                Pass();
                return true;
            }
            now_ += 6'000'000;
            if (!test::WaitForPass(*this)) return false;
        }
        return done();
    }

    // The thread's next pass, without moving the clock: only what is due now runs.
    void Pass() { EXPECT_TRUE(test::WaitForPass(*this)); }

    Log Lines() {
        std::lock_guard<std::mutex> hold(lock);
        return log;
    }
    // The lines that hold part.
    Log LinesWith(const std::string& part) {
        Log lines;
        for (const std::string& line : Lines()) {
            if (line.find(part) != std::string::npos) lines.push_back(line);
        }
        return lines;
    }
    bool Heard(const std::string& line) {
        const Log lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    int Count(const std::string& line) {
        const Log lines = Lines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(lock);
        log.clear();
    }
    // Runs on the thread and waits for it.
    template <typename Body>
    void OnThread(Body body) {
        PostToHandlerThread(body);
        Pass();
    }
    // The uid's operation of the type, or null; its fields are the thread's to read.
    template <typename Kind>
    Scoped<Kind> Find(const std::string& uid, AgentOpType type) {
        Scoped<GameResource> resource;
        FindGameResource(resource, uid);
        return Scoped<Kind>(resource ? static_cast<Kind*>(resource->FindOperation(type).Get())
                                     : nullptr);
    }

    std::mutex lock;
    Log log;
    test::RecordingListener listener{log, &lock};

protected:
    // The games list plays no part here.
    Scoped<BaseMessage> NewGamesListMessage() override {
        return Scoped<BaseMessage>(new SimpleMessage("GET", "/game"));
    }

private:
    std::atomic<uint64_t>& now_;
};

std::string Folder() {
    return test::WorldAgentFolder();
}

std::string Member(const json::Object& line, const char* name) {
    std::string value;
    json::TryGetString(line, name, value);
    return value;
}

int Status(const json::Object& line) {
    const auto found = line.Find("status");
    return found == line.End() ? 0
                               : static_cast<int>(found->element.ConstCast<json::Number>().Value());
}

// The requests since the index, as "METHOD path", those holding part only.
std::vector<std::string> Requests(size_t since, const std::string& part = "") {
    std::vector<std::string> requests;
    const std::vector<json::Object> lines = test::AgentLogLines(Folder(), "request");
    for (size_t i = since; i < lines.size(); ++i) {
        std::string request = Member(lines[i], "method") + " " + Member(lines[i], "path");
        if (request.find(part) != std::string::npos) requests.push_back(std::move(request));
    }
    return requests;
}

size_t RequestCount() {
    return test::AgentLogLines(Folder(), "request").size();
}

bool Sent(size_t since, const std::string& request) {
    const std::vector<std::string> requests = Requests(since);
    return std::find(requests.begin(), requests.end(), request) != requests.end();
}

// The body of the first request since the index with that method and path, as the agent's
// JSON reader took it, written again by ours; "no JSON: ..." when it could not read it.
std::string BodyOf(size_t since, const std::string& method, const std::string& path) {
    const std::vector<json::Object> lines = test::AgentLogLines(Folder(), "request");
    for (size_t i = since; i < lines.size(); ++i) {
        if (Member(lines[i], "method") != method || Member(lines[i], "path") != path) continue;
        if (lines[i].Find("json_error") != lines[i].End()) {
            return "no JSON: " + Member(lines[i], "body");
        }
        const auto found = lines[i].Find("json");
        if (found == lines[i].End()) return "";
        std::string text;
        json::Writer writer(text);
        found->element.Accept(writer);
        return text;
    }
    return "not sent";
}

// The expected body in the same form.
std::string Expected(const std::string& json) {
    if (json.empty()) return "";
    json::Object object;
    json::Reader::Read(object, json);
    std::string text;
    json::Writer(text).WriteObject(object);
    return text;
}

class OperationsBody : public tests::WorldBody {
protected:
    // Outside the world the bodies skip, and the world's agent folder is none of theirs.
    void SetUp() override {
        tests::WorldBody::SetUp();
        if (IsSkipped()) return;
        test::SetAgentScenario(Folder(), "{}");
    }
    void TearDown() override {
        if (IsSkipped()) return;
        test::SetAgentScenario(Folder(), "{}");
    }

    std::atomic<uint64_t> now{1'000'000'000};
};

TEST(Operations, AgainstTheStandInAgent) {
    tests::RunTestsInWorld("OperationsBody.*", test::WorldWithAgent());
}

// The state of the uid's operation of the type, read from the test's thread; -1 for none.
int StateOf(OperationsManager& manager, const std::string& uid, AgentOpType type) {
    const Scoped<Operation> operation = manager.Find<Operation>(uid, type);
    return operation ? operation->State() : -1;
}

// Makes uid known to the agent (a registration of a folder) and to the client (its game data
// read once the registration ended).
void MakeKnown(OperationsManager& manager, const std::string& uid) {
    manager.RegisterGame(uid, R"({"install_dir": "/games/)" + uid + R"("})");
    ASSERT_TRUE(manager.Drive([&] {
        Scoped<GameResource> resource;
        manager.FindGameResource(resource, uid);
        return resource && resource->Data()->ServerSnapshot().known;
    }));
}

// Each row's call leads, after some passes, to the request; its body is compared with what the
// agent's own reader made of it. Values with quotes and backslashes stay strings.
TEST_F(OperationsBody, EachKindAndStateSendsItsRequest) {
    // A game updated some way is checked for its version once it becomes known.
    test::SetAgentScenario(Folder(), R"({"update_method": "client update"})");
    OperationsManager manager(now);
    manager.Start();
    MakeKnown(manager, "vsm");
    ASSERT_TRUE(manager.Drive([&] { return StateOf(manager, "vsm", kOpVersion) == kOpStateDone; }));

    struct Row {
        const char* what;
        std::function<void()> call;
        std::string method;
        std::string path;
        std::string body;  // JSON text; empty for none
    };
    const std::string odd = kOddUid;
    const std::string oddPath = "/install/" + odd;
    auto request = [] {
        Scoped<LocalRequestInfo> request(new LocalRequestInfo);
        request->gameDir = "C:\\Games\\\"Vel\"";
        request->eula = true;
        request->primaryLanguage = "enUS";
        request->languages = {"deDE", "enUS"};
        return request;
    };
    const std::vector<Row> rows = {
        {"install, create, unknown game",
         [&] {
             manager.InstallGame(odd, "http://127.0.0.1:1/p\"atch\\", "Pr\"od", "en\\US", "",
                                 kInstallDownload);
         },
         "POST", "/install",
         R"({"uid": "q\"u\\id", "instructions_patch_url": "http://127.0.0.1:1/p\"atch\\",
             "instructions_product": "Pr\"od",
             "instructions_dataset": ["torrent", "win", "q\"u\\id", "en\\US"]})"},
        {"install, form", [&] { manager.SubmitInstallRequest(odd, request()); }, "POST", oddPath,
         R"({"game_dir": "C:\\Games\\\"Vel\"", "eula": true, "language": ["enUS", "deDE"],
             "shortcut": "all", "tome_torrent": ""})"},
        {"install, poll", nullptr, "GET", oddPath, ""},
        {"install, stop", [&] { manager.CancelUpdate(odd); }, "DELETE", oddPath, ""},
        {"update, create, known game", [&] { manager.UpdateGame("vsm", false); }, "POST", "/update",
         R"({"uid": "vsm"})"},
        {"version, create", [&] { manager.CheckVersion("vsm"); }, "POST", "/version",
         R"({"uid": "vsm"})"},
        {"version, poll", nullptr, "GET", "/version/vsm", ""},
        {"launch, create",
         [&] {
             manager.LaunchGame(odd, {"--a=\"b\"", "c\\d"});
         },
         "POST", "/gamesession",
         R"({"uid": "q\"u\\id", "launch_arguments": ["--a=\"b\"", "c\\d"]})"},
        {"launch without arguments", [&] { manager.LaunchGameNoArguments("vsm"); }, "POST",
         "/gamesession", R"({"uid": "vsm"})"},
        {"shortcut", [&] { manager.CreateShortcut(odd, "Ti\"tle\\"); }, "POST", "/createshortcut",
         R"({"uid": "q\"u\\id", "title": "Ti\"tle\\"})"},
        {"register with instructions",
         [&] {
             manager.RegisterGameWithInstructions("Vlx", "http://127.0.0.1:1/patch?a=\"b\"", "enUS",
                                                  "", "C:\\Games\\\"Q\"\\", "reg1");
         },
         "POST", "/register",
         R"({"instructions_patch_url": "http://127.0.0.1:1/patch?a=\"b\"",
             "instructions_product": "Vlx", "primary_locale_hint": "enUS",
             "install_dir": "C:/Games/\"Q\""})"},
        {"register with a body",
         [&] { manager.RegisterGame(odd, R"({"install_dir": "/g/\"x\""})"); }, "POST", "/register",
         R"({"install_dir": "/g/\"x\"", "uid": "q\"u\\id"})"},
        {"backfill, create", [&] { manager.StartBackfill("vsm", false); }, "POST", "/backfill",
         R"({"uid": "vsm", "background_download": false})"},
        {"uninstall, create", [&] { manager.UninstallGame("vsm"); }, "DELETE", "/game/vsm", ""},
        {"delete install resource", nullptr, "DELETE", "/install/vsm", ""},
    };
    size_t since = 0;
    for (const Row& row : rows) {
        // A row without a call follows from the one before it, maybe in the same pass.
        if (row.call) {
            since = RequestCount();
            row.call();
        }
        EXPECT_TRUE(manager.Drive([&] { return Sent(since, row.method + " " + row.path); }))
            << row.what;
        EXPECT_EQ(BodyOf(since, row.method, row.path), Expected(row.body)) << row.what;
    }
}

// An empty patch URL registers nothing; an install folder over 259 bytes is refused, not cut.
TEST_F(OperationsBody, RegistrationsThatSendNothing) {
    OperationsManager manager(now);
    manager.Start();
    manager.Pass();
    const size_t since = RequestCount();
    manager.RegisterGameWithInstructions("Vlx", "", "", "", "/g", "none1");
    manager.RegisterGameWithInstructions("Vlx", "http://127.0.0.1:1/p", "", "",
                                         "/" + std::string(259, 'd'), "none2");
    manager.Drive([] { return false; }, 3);
    EXPECT_FALSE(Sent(since, "POST /register"));
}

// The backfill taken up again after an error resumes its resource instead of making a new one.
TEST_F(OperationsBody, ABackfillAfterAnErrorIsResumed) {
    OperationsManager manager(now);
    manager.Start();
    MakeKnown(manager, "bf");
    test::SetAgentScenario(Folder(),
                           R"({"faults": [{"method": "GET", "path": "/backfill/*",
                                           "merge": {"error": 805, "state": 1100}}]})");
    size_t since = RequestCount();
    manager.StartBackfill("bf", true);
    ASSERT_TRUE(manager.Drive([&] { return manager.Heard("listener: OnBackfillCompleted bf"); }));
    EXPECT_EQ(BodyOf(since, "POST", "/backfill"),
              Expected(R"({"uid": "bf", "background_download": true})"));
    since = RequestCount();
    manager.StartBackfill("bf", true);
    ASSERT_TRUE(manager.Drive([&] { return Sent(since, "POST /backfill/bf"); }));
    EXPECT_EQ(BodyOf(since, "POST", "/backfill/bf"), Expected(R"({"paused": false})"));
    EXPECT_FALSE(Sent(since, "POST /backfill"));

    // A resource to resume that the agent no longer has is made anew, in the same run.
    ASSERT_TRUE(manager.Drive([&] { return StateOf(manager, "bf", kOpBackfill) == kOpStateDone; }));
    test::SetAgentScenario(Folder(), R"({"faults": [
        {"method": "POST", "path": "/backfill/bf", "status": [404]},
        {"method": "GET", "path": "/backfill/*", "merge": {"error": 805, "state": 1100}}]})");
    since = RequestCount();
    manager.StartBackfill("bf", false);
    ASSERT_TRUE(manager.Drive([&] { return Sent(since, "POST /backfill"); }));
    const std::vector<std::string> requests = Requests(since);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 2),
              (std::vector<std::string>{"POST /backfill/bf", "POST /backfill"}));

    // One cancelled before it was ever made stays cancelled, and nothing is deleted.
    MakeKnown(manager, "bf3");
    since = RequestCount();
    manager.OnThread([&] {
        manager.StartBackfill("bf3", true);
        manager.CancelBackfill("bf3");
    });
    manager.Drive([] { return false; }, 3);
    EXPECT_EQ(Requests(since, "backfill"), std::vector<std::string>{});
    EXPECT_EQ(StateOf(manager, "bf3", kOpBackfill), kOpStateDone);
}

// An install through its context: the form reaches only the context, the accepted answer the
// context and then the listeners; the progress 1001-1004 reports its state once and the end.
TEST_F(OperationsBody, AnInstallWithItsForm) {
    test::SetAgentScenario(Folder(), R"({"install_root": "/srv/games"})");
    OperationsManager manager(now);
    test::RecordingContext context("inst", manager.log, &manager.lock);
    manager.Start();
    manager.Pass();
    ASSERT_TRUE(manager.RegisterInstallContext(&context));
    ASSERT_TRUE(
        manager.Drive([&] { return manager.Heard("context inst: OnInstallForm /srv/games/"); }));
    for (const std::string& line : manager.Lines()) {
        EXPECT_EQ(line.find("listener: OnInstallForm"), std::string::npos) << line;
    }
    manager.Clear();
    Scoped<LocalRequestInfo> request(new LocalRequestInfo);
    request->gameDir = "/games/inst";
    request->eula = true;
    request->primaryLanguage = "enUS";
    manager.SubmitInstallRequest("inst", request);
    ASSERT_TRUE(
        manager.Drive([&] { return manager.Heard("listener: OnOperationCompleted inst fresh"); }));
    manager.UnregisterInstallContext(&context);

    Log heard;
    for (const std::string& line : manager.Lines()) {
        if (line.find("OnProgress ") != std::string::npos ||
            line.find("OnGameData") != std::string::npos ||
            line.find("OnPlayableChanged") != std::string::npos) {
            continue;
        }
        heard.push_back(line);
    }
    EXPECT_EQ(
        heard,
        (Log{"context inst: OnInstallFormAccepted", "listener: OnInstallFormAccepted inst",
             "listener: OnOperationStatus inst 1 1", "listener: OnProgressStateReached inst fresh",
             "listener: OnOperationCompleted inst fresh", "listener: OnOperationStatus inst 1 0"}));
    EXPECT_EQ(manager.Count("listener: OnProgress inst 1001"), 1);
    EXPECT_EQ(manager.Count("listener: OnProgress inst 1003"), 1);

    // The install's end made the game known: its update is no fresh install.
    ASSERT_TRUE(manager.Drive([&] {
        Scoped<GameResource> resource;
        manager.FindGameResource(resource, "inst");
        return resource->Data()->ServerSnapshot().known;
    }));
    const size_t since = RequestCount();
    manager.UpdateGame("inst", false);
    ASSERT_TRUE(
        manager.Drive([&] { return manager.Heard("listener: OnOperationCompleted inst known"); }));
    EXPECT_EQ(BodyOf(since, "POST", "/update"), Expected(R"({"uid": "inst"})"));
}

// Progress errors: an impediment and an install error each reach the listeners once and are
// cleared when the progress no longer holds them. An agent error in reply to a poll ends the
// install.
TEST_F(OperationsBody, ErrorsInTheProgressAreReportedAndCleared) {
    test::SetAgentScenario(Folder(), R"({"install_status": 200, "install_steps": [
        {"state": 1001, "error": 805}, {"state": 1002, "error": 0}, {"state": 1003, "error": 701},
        {"state": 1003, "error": 0}, {"state": 1004}]})");
    OperationsManager manager(now);
    manager.Start();
    manager.InstallGame("err", "http://127.0.0.1:1/patch", "Vlx", "enUS", "", kInstallDownload);
    ASSERT_TRUE(
        manager.Drive([&] { return manager.Heard("listener: OnOperationCompleted err fresh"); }));
    EXPECT_EQ(manager.LinesWith("Error"),
              (Log{"listener: OnAgentError err 805", "listener: OnAgentErrorCleared err 805",
                   "listener: OnAgentError err 701", "listener: OnAgentErrorCleared err 701"}));

    manager.Clear();
    test::SetAgentScenario(Folder(), R"({"install_status": 200, "faults": [{"method": "GET",
        "path": "/install/err2", "error": 2600, "error_message": " \t no space left\n"}]})");
    AgentErrorData last;
    struct LastError : AgentListener {
        explicit LastError(AgentErrorData& error) : error_(error) {}
        void OnAgentError(const AgentErrorData& error) override { error_ = error; }
        AgentErrorData& error_;
    } lastError(last);
    manager.AddListener(&lastError);
    manager.InstallGame("err2", "http://127.0.0.1:1/patch", "Vlx", "enUS", "", kInstallDownload);
    ASSERT_TRUE(manager.Drive([&] { return manager.Heard("listener: OnAgentError err2 2600"); }));
    manager.RemoveListener(&lastError);
    EXPECT_EQ(manager.LinesWith(" err2"),
              (Log{"listener: OnGameFlag err2 fresh", "listener: OnOperationStatus err2 1 0",
                   "listener: OnProgress err2 1000", "listener: OnAgentError err2 2600"}));
    EXPECT_EQ(last.details["error_message"], "no space left");
    EXPECT_EQ(StateOf(manager, "err2", kOpInstallOrUpdate), kOpStateDone);

    // Asked again, the install starts over with the instructions it is given.
    test::SetAgentScenario(Folder(), R"({"install_status": 200})");
    const size_t since = RequestCount();
    manager.InstallGame("err2", "http://127.0.0.1:1/again", "Vlx", "enUS", "", kInstallDownload);
    ASSERT_TRUE(manager.Drive([&] { return Sent(since, "POST /install"); }));
    EXPECT_EQ(BodyOf(since, "POST", "/install"),
              Expected(R"({"uid": "err2", "instructions_patch_url": "http://127.0.0.1:1/again",
                           "instructions_product": "Vlx",
                           "instructions_dataset": ["torrent", "win", "err2", "enUS"]})"));
}

// A finished install is not cancelled (nothing is sent); a polling one is deleted.
TEST_F(OperationsBody, CancellingAnInstall) {
    test::SetAgentScenario(Folder(), R"({"install_status": 200,
        "install_steps": [1001, 1002, 1002, 1002, 1002, 1002, 1004]})");
    OperationsManager manager(now);
    manager.Start();
    manager.InstallGame("can", "http://127.0.0.1:1/patch", "Vlx", "enUS", "", kInstallDownload);
    ASSERT_TRUE(manager.Drive([&] { return manager.Heard("listener: OnProgress can 1002"); }));
    size_t since = RequestCount();
    manager.CancelUpdate("can");
    ASSERT_TRUE(manager.Drive([&] { return Sent(since, "DELETE /install/can"); }));
    manager.Drive([] { return false; }, 2);
    EXPECT_EQ(StateOf(manager, "can", kOpInstallOrUpdate), kOpStateDone);
    EXPECT_TRUE(manager.Heard("listener: OnOperationStatus can 1 0"));

    since = RequestCount();
    manager.CancelUpdate("can");
    manager.Drive([] { return false; }, 3);
    EXPECT_FALSE(Sent(since, "DELETE /install/can"));

    // A pause deletes the running install too, and is told as such.
    manager.InstallGame("pause", "http://127.0.0.1:1/patch", "Vlx", "enUS", "", kInstallDownload);
    ASSERT_TRUE(manager.Drive([&] { return manager.Heard("listener: OnProgress pause 1001"); }));
    since = RequestCount();
    manager.PauseUpdate("pause");
    ASSERT_TRUE(
        manager.Drive([&] { return manager.Heard("listener: OnOperationStatus pause 1 2"); }));
    EXPECT_EQ(Requests(since, "/install"), std::vector<std::string>{"DELETE /install/pause"});

    // One that was never made is not deleted.
    since = RequestCount();
    manager.CancelUpdate("never");
    manager.Drive([] { return false; }, 3);
    EXPECT_EQ(Requests(since, "DELETE"), std::vector<std::string>{});
    EXPECT_EQ(StateOf(manager, "never", kOpInstallOrUpdate), kOpStateDone);

    // One the agent already dropped is not made again.
    test::SetAgentScenario(Folder(), R"({"install_status": 200,
        "install_steps": [1001, 1002, 1002, 1002, 1002, 1002, 1004],
        "faults": [{"method": "DELETE", "path": "/install/gone", "status": [404]}]})");
    manager.InstallGame("gone", "http://127.0.0.1:1/patch", "Vlx", "enUS", "", kInstallDownload);
    ASSERT_TRUE(manager.Drive([&] { return manager.Heard("listener: OnProgress gone 1001"); }));
    since = RequestCount();
    manager.CancelUpdate("gone");
    ASSERT_TRUE(
        manager.Drive([&] { return manager.Heard("listener: OnOperationStatus gone 1 0"); }));
    EXPECT_EQ(Requests(since, "/install"), std::vector<std::string>{"DELETE /install/gone"});
    EXPECT_EQ(StateOf(manager, "gone", kOpInstallOrUpdate), kOpStateDone);
}

// The install polls every 500 ms once the agent took it: not before the interval has passed.
TEST_F(OperationsBody, AnAcceptedInstallPollsEvery500Ms) {
    test::SetAgentScenario(Folder(), R"({"install_status": 200, "install_steps": [1001, 1002]})");
    OperationsManager manager(now);
    manager.Start();
    manager.InstallGame("tick", "http://127.0.0.1:1/patch", "Vlx", "enUS", "", kInstallDownload);
    ASSERT_TRUE(manager.Drive([&] { return Sent(0, "GET /install/tick"); }));
    for (const auto& [advanceUs, polls] : std::vector<std::pair<uint64_t, int>>{
             {400'000, 0}, {100'000, 0}, {1, 1}, {499'999, 0}, {2, 1}}) {
        const size_t since = RequestCount();
        now += advanceUs;
        manager.Pass();
        const std::vector<std::string> requests = Requests(since);
        EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /install/tick"), polls)
            << "after " << advanceUs;
    }
}

// An update that stops the other games deletes their installs but the desktop application's;
// a launch stops the other games' background downloads.
TEST_F(OperationsBody, StartingOneGameStopsWorkForOthers) {
    std::string steps = "[1001";
    for (int i = 0; i < 60; ++i) steps += ", 1002";
    steps += "]";
    test::SetAgentScenario(Folder(), R"({"install_status": 200, "install_steps": )" + steps +
                                         R"(, "backfill_steps": )" + steps + "}");
    OperationsManager manager(now);
    manager.Start();
    MakeKnown(manager, "fill");
    // Installs stop background downloads, so the download starts last.
    for (const char* uid : {"other", "velmora"}) {
        manager.InstallGame(uid, "http://127.0.0.1:1/patch", "Vlx", "enUS", "", kInstallDownload);
    }
    manager.StartBackfill("fill", true);
    ASSERT_TRUE(manager.Drive([&] {
        return manager.Heard("listener: OnProgress other 1001") &&
               manager.Heard("listener: OnProgress velmora 1001") &&
               StateOf(manager, "fill", kOpBackfill) == kOpStatePolling;
    }));
    size_t since = RequestCount();
    manager.UpdateGame("fill", true);
    ASSERT_TRUE(manager.Drive([&] { return Sent(since, "DELETE /install/other"); }));
    manager.Drive([] { return false; }, 2);
    EXPECT_EQ(Requests(since, "DELETE"), std::vector<std::string>{"DELETE /install/other"});
    EXPECT_EQ(StateOf(manager, "fill", kOpBackfill), kOpStatePolling);  // it keeps running

    since = RequestCount();
    manager.LaunchGame("other", {});
    ASSERT_TRUE(manager.Drive([&] { return Sent(since, "DELETE /backfill/fill"); }));
    EXPECT_EQ(Requests(since, "DELETE"), std::vector<std::string>{"DELETE /backfill/fill"});
}

// A version poll that is not done yet changes nothing; the one at 1004 ends the check, and a
// game that is not playable then is told with its version.
TEST_F(OperationsBody, AVersionCheckEndsAt1004) {
    test::SetAgentScenario(Folder(), R"({"update_method": "patch on demand"})");
    OperationsManager manager(now);
    manager.Start();
    MakeKnown(manager, "ver");
    ASSERT_TRUE(manager.Drive([&] { return StateOf(manager, "ver", kOpVersion) == kOpStateDone; }));
    test::SetAgentScenario(Folder(), R"({"update_method": "patch on demand", "faults": [
        {"method": "GET", "path": "/version/ver", "body": {"state": 1003}, "count": 1},
        {"method": "GET", "path": "/version/ver",
         "body": {"state": 1004, "playable": false, "current_version": "2.0.0.9"}}]})");
    manager.Clear();
    const size_t since = RequestCount();
    manager.CheckVersion("ver");
    ASSERT_TRUE(manager.Drive([&] { return Sent(since, "GET /version/ver"); }));
    EXPECT_EQ(StateOf(manager, "ver", kOpVersion), kOpStatePolling);
    EXPECT_EQ(manager.Lines(), Log{});
    ASSERT_TRUE(manager.Drive([&] { return StateOf(manager, "ver", kOpVersion) == kOpStateDone; }));
    EXPECT_TRUE(manager.Heard("listener: OnGameData ver game data ver"));
    EXPECT_TRUE(manager.Heard("listener: OnGameText ver 2.0.0.9"));
}

// A launch reports itself active until the agent lists no session of the game any more.
TEST_F(OperationsBody, ALaunchFollowsItsSessions) {
    test::SetAgentScenario(Folder(), R"({"gamesession_polls": 2, "session_pid": 4343})");
    OperationsManager manager(now);
    std::atomic<int32_t> granted{0};
    SetForegroundGrantHook([&granted](int32_t pid) { granted = pid; });
    manager.Start();
    manager.Pass();
    manager.LaunchGame("run", {"--x"});
    ASSERT_TRUE(manager.Drive([&] { return Sent(0, "GET /gamesession/run"); }));
    std::vector<int32_t> pids;
    const auto launches = manager.Find<ExecuteOperation>("run", kOpGameSession);
    ASSERT_TRUE(launches);
    manager.OnThread([&] {
        for (const auto& session : launches->Sessions()) pids.push_back(session->pid);
    });
    EXPECT_EQ(pids, std::vector<int32_t>{4343});
    ASSERT_TRUE(
        manager.Drive([&] { return manager.Heard("listener: OnOperationStatus run 3 0"); }));
    SetForegroundGrantHook({});
    EXPECT_EQ(manager.Lines(),
              (Log{"listener: OnOperationStatus run 3 1", "listener: OnOperationStatus run 3 0"}));
    EXPECT_GT(granted.load(), 0);  // the agent's pid
}

// An uninstall that completes tells that the game is gone; one of a game the agent does not
// have ends in error 2421 and sends nothing more when its policy runs again.
TEST_F(OperationsBody, UninstallCompleteOrNotFound) {
    OperationsManager manager(now);
    manager.Start();
    MakeKnown(manager, "un1");
    manager.Clear();
    manager.UninstallGame("un1");
    ASSERT_TRUE(manager.Drive([&] { return manager.Heard("listener: OnGameEvent un1"); }));
    EXPECT_FALSE(manager.Heard("listener: OnAgentError un1 2421"));
    Scoped<GameResource> resource;
    manager.FindGameResource(resource, "un1");
    EXPECT_FALSE(resource->Data()->ServerSnapshot().known);

    manager.UninstallGame("un2");
    ASSERT_TRUE(manager.Drive([&] { return manager.Heard("listener: OnAgentError un2 2421"); }));
    EXPECT_EQ(StateOf(manager, "un2", kOpUninstall), kOpStateUninstalled);
    const size_t since = RequestCount();
    manager.Policies()->TriggerPolicy("un2 Uninstall");
    manager.Drive([] { return false; }, 2);
    EXPECT_FALSE(Sent(since, "DELETE /game/un2"));
    EXPECT_EQ(manager.Count("listener: OnAgentError un2 2421"), 1);
}

// A registration the agent takes its time with is told as waiting (1008) at every poll, then
// as ended; instructions that are no JSON end it without a request.
TEST_F(OperationsBody, ARegistrationWaitsAndEnds) {
    test::SetAgentScenario(Folder(), R"({"register_polls": 2})");
    OperationsManager manager(now);
    manager.Start();
    manager.Pass();
    manager.RegisterGame("reg", R"({"install_dir": "/games/reg"})");
    ASSERT_TRUE(
        manager.Drive([&] { return manager.Heard("listener: OnOperationStatus reg 10 0"); }));
    EXPECT_EQ(manager.LinesWith("Status"),
              (Log{"listener: OnStatusCode reg 1008", "listener: OnOperationStatus reg 10 1",
                   "listener: OnStatusCode reg 1008", "listener: OnOperationStatus reg 10 1",
                   "listener: OnOperationStatus reg 10 0"}));
    const auto registration = manager.Find<RegisterOperation>("reg", kOpRegister);
    ASSERT_TRUE(registration);
    manager.OnThread([&] { EXPECT_EQ(registration->ResultUri(), "/game/reg"); });

    manager.Clear();
    const size_t since = RequestCount();
    manager.RegisterGame("bad", "{\"install_dir\": ");
    ASSERT_TRUE(
        manager.Drive([&] { return manager.Heard("listener: OnOperationStatus bad 10 0"); }));
    EXPECT_FALSE(Sent(since, "POST /register"));
}

// A resource the agent no longer has is made again in the same run.
TEST_F(OperationsBody, ANotFoundResourceIsMadeAgain) {
    OperationsManager manager(now);
    manager.Start();
    MakeKnown(manager, "re");
    test::SetAgentScenario(
        Folder(), R"({"faults": [{"method": "GET", "path": "/update/re", "status": [404]}]})");
    const size_t since = RequestCount();
    manager.UpdateGame("re", false);
    ASSERT_TRUE(manager.Drive([&] { return manager.Heard("listener: OnOperationStatus re 1 0"); }));
    const std::vector<std::string> updates = Requests(since, "/update");
    ASSERT_GE(updates.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(updates.begin(), updates.begin() + 4),
              (std::vector<std::string>{"POST /update", "GET /update/re", "POST /update",
                                        "GET /update/re"}));
}

// An operation the game document names, running for another client, is polled where the
// agent said, never made again.
TEST_F(OperationsBody, AnOperationOfTheGameDocumentIsPolled) {
    test::SetAgentScenario(Folder(), R"({"update_steps": [1003, 1003, 1003, 1003, 1003, 1003,
        1003, 1003, 1003, 1003, 1003, 1003, 1003, 1003, 1003, 1003, 1003, 1003, 1003, 1004]})");
    {
        OperationsManager other(now);
        other.Start();
        MakeKnown(other, "doc");
        other.UpdateGame("doc", false);
        ASSERT_TRUE(other.Drive([&] { return other.Heard("listener: OnProgress doc 1003"); }));
    }
    OperationsManager manager(now);
    manager.Start();
    const size_t since = RequestCount();
    manager.CheckVersion("doc");  // makes the game's resource, whose game data is read at once
    ASSERT_TRUE(manager.Drive([&] { return Sent(since, "GET /update/doc"); }));
    // On a slow machine the next poll may already have gone out; a POST never may.
    const std::vector<std::string> updates = Requests(since, "update");
    ASSERT_FALSE(updates.empty());
    for (const std::string& request : updates) EXPECT_EQ(request, "GET /update/doc");
    EXPECT_EQ(StateOf(manager, "doc", kOpInstallOrUpdate), kOpStatePolling);
}

// 400 and 405 are sent again twice in an operation's whole life; after that each is error 2300
// at once.
TEST_F(OperationsBody, BadRequestsAreRetriedTwiceInAnOperationsLife) {
    test::SetAgentScenario(Folder(), R"({"faults": [{"method": "POST", "path": "/createshortcut",
        "status": [400, 405, 400, 405], "count": 4}, {"method": "POST", "path": "/createshortcut",
        "status": 400}]})");
    OperationsManager manager(now);
    manager.Start();
    manager.Pass();
    std::vector<int> statuses;
    for (int round = 1; round <= 2; ++round) {
        const size_t since = RequestCount();
        manager.CreateShortcut("bad", "Bad");
        ASSERT_TRUE(manager.Drive(
            [&] { return manager.Count("listener: OnAgentError agent 2300") == round; }));
        statuses.push_back(-1);  // a round begins
        const std::vector<json::Object> lines = test::AgentLogLines(Folder(), "request");
        for (size_t i = since; i < lines.size(); ++i) {
            if (Member(lines[i], "path") == "/createshortcut") statuses.push_back(Status(lines[i]));
        }
    }
    EXPECT_EQ(statuses, (std::vector<int>{-1, 400, 405, 400, -1, 405}));
}

// The agent's own update is learnt, not made: its first run polls "/agent" and 1004 ends it.
TEST_F(OperationsBody, TheAgentUpdatePollsAtOnce) {
    test::SetAgentScenario(Folder(), R"({"agent_steps": [1001, 1004]})");
    OperationsManager manager(now);
    manager.Start();
    manager.Pass();
    manager.Clear();
    const size_t since = RequestCount();
    manager.UpdateAgent();
    ASSERT_TRUE(manager.Drive([&] {
        return manager.Heard("listener: OnOperationCompleted quillmar_update_agent fresh");
    }));
    for (const std::string& request : Requests(since)) {
        EXPECT_EQ(request, "GET /agent");
    }
    EXPECT_TRUE(manager.Heard("listener: OnProgressStateReached quillmar_update_agent fresh"));
    manager.UpdateAgent();
    manager.Pass();
    EXPECT_EQ(manager.Count("listener: OnOperationCompleted quillmar_update_agent fresh"), 1);
}

// A request submitted on the thread is taken after the work in progress, not inside it.
TEST_F(OperationsBody, AnInstallRequestSubmittedOnTheThreadWaitsForTheWorkInProgress) {
    OperationsManager manager(now);
    manager.Start();
    manager.Pass();
    Scoped<LocalRequestInfo> request(new LocalRequestInfo);
    request->gameDir = "/games/sub";
    bool takenInside = true;
    manager.OnThread([&] {
        Scoped<GameResource> resource;
        manager.GetGameResource(resource, "sub");
        manager.SubmitInstallRequest("sub", request);
        takenInside = resource->Data()->Request() == request;
    });
    EXPECT_FALSE(takenInside);
    Scoped<GameResource> resource;
    manager.FindGameResource(resource, "sub");
    EXPECT_EQ(resource->Data()->RequestSnapshot().gameDir, "/games/sub");
}

// What the client keeps of a game-session reply.
TEST(GameSessions, OnlyObjectsWithAProcessIdCount) {
    json::Object reply;
    json::Reader::Read(reply, R"({
        "a": {"pid": 12, "launch_path": "/g/run", "launch_arguments": "--x --y"},
        "b": {"pid": 0}, "c": {"pid": -4}, "d": {"pid": "12"}, "e": {"launch_path": "/g"},
        "f": 7, "g": {"pid": 1e12}, "h": {"pid": 13.9}})");
    std::vector<std::string> read;
    for (const Scoped<GameSession>& session : ReadGameSessions(reply)) {
        std::string arguments;
        for (const std::string& argument : session->launchArguments)
            arguments += "[" + argument + "]";
        read.push_back(std::to_string(session->pid) + " " + session->launchPath + " " + arguments);
    }
    EXPECT_EQ(read, (std::vector<std::string>{"12 /g/run [--x --y]", "13  "}));
}

// Names are the agent's exact texts; "register" is the client's own kind.
TEST(Operations, TheAgentsNamesOfOperations) {
    for (const auto& [name, type] : std::vector<std::pair<std::string, AgentOpType>>{
             {"install", kOpInstallOrUpdate},
             {"update", kOpInstallOrUpdate},
             {"repair", kOpRepair},
             {"delinstallres", kOpDeleteInstallResource},
             {"register", kOpNone},
             {"Install", kOpNone},
             {"", kOpNone}}) {
        EXPECT_EQ(OperationTypeFromName(name), type) << name;
    }
}

// The kinds without a class are filed under their own type, once, and never do anything.
TEST(Operations, ResourcesMakeOneOperationPerTypeWithItsPolicy) {
    Scoped<PolicyHandler> policies(new PolicyHandler([] { return uint64_t(1'000'000); }));
    Scoped<GameResource> resource(new GameResource("one", policies, true));
    EXPECT_EQ(resource->FindOperation(kOpVersion), nullptr);  // the games list is disabled
    for (AgentOpType type : {kOpRepair, kOpMove, kOpInstallOrUpdate, kOpRegister}) {
        const Scoped<Operation> made = resource->GetOperation(type, true);
        EXPECT_EQ(resource->GetOperation(type, false), made) << type;
        EXPECT_TRUE(policies->Lookup(made->PolicyName())) << type;
    }
    EXPECT_EQ(resource->Operations().size(), 4u);
    EXPECT_EQ(resource->FindOperation(kOpMove)->State(), kOpStateDone);
    EXPECT_EQ(resource->FindOperation(kOpInstallOrUpdate)->State(), kOpStateCreate);
    EXPECT_EQ(resource->FindOperation(kOpMove)->PolicyName(), "one Ignored");

    // A learnt operation polls the path it was given; an unknown name makes nothing.
    EXPECT_TRUE(resource->PollOperationAt("uninstall", "/uninstall/one"));
    EXPECT_FALSE(resource->PollOperationAt("uninstall", "/uninstall/one"));
    EXPECT_FALSE(resource->PollOperationAt("sideload", "/x"));
    const Scoped<Operation> uninstall = resource->FindOperation(kOpUninstall);
    EXPECT_EQ(uninstall->State(), kOpStatePollOnce);
    EXPECT_EQ(uninstall->RequestPath(), "/uninstall/one");

    // Stop leaves the operations that keep running alone.
    resource->FindOperation(kOpInstallOrUpdate)->SetResourcePath("/install/one");
    resource->FindOperation(kOpRegister)->SetResourcePath("/register/1");
    resource->StopOperations();
    EXPECT_EQ(resource->FindOperation(kOpInstallOrUpdate)->State(), kOpStateStopping);
    EXPECT_EQ(resource->FindOperation(kOpRegister)->State(), kOpStateStopping);
    EXPECT_EQ(uninstall->State(), kOpStatePollOnce);
    resource->StopOperationsOfTypes({kOpUninstall});
    EXPECT_EQ(uninstall->State(), kOpStateStopping);
}

}  // namespace
}  // namespace Agent
