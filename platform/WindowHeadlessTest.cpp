/*
 * Pins down the message rules of windows by running them on the headless system. The fixture opens
 * a new system for each test, and its Create makes windows that report to one shared Recorder.
 * Tests inject input, post messages or advance the clock, then compare two views: Drain returns
 * what came through the queue, while the recorder's log also holds messages sent straight to the
 * window procedure during a call. A message in the log before any Drain was therefore sent, not
 * queued. The remaining tests cover how a back end is chosen and how message parameters are
 * packed.
 */
#include "platform/WindowHeadless.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Window.h"
#include "tests/support/ScopedEnv.h"

namespace platform {
namespace {

// The window is not recorded, so tests with several windows cannot tell from a Seen which one got
// the message.
struct Seen {
    uint32_t message;
    uint64_t wParam;
    int64_t lParam;
    bool operator==(const Seen&) const = default;
};

// Lets GoogleTest print readable values when a comparison fails, for example {0x400, 1, 0}. The
// stream goes back to decimal after the message number so that the parameters are not printed in
// hex.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "{0x" << std::hex << s.message << std::dec << ", " << s.wParam << ", " << s.lParam
               << "}";
}

// Records every message; react, when set, may answer one instead of the default procedure.
class Recorder : public WindowHandler {
public:
    std::function<std::optional<intptr_t>(Window&, uint32_t, uint64_t, int64_t)> react;
    std::vector<Seen> seen;

    intptr_t WindowProc(Window& window, uint32_t message, uint64_t wParam,
                        int64_t lParam) override {
        // Logged before react or the default procedure runs, so a message caused by handling this
        // one appears after it: kWmClose comes before the kWmDestroy it leads to.
        seen.push_back({message, wParam, lParam});
        if (react) {
            // The condition asks whether there is an answer, not whether it is non-zero: returning
            // 0 from react still keeps the default procedure from running, while std::nullopt lets
            // it run.
            if (std::optional<intptr_t> result = react(window, message, wParam, lParam)) {
                return *result;
            }
        }
        return DefWindowProc(window, message, wParam, lParam);
    }

    std::vector<uint32_t> Messages() const {
        std::vector<uint32_t> out;
        for (const Seen& s : seen) out.push_back(s.message);
        return out;
    }
};

constexpr uint32_t kWmUser = 0x0400;

class HeadlessWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        system_ = HeadlessWindowSystem::Open();
        // A fatal failure in SetUp keeps the test body from running with a null system_.
        ASSERT_TRUE(system_);
    }

    // The default rectangle is 496 x 176 at 100,50. The window starts hidden, and the caller owns
    // it.
    std::unique_ptr<Window> Create(uint32_t classStyle = 0, Rect rect = {100, 50, 596, 226}) {
        WindowCreateInfo info;
        // The handler is a plain pointer, so recorder_ has to outlive the window. It does, because
        // the tests hold their windows in locals that end before the fixture's members.
        info.handler = &recorder_;
        info.className = "Quillmar Bootstrapper";
        info.classStyle = classStyle;
        info.x = rect.left;
        info.y = rect.top;
        info.width = rect.Width();
        info.height = rect.Height();
        std::string error;
        std::unique_ptr<Window> window = system_->CreateWindow(info, &error);
        // A non-fatal check, since GoogleTest's ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(window) << error;
        // Drops the messages of the creation itself, and anything earlier windows left in the
        // shared log, so each test compares only what it causes.
        recorder_.seen.clear();
        return window;
    }

    // Every message taken until the queue is idle, dispatched or not.
    std::vector<Seen> Drain() {
        std::vector<Seen> taken;
        Message msg;
        while (system_->PeekMessage(&msg)) {
            taken.push_back({msg.message, msg.wParam, msg.lParam});
            // Unlike PumpUntilIdle, this goes on after kWmQuit, which lets a test see the paint
            // and timer messages that rank behind it.
            if (msg.message != kWmQuit) system_->DispatchMessage(msg);
        }
        return taken;
    }

    std::unique_ptr<HeadlessWindowSystem> system_;
    Recorder recorder_;
};

