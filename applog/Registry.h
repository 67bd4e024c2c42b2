#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "applog/Entry.h"
#include "applog/Sink.h"

namespace vemo::log {

// The process's list of sinks. It is made on first use and lives until the process ends, with
// its lock: a statement from any thread at any time, also after Shutdown, finds a valid (maybe
// empty) list.
class Registry {
public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Starts the sink (outside the lock), then lists it unless the same pointer is already
    // listed. The registry owns a listed sink until RemoveSink or Shutdown. Null is ignored.
    void AddSink(Sink* sink);

    // Unlists the sink and stops it (outside the lock); the caller owns it again. Null when the
    // sink is not listed. No record reaches it once this returns.
    std::unique_ptr<Sink> RemoveSink(Sink* sink);

    // Hands the entry to every sink in listing order, holding the lock, so records of different
    // threads reach the sinks whole and one at a time. A record made inside a sink while it
    // handles one (a sink that logs) is dropped rather than deadlocking. An exception from a
    // sink passes out with the lock released; the later sinks miss that record.
    void Dispatch(const Entry& entry);

    size_t SinkCount();

private:
    friend void Shutdown();
    // Unlists every sink; the caller stops and deletes them.
    std::vector<std::unique_ptr<Sink>> TakeSinks();

    std::mutex mutex_;
    std::vector<std::unique_ptr<Sink>> sinks_;
};

// The registry; never destroyed.
Registry& GetRegistry();

// GetRegistry().AddSink(sink).
void AddSink(Sink* sink);

// Marks the log active; done when the log file is added.
void MarkActive();
bool IsActive();

// The log's end. When the log is not active, nothing. Otherwise marks it inactive, unlists
// every sink, then stops and deletes each in listing order. The registry stays, so records
// made afterwards, from any thread, reach no sink and are lost.
void Shutdown();

}  // namespace vemo::log
