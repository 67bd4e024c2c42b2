#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file/TrustedFile.h"
#include "base/system/System.h"

// The options of a run: the command line, the options file beside the program, the mode and
// product type the program's file name implies, and the command lines of respawned processes.
namespace Bootstrapper {

class Locator;

// The recognised options, numbered as SetOptionIfAbsent takes them.
enum LaunchOption : int32_t {
    kOptionAgentDir = 1,
    kOptionVemoDir = 2,
    kOptionClientDir = 3,
    kOptionPatchUrl = 4,
    kOptionSetupDir = 5,
    kOptionSpawned = 6,
    kOptionTomePath = 7,
    kOptionProcessPath = 8,
    kOptionElevated = 9,
    kOptionError = 10,
    kOptionAgentError = 11,
    kOptionManifestUrl = 12,
    kOptionLatestVersion = 13,
    kOptionFixPermissions = 14,
    kOptionForceUpdate = 15,
    kOptionTransport = 16,
    kOptionLang = 17,
    kOptionLocale = 18,
    kOptionSession = 19,
    kOptionProductType = 20,
    kOptionMode = 21,
    kOptionCrashDelay = 22,
};
inline constexpr int32_t kLaunchOptionCount = 22;

// The option's name with its dashes ("--agentdir"); empty for a number outside 1 to 22.
std::string_view LaunchOptionName(int32_t option);

// The number of the option of that name, compared ignoring ASCII case; 0 when none has it.
int32_t FindLaunchOption(std::string_view name);

// Whether the option's value is a path or a URL, which a cut argument must not deliver.
bool LaunchOptionTakesPath(int32_t option);

// The text without the characters " \f\n\r\t\v\"" at either end.
std::string_view TrimOptionText(std::string_view text);

// A decimal option value: optional leading white space and sign, then the leading digits;
// 0 when there are none. A number beyond the int range gives the nearest end of the range.
int32_t ParseOptionNumber(std::string_view text);

// The options file of a program (base's rule, which the agent client shares).
using Quillmar::File::OptionsFilePath;

// The options in one argument that begins with "--elevated --", as an elevated restart may
// deliver them: pieces running from one "--" to the next or the end, where only a "--" at the
// start or after white space begins a piece, so a value holding "--" stays whole. Pieces of
// 2 characters or fewer are dropped; the rest are returned as written, untrimmed.
std::vector<std::string_view> SplitElevatedArgument(std::string_view argument);

// Provokes a fault that the program does not handle, in the calling thread, so that the
// crash reporter writes its report: on Linux a write through a null pointer, a real SIGSEGV.
// Never returns. Implemented per platform.
[[noreturn]] void ProvokeUnhandledFault();

// The wait of the "Debug Crash Thread" before it provokes its fault, in milliseconds. Tests
// put in one that records the delay; null puts back the default, a timed wait on a condition
// that nothing signals.
using CrashDelayWait = void (*)(int64_t milliseconds);
void SetCrashDelayWait(CrashDelayWait wait);

// Options in the order of their names, compared byte by byte.
using OptionMap = std::map<std::string, std::string>;

// The run's options. Built and initialised once, on the main thread, by the Bootstrap
// constructor; afterwards only the worker thread changes the option map (a respawn adds to
// it), and the flags and values below are only read.
class LaunchManager : public std::enable_shared_from_this<LaunchManager> {
public:
    // Transport 2; every other value empty or 0.
    explicit LaunchManager(std::shared_ptr<Locator> locator);
    virtual ~LaunchManager();
    LaunchManager(const LaunchManager&) = delete;
    LaunchManager& operator=(const LaunchManager&) = delete;

    // Initialize with the program's own arguments.
    void Initialize();
    // The arguments (the program name first, which is skipped) become the option map,
    // overwriting, and are applied. A process that was not spawned then adds the options
    // file's options that the command line did not give and applies the whole map again.
    // Without "--mode", the file name of the starting process (or of the program) decides the
    // mode. A crash delay above 0 starts the "Debug Crash Thread", which brings the process
    // down once the delay has passed. Arguments that the base library had to cut are refused
    // for options that take a path or a URL, with a warning, since a cut path names another
    // file. Call once.
    void Initialize(const Quillmar::System::ArgumentList& arguments);

