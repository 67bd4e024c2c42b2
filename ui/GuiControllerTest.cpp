#include "ui/GuiController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "applog/Level.h"
#include "applog/TestSupport.h"
#include "base/string/Printf.h"
#include "base/thread/Thread.h"
#include "bootstrap/ErrorTexts.h"
#include "bootstrap/Texts.h"
#include "streaming/url/Browser.h"
#include "ui/ControllerTestSupport.h"
#include "ui/Widgets/Button.h"
#include "ui/Widgets/Frame.h"
#include "ui/Widgets/Label.h"
#include "ui/Widgets/Link.h"
#include "ui/Widgets/Progress.h"

namespace Bootstrapper::tests {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using vemo::log::test::CaptureSink;
using vemo::log::test::ScopedSink;

std::vector<std::string> MessagesAt(CaptureSink& sink, int level) {
    std::vector<std::string> out;
    for (const vemo::log::Entry& entry : sink.Entries()) {
        if (entry.level == level) out.push_back(entry.message);
    }
    return out;
}

size_t CountContaining(const std::vector<std::string>& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
    });
}

// The browser command is empty for the scope, so every URL handed to the browser is refused
// and logged with its text instead of starting a program.
class NoBrowser {
public:
    NoBrowser() : saved_(Quillmar::URL::GetBrowserCommand()) {
        Quillmar::URL::SetBrowserCommand({});
    }
    ~NoBrowser() { Quillmar::URL::SetBrowserCommand(saved_); }
    NoBrowser(const NoBrowser&) = delete;
    NoBrowser& operator=(const NoBrowser&) = delete;

    // The URLs that reached the browser call, from the log.
    static std::vector<std::string> Opened(CaptureSink& sink) {
        std::vector<std::string> urls;
        const std::string marker = "no browser command: '";
        for (const std::string& message : sink.Messages()) {
            const size_t at = message.find(marker);
            if (at == std::string::npos) continue;
            const size_t start = at + marker.size();
            urls.push_back(message.substr(start, message.size() - start - 1));
        }
        return urls;
    }

private:
    std::vector<std::string> saved_;
};

TEST(GuiControllerNames, ZonesAndStatesHaveTheirTexts) {
    EXPECT_STREQ(ZoneStatusKey(2), "Downloading_Setup");
    EXPECT_EQ(ZoneStatusKey(8), nullptr);
    EXPECT_STREQ(UiStateName(3), "UISTATE_RUNNING_INSTALL_INIT");
    EXPECT_STREQ(UiStateName(7), "Unknown");
    EXPECT_STREQ(ExitPageName(3), "landing");
    EXPECT_STREQ(ExitPageName(4), "installing");
    EXPECT_STREQ(ExitPageName(-1), "unknown");
    EXPECT_EQ(UiStateScreen(0), nullptr);
    EXPECT_STREQ(UiStateScreen(5), "error");
    EXPECT_EQ(UiStateScreen(6), nullptr);
}

TEST(GuiControllerProgress, EachZoneFillsItsSliceOfTheBar) {
    struct Case {
        int32_t zone;
        float fraction;
        float expected;
    };
    for (const Case& c : {Case{0, 0.0f, 0.0f},
                          {0, 1.0f, 0.05f},
                          {1, 0.0f, 0.05f},
                          {1, 0.5f, 0.15f},
                          {2, 1.0f, 0.3f},
                          {3, 0.0f, 0.3f},
                          {4, 0.5f, 0.475f},
                          {5, 1.0f, 0.65f},
                          {6, 0.5f, 0.8f},
                          {7, 0.0f, 0.95f},
                          {7, 1.0f, 1.0f},
                          // The fraction is not clamped: past the zone's end.
                          {6, 2.0f, 1.25f}}) {
        EXPECT_FLOAT_EQ(ZoneProgress(c.zone, c.fraction), c.expected)
            << c.zone << " " << c.fraction;
    }
}

