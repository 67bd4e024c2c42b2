/*
 * Drives the bootstrapper's window: a timer tick moves a state machine from hidden through the
 * bootstrap, form, install and error screens to shutdown while a worker does the job. Other
 * threads leave progress, error texts, flags and tasks in atomics, in strings under a lock and in
 * a queue. OnTimer reads these, chooses the next UI state, then runs the tasks and refreshes the
 * active screen. Screens are loaded on first use, get their actions bound to methods by hash, and
 * stay until the controller goes. In the shutdown state the window is closed once the worker has
 * stopped.
 */
#include "ui/GuiController.h"

#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "applog/EntryStream.h"
#include "applog/Source.h"
#include "base/hash/Fnv.h"
#include "base/string/Printf.h"
#include "base/string/String.h"
#include "base/time/Time.h"
#include "bootstrap/ErrorTexts.h"
#include "bootstrap/LaunchManager.h"
#include "bootstrap/Personality.h"
#include "bootstrap/Texts.h"
#include "streaming/url/Browser.h"
#include "ui/LayoutLoader.h"
#include "ui/Widgets/Button.h"
#include "ui/Widgets/Frame.h"
#include "ui/Widgets/Label.h"
#include "ui/Widgets/Link.h"
#include "ui/Widgets/Progress.h"

#define CONTROLLER_LOG(level) VEMO_LOG(::vemo::log::kMainSource, ::vemo::log::level)

