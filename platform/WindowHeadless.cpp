/*
 * Keeps a whole window system in memory: a driver holds the screen size, cursor, virtual clock and
 * idle handler, and each window's native part holds its icons and latest frame. Settings pass from
 * the public class through Headless() to that driver. Input calls update the cursor where a
 * position is involved, then give the window's state to the Input functions, whose messages the
 * pump methods take and dispatch. Nothing moves by itself, so the order of input, clock steps and
 * pumping decides what a window sees.
 */
#include "platform/WindowHeadless.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "platform/WindowDriver.h"

namespace platform {

namespace {

// Owned by WindowState::native, so it lives from CreateNative to DestroyNative.
struct HeadlessNative final : NativeWindow {
    HeadlessWindowSystem::Frame frame;
    bool hasFrame = false;
    std::vector<IconImage> icons;
};

// The cast holds for windows of this system, whose native part comes from CreateNative below;
// callers starting from a Window check System() first. The result is null once the native part is
// gone.
HeadlessNative* NativeOf(const WindowState& state) {
    return static_cast<HeadlessNative*>(state.native.get());
}

}  // namespace

class HeadlessDriver final : public WindowDriver {
public:
    explicit HeadlessDriver(const HeadlessOptions& options)
        : screen_(options.screen), failCreate_(options.failCreate), now_(options.startMs) {}

    const char* Name() const override { return "headless"; }
    Size ScreenSize() const override { return screen_; }
    Point CursorPos() const override { return cursor_; }
    // Other threads read the clock when they post messages.
    uint64_t NowMs() const override { return now_.load(std::memory_order_relaxed); }

    bool CreateNative(WindowState& state, const WindowCreateInfo& info,
                      std::string* error) override {
        // Tested before anything is allocated, so a refusal leaves state.native as it was.
        if (failCreate_) {
            if (error) *error = "the headless window system refuses new windows";
            return false;
        }
        auto native = std::make_unique<HeadlessNative>();
        native->icons = info.icons;
        state.native = std::move(native);
        return true;
    }
    // Frees the frame and icons too, so pointers handed out by LastFrame and Icons end here.
    void DestroyNative(WindowState& state) override { state.native.reset(); }
    void SetTitle(WindowState&) override {}
    void MoveResize(WindowState&) override {}
    void Show(WindowState&) override {}
    // No outside window manager will answer, so the change is reported at once. Restore is the
    // counterpart that reports false.
    void Minimize(WindowState& state) override { InputIconic(state, true); }
    void GrabPointer(WindowState&) override {}
    void UngrabPointer(WindowState&) override {}

    bool Present(WindowState& state, const uint8_t* pixels, int32_t width, int32_t height,
                 size_t strideBytes) override {
        HeadlessNative* native = NativeOf(state);
        if (!native) return false;
        HeadlessWindowSystem::Frame& frame = native->frame;
        frame.width = width;
        frame.height = height;
        // Widening the width first makes the product a size_t, not a 32-bit one.
        frame.pixels.resize(static_cast<size_t>(width) * height);
        // Rows are copied singly to drop the padding. For 3 x 2 pixels with a stride of 16, row 1
        // is read from byte 16, written at pixel index 3, and 12 bytes are copied.
        for (int32_t y = 0; y < height; ++y) {
            std::memcpy(frame.pixels.data() + static_cast<size_t>(y) * width,
                        pixels + y * strideBytes, static_cast<size_t>(width) * 4);
        }
        ++frame.presentCount;
        native->hasFrame = true;
        return true;
    }

    uint64_t NativeId(const WindowState&) const override { return 0; }
    void PullEvents() override {}

    // The timeout is ignored because virtual time does not pass while waiting. An empty
    // std::function would throw when called, hence the test before the call. Once set, stalled_
    // stays set for the driver's life.
    bool Wait(uint64_t) override {
        if (idle_ && idle_()) return true;
        stalled_ = true;
        return false;
    }
    void Wake() override {}
    void Sync() override {}

