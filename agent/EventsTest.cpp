// What the manager's events become: which listener slot hears each, which uids the listeners
// never hear of, what goes to the uid's install context, and the first games list. The events
// are raised on the test's thread on a manager whose thread never starts, so no agent is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/AgentManagerStubs.h"
#include "agent/AgentServer.h"
#include "agent/EventRecorders.h"
#include "agent/InstallContext.h"
#include "agent/InstallModel.h"

namespace Agent {
namespace {

using test::Log;
using test::RecordingContext;
using test::RecordingListener;

// A manager whose thread never starts. Games named in known have a resource the agent knows;
// InstallGame calls are logged.
class EventsManager : public test::StubbedAgentManager {
public:
    // The log is kept by reference, so it must outlive the manager; each test declares it first.
    explicit EventsManager(Log& log)
        : StubbedAgentManager(Scoped<AgentServer>(
              new AgentServer("default", std::filesystem::read_symlink("/proc/self/exe"), "enUS",
                              kTransportHttp, ""))),
          log_(log) {}
    // Stopped here and not left to a base destructor, where virtual calls would no longer reach
    // this class's overrides.
    ~EventsManager() override { Stop(); }

    // Empty unless a test fills it, so by default no uid is found and a context for any game can
    // be filed.
    std::vector<std::string> known;

