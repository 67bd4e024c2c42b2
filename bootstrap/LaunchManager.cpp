/*
 * Turns the command line and an options file into the settings of a run. Initialize parses the
 * arguments into a map of names and values, then applies that map to the flags and to the Locator.
 * Only a process not marked as spawned goes on to read the options file, which fills gaps in the
 * map, and applies the map again. The mode and the crash thread come last, since they depend on
 * the applied values. The map is kept because the arguments of a respawned process are made from
 * it, while names that match no option are copied aside for the desktop application.
 */
#include "bootstrap/LaunchManager.h"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "applog/EntryStream.h"
#include "applog/Source.h"
#include "base/file/TrustedFile.h"
#include "base/string/String.h"
#include "base/thread/Thread.h"
#include "bootstrap/Locator.h"

namespace Bootstrapper {

namespace {

using Quillmar::File::OptionsFileResult;

// The position of a name is its LaunchOption number minus 1, so the two lists must change
// together: "--mfilurl" stands at index 11 for kOptionManifestUrl = 12. A name too few would leave
// an empty entry at the end, which FindLaunchOption would match with an empty name.
constexpr std::array<std::string_view, kLaunchOptionCount> kOptionNames = {
    "--agentdir",   "--vemodir",    "--clientdir",     "--patchurl",       "--setupdir",
    "--spawned",    "--tomepath",   "--processpath",   "--elevated",       "--error",
    "--agenterror", "--mfilurl",    "--latestversion", "--fixpermissions", "--forceupdate",
    "--transport",  "--lang",       "--locale",        "--session",        "--producttype",
    "--mode",       "--crashdelay",
};

// The double quote belongs here because BuildRelaunchArguments puts one on either side of a value
// and ParseOption has to take them off again.
constexpr std::string_view kTrimSet = " \f\n\r\t\v\"";
constexpr std::string_view kWhiteSpace = " \f\n\r\t\v";
constexpr std::string_view kElevatedPrefix = "--elevated --";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr const char kCrashThreadName[] = "Debug Crash Thread";

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Quillmar::String::AsciiToLower(a[i]) != Quillmar::String::AsciiToLower(b[i])) {
            return false;
        }
    }
    return true;
}

bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (EqualsIgnoringCase(text.substr(i, word.size()), word)) return true;
    }
    return false;
}

bool Contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

bool IsWhiteSpace(char c) {
    return kWhiteSpace.find(c) != std::string_view::npos;
}

const char* DescribeRefusal(OptionsFileResult result) {
    switch (result) {
        case OptionsFileResult::kNotRegular:
            return "not a regular file";
        case OptionsFileResult::kForeignOwner:
            return "belongs to another user";
        case OptionsFileResult::kWritableByOthers:
            return "writable by other users";
        case OptionsFileResult::kTooLarge:
            return "too large";
        case OptionsFileResult::kUnreadable:
            return "unreadable";
        case OptionsFileResult::kRead:
        case OptionsFileResult::kMissing:
            break;
    }
    return "";
}

// The crash thread's wait: a deadline on a condition that nothing signals, so the thread
// does not spin and wakes only when the time is up.
void WaitOnUnsignalledCondition(int64_t milliseconds) {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // wait_until may return before the deadline without a signal, so the loop goes back to waiting
    // until it reports the timeout.
    while (never.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
}

std::atomic<CrashDelayWait> crashDelayWait{nullptr};

intptr_t CrashThreadMain(void* argument) {
    const auto milliseconds = static_cast<int64_t>(reinterpret_cast<intptr_t>(argument));
    // Loaded once, so that a SetCrashDelayWait(nullptr) between the check and the call cannot lead
    // to a null call.
    const CrashDelayWait wait = crashDelayWait.load();
    (wait != nullptr ? wait : WaitOnUnsignalledCondition)(milliseconds);
    ProvokeUnhandledFault();
}

}  // namespace

std::string_view LaunchOptionName(int32_t option) {
    if (option < 1 || option > kLaunchOptionCount) return {};
    return kOptionNames[static_cast<size_t>(option - 1)];
}

