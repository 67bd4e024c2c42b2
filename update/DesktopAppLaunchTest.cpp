/*
 * Runs the launch and install paths of AgentManager against a test client and checks the arguments
 * it receives, the exception codes and the log entries. LaunchRun builds the manager and has the
 * client answer from inside the launch call, so the wait finds its result at once and needs no
 * second thread. Tests that need an error or silence replace that answer or start from the plain
 * fixture. Most cases sit in tables, and a failed check prints the case it belongs to.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "update/AgentManagerTestSupport.h"
#include "update/BootstrapperAgentManager.h"

namespace Bootstrapper {
namespace {

using test::ManagerFixture;
using Args = std::vector<std::string>;

TEST(QuoteArgument, DropsTrailingBlanksAndBackslashesAndEscapesQuotes) {
    struct Case {
        const char* value;
        const char* expected;
    };
    for (const Case& c : {Case{"C:\\Games\\", "--k=C:\\Games"},
                          {"a \t\\ \\\\", "--k=a"},
                          {"say \"hi\"", "--k=say \\\"hi\\\""},
                          {"it's", "--k=it\\'s"},
                          {"two words", "--k=two words"},
                          {" \t \t", "--k="},
                          {"", "--k="},
                          {"\\\"x\"\\", "--k=\\\\\"x\\\""}}) {
        // The element already in the list shows that the argument is appended and nothing before
        // it is changed.
        Args arguments{"first"};
        AgentManager::QuoteArgument(arguments, "--k=", c.value);
        EXPECT_EQ(arguments, (Args{"first", c.expected})) << c.value;
    }
}

// The manager of a run with these options, whose agent makes the session active at once.
struct LaunchRun : ManagerFixture {
    explicit LaunchRun(Args options = {"--foo=bar", "--flag"}, bool desktopApplication = false)
        : ManagerFixture(std::move(options)) {
        AgentManagerSettings settings;
        // Captured by value, because the settings keep this callback after the constructor's
        // parameter is gone.
        settings.isDesktopApplication = [desktopApplication] { return desktopApplication; };
        Make(std::move(settings));
        // The callback holds this, so a LaunchRun has to stay where it was built; a copy would
        // leave the client answering to the old object's manager.
        client->onLaunch = [this] {
            manager->OnOperationStatus("velmora", Agent::kOpGameSession, Agent::kOperationActive);
        };
    }
    void Write(const std::string& name, const std::string& content = "tome") {
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the manager looks for it.
        std::ofstream(bin + "/" + name, std::ios::binary) << content;
    }
    // An install of the desktop application earlier in the run.
    void Install() {
        client->onRegisterContext = [](Agent::InstallContext*) { return false; };
        // What counts for the tests is the state this leaves in the manager: later launches add
        // the language and region arguments.
        manager->InstallDesktopApp(controller, "http://patch", "Vlx", "enUS", "us", false, "");
    }
};

TEST(LaunchClientViaAgent, SendsThePassThroughOptionsAndTheGame) {
    struct Case {
        const char* name;
        bool desktopApplication;
        bool installed;
        // A function rather than a list, because the folder in --gamepath is known only once the
        // run exists.
        std::function<Args(const LaunchRun&)> expected;
    };
    const std::vector<Case> cases = {
        {"launcher", false, false,
         [](const LaunchRun& r) {
             return Args{"--flag", "--foo=bar", "--gamepath=" + r.bin, "--game=vsm_enus"};
         }},
        {"launcher after an install", false, true,
         [](const LaunchRun& r) {
             return Args{"--flag", "--foo=bar", "--gamepath=" + r.bin, "--game=vsm_enus",
                         "--setlanguage=enUS", "--setregion=US"};
         }},
        {"desktop application", true, false,
         [](const LaunchRun&) { return Args{"--flag", "--foo=bar"}; }},
        {"desktop application after an install", true, true,
         [](const LaunchRun&) {
             return Args{"--flag", "--foo=bar", "--setlanguage=enUS", "--setregion=US"};
         }},
    };
    for (const Case& c : cases) {
        // A new run for each case keeps the install of one from adding language arguments to the
        // next.
        LaunchRun run({"--foo=bar", "--flag"}, c.desktopApplication);
        if (c.installed) run.Install();
        run.manager->LaunchClientViaAgent(run.controller);
        EXPECT_EQ(run.client->LaunchArguments(), c.expected(run)) << c.name;
        EXPECT_EQ(run.client->Calls().back(), "LaunchGame velmora") << c.name;
    }
}

TEST(InstallClientViaAgent, SendsTheInstallMediaOfTheRun) {
    struct Case {
        const char* name;
        std::function<void(LaunchRun&)> prepare;
        std::function<Args(const LaunchRun&)> media;
    };
    // Without a tome in its folder the run counts as streamed; a .KVT or .KVTE file makes it a
    // disk install. The blanks around the 3 in Setup.db must not reach the argument.
    const std::vector<Case> cases = {
        {"streamed", [](LaunchRun&) {}, [](const LaunchRun&) { return Args{"--torrentinstall"}; }},
        {"disk without a major version", [](LaunchRun& r) { r.Write("Installer Tome 1.KVT"); },
         [](const LaunchRun& r) {
             return Args{"--diskinstall", "--tomepath=" + r.bin + "/Installer Tome 1.KVT"};
         }},
        {"disk with a major version",
         [](LaunchRun& r) {
             r.Write("Installer Tome 1.KVT");
             r.Write("Setup.db", "majorinstallver = 3 \n");
         },
         [](const LaunchRun& r) {
             return Args{"--diskinstall", "--tomepath=" + r.bin + "/Installer Tome 1.KVT",
                         "--majorinstallver=3"};
         }},
        {"encrypted", [](LaunchRun& r) { r.Write("Installer Tome 1.KVTE"); },
         [](const LaunchRun& r) {
             return Args{"--diskinstall", "--tomepath=" + r.bin + "/Installer Tome 1.KVTE",
                         "--encrypted"};
         }},
    };
    for (const Case& c : cases) {
        LaunchRun run({"--foo=bar"});
        c.prepare(run);
        run.manager->InstallClientViaAgent(run.controller);
        Args expected{"--foo=bar", "--install", "--game=vsm_enus", "--installlocale=enUS",
                      "--installregion=US"};
        for (const std::string& argument : c.media(run)) expected.push_back(argument);
        EXPECT_EQ(run.client->LaunchArguments(), expected) << c.name;
    }
    // There is no tome here either, yet the desktop application sends neither --install nor
    // --torrentinstall, only the language arguments left by the earlier install.
    LaunchRun desktop({"--foo=bar"}, true);
    desktop.Install();
    desktop.manager->InstallClientViaAgent(desktop.controller);
    EXPECT_EQ(desktop.client->LaunchArguments(),
              (Args{"--foo=bar", "--setlanguage=enUS", "--setregion=US"}));
}

TEST(LaunchDesktopApp, TheAgentsErrorsBecomeTheBootstrapperCodes) {
    struct Case {
        int agentCode;
        int code;
        const char* entry;
    };
    // 2410 lies in the agent's range but has its own code 94, and 3003 is the last code in that
    // range. 805 and 3004 fall outside it, so they end as an unfinished launch: also 93, but with
    // another log entry.
    for (const Case& c : {Case{2410, 94, "Failed to launch Velmora due to conflict: 2410"},
                          {2, 93, "Failed to launch Velmora via agent: 2"},
                          {1, 93, "Failed to launch Velmora via agent: 1"},
                          {2101, 93, "Failed to launch Velmora via agent: 2101"},
                          {3003, 93, "Failed to launch Velmora via agent: 3003"},
                          {805, 93, "Failed to launch Velmora due to ongoing operations (or unknown)."},
                          {3004, 93, "Failed to launch Velmora due to ongoing operations (or unknown)."}}) {
        LaunchRun run;
        // This replaces the answer set by LaunchRun, so the session is not made active and the
        // error is all that the wait sees.
        run.client->onLaunch = [&run, &c] {
            Agent::AgentErrorData error;
            error.target = "velmora";
            error.code = c.agentCode;
            run.manager->OnAgentError(error);
        };
        try {
            run.manager->LaunchDesktopApp({"--a"});
            ADD_FAILURE() << "no exception for " << c.agentCode;
        } catch (const AgentException&) {
            ADD_FAILURE() << "an agent exception for " << c.agentCode;
        } catch (const BootstrapperException& e) {
            EXPECT_EQ(e.Code(), c.code) << c.agentCode;
            EXPECT_TRUE(e.Details().empty());
        }
        const auto messages = run.log->Messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(), c.entry), messages.end())
            << c.agentCode;
    }
}

TEST(LaunchDesktopApp, AnActiveSessionIsASuccess) {
    LaunchRun run;
    // The list arrives unchanged, blank included: escaping belongs to QuoteArgument, and
    // LaunchDesktopApp does none.
    run.manager->LaunchDesktopApp({"--a", "two words"});
    EXPECT_EQ(run.client->LaunchArguments(), (Args{"--a", "two words"}));
    const auto messages = run.log->Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Velmora launched successfully."),
              messages.end());
}

TEST(LaunchDesktopApp, AQuitEndsTheWaitWithoutAnError) {
    LaunchRun run;
    // With no answer, only the quit or the limit can end the wait. The quit is already set and is
    // seen on the first pass, before the clock is compared; an exception would fail the test.
    run.client->onLaunch = nullptr;
    run.controller.Quit();
    // A launcher run reaches the launch with no earlier step that was given the controller.
    run.manager->LaunchClientViaAgent(run.controller);
}

TEST(LaunchDesktopApp, NoAnswerWithinTheLimitIsAFailure) {
    // The plain fixture is used because LaunchRun would answer the launch.
    ManagerFixture run;
    std::atomic<int> reads{0};
    AgentManagerSettings settings;
    // The limit starts at the first reading; every later one is past it.
    settings.now = [&reads] {
        // The first reading, 0, puts the deadline of a 120000 ms limit at 120000000000. The next
        // reading is one past that, so the loop breaks before its first wait.
        return reads++ == 0 ? Quillmar::Time::Timestamp{0} : Quillmar::Time::Timestamp{120000000001};
    };
    run.Make(std::move(settings));
    try {
        run.manager->LaunchDesktopApp({});
        ADD_FAILURE() << "no exception";
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.Code(), 93);
    }
    const auto messages = run.log->Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Failed to launch Velmora due to ongoing operations (or unknown)."),
              messages.end());
}

}  // namespace
}  // namespace Bootstrapper
