/*
 * Gives programs windows and a message loop in the manner of Windows, on top of a WindowDriver.
 * Drivers report events through the Input functions, which post messages or change the window's
 * state; Next then hands out queued messages, the quit, paints and timers in that order, and
 * Dispatch calls the window's handler. A WindowState is owned by its Window, while WindowCore
 * holds plain pointers to it, so whichever ends first must cut the link. The loop, windows and
 * timers belong to one thread; posting, waking and quitting go through a mutex.
 */
#include "platform/Window.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/WindowDriver.h"
#include "platform/WindowHeadless.h"

namespace platform {

namespace {

// Windows' timer rule: a period never drives the loop faster than every 10 ms.
uint32_t ClampPeriod(uint32_t periodMs) {
    return std::clamp(periodMs, kTimerMinimumMs, kTimerMaximumMs);
}

int32_t ClampExtent(int32_t size) {
    return std::clamp(size, 1, kMaxWindowExtent);
}

int32_t ClampPosition(int32_t position) {
    return std::clamp(position, -kMaxWindowExtent, kMaxWindowExtent);
}

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// Sign-extends, so a code of -1 becomes all one bits and the cast in RunMessageLoop gives -1 back.
uint64_t QuitParam(int32_t code) {
    return static_cast<uint64_t>(static_cast<int64_t>(code));
}

// The square a second press must hit to make a double click: 4 x 4 pixels around the first.
constexpr int32_t kDoubleClickReach = 2;

// Built on first use, so a factory can be set even while other static objects are being
// initialized.
WindowSystemFactory& Factory() {
    static WindowSystemFactory factory;
    return factory;
}

}  // namespace

// The message logic both back ends share.
class WindowCore {
public:
    WindowCore(WindowSystem* owner, std::unique_ptr<WindowDriver> driver)
        : owner_(owner), driver_(std::move(driver)), loopThread_(std::this_thread::get_id()) {}

    // Windows may outlive the system. Clearing core makes their methods do nothing and keeps
    // ~Window from reaching into a deleted object; driver_ still exists here because members go
    // after this body.
    ~WindowCore() {
        for (WindowState* state : windows_) {
            if (state->alive) driver_->DestroyNative(*state);
            state->alive = false;
            state->core = nullptr;
        }
    }

    WindowSystem* Owner() const { return owner_; }
    WindowDriver& Driver() const { return *driver_; }

    void Register(WindowState* state) {
        std::lock_guard<std::mutex> lock(mutex_);
        windows_.push_back(state);
    }

    // Takes the window out of the system for good: its capture, timers, paint and queued
    // messages go, and it no longer refers to the system.
    void Unregister(WindowState* state) {
        if (capture_ == state) capture_ = nullptr;
        state->timers.clear();
        state->paintPending = false;
        state->core = nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        windows_.erase(std::remove(windows_.begin(), windows_.end(), state), windows_.end());
        // A message left here would name a window that may be deleted before it is dispatched.
        std::erase_if(queue_, [&](const Message& m) { return m.window == state->window; });
    }

    // Compares addresses without following window, so a pointer to a deleted window just gives
    // null. A caller on another thread must hold mutex_.
    WindowState* Find(const Window* window) {
        for (WindowState* state : windows_) {
            if (state->window == window) return state;
        }
        return nullptr;
    }

    // Calls the handler directly, not through the queue. The handler may destroy the window or the
    // system before it returns, so callers must order their state changes with that in mind.
    intptr_t Send(WindowState& state, uint32_t message, uint64_t wParam, int64_t lParam) {
        return state.handler->WindowProc(*state.window, message, wParam, lParam);
    }

