/*
 * Drives the install form through a test window whose clock moves in ticks, and checks what the
 * user would see and what the agent would be told. Each test builds its own harness and window,
 * usually runs the timer once to reach the bootstrap state, posts a form and advances. A posted
 * form takes effect in two steps: one tick runs the task that fills the splash screen and requests
 * a state, and the next applies that state. Widgets are then read back by id, and calls to the
 * agent are matched by gmock expectations, which must be set before the action that triggers them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "applog/Level.h"
#include "applog/TestSupport.h"
#include "base/string/Printf.h"
#include "base/thread/Thread.h"
#include "bootstrap/Locator.h"
#include "bootstrap/Texts.h"
#include "ui/ControllerTestSupport.h"
#include "ui/GuiController.h"
#include "ui/Widgets/Button.h"
#include "ui/Widgets/Checkbox.h"
#include "ui/Widgets/Label.h"
#include "ui/Widgets/Link.h"
#include "ui/Widgets/Status.h"

namespace Bootstrapper::tests {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::InSequence;
using ::testing::Return;
using vemo::log::test::CaptureSink;
using vemo::log::test::ScopedSink;

// Builds a form that passes validation unless a check code is given, since 0 stands for a valid
// form. The real and the shown location are the same here; a test that must tell them apart
// overwrites one of them afterwards.
InstallFormInfo Form(const std::string& location, int32_t checkCode = 0,
                     const std::string& productFolderName = "Vastmoor") {
    InstallFormInfo info;
    info.location = location;
    info.shownLocation = location;
    info.productFolderName = productFolderName;
    // Formatted in decimal units this reads "1.54 MB", the text that the splash screen test looks
    // for.
    info.requiredSpace = 1536000;
    info.checkCode = checkCode;
    return info;
}

// The window with the form's screen in front: the form posted, and the ticks that run the task
// and then apply the requested state.
void ShowForm(TestWindow& window, const InstallFormInfo& info) {
    window.PostInstallForm(info);
    window.Advance(1);
    window.Advance(1);
}

// Finds the screen by name whether or not it is in front, so a test can read its widgets while the
// bootstrap or error state is current. The pointer is not checked, so the layout must exist.
ui::Screen& Splash(TestWindow& window) {
    return *window.GetScreen("splash");
}

// Calls the validation directly, without posting a form or advancing the clock. Ten codes times
// four start states give 40 rounds on one window, so each round must also undo what the round
// before it left behind.
TEST(InstallFormCheckCodes, NoticeAlertsAndButtonFollowTheTable) {
    struct Case {
        int32_t code;
        const char* notice;  // null: hidden
        bool spaceAlert;
        bool locationAlert;
    };
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    ui::Screen& screen = Splash(window);
    auto* notice = window.Element<ui::Label>(screen, "install_form_error");
    auto* space = window.Element<ui::Status>(screen, "vemo_install_space");
    auto* location = window.Element<ui::Status>(screen, "vemo_install_location");
    auto* button = window.Element<ui::Button>(screen, "install_button");
    // The loops below dereference all four pointers, so the test stops here if the layout lacks
    // one of these ids or has it as another widget type.
    ASSERT_TRUE(notice && space && location && button);
    for (const Case& c : {Case{0, nullptr, false, false},
                          {800, "Notice_InvalidInstallFolder", false, true},
                          {801, "Notice_InsufficientSpace", true, false},
                          {802, nullptr, false, false},
                          {804, "Notice_InvalidInstallFolder", false, true},
                          {805, "Notice_InvalidInstallFolder", false, true},
                          {806, "Notice_InvalidInstallFolder", false, true},
                          {807, nullptr, false, false},
                          {808, "Notice_InvalidFolderName", false, true},
                          {-1, nullptr, false, false}}) {
        // Each start state of the button: a valid form enables only a disabled one.
        for (const int start : {ui::Button::kDisabled, ui::Button::kNormal, ui::Button::kPressed,
                                ui::Button::kHover}) {
            // A marker text: a code without a notice hides the label but must not touch its text,
            // so "before" has to survive for codes such as 802.
            notice->text = "before";
            button->state = start;
            window.ValidateInstallForm(screen, c.code, true);
            // Codes 802, 807 and -1 show that a form can be refused with no notice and no alert;
            // the disabled button is then the one visible sign.
            EXPECT_EQ(notice->visible, c.notice != nullptr) << c.code;
            EXPECT_EQ(notice->text, c.notice ? LocalizedText(c.notice) : "before") << c.code;
            EXPECT_EQ(space->alert, c.spaceAlert) << c.code;
            EXPECT_EQ(location->alert, c.locationAlert) << c.code;
            // Any code but 0 disables the button. Code 0 turns a disabled button to normal but
            // keeps a pressed or hovered one as it is, so validating again while the mouse is on
            // the button does not reset its look.
            const int expected = c.code != 0                      ? ui::Button::kDisabled
                                 : start == ui::Button::kDisabled ? ui::Button::kNormal
                                                                  : start;
            EXPECT_EQ(button->state, expected) << c.code << " from " << start;
        }
    }
}

// Sends two forms through the same window, because the alert, the notice and the disabled button
// of code 801 persist on the widgets until a later form resets them.
TEST(InstallFormCheckCodes, AValidFormAfterAnInvalidOneClearsEverything) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    window.OnTimer();
    ShowForm(window, Form(harness.Root(), 801));
    ui::Screen& screen = Splash(window);
    EXPECT_TRUE(window.Element<ui::Label>(screen, "install_form_error")->visible);
    EXPECT_TRUE(window.Element<ui::Status>(screen, "vemo_install_space")->alert);
    EXPECT_EQ(window.Element<ui::Button>(screen, "install_button")->state, ui::Button::kDisabled);
    // The note on the game's space is hidden while the form is refused and comes back with the
    // valid form below.
    EXPECT_FALSE(window.Element<ui::Layer>(screen, "game_required_space_description")->visible);

    ShowForm(window, Form(harness.Root(), 0));
    EXPECT_FALSE(window.Element<ui::Label>(screen, "install_form_error")->visible);
    EXPECT_FALSE(window.Element<ui::Status>(screen, "vemo_install_space")->alert);
    EXPECT_FALSE(window.Element<ui::Status>(screen, "vemo_install_location")->alert);
    EXPECT_EQ(window.Element<ui::Button>(screen, "install_button")->state, ui::Button::kNormal);
    EXPECT_TRUE(window.Element<ui::Layer>(screen, "game_required_space_description")->visible);
}

// Starts from the one case that shows the note and changes a single condition in each of the
// others: first the mode, then the product.
TEST(InstallFormCheckCodes, TheGameSpaceNoteNeedsSetupModeAndAGame) {
    struct Case {
        int32_t product;
        const char* mode;
        bool visible;
    };
    for (const Case& c : {Case{2, "--mode=setup", true},
                          {2, "--mode=launcher", false},
                          {kProductDesktopApplication, "--mode=setup", false}}) {
        // The product goes to the harness and the mode to the window when they are made, so each
        // case needs a fresh pair.
        ControllerHarness harness(c.product);
        TestWindow& window = harness.Make({c.mode});
        ui::Screen& screen = Splash(window);
        window.ValidateInstallForm(screen, 0, window.IsSetupMode());
        EXPECT_EQ(window.Element<ui::Layer>(screen, "game_required_space_description")->visible,
                  c.visible)
            << c.product << " " << c.mode;
    }
}

// Follows one valid form from the post to the finished screen: state, texts, the choice between
// logo and header, and the analytics report.
TEST(InstallForm, TheFormFillsTheSplashScreenAndBringsItUp) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    window.OnTimer();
    ASSERT_EQ(window.CurrentState(), UISTATE_RUNNING_BOOTSTRAP);

    InstallFormInfo info = Form(harness.Root() + "/Games/Vastmoor");
    // The escapes are the UTF-8 bytes of a dash. They make the shown text differ from the real
    // path, so the label check below proves which of the two is displayed and that non-ASCII text
    // survives.
    info.shownLocation = "Games \xE2\x80\x94 Vastmoor";
    // Other programs write to the same disk, so the free space shown may be any reading
    // between these two.
    const uint64_t freeBefore = FreeDiskSpaceForPath(info.location);
    // Posted from another thread, as the agent's install context does.
    TestThread poster("Form Poster", [&] { window.PostInstallForm(info); });
    ASSERT_TRUE(poster.Started());
    // The join ensures that the form is queued before the first tick, and that the thread is done
    // with the info it captured by reference.
    poster.Join();

    // This tick runs the posted task, which just requests the new state; the current state changes
    // with the second tick.
    window.Advance(1);
    EXPECT_EQ(window.RequestedState(), UISTATE_RUNNING_INSTALL_INIT);
    window.Advance(1);
    EXPECT_EQ(window.CurrentState(), UISTATE_RUNNING_INSTALL_INIT);
    EXPECT_EQ(window.ActiveScreenName(), "splash");
    EXPECT_EQ(window.ProductFolderName(), "Vastmoor");
    ui::Screen& screen = *window.ActiveScreen();
    EXPECT_EQ(window.Element<ui::Label>(screen, "vemo_install_location")->text, info.shownLocation);
    const uint64_t freeAfter = FreeDiskSpaceForPath(info.location);
    std::vector<std::string> spaces;
    // Formats the expected text once for each reading of the free space, with the same localized
    // pattern; the label has to equal one of the two results.
    for (const uint64_t available : {freeBefore, freeAfter}) {
        char space[256];
        Quillmar::String::Printf(
            space, sizeof space, LocalizedText("Install_Space_Requirements").c_str(),
            FormatByteSize(1536000).c_str(), FormatByteSize(available).c_str());
        spaces.push_back(space);
    }
    EXPECT_THAT(spaces,
                ::testing::Contains(window.Element<ui::Label>(screen, "vemo_install_space")->text));
    // 1536000 / 1000000 is 1.536, rounded to 1.54. Units of 1024 * 1024 would give 1.46, so this
    // pins the decimal units.
    EXPECT_NE(spaces[0].find("1.54 MB"), std::string::npos);
    // This product is a game, not the desktop application: its logo, not the header.
    EXPECT_TRUE(window.Element<ui::Layer>(screen, "install_logo")->visible);
    EXPECT_FALSE(window.Element<ui::Layer>(screen, "install_header")->visible);
    // The uninstall note is hidden because no language was asked for; the Korean test at the end
    // covers the opposite case.
    for (const char* id : {"uninstall_instructions_header", "uninstall_instructions_border",
                           "uninstall_instructions_description"}) {
        EXPECT_FALSE(window.Element<ui::Layer>(screen, id)->visible) << id;
    }
    const auto reports = harness.Analytics().CallsStartingWith("TrackInstallReport");
    ASSERT_EQ(reports.size(), 1u);
    // A search limited to position 0 makes this a prefix test, so the rest of the report's
    // arguments stays open.
    EXPECT_EQ(reports[0].rfind("TrackInstallReport(install-landing,/landing/,", 0), 0u);
}

// Confirms the same form twice, once by Enter with the box ticked and once by a click with it
// cleared, to show that both ways send the current choice.
TEST(InstallForm, TheUsersChoicesReachTheAgentAndTheAcceptedFormMovesOn) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    window.OnTimer();
    ShowForm(window, Form(harness.Root()));
    ui::Screen& screen = *window.ActiveScreen();
    auto* shortcut = window.Element<ui::Checkbox>(screen, "vemo_shortcut_checkbox");
    ASSERT_TRUE(shortcut->checked);  // checked by default in the layout
    {
        // Expectations created while this object lives must be met in this order, even after the
        // block ends. The shortcut choice has to reach the agent before each confirmation, or the
        // agent would confirm without knowing it.
        InSequence order;
        EXPECT_CALL(harness.Agent(), SetInstallShortcut(true));
        EXPECT_CALL(harness.Agent(), ConfirmInstallConfiguration());
        EXPECT_CALL(harness.Agent(), SetInstallShortcut(false));
        EXPECT_CALL(harness.Agent(), ConfirmInstallConfiguration());
    }
    // Enter acts as the install button while the box is still ticked, which meets the first two
    // expectations.
    window.OnEnterKey();
    shortcut->checked = false;
    auto* install = window.Element<ui::Button>(screen, "install_button");
    ASSERT_TRUE(install->onClick);
    install->onClick(*install);

    // Confirming alone does not change the screen. The agent's acceptance does, and like a form it
    // takes one tick to run and one to apply.
    window.PostInstallFormAccepted();
    window.Advance(1);
    window.Advance(1);
    EXPECT_EQ(window.CurrentState(), UISTATE_RUNNING_INSTALL_PROGRESS);
    EXPECT_EQ(window.ActiveScreenName(), "install");
}

// Code 801 leaves the button disabled, and Enter has to respect that just as a click would.
TEST(InstallForm, EnterDoesNothingWhileTheButtonIsDisabled) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    window.OnTimer();
    ShowForm(window, Form(harness.Root(), 801));
    // Makes sure that the right screen is in front, so that the missing calls are due to the
    // disabled button and not to another screen receiving the key.
    ASSERT_EQ(window.ActiveScreenName(), "splash");
    EXPECT_CALL(harness.Agent(), SetInstallShortcut(_)).Times(0);
    EXPECT_CALL(harness.Agent(), ConfirmInstallConfiguration()).Times(0);
    window.OnEnterKey();
}

// An empty product folder name leaves the window in the bootstrap state, yet the splash screen
// behind it still takes the new location.
TEST(InstallForm, AFormWithoutProductFolderNameOnlyRefreshesTheScreen) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    window.OnTimer();
    ShowForm(window, Form("/nowhere/at/all", 0, ""));
    EXPECT_EQ(window.CurrentState(), UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(window.Element<ui::Label>(Splash(window), "vemo_install_location")->text,
              "/nowhere/at/all");
}

// The form's request for the install state must not override an error, but the form's data is
// still written to the splash screen.
TEST(InstallForm, AFormDuringTheErrorScreenDoesNotLeaveIt) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    window.OnTimer();
    window.SetErrorTexts("QLMVLMBTS0000000C", "Broken");
    // One tick is enough here: the error state is requested at once, not by a task that has to run
    // first.
    window.Advance(1);
    ASSERT_EQ(window.CurrentState(), UISTATE_RUNNING_ERROR);
    ShowForm(window, Form(harness.Root() + "/later"));
    EXPECT_EQ(window.CurrentState(), UISTATE_RUNNING_ERROR);
    EXPECT_EQ(window.Element<ui::Label>(Splash(window), "vemo_install_location")->text,
              harness.Root() + "/later");
}

// Replaces the folder dialog by a function and clicks the link that opens it, once for success,
// once for cancel and once for a refused folder.
TEST(InstallFormChooser, TheChosenFolderGoesToTheInstallContext) {
    struct Case {
        const char* what;
        bool chosen;
        std::string left;  // what the chooser leaves in the path
        bool passedOn;
    };
    // 610 characters: a slash, 600 letters and the nine of "/Vastmoor".
    const std::string tooLong = "/" + std::string(600, 'x') + "/Vastmoor";
    for (const Case& c : {Case{"success", true, "/games/Vastmoor", true},
                          {"cancel", false, "", false},
                          // A chooser refuses a folder that does not fit its limit; what it
                          // may have written meanwhile is not used.
                          {"too long", false, tooLong, false}}) {
        ControllerHarness harness;
        TestWindow& window = harness.Make();
        window.OnTimer();
        ShowForm(window, Form("/proposed/Vastmoor"));
        std::vector<std::string> seen;
        // Records what the dialog was offered, then overwrites the path even when it reports
        // failure, so the test would notice a caller that uses the path without looking at the
        // result.
        window.chooser = [&](std::string& path, const std::string& folderName) {
            seen = {path, folderName};
            path = c.left;
            return c.chosen;
        };
        if (c.passedOn) {
            EXPECT_CALL(harness.Agent(), SetGameDirectory(c.left));
        } else {
            EXPECT_CALL(harness.Agent(), SetGameDirectory(_)).Times(0);
        }

        // The link is found by its place in the splash layout, not by an id. Adding or removing a
        // layer before it makes the cast fail or pick another link, and this index must then be
        // changed.
        auto* change = dynamic_cast<ui::Link*>(Splash(window).Layers()[10].get());
        ASSERT_TRUE(change != nullptr && change->onClick) << c.what;
        change->onClick(*change);
        // The dialog starts at the location of the last form and also gets the product's folder
        // name.
        EXPECT_THAT(seen, ElementsAre("/proposed/Vastmoor", "Vastmoor")) << c.what;
        // The label changes only with the agent's next form.
        EXPECT_EQ(window.Element<ui::Label>(Splash(window), "vemo_install_location")->text,
                  "/proposed/Vastmoor")
            << c.what;
        ::testing::Mock::VerifyAndClearExpectations(&harness.Agent());
    }
}

// When the agent answers false to the chosen folder, the window has to log a warning that names
// the folder.
TEST(InstallFormChooser, AFolderWithoutInstallContextIsLogged) {
    ControllerHarness harness;
    TestWindow& window = harness.Make();
    window.chooser = [](std::string& path, const std::string&) {
        path = "/games/Vastmoor";
        return true;
    };
    // Sets the answer without demanding a call; the proof of the call is the warning.
    ON_CALL(harness.Agent(), SetGameDirectory(_)).WillByDefault(Return(false));
    ScopedSink<CaptureSink> sink;
    window.ChooseInstallLocation();
    bool warned = false;
    for (const vemo::log::Entry& entry : sink->Entries()) {
        warned = warned || (entry.level == vemo::log::kWarning &&
                            entry.message.find("/games/Vastmoor") != std::string::npos);
    }
    EXPECT_TRUE(warned);
}

// The interstitial as a product could lay it out: the frame, a dismiss button and a link.
constexpr char kInterstitialLayout[] = R"({"screen": [
    {"frame": {"bounds": [0, 0, 600, 400], "action": "drag"}},
    {"button": {"id": "continue", "bounds": [400, 340, 160, 36], "action": "continue_install",
                "state": 2}},
    {"link": {"id": "learn", "bounds": [20, 340, 200, 20], "action": "link_learn_more"}}
]})";

// Two forms arrive before the first tick. The interstitial comes up in place of the install
// screen, and dismissing it releases the second form; the first is never shown.
TEST(InstallFormInterstitial, HoldsTheLatestFormBackUntilDismissed) {
    ControllerHarness harness(kProductWithInterstitial);
    TestWindow& window = harness.Make();
    window.layouts["interstitial"] = kInterstitialLayout;
    window.OnTimer();
    window.PostInstallForm(Form("/first/Morthane", 0, "Morthane"));
    window.PostInstallForm(Form("/second/Morthane", 0, "Morthane"));
    window.Advance(1);
    window.Advance(1);
    EXPECT_EQ(window.CurrentState(), UISTATE_RUNNING_INTERSTITIAL);
    EXPECT_EQ(window.ActiveScreenName(), "interstitial");
    // Each screen is fitted once, in this order, and the splash screen is not fitted while the
    // form is held.
    EXPECT_THAT(window.CallsOf("FitToScreen"),
                ElementsAre("FitToScreen:bootstrap", "FitToScreen:interstitial"));
    // Still empty, so nothing of the held form has been applied yet.
    EXPECT_EQ(window.ProductFolderName(), "");

    auto* dismiss = window.Element<ui::Button>(*window.ActiveScreen(), "continue");
    ASSERT_TRUE(dismiss->onClick);
    dismiss->onClick(*dismiss);
    // The dismissal requests the state directly, so a single tick applies it.
    window.Advance(1);
    EXPECT_EQ(window.CurrentState(), UISTATE_RUNNING_INSTALL_INIT);
    EXPECT_EQ(window.Element<ui::Label>(Splash(window), "vemo_install_location")->text,
              "/second/Morthane");

    // Later forms are shown at once.
    ShowForm(window, Form("/third/Morthane", 0, "Morthane"));
    EXPECT_EQ(window.Element<ui::Label>(Splash(window), "vemo_install_location")->text,
              "/third/Morthane");
}

// The product wants an interstitial but none is laid out, so the form must not stay held with no
// button to release it.
TEST(InstallFormInterstitial, WithoutALayoutTheFormComesAtOnce) {
    ControllerHarness harness(kProductWithInterstitial);
    TestWindow& window = harness.Make();
    // Installed before the first timer call so that a warning from any later step is counted;
    // exactly one is expected.
    ScopedSink<CaptureSink> sink;
    window.OnTimer();
    ShowForm(window, Form("/first/Morthane", 0, "Morthane"));
    EXPECT_EQ(window.CurrentState(), UISTATE_RUNNING_INSTALL_INIT);
    size_t warnings = 0;
    for (const vemo::log::Entry& entry : sink->Entries()) {
        if (entry.level == vemo::log::kWarning &&
            entry.message.find("interstitial") != std::string::npos) {
            ++warnings;
        }
    }
    EXPECT_EQ(warnings, 1u);
}

// The blocks keep the two harnesses apart, the first being destroyed before the second is built.
// Screens are activated directly, as no form is needed to see how they are set up.
TEST(InstallFormScreens, KoreanShowsTheUninstallNoteAndTheDesktopAppItsHeader) {
    {
        ControllerHarness harness;
        TestWindow& window = harness.Make({"--lang=koKR"});
        window.ActivateScreen("splash");
        ui::Screen& screen = *window.ActiveScreen();
        for (const char* id : {"uninstall_instructions_header", "uninstall_instructions_border",
                               "uninstall_instructions_description"}) {
            EXPECT_TRUE(window.Element<ui::Layer>(screen, id)->visible) << id;
        }
        EXPECT_EQ(window.Element<ui::Label>(screen, "uninstall_instructions_description")->text,
                  LocalizedText("Uninstall_Description_Win"));
        // The language is not part of the harness, so it is set back here; otherwise the block
        // below and later tests would run in Korean.
        SelectLocaleByName("enUS");
    }
    {
        ControllerHarness harness(kProductDesktopApplication);
        TestWindow& window = harness.Make();
        // Both screens carry a logo and a header, and the desktop application has to swap them on
        // each.
        for (const char* name : {"splash", "install"}) {
            window.ActivateScreen(name);
            ui::Screen& screen = *window.ActiveScreen();
            EXPECT_FALSE(window.Element<ui::Layer>(screen, "install_logo")->visible) << name;
            EXPECT_TRUE(window.Element<ui::Layer>(screen, "install_header")->visible) << name;
        }
    }
}

}  // namespace
}  // namespace Bootstrapper::tests
