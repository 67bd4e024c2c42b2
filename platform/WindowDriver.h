#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Window.h"

// Private to the window layer: what a back end (X11, headless) supplies under the shared
// message logic of Window.cpp, and the calls through which it reports what happened.
namespace platform {

// A back end's own data for one window.
struct NativeWindow {
    virtual ~NativeWindow() = default;
};

struct WindowTimer {
    uint32_t id = 0;
    uint32_t periodMs = 0;
    uint64_t nextDueMs = 0;
    bool pending = false;    // a tick is waiting to be taken
    uint64_t pendingMs = 0;  // when it became due, so the oldest waiting tick goes first
};

// One window, as the message logic and the back end see it. Only the loop thread touches it.
struct WindowState {
    WindowCore* core = nullptr;  // null once the window system is gone
    Window* window = nullptr;
    WindowHandler* handler = nullptr;
    uint32_t classStyle = 0;
    std::string className;
    std::string title;
    Rect rect;
    bool alive = false;
    bool destroying = false;
    bool visible = false;
    bool iconic = false;
    bool pointerInside = false;
    bool trackingLeave = false;
    bool button1Down = false;
    bool paintPending = false;
    Size reportedSize;  // the size the last kWmSize (or creation) gave
    std::vector<WindowTimer> timers;
    bool hasLastClick = false;
    uint32_t lastClickTime = 0;
    Point lastClick;
    std::unique_ptr<NativeWindow> native;
};

class WindowDriver {
public:
    virtual ~WindowDriver() = default;

    virtual const char* Name() const = 0;
    virtual Size ScreenSize() const = 0;
    virtual Point CursorPos() const = 0;
    // Milliseconds of a monotonic clock; TickCount is its low 32 bits.
    virtual uint64_t NowMs() const = 0;

    // Makes the hidden native window for state (at state.rect, with state.title and the
    // info's class and icons) and sets state.native. False with a reason.
    virtual bool CreateNative(WindowState& state, const WindowCreateInfo& info,
                              std::string* error) = 0;
    virtual void DestroyNative(WindowState& state) = 0;
    virtual void SetTitle(WindowState& state) = 0;    // to state.title
    virtual void MoveResize(WindowState& state) = 0;  // to state.rect
    virtual void Show(WindowState& state) = 0;
    // Asks for the window to be minimised; the back end calls InputIconic once it is.
    virtual void Minimize(WindowState& state) = 0;
    virtual void GrabPointer(WindowState& state) = 0;
    virtual void UngrabPointer(WindowState& state) = 0;
    // The frame has been checked: pixels set, sizes >= 1, stride >= width * 4.
    virtual bool Present(WindowState& state, const uint8_t* pixels, int32_t width, int32_t height,
                         size_t strideBytes) = 0;
    virtual uint64_t NativeId(const WindowState& state) const = 0;

    // Turns what the window system has ready into the Input calls below; never waits.
    virtual void PullEvents() = 0;
    // Waits until the window system may have events, NowMs reaches deadlineMs (UINT64_MAX:
    // no deadline) or Wake is called. False when nothing can ever come (a headless system
    // whose script has run out): the loop then ends.
    virtual bool Wait(uint64_t deadlineMs) = 0;
    // Any thread.
    virtual void Wake() = 0;
    virtual void Sync() = 0;
    // The connection to the window system is gone for good.
    virtual bool Lost() const { return false; }
};

// The back end's reports, on the loop thread. Points are client coordinates.
void InputMouseMove(WindowState& state, Point point);
void InputButton(WindowState& state, bool down, Point point, uint32_t timeMs);
void InputPointerEntered(WindowState& state);
void InputPointerLeft(WindowState& state);  // posts the tracked kWmMouseLeave
void InputKey(WindowState& state, uint32_t key);
void InputCloseRequest(WindowState& state);
// The window system destroyed the window (another client did): it goes as Destroy makes it
// go, kWmDestroy included, so the program ends as it would on a close.
void InputDestroyed(WindowState& state);
void InputExposed(WindowState& state);
// The window system moved or sized the window; a new size sends kWmSize.
void InputConfigured(WindowState& state, const Rect& rect);
void InputIconic(WindowState& state, bool iconic);
void InputCaptureLost(WindowState& state);

std::unique_ptr<WindowDriver> OpenX11Driver(std::string* error);

}  // namespace platform
