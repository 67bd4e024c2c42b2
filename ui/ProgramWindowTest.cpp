// The program itself: without a window system, and on an X server of the test's own, where its
// window is looked at and captured from outside and closed by a click, as a user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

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
#include "tests/support/ScopedEnv.h"
#include "ui/PngReader.h"
#include "ui/ShellTestSupport.h"

// Xlib last: it #defines names such as None and Status.
#include "platform/X11TestSupport.h"

namespace Bootstrapper::tests {
namespace {

using namespace std::chrono_literals;
using platform::x11test::ChildProcess;
using platform::x11test::TopLevelWatcher;
using platform::x11test::XvfbServer;

// The folders a program run writes to, all in a temporary folder of the run's own.
ChildProcess::EnvChanges RunFolders(const TempFolder& temp) {
    ChildProcess::EnvChanges changes;
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
        const std::string folder = temp.Path() + "/" + name;
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        changes.emplace_back(name, folder);
    }
    return changes;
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

// Runs of the program must not overlap, not even from other test processes or the tests of
// another build on the machine: a run that sees another copy of the program stops on its
// "already running" error. One lock per user for the whole machine; held for the scope.
class ProgramRunLock {
public:
    ProgramRunLock() {
        const std::string path = "/tmp/vastmoor-program-run-" + std::to_string(getuid()) + ".lock";
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~ProgramRunLock() {
        if (fd_ >= 0) close(fd_);
    }
    ProgramRunLock(const ProgramRunLock&) = delete;
    ProgramRunLock& operator=(const ProgramRunLock&) = delete;

private:
    int fd_ = -1;
};

// The error screen of a run without update handler, as the headless shell draws it.
std::optional<ui::Surface> HeadlessErrorScreen() {
    ShellHarness harness;
    harness.WithoutUpdateHandler();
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
    const ProgramRunLock lock;
    const Case cases[] = {
        {"no display", std::nullopt, std::nullopt},
        {"no server on the display", "/nonexistent/socket:0", "x11"},
        {"an unknown back end", std::nullopt, "bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        ChildProcess::EnvChanges env = RunFolders(temp);
        env.emplace_back("DISPLAY", c.display);
        env.emplace_back("VASTMOOR_WINDOW_BACKEND", c.backend);
        const std::string output = temp.Path() + "/output.txt";
        ChildProcess program({VASTMOOR_PROGRAM_PATH}, env, output);
        ASSERT_TRUE(program.Started());
        const std::optional<int> status = program.WaitExit(60s);
        ASSERT_TRUE(status) << "the program did not end";
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        EXPECT_NE(ReadFileText(output).find("Error!: Window registration Failed!"),
                  std::string::npos)
            << ReadFileText(output);
    }
}

// The program on an X server of the test's own, until its window shows the error screen (the
// run stops there without an update handler). Runs never overlap.
struct ProgramOnServer {
    XvfbServer server{"1280x1024x24"};
    TopLevelWatcher watcher{server.Display()};
    ProgramRunLock lock;
    TempFolder temp;
    std::string output = temp.Path() + "/output.txt";
    std::optional<ChildProcess> program;

    std::string Output() const { return ReadFileText(output); }

    // Starts the program and waits for its window, mapped, at the error screen's size.
    bool ShowsTheErrorScreen() {
        if (server.Display().empty() || watcher.Peer() == nullptr) return false;
        ::Display* peer = watcher.Peer();
        // The pointer off the window's way, so that nothing on it is hovered.
        XWarpPointer(peer, 0, DefaultRootWindow(peer), 0, 0, 0, 0, 0, 0);
        XSync(peer, False);
        ChildProcess::EnvChanges env = RunFolders(temp);
        env.emplace_back("DISPLAY", server.Display());
        env.emplace_back("VASTMOOR_WINDOW_BACKEND", std::nullopt);
        program.emplace(std::vector<std::string>{VASTMOOR_PROGRAM_PATH}, env, output);
        if (!program->Started()) return false;
        const auto shown = [&] {
            const TopLevelWatcher::Track* track = watcher.First();
            return track != nullptr && track->mapped && track->geometries.back().width == 738 &&
                   track->geometries.back().height == 468;
        };
        return watcher.WaitUntil(shown, 60s);
    }
};

TEST(ProgramWindow, ShowsTheHeadlessShellsErrorScreenAndEndsWithZeroOnClose) {
    if (!platform::x11test::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
    const std::optional<ui::Surface> expected = HeadlessErrorScreen();
    ASSERT_TRUE(expected);

    ProgramOnServer run;
    ASSERT_TRUE(run.ShowsTheErrorScreen()) << run.Output();
    ::Display* peer = run.watcher.Peer();
    ChildProcess& program = *run.program;
    const std::string& output = run.output;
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
    const std::optional<int> status = program.WaitExit(30s);
    if (!status) program.Kill();
    ASSERT_TRUE(status) << "the program did not end after the click\n" << ReadFileText(output);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << ReadFileText(output);
}

// Another client's XDestroyWindow (xdotool windowclose, say) ends the run as a close does.
TEST(ProgramWindow, AWindowDestroyedByAnotherClientEndsTheRunAsACloseDoes) {
    if (!platform::x11test::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
    ProgramOnServer run;
    ASSERT_TRUE(run.ShowsTheErrorScreen()) << run.Output();
    ::Display* peer = run.watcher.Peer();
    XDestroyWindow(peer, run.watcher.First()->id);
    XSync(peer, False);
    const std::optional<int> status = run.program->WaitExit(30s);
    if (!status) run.program->Kill();
    ASSERT_TRUE(status) << "the program outlived its window\n" << run.Output();
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << run.Output();
}

}  // namespace
}  // namespace Bootstrapper::tests
