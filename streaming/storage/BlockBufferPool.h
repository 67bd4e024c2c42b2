#pragma once
#include <cstdint>

#include "base/lock/CriticalSection.h"

// The buffers that fetched blocks wait in on their way from the network to disk: 128 slots of
// 16 KiB in one 2 MiB allocation, each with a use count. A run of slots is named by a
// BufferRun, so that the memory in flight never exceeds the pool.
namespace Quillmar::Storage {

// First slot in bits 0-6, slot count in bits 7-13 (1 to 127); 0 is no run.
using BufferRun = int32_t;

inline constexpr int32_t kPoolSlotCount = 128;
inline constexpr int32_t kPoolSlotBytes = 16384;
inline constexpr int32_t kMaxRunSlots = 127;

inline constexpr BufferRun MakeBufferRun(int32_t firstSlot, int32_t slotCount) {
    return (firstSlot & 0x7F) | ((slotCount & 0x7F) << 7);
}
inline constexpr int32_t RunFirstSlot(BufferRun run) {
    return run & 0x7F;
}
inline constexpr int32_t RunSlotCount(BufferRun run) {
    return (run >> 7) & 0x7F;
}

class BlockBufferPool {
public:
    // The process's pool.
    static BlockBufferPool& Instance();

    BlockBufferPool();
    ~BlockBufferPool();
    BlockBufferPool(const BlockBufferPool&) = delete;
    BlockBufferPool& operator=(const BlockBufferPool&) = delete;

    // The free run that starts at the first free slot from startSlot and grows over free
    // slots up to wanted (at most 127); 0 when no slot from there is free. Takes nothing.
    BufferRun FindFreeRun(int32_t wanted, int32_t startSlot);
    // The first free run of exactly slotCount slots, taken (each slot's use count 1); 0 when
    // there is none.
    BufferRun AllocateRunExact(int32_t slotCount);
    // The longest free run of at most slotCount slots (the first such), taken; 0 when every
    // slot is in use.
    BufferRun AllocateRunUpTo(int32_t slotCount);
    // One more use on each of the slots that bytes fill from the run's first slot; the run of
    // those slots.
    BufferRun AddRunUse(int64_t bytes, BufferRun run);
    // One use less on each slot of the run; a slot at 0 is free again.
    void ReleaseRun(BufferRun run);

    // The first byte of the run's first slot; the slots of a run are contiguous.
    uint8_t* RunData(BufferRun run) const;
    int32_t SlotsInUse();
    int32_t UseCount(int32_t slot);
    // The pool's memory could not be had: every allocation gives 0.
    bool Empty() const { return memory_ == nullptr; }

private:
    BufferRun FindFreeRunLocked(int32_t wanted, int32_t startSlot) const;
    void Take(BufferRun run);

    uint8_t* memory_ = nullptr;
    uint8_t useCounts_[kPoolSlotCount] = {};
    int32_t slotsInUse_ = 0;
    Lock::CriticalSection lock_;
};

// The process pool's operations.
BufferRun FindFreeRun(int32_t wanted, int32_t startSlot);
BufferRun AllocateRunExact(int32_t slotCount);
BufferRun AllocateRunUpTo(int32_t slotCount);
BufferRun AddRunUse(int64_t bytes, BufferRun run);
void ReleaseRun(BufferRun run);

// Holds a run of a pool for its scope and releases it at the end, unless it was handed on.
class RunGuard {
public:
    explicit RunGuard(BufferRun run, BlockBufferPool& pool = BlockBufferPool::Instance())
        : run_(run), pool_(pool) {}
    ~RunGuard() {
        if (run_ != 0) pool_.ReleaseRun(run_);
    }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

    BufferRun Get() const { return run_; }
    explicit operator bool() const { return run_ != 0; }
    // The run goes on to a new owner; the guard then releases nothing.
    BufferRun HandOn() {
        const BufferRun run = run_;
        run_ = 0;
        return run;
    }

private:
    BufferRun run_;
    BlockBufferPool& pool_;
};

}  // namespace Quillmar::Storage
