#pragma once
// Test code only: a recording agent client, a controller without a window, a clock the test
// moves, and a run's locator and launch manager in a folder of their own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/AgentManager.h"
#include "agent/InstallContext.h"
#include "applog/TestSupport.h"
#include "base/system/System.h"
#include "bootstrap/BootstrapPorts.h"
#include "bootstrap/LaunchManager.h"
#include "bootstrap/Locator.h"
#include "bootstrap/Personality.h"
#include "bootstrap/StaticPersonality.h"
#include "tests/support/TempFolder.h"
#include "update/BootstrapperAgentManager.h"

namespace Bootstrapper::test {

// Waits (generously) until done() holds, re-checking whenever the notifier says something
// changed.
class Changes {
public:
    // The state that changed is guarded by some other lock. Taking this one for a moment makes the
    // notifier wait until a waiter that has just found done() false is really asleep; otherwise
    // the notice could fall between check and sleep and be lost.
    void Notify() {
        { std::lock_guard hold(lock_); }
        changed_.notify_all();
    }
    template <typename Done>
    bool WaitFor(Done&& done) {
        // done() runs with this lock held, so it must not call Notify or WaitFor on the same
        // object. The lock order is this lock first, then the lock over the records.
        std::unique_lock hold(lock_);
        // The result is done() itself as last checked, so false means that 60 seconds went by
        // without it holding.
        return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return done(); });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
};

// Records what the manager asks of the agent client; answers through hooks the test sets.
class RecordingClient : public Agent::AgentManager {
public:
    // Written while the members still exist. With the manager's own shutdown the records end in
    // "Stop listeners=1" and "destroyed listeners=0", which shows that the listener was removed
    // between the two.
    ~RecordingClient() override { Record("destroyed listeners=" + std::to_string(ListenerCount())); }

    std::vector<std::string> Calls() const {
        // The getters return copies made under the lock, so a test can walk them while another
        // thread goes on recording.
        std::lock_guard hold(lock_);
        return calls_;
    }
    std::vector<Agent::RequestFields> Submissions() const {
        std::lock_guard hold(lock_);
        return submissions_;
    }
    std::vector<std::string> LaunchArguments() const {
        std::lock_guard hold(lock_);
        return launchArguments_;
    }
    size_t ListenerCount() const { return Listeners().size(); }
    Agent::AgentListener* FirstListener() const {
        // Null before a listener is added. In the fixture this is the manager, so a test can call
        // its listener slots directly, as the agent would.
        return Listeners().empty() ? nullptr : Listeners().front();
    }
    Changes& Changed() { return changes_; }
    // Waits until the call has been made (the first one that begins with the text).
    bool WaitForCall(const std::string& call) {
        return changes_.WaitFor([&] {
            const std::vector<std::string> calls = Calls();
            return std::any_of(calls.begin(), calls.end(),
                               [&](const std::string& made) { return made.rfind(call, 0) == 0; });
        });
    }

    // The hooks are called with no lock held, so they may call back into the client or its
    // listener. They should be set before the call that is to trigger them.
    std::function<void(const Agent::RequestFields&)> onSubmit;
    std::function<void()> onLaunch;
    // Without this hook a context is accepted. Returning false sends the manager down its path for
    // an install the agent already has.
    std::function<bool(Agent::InstallContext*)> onRegisterContext;
    std::string session = "session-1";
    // Also gets every call, and outlives the client.
    std::vector<std::string>* journal = nullptr;
    std::string userId = "S-1-22-1-1000";