int32_t FindLaunchOption(std::string_view name) {
    for (int32_t option = 1; option <= kLaunchOptionCount; ++option) {
        if (EqualsIgnoringCase(name, LaunchOptionName(option))) return option;
    }
    return 0;
}

bool LaunchOptionTakesPath(int32_t option) {
    switch (option) {
        case kOptionAgentDir:
        case kOptionVemoDir:
        case kOptionClientDir:
        case kOptionPatchUrl:
        case kOptionSetupDir:
        case kOptionTomePath:
        case kOptionProcessPath:
        case kOptionManifestUrl:
            return true;
        default:
            return false;
    }
}

std::string_view TrimOptionText(std::string_view text) {
    const size_t first = text.find_first_not_of(kTrimSet);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kTrimSet);
    return text.substr(first, last - first + 1);
}

// For example, " -12ab" gives -12, "+5" gives 5, "-" gives 0 and "99999999999" gives INT32_MAX.
int32_t ParseOptionNumber(std::string_view text) {
    size_t start = 0;
    while (start < text.size() && IsWhiteSpace(text[start])) ++start;
    bool negative = false;
    size_t digits = start;
    if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) {
        negative = text[digits] == '-';
        ++digits;
    }
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == digits) return 0;
    // from_chars takes a '-' but not a '+', and reads without the C locale.
    const char* first = text.data() + (negative ? digits - 1 : digits);
    int32_t value = 0;
    const std::from_chars_result result = std::from_chars(first, text.data() + end, value);
    // On overflow from_chars leaves value at 0, so the end of the range has to be chosen by sign
    // here.
    if (result.ec == std::errc::result_out_of_range) return negative ? INT32_MIN : INT32_MAX;
    return value;
}

// For "--elevated --clientdir=/a--b --lang=deDE" the starts are 0, 11 and 29. The "--" in /a--b
// follows a letter and starts nothing. The first two pieces keep their trailing space, which
// ParseOption trims. The pieces are views into the argument and must not outlive its text.
std::vector<std::string_view> SplitElevatedArgument(std::string_view argument) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 1 < argument.size(); ++i) {
        if (argument[i] == '-' && argument[i + 1] == '-' &&
            (i == 0 || IsWhiteSpace(argument[i - 1]))) {
            starts.push_back(i);
        }
    }
    std::vector<std::string_view> pieces;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : argument.size();
        const std::string_view piece = argument.substr(starts[k], end - starts[k]);
        if (piece.size() > 2) pieces.push_back(piece);
    }
    return pieces;
}

void SetCrashDelayWait(CrashDelayWait wait) {
    crashDelayWait.store(wait);
}

LaunchManager::LaunchManager(std::shared_ptr<Locator> locator) : locator_(std::move(locator)) {}

LaunchManager::~LaunchManager() = default;

void LaunchManager::Initialize() {
    Initialize(Quillmar::System::GetCommandLineArgs());
}

void LaunchManager::Initialize(const Quillmar::System::ArgumentList& arguments) {
    ParseCommandLine(arguments);
    // This first pass settles whether the process was spawned, which "--processpath" also implies,
    // so it must come before the check below.
    ApplyOptions();
    if (!Spawned()) {
        ReadOptionsFile();
        ApplyOptions();
    }
    if (!ModeGiven()) setupMode_ = ContainsIgnoringCase(RunFileName(), "setup") ? 1 : 0;
    if (crashDelay_ > 0) StartCrashThread();
}

void LaunchManager::ParseCommandLine(const Quillmar::System::ArgumentList& arguments) {
    if (arguments.Count() == 2 && std::string_view(arguments[1]).starts_with(kElevatedPrefix)) {
        const std::vector<std::string_view> pieces = SplitElevatedArgument(arguments[1]);
        for (size_t i = 0; i < pieces.size(); ++i) {
            // Only the last piece runs to the end of the argument, where a cut would be.
            ParseOption(pieces[i], true, arguments.IsCut(1) && i + 1 == pieces.size());
        }
        return;
    }
    for (size_t i = 1; i < arguments.Count(); ++i) {
        ParseOption(arguments[i], true, arguments.IsCut(i));
    }
}

