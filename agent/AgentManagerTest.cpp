// The agent manager's thread, posted calls and policies, on a clock of the test's own, against
// the stand-in agent in a world of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/AgentManagerStubs.h"
#include "agent/AgentServer.h"
#include "agent/AgentTestSupport.h"
#include "agent/BaseMessage.h"
#include "agent/Policy.h"
#include "base/lock/Event.h"
#include "json/Element.h"
#include "json/Lookup.h"
#include "tests/support/SandboxWorld.h"
#include "tests/support/WorldTests.h"

namespace Agent {
namespace {

using test::StubbedAgentManager;

constexpr auto kBound = std::chrono::seconds(60);  // well before any 300 s sleep ends

void SetScenario(const std::string& scenario) {
    test::SetAgentScenario(test::WorldAgentFolder(), scenario);
}

// The requests the agent answered (it logs each before it replies), oldest first, from the
// index since on.
std::vector<json::Object> AgentRequests(size_t since = 0) {
    std::vector<json::Object> lines = test::AgentLogLines(test::WorldAgentFolder(), "request");
    lines.erase(lines.begin(),
                lines.begin() + static_cast<ptrdiff_t>(std::min(since, lines.size())));
    return lines;
}

std::string Text(const json::Object& line, const char* name) {
    std::string value;
    json::TryGetString(line, name, value);
    return value;
}

int CountRequests(size_t since, const std::string& method, const std::string& path) {
    int count = 0;
    for (const json::Object& line : AgentRequests(since)) {
        if (Text(line, "method") == method && Text(line, "path") == path) ++count;
    }
    return count;
}

// A policy message that only counts its runs (it never talks to the agent).
class CountingMessage : public BaseMessage {
public:
    void Begin() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++runs_;
        }
        changed_.notify_all();
        SetState(kMessageDone);
    }
    void Notify(AgentEvents*) override {}

    int Runs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return runs_;
    }
    bool WaitForRuns(int runs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return runs_ >= runs; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int runs_ = 0;
};

// The manager with a counting games-list message and a clock the test moves.
class TestManager : public StubbedAgentManager {
public:
    explicit TestManager(std::atomic<uint64_t>& now)
        : StubbedAgentManager(Scoped<AgentServer>(new AgentServer(
                                  "default", std::filesystem::read_symlink("/proc/self/exe"),
                                  "enUS", kTransportHttp, "")),
                              AgentManagerOptions{[&now] { return now.load(); }, {}}) {}
    ~TestManager() override { Stop(); }

    Scoped<CountingMessage> gamesList{new CountingMessage};
    std::mutex errorsLock;
    std::vector<int> errors;

    // Runs once the thread has finished the pass that is in progress (or the next one, when
    // none is) with its policies: a call posted from the thread runs in the following pass.
    void Sync() { EXPECT_TRUE(test::WaitForPass(*this)); }

protected:
    Scoped<BaseMessage> NewGamesListMessage() override { return gamesList; }

public:
    void OnAgentError(const AgentErrorData& error) override {
        std::lock_guard<std::mutex> lock(errorsLock);
        errors.push_back(error.code);
    }
};

// The bookkeeping runs on one thread; these cases call it on the test's, with no thread
// started (so nothing reaches an agent).
TEST(AgentManager, TheInitialGamesAreReportedOnceWhenEveryGameOfTheFirstListHasReported) {
    struct Counter : AgentListener {
        int reported = 0;
        void OnInitialGamesReported() override { ++reported; }
    };
    struct Step {
        enum Kind { kList, kReported, kCheck } kind;
        std::vector<std::string> uids;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<int> reportedAfterEach;
    };
    using S = Step;
    for (const Case& c : std::vector<Case>{
             {"the desktop application does not count",
              {{S::kList, {"vsm", "velmora"}},
               {S::kCheck, {}},
               {S::kReported, {"velmora"}},
               {S::kReported, {"vsm"}},
               {S::kReported, {"vsm"}},
               {S::kCheck, {}}},
              {0, 0, 0, 1, 1, 1}},
             {"reported before the list came",
              {{S::kReported, {"vsm"}}, {S::kList, {"vsm", "client"}}, {S::kCheck, {}}},
              {0, 0, 1}},
             {"an empty list",
              {{S::kList, {}}, {S::kCheck, {}}, {S::kReported, {"vsm"}}},
              {0, 1, 1}},
             {"only the first list counts",
              {{S::kList, {"vsm"}}, {S::kList, {"vsm", "other"}}, {S::kReported, {"vsm"}}},
              {0, 0, 1}},
             {"a game outside the list",
              {{S::kList, {"vsm", "other"}},
               {S::kReported, {"third"}},
               {S::kReported, {"other"}},
               {S::kReported, {"vsm"}}},
              {0, 0, 0, 1}},
         }) {
        std::atomic<uint64_t> now{0};
        TestManager manager(now);
        Counter counter;
        manager.AddListener(&counter);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            if (step.kind == Step::kList) manager.TrackInitialGames(step.uids);
            if (step.kind == Step::kCheck) manager.CheckInitialGamesReported();
            for (const std::string& uid :
                 step.kind == Step::kReported ? step.uids : std::vector<std::string>{}) {
                manager.MarkGameReported(uid);
            }
            EXPECT_EQ(counter.reported, c.reportedAfterEach[i]) << c.what << ", step " << i;
        }
        manager.RemoveListener(&counter);
    }
}