namespace Bootstrapper {

namespace {

// A launcher run that ends without an error inside this time goes from invisible straight to
// shutdown and shows no screen; a setup run has no delay.
constexpr uint32_t kLauncherStartDelayMs = 1500;
// How long the bootstrap screen says it is closing before the window goes.
constexpr uint32_t kQuitWaitMs = 1000;

// Indexed by zone. Neighbours that share a key, such as zones 1 and 2, keep the same status text
// when the worker moves between them.
constexpr const char* kZoneStatusKeys[kZoneCount] = {
    "Checking_Version", "Downloading_Setup", "Downloading_Setup", "Updating_Agent",
    "Updating_Agent",   "Updating_Client",   "Updating_Client",   "Launching_Client",
};

// A null screen means that entering the state leaves the active screen as it is. The exit page is
// what analytics gets when a quit is requested in that state.
struct UiStateRecord {
    const char* name;
    const char* screen;
    const char* exitPage;
};
// Indexed by the state's value, so the rows must stay in the order of the UISTATE constants.
constexpr UiStateRecord kUiStates[] = {
    {"UISTATE_RUNNING_INVISIBLE", nullptr, "invisible"},
    {"UISTATE_RUNNING_BOOTSTRAP", "bootstrap", "bootstrap"},
    {"UISTATE_RUNNING_INTERSTITIAL", "interstitial", "interstitial"},
    {"UISTATE_RUNNING_INSTALL_INIT", "splash", "landing"},
    {"UISTATE_RUNNING_INSTALL_PROGRESS", "install", "installing"},
    {"UISTATE_RUNNING_ERROR", "error", "error"},
    {"UISTATE_SHUTDOWN", nullptr, "shutdown"},
};
constexpr int32_t kUiStateCount = static_cast<int32_t>(std::size(kUiStates));

const UiStateRecord* UiStateRecordOf(int32_t state) {
    return state >= 0 && state < kUiStateCount ? &kUiStates[state] : nullptr;
}

// True for "{Install}", which KeyOf cuts to "Install". "{}" has nothing inside and counts as plain
// text, so KeyOf never yields an empty key for a reference accepted here.
bool IsKeyReference(const std::string& text) {
    return text.size() > 2 && text.front() == '{' && text.back() == '}';
}

std::string KeyOf(const std::string& reference) {
    return reference.substr(1, reference.size() - 2);
}

// The widget kinds that actions bind to.
enum class Target { kButton, kFrame, kLink };

// Ties an action in a layout to a method. A pointer to a virtual method such as RequestQuit still
// reaches the override of the derived window.
struct ActionBinding {
    const char* name;  // null where only the hash is known
    uint32_t hash;
    Target target;
    void (GuiController::*handler)();
};

uint32_t HashOf(const std::string& text) {
    return Quillmar::Hash::Fnv1a32(text.data(), text.size());
}

const std::array<ActionBinding, 8>& ActionBindings() {
    static const std::array<ActionBinding, 8> bindings = [] {
        std::array<ActionBinding, 8> table = {{
            {"install", 0, Target::kButton, &GuiController::OnInstallClicked},
            {nullptr, 0x33A0A8F4u, Target::kButton, &GuiController::DismissInterstitial},
            {"exit", 0, Target::kButton, &GuiController::RequestQuit},
            {"minimize", 0, Target::kButton, &GuiController::Minimize},
            {"drag", 0, Target::kFrame, &GuiController::DragWindow},
            {"change_vemo", 0, Target::kLink, &GuiController::ChooseInstallLocation},
            {"click_error_link", 0, Target::kLink, &GuiController::OnErrorLinkClicked},
            {nullptr, 0x2D62F444u, Target::kLink, &GuiController::OpenAppPage},
        }};
        // Named rows get their hash here, once, on first use; rows without a name already carry
        // theirs.
        for (ActionBinding& binding : table) {
            if (binding.name != nullptr) binding.hash = HashOf(binding.name);
        }
        return table;
    }();
    return bindings;
}

// The percentage of a progress value, truncated toward zero; a value beyond the int range
// (the fraction is not clamped) is held at its end rather than overflowing.
int PercentOf(float progress) {
    // Truncation means the text does not run ahead of the work: 0.999 shows 99, and 100 appears
    // only when the value reaches 1.
    const double percent = std::trunc(static_cast<double>(progress) * 100.0);
    // Must come before the range checks: comparisons with NaN are false, so it would fall through
    // to a cast that is undefined for it.
    if (std::isnan(percent)) return 0;
    if (percent <= static_cast<double>(INT_MIN)) return INT_MIN;
    if (percent >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(percent);
}

// Shared by every controller in the process and never destroyed, so it can still be locked while
// the process exits.
std::mutex& ScreenLoadMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

}  // namespace

const char* ZoneStatusKey(int32_t zone) {
    return zone >= 0 && zone < kZoneCount ? kZoneStatusKeys[zone] : nullptr;
}

const char* UiStateName(int32_t state) {
    const UiStateRecord* record = UiStateRecordOf(state);
    return record != nullptr ? record->name : "Unknown";
}

const char* UiStateScreen(int32_t state) {
    const UiStateRecord* record = UiStateRecordOf(state);
    return record != nullptr ? record->screen : nullptr;
}

const char* ExitPageName(int32_t state) {
    const UiStateRecord* record = UiStateRecordOf(state);
    return record != nullptr ? record->exitPage : "unknown";
}

// Maps a fraction of one zone to a position on the whole bar. If zone 0 ended at 0.2 and zone 1 at
// 0.5, zone 1 at one half would give 0.2 + 0.3 * 0.5 = 0.35. The zone indexes the table unchecked,
// so the caller must check its range first, as SetProgressZone does.
float ZoneProgress(int32_t zone, float fraction) {
    const float start = zone == 0 ? 0.0f : kZoneSliceEnds[zone - 1];
    const float end = kZoneSliceEnds[zone];
    return start + (end - start) * fraction;
}

// Turns a backslash followed by the letter n into one line break. Other backslashes, and one at
// the very end, stay as they are. The result is never longer than the message, so the reserved
// space is enough.
std::string ErrorMessageForScreen(const std::string& message) {
    std::string shown;
    shown.reserve(message.size());
    for (size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '\\' && i + 1 < message.size() && message[i + 1] == 'n') {
            shown += '\n';
            ++i;
        } else {
            shown += message[i];
        }
    }
    return shown;
}

GuiController::GuiController(BootstrapServices services) : screens_(8) {
    screens_.max_load_factor(1.0f);
    // Built last: the Bootstrap may call back into the controller while it is made.
    bootstrap_ = Bootstrap::Create(this, std::move(services));
    locator_ = bootstrap_->GetLocator();
    ui::SetTextResolver(&GuiController::ResolveText);
    ui::SetAssetResolver(&GuiController::ResolveAsset);
    // IsSetupMode asks the launch manager of bootstrap_, so this has to follow its creation.
    startDelay_ = IsSetupMode() ? 0 : kLauncherStartDelayMs;
    // statusKey_ is a bare pointer that UpdateStatusText reads again on later ticks, so it may
    // only be given text that lives as long as the program, such as a literal.
    statusKey_ = "Initializing";
    statusText_ = LocalizedText(statusKey_);
}

void GuiController::StopWorker() {
    if (!bootstrap_) return;
    // Normally the worker has ended before the window closes; should it still run, it must
    // not wait for a window that is going.
    if (bootstrap_->IsRunning()) {
        quitRequested_.exchange(true, std::memory_order_acq_rel);
        // The exit state is named before the notification, so a worker that reacts to the
        // notification finds it already set.
        bootstrap_->SetNextState(STATE_EXITING);
        bootstrap_->NotifyQuitRequested();
    }
    // Joined even when the worker no longer reports that it is running, because its thread may
    // still be on its last step.
    bootstrap_->WaitForThread();
}

GuiController::~GuiController() {
    // The worker calls into this object, so it must be gone before any member is torn down. After
    // that the order follows use: the screens go before the resolvers are removed, and the
    // benchmark, made with the bootstrap's analytics, goes before the bootstrap.
    StopWorker();
    activeScreen_ = nullptr;
    screens_.clear();
    stateBenchmark_.reset();
    locator_.reset();
    bootstrap_.reset();
    ui::SetTextResolver(nullptr);
    ui::SetAssetResolver(nullptr);
}

int32_t GuiController::ProgressZone() const {
    return zone_.load(std::memory_order_acquire);
}

uint32_t GuiController::MonotonicMs() const {
    return Quillmar::Time::SystemClockSources().tickCount();
}

bool GuiController::IsSetupMode() const {
    return bootstrap_->GetLaunchManager()->IsSetupMode();
}

std::string GuiController::Locale() const {
    return locator_->Locale();
}

float GuiController::Progress() const {
    // The float travels as its bit pattern in an integer atomic, so a reader gets one whole stored
    // value without a lock.
    return std::bit_cast<float>(progressBits_.load(std::memory_order_acquire));
}

std::string GuiController::ProductFolderName() const {
    Quillmar::Lock::CriticalSectionLock lock(lock_);
    return productFolderName_;
}

// ---- Calls from any thread ----

bool GuiController::QuitRequested() const {
    return quitRequested_.load(std::memory_order_acquire);
}

void GuiController::SetProgressZone(int32_t zone, float fraction) {
    // ZoneProgress indexes its table with the zone, so a bad one must stop here; the last good
    // zone and progress stay in place.
    if (zone < 0 || zone >= kZoneCount) {
        CONTROLLER_LOG(kWarning) << "Progress zone out of range, ignored: " << zone;
        return;
    }
    // The exchange returns the previous zone, so repeated progress within one zone is not logged
    // again.
    if (zone_.exchange(zone, std::memory_order_acq_rel) != zone) {
        CONTROLLER_LOG(kInfo) << "Progress zone changed to: " << ZoneName(zone);
    }
    progressBits_.store(std::bit_cast<uint32_t>(ZoneProgress(zone, fraction)),
                        std::memory_order_release);
}

void GuiController::SetErrorTexts(const std::string& codeText, const std::string& message) {
    Quillmar::Lock::CriticalSectionLock lock(lock_);
    pendingErrorMessage_ = message;
    pendingErrorCode_ = codeText;
    // Raised under the lock after both strings are written. TakeErrorTexts watches this number and
    // copies both strings under the same lock, so a code is never paired with the message of
    // another error.
    errorTextsVersion_.fetch_add(1, std::memory_order_acq_rel);
}

void GuiController::SetWorkDone() {
    workDone_.exchange(true, std::memory_order_acq_rel);
}

void GuiController::SetElevatedRestartPending() {
    elevatedRestartPending_.store(true, std::memory_order_release);
}

void GuiController::SetWaiting(bool waiting) {
    waiting_.store(waiting, std::memory_order_release);
}

void GuiController::PostTask(std::function<void()> task) {
    // The task runs in RunUiTasks, at the end of a tick, and not on the thread that posts it.
    taskQueue_.Push(std::move(task));
}

// ---- The tick ----

void GuiController::TakeErrorTexts() {
    // Lets the usual tick, with no new error, pass without touching the lock.
    if (errorTextsVersion_.load(std::memory_order_acquire) == errorTextsVersionTaken_) return;
    Quillmar::Lock::CriticalSectionLock lock(lock_);
    // Read again under the lock: if a second error came in after the check above, its texts are
    // the ones copied now, and the next tick does not take them again.
    errorTextsVersionTaken_ = errorTextsVersion_.load(std::memory_order_acquire);
    errorCodeText_ = pendingErrorCode_;
    errorMessageText_ = ErrorMessageForScreen(pendingErrorMessage_);
}

void GuiController::OnTimer() {
    // The worker writes its error before it sets work done, so the flag is read first: an
    // error that came with the end of the work is then taken in the same tick.
    const bool workDone = workDone_.load(std::memory_order_acquire);
    const bool quit = quitRequested_.load(std::memory_order_acquire);
    TakeErrorTexts();

    // A state asked for since the last tick is entered first, so the switch below already judges
    // by the new state.
    if (requestedState_ != currentState_) SetUiState(requestedState_);

    const uint32_t now = MonotonicMs();
    // The start delay counts from the first tick, not from the construction of the controller.
    if (!clockStarted_) {
        clockStarted_ = true;
        createdAt_ = now;
    }
    switch (currentState_) {
        case UISTATE_RUNNING_INVISIBLE:
            // Tested before work done: a worker that failed also reports its end, and the other
            // order would shut down without showing the error.
            if (ErrorPending()) {
                SetUiState(UISTATE_RUNNING_ERROR);
            } else if (workDone) {
                SetUiState(UISTATE_SHUTDOWN);
            } else if (elevatedRestartPending_.load(std::memory_order_acquire)) {
                // The elevated run takes over; this one never shows its window.
            } else if (now - createdAt_ >= startDelay_) {
                // For a launcher run whose first tick is at 1000, this is reached by the first
                // tick at 2500 or later. A setup run has a delay of 0 and gets here on its first
                // tick.
                SetUiState(UISTATE_RUNNING_BOOTSTRAP);
            }
            break;
        case UISTATE_RUNNING_BOOTSTRAP:
            // After a quit the screen stays for kQuitWaitMs with its closing text. A quit at 5000
            // leads to shutdown on the first tick from 6000 on, or earlier if the work ends before
            // that.
            if (quit && now - quitRequestedAt_ >= kQuitWaitMs) {
                SetUiState(UISTATE_SHUTDOWN);
            } else if (ErrorPending()) {
                SetUiState(UISTATE_RUNNING_ERROR);
            } else if (workDone) {
                SetUiState(UISTATE_SHUTDOWN);
            }
            break;
        case UISTATE_RUNNING_INTERSTITIAL:
        case UISTATE_RUNNING_INSTALL_INIT:
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            // The form waits for the user; only the install's own end closes the window.
            if (quit) {
                SetUiState(UISTATE_SHUTDOWN);
            } else if (ErrorPending()) {
                SetUiState(UISTATE_RUNNING_ERROR);
            } else if (workDone && currentState_ == UISTATE_RUNNING_INSTALL_PROGRESS) {
                SetUiState(UISTATE_SHUTDOWN);
            }
            break;
        case UISTATE_RUNNING_ERROR:
            if (quit) SetUiState(UISTATE_SHUTDOWN);
            break;
        case UISTATE_SHUTDOWN:
            // Entered again on each tick until the worker has stopped, as a single check could
            // come too early.
            ShutdownWhenReady();
            break;
        default:
            if (quit) {
                SetUiState(UISTATE_SHUTDOWN);
            } else if (ErrorPending()) {
                SetUiState(UISTATE_RUNNING_ERROR);
            }
            break;
    }
    // Runs after the state switch, so a quit requested by a task is acted on at the next tick.
    RunUiTasks();
}

void GuiController::RunUiTasks() {
    // The tasks run from a list of their own, so one that posts another task adds it to the queue
    // for the next tick and does not change the list being walked.
    taskQueue_.Swap(taskList_);
    for (const std::function<void()>& task : taskList_) {
        // Calling an empty std::function would throw, so empty ones are skipped.
        if (task) task();
    }
    taskList_.clear();
    UpdateStatusText();
    UpdateInstallProgress();
}

void GuiController::UpdateStatusText() {
    const char* key = nullptr;
    // A quit outranks waiting, and waiting outranks the zone, so the closing text stays up
    // whatever the worker still reports.
    if (quitRequested_.load(std::memory_order_acquire)) {
        key = "Close_Waiting";
    } else if (waiting_.load(std::memory_order_acquire)) {
        key = "Updating_Wait";
    } else {
        key = ZoneStatusKey(ProgressZone());
    }
    if (key == nullptr) return;
    // Compares the text of the keys, so a move between zones with equal keys costs no new
    // localized lookup.
    if (statusKey_ == nullptr || std::strcmp(key, statusKey_) != 0) {
        statusKey_ = key;
        statusText_ = LocalizedText(key);
    }
}

void GuiController::UpdateInstallProgress() {
    // Skips the tick rather than waiting while another thread holds the lock.
    if (Quillmar::Lock::TryEnterCriticalSection(&lock_) == nullptr) return;
    // Releases the lock on every way out, an exception included. The refresh below runs with it
    // held, so a thread in SetErrorTexts waits until the widgets are filled.
    struct Leave {
        Quillmar::Lock::CriticalSection& section;
        ~Leave() { section.Leave(); }
    } leave{lock_};

    // Decided by the screen and not by the state: shutdown has no screen of its own, so the
    // bootstrap screen keeps its text and bar moving while the worker winds down.
    if (activeScreenName_ == "bootstrap") {
        ShowBootstrapProgress();
    } else if (currentState_ == UISTATE_RUNNING_ERROR) {
        ShowError();
    } else if (currentState_ == UISTATE_RUNNING_INSTALL_PROGRESS && activeScreen_ != nullptr) {
        const float progress = Progress();
        if (auto* bar = Element<ui::Progress>(*activeScreen_, "install_progress")) {
            // The bar takes the fraction itself; only the label needs the whole percentage, so 0.5
            // goes to the bar as 0.5 and to the text as 50.
            bar->percent = progress;
        }
        if (auto* label = Element<ui::Label>(*activeScreen_, "install_progress_text")) {
            char text[Quillmar::String::kFormatBufferSize];
            // The localized text is itself the format string, so a translation may use one int
            // argument and no more.
            Quillmar::String::Printf(text, sizeof text, LocalizedText("Installing_App").c_str(),
                                     PercentOf(progress));
            label->text = text;
        }
    }
    Repaint();
}

void GuiController::HandleQuitRequest() {
    // Reported first, while currentState_ still names the page the user is leaving.
    bootstrap_->GetAnalytics()->TrackExitPage(ExitPageName(currentState_));
    CONTROLLER_LOG(kDebug) << "The user has asked bootstrapper to quit";
    // Stored before the flag is raised, so a tick that sees the flag also sees the time it
    // measures the closing wait from.
    quitRequestedAt_ = MonotonicMs();
    quitRequested_.exchange(true, std::memory_order_acq_rel);
    bootstrap_->NotifyQuitRequested();
}

void GuiController::ShutdownWhenReady() {
    // Named again on every tick, since a state that was still running may name another.
    if (bootstrap_->NextState() != STATE_EXITING) bootstrap_->SetNextState(STATE_EXITING);
    if (bootstrap_->IsRunning() || closed_) return;
    // Ticks may go on after the window is told to close; this keeps Close from being called a
    // second time.
    closed_ = true;
    CONTROLLER_LOG(kDebug) << "Bootstrapper is now ready to shutdown";
    Close();
}

// ---- States and screens ----

void GuiController::SetUiState(int32_t state) {
    // Entering the current state again would restart its benchmark and track its page twice.
    if (state == currentState_) return;
    // The new measurement starts before the old one ends, as the old object goes only now.
    stateBenchmark_ = std::make_unique<Benchmark>(bootstrap_->GetAnalytics(), UiStateName(state));
    CONTROLLER_LOG(kInfo) << "UI State changed to: " << UiStateName(state);
    // Invisible and shutdown have no screen, so the one shown before them stays active.
    if (const char* screen = UiStateScreen(state)) ActivateScreen(screen);
    currentState_ = state;
    // Brought along with the current state; otherwise the next tick would see an old request as a
    // new one and switch back.
    requestedState_ = state;
    TrackUiStatePage(state);
}

void GuiController::TrackUiStatePage(int32_t state) {
    AnalyticsPort& analytics = *bootstrap_->GetAnalytics();
    switch (state) {
        case UISTATE_RUNNING_INSTALL_INIT:
            analytics.TrackInstallReport("install-landing", "/landing/",
                                         locator_->InstalledAgentBuild(kAgentEditionRetail),
                                         locator_->InstalledAgentBuild(kAgentEditionBeta));
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            analytics.TrackInstallReport("install-vemo", "/install/vemo/", -1, -1);
            break;
        case UISTATE_RUNNING_ERROR:
            // The code is already the new one here, because OnTimer takes the error texts before
            // it changes the state.
            analytics.ReportAnalyticsError(kAnalyticsErrorImpression, errorCodeText_, "");
            break;
        case UISTATE_SHUTDOWN:
            analytics.TrackBootstrapperStop();
            break;
        default:
            break;
    }
}

ui::Screen* GuiController::GetScreen(const std::string& name) {
    const std::lock_guard<std::mutex> lock(ScreenLoadMutex());
    if (auto found = screens_.find(name); found != screens_.end()) return found->second.get();
    std::unique_ptr<ui::Screen> loaded = LoadScreen(name);
    // A failed load is kept as an empty screen, so callers can use the result without a null check
    // and the load is not tried again on each tick. ActivateScreen then finds no layers and logs
    // it.
    if (!loaded) loaded = std::make_unique<ui::Screen>(name);
    ui::Screen* screen = loaded.get();
    // The map owns the screen through a pointer, so the address handed out stays good when later
    // entries make the map grow.
    screens_.emplace(name, std::move(loaded));
    // Reached only for a newly made screen, so each one is bound once.
    BindActions(*screen);
    return screen;
}

std::unique_ptr<ui::Screen> GuiController::LoadScreen(const std::string& name) {
    return ui::LoadScreenLayout(name);
}

ui::Layer* GuiController::FindElement(const ui::Screen& screen, const std::string& id) {
    return screen.FindElement(id);
}

void GuiController::ReportMissingElement(const ui::Screen& screen, const std::string& id,
                                         bool wrongKind) {
    // Screens are refilled on many ticks, so a pair of screen and id is logged the first time
    // only.
    if (!reportedElements_.insert(screen.Name() + '\n' + id).second) return;
    CONTROLLER_LOG(kError) << "Screen '" << screen.Name() << "' "
                           << (wrongKind ? "has another kind of element as '" : "has no element '")
                           << id << "'";
}

// Looks up the hash of each layer's action and hangs the method on the widget's click or drag. The
// callbacks hold a bare pointer to the controller, which owns the screens and clears them in its
// destructor. A layer whose action matches no row is passed over without a log entry.
void GuiController::BindActions(ui::Screen& screen) {
    for (const std::unique_ptr<ui::Layer>& layer : screen.Layers()) {
        if (layer->action.empty()) continue;
        const uint32_t hash = HashOf(layer->action);
        for (const ActionBinding& binding : ActionBindings()) {
            if (binding.hash != hash) continue;
            const auto handler = binding.handler;
            bool bound = false;
            switch (binding.target) {
                case Target::kButton:
                    // The cast checks that the widget is of the kind the row asks for; "exit" on a
                    // link, for example, is not bound and ends in the error below.
                    if (auto* button = dynamic_cast<ui::Button*>(layer.get())) {
                        button->onClick = [this, handler](ui::Button&) { (this->*handler)(); };
                        bound = true;
                    }
                    break;
                case Target::kFrame:
                    if (auto* frame = dynamic_cast<ui::Frame*>(layer.get())) {
                        frame->onDrag = [this, handler](float, float) { (this->*handler)(); };
                        bound = true;
                    }
                    break;
                case Target::kLink:
                    if (auto* link = dynamic_cast<ui::Link*>(layer.get())) {
                        link->onClick = [this, handler](ui::Link&) { (this->*handler)(); };
                        bound = true;
                    }
                    break;
            }
            if (!bound) {
                CONTROLLER_LOG(kError) << "Screen '" << screen.Name() << "': action '"
                                       << layer->action << "' is on a widget that cannot take it";
            }
            // The first row with the hash settles the layer, bound or not.
            break;
        }
    }
}

void GuiController::ActivateScreen(const std::string& name) {
    ui::Screen* screen = GetScreen(name);
    const Personality* personality = TryPersonalityOf();
    // With no personality installed the product counts as no desktop application, so the logo is
    // shown and the header hidden.
    const bool desktopApplication = personality != nullptr && personality->IsDesktopApplication();
    if (name == "splash" || name == "install") {
        if (auto* logo = Element<ui::Layer>(*screen, "install_logo")) {
            logo->visible = !desktopApplication;
        }
        if (auto* header = Element<ui::Layer>(*screen, "install_header")) {
            header->visible = desktopApplication;
        }
    }
    if (name == "splash") {
        if (auto* note = Element<ui::Layer>(*screen, "game_required_space_description")) {
            // Combined with its present value, so a note that the layout hides stays hidden; this
            // can turn it off but never on.
            note->visible = note->visible && !desktopApplication && IsSetupMode();
        }
        const bool korean = Quillmar::String::EqualI(CurrentLocaleName(), "koKR");
        for (const char* id : {"uninstall_instructions_header", "uninstall_instructions_border",
                               "uninstall_instructions_description"}) {
            if (auto* element = Element<ui::Layer>(*screen, id)) element->visible = korean;
        }
        if (korean) {
            if (auto* description =
                    Element<ui::Label>(*screen, "uninstall_instructions_description")) {
                description->text = LocalizedText("Uninstall_Description_Win");
            }
        }
    }
    for (const char* id : {"mac_close_button", "mac_minimize_button"}) {
        if (auto* button = Element<ui::Layer>(*screen, id, false)) button->visible = false;
    }
    // Set before FitToScreen, whose override may ask for the name of the active screen.
    activeScreenName_ = name;
    activeScreen_ = screen;
    CONTROLLER_LOG(kInfo) << "Active screen changed: " << name;
    // Such a screen still becomes the active one, but there is nothing to fit the window to.
    if (screen->Layers().empty()) {
        CONTROLLER_LOG(kError) << "Screen '" << name << "' has no layers; the window is not fitted";
        return;
    }
    FitToScreen();
}

void GuiController::FillErrorScreen(ui::Screen& screen) {
    // Uses the copies made by TakeErrorTexts, in which the line breaks are already converted, and
    // not the pending strings that another thread may write.
    if (auto* text = Element<ui::Label>(screen, "error_text")) text->text = errorMessageText_;
    if (auto* link = Element<ui::Link>(screen, "error_link")) {
        link->text = LocalizedText("Error_Link_Label") + ": " + errorCodeText_;
        // OnErrorLinkClicked opens this address, so the link leads nowhere new until the screen is
        // filled again after a change of code.
        link->url = ErrorHelpUrl(Locale(), errorCodeText_);
    }
}

void GuiController::FillBootstrapScreen(ui::Screen& screen, bool withText, uint32_t now) {
    if (auto* bar = Element<ui::Progress>(screen, "bootstrap_progress")) bar->percent = Progress();
    if (!withText) return;
    if (auto* label = Element<ui::Label>(screen, "bootstrap_text")) {
        // Adds 0 to 3 dots, one more every 500 ms: at 1700 ms the quotient is 3 and gives three
        // dots, and at 2000 ms it is 4 and starts again with none.
        label->text = statusText_ + std::string((now / 500) % 4, '.');
    }
}

// ---- Keys and actions ----

void GuiController::OnEnterKey() {
    if (activeScreen_ == nullptr) return;
    if (activeScreenName_ == "error") {
        RequestQuit();
    } else if (activeScreenName_ == "splash") {
        auto* button = Element<ui::Button>(*activeScreen_, "install_button");
        // The key goes past the widget's own click handling, so a disabled button has to be
        // respected here.
        if (button != nullptr && button->state != ui::Button::kDisabled) OnInstallClicked();
    }
}

void GuiController::OnErrorLinkClicked() {
    auto* link = Element<ui::Link>(*GetScreen("error"), "error_link");
    if (link == nullptr) return;
    bootstrap_->GetAnalytics()->ReportAnalyticsError(kAnalyticsErrorClickThrough, errorCodeText_,
                                                     "");
    // The click is reported in any case, but the browser opens only when there is a code and
    // FillErrorScreen or the layout has set an address.
    if (!errorCodeText_.empty() && !link->url.empty()) Quillmar::URL::OpenInBrowser(link->url);
}

void GuiController::OpenAppPage() {
    std::string locale = Locale();
    // The locale becomes part of the path, so a value that is no valid code is replaced by enUS.
    if (!IsValidLocaleCode(locale)) locale = "enUS";
    Quillmar::URL::OpenInBrowser("http://" + ErrorHelpHost() + "/App/" + locale + "/setup/app");
}

// ---- Resolvers ----

std::string GuiController::ResolveText(const std::string& text) {
    if (!IsKeyReference(text)) return text;
    const std::string key = KeyOf(text);
    const Personality* personality = TryPersonalityOf();
    return LocalizedText(personality != nullptr ? personality->TextKey(key) : key);
}

std::string GuiController::ResolveAsset(const std::string& name) {
    std::string asset = name;
    if (IsKeyReference(name)) {
        const std::string key = KeyOf(name);
        const Personality* personality = TryPersonalityOf();
        asset = personality != nullptr ? personality->ImageName(key) : key;
    }
    // Plain names and names chosen by the personality both end here, so a layout may use either
    // form.
    return ui::ResourceNameForAsset(asset);
}

}  // namespace Bootstrapper
