// The program itself, run in the sandbox world: without a window system, and on an X server of
// the test's own, where its window is looked at and captured from outside and closed by a click,
// as a user would. Other copies of the program on the machine are outside its world.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap/TestTools.h"
#include "tests/support/SandboxWorld.h"
#include "tests/support/ScopedEnv.h"
#include "ui/PngReader.h"
#include "ui/ShellTestSupport.h"

// Xlib last: it #defines names such as None and Status.
#include "platform/X11TestSupport.h"

namespace Bootstrapper::tests {
namespace {

using namespace std::chrono_literals;
using platform::x11test::TopLevelWatcher;
using platform::x11test::XvfbServer;
using ::tests::SandboxWorld;

// The program in a world of its own, with its own home and XDG folders and env changed.
SandboxWorld::Options ProgramRun(std::optional<std::string> display,
                                 std::optional<std::string> backend) {
    SandboxWorld::Options options;
    options.env = {{"DISPLAY", std::move(display)},
                   {"VASTMOOR_WINDOW_BACKEND", std::move(backend)}};
    return options;
}

std::unique_ptr<ui::Surface> ReadPng(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.empty()) return nullptr;
    try {
        ui::CReadFromBuffer reader(bytes.data(), bytes.size());
        return ui::LoadPngBitmap(reader);
    } catch (const ui::CPngLoadError&) {
        return nullptr;
    }
}

// The pixels of the capture that differ from the frame, with the first few of them described.
// The window holds the frame's premultiplied colour and the capture has no alpha, so colour is
// compared as it is stored.
size_t CountDifferences(const ui::Surface& capture, const ui::Surface& frame, std::string* first) {
    if (capture.Width() != frame.Width() || capture.Height() != frame.Height()) {
        *first = "size " + std::to_string(capture.Width()) + "x" + std::to_string(capture.Height());
        return static_cast<size_t>(frame.Width()) * frame.Height();
    }
    size_t differences = 0;
    std::ostringstream out;
    for (int32_t y = 0; y < frame.Height(); ++y) {
        for (int32_t x = 0; x < frame.Width(); ++x) {
            const ui::Pixel got = capture.At(x, y) & 0xFFFFFF;
            const ui::Pixel want = frame.At(x, y) & 0xFFFFFF;
            if (got != want && differences++ < 5) {
                out << " (" << x << "," << y << ") " << std::hex << got << " for " << want
                    << std::dec;
            }
        }
    }
    *first = out.str();
    return differences;
}

// The error screen of a run whose version query gets no answer, as the headless shell draws it.
std::optional<ui::Surface> HeadlessErrorScreen() {
    ShellHarness harness;
    harness.FailVersionQuery();
    harness.MakeApp();
    std::optional<ui::Surface> frame;
    harness.Run({UntilErrorScreen(harness, [&] {
        frame = SurfaceOf(*harness.Frame());
        harness.Stop();
    })});
    return frame;
}

TEST(ProgramRun, WithoutAWindowSystemTheProgramTellsTheUserAndExitsWithOne) {
    struct Case {
        const char* name;
        std::optional<std::string> display, backend;
    };
    const Case cases[] = {
        {"no display", std::nullopt, std::nullopt},
        {"no server on the display", "/nonexistent/socket:0", "x11"},
        {"an unknown back end", std::nullopt, "bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxWorld world({VASTMOOR_PROGRAM_PATH}, ProgramRun(c.display, c.backend));
        ASSERT_TRUE(world.Started());
        ASSERT_TRUE(world.WaitExit(120s)) << "the program did not end\n" << world.WorldOutput();
        if (world.Refused()) GTEST_SKIP() << world.WorldOutput();
        const std::optional<SandboxWorld::End> end = world.ProgramEnd();
        ASSERT_TRUE(end) << world.WorldOutput();
        EXPECT_FALSE(end->signal) << world.Output();
        EXPECT_EQ(end->exitCode, 1) << world.Output();
        EXPECT_NE(world.Output().find("Error!: Window registration Failed!"), std::string::npos)
            << world.Output();
    }
}

// The program on an X server of the test's own, until its window shows the error screen (the
// run stops there without an update handler). The program's world reaches the server through
// its socket file.
struct ProgramOnServer {
    XvfbServer server{"1280x1024x24"};
    TopLevelWatcher watcher{server.Display()};
    std::optional<SandboxWorld> world;

    std::string Output() const { return world ? world->WorldOutput() + world->Output() : ""; }
    bool Refused() { return world && world->WaitExit(0s) && world->Refused(); }
    // How the program ended, waiting for it at most timeout; killed when it has not.
    std::optional<SandboxWorld::End> WaitEnd(std::chrono::seconds timeout) {
        if (!world->WaitExit(timeout)) {
            world->Kill();
            return std::nullopt;
        }
        return world->ProgramEnd();
    }

    // Starts the program and waits for its window, mapped, at the error screen's size.
    bool ShowsTheErrorScreen() {
        if (server.Display().empty() || watcher.Peer() == nullptr) return false;
        ::Display* peer = watcher.Peer();
        // The pointer off the window's way, so that nothing on it is hovered.
        XWarpPointer(peer, 0, DefaultRootWindow(peer), 0, 0, 0, 0, 0, 0);
        XSync(peer, False);
        world.emplace(std::vector<std::string>{VASTMOOR_PROGRAM_PATH},
                      ProgramRun(server.Display(), std::nullopt));
        if (!world->Started()) return false;
        const auto shown = [&] {
            const TopLevelWatcher::Track* track = watcher.First();
            return track != nullptr && track->mapped && track->geometries.back().width == 738 &&
                   track->geometries.back().height == 468;
        };
        // A world that ends early (a machine without its namespaces) ends the wait too, at the
        // latest when the time is up.
        watcher.WaitUntil([&] { return shown() || world->WaitExit(0s).has_value(); }, 120s);
        return shown();
    }
};

TEST(ProgramWindow, ShowsTheHeadlessShellsErrorScreenAndEndsWithZeroOnClose) {
    if (!platform::x11test::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
    const std::optional<ui::Surface> expected = HeadlessErrorScreen();
    ASSERT_TRUE(expected);

    ProgramOnServer run;
    const bool shown = run.ShowsTheErrorScreen();
    if (!shown && run.Refused()) GTEST_SKIP() << run.Output();
    ASSERT_TRUE(shown) << run.Output();
    ::Display* peer = run.watcher.Peer();
    const TopLevelWatcher::Track& track = *run.watcher.First();
    const ::Window id = track.id;

    // Made at the start size where the screen rule puts it; the bootstrap screen, when the
    // error did not come before it, shrank it in place; the error screen grew it around its
    // middle.
    using Geometry = TopLevelWatcher::Geometry;
    EXPECT_EQ(track.geometries.front(), (Geometry{392, 282, 496, 176}));
    bool bootstrapShown = false;
    for (const Geometry& g : track.geometries) {
        if (g.width == 408 && g.height == 108) {
            bootstrapShown = true;
            EXPECT_EQ(g, (Geometry{392, 282, 408, 108}));
        }
    }
    EXPECT_EQ(track.geometries.back(),
              bootstrapShown ? (Geometry{227, 102, 738, 468}) : (Geometry{271, 136, 738, 468}));

    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(peer, id, &attributes));
    EXPECT_EQ(attributes.depth, 32);
    EXPECT_EQ(attributes.border_width, 0);
    EXPECT_EQ(attributes.map_state, IsViewable);
    EXPECT_EQ(platform::x11test::WindowClass(peer, id),
              std::make_pair(std::string(kWindowClassName), std::string(kWindowClassName)));
    const std::vector<long> motif =
        platform::x11test::WindowPropertyLongs(peer, id, "_MOTIF_WM_HINTS");
    ASSERT_EQ(motif.size(), 5u);
    EXPECT_EQ(motif[0] & 2, 2);  // decorations are given ...
    EXPECT_EQ(motif[2], 0);      // ... and there are none

    // The capture, from outside, shows what the headless shell drew. The program presents the
    // frame right after the resize that told us about it, so a capture may still come before
    // it: capture again until it matches or the time is up.
    const std::string capturePath = ArtefactFolder() + "/program-error-screen.png";
    std::printf("Program window capture: %s\n", capturePath.c_str());
    char idText[32];
    std::snprintf(idText, sizeof idText, "0x%lx", static_cast<unsigned long>(id));
    size_t differences = 0;
    std::string firstDifferences;
    {
        ::tests::ScopedEnv display("DISPLAY", run.server.Display().c_str());
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        do {
            ASSERT_EQ(RunTool({"/usr/bin/import", "-window", idText, "png:" + capturePath}), 0);
            const std::unique_ptr<ui::Surface> capture = ReadPng(capturePath);
            ASSERT_TRUE(capture) << capturePath;
            differences = CountDifferences(*capture, *expected, &firstDifferences);
        } while (differences != 0 && std::chrono::steady_clock::now() < deadline);
    }
    EXPECT_EQ(differences, 0u) << firstDifferences;

    // A click on "Close", as the pointer would make it.
    for (const int type : {ButtonPress, ButtonRelease}) {
        XEvent event{};
        event.type = type;
        event.xbutton.display = peer;
        event.xbutton.window = id;
        event.xbutton.root = DefaultRootWindow(peer);
        event.xbutton.x = 342;
        event.xbutton.y = 288;
        event.xbutton.x_root = track.geometries.back().x + 342;
        event.xbutton.y_root = track.geometries.back().y + 288;
        event.xbutton.button = Button1;
        event.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
        event.xbutton.same_screen = True;
        ASSERT_TRUE(XSendEvent(peer, id, False,
                               type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &event));
    }
    XSync(peer, False);
    const std::optional<SandboxWorld::End> end = run.WaitEnd(60s);
    ASSERT_TRUE(end) << "the program did not end after the click\n" << run.Output();
    EXPECT_FALSE(end->signal) << run.Output();
    EXPECT_EQ(end->exitCode, 0) << run.Output();
}

// Another client's XDestroyWindow (xdotool windowclose, say) ends the run as a close does.
TEST(ProgramWindow, AWindowDestroyedByAnotherClientEndsTheRunAsACloseDoes) {
    if (!platform::x11test::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
    ProgramOnServer run;
    const bool shown = run.ShowsTheErrorScreen();
    if (!shown && run.Refused()) GTEST_SKIP() << run.Output();
    ASSERT_TRUE(shown) << run.Output();
    ::Display* peer = run.watcher.Peer();
    XDestroyWindow(peer, run.watcher.First()->id);
    XSync(peer, False);
    const std::optional<SandboxWorld::End> end = run.WaitEnd(60s);
    ASSERT_TRUE(end) << "the program outlived its window\n" << run.Output();
    EXPECT_FALSE(end->signal) << run.Output();
    EXPECT_EQ(end->exitCode, 0) << run.Output();
}

}  // namespace
}  // namespace Bootstrapper::tests
