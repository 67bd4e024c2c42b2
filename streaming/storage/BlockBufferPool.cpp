/*
 * Hands out runs of adjacent slots from one allocation and tracks them by a use count per slot.
 * The allocating calls search with FindFreeRunLocked and mark the result with Take under a single
 * hold of lock_, so two threads cannot take the same slot. AddRunUse lets a further user hold
 * slots, and ReleaseRun drops one use and frees those that reach 0. slotsInUse_ changes along with
 * the counts under the same lock. The free functions at the end forward to the process's pool.
 */
#include "streaming/storage/BlockBufferPool.h"

#include <algorithm>

#include "base/memory/Memory.h"

namespace Quillmar::Storage {

BlockBufferPool& BlockBufferPool::Instance() {
    static BlockBufferPool pool;
    return pool;
}

BlockBufferPool::BlockBufferPool() {
    void* block = nullptr;
    // If this fails, memory_ stays null and FindFreeRunLocked finds nothing, so allocations return
    // 0.
    if (Memory::Alloc(size_t{kPoolSlotCount} * kPoolSlotBytes, 0, &block, "BlockBufferPool")) {
        memory_ = static_cast<uint8_t*>(block);
    }
}

BlockBufferPool::~BlockBufferPool() {
    Memory::Free(memory_);
}

// The caller must hold lock_. A run found here has at least one slot, so its value is never 0,
// even when it starts at slot 0.
BufferRun BlockBufferPool::FindFreeRunLocked(int32_t wanted, int32_t startSlot) const {
    wanted = std::min(wanted, kMaxRunSlots);
    if (memory_ == nullptr || wanted <= 0 || startSlot < 0) return 0;
    int32_t first = startSlot;
    while (first < kPoolSlotCount && useCounts_[first] != 0) ++first;
    if (first >= kPoolSlotCount) return 0;
    int32_t count = 0;
    while (count < wanted && first + count < kPoolSlotCount && useCounts_[first + count] == 0) {
        ++count;
    }
    return MakeBufferRun(first, count);
}

// The lock is dropped on return, so another thread may take the run before the caller acts on it.
BufferRun BlockBufferPool::FindFreeRun(int32_t wanted, int32_t startSlot) {
    Lock::CriticalSectionLock hold(lock_);
    return FindFreeRunLocked(wanted, startSlot);
}

// Needs lock_ held and a run that is wholly free, as it overwrites the counts and adds the full
// length to slotsInUse_.
void BlockBufferPool::Take(BufferRun run) {
    for (int32_t slot = RunFirstSlot(run); slot < RunFirstSlot(run) + RunSlotCount(run); ++slot) {
        useCounts_[slot] = 1;
    }
    slotsInUse_ += RunSlotCount(run);
}

BufferRun BlockBufferPool::AllocateRunExact(int32_t slotCount) {
    // A count above 127 is refused, not cut down, because the caller asked for exactly that many.
    if (slotCount <= 0 || slotCount > kMaxRunSlots) return 0;
    Lock::CriticalSectionLock hold(lock_);
    for (int32_t start = 0; start < kPoolSlotCount;) {
        const BufferRun run = FindFreeRunLocked(slotCount, start);
        if (run == 0) return 0;
        if (RunSlotCount(run) == slotCount) {
            Take(run);
            return run;
        }
        // A shorter run ended at a used slot or the pool's end, so the search resumes there. With
        // slots 2 and 6 in use and 3 wanted, 0+2 is rejected and the search from 2 gives 3+3.
        start = RunFirstSlot(run) + RunSlotCount(run);
    }
    return 0;
}

BufferRun BlockBufferPool::AllocateRunUpTo(int32_t slotCount) {
    if (slotCount <= 0) return 0;
    slotCount = std::min(slotCount, kMaxRunSlots);
    Lock::CriticalSectionLock hold(lock_);
    BufferRun best = 0;
    for (int32_t start = 0; start < kPoolSlotCount;) {
        const BufferRun run = FindFreeRunLocked(slotCount, start);
        if (run == 0) break;
        // The strict comparison keeps the earliest of equally long runs; best starts as 0, whose
        // slot count is 0, so the first run found replaces it.
        if (RunSlotCount(run) > RunSlotCount(best)) best = run;
        if (RunSlotCount(run) == slotCount) break;
        start = RunFirstSlot(run) + RunSlotCount(run);
    }
    if (best != 0) Take(best);
    return best;
}

BufferRun BlockBufferPool::AddRunUse(int64_t bytes, BufferRun run) {
    if (run == 0 || bytes <= 0) return 0;
    const int32_t first = RunFirstSlot(run);
    // Rounds up to whole slots: 20000 bytes give 36383 / 16384 = 2. The next step also keeps the
    // count within the pool's end.
    const int64_t wanted = (bytes + kPoolSlotBytes - 1) / kPoolSlotBytes;
    const auto count =
        static_cast<int32_t>(std::min<int64_t>({wanted, kMaxRunSlots, kPoolSlotCount - first}));
    Lock::CriticalSectionLock hold(lock_);
    for (int32_t slot = first; slot < first + count; ++slot) {
        if (useCounts_[slot] == 0) ++slotsInUse_;
        if (useCounts_[slot] < 0xFF) ++useCounts_[slot];
    }
    return MakeBufferRun(first, count);
}

void BlockBufferPool::ReleaseRun(BufferRun run) {
    if (run == 0) return;
    Lock::CriticalSectionLock hold(lock_);
    for (int32_t slot = RunFirstSlot(run); slot < RunFirstSlot(run) + RunSlotCount(run); ++slot) {
        // A slot already at 0 is skipped, since decrementing it would wrap to 255 and make a free
        // slot look used.
        if (useCounts_[slot] == 0) continue;
        if (--useCounts_[slot] == 0) --slotsInUse_;
    }
}

uint8_t* BlockBufferPool::RunData(BufferRun run) const {
    if (memory_ == nullptr || run == 0) return nullptr;
    return memory_ + size_t(RunFirstSlot(run)) * kPoolSlotBytes;
}

int32_t BlockBufferPool::SlotsInUse() {
    Lock::CriticalSectionLock hold(lock_);
    return slotsInUse_;
}

int32_t BlockBufferPool::UseCount(int32_t slot) {
    if (slot < 0 || slot >= kPoolSlotCount) return 0;
    Lock::CriticalSectionLock hold(lock_);
    return useCounts_[slot];
}

BufferRun FindFreeRun(int32_t wanted, int32_t startSlot) {
    return BlockBufferPool::Instance().FindFreeRun(wanted, startSlot);
}
BufferRun AllocateRunExact(int32_t slotCount) {
    return BlockBufferPool::Instance().AllocateRunExact(slotCount);
}
BufferRun AllocateRunUpTo(int32_t slotCount) {
    return BlockBufferPool::Instance().AllocateRunUpTo(slotCount);
}
BufferRun AddRunUse(int64_t bytes, BufferRun run) {
    return BlockBufferPool::Instance().AddRunUse(bytes, run);
}
void ReleaseRun(BufferRun run) {
    BlockBufferPool::Instance().ReleaseRun(run);
}

}  // namespace Quillmar::Storage
