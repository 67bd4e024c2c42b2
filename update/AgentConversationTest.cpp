// The bootstrapper's agent manager with the real agent client against the sandbox's stand-in
// agent, inside the sandbox world: the steps the state machine takes on a fresh machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agent/AgentRequest.h"
#include "agent/AgentTestSupport.h"
#include "update/AgentManagerTestSupport.h"
#include "update/BootstrapperAgentManager.h"

namespace Bootstrapper {
namespace {

using Args = std::vector<std::string>;

// Each body in a world of its own: the stand-in agent keeps what it installed.
TEST(BSAgentConversation, FreshMachine) {
    ::tests::RunTestsInWorld("BSAgentConversationBody.RegisterInstallUpdateAndLaunchOnAFreshMachine",
                             Agent::test::WorldWithAgent());
}
// The string is suite and test name of a TEST_F further down. It is plain text, so the compiler
// does not notice when one of the two is renamed without the other.
TEST(BSAgentConversation, StrictForm) {
    ::tests::RunTestsInWorld("BSAgentConversationBody.TheStrictFormWaitsForTheInstallButton",
                             Agent::test::WorldWithAgent());
}
TEST(BSAgentConversation, LaunchConflict) {
    ::tests::RunTestsInWorld("BSAgentConversationBody.ALaunchConflictIsBusy",
                             Agent::test::WorldWithAgent());
}

// What the agent was asked, one "METHOD path" a line, status polls left out.
Args Changes() {
    // Built afresh from the whole request log on each call, in the log's order, so a later call
    // also returns what earlier steps of the same body caused.
    Args changes;
    for (const json::Object& request :
         Agent::test::AgentLogLines(Agent::test::WorldAgentFolder(), "request")) {
        const std::string method = Agent::test::StandInAgent::Text(request, "method");
        const std::string path = Agent::test::StandInAgent::Text(request, "path");
        // The number of polls depends on timing. Without them, counts and the last entry can be
        // compared exactly.
        if (method != "GET") changes.push_back(method + " " + path);
    }
    return changes;
}

// The body of the last request of that method and path, as sent.
std::string LastBody(const std::string& method, const std::string& path) {
    // Stays empty when no request matches, so a search in the result fails and prints an empty
    // answer.
    std::string body;
    for (const json::Object& request :
         Agent::test::AgentLogLines(Agent::test::WorldAgentFolder(), "request")) {
        if (Agent::test::StandInAgent::Text(request, "method") == method &&
            Agent::test::StandInAgent::Text(request, "path") == path) {
            // Overwritten at each match: of two posts to the same path, the second remains.
            body = Agent::test::StandInAgent::Text(request, "body");
        }
    }
    return body;
}

std::string Joined(const Args& lines) {
    std::string text;
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
}

class BSAgentConversationBody : public ::tests::WorldBody {
protected:
    void SetUp() override {
        WorldBody::SetUp();
        // A skip in the base's SetUp returns only from that function, so this one has to stop by
        // itself before it touches the process-wide indices.
        if (IsSkipped()) return;
        ReleasePersonality();
        ProductIndex = 2;
        EditionIndex = 0;
        InstallPersonalityFactory(std::make_unique<StaticPersonalityFactory>());
        self = std::filesystem::read_symlink("/proc/self/exe").string();
        locator = std::make_shared<Locator>();
        launchManager = std::make_shared<LaunchManager>(locator);
        // The blank in the realm is deliberate: the launch test checks that this argument reaches
        // the agent in one piece.
        launchManager->Initialize(test::ProgramArguments(self, {"--realm=Sol East"}));
        AgentManager::ForgetProcessRecords();
    }
    void TearDown() override {
        // The manager goes first, while the personality and the indices it was used with are still
        // in place. Resetting it is harmless when a test has done so already or SetUp stopped
        // early.
        manager.reset();
        ReleasePersonality();
        ProductIndex = kNoProductIndex;
        EditionIndex = kNoEditionIndex;
    }
    // The manager with the agent started on the scenario; the client check's wait follows.
    void Start(const std::string& scenario) {
        // The scenario has to be in the agent's folder before StartAgent, so that it holds from
        // the first request on.
        Agent::test::SetAgentScenario(Agent::test::WorldAgentFolder(), scenario);
        manager = std::make_unique<AgentManager>(launchManager, locator);
        manager->StartAgent(Agent::kTransportHttp, "");
        ASSERT_FALSE(manager->AgentUserId().empty()) << Joined(log->Messages());
        ASSERT_TRUE(WaitForClientRecord());
    }
    // As the client check waits: until the agent has answered for the desktop application.
    bool WaitForClientRecord() {
        // Bounded, so that a record that never comes ends in false, which the callers assert on,
        // after 1200 rounds.
        for (int slice = 0; slice < 1200; ++slice) {
            const ClientRecordStatus status = manager->ClientStatus();
            // A change alone is not enough: while a registration is pending the loop goes on.
            // Checking before the wait lets a record that is already there return at once.
            if (status.changed && !status.registerPending) return true;
            if (manager->WaitForClientEvent(100)) manager->ThrowIfClientFatalError();
        }
        return false;
    }
    // Compares whole messages; a part of one does not count.
    bool Logged(const std::string& text) {
        const Args messages = log->Messages();
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    }

