#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/BaseMessage.h"
#include "agent/HashedKey.h"
#include "agent/Scoped.h"
#include "base/lock/CriticalSection.h"
#include "base/lock/Event.h"
#include "base/lock/RefCounted.h"

// The policies of the "Policy Handler Thread": named messages that run at intervals or when
// triggered, and the scheduler that tells the thread which are due and how long it may sleep.
namespace Agent {

// Microseconds of a monotonic clock; only differences mean anything. Tests give their own.
using MonotonicClock = std::function<uint64_t()>;

// The process's monotonic clock.
uint64_t SystemMonotonicMicroseconds();

inline constexpr char kGamesListPolicyName[] = "games list policy";
// Intervals are raised to at least this.
inline constexpr uint32_t kShortestPolicyIntervalMs = 100;

// A message and when it runs. Its fields are the handler's: they are read and written under
// the handler's lock only.
class Policy : public Quillmar::Lock::RefCounted {
public:
    // Due at once (dueNow), then every max(intervalMs, 100) ms after each run.
    Policy(uint32_t intervalMs, Scoped<BaseMessage> message, uint64_t nowUs);

    static uint64_t IntervalFromMs(uint32_t ms);
    uint64_t DueTime() const { return lastRun + interval; }
    bool IsDue(uint64_t nowUs) const { return dueNow || Elapsed(nowUs) > interval; }
    uint64_t Elapsed(uint64_t nowUs) const { return nowUs > lastRun ? nowUs - lastRun : 0; }
    // dueNow, and lastRun moved back so that the due time has passed too.
    void MakeDueNow(uint64_t nowUs);

    bool running = false;  // collected for the pass in progress
    bool dueNow = true;
    uint64_t lastRun;   // µs of the handler's clock
    uint64_t interval;  // µs
    Scoped<BaseMessage> message;
};

// The policies by name (letter case ignored), the time the thread may sleep and the event
// that wakes it. Every operation may be called on any thread.
class PolicyHandler : public Quillmar::Lock::RefCounted {
public:
    explicit PolicyHandler(MonotonicClock clock = {});
    ~PolicyHandler() override;
    PolicyHandler(const PolicyHandler&) = delete;
    PolicyHandler& operator=(const PolicyHandler&) = delete;

    uint64_t Now() const { return clock_(); }
    // A policy created now.
    Scoped<Policy> NewPolicy(uint32_t intervalMs, Scoped<BaseMessage> message) const;

    // Stores the policy under the name in place of an earlier one, and wakes the thread.
    void SetPolicy(const std::string& name, const Scoped<Policy>& policy);
    // Null for a name never set.
    Scoped<Policy> Lookup(const std::string& name);
    // Makes the named policy due now and wakes the thread; nothing for an unknown name.
    void TriggerPolicy(const std::string& name);
    // The named policy runs every max(ms, 100) ms from now on. A shorter interval that has
    // already passed since the last run makes the policy due (unless it is running), and one
    // shorter than the thread's sleep wakes the thread.
    void SetPolicyInterval(const std::string& name, uint32_t ms);
    // True, changing nothing, while the policy is running or has run within the last ms;
    // otherwise makes it due now and gives false. Does not wake the thread.
    bool TriggerUnlessRecent(const Scoped<Policy>& policy, uint32_t ms);

    // Marks the due policies that are not running as running and appends them, in name order.
    // The thread may then sleep until the next due time: the shortest of the intervals of the
    // collected and running policies and the times left of the others, in ms (which is also
    // returned).
    uint32_t CollectDuePolicies(std::vector<Scoped<Policy>>& due);
    // After the policy's message ran: last run now, neither running nor due, message reset.
    void FinishRun(const Scoped<Policy>& policy);
    uint64_t DueTime(const Scoped<Policy>& policy);
    uint32_t WaitMs();

    void Signal();
    // Sleeps up to ms or until signalled; a signal given while nobody waited counts.
    bool Wait(uint32_t ms);

private:
    Policy* Find(const std::string& name);

    MonotonicClock clock_;
    std::map<HashedKey, Scoped<Policy>> policies_;
    uint32_t waitMs_ = 100;
    Quillmar::Lock::EventHandle wake_;
    Quillmar::Lock::CriticalSection lock_;
};

}  // namespace Agent