// Splits at the first '=', so a value may hold more of them: --session="a=b" gives the name
// --session and the value a=b. Without '=' the whole text is the name and the value is empty.
void LaunchManager::ParseOption(std::string_view text, bool overwrite, bool cut) {
    const size_t equals = text.find('=');
    const std::string name(TrimOptionText(text.substr(0, equals)));
    const std::string value(equals == std::string_view::npos
                                ? std::string_view()
                                : TrimOptionText(text.substr(equals + 1)));
    // A cut value of another kind, such as a session, is still stored in its shortened form.
    if (cut && LaunchOptionTakesPath(FindLaunchOption(name))) {
        VEMO_LOG(vemo::log::kMainSource, vemo::log::kWarning)
            << "Command-line option " << name << " ignored: its value is longer than "
            << Quillmar::System::kMaxArgumentLength << " bytes";
        return;
    }
    // With overwrite the last of several equal names wins, as on the command line. Without it the
    // first one stays, so the options file cannot replace a command-line entry of the same exact
    // name.
    if (overwrite) {
        options_[name] = value;
    } else {
        options_.emplace(name, value);
    }
}

void LaunchManager::ReadOptionsFile() {
    const std::string path = OptionsFilePath(locator_->OwnPath());
    std::string text;
    const OptionsFileResult result = Quillmar::File::ReadTrustedOptionsFile(path, &text);
    if (result == OptionsFileResult::kMissing) return;
    if (result != OptionsFileResult::kRead) {
        VEMO_LOG(vemo::log::kMainSource, vemo::log::kWarning)
            << "Options file ignored (" << DescribeRefusal(result) << "): " << path;
        return;
    }
    std::string_view rest(text);
    // The mark has to go first: its bytes are not in the trim set, so it would end up inside the
    // first option's name.
    if (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
    rest = TrimOptionText(rest);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        // The file names its options without dashes. From "lang=deDE\r\n\r\nforceupdate" come
        // "--lang=deDE", a bare "--" for the blank line, which the size check drops, and
        // "--forceupdate".
        const std::string line = "--" + std::string(TrimOptionText(rest.substr(0, end)));
        if (line.size() > 2) ParseOption(line, false, false);
        // Without this exit the last line would repeat for ever, as npos + 1 wraps to 0 and
        // nothing would be removed.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
}

// The map's byte order decides between options that set the same field. "--agenterror" comes
// before "--crashdelay", and that before "--error", so the error code ends as 1000, as 1 or as the
// value of "--error", whichever of the given options is last in that order. In the same way
// "--locale" is applied after "--lang".
void LaunchManager::ApplyOptions() {
    for (const auto& [name, value] : options_) {
        const int32_t option = FindLaunchOption(name);
        if (option == 0) {
            unrecognised_[name] = value;
        } else {
            ApplyOption(option, value);
        }
    }
}

// For options that are plain flags the presence counts and the value is ignored, so "--spawned=0"
// sets the flag too.
void LaunchManager::ApplyOption(int32_t option, const std::string& value) {
    switch (option) {
        case kOptionAgentDir:
            locator_->SetAgentDirectory(value, true);
            break;
        case kOptionVemoDir:
            locator_->SetVemoDirectory(value, true);
            break;
        case kOptionClientDir:
            clientDirectory_ = value;
            break;
        case kOptionPatchUrl:
            locator_->SetPatchServiceUrl(value);
            break;
        case kOptionSetupDir:
            locator_->SetSetupDirectory(value, true);
            break;
        case kOptionSpawned:
            spawned_ = 1;
            break;
        case kOptionTomePath:
            locator_->SetTomePath(value);
            break;
        // Naming a starting process makes this run count as spawned, so Initialize skips the
        // options file.
        case kOptionProcessPath:
            locator_->SetProcessPath(value);
            spawned_ = 1;
            break;
        case kOptionElevated:
            elevated_ = 1;
            break;
        case kOptionError:
            errorCode_ = ParseOptionNumber(value);
            break;
        case kOptionAgentError:
            errorCode_ = 1000;
            agentErrorCode_ = ParseOptionNumber(value);
            break;
        case kOptionManifestUrl:
            manifestUrl_ = value;
            break;
        case kOptionLatestVersion:
            latestVersion_ = ParseOptionNumber(value);
            break;
        case kOptionFixPermissions:
            fixPermissions_ = 1;
            break;
        case kOptionForceUpdate:
            forceUpdate_ = 1;
            break;
        case kOptionTransport:
            transport_ = ParseOptionNumber(value);
            break;
        case kOptionLang:
        case kOptionLocale:
            locator_->SetLocale(value);
            break;
        case kOptionSession:
            session_ = value;
            break;
        case kOptionProductType:
            // Any other value gives 0 but still counts as given, so ProductType no longer looks at
            // the file name.
            productType_ = EqualsIgnoringCase(value, "beta")  ? 1
                           : EqualsIgnoringCase(value, "ptr") ? 2
                                                              : 0;
            productTypeGiven_ = 1;
            break;
        // An unknown value sets neither field, so on its own it leaves the mode to the file name
        // in Initialize.
        case kOptionMode:
            if (EqualsIgnoringCase(value, "launcher")) {
                setupMode_ = 0;
                modeGiven_ = 1;
            } else if (EqualsIgnoringCase(value, "setup")) {
                setupMode_ = 1;
                modeGiven_ = 1;
            }
            break;
        case kOptionCrashDelay:
            errorCode_ = 1;
            crashDelay_ = ParseOptionNumber(value);
            break;
        default:
            break;
    }
}

std::string LaunchManager::RunFileName() const {
    const std::string& process = locator_->ProcessFileName();
    return process.empty() ? locator_->OwnFileName() : process;
}

// A file name holding "Beta" gives 1 even when it also holds "Public" and "Test".
int32_t LaunchManager::ProductType() const {
    if (ProductTypeGiven()) return productType_;
    const std::string name = RunFileName();
    if (Contains(name, "Beta")) return 1;
    if (Contains(name, "Public") && Contains(name, "Test")) return 2;
    return 0;
}

void LaunchManager::SetOptionIfAbsent(int32_t option, std::string_view value) {
    const std::string_view name = LaunchOptionName(option);
    if (name.empty()) return;
    options_.emplace(std::string(name), std::string(value));
}

void LaunchManager::AddElevatedOption() {
    SetOptionIfAbsent(kOptionElevated, {});
}

void LaunchManager::EraseForceUpdate() {
    options_.erase(std::string(LaunchOptionName(kOptionForceUpdate)));
}

// The value "/a b" for "--clientdir" becomes the single argument --clientdir="/a b", whose outer
// quotes the ParseOption of the new process trims.
void LaunchManager::BuildRelaunchArguments(std::vector<std::string>& arguments,
                                           std::string_view name, std::string_view value) {
    name = TrimOptionText(name);
    value = TrimOptionText(value);
    if (name.empty()) return;
    std::string argument(name);
    if (!value.empty()) {
        argument += "=\"";
        argument += value;
        argument += '"';
    }
    arguments.push_back(std::move(argument));
}

// Values go out without added quotes, unlike in BuildRelaunchArguments.
std::vector<std::string> LaunchManager::PassThroughArguments() const {
    std::vector<std::string> arguments;
    for (const auto& [name, value] : unrecognised_) {
        arguments.push_back(value.empty() ? name : name + "=" + value);
    }
    return arguments;
}

void LaunchManager::StartCrashThread() {
    // Widened before the multiplication: 2147483647 seconds are 2147483647000 milliseconds, which
    // 32 bits cannot hold.
    const int64_t milliseconds = static_cast<int64_t>(crashDelay_) * 1000;
    Quillmar::Thread::ThreadRecord* record = nullptr;
    // The delay travels in the pointer value itself, so no memory has to outlive this call.
    // CrashThreadMain casts it back.
    if (!Quillmar::Thread::CreateNamedThread(
            &record, CrashThreadMain, reinterpret_cast<void*>(static_cast<intptr_t>(milliseconds)),
            kCrashThreadName)) {
        VEMO_LOG(vemo::log::kMainSource, vemo::log::kWarning)
            << "The " << kCrashThreadName << " could not be started";
        return;
    }
    // The thread holds its own reference for as long as it lives.
    Quillmar::Thread::ReleaseThread(record);
}

}  // namespace Bootstrapper