TEST(GuiControllerProgress, ZoneChangesAreLoggedOnceAndInvalidZonesChangeNothing) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    ScopedSink<CaptureSink> sink;

    window.SetProgressZone(4, 0.5f);
    window.SetProgressZone(4, 0.8f);
    EXPECT_EQ(window.ProgressZone(), 4);
    EXPECT_FLOAT_EQ(window.Progress(), 0.35f + 0.25f * 0.8f);
    for (int32_t invalid : {8, -1, 1000}) window.SetProgressZone(invalid, 0.5f);
    EXPECT_EQ(window.ProgressZone(), 4);
    EXPECT_FLOAT_EQ(window.Progress(), 0.35f + 0.25f * 0.8f);

    EXPECT_THAT(MessagesAt(*sink, vemo::log::kInfo),
                ElementsAre("Progress zone changed to: ZONE_UPDATEAGENT"));
    EXPECT_EQ(MessagesAt(*sink, vemo::log::kWarning).size(), 3u);

    // The status line follows the zone on the next tick.
    window.OnTimer();
    EXPECT_EQ(window.StatusText(), LocalizedText("Updating_Agent"));
}

TEST(GuiControllerStatus, QuitWinsOverWaitingWhichWinsOverTheZone) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    EXPECT_EQ(window.StatusText(), LocalizedText("Initializing"));
    for (int32_t zone = 0; zone < kZoneCount; ++zone) {
        window.SetProgressZone(zone, 0.0f);
        window.OnTimer();
        EXPECT_EQ(window.StatusText(), LocalizedText(ZoneStatusKey(zone))) << zone;
        EXPECT_NE(window.StatusText().front(), '{') << zone;
    }
    window.SetWaiting(true);
    window.OnTimer();
    EXPECT_EQ(window.StatusText(), LocalizedText("Updating_Wait"));
    window.HandleQuitRequest();
    window.OnTimer();
    EXPECT_EQ(window.StatusText(), LocalizedText("Close_Waiting"));
}

TEST(GuiControllerStates, SetupModeShowsTheBootstrapScreenOnTheFirstTick) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    EXPECT_EQ(window.StartDelay(), 0u);
    EXPECT_EQ(window.CurrentState(), UISTATE_RUNNING_INVISIBLE);
    window.OnTimer();
    EXPECT_EQ(window.CurrentState(), UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(window.ActiveScreenName(), "bootstrap");
    EXPECT_THAT(window.CallsOf("FitToScreen"), ElementsAre("FitToScreen:bootstrap"));
    EXPECT_THAT(harness.Analytics().CallsStartingWith("BeginBenchmark(UISTATE"),
                ElementsAre("BeginBenchmark(UISTATE_RUNNING_BOOTSTRAP)"));
    // The screen as shown: the hidden buttons are gone and the text and bar are filled.
    ui::Screen& screen = *window.ActiveScreen();
    EXPECT_FALSE(window.Element<ui::Layer>(screen, "mac_close_button")->visible);
    EXPECT_FALSE(window.Element<ui::Layer>(screen, "mac_minimize_button")->visible);
    EXPECT_TRUE(window.Element<ui::Layer>(screen, "win_close_button")->visible);
    window.SetProgressZone(1, 0.5f);
    window.Advance(1000);  // (2000 / 500) % 4 = 0 dots
    EXPECT_EQ(window.Element<ui::Label>(screen, "bootstrap_text")->text,
              LocalizedText("Downloading_Setup"));
    EXPECT_FLOAT_EQ(
        static_cast<float>(window.Element<ui::Progress>(screen, "bootstrap_progress")->percent),
        0.15f);
    window.Advance(1500);  // 3500: 3 dots
    EXPECT_EQ(window.Element<ui::Label>(screen, "bootstrap_text")->text,
              LocalizedText("Downloading_Setup") + "...");
    EXPECT_GT(window.repaints, 0);
}

TEST(GuiControllerStates, LauncherModeWaits1500MsFromTheFirstTick) {
    ControllerHarness harness;
    // Near the end of the 32-bit clock, so the delay must survive the wrap.
    TestWindow& window = harness.Make({"--mode=launcher"});
    EXPECT_EQ(window.StartDelay(), 1500u);
    window.TickAt(0xFFFFFF00u);
    window.TickAt(0xFFFFFF00u + 1499);
    EXPECT_EQ(window.CurrentState(), UISTATE_RUNNING_INVISIBLE);
    EXPECT_TRUE(window.CallsOf("FitToScreen").empty());
    window.TickAt(0xFFFFFF00u + 1500);
    EXPECT_EQ(window.CurrentState(), UISTATE_RUNNING_BOOTSTRAP);
}

