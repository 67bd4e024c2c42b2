#pragma once
#include <cstdint>
#include <vector>

#include "archive/io/IOStack.h"

// The unit cache (mask bit 0x80): four 1 MiB units of a disk file, most recently used first,
// so that small writes reach the layers below (read-back verification) as whole units.
namespace System_Kelvat {

inline constexpr uint32_t kAlignUnitSize = 0x100000;
inline constexpr int32_t kAlignUnitEntries = 4;

// What the cache of a stack holds, most recently used first; empty entries are left out.
// For diagnostics and tests.
struct CachedUnit {
    uint64_t offset;
    bool dirty;
};
std::vector<CachedUnit> CachedUnits(const IOStack* stack);

}  // namespace System_Kelvat
