// Read-back verification (0x100): every unit written is read back from the layer below and
// compared by adler32 before the write counts as done.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "archive/io/IOAlignUnit.h"
#include "archive/io/IOError.h"
#include "archive/io/IOLayers.h"

namespace System_Kelvat {
namespace {

using Quillmar::Kelvat::ZFILE_ERROR_FILE_INVALID;
using Quillmar::Kelvat::ZFILE_ERROR_INVALID_PARAMETER;

constexpr uint64_t kUnit = kAlignUnitSize;
// posix_memalign needs a power of two that is a multiple of the pointer size, which 4096 is.
constexpr size_t kReadBackAlignment = 4096;

// Seeded with 0 instead of zlib's usual 1, which makes no difference to a comparison because both
// sides start alike. The length must fit uInt; Write passes at most one unit.
uint32_t Adler(const uint8_t* data, uint64_t length) {
    return static_cast<uint32_t>(adler32(0, data, static_cast<uInt>(length)));
}

struct ReadBackState : LayerState {
    ~ReadBackState() override { std::free(buffer); }
    uint64_t logicalSize = 0;
    // One bit per unit, most significant bit first in each word: set while a unit's write has
    // not been confirmed by its read-back.
    std::vector<uint32_t> pending;
    uint8_t* buffer = nullptr;  // one unit, allocated on the first write

    void Resize(uint64_t size) {
        // Rounds up so that a short last piece has a bit of its own. With 70 units the vector
        // holds (70 + 31) / 32 = 3 words.
        const uint64_t units = (size + kUnit - 1) / kUnit;
        pending.resize((units + 31) / 32);
        // For 70 units, six fall in the last word: 0xFFFFFFFF >> 6 covers the 26 low bits and the
        // complement keeps the top six. Clearing the rest stops old marks from reappearing when
        // the file grows again. A multiple of 32 fills the word and needs no mask.
        if (units % 32 != 0 && !pending.empty()) {
            pending.back() &= ~(0xFFFFFFFFu >> (units % 32));  // bits past the end
        }
    }
    // Unit 33 is bit 0x40000000 of word 1. Resize must have covered the unit beforehand, since the
    // index is not checked.
    void Mark(uint64_t unit, bool set) {
        const uint32_t bit = 0x80000000u >> (unit % 32);
        if (set) {
            pending[unit / 32] |= bit;
        } else {
            pending[unit / 32] &= ~bit;
        }
    }
};

ReadBackState& StateOf(IOStack* stack) {
    return static_cast<ReadBackState&>(*stack->readBack);
}

bool Open(const LayerTables* below, IOOperation& op) {
    if (!CallLayer(below, op)) return false;
    auto state = std::make_unique<ReadBackState>();
    // The layers below are already open and this stack has no state yet, so a failure here has to
    // close them itself.
    if (!GetSizeBelow(below, op.stack, &state->logicalSize)) {
        CloseBelow(below, op.stack);
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - the size of '%s' is unknown",
                      "System_Kelvat::ReadBack::Open", op.stack->name.c_str());
    }
    state->Resize(state->logicalSize);
    op.stack->readBack = std::move(state);
    return true;
}

bool Write(const LayerTables* below, IOOperation& op) {
    ReadBackState& state = StateOf(op.stack);
    const char* who = "System_Kelvat::ReadBack::Write";
    const uint64_t offset = static_cast<uint64_t>(op.offset);
    const uint64_t end = offset + op.count;
    // Only whole units, or the piece that ends the file, can be compared unit by unit.
    if (op.offset < 0 || offset > kMaxStackOffset - op.count || offset % kUnit != 0 ||
        (op.count % kUnit != 0 && end < state.logicalSize)) {
        op.count = 0;
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - %u bytes at %lld are not whole units",
                      who, static_cast<int>(op.count), static_cast<long long>(op.offset));
    }
    if (state.buffer == nullptr) {
        void* memory = nullptr;
        if (posix_memalign(&memory, kReadBackAlignment, kUnit) != 0) {
            op.count = 0;
            return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - no memory", who);
        }
        state.buffer = static_cast<uint8_t*>(memory);
    }
    // The bitmap must grow before Mark indexes it, while logicalSize waits until the write below
    // has succeeded.
    state.Resize(std::max(state.logicalSize, end));
    // Marked ahead of the write, so a write that fails leaves its units pending.
    for (uint64_t unit = offset / kUnit; unit * kUnit < end; ++unit) state.Mark(unit, true);
    const uint8_t* data = static_cast<const uint8_t*>(op.buffer);
    if (!WriteBelowExactly(below, op.stack, data, offset, op.count)) {
        op.count = 0;
        return false;
    }
    state.logicalSize = std::max(state.logicalSize, end);
    // If the third unit reads back wrong, op.count becomes 2 * kUnit, the part confirmed so far.
    // The bad unit and those after it stay pending, although the layer below has accepted the
    // bytes.
    for (uint64_t at = offset; at < end; at += kUnit) {
        const uint32_t length = static_cast<uint32_t>(std::min(kUnit, end - at));
        // Goes in as the size wanted and comes back as the size read, so a short read fails before
        // the checksums are compared.
        uint32_t got = length;
        if (!ReadBelow(below, op.stack, state.buffer, at, &got) || got != length ||
            Adler(state.buffer, length) != Adler(data + (at - offset), length)) {
            op.count = static_cast<uint32_t>(at - offset);
            return FailIO(ZFILE_ERROR_FILE_INVALID, "%s - unit at %lld of '%s' reads back wrong",
                          who, static_cast<long long>(at), op.stack->name.c_str());
        }
        state.Mark(at / kUnit, false);
    }
    return true;
}

bool GetSize(const LayerTables*, IOOperation& op) {
    op.size = StateOf(op.stack).logicalSize;
    return true;
}

bool SetSize(const LayerTables* below, IOOperation& op) {
    ReadBackState& state = StateOf(op.stack);
    state.Resize(op.size);
    if (!CallLayer(below, op)) return false;
    // Changed only once the layer below has accepted the size, so GetSize does not report a
    // refused one.
    state.logicalSize = op.size;
    return true;
}

bool Close(const LayerTables* below, IOOperation& op) {
    const bool closed = CallLayer(below, op);
    // The state goes even when the close below fails, and the unit buffer is freed with it.
    op.stack->readBack.reset();
    return closed;
}

}  // namespace

// Slots are filled by position, so their order has to follow the declaration of LayerTables.
const LayerTables kReadBackLayerTable = {
    kLayerReadBack,
    nullptr,
    {{&Open}, {&Close}, {}, {&Write}, {}, {&GetSize}, {&SetSize}, {}, {}, {}, {}},
};

}  // namespace System_Kelvat
