/*
 * Serves memory requests by dispatching a MemoryOperation down a linked list of layers, each of
 * which adjusts the operation on the way down, passes it on and corrects the result on the way up.
 * The public calls load the process chain's head, which first points at a lazy descriptor that
 * builds the real chain once and reruns the operation on it. Layers share no state except the
 * process-wide lock; sizes travel between them in the operation's oldSize. Shutdown consumes the
 * build flag, swaps the head for null and frees the layers, so later operations fail at the null
 * head.
 */
#include "base/memory/Memory.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "base/lock/CriticalSection.h"
#include "base/using/Using.h"

namespace Quillmar::Memory {
namespace {

constexpr const char kModuleName[] = "Quillmar::Memory";

// Maps 8, 12, 16, 20, 24 to 0 through 4. A code between two of them, such as 10, gives -1, as does
// one out of range.
int EntryIndex(int32_t opcode) {
    if (opcode < kOpAllocate || opcode > kOpShutdown || opcode % 4 != 0) return -1;
    return (opcode - kOpAllocate) / 4;
}

void FreeLayers(Layer* layer) {
    while (layer != nullptr) {
        // The link has to be read before the node holding it is freed.
        Layer* next = layer->next;
        std::free(layer);
        layer = next;
    }
}

// ---- Lock ----

Lock::OnceFlag processLockOnce;
// Set by the once initialiser, cleared by shutdown.
std::atomic<Lock::CriticalSection*> processLock{nullptr};

// The acquire load pairs with the release store below, so a thread that sees the pointer also sees
// a constructed section. If the allocation fails the result is null, and LockedPassDown then fails
// the operation.
Lock::CriticalSection* ProcessLock() {
    if (Lock::CriticalSection* section = processLock.load(std::memory_order_acquire)) {
        return section;
    }
    Lock::CallOnce(
        processLockOnce,
        [](void*) {
            processLock.store(new (std::nothrow) Lock::CriticalSection, std::memory_order_release);
        },
        nullptr);
    return processLock.load(std::memory_order_acquire);
}

// The section stays held until everything below has returned, including the result each lower
// layer writes into the operation.
bool LockedPassDown(Layer* layer, MemoryOperation& operation) {
    Lock::CriticalSection* section = ProcessLock();
    if (section == nullptr) return false;
    Lock::CriticalSectionLock hold(section);
    return PassDown(layer, operation);
}

// Does not take the lock, since the section is deleted here before the layers below shut down.
// Resetting the flag lets ProcessLock create a new section for another chain that is still in use.
bool LockShutdown(Layer* layer, MemoryOperation& operation) {
    if (Lock::CriticalSection* section = processLock.exchange(nullptr)) {
        delete section;
        Lock::ResetOnceFlag(processLockOnce);
    }
    return PassDown(layer, operation);
}

// ---- DebugFill ----

void FillNewBytes(uint32_t flags, void* at, size_t count) {
    // With neither bit set the bytes stay as the layer below delivered them.
    if (flags & kAllocZero) {
        std::memset(at, 0, count);
    } else if (flags & kAllocDebugFill) {
        std::memset(at, 0xDD, count);
    }
}

bool DebugFillAllocate(Layer* layer, MemoryOperation& operation) {
    if (!PassDown(layer, operation)) return false;
    // The size is the caller's own here, because SizePrefixAllocate puts it back before returning;
    // otherwise the fill would run past the block's end.
    FillNewBytes(operation.flags, operation.block, operation.size);
    return true;
}

bool DebugFillFree(Layer* layer, MemoryOperation& operation) {
    if ((operation.flags & kAllocDebugFill) && operation.block != nullptr) {
        // Asked from this layer down, where the block has the address the caller gave us.
        MemoryOperation query{.opcode = kOpSizeQuery, .block = operation.block};
        // Dispatches into this layer rather than passing down: its empty size query slot was
        // linked to the nearest implementing layer, and the slots below were shifted along with
        // it. In the default chain PassDown would reach the C heap's query, which answers -1, and
        // nothing would be filled.
        if (Dispatch(layer, query) && query.oldSize > 0) {
            std::memset(operation.block, 0xBB, static_cast<size_t>(query.oldSize));
        }
    }
    return PassDown(layer, operation);
}

bool DebugFillReallocate(Layer* layer, MemoryOperation& operation) {
    if (!PassDown(layer, operation)) return false;
    // Relies on a layer below reporting oldSize. Growing from 10 to 50 fills 40 bytes from offset
    // 10; shrinking, or an unknown size of -1, fills nothing.
    if (operation.oldSize >= 0 && operation.size > static_cast<size_t>(operation.oldSize)) {
        const size_t old = static_cast<size_t>(operation.oldSize);
        FillNewBytes(operation.flags, static_cast<char*>(operation.block) + old,
                     operation.size - old);
    }
    return true;
}

// ---- SizePrefix ----

static_assert(kSizePrefixBytes >= sizeof(uint64_t) && kSizePrefixBytes % alignof(uint64_t) == 0);
static_assert(kMaxBlockSize <= SIZE_MAX - kSizePrefixBytes, "size + prefix never wraps");

uint64_t& StoredSize(void* base) {
    return *static_cast<uint64_t*>(base);
}
// Inverse of BlockAfter; the argument must be a block handed out by a SizePrefix layer, as the
// bytes in front of it are read as its size.
void* PrefixOf(void* block) {
    return static_cast<char*>(block) - kSizePrefixBytes;
}
void* BlockAfter(void* base) {
    return static_cast<char*>(base) + kSizePrefixBytes;
}

bool SizePrefixAllocate(Layer* layer, MemoryOperation& operation) {
    const size_t size = operation.size;
    // Checked before the addition: SIZE_MAX - 15 plus a 16-byte prefix would wrap to 0 and get a
    // tiny block.
    if (size > kMaxBlockSize) {
        operation.block = nullptr;
        return false;
    }
    operation.size = size + kSizePrefixBytes;
    const bool ok = PassDown(layer, operation);
    // Restored on failure too, so the layers above see the size they passed in.
    operation.size = size;
    if (!ok || operation.block == nullptr) {
        operation.block = nullptr;
        return false;
    }
    StoredSize(operation.block) = size;
    operation.block = BlockAfter(operation.block);
    return true;
}

// Answers from the prefix without passing down, since the layer below knows the block by another
// address and a larger size.
bool SizePrefixSizeQuery(Layer*, MemoryOperation& operation) {
    if (operation.block == nullptr) return false;
    operation.oldSize = static_cast<int64_t>(StoredSize(PrefixOf(operation.block)));
    return true;
}

bool SizePrefixFree(Layer* layer, MemoryOperation& operation) {
    if (operation.block == nullptr) return PassDown(layer, operation);
    void* block = operation.block;
    operation.block = PrefixOf(block);
    // The stored size must be read before passing down, because the prefix is released together
    // with the block.
    operation.oldSize = static_cast<int64_t>(StoredSize(operation.block));
    const bool ok = PassDown(layer, operation);
    operation.block = block;
    return ok;
}

// Translates the block and the size to the heap's view, then back. On success the moved block gets
// its new size stored; on failure the caller's address is put back, and the old prefix still holds
// the old size.
bool SizePrefixReallocate(Layer* layer, MemoryOperation& operation) {
    void* block = operation.block;
    const size_t size = operation.size;
    if (size > kMaxBlockSize) return false;
    // A null block has no bytes yet, so a layer above fills the whole new block.
    const int64_t oldSize = block ? static_cast<int64_t>(StoredSize(PrefixOf(block))) : 0;
    operation.block = block ? PrefixOf(block) : nullptr;
    operation.size = size + kSizePrefixBytes;
    const bool ok = PassDown(layer, operation) && operation.block != nullptr;
    operation.size = size;
    if (ok) {
        StoredSize(operation.block) = size;
        operation.block = BlockAfter(operation.block);
    } else {
        operation.block = block;
    }
    operation.oldBlock = block;
    // Overwrites the -1 that CrtHeapReallocate leaves, which is what lets DebugFillReallocate find
    // where the new bytes begin.
    operation.oldSize = oldSize;
    return ok;
}

// ---- CrtHeap ----

// Zero-byte requests get a real block, so that a null result always means failure.
size_t HeapSize(size_t size) {
    return size != 0 ? size : 1;
}

bool CrtHeapAllocate(Layer*, MemoryOperation& operation) {
    operation.block = std::malloc(HeapSize(operation.size));
    return operation.block != nullptr;
}

// Succeeds with -1, as malloc offers no standard way to ask for a block's size.
bool CrtHeapSizeQuery(Layer*, MemoryOperation& operation) {
    operation.oldSize = -1;
    return true;
}

bool CrtHeapFree(Layer*, MemoryOperation& operation) {
    operation.oldSize = -1;
    std::free(operation.block);
    return true;
}

bool CrtHeapReallocate(Layer*, MemoryOperation& operation) {
    operation.oldBlock = operation.block;
    operation.oldSize = -1;
    // Resizing to 0 bytes may free the block and return null, which would look like a failure with
    // the old block still alive; HeapSize turns it into 1. When realloc does fail, the old block
    // remains valid and operation.block still names it.
    void* grown = std::realloc(operation.block, HeapSize(operation.size));
    if (grown == nullptr) return false;
    operation.block = grown;
    return true;
}

// Ends a shutdown at the bottom layer, where passing down would report false for want of a next
// layer.
bool Succeed(Layer*, MemoryOperation&) {
    return true;
}

// ---- Lazy and the process chain ----

bool LazyEntry(Layer*, MemoryOperation& operation);

// Starts at the lazy descriptor, which is never written through the head.
constinit OnceBuiltHead processChain{{const_cast<Layer*>(&MemoryLayer_Lazy)}, {}};

void ReleaseLazyUse() {
    Using::ReleaseUse(kModuleName);
}

Layer* BuildProcessChain() {
    // The first allocation may come from another module's static initialiser. Released by
    // atexit, this use outlasts every static object built since, so none of them frees into a
    // chain that is already shut down.
    Using::AddUse(kModuleName);
    std::atexit(&ReleaseLazyUse);
    return BuildDefaultChain();
}

// A thread that loaded the lazy head just before the build finished also lands here and gets the
// finished chain. If the build failed or the chain was shut down, the head is null and Dispatch
// returns false.
bool LazyEntry(Layer*, MemoryOperation& operation) {
    return Dispatch(BuildOnce(processChain, &BuildProcessChain), operation);
}

Layer* ProcessHead() {
    return processChain.head.load(std::memory_order_acquire);
}

Using::ModuleRegistration memoryModule{kModuleName, {"Quillmar::Debug"}, &Shutdown};
Using::ModuleRegistration allocatorStacksModule{
    "Quillmar::AllocatorStacks", {kModuleName}, nullptr};

}  // namespace

const Layer MemoryLayer_Lazy = {
    &MemoryLayer_Lazy, nullptr, {&LazyEntry, &LazyEntry, &LazyEntry, &LazyEntry, &LazyEntry}};
const Layer MemoryLayer_Lock = {
    &MemoryLayer_Lock,
    nullptr,
    {&LockedPassDown, &LockedPassDown, &LockedPassDown, &LockedPassDown, &LockShutdown}};
// The empty size query and shutdown entries are linked to lower layers when PushLayer copies the
// descriptor.
const Layer MemoryLayer_DebugFill = {
    &MemoryLayer_DebugFill,
    nullptr,
    {&DebugFillAllocate, nullptr, &DebugFillFree, &DebugFillReallocate, nullptr}};
const Layer MemoryLayer_SizePrefix = {
    &MemoryLayer_SizePrefix,
    nullptr,
    {&SizePrefixAllocate, &SizePrefixSizeQuery, &SizePrefixFree, &SizePrefixReallocate, nullptr}};
const Layer MemoryLayer_CrtHeap = {
    &MemoryLayer_CrtHeap,
    nullptr,
    {&CrtHeapAllocate, &CrtHeapSizeQuery, &CrtHeapFree, &CrtHeapReallocate, &Succeed}};

// The copy comes from malloc because FreeLayers releases it with free.
Layer* PushLayer(Layer** head, const Layer& descriptor) {
    auto* copy = static_cast<Layer*>(std::malloc(sizeof(Layer)));
    if (copy == nullptr) return nullptr;
    *copy = descriptor;
    if (copy->identity == nullptr) copy->identity = &descriptor;
    copy->next = *head;
    *head = copy;
    // Must follow the linking of next, since empty slots are filled from the layers below.
    for (int32_t opcode = kOpAllocate; opcode <= kOpShutdown; opcode += 4) {
        LinkEmptySlot(copy, opcode);
    }
    return copy;
}

void LinkEmptySlot(Layer* layer, int32_t opcode) {
    const int index = EntryIndex(opcode);
    if (layer == nullptr || index < 0 || layer->entries[index] != nullptr) return;
    // Shifts the whole column, not just the first slot. With A (empty) above B and C, A takes B's
    // entry and B takes C's; B's entry, now run with A as its layer, passes down into B's slot and
    // so reaches C's entry instead of running itself twice.
    for (Layer* at = layer; at != nullptr; at = at->next) {
        at->entries[index] = at->next ? at->next->entries[index] : nullptr;
    }
}

void ShutdownChain(Layer** head) {
    Layer* top = *head;
    *head = nullptr;
    if (top == nullptr) return;
    MemoryOperation operation{.opcode = kOpShutdown};
    Dispatch(top, operation);
    FreeLayers(top);
}

Layer* BuildOnce(OnceBuiltHead& once, ChainBuilder build) {
    struct Build {
        OnceBuiltHead* once;
        ChainBuilder build;
    } pending{&once, build};
    // The callback takes a single untyped argument, so both parameters travel in a struct on this
    // stack frame.
    Lock::CallOnce(
        once.built,
        [](void* argument) {
            auto* p = static_cast<Build*>(argument);
            p->once->head.store(p->build(), std::memory_order_release);
        },
        &pending);
    // Reads the head again instead of returning the build's result, so that a head dropped later
    // is seen as null.
    return once.head.load(std::memory_order_acquire);
}

Layer* BuildDefaultChain() {
    Layer* head = nullptr;
    // Listed bottom first, because each push goes on top. DebugFill has to sit above SizePrefix to
    // learn old sizes from it, and Lock sits on top to cover all of them.
    for (const Layer* kind : {&MemoryLayer_CrtHeap, &MemoryLayer_SizePrefix, &MemoryLayer_DebugFill,
                              &MemoryLayer_Lock}) {
        if (PushLayer(&head, *kind) == nullptr) {
            // Frees the copies without dispatching a shutdown, so the lock shared with other
            // chains is left alone.
            FreeLayers(head);
            return nullptr;
        }
    }
    return head;
}

bool Alloc(size_t size, uint32_t flags, void** block, const char* tag) {
    if (block == nullptr) return false;
    MemoryOperation operation{
        .opcode = kOpAllocate, .size = size, .flags = flags, .tag = tag ? tag : ""};
    const bool ok = Dispatch(ProcessHead(), operation) && operation.block != nullptr;
    *block = ok ? operation.block : nullptr;
    return ok;
}

bool Realloc(void** block, size_t size, uint32_t flags, const char* tag) {
    if (block == nullptr) return false;
    MemoryOperation operation{.opcode = kOpReallocate,
                              .size = size,
                              .block = *block,
                              .flags = flags,
                              .tag = tag ? tag : ""};
    // Returns before *block is written, so a failed resize leaves the caller's pointer alone.
    if (!Dispatch(ProcessHead(), operation) || operation.block == nullptr) return false;
    *block = operation.block;
    return true;
}

void FreeTagged(void* block, uint32_t flags, const char* tag) {
    if (block == nullptr) return;
    MemoryOperation operation{
        .opcode = kOpFree, .block = block, .flags = flags, .tag = tag ? tag : ""};
    Dispatch(ProcessHead(), operation);
}

int64_t BlockSize(const void* block) {
    if (block == nullptr) return -1;
    MemoryOperation operation{.opcode = kOpSizeQuery, .block = const_cast<void*>(block)};
    return Dispatch(ProcessHead(), operation) ? operation.oldSize : -1;
}

void Shutdown() {
    // Consume the build, so that a chain never built is never built after this either.
    Lock::CallOnce(
        processChain.built, [](void*) {}, nullptr);
    Layer* head = processChain.head.exchange(nullptr, std::memory_order_acq_rel);
    // The lazy descriptor is a static object, not a malloc copy, so it must not reach FreeLayers.
    // On a second call the head is null, and ShutdownChain returns at once.
    if (head == &MemoryLayer_Lazy) return;
    ShutdownChain(&head);
}

}  // namespace Quillmar::Memory
