#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Top-level windows and the message loop, in the Windows vocabulary: a window procedure
// receives numbered messages with two parameters, the loop takes them from one queue, and
// timers, painting and quitting follow the Windows rules.
//
// Two back ends share this interface: X11 (the real window, per-pixel alpha when the server
// offers a 32-bit visual) and headless (an in-memory window with scripted input and a virtual
// clock, see WindowHeadless.h). The environment variable VASTMOOR_WINDOW_BACKEND picks one.
//
// Threads: a WindowSystem and its windows belong to the thread that opened it (the loop
// thread). Only PostMessage and Wake may be called from other threads.
namespace platform {

// Message numbers, the Windows ones.
inline constexpr uint32_t kWmNull = 0x0000;  // nothing; what Wake puts in the queue
inline constexpr uint32_t kWmCreate = 0x0001;
inline constexpr uint32_t kWmDestroy = 0x0002;
inline constexpr uint32_t kWmSize = 0x0005;  // wParam kSizeRestored/kSizeMinimized, lParam size
inline constexpr uint32_t kWmPaint = 0x000F;
inline constexpr uint32_t kWmClose = 0x0010;
inline constexpr uint32_t kWmQuit = 0x0012;       // wParam the exit code; never dispatched
inline constexpr uint32_t kWmKeyDown = 0x0100;    // wParam the key code, lParam 1
inline constexpr uint32_t kWmTimer = 0x0113;      // wParam the timer id
inline constexpr uint32_t kWmMouseMove = 0x0200;  // mouse: wParam kMkLButton, lParam the point
inline constexpr uint32_t kWmLButtonDown = 0x0201;
inline constexpr uint32_t kWmLButtonUp = 0x0202;
inline constexpr uint32_t kWmLButtonDblClk = 0x0203;
inline constexpr uint32_t kWmCaptureChanged = 0x0215;  // lParam 0
inline constexpr uint32_t kWmMouseLeave = 0x02A3;

// kWmSize's wParam.
inline constexpr uint64_t kSizeRestored = 0;
inline constexpr uint64_t kSizeMinimized = 1;

// Mouse messages' wParam: the left button is down.
inline constexpr uint64_t kMkLButton = 0x0001;

// Key codes of kWmKeyDown (the Windows virtual-key codes). Letters are 'A'-'Z' and digits
// '0'-'9' (their ASCII codes); keys with no code here are not reported.
inline constexpr uint32_t kKeyBack = 0x08;
inline constexpr uint32_t kKeyTab = 0x09;
inline constexpr uint32_t kKeyReturn = 0x0D;  // both Return and keypad Enter
inline constexpr uint32_t kKeyEscape = 0x1B;
inline constexpr uint32_t kKeySpace = 0x20;
inline constexpr uint32_t kKeyLeft = 0x25;
inline constexpr uint32_t kKeyUp = 0x26;
inline constexpr uint32_t kKeyRight = 0x27;
inline constexpr uint32_t kKeyDown = 0x28;
inline constexpr uint32_t kKeyDelete = 0x2E;
inline constexpr uint32_t kKeyF1 = 0x70;  // F1-F12 are kKeyF1 + 0 to 11

// Class styles (WindowCreateInfo::classStyle).
inline constexpr uint32_t kCsVRedraw = 0x0001;  // a height change schedules a kWmPaint
inline constexpr uint32_t kCsHRedraw = 0x0002;  // a width change schedules a kWmPaint
// A second left press within kDoubleClickMs of the first and within the 4 x 4 pixel square
// centred on it (at most 2 pixels off on each axis) arrives as kWmLButtonDblClk instead of
// kWmLButtonDown; the press after that starts a new pair.
inline constexpr uint32_t kCsDblClks = 0x0008;
inline constexpr uint32_t kDoubleClickMs = 500;

// SetWindowPos flags.
inline constexpr uint32_t kSwpNoSize = 0x0001;
inline constexpr uint32_t kSwpNoMove = 0x0002;
inline constexpr uint32_t kSwpNoZOrder = 0x0004;  // accepted; SetWindowPos never restacks
inline constexpr uint32_t kSwpShowWindow = 0x0040;

// Timer periods: shorter ones are raised to the minimum, longer ones cut to the maximum.
inline constexpr uint32_t kTimerMinimumMs = 10;
inline constexpr uint32_t kTimerMaximumMs = 0x7FFFFFFF;

// Window sizes are kept within 1..kMaxWindowExtent and positions within +-kMaxWindowExtent,
// the range the X protocol can carry.
inline constexpr int32_t kMaxWindowExtent = 32767;

// lParam of mouse messages: x in the low 16 bits, y in the next 16, both signed and relative
// to the window's top-left corner (negative while the captured pointer is left of or above
// the window). Values outside 16 bits wrap, as they do on Windows.
constexpr int64_t MakePointParam(int32_t x, int32_t y) {
    return static_cast<int64_t>(static_cast<uint32_t>(static_cast<uint16_t>(x)) |
                                static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16);
}
constexpr int32_t PointParamX(int64_t lParam) {
    return static_cast<int16_t>(static_cast<uint16_t>(lParam));
}
constexpr int32_t PointParamY(int64_t lParam) {
    return static_cast<int16_t>(static_cast<uint16_t>(lParam >> 16));
}
// lParam of kWmSize: the width in the low 16 bits, the height in the next 16 (0 x 0 when
// minimised).
constexpr int64_t MakeSizeParam(int32_t width, int32_t height) {
    return static_cast<int64_t>(static_cast<uint32_t>(static_cast<uint16_t>(width)) |
                                static_cast<uint32_t>(static_cast<uint16_t>(height)) << 16);
}
constexpr int32_t SizeParamWidth(int64_t lParam) {
    return static_cast<uint16_t>(lParam);
}
constexpr int32_t SizeParamHeight(int64_t lParam) {
    return static_cast<uint16_t>(lParam >> 16);
}

struct Point {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const Size&) const = default;
};

