// The whole conversation of the client with the world's stand-in agent, as the application has
// it: the first games list, a registration, an install through its context with the form the
// agent asks for, its progress, an update and a launch. The manager runs on the process's clock
// and its own "Policy Handler Thread"; the test waits for what the listener hears.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/AgentServer.h"
#include "agent/AgentTestSupport.h"
#include "agent/InstallContext.h"
#include "agent/InstallModel.h"
#include "tests/support/TempFolder.h"

namespace Agent {
namespace {

using Log = std::vector<std::string>;

// What the listener and the context hear, in order, and a wait for a line.
class Heard {
public:
    void Add(std::string line) {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    // Generous: every step of the agent is a poll or two of at most 5 s.
    bool WaitFor(const std::string& line) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(120),
                                 [&] { return CountLocked(line) > 0; });
    }
    // The lines that begin with start.
    size_t Count(const std::string& start) {
        std::lock_guard<std::mutex> hold(lock_);
        return CountLocked(start);
    }
    Log Lines() {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }
    std::string Text() {
        std::string text = "heard:\n";
        for (const std::string& line : Lines()) text += "  " + line + "\n";
        return text;
    }

private:
    size_t CountLocked(const std::string& start) const {
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    }

    std::mutex lock_;
    std::condition_variable changed_;
    Log lines_;
};

std::string Join(const std::vector<std::string>& uids) {
    std::string joined;
    for (const std::string& uid : uids) joined += (joined.empty() ? "" : ",") + uid;
    return joined;
}

class ConversationListener : public AgentListener {
public:
    explicit ConversationListener(Heard& heard) : heard_(heard) {}

    void OnInitialGamesReported() override { heard_.Add("OnInitialGamesReported"); }
    void OnStatusCode(const std::string& uid, int status) override {
        heard_.Add("OnStatusCode " + uid + " " + std::to_string(status));
    }
    void OnAgentError(const AgentErrorData& error) override {
        heard_.Add("OnAgentError " + error.target + " " + std::to_string(error.code));
    }
    void OnInstallFormAccepted(const std::string& uid) override {
        heard_.Add("OnInstallFormAccepted " + uid);
    }
    void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress) override {
        heard_.Add("OnProgress " + uid + " " + std::to_string(progress->state));
    }
    void OnOperationStatus(const std::string& uid, AgentOpType type,
                           OperationStatus status) override {
        heard_.Add("OnOperationStatus " + uid + " " + std::to_string(type) + " " +
                   std::to_string(status));
    }
    void OnGamesList(const std::vector<std::string>& uids) override {
        heard_.Add("OnGamesList " + Join(uids));
    }
    void OnGameData(const std::string& uid, const Scoped<GameData>& data) override {
        const ServerFields server = data->ServerSnapshot();
        heard_.Add("OnGameData " + uid + (server.known ? " known" : " unknown") +
                   (server.playable ? " playable" : ""));
    }
    void OnProgressStateReached(const std::string& uid, bool freshInstall) override {
        heard_.Add("OnProgressStateReached " + uid + (freshInstall ? " fresh" : " known"));
    }
    void OnOperationCompleted(const std::string& uid, bool freshInstall) override {
        heard_.Add("OnOperationCompleted " + uid + (freshInstall ? " fresh" : " known"));
    }
    void OnGameFlag(const std::string& uid, bool freshInstall) override {
        heard_.Add("OnGameFlag " + uid + (freshInstall ? " fresh" : " known"));
    }

private:
    Heard& heard_;
};

// The application's side of an install: it answers the form with the request it fills in from
// the form's default folder, as the setup program's dialog does.
class AnsweringContext : public InstallContext {
public:
    AnsweringContext(AgentManager& manager, Heard& heard) : manager_(manager), heard_(heard) {}

    const std::string& Uid() const override { return uid_; }
    const std::string& Field2() const override { return patchUrl_; }
    const std::string& Field3() const override { return product_; }
    const std::string& Field4() const override { return entry_; }

    void OnRegistered() override { heard_.Add("context: OnRegistered"); }
    void OnInstallForm(const Scoped<InstallForm>& form) override {
        heard_.Add("context: OnInstallForm " + form->gameDir.defaultDir);
        Scoped<LocalRequestInfo> request(new LocalRequestInfo);
        request->gameDir = form->gameDir.defaultDir + "Velmora \"Saga\"\\";
        request->eula = true;
        request->primaryLanguage = "enUS";
        request->languages = form->language.list;
        manager_.SubmitInstallRequest(uid_, request);
    }
    void OnInstallReset() override { heard_.Add("context: OnInstallReset"); }
    void OnInstallFormAccepted() override { heard_.Add("context: OnInstallFormAccepted"); }

private:
    AgentManager& manager_;
    Heard& heard_;
    const std::string uid_ = "vsm";
    const std::string patchUrl_ = "http://127.0.0.1:1/patch/\"vsm\"";
    const std::string product_ = "Vsm\\Prod";
    const std::string entry_ = "enus";
};