    // Gives every entry of the option map its effect, in key order; names that are not
    // recognised are copied to the unrecognised options. Applying again repeats the effects,
    // which leaves the same values.
    void ApplyOptions();

    bool IsSetupMode() const { return setupMode_ != 0; }
    // 1 for "beta", 2 for "ptr" when "--producttype" was given; otherwise from the file name
    // of the starting process (or of the program), case-sensitive: 1 when it holds "Beta", 2
    // when it holds both "Public" and "Test", else 0.
    int32_t ProductType() const;

    // Adds the option's name -> value when the option map has no entry of that exact name.
    // Nothing for a number outside 1 to 22. The value is not applied.
    void SetOptionIfAbsent(int32_t option, std::string_view value);
    // "--elevated" with an empty value, when absent.
    void AddElevatedOption();
    // Removes "--forceupdate" from the option map, so a respawn does not force again; the
    // flag of this run stays.
    void EraseForceUpdate();

    // Appends, for a name that is not empty after trimming (TrimOptionText), one argument:
    // the name, then, for a value not empty after trimming, '=' and the value in double
    // quotes. Appends nothing for an empty name.
    static void BuildRelaunchArguments(std::vector<std::string>& arguments, std::string_view name,
                                       std::string_view value);
    // The unrecognised options in key order, each as its name, or name=value when the value
    // is not empty: the arguments handed on to the desktop application.
    std::vector<std::string> PassThroughArguments() const;

    const OptionMap& Options() const { return options_; }
    const OptionMap& UnrecognisedOptions() const { return unrecognised_; }
    const std::shared_ptr<Locator>& GetLocator() const { return locator_; }

    bool Spawned() const { return spawned_ != 0; }
    bool Elevated() const { return elevated_ != 0; }
    bool FixPermissions() const { return fixPermissions_ != 0; }
    bool ForceUpdate() const { return forceUpdate_ != 0; }
    int32_t ErrorCode() const { return errorCode_; }
    int32_t AgentErrorCode() const { return agentErrorCode_; }
    // Seconds.
    int32_t CrashDelay() const { return crashDelay_; }
    const std::string& ManifestUrl() const { return manifestUrl_; }
    int32_t LatestVersion() const { return latestVersion_; }
    int32_t Transport() const { return transport_; }
    const std::string& Session() const { return session_; }
    const std::string& ClientDirectory() const { return clientDirectory_; }
    bool ModeGiven() const { return modeGiven_ != 0; }
    bool ProductTypeGiven() const { return productTypeGiven_ != 0; }

private:
    void ParseCommandLine(const Quillmar::System::ArgumentList& arguments);
    // Stores one "name=value" text; overwrite false keeps an entry already there.
    void ParseOption(std::string_view text, bool overwrite, bool cut);
    void ReadOptionsFile();
    void ApplyOption(int32_t option, const std::string& value);
    // The file name of the starting process when one was given, else the program's.
    std::string RunFileName() const;
    void StartCrashThread();

    uint8_t spawned_ = 0;
    uint8_t elevated_ = 0;
    uint8_t fixPermissions_ = 0;
    uint8_t forceUpdate_ = 0;
    int32_t errorCode_ = 0;
    int32_t agentErrorCode_ = 0;
    int32_t crashDelay_ = 0;
    std::string manifestUrl_;
    int32_t latestVersion_ = 0;
    int32_t transport_ = 2;
    std::string session_;
    std::string clientDirectory_;
    OptionMap options_;
    OptionMap unrecognised_;
    std::shared_ptr<Locator> locator_;
    int32_t productType_ = 0;
    uint8_t productTypeGiven_ = 0;
    int32_t setupMode_ = 0;
    uint8_t modeGiven_ = 0;
};

}  // namespace Bootstrapper
