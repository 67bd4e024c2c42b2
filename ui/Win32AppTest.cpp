// The window shell in process, on the bootstrap's fakes and a headless window system.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap/Personality.h"
#include "bootstrap/Texts.h"
#include "ui/PngReader.h"
#include "ui/ShellTestSupport.h"
#include "ui/Widgets/Button.h"

namespace Bootstrapper::tests {
namespace {

using platform::HeadlessOptions;
using platform::Rect;

Rect At(int32_t x, int32_t y, int32_t width, int32_t height) {
    return Rect{x, y, x + width, y + height};
}

// A layout of one frame of the size, as every screen starts.
std::string FrameLayout(int32_t width, int32_t height) {
    return R"({"screen": [{"frame": {"bounds": [0, 0, )" + std::to_string(width) + ", " +
           std::to_string(height) + "]}}]}";
}

// The error screen's "Close" button (it has no id), found by its action and place.
ui::Button* CloseButton(ShellApp& app) {
    for (const auto& layer : app.GetScreen("error")->Layers()) {
        auto* button = dynamic_cast<ui::Button*>(layer.get());
        if (button != nullptr && button->action == "exit" && button->bounds.x == 260) {
            return button;
        }
    }
    return nullptr;
}

// The centre of the "Close" button, and of the minimise button, in the error screen.
constexpr int32_t kCloseX = 342, kCloseY = 288;
constexpr int32_t kMinimizeX = 694, kMinimizeY = 17;

TEST(Win32AppWindow, IsCreatedHiddenByTheScreenRuleAndShrunkInPlaceForTheFirstScreen) {
    struct Case {
        platform::Size screen;
        int32_t x, y;
    };
    // x = (screen width - 496) / 2 and y = (screen height - 176) / 3, each 50 when negative;
    // the division truncates, so a screen one pixel short of the window still gives 0.
    const Case cases[] = {
        {{1280, 1024}, 392, 282}, {{1920, 1080}, 712, 301}, {{800, 600}, 152, 141},
        {{496, 176}, 0, 0},       {{495, 175}, 0, 0},       {{494, 173}, 50, 50},
        {{400, 100}, 50, 50},     {{300, 900}, 50, 241},    {{1000, 150}, 252, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.screen.width) + "x" + std::to_string(c.screen.height));
        HeadlessOptions options;
        options.screen = c.screen;
        ShellHarness harness(options);
        harness.HoldWorker();
        ShellApp& app = harness.MakeApp();
        harness.Run({
            {[] { return true; },
             [&] {
                 EXPECT_EQ(harness.MainWindow().GetWindowRect(), At(c.x, c.y, 496, 176));
                 EXPECT_FALSE(harness.MainWindow().IsVisible());
                 EXPECT_EQ(app.ActiveScreen(), nullptr);
                 EXPECT_EQ(harness.MainWindow().Title(),
                           LocalizedText(PersonalityOf().TextKey("WindowTitle_Setup")));
             }},
            {[&] { return app.ActiveScreen() != nullptr; },
             [&] {
                 EXPECT_EQ(app.ActiveScreenName(), "bootstrap");
                 EXPECT_EQ(harness.MainWindow().GetWindowRect(), At(c.x, c.y, 408, 108));
                 EXPECT_TRUE(harness.MainWindow().IsVisible());
                 harness.Stop();
             }},
        });
    }
}

TEST(Win32AppWindow, ANewScreenGrowsTheWindowAroundItsMiddleButNeverAboveTheTop) {
    struct Case {
        Rect from;
        int32_t width, height;
        Rect to;
    };
    const Case cases[] = {
        // Wider and taller: the middle stays.
        {At(400, 300, 408, 108), 738, 468, At(235, 120, 738, 468)},
        // ... but the top edge stays on the display.
        {At(400, 100, 408, 108), 738, 468, At(235, 0, 738, 468)},
        // Wider only: the top stays; the left edge may leave the display.
        {At(100, 300, 408, 108), 738, 100, At(-65, 300, 738, 100)},
        // Taller only, or neither: the top-left corner stays.
        {At(400, 300, 408, 108), 408, 468, At(400, 300, 408, 468)},
        {At(400, 300, 738, 468), 408, 108, At(400, 300, 408, 108)},
        // A left edge that works out to 0 still moves the window, the top too.
        {At(165, 300, 408, 108), 738, 468, At(0, 120, 738, 468)},
        // Half an odd difference: the new edge is truncated toward zero.
        {At(100, 300, 408, 108), 411, 111, At(98, 298, 411, 111)},
        {At(0, 50, 408, 108), 411, 111, At(-1, 48, 411, 111)},
    };
    ShellHarness harness;
    harness.HoldWorker();
    ShellApp& app = harness.MakeApp();
    app.layouts["empty"] = R"({"screen": []})";
    for (size_t i = 0; i < std::size(cases); ++i) {
        app.layouts["fit" + std::to_string(i)] = FrameLayout(cases[i].width, cases[i].height);
    }
    harness.Run({
        {[] { return true; },
         [&] {
             // A screen without layers gives no size: the hidden window stays as it is.
             app.ActivateScreen("empty");
             EXPECT_EQ(harness.MainWindow().GetWindowRect(), At(392, 282, 496, 176));
             EXPECT_FALSE(harness.MainWindow().IsVisible());
         }},
        {[&] { return app.ActiveScreenName() == "bootstrap"; },
         [&] {
             for (size_t i = 0; i < std::size(cases); ++i) {
                 const Case& c = cases[i];
                 SCOPED_TRACE(i);
                 // Placed while a screen without size is active, which does not refit it.
                 app.ActivateScreen("empty");
                 harness.MainWindow().SetWindowPos(c.from.left, c.from.top, c.from.Width(),
                                                   c.from.Height(), 0);
                 app.ActivateScreen("fit" + std::to_string(i));
                 EXPECT_EQ(harness.MainWindow().GetWindowRect(), c.to);
             }
             app.ActivateScreen("empty");
             EXPECT_EQ(harness.MainWindow().GetWindowRect(), cases[std::size(cases) - 1].to);
             harness.Stop();
         }},
    });
}

TEST(Win32AppStart, AWindowSystemThatFailsEndsTheRunWithOneAndTellsTheUser) {
    struct Case {
        bool failOpen, failCreate;
        const char* message;
    };
    for (const Case& c : {Case{true, false, "Error!: Window registration Failed!"},
                          Case{false, true, "Error!: Window creation failed"}}) {
        SCOPED_TRACE(c.message);
        HeadlessOptions options;
        options.failOpen = c.failOpen;
        options.failCreate = c.failCreate;
        ShellHarness harness(options);
        ShellApp& app = harness.MakeApp();
        EXPECT_EQ(app.Run(), 1);
        EXPECT_EQ(harness.messages, std::vector<std::string>{c.message});
        // The worker is never started without a window: no state ran.
        EXPECT_FALSE(app.GetBootstrap()->IsRunning());
        EXPECT_EQ(harness.fakes->analytics->CallsStartingWith("SetCurrentStateName"),
                  std::vector<std::string>{});
        EXPECT_EQ(app.MainWindow(), nullptr);
    }
}

TEST(Win32AppClose, TheWindowSystemsCloseAsksToQuitAndTheRunEndsWithZeroOnceTheWorkerHas) {
    ShellHarness harness;
    harness.HoldWorker();
    ShellApp& app = harness.MakeApp();
    const int code = harness.Run({
        {[&] { return app.ActiveScreenName() == "bootstrap"; },
         [&] { harness.System().RequestClose(harness.MainWindow()); }},
        {[] { return true; },
         [&] {
             // The close is a request: the window stays while the worker winds down.
             EXPECT_TRUE(app.QuitRequested());
             EXPECT_TRUE(harness.MainWindow().IsAlive());
             EXPECT_TRUE(harness.MainWindow().IsVisible());
             EXPECT_EQ(app.CurrentState(), UISTATE_RUNNING_BOOTSTRAP);
             harness.ReleaseWorker();
         }},
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(app.CurrentState(), UISTATE_SHUTDOWN);
    EXPECT_FALSE(app.GetBootstrap()->IsRunning());
    EXPECT_EQ(app.MainWindow(), nullptr);
}

TEST(Win32AppInput, OnlyEnterReachesTheController) {
    ShellHarness harness;
    harness.WithoutUpdateHandler();
    ShellApp& app = harness.MakeApp();
    const int code = harness.Run({
        UntilErrorScreen(harness,
                         [&] {
                             for (uint32_t key :
                                  {platform::kKeyEscape, platform::kKeySpace, uint32_t{'A'},
                                   platform::kKeyF1, platform::kKeyBack, platform::kKeyTab}) {
                                 harness.System().KeyDown(harness.MainWindow(), key);
                             }
                         }),
        {[] { return true; },
         [&] {
             EXPECT_FALSE(app.QuitRequested());
             EXPECT_TRUE(harness.MainWindow().IsAlive());
             harness.System().KeyDown(harness.MainWindow(), platform::kKeyReturn);
         }},
        {[] { return true; }, [&] { EXPECT_TRUE(app.QuitRequested()); }},
    });
    EXPECT_EQ(code, 0);
}

TEST(Win32AppInput, AReleaseGoesToTheLayerThatWasPressed) {
    ShellHarness harness;
    harness.WithoutUpdateHandler();
    ShellApp& app = harness.MakeApp();
    auto system = [&]() -> platform::HeadlessWindowSystem& { return harness.System(); };
    const int code = harness.Run({
        UntilErrorScreen(harness,
                         [&] {
                             ASSERT_NE(CloseButton(app), nullptr);
                             // Pressed on "Close", dragged over the minimise button and
                             // out of the window, released there.
                             system().MouseDown(harness.MainWindow(), kCloseX, kCloseY);
                             system().MouseMove(harness.MainWindow(), kMinimizeX, kMinimizeY);
                             system().MouseMove(harness.MainWindow(), -30, 500);
                             system().MouseUp(harness.MainWindow(), -30, 500);
                         }),
        {[] { return true; },
         [&] {
             // "Close" had the release, outside itself: no click, and no longer pressed.
             EXPECT_EQ(CloseButton(app)->state, ui::Button::kNormal);
             EXPECT_FALSE(app.QuitRequested());
             EXPECT_FALSE(harness.MainWindow().HasCapture());
             // Pressed on the frame's drag band, released on "Close": the frame's.
             system().MouseDown(harness.MainWindow(), 100, 40);
             system().MouseUp(harness.MainWindow(), kCloseX, kCloseY);
         }},
        {[] { return true; },
         [&] {
             EXPECT_FALSE(app.QuitRequested());
             EXPECT_NE(CloseButton(app)->state, ui::Button::kPressed);
             // Pressed on "Close", out and back again, released on it: a click.
             system().MouseDown(harness.MainWindow(), kCloseX, kCloseY);
             system().MouseMove(harness.MainWindow(), 600, 440);
             system().MouseMove(harness.MainWindow(), kCloseX + 5, kCloseY + 5);
             system().MouseUp(harness.MainWindow(), kCloseX + 5, kCloseY + 5);
         }},
        {[] { return true; },
         [&] {
             EXPECT_TRUE(app.QuitRequested());
             EXPECT_FALSE(harness.MainWindow().IsIconic());
         }},
    });
    EXPECT_EQ(code, 0);
}

TEST(Win32AppInput, TheFrameDragsTheWindowAndItsButtonMinimizesIt) {
    ShellHarness harness;
    harness.WithoutUpdateHandler();
    ShellApp& app = harness.MakeApp();
    Rect start;
    const int code = harness.Run({
        UntilErrorScreen(harness,
                         [&] {
                             start = harness.MainWindow().GetWindowRect();
                             harness.System().MouseDown(harness.MainWindow(), 100, 40);
                             harness.System().MouseMove(harness.MainWindow(), 130, 60);
                         }),
        {[] { return true; },
         [&] {
             // The pointer's way from the press, in screen coordinates.
             EXPECT_EQ(harness.MainWindow().GetWindowRect(),
                       At(start.left + 30, start.top + 20, 738, 468));
             harness.System().MouseUp(harness.MainWindow(), 130, 60);
             harness.System().MouseDown(harness.MainWindow(), kMinimizeX, kMinimizeY);
             harness.System().MouseUp(harness.MainWindow(), kMinimizeX, kMinimizeY);
         }},
        {[] { return true; },
         [&] {
             EXPECT_TRUE(harness.MainWindow().IsIconic());
             EXPECT_FALSE(app.QuitRequested());
             // Restored, the window keeps its place and size.
             harness.System().Restore(harness.MainWindow());
         }},
        {[] { return true; },
         [&] {
             EXPECT_FALSE(harness.MainWindow().IsIconic());
             EXPECT_EQ(harness.MainWindow().GetWindowRect(),
                       At(start.left + 30, start.top + 20, 738, 468));
             harness.System().RequestClose(harness.MainWindow());
         }},
    });
    EXPECT_EQ(code, 0);
}

TEST(Win32AppPaint, AnUnchangedFrameIsSentOnlyWhenTheWindowSystemAsks) {
    ShellHarness harness;
    harness.WithoutUpdateHandler();
    ShellApp& app = harness.MakeApp();
    uint64_t presented = 0;
    uint64_t shownAt = 0;
    std::vector<uint32_t> idle;
    const int code = harness.Run({
        UntilErrorScreen(harness,
                         [&] {
                             presented = harness.Frame()->presentCount;
                             idle = harness.Frame()->pixels;
                             shownAt = harness.System().NowMs();
                         }),
        // Ten ticks, each of which repaints.
        {[&] { return harness.System().NowMs() >= shownAt + 10 * kTickMs; },
         [&] {
             EXPECT_EQ(harness.Frame()->presentCount, presented);
             harness.MainWindow().Invalidate();
         }},
        {[] { return true; },
         [&] {
             EXPECT_EQ(harness.Frame()->presentCount, presented + 1);
             EXPECT_EQ(harness.Frame()->pixels, idle);
             // Hovering over "Close" changes its picture, shown at the next tick.
             harness.System().MouseMove(harness.MainWindow(), kCloseX, kCloseY);
             shownAt = harness.System().NowMs();
         }},
        {[&] { return harness.System().NowMs() >= shownAt + kTickMs; },
         [&] {
             EXPECT_EQ(harness.Frame()->presentCount, presented + 2);
             EXPECT_NE(harness.Frame()->pixels, idle);
             EXPECT_EQ(CloseButton(app)->state, ui::Button::kHover);
             // The pointer leaves the window: the leave it asked to be told of ends the hover.
             harness.System().MouseMove(harness.MainWindow(), -5, -5);
         }},
        {[] { return true; },
         [&] {
             EXPECT_EQ(CloseButton(app)->state, ui::Button::kNormal);
             harness.System().RequestClose(harness.MainWindow());
         }},
    });
    EXPECT_EQ(code, 0);
}

TEST(Win32AppPaint, TheErrorScreenIsKeptAsAPng) {
    ShellHarness harness;
    harness.WithoutUpdateHandler();
    ShellApp& app = harness.MakeApp();
    std::optional<ui::Surface> frame;
    harness.Run({UntilErrorScreen(harness, [&] {
        frame = SurfaceOf(*harness.Frame());
        harness.Stop();
    })});
    ASSERT_TRUE(frame);
    // The message of the missing update handler is on it.
    EXPECT_NE(app.ErrorMessageText().find("FetchRemoteVersions"), std::string::npos);

    // Written under a name of this process first, so that a reader never sees half a file.
    const std::string path = ArtefactFolder() + "/headless-error-screen.png";
    const std::string written = path + "." + std::to_string(getpid());
    ASSERT_TRUE(ui::WritePngFile(*frame, written));
    std::ifstream in(written, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    ui::CReadFromBuffer reader(bytes.data(), bytes.size());
    const std::unique_ptr<ui::Surface> back = ui::LoadPngBitmap(reader);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->Width(), 738);
    ASSERT_EQ(back->Height(), 468);
    EXPECT_TRUE(std::equal(frame->Pixels(), frame->Pixels() + 738 * 468, back->Pixels()));
    std::filesystem::rename(written, path);
    std::printf("Headless error screen: %s\n", path.c_str());
}

// The chooser the way the zenity one hands on what it printed, limit included.
class ChooserScript {
public:
    ChooserScript() {
        platform::SetFolderChooser([this](const platform::FolderRequest& request) {
            requests.push_back(request);
            if (!output) return std::optional<std::string>();
            return platform::CheckChooserOutput(*output + "\n", request.maxBytes);
        });
    }
    ~ChooserScript() { platform::SetFolderChooser({}); }
    ChooserScript(const ChooserScript&) = delete;
    ChooserScript& operator=(const ChooserScript&) = delete;

    std::optional<std::string> output;  // nothing: the user cancels
    std::vector<platform::FolderRequest> requests;
};

TEST(Win32AppChooseFolder, AChosenFolderGetsTheProductFolderAndEveryFailureKeepsThePath) {
    ShellHarness harness;
    ShellApp& app = harness.MakeApp();
    const std::string chosen = harness.Root() + "/chosen";
    std::filesystem::create_directories(chosen);
    // A folder name that takes a path in the chosen folder to the given length.
    const auto missingOfLength = [&](size_t length) {
        return chosen + "/" + std::string(length - chosen.size() - 1, 'n');
    };
    const std::string old = harness.Root() + "/data/Games/Vastmoor";
    struct Case {
        const char* name;
        std::optional<std::string> output;
        std::optional<std::string> result;  // nothing: refused, path kept
    };
    const Case cases[] = {
        {"existing", chosen, chosen + "/Vastmoor"},
        {"missing", chosen + "/New folder", chosen + "/Vastmoor"},
        {"cancelled", std::nullopt, std::nullopt},
        {"at the limit", missingOfLength(520), chosen + "/Vastmoor"},
        {"too long", missingOfLength(521), std::nullopt},
        {"no folder part", "elsewhere", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChooserScript chooser;
        chooser.output = c.output;
        std::string path = old;
        EXPECT_EQ(app.ChooseFolder(path, "Vastmoor"), c.result.has_value());
        EXPECT_EQ(path, c.result.value_or(old));
        ASSERT_EQ(chooser.requests.size(), 1u);
        const platform::FolderRequest& request = chooser.requests[0];
        EXPECT_EQ(request.initialFolder, harness.Root() + "/data/Games/");
        EXPECT_EQ(request.maxBytes, 520u);
        EXPECT_EQ(request.title, LocalizedText("WindowTitle_Choose_Folder"));
        EXPECT_EQ(request.okLabel, LocalizedText("Btn_SelectFolder"));
    }

    // The chooser starts in the folder part when it has at most 259 bytes, else where it
    // likes; the choice counts either way.
    for (const size_t folderBytes : {259, 260}) {
        SCOPED_TRACE(folderBytes);
        ChooserScript chooser;
        chooser.output = chosen;
        const std::string folder = "/" + std::string(folderBytes - 2, 'f') + "/";
        std::string path = folder + "Vastmoor";
        EXPECT_TRUE(app.ChooseFolder(path, "Vastmoor"));
        EXPECT_EQ(path, chosen + "/Vastmoor");
        ASSERT_EQ(chooser.requests.size(), 1u);
        EXPECT_EQ(chooser.requests[0].initialFolder, folderBytes == 259 ? folder : "");
    }
}

}  // namespace
}  // namespace Bootstrapper::tests
