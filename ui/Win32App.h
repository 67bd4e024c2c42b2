#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Window.h"
#include "ui/GuiController.h"
#include "ui/Surface.h"

// The application shell: the GUI controller with its one borderless, per-pixel-alpha window,
// the worker thread beside it and the message loop. Everything here runs on the main thread.
namespace Bootstrapper {

// The window's size at creation, before the first screen sizes it.
inline constexpr int32_t kInitialClientWidth = 496;
inline constexpr int32_t kInitialClientHeight = 176;
inline constexpr char kWindowClassName[] = "Quillmar Bootstrapper";
// Texts of the start-up failures.
inline constexpr char kRegistrationFailedText[] = "Window registration Failed!";
inline constexpr char kCreationFailedText[] = "Window creation failed";
inline constexpr char kStartupErrorCaption[] = "Error!";
// The period asked of the window timer; the window system raises it to its minimum.
inline constexpr uint32_t kTimerPeriodMs = 1;
// The bootstrap screen's text is rebuilt at most this often; the bar follows every tick.
inline constexpr uint32_t kTextRefreshMs = 100;

// The icon's images (resource 101): each PNG of the icon container, decoded. Images that
// cannot be read are left out.
std::vector<platform::IconImage> LoadProgramIcons();
// The same of any icon container's bytes (null gives none): the PNG entries that decode, in
// the container's order; entries that reach past the bytes are left out.
std::vector<platform::IconImage> ReadIconImages(const uint8_t* data, size_t size);

class Win32App : public GuiController, public platform::WindowHandler {
public:
    // Builds the controller (and with it the Bootstrap) from the services.
    explicit Win32App(BootstrapServices services = {});
    ~Win32App() override;

    // Opens the window system, creates the window, starts the "Bootstrapper" thread, sets the
    // title and runs the message loop. Returns the loop's exit code (0), or 1 when the window
    // system cannot be opened or the window cannot be created (the user is told first).
    int Run();

    // The window system and window while Run runs (tests look at them); null otherwise.
    platform::WindowSystem* System() const { return system_.get(); }
    platform::Window* MainWindow() const { return window_.get(); }

    // GuiController's window operations.
    void FitToScreen() override;
    bool ChooseFolder(std::string& path, const std::string& productFolderName) override;
    void ShowBootstrapProgress() override;
    void ShowError() override;
    void Repaint() override;
    void Close() override;
    void RequestQuit() override;
    void DragWindow() override;
    void Minimize() override;

    intptr_t WindowProc(platform::Window& window, uint32_t message, uint64_t wParam,
                        int64_t lParam) override;

protected:
    uint32_t MonotonicMs() const override;

private:
    void OnCreate(platform::Window& window);
    // Draws the active screen and gives the frame to the window. Unless forced, a frame equal
    // to the one the window shows already is not sent again.
    void Paint(bool force = false);
    void OnMouseDown(int32_t x, int32_t y);
    void OnMouseMove(int32_t x, int32_t y);

    int exitCode_ = 0;
    int32_t clientWidth_ = kInitialClientWidth;
    int32_t clientHeight_ = kInitialClientHeight;
    std::string shownErrorCode_;
    uint32_t lastTextRefresh_ = 0;
    bool textRefreshed_ = false;
    bool trackingLeave_ = false;
    int32_t dragStartX_ = 0;
    int32_t dragStartY_ = 0;
    std::unique_ptr<platform::WindowSystem> system_;
    std::unique_ptr<platform::Window> window_;
    // Reused from one paint to the next while the window keeps its size.
    ui::Surface paintSurface_;
    // Whether the window shows a frame, and the fingerprint of its screen, size and content.
    bool frameShown_ = false;
    uint64_t shownFrame_ = 0;
};

// The program after its entry: builds the application on the stack, runs it and returns its
// exit code.
int RunApplication(BootstrapServices services = {});

}  // namespace Bootstrapper
