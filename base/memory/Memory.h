#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/lock/CallOnce.h"

// The allocator chain. Every allocation of the base and archive libraries goes through one
// process-wide chain of layers, each adding one service and handing the operation to the layer
// below; the bottom layer is the C heap. The process chain is, top to bottom:
//   MemoryLayer_Lock       one process-wide re-entrant lock around every operation
//   MemoryLayer_DebugFill  fill patterns: 0xDD on allocate, 0xBB on free (flag kAllocDebugFill)
//   MemoryLayer_SizePrefix a 16-byte prefix that keeps the requested size
//   MemoryLayer_CrtHeap    malloc, realloc and free
// It builds itself on the first operation and is torn down by Shutdown, after which
// allocations fail and frees are ignored. Other chains can be built with PushLayer.
namespace Quillmar::Memory {

// Bits of MemoryOperation::flags. Other bits travel down the chain unchanged.
enum AllocFlags : uint32_t {
    kAllocZero = 0x1,       // new bytes are 0; wins over kAllocDebugFill
    kAllocDebugFill = 0x4,  // new bytes are 0xDD; a free overwrites the block with 0xBB
};

// Each code selects the entry of the same rank in Layer::entries (8 the first, 24 the fifth).
enum MemoryOpcode : int32_t {
    kOpAllocate = 8,
    kOpSizeQuery = 12,
    kOpFree = 16,
    kOpReallocate = 20,
    kOpShutdown = 24,
};
inline constexpr int kLayerEntryCount = 5;

// Bytes in front of every block of a SizePrefix layer; blocks keep the heap's alignment.
inline constexpr size_t kSizePrefixBytes = alignof(std::max_align_t);
// Largest block a SizePrefix layer hands out (1 TiB). Larger requests fail like exhaustion.
inline constexpr size_t kMaxBlockSize = size_t{1} << 40;

struct MemoryOperation {
    int32_t opcode = 0;
    size_t size = 0;        // bytes asked for by allocate and reallocate
    void* block = nullptr;  // in: the block to free, resize or query; out: the new block
    uint32_t flags = 0;     // AllocFlags
    const char* file = "";  // source position, for layers that record callers
    int32_t line = 0;
    const char* tag = "";      // the caller's name, or empty
    int64_t oldSize = -1;      // the size the chain keeps for the block; -1 when none does
    void* oldBlock = nullptr;  // reallocate: where the block was
};

struct Layer;
// A layer's operation: called with the layer it was dispatched into, which after LinkEmptySlot
// may sit above the layer that defined the entry, so entries keep no state in their layer.
// False when it failed.
using LayerEntry = bool (*)(Layer* layer, MemoryOperation& operation);

struct Layer {
    // The static descriptor of the layer's kind; heap copies carry it over.
    const Layer* identity;
    Layer* next;  // toward the heap; null at the bottom
    // allocate, size query, free, reallocate, shutdown; an entry may be empty.
    LayerEntry entries[kLayerEntryCount];
};

// The layer kinds, as static descriptors; chains hold heap copies of them.
// Lazy: every entry builds the process chain (once) and runs the operation on it.
extern const Layer MemoryLayer_Lazy;
extern const Layer MemoryLayer_Lock;
extern const Layer MemoryLayer_DebugFill;
extern const Layer MemoryLayer_SizePrefix;
extern const Layer MemoryLayer_CrtHeap;

// Runs the layer's entry for the operation's code. False for a null layer, an unknown code or
// an empty entry.
inline bool Dispatch(Layer* layer, MemoryOperation& operation) {
    // Unsigned, so that codes below 8 come out large.
    const uint32_t offset = static_cast<uint32_t>(operation.opcode) - kOpAllocate;
    if (layer == nullptr || offset > kOpShutdown - kOpAllocate || offset % 4 != 0) return false;
    const LayerEntry entry = layer->entries[offset / 4];
    return entry != nullptr && entry(layer, operation);
}
// How a layer hands an operation on: Dispatch into its next layer (false at the bottom).
inline bool PassDown(Layer* layer, MemoryOperation& operation) {
    return Dispatch(layer->next, operation);
}

// Copies the descriptor into a new C-heap block, links it above *head and makes it the head,
// then links its empty entries (LinkEmptySlot for every code). A descriptor without identity
// gives its copy its own address as identity. Returns the copy; null, with the chain
// unchanged, when the copy cannot be had.
Layer* PushLayer(Layer** head, const Layer& descriptor);

// When the layer's entry for the code is empty, every entry for that code from this layer down
// takes the entry of the layer below it, and the bottom one becomes empty. A dispatch into the
// layer then runs the nearest layer below that implements the operation, and that layer's own
// pass-down reaches the next implementing one. Nothing happens for a non-empty entry.
void LinkEmptySlot(Layer* layer, int32_t opcode);

// Dispatches a shutdown from *head, frees every layer (all must come from PushLayer) and
// empties the chain.
void ShutdownChain(Layer** head);

// A chain head that its first user builds. Callers that arrive during the build wait for it;
// nobody builds a second time, also not after the head has been dropped.
struct OnceBuiltHead {
    std::atomic<Layer*> head{nullptr};
    Lock::OnceFlag built;
};
using ChainBuilder = Layer* (*)();
// Builds the head with build() when nobody has yet; returns the current head.
Layer* BuildOnce(OnceBuiltHead& once, ChainBuilder build);

// Builds a process-style chain (Lock, DebugFill, SizePrefix, CrtHeap). Null when a layer
// copy cannot be had. Every Lock layer uses the one process-wide section, which a shutdown of
// any chain holding one deletes (it is created again on next use).
Layer* BuildDefaultChain();

// The process chain. *block receives a block of at least size bytes aligned like malloc's,
// or null: on exhaustion, for sizes above kMaxBlockSize, and after Shutdown. No message is
// given. True when a block was had.
bool Alloc(size_t size, uint32_t flags, void** block, const char* tag = "");

// Resizes *block (a null *block allocates), keeping min(old, new) bytes; the bytes added by
// growing are filled as flags ask. On failure *block is unchanged and still owned by the
// caller.
bool Realloc(void** block, size_t size, uint32_t flags, const char* tag = "");

// Frees a block of the process chain; kAllocDebugFill overwrites it with 0xBB first. Null
// blocks, and every free after Shutdown, are ignored.
void FreeTagged(void* block, uint32_t flags, const char* tag);
inline void Free(void* block) {
    FreeTagged(block, 0, "");
}

// The size the block was asked with; -1 for null and after Shutdown.
int64_t BlockSize(const void* block);

// The "Quillmar::Memory" module's shutdown: tears the process chain down for good. Only at
// exit, when no other thread allocates; calling it again does nothing.
void Shutdown();

}  // namespace Quillmar::Memory
