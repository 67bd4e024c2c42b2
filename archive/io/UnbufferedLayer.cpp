// The unbuffered aligned layer (0x40): disk files opened for write-through without the page
// cache, where every transfer must be aligned. Unaligned ones go through a bounce buffer; the
// file may grow past its logical size by the padding, and is cut back to it at close.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "archive/io/IOError.h"
#include "archive/io/IOLayers.h"
#include "base/file/FileStackPosix.h"

namespace System_Kelvat {
namespace {

namespace File = Quillmar::File;
using Quillmar::Kelvat::ZFILE_ERROR_INVALID_PARAMETER;

// Upper bound for one bounced piece, unless the file's alignment is larger still: Open then
// allocates exactly one alignment unit. Either way the size is a power of two and a multiple of
// the alignment.
constexpr uint32_t kBounceSize = 0x100000;
constexpr uint64_t kFallbackMask = 0xFFFF;

// Per-file state. The mask is a power of two minus one, which Down and Up depend on, and
// physicalSize is at least logicalSize. The bounce memory comes from posix_memalign, hence
// std::free and not delete.
struct UnbufferedState : LayerState {
    ~UnbufferedState() override { std::free(bounce); }
    uint64_t mask = kFallbackMask;  // alignment - 1
    uint8_t* bounce = nullptr;
    uint32_t bounceSize = kBounceSize;
    uint64_t logicalSize = 0;
    uint64_t physicalSize = 0;  // what the layer below has, padding included

    uint64_t Alignment() const { return mask + 1; }
    uint64_t Down(uint64_t value) const { return value & ~mask; }
    uint64_t Up(uint64_t value) const { return (value + mask) & ~mask; }
    // A low bit set in the address, the offset or the count survives the OR, so one test covers
    // all three. With mask 0xFFF, offset 0x2000 and count 0x200 the result is false because of the
    // count alone.
    bool Aligned(const void* buffer, uint64_t offset, uint64_t count) const {
        return ((reinterpret_cast<uintptr_t>(buffer) | offset | count) & mask) == 0;
    }
};

UnbufferedState& StateOf(IOStack* stack) {
    return static_cast<UnbufferedState&>(*stack->unbuffered);
}

// Only a power of two can become a mask: 4096 gives 0xFFF, while 0 or 3000 falls back to 64 KiB
// alignment.
uint64_t MaskFor(uint32_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) return kFallbackMask;
    return alignment - 1;
}

bool Open(const LayerTables* below, IOOperation& op) {
    // The layer below must be open first, since its size is queried further down. From here on a
    // failure has to close it again.
    if (!CallLayer(below, op)) return false;
    IOStack* stack = op.stack;
    auto state = std::make_unique<UnbufferedState>();
    state->mask = MaskFor(File::GetDirectIoAlignment(stack->name.c_str()));
    const uint64_t alignment = state->Alignment();
    if (alignment > kBounceSize) state->bounceSize = static_cast<uint32_t>(alignment);
    void* bounce = nullptr;
    // posix_memalign takes only powers of two that are multiples of the pointer size, so a smaller
    // alignment is raised to that.
    const size_t memoryAlignment = alignment < sizeof(void*) ? sizeof(void*) : alignment;
    if (posix_memalign(&bounce, memoryAlignment, state->bounceSize) != 0 ||
        !GetSizeBelow(below, stack, &state->logicalSize)) {
        std::free(bounce);
        CloseBelow(below, stack);
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - cannot set up '%s'",
                      "System_Kelvat::Unbuffered::Open", stack->name.c_str());
    }
    // The state takes ownership only now. Until this point its bounce is null, so the failure path
    // above can free the local pointer without the destructor freeing it again.
    state->bounce = static_cast<uint8_t*>(bounce);
    state->physicalSize = state->logicalSize;
    stack->unbuffered = std::move(state);
    return true;
}

// Reads [offset, offset + length) of the layer below into the bounce buffer at the same
// position relative to base, zero-filling what the file does not have. length is aligned.
bool FillBounce(const LayerTables* below, IOStack* stack, UnbufferedState& state,
                uint64_t base, uint64_t offset, uint32_t length) {
    // The bounce buffer mirrors the file from base onwards: with base 8192, the block at 12288
    // lands at bounce + 4096.
    uint8_t* at = state.bounce + (offset - base);
    uint32_t got = 0;
    // A block starting at or past the physical end is not requested from below at all; got stays 0
    // and the whole block becomes zeros.
    if (offset < state.physicalSize) {
        got = length;
        if (!ReadBelow(below, stack, at, offset, &got)) return false;
    }
    if (got < length) std::memset(at + got, 0, length - got);
    return true;
}