// The requests the agent answered, one a line.
std::string Requests() {
    std::string text = "requests:\n";
    for (const json::Object& request : test::AgentLogLines(test::WorldAgentFolder(), "request")) {
        const auto status = request.Find("status");
        text += "  " + test::StandInAgent::Text(request, "method") + " " +
                test::StandInAgent::Text(request, "path") + " " +
                test::StandInAgent::Text(request, "body") + " -> " +
                (status != request.End() && status->element.Is<json::Number>()
                     ? std::to_string(
                           static_cast<int>(status->element.ConstCast<json::Number>().Value()))
                     : "?") +
                " " + test::StandInAgent::Text(request, "reply") + "\n";
    }
    return text;
}

// The lines of heard, in order, that are among wanted.
Log Only(const Log& heard, const Log& wanted) {
    Log kept;
    for (const std::string& line : heard) {
        if (std::find(wanted.begin(), wanted.end(), line) != wanted.end()) kept.push_back(line);
    }
    return kept;
}

// Reads the agent's request log with Python's own JSON reader and compares the bodies of the
// requests named in the wanted file (a JSON array of [method, path, body]); prints what differs.
const char kBodyCheck[] = R"(
import json, sys
requests = []
for line in open(sys.argv[1], encoding="utf-8"):
    record = json.loads(line)
    if record.get("event") == "request":
        requests.append(record)
def parsed(text):
    try:
        return json.loads(text)
    except ValueError:
        return "not JSON: " + text
for method, path, body in json.load(open(sys.argv[2], encoding="utf-8")):
    sent = [parsed(r["body"]) for r in requests if r["method"] == method and r["path"] == path]
    if body not in sent:
        print("%s %s sent %r, not %r" % (method, path, sent, body))
)";

std::string CheckBodiesWithPython(const std::string& wanted) {
    tests::TempFolder temp("vastmoor-bodies");
    test::WriteText(temp.Path() + "/check.py", kBodyCheck);
    test::WriteText(temp.Path() + "/wanted.json", wanted);
    const std::string command = "/usr/bin/python3 -B '" + temp.Path() + "/check.py' '" +
                                test::WorldAgentFolder() + "/agent-requests.jsonl' '" +
                                temp.Path() + "/wanted.json' 2>&1";
    FILE* python = popen(command.c_str(), "r");
    if (python == nullptr) return "python3 could not be started";
    std::string output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, python)) > 0;) output.append(buffer, n);
    const int status = pclose(python);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "python3 failed: " + output;
    return output;
}

TEST(InstallConversation, AgainstTheStandInAgent) {
    tests::RunTestsInWorld("InstallConversationBody.*", test::WorldWithAgent());
}

// The application's manager, listened to, against the world's agent with the scenario given.
class InstallConversationBody : public tests::WorldBody {
protected:
    void SetUp() override {
        WorldBody::SetUp();
        manager.AddListener(&listener);
    }
    void TearDown() override {
        manager.Stop();
        manager.RemoveListener(&listener);
    }
    // Starts the manager; true once the first games list was reported complete.
    bool Start(const std::string& scenario) {
        test::SetAgentScenario(test::WorldAgentFolder(), scenario);
        manager.Start();
        return heard.WaitFor("OnInitialGamesReported");
    }

    Heard heard;
    ConversationListener listener{heard};
    AgentManagerImpl manager{Scoped<AgentServer>(new AgentServer(
        "default", std::filesystem::read_symlink("/proc/self/exe"), "enUS", kTransportHttp, ""))};
};

