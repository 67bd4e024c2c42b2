// The games list and game messages: what they read from the agent's replies, the flags a game
// reply raises and the events they become for the listeners. The replies are given to the
// messages directly, and run once more through the request state machine against the world's
// stand-in agent.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentManagerStubs.h"
#include "agent/AgentServer.h"
#include "agent/AgentTestSupport.h"
#include "agent/GameListMessage.h"
#include "agent/GameMessage.h"
#include "agent/InstallModel.h"
#include "agent/MessageRunner.h"
#include "agent/SimpleMessage.h"
#include "json/Lookup.h"
#include "json/Reader.h"

namespace Agent {
namespace {

using Log = std::vector<std::string>;

json::Object Parse(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

std::string Join(const std::vector<std::string>& uids) {
    std::string joined;
    for (const std::string& uid : uids) joined += (joined.empty() ? "" : ",") + uid;
    return joined;
}

// The listener calls the two messages can cause.
class GamesListener : public AgentListener {
public:
    explicit GamesListener(Log& log) : log_(log) {}

    void OnInitialGamesReported() override { log_.push_back("OnInitialGamesReported"); }
    void OnAgentError(const AgentErrorData& error) override {
        log_.push_back("OnAgentError " + error.target + " " + std::to_string(error.code));
    }
    void OnGamesList(const std::vector<std::string>& uids) override {
        log_.push_back("OnGamesList " + Join(uids));
    }
    void OnGameData(const std::string& uid, const Scoped<GameData>& data) override {
        const ServerFields server = data->ServerSnapshot();
        log_.push_back("OnGameData " + uid + (server.known ? " known" : " unknown") +
                       (server.playable ? " playable" : ""));
    }
    void OnPlayableChanged(const std::string& uid) override {
        log_.push_back("OnPlayableChanged " + uid);
    }
    void OnGameEvent(const std::string& uid) override { log_.push_back("OnGameEvent " + uid); }

private:
    Log& log_;
};

// Makes resources on demand, as the manager does, and never starts its thread.
class ResourcesManager : public test::StubbedAgentManager {
public:
    ResourcesManager()
        : StubbedAgentManager(Scoped<AgentServer>(
              new AgentServer("default", std::filesystem::read_symlink("/proc/self/exe"), "enUS",
                              kTransportHttp, ""))) {}
    ~ResourcesManager() override { Stop(); }

    Scoped<GameResource>& FindGameResource(Scoped<GameResource>& resource,
                                           const std::string& uid) override {
        const auto found = resources.find(uid);
        resource = found == resources.end() ? nullptr : found->second;
        return resource;
    }
    Scoped<GameResource>& GetGameResource(Scoped<GameResource>& resource,
                                          const std::string& uid) override {
        Scoped<GameResource>& held = resources[uid];
        if (!held) held = new GameResource(uid, false);
        resource = held;
        return resource;
    }

    std::map<std::string, Scoped<GameResource>> resources;

protected:
    Scoped<BaseMessage> NewGamesListMessage() override { return nullptr; }
};

// A game's operations that poll nowhere; counts the version checks asked for.
class NoOperations : public GameOperations {
public:
    int versionChecks = 0;
    bool PollOperationAt(const std::string&, const std::string&) override { return false; }
    void TriggerVersionCheck() override { ++versionChecks; }
};

// ---- the games list -------------------------------------------------------------------------

TEST(GameListMessage, ListsGamesWithALinkAndGivesEachItsResourceAtTheLink) {
    struct Case {
        const char* name;
        const char* reply;
        std::vector<std::string> uids;
        std::map<std::string, std::string> paths;  // resource paths afterwards
    };
    const std::vector<Case> cases{
        {"empty", "{}", {}, {}},
        {"document order, \"client\" left out",
         R"({"vsm": {"link": "/game/vsm"}, "client": {"link": "/game/client"},
             "velmora": {"link": "/game/velmora"}, "abc": {"link": "/game/abc"}})",
         {"vsm", "velmora", "abc"},
         {{"vsm", "/game/vsm"}, {"velmora", "/game/velmora"}, {"abc", "/game/abc"}}},
        {"members without a \"link\" text",
         R"({"a": {}, "b": {"link": 5}, "c": "/game/c", "d": [{"link": "/game/d"}],
             "e": {"link": null}, "f": {"href": "/game/f"}, "g": {"other": 1, "link": "/g"}})",
         {"g"},
         {{"g", "/g"}}},
        {"a link elsewhere moves the resource",
         R"({"vsm": {"link": "/game/vsm?build=2"}, "Vsm": {"link": "/game/Vsm"}})",
         {"vsm", "Vsm"},
         {{"vsm", "/game/vsm?build=2"}, {"Vsm", "/game/Vsm"}}},
        {"an empty link is a link", R"({"vsm": {"link": ""}})", {"vsm"}, {{"vsm", ""}}},
    };
    for (const Case& c : cases) {
        ResourcesManager manager;
        GameListMessage message(manager);
        message.Begin();
        message.OnResult(200, Parse(c.reply));
        EXPECT_EQ(message.State(), kMessageNotify) << c.name;
        EXPECT_EQ(message.NotifyKind(), kNotifyGamesList) << c.name;
        EXPECT_EQ(message.GamesList(), c.uids) << c.name;
        std::map<std::string, std::string> paths;
        for (const auto& [uid, resource] : manager.resources) paths[uid] = resource->Path();
        EXPECT_EQ(paths, c.paths) << c.name;
    }
}