TEST_F(HeadlessWindowTest, CreationSendsCreateAndSizeAndLeavesTheWindowHidden) {
    WindowCreateInfo info;
    info.handler = &recorder_;
    info.className = "Quillmar Bootstrapper";
    info.title = "Einrichtung \xE2\x9C\x93";
    info.x = 392;
    info.y = 282;
    info.width = 496;
    info.height = 176;
    info.icons.push_back({2, 1, {0xFF000000u, 0x80808080u}, true});
    // Calls CreateWindow directly because the fixture's Create clears the log that is checked
    // here.
    std::unique_ptr<Window> window = system_->CreateWindow(info, nullptr);
    ASSERT_TRUE(window);
    // Both messages are in the log with no pumping, so they are sent before CreateWindow returns.
    EXPECT_EQ(
        recorder_.seen,
        (std::vector<Seen>{{kWmCreate, 0, 0}, {kWmSize, kSizeRestored, MakeSizeParam(496, 176)}}));
    EXPECT_FALSE(window->IsVisible());
    // The right and bottom edges follow from position plus size: 392 + 496 = 888 and 282 + 176 =
    // 458.
    EXPECT_EQ(window->GetWindowRect(), (Rect{392, 282, 888, 458}));
    EXPECT_EQ(window->Title(), info.title);
    ASSERT_TRUE(system_->Icons(*window));
    EXPECT_EQ(system_->Icons(*window)->at(0).pixels, info.icons[0].pixels);
    EXPECT_STREQ(system_->BackendName(), "headless");
}

TEST_F(HeadlessWindowTest, FailuresToOpenOrCreateAreReported) {
    std::string error;
    EXPECT_FALSE(HeadlessWindowSystem::Open({.failOpen = true}, &error));
    EXPECT_FALSE(error.empty());

    system_->SetCreateFails(true);
    WindowCreateInfo info;
    info.handler = &recorder_;
    // Emptied before each attempt, so that a reason left by an earlier failure cannot satisfy the
    // check below.
    error.clear();
    EXPECT_FALSE(system_->CreateWindow(info, &error));
    EXPECT_FALSE(error.empty());
    // When the driver refuses, the handler hears nothing at all, not even kWmCreate.
    EXPECT_TRUE(recorder_.seen.empty());

    // A procedure that answers kWmCreate with -1 refuses its window, which is destroyed.
    system_->SetCreateFails(false);
    // The return type is spelled out because -1 and std::nullopt have different types and could
    // not be deduced to one.
    recorder_.react = [](Window&, uint32_t message, uint64_t, int64_t) -> std::optional<intptr_t> {
        if (message == kWmCreate) return -1;
        return std::nullopt;
    };
    error.clear();
    EXPECT_FALSE(system_->CreateWindow(info, &error));
    EXPECT_FALSE(error.empty());
    // The refusal comes before the size report, so there is no kWmSize, yet the handler still gets
    // kWmDestroy to undo what it did in kWmCreate.
    EXPECT_EQ(recorder_.Messages(), (std::vector<uint32_t>{kWmCreate, kWmDestroy}));

    // Creation is allowed again by now, so it is the missing handler alone that makes this call
    // fail.
    info.handler = nullptr;
    EXPECT_FALSE(system_->CreateWindow(info, &error));
}

TEST(OpenWindowSystem, FollowsTheSettingAndTheFactory) {
    std::string error;
    {
        // The braces end the lifetime of each ScopedEnv before the next one for the same variable
        // is made.
        tests::ScopedEnv backend("VASTMOOR_WINDOW_BACKEND", "headless");
        std::unique_ptr<WindowSystem> system = OpenWindowSystem(&error);
        ASSERT_TRUE(system) << error;
        EXPECT_STREQ(system->BackendName(), "headless");
    }
    {
        tests::ScopedEnv backend("VASTMOOR_WINDOW_BACKEND", "wayland");
        EXPECT_FALSE(OpenWindowSystem(&error));
        // The reason has to name the rejected value, so that a mistyped setting can be recognised
        // from the message.
        EXPECT_NE(error.find("wayland"), std::string::npos) << error;
    }
    {
        // The default is X11; with no display it cannot open, and says why.
        tests::ScopedEnv backend("VASTMOOR_WINDOW_BACKEND", nullptr);
        tests::ScopedEnv display("DISPLAY", nullptr);
        error.clear();
        EXPECT_FALSE(OpenWindowSystem(&error));
        EXPECT_FALSE(error.empty());
    }
    bool called = false;
    // A factory that fails to open makes the call fail as a whole: no other back end is tried in
    // its place, and the factory's reason reaches the caller.
    SetWindowSystemFactory([&](std::string* why) -> std::unique_ptr<WindowSystem> {
        called = true;
        return HeadlessWindowSystem::Open({.failOpen = true}, why);
    });
    error.clear();
    EXPECT_FALSE(OpenWindowSystem(&error));
    EXPECT_TRUE(called);
    EXPECT_FALSE(error.empty());
    // The factory is global and its lambda refers to the local variable called, so it has to be
    // removed before this test returns.
    SetWindowSystemFactory(nullptr);
}