TEST_F(InstallConversationBody, RegisterInstallWithItsFormUpdateAndLaunch) {
    ASSERT_TRUE(Start(R"({"register_polls": 1, "install_root": "/srv/Games",
                          "gamesession_polls": 0})"))
        << heard.Text() << Requests();
    // The agent lists only the desktop application, which nobody waits for.
    EXPECT_EQ(heard.Lines().front(), "OnGamesList velmora");

    // A registration the agent takes one poll for; its end lists the game and reads its data.
    manager.RegisterGame("reg", R"({"install_dir": "/srv/Games/R\"e\\g"})");
    ASSERT_TRUE(heard.WaitFor("OnGamesList velmora,reg")) << heard.Text() << Requests();
    ASSERT_TRUE(heard.WaitFor("OnGameData reg known playable")) << heard.Text() << Requests();
    EXPECT_EQ(
        Only(heard.Lines(),
             {"OnStatusCode reg 1008", "OnOperationStatus reg 10 1", "OnOperationStatus reg 10 0"}),
        (Log{"OnStatusCode reg 1008", "OnOperationStatus reg 10 1", "OnOperationStatus reg 10 0"}));

    // An install through its context, which answers the form it alone is given.
    AnsweringContext context(manager, heard);
    ASSERT_TRUE(manager.RegisterInstallContext(&context));
    ASSERT_TRUE(heard.WaitFor("OnOperationCompleted vsm fresh")) << heard.Text() << Requests();
    ASSERT_TRUE(heard.WaitFor("OnGameData vsm known playable")) << heard.Text() << Requests();
    manager.UnregisterInstallContext(&context);
    const Log install = {"context: OnRegistered",
                         "context: OnInstallForm /srv/Games/",
                         "context: OnInstallFormAccepted",
                         "OnInstallFormAccepted vsm",
                         "OnProgress vsm 1001",
                         "OnOperationStatus vsm 1 1",
                         "OnProgressStateReached vsm fresh",
                         "OnProgress vsm 1002",
                         "OnProgress vsm 1003",
                         "OnOperationCompleted vsm fresh",
                         "OnOperationStatus vsm 1 0"};
    EXPECT_EQ(Only(heard.Lines(), install), install);
    // The agent knew the game once the install ended: a second context is refused.
    AnsweringContext late(manager, heard);
    EXPECT_FALSE(manager.RegisterInstallContext(&late));

    // An update of the game the agent now knows.
    manager.UpdateGame("vsm", false);
    ASSERT_TRUE(heard.WaitFor("OnOperationCompleted vsm known")) << heard.Text() << Requests();

    // A launch, reported active until the agent lists no session of it.
    manager.LaunchGame("vsm", {"--realm=\"Sol\"", "C:\\Saves\\"});
    ASSERT_TRUE(heard.WaitFor("OnOperationStatus vsm 3 0")) << heard.Text() << Requests();
    manager.Stop();

    const Log lines = heard.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "OnInitialGamesReported"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "OnProgressStateReached vsm fresh"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "OnOperationCompleted vsm fresh"), 1);
    EXPECT_EQ(Only(lines, {"OnOperationStatus vsm 3 1", "OnOperationStatus vsm 3 0"}),
              (Log{"OnOperationStatus vsm 3 1", "OnOperationStatus vsm 3 0"}));
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("OnAgentError"), std::string::npos) << line;
        EXPECT_EQ(line.find("OnGameFlag"), std::string::npos) << line;
    }

    // What the client asked the agent to change, in order.
    Log changes;
    for (const json::Object& request : test::AgentLogLines(test::WorldAgentFolder(), "request")) {
        const std::string method = test::StandInAgent::Text(request, "method");
        const std::string path = test::StandInAgent::Text(request, "path");
        if (method != "GET" && path != "/agent" && path != "/version") {
            changes.push_back(method + " " + path);
        }
    }
    EXPECT_EQ(changes, (Log{"POST /register", "POST /install", "POST /install/vsm", "POST /update",
                            "POST /gamesession"}));
    // Quotes and backslashes in the values stay inside their strings.
    EXPECT_EQ(CheckBodiesWithPython(R"([
        ["POST", "/register", {"install_dir": "/srv/Games/R\"e\\g", "uid": "reg"}],
        ["POST", "/install", {"uid": "vsm", "instructions_patch_url": "http://127.0.0.1:1/patch/\"vsm\"",
                              "instructions_product": "Vsm\\Prod",
                              "instructions_dataset": ["torrent", "win", "vsm", "enus"]}],
        ["POST", "/install/vsm", {"game_dir": "/srv/Games/Velmora \"Saga\"\\", "eula": true,
                                  "language": ["enUS", "deDE"], "shortcut": "all",
                                  "tome_torrent": ""}],
        ["POST", "/update", {"uid": "vsm"}],
        ["POST", "/gamesession", {"uid": "vsm", "launch_arguments": ["--realm=\"Sol\"", "C:\\Saves\\"]}]
    ])"),
              "");
}

// The bootstrapper reads the desktop application's record on its own thread while the policy
// thread replaces it with what the agent reports: every snapshot is a whole record.
TEST_F(InstallConversationBody, SnapshotsOfTheDesktopApplicationWhileThePolicyThreadReplacesIt) {
    ASSERT_TRUE(Start("{}")) << heard.Text() << Requests();
    Scoped<GameResource> velmora;
    manager.FindGameResource(velmora, "velmora");
    ASSERT_TRUE(velmora) << "the games list made it";
    const Scoped<GameData> data = velmora->Data();

    // The marks and playable are left out: the thread sets them in place on the held record
    // before it replaces the record.
    const auto whole = [](const ServerFields& s) {
        const bool defaults =
            s.installDir.empty() && s.localVersion == "0.0.0.0" && s.installedLocales.empty();
        const bool installed = s.known && s.installDir == "/srv/Games/Velmora" &&
                               s.localVersion == "1.0.0.1" && s.currentVersion == "1.0.0.1" &&
                               s.installedLocales == std::vector<std::string>{"enUS"};
        return defaults || installed;
    };
    // The registration's end makes the thread read the game: the agent knows it now.
    manager.RegisterGame("velmora", R"({"install_dir": "/srv/Games/Velmora"})");
    size_t snapshots = 0;
    int torn = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (heard.Count("OnGameData velmora known") == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        if (!whole(data->ServerSnapshot())) ++torn;
        ++snapshots;
    }
    ASSERT_EQ(heard.Count("OnGameData velmora known"), 1u) << heard.Text() << Requests();
    EXPECT_EQ(torn, 0) << "of " << snapshots << " snapshots";
    const ServerFields last = data->ServerSnapshot();
    EXPECT_TRUE(last.known && whole(last));
}

}  // namespace
}  // namespace Agent
