/*
 * Serves reads of a partly stored file piece by piece, taking present bytes from the backing store
 * and missing ones from the remote source. FetchData finds the next gap with GetMissingRun and
 * passes it to FetchUnaligned or FetchAligned, which hand the blocks to QueueWrite for the storage
 * thread. FetchRunForRequest fills gaps for a queued request instead, one run per call, and picks
 * up where the last call ended. Fetched bytes wait in pool slots: a local guard holds them until
 * the function returns, while the queue keeps its own use.
 */
#include "streaming/storage/StorageUnit.h"

#include <algorithm>
#include <cstring>

#include "base/file/FileError.h"
#include "streaming/RequestQueue.h"

namespace Quillmar::Storage {

namespace {

// Batches a request's fetch waits for when the pool is full before it counts as failed.
constexpr int32_t kPoolWaits = 8;

constexpr const char kFetchDataName[] = "Quillmar::Storage::StorageUnit::FetchData";

// Rounds up, so one byte more than a slot needs 2. The cap of kMaxRunSlots + 1 still tells callers
// that no run is long enough and keeps the cast in range.
int32_t SlotsFor(int64_t bytes) {
    return static_cast<int32_t>(std::min<int64_t>((bytes + kPoolSlotBytes - 1) / kPoolSlotBytes,
                                                  int64_t{kMaxRunSlots} + 1));
}

// An aligned piece is at most as long as the longest pool run holds, and at least one block,
// so its copy for the storage thread fits the pool whenever one block does.
int64_t MaxAlignedPiece(int64_t blockSize) {
    const int64_t runBytes = int64_t{kMaxRunSlots} * kPoolSlotBytes;
    // With a block larger than a run the division gives 0, and the maximum returns one whole block
    // so that FetchData still moves forward.
    return std::max(blockSize, runBytes / blockSize * blockSize);
}

void PushFetchError(const char* what, int64_t offset, int64_t amount) {
    File::PushFileErrorF(kFetchErrorCode, File::kSourceArchive,
                         "%s - fail to fetch %s: offset %lld amount %lld", kFetchDataName, what, static_cast<long long>(offset),
                         static_cast<long long>(amount));
}

// Writes that will never be made: their slots go back to the pool, their requests learn of it.
// Without the storage lock.
void DropWrites(std::deque<PendingWrite>& writes) {
    for (const PendingWrite& write : writes) {
        ReleaseRun(write.run);
        if (write.request != nullptr) Streaming::CompleteRequestPart(write.request, true);
    }
    writes.clear();
}

}  // namespace

StorageUnit::StorageUnit(int32_t identity)
    : cacheSource(std::make_unique<CacheSource>()), identity_(identity) {}

StorageUnit::~StorageUnit() {
    // The unit has already left the registry, so the storage thread can no longer reach this
    // queue.
    DropWrites(pendingWrites);
}

void StorageUnit::SetSources(int64_t newSize, std::unique_ptr<BackingStore> store,
                             std::unique_ptr<StorageSource> remote) {
    std::unique_ptr<StorageSource> cache = std::make_unique<CacheSource>();
    std::deque<PendingWrite> dropped;
    {
        Lock::CriticalSectionLock hold(Detail::StorageLock());
        size = newSize;
        backingStore.swap(store);
        cacheSource.swap(cache);
        remoteSource.swap(remote);
        // Taken in the same hold as the store swap; otherwise the storage thread could write the
        // old file's bytes into the new store.
        dropped.swap(pendingWrites);
    }
    // The old store is closed here, outside the lock.
    DropWrites(dropped);
}

MissingRunRecord GetMissingRun(StorageUnit& unit, int64_t offset, int64_t length) {
    MissingRunRecord record;
    if (unit.backingStore == nullptr) return record;
    // The three calls below narrow this range in place to the first gap and then widen it to whole
    // blocks. With only block 2 of 16384 bytes present, offset 100 and length 40000 become offset
    // 0 and length 32768, so the run may begin before the asked offset.
    BlockRange range{offset, length, 0};
    if (!unit.backingStore->FindMissing(range)) return record;
    unit.backingStore->MissingRunLength(range);
    unit.backingStore->AlignRange(range);
    record.offset = range.offset;
    record.length = range.length;
    record.blockCount = range.blockCount;
    record.reachesEnd = range.offset + range.length >= offset + length;
    return record;
}

bool StorageUnit::FetchData(int64_t offset, int64_t* amount, void* buffer) {
    // A zero amount inside the file is accepted; with a backing store the loop then does not run
    // and the result is true.
    if (buffer == nullptr || amount == nullptr || *amount < 0 || offset < 0 || offset >= size) {
        return false;
    }
    *amount = std::min(*amount, size - offset);
    auto* const out = static_cast<uint8_t*>(buffer);
    if (backingStore == nullptr) {
        return remoteSource != nullptr && remoteSource->Read(buffer, offset, *amount);
    }
    const int64_t blockBytes = backingStore->GetBlockSize();
    const int64_t end = offset + *amount;
    int64_t at = offset;
    MissingRunRecord run = GetMissingRun(*this, at, end - at);
    while (at < end) {
        // Looked up again only once the current run is passed. An empty run means that the rest of
        // the range is local, so no further search is made.
        if (run.length > 0 && at >= run.offset + run.length) run = GetMissingRun(*this, at, end - at);
        int64_t piece;
        if (run.length == 0 || at < run.offset) {
            piece = (run.length == 0 ? end : std::min(run.offset, end)) - at;
            if (!backingStore->Read(out + (at - offset), at, piece)) {
                PushFetchError("local data", at, piece);
                return false;
            }
        } else {
            const int64_t runEnd = std::min(run.offset + run.length, end);
            // Taken when the position is inside a block or less than a block is left, which
            // includes a short last block. For 100 bytes at 20000 the piece is all 100 bytes,
            // since the block runs to 32768.
            if (at % blockBytes != 0 || runEnd - at < blockBytes) {
                piece = std::min(runEnd, (at / blockBytes + 1) * blockBytes) - at;
                if (!FetchUnaligned(*this, out + (at - offset), at, piece)) {
                    PushFetchError("remote unaligned data", at, piece);
                    return false;
                }
            } else {
                // Whole blocks only: from 16384 to 60000 this gives 32768 bytes unless the cap is
                // lower, and the remaining 10848 take the unaligned path.
                piece = std::min((runEnd - at) / blockBytes * blockBytes, MaxAlignedPiece(blockBytes));
                if (!FetchAligned(*this, out + (at - offset), at, piece)) {
                    PushFetchError("remote aligned data", at, piece);
                    return false;
                }
            }
        }
        at += piece;
    }
    return true;
}

bool FetchUnaligned(StorageUnit& unit, void* destination, int64_t offset, int64_t length) {
    if (unit.remoteSource == nullptr) return false;
    BlockRange block{offset, length, 0};
    if (unit.backingStore != nullptr) unit.backingStore->AlignRange(block);
    const int32_t slots = SlotsFor(block.length);
    if (slots > kMaxRunSlots) {
        // A stored block size larger than the pool can hold: the bytes are served but not kept.
        return unit.remoteSource->Read(destination, offset, length);
    }
    // The guard gives up its use on every return; a queued write keeps the slots through the use
    // QueueWrite added.
    RunGuard run(AllocateRunExact(slots));
    if (!run) return false;
    uint8_t* data = BlockBufferPool::Instance().RunData(run.Get());
    if (!unit.remoteSource->Read(data, block.offset, block.length)) return false;
    // The data starts at the block, not at the asked byte: for offset 20000 the copy begins 3616
    // bytes in.
    std::memcpy(destination, data + (offset - block.offset), static_cast<size_t>(length));
    // Not queued (storage stopping): the block stays missing and is fetched again later.
    QueueWrite(unit, nullptr, run.Get(), block.offset, static_cast<int32_t>(block.length));
    return true;
}

bool FetchAligned(StorageUnit& unit, void* destination, int64_t offset, int64_t length) {
    if (unit.remoteSource == nullptr || !unit.remoteSource->Read(destination, offset, length)) {
        return false;
    }
    const int32_t slots = SlotsFor(length);
    // A piece too long for any run gets none, and goes on to the direct write below just as with a
    // full pool.
    RunGuard run(slots <= kMaxRunSlots ? AllocateRunExact(slots) : 0);
    if (run) {
        std::memcpy(BlockBufferPool::Instance().RunData(run.Get()), destination,
                    static_cast<size_t>(length));
        // A refusal because storage is stopping also falls through, so the blocks are written on
        // this thread instead.
        if (QueueWrite(unit, nullptr, run.Get(), offset, static_cast<int32_t>(length))) return true;
    }
    // A failed write leaves the blocks missing, to be fetched again later.
    if (unit.backingStore != nullptr) {
        unit.backingStore->WriteBlocks(destination, offset, static_cast<uint32_t>(length));
    }
    return true;
}

int32_t FetchRunForRequest(StorageUnit& unit, Streaming::QueueRequest& request) {
    // The size is compared with what remains after the offset, since adding the two first could
    // overflow. An offset beyond the file makes the difference negative and is refused as well.
    if (unit.backingStore == nullptr || request.offset < 0 || request.size < 0 ||
        request.size > unit.size - request.offset) {
        return kFetchRunFailed;
    }
    const int64_t end = request.offset + request.size;
    // fetchedTo is the end of whole blocks and can lie past the request: after 100+200 it may be
    // 16384, and the next call is done at once.
    const int64_t from = std::max(request.offset, request.fetchedTo);
    if (from >= end) return kFetchRunDone;
    MissingRunRecord run = GetMissingRun(unit, from, end - from);
    if (run.length == 0) return kFetchRunDone;
    const int32_t wanted = std::min(SlotsFor(run.length), kMaxRunSlots);
    BufferRun taken = AllocateRunUpTo(wanted);
    // A pool held by queued writes is soon free again: that is no failure of the fetch.
    for (int32_t waits = 0; taken == 0 && waits < kPoolWaits && Detail::WaitForWrittenBatch();
         ++waits) {
        taken = AllocateRunUpTo(wanted);
    }
    RunGuard slots(taken);
    if (!slots) return kFetchRunFailed;
    const int64_t room = int64_t{RunSlotCount(slots.Get())} * kPoolSlotBytes;
    if (room < run.length) {
        const int64_t blockBytes = unit.backingStore->GetBlockSize();
        // Keeps the whole blocks that fit. A room of 49152 bytes holds three blocks of 16384 but
        // none of 65536, which fails.
        run.length = room / blockBytes * blockBytes;
        // The part cut off is left for the next call, so the result must be kFetchRunMore.
        run.reachesEnd = false;
        if (run.length == 0) return kFetchRunFailed;
    }
    uint8_t* data = BlockBufferPool::Instance().RunData(slots.Get());
    // The read must finish before queueing, because the storage thread may write the slots as soon
    // as the record is queued.
    if (unit.remoteSource == nullptr || !unit.remoteSource->Read(data, run.offset, run.length) ||
        !QueueWrite(unit, &request, slots.Get(), run.offset, static_cast<int32_t>(run.length))) {
        return kFetchRunFailed;
    }
    // Moved only on success, so a call after a failure starts from the same place.
    request.fetchedTo = run.offset + run.length;
    return run.reachesEnd ? kFetchRunDone : kFetchRunMore;
}

}  // namespace Quillmar::Storage