class AgentManagerBody : public tests::WorldBody {
protected:
    std::atomic<uint64_t> now{1'000'000'000};
    void Advance(uint64_t us) { now += us; }
};

TEST(AgentManager, ThreadAndPolicies) {
    tests::RunTestsInWorld("AgentManagerBody.*", test::WorldWithAgent());
}

TEST_F(AgentManagerBody, RefreshingGamesTwiceWithin100MsRunsTheListOnce) {
    TestManager manager(now);
    manager.Start();
    manager.Sync();
    ASSERT_EQ(manager.gamesList->Runs(), 1);  // due at once after Start

    struct Step {
        uint64_t advanceUs;
        int refreshes;
        int runs;
    };
    for (const Step& step : {Step{0, 2, 1}, Step{100'000, 1, 1}, Step{1, 2, 2}, Step{50'000, 3, 2},
                             Step{100'000, 1, 3}}) {
        Advance(step.advanceUs);
        for (int i = 0; i < step.refreshes; ++i) manager.RefreshGames();
        manager.Sync();
        EXPECT_EQ(manager.gamesList->Runs(), step.runs) << "after " << now;
    }
}

TEST_F(AgentManagerBody, A50MsPolicyRunsEvery100Ms) {
    TestManager manager(now);
    manager.SetGamesListDisabled(true);
    Scoped<CountingMessage> message(new CountingMessage);
    manager.Policies()->SetPolicy("p", manager.Policies()->NewPolicy(50, message));
    manager.Start();
    manager.Sync();
    ASSERT_EQ(message->Runs(), 1);
    EXPECT_EQ(manager.gamesList->Runs(), 0);
    for (const auto& [advanceUs, runs] : std::vector<std::pair<uint64_t, int>>{
             {50'000, 1}, {50'000, 1}, {1, 2}, {100'000, 2}, {1, 3}}) {
        Advance(advanceUs);
        manager.Sync();
        EXPECT_EQ(message->Runs(), runs) << "after " << now;
    }
    EXPECT_EQ(manager.Policies()->WaitMs(), 100u);
}

TEST_F(AgentManagerBody, ANewPolicyRunsAtTheNextPassWhateverItsInterval) {
    TestManager manager(now);
    manager.Start();
    manager.Sync();
    Scoped<CountingMessage> message(new CountingMessage);
    manager.Policies()->SetPolicy("late", manager.Policies()->NewPolicy(300000, message));
    EXPECT_TRUE(message->WaitForRuns(1));
    manager.Sync();  // the run is over: its last run is now
    Advance(299'000'000);
    manager.Sync();
    EXPECT_EQ(message->Runs(), 1);
    Advance(1'000'001);
    manager.Sync();
    EXPECT_EQ(message->Runs(), 2);
}

// Nothing but the interval's change wakes the thread from its 300 s sleep here.
TEST_F(AgentManagerBody, AShorterIntervalWakesTheThread) {
    TestManager manager(now);
    manager.SetGamesListDisabled(true);
    Scoped<CountingMessage> message(new CountingMessage);
    manager.Policies()->SetPolicy("slow", manager.Policies()->NewPolicy(300000, message));
    manager.Start();
    manager.Sync();
    ASSERT_EQ(message->Runs(), 1);
    ASSERT_EQ(manager.Policies()->WaitMs(), 300000u);
    Advance(1'000'000);
    manager.Policies()->SetPolicyInterval("slow", 500);
    EXPECT_TRUE(message->WaitForRuns(2));
}

TEST_F(AgentManagerBody, StopDuringALongSleepReturnsAtOnceAndSaysGoodbye) {
    TestManager manager(now);
    manager.Start();
    manager.Sync();
    ASSERT_EQ(manager.Policies()->WaitMs(), 300000u);
    const size_t before = AgentRequests().size();
    auto stopped = std::async(std::launch::async, [&] { manager.Stop(); });
    EXPECT_EQ(stopped.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(CountRequests(before, "DELETE", "/agent"), 1);
    std::string userId;
    EXPECT_EQ(manager.GetAgentUserId(userId), "");  // no server after Stop
}

// Calls keep the order they were posted in; a public call made on the thread runs at once,
// while a call posted from the thread waits for the work in progress.
TEST_F(AgentManagerBody, PostedCallsKeepTheirOrder) {
    TestManager manager(now);
    std::mutex lock;
    std::vector<std::string> order;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> guard(lock);
        order.push_back(what);
    };
    manager.PostToHandlerThread([&] {
        note("a");
        manager.PostToHandlerThread([&] { note("posted from a"); });
        manager.PostToAgent("/agent", "",
                            [&](int result) { note("request " + std::to_string(result)); });
        note("a done");
    });
    manager.PostToHandlerThread([&] { note("b"); });
    manager.PostToHandlerThread([&] { note("c"); });
    manager.Start();
    manager.Sync();
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(order,
              (std::vector<std::string>{"a", "request 0", "a done", "b", "c", "posted from a"}));
}

TEST_F(AgentManagerBody, TheBetaOptInIsSentOnceAndAgainAfterAFailure) {
    const size_t before = AgentRequests().size();
    SetScenario(R"({"faults": [{"method": "POST", "path": "/agent", "status": [500]}]})");
    TestManager manager(now);  // queues the opt-in
    manager.Start();
    manager.Sync();
    EXPECT_FALSE(manager.BetaOptedIn());
    manager.SetBetaOptIn(true);
    manager.Sync();
    EXPECT_TRUE(manager.BetaOptedIn());
    manager.SetBetaOptIn(false);
    manager.Sync();

    std::vector<std::string> posts;
    for (const json::Object& line : AgentRequests(before)) {
        if (Text(line, "method") != "POST" || Text(line, "path") != "/agent") continue;
        // The agent's own reading of the body.
        const auto body = line.Find("json");
        ASSERT_NE(body, line.end());
        bool optIn = false;
        ASSERT_TRUE(
            json::TryGetBool(body->element.ConstCast<json::Object>(), "opt_in_feedback", optIn));
        posts.push_back(std::string(optIn ? "true " : "false ") +
                        std::to_string(static_cast<int>(
                            line.Find("status")->element.ConstCast<json::Number>().Value())));
    }
    EXPECT_EQ(posts, (std::vector<std::string>{"true 500", "true 200"}));
    SetScenario("{}");
}

// Version and session come from a fresh status request on the caller's thread; the user id
// is the one held, without a request.
TEST_F(AgentManagerBody, VersionAndSessionAskTheAgentAgainAndTheUserIdDoesNot) {
    SetScenario(R"({"version": "7.1.0.1400", "session": "s-42"})");
    TestManager manager(now);
    std::string userId = "before";
    EXPECT_EQ(manager.GetAgentUserId(userId), "");  // not connected yet
    const size_t before = AgentRequests().size();
    std::string version, session;
    EXPECT_EQ(manager.GetAgentVersion(version), "7.1.0.1400");
    EXPECT_EQ(manager.GetAgentSession(session), "s-42");
    EXPECT_EQ(CountRequests(before, "GET", "/agent"), 2);
    EXPECT_EQ(manager.GetAgentUserId(userId), "S-1-22-1-" + std::to_string(getuid()));
    EXPECT_EQ(CountRequests(before, "GET", "/agent"), 2);
    std::lock_guard<std::mutex> lock(manager.errorsLock);
    EXPECT_TRUE(manager.errors.empty());
    SetScenario("{}");
}

}  // namespace
}  // namespace Agent
