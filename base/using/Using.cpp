/*
 * Keeps a registry of named modules with use counts and runs a module's shutdown callback once
 * nothing uses it. Names lead through a hash table to entries, and each entry lists the modules it
 * depends on, holding one use of each. Releasing a use starts a sweep that calls callbacks and
 * then passes the release on to those dependencies. Public methods take the mutex and hand over to
 * the Locked ones, which expect it to be held. A null name, a hash clash or a full table ends the
 * process.
 */
#include "base/using/Using.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/debug/Debug.h"

namespace Quillmar::Using {

namespace {

constexpr size_t kMessageBytes = 1024;

void NoShutdown() {}

// Formats into a stack buffer, cutting text beyond 1023 characters, and does not return, so
// callers need no error path after it.
[[noreturn]] __attribute__((format(printf, 1, 2))) void Fatal(const char* format, ...) {
    char message[kMessageBytes];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    Debug::PrintToStderr(message);
    std::abort();
}

void CheckName(const char* name) {
    if (name == nullptr) Fatal("Quillmar::Using: null module name\n");
}

// Counts below 0 mean extra releases; they stop at the type's floor rather than wrap.
void DropUse(ModuleEntry& entry) {
    if (entry.useCount > INT16_MIN) --entry.useCount;
}

}  // namespace

// Probes linearly from the slot the hash points to. True means slot holds the name; false means
// slot is the free one where it belongs, which GetModuleLocked then fills. Hash 0 marks a free
// slot, so a stored hash has to be nonzero, and the mask needs kHashSlots to be a power of two.
bool Registry::FindSlotLocked(const char* name, int32_t* slot) const {
    CheckName(name);
    const uint32_t hash = HashName(name);
    int32_t probe = static_cast<int32_t>(hash & (kHashSlots - 1));
    for (int32_t step = 0; step < kHashSlots; ++step) {
        const HashSlot& candidate = slots_[probe];
        if (candidate.hash == 0) {
            *slot = probe;
            return false;
        }
        if (candidate.hash == hash) {
            const char* stored = modules_[candidate.module].name;
            if (std::strcmp(stored, name) != 0) {
                Fatal("Quillmar::Using: \"%s\" and \"%s\" have the same hash %08x\n", stored, name,
                      hash);
            }
            *slot = probe;
            return true;
        }
        probe = (probe + 1) & (kHashSlots - 1);
    }
    Fatal("Quillmar::Using: all %d hash slots are taken; cannot add \"%s\"\n", kHashSlots, name);
}

ModuleEntry* Registry::GetModuleLocked(const char* name) {
    int32_t slot = 0;
    if (FindSlotLocked(name, &slot)) return &modules_[slots_[slot].module];

    if (moduleCount_ >= kMaxModules) {
        Fatal("Quillmar::Using: more than %d modules; cannot add \"%s\"\n", kMaxModules, name);
    }
    // The terminating zero is counted and copied too. Because of the copy, the caller's string
    // need not outlive the call.
    const size_t bytes = std::strlen(name) + 1;
    if (bytes > static_cast<size_t>(kNamePoolBytes - namesUsed_)) {
        Fatal("Quillmar::Using: the %d-byte name pool is full; cannot add \"%s\"\n", kNamePoolBytes,
              name);
    }
    char* copy = names_ + namesUsed_;
    std::memcpy(copy, name, bytes);
    namesUsed_ += static_cast<int32_t>(bytes);

    const auto index = static_cast<int16_t>(moduleCount_++);
    ModuleEntry& entry = modules_[index];
    entry = ModuleEntry{};
    entry.name = copy;
    entry.index = index;
    // Not null, because SweepLocked takes null to mean that the module has already been shut down.
    entry.shutdown = &NoShutdown;

    slots_[slot].hash = HashName(name);
    slots_[slot].module = index;
    ++slotCount_;
    return &entry;
}

void Registry::AddUseLocked(const char* name) {
    ModuleEntry* entry = GetModuleLocked(name);
    if (entry->useCount == INT16_MAX) {
        Fatal("Quillmar::Using: the use count of \"%s\" overflows\n", entry->name);
    }
    ++entry->useCount;
    CheckCyclesLocked(entry->index);
}

// Walks depth first: visited marks modules reached at any time, onPath only those between the
// start and here. If A uses B and B uses A, the edge back to A is found in B, so the message names
// B. It is only a warning and nothing is undone.
void Registry::VisitLocked(int16_t module, bool* visited, bool* onPath) const {
    visited[module] = true;
    onPath[module] = true;
    for (const DependencyNode* node = modules_[module].dependencies; node != nullptr;
         node = node->next) {
        if (!visited[node->module]) {
            VisitLocked(node->module, visited, onPath);
        } else if (onPath[node->module]) {
            char message[kMessageBytes];
            snprintf(message, sizeof message, "Cycle involving %s\n", modules_[module].name);
            Debug::PrintToStderr(message);
        }
    }
    // Without this, a dependency shared by two modules would look like a cycle when the second one
    // reaches it.
    onPath[module] = false;
}

void Registry::CheckCyclesLocked(int16_t moduleIndex) const {
    if (moduleIndex < 0 || moduleIndex >= moduleCount_) return;
    bool visited[kMaxModules] = {};
    bool onPath[kMaxModules] = {};
    VisitLocked(moduleIndex, visited, onPath);
}

// Repeats until a whole pass runs no callback, because ending one module can free another in an
// earlier slot. If A holds the only use of B, releasing A runs A's callback, takes B from 1 to 0
// and then runs B's.
void Registry::SweepLocked(std::unique_lock<std::mutex>& lock) {
    bool ran = true;
    while (ran) {
        ran = false;
        for (int32_t slot = 0; slot < kHashSlots; ++slot) {
            if (slots_[slot].hash == 0) continue;
            ModuleEntry& entry = modules_[slots_[slot].module];
            if (entry.shutdown == nullptr || entry.useCount > 0) continue;

            const ShutdownCallback callback = entry.shutdown;
            // Cleared before the lock is opened, so that a sweep started by the callback or by
            // another thread does not run it again. The lock is open during the call so that the
            // callback can use the registry.
            entry.shutdown = nullptr;
            lock.unlock();
            callback();
            lock.lock();

            // These uses are given up after the callback, so the dependencies still count as used
            // while it runs.
            for (const DependencyNode* node = entry.dependencies; node != nullptr;
                 node = node->next) {
                DropUse(modules_[node->module]);
            }
            entry.dependencies = nullptr;
            entry.dependencyCount = 0;
            ran = true;
        }
    }
}

bool Registry::FindSlot(const char* name, int32_t* slot) const {
    std::lock_guard lock(mutex_);
    return FindSlotLocked(name, slot);
}

ModuleEntry* Registry::GetModule(const char* name) {
    std::lock_guard lock(mutex_);
    return GetModuleLocked(name);
}

void Registry::AddUse(const char* name) {
    std::lock_guard lock(mutex_);
    AddUseLocked(name);
}

void Registry::AddDependency(const char* user, const char* used) {
    std::lock_guard lock(mutex_);
    ModuleEntry* userEntry = GetModuleLocked(user);
    ModuleEntry* usedEntry = GetModuleLocked(used);
    // tail walks the links themselves and ends on the null link where the new node goes. A
    // dependency already listed returns early, so it does not raise the use count twice.
    DependencyNode** tail = &userEntry->dependencies;
    for (; *tail != nullptr; tail = &(*tail)->next) {
        if ((*tail)->module == usedEntry->index) return;
    }
    if (nodeCount_ >= kMaxDependencies) {
        Fatal("Quillmar::Using: more than %d dependencies; cannot add \"%s\" uses \"%s\"\n",
              kMaxDependencies, userEntry->name, usedEntry->name);
    }
    if (usedEntry->useCount == INT16_MAX) {
        Fatal("Quillmar::Using: the use count of \"%s\" overflows\n", usedEntry->name);
    }
    DependencyNode& node = nodes_[nodeCount_++];
    node.module = usedEntry->index;
    node.next = nullptr;
    *tail = &node;
    ++userEntry->dependencyCount;
    ++usedEntry->useCount;
    CheckCyclesLocked(userEntry->index);
}

void Registry::ReleaseUse(const char* name) {
    std::unique_lock lock(mutex_);
    DropUse(*GetModuleLocked(name));
    SweepLocked(lock);
}

void Registry::CheckCycles(int16_t moduleIndex) {
    std::lock_guard lock(mutex_);
    CheckCyclesLocked(moduleIndex);
}

void Registry::Acquire(const char* name, ModuleHandle* handle, ShutdownCallback callback) {
    std::lock_guard lock(mutex_);
    ModuleEntry* entry = GetModuleLocked(name);
    handle->name_ = entry->name;
    AddUseLocked(entry->name);
    // This also brings back a module that was shut down earlier, since its null callback is
    // replaced.
    entry->shutdown = callback != nullptr ? callback : &NoShutdown;
    CheckCyclesLocked(entry->index);
}

void Registry::Release(ModuleHandle* handle) {
    if (handle->name_ == nullptr) return;
    ReleaseUse(handle->name_);
}

const ModuleEntry* Registry::Find(const char* name) const {
    std::lock_guard lock(mutex_);
    int32_t slot = 0;
    return FindSlotLocked(name, &slot) ? &modules_[slots_[slot].module] : nullptr;
}

int32_t Registry::SlotOf(const char* name) const {
    std::lock_guard lock(mutex_);
    int32_t slot = 0;
    return FindSlotLocked(name, &slot) ? slot : -1;
}

uint32_t Registry::SlotHash(int32_t slot) const {
    std::lock_guard lock(mutex_);
    return slot >= 0 && slot < kHashSlots ? slots_[slot].hash : 0;
}

int32_t Registry::ModuleCount() const {
    std::lock_guard lock(mutex_);
    return moduleCount_;
}

namespace {

// Constant-initialised and trivially destructible: no static initialiser or destructor of any
// translation unit can run before it exists or after it is gone.
static_assert(std::is_trivially_destructible_v<Registry>);
constinit Registry processRegistry;

}  // namespace

Registry& ProcessRegistry() {
    return processRegistry;
}

bool FindSlot(const char* name, int32_t* slot) {
    return processRegistry.FindSlot(name, slot);
}
ModuleEntry* GetModule(const char* name) {
    return processRegistry.GetModule(name);
}
void AddUse(const char* name) {
    processRegistry.AddUse(name);
}
void AddDependency(const char* user, const char* used) {
    processRegistry.AddDependency(user, used);
}
void ReleaseUse(const char* name) {
    processRegistry.ReleaseUse(name);
}
void CheckCycles(int16_t moduleIndex) {
    processRegistry.CheckCycles(moduleIndex);
}

ModuleRegistration::ModuleRegistration(const char* name, std::initializer_list<const char*> uses,
                                       ShutdownCallback callback)
    : ModuleRegistration(processRegistry, name, uses, callback) {}

ModuleRegistration::ModuleRegistration(Registry& registry, const char* name,
                                       std::initializer_list<const char*> uses,
                                       ShutdownCallback callback)
    : registry_(&registry) {
    // Dependencies go in first, so the cycle check in Acquire sees them all.
    for (const char* used : uses) registry.AddDependency(name, used);
    registry.Acquire(name, &handle_, callback);
}

ModuleRegistration::~ModuleRegistration() {
    // Gives back only the module's own use; those it holds on its dependencies end in the sweep.
    registry_->Release(&handle_);
}

// Keeps the registry's copy of the name, so the destructor does not rely on the caller's string.
ScopedUse::ScopedUse(const char* name) : name_(processRegistry.GetModule(name)->name) {
    processRegistry.AddUse(name_);
}

ScopedUse::~ScopedUse() {
    processRegistry.ReleaseUse(name_);
}

namespace {

// AddDependency creates entries for the used modules if they have not registered yet, so this
// works whichever static initialiser runs first.
ModuleRegistration globalUse{kGlobalUse, {"Quillmar::File", "Quillmar::Memory"}, nullptr};

}  // namespace

}  // namespace Quillmar::Using

namespace Quillmar {

void ModuleHandle::Acquire(const char* name, ModuleHandle* handle,
                           Using::ShutdownCallback callback) {
    Using::processRegistry.Acquire(name, handle, callback);
}

void ModuleHandle::Release(ModuleHandle* handle) {
    Using::processRegistry.Release(handle);
}

}  // namespace Quillmar
