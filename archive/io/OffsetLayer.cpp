// The offset layer: the stack's data starts at its base offset in the layer below (an archive
// inside a larger file).
#include "archive/io/IOError.h"
#include "archive/io/IOLayers.h"

namespace System_Kelvat {
namespace {

using Quillmar::Kelvat::ZFILE_ERROR_INVALID_PARAMETER;

// offset + base, or false when the sum leaves the range a stack can address.
bool Shifted(const IOStack* stack, int64_t offset, int64_t* shifted) {
    if (offset < 0 || stack->baseOffset > kMaxStackOffset ||
        static_cast<uint64_t>(offset) > kMaxStackOffset - stack->baseOffset) {
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - offset:%lld base:%llu out of range",
                      "System_Kelvat::OffsetLayer", static_cast<long long>(offset),
                      static_cast<unsigned long long>(stack->baseOffset));
    }
    *shifted = offset + static_cast<int64_t>(stack->baseOffset);
    return true;
}

bool Transfer(const LayerTables* below, IOOperation& op) {
    const int64_t offset = op.offset;
    if (!Shifted(op.stack, offset, &op.offset)) {
        op.count = 0;
        return false;
    }
    const bool ok = CallLayer(below, op);
    op.offset = offset;
    return ok;
}

bool GetSize(const LayerTables* below, IOOperation& op) {
    if (!CallLayer(below, op)) return false;
    op.size = op.size > op.stack->baseOffset ? op.size - op.stack->baseOffset : 0;
    return true;
}

bool SetSize(const LayerTables* below, IOOperation& op) {
    const uint64_t size = op.size;
    int64_t shifted = 0;
    if (!Shifted(op.stack, static_cast<int64_t>(size), &shifted)) return false;
    op.size = static_cast<uint64_t>(shifted);
    const bool ok = CallLayer(below, op);
    op.size = size;
    return ok;
}

}  // namespace

const LayerTables kOffsetLayerTable = {
    0,  // present by default; its absence is what the mask bit 0x8000 says
    nullptr,
    {{}, {}, {&Transfer}, {&Transfer}, {}, {&GetSize}, {&SetSize}, {}, {}, {}, {}},
};

}  // namespace System_Kelvat
