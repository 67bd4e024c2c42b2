/*
 * Runs a Bootstrap and its worker thread inside a test and lets the test read back what happened.
 * BootstrapHarness prepares folders, environment and personality, then passes its FakeController
 * and the factories of FakeServices to Bootstrap::Create. The worker writes into the fakes while
 * the test thread waits on the controller, so what they record sits behind mutexes or in atomics.
 * Set expectations first, call Run (or Make, start the thread, then Finish), and read the
 * analytics, launches and log afterwards. A harness suits one run, since the controller's done and
 * quit flags are not reset.
 */
#pragma once
// Fakes of the Bootstrap's ports for tests: GoogleMock classes whose default answers describe a
// healthy machine with an installed, current agent and desktop application, a recording
// analytics front end, and a controller that records what the worker thread tells it.
// Test code only.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bootstrap/Bootstrap.h"

namespace Bootstrapper::tests {

// Single flags are atomics that can be read without the lock; strings, lists and workDone_ are
// guarded by mutex_. Getters return copies, so a test can inspect them while the worker thread is
// still writing.
class FakeController : public BootstrapController {
public:
    bool QuitRequested() const override { return quit_.load(); }
    void SetProgressZone(int32_t zone, float fraction) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Zones are appended, not replaced, so a test can check the whole progress sequence,
        // including repeated zones.
        zones_.push_back({zone, fraction});
    }
    int32_t CurrentProgressZone() const override {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The zone reported last counts as current, and 0 stands for no report yet. After zones 1
        // and 3 were set, this returns 3.
        return zones_.empty() ? 0 : zones_.back().zone;
    }
    void SetErrorTexts(const std::string& codeText, const std::string& message) override {
        // Both texts change under one lock and replace the earlier pair, so only the last error is
        // kept. ErrorCode() and ErrorMessage() lock separately; read them after the work is done
        // to be sure they belong to the same error.
        const std::lock_guard<std::mutex> lock(mutex_);
        errorMessage_ = message;
        errorCode_ = codeText;
    }
    void SetWorkDone() override {
        {
            // The flag must change under the mutex that WaitForWorkDone() holds while testing it.
            // Otherwise the change could fall between that test and the start of the wait, and the
            // notification would be lost.
            const std::lock_guard<std::mutex> lock(mutex_);
            workDone_ = true;
        }
        // Notified after the lock is released, so the woken thread does not at once block on the
        // mutex.
        changed_.notify_all();
    }
    void SetElevatedRestartPending() override { elevatedRestartPending_.store(true); }
    void SetWaiting(bool waiting) override { waiting_.store(waiting); }
    // The task is stored and not run, so a test sees none of its effects.
    void PostTask(std::function<void()> task) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    // The form is only recorded; no answer goes back to the Bootstrap from here.
    void PostInstallForm(const InstallFormInfo& info) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        forms_.push_back(info);
    }
    void PostInstallFormAccepted() override { formAccepted_.store(true); }

    // Sets the quit request and wakes the bootstrap's state loop, as the GUI controller does.
    void RequestQuit(Bootstrap* bootstrap) {
        // The flag is stored before the notification, so a state loop that wakes up finds
        // QuitRequested() already true. With a null bootstrap only the flag is set, which lets a
        // test ask for the quit before the Bootstrap exists.
        quit_.store(true);
        if (bootstrap != nullptr) bootstrap->NotifyQuitRequested();
    }
    bool WaitForWorkDone(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate handles spurious wake-ups and work that ended before the wait began: in
        // that case this returns true at once. It returns false if the timeout passes with the
        // flag still unset.
        return changed_.wait_for(lock, timeout, [this] { return workDone_; });
    }
    bool WorkDone() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return workDone_;
    }
    std::string ErrorCode() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return errorCode_;
    }
    std::string ErrorMessage() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return errorMessage_;
    }
    struct Zone {
        int32_t zone;
        float fraction;
    };
    std::vector<Zone> Zones() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return zones_;
    }
    bool ElevatedRestartPending() const { return elevatedRestartPending_.load(); }

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> elevatedRestartPending_{false};
    std::atomic<bool> waiting_{false};
    std::atomic<bool> formAccepted_{false};
    bool workDone_ = false;
    std::string errorCode_;
    std::string errorMessage_;
    std::vector<Zone> zones_;
    std::vector<std::function<void()>> tasks_;
    std::vector<InstallFormInfo> forms_;
};

