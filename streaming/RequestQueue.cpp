/*
 * Serves byte-range requests for streamed files one run at a time, on a single worker thread or on
 * the caller's through Drain. Submit gives the queue its own reference. ProcessOneRequest works on
 * the front request and leaves it there until nothing more is to be fetched, and
 * CompleteRequestPart reports the end through the state and event that WaitForQueueRequest
 * watches. lock_ guards the worker pointer, starting and stopping; the worker's lock guards the
 * deque and, where both are held, is taken second.
 */
#include "streaming/RequestQueue.h"

#include <algorithm>

namespace Quillmar::Streaming {

namespace {

void SetState(QueueRequest* request, QueueRequestState state) {
    request->state.store(state);
    Lock::SignalEvent(request->event);
}

bool RangePresent(const QueueRequest* request) {
    Storage::StorageUnit* unit = request->unit.Get();
    return unit != nullptr && unit->backingStore != nullptr &&
           unit->backingStore->IsRangePresent(request->offset, request->size);
}

// Takes the request out of the queue, wherever it now is, with the queue's reference, which is
// then the caller's; or takes a reference when Stop has already dropped it.
void Remove(BasicQueue::Worker& worker, QueueRequest* request) {
    Lock::CriticalSectionLock hold(worker.lock);
    const auto found = std::find(worker.queue.begin(), worker.queue.end(), request);
    if (found != worker.queue.end()) {
        worker.queue.erase(found);
    } else {
        // ProcessOneRequest gives up one reference after calling this, so there has to be one even
        // when Stop has released the queue's.
        AddQueueRequestReference(request);
    }
}

// Does not wait while there is work, so one wake signal is enough for several submits. The result
// of a step is not looked at: a request whose fetch failed is still at the front and is tried
// again on the next turn, until its waiter cancels it.
intptr_t StreamingProcessThread(void* argument) {
    auto& worker = *static_cast<BasicQueue::Worker*>(argument);
    while (!worker.stop.load()) {
        bool idle;
        {
            Lock::CriticalSectionLock hold(worker.lock);
            idle = worker.queue.empty() || worker.paused.load();
        }
        // Submit, Resume and Stop signal the event, so nothing is missed by waiting for it.
        if (idle) {
            Lock::WaitEvent(worker.wake, Lock::kInfinite);
            continue;
        }
        ProcessOneRequest(worker);
    }
    return 0;
}

}  // namespace

QueueRequest* MakeQueueRequest(const Storage::StorageUnitRef& unit, int64_t offset, int64_t size) {
    auto* request = new QueueRequest;
    request->unit = Storage::StorageUnitRef(unit.Identity(), true);
    request->offset = offset;
    request->size = size;
    request->event = Lock::CreateAutoResetEvent();
    if (!request->unit) {
        request->state.store(QueueRequestState::kNotStreamed);
    } else if (RangePresent(request)) {
        request->state.store(QueueRequestState::kPresent);
    } else {
        request->state.store(QueueRequestState::kMissing);
        // The fetch counts as a part from the start, so writes that finish early cannot complete
        // the request: with three writes queued the count is 4, and it reaches 0 only after those
        // writes and the fetch are done.
        request->pendingCount.store(1);
    }
    return request;
}

void AddQueueRequestReference(QueueRequest* request) {
    request->referenceCount.fetch_add(1);
}

void ReleaseQueueRequest(QueueRequest* request) {
    if (request == nullptr || request->referenceCount.fetch_sub(1) != 1) return;
    Lock::CloseEvent(request->event);
    delete request;  // drops the unit reference
}

void CompleteRequestPart(QueueRequest* request, bool failed) {
    if (failed) request->state.store(QueueRequestState::kWriteFailed);
    if (request->pendingCount.fetch_sub(1) == 1) {
        // If the range is still not present the state stays as it was, for example kWriteFailed
        // from an earlier part.
        if (RangePresent(request)) request->state.store(QueueRequestState::kPresent);
        Lock::SignalEvent(request->event);
    }
    ReleaseQueueRequest(request);
}

// Each return of WaitEvent counts as a look, by signal or by timeout. At the default period a
// request that is not signalled is given up after 4 x 3600000 ms, four hours; one whose fetch
// keeps failing can go sooner, since each failure signals the event.
bool WaitForQueueRequest(QueueRequest* request, int32_t* status, uint32_t periodMs) {
    bool fetchFailed = false;
    bool gaveUp = false;
    for (int32_t looks = 0;;) {
        Lock::WaitEvent(request->event, periodMs);
        const QueueRequestState state = request->state.load();
        if (state == QueueRequestState::kPresent || state == QueueRequestState::kWriteFailed ||
            state == QueueRequestState::kCancelled) {
            break;
        }
        // Remembered here because giving up overwrites kNotStreamed with kCancelled. The loop goes
        // on, since a later try may still succeed.
        if (state == QueueRequestState::kNotStreamed) fetchFailed = true;
        if (++looks == kRequestWaitLooks) {
            request->cancelled.store(true);
            SetState(request, QueueRequestState::kCancelled);
            gaveUp = true;
            break;
        }
    }
    // Read again, because the last part may complete just after the cancel and store kPresent; the
    // wait then ends as a success.
    const QueueRequestState state = request->state.load();
    int32_t code = 2;
    bool result = false;
    if (state == QueueRequestState::kPresent) {
        code = 0;
        result = true;
    } else if (gaveUp && fetchFailed) {
        // Given up because the fetch kept failing: a failure, not a pending range.
    } else if (state == QueueRequestState::kMissing || state == QueueRequestState::kCancelled) {
        code = 1;
        result = state == QueueRequestState::kCancelled;
    }
    if (status != nullptr) *status = code;
    return result;
}

BasicQueue::Worker::Worker() : wake(Lock::CreateAutoResetEvent()) {}

BasicQueue::Worker::~Worker() {
    for (QueueRequest* request : queue) ReleaseQueueRequest(request);
    Lock::CloseEvent(wake);
}

BasicQueue::~BasicQueue() {
    Stop();
    delete worker_;
}

void BasicQueue::Submit(QueueRequest* request) {
    Lock::CriticalSectionLock hold(lock_);
    if (worker_ == nullptr) worker_ = new Worker;
    // Taken before the push, since the worker may serve and release the request as soon as it is
    // in the queue.
    AddQueueRequestReference(request);
    {
        Lock::CriticalSectionLock holdWorker(worker_->lock);
        worker_->queue.push_back(request);
    }
    if (!worker_->paused.load()) Lock::SignalEvent(worker_->wake);
}

void BasicQueue::NotifyPresent(QueueRequest* request) {
    AddQueueRequestReference(request);
    ReleaseQueueRequest(request);
}

void BasicQueue::NotifyNotStreamed(QueueRequest* request) {
    AddQueueRequestReference(request);
    ReleaseQueueRequest(request);
}

bool BasicQueue::Start(bool paused) {
    Lock::CriticalSectionLock hold(lock_);
    if (worker_ == nullptr) worker_ = new Worker;
    if (worker_->wake == nullptr) return false;
    if (!Thread::IsAlive(worker_->thread)) {
        Thread::ReleaseThread(worker_->thread);
        worker_->thread = nullptr;
        // A flag left set by an earlier Stop would end the new thread at once.
        worker_->stop.store(false);
        if (!Thread::CreateNamedThread(&worker_->thread, &StreamingProcessThread, worker_,
                                       "StreamingProcessThread")) {
            delete worker_;
            worker_ = nullptr;
            return false;
        }
    }
    worker_->paused.store(paused);
    if (!paused) Lock::SignalEvent(worker_->wake);
    return true;
}

void BasicQueue::Stop() {
    Lock::CriticalSectionLock hold(lock_);
    if (worker_ == nullptr) return;
    worker_->stop.store(true);
    Lock::SignalEvent(worker_->wake);
    // Joined with lock_ held, so the thread must not take lock_; StreamingProcessThread and
    // ProcessOneRequest themselves lock only the worker's.
    Thread::JoinThread(worker_->thread);
    Thread::ReleaseThread(worker_->thread);
    worker_->thread = nullptr;
    std::deque<QueueRequest*> dropped;
    {
        Lock::CriticalSectionLock holdWorker(worker_->lock);
        // Swapped out so that the references are released without the worker's lock: a last
        // release deletes the request and drops its unit reference.
        dropped.swap(worker_->queue);
    }
    for (QueueRequest* request : dropped) ReleaseQueueRequest(request);
}

void BasicQueue::Pause() {
    Lock::CriticalSectionLock hold(lock_);
    if (worker_ != nullptr) worker_->paused.store(true);
}

void BasicQueue::Resume() {
    Lock::CriticalSectionLock hold(lock_);
    if (worker_ == nullptr) return;
    worker_->paused.store(false);
    Lock::SignalEvent(worker_->wake);
}

bool BasicQueue::Drain() {
    Worker* worker;
    {
        Lock::CriticalSectionLock hold(lock_);
        worker = worker_;
    }
    if (worker == nullptr) return true;
    for (;;) {
        // Runs without lock_, so a long fetch does not hold up Submit or Pause.
        const int32_t result = ProcessOneRequest(*worker);
        if (result == kQueueEmpty) return true;
        if (result == kRequestFailed) return false;
    }
}

size_t BasicQueue::QueuedCount() {
    Lock::CriticalSectionLock hold(lock_);
    if (worker_ == nullptr) return 0;
    Lock::CriticalSectionLock holdWorker(worker_->lock);
    return worker_->queue.size();
}

int32_t ProcessOneRequest(BasicQueue::Worker& worker) {
    QueueRequest* request;
    {
        Lock::CriticalSectionLock hold(worker.lock);
        if (worker.queue.empty()) return kQueueEmpty;
        request = worker.queue.front();
        // Kept alive while it is worked on, even if Stop drops it meanwhile.
        AddQueueRequestReference(request);
    }
    int32_t result = kRequestServed;
    if (request->cancelled.load()) {
        Remove(worker, request);
        ReleaseQueueRequest(request);
    } else {
        Storage::StorageUnit* unit = request->unit.Get();
        const int32_t fetched =
            unit == nullptr ? Storage::kFetchRunFailed : Storage::FetchRunForRequest(*unit, *request);
        if (fetched == Storage::kFetchRunDone) {
            // Out of the queue first, because CompleteRequestPart releases the reference that the
            // queue held.
            Remove(worker, request);
            CompleteRequestPart(request, false);
        } else if (fetched == Storage::kFetchRunFailed) {
            // Never over a cancel or a failed write that the waiter may already have seen.
            QueueRequestState missing = QueueRequestState::kMissing;
            // Only kMissing is replaced. The signal below follows every failure, so the waiter
            // gets its looks even when the state already was kNotStreamed.
            request->state.compare_exchange_strong(missing, QueueRequestState::kNotStreamed);
            Lock::SignalEvent(request->event);
            result = kRequestFailed;
        }
    }
    ReleaseQueueRequest(request);
    return result;
}

}  // namespace Quillmar::Streaming