    void SetScreen(Size size) { screen_ = size; }
    void SetCreateFails(bool fails) { failCreate_ = fails; }
    void Advance(uint64_t ms) { now_.fetch_add(ms, std::memory_order_relaxed); }
    void SetCursor(Point point) { cursor_ = point; }
    void SetIdle(std::function<bool()> handler) { idle_ = std::move(handler); }
    bool Stalled() const { return stalled_; }

private:
    Size screen_;
    bool failCreate_;
    std::atomic<uint64_t> now_;
    Point cursor_;
    std::function<bool()> idle_;
    bool stalled_ = false;
};

HeadlessWindowSystem::HeadlessWindowSystem(std::unique_ptr<HeadlessDriver> driver)
    : WindowSystem(std::move(driver)) {}

HeadlessWindowSystem::~HeadlessWindowSystem() = default;

std::unique_ptr<HeadlessWindowSystem> HeadlessWindowSystem::Open(const HeadlessOptions& options,
                                                                 std::string* error) {
    if (options.failOpen) {
        if (error) *error = "the headless window system is set to fail opening";
        return nullptr;
    }
    // The constructor is private, which std::make_unique cannot reach, so the object is made with
    // new.
    return std::unique_ptr<HeadlessWindowSystem>(
        new HeadlessWindowSystem(std::make_unique<HeadlessDriver>(options)));
}

// The downcast holds because the only constructor takes a HeadlessDriver.
HeadlessDriver& HeadlessWindowSystem::Headless() const {
    return static_cast<HeadlessDriver&>(Driver());
}

void HeadlessWindowSystem::SetScreenSize(Size size) {
    Headless().SetScreen(size);
}

void HeadlessWindowSystem::SetCreateFails(bool fails) {
    Headless().SetCreateFails(fails);
}

uint64_t HeadlessWindowSystem::NowMs() const {
    return Headless().NowMs();
}

void HeadlessWindowSystem::Advance(uint64_t ms) {
    Headless().Advance(ms);
}

HeadlessWindowSystem::PumpResult HeadlessWindowSystem::PumpUntilIdle() {
    PumpResult result;
    Message msg;
    while (PeekMessage(&msg)) {
        // The quit message ends the pump without being dispatched or counted; whatever is still
        // waiting is left for a later call.
        if (msg.message == kWmQuit) {
            result.quitCode = static_cast<int32_t>(msg.wParam);
            break;
        }
        DispatchMessage(msg);
        ++result.dispatched;
    }
    return result;
}

// Pumps once before the clock moves, so messages already waiting are handled at the current time,
// and a quit among them leaves the clock alone. Small steps matter: a 10 ms timer ticks ten times
// in RunFor(100), but once after a single Advance(100).
HeadlessWindowSystem::PumpResult HeadlessWindowSystem::RunFor(uint64_t ms) {
    PumpResult result = PumpUntilIdle();
    // Tests whether a code is present, not its value, so quitting with 0 stops the run as well.
    for (uint64_t step = 0; step < ms && !result.quitCode; ++step) {
        Advance(1);
        PumpResult more = PumpUntilIdle();
        result.dispatched += more.dispatched;
        result.quitCode = more.quitCode;
    }
    return result;
}

void HeadlessWindowSystem::SetIdleHandler(std::function<bool()> handler) {
    Headless().SetIdle(std::move(handler));
}

bool HeadlessWindowSystem::Stalled() const {
    return Headless().Stalled();
}

void HeadlessWindowSystem::SetCursorPos(Point screenPoint) {
    Headless().SetCursor(screenPoint);
}

namespace {

// Moves the pointer to the client point: its stay in the window starts or ends. True when
// the window gets mouse messages there.
bool MovePointer(HeadlessDriver& driver, WindowState& state, const Window& window, Point point) {
    // Client to screen: with the window at 100,50, the point -15,-300 puts the cursor at 85,-250.
    driver.SetCursor({state.rect.left + point.x, state.rect.top + point.y});
    // The right and bottom edges are outside: in a window 100 wide, x = 99 is inside and x = 100
    // is not.
    bool inside = point.x >= 0 && point.y >= 0 && point.x < state.rect.Width() &&
                  point.y < state.rect.Height();
    // Entering or leaving is reported before the caller sends its own move or button, and only
    // when pointerInside disagrees with the new position.
    if (inside && !state.pointerInside) InputPointerEntered(state);
    if (!inside && state.pointerInside) InputPointerLeft(state);
    return inside || window.HasCapture();
}

}  // namespace

void HeadlessWindowSystem::MouseMove(Window& window, int32_t x, int32_t y) {
    if (!window.IsAlive() || window.System() != this) return;
    WindowState& state = StateOf(window);
    if (MovePointer(Headless(), state, window, {x, y})) {
        InputMouseMove(state, {x, y});
    }
}

void HeadlessWindowSystem::MouseDown(Window& window, int32_t x, int32_t y) {
    if (!window.IsAlive() || window.System() != this) return;
    WindowState& state = StateOf(window);
    if (MovePointer(Headless(), state, window, {x, y})) {
        // The time comes from the virtual clock, so Advance between two presses decides whether
        // they can form a double click.
        InputButton(state, true, {x, y}, TickCount());
    }
}

void HeadlessWindowSystem::MouseUp(Window& window, int32_t x, int32_t y) {
    if (!window.IsAlive() || window.System() != this) return;
    WindowState& state = StateOf(window);
    // The result is ignored on purpose: a release counts even outside the window and without the
    // capture.
    MovePointer(Headless(), state, window, {x, y});
    InputButton(state, false, {x, y}, TickCount());
}

void HeadlessWindowSystem::MouseLeave(Window& window) {
    if (!window.IsAlive() || window.System() != this) return;
    WindowState& state = StateOf(window);
    // The cursor position stays as it was. A second call finds pointerInside already cleared and
    // does nothing.
    if (state.pointerInside) InputPointerLeft(state);
}

void HeadlessWindowSystem::KeyDown(Window& window, uint32_t key) {
    if (window.IsAlive() && window.System() == this) InputKey(StateOf(window), key);
}

void HeadlessWindowSystem::RequestClose(Window& window) {
    if (window.IsAlive() && window.System() == this) InputCloseRequest(StateOf(window));
}

void HeadlessWindowSystem::Restore(Window& window) {
    if (window.IsAlive() && window.System() == this) InputIconic(StateOf(window), false);
}

void HeadlessWindowSystem::BreakCapture(Window& window) {
    if (window.IsAlive() && window.System() == this) InputCaptureLost(StateOf(window));
}

// The pointer refers to the window's own storage: the next presented frame overwrites what it
// shows, and destroying the window ends it. Copy the frame to compare two of them.
const HeadlessWindowSystem::Frame* HeadlessWindowSystem::LastFrame(const Window& window) const {
    if (!window.IsAlive() || window.System() != this) return nullptr;
    HeadlessNative* native = NativeOf(StateOf(window));
    return native && native->hasFrame ? &native->frame : nullptr;
}

// Null means a dead window or one of another system; a window created without icons gives an empty
// vector.
const std::vector<IconImage>* HeadlessWindowSystem::Icons(const Window& window) const {
    if (!window.IsAlive() || window.System() != this) return nullptr;
    HeadlessNative* native = NativeOf(StateOf(window));
    return native ? &native->icons : nullptr;
}

}  // namespace platform