    bool Post(Window* window, uint32_t message, uint64_t wParam, int64_t lParam) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (window && !Find(window)) return false;
            Message m{window, message, wParam, lParam, TickCount()};
            // As on Windows, the pointer's position is a state rather than a stream: only the
            // latest move waits, so a moving mouse cannot starve the timer.
            if (message == kWmMouseMove && !queue_.empty() && queue_.back().window == window &&
                queue_.back().message == kWmMouseMove) {
                // Only the last entry is replaced, so order is kept: move, press, move stays three
                // messages, while move, move becomes one with the newer position.
                queue_.back() = m;
            } else {
                queue_.push_back(m);
            }
        }
        // The loop thread looks at the queue before it waits again anyway.
        if (std::this_thread::get_id() != loopThread_) driver_->Wake();
        return true;
    }

    void Wake() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // One kWmNull from here waits at a time; further calls return until TakeQueued has
            // taken it.
            if (wakeQueued_) return;
            wakeQueued_ = true;
            queue_.push_back(Message{nullptr, kWmNull, 0, 0, TickCount()});
        }
        driver_->Wake();
    }

    void PostQuit(int32_t code) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The quit is a flag rather than a queue entry, so messages already posted are
            // delivered first. A second call before then replaces the code.
            quitPosted_ = true;
            quitCode_ = code;
        }
        driver_->Wake();
    }

    // Keeps the low 32 bits, so it wraps after about 49.7 days; compare two ticks by unsigned
    // subtraction.
    uint32_t TickCount() const { return static_cast<uint32_t>(driver_->NowMs()); }

    bool Next(Message* msg, bool wait) {
        for (;;) {
            driver_->PullEvents();
            if (driver_->Lost() && !lostReported_) {
                lostReported_ = true;
                PostQuit(1);
            }
            // Paints and timers wait until the queue is empty, which lets several requests to
            // paint merge into one.
            if (TakeQueued(msg)) return true;
            if (TakePaint(msg)) return true;
            uint64_t nextDue = std::numeric_limits<uint64_t>::max();
            if (TakeTimer(msg, &nextDue)) return true;
            if (!wait) return false;
            // After a successful wait the loop starts over and finds out for itself what arrived.
            // A failed wait ends the message loop with code -1.
            if (!driver_->Wait(nextDue)) {
                *msg = Message{nullptr, kWmQuit, QuitParam(-1), 0, TickCount()};
                return true;
            }
        }
    }

    intptr_t Dispatch(const Message& msg) {
        if (!msg.window) return 0;
        // msg may have been copied out of the queue before its window was destroyed, so the
        // pointer is looked up before use.
        WindowState* state = Find(msg.window);
        if (!state || !state->alive) return 0;
        return Send(*state, msg.message, msg.wParam, msg.lParam);
    }

    WindowState* Capture() const { return capture_; }

    void SetCapture(WindowState& state) {
        if (capture_ == &state) return;
        WindowState* previous = capture_;
        // Switched before the old window hears of it, so its handler already finds HasCapture
        // false.
        capture_ = &state;
        driver_->GrabPointer(state);
        if (previous) Send(*previous, kWmCaptureChanged, 0, 0);
    }

    // Ends the capture of state; the window system may already have ended the grab.
    void EndCapture(WindowState& state, bool ungrab) {
        if (capture_ != &state) return;
        // Cleared before the message, so a handler that releases the capture again returns at once
        // instead of recursing.
        capture_ = nullptr;
        if (ungrab) driver_->UngrabPointer(state);
        Send(state, kWmCaptureChanged, 0, 0);
    }

    // Sends kWmSize when the size differs from the one last reported.
    void ReportSize(WindowState& state) {
        if (state.iconic || !state.alive) return;
        Size size{state.rect.Width(), state.rect.Height()};
        if (size == state.reportedSize) return;
        // Each style asks for a repaint when its own dimension changes: with only kCsHRedraw set,
        // a new height alone requests none.
        if ((size.width != state.reportedSize.width && (state.classStyle & kCsHRedraw)) ||
            (size.height != state.reportedSize.height && (state.classStyle & kCsVRedraw))) {
            state.paintPending = true;
        }
        // Stored before the call, so a handler that sets the same size again causes no second
        // message.
        state.reportedSize = size;
        Send(state, kWmSize, kSizeRestored, MakeSizeParam(size.width, size.height));
    }

    void SetIconic(WindowState& state, bool iconic) {
        if (state.iconic == iconic || !state.alive) return;
        state.iconic = iconic;
        if (iconic) {
            EndCapture(state, true);
            Send(state, kWmSize, kSizeMinimized, MakeSizeParam(0, 0));
        } else {
            // Forgetting the reported size makes the next call send kWmSize even if the window
            // returns at its old size.
            state.reportedSize = {};
            ReportSize(state);
        }
    }

