#pragma once
#include <cstdint>

#include "base/thread/Thread.h"

// Thread-local slots with destructors. A slot's value is per thread; when a thread started by
// CreateNamedThread ends, every non-null value of a slot with a destructor is destroyed. For
// threads the layer did not start, SetThreadLocal registers an exit callback instead (see
// Thread.h), which runs when that thread ends.
namespace Quillmar::ThreadLocalStorage {

using Destructor = Thread::ValueDestructor;
// Makes a thread's value; called with a null argument.
using Factory = void* (*)(void* argument);

// The number of slots the process can allocate.
inline constexpr uint32_t kMaxSlots = 128;

// A zero-initialised slot is unallocated, so a static slot needs no constructor. A slot
// must outlive every thread that uses it (static storage, in practice). Touch the fields
// only through the functions below.
struct Slot {
    uint32_t index;  // the complement of the table index; 0 = not allocated
    Destructor destructor;
};

// Allocates the slot with the destructor (null for none). True also when the slot was
// already allocated (its destructor then stays). False when all kMaxSlots are taken; the slot
// stays unallocated.
bool AllocSlot(Slot& slot, Destructor destructor);

// The calling thread's value. When it is null, allocates the slot (with destructor) if
// needed, then stores and returns factory(nullptr); with a null factory, returns null. Null
// when the slot cannot be allocated. The factory runs without any lock held.
void* GetThreadLocal(Slot& slot, Factory factory = nullptr, Destructor destructor = nullptr);

// Stores the calling thread's value, allocating the slot (with its own destructor field) if
// needed; false when that fails. In a thread the layer did not start, a non-null value of a
// slot with a destructor is also registered as an exit callback.
bool SetThreadLocal(Slot& slot, void* value);

// Destroys the calling thread's non-null values of slots with destructors. Each slot is set
// to null before its destructor runs, so a destructor (or later code) that reads a slot gets
// null, not a freed value. Values that destructors store are destroyed in further passes (at
// most four in all). In a thread the layer did not start, the exit callbacks of the values
// destroyed here are dropped with them.
void RunDestructors();

// The module's shutdown: destroys every pending exit-callback value, whatever its thread, and
// empties the table. Slots of other threads that still hold those values are not cleared.
void Shutdown();

}  // namespace Quillmar::ThreadLocalStorage