TEST(GameListMessage, EveryRunListsAfreshAndLinksOnlyChangeWhenTheyDiffer) {
    ResourcesManager manager;
    Scoped<GameResource> vsm;
    manager.GetGameResource(vsm, "vsm");
    EXPECT_EQ(vsm->Path(), "/game/vsm");
    GameListMessage message(manager);
    EXPECT_STREQ(message.Path(), "/game");

    message.OnResult(200, Parse(R"({"vsm": {"link": "/game/vsm/2"}, "abc": {"link": "/x"}})"));
    EXPECT_EQ(message.GamesList(), (std::vector<std::string>{"vsm", "abc"}));
    EXPECT_EQ(vsm->Path(), "/game/vsm/2");

    message.Reset();
    message.Begin();
    message.OnResult(200, Parse(R"({"abc": {"link": "/x"}})"));
    EXPECT_EQ(message.GamesList(), (std::vector<std::string>{"abc"}));
    EXPECT_EQ(vsm->Path(), "/game/vsm/2") << "a game left out of the list keeps its path";
    EXPECT_EQ(manager.resources.size(), 2u);
}

// ---- a game ---------------------------------------------------------------------------------

// One reply after another to the same game: the flags each raises, where the message goes next
// and what the listeners hear.
TEST(GameMessage, ChangeFlagsOfSuccessiveRepliesAndTheirEventsInFlagOrder) {
    struct Step {
        const char* name;
        const char* reply;  // null: HTTP 404
        int flags;
        Log heard;
    };
    const std::vector<Step> steps{
        {"first report of a game the agent knows",
         R"({"local_version": "1.0"})",
         1 | 16,
         {"OnGameData vsm known"}},
        {"nothing new", R"({"local_version": "1.0"})", 0, {}},
        {"a member changed", R"({"local_version": "1.1"})", 1, {"OnGameData vsm known"}},
        {"playable after a change",
         R"({"local_version": "1.1", "playable": true})",
         1 | 2,
         {"OnGameData vsm known playable", "OnPlayableChanged vsm"}},
        {"the agent forgot the game", nullptr, 8, {"OnGameEvent vsm"}},
        {"and still does not know it", nullptr, 0, {}},
        {"known again, playable at once",
         R"({"playable": true})",
         1 | 2,
         {"OnGameData vsm known playable", "OnPlayableChanged vsm"}},
        {"members of the wrong type are absent",
         R"({"playable": true, "local_version": 2, "install_dir": false, "last_played": "1"})",
         0,
         {}},
    };
    Log heard;
    ResourcesManager manager;
    GamesListener listener(heard);
    manager.AddListener(&listener);
    Scoped<GameResource> resource;
    manager.GetGameResource(resource, "vsm");
    NoOperations operations;
    Scoped<GameMessage> message(new GameMessage(*resource, operations));
    EXPECT_STREQ(message->Path(), "/game/vsm");
    EXPECT_EQ(message->NotifyKind(), kNotifyMessage);
    for (const Step& step : steps) {
        message->Reset();
        message->Begin();
        if (step.reply != nullptr) {
            message->OnResult(200, Parse(step.reply));
        } else {
            message->OnNotFound();
        }
        EXPECT_EQ(message->ChangeFlags(), step.flags) << step.name;
        EXPECT_EQ(message->State(), step.flags != 0 ? kMessageNotify : kMessageDone) << step.name;
        heard.clear();
        if (message->State() == kMessageNotify) message->Notify(&manager);
        EXPECT_EQ(heard, step.heard) << step.name;
    }
    EXPECT_EQ(operations.versionChecks, 0) << "the game is updated no known way";
    manager.RemoveListener(&listener);
}