private:
    bool TakeQueued(Message* msg) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!queue_.empty()) {
            *msg = queue_.front();
            queue_.pop_front();
            if (!msg->window && msg->message == kWmNull) wakeQueued_ = false;
            return true;
        }
        if (quitPosted_) {
            // Cleared on delivery, so the quit ends one loop and a later one can run.
            quitPosted_ = false;
            *msg = Message{nullptr, kWmQuit, QuitParam(quitCode_), 0, TickCount()};
            return true;
        }
        return false;
    }

    bool TakePaint(Message* msg) {
        for (WindowState* state : windows_) {
            if (state->alive && state->paintPending) {
                // Cleared before the handler runs, so an Invalidate made while painting asks for
                // another paint.
                state->paintPending = false;
                *msg = Message{state->window, kWmPaint, 0, 0, TickCount()};
                return true;
            }
        }
        return false;
    }

    // Marks the ticks that are due (one per timer however many periods passed) and takes the
    // oldest waiting one. *nextDue: the next time a timer becomes due.
    bool TakeTimer(Message* msg, uint64_t* nextDue) {
        uint64_t now = driver_->NowMs();
        WindowState* chosenWindow = nullptr;
        WindowTimer* chosen = nullptr;
        for (WindowState* state : windows_) {
            for (WindowTimer& timer : state->timers) {
                if (now >= timer.nextDueMs) {
                    if (!timer.pending) {
                        timer.pending = true;
                        // Keeps the first missed time while the tick waits. A slow timer that has
                        // waited longest thus comes before a fast one that fell due again.
                        timer.pendingMs = timer.nextDueMs;
                    }
                    // Skips every missed period but stays on the original beat: due at 1000 with
                    // period 100 and now 1350, this gives 350 / 100 + 1 = 4 periods and the next
                    // due time 1400.
                    uint64_t periods = (now - timer.nextDueMs) / timer.periodMs + 1;
                    timer.nextDueMs += periods * timer.periodMs;
                }
                if (timer.pending && (!chosen || timer.pendingMs < chosen->pendingMs)) {
                    chosen = &timer;
                    chosenWindow = state;
                }
                *nextDue = std::min(*nextDue, timer.nextDueMs);
            }
        }
        if (!chosen) return false;
        chosen->pending = false;
        *msg = Message{chosenWindow->window, kWmTimer, chosen->id, 0, TickCount()};
        return true;
    }

    WindowSystem* owner_;
    std::unique_ptr<WindowDriver> driver_;
    std::thread::id loopThread_;
    // Changed on the loop thread under the mutex; PostMessage looks windows up under it.
    std::vector<WindowState*> windows_;
    WindowState* capture_ = nullptr;
    bool lostReported_ = false;

    std::mutex mutex_;
    std::deque<Message> queue_;
    bool wakeQueued_ = false;
    bool quitPosted_ = false;
    int32_t quitCode_ = 0;
};

// ---- Input from the back ends ----

void InputMouseMove(WindowState& state, Point point) {
    if (!state.core || !state.alive) return;
    state.core->Post(state.window, kWmMouseMove, state.button1Down ? kMkLButton : 0,
                     MakePointParam(point.x, point.y));
}

void InputButton(WindowState& state, bool down, Point point, uint32_t timeMs) {
    if (!state.core || !state.alive) return;
    uint32_t message = down ? kWmLButtonDown : kWmLButtonUp;
    if (down) {
        state.button1Down = true;
        // Needs a remembered press, close in time and place. After a first press at (10, 10), one
        // in time at (12, 9) is a double click, and one at (13, 10) is a new first press. The
        // unsigned time difference holds across the wrap of the clock.
        if ((state.classStyle & kCsDblClks) && state.hasLastClick &&
            timeMs - state.lastClickTime < kDoubleClickMs &&
            std::abs(point.x - state.lastClick.x) <= kDoubleClickReach &&
            std::abs(point.y - state.lastClick.y) <= kDoubleClickReach) {
            message = kWmLButtonDblClk;
            // Forgotten, so a third quick press is a plain kWmLButtonDown, not a second double
            // click.
            state.hasLastClick = false;
        } else {
            state.hasLastClick = true;
            state.lastClickTime = timeMs;
            state.lastClick = point;
        }
    } else {
        state.button1Down = false;
    }
    // The button's own state is part of the message, as on Windows: set on a press, clear on
    // the release.
    state.core->Post(state.window, message, down ? kMkLButton : 0,
                     MakePointParam(point.x, point.y));
}