// An aligned request goes straight down; anything else is read in whole blocks into the bounce
// buffer and the wanted part copied out. op.count ends as the number of bytes delivered, also on
// failure.
bool Read(const LayerTables* below, IOOperation& op) {
    UnbufferedState& state = StateOf(op.stack);
    const char* who = "System_Kelvat::Unbuffered::Read";
    // An offset equal to the logical size is accepted and reads zero bytes; only offsets beyond it
    // are errors.
    if (op.offset < 0 || static_cast<uint64_t>(op.offset) > state.logicalSize) {
        op.count = 0;
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - offset:%lld out of range (0, %llu)", who,
                      static_cast<long long>(op.offset),
                      static_cast<unsigned long long>(state.logicalSize));
    }
    const uint64_t offset = static_cast<uint64_t>(op.offset);
    // The padding past the logical end is not the file's.
    const uint64_t left = state.logicalSize - offset;
    // With a logical size of 5000, a read of 4096 bytes at 4096 shrinks to 904. That makes an
    // aligned request unaligned, so the test below must use the trimmed count.
    const uint32_t wanted = left < op.count ? static_cast<uint32_t>(left) : op.count;
    if (state.Aligned(op.buffer, offset, wanted)) {
        op.count = wanted;
        return CallLayer(below, op);
    }
    uint8_t* out = static_cast<uint8_t*>(op.buffer);
    uint32_t done = 0;
    while (done < wanted) {
        const uint64_t position = offset + done;
        const uint64_t start = state.Down(position);
        const uint32_t skip = static_cast<uint32_t>(position - start);
        // With 4 KiB blocks, 100 bytes at 5000 give start 4096, skip 904, piece 100 and one
        // 4096-byte read. Taking skip off the buffer size keeps the rounded-up length within the
        // buffer. A piece that fills the buffer ends on a block boundary, so later rounds have
        // skip 0.
        const uint32_t piece = std::min(wanted - done, state.bounceSize - skip);
        uint32_t got = static_cast<uint32_t>(state.Up(skip + uint64_t{piece}));
        if (!ReadBelow(below, op.stack, state.bounce, start, &got)) {
            op.count = done;
            return false;
        }
        // A short read may end before the wanted bytes even begin; the comparison keeps got - skip
        // from wrapping.
        const uint32_t useful = got > skip ? std::min(got - skip, piece) : 0;
        std::memcpy(out + done, state.bounce + skip, useful);
        done += useful;
        // A short piece ends the read successfully with a smaller count. Without the break, a read
        // that yields nothing would repeat forever.
        if (useful < piece) break;
    }
    op.count = done;
    return true;
}

