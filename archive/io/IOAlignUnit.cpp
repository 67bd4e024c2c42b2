/*
 * Keeps a small write-back cache of aligned units between callers and the layer below, so partial
 * reads and writes of a unit are served from memory while runs of whole units bypass the cache.
 * Open attaches the per-stack state that the later operations rely on, and Close writes dirty
 * units down before destroying it. Two sizes are tracked: the size callers see, and how far the
 * layer below has been filled, with the difference reading as zeros. Dirty units reach the layer
 * below on eviction, flush, cache release or close, or when a direct read covers them.
 */
#include "archive/io/IOAlignUnit.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "archive/io/IOError.h"
#include "archive/io/IOLayers.h"
#include "base/file/FileError.h"

namespace System_Kelvat {
namespace {

using Quillmar::Kelvat::ZFILE_ERROR_INVALID_PARAMETER;

// Must be a power of two, because Read and Write round positions down with a mask.
constexpr uint64_t kUnit = kAlignUnitSize;
// All ones is not a multiple of the unit size, so no real unit offset can equal it.
constexpr uint64_t kEmpty = ~uint64_t{0};
constexpr size_t kBlockAlignment = 0x10000;

struct Entry {
    uint64_t offset = kEmpty;
    bool dirty = false;
    uint8_t* data = nullptr;
};

struct UnitCacheState : LayerState {
    ~UnitCacheState() override { std::free(block); }
    Entry entries[kAlignUnitEntries];
    int32_t order[kAlignUnitEntries] = {0, 1, 2, 3};  // most recently used first
    uint8_t* block = nullptr;  // the four units' data, allocated on first use
    // The size callers see; it runs ahead of belowSize while an extending write is still only in a
    // dirty unit.
    uint64_t logicalSize = 0;
    uint64_t belowSize = 0;  // what the layer below holds