// Screen coordinates; right and bottom are exclusive.
struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

enum class WindowBackendKind { kX11, kHeadless };

class Window;
class WindowSystem;
class WindowCore;
class WindowDriver;
struct WindowState;

struct Message {
    Window* window = nullptr;  // null for kWmNull, kWmQuit and thread messages
    uint32_t message = kWmNull;
    uint64_t wParam = 0;
    int64_t lParam = 0;
    uint32_t time = 0;  // the system's TickCount when it was queued
};

// The window procedure.
class WindowHandler {
public:
    virtual ~WindowHandler() = default;
    virtual intptr_t WindowProc(Window& window, uint32_t message, uint64_t wParam,
                                int64_t lParam) = 0;
};

// What a window does with a message its procedure does not handle: kWmClose destroys the
// window (kWmDestroy follows); every other message is ignored and gives 0. Quitting on
// kWmDestroy is the procedure's own job, as on Windows.
intptr_t DefWindowProc(Window& window, uint32_t message, uint64_t wParam, int64_t lParam);

// An icon image: pixels 0xAARRGGBB, rows top-down, width * height of them.
struct IconImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;
    bool premultiplied = false;  // colour already multiplied by alpha
};

struct WindowCreateInfo {
    WindowHandler* handler = nullptr;  // required; must outlive the window
    std::string className;             // the X window class (WM_CLASS)
    uint32_t classStyle = 0;           // kCs* flags
    std::string title;                 // UTF-8; may be empty
    // The outer rectangle, which is also the client area: the window has no frame. Clamped
    // like SetWindowPos.
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 1;
    int32_t height = 1;
    std::vector<IconImage> icons;  // any sizes up to 1024 x 1024; malformed ones are skipped
};

