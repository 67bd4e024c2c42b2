/*
 * Runs the program's frameless window from creation to exit code, and reads its icons and asks for
 * an install folder along the way. Run opens the window system, creates the window with this
 * object as its handler, starts the bootstrap thread and then pumps messages. WindowProc hands
 * mouse input to the active screen, and the timer, Enter and close requests to the controller,
 * whose results come back through the show, repaint and close methods. Painting goes through one
 * reused surface and is skipped when the frame's fingerprint is unchanged. Methods that can run
 * before the window exists or after it is gone check window_ and system_ first.
 */
#include "ui/Win32App.h"

#include <algorithm>
#include <utility>

#include "applog/EntryStream.h"
#include "applog/Source.h"
#include "base/file/File.h"
#include "base/string/Path.h"
#include "base/util/Endian.h"
#include "bootstrap/LaunchManager.h"
#include "bootstrap/Personality.h"
#include "bootstrap/Texts.h"
#include "platform/Dialogs.h"
#include "ui/Font.h"
#include "ui/PngReader.h"
#include "ui/Resources.h"

namespace Bootstrapper {

namespace {

constexpr const vemo::log::Source& kLog = vemo::log::kMainSource;

constexpr uint32_t kIconResourceId = 101;
// The folder part handed to the chooser, and the longest folder it may hand back.
constexpr size_t kInitialFolderSize = 260;
constexpr size_t kChosenPathMaxBytes = 520;

// Returns an empty string when the path cannot be split into a buffer of the given size, which has
// to include the terminator.
std::string FolderPart(const std::string& path, size_t size) {
    std::vector<char> folder(size, '\0');
    if (!Quillmar::String::SplitPath(path.c_str(), folder.data(), folder.size(), nullptr, 0)) {
        return {};
    }
    return folder.data();
}

}  // namespace

std::vector<platform::IconImage> LoadProgramIcons() {
    const ui::ResourceBytes icon = ui::LoadResourceBytes(kIconResourceId, "ICON");
    return ReadIconImages(icon.data, icon.size);
}

// Walks the container's directory and decodes each image as PNG. An image that is out of bounds,
// empty or unreadable is left out on its own, so the result may hold fewer images than the header
// counts, or none.
std::vector<platform::IconImage> ReadIconImages(const uint8_t* data, size_t dataSize) {
    std::vector<platform::IconImage> icons;
    // The icon container: a 6-byte header (0, type 1, count), then 16 bytes per image
    // ending with its size and offset.
    constexpr size_t kHeaderSize = 6;
    constexpr size_t kEntrySize = 16;
    // The size test comes before the reads at offsets 2 and 4, which need the full header.
    if (data == nullptr || dataSize < kHeaderSize ||
        Quillmar::Util::LoadLittleEndian16(data + 2) != 1) {
        return icons;
    }
    const size_t count = Quillmar::Util::LoadLittleEndian16(data + 4);
    for (size_t i = 0; i < count; ++i) {
        const size_t entry = kHeaderSize + i * kEntrySize;
        // Entry 2 starts at 6 + 2 * 16 = 38 and needs 54 bytes; once one entry is cut off, all
        // later ones are too, so the loop ends.
        if (entry + kEntrySize > dataSize) break;
        const size_t size = Quillmar::Util::LoadLittleEndian32(data + entry + 8);
        const size_t offset = Quillmar::Util::LoadLittleEndian32(data + entry + 12);
        // Subtracting avoids a sum that could wrap where size_t has 32 bits: offset 100 plus size
        // 0xFFFFFFF0 would come out as 84 and pass.
        if (offset > dataSize || size > dataSize - offset) continue;
        try {
            ui::CReadFromBuffer reader(data + offset, size);
            const std::unique_ptr<ui::Surface> image = ui::LoadPngBitmap(reader);
            if (!image || image->Empty()) continue;
            platform::IconImage out;
            out.width = image->Width();
            out.height = image->Height();
            // Copied, because the decoded surface is freed at the end of this pass.
            out.pixels.assign(image->Pixels(),
                              image->Pixels() + static_cast<size_t>(out.width) * out.height);
            out.premultiplied = true;
            icons.push_back(std::move(out));
        } catch (const ui::CPngLoadError& e) {
            VEMO_LOG(kLog, vemo::log::kError) << "Icon image " << i << " unreadable: " << e.what();
        }
    }
    return icons;
}

Win32App::Win32App(BootstrapServices services) : GuiController(std::move(services)) {}

// The worker stops while the window and system still exist, and the window goes before the system
// that created it. After a completed Run both pointers are already null.
Win32App::~Win32App() {
    StopWorker();
    window_.reset();
    system_.reset();
}

int Win32App::Run() {
    clientWidth_ = kInitialClientWidth;
    clientHeight_ = kInitialClientHeight;
    // Makes the first Paint send its frame whatever shownFrame_ holds.
    frameShown_ = false;

    std::string error;
    system_ = platform::OpenWindowSystem(&error);
    if (!system_) {
        VEMO_LOG(kLog, vemo::log::kError) << "No window system: " << error;
        platform::ShowErrorMessage(kRegistrationFailedText, kStartupErrorCaption);
        return 1;
    }

    // A frameless window: the outer size is the client size.
    const platform::Size screen = system_->ScreenSize();
    // Centred across, with a third of the spare height above: a 480-high client on a 1080-high
    // screen starts at y 200. A client larger than the screen would start off it, so that axis
    // falls back to 50.
    int32_t x = (screen.width - clientWidth_) / 2;
    int32_t y = (screen.height - clientHeight_) / 3;
    if (x < 0) x = 50;
    if (y < 0) y = 50;
    platform::WindowCreateInfo info;
    info.handler = this;
    info.className = kWindowClassName;
    info.classStyle = platform::kCsDblClks | platform::kCsHRedraw | platform::kCsVRedraw;
    info.x = x;
    info.y = y;
    info.width = clientWidth_;
    info.height = clientHeight_;
    info.icons = LoadProgramIcons();
    window_ = system_->CreateWindow(info, &error);
    if (!window_) {
        VEMO_LOG(kLog, vemo::log::kError) << "No window: " << error;
        platform::ShowErrorMessage(kCreationFailedText, kStartupErrorCaption);
        system_.reset();
        return 1;
    }

    if (!GetBootstrap()->StartThread()) {
        VEMO_LOG(kLog, vemo::log::kError) << "The Bootstrapper thread could not be started";
    }

    const std::string key = IsSetupMode() ? "WindowTitle_Setup" : "WindowTitle_Launcher";
    window_->SetTitle(LocalizedText(PersonalityOf().TextKey(key)));

    exitCode_ = system_->RunMessageLoop();
    window_.reset();
    system_.reset();
    return exitCode_;
}

// Uses the window system's clock while there is one, and the controller's own before and after
// that.
uint32_t Win32App::MonotonicMs() const {
    return system_ ? system_->TickCount() : GuiController::MonotonicMs();
}

// Works on the window passed in, since window_ is assigned only after CreateWindow has returned.
void Win32App::OnCreate(platform::Window& window) {
    ui::RegisterEmbeddedFont();
    if (const std::string face = ui::LocaleFontFace(GetLocator()->Locale()); !face.empty()) {
        ui::SetDefaultFace(face);
    }
    window.SetTimer(0, kTimerPeriodMs);
}

intptr_t Win32App::WindowProc(platform::Window& window, uint32_t message, uint64_t wParam,
                              int64_t lParam) {
    const auto pointX = [&] { return platform::PointParamX(lParam); };
    const auto pointY = [&] { return platform::PointParamY(lParam); };
    switch (message) {
        case platform::kWmCreate:
            OnCreate(window);
            return 0;
        case platform::kWmDestroy:
            if (system_) system_->PostQuitMessage(0);
            return 0;
        case platform::kWmSize:
            // Other size changes, such as minimising, go to the default handler and must not refit
            // the window.
            if (wParam != platform::kSizeRestored) break;
            FitToScreen();
            return 0;
        case platform::kWmPaint:
            Paint(true);
            return 0;
        case platform::kWmClose:
            // The window closes only once the controller has shut the run down.
            HandleQuitRequest();
            return 0;
        case platform::kWmKeyDown:
            if (wParam != platform::kKeyReturn) break;
            OnEnterKey();
            return 0;
        case platform::kWmTimer:
            OnTimer();
            return 0;
        case platform::kWmMouseMove:
            OnMouseMove(pointX(), pointY());
            return 0;
        case platform::kWmLButtonDown:
            OnMouseDown(pointX(), pointY());
            return 0;
        case platform::kWmLButtonUp:
            if (ui::Screen* screen = ActiveScreen()) {
                // Dispatched before the release, because losing the capture can bring
                // kWmCaptureChanged, whose handler makes the screen forget what was pressed.
                screen->DispatchMouseUp(static_cast<float>(pointX()), static_cast<float>(pointY()));
            }
            window.ReleaseCapture();
            return 0;
        case platform::kWmCaptureChanged:
            if (ui::Screen* screen = ActiveScreen()) screen->ForgetCapture();
            return 0;
        case platform::kWmMouseLeave:
            if (ui::Screen* screen = ActiveScreen()) screen->ClearHover();
            trackingLeave_ = false;
            return 0;
        default:
            break;
    }
    return platform::DefWindowProc(window, message, wParam, lParam);
}

void Win32App::OnMouseDown(int32_t x, int32_t y) {
    ui::Screen* screen = ActiveScreen();
    if (screen == nullptr || !window_) return;
    // Kept for DragWindow, which needs the point where the window was grabbed.
    dragStartX_ = x;
    dragStartY_ = y;
    window_->SetCapture();
    screen->DispatchMouseDown(static_cast<float>(x), static_cast<float>(y));
}

void Win32App::OnMouseMove(int32_t x, int32_t y) {
    ui::Screen* screen = ActiveScreen();
    if (screen == nullptr || !window_) return;
    // One request lasts until kWmMouseLeave clears the flag. A request that fails leaves the flag
    // false, so the next move tries again.
    if (screen->Captured() == nullptr && !trackingLeave_)
        trackingLeave_ = window_->TrackMouseLeave();
    screen->DispatchMouseMove(static_cast<float>(x), static_cast<float>(y));
}

void Win32App::Paint(bool force) {
    ui::Screen* screen = ActiveScreen();
    if (screen == nullptr || !window_) return;
    const platform::Rect rect = window_->GetWindowRect();
    const int32_t width = rect.Width();
    const int32_t height = rect.Height();
    if (width <= 0 || height <= 0) return;
    // The controller repaints on every tick; a frame that would show what the window shows
    // already is neither drawn nor sent, so a waiting window costs next to nothing. A kWmPaint
    // is always answered, since the window system may have lost what the window showed.
    ui::Fingerprint frame;
    // The screen and the size count as well, so a switch of screen or a resize redraws even if the
    // layers' fingerprint is the same.
    frame.AddPointer(screen);
    frame.AddValue(width);
    frame.AddValue(height);
    frame.AddValue(screen->Fingerprint());
    if (!force && frameShown_ && frame.Value() == shownFrame_) return;
    if (paintSurface_.Width() != width || paintSurface_.Height() != height) {
        if (!paintSurface_.Reset(width, height)) return;
    } else {
        // The surface still holds the previous frame, which would show through wherever the new
        // one draws nothing.
        paintSurface_.Clear();
    }
    screen->Draw(paintSurface_);
    // If the update fails, frameShown_ turns false and the next Paint draws again, even with an
    // equal fingerprint.
    frameShown_ =
        window_->UpdateLayered(paintSurface_.Pixels(), width, height, paintSurface_.StrideBytes());
    shownFrame_ = frame.Value();
}

// The screen's first layer sets the window size. Growing from 600 to 800 wide at left 400 moves
// the left edge to 400 - 100 = 300; growing from 400 to 600 high at top 50 gives -50, which is
// raised to 0.
void Win32App::FitToScreen() {
    ui::Screen* screen = ActiveScreen();
    if (screen == nullptr || screen->Layers().empty() || !window_) return;
    const ui::Box& wanted = screen->Layers().front()->bounds;
    const int32_t width = static_cast<int32_t>(wanted.w);
    const int32_t height = static_cast<int32_t>(wanted.h);
    const platform::Rect rect = window_->GetWindowRect();
    // A wider screen grows the window around its old centre (and, when also taller, its
    // middle, never above the display's top edge); a screen that is not wider keeps the
    // top-left corner where it is, and one that is not taller keeps the top.
    uint32_t flags = platform::kSwpNoZOrder | platform::kSwpShowWindow;
    int32_t x = rect.left;
    int32_t y = rect.top;
    if (rect.Width() < width) {
        x = static_cast<int32_t>(rect.left - (width - rect.Width()) * 0.5);
        if (rect.Height() < height) {
            y = std::max(static_cast<int32_t>(rect.top - (height - rect.Height()) * 0.5), 0);
        }
    } else {
        // With this flag x and y are ignored.
        flags |= platform::kSwpNoMove;
    }
    window_->SetWindowPos(x, y, width, height, flags);
}

// Writes path only on success; a cancelled dialog or an empty result leaves it as it was. The
// product folder name is appended to whatever folder was chosen.
bool Win32App::ChooseFolder(std::string& path, const std::string& productFolderName) {
    platform::FolderRequest request;
    request.title = LocalizedText("WindowTitle_Choose_Folder");
    request.okLabel = LocalizedText("Btn_SelectFolder");
    request.initialFolder = FolderPart(path, kInitialFolderSize);
    request.maxBytes = kChosenPathMaxBytes;
    std::optional<std::string> chosen = platform::ChooseFolder(request);
    if (!chosen) return false;
    // A name that does not exist yet is replaced by the folder part before it. That part is no
    // longer than the whole, so size() + 1 leaves room for the terminator.
    if (Quillmar::File::GetType(chosen->c_str()) == Quillmar::File::kFileMissing) {
        *chosen = FolderPart(*chosen, chosen->size() + 1);
        if (chosen->empty()) return false;
    }
    std::string joined;
    Quillmar::String::PathJoinToString(chosen->c_str(), productFolderName.c_str(), joined);
    if (joined.empty()) return false;
    path = std::move(joined);
    return true;
}

void Win32App::ShowBootstrapProgress() {
    ui::Screen* screen = GetScreen("bootstrap");
    const uint32_t now = MonotonicMs();
    // The first call always refreshes. The unsigned difference stays right when the tick count
    // wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
    const bool refreshText = !textRefreshed_ || now - lastTextRefresh_ >= kTextRefreshMs;
    FillBootstrapScreen(*screen, refreshText, now);
    if (refreshText) {
        textRefreshed_ = true;
        lastTextRefresh_ = now;
        if (window_) window_->Invalidate();
    }
}

void Win32App::ShowError() {
    if (ErrorCodeText() == shownErrorCode_) return;  // the controller repaints after each refresh
    FillErrorScreen(*GetScreen("error"));
    // Stored so that later calls with the same code return early instead of refilling the screen.
    shownErrorCode_ = ErrorCodeText();
    Paint();
}

void Win32App::Repaint() {
    if (ActiveScreen() != nullptr) Paint();
}

// Destroying the window may post a second quit through kWmDestroy. The window object itself is
// released in Run, after the loop has ended.
void Win32App::Close() {
    if (system_) system_->PostQuitMessage(0);
    if (window_) window_->Destroy();
}

void Win32App::RequestQuit() {
    HandleQuitRequest();
}

// The window is frameless, so the grab point is also its offset from the outer corner: grabbed at
// (40, 12) with the cursor now at (500, 300), the window moves to (460, 288). The zero size is
// ignored because of kSwpNoSize.
void Win32App::DragWindow() {
    if (!system_ || !window_) return;
    const platform::Point cursor = system_->GetCursorPos();
    window_->SetWindowPos(cursor.x - dragStartX_, cursor.y - dragStartY_, 0, 0,
                          platform::kSwpNoSize | platform::kSwpNoZOrder);
}

void Win32App::Minimize() {
    if (window_ && !window_->IsIconic()) window_->Minimize();
}

// The app lives on this stack frame, so its destructor stops the worker before the caller receives
// the exit code.
int RunApplication(BootstrapServices services) {
    Win32App app(std::move(services));
    return app.Run();
}

}  // namespace Bootstrapper
