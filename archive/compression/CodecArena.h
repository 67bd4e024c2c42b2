#pragma once
#include <cstddef>
#include <cstdint>

namespace System_ZComp {

// The calling thread's working memory for zlib and liblzma: 300000 bytes handed out in order
// and given back all at once by Reset at the start of each codec call. What does not fit comes
// from the memory layer and goes back there when freed. Blocks keep malloc's alignment.
class CodecArena {
public:
    static constexpr size_t kSize = 300000;

    // The calling thread's arena, made on first use.
    static CodecArena& ForThisThread();

    void Reset() { used_ = 0; }
    // Null when neither the arena nor the memory layer has the bytes.
    void* Allocate(size_t size);
    void Free(void* block);

    // zlib's and liblzma's allocator signatures, with the arena as their opaque pointer.
    static void* ZlibAlloc(void* arena, unsigned items, unsigned size);
    static void ZlibFree(void* arena, void* block);
    static void* LzmaAlloc(void* arena, size_t items, size_t size);
    static void LzmaFree(void* arena, void* block);

    // For tests: bytes taken from the arena since the last Reset, and blocks that had to come
    // from the memory layer over the thread's life.
    size_t Used() const { return used_; }
    uint64_t FallbackCount() const { return fallbacks_; }

    CodecArena();
    ~CodecArena();
    CodecArena(const CodecArena&) = delete;
    CodecArena& operator=(const CodecArena&) = delete;

private:
    bool Owns(const void* block) const;

    uint8_t* bytes_;
    size_t used_ = 0;
    uint64_t fallbacks_ = 0;
};

}  // namespace System_ZComp