// The defaults are set with ON_CALL, which requires no call to happen. A later ON_CALL in a test
// takes precedence, and an EXPECT_CALL without an action of its own falls back to these answers.
// Methods without a default here do nothing, or return an empty string in the case of
// BootstrapperManifestUrl().
class MockUpdateHandler : public UpdateHandlerPort {
public:
    MockUpdateHandler() {
        using ::testing::Return;
        ON_CALL(*this, IsSelfUpdateNeeded()).WillByDefault(Return(false));
        ON_CALL(*this, GetInstalledSetupBuild()).WillByDefault(Return(0));
        ON_CALL(*this, RemoteBootstrapperBuild()).WillByDefault(Return(0));
        ON_CALL(*this, IsAgentOutdated()).WillByDefault(Return(false));
        ON_CALL(*this, InstallAgent(::testing::_)).WillByDefault(Return(true));
        ON_CALL(*this, IsVerifiedExtractedProgram(::testing::_)).WillByDefault(Return(false));
    }
    MOCK_METHOD(void, FetchRemoteVersions, (const std::string&, int32_t), (override));
    MOCK_METHOD(bool, IsSelfUpdateNeeded, (), (override));
    MOCK_METHOD(void, DownloadSetupUpdate, (), (override));
    MOCK_METHOD(int32_t, GetInstalledSetupBuild, (), (override));
    MOCK_METHOD(int32_t, RemoteBootstrapperBuild, (), (const, override));
    MOCK_METHOD(std::string, BootstrapperManifestUrl, (), (const, override));
    MOCK_METHOD(bool, IsAgentOutdated, (), (override));
    MOCK_METHOD(bool, InstallAgent, (bool), (override));
    MOCK_METHOD(bool, IsVerifiedExtractedProgram, (const std::string&), (override));
};

// Uses the same scheme of overridable defaults as MockUpdateHandler. The void methods, such as
// UpdateClient and WaitForRegistration, return at once without touching the controller they are
// given, so a test that needs progress or an error from them must supply an action.
class MockAgentManager : public AgentManagerPort {
public:
    MockAgentManager() {
        using ::testing::Return;
        // The values are given by position, so they must be kept in step with the field order of
        // ClientRecordStatus.
        ON_CALL(*this, ClientStatus()).WillByDefault(Return(ClientRecordStatus{true, true, false}));
        // Answers at once, whatever the argument, so a loop built on this call gets no pause from
        // the fake.
        ON_CALL(*this, WaitForClientEvent(::testing::_)).WillByDefault(Return(false));
        ON_CALL(*this, IsUpdatePending()).WillByDefault(Return(false));
        ON_CALL(*this, IsLaunchPending()).WillByDefault(Return(false));
        ON_CALL(*this, SetGameDirectory(::testing::_)).WillByDefault(Return(true));
    }
    MOCK_METHOD(void, StartAgent, (int32_t, const std::string&), (override));
    MOCK_METHOD(std::string, AgentUserId, (), (const, override));
    MOCK_METHOD(void, UpdateAgent, (BootstrapController&), (override));
    MOCK_METHOD(ClientRecordStatus, ClientStatus, (), (override));
    MOCK_METHOD(bool, WaitForClientEvent, (int32_t), (override));
    MOCK_METHOD(void, ThrowIfClientFatalError, (), (override));
    MOCK_METHOD(bool, IsUpdatePending, (), (override));
    MOCK_METHOD(bool, IsLaunchPending, (), (override));
    MOCK_METHOD(void, UpdateClient, (BootstrapController&), (override));
    MOCK_METHOD(void, InstallClientViaAgent, (BootstrapController&), (override));
    MOCK_METHOD(void, LaunchClientViaAgent, (BootstrapController&), (override));
    MOCK_METHOD(void, RegisterClient, (BootstrapController&, const std::string&), (override));
    MOCK_METHOD(void, WaitForRegistration, (BootstrapController&, const std::string&), (override));
    MOCK_METHOD(void, InstallDesktopApp,
                (BootstrapController&, const std::string&, const std::string&, const std::string&,
                 const std::string&, bool, const std::string&),
                (override));
    MOCK_METHOD(void, ResetAgentWaitState, (), (override));
    MOCK_METHOD(void, SetInstallShortcut, (bool), (override));
    MOCK_METHOD(void, ConfirmInstallConfiguration, (), (override));
    MOCK_METHOD(bool, SetGameDirectory, (const std::string&), (override));
};

