/*
 * Composes one table of operation slots for each layer mask, so that an operation goes straight to
 * the nearest layer that implements it. BuildLayerSet chooses the layers in a fixed order, and
 * Push adds each as a level that inherits the slots it leaves empty. CallLayer then runs a slot
 * with the level beneath the slot's owner, which is how a layer passes an operation on. TableFor
 * caches the results under g_managerLock, the lock that also guards RegisterLayer. Stacks point
 * into the cached tables, so none may be in use when Shutdown frees them.
 */
#include "archive/io/IOStackManager.h"

#include <mutex>

#include "archive/io/IOError.h"
#include "archive/io/IOLayers.h"
#include "base/using/Using.h"

namespace System_Kelvat {
namespace {

bool DefaultFail(const LayerTables*, IOOperation&) {
    return false;
}
bool DefaultSpan(const LayerTables*, IOOperation&) {
    return true;
}

// Constant-initialised, so that stacks opened from static initialisers find their layers.
LayerSet g_defaultSet{&kDirectLayerTable,   &kArchivedFileLayerTable, &kMemoryLayerTable,
                      nullptr,              &kLockLayerTable,         &kUnbufferedLayerTable,
                      &kUnitCacheLayerTable, &kReadBackLayerTable,    nullptr,
                      nullptr,              nullptr,                  &kOffsetLayerTable};

// Returns the address of the field, so that lookup and registration share one mapping. It takes
// exactly one bit: a combination such as 0x3 matches no case and gives null.
const LayerTables** SlotOf(LayerSet& set, uint32_t bit) {
    switch (bit) {
        case kLayerDirect: return &set.direct;
        case kLayerArchived: return &set.archived;
        case kLayerMemory: return &set.memory;
        case kLayerAttributes: return &set.attributes;
        case kLayerLock: return &set.lock;
        case kLayerUnbuffered: return &set.unbuffered;
        case kLayerUnitCache: return &set.unitCache;
        case kLayerReadBack: return &set.readBack;
        case kLayerMetadata: return &set.metadata;
        case kLayerPatchChain: return &set.patchChain;
        case kLayerMd5Verify: return &set.md5Verify;
        case kLayerNoOffset: return &set.offset;
        default: return nullptr;
    }
}

// The composed tables, each kept until shutdown: stacks point into them.
struct Manager {
    std::vector<std::unique_ptr<ComposedTable>> tables;
};
std::mutex g_managerLock;
Manager* g_manager = nullptr;

// Frees the tables but leaves g_defaultSet as registered. A later TableFor starts again with a new
// Manager.
void Shutdown() {
    std::lock_guard guard(g_managerLock);
    delete g_manager;
    g_manager = nullptr;
}

Quillmar::Using::ModuleRegistration registration{
    "System_Kelvat::IOStackManager", {"Quillmar::Memory"}, &Shutdown};

// The level is a heap copy, so the next and owner pointers into it stay valid when the levels
// vector grows.
void Push(ComposedTable* table, const LayerTables& layer) {
    auto level = std::make_unique<LayerTables>(layer);
    const LayerTables* below = table->Top();
    level->next = below;
    level->mask = (below ? below->mask : 0) | layer.mask;
    for (int32_t k = 0; k < kIOOpCount; ++k) {
        if (layer.slots[k].function != nullptr) {
            // The owner must be the copy, not the caller's table: CallLayer follows owner->next,
            // and only the copy's next is linked to this composition.
            level->slots[k] = {layer.slots[k].function, level.get()};
        } else if (below != nullptr) {
            // The lower slot is copied with its owner, so skipping a layer costs no extra call and
            // the function still gets its own below-table.
            level->slots[k] = below->slots[k];
        }
    }
    table->levels.push_back(std::move(level));
}

}  // namespace

const LayerTables kDefaultLayerTable = {
    0,
    nullptr,
    {{&DefaultFail}, {&DefaultFail}, {&DefaultFail}, {&DefaultFail}, {&DefaultFail},
     {&DefaultFail}, {&DefaultFail}, {&DefaultFail}, {&DefaultFail}, {&DefaultFail},
     {&DefaultSpan}},
};

// The table only says where the lookup starts; the function receives what lies below the slot's
// owner. The slot is called without a null check, which relies on the default table at the bottom
// having filled it.
bool CallLayer(const LayerTables* table, IOOperation& op) {
    if (table == nullptr || op.code < 0 || op.code >= kIOOpCount) return false;
    const LayerSlot& slot = table->slots[op.code];
    return slot.function(slot.owner->next, op);
}

const LayerTables* LayerSet::For(uint32_t bit) const {
    const LayerTables** slot = SlotOf(const_cast<LayerSet&>(*this), bit);
    return slot ? *slot : nullptr;
}

const LayerSet& DefaultLayerSet() {
    return g_defaultSet;
}

// A table composed earlier keeps its own copy of the old layer, so a change reaches only masks
// composed afterwards. A null table withdraws the layer, and masks with that bit then fail to
// compose.
bool RegisterLayer(uint32_t bit, const LayerTables* table) {
    std::lock_guard guard(g_managerLock);
    const LayerTables** slot = SlotOf(g_defaultSet, bit);
    if (slot == nullptr) return false;
    *slot = table;
    return true;
}

bool BuildLayerSet(ComposedTable* table, uint32_t mask, const LayerSet& layers) {
    table->levels.clear();
    // This is the requested mask, the key TableFor searches by. It can differ from the top level's
    // mask, which joins only the masks of the pushed layers.
    table->mask = mask;
    Push(table, kDefaultLayerTable);

    // Ten is the most that can be chosen: one bottom layer, the offset layer, three, then
    // read-back with its cache, then three. Another layer needs a larger array.
    uint32_t order[10];
    int32_t count = 0;
    if (mask & kLayerArchived) {
        order[count++] = kLayerArchived;
    } else if (mask & kLayerMemory) {
        order[count++] = kLayerMemory;
    } else if (mask & kLayerDirect) {
        order[count++] = kLayerDirect;
    }
    if (!(mask & kLayerNoOffset)) order[count++] = kLayerNoOffset;  // the offset layer's key
    for (uint32_t bit : {kLayerPatchChain, kLayerAttributes, kLayerUnbuffered}) {
        if (mask & bit) order[count++] = bit;
    }
    if (mask & kLayerReadBack) {
        order[count++] = kLayerReadBack;
        // A unit cache over anything but read-back would only repeat the unbuffered bouncing.
        if (mask & kLayerUnitCache) order[count++] = kLayerUnitCache;
    }
    for (uint32_t bit : {kLayerMetadata, kLayerMd5Verify, kLayerLock}) {
        if (mask & bit) order[count++] = bit;
    }
    for (int32_t i = 0; i < count; ++i) {
        const LayerTables* layer = layers.For(order[i]);
        if (layer == nullptr) {
            // Dropping the levels makes Top() null, so a half-composed table cannot be used.
            table->levels.clear();
            return FailIO(Quillmar::Kelvat::ZFILE_ERROR_INVALID_PARAMETER,
                          "System_Kelvat::BuildLayerSet - no layer for bit 0x%x of mask 0x%x",
                          static_cast<int>(order[i]), static_cast<int>(mask));
        }
        Push(table, *layer);
    }
    return true;
}

const LayerTables* IOStackManager::TableFor(uint32_t mask) {
    std::lock_guard guard(g_managerLock);
    if (g_manager == nullptr) g_manager = new Manager;
    for (const auto& table : g_manager->tables) {
        if (table->mask == mask) return table->Top();
    }
    auto table = std::make_unique<ComposedTable>();
    // A failure is not cached, so the same mask can succeed once its layer has been registered.
    if (!BuildLayerSet(table.get(), mask, g_defaultSet)) return nullptr;
    g_manager->tables.push_back(std::move(table));
    return g_manager->tables.back()->Top();
}

int32_t IOStackManager::ComposedCount() {
    std::lock_guard guard(g_managerLock);
    return g_manager ? static_cast<int32_t>(g_manager->tables.size()) : 0;
}

void IOStackManager::ForgetTablesForTesting() {
    Shutdown();
}

}  // namespace System_Kelvat
