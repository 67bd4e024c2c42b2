/*
 * Runs a real AgentManager against a recording agent client, a settable clock and a recording
 * controller, all held by ManagerFixture. Agent reports are fed in by calling the listener slots
 * directly, and the results are read from the two wait states, the log and the client's list of
 * calls. Tests of steps that block play the agent or the user on a second thread, which first
 * waits until the step has reached the client. Times are set on the fixture's clock, so the 15 s
 * limit is checked without waiting for it.
 */
#include "update/BootstrapperAgentManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "update/AgentManagerTestSupport.h"

namespace Bootstrapper {
namespace {

using test::ManagerFixture;
using test::Signalled;

// Builds a report as the agent client would deliver it. The target decides which wait state it
// reaches, and the fixed message text lets a log line be matched whole.
Agent::AgentErrorData Error(const std::string& target, int code,
                            std::map<std::string, std::string> details = {}) {
    Agent::AgentErrorData error;
    error.target = target;
    error.code = code;
    error.details = std::move(details);
    error.message = "msg";
    return error;
}

// Matches a whole message and not a part of it, so a changed prefix or number format in the log
// fails the caller.
bool Logged(ManagerFixture& run, const std::string& text) {
    const std::vector<std::string> messages = run.log->Messages();
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

// The fixture's Make already runs StartAgent once, with transport 2 and the session "hash", so the
// explicit call further down is the second start.
TEST(BootstrapperAgentManager, StartAgentMakesTheClientOnceAndAsksForSessionAndUser) {
    ManagerFixture run;
    AgentManager& manager = run.Make();
    // The maker's arguments joined by bars: branch, program path, locale, transport, session,
    // agent folder. With no command line the path falls back to the setup program in the fixture's
    // folder, and the folder after the last bar is empty.
    EXPECT_EQ(run.madeWith, "default|" + run.bin + "/Vastmoor Setup.exe|enUS|2|hash|");
    // An ASSERT, because the lines below dereference the client.
    ASSERT_NE(run.client, nullptr);
    EXPECT_EQ(run.client->FirstListener(), static_cast<Agent::AgentListener*>(&manager));
    EXPECT_EQ(manager.AgentSession(), "session-1");
    EXPECT_EQ(manager.AgentUserId(), "S-1-22-1-1000");

    test::RecordingClient* first = run.client;
    // Different arguments on purpose: an existing client is kept and the maker is not asked again.
    manager.StartAgent(1, "other");
    EXPECT_EQ(run.client, first);
    EXPECT_EQ(first->ListenerCount(), 1u);
    // Both starts reach the same client, each as a Start followed by a session request, while the
    // listener count stays at 1. A second registration would deliver each callback twice.
    EXPECT_EQ(first->Calls(), (std::vector<std::string>{"Start", "GetAgentSession", "Start",
                                                          "GetAgentSession"}));
}

// The counterpart of the defaults above: --processpath replaces the setup program's path, and
// --agentdir fills the last, otherwise empty, field.
TEST(BootstrapperAgentManager, StartAgentPassesTheStartingProgramAndAnExplicitAgentFolder) {
    ManagerFixture run({"--processpath=/opt/games/Vastmoor Launcher.exe", "--agentdir=/opt/agent"});
    run.Make();
    EXPECT_EQ(run.madeWith,
              "default|/opt/games/Vastmoor Launcher.exe|enUS|2|hash|/opt/agent");
}

// The order matters because the client's thread calls into the manager. It must be stopped while
// the manager is still registered, and the manager must be off the list before the client is
// destroyed.
TEST(BootstrapperAgentManager, DestructionStopsTheClientBeforeItLeavesTheListeners) {
    ManagerFixture run;
    run.Make();
    std::vector<std::string> journal;
    // The client writes here even from its destructor, so the journal has to outlive the reset
    // below.
    run.client->journal = &journal;
    // The manager owns the client, so run.client points to a destroyed object from here on.
    run.manager.reset();
    EXPECT_EQ(journal, (std::vector<std::string>{"Stop listeners=1", "destroyed listeners=0"}));
}

TEST(BootstrapperAgentManager, AStepBeforeTheAgentStartedIsAnError) {
    ManagerFixture run;
    // Built directly instead of through Make, so StartAgent never runs and there is no client.
    AgentManager manager(run.launchManager, run.locator);
    struct Case {
        const char* name;
        std::function<void()> step;
    };
    for (const Case& c : std::vector<Case>{
             {"update agent", [&] { manager.UpdateAgent(run.controller); }},
             {"client status", [&] { manager.ClientStatus(); }},
             {"install", [&] { manager.InstallDesktopApp(run.controller, "", "Vlx", "enUS", "us", false, ""); }},
             {"launch", [&] { manager.LaunchClientViaAgent(run.controller); }}}) {
        try {
            c.step();
            // Records the failure without leaving the loop, so the remaining steps are still
            // tried.
            ADD_FAILURE() << "no exception: " << c.name;
        } catch (const BootstrapperException& e) {
            EXPECT_EQ(e.Code(), 2000) << c.name;
        }
    }
    // The refused install must fail before it creates an install context, or later calls would
    // find one that has no client behind it.
    EXPECT_EQ(manager.InstallContext(), nullptr);
}

// ---- the listener table ----------------------------------------------------------------------

struct Effect {
    // What one callback should leave behind in both states, in the order the table rows list it.
    // The agent's done flag has no column because no row may set it.
    int32_t agentCode, clientCode, agentStatus, clientStatus;
    bool agentSignalled, clientSignalled, clientDone, agentCompleted, clientCompleted;
};

// Also covers what must not happen: a report for one target leaves the other state unsignalled.
// Uids are compared without regard to case.
TEST(BootstrapperAgentManager, ListenerSlotsFillTheirTargetsWaitState) {
    struct Case {
        const char* name;
        std::function<void(AgentManager&)> call;
        Effect effect;
    };
    // The target "AGENT" means the agent as a whole and fills both states, while the agent's own
    // uid fills just the agent's. A session counts as done once active, a registration once ended,
    // and the opposite status neither stores nor signals.
    const std::vector<Case> cases = {
        {"status for the client in other case", [](AgentManager& m) { m.OnStatusCode("VelMora", 1008); },
         {0, 0, 0, 1008, false, true, false, false, false}},
        {"status for the agent", [](AgentManager& m) { m.OnStatusCode("QUILLMAR_update_agent", 7); },
         {0, 0, 7, 0, true, false, false, false, false}},
        {"status for another game", [](AgentManager& m) { m.OnStatusCode("other", 7); },
         {0, 0, 0, 0, false, false, false, false, false}},
        {"AGENT error fills both", [](AgentManager& m) { m.OnAgentError(Error("AGENT", 2)); },
         {2, 2, 0, 0, true, true, false, false, false}},
        {"agent uid error", [](AgentManager& m) { m.OnAgentError(Error("quillmar_update_agent", 2101)); },
         {2101, 0, 0, 0, true, false, false, false, false}},
        {"client error", [](AgentManager& m) { m.OnAgentError(Error("VELMORA", 2410)); },
         {0, 2410, 0, 0, false, true, false, false, false}},
        {"error of an unknown target", [](AgentManager& m) { m.OnAgentError(Error("__system__", 3)); },
         {0, 0, 0, 0, false, false, false, false, false}},
        {"session active", [](AgentManager& m) { m.OnOperationStatus("velmora", Agent::kOpGameSession, Agent::kOperationActive); },
         {0, 0, 0, 0, false, true, true, false, false}},
        {"session ended", [](AgentManager& m) { m.OnOperationStatus("velmora", Agent::kOpGameSession, Agent::kOperationEnded); },
         {0, 0, 0, 0, false, false, false, false, false}},
        {"register active", [](AgentManager& m) { m.OnOperationStatus("velmora", Agent::kOpRegister, Agent::kOperationActive); },
         {0, 0, 0, 0, false, false, false, false, false}},
        {"register ended, undetermined uid", [](AgentManager& m) { m.OnOperationStatus("vlx_undetermined_", Agent::kOpRegister, Agent::kOperationEnded); },
         {0, 0, 0, 0, false, true, true, false, false}},
        {"register ended for the agent", [](AgentManager& m) { m.OnOperationStatus("quillmar_update_agent", Agent::kOpRegister, Agent::kOperationEnded); },
         {0, 0, 0, 0, false, false, false, false, false}},
        {"agent completed", [](AgentManager& m) { m.OnOperationCompleted("quillmar_update_agent", true); },
         {0, 0, 0, 0, true, false, false, true, false}},
        {"desktop application completed", [](AgentManager& m) { m.OnDesktopAppCompleted("Velmora", "2.0"); },
         {0, 0, 0, 0, false, true, false, false, true}},
        {"game event of any game", [](AgentManager& m) { m.OnGameEvent("someone"); },
         {0, 0, 0, 0, false, true, false, false, false}},
        {"game data of the agent", [](AgentManager& m) { m.OnGameData("quillmar_update_agent", nullptr); },
         {0, 0, 0, 0, false, false, false, false, false}},
        {"game data of the client", [](AgentManager& m) { m.OnGameData("velmora", nullptr); },
         {0, 0, 0, 0, false, true, false, false, false}},
    };
    for (const Case& c : cases) {
        // A new manager for each row, since codes, flags and signals would otherwise carry over
        // into the next one.
        ManagerFixture run;
        AgentManager& manager = run.Make();
        c.call(manager);
        const AgentWaitState::Values agent = manager.AgentState().Snapshot();
        const AgentWaitState::Values client = manager.ClientState().Snapshot();
        EXPECT_EQ(agent.code, c.effect.agentCode) << c.name;
        EXPECT_EQ(client.code, c.effect.clientCode) << c.name;
        EXPECT_EQ(agent.status, c.effect.agentStatus) << c.name;
        EXPECT_EQ(client.status, c.effect.clientStatus) << c.name;
        EXPECT_EQ(Signalled(manager.AgentState()), c.effect.agentSignalled) << c.name;
        EXPECT_EQ(Signalled(manager.ClientState()), c.effect.clientSignalled) << c.name;
        EXPECT_EQ(client.done, c.effect.clientDone) << c.name;
        EXPECT_FALSE(agent.done) << c.name;
        EXPECT_EQ(agent.completed, c.effect.agentCompleted) << c.name;
        EXPECT_EQ(client.completed, c.effect.clientCompleted) << c.name;
    }
}

// The second error brings only "filename", so "a" and "b" must be gone: the map is replaced, not
// merged. An unknown target changes no state but is still logged.
TEST(BootstrapperAgentManager, AnErrorIsLoggedWithItsTargetAndItsDetailsReplaceTheOldOnes) {
    ManagerFixture run;
    AgentManager& manager = run.Make();
    manager.OnAgentError(Error("velmora", 2601, {{"a", "1"}, {"b", "2"}}));
    manager.OnAgentError(Error("velmora", 2602, {{"filename", "x"}}));
    manager.OnAgentError(Error("nobody", 5));
    EXPECT_EQ(manager.ClientState().Snapshot().details,
              (ErrorDetails{{"filename", "x"}}));
    EXPECT_TRUE(Logged(run, "Error reported by agent: target=nobody code=5 message=msg"));
}

TEST(BootstrapperAgentManager, AClearedErrorCountsOnlyForTheCodeHeld) {
    ManagerFixture run;
    AgentManager& manager = run.Make();
    manager.OnAgentError(Error("velmora", 805));
    // Asking also uses up the signal, so the checks below see just what the later calls raise.
    ASSERT_TRUE(Signalled(manager.ClientState()));
    // The state holds 805, so clearing 806 must neither touch it nor wake the waiting thread.
    manager.OnAgentErrorCleared("velmora", 806);
    EXPECT_EQ(manager.ClientState().Code(), 805);
    EXPECT_FALSE(Signalled(manager.ClientState()));
    // The right code for the wrong target: the client's error stays.
    manager.OnAgentErrorCleared("quillmar_update_agent", 805);
    EXPECT_EQ(manager.ClientState().Code(), 805);
    manager.OnAgentErrorCleared("VELMORA", 805);
    EXPECT_EQ(manager.ClientState().Code(), 0);
    EXPECT_TRUE(Signalled(manager.ClientState()));
}

// ---- errors and impediments ------------------------------------------------------------------

// Stores the code for the client and checks it at the clock's time; the agent code it threw,
// or 0.
int CheckAt(ManagerFixture& run, int code, double seconds) {
    // The clock counts nanoseconds from a nonzero base, so 15 seconds gives 1015000000000.
    run.clock.now = 1000000000000 + static_cast<Quillmar::Time::Timestamp>(seconds * 1e9);
    // The error is reported anew at each step, as the check looks at the code the state holds at
    // that moment.
    run.manager->OnAgentError(Error("velmora", code));
    try {
        run.manager->CheckAgentErrorState(run.manager->ClientState());
    } catch (const AgentException& e) {
        EXPECT_EQ(e.Code(), kAgentReportedError);
        return e.AgentCode();
    }
    // 0 means the code was tolerated, which the step tables use as their "nothing thrown" value.
    return 0;
}

TEST(BootstrapperAgentManager, AnImpedimentEndsTheWaitOnlyAfterFifteenSecondsOfTheSameCode) {
    struct Step {
        int code;
        double at;
        int thrown;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"same code past 15 s", {{801, 0, 0}, {801, 10, 0}, {801, 16, 801}}},
        {"another code restarts", {{801, 0, 0}, {802, 10, 0}, {802, 16, 0}, {802, 25, 0}, {802, 25.001, 802}}},
        {"exactly 15 s is not yet", {{803, 0, 0}, {803, 15, 0}, {803, 15.000000001, 803}}},
        {"an ordinary code at once", {{2100, 0, 2100}}},
        {"the record outlives the throw", {{801, 0, 0}, {801, 16, 801}, {801, 17, 801}}},
    };
    for (const Case& c : cases) {
        ManagerFixture run;
        run.Make();
        for (const Step& step : c.steps) {
            EXPECT_EQ(CheckAt(run, step.code, step.at), step.thrown) << c.name << " at " << step.at;
        }
    }
}

TEST(BootstrapperAgentManager, AClearedImpedimentIsLoggedWithItsDuration) {
    ManagerFixture run;
    AgentManager& manager = run.Make();
    EXPECT_EQ(CheckAt(run, 805, 0), 0);
    run.clock.AdvanceSeconds(4.3);
    manager.OnAgentErrorCleared("velmora", 805);
    // The clearing itself only sets the code to 0. It is this next check that finds the impediment
    // gone, logs the time since it was first seen and drops the record.
    manager.CheckAgentErrorState(manager.ClientState());
    EXPECT_TRUE(Logged(run, "Agent update impedimente resolved in 4.3 seconds"));
    // The record is clear: the same impediment starts its 15 s afresh.
    EXPECT_EQ(CheckAt(run, 805, 10), 0);
    // Counted from the new start at 10, this is 14 s and tolerated; 25.5 is 15.5 s and throws. Had
    // the old start at 0 been kept, 24 would throw already.
    EXPECT_EQ(CheckAt(run, 805, 24), 0);
    EXPECT_EQ(CheckAt(run, 805, 25.5), 805);
}

TEST(BootstrapperAgentManager, AFatalErrorCarriesTheAgentsDetails) {
    ManagerFixture run;
    AgentManager& manager = run.Make();
    // With code 0 this must return normally; an exception here would fail the test.
    manager.ThrowIfFatalError(manager.AgentState());
    // The target "agent" fills both states, which is why the client-side check below throws
    // although no client error was reported.
    manager.OnAgentError(Error("agent", 2, {{"filename", "/x/Agent.exe"}}));
    try {
        manager.ThrowIfClientFatalError();
        ADD_FAILURE() << "no exception";
    } catch (const AgentException& e) {
        EXPECT_EQ(e.AgentCode(), 2);
        EXPECT_EQ(e.Details(), (ErrorDetails{{"filename", "/x/Agent.exe"}}));
    }
    EXPECT_TRUE(Logged(run, "Fatal error occurred while updating: 2"));
}

// ---- progress --------------------------------------------------------------------------------

TEST(BootstrapperAgentManager, TrackProgressShowsEachSignalledProgressUntilCompleted) {
    ManagerFixture run;
    AgentManager& manager = run.Make();
    std::thread agent([&] {
        // Reporting waits for the recorded call, so the step is under way before the first answer
        // arrives.
        run.client->WaitForCall("UpdateAgent");
        Agent::Scoped<Agent::InstallProgressInfo> progress(new Agent::InstallProgressInfo);
        progress->progress = 0.25;
        manager.OnProgress("quillmar_update_agent", progress);
        // Completion ends the tracking, and signals are not counted. Sent right after the
        // progress, it could end the wait before 0.25 was ever shown.
        run.controller.WaitFor([&] { return !run.controller.zones.empty(); });
        manager.OnOperationCompleted("quillmar_update_agent", false);
    });
    // Blocks this thread until the other one reports completion.
    manager.UpdateAgent(run.controller);
    agent.join();
    const auto zones = run.controller.Read([&] { return run.controller.zones; });
    ASSERT_FALSE(zones.empty());
    EXPECT_EQ(zones.front().zone, ZONE_UPDATEAGENT);
    EXPECT_FLOAT_EQ(zones.front().fraction, 0.25f);
    const std::vector<std::string> calls = run.client->Calls();
    // The opt-in is the last call, made once tracking has returned normally.
    EXPECT_EQ(calls.back(), "SetBetaOptIn true");
    EXPECT_TRUE(Logged(run, "Tracking agent progress for zone: ZONE_UPDATEAGENT"));
}

// 2100 lies outside the tolerated 800 to 810, so it is thrown at once, and the exception leaves
// UpdateAgent before the opt-in call.
TEST(BootstrapperAgentManager, AnErrorDuringTrackingThrowsAndSkipsTheOptIn) {
    ManagerFixture run;
    AgentManager& manager = run.Make();
    std::thread agent([&] {
        run.client->WaitForCall("UpdateAgent");
        manager.OnAgentError(Error("quillmar_update_agent", 2100));
    });
    EXPECT_THROW(manager.UpdateAgent(run.controller), AgentException);
    agent.join();
    const std::vector<std::string> calls = run.client->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetBetaOptIn true"), 0);
}

// The client's update never completes here, so the quit is the one thing that lets UpdateClient
// return. It must do so without throwing, and no zone is drawn because no progress was reported.
TEST(BootstrapperAgentManager, AQuitEndsTrackingWithoutAnError) {
    ManagerFixture run;
    AgentManager& manager = run.Make();
    std::thread window([&] {
        run.client->WaitForCall("UpdateGame velmora true");
        run.controller.Quit();
    });
    manager.UpdateClient(run.controller);
    window.join();
    EXPECT_TRUE(run.controller.Read([&] { return run.controller.zones.empty(); }));
}

}  // namespace
}  // namespace Bootstrapper
