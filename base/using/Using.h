#pragma once
#include <cstdint>
#include <initializer_list>
#include <mutex>

// Init-order registry. Modules that keep process-wide state register by name, say which modules
// they use, and give a shutdown callback. At exit each callback runs once, only after every
// module that uses the module has shut down, so state is torn down users first.
//
// The tables are fixed arrays inside the registry object and the process-wide instance is
// constant-initialised, so the registry works from any static initialiser or destructor, in any
// order, before the allocator exists. Nothing here allocates.
//
// Declaring a module (the usual way, in the module's .cpp file):
//
//     namespace {
//     void Shutdown() { /* free the module's state */ }
//     Quillmar::Using::ModuleRegistration registration{
//         "Quillmar::Thread", {"Quillmar::Memory"}, &Shutdown};
//     }  // namespace
//
// The constructor records the uses and takes the module's own use; the static destructor gives
// that use back. The callback then runs when the last of the module's own use and its users' uses
// is given back, which at exit happens after the users' callbacks have run. Keep the module's
// state in storage that the callback frees (not in static objects with destructors): the C++
// runtime destroys those in its own order, whatever the registry knows.
//
// Code that must run its own exit code while the base library still works (files and memory)
// keeps a use of GlobalUse for as long as it needs them:
//
//     Quillmar::Using::ScopedUse keepBase;   // declared before the state it protects
//
// Limits: 32 modules, 128 recorded dependency pairs, 64 hash slots, 1024 bytes of names. A
// registration beyond a limit, a null name, or two different names with the same hash writes a
// diagnostic to standard error and aborts: these are build mistakes, and static initialisation
// has no caller to report them to.
namespace Quillmar::Using {

using ShutdownCallback = void (*)();
class Registry;

}  // namespace Quillmar::Using

namespace Quillmar {

// A one-word record of a module's name, so that a static destructor can give back the use that
// the static initialiser took. Constant-initialised; never needs destruction.
class ModuleHandle {
public:
    constexpr ModuleHandle() = default;

    // On the process-wide registry.
    static void Acquire(const char* name, ModuleHandle* handle, Using::ShutdownCallback callback);
    static void Release(ModuleHandle* handle);

    const char* Name() const { return name_; }

private:
    friend class Using::Registry;
    const char* name_ = nullptr;
};

}  // namespace Quillmar

namespace Quillmar::Using {

// The pseudo-module that uses "Quillmar::File" and "Quillmar::Memory"; registered by the registry.
inline constexpr const char kGlobalUse[] = "Quillmar::Using::GlobalUse";

inline constexpr int32_t kMaxModules = 32;
inline constexpr int32_t kMaxDependencies = 128;
inline constexpr int32_t kHashSlots = 64;
inline constexpr int32_t kNamePoolBytes = 1024;

struct DependencyNode {
    int16_t module = 0;
    DependencyNode* next = nullptr;
};

struct ModuleEntry {
    const char* name = nullptr;  // the registry's own copy
    int16_t index = 0;
    int16_t useCount = 0;
    ShutdownCallback shutdown = nullptr;  // null once it has run
    int16_t dependencyCount = 0;
    DependencyNode* dependencies = nullptr;  // in the order they were added
};

// 32-bit FNV-1a over the name's bytes, starting from the FNV prime 16777619 (not the usual
// offset basis). 0 marks an empty slot, so a result of 0 becomes 1. The name must not be null.
constexpr uint32_t HashName(const char* name) {
    uint32_t hash = 16777619u;
    for (const char* p = name; *p != '\0'; ++p) {
        hash ^= static_cast<unsigned char>(*p);
        hash *= 16777619u;
    }
    return hash == 0 ? 1 : hash;
}

// One registry. The process has one (ProcessRegistry()); tests make their own. All members are
// safe to call from several threads. Shutdown callbacks run with the registry unlocked, so a
// callback may call back into the registry.
class Registry {
public:
    constexpr Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Probes linearly from HashName(name) & 63, wrapping at 64. True with the name's slot when it
    // is registered; false with the empty slot it would take. A slot holding the same hash under
    // a different name aborts (true collision), as does a full table.
    bool FindSlot(const char* name, int32_t* slot) const;

    // The name's entry, created when absent: the next index, the name copied into the pool, use
    // count 0, a no-op callback and no dependencies.
    ModuleEntry* GetModule(const char* name);

