#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/memory/Memory.h"

namespace Quillmar::Util {

// A growable array of trivially copyable items that keeps up to N of them inline and moves to
// the heap beyond that. Resizing keeps the first min(old, new) items; items added by growing
// are uninitialised. Not copyable: the data pointer may point into the object itself.
template <typename T, uint32_t N>
class InlineArray {
    static_assert(std::is_trivially_copyable_v<T>, "items are moved with memcpy");

public:
    InlineArray() = default;
    // Fails like Resize: check Size() when the size is large enough to need the heap.
    explicit InlineArray(uint32_t size) { Resize(size); }
    ~InlineArray() { FreeHeap(); }

    InlineArray(const InlineArray&) = delete;
    InlineArray& operator=(const InlineArray&) = delete;

    // False when the heap array cannot be had; the content and size are then unchanged.
    bool Resize(uint32_t count) {
        if (count <= N) {
            if (OnHeap()) {
                CopyItems(InlineData(), data_, count);
                Memory::Free(data_);
                data_ = InlineData();
            }
            size_ = count;
            return true;
        }
        if (OnHeap() && count == size_) return true;
        void* block = nullptr;
        if (!Memory::Alloc(size_t{count} * sizeof(T), 0, &block, "InlineArray")) return false;
        T* grown = static_cast<T*>(block);
        CopyItems(grown, data_, count < size_ ? count : size_);
        FreeHeap();
        data_ = grown;
        size_ = count;
        return true;
    }

    uint32_t Size() const { return size_; }
    T* Data() { return data_; }
    const T* Data() const { return data_; }
    T& operator[](uint32_t i) { return data_[i]; }
    const T& operator[](uint32_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

    bool OnHeap() const { return data_ != nullptr && data_ != InlineData(); }

private:
    T* InlineData() { return N > 0 ? inline_.data() : nullptr; }
    const T* InlineData() const { return N > 0 ? inline_.data() : nullptr; }
    static void CopyItems(T* to, const T* from, uint32_t count) {
        if (count > 0) std::memcpy(to, from, size_t{count} * sizeof(T));
    }
    void FreeHeap() {
        if (OnHeap()) Memory::Free(data_);
        data_ = InlineData();
    }

    uint32_t size_ = 0;
    T* data_ = InlineData();
    std::array<T, N> inline_;
};

}  // namespace Quillmar::Util