TEST(GuiControllerStates, InvisibleStateTable) {
    struct Case {
        const char* what;
        bool error;
        bool workDone;
        bool elevated;
        uint32_t elapsed;
        int32_t expected;
    };
    for (const Case& c : {
             Case{"nothing yet", false, false, false, 100, UISTATE_RUNNING_INVISIBLE},
             {"delay over", false, false, false, 1500, UISTATE_RUNNING_BOOTSTRAP},
             {"error first", true, true, true, 100, UISTATE_RUNNING_ERROR},
             {"work done before the delay", false, true, true, 100, UISTATE_SHUTDOWN},
             {"elevated restart keeps it hidden", false, false, true, 100000,
              UISTATE_RUNNING_INVISIBLE},
         }) {
        ControllerHarness harness;
        TestWindow& window = harness.Make({"--mode=launcher"});
        window.OnTimer();  // starts the clock
        if (c.error) window.SetErrorTexts("QLMVLMBTS0000000C", "Broken");
        if (c.workDone) window.SetWorkDone();
        if (c.elevated) window.SetElevatedRestartPending();
        window.Advance(c.elapsed);
        EXPECT_EQ(window.CurrentState(), c.expected) << c.what;
        // The quit request is not looked at while the window is hidden.
        window.HandleQuitRequest();
        window.Advance(1);
        if (c.expected == UISTATE_RUNNING_INVISIBLE) {
            EXPECT_EQ(window.CurrentState(), UISTATE_RUNNING_INVISIBLE) << c.what;
        }
    }
}

TEST(GuiControllerStates, WorkDoneBeforeTheDelayClosesWithoutEverShowingTheWindow) {
    ControllerHarness harness;
    TestWindow& window = harness.Make({"--mode=launcher"});
    window.SetWorkDone();
    for (int i = 0; i < 5; ++i) window.Advance(1);
    EXPECT_EQ(window.CurrentState(), UISTATE_SHUTDOWN);
    EXPECT_TRUE(window.CallsOf("FitToScreen").empty());
    EXPECT_EQ(window.ActiveScreen(), nullptr);
    // The Bootstrap's thread never ran, so the window closes on the first shutdown tick, once.
    EXPECT_THAT(window.CallsOf("Close"), ElementsAre("Close"));
    EXPECT_EQ(window.GetBootstrap()->NextState(), STATE_EXITING);
    EXPECT_THAT(harness.Analytics().CallsStartingWith("TrackBootstrapperStop"),
                ElementsAre("TrackBootstrapperStop()"));
}

TEST(GuiControllerStates, AQuitOnTheBootstrapScreenWaits1000MsFromTheLastRequest) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    window.TickAt(5000);
    ASSERT_EQ(window.CurrentState(), UISTATE_RUNNING_BOOTSTRAP);
    window.HandleQuitRequest();
    EXPECT_TRUE(window.QuitRequested());
    EXPECT_THAT(harness.Analytics().CallsStartingWith("TrackExitPage"),
                ElementsAre("TrackExitPage(bootstrap)"));
    window.TickAt(5500);
    EXPECT_EQ(window.StatusText(), LocalizedText("Close_Waiting"));
    window.HandleQuitRequest();  // a second request restarts the wait
    window.TickAt(6400);
    EXPECT_EQ(window.CurrentState(), UISTATE_RUNNING_BOOTSTRAP);
    window.TickAt(6499);
    EXPECT_EQ(window.CurrentState(), UISTATE_RUNNING_BOOTSTRAP);
    window.TickAt(6500);
    EXPECT_EQ(window.CurrentState(), UISTATE_SHUTDOWN);
    window.TickAt(6501);
    EXPECT_THAT(window.CallsOf("Close"), ElementsAre("Close"));
}