    // One more use of the module, then a cycle check from it.
    void AddUse(const char* name);

    // Records that user uses used: the used module gains one use, which the user gives back when
    // it shuts down. A pair already recorded changes nothing. Then a cycle check from the user.
    void AddDependency(const char* user, const char* used);

    // One use fewer, then the shutdown sweep: in whole passes over the slots in slot order, every
    // module with a count of 0 or less whose callback has not run has it cleared and called, then
    // gives back the uses it holds on its dependencies; until a pass runs nothing. So a callback
    // runs at most once, and modules freed in one pass shut down in slot order.
    void ReleaseUse(const char* name);

    // Depth-first search from the module; every dependency that closes a cycle writes
    // "Cycle involving <name>\n" to standard error, naming the module whose dependency closes it.
    // A cycle is not an error: registration goes on, and at exit the modules in it never shut
    // down, since each keeps the use the other holds on it.
    void CheckCycles(int16_t moduleIndex);

    // Stores the module's name in the handle, takes a use, installs the callback (null means a
    // no-op) and checks cycles.
    void Acquire(const char* name, ModuleHandle* handle, ShutdownCallback callback);
    // Gives back the handle's use. Nothing for a handle that was never acquired; a second release
    // takes the count below 0, which runs nothing more.
    void Release(ModuleHandle* handle);

    // Inspection, for diagnostics and tests: the entry of a registered name (null when absent;
    // never creates one), its slot (-1 when absent), a slot's stored hash (0 when empty), and the
    // number of modules.
    const ModuleEntry* Find(const char* name) const;
    int32_t SlotOf(const char* name) const;
    uint32_t SlotHash(int32_t slot) const;
    int32_t ModuleCount() const;

private:
    struct HashSlot {
        uint32_t hash = 0;  // 0 = empty
        int16_t module = 0;
    };

    bool FindSlotLocked(const char* name, int32_t* slot) const;
    ModuleEntry* GetModuleLocked(const char* name);
    void AddUseLocked(const char* name);
    void CheckCyclesLocked(int16_t moduleIndex) const;
    void VisitLocked(int16_t module, bool* visited, bool* onPath) const;
    void SweepLocked(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    ModuleEntry modules_[kMaxModules];
    DependencyNode nodes_[kMaxDependencies];
    HashSlot slots_[kHashSlots];
    char names_[kNamePoolBytes] = {};
    int32_t moduleCount_ = 0;
    int32_t nodeCount_ = 0;
    int32_t slotCount_ = 0;
    int32_t namesUsed_ = 0;
};

// The process-wide registry. Constant-initialised and never destroyed, so it is usable from any
// static initialiser or destructor.
Registry& ProcessRegistry();

// The same operations on the process-wide registry.
bool FindSlot(const char* name, int32_t* slot);
ModuleEntry* GetModule(const char* name);
void AddUse(const char* name);
void AddDependency(const char* user, const char* used);
void ReleaseUse(const char* name);
void CheckCycles(int16_t moduleIndex);

// Declares a module for the lifetime of the object; meant to be a namespace-scope static in the
// module's .cpp file. The constructor records each used module (AddDependency) and then takes the
// module's own use with the callback (ModuleHandle::Acquire); the destructor releases that use.
// Names must be NUL-terminated; the registry copies them.
class ModuleRegistration {
public:
    ModuleRegistration(const char* name, std::initializer_list<const char*> uses,
                       ShutdownCallback callback);
    // The same on another registry, which must outlive this object.
    ModuleRegistration(Registry& registry, const char* name,
                       std::initializer_list<const char*> uses, ShutdownCallback callback);
    ~ModuleRegistration();
    ModuleRegistration(const ModuleRegistration&) = delete;
    ModuleRegistration& operator=(const ModuleRegistration&) = delete;

private:
    Registry* registry_;
    ModuleHandle handle_;
};

// Holds one use of a module (GlobalUse by default) for the lifetime of the object, without
// registering a module or a callback of its own.
class ScopedUse {
public:
    explicit ScopedUse(const char* name = kGlobalUse);
    ~ScopedUse();
    ScopedUse(const ScopedUse&) = delete;
    ScopedUse& operator=(const ScopedUse&) = delete;

private:
    const char* name_;
};

}  // namespace Quillmar::Using
