/*
 * Turns a try-lock into a pointer result, and ties an atomic increment and its matching decrement
 * to a guard's lifetime.
 */
#include "base/lock/CriticalSection.h"

#include "base/lock/Atomic.h"

namespace Quillmar::Lock {

CriticalSection* TryEnterCriticalSection(CriticalSection* section) {
    return section && section->TryEnter() ? section : nullptr;
}

ScopedCounter::ScopedCounter(int32_t* counter)
    : counter_(counter), value_(AtomicIncrement(counter)) {}

ScopedCounter::~ScopedCounter() { AtomicDecrement(counter_); }

}  // namespace Quillmar::Lock
