#include "archive/compression/CodecArena.h"

#include <cstdint>
#include <new>

#include "base/memory/Memory.h"

namespace System_ZComp {
namespace {

// 16 rather than 4: on x86-64 the codecs' structures want malloc's alignment.
constexpr size_t kGrain = 16;

}  // namespace

CodecArena& CodecArena::ForThisThread() {
    thread_local CodecArena arena;
    return arena;
}

// The arena itself comes from the C++ heap: it lives until its thread ends, which may be
// after the memory layer has shut down.
CodecArena::CodecArena() : bytes_(new (std::nothrow) uint8_t[kSize]) {}

CodecArena::~CodecArena() {
    delete[] bytes_;
}

bool CodecArena::Owns(const void* block) const {
    // Compared as addresses: the block may be from anywhere.
    const auto begin = reinterpret_cast<uintptr_t>(bytes_);
    const auto address = reinterpret_cast<uintptr_t>(block);
    return bytes_ != nullptr && address >= begin && address < begin + kSize;
}

void* CodecArena::Allocate(size_t size) {
    if (size == 0) size = 1;
    if (bytes_ != nullptr && size <= kSize - used_) {
        const size_t rounded = (size + kGrain - 1) & ~(kGrain - 1);
        void* block = bytes_ + used_;
        used_ = rounded <= kSize - used_ ? used_ + rounded : kSize;
        return block;
    }
    void* block = nullptr;
    if (!Quillmar::Memory::Alloc(size, 0, &block, "ZCompArena")) return nullptr;
    ++fallbacks_;
    return block;
}

void CodecArena::Free(void* block) {
    if (block != nullptr && !Owns(block)) Quillmar::Memory::Free(block);
}

void* CodecArena::ZlibAlloc(void* arena, unsigned items, unsigned size) {
    const uint64_t bytes = uint64_t(items) * size;
    if (bytes > SIZE_MAX) return nullptr;
    return static_cast<CodecArena*>(arena)->Allocate(size_t(bytes));
}

void CodecArena::ZlibFree(void* arena, void* block) {
    static_cast<CodecArena*>(arena)->Free(block);
}

void* CodecArena::LzmaAlloc(void* arena, size_t items, size_t size) {
    if (size != 0 && items > SIZE_MAX / size) return nullptr;
    return static_cast<CodecArena*>(arena)->Allocate(items * size);
}

void CodecArena::LzmaFree(void* arena, void* block) {
    static_cast<CodecArena*>(arena)->Free(block);
}

}  // namespace System_ZComp