bool Write(const LayerTables* below, IOOperation& op) {
    UnbufferedState& state = StateOf(op.stack);
    // The mask is subtracted as well as the count, so that the end still fits below the limit
    // after rounding up to a whole block.
    if (op.offset < 0 || static_cast<uint64_t>(op.offset) > kMaxStackOffset - op.count - state.mask) {
        op.count = 0;
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - offset:%lld", "System_Kelvat::Unbuffered::Write",
                      static_cast<long long>(op.offset));
    }
    const uint64_t offset = static_cast<uint64_t>(op.offset);
    const uint64_t end = offset + op.count;
    if (state.Aligned(op.buffer, offset, op.count)) {
        if (!CallLayer(below, op)) return false;
        // op.count is read again after the call, so both sizes follow the value it holds then.
        state.physicalSize = std::max(state.physicalSize, offset + op.count);
        state.logicalSize = std::max(state.logicalSize, offset + op.count);
        return true;
    }
    const uint8_t* in = static_cast<const uint8_t*>(op.buffer);
    const uint32_t wanted = op.count;
    uint32_t done = 0;
    while (done < wanted) {
        const uint64_t position = offset + done;
        const uint64_t start = state.Down(position);
        const uint32_t skip = static_cast<uint32_t>(position - start);
        const uint32_t piece = std::min(wanted - done, state.bounceSize - skip);
        const uint32_t span = static_cast<uint32_t>(state.Up(skip + uint64_t{piece}));
        const uint32_t alignment = static_cast<uint32_t>(state.Alignment());
        // The aligned blocks at either end keep the bytes the write does not cover.
        bool filled = true;
        // A piece starting inside a block needs that block's old leading bytes, so the first block
        // is loaded before the new data goes in.
        if (skip != 0) filled = FillBounce(below, op.stack, state, start, start, alignment);
        const uint64_t lastBlock = start + span - alignment;
        // The last block is loaded only if the piece ends inside it and it is not the first block
        // just loaded. With 4 KiB blocks, 8000 bytes at 100 load blocks 0 and 4096; 50 bytes at
        // 100 load block 0 once; 50 bytes at 4096 load only that block, through this branch.
        if (filled && (skip + piece) % alignment != 0 && (skip == 0 || lastBlock != start)) {
            filled = FillBounce(below, op.stack, state, start, lastBlock, alignment);
        }
        // This has to follow both fills, which would otherwise overwrite the new bytes with the
        // old ones.
        std::memcpy(state.bounce + skip, in + done, piece);
        if (!filled || !WriteBelowExactly(below, op.stack, state.bounce, start, span)) {
            op.count = done;
            return false;
        }
        // Updated after each piece, so that FillBounce knows what later pieces can read back and
        // Close knows how far the padding reaches.
        state.physicalSize = std::max(state.physicalSize, start + span);
        done += piece;
    }
    state.logicalSize = std::max(state.logicalSize, end);
    return true;
}

// Answered from the state without asking below, where the size would include the padding.
bool GetSize(const LayerTables*, IOOperation& op) {
    op.size = StateOf(op.stack).logicalSize;
    return true;
}

bool SetSize(const LayerTables* below, IOOperation& op) {
    UnbufferedState& state = StateOf(op.stack);
    const uint64_t size = op.size;
    if (size > kMaxStackOffset - state.mask) return false;
    // The layer below gets the rounded size and op.size is then put back, so the caller sees its
    // own value. A size of 5000 with 4 KiB blocks makes the file 8192 bytes long, with a logical
    // size of 5000.
    op.size = state.Up(size);
    const bool ok = CallLayer(below, op);
    op.size = size;
    if (!ok) return false;
    state.logicalSize = size;
    state.physicalSize = state.Up(size);
    return true;
}

// The padding goes: the file is opened once more, for writing, and cut to its logical size.
bool Close(const LayerTables* below, IOOperation& op) {
    IOStack* stack = op.stack;
    const UnbufferedState& state = StateOf(stack);
    // Copied out because the reset below destroys the state that the reference points to.
    const uint64_t logical = state.logicalSize;
    const bool cut = state.physicalSize > logical;
    bool closed = CallLayer(below, op);
    stack->unbuffered.reset();
    if (!cut) return closed;
    // The cut goes through the file stack directly, after this file's layers have closed, so the
    // size needs no alignment here.
    File::FileOperation open;
    open.opcode = File::kOpOpen;
    open.path = stack->name.c_str();
    open.openFlags = File::kOpenWrite | File::kOpenShareRead | File::kOpenShareWrite |
                     File::kOpenExisting;
    const File::FileStack& files = stack->fileStack;
    if (!File::DispatchFileOperation(files, open) || open.record == nullptr) return false;
    File::FileOperation size;
    size.opcode = File::kOpSetSize;
    size.record = open.record;
    size.offset = static_cast<int64_t>(logical);
    // The call stands before the && so that it runs even when the earlier close failed; the
    // failure is still carried into the result. The final close below is ordered the same way, so
    // the record is closed even if the cut fails.
    closed = File::DispatchFileOperation(files, size) && closed;
    File::FileOperation close;
    close.opcode = File::kOpClose;
    close.record = open.record;
    return File::DispatchFileOperation(files, close) && closed;
}

}  // namespace

// The handlers are matched to operations by position, so an entry must keep its place among the
// empty ones.
const LayerTables kUnbufferedLayerTable = {
    kLayerUnbuffered,
    nullptr,
    {{&Open}, {&Close}, {&Read}, {&Write}, {}, {&GetSize}, {&SetSize}, {}, {}, {}, {}},
};

}  // namespace System_Kelvat