// Records every call as one line of text, in order, from any thread.
class RecordingAnalytics : public AnalyticsPort {
public:
    void SetAnalyticsSessionInfo(const std::string& session, bool igr) override {
        Record("SetAnalyticsSessionInfo(" + session + "," + Flag(igr) + ")");
    }
    void TrackBootstrapperStart(const std::string& locale, const std::string& session, bool igr,
                                bool setup, const std::string& programCode) override {
        // Arguments are joined by commas without spaces or escaping, and flags become 1 or 0. For
        // example, locale "enUS", session "s1", igr false, setup true and code "abc" give
        // "TrackBootstrapperStart(enUS,s1,0,1,abc)". Tests compare this text, so changing the
        // format or the argument order breaks them.
        Record("TrackBootstrapperStart(" + locale + "," + session + "," + Flag(igr) + "," +
               Flag(setup) + "," + programCode + ")");
    }
    void ReportAnalyticsError(int32_t type, const std::string& message,
                              const std::string& info) override {
        Record("ReportAnalyticsError(" + std::to_string(type) + "," + message + "," + info + ")");
    }
    void TrackSelfPatch(const std::string& url, int32_t build) override {
        Record("TrackSelfPatch(" + url + "," + std::to_string(build) + ")");
    }
    void TrackBootstrapperStop() override { Record("TrackBootstrapperStop()"); }
    void TrackExitPage(const std::string& page) override { Record("TrackExitPage(" + page + ")"); }
    void TrackInstallReport(const std::string& step, const std::string& page, int32_t retail,
                            int32_t beta) override {
        Record("TrackInstallReport(" + step + "," + page + "," + std::to_string(retail) + "," +
               std::to_string(beta) + ")");
    }
    void SetCurrentStateName(const std::string& name) override {
        Record("SetCurrentStateName(" + name + ")");
    }
    void BeginBenchmark(const std::string& name) override {
        Record("BeginBenchmark(" + name + ")");
    }
    void EndBenchmark(const std::string& name) override { Record("EndBenchmark(" + name + ")"); }

    // Returns a copy taken under the lock, so the result does not grow while the worker thread
    // goes on recording.
    std::vector<std::string> Calls() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // The calls whose text starts with prefix.
    std::vector<std::string> CallsStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        // Works on the snapshot from Calls(), so the lock is not held during the search.
        for (const std::string& call : Calls()) {
            // Searching backwards from position 0 can match only at the start of the text. Include
            // the opening bracket in the prefix to select one method exactly:
            // "TrackBootstrapperSt" matches both the start and the stop calls,
            // "TrackBootstrapperStop(" only the latter.
            if (call.rfind(prefix, 0) == 0) out.push_back(call);
        }
        return out;
    }

