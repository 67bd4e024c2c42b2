/*
 * Builds one install request and keeps resending it to the agent until the install form is
 * accepted or the wait ends. Form callbacks and setters edit the request under lock_, mark it
 * changed and signal an event; WaitForConfiguration wakes on that event and submits a copy. A form
 * with gaps is answered by filling them from its own defaults, while a complete one is passed to
 * the controller. The time of the last timed submission is shared by the whole process.
 */
#include "update/SimpleInstallContext.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "applog/EntryStream.h"
#include "applog/Source.h"
#include "base/string/String.h"
#include "update/BootstrapperAgentManager.h"

namespace Bootstrapper {
namespace {

constexpr const vemo::log::Source& kLog = vemo::log::kBSAgentManagerSource;
constexpr Quillmar::Time::Timestamp kResubmitAfterNs = 5000000000;
// Bounds how long a quit request or a completed state can go unnoticed while no event arrives.
constexpr uint32_t kWaitSliceMs = 100;

// Process-wide: set on the first wait of the process. Only the "Bootstrapper" thread touches it.
std::atomic<bool> lastSubmissionSet{false};
std::atomic<Quillmar::Time::Timestamp> lastSubmission{0};

}  // namespace

SimpleInstallContext::SimpleInstallContext(const std::string& tomePath,
                                           BootstrapController* controller,
                                           Agent::AgentManager* client, std::string uid,
                                           std::string patchUrl, std::string productCode,
                                           std::string locale, std::string region,
                                           std::function<Quillmar::Time::Timestamp()> now)
    : controller_(controller),
      uid_(std::move(uid)),
      patchUrl_(std::move(patchUrl)),
      productCode_(std::move(productCode)),
      locale_(std::move(locale)),
      region_(std::move(region)),
      client_(client),
      now_(std::move(now)),
      event_(Quillmar::Lock::CreateAutoResetEvent()) {
    if (!tomePath.empty()) {
        request_.installType = Agent::kInstallFromTome;
        request_.tome = tomePath;
    } else {
        request_.installType = Agent::kInstallDownload;
    }
    request_.shortcut = "all";
}

SimpleInstallContext::~SimpleInstallContext() {
    Quillmar::Lock::CloseEvent(event_);
}

// Makes the next wait start the resend interval afresh instead of inheriting an older time.
void SimpleInstallContext::ForgetLastSubmission() {
    lastSubmissionSet = false;
    lastSubmission = 0;
}

Agent::InstallType SimpleInstallContext::GetInstallType() const {
    std::lock_guard hold(lock_);
    return request_.installType;
}

Agent::RequestFields SimpleInstallContext::Request() const {
    std::lock_guard hold(lock_);
    return request_;
}

// Callers hold lock_, because the waiting thread reads and clears the flag under it.
void SimpleInstallContext::MarkChanged() {
    changed_ = true;
}

void SimpleInstallContext::OnInstallForm(const Agent::Scoped<Agent::InstallForm>& form) {
    if (!form) return;
    bool filled = false;
    {
        std::lock_guard hold(lock_);
        const Agent::InstallFormFields::Language& language = form->language;
        if (language.language.empty() && !language.defaults.empty()) {
            if (request_.languages.empty()) {
                request_.languages = language.defaults;
                request_.primaryLanguage = language.defaults.front();
            }
            filled = true;
        }
        // An empty folder in the form counts as filled even when the request already has one, so
        // the held choice is sent again rather than overwritten.
        if (form->gameDir.gameDir.empty()) {
            // The agent's default folder and the folder name are joined as they come.
            if (request_.gameDir.empty()) {
                request_.gameDir = form->gameDir.defaultDir + form->gameDir.dirName;
            }
            filled = true;
        }
        if (!form->eula.eula) {
            request_.eula = true;
            filled = true;
        }
        // Switches to a download, but does not set filled, so this alone triggers no submission.
        if (!form->tomePath.tomeTorrent.empty()) {
            request_.installType = Agent::kInstallDownload;
            request_.tome = form->tomePath.tomeTorrent;
        }
        if (filled) MarkChanged();
    }
    if (filled) {
        Quillmar::Lock::SignalEvent(event_);
        return;
    }
    if (controller_ == nullptr) return;
    InstallFormInfo info;
    info.location = form->gameDir.gameDir;
    info.shownLocation = form->gameDir.gameDir;
    info.productFolderName = form->gameDir.dirName;
    // Negative sizes become 0; a plain cast would turn -1 into a huge unsigned number.
    info.requiredSpace =
        form->gameDir.requiredSpace > 0 ? static_cast<uint64_t>(form->gameDir.requiredSpace) : 0;
    info.checkCode = form->gameDir.error;
    controller_->PostInstallForm(info);
}

void SimpleInstallContext::OnInstallFormAccepted() {
    // Posted before accepted_ is set, so the controller is told before the waiting thread can see
    // the acceptance and return.
    if (controller_ != nullptr) controller_->PostInstallFormAccepted();
    {
        std::lock_guard hold(lock_);
        accepted_ = true;
    }
    Quillmar::Lock::SignalEvent(event_);
}

void SimpleInstallContext::Submit() {
    Agent::Scoped<Agent::LocalRequestInfo> copy;
    {
        std::lock_guard hold(lock_);
        // The copy is taken under the lock and sent after its release, so setters are not blocked
        // during the agent call.
        copy = new Agent::LocalRequestInfo(request_);
    }
    if (client_ != nullptr) client_->SubmitInstallRequest(uid_, copy);
}

void SimpleInstallContext::WaitForConfiguration(AgentWaitState& state) {
    if (!lastSubmissionSet.exchange(true)) lastSubmission = now_();
    VEMO_LOG(kLog, vemo::log::kDebug) << "Waiting for user to finish installation configuration.";
    // Without a controller there is no quit check, so only acceptance, completion or a nonzero
    // code ends the loop.
    while (controller_ == nullptr || !controller_->QuitRequested()) {
        // An agent that installs without asking for the form never accepts one.
        if (state.Completed()) return;
        if (Quillmar::Lock::WaitEvent(event_, kWaitSliceMs)) {
            bool submit = false;
            {
                std::lock_guard hold(lock_);
                if (accepted_) return;
                // Signals sent close together can merge into one wake-up, so the flag, not the
                // number of signals, decides; several edits then go out as one submission.
                submit = std::exchange(changed_, false);
            }
            if (submit) Submit();
            continue;
        }
        const Quillmar::Time::Timestamp now = now_();
        // With a last time of 0, a reading of 5000000000 does not resend but 5000000001 does.
        // Submissions triggered by the event leave this time unchanged.
        if (now - lastSubmission.load() > kResubmitAfterNs) {
            lastSubmission = now;
            {
                std::lock_guard hold(lock_);
                request_.finalized = false;
            }
            Submit();
        } else if (state.Code() != 0) {
            return;
        }
    }
}

void SimpleInstallContext::SetGameDir(const std::string& directory) {
    {
        std::lock_guard hold(lock_);
        // A path differing only in case counts as the same, so nothing is stored or sent.
        if (Quillmar::String::EqualI(request_.gameDir.c_str(), directory.c_str())) return;
        request_.gameDir = directory;
        MarkChanged();
    }
    Quillmar::Lock::SignalEvent(event_);
}

void SimpleInstallContext::SetShortcut(bool on) {
    const char* text = on ? "all" : "none";
    {
        std::lock_guard hold(lock_);
        if (Quillmar::String::EqualI(request_.shortcut.c_str(), text)) return;
        request_.shortcut = text;
        MarkChanged();
    }
    Quillmar::Lock::SignalEvent(event_);
}

// Neither marks a change nor signals, so the language travels with the next submission. Adding
// "enUS", "deDE", "ENUS" to an empty list keeps two entries, with "enUS" as primary; a nonempty
// list also stops the form's defaults from being used.
void SimpleInstallContext::AddLanguage(const std::string& language) {
    std::lock_guard hold(lock_);
    for (const std::string& held : request_.languages) {
        if (Quillmar::String::EqualI(held.c_str(), language.c_str())) return;
    }
    request_.languages.push_back(language);
    if (request_.primaryLanguage.empty()) request_.primaryLanguage = language;
}

void SimpleInstallContext::Confirm() {
    {
        std::lock_guard hold(lock_);
        request_.finalized = true;
        MarkChanged();
    }
    Quillmar::Lock::SignalEvent(event_);
}

}  // namespace Bootstrapper