void InputPointerEntered(WindowState& state) {
    state.pointerInside = true;
}

void InputPointerLeft(WindowState& state) {
    state.pointerInside = false;
    if (!state.core || !state.alive || !state.trackingLeave) return;
    // One request gives one message; the handler must call TrackMouseLeave again for the next.
    state.trackingLeave = false;
    state.core->Post(state.window, kWmMouseLeave, 0, 0);
}

void InputKey(WindowState& state, uint32_t key) {
    if (!state.core || !state.alive) return;
    state.core->Post(state.window, kWmKeyDown, key, 1);
}

// Only a request: the handler may ignore it, and DefWindowProc answers it by destroying the
// window.
void InputCloseRequest(WindowState& state) {
    if (!state.core || !state.alive) return;
    state.core->Post(state.window, kWmClose, 0, 0);
}

void InputDestroyed(WindowState& state) {
    // Goes through Destroy although the native window is gone, so the handler still gets
    // kWmDestroy and the window is unregistered.
    if (state.core && state.alive && state.window) state.window->Destroy();
}

void InputExposed(WindowState& state) {
    if (state.alive) state.paintPending = true;
}

void InputConfigured(WindowState& state, const Rect& rect) {
    if (!state.core || !state.alive) return;
    state.rect = rect;
    // Unlike the posted input, this calls the handler before it returns.
    state.core->ReportSize(state);
}

void InputIconic(WindowState& state, bool iconic) {
    if (state.core) state.core->SetIconic(state, iconic);
}

void InputCaptureLost(WindowState& state) {
    if (state.core) state.core->EndCapture(state, false);
}

intptr_t DefWindowProc(Window& window, uint32_t message, uint64_t, int64_t) {
    if (message == kWmClose) window.Destroy();
    return 0;
}

// ---- Window ----

Window::Window(std::unique_ptr<WindowState> state) : state_(std::move(state)) {}

Window::~Window() {
    WindowState& s = *state_;
    if (!s.core) return;
    if (s.alive) {
        // Only the grab is released. EndCapture would call the handler, and deleting a Window
        // sends it no messages, not even kWmDestroy.
        if (s.core->Capture() == &s) s.core->Driver().UngrabPointer(s);
        s.core->Driver().DestroyNative(s);
        s.alive = false;
    }
    s.core->Unregister(&s);
}

bool Window::IsAlive() const {
    return state_->core && state_->alive;
}

uint64_t Window::NativeId() const {
    return IsAlive() ? state_->core->Driver().NativeId(*state_) : 0;
}

bool Window::SetTitle(std::string_view utf8) {
    if (!IsAlive()) return false;
    state_->title.assign(utf8);
    state_->core->Driver().SetTitle(*state_);
    return true;
}

std::string Window::Title() const {
    return IsAlive() ? state_->title : std::string();
}

bool Window::SetWindowPos(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t flags) {
    if (!IsAlive()) return false;
    WindowState& s = *state_;
    Rect rect = s.rect;
    if (!(flags & kSwpNoMove)) {
        rect.left = ClampPosition(x);
        rect.top = ClampPosition(y);
    }
    int32_t w = (flags & kSwpNoSize) ? s.rect.Width() : ClampExtent(width);
    int32_t h = (flags & kSwpNoSize) ? s.rect.Height() : ClampExtent(height);
    rect.right = rect.left + w;
    rect.bottom = rect.top + h;
    if (rect != s.rect) {
        s.rect = rect;
        s.core->Driver().MoveResize(s);
    }
    if (flags & kSwpShowWindow) Show();
    // Compares with the size last reported, so a pure move sends nothing. The handler runs before
    // SetWindowPos returns.
    s.core->ReportSize(s);
    return true;
}

