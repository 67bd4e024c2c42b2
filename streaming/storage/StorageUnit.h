#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/lock/CriticalSection.h"
#include "streaming/storage/BlockBufferPool.h"
#include "streaming/storage/StorageSource.h"

// A storage unit stands for one streamed file while a handle or a request uses it: it joins the
// file's backing store (a partial file) with its remote source. Reads take present bytes from
// the backing store and fetch missing ones from the remote source; fetched blocks wait in the
// block buffer pool until the "Streaming Storage Thread" writes them into the backing store.
// Units live in a registry keyed by file identity (Quillmar::Inode::GetInode), so every handle
// of one file shares one unit.
//
// Fetch failures push their message with code 104 and source 4 on the calling thread's file
// error chain.
namespace Quillmar::Streaming {
class QueueRequest;
}

namespace Quillmar::Storage {

inline constexpr int32_t kFetchErrorCode = 104;
// A batch of background writes ends with the first record that takes it past this.
inline constexpr int64_t kWriteBatchBytes = 1048576;

// A fetched range waiting in the pool to be written into its unit's backing store.
struct PendingWrite {
    Streaming::QueueRequest* request = nullptr;  // holds a reference and a pending part
    BufferRun run = 0;                           // holds one use of each slot
    int64_t offset = 0;
    int32_t size = 0;
};

// The whole missing blocks at the start of a range, as GetMissingRun finds them.
struct MissingRunRecord {
    int64_t offset = 0;
    int64_t length = 0;  // 0: nothing of the range is missing
    int32_t blockCount = 0;
    bool reachesEnd = false;  // the run ends at or after the range's end
};

class StorageUnit {
public:
    explicit StorageUnit(int32_t identity);
    // Drops the pending writes (their runs released, their requests' parts failed) and deletes
    // the sources.
    ~StorageUnit();
    StorageUnit(const StorageUnit&) = delete;
    StorageUnit& operator=(const StorageUnit&) = delete;

    // Reads amount bytes at offset into buffer; an amount reaching beyond the size is cut and
    // the cut amount stored back. False for no buffer or an offset at or beyond the size, and,
    // with a message, when a piece could not be read or fetched; the bytes already served
    // stay in the buffer.
    bool FetchData(int64_t offset, int64_t* amount, void* buffer);

    // Installs the sources of a newly opened file, under the storage lock so the storage thread
    // never writes to a store being replaced; pending writes for the old store are dropped.
    // No reader may be inside FetchData of this unit meanwhile.
    void SetSources(int64_t newSize, std::unique_ptr<BackingStore> store,
                    std::unique_ptr<StorageSource> remote);

    int32_t Identity() const { return identity_; }

    std::string name;
    int64_t size = 0;
    int32_t blockSize = 16384;
    // None until the file is opened.
    std::unique_ptr<BackingStore> backingStore;
    std::unique_ptr<StorageSource> cacheSource;
    // The HttpSource of the file, or any source that stands in for the servers.
    std::unique_ptr<StorageSource> remoteSource;

    // Both only under the storage lock.
    int32_t referenceCount = 1;
    std::deque<PendingWrite> pendingWrites;

private:
    const int32_t identity_;
};

// Sets up the registry and starts the "Streaming Storage Thread"; true also when already done.
// Not at the same time as ShutdownStorage.
bool InitializeStorage();
// Stops the thread once it has written every pending write, and waits for it. Units still
// referenced stay usable for reading and are destroyed at their last release; after shutdown
// they queue no more writes. Initialising again afterwards starts over.
void ShutdownStorage();
bool IsStorageRunning();

// The unit of the identity with one more reference, made when there is none unless only a
// lookup is asked. None while storage is not running.
StorageUnit* AcquireStorageUnit(int32_t identity, bool lookupOnly);
// Drops one reference; the last one takes the unit out of the registry and destroys it,
// outside the storage lock.
void ReleaseStorageUnit(int32_t identity);

// A counted reference on a unit: taking it acquires, dropping it releases.
class StorageUnitRef {
public:
    StorageUnitRef() = default;
    StorageUnitRef(int32_t identity, bool lookupOnly);
    ~StorageUnitRef() { Reset(); }
    StorageUnitRef(StorageUnitRef&& other) noexcept;
    StorageUnitRef& operator=(StorageUnitRef&& other) noexcept;
    StorageUnitRef(const StorageUnitRef&) = delete;
    StorageUnitRef& operator=(const StorageUnitRef&) = delete;

    void Reset();
    int32_t Identity() const { return identity_; }
    StorageUnit* Get() const { return unit_; }
    StorageUnit* operator->() const { return unit_; }
    explicit operator bool() const { return unit_ != nullptr; }

private:
    int32_t identity_ = 0;
    StorageUnit* unit_ = nullptr;
};

// The missing blocks at the start of the range; nothing without a backing store.
MissingRunRecord GetMissingRun(StorageUnit& unit, int64_t offset, int64_t length);

// Fetches a piece inside one block: the whole block (widened by the backing store) is read
// into pool slots, the asked bytes copied out and the block queued for writing. False without
// a remote source, when the pool has no room, or when the fetch fails.
bool FetchUnaligned(StorageUnit& unit, void* destination, int64_t offset, int64_t length);
// Fetches whole blocks straight into the destination, then queues a copy for writing, or
// writes them at once when the pool has no run for them.
bool FetchAligned(StorageUnit& unit, void* destination, int64_t offset, int64_t length);

enum FetchRunResult : int32_t { kFetchRunDone = 0, kFetchRunMore = 1, kFetchRunFailed = 2 };
// Fetches the next missing run of the request's range (from where its last run ended) into
// the pool and queues it for writing with the request attached.
int32_t FetchRunForRequest(StorageUnit& unit, Streaming::QueueRequest& request);

// Queues size bytes of the run for writing at offset; the run gains one use per slot the bytes
// fill, an attached request a reference and a pending part. False, taking nothing, while
// storage is not running.
bool QueueWrite(StorageUnit& unit, Streaming::QueueRequest* request, BufferRun run,
                int64_t offset, int32_t size);

// The "Streaming Storage Thread": waits for queued writes and writes them, unit by unit in
// registry order, until it is stopped; it writes everything still queued before it ends.
intptr_t StorageThreadMain(void* argument);
// Writes one batch of the unit's queue (at most one record past kWriteBatchBytes); with the
// storage lock held. The requests of the written records go to completed, with whether their
// write failed, for the caller to complete once it has left the lock.
struct CompletedPart {
    Streaming::QueueRequest* request;
    bool failed;
};
void ProcessPendingWrites(StorageUnit& unit, std::deque<CompletedPart>& completed);

namespace Detail {
// Guards the registry, the reference counts and every unit's pending writes. Lives for the
// whole process, so units that outlive a shutdown can still be released.
Lock::CriticalSection& StorageLock();
// While writes are queued: waits until the storage thread has written another batch (and so
// given slots back to the pool); false at once when nothing is queued.
bool WaitForWrittenBatch();
}  // namespace Detail

}  // namespace Quillmar::Storage
