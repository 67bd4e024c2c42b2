// Starting the desktop application through the agent, to launch the game or to install it.
#include <string>
#include <vector>

#include "applog/EntryStream.h"
#include "applog/Source.h"
#include "bootstrap/LaunchManager.h"
#include "bootstrap/Locator.h"
#include "bootstrap/Personality.h"
#include "bootstrap/Texts.h"
#include "update/BootstrapperAgentManager.h"
#include "update/SimpleInstallContext.h"

namespace Bootstrapper {
namespace {

constexpr const vemo::log::Source& kLog = vemo::log::kBSAgentManagerSource;
constexpr uint32_t kWaitSliceMs = 100;
constexpr int32_t kLaunchConflict = 2410;
constexpr int32_t kLaunchBusy = 94;
constexpr int32_t kLaunchFailed = 93;
constexpr int32_t kInstallMediaDisk = 0;
constexpr int32_t kInstallMediaStreamed = 1;

// Both ends of the range count, so 2100 and 3003 match while 805 and 3004 do not; codes 1 and 2
// are taken in singly.
bool IsAgentOwnError(int32_t code) {
    return (code >= 2100 && code <= 3003) || code == 1 || code == 2;
}

}  // namespace

void AgentManager::QuoteArgument(std::vector<std::string>& arguments, const std::string& key,
                                 const std::string& value) {
    size_t end = value.size();
    while (end > 0 && (value[end - 1] == ' ' || value[end - 1] == '\t' || value[end - 1] == '\\')) {
        --end;
    }
    std::string argument = key;
    argument.reserve(key.size() + end + 4);
    for (size_t i = 0; i < end; ++i) {
        // Only quotes in the value get a backslash, so it's becomes it\'s. The key is copied as
        // given, and no surrounding quotes are added: two words stays one list element with its
        // blank.
        if (value[i] == '\'' || value[i] == '"') argument.push_back('\\');
        argument.push_back(value[i]);
    }
    arguments.push_back(std::move(argument));
}

bool AgentManager::IsDesktopApplication() const {
    // An override in the settings wins; the personality is asked only when that callback is empty.
    if (settings_.isDesktopApplication) return settings_.isDesktopApplication();
    return PersonalityOf().IsDesktopApplication();
}

std::string AgentManager::GamePath() const {
    return locator_->ProcessPath().empty() ? locator_->OwnFolder() : locator_->ProcessFolder();
}

void AgentManager::AppendInstalledLanguage(std::vector<std::string>& arguments) const {
    // Without an install context no language is sent; with one, the locale enUS adds
    // --setlanguage=enUS and --setregion=US.
    if (!installContext_) return;
    const std::string locale = locator_->Locale();
    QuoteArgument(arguments, "--setlanguage=", locale);
    QuoteArgument(arguments, "--setregion=", RegionForLocale(locale));
}

void AgentManager::LaunchClientViaAgent(BootstrapController& controller) {
    // Stored before the launch because LaunchDesktopApp has no controller parameter and reads
    // controller_ for its wait; otherwise a quit could go unseen there.
    RememberController(controller);
    const std::string uid = locator_->Uid();
    VEMO_LOG(kLog, vemo::log::kInfo) << "Agent launching client to launch " << uid;
    std::vector<std::string> arguments = launchManager_->PassThroughArguments();
    if (!IsDesktopApplication()) {
        QuoteArgument(arguments, "--gamepath=", GamePath());
        QuoteArgument(arguments, "--game=", uid);
    }
    AppendInstalledLanguage(arguments);
    LaunchDesktopApp(arguments);
}

void AgentManager::InstallClientViaAgent(BootstrapController& controller) {
    RememberController(controller);
    const std::string uid = locator_->Uid();
    VEMO_LOG(kLog, vemo::log::kInfo) << "Agent launching client to install " << uid;
    std::vector<std::string> arguments = launchManager_->PassThroughArguments();
    if (!IsDesktopApplication()) {
        const std::string locale = locator_->Locale();
        arguments.push_back("--install");
        QuoteArgument(arguments, "--game=", uid);
        QuoteArgument(arguments, "--installlocale=", locale);
        QuoteArgument(arguments, "--installregion=", RegionForLocale(locale));
        locator_->DetectInstallMedia();
        const int32_t media = locator_->IsStreamed() ? kInstallMediaStreamed : kInstallMediaDisk;
        if (media == kInstallMediaDisk) {
            arguments.push_back("--diskinstall");
            QuoteArgument(arguments, "--tomepath=", locator_->TomePath());
            const std::string major = locator_->MajorInstallVersion();
            // An empty major version leaves the option out instead of sending it without a value.
            if (!major.empty()) QuoteArgument(arguments, "--majorinstallver=", major);
        } else if (media == kInstallMediaStreamed) {
            arguments.push_back("--torrentinstall");
        }
        // Encryption is tested apart from the media branch, so an encrypted tome on disk sends
        // --diskinstall, --tomepath and then --encrypted.
        if (locator_->InstallKind() == kInstallKindEncryptedTome) {
            arguments.push_back("--encrypted");
        }
    }
    AppendInstalledLanguage(arguments);
    LaunchDesktopApp(arguments);
}

void AgentManager::LaunchDesktopApp(const std::vector<std::string>& arguments) {
    // The reset must come before the call: the answer can arrive while LaunchGame is still
    // running, and a later reset would wipe it and leave the loop waiting to its limit.
    clientState_.Reset();
    RequireClient().LaunchGame(clientUid_, arguments);
    // Milliseconds become nanoseconds, widened before the multiplication: 120000 ms gives
    // 120000000000, more than 32 bits hold.
    const Quillmar::Time::Timestamp deadline =
        settings_.now() + static_cast<Quillmar::Time::Timestamp>(settings_.launchTimeoutMs) * 1000000;
    BootstrapController* controller = controller_.load(std::memory_order_acquire);
    // A finished launch or a nonzero code ends the wait. The short slices bound how late a quit or
    // the deadline is noticed, and a quit returns with neither an exception nor the success entry.
    while (!clientState_.Done() && clientState_.Code() == 0) {
        if (controller != nullptr && controller->QuitRequested()) return;
        if (settings_.now() > deadline) break;
        clientState_.Wait(kWaitSliceMs);
    }
    const AgentWaitState::Values values = clientState_.Snapshot();
    // This test has to precede the range test: 2410 also lies within 2100 to 3003 and would
    // otherwise be thrown as 93 instead of 94.
    if (values.code == kLaunchConflict) {
        VEMO_LOG(kLog, vemo::log::kError) << "Failed to launch Velmora due to conflict: " << values.code;
        throw BootstrapperException(kLaunchBusy);
    }
    if (IsAgentOwnError(values.code)) {
        VEMO_LOG(kLog, vemo::log::kError) << "Failed to launch Velmora via agent: " << values.code;
        throw BootstrapperException(kLaunchFailed);
    }
    // Two ways lead here: the limit passed without an answer, or a code outside the agent's own
    // range, such as 805, ended the wait before the launch was done.
    if (!values.done) {
        VEMO_LOG(kLog, vemo::log::kInfo)
            << "Failed to launch Velmora due to ongoing operations (or unknown).";
        throw BootstrapperException(kLaunchFailed);
    }
    VEMO_LOG(kLog, vemo::log::kInfo) << "Velmora launched successfully.";
}

}  // namespace Bootstrapper
