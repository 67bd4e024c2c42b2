// A games-list reply and a game reply of any bytes through their messages: the list names, in
// document order, exactly the members other than "client" whose value holds a "link" text, and
// each listed game's resource is at its link; a game reply raises flags only the first time, and
// the message goes on to notify exactly when it raised any.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/AgentManagerStubs.h"
#include "agent/GameListMessage.h"
#include "agent/GameMessage.h"
#include "agent/InstallModel.h"
#include "agent/MessageRunner.h"
#include "json/Lookup.h"
#include "tests/support/FuzzSupport.h"

namespace {

// Makes resources on demand; its thread never starts.
class ResourcesManager : public Agent::test::StubbedAgentManager {
public:
    ResourcesManager()
        : StubbedAgentManager(Agent::Scoped<Agent::AgentServer>(new Agent::AgentServer(
              "default", "/proc/self/exe", "enUS", Agent::kTransportHttp, ""))) {}
    ~ResourcesManager() override { Stop(); }

    Agent::Scoped<Agent::GameResource>& GetGameResource(
        Agent::Scoped<Agent::GameResource>& resource, const std::string& uid) override {
        Agent::Scoped<Agent::GameResource>& held = resources[uid];
        if (!held) held = new Agent::GameResource(uid, false);
        resource = held;
        return resource;
    }

    std::map<std::string, Agent::Scoped<Agent::GameResource>> resources;

protected:
    Agent::Scoped<Agent::BaseMessage> NewGamesListMessage() override { return nullptr; }
};

class NoOperations : public Agent::GameOperations {
public:
    bool PollOperationAt(const std::string&, const std::string&) override { return false; }
    void TriggerVersionCheck() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), data ? size : 0);
    json::Object reply;
    if (!Agent::ReadReplyDocument(text, reply)) return 0;

    static ResourcesManager manager;
    manager.resources.clear();
    Agent::GameListMessage list(manager);
    list.Begin();
    list.OnResult(200, reply);
    FUZZ_CHECK(list.State() == Agent::kMessageNotify);
    std::vector<std::string> listed;
    std::map<std::string, std::string> links;  // the last link of each name
    for (const json::Object::Member& member : reply) {
        std::string link;
        if (member.name == "client" || !member.element.Is<json::Object>() ||
            !json::TryGetString(member.element.ConstCast<json::Object>(), "link", link)) {
            continue;
        }
        listed.push_back(member.name);
        links[member.name] = link;
    }
    FUZZ_CHECK(list.GamesList() == listed);
    FUZZ_CHECK(manager.resources.size() == links.size());
    for (const auto& [uid, link] : links) FUZZ_CHECK(manager.resources[uid]->Path() == link);

    const Agent::Scoped<Agent::GameResource> resource(new Agent::GameResource("fuzz", false));
    NoOperations operations;
    Agent::GameMessage game(*resource, operations);
    for (int run = 0; run < 2; ++run) {
        game.Reset();
        game.Begin();
        game.OnResult(200, reply);
        // The first reply reports the game; the same reply again changes nothing.
        FUZZ_CHECK((game.ChangeFlags() & Agent::kGameReportFirst) == (run == 0 ? 16 : 0));
        FUZZ_CHECK(run == 0 || game.ChangeFlags() == 0);
        FUZZ_CHECK(game.State() ==
                   (game.ChangeFlags() != 0 ? Agent::kMessageNotify : Agent::kMessageDone));
    }
    return 0;
}