TEST(GuiControllerStates, WorkDoneOrAnErrorEndsTheQuitWaitEarly) {
    for (const bool error : {false, true}) {
        ControllerHarness harness;
        TestWindow& window = harness.Make();
        window.TickAt(5000);
        window.HandleQuitRequest();
        if (error) {
            window.SetErrorTexts("QLMVLMBTS0000000C", "Broken");
        } else {
            window.SetWorkDone();
        }
        window.TickAt(5001);
        EXPECT_EQ(window.CurrentState(), error ? UISTATE_RUNNING_ERROR : UISTATE_SHUTDOWN);
        if (error) {
            // The quit request then leaves the error screen.
            window.TickAt(5002);
            EXPECT_EQ(window.CurrentState(), UISTATE_SHUTDOWN);
        }
    }
}

TEST(GuiControllerStates, OnTheErrorScreenOnlyTheUserCloses) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    window.OnTimer();
    window.SetErrorTexts("QLMVLMBTS0000000C", "Broken");
    window.SetWorkDone();
    for (int i = 0; i < 5; ++i) window.Advance(10);
    EXPECT_EQ(window.CurrentState(), UISTATE_RUNNING_ERROR);
    EXPECT_EQ(window.ActiveScreenName(), "error");
    EXPECT_TRUE(window.CallsOf("Close").empty());
    EXPECT_THAT(harness.Analytics().CallsStartingWith("ReportAnalyticsError"),
                ElementsAre("ReportAnalyticsError(0,QLMVLMBTS0000000C,)"));

    window.OnEnterKey();
    EXPECT_THAT(window.CallsOf("RequestQuit"), ElementsAre("RequestQuit"));
    window.Advance(1);
    EXPECT_EQ(window.CurrentState(), UISTATE_SHUTDOWN);
    window.Advance(1);
    EXPECT_THAT(window.CallsOf("Close"), ElementsAre("Close"));
    EXPECT_THAT(harness.Analytics().CallsStartingWith("TrackExitPage"),
                ElementsAre("TrackExitPage(error)"));
}

TEST(GuiControllerStates, TheAcceptedFormLeadsToTheInstallProgressInPercent) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    window.OnTimer();
    window.PostInstallFormAccepted();
    window.Advance(1);                // runs the task
    window.SetProgressZone(4, 0.5f);  // 0.475
    window.Advance(1);                // applies the requested state
    EXPECT_EQ(window.ActiveScreenName(), "install");
    // Each state is measured by its own benchmark, the new one begun before the old one ends.
    std::vector<std::string> benchmarks;
    for (const std::string& call : harness.Analytics().Calls()) {
        if (call.find("(UISTATE_") != std::string::npos) benchmarks.push_back(call);
    }
    EXPECT_THAT(benchmarks, ElementsAre("BeginBenchmark(UISTATE_RUNNING_BOOTSTRAP)",
                                        "BeginBenchmark(UISTATE_RUNNING_INSTALL_PROGRESS)",
                                        "EndBenchmark(UISTATE_RUNNING_BOOTSTRAP)"));
    EXPECT_THAT(harness.Analytics().CallsStartingWith("TrackInstallReport"),
                ElementsAre("TrackInstallReport(install-vemo,/install/vemo/,-1,-1)"));

    ASSERT_EQ(window.CurrentState(), UISTATE_RUNNING_INSTALL_PROGRESS);
    ui::Screen& screen = *window.ActiveScreen();
    EXPECT_FLOAT_EQ(
        static_cast<float>(window.Element<ui::Progress>(screen, "install_progress")->percent),
        0.475f);
    char expected[256];
    Quillmar::String::Printf(expected, sizeof expected, LocalizedText("Installing_App").c_str(),
                             47);
    EXPECT_EQ(window.Element<ui::Label>(screen, "install_progress_text")->text, expected);
    EXPECT_NE(std::string(expected).find("47%"), std::string::npos);
    // Work done ends the install screen.
    window.SetWorkDone();
    window.Advance(1);
    EXPECT_EQ(window.CurrentState(), UISTATE_SHUTDOWN);
}

