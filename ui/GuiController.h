#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "base/lock/CriticalSection.h"
#include "base/util/ThreadSafeQueue.h"
#include "bootstrap/Bootstrap.h"
#include "bootstrap/BootstrapPorts.h"
#include "bootstrap/ProgressZone.h"
#include "ui/Widgets/Screen.h"

// The controller between the "Bootstrapper" thread and the window: the screens, the UI state
// machine, the progress and status shown, the error texts and the queue of work handed to the
// window thread. The window shell derives from it and supplies the window itself.
namespace Bootstrapper {

// Where each zone's slice of the bar ends; zone 0 starts at 0, every other at the end before.
inline constexpr float kZoneSliceEnds[kZoneCount] = {0.05f, 0.25f, 0.3f,  0.35f,
                                                     0.6f,  0.65f, 0.95f, 1.0f};

enum UiState : int32_t {
    UISTATE_RUNNING_INVISIBLE = 0,
    UISTATE_RUNNING_BOOTSTRAP = 1,
    UISTATE_RUNNING_INTERSTITIAL = 2,
    UISTATE_RUNNING_INSTALL_INIT = 3,
    UISTATE_RUNNING_INSTALL_PROGRESS = 4,
    UISTATE_RUNNING_ERROR = 5,
    UISTATE_SHUTDOWN = 6,
};

// The text key of the zone's status line; null for a value outside 0 to 7.
const char* ZoneStatusKey(int32_t zone);
// "UISTATE_RUNNING_INVISIBLE", ...; "Unknown" for any other value.
const char* UiStateName(int32_t state);
// The screen a state shows ("bootstrap", ...); null for states 0, 6 and any other value.
const char* UiStateScreen(int32_t state);
// The page name of the state as the exit page view reports it; "unknown" for other values.
const char* ExitPageName(int32_t state);

// The overall progress of a fraction of the zone: the zone's slice start plus the fraction of
// its width. The fraction is not clamped, so above 1 it runs past the zone's end. Only for
// zones 0 to 7.
float ZoneProgress(int32_t zone, float fraction);

// The error message as the error screen shows it: every two-character "\n" (backslash, n) of
// the catalogs' texts becomes a line break. Other backslashes stay.
std::string ErrorMessageForScreen(const std::string& message);

class GuiController : public BootstrapController,
                      public std::enable_shared_from_this<GuiController> {
public:
    // Builds the Bootstrap of the run (from the services: tests pass fakes), installs the
    // layout resolvers and chooses the start delay: none in setup mode, 1500 ms otherwise.
    // Does not start the Bootstrap's thread.
    explicit GuiController(BootstrapServices services = {});
    // Asks a worker that still runs to stop, waits for it (the Bootstrap's destructor), and
    // restores the default layout resolvers.
    ~GuiController() override;
    GuiController(const GuiController&) = delete;
    GuiController& operator=(const GuiController&) = delete;

    // The current zone, 0 to 7.
    virtual int32_t ProgressZone() const;
    int32_t CurrentProgressZone() const override { return ProgressZone(); }

    // The window, supplied by the window shell. All are called on the window thread.
    // Sizes the window to the active screen (which has at least one layer) and shows it.
    virtual void FitToScreen() = 0;
    // Lets the user pick a folder starting at path's folder. True, with path set to the chosen
    // folder joined with the product folder name, when one was chosen; false otherwise, and
    // the controller then ignores path.
    virtual bool ChooseFolder(std::string& path, const std::string& productFolderName) = 0;
    virtual void ShowBootstrapProgress() = 0;
    virtual void ShowError() = 0;
    // Paints the active screen; nothing without one.
    virtual void Repaint() = 0;
    // Ends the message loop.
    virtual void Close() = 0;
    virtual void RequestQuit() = 0;
    virtual void DragWindow() = 0;
    virtual void Minimize() = 0;

    // BootstrapController: safe from any thread.
    bool QuitRequested() const override;
    // A zone outside 0 to 7 is refused with a warning and changes nothing.
    void SetProgressZone(int32_t zone, float fraction) override;
    // Stores both under the controller's lock, message first; the next tick takes both.
    void SetErrorTexts(const std::string& codeText, const std::string& message) override;
    void SetWorkDone() override;
    void SetElevatedRestartPending() override;
    void SetWaiting(bool waiting) override;
    // Empty tasks are skipped when the queue is drained.
    void PostTask(std::function<void()> task) override;
    // Queued: at the next tick the form is held back behind the interstitial (a later form
    // replacing an earlier one) or shown.
    void PostInstallForm(const InstallFormInfo& info) override;
    // Queued: at the next tick the requested state becomes 4 (install progress).
    void PostInstallFormAccepted() override;

    // Window thread: one timer tick. Applies the requested state, steps the state machine,
    // runs the queued tasks and refreshes and repaints the active screen.
    void OnTimer();
    // Enter: quits on the error screen; installs on the install form unless its button is
    // disabled; nothing elsewhere.
    void OnEnterKey();
    // Reports the exit page, stamps the request (each request restarts the 1000 ms wait of the
    // bootstrap screen), sets the quit flag and wakes the worker's state loop.
    void HandleQuitRequest();

    // The screen of the name, loaded and bound on first use and kept for the controller's
    // life; a screen whose layout is missing has no layers. Never null.
    ui::Screen* GetScreen(const std::string& name);
    // The screen's element of the id, or null.
    static ui::Layer* FindElement(const ui::Screen& screen, const std::string& id);
    // Binds the handlers of the screen's actions to its widgets, by the FNV-1a hash of the
    // action text. An unknown action, or one on a widget of another kind, binds nothing.
    void BindActions(ui::Screen& screen);
    // Makes the named screen the active one, with the per-screen visibility rules, and fits
    // the window to it. A screen without layers becomes active but is not fitted (logged).
    void ActivateScreen(const std::string& name);
    // Enters the state: its benchmark, its screen, its analytics. Nothing when it is current.
    void SetUiState(int32_t state);
    // Names STATE_EXITING as the worker's next state; once the worker has ended, closes the
    // window (once).
    void ShutdownWhenReady();
    void RunUiTasks();
    void UpdateStatusText();
    void UpdateInstallProgress();

    // The install form, on the window thread.
    void ShowInstallForm(const InstallFormInfo& info);
    void SetupInstallForm(ui::Screen& screen, const InstallFormInfo& info, bool setupMode);
    void ValidateInstallForm(ui::Screen& screen, int32_t checkCode, bool setupMode);

    // The action handlers.
    void OnInstallClicked();
    void ChooseInstallLocation();
    void OnErrorLinkClicked();
    void DismissInterstitial();
    void OpenAppPage();

    // The layout resolvers: "{Key}" (longer than the braces) names a text key or an image key
    // of the personality; anything else is used as it is.
    static std::string ResolveText(const std::string& text);
    static std::string ResolveAsset(const std::string& name);

    // Reads for the window shell; window thread unless said otherwise.
    float Progress() const;  // any thread
    const std::string& StatusText() const { return statusText_; }
    // The error texts as the last tick took them; the message in its screen form
    // (ErrorMessageForScreen).
    const std::string& ErrorCodeText() const { return errorCodeText_; }
    const std::string& ErrorMessageText() const { return errorMessageText_; }
    int32_t CurrentState() const { return currentState_; }
    int32_t RequestedState() const { return requestedState_; }
    ui::Screen* ActiveScreen() const { return activeScreen_; }
    const std::string& ActiveScreenName() const { return activeScreenName_; }
    std::string ProductFolderName() const;
    uint32_t StartDelay() const { return startDelay_; }
    bool IsSetupMode() const;
    const std::shared_ptr<Bootstrap>& GetBootstrap() const { return bootstrap_; }
    const std::shared_ptr<Locator>& GetLocator() const { return locator_; }

protected:
    // Asks a worker that still runs to stop and waits for it. The window shell calls it
    // before its own part goes, since the worker still calls into the controller.
    void StopWorker();

    // Monotonic milliseconds, wrapping at 2^32; the window shell gives its window system's
    // clock. The start delay counts from the first tick, since that clock is only there once
    // the window is.
    virtual uint32_t MonotonicMs() const;
    // A new screen of the name: by default the program's layout (LoadScreenLayout). Tests give
    // layouts the program lacks.
    virtual std::unique_ptr<ui::Screen> LoadScreen(const std::string& name);

    // What the window shell's ShowError puts on the "error" screen: the message (line breaks
    // done) in "error_text", and "Error_Link_Label: <code>" with the code's help link in
    // "error_link". Missing elements are logged once and skipped.
    void FillErrorScreen(ui::Screen& screen);
    // What ShowBootstrapProgress puts on the "bootstrap" screen: the overall progress in
    // "bootstrap_progress" and, with withText, the status text followed by (now / 500) % 4
    // dots in "bootstrap_text".
    void FillBootstrapScreen(ui::Screen& screen, bool withText, uint32_t now);

    // The screen's element of the id when it is a T. Null otherwise, and then, when
    // reportMissing, one error on the log for that screen and id in the controller's life.
    template <typename T>
    T* Element(const ui::Screen& screen, const std::string& id, bool reportMissing = true) {
        ui::Layer* layer = FindElement(screen, id);
        T* element = dynamic_cast<T*>(layer);
        if (element == nullptr && reportMissing) ReportMissingElement(screen, id, layer != nullptr);
        return element;
    }

private:
    void ReportMissingElement(const ui::Screen& screen, const std::string& id, bool wrongKind);
    // Takes the worker's error texts when they changed since the last tick.
    void TakeErrorTexts();
    bool ErrorPending() const { return !errorCodeText_.empty(); }
    void TrackUiStatePage(int32_t state);
    // The window-thread half of PostInstallForm.
    void ReceiveInstallForm(const InstallFormInfo& info);
    bool HasUsableInterstitial();
    std::string Locale() const;

    // Set by the constructor's body once the members it needs are there.
    std::shared_ptr<Bootstrap> bootstrap_;
    std::shared_ptr<Locator> locator_;

    // Written by other threads.
    std::atomic<int32_t> zone_{ZONE_VERSIONCHECK};
    std::atomic<uint32_t> progressBits_{0};  // the float's bits
    std::atomic<bool> quitRequested_{false};
    std::atomic<bool> waiting_{false};
    std::atomic<bool> workDone_{false};
    std::atomic<bool> elevatedRestartPending_{false};

    // Under lock_: the worker's error texts, changed together, and a count of the changes.
    std::string pendingErrorCode_;
    std::string pendingErrorMessage_;
    std::atomic<uint32_t> errorTextsVersion_{0};
    uint32_t errorTextsVersionTaken_ = 0;

    // Window thread.
    std::string errorCodeText_;
    std::string errorMessageText_;
    std::string statusText_;
    const char* statusKey_ = nullptr;
    std::string productFolderName_;  // under lock_
    std::unordered_map<std::string, std::unique_ptr<ui::Screen>> screens_;
    ui::Screen* activeScreen_ = nullptr;
    std::string activeScreenName_;
    std::unique_ptr<Benchmark> stateBenchmark_;
    int32_t currentState_ = UISTATE_RUNNING_INVISIBLE;
    int32_t requestedState_ = UISTATE_RUNNING_INVISIBLE;
    bool clockStarted_ = false;
    uint32_t createdAt_ = 0;
    uint32_t quitRequestedAt_ = 0;
    bool closed_ = false;
    std::set<std::string> reportedElements_;
    bool interstitialChecked_ = false;
    bool interstitialUsable_ = false;

    // Guards the install-form values, the location read for the chooser, the deferred task
    // and the error texts; re-entrant.
    mutable Quillmar::Lock::CriticalSection lock_;
    Quillmar::Util::ThreadSafeQueue<std::function<void()>> taskQueue_;
    std::deque<std::function<void()>> taskList_;
    std::function<void()> deferredTask_;  // under lock_
    bool interstitialDismissed_ = false;
    uint32_t startDelay_ = 0;
};

}  // namespace Bootstrapper