TEST_F(HeadlessWindowTest, SetWindowPosFollowsItsFlagsAndClampsSizes) {
    struct Case {
        int32_t x, y, w, h;
        uint32_t flags;
        Rect expected;
        // Whether kWmSize is expected: only when the resulting size differs from the starting 496
        // x 176.
        bool sizeMessage;
    };
    const Rect start{100, 50, 596, 226};
    for (const Case& c : {
             // Kept parts come from the start: kSwpNoMove gives 100 + 408 = 508, and kSwpNoSize
             // gives 10 + 496 = 506. Sizes below 1 become 1, so 0 x -5 at -30,-40 ends at -29,-39.
             // Larger values stop at kMaxWindowExtent, which limits positions in both directions.
             // The last case moves far away but keeps 496 x 176, so no size message follows.
             Case{10, 20, 408, 108, 0, {10, 20, 418, 128}, true},
             Case{10, 20, 408, 108, kSwpNoMove, {100, 50, 508, 158}, true},
             Case{10, 20, 408, 108, kSwpNoSize, {10, 20, 506, 196}, false},
             Case{10, 20, 408, 108, kSwpNoSize | kSwpNoMove, start, false},
             Case{-30, -40, 0, -5, kSwpNoZOrder, {-30, -40, -29, -39}, true},
             Case{0, 0, 100000, 70000, 0, {0, 0, kMaxWindowExtent, kMaxWindowExtent}, true},
             Case{-100000,
                  100000,
                  496,
                  176,
                  0,
                  {-kMaxWindowExtent, kMaxWindowExtent, -kMaxWindowExtent + 496,
                   kMaxWindowExtent + 176},
                  false},
         }) {
        // A new window for each case, so that no case starts from the result of the one before.
        std::unique_ptr<Window> window = Create(0, start);
        ASSERT_TRUE(window->SetWindowPos(c.x, c.y, c.w, c.h, c.flags));
        EXPECT_EQ(window->GetWindowRect(), c.expected) << c.x << "," << c.y << " " << c.flags;
        std::vector<Seen> expected;
        if (c.sizeMessage) {
            expected.push_back(
                {kWmSize, kSizeRestored, MakeSizeParam(c.expected.Width(), c.expected.Height())});
        }
        // The log is read without draining: kWmSize is sent during SetWindowPos itself.
        EXPECT_EQ(recorder_.seen, expected) << c.x << "," << c.y << " " << c.flags;
        EXPECT_FALSE(window->IsVisible());
    }
}

TEST_F(HeadlessWindowTest, ARepeatedSizeFromInsideKWmSizeSendsNothingMore) {
    std::unique_ptr<Window> window = Create();
    int depth = 0;
    recorder_.react = [&](Window& w, uint32_t message, uint64_t wParam,
                          int64_t lParam) -> std::optional<intptr_t> {
        // The limit of 5 matters only if the rule is broken: the nested calls then end in a failed
        // check instead of recursing until the stack runs out.
        if (message == kWmSize && wParam == kSizeRestored && ++depth < 5) {
            // What a fit-to-screen step does: set the size it wants and show the window.
            w.SetWindowPos(0, 0, SizeParamWidth(lParam), SizeParamHeight(lParam),
                           kSwpNoMove | kSwpShowWindow);
        }
        return 0;
    };
    window->SetWindowPos(0, 0, 408, 108, kSwpNoMove | kSwpShowWindow);
    EXPECT_EQ(recorder_.seen,
              (std::vector<Seen>{{kWmSize, kSizeRestored, MakeSizeParam(408, 108)}}));
    // The outer call changes 496 x 176 to 408 x 108 and sends kWmSize. The nested call asks for
    // 408 x 108 again, finds no change and sends nothing, so the handler runs once.
    EXPECT_EQ(depth, 1);
    EXPECT_TRUE(window->IsVisible());
}