Rect Window::GetWindowRect() const {
    return IsAlive() ? state_->rect : Rect{};
}

void Window::Show() {
    if (!IsAlive() || state_->visible) return;
    state_->visible = true;
    state_->core->Driver().Show(*state_);
}

bool Window::IsVisible() const {
    return IsAlive() && state_->visible;
}

void Window::Minimize() {
    if (!IsAlive() || state_->iconic) return;
    // iconic is not set here; it changes when the back end reports it through InputIconic.
    state_->core->Driver().Minimize(*state_);
}

bool Window::IsIconic() const {
    return IsAlive() && state_->iconic;
}

void Window::SetCapture() {
    if (IsAlive()) state_->core->SetCapture(*state_);
}

void Window::ReleaseCapture() {
    if (IsAlive()) state_->core->EndCapture(*state_, true);
}

bool Window::HasCapture() const {
    return IsAlive() && state_->core->Capture() == state_.get();
}

bool Window::TrackMouseLeave() {
    if (!IsAlive()) return false;
    if (state_->pointerInside) {
        state_->trackingLeave = true;
    } else {
        state_->trackingLeave = false;
        // With the pointer already outside no leave event would come, so the message is posted at
        // once.
        state_->core->Post(this, kWmMouseLeave, 0, 0);
    }
    return true;
}

bool Window::SetTimer(uint32_t id, uint32_t periodMs) {
    if (!IsAlive()) return false;
    WindowTimer timer{id, ClampPeriod(periodMs), 0, false, 0};
    // The first tick is a full period away. Setting an id again replaces its timer, including a
    // tick already waiting.
    timer.nextDueMs = state_->core->Driver().NowMs() + timer.periodMs;
    auto& timers = state_->timers;
    auto it = std::find_if(timers.begin(), timers.end(),
                           [&](const WindowTimer& t) { return t.id == id; });
    if (it != timers.end()) {
        *it = timer;
    } else {
        timers.push_back(timer);
    }
    return true;
}

bool Window::KillTimer(uint32_t id) {
    if (!IsAlive()) return false;
    // Ticks wait in the timer itself and not in the queue, so removing it leaves no late kWmTimer
    // to be taken.
    return std::erase_if(state_->timers, [&](const WindowTimer& t) { return t.id == id; }) > 0;
}

bool Window::UpdateLayered(const void* pixels, int32_t width, int32_t height, size_t strideBytes) {
    // Four bytes a pixel: a width of 100 needs a stride of at least 400. The width is converted
    // before multiplying, so the product is not computed in int32_t.
    if (!IsAlive() || !pixels || width < 1 || height < 1 ||
        strideBytes < static_cast<size_t>(width) * 4) {
        return false;
    }
    return state_->core->Driver().Present(*state_, static_cast<const uint8_t*>(pixels), width,
                                          height, strideBytes);
}

void Window::Invalidate() {
    if (IsAlive()) state_->paintPending = true;
}

void Window::Destroy() {
    if (!IsAlive() || state_->destroying) return;
    WindowState& s = *state_;
    // Blocks a second Destroy from inside the two messages below.
    s.destroying = true;
    s.core->EndCapture(s, true);
    // Sent while the window is still alive, so the handler can use it a last time. Afterwards the
    // native window goes, and Unregister clears core, which makes IsAlive false for good.
    s.core->Send(s, kWmDestroy, 0, 0);
    if (!s.core) return;  // the system went away inside the message
    s.core->Driver().DestroyNative(s);
    s.alive = false;
    s.core->Unregister(&s);
}

WindowSystem* Window::System() const {
    return state_->core ? state_->core->Owner() : nullptr;
}

// ---- WindowSystem ----

WindowSystem::WindowSystem(std::unique_ptr<WindowDriver> driver)
    : core_(std::make_unique<WindowCore>(this, std::move(driver))) {}

WindowSystem::~WindowSystem() = default;

WindowDriver& WindowSystem::Driver() const {
    return core_->Driver();
}

const char* WindowSystem::BackendName() const {
    return core_->Driver().Name();
}

Size WindowSystem::ScreenSize() const {
    return core_->Driver().ScreenSize();
}