    // Members are destroyed in reverse order, so the sink, declared first, outlives the manager
    // and the launch objects and still takes what they log at their end.
    vemo::log::test::ScopedSink<> log;
    std::string self;
    std::shared_ptr<Locator> locator;
    std::shared_ptr<LaunchManager> launchManager;
    test::FakeController controller;
    std::unique_ptr<AgentManager> manager;
};

TEST_F(BSAgentConversationBody, RegisterInstallUpdateAndLaunchOnAFreshMachine) {
    Start(R"({"register_polls": 2, "gamesession_polls": 0, "install_root": "/srv/Games"})");
    // The agent has answered by now, and its answer is that the client is not known: the fresh
    // machine.
    EXPECT_FALSE(manager->ClientStatus().known);

    // The agent takes two polls for the registration, and says meanwhile that it waits.
    manager->WaitForRegistration(controller, "Vlx");
    EXPECT_EQ(manager->ClientState().Code(), 0);
    const std::vector<bool> waiting = controller.Read([&] { return controller.waiting; });
    ASSERT_FALSE(waiting.empty());
    // The first notice raises the waiting state and the last one withdraws it.
    EXPECT_TRUE(waiting.front());
    EXPECT_FALSE(waiting.back());
    ASSERT_TRUE(WaitForClientRecord());

    // The stand-in accepts the first complete answer: nothing goes to the window.
    manager->InstallDesktopApp(controller, locator->PatchServiceUrl(), "Vlx", "enUS", "us", false,
                               "");
    EXPECT_TRUE(manager->ClientState().Completed()) << Joined(Changes());
    EXPECT_TRUE(controller.Read([&] { return controller.forms.empty(); }));
    const std::string answer = LastBody("POST", "/install/velmora");
    // The scenario's install_root "/srv/Games" plus "/Velmora". The quotes in the search make it
    // the complete JSON string, so a longer path would not match.
    EXPECT_NE(answer.find("\"/srv/Games/Velmora\""), std::string::npos) << answer;

    manager->UpdateClient(controller);
    EXPECT_TRUE(manager->ClientState().Completed());
    manager->LaunchClientViaAgent(controller);
    EXPECT_TRUE(Logged("Velmora launched successfully."));
    // Ended before the log is read, because the DELETE /agent expected as the last change belongs
    // to the manager's end.
    manager.reset();

    const Args changes = Changes();
    EXPECT_EQ(std::count(changes.begin(), changes.end(), "POST /gamesession"), 1) << Joined(changes);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), "DELETE /agent") << Joined(changes);
    // Every argument is its own element, a blank inside one kept.
    json::Object launch;
    // Parsed instead of searched as text, since only the array shows where one argument ends and
    // the next begins.
    json::Reader::Read(launch, LastBody("POST", "/gamesession"));
    Args sent;
    for (const json::UnknownElement& argument : launch["launch_arguments"].ConstCast<json::Array>()) {
        sent.push_back(argument.ConstCast<json::String>().Value());
    }
    // Order counts too: the program's own argument comes first, then the four added ones. Split at
    // its blank, "--realm=Sol East" would make six elements of these five.
    EXPECT_EQ(sent, (Args{"--realm=Sol East", "--gamepath=" + locator->OwnFolder(),
                          "--game=vsm_enus", "--setlanguage=enUS", "--setregion=US"}));
}

TEST_F(BSAgentConversationBody, TheStrictFormWaitsForTheInstallButton) {
    Start(R"({"form_mode": "strict", "install_root": "/srv/Games"})");
    // Set before InstallDesktopApp, which returns only after the form has been answered; the
    // answer therefore has to come from inside this callback. The shortcut choice precedes the
    // confirmation so that it is part of what is confirmed.
    controller.onInstallForm = [&](const InstallFormInfo& info) {
        EXPECT_EQ(info.location, "/srv/Games/Velmora");
        manager->SetInstallShortcut(false);
        manager->ConfirmInstallConfiguration();
    };
    manager->InstallDesktopApp(controller, locator->PatchServiceUrl(), "Vlx", "enUS", "us", false,
                               "");
    EXPECT_TRUE(manager->ClientState().Completed()) << Joined(Changes());
    // One form shown and one accepted: the confirmed answer did not bring the form up again.
    EXPECT_EQ(controller.Read([&] { return controller.forms.size(); }), 1u);
    EXPECT_EQ(controller.Read([&] { return controller.formsAccepted; }), 1);
    const std::string answer = LastBody("POST", "/install/velmora");
    EXPECT_NE(answer.find("\"finalized\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"none\""), std::string::npos) << answer;
}

TEST_F(BSAgentConversationBody, ALaunchConflictIsBusy) {
    // Only the launch request is made to fail; the start of the agent and the client check run as
    // usual.
    Start(R"({"faults": [{"method": "POST", "path": "/gamesession", "error": 2410}]})");
    try {
        manager->LaunchClientViaAgent(controller);
        // Reached only when the launch returns normally, which would otherwise pass unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const BootstrapperException& e) {
        // The agent's error 2410 arrives as the bootstrapper's own code 94. The catch is there to
        // compare that code; an exception of an unrelated type passes it by and fails the test.
        EXPECT_EQ(e.Code(), 94);
    }
}

}  // namespace
}  // namespace Bootstrapper