TEST(GuiControllerStates, TheWindowClosesOnlyOnceTheWorkerHasEnded) {
    ControllerHarness harness;
    // The worker stops in its first agent call until the test lets it go on.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    harness.Make();
    harness.Agent();  // made with the Bootstrap
    ON_CALL(harness.Agent(), StartAgent(_, _)).WillByDefault([&](int32_t, const std::string&) {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    });
    TestWindow& window = *harness.window;
    window.TickAt(1000);
    ASSERT_TRUE(window.GetBootstrap()->StartThread());
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    window.HandleQuitRequest();
    window.TickAt(2000);
    ASSERT_EQ(window.CurrentState(), UISTATE_SHUTDOWN);
    for (uint32_t t = 2001; t < 2010; ++t) window.TickAt(t);
    EXPECT_TRUE(window.GetBootstrap()->IsRunning());
    EXPECT_TRUE(window.CallsOf("Close").empty());
    EXPECT_EQ(window.GetBootstrap()->NextState(), STATE_EXITING);

    {
        const std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    ASSERT_TRUE(window.WaitForWorkerEnd());
    window.TickAt(3000);
    window.TickAt(3001);
    EXPECT_THAT(window.CallsOf("Close"), ElementsAre("Close"));
}

TEST(GuiControllerStates, AHealthyRunOfTheWorkerEndsInShutdown) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    window.OnTimer();
    ASSERT_TRUE(window.GetBootstrap()->StartThread());
    ASSERT_TRUE(window.WaitForWorkerEnd());
    window.Advance(1);
    EXPECT_EQ(window.CurrentState(), UISTATE_SHUTDOWN);
    EXPECT_EQ(window.ErrorCodeText(), "");
    window.Advance(1);
    EXPECT_THAT(window.CallsOf("Close"), ElementsAre("Close"));
    // The worker reported its progress to the end.
    EXPECT_EQ(window.ProgressZone(), ZONE_DONE);
    EXPECT_FLOAT_EQ(window.Progress(), 1.0f);
}

TEST(GuiControllerTasks, RunInOrderOnTheNextTickAndEmptyOnesAreSkipped) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    std::vector<int> ran;
    window.PostTask([&] { ran.push_back(1); });
    window.PostTask(nullptr);
    window.PostTask([&] {
        ran.push_back(2);
        // A task posted by a task waits for the next tick.
        window.PostTask([&] { ran.push_back(3); });
    });
    EXPECT_TRUE(ran.empty());
    window.OnTimer();
    EXPECT_THAT(ran, ElementsAre(1, 2));
    window.OnTimer();
    EXPECT_THAT(ran, ElementsAre(1, 2, 3));
}

TEST(GuiControllerTasks, TasksFromAnotherThreadArriveWhole) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    std::vector<int> ran;
    TestThread poster("Task Poster", [&] {
        for (int i = 0; i < 1000; ++i) window.PostTask([&ran, i] { ran.push_back(i); });
    });
    ASSERT_TRUE(poster.Started());
    while (poster.Alive()) window.OnTimer();
    poster.Join();
    window.OnTimer();
    ASSERT_EQ(ran.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(ran[i], i);
}

TEST(GuiControllerErrors, MessageLineBreaksBecomeRealOnes) {
    struct Case {
        const char* message;
        const char* shown;
    };
    for (const Case& c : {Case{"", ""},
                          {"plain", "plain"},
                          {"a\\nb", "a\nb"},
                          {"\\n\\nx\\n", "\n\nx\n"},
                          {"tab\\t stays", "tab\\t stays"},
                          {"ends in \\", "ends in \\"},
                          {"two \\\\n", "two \\\n"}}) {
        EXPECT_EQ(ErrorMessageForScreen(c.message), c.shown) << c.message;
    }
}

TEST(GuiControllerErrors, TheErrorScreenShowsTheMessageTheCodeAndItsHelpLink) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    window.OnTimer();
    window.SetErrorTexts("QLMVLMAGT000009CF", "Your OS: X\\nMinimum: Y");
    window.Advance(1);
    ASSERT_EQ(window.ActiveScreenName(), "error");
    ui::Screen& screen = *window.ActiveScreen();
    EXPECT_EQ(window.ErrorMessageText(), "Your OS: X\nMinimum: Y");
    EXPECT_EQ(window.Element<ui::Label>(screen, "error_text")->text, "Your OS: X\nMinimum: Y");
    auto* link = window.Element<ui::Link>(screen, "error_link");
    EXPECT_EQ(link->text, LocalizedText("Error_Link_Label") + ": QLMVLMAGT000009CF");
    EXPECT_EQ(link->url, ErrorHelpUrl("enUS", "QLMVLMAGT000009CF"));
    EXPECT_FALSE(window.CallsOf("ShowError").empty());
}

