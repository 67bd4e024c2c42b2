/*
 * Keeps messages under names and works out which ones are due and how long the thread serving them
 * may sleep. A pass starts in CollectDuePolicies, which marks due policies as running, and ends
 * for each of them in FinishRun, which restarts its interval; until then it is not collected
 * again. The other calls change the due state between passes. Policy fields, the map and waitMs_
 * are shared under lock_, while the wake event is signalled after the lock is released.
 */
#include "agent/Policy.h"

#include <algorithm>
#include <utility>

#include "base/time/Time.h"

namespace Agent {

uint64_t SystemMonotonicMicroseconds() {
    return static_cast<uint64_t>(Quillmar::Time::MonotonicMicroseconds());
}

Policy::Policy(uint32_t intervalMs, Scoped<BaseMessage> message, uint64_t nowUs)
    : lastRun(nowUs), interval(IntervalFromMs(intervalMs)), message(std::move(message)) {}

uint64_t Policy::IntervalFromMs(uint32_t ms) {
    // Widening comes before the multiplication: above 4294967 ms the product no longer fits 32
    // bits.
    return static_cast<uint64_t>(std::max(ms, kShortestPolicyIntervalMs)) * 1000u;
}

void Policy::MakeDueNow(uint64_t nowUs) {
    // The test keeps the unsigned subtraction from wrapping, and min keeps an older lastRun, so an
    // overdue policy never looks more recently run.
    lastRun = nowUs < interval ? 0 : std::min(lastRun, nowUs - interval);
    // Needed besides lastRun: IsDue() compares strictly, so an elapsed time of exactly one
    // interval would not count.
    dueNow = true;
}

PolicyHandler::PolicyHandler(MonotonicClock clock)
    : clock_(clock ? std::move(clock) : MonotonicClock(SystemMonotonicMicroseconds)),
      wake_(Quillmar::Lock::CreateAutoResetEvent()) {}

PolicyHandler::~PolicyHandler() {
    Quillmar::Lock::CloseEvent(wake_);
}

Scoped<Policy> PolicyHandler::NewPolicy(uint32_t intervalMs, Scoped<BaseMessage> message) const {
    return Scoped<Policy>(new Policy(intervalMs, std::move(message), Now()));
}

// The caller must hold lock_. The raw pointer carries no reference, so Lookup wraps it in a holder
// before the lock goes.
Policy* PolicyHandler::Find(const std::string& name) {
    const auto found = policies_.find(HashedKey(name));
    return found == policies_.end() ? nullptr : found->second.Get();
}

void PolicyHandler::SetPolicy(const std::string& name, const Scoped<Policy>& policy) {
    Scoped<Policy> replaced;
    {
        Quillmar::Lock::CriticalSectionLock lock(lock_);
        Scoped<Policy>& slot = policies_[HashedKey(name)];
        replaced = std::move(slot);
        slot = policy;
    }
    // The old policy (and its message) goes outside the lock.
    replaced = nullptr;
    Signal();
}

Scoped<Policy> PolicyHandler::Lookup(const std::string& name) {
    Quillmar::Lock::CriticalSectionLock lock(lock_);
    return Scoped<Policy>(Find(name));
}

void PolicyHandler::TriggerPolicy(const std::string& name) {
    {
        Quillmar::Lock::CriticalSectionLock lock(lock_);
        Policy* policy = Find(name);
        if (policy == nullptr) return;
        policy->MakeDueNow(Now());
    }
    Signal();
}

void PolicyHandler::SetPolicyInterval(const std::string& name, uint32_t ms) {
    ms = std::max(ms, kShortestPolicyIntervalMs);
    const uint64_t interval = Policy::IntervalFromMs(ms);
    bool wake = false;
    {
        Quillmar::Lock::CriticalSectionLock lock(lock_);
        Policy* policy = Find(name);
        if (policy == nullptr) return;
        if (interval < policy->interval) {
            const uint64_t now = Now();
            if (!policy->running && policy->Elapsed(now) > interval) policy->MakeDueNow(now);
        }
        policy->interval = interval;
        // waitMs_ is the last sleep computed. An interval at least that long needs no signal, as
        // the thread looks again by then anyway.
        wake = ms < waitMs_;
    }
    if (wake) Signal();
}

bool PolicyHandler::TriggerUnlessRecent(const Scoped<Policy>& policy, uint32_t ms) {
    if (!policy) return true;
    Quillmar::Lock::CriticalSectionLock lock(lock_);
    const uint64_t now = Now();
    // lastRun changes only when a run finishes, so during a run it says nothing about recency and
    // running has to be tested itself.
    if (policy->running || policy->Elapsed(now) <= static_cast<uint64_t>(ms) * 1000u) return true;
    policy->MakeDueNow(now);
    return false;
}

uint32_t PolicyHandler::CollectDuePolicies(std::vector<Scoped<Policy>>& due) {
    Quillmar::Lock::CriticalSectionLock lock(lock_);
    const uint64_t now = Now();
    // The starting value is the sleep when there are no policies, and it bounds the minimum so
    // that the cast below loses nothing.
    uint64_t wait = UINT32_MAX;
    for (auto& [name, held] : policies_) {
        Policy* policy = held.Get();
        if (policy == nullptr) continue;
        uint64_t contribution;
        if (policy->running) {
            contribution = policy->interval / 1000u;
        } else if (policy->IsDue(now)) {
            policy->running = true;
            due.push_back(held);
            contribution = policy->interval / 1000u;
        } else {
            // Not due means at most one interval has elapsed, so the subtraction cannot wrap.
            // Fractions are dropped: 599.5 ms left gives 599.
            contribution = (policy->DueTime() - now) / 1000u;
        }
        wait = std::min(wait, contribution);
    }
    waitMs_ = static_cast<uint32_t>(wait);
    return waitMs_;
}

void PolicyHandler::FinishRun(const Scoped<Policy>& policy) {
    Scoped<BaseMessage> message;
    {
        Quillmar::Lock::CriticalSectionLock lock(lock_);
        // The interval counts from the end of the run, not from its collection.
        policy->lastRun = Now();
        policy->running = false;
        policy->dueNow = false;
        message = policy->message;
    }
    // Only the thread touches messages, and a message may take locks of its own.
    if (message) message->Reset();
}

uint64_t PolicyHandler::DueTime(const Scoped<Policy>& policy) {
    Quillmar::Lock::CriticalSectionLock lock(lock_);
    return policy->DueTime();
}

uint32_t PolicyHandler::WaitMs() {
    Quillmar::Lock::CriticalSectionLock lock(lock_);
    return waitMs_;
}

void PolicyHandler::Signal() {
    Quillmar::Lock::SignalEvent(wake_);
}

bool PolicyHandler::Wait(uint32_t ms) {
    return Quillmar::Lock::WaitEvent(wake_, ms);
}

}  // namespace Agent