private:
    static std::string Flag(bool value) { return value ? "1" : "0"; }
    void Record(std::string call) {
        // The text is built by the caller before this lock is taken; the lock covers just the
        // append, which fixes the order of calls from different threads.
        const std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The system of an administrator on a roomy disk with no other instance running. Launches are
// recorded and succeed without starting anything, unless a test lets them through to the real
// launch.
class MockSystem : public SystemPort {
public:
    // The path is copied into the default action, so later changes to the caller's string have no
    // effect on ExecutablePath().
    explicit MockSystem(std::string executablePath = {}) {
        using ::testing::_;
        using ::testing::Return;
        ON_CALL(*this, ExecutablePath()).WillByDefault(Return(executablePath));
        ON_CALL(*this, IsUserAdministrator()).WillByDefault(Return(true));
        ON_CALL(*this, IsElevationAvailable()).WillByDefault(Return(true));
        ON_CALL(*this, IsSecondaryLogonEnabled()).WillByDefault(Return(true));
        ON_CALL(*this, RemoveAgentDebuggerOption()).WillByDefault(Return(true));
        ON_CALL(*this, CurrentUserSidString()).WillByDefault(Return("S-1-22-1-1000"));
        // Reports success but writes nothing through the int32_t pointer, so the value the caller
        // put there stays as it was.
        ON_CALL(*this, CountOtherInstances(_, _)).WillByDefault(Return(true));
        ON_CALL(*this, RepairPathPermissions(_, _, _)).WillByDefault(Return(false));
        ON_CALL(*this, FreeDiskSpace(_))
            .WillByDefault(Return(std::optional<uint64_t>(1000000000000ull)));
        ON_CALL(*this, IsTrustedProgramFile(_)).WillByDefault([this](const std::string& path) {
            // The qualified name calls the base class's own check. An unqualified call would be
            // dispatched to the mock again and recurse without end.
            return SystemPort::IsTrustedProgramFile(path);
        });
        // Copies the program, arguments and mode into launches_ and reports success. A test that
        // replaces this action also replaces the recording, so Launches() then stays empty unless
        // the new action goes through other means.
        ON_CALL(*this, LaunchProcess(_, _))
            .WillByDefault([this](const Quillmar::Process::LaunchOptions& options,
                                  const std::string& program) {
                const std::lock_guard<std::mutex> lock(mutex_);
                launches_.push_back({program, options.arguments, options.mode});
                return true;
            });
    }
    MOCK_METHOD(std::string, ExecutablePath, (), (override));
    MOCK_METHOD(bool, IsUserAdministrator, (), (override));
    MOCK_METHOD(bool, IsElevationAvailable, (), (override));
    MOCK_METHOD(bool, IsSecondaryLogonEnabled, (), (override));
    MOCK_METHOD(bool, RemoveAgentDebuggerOption, (), (override));
    MOCK_METHOD(std::string, CurrentUserSidString, (), (override));
    MOCK_METHOD(bool, CountOtherInstances, (int32_t*, const std::string&), (override));
    MOCK_METHOD(bool, RepairPathPermissions, (const std::string&, int32_t, bool), (override));
    MOCK_METHOD(std::optional<uint64_t>, FreeDiskSpace, (const std::string&), (override));
    MOCK_METHOD(bool, IsTrustedProgramFile, (const std::string&), (override));
    MOCK_METHOD(bool, LaunchProcess, (const Quillmar::Process::LaunchOptions&, const std::string&),
                (override));

    // The real launch, for tests that start a helper program.
    bool RealLaunch(const Quillmar::Process::LaunchOptions& options, const std::string& program) {
        // Goes straight to the base class, past the mock, so a launch made this way does not
        // appear in Launches(). It is meant to be called from an action that a test sets on
        // LaunchProcess.
        return SystemPort::LaunchProcess(options, program);
    }

    // A launch as the default LaunchProcess action saw it; the other launch options are not kept.
    struct Launch {
        std::string program;
        std::vector<std::string> arguments;
        int32_t mode;
    };
    std::vector<Launch> Launches() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return launches_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Launch> launches_;
};

// Fakes wired into BootstrapServices. The raw pointers stay valid while the Bootstrap lives.
struct FakeServices {
    std::shared_ptr<::testing::NiceMock<MockSystem>> system;
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    ::testing::NiceMock<MockUpdateHandler>* update = nullptr;
    ::testing::NiceMock<MockAgentManager>* agent = nullptr;
    // Called on each fake as it is made, before the Bootstrap uses it: set expectations here.
    std::function<void(::testing::NiceMock<MockUpdateHandler>&)> onUpdate;
    std::function<void(::testing::NiceMock<MockAgentManager>&)> onAgent;

    explicit FakeServices(std::string executablePath = {})
        : system(std::make_shared<::testing::NiceMock<MockSystem>>(std::move(executablePath))) {}

    // The factories capture this object's address, so it must neither move nor be destroyed while
    // the Bootstrap may still call them.
    BootstrapServices Make(LocatorEnvironment locator, std::vector<std::string> arguments) {
        BootstrapServices services;
        services.locator = std::move(locator);
        services.arguments = std::move(arguments);
        services.system = system;
        services.makeUpdateHandler = [this](BootstrapController*, std::shared_ptr<Locator>,
                                            AnalyticsAccessor) {
            auto made = std::make_unique<::testing::NiceMock<MockUpdateHandler>>();
            // The address is taken before ownership moves out below, since made is null after
            // that. If the factory runs again, update points to the newer fake.
            update = made.get();
            // The hook runs before the fake is returned, so its expectations are in place before
            // the first call. Without a hook, the defaults from the constructor apply.
            if (onUpdate) onUpdate(*made);
            return std::unique_ptr<UpdateHandlerPort>(std::move(made));
        };
        services.makeAgentManager = [this](std::shared_ptr<LaunchManager>,
                                           std::shared_ptr<Locator>) {
            auto made = std::make_unique<::testing::NiceMock<MockAgentManager>>();
            agent = made.get();
            // Follows the same order as for the update handler: remember the address, let the test
            // configure the fake, then give it away.
            if (onAgent) onAgent(*made);
            return std::unique_ptr<AgentManagerPort>(std::move(made));
        };
        // Hands out the same recorder on each call, so everything lands in one ordered list.
        services.makeAnalytics = [this] { return std::shared_ptr<AnalyticsPort>(analytics); };
        return services;
    }
};

}  // namespace Bootstrapper::tests

