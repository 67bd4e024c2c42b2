/*
 * Runs the bootstrapper's state machine on its own thread against fake system, update and agent
 * services, and checks what a run leaves behind: the states in its log, the error shown, the fake
 * calls, the analytics and the processes started. The bulk of the cases are rows of one table.
 * RunScenario turns a row into files and mock answers, lets the thread run to its end and only
 * then compares, while a Script shared by the mocks counts the calls and throws the row's
 * failures. Mock behaviour has to be in place before the harness makes the bootstrapper. The
 * remaining tests park the loop to see what wakes it, and start a real helper program that reports
 * its arguments through a FIFO.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/thread/ThreadTestSupport.h"
#include "bootstrap/Bootstrap.h"
#include "bootstrap/BootstrapTestFakes.h"
#include "bootstrap/CrashReporterSetup.h"
#include "bootstrap/ErrorCatalog.h"
#include "bootstrap/ErrorTexts.h"
#include "bootstrap/Personality.h"
#include "bootstrap/ProductTable.h"
#include "bootstrap/ProgressZone.h"
#include "bootstrap/TestTools.h"
#include "json/Reader.h"

namespace Bootstrapper::tests {
namespace {

namespace fs = std::filesystem;
using Quillmar::Thread::tests::TestEvent;
using ::testing::_;
using ::testing::Return;

// Without a --mode option the program's name picks the mode: healthy rows under this name end in
// InstallClientViaAgent, those under the launcher's name in LaunchClientViaAgent.
constexpr char kSetupProgram[] = "Vastmoor Setup.exe";
constexpr char kLauncherProgram[] = "Vastmoor Launcher.exe";
// A value to recognise: the fake update handler returns it, and tests expect it back in the
// TrackSelfPatch call and in the --mfilurl argument.
constexpr char kManifestUrl[] = "http://127.0.0.1:9/bootstrapper.xml";
// Far above the 100000000 bytes below which failures are shown as a full disk, so rows that do not
// set freeSpace see their own error.
constexpr std::optional<uint64_t> kRoomy = 1000000000000ull;
// Used as a Failure's count: calls 1 to 1000 of a kind fail, and no row expects more than ten of a
// kind, so the failure never wears off within a run.
constexpr int kEvery = 1000;
// Not a state: the agent check leaves next state alone.
constexpr int32_t kNoState = -2;

// The log's state names, two letters each in the scenario table.
const std::map<std::string, std::string>& ShortStateNames() {
    static const std::map<std::string, std::string> names = {
        {"CE", "STATE_CHECK_ENVIRONMENT"}, {"UB", "STATE_UPDATE_BOOTSTRAPPER"},
        {"EA", "STATE_EXTRACT_AGENT"},     {"SA", "STATE_START_AGENT"},
        {"CA", "STATE_CHECK_AGENT"},       {"UA", "STATE_UPDATE_AGENT"},
        {"CC", "STATE_CHECK_CLIENT"},      {"UC", "STATE_UPDATE_CLIENT"},
        {"LC", "STATE_LAUNCH_CLIENT"},     {"CU", "STATE_CHECK_UNREGISTERED_CLIENT"},
        {"IC", "STATE_INSTALL_CLIENT"},    {"TR", "STATE_TRIGGER_RESTART"},
        {"EX", "STATE_EXITING"},           {"??", "Unknown"},
    };
    return names;
}

// Splits at white space, so "CE EX" gives the two full names, and extra blanks do not matter. An
// empty text gives an empty list, which is what rows expect when the error comes before any state.
std::vector<std::string> ExpandStates(const std::string& shortNames) {
    std::vector<std::string> states;
    std::istringstream in(shortNames);
    for (std::string name; in >> name;) {
        const auto found = ShortStateNames().find(name);
        // A typing error in a row does not throw here. It becomes a text that no log holds, so the
        // comparison of states fails and names the wrong short name.
        states.push_back(found == ShortStateNames().end() ? "bad short name " + name
                                                          : found->second);
    }
    return states;
}

// Callers put the separating blank into the text itself. For example, Repeat(" CU CC", 4) followed
// by " CU" holds five CU, which matches the five WaitForRegistration calls that row expects.
std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Every file that exists has the version a newer build would carry; others have none. So the
// agent counts as installed exactly when its files are there.
FileVersion VersionOfExistingFile(const std::string& path) {
    // The default value stands for "no version". Folders give it too, because the check asks for a
    // regular file.
    if (!fs::is_regular_file(path)) return {};
    return FileVersion{1, 10, 2, 2300};
}

// The reader is set for the whole process, so it is tied to a scope: the destructor takes it out
// again even when a failed ASSERT leaves RunScenario early.
class ScopedVersionReader {
public:
    ScopedVersionReader() { SetFileVersionReader(&VersionOfExistingFile); }
    ~ScopedVersionReader() { SetFileVersionReader(nullptr); }
};

// The stream is a temporary that closes at the end of its statement, so the text is written before
// the mode is set. Setting the mode afterwards also keeps the process's umask out of it; otherwise
// the group-writable setup program could lose the very bit its row is about.
void WriteFile(const std::string& path, const std::string& text, fs::perms mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

// Mode 0755. Write permission for the group is left out on purpose: adding it is what makes the
// setup program of the kGroupWritable row be refused.
constexpr fs::perms kProgramMode = fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec;

// ---- the scenario table -------------------------------------------------------------------

// The fake calls that a scenario can make fail.
enum class Call {
    kFetchRemoteVersions,
    kGetInstalledSetupBuild,
    kDownloadSetupUpdate,
    kInstallAgent,
    kStartAgent,
    kUpdateAgent,
    kClientFatalError,
    kUpdateClient,
    kLaunch,  // InstallClientViaAgent or LaunchClientViaAgent
    kWaitForRegistration,
    kRegisterClient,
    kInstallDesktopApp,
    // Must stay last, and the values before it must run from 0 without gaps, since they index
    // Script::perCall_ and this one gives its size.
    kCount,
};

// A fake call that throws from its first-th call on, count times: the agent's exception of
// agentCode when code is 1000, else the bootstrapper's exception of code.
struct Failure {
    Call call;
    int code;
    // Read only when code is 1000; 0 then means an agent exception without an agent code.
    int agentCode = 0;
    ErrorDetails details = {};
    // Calls are numbered from 1. The failing ones are first up to, but not including, first +
    // count: with 1 and 1 the first call throws and the second goes through.
    int first = 1;
    int count = 1;
};

// With the default count the failure happens once, which is how rows test recovery: the first
// UpdateAgent throws 71 and a later one would succeed. Pass kEvery when the recovery itself has to
// fail as well.
Failure Fails(Call call, int code, ErrorDetails details = {}, int count = 1) {
    return Failure{call, code, 0, std::move(details), 1, count};
}
// The code is fixed to the agent-reported one, and that is what makes Script::Hit throw an
// AgentException instead of a BootstrapperException.
Failure AgentFails(Call call, int agentCode, ErrorDetails details = {}, int count = 1) {
    return Failure{call, kAgentReportedError, agentCode, std::move(details), 1, count};
}

// Counts the fake calls by their text and throws the scripted failures.
class Script {
public:
    // Takes its own copy of the failures, whose placeholders must be filled in by now, as Hit
    // throws the details unchanged.
    explicit Script(std::vector<Failure> failures) : failures_(std::move(failures)) {}

    // Counts the call; returns which call of its kind this is, unless it is scripted to fail.
    int Hit(Call call, const std::string& text) {
        // Two counters go up: one by text, for the row's expectations, and one by kind, for the
        // failures. InstallAgent(0) and InstallAgent(1) differ in text but share a kind, so after
        // a failed first call with 0 the next call with 1 is number 2 and passes. Counting comes
        // before throwing, so failed calls count as made.
        int n;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++counts_[text];
            n = ++perCall_[static_cast<size_t>(call)];
        }
        // No lock is needed here, because the list does not change after the constructor.
        for (const Failure& f : failures_) {
            // The range is half open: first 1 and count 1 match n = 1 and skip n = 2.
            if (f.call != call || n < f.first || n >= f.first + f.count) continue;
            if (f.code == kAgentReportedError) throw AgentException(f.agentCode, f.details);
            throw BootstrapperException(f.code, f.details);
        }
        return n;
    }
    // For calls that have no value in Call and so cannot be scripted to fail, such as
    // ResetAgentWaitState.
    void Note(const std::string& text) {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[text];
    }
    // A call that was never made counts 0, so a row can state that something must not happen. The
    // text has to match the one given to Hit exactly, arguments included, because an unknown text
    // gives 0 as well.
    int Count(const std::string& text) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = counts_.find(text);
        return found == counts_.end() ? 0 : found->second;
    }

private:
    // The fakes are called from the bootstrapper's thread while the test's own thread reads the
    // counts. It is mutable so that the const Count can lock it.
    mutable std::mutex mutex_;
    std::vector<Failure> failures_;
    std::map<std::string, int> counts_;
    // Starts at zero, so the first call of a kind gets number 1.
    int perCall_[static_cast<size_t>(Call::kCount)] = {};
};

// The setup program that a restart would start from the product setup folder.
enum class SetupProgram {
    // No file is written. IsVerifiedExtractedProgram still answers true in this case, so the
    // refusal the row expects rests on the file being absent.
    kNone,
    kGroupWritable,  // verified by the update handler, but others could have changed it
    kUnverified,     // a file of ours that no verified download produced
    // Verified by the update handler and writable by its owner alone, which is the combination the
    // rows expect to be started.
    kVerified,
};

// The defaults describe a run that ends without an error, a restart or any analytics of interest.
// States, analytics and launches are compared in full, so one too many fails the row; calls, log
// and launchArgs check just what the row names.
struct Expected {
    // Two-letter state names (ShortStateNames) in the order the log shows them.
    std::string states;
    // The error shown: 0 for none; 1000 with agentCode for the agent's. The texts are those of
    // the English catalogs with the details.
    int code = 0;
    // With code 1000 and 0 here the expected texts come from the bootstrapper's formatter, not the
    // agent's; the --error=1000 row uses that.
    int agentCode = 0;
    // Values may hold placeholders. They are filled in before the message is formatted, so an
    // expected file name can lie in the run's own folder.
    ErrorDetails details = {};
    // The message as the user reads it, when it is the point of the row.
    std::string message = {};
    // Fake calls by their text ("InstallAgent(1)") and how often each was made.
    std::map<std::string, int> calls = {};
    // The analytics calls of interest: errors, self-patches, session information.
    std::vector<std::string> analytics = {};
    // Texts that some line of the log holds.
    std::vector<std::string> log = {};
    // The processes started: "normal <program>" or "elevated <program>".
    std::vector<std::string> launches = {};
    // Arguments the (single) started process got, among others.
    std::vector<std::string> launchArgs = {};
    // Checked in every row. It is also true when the elevated start was tried and failed, as in
    // the rows that show 91 or 37 after one elevated launch.
    bool elevatedRestartPending = false;
};

// Texts may name the run's paths: {root}, {bin} (the program's folder), {exe} (the program),
// {setup} (the setup program of the product setup folder).
struct Scenario {
    // Shown in failure traces and also turned into part of the test's name, cut to 60 characters,
    // so the telling words belong at the front.
    std::string name;
    std::string program = kSetupProgram;
    std::vector<std::string> options = {};
    std::vector<Failure> failures = {};
    // The machine.
    bool admin = true;
    // Matters once a restart has to elevate: with admin false and this false too, the run ends
    // with 35 and starts nothing.
    bool canElevate = true;
    bool secondaryLogon = true;
    // Added to the count the bootstrapper passes in: 1 leads to error 11, or to a silent end when
    // igr is set.
    int otherInstances = 0;  // -1: the process scan fails
    std::optional<uint64_t> freeSpace = kRoomy;
    bool launchWorks = true;
    bool igr = false;                     // "Apps/Velmora" in the program's folder
    bool desktopApp = false;              // the personality is the desktop application
    bool fromProductSetupFolder = false;  // the program runs from the product setup folder
    // The agent and the patch service.
    bool agentPresent = false;                // an agent of build 1234 is installed
    std::vector<bool> installAgent = {true};  // InstallAgent's answers; the last repeats
    std::string agentUser = {};
    // Set from within the fake agent check. It is a plain number so that a row can also name a
    // state that does not exist.
    int32_t nextStateFromAgentCheck = kNoState;
    bool clientKnown = true;
    int clientWaits = 0;         // the client record has changed after this many waits
    bool clientSignals = false;  // each wait for the client sees the agent's event
    bool selfUpdateNeeded = false;
    // 0 leads to no restart; the rows with 2255 go from the self-update check straight to the
    // restart.
    int32_t installedSetupBuild = 0;
    // Expected back as the number in TrackSelfPatch and in --latestversion.
    int32_t remoteBuild = 0;
    SetupProgram setupProgram = SetupProgram::kNone;
    Expected expect;
};

// Works on its own copy of the text and replaces every place where a key stands. Keys go in the
// map's order, so a value that itself held a later key would have that one replaced too.
std::string Fill(std::string text, const std::map<std::string, std::string>& paths) {
    for (const auto& [key, value] : paths) {
        // The search goes on behind the inserted value. Starting again at the same place would
        // never end if a value held its own key.
        for (size_t at = text.find(key); at != std::string::npos;
             at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

// Plays one row. The order matters: the fakes and files come first, then run.Make, then the setup
// program, whose path is known only after Make, then the thread, and the comparisons after Finish.
void RunScenario(const Scenario& s) {
    // Adds the row's name to each failure message below, since all rows share the same lines of
    // code.
    SCOPED_TRACE(s.name);
    // Declared before the harness and therefore destroyed after it, so the reader is in place for
    // the harness's whole life.
    const ScopedVersionReader versions;
    BootstrapHarness run(s.program);
    if (s.fromProductSetupFolder) {
        run.exe = run.data + "/Velmora/Setup/vsm_enus/" + s.program;
        // The fakes are built from the program's path, so a new path needs new ones. This has to
        // happen before the reference to the system mock is taken and before any behaviour is set,
        // or both would belong to the replaced object.
        run.fakes = std::make_unique<FakeServices>(run.exe);
    }
    const std::string bin = fs::path(run.exe).parent_path().string();
    if (s.igr) fs::create_directories(bin + "/Apps/Velmora");
    // A global, so it is set before the bootstrapper is made and its thread starts.
    if (s.desktopApp) ProductIndex = kProductDesktopApplication;
    if (s.agentPresent) {
        // With igr the agent lives below the program's own folder, otherwise in the data folder.
        // Both files are written, the one directly in Agent and the one in the folder of build
        // 1234, and VersionOfExistingFile gives each a version.
        const std::string agent =
            (s.igr ? bin + "/Apps/Velmora" : run.data + "/Velmora") + "/Agent";
        WriteFile(agent + "/Agent.exe", "agent", kProgramMode);
        WriteFile(agent + "/Agent.1234/Agent.exe", "agent", kProgramMode);
    }

    // Options and failure details are needed before run.Make, when the path of the setup program
    // is not yet known. They can therefore use {root} and {bin}; another placeholder would stay in
    // the text as it is.
    const std::map<std::string, std::string> runPaths = {{"{root}", run.Root()}, {"{bin}", bin}};
    // A copy, because the details are filled in with this run's paths while the table is shared
    // and constant.
    std::vector<Failure> failures = s.failures;
    for (Failure& failure : failures) {
        for (auto& [name, value] : failure.details) value = Fill(value, runPaths);
    }
    std::vector<std::string> commandLine;
    for (const std::string& option : s.options) commandLine.push_back(Fill(option, runPaths));
    Script script(std::move(failures));
    std::mutex launchMutex;
    std::vector<std::string> launches;
    std::vector<std::string> launchArgs;
    // Counts waits over the whole run, not per client check, and is compared with the row's field
    // of the same name.
    std::atomic<int> clientWaits{0};

    // From here on ON_CALL sets what a mock answers without demanding that the call happens. How
    // often calls were made is checked at the end from the script's counts.
    MockSystem& system = *run.fakes->system;
    // False sends the run from the environment check to the restart state, CE TR.
    ON_CALL(system, IsUserAdministrator()).WillByDefault(Return(s.admin));
    ON_CALL(system, IsElevationAvailable()).WillByDefault(Return(s.canElevate));
    // False turns several failures into 37, for instance a failed launch or a failed elevated
    // start.
    ON_CALL(system, IsSecondaryLogonEnabled()).WillByDefault(Return(s.secondaryLogon));
    ON_CALL(system, CountOtherInstances(_, _))
        .WillByDefault([&](int32_t* count, const std::string&) {
            // The failing scan returns before the count is touched. Otherwise the number is added,
            // not assigned, so the count passed in is kept.
            if (s.otherInstances < 0) return false;
            *count += s.otherInstances;
            return true;
        });
    // The limit lies at 100000000: with 99999999 a failed agent update shows 12, with exactly
    // 100000000 it is passed over as usual. An empty value means the space cannot be measured, and
    // the original error stays.
    ON_CALL(system, FreeDiskSpace(_)).WillByDefault(Return(s.freeSpace));
    ON_CALL(system, LaunchProcess(_, _))
        .WillByDefault(
            [&](const Quillmar::Process::LaunchOptions& options, const std::string& program) {
                // Launches arrive on the bootstrapper's thread and are read by the test at the
                // end, so both sides take this lock.
                const std::lock_guard<std::mutex> lock(launchMutex);
                const bool elevated = options.mode == Quillmar::Process::kLaunchElevated;
                // Recorded before the answer is given, so a start that fails is in the list as
                // well; the rows with 91 rely on it.
                launches.push_back((elevated ? "elevated " : "normal ") + program);
                // Keeps the arguments of the latest start only, which is enough because rows that
                // check arguments start a single process.
                launchArgs = options.arguments;
                return s.launchWorks;
            });

    // The mocks get their behaviour through these callbacks, so they must be assigned before
    // run.Make.
    run.fakes->onUpdate = [&](MockUpdateHandler& update) {
        ON_CALL(update, FetchRemoteVersions(_, _)).WillByDefault([&](const std::string&, int32_t) {
            script.Hit(Call::kFetchRemoteVersions, "FetchRemoteVersions");
        });
        // True leads from the self-update check to the restart state. Whether DownloadSetupUpdate
        // is called on the way depends on where the program runs: from the product setup folder
        // the original program is started instead.
        ON_CALL(update, IsSelfUpdateNeeded()).WillByDefault(Return(s.selfUpdateNeeded));
        ON_CALL(update, DownloadSetupUpdate()).WillByDefault([&] {
            script.Hit(Call::kDownloadSetupUpdate, "DownloadSetupUpdate");
        });
        ON_CALL(update, GetInstalledSetupBuild()).WillByDefault([&] {
            // May throw before a build is returned; a launcher then runs the check a second time,
            // while a setup run shows the error.
            script.Hit(Call::kGetInstalledSetupBuild, "GetInstalledSetupBuild");
            return s.installedSetupBuild;
        });
        ON_CALL(update, RemoteBootstrapperBuild()).WillByDefault(Return(s.remoteBuild));
        ON_CALL(update, BootstrapperManifestUrl()).WillByDefault(Return(kManifestUrl));
        ON_CALL(update, InstallAgent(_)).WillByDefault([&](bool verify) {
            // The flag is part of the text, so a row can tell a first extraction, InstallAgent(0),
            // from a repeated one with verification, InstallAgent(1).
            const int n = script.Hit(Call::kInstallAgent,
                                     std::string("InstallAgent(") + (verify ? "1)" : "0)"));
            // The call number picks the answer and the last one repeats. With {false, true}, call
            // 1 takes index min(1, 2) - 1 = 0, false; call 2 takes index 1, true; call 5 takes
            // min(5, 2) - 1 = 1 again. The list must hold at least one answer.
            return s.installAgent[std::min(static_cast<size_t>(n), s.installAgent.size()) - 1];
        });
        // False for kUnverified alone. For a missing or a group-writable file the answer is still
        // true, so those rows show that the file itself is looked at too.
        ON_CALL(update, IsVerifiedExtractedProgram(_))
            .WillByDefault(Return(s.setupProgram != SetupProgram::kUnverified));
    };
    run.fakes->onAgent = [&](MockAgentManager& agent) {
        ON_CALL(agent, StartAgent(_, _)).WillByDefault([&](int32_t, const std::string&) {
            script.Hit(Call::kStartAgent, "StartAgent");
        });
        ON_CALL(agent, AgentUserId()).WillByDefault([&] {
            // The agent check asks for the user, which makes this a hook inside that state. The
            // cast lets a row pass 13, a number with no state of its own, to reach the error for
            // an invalid transition.
            if (s.nextStateFromAgentCheck != kNoState) {
                run.bootstrap->SetNextState(static_cast<BootstrapState>(s.nextStateFromAgentCheck));
            }
            // An empty user, the default, passes the check. The row with another user's id shows
            // 10, or ends silently with igr.
            return s.agentUser;
        });
        ON_CALL(agent, UpdateAgent(_)).WillByDefault([&](BootstrapController&) {
            script.Hit(Call::kUpdateAgent, "UpdateAgent");
        });
        ON_CALL(agent, ClientStatus()).WillByDefault([&] {
            // Worked out anew at each call. With the default of 0 waits the record counts as
            // changed at once, and the client check goes on without waiting.
            return ClientRecordStatus{clientWaits.load() >= s.clientWaits, s.clientKnown, false};
        });
        ON_CALL(agent, WaitForClientEvent(_)).WillByDefault([&](int32_t) {
            // Returns at once, so waiting costs no time. In the row with two waits and signals,
            // wait 1 is followed by the scripted fatal error; after the recovery the count is
            // still 1, wait 2 passes the error check, and 2 >= 2 ends the waiting. That makes the
            // two ThrowIfClientFatalError calls the row expects.
            ++clientWaits;
            return s.clientSignals;
        });
        ON_CALL(agent, ThrowIfClientFatalError()).WillByDefault([&] {
            script.Hit(Call::kClientFatalError, "ThrowIfClientFatalError");
        });
        ON_CALL(agent, UpdateClient(_)).WillByDefault([&](BootstrapController&) {
            script.Hit(Call::kUpdateClient, "UpdateClient");
        });
        ON_CALL(agent, InstallClientViaAgent(_)).WillByDefault([&] {
            // Shares its kind with LaunchClientViaAgent, so a row can make the launch fail without
            // regard to the mode; the text still tells which of the two was called.
            script.Hit(Call::kLaunch, "InstallClientViaAgent");
        });
        ON_CALL(agent, LaunchClientViaAgent(_)).WillByDefault([&] {
            script.Hit(Call::kLaunch, "LaunchClientViaAgent");
        });
        ON_CALL(agent, RegisterClient(_, _))
            .WillByDefault([&](BootstrapController&, const std::string& folder) {
                // The folder goes into the text, so a row checks which folder was registered as
                // well as how often.
                script.Hit(Call::kRegisterClient, "RegisterClient(" + folder + ")");
            });
        ON_CALL(agent, WaitForRegistration(_, _))
            .WillByDefault([&](BootstrapController&, const std::string& programCode) {
                script.Hit(Call::kWaitForRegistration, "WaitForRegistration(" + programCode + ")");
            });
        ON_CALL(agent, InstallDesktopApp(_, _, _, _, _, _, _))
            .WillByDefault([&](BootstrapController&, const std::string&,
                               const std::string& programCode, const std::string& locale,
                               const std::string& region, bool igr, const std::string& source) {
                // The text holds the arguments after the controller except the first string, which
                // is left unnamed above. In "InstallDesktopApp(Vlx,enUS,us,0,)" the 0 is the igr
                // flag and the nothing after the last comma an empty source.
                script.Hit(Call::kInstallDesktopApp, "InstallDesktopApp(" + programCode + "," +
                                                         locale + "," + region + "," +
                                                         (igr ? "1" : "0") + "," + source + ")");
            });
        ON_CALL(agent, ResetAgentWaitState()).WillByDefault([&] {
            script.Note("ResetAgentWaitState");
        });
    };

    // Must come after the fakes are set up, and before anything that uses run.bootstrap, such as
    // the locator below.
    run.Make(commandLine);
    const std::map<std::string, std::string> paths = {
        {"{root}", run.Root()},
        {"{bin}", bin},
        {"{exe}", run.exe},
        {"{setup}", run.bootstrap->GetLocator()->SetupExecutablePath()},
    };
    // Written between Make and StartThread: the path comes from the bootstrapper's locator, and
    // the file has to be there before the thread can reach a restart.
    if (s.setupProgram != SetupProgram::kNone) {
        WriteFile(paths.at("{setup}"), "setup",
                  s.setupProgram == SetupProgram::kGroupWritable
                      ? kProgramMode | fs::perms::group_write
                      : kProgramMode);
    }
    // An ASSERT returns from this function, so nothing is compared when the thread did not start
    // or did not end.
    ASSERT_TRUE(run.bootstrap->StartThread());
    ASSERT_TRUE(run.Finish());

    const Expected& e = s.expect;
    // The complete sequence is compared, so a state run once too often fails the row just as a
    // missing one does.
    EXPECT_EQ(run.States(), ExpandStates(e.states));

    // Loaded here so that the expected texts can be formatted from the same English catalogs, with
    // the row's details filled in.
    LoadErrorCatalogs("enUS");
    ErrorDetails details;
    for (const auto& [name, value] : e.details) details[name] = Fill(value, paths);
    // Both conditions are needed: an agent-reported error without an agent code is formatted like
    // one of the bootstrapper's own.
    const bool agentError = e.code == kAgentReportedError && e.agentCode != 0;
    const std::string code = e.code == 0  ? ""
                             : agentError ? FormatAgentErrorCode(e.agentCode)
                                          : FormatBootstrapperErrorCode(e.code);
    const std::string message = e.code == 0  ? ""
                                : agentError ? FormatAgentErrorText(e.agentCode, details)
                                             : FormatBootstrapperErrorText(e.code, details);
    EXPECT_EQ(run.controller.ErrorCode(), code);
    EXPECT_EQ(run.controller.ErrorMessage(), message);
    // Rows with code 1000 are left out of this guard, so for them an empty text passes if both
    // sides agree on it.
    if (e.code != 0 && e.code != kAgentReportedError) {
        // Guards the comparison above against catalogs that did not load.
        EXPECT_NE(message, "");
    }
    // Compares with the sentence as written in the row, independent of the formatter used for the
    // expectation above.
    if (!e.message.empty()) {
        EXPECT_EQ(run.controller.ErrorMessage(), Fill(e.message, paths));
    }
    // The catalogs are shared by the whole process, so they are dropped again before the next row
    // runs.
    ClearErrorCatalogs();

    // Goes through the calls the row names; others may have happened without failing it. The text
    // is streamed so that a failure tells which count was wrong.
    for (const auto& [call, count] : e.calls) {
        EXPECT_EQ(script.Count(Fill(call, paths)), count) << call;
    }
    std::vector<std::string> analytics;
    for (const std::string& call : run.fakes->analytics->Calls()) {
        // Keeps calls that start with one of three prefixes and drops the rest. What remains is
        // compared in order and in full, so a row without analytics states that none of these
        // three was made.
        for (const char* prefix :
             {"ReportAnalyticsError(", "TrackSelfPatch(", "SetAnalyticsSessionInfo("}) {
            if (call.rfind(prefix, 0) == 0) analytics.push_back(call);
        }
    }
    std::vector<std::string> expectedAnalytics;
    for (const std::string& call : e.analytics) expectedAnalytics.push_back(Fill(call, paths));
    EXPECT_EQ(analytics, expectedAnalytics);
    for (const std::string& text : e.log) {
        // One matching line anywhere in the log is enough; neither its place nor its number is
        // checked.
        EXPECT_FALSE(run.LogLinesWith(Fill(text, paths)).empty()) << text;
    }

    const std::lock_guard<std::mutex> lock(launchMutex);
    std::vector<std::string> expectedLaunches;
    for (const std::string& launch : e.launches) expectedLaunches.push_back(Fill(launch, paths));
    EXPECT_EQ(launches, expectedLaunches);
    // Looks for each argument anywhere in the list and ignores others. The complete list and its
    // order are the subject of the Respawn test below.
    for (const std::string& argument : e.launchArgs) {
        EXPECT_NE(std::find(launchArgs.begin(), launchArgs.end(), Fill(argument, paths)),
                  launchArgs.end())
            << argument;
    }
    EXPECT_EQ(run.controller.ElevatedRestartPending(), e.elevatedRestartPending);
}

// The two healthy paths differ in one step: the setup run passes UC before LC, while the launcher
// goes from CC straight to LC.
const std::string kHealthySetup = "CE UB EA SA CA UA CC UC LC EX";
const std::string kHealthyLauncher = "CE UB EA SA CA UA CC LC EX";
// Codes are logged as eight hexadecimal digits after the prefix: 5C is 5 * 16 + 12 = 92. In the
// same way 4A is 74, 4D is 77 and 3E8 is 1000 in the rows below.
const std::string kConvertedTo92 =
    "Exception converted to: BootstrapperException(code=QLMVLMBTS0000005C, details={})";
const std::string kAgentUpdatePassedOver = "Failed to update agent. Continuing on.";

// The rows use designated initialisers, so fields must be named in the order in which Scenario and
// Expected declare them. Fields left out keep their defaults, the healthy setup run. A row's
// position is its test parameter, so a row put in between renumbers the tests after it.
const std::vector<Scenario>& Scenarios() {
    // How to read a long row, taking the launcher whose launch keeps failing: after the first LC
    // comes UC and a new try, after the second UA, CC and LC, after the third UB and the whole
    // path down to LC again. The fourth failure finds no recovery left and is shown, hence four
    // LaunchClientViaAgent calls.
    static const std::vector<Scenario> scenarios = {
        // ---- healthy runs and the mode --------------------------------------------------
        {.name = "a healthy setup run",
         .expect = {.states = kHealthySetup,
                    .calls = {{"FetchRemoteVersions", 1},
                              {"InstallAgent(0)", 1},
                              {"UpdateAgent", 1},
                              {"UpdateClient", 1},
                              {"InstallClientViaAgent", 1}}}},
        {.name = "a healthy launcher run",
         .program = kLauncherProgram,
         .expect = {.states = kHealthyLauncher,
                    .calls = {{"FetchRemoteVersions", 1},
                              {"UpdateClient", 0},
                              {"LaunchClientViaAgent", 1}}}},
        {.name = "--mode=launcher beats the setup program's name",
         .options = {"--mode=launcher"},
         .expect = {.states = kHealthyLauncher,
                    .calls = {{"InstallClientViaAgent", 0}, {"LaunchClientViaAgent", 1}}}},
        {.name = "an agent of the same user is fine",
         .agentUser = "S-1-22-1-1000",
         .expect = {.states = kHealthySetup}},

        // ---- launch recovery and the fallbacks ----------------------------------------
        {.name = "launcher: launch failures go to the client update, the agent update and the "
                 "self-update check before the error shows",
         .program = kLauncherProgram,
         .failures = {AgentFails(Call::kLaunch, 2161, {}, kEvery)},
         .agentPresent = true,
         .expect = {.states = "CE UB EA SA CA UA CC LC UC LC UA CC LC UB EA SA CA UA CC LC",
                    .code = 1000,
                    .agentCode = 2161,
                    .calls = {{"LaunchClientViaAgent", 4},
                              {"UpdateClient", 1},
                              {"UpdateAgent", 1},
                              {"ResetAgentWaitState", 1},
                              {"FetchRemoteVersions", 1},
                              {"InstallAgent(0)", 0}}}},
        {.name = "setup: a launch failure after the client update shows at once",
         .failures = {AgentFails(Call::kLaunch, 2161, {}, kEvery)},
         .expect = {.states = "CE UB EA SA CA UA CC UC LC",
                    .code = 1000,
                    .agentCode = 2161,
                    .calls = {{"InstallClientViaAgent", 1}, {"ResetAgentWaitState", 0}}}},
        {.name = "setup: after a passed-over agent update a failing launch re-extracts the agent "
                 "not installed in this run, verified",
         .failures = {Fails(Call::kUpdateAgent, 71), AgentFails(Call::kLaunch, 2161, {}, kEvery)},
         .installAgent = {false, true},
         .expect = {.states = "CE UB EA SA CA UA CC UC LC EA SA CA UA CC UC LC",
                    .code = 1000,
                    .agentCode = 2161,
                    .calls = {{"InstallAgent(0)", 1},
                              {"InstallAgent(1)", 1},
                              {"UpdateAgent", 1},
                              {"UpdateClient", 1}},
                    .log = {kAgentUpdatePassedOver, "Already updated client. Skipping update"}}},
        {.name = "setup: after a passed-over agent update a failing launch shows when the agent "
                 "was installed in this run",
         .failures = {Fails(Call::kUpdateAgent, 71), AgentFails(Call::kLaunch, 2161, {}, kEvery)},
         .expect = {.states = "CE UB EA SA CA UA CC UC LC",
                    .code = 1000,
                    .agentCode = 2161,
                    .calls = {{"InstallAgent(1)", 0}}}},
        {.name = "a launch failure with the secondary logon service disabled shows 37",
         .program = kLauncherProgram,
         .failures = {AgentFails(Call::kLaunch, 2161)},
         .secondaryLogon = false,
         .expect = {.states = "CE UB EA SA CA UA CC LC", .code = 37}},
        {.name = "a failing client update is passed over once",
         .failures = {Fails(Call::kUpdateClient, 71)},
         .expect = {.states = kHealthySetup, .calls = {{"InstallClientViaAgent", 1}}}},
        {.name = "the first failed agent update is passed over",
         .failures = {Fails(Call::kUpdateAgent, 71)},
         .expect = {.states = kHealthySetup, .log = {kAgentUpdatePassedOver}}},

        // ---- self-update fallback -------------------------------------------------------
        {.name = "launcher: a failed agent install asks for a new bootstrapper first",
         .program = kLauncherProgram,
         .failures = {Fails(Call::kInstallAgent, 71)},
         .expect = {.states = "CE UB EA UB EA SA CA UA CC LC EX",
                    .calls = {{"FetchRemoteVersions", 2}, {"InstallAgent(0)", 2}}}},
        {.name = "launcher: a failed self-update check runs once more, asking the patch service",
         .program = kLauncherProgram,
         .failures = {Fails(Call::kGetInstalledSetupBuild, 41)},
         .expect = {.states = "CE UB UB EA SA CA UA CC LC EX",
                    .calls = {{"GetInstalledSetupBuild", 2}, {"FetchRemoteVersions", 1}}}},
        {.name = "setup: a failed self-update check after asking shows",
         .failures = {Fails(Call::kGetInstalledSetupBuild, 41)},
         .expect = {.states = "CE UB", .code = 41}},
        {.name = "37 never leads to the self-update check",
         .program = kLauncherProgram,
         .failures = {Fails(Call::kInstallAgent, 37)},
         .expect = {.states = "CE UB EA", .code = 37}},
        {.name = "launcher: a fatal agent error while the client check waits asks for a new "
                 "bootstrapper",
         .program = kLauncherProgram,
         .failures = {AgentFails(Call::kClientFatalError, 2161)},
         .clientWaits = 2,
         .clientSignals = true,
         .expect = {.states = "CE UB EA SA CA UA CC UB EA SA CA UA CC LC EX",
                    .calls = {{"ThrowIfClientFatalError", 2}, {"UpdateAgent", 1}}}},
        {.name = "setup: a fatal agent error in the client check re-extracts an agent not "
                 "installed in this run",
         .failures = {AgentFails(Call::kClientFatalError, 2161)},
         .installAgent = {false, true},
         .clientWaits = 1,
         .clientSignals = true,
         .expect = {.states = "CE UB EA SA CA UA CC EA SA CA UA CC UC LC EX",
                    .calls = {{"InstallAgent(1)", 1}, {"ThrowIfClientFatalError", 1}}}},

        // ---- conversions ----------------------------------------------------------------
        {.name = "agent code 1 re-extracts the agent with verification",
         .failures = {AgentFails(Call::kStartAgent, 1)},
         .installAgent = {false, true},
         .expect = {.states = "CE UB EA SA EA SA CA UA CC UC LC EX",
                    .calls = {{"InstallAgent(0)", 1}, {"InstallAgent(1)", 1}, {"StartAgent", 2}},
                    .log = {kConvertedTo92}}},
        {.name = "agent code 2 re-extracts the failed agent extraction itself",
         .failures = {AgentFails(Call::kInstallAgent, 2)},
         .expect = {.states = "CE UB EA EA SA CA UA CC UC LC EX",
                    .calls = {{"InstallAgent(0)", 1}, {"InstallAgent(1)", 1}},
                    .log = {kConvertedTo92}}},
        {.name = "agent code 2 with the agent installed and the self-update asked shows 92",
         .failures = {AgentFails(Call::kStartAgent, 2)},
         .expect = {.states = "CE UB EA SA", .code = 92, .log = {kConvertedTo92}}},
        {.name = "launcher: agent code 1 with the agent installed asks for a new bootstrapper",
         .program = kLauncherProgram,
         .failures = {AgentFails(Call::kStartAgent, 1)},
         .expect = {.states = "CE UB EA SA UB EA SA CA UA CC LC EX",
                    .calls = {{"FetchRemoteVersions", 2}, {"InstallAgent(0)", 2}}}},
        {.name = "the tenth exception is reported and shown unchanged",
         .failures = {AgentFails(Call::kInstallAgent, 1, {}, kEvery)},
         .expect = {.states = "CE UB" + Repeat(" EA", 10),
                    .code = 1000,
                    .agentCode = 1,
                    .calls = {{"InstallAgent(0)", 1}, {"InstallAgent(1)", 9}},
                    .analytics = {"ReportAnalyticsError(2,Exceeded maximum exception "
                                  "count,QLMVLMBTS000003E8)"}}},
        {.name = "agent code 2602 shows 13 with the file name, without recovery",
         .program = kLauncherProgram,
         .failures = {AgentFails(Call::kLaunch, 2602, {{"filename", "{root}/Velmora.exe"}})},
         .expect = {.states = "CE UB EA SA CA UA CC LC",
                    .code = 13,
                    .details = {{"filename", "{root}/Velmora.exe"}},
                    .message = "We're trying to patch a file that is currently in use "
                               "(\"{root}/Velmora.exe\"). Please try closing the program and "
                               "try again. If you see this error again, you may need to "
                               "reinstall Velmora.",
                    .calls = {{"UpdateClient", 0}}}},
        {.name = "agent code 2602 in the client update shows 13 too",
         .failures = {AgentFails(Call::kUpdateClient, 2602, {{"filename", "a.dll"}})},
         .expect = {.states = "CE UB EA SA CA UA CC UC",
                    .code = 13,
                    .details = {{"filename", "a.dll"}}}},
        {.name = "agent code 2200 becomes 74",
         .failures = {AgentFails(Call::kStartAgent, 2200, {{"url", "x"}})},
         .expect = {.states = "CE UB EA SA",
                    .code = 74,
                    .log = {"Exception converted to: BootstrapperException(code=QLMVLMBTS0000004A, "
                            "details={})"}}},
        {.name = "agent code 2299 becomes 74",
         .failures = {AgentFails(Call::kStartAgent, 2299)},
         .expect = {.states = "CE UB EA SA", .code = 74}},
        {.name = "agent code 2300 stays the agent's",
         .failures = {AgentFails(Call::kStartAgent, 2300)},
         .expect = {.states = "CE UB EA SA", .code = 1000, .agentCode = 2300}},
        {.name = "launcher: 75 becomes 77 with its details",
         .program = kLauncherProgram,
         .failures = {Fails(Call::kStartAgent, 75, {{"file", "x.kvt"}})},
         .expect = {.states = "CE UB EA SA",
                    .code = 77,
                    .details = {{"file", "x.kvt"}},
                    .log = {"Exception converted to: BootstrapperException(code=QLMVLMBTS0000004D, "
                            "details={file=x.kvt})"}}},
        {.name = "setup: 75 stays 75",
         .failures = {Fails(Call::kStartAgent, 75, {{"file", "x.kvt"}})},
         .expect = {.states = "CE UB EA SA", .code = 75, .details = {{"file", "x.kvt"}}}},
        {.name = "agent code 805 is passed on without the launch recovery",
         .program = kLauncherProgram,
         .failures = {AgentFails(Call::kLaunch, 805, {{"error_message", "Games"}})},
         .expect = {.states = "CE UB EA SA CA UA CC LC",
                    .code = 1000,
                    .agentCode = 805,
                    .details = {{"error_message", "Games"}},
                    .calls = {{"UpdateClient", 0}}}},
        {.name = "agent code 800 is passed on without the agent-update recovery",
         .failures = {AgentFails(Call::kUpdateAgent, 800)},
         .expect = {.states = "CE UB EA SA CA UA", .code = 1000, .agentCode = 800}},
        {.name = "agent code 810 is passed on without the agent-update recovery",
         .failures = {AgentFails(Call::kUpdateAgent, 810)},
         .expect = {.states = "CE UB EA SA CA UA", .code = 1000, .agentCode = 810}},
        {.name = "agent code 811 is recovered",
         .failures = {AgentFails(Call::kUpdateAgent, 811)},
         .expect = {.states = kHealthySetup, .log = {kAgentUpdatePassedOver}}},

        // ---- free space -----------------------------------------------------------------
        {.name = "below 100000000 free bytes every failure is a full disk",
         .failures = {Fails(Call::kUpdateAgent, 71)},
         .freeSpace = 99999999,
         .expect = {.states = "CE UB EA SA CA UA", .code = 12}},
        {.name = "100000000 free bytes are enough",
         .failures = {Fails(Call::kUpdateAgent, 71)},
         .freeSpace = 100000000,
         .expect = {.states = kHealthySetup}},
        {.name = "free space that cannot be measured keeps the real error",
         .failures = {Fails(Call::kStartAgent, 75)},
         .freeSpace = std::nullopt,
         .expect = {.states = "CE UB EA SA", .code = 75}},

        // ---- the unregistered client ----------------------------------------------------
        {.name = "setup: an unknown desktop application is waited for, then installed",
         .clientKnown = false,
         .expect = {.states = "CE UB EA SA CA UA CC CU CC IC UC LC EX",
                    .calls = {{"WaitForRegistration(Vlx)", 1},
                              {"InstallDesktopApp(Vlx,enUS,us,0,)", 1}}}},
        {.name = "registration is retried four times, the fifth failure shows",
         .failures = {Fails(Call::kWaitForRegistration, 71, {}, kEvery)},
         .clientKnown = false,
         .expect = {.states = "CE UB EA SA CA UA CC" + Repeat(" CU CC", 4) + " CU",
                    .code = 71,
                    .calls = {{"WaitForRegistration(Vlx)", 5}}}},
        {.name = "launcher of the desktop application registers its own folder",
         .program = kLauncherProgram,
         .desktopApp = true,
         .clientKnown = false,
         .expect = {.states = "CE UB EA SA CA UA CC CU CC IC UC LC EX",
                    .calls = {{"RegisterClient({bin})", 1},
                              {"InstallDesktopApp(Vlx,enUS,us,0,)", 1}}}},
        {.name = "IGR launcher registers the Velmora folder's client",
         .program = kLauncherProgram,
         .igr = true,
         .clientKnown = false,
         .expect = {.states = "CE UB EA SA CA UA CC CU CC IC UC LC EX",
                    .calls = {{"RegisterClient({bin}/Apps/Velmora/Velmora)", 1},
                              {"InstallDesktopApp(Vlx,enUS,us,1,)", 1}},
                    .analytics = {"SetAnalyticsSessionInfo(,1)"}}},
        {.name = "IGR launcher registers the given client folder",
         .program = kLauncherProgram,
         .options = {"--clientdir={root}/games"},
         .igr = true,
         .clientKnown = false,
         .expect = {.states = "CE UB EA SA CA UA CC CU CC IC UC LC EX",
                    .calls = {{"RegisterClient({root}/games)", 1}},
                    .analytics = {"SetAnalyticsSessionInfo(,1)"}}},

        // ---- other instances and other users ----------------------------------------------
        {.name = "another instance shows 11",
         .otherInstances = 1,
         .expect = {.states = "CE", .code = 11}},
        {.name = "IGR: another instance ends the run silently",
         .otherInstances = 1,
         .igr = true,
         .expect = {.states = "CE EX", .analytics = {"SetAnalyticsSessionInfo(,1)"}}},
        {.name = "a failed process scan ends the run silently",
         .otherInstances = -1,
         .expect = {.states = "CE EX",
                    .log = {"Failed to check if another instance of bootstrapper is running. "
                            "Shutting down..."}}},
        {.name = "an agent of another user shows 10",
         .agentUser = "S-1-22-1-0",
         .expect = {.states = "CE UB EA SA CA", .code = 10}},
        {.name = "IGR: an agent of another user ends the run silently",
         .igr = true,
         .agentUser = "S-1-22-1-0",
         .expect = {.states = "CE UB EA SA CA EX", .analytics = {"SetAnalyticsSessionInfo(,1)"}}},

        // ---- restarts -------------------------------------------------------------------
        {.name = "a user who is no administrator restarts elevated",
         .admin = false,
         .expect = {.states = "CE TR EX",
                    .launches = {"elevated {exe}"},
                    .launchArgs = {"--elevated"},
                    .elevatedRestartPending = true}},
        {.name = "an elevated run that needs elevation shows 35",
         .options = {"--elevated"},
         .admin = false,
         .expect = {.states = "CE TR", .code = 35}},
        {.name = "the desktop application shows 36 instead",
         .options = {"--elevated"},
         .admin = false,
         .desktopApp = true,
         .expect = {.states = "CE TR", .code = 36}},
        {.name = "with the secondary logon service disabled elevation shows 37",
         .options = {"--elevated"},
         .admin = false,
         .secondaryLogon = false,
         .desktopApp = true,
         .expect = {.states = "CE TR", .code = 37}},
        {.name = "without elevation to be had a restart shows 35",
         .admin = false,
         .canElevate = false,
         .expect = {.states = "CE TR", .code = 35}},
        {.name = "an elevated start that fails shows 91",
         .admin = false,
         .launchWorks = false,
         .expect = {.states = "CE TR",
                    .code = 91,
                    .launches = {"elevated {exe}"},
                    .elevatedRestartPending = true}},
        {.name = "an elevated start that fails shows 37 with the secondary logon service "
                 "disabled",
         .admin = false,
         .secondaryLogon = false,
         .launchWorks = false,
         .expect = {.states = "CE TR",
                    .code = 37,
                    .launches = {"elevated {exe}"},
                    .elevatedRestartPending = true}},
        {.name = "a newer installed setup program is started",
         .installedSetupBuild = 2255,
         .setupProgram = SetupProgram::kVerified,
         .expect = {.states = "CE UB TR EX",
                    .launches = {"normal {setup}"},
                    .launchArgs = {"--processpath=\"{exe}\""}}},
        {.name = "a setup program that failed to start shows 91",
         .launchWorks = false,
         .installedSetupBuild = 2255,
         .setupProgram = SetupProgram::kVerified,
         .expect = {.states = "CE UB TR", .code = 91, .launches = {"normal {setup}"}}},
        {.name = "a missing setup program is not started",
         .installedSetupBuild = 2255,
         .expect = {.states = "CE UB TR",
                    .code = 91,
                    .log = {"Refusing to start a setup program that could not be verified: "
                            "{setup}"}}},
        {.name = "a setup program others could have changed is not started",
         .installedSetupBuild = 2255,
         .setupProgram = SetupProgram::kGroupWritable,
         .expect = {.states = "CE UB TR", .code = 91}},
        {.name = "a setup program no verified download produced is not started",
         .installedSetupBuild = 2255,
         .setupProgram = SetupProgram::kUnverified,
         .expect = {.states = "CE UB TR", .code = 91}},
        {.name = "a self-update downloads the new setup program and starts it",
         .selfUpdateNeeded = true,
         .remoteBuild = 2300,
         .setupProgram = SetupProgram::kVerified,
         .expect = {.states = "CE UB TR EX",
                    .calls = {{"DownloadSetupUpdate", 1}},
                    .analytics = {std::string("TrackSelfPatch(") + kManifestUrl + ",2300)"},
                    .launches = {"normal {setup}"}}},
        {.name = "a self-update of the running program restarts the original program",
         .fromProductSetupFolder = true,
         .selfUpdateNeeded = true,
         .remoteBuild = 2300,
         .expect = {.states = "CE UB TR EX",
                    .calls = {{"DownloadSetupUpdate", 0}},
                    .log = {"We need to patch the version that is running. Restarting from "
                            "another location..."},
                    .launches = {"normal {exe}"},
                    .launchArgs = {std::string("--mfilurl=\"") + kManifestUrl + "\"",
                                   "--latestversion=\"2300\""}}},

        // ---- the loop and the thread body -----------------------------------------------
        {.name = "an invalid next state ends the run with 2000",
         .nextStateFromAgentCheck = 13,
         .expect = {.states = "CE UB EA SA CA ??",
                    .code = 2000,
                    .details = {{"message", "Invalid transition to state: Unknown"}},
                    .message = "Whoops! Looks like something broke. Invalid transition to "
                               "state: Unknown"}},
        {.name = "--error=1000 raises the agent exception without an agent code",
         .options = {"--error=1000"},
         .expect = {.states = "", .code = 1000}},
        {.name = "--agenterror=2602 raises the agent's 2602 before any state",
         .options = {"--agenterror=2602"},
         .expect = {.states = "", .code = 1000, .agentCode = 2602}},
    };
    return scenarios;
}

// The parameter is a row's index, not the row itself, so the table stays in one place and a test
// can be picked by its number.
class StateMachineScenario : public ::testing::TestWithParam<size_t> {};

TEST_P(StateMachineScenario, Runs) {
    RunScenario(Scenarios()[GetParam()]);
}

// The index in front keeps names unique even when two rows begin with the same 60 characters.
// GoogleTest accepts letters, digits and underscores in these names, so other characters are
// replaced: row 0 becomes "0_a_healthy_setup_run".
INSTANTIATE_TEST_SUITE_P(Table, StateMachineScenario,
                         ::testing::Range(size_t{0}, Scenarios().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name = std::to_string(info.param) + "_";
                             for (const char c : Scenarios()[info.param].name) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values, which a plain char can have.
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name.substr(0, 60);
                         });

// ---- waking the loop ----------------------------------------------------------------------

// The agent check names its own state again, so the loop has nothing to run until it is told.
struct ParkedRun {
    // The callback set in the constructor holds this object's address, so a ParkedRun has to stay
    // where it was made.
    BootstrapHarness run;
    // Signalled from the bootstrapper's thread inside the agent check; a test waits for it before
    // it tries to wake the loop.
    TestEvent parked;

    ParkedRun() {
        run.fakes->onAgent = [this](MockAgentManager& agent) {
            // WillOnce also demands exactly one call, so the test fails if naming the same state
            // again makes the loop run the agent check a second time.
            EXPECT_CALL(agent, AgentUserId()).WillOnce([this] {
                // Has to come before the signal. The other way round, the test could set its own
                // next state first and this line would overwrite it, leaving the loop waiting.
                run.bootstrap->SetNextState(STATE_CHECK_AGENT);
                parked.Signal();
                return std::string();
            });
        };
        run.Make();
    }
};

TEST(ProgressZoneNames, NameEveryZoneAndOnlyThose) {
    EXPECT_STREQ(ZoneName(ZONE_VERSIONCHECK), "ZONE_VERSIONCHECK");
    // The blank in front is part of the string that ZoneName returns, and STREQ compares it.
    EXPECT_STREQ(ZoneName(ZONE_EXTRACTAGENT), " ZONE_EXTRACTAGENT");
    EXPECT_STREQ(ZoneName(ZONE_DONE), "ZONE_DONE");
    // The first number past the last zone, and below it -1: the two edges just outside the valid
    // range.
    EXPECT_STREQ(ZoneName(kZoneCount), "Unknown");
    EXPECT_STREQ(ZoneName(-1), "Unknown");
}

TEST(StateLoop, ANewNextStateWakesTheWaitingLoop) {
    ParkedRun parked;
    ASSERT_TRUE(parked.run.bootstrap->StartThread());
    ASSERT_TRUE(parked.parked.Wait());
    // Shows that the loop is waiting and has not ended; without this, a run that stopped by itself
    // after CA would go unnoticed here.
    EXPECT_FALSE(parked.run.controller.WorkDone());
    parked.run.bootstrap->SetNextState(STATE_EXITING);
    ASSERT_TRUE(parked.run.Finish());
    // CA stands there once: setting the current state again adds no line to the log.
    EXPECT_EQ(parked.run.States(), ExpandStates("CE UB EA SA CA EX"));
    EXPECT_EQ(parked.run.controller.ErrorCode(), "");
}

TEST(StateLoop, AQuitRequestWakesTheWaitingLoop) {
    ParkedRun parked;
    ASSERT_TRUE(parked.run.bootstrap->StartThread());
    ASSERT_TRUE(parked.parked.Wait());
    parked.run.controller.RequestQuit(parked.run.bootstrap.get());
    ASSERT_TRUE(parked.run.Finish());
    // A quit ends the loop where it stands. Unlike the test above there is no EX at the end, and
    // no error is shown either.
    EXPECT_EQ(parked.run.States(), ExpandStates("CE UB EA SA CA"));
    EXPECT_EQ(parked.run.controller.ErrorCode(), "");
}

TEST(StateLoop, QuitWhileTheClientCheckWaitsEndsTheRun) {
    BootstrapHarness run;
    TestEvent waiting;
    std::mutex mutex;
    // Nobody notifies it. It serves as a sleep that gives the mutex back while it lasts.
    std::condition_variable never;
    int waits = 0;
    run.fakes->onAgent = [&](MockAgentManager& agent) {
        // The agent never answers for the desktop application.
        ON_CALL(agent, ClientStatus()).WillByDefault(Return(ClientRecordStatus{}));
        ON_CALL(agent, WaitForClientEvent(_)).WillByDefault([&](int32_t milliseconds) {
            std::unique_lock<std::mutex> lock(mutex);
            // Signals at the first wait only. By then the check is inside its waiting loop, which
            // is where the quit has to find it.
            if (++waits == 1) waiting.Signal();
            // The predicate stays false, so the full slice passes even after a spurious wake-up.
            // The lock is released meanwhile, which lets the test thread read the counter below.
            never.wait_for(lock, std::chrono::milliseconds(milliseconds), [] { return false; });
            return false;
        });
        // Leaving the wait because of a quit must not be taken for a client that is ready.
        EXPECT_CALL(agent, InstallClientViaAgent(_)).Times(0);
    };
    run.Make();
    ASSERT_TRUE(run.bootstrap->StartThread());
    ASSERT_TRUE(waiting.Wait());
    run.controller.RequestQuit(run.bootstrap.get());
    // Counted once the request is made: before it, a slow test thread may let any number of
    // slices pass.
    int waitsAtQuit;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        waitsAtQuit = waits;
    }
    ASSERT_TRUE(run.Finish());
    // The wait under way ends its slice; at most one more began before the request was seen.
    EXPECT_LE(waits - waitsAtQuit, 1);
    // The run stops inside the client check, with no later state and no EX.
    EXPECT_EQ(run.States(), ExpandStates("CE UB EA SA CA UA CC"));
    EXPECT_EQ(run.controller.ErrorCode(), "");
}

// ---- respawn with a real program ----------------------------------------------------------

// A FIFO that the helper program writes its arguments into. Opened before the program starts,
// so the helper never blocks and a missing record is a time-out, not a hang.
class ArgumentPipe {
public:
    explicit ArgumentPipe(std::string path) : path_(std::move(path)) {
        // mkfifo fails when the path already exists. The descriptor then stays -1, and Read
        // reports nothing at once instead of waiting.
        if (mkfifo(path_.c_str(), 0600) == 0) {
            // O_NONBLOCK lets the reading end open before there is a writer, and O_CLOEXEC keeps
            // the descriptor out of the program that is started.
            fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
    }
    ~ArgumentPipe() {
        if (fd_ >= 0) close(fd_);
    }
    // The object owns its descriptor; a copy would close it a second time.
    ArgumentPipe(const ArgumentPipe&) = delete;
    ArgumentPipe& operator=(const ArgumentPipe&) = delete;

    // Everything the writer sent once it closed; nothing when it did not within the time.
    std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        if (fd_ < 0) return std::nullopt;
        std::string text;
        // One deadline for the whole reading, taken from the steady clock, so neither many small
        // chunks nor a change of the system time can stretch it.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            // A closed writer is reported by poll without being asked for, so asking for input
            // covers both data and the end.
            pollfd p{fd_, POLLIN, 0};
            // A time-out and an interrupted call both lead back to the top, where the remaining
            // time decides whether to go on.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            // Chunks are collected until the end, so a record longer than 4096 bytes arrives
            // whole. A negative result adds nothing and leads to another round.
            if (n > 0) text.append(chunk, static_cast<size_t>(n));
            // A read of 0 means that the writer has closed its end. A writer that sent nothing
            // gives an empty text, which differs from the missing value after a time-out.
            if (n == 0) return text;
        }
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Writes its arguments after the program name as {"argv": [...]} into <its own path>.argv.
void WriteArgumentHelper(const std::string& path) {
    // The first line makes the system run the script through Python, so it can be started like any
    // program and needs the execute bits of kProgramMode. If a FIFO already stands at the output
    // path, opening it for writing feeds the pipe instead of making a file.
    WriteFile(path,
              std::string("#!") + kSystemPython +
                  "\n"
                  "import json, sys\n"
                  "with open(sys.argv[0] + '.argv', 'w') as out:\n"
                  "    json.dump({'argv': sys.argv[1:]}, out)\n",
              kProgramMode);
}

std::vector<std::string> ParseArgv(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    std::vector<std::string> argv;
    const auto found = object.Find("argv");
    // Without an "argv" member the list is empty, and the comparison with the expected arguments
    // then fails.
    if (found == object.end()) return argv;
    for (const json::UnknownElement& element : found->element.ConstCast<json::Array>()) {
        argv.push_back(element.ConstCast<json::String>().Value());
    }
    return argv;
}

// The three ways to a restart: the user is no administrator, a newer setup program is installed,
// or the program to be updated is the one running from the product setup folder.
enum class Restart { kElevate, kRunSetup, kRunOriginal };

struct RespawnCase {
    const char* name;
    Restart restart;
    // Options may use {root}, as they are filled in before the bootstrapper exists; the expected
    // arguments can use all four placeholders.
    std::vector<std::string> options;
    // The started program's arguments, in order; {session} is the run's session hash.
    std::vector<std::string> arguments;
};

// Starts a real process in each case, so what is compared is what truly arrives in its argument
// list. Values come with quotes inside the argument: --transport=3 is passed on as
// --transport="3", while options without a value, such as --elevated, stay bare.
TEST(Respawn, TheNewProcessGetsTheWholeOptionMapInKeyOrder) {
    // The process path is added when it is absent: the second case passes on this program's own
    // path, the third keeps the one it was given. The first case expects --tomepath without any
    // such option, because the file lies in the program's folder.
    const std::vector<RespawnCase> cases = {
        {"elevated, from an installer tome",
         Restart::kElevate,
         {"--zeta=last", "--transport=3", "--Alpha=x"},
         // Byte-wise: upper case before lower case.
         {"--Alpha=\"x\"", "--elevated", "--session=\"{session}\"",
          "--tomepath=\"{bin}/Installer Tome 1.KVT\"", "--transport=\"3\"", "--zeta=\"last\""}},
        {"the newer setup program, spawned by this one",
         Restart::kRunSetup,
         {"--session=s-1"},
         {"--processpath=\"{exe}\"", "--session=\"s-1\""}},
        {"the original program, told where the new bootstrapper is",
         Restart::kRunOriginal,
         {"--processpath={root}/start/Vastmoor Setup.exe", "--forceupdate"},
         {"--forceupdate", "--latestversion=\"2300\"",
          std::string("--mfilurl=\"") + kManifestUrl + "\"",
          "--processpath=\"{root}/start/Vastmoor Setup.exe\"", "--session=\"{session}\""}},
    };
    for (const RespawnCase& c : cases) {
        SCOPED_TRACE(c.name);
        BootstrapHarness run;
        if (c.restart == Restart::kRunOriginal) {
            run.exe = run.data + "/Velmora/Setup/vsm_enus/Vastmoor Setup.exe";
            // As in RunScenario, a new program path needs new fakes, and the system reference must
            // be taken after this.
            run.fakes = std::make_unique<FakeServices>(run.exe);
        }
        MockSystem& system = *run.fakes->system;
        // No launch mode has this value in the checks below, so a start that never happened fails
        // the comparison.
        int32_t launchMode = -1;
        ON_CALL(system, LaunchProcess(_, _))
            .WillByDefault(
                [&](const Quillmar::Process::LaunchOptions& options, const std::string& program) {
                    launchMode = options.mode;
                    // The mock notes the mode and then hands over to the real launch, which runs
                    // the helper script.
                    return system.RealLaunch(options, program);
                });
        if (c.restart == Restart::kElevate) {
            ON_CALL(system, IsUserAdministrator()).WillByDefault(Return(false));
            WriteFile(run.bin + "/Installer Tome 1.KVT", "tome",
                      fs::perms::owner_read | fs::perms::owner_write);
        }
        run.fakes->onUpdate = [&](MockUpdateHandler& update) {
            ON_CALL(update, BootstrapperManifestUrl()).WillByDefault(Return(kManifestUrl));
            ON_CALL(update, RemoteBootstrapperBuild()).WillByDefault(Return(2300));
            ON_CALL(update, IsSelfUpdateNeeded())
                .WillByDefault(Return(c.restart == Restart::kRunOriginal));
            // 2255 stands for a setup program to be started, 0 for none, as in the scenario table.
            ON_CALL(update, GetInstalledSetupBuild())
                .WillByDefault(Return(c.restart == Restart::kRunSetup ? 2255 : 0));
            // Without this answer the setup program would be refused, because the helper written
            // below came from no download.
            ON_CALL(update, IsVerifiedExtractedProgram(_)).WillByDefault(Return(true));
        };
        std::vector<std::string> commandLine;
        for (const std::string& option : c.options) {
            commandLine.push_back(Fill(option, {{"{root}", run.Root()}}));
        }
        run.Make(commandLine);
        // The place from which the new process must be started: the same program when elevating,
        // the locator's path for the setup program, and the --processpath option's path for the
        // original one. The log line at the end checks the same path.
        const std::string program = c.restart == Restart::kElevate ? run.exe
                                    : c.restart == Restart::kRunSetup
                                        ? run.bootstrap->GetLocator()->SetupExecutablePath()
                                        : run.Root() + "/start/Vastmoor Setup.exe";
        // Both must be in place before the thread starts: the script so that there is something to
        // run, the pipe so that the script's output goes into it. The pipe's name is the program's
        // path plus .argv, as the script expects.
        WriteArgumentHelper(program);
        ArgumentPipe pipe(program + ".argv");

        ASSERT_TRUE(run.bootstrap->StartThread());
        ASSERT_TRUE(run.Finish());
        EXPECT_EQ(run.controller.ErrorCode(), "") << run.LogText();
        // The last state alone is checked; the full paths to a restart are rows of the scenario
        // table.
        EXPECT_EQ(run.States().back(), "STATE_EXITING");
        EXPECT_EQ(launchMode, c.restart == Restart::kElevate ? Quillmar::Process::kLaunchElevated
                                                             : Quillmar::Process::kLaunchNormal);

        // The second case passes its session in as an option, so no line about a generated hash is
        // expected and this value stands. The other cases take theirs from the log.
        std::string session = "s-1";
        const std::string generated = "Session hash generated. hash=";
        if (const auto lines = run.LogLinesWith(generated); !lines.empty()) {
            // Cuts by the length of the searched text, so the line must begin with it; what
            // follows is the hash.
            session = lines[0].substr(generated.size());
        }
        const std::map<std::string, std::string> paths = {
            {"{root}", run.Root()}, {"{bin}", run.bin}, {"{exe}", run.exe}, {"{session}", session}};
        std::vector<std::string> expected;
        std::string listed;
        for (const std::string& argument : c.arguments) {
            // The size is read before the argument is added, so it is the argument's index. The
            // list grows as [0]=--Alpha="x", [1]=--elevated and so on, the form of the log line
            // compared below.
            listed += (expected.empty() ? "[" : ", [") + std::to_string(expected.size()) + "]=";
            expected.push_back(Fill(argument, paths));
            listed += expected.back();
        }
        // The bootstrapper does not wait for the program it starts, so the helper may still be
        // running here; Read gives it up to 20 seconds.
        const std::optional<std::string> written = pipe.Read();
        ASSERT_TRUE(written.has_value());
        // Compares order as well as content, so an option that is lost, doubled or moved fails the
        // case.
        EXPECT_EQ(ParseArgv(*written), expected);
        // The comparison with a list of one also shows that the restart was logged exactly once.
        EXPECT_EQ(
            run.LogLinesWith("Respawning bootstrapper: "),
            (std::vector<std::string>{"Respawning bootstrapper: path=" + program +
                                      " elevate=" + (c.restart == Restart::kElevate ? "1" : "0") +
                                      " arguments={" + listed + "}"}));
    }
}

}  // namespace
}  // namespace Bootstrapper::tests