TEST(GuiControllerErrors, CodeAndMessageAlwaysArriveAsOnePair) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    window.OnTimer();
    TestThread writer("Error Writer", [&] {
        for (int i = 1; i <= 3000; ++i) {
            const std::string n = std::to_string(i);
            window.SetErrorTexts("code " + n, "message " + n + " of a longer text");
        }
    });
    ASSERT_TRUE(writer.Started());
    int checked = 0;
    for (bool alive = true; alive;) {
        alive = writer.Alive();
        window.Advance(1);
        const std::string& code = window.ErrorCodeText();
        if (code.empty()) continue;
        ASSERT_EQ(window.ErrorMessageText(), "message " + code.substr(5) + " of a longer text");
        ++checked;
    }
    EXPECT_GT(checked, 0);
    EXPECT_EQ(window.ErrorCodeText(), "code 3000");
}

TEST(GuiControllerErrors, TheErrorLinkReportsTheClickAndOpensTheHelpPage) {
    NoBrowser browser;
    ScopedSink<CaptureSink> sink;
    for (const bool withCode : {true, false}) {
        ControllerHarness harness;
        TestWindow& window = harness.Make();
        window.OnTimer();
        window.SetErrorTexts(withCode ? "QLMVLMBTS0000000C" : "", "Broken");
        window.Advance(1);
        ui::Screen& screen = *window.GetScreen("error");
        window.FillErrorScreen(screen);
        auto* link = window.Element<ui::Link>(screen, "error_link");
        ASSERT_TRUE(link->onClick);
        link->onClick(*link);
        EXPECT_THAT(harness.Analytics().CallsStartingWith("ReportAnalyticsError(1"),
                    ElementsAre(withCode ? "ReportAnalyticsError(1,QLMVLMBTS0000000C,)"
                                         : "ReportAnalyticsError(1,,)"));
    }
    EXPECT_THAT(NoBrowser::Opened(*sink), ElementsAre(ErrorHelpUrl("enUS", "QLMVLMBTS0000000C")));
}

// A layout with none of the error screen's elements, one of them of the wrong kind.
constexpr char kBrokenErrorLayout[] = R"({"screen": [
    {"frame": {"bounds": [0, 0, 100, 100], "action": "drag"}},
    {"button": {"id": "error_link", "bounds": [0, 0, 10, 10]}}
]})";

TEST(GuiControllerErrors, MissingOrMistypedElementsAreLoggedOnceAndSkipped) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    window.layouts["error"] = kBrokenErrorLayout;
    ScopedSink<CaptureSink> sink;
    window.OnTimer();
    window.SetErrorTexts("QLMVLMBTS0000000C", "Broken");
    for (int i = 0; i < 10; ++i) window.Advance(1);
    ASSERT_EQ(window.ActiveScreenName(), "error");
    window.OnErrorLinkClicked();
    // (The layouts' images that the program lacks are logged by the loader; not counted.)
    const std::vector<std::string> errors = MessagesAt(*sink, vemo::log::kError);
    EXPECT_EQ(CountContaining(errors, "Screen 'error' has no element 'error_text'"), 1u);
    EXPECT_EQ(CountContaining(errors, "Screen 'error' has another kind of element as 'error_link'"),
              1u);
    EXPECT_EQ(CountContaining(errors, "Screen '"), 2u) << ::testing::PrintToString(errors);
    // Nothing reached analytics for a link that is not there.
    EXPECT_TRUE(harness.Analytics().CallsStartingWith("ReportAnalyticsError(1").empty());
}

