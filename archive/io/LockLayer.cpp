// The lock layer (0x10): one recursive section per stack around every operation below it.
#include <mutex>

#include "archive/io/IOLayers.h"

namespace System_Kelvat {
namespace {

struct LockState : LayerState {
    std::recursive_mutex mutex;
};

bool Open(const LayerTables* below, IOOperation& op) {
    if (!CallLayer(below, op)) return false;
    op.stack->lock = std::make_unique<LockState>();
    return true;
}

// Only the last reference closes, so no other operation can be inside.
bool Close(const LayerTables* below, IOOperation& op) {
    const bool closed = CallLayer(below, op);
    op.stack->lock.reset();
    return closed;
}

bool Locked(const LayerTables* below, IOOperation& op) {
    std::lock_guard guard(static_cast<LockState&>(*op.stack->lock).mutex);
    return CallLayer(below, op);
}

}  // namespace

const LayerTables kLockLayerTable = {
    kLayerLock,
    nullptr,
    {{&Open}, {&Close}, {&Locked}, {&Locked}, {&Locked}, {&Locked}, {&Locked}, {&Locked},
     {&Locked}, {&Locked}, {&Locked}},
};

}  // namespace System_Kelvat
