#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Window.h"

// The headless window system: windows that exist only in memory, for tests. Input is
// injected through the calls below (it becomes the same messages the X11 back end makes),
// time is a virtual clock that moves only when told to, and every frame a window presents is
// kept for inspection. Everything is exact and deterministic.
//
// How tests drive it: either from outside the loop (inject, then PumpUntilIdle, or RunFor
// to let virtual time pass with the loop running), or from inside RunMessageLoop/GetMessage
// through an idle handler, which the loop calls whenever nothing is queued, to paint or due.
// The loop never waits: without an idle handler, or when it returns false, GetMessage
// returns kWmQuit with the code kStalledExitCode and Stalled() becomes true.
namespace platform {

class HeadlessDriver;

struct HeadlessOptions {
    Size screen{1280, 1024};
    bool failOpen = false;    // Open fails, as with no display
    bool failCreate = false;  // CreateWindow fails, as when the window system refuses
    uint64_t startMs = 0;     // the virtual clock's first reading
};

class HeadlessWindowSystem final : public WindowSystem {
public:
    static constexpr int32_t kStalledExitCode = -1;

    // Null, with a reason in *error when given, when options.failOpen is set.
    static std::unique_ptr<HeadlessWindowSystem> Open(const HeadlessOptions& options = {},
                                                      std::string* error = nullptr);
    ~HeadlessWindowSystem() override;

    void SetScreenSize(Size size);
    void SetCreateFails(bool fails);

    // The virtual clock (TickCount is its low 32 bits). Advance moves it on; timers that
    // became due meanwhile have one tick waiting each, however many periods passed.
    uint64_t NowMs() const;
    void Advance(uint64_t ms);

    struct PumpResult {
        size_t dispatched = 0;
        std::optional<int32_t> quitCode;  // set when kWmQuit was taken (and the pump stopped)
    };
    // Dispatches messages until nothing is queued, to paint or due, or kWmQuit is taken.
    // The clock does not move.
    PumpResult PumpUntilIdle();
    // Lets ms of virtual time pass with the loop keeping up: the clock moves 1 ms at a
    // time, with PumpUntilIdle after each step. Stops early at kWmQuit.
    PumpResult RunFor(uint64_t ms);

    // Called by a waiting GetMessage when there is nothing to take; it drives the test (it
    // injects input, advances the clock, posts messages or quits) and returns true, or
    // returns false to end the loop. A handler that returns true must have made something
    // happen, or the loop asks it again at once.
    void SetIdleHandler(std::function<bool()> handler);
    bool Stalled() const;

    // The pointer in screen coordinates (what GetCursorPos reports).
    void SetCursorPos(Point screenPoint);

    // Input to a window at client coordinates. The pointer moves there first. Moves and
    // presses reach the window only while the point is inside it or the window holds the
    // capture; moving out of the window ends the pointer's stay (the tracked
    // kWmMouseLeave), moving in starts one. A release always reaches the window.
    void MouseMove(Window& window, int32_t x, int32_t y);
    void MouseDown(Window& window, int32_t x, int32_t y);
    void MouseUp(Window& window, int32_t x, int32_t y);
    // The pointer leaves the window without a move being reported (for example to another
    // screen): ends its stay.
    void MouseLeave(Window& window);
    void KeyDown(Window& window, uint32_t key);
    // The window system's close button (kWmClose).
    void RequestClose(Window& window);
    // The window system un-minimises the window (kWmSize kSizeRestored).
    void Restore(Window& window);
    // The window system takes the pointer away (kWmCaptureChanged when the window held it).
    void BreakCapture(Window& window);

    // The frame last given to UpdateLayered, copied: pixels 0xAARRGGBB, premultiplied,
    // width * height of them with no padding. Null before the first one.
    struct Frame {
        int32_t width = 0;
        int32_t height = 0;
        std::vector<uint32_t> pixels;
        uint64_t presentCount = 0;  // frames the window presented so far
    };
    const Frame* LastFrame(const Window& window) const;
    // The icons the window was created with, as given.
    const std::vector<IconImage>* Icons(const Window& window) const;

private:
    explicit HeadlessWindowSystem(std::unique_ptr<HeadlessDriver> driver);
    HeadlessDriver& Headless() const;
};

}  // namespace platform
