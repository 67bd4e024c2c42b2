// The install form on the "splash" screen: the agent's proposal shown, checked and handed
// back. These are GuiController's members; everything here runs on the window thread.
#include <utility>

#include "applog/EntryStream.h"
#include "applog/Source.h"
#include "base/string/Printf.h"
#include "bootstrap/Locator.h"
#include "bootstrap/Personality.h"
#include "bootstrap/Texts.h"
#include "ui/GuiController.h"
#include "ui/Widgets/Button.h"
#include "ui/Widgets/Checkbox.h"
#include "ui/Widgets/Label.h"
#include "ui/Widgets/Status.h"

// Pastes the level onto ::vemo::log::, so callers pass a bare name such as kWarning.
#define INSTALL_FORM_LOG(level) VEMO_LOG(::vemo::log::kMainSource, ::vemo::log::level)

namespace Bootstrapper {

namespace {

constexpr int32_t kCheckInsufficientSpace = 801;
constexpr int32_t kCheckInvalidFolderName = 808;

// 801 is left out, so a lack of space marks the space line and not the location.
bool IsBadLocation(int32_t checkCode) {
    switch (checkCode) {
        case 800:
        case 804:
        case 805:
        case 806:
        case kCheckInvalidFolderName:
            return true;
        default:
            return false;
    }
}

// The notice key of a check code; null for codes that show no notice.
const char* NoticeKey(int32_t checkCode) {
    // 808 has to be tested before IsBadLocation, which accepts it too and would give the general
    // folder notice. A code such as 803 gets null here, yet ValidateInstallForm still disables the
    // button for it.
    if (checkCode == kCheckInsufficientSpace) return "Notice_InsufficientSpace";
    if (checkCode == kCheckInvalidFolderName) return "Notice_InvalidFolderName";
    if (IsBadLocation(checkCode)) return "Notice_InvalidInstallFolder";
    return nullptr;
}

}  // namespace

void GuiController::PostInstallForm(const InstallFormInfo& info) {
    // The task holds its own copy of info, so the caller's object may be gone by the time it runs.
    PostTask([this, info] { ReceiveInstallForm(info); });
}

void GuiController::PostInstallFormAccepted() {
    PostTask([this] { requestedState_ = UISTATE_RUNNING_INSTALL_PROGRESS; });
}

bool GuiController::HasUsableInterstitial() {
    // The answer is worked out on the first call and kept, so the warning is logged at most once,
    // and a personality that is absent at that moment counts as having no interstitial from then
    // on.
    if (!interstitialChecked_) {
        interstitialChecked_ = true;
        const Personality* personality = TryPersonalityOf();
        interstitialUsable_ = personality != nullptr && personality->HasInterstitial();
        // Without a layout there would be nothing to dismiss, and the form would never come.
        if (interstitialUsable_ && GetScreen("interstitial")->Layers().empty()) {
            INSTALL_FORM_LOG(kWarning)
                << "The product has an interstitial screen but no layout for it; the install "
                   "form is shown at once";
            interstitialUsable_ = false;
        }
    }
    return interstitialUsable_;
}

void GuiController::ReceiveInstallForm(const InstallFormInfo& info) {
    if (HasUsableInterstitial() && !interstitialDismissed_) {
        Quillmar::Lock::CriticalSectionLock lock(lock_);
        // A second form that arrives before the dismissal replaces the first, so only the latest
        // one is shown.
        deferredTask_ = [this, info] { ShowInstallForm(info); };
        // The state is only asked to move forward; at the interstitial or beyond it, the form just
        // waits in deferredTask_.
        if (currentState_ < UISTATE_RUNNING_INTERSTITIAL) {
            requestedState_ = UISTATE_RUNNING_INTERSTITIAL;
        }
        return;
    }
    ShowInstallForm(info);
}

void GuiController::DismissInterstitial() {
    std::function<void()> task;
    {
        Quillmar::Lock::CriticalSectionLock lock(lock_);
        // From here on ReceiveInstallForm shows forms directly instead of deferring them.
        interstitialDismissed_ = true;
        task = std::move(deferredTask_);
        // A moved-from std::function has an unspecified value, so it is cleared explicitly; a
        // second dismissal then finds nothing to run.
        deferredTask_ = nullptr;
    }
    // Run after the block has released the lock, because ShowInstallForm takes the same lock
    // itself.
    if (task) task();
}

void GuiController::ShowInstallForm(const InstallFormInfo& info) {
    Quillmar::Lock::CriticalSectionLock lock(lock_);
    productFolderName_ = info.productFolderName;
    SetupInstallForm(*GetScreen("splash"), info, IsSetupMode());
    // With an empty folder name the form is filled in but no state change is requested. A later
    // proposal, arriving at or past UISTATE_RUNNING_INSTALL_INIT, updates the values without
    // pulling the state back.
    if (!productFolderName_.empty() && currentState_ < UISTATE_RUNNING_INSTALL_INIT) {
        requestedState_ = UISTATE_RUNNING_INSTALL_INIT;
    }
}

void GuiController::SetupInstallForm(ui::Screen& screen, const InstallFormInfo& info,
                                     bool setupMode) {
    if (auto* location = Element<ui::Label>(screen, "vemo_install_location")) {
        location->text = info.shownLocation;
    }
    const std::string required = FormatByteSize(info.requiredSpace);
    // Free space is measured for info.location, while the label above displays info.shownLocation.
    const std::string available = FormatByteSize(FreeDiskSpaceForPath(info.location));
    if (auto* space = Element<ui::Label>(screen, "vemo_install_space")) {
        char text[Quillmar::String::kFormatBufferSize];
        // The localized text is itself the format string, so it has to take two strings in this
        // order: required space, then available space.
        Quillmar::String::Printf(text, sizeof text,
                                 LocalizedText("Install_Space_Requirements").c_str(),
                                 required.c_str(), available.c_str());
        space->text = text;
    }
    ValidateInstallForm(screen, info.checkCode, setupMode);
}

// Sets the whole error display from one code, so a later call with 0 clears what an earlier one
// raised. For 801 the notice reads Notice_InsufficientSpace, the space line is in alert, the
// location is not, the note is hidden and the button is disabled.
void GuiController::ValidateInstallForm(ui::Screen& screen, int32_t checkCode, bool setupMode) {
    const char* noticeKey = NoticeKey(checkCode);
    auto* notice = Element<ui::Label>(screen, "install_form_error");
    if (notice != nullptr && noticeKey != nullptr) notice->text = LocalizedText(noticeKey);
    if (auto* space = Element<ui::Status>(screen, "vemo_install_space")) {
        space->alert = checkCode == kCheckInsufficientSpace;
    }
    if (auto* location = Element<ui::Status>(screen, "vemo_install_location")) {
        location->alert = IsBadLocation(checkCode);
    }
    // Without a key the old text stays in the label but is hidden.
    if (notice != nullptr) notice->visible = noticeKey != nullptr;
    if (auto* note = Element<ui::Layer>(screen, "game_required_space_description")) {
        const Personality* personality = TryPersonalityOf();
        const bool desktopApplication =
            personality != nullptr && personality->IsDesktopApplication();
        note->visible = !desktopApplication && checkCode == 0 && setupMode;
    }
    if (auto* button = Element<ui::Button>(screen, "install_button")) {
        if (checkCode != 0) {
            // Codes without a notice block the button too; only 0 lets the user go on.
            button->state = ui::Button::kDisabled;
        } else if (button->state == ui::Button::kDisabled) {
            // Only a disabled button is reset, so a repeated successful check leaves its other
            // states alone.
            button->state = ui::Button::kNormal;
        }
    }
}

void GuiController::OnInstallClicked() {
    auto* shortcut = Element<ui::Checkbox>(*GetScreen("splash"), "vemo_shortcut_checkbox");
    AgentManagerPort& agent = bootstrap_->GetAgentManager();
    // The shortcut choice is handed over before the confirmation, so the agent has it when told to
    // proceed. A layout without the checkbox counts as unchecked.
    agent.SetInstallShortcut(shortcut != nullptr && shortcut->checked);
    agent.ConfirmInstallConfiguration();
}

void GuiController::ChooseInstallLocation() {
    ui::Screen* splash = GetScreen("splash");
    std::string path;
    std::string productFolderName;
    {
        // The lock covers only the copying of the label text and folder name; it is released
        // before ChooseFolder runs.
        Quillmar::Lock::CriticalSectionLock lock(lock_);
        if (auto* location = Element<ui::Label>(*splash, "vemo_install_location")) {
            path = location->text;
        }
        productFolderName = productFolderName_;
    }
    // The chooser works on a copy: whatever it leaves in it on a false result is not used.
    if (!ChooseFolder(path, productFolderName)) return;
    // The label is not changed here; SetupInstallForm writes the location when a form is next
    // shown.
    if (!bootstrap_->GetAgentManager().SetGameDirectory(path)) {
        INSTALL_FORM_LOG(kWarning) << "No install context takes the chosen folder '" << path << "'";
    }
}

}  // namespace Bootstrapper
