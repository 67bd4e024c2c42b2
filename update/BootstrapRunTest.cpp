// The real Bootstrap on its thread with this agent manager, the real agent client and the
// sandbox's stand-in agent, inside the sandbox world; fakes only for the ports still missing
// (the update handler says everything is up to date).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "agent/AgentTestSupport.h"
#include "bootstrap/BootstrapTestFakes.h"
#include "update/BootstrapperAgentManager.h"

namespace Bootstrapper {
namespace {

using Lines = std::vector<std::string>;

// The outer tests only start the body test of the same name inside the world. The body is named by
// a string, so renaming it means changing the text here as well.
TEST(BootstrapWithTheAgent, SetupModeOnAFreshMachine) {
    ::tests::RunTestsInWorld("BootstrapWithTheAgentBody.SetupModeOnAFreshMachine",
                             Agent::test::WorldWithAgent());
}

TEST(BootstrapWithTheAgent, ALaunchConflict) {
    ::tests::RunTestsInWorld("BootstrapWithTheAgentBody.ALaunchConflict",
                             Agent::test::WorldWithAgent());
}

TEST(BootstrapWithTheAgent, AnAgentOfAnotherUser) {
    ::tests::RunTestsInWorld("BootstrapWithTheAgentBody.AnAgentOfAnotherUser",
                             Agent::test::WorldWithAgent());
}

TEST(BootstrapWithTheAgent, LauncherModeAfterTheInstall) {
    ::tests::RunTestsInWorld("BootstrapWithTheAgentBody.LauncherModeAfterTheInstall",
                             Agent::test::WorldWithAgent());
}

TEST(BootstrapWithTheAgent, OverThePipe) {
    ::tests::RunTestsInWorld("BootstrapWithTheAgentBody.OverThePipe", Agent::test::WorldWithAgent());
}

TEST(BootstrapWithTheAgent, AnImpedimentHeldTooLong) {
    ::tests::RunTestsInWorld("BootstrapWithTheAgentBody.AnImpedimentHeldTooLong",
                             Agent::test::WorldWithAgent());
}

// Common ground for the bodies, which run inside the world where the agent's folder and its
// request log are found.
class BootstrapWithTheAgentBody : public ::tests::WorldBody {
protected:
    // Runs the Bootstrap to its end; false when it did not end in time.
    bool Run(tests::BootstrapHarness& run, const std::string& scenario,
             std::vector<std::string> options = {}) {
        // Written before the Bootstrap exists, so the agent follows the scenario from its first
        // request.
        Agent::test::SetAgentScenario(Agent::test::WorldAgentFolder(), scenario);
        // Gives the run the identity of the user the test really runs as: uid 1000 makes
        // "S-1-22-1-1000". A scenario that names another user_id therefore counts as someone
        // else's agent.
        ON_CALL(*run.fakes->system, CurrentUserSidString())
            .WillByDefault(::testing::Return("S-1-22-1-" + std::to_string(getuid())));
        // One body can run the Bootstrap twice in the same process, and the second run must not
        // start with the first one's impediment or submission.
        AgentManager::ForgetProcessRecords();
        // The program's path goes in front, as the first entry of an argument list is the program
        // and not an option.
        options.insert(options.begin(), run.exe);
        BootstrapServices services =
            run.fakes->Make(LocatorEnvironment{run.exe, run.data, nullptr}, std::move(options));
        services.makeAgentManager = [](std::shared_ptr<LaunchManager> launchManager,
                                       std::shared_ptr<Locator> locator)
            -> std::unique_ptr<AgentManagerPort> {
            // No settings are given, so the manager makes the real client and reads the real
            // clock.
            return std::make_unique<AgentManager>(std::move(launchManager), std::move(locator));
        };
        run.bootstrap = Bootstrap::Create(&run.controller, std::move(services));
        // False also covers a thread that could not be started, so a failed ASSERT on Run does not
        // by itself mean a timeout.
        if (!run.bootstrap->StartThread()) return false;
        return run.Finish(std::chrono::seconds(120));
    }
};

// What the agent was asked to change, in order.
Lines Changes() {
    Lines changes;
    // Reads the whole log on each call, and the log covers the whole world: in a body with two
    // runs it holds the requests of both.
    for (const json::Object& request :
         Agent::test::AgentLogLines(Agent::test::WorldAgentFolder(), "request")) {
        const std::string method = Agent::test::StandInAgent::Text(request, "method");
        // GET requests only ask and depend on how often the run polls, so leaving them out keeps
        // the list comparable.
        if (method != "GET") {
            changes.push_back(method + " " + Agent::test::StandInAgent::Text(request, "path"));
        }
    }
    return changes;
}

TEST_F(BootstrapWithTheAgentBody, SetupModeOnAFreshMachine) {
    tests::BootstrapHarness run;
    ASSERT_TRUE(Run(run, R"({"gamesession_polls": 0, "install_root": "/srv/Games"})"));
    EXPECT_EQ(run.controller.ErrorCode(), "") << run.controller.ErrorMessage() << run.LogText();
    // The full path of a first install. STATE_CHECK_CLIENT stands there twice because the client
    // is checked again after the search for an unregistered one.
    EXPECT_EQ(run.States(),
              (Lines{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT",
                     "STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT",
                     "STATE_CHECK_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT", "STATE_CHECK_CLIENT",
                     "STATE_INSTALL_CLIENT", "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT",
                     "STATE_EXITING"}))
        << run.LogText();
    EXPECT_FALSE(run.LogLinesWith("Velmora launched successfully.").empty()) << run.LogText();
    const Lines changes = Changes();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), "DELETE /agent");
    // Counted rather than compared with the whole list: what matters here is that the launch is
    // sent exactly once.
    EXPECT_EQ(std::count(changes.begin(), changes.end(), "POST /gamesession"), 1);
}

