#pragma once
// /proc/self/maps read with raw calls and a buffer on the stack: nothing is allocated, so the
// walks may use it while threads are parked and on the fatal path.
#include <cstddef>
#include <cstdint>

namespace Quillmar::Debug {

struct MapsEntry {
    uint64_t start;
    uint64_t end;
    char perms[4];  // "rw-p" and the like
    uint64_t offset;
    const char* path;  // NUL-terminated, "" for an anonymous mapping; valid during the callback
};

// Called for each mapping in address order; false ends the reading.
using MapsCallback = bool (*)(const MapsEntry& entry, void* context);

// False when the maps cannot be opened. Lines longer than the buffer are passed over.
bool ForEachMapping(MapsCallback callback, void* context);

}  // namespace Quillmar::Debug