Point WindowSystem::GetCursorPos() const {
    return core_->Driver().CursorPos();
}

uint32_t WindowSystem::TickCount() const {
    return core_->TickCount();
}

std::unique_ptr<Window> WindowSystem::CreateWindow(const WindowCreateInfo& info,
                                                   std::string* error) {
    if (!info.handler) {
        SetError(error, "no window procedure");
        return nullptr;
    }
    auto state = std::make_unique<WindowState>();
    state->core = core_.get();
    state->handler = info.handler;
    state->classStyle = info.classStyle;
    state->className = info.className;
    state->title = info.title;
    state->rect.left = ClampPosition(info.x);
    state->rect.top = ClampPosition(info.y);
    state->rect.right = state->rect.left + ClampExtent(info.width);
    state->rect.bottom = state->rect.top + ClampExtent(info.height);
    // Preset so that size changes during kWmCreate are judged against the requested size; the
    // first kWmSize is sent explicitly below.
    state->reportedSize = {state->rect.Width(), state->rect.Height()};
    if (!core_->Driver().CreateNative(*state, info, error)) return nullptr;

    WindowState& s = *state;
    std::unique_ptr<Window> window(new Window(std::move(state)));
    s.window = window.get();
    s.alive = true;
    core_->Register(&s);
    if (core_->Send(s, kWmCreate, 0, 0) == -1) {
        window->Destroy();
        SetError(error, "the window procedure refused the window");
        return nullptr;
    }
    if (!s.alive) {
        SetError(error, "the window was destroyed while it was created");
        return nullptr;
    }
    core_->Send(s, kWmSize, kSizeRestored, MakeSizeParam(s.rect.Width(), s.rect.Height()));
    return window;
}

bool WindowSystem::GetMessage(Message* msg) {
    core_->Next(msg, true);
    return msg->message != kWmQuit;
}

bool WindowSystem::PeekMessage(Message* msg) {
    // Removes the message it returns, and hands out kWmQuit as an ordinary one, so the caller must
    // test for it.
    return core_->Next(msg, false);
}

intptr_t WindowSystem::DispatchMessage(const Message& msg) {
    return core_->Dispatch(msg);
}

int32_t WindowSystem::RunMessageLoop() {
    Message msg;
    while (GetMessage(&msg)) DispatchMessage(msg);
    return static_cast<int32_t>(msg.wParam);
}

void WindowSystem::PostQuitMessage(int32_t code) {
    core_->PostQuit(code);
}

bool WindowSystem::PostMessage(Window* window, uint32_t message, uint64_t wParam, int64_t lParam) {
    return core_->Post(window, message, wParam, lParam);
}

void WindowSystem::Wake() {
    core_->Wake();
}

void WindowSystem::Sync() {
    core_->Driver().Sync();
}

// ---- Opening ----

std::unique_ptr<WindowSystem> OpenWindowSystem(WindowBackendKind kind, std::string* error) {
    if (kind == WindowBackendKind::kHeadless) return HeadlessWindowSystem::Open({}, error);
    std::unique_ptr<WindowDriver> driver = OpenX11Driver(error);
    if (!driver) return nullptr;
    return std::unique_ptr<WindowSystem>(new WindowSystem(std::move(driver)));
}

std::unique_ptr<WindowSystem> OpenWindowSystem(std::string* error) {
    // A factory wins over the environment, which lets a program or test supply its own system.
    if (Factory()) return Factory()(error);
    const char* setting = std::getenv("VASTMOOR_WINDOW_BACKEND");
    std::string_view name = setting ? setting : "";
    // Unset and empty both mean X11. If that fails to open, the error is returned; there is no
    // fall back to headless.
    if (name.empty() || name == "x11") return OpenWindowSystem(WindowBackendKind::kX11, error);
    if (name == "headless") return OpenWindowSystem(WindowBackendKind::kHeadless, error);
    SetError(error, "VASTMOOR_WINDOW_BACKEND names no window back end: \"" + std::string(name) +
                        "\" (use \"x11\" or \"headless\")");
    return nullptr;
}

void SetWindowSystemFactory(WindowSystemFactory factory) {
    Factory() = std::move(factory);
}

}  // namespace platform