TEST_F(HeadlessWindowTest, MessagesComeQueuedFirstThenQuitThenPaintThenTimer) {
    std::unique_ptr<Window> window = Create();
    window->SetTimer(7, 10);
    // The tick is due before anything else is asked for, yet it is expected last: the kind of
    // message decides the order here, not the time it arose.
    system_->Advance(10);
    window->Invalidate();
    window->Invalidate();
    system_->PostMessage(window.get(), kWmUser, 1, 0);
    // Posted ahead of the thread message and the key, but taken after both, so messages queued
    // after a quit request still get through before the loop ends.
    system_->PostQuitMessage(3);
    system_->PostMessage(nullptr, kWmUser + 1, 2, 0);
    system_->KeyDown(*window, kKeyReturn);
    // Two calls to Invalidate leave one kWmPaint.
    EXPECT_EQ(Drain(), (std::vector<Seen>{{kWmUser, 1, 0},
                                          {kWmUser + 1, 2, 0},
                                          {kWmKeyDown, kKeyReturn, 1},
                                          {kWmQuit, 3, 0},
                                          {kWmPaint, 0, 0},
                                          {kWmTimer, 7, 0}}));
    // The thread message was taken but reached no window.
    EXPECT_EQ(recorder_.Messages(),
              (std::vector<uint32_t>{kWmUser, kWmKeyDown, kWmPaint, kWmTimer}));
}

TEST_F(HeadlessWindowTest, TimersKeepTheMinimumPeriodAndCoalesceMissedTicks) {
    std::unique_ptr<Window> window = Create();
    const std::vector<Seen> tick{{kWmTimer, 0, 0}};
    ASSERT_TRUE(window->SetTimer(0, 1));  // becomes 10 ms
    // One millisecond short of the raised period; a timer that really ran at 1 ms would have
    // ticked here.
    system_->Advance(9);
    EXPECT_TRUE(Drain().empty());
    system_->Advance(1);
    EXPECT_EQ(Drain(), tick);
    EXPECT_TRUE(Drain().empty());
    // Ticks were due at 20, 30 and 40.
    system_->Advance(35);  // t = 45: three periods passed, one tick waits
    EXPECT_EQ(Drain(), tick);
    system_->Advance(5);  // the schedule keeps its phase: the next tick is due at 50
    EXPECT_EQ(Drain(), tick);

    // With the loop keeping up, every period gives one tick.
    HeadlessWindowSystem::PumpResult run = system_->RunFor(100);
    // The clock runs from 50 to 150, so ticks fall at 60, 70 and so on up to 150: ten in all.
    EXPECT_EQ(run.dispatched, 10u);

    // A tick waits while anything else is queued.
    system_->Advance(10);
    system_->PostMessage(window.get(), kWmUser, 0, 0);
    system_->PostMessage(window.get(), kWmUser, 1, 0);
    EXPECT_EQ(Drain(), (std::vector<Seen>{{kWmUser, 0, 0}, {kWmUser, 1, 0}, {kWmTimer, 0, 0}}));

    // Killing a timer drops its waiting tick; restarting one restarts its period.
    system_->Advance(10);
    // The first call finds the timer and reports true; the second finds nothing left to stop.
    EXPECT_TRUE(window->KillTimer(0));
    EXPECT_FALSE(window->KillTimer(0));
    EXPECT_TRUE(Drain().empty());
    window->SetTimer(5, 25);
    system_->Advance(20);
    // Without the restart the timer would fire at 25 ms, within the next step. Counting again from
    // 20 ms, it is due at 45, which the last step of 5 ms reaches.
    window->SetTimer(5, 25);
    system_->Advance(20);
    EXPECT_TRUE(Drain().empty());
    system_->Advance(5);
    EXPECT_EQ(Drain(), (std::vector<Seen>{{kWmTimer, 5, 0}}));
}