// A borderless top-level window. Messages reach its handler in one of two ways:
//  - posted, through the queue and DispatchMessage: input, kWmPaint, kWmTimer, kWmClose,
//    kWmMouseLeave and PostMessage's;
//  - sent, straight to the handler from inside the call that causes them: kWmCreate,
//    kWmDestroy, kWmSize, kWmCaptureChanged. Those the window system causes (it resized or
//    minimised the window, or took the pointer) are sent from inside GetMessage or
//    PeekMessage.
// So a handler may be re-entered from inside its own calls. A handler ends its window with
// Destroy and never deletes the Window object from inside a message.
//
// Once destroyed (Destroy, or its WindowSystem gone) every call does nothing and returns
// false, an empty rectangle or an empty title. Destroying the object destroys the window
// without kWmDestroy.
class Window {
public:
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    bool IsAlive() const;
    // The X window id; 0 in the headless back end and once destroyed.
    uint64_t NativeId() const;

    // Sets the title (UTF-8, kept as given). False once destroyed.
    bool SetTitle(std::string_view utf8);
    std::string Title() const;

    // Moves and sizes the window: kSwpNoMove keeps the position, kSwpNoSize the size;
    // sizes below 1 become 1. kSwpShowWindow then shows it. When the size changed, kWmSize
    // (kSizeRestored) is sent before this returns, unless the window is minimised; a handler
    // that sets the same size again gets no second kWmSize. GetWindowRect reports the new
    // rectangle at once, even before the window system has carried it out.
    bool SetWindowPos(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t flags);
    Rect GetWindowRect() const;

    // Makes a hidden window visible (a minimised one stays minimised).
    void Show();
    bool IsVisible() const;
    // Asks the window system to minimise the window. kWmSize (kSizeMinimized) follows once
    // it has (in the headless back end before this returns); a system without a window
    // manager never does, and IsIconic then stays false.
    void Minimize();
    bool IsIconic() const;

    // Mouse messages go to this window, wherever the pointer is, until ReleaseCapture. A
    // window that loses the capture (to ReleaseCapture, another window's SetCapture, being
    // minimised or destroyed, or the window system) gets kWmCaptureChanged; setting it again
    // on the window that holds it sends nothing.
    void SetCapture();
    void ReleaseCapture();
    bool HasCapture() const;

    // Requests one kWmMouseLeave for when the pointer next leaves the window; posted at once
    // when the pointer is not over it. True when the request was taken.
    bool TrackMouseLeave();

    // Starts timer id, or restarts it with the new period. Ticks follow every period ms
    // (clamped to kTimerMinimumMs..kTimerMaximumMs) on a fixed schedule, but a kWmTimer is
    // only taken when nothing else is queued or to be painted, and ticks missed meanwhile
    // make one kWmTimer, never a pile. KillTimer removes the timer and its waiting tick.
    bool SetTimer(uint32_t id, uint32_t periodMs);
    bool KillTimer(uint32_t id);

    // Shows pixels: premultiplied BGRA (the uint32_t 0xAARRGGBB in memory order), rows
    // top-down, strideBytes apart, drawn at the window's top-left. The window keeps its size:
    // what lies outside it is clipped, and parts of the window the frame does not cover keep
    // what they showed. Alpha is kept where the window system has a 32-bit visual and dropped
    // otherwise. False for a bad frame (no pixels, a size below 1, a stride below width * 4)
    // and once destroyed.
    bool UpdateLayered(const void* pixels, int32_t width, int32_t height, size_t strideBytes);

    // Schedules one kWmPaint: several calls before it is taken give one.
    void Invalidate();

    // Releases the capture, sends kWmDestroy, then removes the window, its timers and its
    // queued messages. Nothing when already destroyed (also from inside kWmDestroy).
    void Destroy();

    WindowSystem* System() const;

private:
    friend class WindowSystem;
    friend class WindowCore;
    explicit Window(std::unique_ptr<WindowState> state);
    std::unique_ptr<WindowState> state_;
};