#include <filesystem>
#include <fstream>
#include <sstream>

#include "applog/Registry.h"
#include "bootstrap/ErrorCatalog.h"
#include "bootstrap/Personality.h"
#include "bootstrap/StaticPersonality.h"
#include "bootstrap/TestTools.h"
#include "tests/support/ScopedEnv.h"

namespace Bootstrapper::tests {

// One run of the Bootstrap in a folder of its own: the program at <root>/bin/<program name>,
// the shared data folder at <root>/data, the user's settings and runtime folders beside them,
// the default game's retail personality and the fakes above.
class BootstrapHarness {
public:
    // Points the two XDG variables into the temporary folder, so code that follows them stays away
    // from the real user's settings. Environment variables belong to the whole process, so
    // harnesses must not overlap in time.
    explicit BootstrapHarness(std::string programName = "Vastmoor Setup.exe")
        : config_("XDG_CONFIG_HOME", (temp_.Path() + "/config").c_str()),
          runtime_("XDG_RUNTIME_DIR", (temp_.Path() + "/runtime").c_str()) {
        bin = temp_.Path() + "/bin";
        data = temp_.Path() + "/data";
        exe = bin + "/" + programName;
        for (const std::string& folder :
             {bin, data, temp_.Path() + "/config", temp_.Path() + "/runtime"}) {
            std::filesystem::create_directories(folder);
        }
        // The XDG Base Directory specification requires the runtime folder to have mode 0700.
        // Plain creation follows the umask, which commonly leaves a folder readable by others.
        std::filesystem::permissions(temp_.Path() + "/runtime", std::filesystem::perms::owner_all);
        fakes = std::make_unique<FakeServices>(exe);
        // The personality and the two indices live outside the harness and outlast it. Anything
        // left by earlier code is therefore dropped before this run's indices and factory are set.
        ReleasePersonality();
        ProductIndex = 2;
        EditionIndex = kNoEditionIndex;
        InstallPersonalityFactory(std::make_unique<StaticPersonalityFactory>());
    }
    ~BootstrapHarness() {
        // The Bootstrap goes first, while the personality, indices and folders it may use still
        // exist. Left to member destruction it would outlive temp_, which is declared after it and
        // so destroyed before it.
        bootstrap.reset();
        ReleasePersonality();
        ProductIndex = kNoProductIndex;
        EditionIndex = kNoEditionIndex;
    }
    // The Bootstrap holds the address of controller, so the harness must stay where it was built.
    // Deleting the copy operations also keeps the compiler from adding move operations.
    BootstrapHarness(const BootstrapHarness&) = delete;
    BootstrapHarness& operator=(const BootstrapHarness&) = delete;

    const std::string& Root() const { return temp_.Path(); }