TEST_F(HeadlessWindowTest, CaptureKeepsMouseMessagesAndReportsItsLoss) {
    std::unique_ptr<Window> window = Create(0, {100, 50, 508, 158});
    window->Show();
    system_->MouseDown(*window, 10, 20);
    window->SetCapture();
    EXPECT_TRUE(window->HasCapture());
    window->SetCapture();  // again: nothing is sent
    // The press is still waiting in the queue, and taking the capture sends nothing to the window
    // that gets it.
    EXPECT_TRUE(recorder_.seen.empty());

    // Outside the window the captured pointer still reports, at negative coordinates.
    system_->MouseMove(*window, -15, -300);
    std::vector<Seen> taken = Drain();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], (Seen{kWmLButtonDown, kMkLButton, MakePointParam(10, 20)}));
    EXPECT_EQ(taken[1].message, kWmMouseMove);
    // The button bit is still set because no release has come yet.
    EXPECT_EQ(taken[1].wParam, kMkLButton);
    EXPECT_EQ(PointParamX(taken[1].lParam), -15);
    EXPECT_EQ(PointParamY(taken[1].lParam), -300);
    // The window's corner is at 100,50, so the client point -15,-300 is 85,-250 on the screen.
    EXPECT_EQ(system_->GetCursorPos(), (Point{85, -250}));

    recorder_.seen.clear();
    window->ReleaseCapture();
    // Sent at once from ReleaseCapture, without draining. The second release below finds no
    // capture and adds nothing.
    EXPECT_EQ(recorder_.seen, (std::vector<Seen>{{kWmCaptureChanged, 0, 0}}));
    EXPECT_FALSE(window->HasCapture());
    window->ReleaseCapture();
    EXPECT_EQ(recorder_.seen.size(), 1u);

    // Without the capture, moves outside the window are not reported.
    system_->MouseMove(*window, -15, -300);
    system_->MouseUp(*window, -15, -300);
    // Only the release gets through. Its wParam is 0 because the button is up by then.
    EXPECT_EQ(Drain(), (std::vector<Seen>{{kWmLButtonUp, 0, MakePointParam(-15, -300)}}));

    // The window system, minimising and destroying all end a capture.
    window->SetCapture();
    recorder_.seen.clear();
    system_->BreakCapture(*window);
    window->SetCapture();
    window->Minimize();
    window->SetCapture();
    window->Destroy();
    // The loss of the capture is reported before the event that caused it: ahead of kSizeMinimized
    // when minimising, and ahead of kWmDestroy when destroying.
    EXPECT_EQ(recorder_.seen, (std::vector<Seen>{{kWmCaptureChanged, 0, 0},
                                                 {kWmCaptureChanged, 0, 0},
                                                 {kWmSize, kSizeMinimized, 0},
                                                 {kWmCaptureChanged, 0, 0},
                                                 {kWmDestroy, 0, 0}}));
}

TEST_F(HeadlessWindowTest, EachLeaveRequestGivesOneMouseLeave) {
    std::unique_ptr<Window> window = Create(0, {0, 0, 100, 100});
    const std::vector<Seen> leave{{kWmMouseLeave, 0, 0}};
    // Not over the window: the leave comes at once.
    EXPECT_TRUE(window->TrackMouseLeave());
    EXPECT_EQ(Drain(), leave);

    system_->MouseMove(*window, 50, 50);
    EXPECT_TRUE(window->TrackMouseLeave());
    EXPECT_TRUE(window->TrackMouseLeave());  // still one request
    system_->MouseMove(*window, 60, 60);
    // The moves to 50,50 and 60,60 merge into one message, and no leave joins it while the pointer
    // stays inside.
    EXPECT_EQ(Drain().size(), 1u);  // the move
    // x = 150 lies outside the 100 wide window, and without the capture the move itself is not
    // reported, so the leave comes alone. It also uses up the request.
    system_->MouseMove(*window, 150, 50);
    EXPECT_EQ(Drain(), leave);
    // Coming back and leaving again without a new request: nothing.
    system_->MouseMove(*window, 50, 50);
    system_->MouseLeave(*window);
    EXPECT_EQ(Drain(), (std::vector<Seen>{{kWmMouseMove, 0, MakePointParam(50, 50)}}));

    EXPECT_TRUE(window->TrackMouseLeave());  // outside again: at once
    EXPECT_EQ(Drain(), leave);
}

