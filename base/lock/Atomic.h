#pragma once
#include <cstdint>

// Full-barrier read-modify-write operations on plain int32 fields, for records whose layout
// is shared with code that reads the fields directly.
namespace Quillmar::Lock {

// Return the new value.
inline int32_t AtomicIncrement(int32_t* target) {
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline int32_t AtomicDecrement(int32_t* target) {
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}

// Stores newValue when the target holds expected; true when it did.
inline bool AtomicCompareExchange(int32_t expected, int32_t newValue, int32_t* target) {
    return __atomic_compare_exchange_n(target, &expected, newValue, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

inline int32_t AtomicLoad(const int32_t* target) { return __atomic_load_n(target, __ATOMIC_SEQ_CST); }
inline void AtomicStore(int32_t* target, int32_t value) {
    __atomic_store_n(target, value, __ATOMIC_SEQ_CST);
}

}  // namespace Quillmar::Lock
