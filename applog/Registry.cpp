#include "applog/Registry.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace vemo::log {
namespace {

std::atomic<bool> active{false};

// Set while this thread is inside a sink, so that the sink's own statements do not wait for
// the lock this thread already holds.
thread_local bool dispatching = false;

class DispatchMark {
public:
    DispatchMark() { dispatching = true; }
    ~DispatchMark() { dispatching = false; }
    DispatchMark(const DispatchMark&) = delete;
    DispatchMark& operator=(const DispatchMark&) = delete;
};

}  // namespace

void Registry::AddSink(Sink* sink) {
    if (sink == nullptr) return;
    sink->Start();
    std::lock_guard lock(mutex_);
    const bool listed =
        std::any_of(sinks_.begin(), sinks_.end(),
                    [sink](const std::unique_ptr<Sink>& s) { return s.get() == sink; });
    if (!listed) sinks_.emplace_back(sink);
}

std::unique_ptr<Sink> Registry::RemoveSink(Sink* sink) {
    std::unique_ptr<Sink> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(sinks_.begin(), sinks_.end(),
                               [sink](const std::unique_ptr<Sink>& s) { return s.get() == sink; });
        if (it == sinks_.end()) return nullptr;
        removed = std::move(*it);
        sinks_.erase(it);
    }
    removed->Stop();
    return removed;
}

void Registry::Dispatch(const Entry& entry) {
    if (dispatching) return;
    std::lock_guard lock(mutex_);
    DispatchMark mark;
    for (const std::unique_ptr<Sink>& sink : sinks_) sink->Log(entry);
}

size_t Registry::SinkCount() {
    std::lock_guard lock(mutex_);
    return sinks_.size();
}

std::vector<std::unique_ptr<Sink>> Registry::TakeSinks() {
    std::lock_guard lock(mutex_);
    return std::exchange(sinks_, {});
}

Registry& GetRegistry() {
    // Deliberately never deleted: threads may log while the process exits.
    static Registry* const registry = new Registry;
    return *registry;
}

void AddSink(Sink* sink) {
    GetRegistry().AddSink(sink);
}

void MarkActive() {
    active.store(true, std::memory_order_release);
}

bool IsActive() {
    return active.load(std::memory_order_acquire);
}

void Shutdown() {
    if (!active.exchange(false, std::memory_order_acq_rel)) return;
    // Stopped outside the lock: a sink may log while it stops, and no record can reach it now.
    for (std::unique_ptr<Sink>& sink : GetRegistry().TakeSinks()) {
        sink->Stop();
        sink.reset();
    }
}

}  // namespace vemo::log
