/*
 * Exercises the X11 back end against a real X server, Xvfb, which needs no screen. The fixture
 * shares one server between its tests, opens a fresh window system for each, and adds a second
 * connection, peer_, that inspects the result and sends events as another client would. The two
 * connections are buffered separately, so one side must sync before the other can rely on its
 * requests. Recorder notes what reaches the window procedure. WaitFor drives the loop under a
 * watchdog timer, so a message that never comes fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Window.h"
#include "tests/support/ScopedEnv.h"

// Xlib last: it #defines names such as None and Status.
#include "platform/X11TestSupport.h"

#include <X11/Xatom.h>
#include <X11/keysym.h>

namespace platform {
namespace {

using x11test::XvfbInstalled;
using x11test::XvfbServer;

// Notes each message before the default procedure acts on it, so one that destroys the window is
// still in the list. The list grows until it is cleared, as Shown does.
class Recorder : public WindowHandler {
public:
    std::vector<Message> seen;
    intptr_t WindowProc(Window& window, uint32_t message, uint64_t wParam,
                        int64_t lParam) override {
        seen.push_back({&window, message, wParam, lParam, 0});
        return DefWindowProc(window, message, wParam, lParam);
    }
};

WindowCreateInfo At(int32_t x, int32_t y, int32_t width, int32_t height) {
    WindowCreateInfo info;
    info.x = x;
    info.y = y;
    info.width = width;
    info.height = height;
    return info;
}

// These ids differ from the timer 1 that a test sets, so a watchdog that fires cannot be taken for
// the timer under test.
constexpr uint32_t kWatchdogTimer = 99;
constexpr uint32_t kWatchdogMs = 10000;
constexpr uint32_t kLookAgainTimer = 98;

class X11WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without Xvfb the pointer stays null, and SetUp skips the test before using it.
        if (XvfbInstalled()) server_ = new XvfbServer();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // DISPLAY is set before the system is opened, because the driver asks Xlib for the default
    // display. The peer names the server directly.
    void SetUp() override {
        if (!XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_FALSE(server_->Display().empty()) << "Xvfb did not start";
        display_.emplace("DISPLAY", server_->Display().c_str());
        std::string error;
        system_ = OpenWindowSystem(WindowBackendKind::kX11, &error);
        ASSERT_TRUE(system_) << error;
        peer_ = XOpenDisplay(server_->Display().c_str());
        ASSERT_TRUE(peer_);
    }

    void TearDown() override {
        // This also runs after a skipped or failed SetUp, when peer_ may still be null.
        if (peer_) XCloseDisplay(peer_);
    }

    // The fixture's recorder replaces any handler in base, and an empty class name gets a default.
    std::unique_ptr<Window> Create(const WindowCreateInfo& base = {}) {
        WindowCreateInfo info = base;
        info.handler = &recorder_;
        if (info.className.empty()) info.className = "Quillmar Bootstrapper";
        std::string error;
        std::unique_ptr<Window> window = system_->CreateWindow(info, &error);
        EXPECT_TRUE(window) << error;
        return window;
    }

    // A window on screen that has had its first kWmPaint; what it was sent so far is cleared.
    std::unique_ptr<Window> Shown(const WindowCreateInfo& info) {
        std::unique_ptr<Window> window = Create(info);
        if (!window) return nullptr;
        window->Show();
        // Mapping is asynchronous, and the first paint shows that the server has put the window on
        // screen. Pixels drawn before that would be lost, and a pointer grab would be refused.
        EXPECT_TRUE(WaitFor(*window, kWmPaint));
        recorder_.seen.clear();
        return window;
    }

    // Takes messages until one matches, dispatching them all; false when the watchdog timer
    // (which the caller set) fires first.
    bool WaitFor(Window& window, uint32_t message, std::vector<Message>* taken = nullptr) {
        // Armed afresh on each call, so each wait gets its full ten seconds. The window must be
        // alive at this point.
        window.SetTimer(kWatchdogTimer, kWatchdogMs);
        Message msg;
        while (system_->GetMessage(&msg)) {
            if (msg.message == kWmTimer && msg.wParam == kWatchdogTimer) return false;
            if (taken) taken->push_back(msg);
            system_->DispatchMessage(msg);
            // Tested after the dispatch, so the message has had its effect when this returns.
            // After kWmClose, for example, the window is already destroyed when KillTimer is
            // called.
            if (msg.message == message) {
                window.KillTimer(kWatchdogTimer);
                return true;
            }
        }
        return false;
    }

    // Takes and dispatches whatever is ready now.
    void Settle() {
        // Brings in the events the server sent for our requests so far, so the loop below finds
        // them without having to wait.
        system_->Sync();
        Message msg;
        while (system_->PeekMessage(&msg)) system_->DispatchMessage(msg);
    }

    std::vector<unsigned char> Property(::Window id, const char* name, Atom* type = nullptr) {
        return x11test::WindowProperty(peer_, id, name, type);
    }
    std::vector<long> Longs(::Window id, const char* name) {
        return x11test::WindowPropertyLongs(peer_, id, name);
    }

    static XvfbServer* server_;
    std::optional<tests::ScopedEnv> display_;
    // The windows are locals of the test bodies, so they are gone before the system is.
    std::unique_ptr<WindowSystem> system_;
    Display* peer_ = nullptr;
    Recorder recorder_;
};

XvfbServer* X11WindowTest::server_ = nullptr;

TEST(X11WindowSystem, NoDisplayIsReported) {
    // No value, a malformed name and a socket that is not there must each give null and an error
    // text. The cast gives the list a single element type. No server is needed, hence no fixture.
    for (const char* display : {static_cast<const char*>(nullptr), ":", "/nonexistent/socket:0"}) {
        tests::ScopedEnv env("DISPLAY", display);
        std::string error;
        EXPECT_FALSE(OpenWindowSystem(WindowBackendKind::kX11, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(X11WindowTest, TheWindowMapsAsAsked) {
    WindowCreateInfo info = At(140, 90, 496, 176);
    // The dash and the check mark take three bytes each in UTF-8, so a length counted in
    // characters would cut the title short.
    info.title = "Vastmoor \xE2\x80\x93 Einrichtung \xE2\x9C\x93";
    // A 2 x 1 icon: opaque red, and half-transparent white stored premultiplied.
    info.icons.push_back({2, 1, {0xFFFF0000u, 0x80808080u}, true});
    std::unique_ptr<Window> window = Create(info);
    ASSERT_TRUE(window);
    ::Window id = static_cast<::Window>(window->NativeId());
    ASSERT_NE(id, 0u);
    EXPECT_STREQ(system_->BackendName(), "x11");
    EXPECT_EQ(system_->ScreenSize(), (Size{1280, 1024}));

    // The creation must have reached the server before the peer asks about the id.
    system_->Sync();
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(peer_, id, &attributes));
    EXPECT_EQ(attributes.map_state, IsUnmapped);  // hidden until shown

    ASSERT_TRUE(window->SetWindowPos(150, 100, 408, 108, kSwpShowWindow));
    ASSERT_TRUE(WaitFor(*window, kWmPaint));  // the first Expose
    ASSERT_TRUE(XGetWindowAttributes(peer_, id, &attributes));
    EXPECT_EQ(attributes.map_state, IsViewable);
    EXPECT_EQ(attributes.depth, 32);
    EXPECT_EQ(attributes.border_width, 0);
    int rootX = 0, rootY = 0;
    ::Window child = 0;
    // Asks where the window's corner lies on the root, so the answer does not depend on the
    // parent. The expected edges are 150 + 408 = 558 and 100 + 108 = 208.
    XTranslateCoordinates(peer_, id, DefaultRootWindow(peer_), 0, 0, &rootX, &rootY, &child);
    EXPECT_EQ((Rect{rootX, rootY, rootX + attributes.width, rootY + attributes.height}),
              (Rect{150, 100, 558, 208}));
    EXPECT_EQ(window->GetWindowRect(), (Rect{150, 100, 558, 208}));

    EXPECT_EQ(
        x11test::WindowClass(peer_, id),
        std::make_pair(std::string("Quillmar Bootstrapper"), std::string("Quillmar Bootstrapper")));

    Atom type = 0;
    std::vector<unsigned char> name = Property(id, "_NET_WM_NAME", &type);
    EXPECT_EQ(std::string(name.begin(), name.end()), info.title);
    EXPECT_EQ(type, XInternAtom(peer_, "UTF8_STRING", False));
    name = Property(id, "WM_NAME");
    EXPECT_EQ(std::string(name.begin(), name.end()), info.title);
    ASSERT_TRUE(window->SetTitle("Launcher"));
    system_->Sync();
    name = Property(id, "_NET_WM_NAME");
    EXPECT_EQ(std::string(name.begin(), name.end()), "Launcher");

    std::vector<long> motif = Longs(id, "_MOTIF_WM_HINTS");
    ASSERT_EQ(motif.size(), 5u);
    EXPECT_EQ(motif[0] & 2, 2);  // decorations are given ...
    EXPECT_EQ(motif[2], 0);      // ... and there are none

    EXPECT_EQ(
        Longs(id, "WM_PROTOCOLS"),
        (std::vector<long>{static_cast<long>(XInternAtom(peer_, "WM_DELETE_WINDOW", False))}));
    // The icon is straight ARGB: the premultiplied white comes back as full white.
    std::vector<uint32_t> icon;
    // For each 0x80 channel at alpha 0x80 the driver computes (128 * 255 + 64) / 128 = 255. The
    // cast cuts each long to the 32 bits the property holds.
    for (long word : Longs(id, "_NET_WM_ICON")) icon.push_back(static_cast<uint32_t>(word));
    EXPECT_EQ(icon, (std::vector<uint32_t>{2, 1, 0xFFFF0000u, 0x80FFFFFFu}));
}

TEST_F(X11WindowTest, PresentedPixelsReadBackExactly) {
    std::unique_ptr<Window> window = Shown(At(10, 10, 64, 32));
    ASSERT_TRUE(window);

    // Premultiplied pixels of every kind, in rows with padding that must not show.
    const int width = 64, height = 32, stridePixels = 70;
    // Each row has 6 pixels of padding. If the stride were ignored, this filler would turn up in
    // the window and push the rows out of place.
    std::vector<uint32_t> frame(static_cast<size_t>(stridePixels) * height, 0xDEADBEEF);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Each colour is a fraction of alpha and so never exceeds it, as premultiplied data
            // requires: x = 63, y = 0 gives alpha 252, red 252, green 0 and blue 126.
            uint32_t alpha = static_cast<uint32_t>((x * 4 + y) & 0xFF);
            uint32_t red = alpha * static_cast<uint32_t>(x) / 63;
            uint32_t green = alpha * static_cast<uint32_t>(y) / 31;
            uint32_t blue = alpha / 2;
            frame[static_cast<size_t>(y) * stridePixels + x] =
                alpha << 24 | red << 16 | green << 8 | blue;
        }
    }
    // The formulas give 0 for this corner, which an unpainted window might show as well, so it
    // gets a value that has to be drawn.
    frame[0] = 0xBB5D005D;
    ASSERT_TRUE(window->UpdateLayered(frame.data(), width, height, stridePixels * 4));
    system_->Sync();

    ::Window id = static_cast<::Window>(window->NativeId());
    XImage* image = XGetImage(peer_, id, 0, 0, width, height, AllPlanes, ZPixmap);
    ASSERT_TRUE(image);
    int mismatches = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t want = frame[static_cast<size_t>(y) * stridePixels + x];
            uint32_t got = static_cast<uint32_t>(XGetPixel(image, x, y));
            // Counts every mismatch but prints the first five, so a wholly wrong picture does not
            // flood the log.
            if (got != want && mismatches++ < 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << got
                              << " instead of " << want;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
    XDestroyImage(image);
}

// A server without a 32-bit visual: the window takes the default one and the colour is
// converted to its layout, alpha dropped.
TEST_F(X11WindowTest, WithoutA32BitVisualTheColourIsConverted) {
    XvfbServer own("320x240x16", {"-extension", "Composite"});
    ASSERT_FALSE(own.Display().empty());
    // Replaces the fixture's DISPLAY for this scope, so the second system opens on this server.
    tests::ScopedEnv env("DISPLAY", own.Display().c_str());
    std::string error;
    std::unique_ptr<WindowSystem> system = OpenWindowSystem(WindowBackendKind::kX11, &error);
    ASSERT_TRUE(system) << error;
    Display* peer = XOpenDisplay(own.Display().c_str());
    ASSERT_TRUE(peer);
    WindowCreateInfo info = At(0, 0, 4, 1);
    info.handler = &recorder_;
    std::unique_ptr<Window> window = system->CreateWindow(info, &error);
    ASSERT_TRUE(window) << error;
    window->Show();
    // Alpha must have no effect: 0x8000FF00 comes out as full green, 0x07E0. The last pixel loses
    // its low bits and becomes 2 << 11 | 8 << 5 | 6 = 0x1106.
    const uint32_t frame[4] = {0xFFFF0000, 0x8000FF00, 0xFF0000FF, 0x40102030};
    ASSERT_TRUE(window->UpdateLayered(frame, 4, 1, 16));
    system->Sync();
    ::Window id = static_cast<::Window>(window->NativeId());
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(peer, id, &attributes));
    EXPECT_EQ(attributes.depth, 16);
    XImage* image = XGetImage(peer, id, 0, 0, 4, 1, AllPlanes, ZPixmap);
    ASSERT_TRUE(image);
    std::vector<unsigned long> pixels;
    for (int x = 0; x < 4; ++x) pixels.push_back(XGetPixel(image, x, 0));
    // 5-6-5 bits of red, green and blue.
    EXPECT_EQ(pixels,
              (std::vector<unsigned long>{0xF800, 0x07E0, 0x001F,
                                          (0x10 >> 3) << 11 | (0x20 >> 2) << 5 | 0x30 >> 3}));
    XDestroyImage(image);
    // The window goes before its system, and both before the server object, which lives to the end
    // of the scope.
    window.reset();
    system.reset();
    XCloseDisplay(peer);
}

TEST_F(X11WindowTest, InputFromTheServerArrivesAsMessages) {
    std::unique_ptr<Window> window = Shown(At(0, 0, 200, 100));
    ASSERT_TRUE(window);
    ::Window id = static_cast<::Window>(window->NativeId());

    // What a window manager and the pointer would send, as synthetic events from another
    // client.
    auto send = [&](XEvent event, long mask) {
        event.xany.display = peer_;
        event.xany.window = id;
        // The mask picks the receivers: clients that selected such events on the window. With an
        // empty mask, as for the close message, the event goes to the client that created the
        // window.
        ASSERT_TRUE(XSendEvent(peer_, id, False, mask, &event));
    };
    auto button = [&](int type, int x, int y, unsigned int state) {
        XEvent e{};
        e.type = type;
        e.xbutton.root = DefaultRootWindow(peer_);
        e.xbutton.x = x;
        e.xbutton.y = y;
        e.xbutton.button = Button1;
        e.xbutton.state = state;
        e.xbutton.same_screen = True;
        send(e, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask);
    };
    auto key = [&](KeySym sym) {
        XEvent e{};
        e.type = KeyPress;
        e.xkey.root = DefaultRootWindow(peer_);
        // Goes from symbol to key with the server's keyboard map. The driver goes the other way
        // and takes the unshifted symbol, so XK_x comes back as itself.
        e.xkey.keycode = XKeysymToKeycode(peer_, sym);
        e.xkey.same_screen = True;
        send(e, KeyPressMask);
    };
    button(ButtonPress, 10, 12, 0);
    {
        XEvent e{};
        e.type = MotionNotify;
        e.xmotion.x = 20;
        e.xmotion.y = 30;
        e.xmotion.state = Button1Mask;
        e.xmotion.same_screen = True;
        send(e, PointerMotionMask);
    }
    button(ButtonRelease, 20, 30, Button1Mask);
    key(XK_Return);
    key(XK_KP_Enter);
    key(XK_x);
    key(XK_Shift_L);  // a key with no code is not reported
    // After this the server has handled all the events, and it passes them on in the order sent.
    XSync(peer_, False);
    std::vector<Message> taken;
    // Three waits for the three keys that have a code. The Shift press comes after them and must
    // add nothing to the list.
    ASSERT_TRUE(WaitFor(*window, kWmKeyDown, &taken));
    ASSERT_TRUE(WaitFor(*window, kWmKeyDown, &taken));
    ASSERT_TRUE(WaitFor(*window, kWmKeyDown, &taken));

    // One leave for the request, when the pointer leaves.
    EXPECT_TRUE(window->TrackMouseLeave());
    {
        XEvent e{};
        e.type = LeaveNotify;
        e.xcrossing.mode = NotifyNormal;
        e.xcrossing.detail = NotifyAncestor;
        e.xcrossing.same_screen = True;
        send(e, LeaveWindowMask);
        // The same event again: with one request outstanding, the second leave must not produce
        // another kWmMouseLeave.
        send(e, LeaveWindowMask);
    }
    // The window manager's close button.
    {
        XEvent e{};
        e.type = ClientMessage;
        e.xclient.message_type = XInternAtom(peer_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(peer_, "WM_DELETE_WINDOW", False));
        send(e, NoEventMask);
    }
    XSync(peer_, False);
    ASSERT_TRUE(WaitFor(*window, kWmClose, &taken));

    std::vector<Message> input;
    for (const Message& m : taken) {
        // Paint and size messages depend on when the server reports exposure and geometry, so they
        // stay out of the exact comparison.
        if (m.message != kWmPaint && m.message != kWmSize) input.push_back(m);
    }
    struct Want {
        uint32_t message;
        uint64_t wParam;
        int64_t lParam;
    };
    const std::vector<Want> want = {
        {kWmLButtonDown, kMkLButton, MakePointParam(10, 12)},
        {kWmMouseMove, kMkLButton, MakePointParam(20, 30)},
        {kWmLButtonUp, 0, MakePointParam(20, 30)},
        {kWmKeyDown, kKeyReturn, 1},
        {kWmKeyDown, kKeyReturn, 1},
        {kWmKeyDown, 'X', 1},
        {kWmMouseLeave, 0, 0},
        {kWmClose, 0, 0},
    };
    // A different count ends the test here, because the loop below indexes both lists.
    ASSERT_EQ(input.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(input[i].message, want[i].message) << i;
        EXPECT_EQ(input[i].wParam, want[i].wParam) << i;
        EXPECT_EQ(input[i].lParam, want[i].lParam) << i;
        EXPECT_EQ(input[i].window, window.get()) << i;
    }
    // The default procedure destroyed the window on kWmClose.
    EXPECT_FALSE(window->IsAlive());
    system_->Sync();
    XWindowAttributes attributes{};
    // The query raises an error on the peer's connection. The driver's process-wide handler
    // records it, where Xlib's default would end the test program.
    EXPECT_FALSE(XGetWindowAttributes(peer_, id, &attributes));
}

TEST_F(X11WindowTest, MovesAndThePointerAreTheServers) {
    std::unique_ptr<Window> window = Shown(At(50, 60, 100, 80));
    ASSERT_TRUE(window);
    // Sizes below 1 become 1, which X accepts.
    ASSERT_TRUE(window->SetWindowPos(300, 200, 0, 0, 0));
    // The server's confirmation of the 1 x 1 size can arrive after this request has gone out. It
    // is older than the request and must be ignored, or the rectangle would jump back.
    ASSERT_TRUE(window->SetWindowPos(310, 220, 250, 120, 0));
    ASSERT_TRUE(window->SetWindowPos(0, 0, 0, 0, kSwpNoMove | kSwpNoSize));
    Settle();
    ::Window id = static_cast<::Window>(window->NativeId());
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(peer_, id, &attributes));
    EXPECT_EQ((Rect{attributes.x, attributes.y, attributes.x + attributes.width,
                    attributes.y + attributes.height}),
              (Rect{310, 220, 560, 340}));
    EXPECT_EQ(window->GetWindowRect(), (Rect{310, 220, 560, 340}));
    // One kWmSize per change the window asked for; the server's confirmations add none.
    std::vector<int64_t> sizes;
    for (const Message& m : recorder_.seen) {
        if (m.message == kWmSize) sizes.push_back(m.lParam);
    }
    EXPECT_EQ(sizes, (std::vector<int64_t>{MakeSizeParam(1, 1), MakeSizeParam(250, 120)}));

    // The pointer is moved by the peer, so the right answer has to come from the server and not
    // from anything the driver remembers.
    XWarpPointer(peer_, 0, DefaultRootWindow(peer_), 0, 0, 0, 0, 777, 555);
    XSync(peer_, False);
    EXPECT_EQ(system_->GetCursorPos(), (Point{777, 555}));
}

TEST_F(X11WindowTest, CaptureGrabsThePointer) {
    std::unique_ptr<Window> window = Shown(At(0, 0, 50, 50));
    ASSERT_TRUE(window);
    window->SetCapture();
    system_->Sync();
    ::Window root = DefaultRootWindow(peer_);
    // The peer's own attempt is the probe: AlreadyGrabbed shows that the server holds a grab for
    // another client.
    EXPECT_EQ(XGrabPointer(peer_, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                           None, CurrentTime),
              AlreadyGrabbed);
    window->ReleaseCapture();
    // Shown cleared the list, so this one entry comes from the capture and its release.
    ASSERT_EQ(recorder_.seen.size(), 1u);
    EXPECT_EQ(recorder_.seen[0].message, kWmCaptureChanged);
    system_->Sync();
    EXPECT_EQ(XGrabPointer(peer_, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                           None, CurrentTime),
              GrabSuccess);
    XUngrabPointer(peer_, CurrentTime);
    XSync(peer_, False);
}

TEST_F(X11WindowTest, TheLoopWakesForTimersPostsAndWake) {
    std::unique_ptr<Window> window = Create(At(0, 0, 20, 20));
    ASSERT_TRUE(window);
    Settle();
    window->SetTimer(1, 1);
    Message msg;
    ASSERT_TRUE(system_->GetMessage(&msg));
    EXPECT_EQ(msg.message, kWmTimer);
    EXPECT_EQ(msg.wParam, 1u);
    window->KillTimer(1);

    // Nothing is due now: only the other thread can end the wait.
    window->SetTimer(kWatchdogTimer, kWatchdogMs);
    // Wake may come before or during the wait, and the eventfd keeps it either way. If it were
    // lost, the watchdog would end GetMessage and the kWmNull check would fail.
    std::thread waker([&] { system_->Wake(); });
    ASSERT_TRUE(system_->GetMessage(&msg));
    waker.join();
    EXPECT_EQ(msg.message, kWmNull);
    EXPECT_EQ(msg.window, nullptr);

    std::thread poster([&] { system_->PostMessage(window.get(), 0x0400, 42, 0); });
    ASSERT_TRUE(system_->GetMessage(&msg));
    poster.join();
    EXPECT_EQ(msg.message, 0x0400u);
    EXPECT_EQ(msg.wParam, 42u);

    system_->PostQuitMessage(5);
    // Quitting makes GetMessage return false, with the exit code left in wParam.
    EXPECT_FALSE(system_->GetMessage(&msg));
    EXPECT_EQ(static_cast<int32_t>(msg.wParam), 5);
}

// xdotool windowclose, or any client's XDestroyWindow: the window goes as Destroy makes it go.
TEST_F(X11WindowTest, AWindowAnotherClientDestroysGetsItsDestroyMessage) {
    std::unique_ptr<Window> window = Shown(At(0, 0, 200, 100));
    ASSERT_TRUE(window);
    // Carries the timers, since the first window is about to go, and shows that losing one window
    // leaves another alone.
    std::unique_ptr<Window> other = Shown(At(300, 0, 50, 50));
    ASSERT_TRUE(other);
    const auto destroys = [&] {
        return std::count_if(recorder_.seen.begin(), recorder_.seen.end(), [&](const Message& m) {
            return m.message == kWmDestroy && m.window == window.get();
        });
    };
    XDestroyWindow(peer_, static_cast<::Window>(window->NativeId()));
    XSync(peer_, False);
    // kWmDestroy is sent, not queued: take messages until the procedure has had it. It may
    // reach the procedure inside GetMessage, which then waits on for a queued message, so a
    // short timer brings the loop back to look.
    other->SetTimer(kWatchdogTimer, kWatchdogMs);
    other->SetTimer(kLookAgainTimer, 10);
    Message msg;
    while (destroys() == 0 && system_->GetMessage(&msg)) {
        if (msg.message == kWmTimer && msg.wParam == kWatchdogTimer) break;
        system_->DispatchMessage(msg);
    }
    other->KillTimer(kLookAgainTimer);
    other->KillTimer(kWatchdogTimer);
    EXPECT_EQ(destroys(), 1);
    EXPECT_FALSE(window->IsAlive());
    EXPECT_TRUE(other->IsAlive());
    // The rest of it goes with the object, without a second message or a second destroy.
    window.reset();
    Settle();
    EXPECT_TRUE(other->IsAlive());
    // Counts the message for every window, because destroys compares with window.get(), which is
    // null after the reset.
    EXPECT_EQ(std::count_if(recorder_.seen.begin(), recorder_.seen.end(),
                            [](const Message& m) { return m.message == kWmDestroy; }),
              1);
}

TEST_F(X11WindowTest, ALostServerEndsTheLoopWithoutEndingTheProcess) {
    // Has a server of its own, since the test stops it and the shared one is still needed.
    XvfbServer own;
    ASSERT_FALSE(own.Display().empty());
    tests::ScopedEnv env("DISPLAY", own.Display().c_str());
    std::string error;
    std::unique_ptr<WindowSystem> system = OpenWindowSystem(WindowBackendKind::kX11, &error);
    ASSERT_TRUE(system) << error;
    Recorder recorder;
    WindowCreateInfo info;
    info.handler = &recorder;
    std::unique_ptr<Window> window = system->CreateWindow(info, &error);
    ASSERT_TRUE(window) << error;
    window->Show();
    // Settles everything sent so far, so the loss is met in the loop and not during set-up.
    system->Sync();
    own.Stop();
    Message msg;
    while (system->GetMessage(&msg)) system->DispatchMessage(msg);
    EXPECT_EQ(static_cast<int32_t>(msg.wParam), 1);
    // Calls after the loss do nothing and do not crash.
    window->SetWindowPos(1, 1, 5, 5, 0);
    // The message object merely serves as four readable bytes for a 1 x 1 picture; the call must
    // report failure.
    EXPECT_FALSE(window->UpdateLayered(&msg, 1, 1, 4));
    // Releases the native part after the loss, when Xlib can still free its own memory but has no
    // server to tell.
    window.reset();
}

}  // namespace
}  // namespace platform