// The connection to the window system and the loop thread's message queue.
//
// Messages are taken in the Windows order: queued ones first (posted messages and input, in
// the order they came; a mouse move replaces a mouse move queued right before it), then
// kWmQuit once PostQuitMessage was called, then kWmPaint for windows that need it, then one
// kWmTimer for a due timer.
class WindowSystem {
public:
    virtual ~WindowSystem();
    WindowSystem(const WindowSystem&) = delete;
    WindowSystem& operator=(const WindowSystem&) = delete;

    // "x11" or "headless".
    const char* BackendName() const;

    Size ScreenSize() const;
    // The pointer, in screen coordinates.
    Point GetCursorPos() const;
    // Milliseconds of the window system's monotonic clock; wraps after 49.7 days.
    // Virtual in the headless back end.
    uint32_t TickCount() const;

    // Creates a hidden window. kWmCreate is sent to the handler before this returns (a
    // result of -1 refuses the window: kWmDestroy follows and creation fails), then kWmSize
    // (kSizeRestored) with the size. Null, with a reason in *error when given, on failure.
    std::unique_ptr<Window> CreateWindow(const WindowCreateInfo& info, std::string* error);

    // Waits for the next message and takes it. False when it is kWmQuit (*msg then holds
    // it, the exit code in wParam); the X11 back end waits without using the processor,
    // waking for the window system, a timer, a posted message or Wake. A lost connection
    // to the X server ends the loop (kWmQuit with code 1 is queued); from then on calls
    // reach no window system, and UpdateLayered fails. Headless: see WindowHeadless.h for
    // when it stops.
    bool GetMessage(Message* msg);
    // Takes the next message without waiting; false when there is none. kWmQuit is returned
    // like any other message here.
    bool PeekMessage(Message* msg);
    // Hands msg to its window's procedure and returns the result; 0 for thread messages
    // (no window) and for windows destroyed since.
    intptr_t DispatchMessage(const Message& msg);
    // GetMessage and DispatchMessage until kWmQuit; returns its exit code.
    int32_t RunMessageLoop();

    // Makes the loop take kWmQuit with the code once nothing else is queued. A later call
    // replaces the code.
    void PostQuitMessage(int32_t code);
    // Queues a message for window (null: a thread message, returned but not dispatched).
    // False when the window is destroyed. Safe from any thread.
    bool PostMessage(Window* window, uint32_t message, uint64_t wParam, int64_t lParam);
    // Makes a waiting GetMessage look again, by queueing one kWmNull thread message (several
    // wakes before it is taken queue one). Safe from any thread.
    void Wake();

    // Waits until the window system has carried out every request made so far (one round
    // trip in X11; nothing in headless). For tests that look at the window from outside.
    void Sync();

protected:
    explicit WindowSystem(std::unique_ptr<WindowDriver> driver);
    WindowDriver& Driver() const;
    static WindowState& StateOf(const Window& window) { return *window.state_; }

private:
    friend std::unique_ptr<WindowSystem> OpenWindowSystem(WindowBackendKind kind,
                                                          std::string* error);

    std::unique_ptr<WindowCore> core_;
};

// Opens a window system of the kind. X11 connects to $DISPLAY; headless opens one with the
// default HeadlessOptions. Null, with a reason in *error when given, when it cannot (no
// display, for one).
std::unique_ptr<WindowSystem> OpenWindowSystem(WindowBackendKind kind, std::string* error);

// Opens the program's window system: through the factory given to SetWindowSystemFactory
// when there is one, else the kind named by VASTMOOR_WINDOW_BACKEND ("x11" when unset or
// empty, or "headless"; any other value fails with a reason).
std::unique_ptr<WindowSystem> OpenWindowSystem(std::string* error);

// Replaces what OpenWindowSystem(error) opens, for tests; an empty factory restores the
// setting. Not thread-safe: set it before the program opens its window system.
using WindowSystemFactory = std::function<std::unique_ptr<WindowSystem>(std::string* error)>;
void SetWindowSystemFactory(WindowSystemFactory factory);

}  // namespace platform