TEST_F(BootstrapWithTheAgentBody, ALaunchConflict) {
    tests::BootstrapHarness run;
    ASSERT_TRUE(Run(run, R"({"gamesession_polls": 0,
                            "faults": [{"method": "POST", "path": "/gamesession", "error": 2410}]})"));
    // The last digits are hexadecimal: 5E is 5 * 16 + 14 = 94. The agent's 2410 appears in the
    // log, while the window gets this code.
    EXPECT_EQ(run.controller.ErrorCode(), "QLMVLMBTS0000005E") << run.LogText();  // 94
    EXPECT_FALSE(run.LogLinesWith("Failed to launch Velmora due to conflict: 2410").empty());
    const Lines changes = Changes();
    ASSERT_FALSE(changes.empty());
    // A failed launch must still end with the same closing request as a good run.
    EXPECT_EQ(changes.back(), "DELETE /agent");
}

TEST_F(BootstrapWithTheAgentBody, AnAgentOfAnotherUser) {
    tests::BootstrapHarness run;
    ASSERT_TRUE(Run(run, R"({"user_id": "S-1-22-1-4242"})"));
    EXPECT_EQ(run.controller.ErrorCode(), "QLMVLMBTS0000000A") << run.LogText();  // 10
    const Lines states = run.States();
    // The foreign agent has to be noticed before the update step, so that nothing is updated
    // through it.
    EXPECT_EQ(std::count(states.begin(), states.end(), "STATE_UPDATE_AGENT"), 0) << run.LogText();
    EXPECT_EQ(Changes().back(), "DELETE /agent");
}