    // Every call that finds a uid makes a new resource, so a change to one result is not seen
    // through the next. The returned reference is the caller's own argument.
    Scoped<GameResource>& FindGameResource(Scoped<GameResource>& resource,
                                           const std::string& uid) override {
        // Cleared first, so an unknown uid gives null even when the caller passes in a pointer
        // that already holds a resource.
        resource = nullptr;
        if (std::find(known.begin(), known.end(), uid) == known.end()) return resource;
        resource = new GameResource(uid, false);
        // A server record starts with known false, so having a resource does not yet mean that the
        // agent knows the game.
        resource->Data()->EditServer([](ServerData& server) { server.known = true; });
        return resource;
    }
    // Only the call is logged, nothing is installed. The two unnamed strings are left out of the
    // entry, so no test here checks them.
    void InstallGame(const std::string& uid, const std::string& patchUrl, const std::string&,
                     const std::string& datasetEntry, const std::string&,
                     InstallType type) override {
        log_.push_back("InstallGame " + uid + " " + patchUrl + " " + datasetEntry + " " +
                       std::to_string(type));
    }

protected:
    Scoped<BaseMessage> NewGamesListMessage() override { return nullptr; }

private:
    // Shared with the listener and the contexts of a test, so the order of entries is the order of
    // calls across all of them.
    Log& log_;
};

// Only the state is set; the other members keep their defaults.
Scoped<InstallProgressInfo> Progress(int32_t state) {
    Scoped<InstallProgressInfo> progress(new InstallProgressInfo);
    progress->state = state;
    return progress;
}

// The events that name a game, and whether the listeners hear them for the desktop
// application's two uids.
TEST(Events, EachEventReachesItsListenerSlotAndSomeNeverForTheDesktopApplication) {
    // One event and its expected log entry, in which each '#' stands for the uid it is raised
    // with.
    struct Slot {
        const char* heard;  // the listener slot and the values after the uid
        std::function<void(AgentEvents&, const std::string&)> raise;
        bool desktopHeard;
    };
    // OnProgress appears twice because its last argument picks the slot: false is heard as
    // OnProgress, true as OnBackfillProgress.
    const std::vector<Slot> slots{
        {"OnAgentError # 2300",
         [](AgentEvents& e, const std::string& uid) {
             e.OnAgentError({uid, 2300, {}, "", true});
         },
         true},
        {"OnStatusCode # 1008",
         [](AgentEvents& e, const std::string& uid) { e.OnStatusCode(uid, 1008); }, true},
        {"OnAgentErrorCleared # 2101",
         [](AgentEvents& e, const std::string& uid) { e.OnAgentErrorCleared(uid, 2101); }, true},
        {"OnProgress # 1002",
         [](AgentEvents& e, const std::string& uid) { e.OnProgress(uid, Progress(1002), false); },
         true},
        {"OnBackfillProgress # 1003",
         [](AgentEvents& e, const std::string& uid) { e.OnProgress(uid, Progress(1003), true); },
         true},
        {"OnOperationStatus # 7 1",
         [](AgentEvents& e, const std::string& uid) {
             e.OnOperationStatus(uid, kOpBackfill, kOperationActive);
         },
         true},
        {"OnGameData # game data #",
         [](AgentEvents& e, const std::string& uid) {
             e.OnGameData(uid, Scoped<GameData>(new GameData(uid)));
         },
         true},
        {"OnGameEvent #", [](AgentEvents& e, const std::string& uid) { e.OnGameEvent(uid); }, true},
        {"OnPlayableChanged #",
         [](AgentEvents& e, const std::string& uid) { e.OnPlayableChanged(uid); }, false},
        {"OnGameText # 1.4.2",
         [](AgentEvents& e, const std::string& uid) { e.OnGameText(uid, "1.4.2"); }, false},
        {"OnProgressStateReached # fresh",
         [](AgentEvents& e, const std::string& uid) { e.OnProgressStateReached(uid, true); },
         false},
        {"OnState1002Entered #",
         [](AgentEvents& e, const std::string& uid) { e.OnState1002Entered(uid); }, false},
        {"OnState1002Left #",
         [](AgentEvents& e, const std::string& uid) { e.OnState1002Left(uid); }, false},
        {"OnBackfillStarted #",
         [](AgentEvents& e, const std::string& uid) { e.OnBackfillStarted(uid); }, false},
        {"OnBackfillCompleted #",
         [](AgentEvents& e, const std::string& uid) { e.OnBackfillCompleted(uid); }, false},
    };
    // The desktop application is named exactly: other spellings are games like any other.
    for (const std::string uid : {"velmora", "client", "vsm", "Velmora", "clients"}) {
        // Spelled out here apart from the manager's own test, so "Velmora" and "clients" must be
        // heard in all 15 slots, while "velmora" and "client" are heard in the first eight only.
        const bool desktop = uid == "velmora" || uid == "client";
        for (const Slot& slot : slots) {
            // A new log, manager and listener for each pair of uid and slot, so no event can
            // depend on one raised before it.
            Log log;
            EventsManager manager(log);
            RecordingListener listener(log);
            manager.AddListener(&listener);
            slot.raise(manager, uid);
            std::string heard = slot.heard;
            // An entry can hold more than one '#': for "vsm", "OnGameData # game data #" becomes
            // "OnGameData vsm game data vsm". The search goes on from the replaced place, and ends
            // because no uid contains a '#'.
            for (size_t at = heard.find('#'); at != std::string::npos; at = heard.find('#', at)) {
                heard.replace(at, 1, uid);
            }
            // The whole log is compared, so a second call or a call to another slot fails as well
            // as a missing one.
            EXPECT_EQ(log, desktop && !slot.desktopHeard ? Log{} : Log{"listener: " + heard})
                << slot.heard << " for " << uid;
            // The listener is declared after the manager and destroyed before it, so it is taken
            // out while both exist.
            manager.RemoveListener(&listener);
        }
    }
}

// Events whose routing depends on more than the uid: completion, the error flag, the install
// context, and the first games list. A context is filed under "vsm" in every case.
TEST(Events, RoutingToListenersAndInstallContexts) {
    // The expected log holds context and listener entries together, in the order they were called.
    struct Case {
        const char* what;
        std::function<void(AgentEvents&)> raise;
        Log heard;
    };
    const std::vector<Case> cases{
        {"the desktop application's completion carries its version as given",
         [](AgentEvents& e) { e.OnOperationCompleted("velmora", " 2.7.1 (build 40) ", true); },
         {"listener: OnDesktopAppCompleted velmora  2.7.1 (build 40) "}},
        {"a completion for \"client\" is heard by nobody",
         [](AgentEvents& e) { e.OnOperationCompleted("client", "2.7.1", false); },
         {}},
        {"a game's completion loses its version",
         [](AgentEvents& e) { e.OnOperationCompleted("vsm", "1.0", false); },
         {"listener: OnOperationCompleted vsm known"}},
        {"the desktop application's failed fresh install is told",
         [](AgentEvents& e) { e.OnGameFlag("velmora", true); },
         {"listener: OnGameFlag velmora fresh"}},
        {"the desktop application's failed update is not",
         [](AgentEvents& e) {
             // Both uids are raised in one case, since an empty log rules out a call for either.
             e.OnGameFlag("velmora", false);
             e.OnGameFlag("client", false);
         },
         {}},
        {"a game's failed update is told",
         [](AgentEvents& e) { e.OnGameFlag("vsm", false); },
         {"listener: OnGameFlag vsm known"}},
        {"a form goes to the context only",
         [](AgentEvents& e) {
             Scoped<InstallForm> form(new InstallForm);
             form->gameDir.defaultDir = "/games/vsm";
             e.OnInstallForm("vsm", form);
         },
         {"context vsm: OnInstallForm /games/vsm"}},
        {"a form without a context is dropped",
         [](AgentEvents& e) { e.OnInstallForm("other", Scoped<InstallForm>(new InstallForm)); },
         {}},
        {"a reset goes to the context only",
         [](AgentEvents& e) {
             // The second reset names a uid without a context and must leave no entry.
             e.OnInstallReset("vsm");
             e.OnInstallReset("other");
         },
         {"context vsm: OnInstallReset"}},
        {"an accepted form: the context first, then the listeners",
         [](AgentEvents& e) { e.OnInstallFormAccepted("vsm"); },
         {"context vsm: OnInstallFormAccepted", "listener: OnInstallFormAccepted vsm"}},
        {"an accepted form without a context still reaches the listeners",
         [](AgentEvents& e) { e.OnInstallFormAccepted("other"); },
         {"listener: OnInstallFormAccepted other"}},
        {"the desktop application is never waited for",
         [](AgentEvents& e) {
             // OnInitialGamesReported comes once, between the two lists. Neither the repeated
             // report of "vsm" nor the second list, whose "other" reports as well, brings it
             // again.
             e.OnGamesList({"vsm", "velmora"});
             e.OnGameReported("velmora");
             e.OnGameReported("vsm");
             e.OnGameReported("vsm");
             e.OnGamesList({"vsm", "other"});
             e.OnGameReported("other");
         },
         {"listener: OnGamesList vsm,velmora", "listener: OnInitialGamesReported",
          "listener: OnGamesList vsm,other"}},
        {"an empty first list: reported after the list itself",
         [](AgentEvents& e) { e.OnGamesList({}); },
         {"listener: OnGamesList ", "listener: OnInitialGamesReported"}},
        {"a game reported before the list counts",
         [](AgentEvents& e) {
             // The early report is remembered, so the list is complete on arrival. "client" never
             // reports and does not hold it back.
             e.OnGameReported("vsm");
             e.OnGamesList({"client", "vsm"});
         },
         {"listener: OnGamesList client,vsm", "listener: OnInitialGamesReported"}},
        {"a listed game that has not reported is waited for",
         [](AgentEvents& e) {
             // "third" is not in the list and cannot stand in for "other", so
             // OnInitialGamesReported never comes.
             e.OnGamesList({"vsm", "other"});
             e.OnGameReported("vsm");
             e.OnGameReported("third");
         },
         {"listener: OnGamesList vsm,other"}},
    };
    for (const Case& c : cases) {
        Log log;
        EventsManager manager(log);
        RecordingContext context("vsm", log);
        // Nothing is in known, so the registration must succeed; without it the context cases
        // would test nothing.
        ASSERT_TRUE(manager.RegisterInstallContext(&context)) << c.what;
        RecordingListener listener(log);
        manager.AddListener(&listener);
        // Drops what the registration logged, OnRegistered and InstallGame, so only the raised
        // events are compared.
        log.clear();
        c.raise(manager);
        EXPECT_EQ(log, c.heard) << c.what;
        manager.RemoveListener(&listener);
        manager.UnregisterInstallContext(&context);
    }
}

// A context is filed once per uid, never for a game the agent knows, and leaves only when it is
// the one filed.
TEST(Events, InstallContextsAreFiledOncePerUid) {
    Log log;
    EventsManager manager(log);
    manager.known = {"known"};
    RecordingContext first("vsm", log);
    RecordingContext second("vsm", log);
    RecordingContext knownGame("known", log);

    EXPECT_TRUE(manager.RegisterInstallContext(&first));
    // The context hears OnRegistered before the install is asked for, and registering is what
    // starts that install.
    EXPECT_EQ(
        log, (Log{"context vsm: OnRegistered", "InstallGame vsm http://127.0.0.1:1/patch enus 1"}));
    log.clear();
    // Refused for different reasons: "vsm" already has a context, and "known" is a game the agent
    // knows. The empty log shows that a refused context hears nothing and starts no install.
    EXPECT_FALSE(manager.RegisterInstallContext(&second));
    EXPECT_FALSE(manager.RegisterInstallContext(&knownGame));
    EXPECT_EQ(log, Log{});

    // Not the filed one: the first stays and still hears the form.
    manager.UnregisterInstallContext(&second);
    manager.OnInstallReset("vsm");
    EXPECT_EQ(log, Log{"context vsm: OnInstallReset"});
    log.clear();

    // With the filed context gone the reset reaches nobody, and the uid is free for the second
    // context.
    manager.UnregisterInstallContext(&first);
    manager.OnInstallReset("vsm");
    EXPECT_EQ(log, Log{});
    EXPECT_TRUE(manager.RegisterInstallContext(&second));
    manager.UnregisterInstallContext(&second);
}

// The contexts lock is released before a context is called: another thread can unregister the
// context (which takes that lock) while the callback is still running.
TEST(Events, AContextIsCalledWithoutTheContextsLock) {
    // The events that call a context, each tried on its own manager below.
    const std::vector<std::function<void(AgentEvents&)>> raises{
        [](AgentEvents& e) { e.OnInstallForm("vsm", Scoped<InstallForm>(new InstallForm)); },
        [](AgentEvents& e) { e.OnInstallReset("vsm"); },
        [](AgentEvents& e) { e.OnInstallFormAccepted("vsm"); },
    };
    for (size_t i = 0; i < raises.size(); ++i) {
        Log log;
        EventsManager manager(log);
        RecordingContext context("vsm", log);
        ASSERT_TRUE(manager.RegisterInstallContext(&context));
        // Declared outside the callback because the future of std::async waits for its task when
        // destroyed. Inside it, a held lock would then block the callback for good instead of
        // failing the test after the timeout.
        std::future<void> other;
        bool unregistered = false;
        // Set after registering, so that only the raised event can run it.
        context.during = [&] {
            other =
                std::async(std::launch::async, [&] { manager.UnregisterInstallContext(&context); });
            // Far beyond any scheduling delay; only a held lock keeps the other thread waiting.
            unregistered = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        };
        raises[i](manager);
        // The second raise below must not start another thread if the context is wrongly still
        // called.
        context.during = nullptr;
        // If the callback never ran, the future has no state and must not be waited on. Otherwise
        // this makes sure the unregistering is over before the next raise, even when the wait
        // above timed out.
        if (other.valid()) other.wait();
        EXPECT_TRUE(unregistered) << "event " << i;
        log.clear();
        // No listener is added in this test, so even OnInstallFormAccepted, which listeners hear
        // too, must leave the log empty.
        raises[i](manager);
        EXPECT_EQ(log, Log{}) << "event " << i << " after the context left";
    }
}

}  // namespace
}  // namespace Agent
