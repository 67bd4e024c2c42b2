#pragma once
// The request queue: a caller asks for a byte range of a streamed file ahead of reading it.
// A QueueRequest is handed to an IQueue; BasicQueue's one worker, "StreamingProcessThread",
// fetches the range's missing runs through the file's storage unit until the range is present.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "base/lock/CriticalSection.h"
#include "base/lock/Event.h"
#include "base/thread/Thread.h"
#include "streaming/storage/StorageUnit.h"

namespace Quillmar::Streaming {

enum class QueueRequestState : int32_t {
    kPresent = 1,      // at creation, or after its last part was written
    kMissing = 2,      // to be fetched
    kCancelled = 3,    // by the waiter
    kNotStreamed = 4,  // the file has no storage unit, or the fetch failed
    kWriteFailed = 5,  // a background write of one of its parts failed
};

class QueueRequest {
public:
    // A lookup-only reference: the file must already have a unit.
    Storage::StorageUnitRef unit;
    int64_t offset = 0;
    int64_t size = 0;
    // Signalled after every change of state that a waiter may care about.
    Lock::EventHandle event = nullptr;
    std::atomic<QueueRequestState> state{QueueRequestState::kMissing};
    std::atomic<bool> cancelled{false};
    // Stored only: the queue serves requests in the order they were submitted.
    int32_t priority = 0;
    std::atomic<int32_t> referenceCount{1};
    // The fetch, and every queued write of a fetched run.
    std::atomic<int32_t> pendingCount{0};
    // Where the next missing run is looked for: runs already fetched may not be written yet.
    // Only the fetching thread touches it.
    int64_t fetchedTo = 0;
};

// A request for the range of the unit's file, in state 4 when the file has no unit, 1 when its
// backing store already holds the range, else 2 (with one pending part, its fetch). The
// caller holds its one reference.
QueueRequest* MakeQueueRequest(const Storage::StorageUnitRef& unit, int64_t offset, int64_t size);
void AddQueueRequestReference(QueueRequest* request);
// The last reference closes the event, drops the unit reference and frees the request.
void ReleaseQueueRequest(QueueRequest* request);
// One part is done (failed: state 5). At the last one the state becomes 1 when the range is
// present, and the event is signalled. Releases one reference. Not with the storage lock held.
void CompleteRequestPart(QueueRequest* request, bool failed);

// How long a waiter waits for its request between looks, and how many looks that found it
// neither present nor ended it takes before the waiter gives up and cancels it.
inline constexpr uint32_t kRequestWaitPeriodMs = 3600000;
inline constexpr int32_t kRequestWaitLooks = 4;
// Waits until the request is present, a write failed, it was cancelled, or the waiter gave up.
// Status: 0 present, 1 still missing or cancelled, 2 failed. True when present and when
// cancelled or given up while its fetch had not failed; false, with status 2, when a write
// failed or the waiter gave up after fetch failures (state 4 seen).
bool WaitForQueueRequest(QueueRequest* request, int32_t* status,
                         uint32_t periodMs = kRequestWaitPeriodMs);

class IQueue {
public:
    virtual ~IQueue() = default;
    virtual void Submit(QueueRequest* request) = 0;
    // Requests that need no fetching.
    virtual void NotifyPresent(QueueRequest* request) = 0;
    virtual void NotifyNotStreamed(QueueRequest* request) = 0;
    virtual bool Start(bool paused) = 0;
    virtual void Stop() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    virtual bool Drain() = 0;
};

class BasicQueue final : public IQueue {
public:
    struct Worker {
        Worker();
        ~Worker();
        Worker(const Worker&) = delete;
        Worker& operator=(const Worker&) = delete;

        std::deque<QueueRequest*> queue;  // each holds the queue's reference
        std::atomic<bool> paused{false};
        std::atomic<bool> stop{false};
        Lock::EventHandle wake = nullptr;
        Thread::ThreadRecord* thread = nullptr;
        Lock::CriticalSection lock;
    };

    BasicQueue() = default;
    // Stops the queue.
    ~BasicQueue() override;
    BasicQueue(const BasicQueue&) = delete;
    BasicQueue& operator=(const BasicQueue&) = delete;

    // Takes a reference; the worker is woken unless paused.
    void Submit(QueueRequest* request) override;
    // Take and drop a reference; nothing else.
    void NotifyPresent(QueueRequest* request) override;
    void NotifyNotStreamed(QueueRequest* request) override;
    // Starts "StreamingProcessThread" when it is not running. False when it cannot be started.
    bool Start(bool paused) override;
    // Ends the worker thread (after the request it works on, if any) and drops every queued
    // request.
    void Stop() override;
    void Pause() override;
    void Resume() override;
    // Serves requests on the calling thread until the queue is empty; false as soon as a fetch
    // fails, since a failed request stays first in the queue.
    bool Drain() override;

    // For tests: the requests queued.
    size_t QueuedCount();

private:
    Worker* worker_ = nullptr;
    Lock::CriticalSection lock_;
};

enum ProcessResult : int32_t { kQueueEmpty = 0, kRequestServed = 1, kRequestFailed = 2 };
// One step for the first request: a cancelled one leaves the queue; otherwise its next run is
// fetched, and the request leaves the queue once nothing more is missing (its fetch part
// completed). A failed fetch sets state 4, signals it and leaves it first in the queue.
int32_t ProcessOneRequest(BasicQueue::Worker& worker);

}  // namespace Quillmar::Streaming
