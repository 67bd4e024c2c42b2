#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace System_Kelvat {

// Sizes a buffer whose size comes from an archive's numbers; false instead of a throw when the
// memory cannot be had.
inline bool TryResize(std::vector<uint8_t>& bytes, size_t size) {
    try {
        bytes.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace System_Kelvat
