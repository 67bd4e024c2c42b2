// The unit registry, the storage lock and the "Streaming Storage Thread" that writes fetched
// blocks into the backing stores.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "base/lock/CallOnce.h"
#include "base/lock/Event.h"
#include "base/thread/Thread.h"
#include "streaming/RequestQueue.h"
#include "streaming/storage/StorageUnit.h"

namespace Quillmar::Storage {

namespace {

// Two separate locks are used and never nested: lock covers the registry, reference counts and
// write queues, batchLock only the batch counter. Keep it that way when adding code, or fetchers
// and the storage thread could block each other.
struct StorageGlobals {
    Lock::CriticalSection lock;
    std::map<int32_t, StorageUnit*> registry;  // under lock
    Lock::EventHandle event = nullptr;
    Thread::ThreadRecord* thread = nullptr;
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    Lock::OnceFlag once;
    // Counts the batches written, for fetchers waiting for pool slots to come free.
    std::mutex batchLock;
    std::condition_variable batchWritten;
    // Only ever grows, so a waiter compares it with a value read earlier and cannot miss a batch
    // that ended before it began to wait.
    uint64_t batches = 0;
};

// Long enough for a batch of about 1 MiB on a slow disk; only a guard against a stuck store.
constexpr auto kBatchWaitLimit = std::chrono::seconds(30);

// Never destroyed: units may be released by static destructors after everything else.
StorageGlobals& Globals() {
    static StorageGlobals* globals = new StorageGlobals;
    return *globals;
}

// Called after the storage lock is left; emptying the queue lets the same one collect the next
// batch.
void CompleteParts(std::deque<CompletedPart>& parts) {
    for (const CompletedPart& part : parts) Streaming::CompleteRequestPart(part.request, part.failed);
    parts.clear();
}

void StartStorage(void*) {
    StorageGlobals& g = Globals();
    // Still set from an earlier shutdown, and cleared before the thread exists; otherwise a
    // restarted thread would see it and end at once.
    g.stopRequested.store(false);
    if (g.event == nullptr) g.event = Lock::CreateAutoResetEvent();
    if (g.event == nullptr) return;
    if (!Thread::CreateNamedThread(&g.thread, &StorageThreadMain, nullptr,
                                   "Streaming Storage Thread")) {
        g.thread = nullptr;
        return;
    }
    // Set last, so a missing event or thread leaves storage not running and InitializeStorage
    // returns false.
    g.running.store(true);
}

// The first unit in registry order with writes queued, with a reference taken so it outlives
// the batch; null when none has any. With the lock held.
StorageUnit* NextUnitWithWrites() {
    // The map is ordered by identity and the search starts afresh for each batch, so the lowest
    // identity with queued writes goes first.
    for (const auto& [identity, unit] : Globals().registry) {
        if (!unit->pendingWrites.empty()) {
            ++unit->referenceCount;
            return unit;
        }
    }
    return nullptr;
}

// Writes until no unit has anything queued.
void WriteEverythingQueued() {
    StorageGlobals& g = Globals();
    std::deque<CompletedPart> completed;
    for (;;) {
        StorageUnit* unit;
        {
            Lock::CriticalSectionLock hold(g.lock);
            unit = NextUnitWithWrites();
            // The writes happen with the lock held, which keeps SetSources from swapping the store
            // mid-batch; acquiring, releasing and queueing wait meanwhile.
            if (unit != nullptr) ProcessPendingWrites(*unit, completed);
        }
        if (unit == nullptr) return;
        {
            std::lock_guard<std::mutex> hold(g.batchLock);
            // Counted after ProcessPendingWrites has released the slots, so a woken fetcher finds
            // them given back.
            ++g.batches;
        }
        g.batchWritten.notify_all();
        CompleteParts(completed);
        // Gives back the reference from NextUnitWithWrites. It can be the last one, in which case
        // the unit dies here on the storage thread.
        ReleaseStorageUnit(unit->Identity());
    }
}

}  // namespace

namespace Detail {
Lock::CriticalSection& StorageLock() {
    return Globals().lock;
}

bool WaitForWrittenBatch() {
    StorageGlobals& g = Globals();
    uint64_t seen;
    {
        std::lock_guard<std::mutex> hold(g.batchLock);
        // Read before the queues are looked at. A batch that ends in between then changes the
        // count and the wait below returns at once, where a later reading would wait for yet
        // another batch.
        seen = g.batches;
    }
    {
        Lock::CriticalSectionLock hold(g.lock);
        if (!IsStorageRunning()) return false;
        const bool queued = std::any_of(g.registry.begin(), g.registry.end(), [](const auto& entry) {
            return !entry.second->pendingWrites.empty();
        });
        if (!queued) return false;
    }
    std::unique_lock<std::mutex> hold(g.batchLock);
    // The predicate filters spurious wake-ups; the result is false when the limit passes without a
    // new batch.
    return g.batchWritten.wait_for(hold, kBatchWaitLimit, [&] { return g.batches != seen; });
}
}  // namespace Detail

bool InitializeStorage() {
    StorageGlobals& g = Globals();
    Lock::CallOnce(g.once, &StartStorage, nullptr);
    return g.running.load();
}

void ShutdownStorage() {
    StorageGlobals& g = Globals();
    if (g.thread != nullptr) {
        // Set before the signal, so the woken thread finds the flag when it tests its loop
        // condition.
        g.stopRequested.store(true);
        Lock::SignalEvent(g.event);
        Thread::JoinThread(g.thread);
        Thread::ReleaseThread(g.thread);
        g.thread = nullptr;
    }
    g.running.store(false);
    // Closed only after the join. A QueueWrite that passed its running check held the lock, and
    // the thread's last pass takes that lock after it, so no signal can still be coming.
    Lock::CloseEvent(g.event);
    g.event = nullptr;
    Lock::ResetOnceFlag(g.once);
}

// Turns false as soon as a stop is requested, before the thread has finished, so no units or
// writes are added during the final drain.
bool IsStorageRunning() {
    const StorageGlobals& g = Globals();
    return g.running.load() && !g.stopRequested.load();
}

StorageUnit* AcquireStorageUnit(int32_t identity, bool lookupOnly) {
    if (!IsStorageRunning()) return nullptr;
    StorageGlobals& g = Globals();
    Lock::CriticalSectionLock hold(g.lock);
    const auto found = g.registry.find(identity);
    if (found != g.registry.end()) {
        ++found->second->referenceCount;
        return found->second;
    }
    if (lookupOnly) return nullptr;
    // A new unit starts with a count of 1, which is the caller's reference. Search and insertion
    // share one hold of the lock, so two threads cannot make two units for one identity.
    StorageUnit* unit = new StorageUnit(identity);
    g.registry.emplace(identity, unit);
    return unit;
}

void ReleaseStorageUnit(int32_t identity) {
    StorageGlobals& g = Globals();
    StorageUnit* dead = nullptr;
    {
        Lock::CriticalSectionLock hold(g.lock);
        const auto found = g.registry.find(identity);
        if (found == g.registry.end()) return;
        // Reaching zero and leaving the registry happen under one hold, so no other thread can
        // acquire a unit about to be deleted.
        if (--found->second->referenceCount == 0) {
            dead = found->second;
            g.registry.erase(found);
        }
    }
    delete dead;
}

StorageUnitRef::StorageUnitRef(int32_t identity, bool lookupOnly)
    : identity_(identity), unit_(AcquireStorageUnit(identity, lookupOnly)) {}

StorageUnitRef::StorageUnitRef(StorageUnitRef&& other) noexcept
    : identity_(other.identity_), unit_(other.unit_) {
    other.unit_ = nullptr;
}

StorageUnitRef& StorageUnitRef::operator=(StorageUnitRef&& other) noexcept {
    if (this != &other) {
        // Must come before identity_ is overwritten, because the release looks the unit up by it.
        Reset();
        identity_ = other.identity_;
        unit_ = other.unit_;
        other.unit_ = nullptr;
    }
    return *this;
}

void StorageUnitRef::Reset() {
    if (unit_ != nullptr) ReleaseStorageUnit(identity_);
    unit_ = nullptr;
}

bool QueueWrite(StorageUnit& unit, Streaming::QueueRequest* request, BufferRun run,
                int64_t offset, int32_t size) {
    StorageGlobals& g = Globals();
    if (run == 0 || size <= 0) return false;
    Lock::CriticalSectionLock hold(g.lock);
    // Checked under the lock: the thread drains only what was queued before it was stopped.
    if (!IsStorageRunning()) return false;
    // Each reference and pending part taken here is matched by one CompleteRequestPart, from the
    // storage thread or from DropWrites.
    if (request != nullptr) {
        Streaming::AddQueueRequestReference(request);
        request->pendingCount.fetch_add(1);
    }
    unit.pendingWrites.push_back(PendingWrite{request, AddRunUse(size, run), offset, size});
    Lock::SignalEvent(g.event);
    return true;
}

void ProcessPendingWrites(StorageUnit& unit, std::deque<CompletedPart>& completed) {
    BlockBufferPool& pool = BlockBufferPool::Instance();
    int64_t written = 0;
    // The total is tested before each record. With three records of 600000 bytes the first two are
    // written, 1200000 passes the limit, and the third waits for the next batch.
    while (!unit.pendingWrites.empty() && written <= kWriteBatchBytes) {
        const PendingWrite write = unit.pendingWrites.front();
        unit.pendingWrites.pop_front();
        const bool ok = unit.backingStore != nullptr &&
                        unit.backingStore->WriteBlocks(pool.RunData(write.run), write.offset,
                                                       static_cast<uint32_t>(write.size));
        if (write.request != nullptr) completed.push_back({write.request, !ok});
        // Released after a failed write too; the blocks then stay missing and the slots are not
        // lost.
        pool.ReleaseRun(write.run);
        written += write.size;
    }
}

intptr_t StorageThreadMain(void*) {
    StorageGlobals& g = Globals();
    // Stopping signals the event; whatever was queued before it is still written.
    while (!g.stopRequested.load()) {
        // The event resets itself and several signals may merge into one, so each wake-up must
        // empty all queues.
        Lock::WaitEvent(g.event, Lock::kInfinite);
        WriteEverythingQueued();
    }
    // Catches a write queued after the last pass found nothing but before the stop was requested.
    WriteEverythingQueued();
    return 0;
}

}  // namespace Quillmar::Storage