    // Builds the Bootstrap with the program's arguments (its name is put first).
    Bootstrap& Make(std::vector<std::string> arguments = {}) {
        // Puts the program path where argv[0] would be: {"--a"} becomes {exe, "--a"}.
        arguments.insert(arguments.begin(), exe);
        // On a second call the new Bootstrap is created before the assignment lets go of the old
        // one, so both exist for a moment.
        bootstrap = Bootstrap::Create(
            &controller, fakes->Make(LocatorEnvironment{exe, data, nullptr}, std::move(arguments)));
        return *bootstrap;
    }
    // Runs the thread body on the "Bootstrapper" thread until it ends, then destroys the
    // Bootstrap (which shuts the log down). False when it did not end in time.
    bool Run(std::vector<std::string> arguments = {}) {
        Make(std::move(arguments));
        // When the thread does not start, Finish() is skipped: the Bootstrap stays until the
        // harness is destroyed or Make() is called again, and logFolder is not filled in.
        if (!bootstrap->StartThread()) return false;
        return Finish();
    }
    // Waits for the started thread body to end, then destroys the Bootstrap. A run that does
    // not end in time is asked to quit, so that its thread can still be joined; false then.
    bool Finish(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const bool ended = controller.WaitForWorkDone(timeout);
        if (!ended) {
            // The second wait gives the thread time to react to the quit request. Its result is
            // ignored, because a run that had to be stopped counts as failed even if it then ends
            // properly. With the default timeout, the two waits together can take up to 60
            // seconds.
            controller.RequestQuit(bootstrap.get());
            controller.WaitForWorkDone(timeout);
        }
        // The path must be fetched while the Bootstrap exists. The log is read only after the
        // reset below has shut it down, so LogText() and the functions built on it belong after
        // Finish().
        logFolder = bootstrap->LogFolder();
        bootstrap.reset();
        return ended;
    }

    // The text of every log file of the run's log folder, oldest name first.
    std::string LogText() const {
        std::string text;
        std::error_code error;
        std::vector<std::filesystem::path> files;
        // With the error code passed in, a folder that cannot be opened gives an empty loop, and
        // so an empty text, instead of an exception.
        for (const auto& entry : std::filesystem::directory_iterator(logFolder, error)) {
            // Only the last extension counts: "a.log" is taken, "a.log.1" is not.
            if (entry.path().extension() == ".log") files.push_back(entry.path());
        }
        // Directory order is unspecified, so the paths are sorted. This is text order, in which
        // "10.log" comes before "9.log"; it matches time order only if the file names sort that
        // way.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) text += ReadFileText(file.string());
        return text;
    }
    // The log's lines that hold marker, each from the marker on.
    std::vector<std::string> LogLinesWith(const std::string& marker) const {
        std::vector<std::string> lines;
        std::istringstream in(LogText());
        for (std::string line; std::getline(in, line);) {
            // Cuts at the first occurrence of marker, which drops whatever the log puts in front
            // of it, such as a time stamp. A line holding the marker twice still gives one entry.
            if (const size_t at = line.find(marker); at != std::string::npos) {
                lines.push_back(line.substr(at));
            }
        }
        return lines;
    }
    // The state names the run logged, in order.
    std::vector<std::string> States() const {
        std::vector<std::string> states;
        const std::string marker = "Bootstrapper State: ";
        for (const std::string& line : LogLinesWith(marker)) {
            // Drops the 20 characters of the marker: "Bootstrapper State: Init" gives "Init". The
            // rest of the line is kept as it is, and a state logged twice appears twice.
            states.push_back(line.substr(marker.size()));
        }
        return states;
    }

    // The first three are set by the constructor; logFolder is empty until Finish() stores it.
    std::string bin, data, exe, logFolder;
    // Declared before bootstrap, as is fakes, because the Bootstrap uses both through plain
    // addresses and they must outlive it.
    FakeController controller;
    std::unique_ptr<FakeServices> fakes;
    std::shared_ptr<Bootstrap> bootstrap;

private:
    // Must stay ahead of the two environment members: members are initialised in declaration
    // order, and both of them are built from this folder's path.
    TempFolder temp_;
    ::tests::ScopedEnv config_;
    ::tests::ScopedEnv runtime_;
};

}  // namespace Bootstrapper::tests