TEST(GameMessage, ANotFoundGameStartsOverFromTheDefaults) {
    struct Case {
        const char* name;
        bool reportedBefore;
        bool knownBefore;
        int flags;
    };
    for (const Case& c :
         {Case{"never reported", false, false, 16},
          Case{"never reported, known", false, true, 8 | 16},
          Case{"reported, unknown", true, false, 0}, Case{"reported, known", true, true, 8}}) {
        ResourcesManager manager;
        Scoped<GameResource> resource;
        manager.GetGameResource(resource, "vsm");
        if (c.reportedBefore) resource->TakeFirstReport();
        const Scoped<ServerData> before = resource->Data()->Server();
        before->known = c.knownBefore;
        before->playable = true;
        before->installDir = "/games/vsm";
        NoOperations operations;
        GameMessage message(*resource, operations);
        message.OnNotFound();
        EXPECT_EQ(message.ChangeFlags(), c.flags) << c.name;
        const Scoped<ServerData> after = resource->Data()->Server();
        EXPECT_NE(after, before) << c.name << ": the record is replaced, not edited";
        EXPECT_TRUE(*after == ServerData()) << c.name;
        EXPECT_TRUE(after->changed) << c.name;
        EXPECT_FALSE(after->known) << c.name;
        EXPECT_EQ(before->installDir, "/games/vsm") << c.name << ": a listener's copy stays";
    }
}

TEST(GameMessage, ANewlyKnownGameUpdatedSomeWayAsksForTheVersionCheck) {
    for (const auto& [method, checks] :
         std::vector<std::pair<std::string, int>>{{"", 0},
                                                  {R"(, "update_method": "patch on demand")", 1},
                                                  {R"(, "update_method": "client update")", 1},
                                                  {R"(, "update_method": "other")", 0}}) {
        ResourcesManager manager;
        Scoped<GameResource> resource;
        manager.GetGameResource(resource, "vsm");
        NoOperations operations;
        GameMessage message(*resource, operations);
        message.OnResult(200, Parse(R"({"playable": true)" + method + "}"));
        message.OnResult(200, Parse(R"({"playable": true)" + method + "}"));
        EXPECT_EQ(operations.versionChecks, checks) << method;
    }
}

// A reader on another thread (the bootstrapper's, given the game data by OnGameData) takes
// snapshots of "velmora" while the policy thread's replies replace its record: every snapshot
// is a whole record the agent reported, or the defaults a 404 starts over from.
TEST(GameMessage, SnapshotsOnAnotherThreadAreWholeRecordsWhileRepliesReplaceThem) {
    const Scoped<GameResource> resource(new GameResource("velmora", false));
    NoOperations operations;
    GameMessage message(*resource, operations);
    const json::Object replies[2] = {
        Parse(R"({"playable": true, "install_dir": "/games/a", "local_version": "1.0",
                  "installed_locales": ["enUS"], "last_played": 10})"),
        Parse(R"({"playable": false, "install_dir": "/games/bb", "local_version": "2.0",
                  "installed_locales": ["enUS", "deDE"], "last_played": 20})")};
    std::atomic<bool> done{false};
    std::thread policy([&] {
        for (int i = 0; i < 3000; ++i) {
            message.Reset();
            message.Begin();
            if (i % 5 == 4) {
                message.OnNotFound();
            } else {
                message.OnResult(200, replies[i & 1]);
            }
        }
        done.store(true);
    });
    // Playable is left out: the policy thread sets it in place on the held record (merge step 4).
    const auto kind = [](const ServerFields& s) {
        const auto is = [&](const char* dir, const char* version, std::vector<std::string> locales,
                            int64_t played) {
            return s.installDir == dir && s.localVersion == version &&
                   s.installedLocales == locales && s.lastPlayed == played;
        };
        if (is("", "0.0.0.0", {}, 0)) return 0;
        if (is("/games/a", "1.0", {"enUS"}, 10)) return 1;
        if (is("/games/bb", "2.0", {"enUS", "deDE"}, 20)) return 2;
        return -1;
    };
    int torn = 0;
    size_t snapshots = 0;
    const Scoped<GameData> data = resource->Data();
    while (!done.load()) {
        if (kind(data->ServerSnapshot()) < 0) ++torn;
        ++snapshots;
    }
    policy.join();
    EXPECT_EQ(torn, 0) << "of " << snapshots << " snapshots";
    EXPECT_EQ(kind(data->ServerSnapshot()), 0) << "the last reply was a 404";
}

// ---- against the stand-in agent -------------------------------------------------------------

// The statuses the world's agent answered to path since its first `from` requests.
std::vector<int> StatusesOf(const std::string& path, size_t from) {
    std::vector<int> statuses;
    const std::vector<json::Object> requests =
        test::AgentLogLines(test::WorldAgentFolder(), "request");
    for (size_t i = from; i < requests.size(); ++i) {
        int status = 0;
        if (test::StandInAgent::Text(requests[i], "path") == path &&
            json::TryGetInt(requests[i], "status", status)) {
            statuses.push_back(status);
        }
    }
    return statuses;
}