    void Start() override { Record("Start"); }
    void Stop() override { Record("Stop listeners=" + std::to_string(ListenerCount())); }
    void RefreshGames() override { Record("RefreshGames"); }
    void UpdateAgent() override { Record("UpdateAgent"); }
    void UpdateGame(const std::string& uid, bool stop) override {
        Record("UpdateGame " + uid + (stop ? " true" : " false"));
    }
    void PauseUpdate(const std::string&) override {}
    void CancelUpdate(const std::string&) override {}
    void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) override {
        {
            // Stored before the call is recorded, so a test woken by "LaunchGame ..." already
            // finds the arguments. A later launch replaces them.
            std::lock_guard hold(lock_);
            launchArguments_ = arguments;
        }
        Record("LaunchGame " + uid);
        if (onLaunch) onLaunch();
    }
    void LaunchGameNoArguments(const std::string&) override {}
    void StartBackfill(const std::string&, bool) override {}
    void PauseBackfill(const std::string&) override {}
    void CancelBackfill(const std::string&) override {}
    void CheckVersion(const std::string&) override {}
    void UninstallGame(const std::string&) override {}
    void CreateShortcut(const std::string&, const std::string&) override {}
    void StopAllOperations(const std::string&) override {}
    void SubmitInstallRequest(const std::string& uid,
                              const Agent::Scoped<Agent::LocalRequestInfo>& request) override {
        // Copies the fields as they are at the time of the call; what happens to the request
        // afterwards does not change the record.
        const Agent::RequestFields fields = *request;
        {
            std::lock_guard hold(lock_);
            // Kept in order of submission and added before Record, so whoever waits for the call
            // can read its fields at once.
            submissions_.push_back(fields);
        }
        Record("SubmitInstallRequest " + uid);
        if (onSubmit) onSubmit(fields);
    }
    void SetInstallParameters(const std::string&, const Agent::ParsedData&) override {}
    void SetBetaOptIn(bool optIn) override { Record(optIn ? "SetBetaOptIn true" : "SetBetaOptIn false"); }
    void RegisterGameWithInstructions(const std::string& product, const std::string& patchUrl,
                                      const std::string& locale, const std::string& region,
                                      const std::string& folder, const std::string& uid) override {
        Record("RegisterGameWithInstructions " + product + "|" + patchUrl + "|" + locale + "|" +
               region + "|" + folder + "|" + uid);
    }
    void RegisterGame(const std::string& uid, const std::string& body) override {
        Record("RegisterGame " + uid + " " + body);
    }
    bool RegisterInstallContext(Agent::InstallContext* context) override {
        Record("RegisterInstallContext " + context->Uid());
        return onRegisterContext ? onRegisterContext(context) : true;
    }
    void UnregisterInstallContext(Agent::InstallContext*) override {}
    void InstallGame(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, Agent::InstallType) override {}
    Agent::Scoped<Agent::GameResource>& FindGameResource(Agent::Scoped<Agent::GameResource>& r,
                                                         const std::string&) override {
        // Creates nothing: the result stays empty until GetGameResource has made the resource.
        r = resource_;
        return r;
    }
    Agent::Scoped<Agent::GameResource>& GetGameResource(Agent::Scoped<Agent::GameResource>& r,
                                                        const std::string& uid) override {
        std::lock_guard hold(lock_);
        // One resource serves the whole client. The uid of the first request names it, and later
        // requests get the same one whatever uid they pass.
        if (!resource_) resource_ = new Agent::GameResource(uid, true);
        r = resource_;
        return r;
    }
    std::string& GetAgentVersion(std::string& version) override { return version = "1.0"; }
    std::string& GetAgentSession(std::string& out) override {
        Record("GetAgentSession");
        return out = session;
    }
    std::string& GetAgentUserId(std::string& out) override { return out = userId; }
    void SetGamesListDisabled(bool) override {}

private:
    void Record(std::string call) {
        {
            std::lock_guard hold(lock_);
            // The destructor records too, so the vector behind this pointer must outlive the
            // client. The copy is made first because the next line moves the text away.
            if (journal != nullptr) journal->push_back(call);
            calls_.push_back(std::move(call));
        }
        // Called after lock_ is released. A waiter holds the Changes lock while Calls() takes
        // lock_, so notifying with lock_ held could deadlock.
        changes_.Notify();
    }

    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    std::vector<Agent::RequestFields> submissions_;
    std::vector<std::string> launchArguments_;
    Agent::Scoped<Agent::GameResource> resource_;
    Changes changes_;
};

// The window side without a window: records what the run shows.
class FakeController : public BootstrapController {
public:
    bool QuitRequested() const override { return quit.load(); }
    void SetProgressZone(int32_t zone, float fraction) override {
        // Set before the record is announced, so a test woken by the new entry in zones also reads
        // the new current zone.
        currentZone = zone;
        Record([&] { zones.push_back({zone, fraction}); });
    }
    int32_t CurrentProgressZone() const override { return currentZone.load(); }
    void SetErrorTexts(const std::string&, const std::string&) override {}
    void SetWorkDone() override {}
    void SetElevatedRestartPending() override {}
    void SetWaiting(bool on) override { Record([&] { waiting.push_back(on); }); }
    // Runs the task at once on the caller's thread; there is no queue, so its effects are there
    // when PostTask returns.
    void PostTask(std::function<void()> task) override { task(); }
    void PostInstallForm(const InstallFormInfo& info) override {
        Record([&] { forms.push_back(info); });
        // Runs outside the lock and after the form is recorded, so the hook can answer the form
        // straight away and read the records.
        if (onInstallForm) onInstallForm(info);
    }
    void PostInstallFormAccepted() override { Record([&] { ++formsAccepted; }); }

    void Quit() {
        quit = true;
        // The flag is atomic and needs no lock, but waiters still have to be woken to look at it.
        changes.Notify();
    }
    template <typename Done>
    bool WaitFor(Done&& done) {
        // The predicate runs under lock and may read the records directly. It must not call Read
        // or WaitFor, since the mutex is not recursive.
        return changes.WaitFor([&] {
            std::lock_guard hold(lock);
            return done();
        });
    }
    // The plain auto return type gives a copy, so what read() returns stays valid after the lock
    // is released.
    template <typename Reader>
    auto Read(Reader&& read) {
        std::lock_guard hold(lock);
        return read();
    }