TEST(GuiControllerScreens, AScreenWithoutLayersIsActivatedButNotFitted) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    window.layouts["install"] = "";
    ScopedSink<CaptureSink> sink;
    window.ActivateScreen("install");
    EXPECT_EQ(window.ActiveScreenName(), "install");
    EXPECT_TRUE(window.CallsOf("FitToScreen").empty());
    EXPECT_EQ(CountContaining(MessagesAt(*sink, vemo::log::kError), "has no layers"), 1u);
}

TEST(GuiControllerScreens, ScreensAreLoadedOnceAndKept) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    ui::Screen* first = window.GetScreen("splash");
    EXPECT_EQ(window.GetScreen("splash"), first);
    EXPECT_EQ(first->Name(), "splash");
    EXPECT_FALSE(first->Layers().empty());
}

// Every action of the table, on the widget kind it binds to, plus one of each on a wrong kind
// and an unknown one.
constexpr char kActionsLayout[] = R"({"screen": [
    {"frame": {"bounds": [0, 0, 100, 100], "action": "drag", "box": [0, 0, 100, 100]}},
    {"button": {"id": "exit", "bounds": [0, 0, 1, 1], "action": "exit", "state": 2}},
    {"button": {"id": "minimize", "bounds": [0, 0, 1, 1], "action": "minimize", "state": 2}},
    {"button": {"id": "continue", "bounds": [0, 0, 1, 1], "action": "continue_install"}},
    {"link": {"id": "learn", "bounds": [0, 0, 1, 1], "action": "link_learn_more"}},
    {"link": {"id": "wrong", "bounds": [0, 0, 1, 1], "action": "exit"}},
    {"button": {"id": "unknown", "bounds": [0, 0, 1, 1], "action": "no_such_action"}}
]})";

TEST(GuiControllerScreens, ActionsBindByTheHashOfTheirText) {
    NoBrowser browser;
    ControllerHarness harness;
    TestWindow& window = harness.Make({"--lang=frFR"});
    window.layouts["actions"] = kActionsLayout;
    ScopedSink<CaptureSink> sink;
    ui::Screen& screen = *window.GetScreen("actions");

    auto* frame = dynamic_cast<ui::Frame*>(screen.Layers()[0].get());
    ASSERT_TRUE(frame != nullptr && frame->onDrag);
    frame->onDrag(5, 5);
    for (const char* id : {"exit", "minimize", "continue"}) {
        auto* button = window.Element<ui::Button>(screen, id);
        ASSERT_TRUE(button->onClick) << id;
        button->onClick(*button);
    }
    auto* learn = window.Element<ui::Link>(screen, "learn");
    ASSERT_TRUE(learn->onClick);
    learn->onClick(*learn);
    EXPECT_FALSE(window.Element<ui::Link>(screen, "wrong")->onClick);
    EXPECT_FALSE(window.Element<ui::Button>(screen, "unknown")->onClick);

    EXPECT_THAT(window.calls, ElementsAre("DragWindow", "RequestQuit", "Minimize"));
    EXPECT_TRUE(window.QuitRequested());
    EXPECT_EQ(CountContaining(MessagesAt(*sink, vemo::log::kError), "action 'exit'"), 1u);
    EXPECT_THAT(NoBrowser::Opened(*sink),
                ElementsAre("http://" + ErrorHelpHost() + "/App/frFR/setup/app"));
    SelectLocaleByName("enUS");
}

TEST(GuiControllerScreens, TheResolversReadKeysThroughThePersonality) {
    ControllerHarness harness(0);  // a product with its own text and image keys
    harness.Make();
    EXPECT_EQ(GuiController::ResolveText("{Install_Header}"), LocalizedText("Install_Header_MT"));
    EXPECT_EQ(GuiController::ResolveText("plain"), "plain");
    EXPECT_EQ(GuiController::ResolveText("{}"), "{}");
    EXPECT_EQ(GuiController::ResolveAsset("{InterstitialBG}"),
              ui::ResourceNameForAsset("mt_interstitial_win.png"));
    EXPECT_EQ(GuiController::ResolveAsset("img_vemologo.png"),
              ui::ResourceNameForAsset("img_vemologo.png"));
}

}  // namespace
}  // namespace Bootstrapper::tests
