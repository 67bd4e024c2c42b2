// The policy scheduler on a clock of the test's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/BaseMessage.h"
#include "agent/Policy.h"

namespace Agent {
namespace {

// Pass() never notifies a message; only the Reset() call in FinishRun reaches this one.
class IdleMessage : public BaseMessage {
public:
    void Notify(AgentEvents*) override {}
};

// That is 1000 s, more than the longest interval used with it (300 s), so going back one interval
// stays above 0.
constexpr uint64_t kStart = 1'000'000'000;  // µs; far from 0 unless a case says otherwise

// The clock lambda captures this, so a fixture must stay where it was built: the handler of a copy
// would go on reading the original's now.
struct Fixture {
    uint64_t now = kStart;
    Scoped<PolicyHandler> handler{new PolicyHandler([this] { return now; })};

    Scoped<Policy> Add(const std::string& name, uint32_t ms) {
        Scoped<Policy> policy = handler->NewPolicy(ms, Scoped<BaseMessage>(new IdleMessage));
        handler->SetPolicy(name, policy);
        return policy;
    }
    // Runs the collected policies as the thread does; their names in run order.
    std::vector<Policy*> Pass() {
        std::vector<Scoped<Policy>> due;
        handler->CollectDuePolicies(due);
        std::vector<Policy*> ran;
        // The clock stands still during a pass, so each collected policy ends up with lastRun
        // equal to now.
        for (const Scoped<Policy>& policy : due) {
            handler->FinishRun(policy);
            ran.push_back(policy.Get());
        }
        return ran;
    }
    // A zero timeout only polls, but a true result also consumes the signal, because the event
    // resets itself.
    bool Signalled() { return handler->Wait(0); }
};

TEST(Policy, IntervalIsAtLeast100MsAndComputedIn64Bits) {
    EXPECT_EQ(Policy::IntervalFromMs(0), 100000u);
    EXPECT_EQ(Policy::IntervalFromMs(50), 100000u);
    EXPECT_EQ(Policy::IntervalFromMs(300000), 300000000u);
    EXPECT_EQ(Policy::IntervalFromMs(0xFFFFFFFFu), 4294967295000ull);
}

TEST(Policy, MadeDueNowMovesTheLastRunBackSoTheDueTimeHasPassed) {
    struct Case {
        uint64_t now, lastRun, intervalMs, lastRunAfter;
    };
    for (const Case& c : {
             // In the first case 50 ms is less than the 100 ms interval, so lastRun stops at 0. In
             // the last, now minus the interval is 999'900'000, and min keeps the older 5'000.
             Case{50'000, 10'000, 100, 0},                 // the clock is below the interval
             Case{kStart, kStart, 100, kStart - 100'000},  // ran just now
             Case{kStart, 5'000, 100, 5'000},              // long overdue: kept
         }) {
        // Lives on the stack without a reference, so no Scoped may ever hold it: the last holder
        // would delete it.
        Policy policy(static_cast<uint32_t>(c.intervalMs), nullptr, c.lastRun);
        // New policies start with the flag set; clearing it lets the checks below show that
        // MakeDueNow sets it.
        policy.dueNow = false;
        policy.MakeDueNow(c.now);
        EXPECT_EQ(policy.lastRun, c.lastRunAfter) << c.now << " " << c.lastRun;
        EXPECT_TRUE(policy.dueNow);
        EXPECT_TRUE(policy.IsDue(c.now));
    }
}

TEST(PolicyHandler, NamesIgnoreLetterCaseAndANewPolicyReplacesTheOld) {
    Fixture f;
    const Scoped<Policy> first = f.Add("game data vsm", 60000);
    EXPECT_EQ(f.handler->Lookup("Game Data VSM"), first);
    const Scoped<Policy> second = f.Add("GAME DATA vsm", 60000);
    EXPECT_EQ(f.handler->Lookup("game data vsm"), second);
    EXPECT_EQ(f.handler->Lookup("game data other"), nullptr);
    EXPECT_EQ(f.Pass(), std::vector<Policy*>{second.Get()});
    // Unknown names change nothing and wake nobody.
    ASSERT_TRUE(f.Signalled());
    // The check above used up the signal left by Add(), so one seen below could only come from
    // these two calls.
    f.handler->TriggerPolicy("nothing");
    f.handler->SetPolicyInterval("nothing", 100);
    EXPECT_FALSE(f.Signalled());
}

TEST(PolicyHandler, CollectingGivesTheSleepUntilTheNextDueTime) {
    Fixture f;
    const Scoped<Policy> slow = f.Add("slow", 300000);
    const Scoped<Policy> fast = f.Add("fast", 1000);
    // New policies are due at once; the sleep is the shortest interval among them.
    EXPECT_EQ(f.Pass().size(), 2u);
    EXPECT_EQ(f.handler->WaitMs(), 1000u);

    f.now += 400'500;  // 400.5 ms later: "fast" is due in 599.5 ms
    EXPECT_TRUE(f.Pass().empty());
    EXPECT_EQ(f.handler->WaitMs(), 599u);

    // A policy still running (collected, not finished) counts its interval and is not
    // collected again.
    f.now += 600'000;
    // By now 1000.5 ms have passed since the run, just over the interval of "fast". Collecting
    // without FinishRun leaves it running.
    std::vector<Scoped<Policy>> due;
    f.handler->CollectDuePolicies(due);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0], fast);
    std::vector<Scoped<Policy>> again;
    // Sets dueNow on a running policy; collecting looks at running first, so the trigger does not
    // get it collected twice.
    f.handler->TriggerPolicy("fast");
    f.handler->CollectDuePolicies(again);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(f.handler->WaitMs(), 1000u);
}

TEST(PolicyHandler, TriggerUnlessRecent) {
    struct Case {
        const char* what;
        uint64_t sinceRunUs;
        bool running;
        bool recent;
    };
    for (const Case& c : {
             Case{"just ran", 0, false, true},
             Case{"exactly 100 ms ago", 100'000, false, true},
             Case{"just over 100 ms ago", 100'001, false, false},
             Case{"running", 10'000'000, true, true},
         }) {
        Fixture f;
        const Scoped<Policy> policy = f.Add("games list policy", 300000);
        // Finishing a first run clears dueNow and stamps lastRun, so sinceRunUs counts from here.
        f.Pass();
        policy->running = c.running;
        f.now += c.sinceRunUs;
        EXPECT_EQ(f.handler->TriggerUnlessRecent(policy, 100), c.recent) << c.what;
        // Even 10 s is far below the 300 s interval, so the policy can be due only if the call
        // triggered it.
        EXPECT_EQ(policy->IsDue(f.now), !c.recent) << c.what;
    }
}

TEST(PolicyHandler, AShorterIntervalMakesAPolicyDueWhenItHasPassed) {
    struct Case {
        const char* what;
        uint32_t fromMs, toMs;
        uint64_t sinceRunUs;
        bool running;
        bool madeDue;
        uint64_t interval;
    };
    for (const Case& c : {
             // The third case asks for 10 ms, which becomes 100 ms, and 100.001 ms have passed, so
             // it is made due.
             Case{"passed", 60000, 500, 600'000, false, true, 500'000},
             Case{"not yet passed", 60000, 500, 400'000, false, false, 500'000},
             Case{"raised to 100 ms", 60000, 10, 100'001, false, true, 100'000},
             Case{"running", 60000, 500, 600'000, true, false, 500'000},
             Case{"longer", 500, 60000, 600'000, false, false, 60'000'000},
         }) {
        Fixture f;
        const Scoped<Policy> policy = f.Add("p", c.fromMs);
        f.Pass();
        policy->running = c.running;
        f.now += c.sinceRunUs;
        f.handler->SetPolicyInterval("p", c.toMs);
        EXPECT_EQ(policy->interval, c.interval) << c.what;
        // Checks the flag rather than IsDue(), which would also be true in the "running" case,
        // where 600 ms exceed the new 500 ms.
        EXPECT_EQ(policy->dueNow, c.madeDue) << c.what;
    }
}

TEST(PolicyHandler, AnIntervalShorterThanTheSleepWakesTheThread) {
    Fixture f;
    f.Add("p", 60000);
    f.Pass();
    ASSERT_EQ(f.handler->WaitMs(), 60000u);
    // Drains what Add() signalled, so the checks below see only the interval changes.
    while (f.Signalled()) {
    }
    f.handler->SetPolicyInterval("p", 60000);
    EXPECT_FALSE(f.Signalled());
    f.handler->SetPolicyInterval("p", 120000);
    EXPECT_FALSE(f.Signalled());
    // Only collecting updates the stored sleep, so this is compared with 60000, not with the
    // 120000 just set, and is shorter by 1 ms.
    f.handler->SetPolicyInterval("p", 59999);
    EXPECT_TRUE(f.Signalled());
}

}  // namespace
}  // namespace Agent