TEST_F(HeadlessWindowTest, ASecondPressNearAndSoonIsADoubleClick) {
    struct Case {
        uint32_t classStyle;
        // Counted from the release, but the clock stands still between press and release, so this
        // is also the time between the two presses.
        uint64_t afterMs;
        int32_t dx, dy;
        uint32_t expected;
    };
    for (const Case& c : {
             // The cases sit on both sides of each limit: 499 ms and 2 pixels still pair up, 500
             // ms or 3 pixels do not, in either direction. Without kCsDblClks even a quick press
             // on the same spot is an ordinary one.
             Case{kCsDblClks, 100, 0, 0, kWmLButtonDblClk},
             Case{kCsDblClks, 499, 2, -2, kWmLButtonDblClk},
             Case{kCsDblClks, 500, 0, 0, kWmLButtonDown},
             Case{kCsDblClks, 100, 3, 0, kWmLButtonDown},
             Case{kCsDblClks, 100, 0, -3, kWmLButtonDown},
             Case{0, 100, 0, 0, kWmLButtonDown},
         }) {
        std::unique_ptr<Window> window = Create(c.classStyle, {0, 0, 200, 200});
        system_->MouseDown(*window, 50, 50);
        system_->MouseUp(*window, 50, 50);
        system_->Advance(c.afterMs);
        system_->MouseDown(*window, 50 + c.dx, 50 + c.dy);
        std::vector<Seen> taken = Drain();
        // The first press, its release and the second press; the last one is judged.
        ASSERT_EQ(taken.size(), 3u);
        EXPECT_EQ(taken[2].message, c.expected) << c.afterMs << " ms, " << c.dx << "," << c.dy;
    }
    // The press after a double click starts a new pair.
    std::unique_ptr<Window> window = Create(kCsDblClks, {0, 0, 200, 200});
    // The clock does not move, so all three are near and soon enough. The second pairs with the
    // first, and the third must not pair with the second.
    for (int i = 0; i < 3; ++i) system_->MouseDown(*window, 10, 10);
    std::vector<Seen> taken = Drain();
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].message, kWmLButtonDown);
    EXPECT_EQ(taken[1].message, kWmLButtonDblClk);
    EXPECT_EQ(taken[2].message, kWmLButtonDown);
}

TEST_F(HeadlessWindowTest, OnlyTheLatestOfSuccessiveMovesWaits) {
    std::unique_ptr<Window> window = Create(0, {0, 0, 200, 200});
    system_->MouseMove(*window, 1, 1);
    system_->MouseMove(*window, 2, 2);
    // The press separates the moves: 4,4 must not replace the waiting 2,2, or the window would see
    // the pointer pass the pressed spot before the press. After it, 5,5 replaces 4,4 as usual.
    system_->MouseDown(*window, 3, 3);
    system_->MouseMove(*window, 4, 4);
    system_->MouseMove(*window, 5, 5);
    EXPECT_EQ(Drain(), (std::vector<Seen>{{kWmMouseMove, 0, MakePointParam(2, 2)},
                                          {kWmLButtonDown, kMkLButton, MakePointParam(3, 3)},
                                          {kWmMouseMove, kMkLButton, MakePointParam(5, 5)}}));
}