    struct Zone {
        int32_t zone;
        float fraction;
    };
    std::atomic<bool> quit{false};
    // Atomic because CurrentProgressZone is const and reads it without the lock.
    std::atomic<int32_t> currentZone{0};
    std::mutex lock;  // over the records below
    std::vector<Zone> zones;
    std::vector<bool> waiting;
    std::vector<InstallFormInfo> forms;
    int formsAccepted = 0;
    std::function<void(const InstallFormInfo&)> onInstallForm;
    Changes changes;

private:
    template <typename Edit>
    void Record(Edit&& edit) {
        {
            std::lock_guard hold(lock);
            edit();
        }
        changes.Notify();
    }
};

// A clock that moves only when the test moves it.
struct FakeClock {
    // Nanoseconds, starting at 1000 s rather than 0, so a recorded time of 0 cannot be mistaken
    // for the present.
    std::atomic<Quillmar::Time::Timestamp> now{1000000000000};
    void AdvanceSeconds(double seconds) {
        // Fractions count: 15.5 becomes 15500000000. The atomic add lets the test move the clock
        // while another thread reads it.
        now += static_cast<Quillmar::Time::Timestamp>(seconds * 1e9);
    }
    std::function<Quillmar::Time::Timestamp()> Function() {
        // Holds a pointer to the clock, so the clock must outlive the function and whatever keeps
        // it.
        return [this] { return now.load(); };
    }
};

// Builds one block of NUL-terminated strings, the program first. "a.exe" with {"-x"} gives
// "a.exe\0-x\0", 9 bytes; the size is passed along because the text contains NULs.
inline Quillmar::System::ArgumentList ProgramArguments(const std::string& program,
                                                       const std::vector<std::string>& arguments) {
    std::string block = program;
    block.push_back('\0');
    for (const std::string& argument : arguments) {
        block += argument;
        block.push_back('\0');
    }
    return Quillmar::System::BuildArgumentList(block.data(), block.size());
}

// A run of the program in a temporary folder (bin/, data/), with the recording client.
class ManagerFixture {
public:
    explicit ManagerFixture(std::vector<std::string> arguments = {},
                            const std::string& programName = "Vastmoor Setup.exe")
        : bin(folder.Path() + "/bin"), data(folder.Path() + "/data") {
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(data);
        // Drops a personality left by an earlier test before the product values and the factory
        // are set, and all of this comes before the launch manager is initialized.
        ReleasePersonality();
        ProductIndex = 2;
        EditionIndex = 0;
        InstallPersonalityFactory(std::make_unique<StaticPersonalityFactory>());
        LocatorEnvironment environment;
        environment.executablePath = bin + "/" + programName;
        environment.commonDataFolder = data;
        locator = std::make_shared<Locator>(std::move(environment));
        launchManager = std::make_shared<LaunchManager>(locator);
        launchManager->Initialize(ProgramArguments(bin + "/" + programName, arguments));
        // The held impediment and the last submission belong to the process, not to a manager, so
        // an earlier test's values would otherwise leak into this one.
        AgentManager::ForgetProcessRecords();
    }
    ~ManagerFixture() {
        // The manager goes first, while the personality, the product values and the other members
        // it was built with are still there. After this, client dangles.
        manager.reset();
        ReleasePersonality();
        ProductIndex = kNoProductIndex;
        EditionIndex = kNoEditionIndex;
    }

    // The manager with the recording client started; client points at it until the manager
    // is destroyed.
    AgentManager& Make(AgentManagerSettings settings = {}) {
        // A test that brings its own factory gets it used as it is; client and madeWith are then
        // not filled in.
        if (!settings.makeClient) {
            settings.makeClient = [this](const std::string& branch, const std::string& path,
                                         const std::string& locale, int32_t transport,
                                         const std::string& session, const std::string& folder) {
                // The arguments joined by bars, with transport 2 and session "hash" as Make passes
                // them below: "default|path|locale|2|hash|folder".
                madeWith = branch + "|" + path + "|" + locale + "|" + std::to_string(transport) +
                           "|" + session + "|" + folder;
                auto made = std::make_unique<RecordingClient>();
                // Only a view: ownership goes to the manager with the return.
                client = made.get();
                return made;
            };
        }
        if (!settings.now) settings.now = clock.Function();
        manager = std::make_unique<AgentManager>(launchManager, locator, std::move(settings));
        // Creates the client, so by the time Make returns the records already hold "Start" and
        // "GetAgentSession".
        manager->StartAgent(2, "hash");
        return *manager;
    }

    ::tests::TempFolder folder{"update-test"};
    // Declared after folder because the constructor builds both paths from it.
    std::string bin;
    std::string data;
    std::shared_ptr<Locator> locator;
    std::shared_ptr<LaunchManager> launchManager;
    // Declared before the manager, which keeps a function pointing at it, so it is destroyed
    // later.
    FakeClock clock;
    FakeController controller;
    vemo::log::test::ScopedSink<> log;
    std::unique_ptr<AgentManager> manager;
    RecordingClient* client = nullptr;
    std::string madeWith;
};

// True when the state's event is signalled now (and takes the signal).
inline bool Signalled(AgentWaitState& state) {
    return state.Wait(0);
}

}  // namespace Bootstrapper::test
