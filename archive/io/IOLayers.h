#pragma once
#include <cstdint>

#include "archive/io/IOStack.h"

// The layers of this library and what they share. Internal to the I/O stack.
namespace System_Kelvat {

extern const LayerTables kDirectLayerTable;        // 0x1
extern const LayerTables kArchivedFileLayerTable;  // 0x2
extern const LayerTables kMemoryLayerTable;        // 0x4
extern const LayerTables kLockLayerTable;          // 0x10
extern const LayerTables kUnbufferedLayerTable;    // 0x40
extern const LayerTables kUnitCacheLayerTable;     // 0x80
extern const LayerTables kReadBackLayerTable;      // 0x100
extern const LayerTables kOffsetLayerTable;        // unless 0x8000

// A fresh operation on the same stack, for a layer that asks the layer below something of its
// own.
inline IOOperation SubOperation(const IOOperation& from, IOOpCode code) {
    IOOperation op;
    op.code = code;
    op.stack = from.stack;
    return op;
}

// Reads or writes exactly count bytes through the table; false on failure or a short transfer.
bool ReadBelow(const LayerTables* below, IOStack* stack, void* buffer, uint64_t offset,
               uint32_t* count);
bool WriteBelowExactly(const LayerTables* below, IOStack* stack, const void* buffer,
                       uint64_t offset, uint32_t count);
bool GetSizeBelow(const LayerTables* below, IOStack* stack, uint64_t* size);
bool CloseBelow(const LayerTables* below, IOStack* stack);

// The largest offset a stack operation may carry.
inline constexpr uint64_t kMaxStackOffset = static_cast<uint64_t>(INT64_MAX);

}  // namespace System_Kelvat
