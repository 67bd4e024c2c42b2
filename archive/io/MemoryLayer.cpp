// The memory buffer layer (0x4): a stack over bytes in memory, the caller's or its own.
#include <cstring>
#include <new>
#include <vector>

#include "archive/io/IOError.h"
#include "archive/io/IOLayers.h"

namespace System_Kelvat {
namespace {

using Quillmar::Kelvat::ZFILE_ERROR_INVALID_PARAMETER;

// Serves an archive stack's reads, writes and size calls from one block of bytes, either a buffer
// the caller lends through the open operation or a vector the layer owns. Open hangs a MemoryState
// on the stack and the later handlers find it again through StateOf, so they have to run between
// Open and Close. Write and SetSize share Resize, which is where the size changes after the open.
// No handler calls the layer below, so the bytes end here.
constexpr size_t kInitialCapacity = 0x8000;
// Sizes are kept below 4 GiB.
constexpr uint64_t kSizeLimit = uint64_t{1} << 32;

// A non-null given decides that the caller's buffer is in use; it is not freed here and has to
// outlive the stack, while owned stays empty.
struct MemoryState : LayerState {
    std::vector<uint8_t> owned;
    uint8_t* given = nullptr;  // the caller's buffer, when one was given
    uint64_t givenCapacity = 0;
    uint64_t length = 0;

    uint8_t* Data() { return given ? given : owned.data(); }

    // Makes the buffer size bytes long; new bytes are zeros. False, changing nothing, when the
    // size is 4 GiB or more, beyond a given buffer, or cannot be allocated.
    bool Resize(uint64_t size, const char* who) {
        if (size >= kSizeLimit) {
            return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - size %llu is 4 GiB or more", who,
                          static_cast<unsigned long long>(size));
        }
        if (given != nullptr) {
            if (size > givenCapacity) {
                return FailIO(ZFILE_ERROR_INVALID_PARAMETER,
                              "%s - size %llu beyond the buffer's %llu bytes", who,
                              static_cast<unsigned long long>(size),
                              static_cast<unsigned long long>(givenCapacity));
            }
            // A lent buffer may hold old bytes past length, so growing from 10 to 16 clears bytes
            // 10 to 15. owned.resize zeroes new bytes by itself.
            if (size > length) std::memset(given + length, 0, size - length);
        } else {
            try {
                owned.resize(size);
            } catch (const std::bad_alloc&) {
                return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - no memory for %llu bytes", who,
                              static_cast<unsigned long long>(size));
            }
        }
        length = size;
        return true;
    }
};

// The cast is unchecked and memory is dereferenced, so a stack that Open has not prepared must not
// come here.
MemoryState& StateOf(IOStack* stack) {
    return static_cast<MemoryState&>(*stack->memory);
}

bool Open(const LayerTables*, IOOperation& op) {
    auto state = std::make_unique<MemoryState>();
    if (op.memory != nullptr) {
        if (op.memoryLength > op.memoryCapacity || op.memoryCapacity >= kSizeLimit) {
            return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - bad buffer %llu of %llu",
                          "System_Kelvat::MemoryBuffer::Open",
                          static_cast<unsigned long long>(op.memoryLength),
                          static_cast<unsigned long long>(op.memoryCapacity));
        }
        state->given = op.memory;
        state->givenCapacity = op.memoryCapacity;
        state->length = op.memoryLength;
    } else {
        // This only sets room aside: length stays 0, so a read of a fresh buffer gives 0 bytes.
        state->owned.reserve(kInitialCapacity);
    }
    op.stack->memory = std::move(state);
    op.stack->position = 0;
    return true;
}

bool Close(const LayerTables*, IOOperation& op) {
    op.stack->memory.reset();
    return true;
}

bool Read(const LayerTables*, IOOperation& op) {
    MemoryState& state = StateOf(op.stack);
    if (op.offset < 0) {
        op.count = 0;
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - offset:%lld", "System_Kelvat::MemoryBuffer::Read",
                      static_cast<long long>(op.offset));
    }
    const uint64_t offset = static_cast<uint64_t>(op.offset);
    // Reading at or past the end succeeds with a count of 0. With a length of 100, a read of 50
    // bytes at 80 copies 20.
    const uint64_t left = offset < state.length ? state.length - offset : 0;
    const uint32_t count = left < op.count ? static_cast<uint32_t>(left) : op.count;
    if (count > 0) std::memcpy(op.buffer, state.Data() + offset, count);
    op.count = count;
    return true;
}

bool Write(const LayerTables*, IOOperation& op) {
    MemoryState& state = StateOf(op.stack);
    const char* who = "System_Kelvat::MemoryBuffer::Write";
    if (op.offset < 0) {
        op.count = 0;
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - offset:%lld", who,
                      static_cast<long long>(op.offset));
    }
    // Checked before anything is allocated: the end must stay below 4 GiB.
    const uint64_t offset = static_cast<uint64_t>(op.offset);
    const uint64_t end = offset + op.count;  // no wrap: offset < 2^63, count < 2^32
    // A write past the end grows the buffer first and leaves zeros in the gap: with a length of
    // 10, 4 bytes at 20 make it 24 long, with zeros in 10 to 19. A refused growth copies nothing.
    if (end > state.length && !state.Resize(end, who)) {
        op.count = 0;
        return false;
    }
    if (op.count > 0) std::memcpy(state.Data() + offset, op.buffer, op.count);
    return true;
}

bool Flush(const LayerTables*, IOOperation&) {
    return true;
}

bool GetSize(const LayerTables*, IOOperation& op) {
    op.size = StateOf(op.stack).length;
    return true;
}

bool SetSize(const LayerTables*, IOOperation& op) {
    return StateOf(op.stack).Resize(op.size, "System_Kelvat::MemoryBuffer::SetSize");
}

}  // namespace

const LayerTables kMemoryLayerTable = {
    kLayerMemory,
    nullptr,
    {{&Open}, {&Close}, {&Read}, {&Write}, {&Flush}, {&GetSize}, {&SetSize}, {}, {}, {}, {}},
};

}  // namespace System_Kelvat