    bool EnsureBuffers() {
        if (block != nullptr) return true;
        void* memory = nullptr;
        if (posix_memalign(&memory, kBlockAlignment, kUnit * kAlignUnitEntries) != 0) return false;
        block = static_cast<uint8_t*>(memory);
        for (int32_t i = 0; i < kAlignUnitEntries; ++i) entries[i].data = block + i * kUnit;
        return true;
    }
    void Free() {
        std::free(block);
        block = nullptr;
        for (Entry& entry : entries) entry = Entry{};
    }
    // Moves index to the front and shifts those before it back by one: with {0, 1, 2, 3}, Touch(2)
    // gives {2, 0, 1, 3}. The index must be present, which holds because the order stays a
    // permutation.
    void Touch(int32_t index) {
        int32_t* at = std::find(order, order + kAlignUnitEntries, index);
        std::rotate(order, at, at + 1);
    }
    int32_t Find(uint64_t unit) const {
        for (int32_t i = 0; i < kAlignUnitEntries; ++i) {
            if (entries[i].offset == unit) return i;
        }
        return -1;
    }
};

UnitCacheState& StateOf(IOStack* stack) {
    return static_cast<UnitCacheState&>(*stack->unitCache);
}

// Reads [offset, offset + count) from below; what lies past the end below reads as zeros.
bool ReadOrZero(const LayerTables* below, IOStack* stack, const UnitCacheState& state,
                uint8_t* buffer, uint64_t offset, uint32_t count) {
    uint32_t got = 0;
    if (offset < state.belowSize) {
        // With belowSize 1000, offset 900 and count 300, 100 bytes are requested from below and
        // the other 200 are zeroed.
        got = static_cast<uint32_t>(std::min<uint64_t>(count, state.belowSize - offset));
        if (!ReadBelow(below, stack, buffer, offset, &got)) return false;
    }
    if (got < count) std::memset(buffer + got, 0, count - got);
    return true;
}

// The unit's bytes up to the logical end go below.
bool WriteBack(const LayerTables* below, IOStack* stack, UnitCacheState& state, Entry& entry) {
    if (!entry.dirty) return true;
    // A unit starting at or past the logical end has nothing to store and is just marked clean.
    if (entry.offset < state.logicalSize) {
        const uint32_t length =
            static_cast<uint32_t>(std::min<uint64_t>(kUnit, state.logicalSize - entry.offset));
        if (!WriteBelowExactly(below, stack, entry.data, entry.offset, length)) return false;
        state.belowSize = std::max(state.belowSize, entry.offset + length);
    }
    // Cleared only after the write succeeded, so a failed unit stays dirty and can be tried again.
    entry.dirty = false;
    return true;
}

bool WriteBackAll(const LayerTables* below, IOStack* stack, UnitCacheState& state) {
    bool ok = true;
    // WriteBack stands left of && so that one failure doesn't keep the remaining units from being
    // written.
    for (Entry& entry : state.entries) ok = WriteBack(below, stack, state, entry) && ok;
    return ok;
}

// The cached unit, loaded into the least recently used entry when absent; null on failure.
Entry* Load(const LayerTables* below, IOStack* stack, UnitCacheState& state, uint64_t unit) {
    int32_t index = state.Find(unit);
    if (index < 0) {
        if (!state.EnsureBuffers()) {
            FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - no memory", "IOAlignUnit::Load");
            return nullptr;
        }
        index = state.order[kAlignUnitEntries - 1];
        Entry& entry = state.entries[index];
        // On failure the old unit stays cached with its unsaved changes.
        if (!WriteBack(below, stack, state, entry)) return nullptr;
        // The read overwrites the buffer, so the entry is emptied first; otherwise a failed read
        // would leave damaged bytes under the old offset.
        entry.offset = kEmpty;
        if (!ReadOrZero(below, stack, state, entry.data, unit, kUnit)) return nullptr;
        entry.offset = unit;
    }
    state.Touch(index);
    return &state.entries[index];
}

bool Open(const LayerTables* below, IOOperation& op) {
    // The lower layer opens first because its size seeds both counters; if the size can't be
    // obtained, that open is undone.
    if (!CallLayer(below, op)) return false;
    auto state = std::make_unique<UnitCacheState>();
    if (!GetSizeBelow(below, op.stack, &state->logicalSize)) {
        CloseBelow(below, op.stack);
        return false;
    }
    state->belowSize = state->logicalSize;
    op.stack->unitCache = std::move(state);
    return true;
}

bool Read(const LayerTables* below, IOOperation& op) {
    UnitCacheState& state = StateOf(op.stack);
    // An offset equal to the size passes and yields a successful read of zero bytes. Rejecting
    // larger ones keeps the subtraction below from wrapping.
    if (op.offset < 0 || static_cast<uint64_t>(op.offset) > state.logicalSize) {
        op.count = 0;
        Quillmar::File::SetFileError(Quillmar::File::kErrorRange, 0);
        return FailIOWithSource(Quillmar::File::kSourceFile, Quillmar::File::kErrorRange,
                                "IOAlignUnit::Read - Range Error");
    }
    const uint64_t offset = static_cast<uint64_t>(op.offset);
    const uint64_t end = offset + std::min<uint64_t>(op.count, state.logicalSize - offset);
    uint8_t* out = static_cast<uint8_t*>(op.buffer);
    uint64_t position = offset;
    while (position < end) {
        const uint64_t unit = position & ~(kUnit - 1);
        const uint64_t inside = position - unit;
        uint8_t* to = out + (position - offset);
        if (inside == 0 && end - position >= kUnit) {
            // Rounds the remainder down to whole units: from 2 units to 5 units plus 10 bytes, the
            // run ends at 5 units and the last 10 bytes go through the cache.
            const uint64_t runEnd = position + (end - position) / kUnit * kUnit;
            // The run is read from below, so newer cached bytes in its range must get there first.
            // Empty entries fail the upper bound test.
            for (Entry& entry : state.entries) {
                if (entry.offset >= position && entry.offset < runEnd &&
                    !WriteBack(below, op.stack, state, entry)) {
                    op.count = static_cast<uint32_t>(position - offset);
                    return false;
                }
            }
            if (!ReadOrZero(below, op.stack, state, to, position,
                            static_cast<uint32_t>(runEnd - position))) {
                op.count = static_cast<uint32_t>(position - offset);
                return false;
            }
            position = runEnd;
            continue;
        }
        const uint64_t piece = std::min(end - position, kUnit - inside);
        const Entry* entry = Load(below, op.stack, state, unit);
        if (entry == nullptr) {
            op.count = static_cast<uint32_t>(position - offset);
            return false;
        }
        std::memcpy(to, entry->data + inside, piece);
        position += piece;
    }
    op.count = static_cast<uint32_t>(end - offset);
    return true;
}

bool Write(const LayerTables* below, IOOperation& op) {
    UnitCacheState& state = StateOf(op.stack);
    // Subtracting the count from the limit avoids overflow in offset + count. Unlike Read,
    // starting past the current end is allowed.
    if (op.offset < 0 || static_cast<uint64_t>(op.offset) > kMaxStackOffset - op.count) {
        op.count = 0;
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - offset:%lld", "IOAlignUnit::Write",
                      static_cast<long long>(op.offset));
    }
    const uint64_t offset = static_cast<uint64_t>(op.offset);
    const uint64_t end = offset + op.count;
    const uint8_t* in = static_cast<const uint8_t*>(op.buffer);
    uint64_t position = offset;
    while (position < end) {
        const uint64_t unit = position & ~(kUnit - 1);
        const uint64_t inside = position - unit;
        const uint8_t* from = in + (position - offset);
        if (inside == 0 && end - position >= kUnit) {
            const uint64_t runEnd = position + (end - position) / kUnit * kUnit;
            for (Entry& entry : state.entries) {
                // These units are replaced whole, so their cached copies are dropped unsaved; a
                // later write-back would put old bytes over the new ones.
                if (entry.offset >= position && entry.offset < runEnd) {
                    entry.offset = kEmpty;
                    entry.dirty = false;
                }
            }
            if (!WriteBelowExactly(below, op.stack, from, position,
                                   static_cast<uint32_t>(runEnd - position))) {
                op.count = static_cast<uint32_t>(position - offset);
                return false;
            }
            state.belowSize = std::max(state.belowSize, runEnd);
            state.logicalSize = std::max(state.logicalSize, runEnd);
            position = runEnd;
            continue;
        }
        const uint64_t piece = std::min(end - position, kUnit - inside);
        // Loading first preserves the unit's bytes around the piece being changed.
        Entry* entry = Load(below, op.stack, state, unit);
        if (entry == nullptr) {
            op.count = static_cast<uint32_t>(position - offset);
            return false;
        }
        std::memcpy(entry->data + inside, from, piece);
        entry->dirty = true;
        position += piece;
        // Grows with each piece, since WriteBack stores nothing past the logical end.
        state.logicalSize = std::max(state.logicalSize, position);
    }
    return true;
}

// Dirty units must go down before the lower layers flush, or they would miss that flush.
bool Flush(const LayerTables* below, IOOperation& op) {
    if (!WriteBackAll(below, op.stack, StateOf(op.stack))) return false;
    return CallLayer(below, op);
}

bool GetSize(const LayerTables*, IOOperation& op) {
    // Answered here because the layer below may not yet hold the latest extension.
    op.size = StateOf(op.stack).logicalSize;
    return true;
}

bool SetSize(const LayerTables* below, IOOperation& op) {
    UnitCacheState& state = StateOf(op.stack);
    for (Entry& entry : state.entries) {
        if (entry.offset == kEmpty) continue;
        if (entry.offset >= op.size) {
            // Changes beyond the new end are discarded, but the data pointer is kept because it is
            // the entry's fixed slice of the shared block.
            entry = Entry{kEmpty, false, entry.data};
        } else if (op.size - entry.offset < kUnit) {
            // For a cut 100 bytes into the unit, keep is 100 and the rest is zeroed, so growing
            // again doesn't expose old bytes. The dirty flag stays, as the kept bytes may still be
            // unsaved.
            const uint64_t keep = op.size - entry.offset;
            std::memset(entry.data + keep, 0, kUnit - keep);
        }
    }
    if (!CallLayer(below, op)) return false;
    state.logicalSize = op.size;
    state.belowSize = op.size;
    return true;
}

bool ReleaseCaches(const LayerTables* below, IOOperation& op) {
    UnitCacheState& state = StateOf(op.stack);
    if (!WriteBackAll(below, op.stack, state)) return false;
    // Reached only once every unit is written. The sizes and order survive, and the next Load
    // allocates the block again.
    state.Free();
    return true;
}

bool Close(const LayerTables* below, IOOperation& op) {
    // Written while the state exists and the lower layer is open; the result is held so that a
    // failure still lets both be torn down.
    const bool written = WriteBackAll(below, op.stack, StateOf(op.stack));
    op.stack->unitCache.reset();
    const bool closed = CallLayer(below, op);
    return written && closed;
}

}  // namespace

// Lists units most recently used first, and returns an empty list for a null stack or one without
// cache state.
std::vector<CachedUnit> CachedUnits(const IOStack* stack) {
    std::vector<CachedUnit> units;
    if (stack == nullptr || !stack->unitCache) return units;
    const auto& state = static_cast<const UnitCacheState&>(*stack->unitCache);
    for (int32_t index : state.order) {
        const Entry& entry = state.entries[index];
        if (entry.offset != kEmpty) units.push_back({entry.offset, entry.dirty});
    }
    return units;
}

// Handlers are matched by position, so their order must follow the table's operation slots.
const LayerTables kUnitCacheLayerTable = {
    kLayerUnitCache,
    nullptr,
    {{&Open}, {&Close}, {&Read}, {&Write}, {&Flush}, {&GetSize}, {&SetSize}, {}, {},
     {&ReleaseCaches}, {}},
};

}  // namespace System_Kelvat
