#include "base/thread/ThreadLocalStorage.h"

#include <atomic>

#include "base/lock/CriticalSection.h"
#include "base/using/Using.h"

namespace Quillmar::ThreadLocalStorage {

namespace {

// The calling thread's values, by slot index. Trivially destructible, so the values stay
// readable while the C++ runtime destroys other thread-local objects.
thread_local void* values[kMaxSlots];

// Slots in index order. An entry is written before slotCount covers it and never changes, so
// readers that load the count need no lock.
constinit Slot* slots[kMaxSlots] = {};
constinit std::atomic<uint32_t> slotCount{0};

constinit Thread::ExitCallback exitCallbacks[Thread::kMaxExitCallbacks] = {};
constinit int exitCallbackCount = 0;

// Guards slot allocation and the exit-callback table. Never destroyed: threads end and static
// destructors run in no order we control.
Lock::CriticalSection& RegistryLock() {
    static Lock::CriticalSection* lock = new Lock::CriticalSection;
    return *lock;
}

uint32_t LoadIndex(const Slot& slot) {
    return __atomic_load_n(&slot.index, __ATOMIC_ACQUIRE);
}

// Under RegistryLock.
bool AllocSlotLocked(Slot& slot, Destructor destructor) {
    if (LoadIndex(slot) != 0) return true;
    const uint32_t index = slotCount.load(std::memory_order_relaxed);
    if (index >= kMaxSlots) return false;
    slot.destructor = destructor;
    slots[index] = &slot;
    __atomic_store_n(&slot.index, ~index, __ATOMIC_RELEASE);
    slotCount.store(index + 1, std::memory_order_release);
    return true;
}

// Drops the calling thread's exit-callback entries for value, which is being destroyed now.
void DropExitCallbacks(void* value) {
    const uint32_t threadId = Thread::CurrentThreadId();
    Lock::CriticalSectionLock lock(RegistryLock());
    for (int i = 0; i < exitCallbackCount;) {
        if (exitCallbacks[i].threadId == threadId && exitCallbacks[i].value == value) {
            exitCallbacks[i] = exitCallbacks[--exitCallbackCount];
        } else {
            ++i;
        }
    }
}

// Clears the calling thread's slots that hold value.
void ForgetValue(void* value) {
    const uint32_t count = slotCount.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) {
        if (values[i] == value) values[i] = nullptr;
    }
}

Using::ModuleRegistration registration{
    "Quillmar::ThreadLocalStorage", {"Quillmar::Thread"}, &Shutdown};

}  // namespace

bool AllocSlot(Slot& slot, Destructor destructor) {
    Lock::CriticalSectionLock lock(RegistryLock());
    return AllocSlotLocked(slot, destructor);
}

void* GetThreadLocal(Slot& slot, Factory factory, Destructor destructor) {
    uint32_t index = LoadIndex(slot);
    if (index != 0) {
        if (void* value = values[~index]) return value;
    } else {
        Lock::CriticalSectionLock lock(RegistryLock());
        if (!AllocSlotLocked(slot, destructor)) return nullptr;
    }
    if (factory == nullptr) return nullptr;
    // Values are per thread, so only the allocation needed the lock.
    void* value = factory(nullptr);
    SetThreadLocal(slot, value);
    return value;
}

bool SetThreadLocal(Slot& slot, void* value) {
    uint32_t index = LoadIndex(slot);
    if (index == 0) {
        Lock::CriticalSectionLock lock(RegistryLock());
        if (!AllocSlotLocked(slot, slot.destructor)) return false;
        index = LoadIndex(slot);
    }
    values[~index] = value;
    // A thread the layer started destroys its values itself; asking for its own record rather
    // than CurrentThread keeps a pool worker between jobs from being taken for a foreign one.
    if (slot.destructor != nullptr && value != nullptr &&
        Thread::CurrentThreadOwnRecord() == nullptr) {
        Thread::AddExitCallback(value, slot.destructor);
    }
    return true;
}

void RunDestructors() {
    // A foreign thread's values are also registered as exit callbacks, which must not destroy
    // them a second time when the thread ends.
    const bool foreign = Thread::CurrentThreadOwnRecord() == nullptr;
    // A destructor may store new values; they get further passes, as POSIX keys do.
    for (int pass = 0; pass < 4; ++pass) {
        bool ran = false;
        const uint32_t count = slotCount.load(std::memory_order_acquire);
        for (uint32_t i = 0; i < count; ++i) {
            void* value = values[i];
            if (value == nullptr) continue;
            const Destructor destructor = slots[i]->destructor;
            if (destructor == nullptr) continue;
            values[i] = nullptr;  // before the destructor, so nobody reads a freed value
            if (foreign) DropExitCallbacks(value);
            destructor(value);
            ran = true;
        }
        if (!ran) break;
    }
}

void Shutdown() {
    Thread::ExitCallback pending[Thread::kMaxExitCallbacks];
    int count = 0;
    {
        Lock::CriticalSectionLock lock(RegistryLock());
        for (; count < exitCallbackCount; ++count) pending[count] = exitCallbacks[count];
        exitCallbackCount = 0;
    }
    for (int i = 0; i < count; ++i) pending[i].destructor(pending[i].value);
}

}  // namespace Quillmar::ThreadLocalStorage

namespace Quillmar::Thread {

namespace {

// Stands in for the image's thread-detach callback: armed in a thread that registers an exit
// callback, it runs that thread's callbacks when the thread ends.
struct ExitGuard {
    bool armed = false;
    ~ExitGuard() {
        if (armed) RunExitCallbacks(CurrentThreadId());
    }
};
thread_local ExitGuard exitGuard;

}  // namespace

using ThreadLocalStorage::exitCallbackCount;
using ThreadLocalStorage::exitCallbacks;
using ThreadLocalStorage::RegistryLock;

void AddExitCallback(void* value, ValueDestructor destructor) {
    if (destructor == nullptr) return;
    {
        Lock::CriticalSectionLock lock(RegistryLock());
        if (exitCallbackCount >= kMaxExitCallbacks) return;
        exitCallbacks[exitCallbackCount++] = {CurrentThreadId(), value, destructor};
    }
    exitGuard.armed = true;
}

void RunExitCallbacks(uint32_t threadId) {
    ExitCallback due[kMaxExitCallbacks];
    int dueCount = 0;
    {
        Lock::CriticalSectionLock lock(RegistryLock());
        for (int i = 0; i < exitCallbackCount;) {
            if (exitCallbacks[i].threadId == threadId) {
                due[dueCount++] = exitCallbacks[i];
                // The last entry takes this place and is looked at next.
                exitCallbacks[i] = exitCallbacks[--exitCallbackCount];
            } else {
                ++i;
            }
        }
    }
    // Destructors run unlocked: they may register, allocate or wait on other threads.
    const bool ownThread = threadId == CurrentThreadId();
    for (int i = 0; i < dueCount; ++i) {
        if (ownThread) ThreadLocalStorage::ForgetValue(due[i].value);
        due[i].destructor(due[i].value);
    }
}

}  // namespace Quillmar::Thread