TEST_F(HeadlessWindowTest, PaintsCoalesceAndRedrawStylesRepaintOnResize) {
    std::unique_ptr<Window> plain = Create(0, {0, 0, 100, 100});
    plain->Invalidate();
    plain->Invalidate();
    EXPECT_EQ(Drain(), (std::vector<Seen>{{kWmPaint, 0, 0}}));
    // The size does change, but kWmSize is sent directly, so an empty queue shows that no paint
    // was requested without the redraw styles.
    plain->SetWindowPos(0, 0, 50, 50, kSwpNoMove);
    EXPECT_TRUE(Drain().empty());

    std::unique_ptr<Window> redraw = Create(kCsHRedraw | kCsVRedraw, {0, 0, 100, 100});
    // Only the height changes, from 100 to 60, and one paint follows.
    redraw->SetWindowPos(0, 0, 100, 60, kSwpNoMove);
    EXPECT_EQ(Drain(), (std::vector<Seen>{{kWmPaint, 0, 0}}));
    // A move alone keeps the contents, so even the redraw styles ask for no paint.
    redraw->SetWindowPos(30, 30, 0, 0, kSwpNoSize);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(HeadlessWindowTest, MinimiseAndRestoreReportTheirSizes) {
    std::unique_ptr<Window> window = Create(0, {0, 0, 408, 108});
    window->Show();
    window->Minimize();
    EXPECT_TRUE(window->IsIconic());
    EXPECT_EQ(recorder_.seen, (std::vector<Seen>{{kWmSize, kSizeMinimized, 0}}));
    // Already minimised, so nothing is sent; the count checked below covers this call and the
    // resize together.
    window->Minimize();
    // While minimised a new size is kept but not reported; the restore reports it.
    window->SetWindowPos(0, 0, 738, 468, kSwpNoMove);
    EXPECT_EQ(recorder_.seen.size(), 1u);
    system_->Restore(*window);
    EXPECT_FALSE(window->IsIconic());
    EXPECT_EQ(recorder_.seen.back(), (Seen{kWmSize, kSizeRestored, MakeSizeParam(738, 468)}));
}

TEST_F(HeadlessWindowTest, TheLastFrameIsKeptExactly) {
    std::unique_ptr<Window> window = Create();
    EXPECT_EQ(system_->LastFrame(*window), nullptr);
    // 3 x 2 pixels in rows of 4, the padding filled with a value that must not show up.
    const uint32_t rows[8] = {0xFF102030, 0x80402010, 0x00000000, 0xDEADBEEF,
                              0x01010101, 0xFFFFFFFF, 0x7F7F0000, 0xDEADBEEF};
    // The stride is in bytes: 4 pixels of 4 bytes make 16, of which 12 are used.
    ASSERT_TRUE(window->UpdateLayered(rows, 3, 2, 16));
    const HeadlessWindowSystem::Frame* frame = system_->LastFrame(*window);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 3);
    EXPECT_EQ(frame->height, 2);
    EXPECT_EQ(frame->pixels, (std::vector<uint32_t>{0xFF102030, 0x80402010, 0x00000000, 0x01010101,
                                                    0xFFFFFFFF, 0x7F7F0000}));
    EXPECT_EQ(frame->presentCount, 1u);

    // Refused in turn: no pixels, zero width, negative height, and a stride of 11 where 3 pixels
    // need 12 bytes. The count below stays at 1, so a refused call does not replace the kept
    // frame.
    EXPECT_FALSE(window->UpdateLayered(nullptr, 3, 2, 16));
    EXPECT_FALSE(window->UpdateLayered(rows, 0, 2, 16));
    EXPECT_FALSE(window->UpdateLayered(rows, 3, -1, 16));
    EXPECT_FALSE(window->UpdateLayered(rows, 3, 2, 11));
    EXPECT_EQ(system_->LastFrame(*window)->presentCount, 1u);
}

TEST_F(HeadlessWindowTest, DestroyEndsTheWindowAndItsMessages) {
    std::unique_ptr<Window> window = Create();
    window->SetTimer(1, 10);
    system_->PostMessage(window.get(), kWmUser, 0, 0);
    window->Invalidate();
    // The default procedure destroys the window on kWmClose.
    system_->RequestClose(*window);
    Message msg;
    // Taken but deliberately not dispatched, so kWmUser is missing from the log below.
    ASSERT_TRUE(system_->PeekMessage(&msg));
    EXPECT_EQ(msg.message, kWmUser);
    ASSERT_TRUE(system_->PeekMessage(&msg));
    EXPECT_EQ(msg.message, kWmClose);
    system_->DispatchMessage(msg);
    // Dispatching kWmClose destroys the window within the same call, so both messages are in the
    // log when it returns.
    EXPECT_EQ(recorder_.Messages(), (std::vector<uint32_t>{kWmClose, kWmDestroy}));
    EXPECT_FALSE(window->IsAlive());
    // Long enough for ten periods of the 10 ms timer. The empty queue shows that the timer and the
    // paint requested earlier both went with the window.
    system_->Advance(100);
    EXPECT_TRUE(Drain().empty());
    // Dispatching what was taken before is harmless, and so is every call now.
    EXPECT_EQ(system_->DispatchMessage(Message{window.get(), kWmUser, 0, 0, 0}), 0);
    EXPECT_FALSE(system_->PostMessage(window.get(), kWmUser, 0, 0));
    EXPECT_FALSE(window->SetWindowPos(0, 0, 10, 10, 0));
    EXPECT_FALSE(window->SetTimer(1, 10));
    EXPECT_FALSE(window->TrackMouseLeave());
    // A second destroy is ignored: the log still holds only kWmClose and kWmDestroy.
    window->Destroy();
    EXPECT_EQ(recorder_.seen.size(), 2u);

    // Letting go of the object destroys the window without kWmDestroy.
    std::unique_ptr<Window> other = Create();
    other.reset();
    EXPECT_TRUE(recorder_.seen.empty());

    // A window that outlives its system turns inert.
    std::unique_ptr<Window> orphan = Create();
    // Reverses the usual order of destruction: the window object stays valid, but reports itself
    // dead and has no system, and its handler is not told.
    system_.reset();
    EXPECT_FALSE(orphan->IsAlive());
    EXPECT_EQ(orphan->System(), nullptr);
    orphan->Destroy();
    EXPECT_TRUE(recorder_.seen.empty());
}

