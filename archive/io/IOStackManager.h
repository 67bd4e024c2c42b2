#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "archive/io/IOStack.h"

namespace System_Kelvat {

// Which table serves each mask bit when a mask is composed. The offset layer, present unless
// the mask has kLayerNoOffset, is looked up under that bit. A bit without a table cannot be
// composed.
struct LayerSet {
    const LayerTables* direct = nullptr;
    const LayerTables* archived = nullptr;
    const LayerTables* memory = nullptr;
    const LayerTables* attributes = nullptr;
    const LayerTables* lock = nullptr;
    const LayerTables* unbuffered = nullptr;
    const LayerTables* unitCache = nullptr;
    const LayerTables* readBack = nullptr;
    const LayerTables* metadata = nullptr;
    const LayerTables* patchChain = nullptr;
    const LayerTables* md5Verify = nullptr;
    const LayerTables* offset = nullptr;

    // The table for one mask bit, or null.
    const LayerTables* For(uint32_t bit) const;
};

// The layers of this library. The attribute, metadata, patch-chain and MD5-piece layers join
// through RegisterLayer before the first stack that needs them is composed.
const LayerSet& DefaultLayerSet();
// Sets the table of one bit in the default set. False for a bit the set does not know.
bool RegisterLayer(uint32_t bit, const LayerTables* table);

// The bottom of every composed table: everything fails, except the span query, which succeeds
// leaving the range as it is.
extern const LayerTables kDefaultLayerTable;

// A composed table: its levels from the bottom up, each level owning its copy.
struct ComposedTable {
    uint32_t mask = 0;
    std::vector<std::unique_ptr<LayerTables>> levels;
    const LayerTables* Top() const { return levels.empty() ? nullptr : levels.back().get(); }
};

// Composes the layers of a mask onto an empty table, bottom to top: one bottom file layer
// (0x2, else 0x4, else 0x1), the offset layer unless 0x8000, then 0x400, 0x8, 0x40, 0x100 followed
// by 0x80 (the unit cache comes only together with read-back), 0x200, 0x4000, 0x10. Without a
// bottom layer the default table's failing open stays at the bottom. False, with a message, when
// a bit of the mask has no table in the set.
bool BuildLayerSet(ComposedTable* table, uint32_t mask, const LayerSet& layers = DefaultLayerSet());

// Builds each mask's table once and keeps it until the module shuts down.
class IOStackManager {
public:
    // The composed table for the mask (the top level), or null when it cannot be composed.
    static const LayerTables* TableFor(uint32_t mask);
    // How many tables have been composed so far (diagnostics and tests).
    static int32_t ComposedCount();
    // For tests that swap a layer with RegisterLayer: forgets every composed table. No stack
    // may be open.
    static void ForgetTablesForTesting();
};

}  // namespace System_Kelvat