// A setup run installs the desktop application; a launcher run then only launches it, with the
// launcher's arguments as the agent received them.
TEST_F(BootstrapWithTheAgentBody, LauncherModeAfterTheInstall) {
    {
        // The inner scope destroys the setup run before the launcher run begins; the world and the
        // agent's log stay.
        tests::BootstrapHarness setup;
        ASSERT_TRUE(Run(setup, R"({"gamesession_polls": 0})"));
        ASSERT_EQ(setup.controller.ErrorCode(), "") << setup.LogText();
    }
    // Marks where the setup run's requests end, so that only the launcher's are compared below.
    const size_t before = Changes().size();
    tests::BootstrapHarness launcher("Vastmoor Launcher.exe");
    ASSERT_TRUE(Run(launcher, R"({"gamesession_polls": 0})", {"--realm=Sol East"}));
    EXPECT_EQ(launcher.controller.ErrorCode(), "") << launcher.LogText();
    const Lines changes = Changes();
    // Must hold before the iterator is moved by that many places, since going past the end would
    // be undefined.
    ASSERT_GE(changes.size(), before);
    const Lines launched(changes.begin() + static_cast<std::ptrdiff_t>(before), changes.end());
    // The exact list matters: an install or update request would show up as an extra entry and
    // fail the test.
    EXPECT_EQ(launched, (Lines{"POST /agent", "POST /gamesession", "DELETE /agent"}))
        << launcher.LogText();
    std::string body;
    for (const json::Object& request :
         Agent::test::AgentLogLines(Agent::test::WorldAgentFolder(), "request")) {
        if (Agent::test::StandInAgent::Text(request, "path") == "/gamesession") {
            // Overwritten on each match, so the last one stays. The setup run posted to the same
            // path earlier, and its body is not the one wanted.
            body = Agent::test::StandInAgent::Text(request, "body");
        }
    }
    json::Object launch;
    json::Reader::Read(launch, body);
    Lines arguments;
    for (const json::UnknownElement& argument : launch["launch_arguments"].ConstCast<json::Array>()) {
        arguments.push_back(argument.ConstCast<json::String>().Value());
    }
    // The option given on the command line comes first, and its space does not split it; the
    // folder and game arguments follow.
    EXPECT_EQ(arguments, (Lines{"--realm=Sol East", "--gamepath=" + launcher.bin, "--game=vsm_enus"}));
}

// Transport 1: the agent's local socket, which lives in the world's runtime folder.
TEST_F(BootstrapWithTheAgentBody, OverThePipe) {
    // Read before the harness is built and set again after it, so the run finds the agent's socket
    // in the world's folder whatever the harness does with the variable.
    const std::string worldRuntime = std::getenv("XDG_RUNTIME_DIR");
    tests::BootstrapHarness run;
    const ::tests::ScopedEnv runtime("XDG_RUNTIME_DIR", worldRuntime.c_str());
    ASSERT_TRUE(Run(run, R"({"gamesession_polls": 0})", {"--transport=1"}));
    EXPECT_EQ(run.controller.ErrorCode(), "") << run.LogText();
    EXPECT_FALSE(run.LogLinesWith("Velmora launched successfully.").empty()) << run.LogText();
    Lines overHttp;
    for (const json::Object& request :
         Agent::test::AgentLogLines(Agent::test::WorldAgentFolder(), "request")) {
        if (Agent::test::StandInAgent::Text(request, "transport") != "pipe") {
            overHttp.push_back(Agent::test::StandInAgent::Text(request, "method") + " " +
                               Agent::test::StandInAgent::Text(request, "path"));
        }
    }
    // Only the status requests that find the agent go over HTTP.
    for (const std::string& request : overHttp) EXPECT_EQ(request, "GET /agent");
    const Lines changes = Changes();
    // Proves that the launch itself was made, since the loop above would also pass with an empty
    // list.
    EXPECT_EQ(std::count(changes.begin(), changes.end(), "POST /gamesession"), 1);
}

// The install's progress says 805 on every poll: tolerated for 15 s, then the run's error.
TEST_F(BootstrapWithTheAgentBody, AnImpedimentHeldTooLong) {
    tests::BootstrapHarness run;
    // A new progress every second, so that the held impediment is seen again on each signal.
    std::string steps;
    // Thirty steps of one second outlast the 15 s limit, and the progress runs from 1/40 = 0.025
    // to 30/40 = 0.75, so the install cannot finish first.
    for (int step = 1; step <= 30; ++step) {
        steps += (steps.empty() ? "" : ", ") + std::string(R"({"state": 1002, "progress": )") +
                 std::to_string(step / 40.0) + "}";
    }
    ASSERT_TRUE(Run(run, R"({"step_ms": 1000, "install_steps": [)" + steps + R"(],
        "faults": [{"method": "GET", "path": "/install/velmora", "merge": {"error": 805}}]})"));
    // Hexadecimal again: 325 is 3 * 256 + 2 * 16 + 5 = 805, so here the agent's own code reaches
    // the window.
    EXPECT_EQ(run.controller.ErrorCode(), "QLMVLMAGT00000325") << run.LogText();  // 805
    EXPECT_FALSE(run.LogLinesWith("Impediment timeout error occurred while updating: 805").empty())
        << run.LogText();
}

}  // namespace
}  // namespace Bootstrapper