TEST_F(HeadlessWindowTest, OtherThreadsPostAndWake) {
    std::unique_ptr<Window> window = Create();
    std::thread poster([&] {
        for (uint64_t i = 0; i < 100; ++i) system_->PostMessage(window.get(), kWmUser, i, 0);
        system_->Wake();
        system_->Wake();
    });
    // Joining first means everything has been posted before the queue is drained, which makes the
    // exact count below possible.
    poster.join();
    std::vector<Seen> taken = Drain();
    // A hundred posts and one kWmNull: two wakes with nothing taken between them merge into one
    // message.
    ASSERT_EQ(taken.size(), 101u);
    for (uint64_t i = 0; i < 100; ++i) EXPECT_EQ(taken[i], (Seen{kWmUser, i, 0}));
    EXPECT_EQ(taken[100], (Seen{kWmNull, 0, 0}));
    // The earlier kWmNull has been taken, so a new wake queues another.
    system_->Wake();
    EXPECT_EQ(Drain(), (std::vector<Seen>{{kWmNull, 0, 0}}));
}

TEST_F(HeadlessWindowTest, TheLoopRunsAScriptAndEndsWithTheQuitCode) {
    std::unique_ptr<Window> window = Create(0, {0, 0, 200, 200});
    recorder_.react = [&](Window& w, uint32_t message, uint64_t,
                          int64_t) -> std::optional<intptr_t> {
        // Returning 0 for every message keeps the default procedure from running, so closing has
        // to destroy the window here. Destroying it then posts the quit code that ends the loop.
        if (message == kWmClose) w.Destroy();
        if (message == kWmDestroy) system_->PostQuitMessage(7);
        return 0;
    };
    window->SetTimer(1, 10);
    int step = 0;
    // Each step runs only once the loop has nothing left to take, so the key is handled before the
    // clock moves, and the tick before the close is requested. The handler uses locals of this
    // test by reference and is removed before they end.
    system_->SetIdleHandler([&] {
        switch (step++) {
            case 0:
                system_->KeyDown(*window, kKeyReturn);
                return true;
            case 1:
                system_->Advance(10);
                return true;
            case 2:
                system_->RequestClose(*window);
                return true;
            default:
                return false;
        }
    });
    // The third step leads to the quit message, which is taken before the handler is asked a
    // fourth time, so the loop ends with 7 and does not stall.
    EXPECT_EQ(system_->RunMessageLoop(), 7);
    EXPECT_FALSE(system_->Stalled());
    EXPECT_EQ(recorder_.Messages(),
              (std::vector<uint32_t>{kWmKeyDown, kWmTimer, kWmClose, kWmDestroy}));

    // A script that runs out ends the loop too, and says so.
    system_->SetIdleHandler(nullptr);
    // With the window gone and no handler set, the first wait has nothing to offer, and the loop
    // ends at once.
    EXPECT_EQ(system_->RunMessageLoop(), HeadlessWindowSystem::kStalledExitCode);
    EXPECT_TRUE(system_->Stalled());
}

TEST(WindowParams, PointsAreSigned16BitAndSizesUnsigned) {
    for (Point p : {Point{0, 0}, Point{-1, -1}, Point{32767, -32768}, Point{-15, 300}}) {
        int64_t lParam = MakePointParam(p.x, p.y);
        // The packed value is not negative even for -1,-1, so reading a coordinate back has to
        // restore its sign.
        EXPECT_GE(lParam, 0);
        EXPECT_EQ(PointParamX(lParam), p.x);
        EXPECT_EQ(PointParamY(lParam), p.y);
    }
    // 32768 is one past the largest signed 16-bit value, so its bits read back as -32768.
    EXPECT_EQ(PointParamX(MakePointParam(32768, 0)), -32768);  // wraps, as on Windows
    int64_t size = MakeSizeParam(738, 40000);
    EXPECT_EQ(SizeParamWidth(size), 738);
    // Read as a signed 16-bit number, 40000 would come back as -25536, so sizes need their own
    // unsigned readers.
    EXPECT_EQ(SizeParamHeight(size), 40000);
}

}  // namespace
}  // namespace platform