size_t RequestsSoFar() {
    return test::AgentLogLines(test::WorldAgentFolder(), "request").size();
}

// Messages run as the policies run them, against the world's agent, with the manager as their
// events and a listener on it.
class GameMessagesBody : public tests::WorldBody {
protected:
    void SetUp() override {
        WorldBody::SetUp();
        manager.AddListener(&listener);
    }
    void TearDown() override { manager.RemoveListener(&listener); }

    void SetScenario(const std::string& scenario) {
        test::SetAgentScenario(test::WorldAgentFolder(), scenario);
    }
    Scoped<BaseMessage> NewGameMessage(const std::string& uid) {
        Scoped<GameResource> resource;
        manager.GetGameResource(resource, uid);
        return Scoped<BaseMessage>(new GameMessage(*resource, operations));
    }
    // What the listener heard during one run.
    Log Run(const Scoped<BaseMessage>& message) {
        heard.clear();
        RunAgentMessage(message, runner);
        message->Reset();  // as the policy leaves it after each run
        return heard;
    }

    Log heard;
    ResourcesManager manager;
    GamesListener listener{heard};
    MessageRunner runner{Scoped<AgentServer>(new AgentServer(
                             "default", std::filesystem::read_symlink("/proc/self/exe"), "enUS",
                             kTransportHttp, "")),
                         &manager};
    NoOperations operations;
};

TEST(GameMessages, AgainstTheStandInAgent) {
    tests::RunTestsInWorld("GameMessagesBody.*", test::WorldWithAgent());
}

// The list and the games' replies reach the listeners; the first list is reported complete once
// its games ("velmora" aside) have reported.
TEST_F(GameMessagesBody, TheListAndTheGamesReachTheListeners) {
    SetScenario(R"({"games_list_extra": {"client": {"link": "/game/client"}, "nolink": {}}})");
    // A registration with a folder makes the agent know "vsm" as installed.
    Run(Scoped<BaseMessage>(
        new SimpleMessage("POST", "/register", R"({"uid": "vsm", "install_dir": "/games/vsm"})")));

    const Scoped<BaseMessage> list(new GameListMessage(manager));
    EXPECT_EQ(Run(list), (Log{"OnGamesList velmora,vsm"}));
    const Scoped<BaseMessage> vsm = NewGameMessage("vsm");
    const Scoped<BaseMessage> velmora = NewGameMessage("velmora");
    // The agent does not know "velmora": its first report is a 404, which the listeners do not
    // hear, and which the first list never waited for.
    EXPECT_EQ(Run(velmora), Log{});
    EXPECT_EQ(Run(vsm), (Log{"OnGameData vsm known playable", "OnInitialGamesReported"}));
    EXPECT_EQ(Run(vsm), Log{});
    EXPECT_EQ(Run(list), (Log{"OnGamesList velmora,vsm"}));

    SetScenario(R"({"faults": [{"path": "/game/vsm", "status": 404}]})");
    EXPECT_EQ(Run(vsm), (Log{"OnGameEvent vsm"}));
    EXPECT_EQ(Run(vsm), Log{});
    SetScenario("{}");
    EXPECT_EQ(Run(vsm), (Log{"OnGameData vsm known playable", "OnPlayableChanged vsm"}));
}

// Only the first 400 or 405 in the life of a game message is sent again; every later one is
// reported at once, also in later runs.
TEST_F(GameMessagesBody, ABadRequestIsRetriedOnceInTheMessagesLife) {
    const Scoped<BaseMessage> message = NewGameMessage("vsm");
    struct Case {
        const char* statuses;  // what the agent answers, in order
        std::vector<int> answered;
        Log heard;
    };
    for (const Case& c : {Case{"[400, 400, 200]", {400, 400}, {"OnAgentError agent 2300"}},
                          Case{"[400, 200]", {400}, {"OnAgentError agent 2300"}},
                          Case{"[405, 200]", {405}, {"OnAgentError agent 2300"}}}) {
        SetScenario(std::string(R"({"faults": [{"path": "/game/vsm", "status": )") + c.statuses +
                    "}]}");
        const size_t before = RequestsSoFar();
        EXPECT_EQ(Run(message), c.heard) << c.statuses;
        EXPECT_EQ(StatusesOf("/game/vsm", before), c.answered) << c.statuses;
    }
    // Another message of the same game has its own retry.
    SetScenario(R"({"faults": [{"path": "/game/vsm", "status": [405, 404]}]})");
    const size_t before = RequestsSoFar();
    EXPECT_EQ(Run(NewGameMessage("vsm")), Log{});
    EXPECT_EQ(StatusesOf("/game/vsm", before), (std::vector<int>{405, 404}));
}

}  // namespace
}  // namespace Agent
