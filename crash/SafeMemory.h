#pragma once
// Reads of this process's memory through the kernel: an unmapped or unreadable address gives
// false instead of a fault. For memory that another thread may unmap, or that a broken pointer
// names.
#include <cstddef>
#include <cstdint>

namespace Quillmar::Debug {

// Copies size bytes from address into buffer; false unless every byte could be read.
bool ReadMemory(uint64_t address, void* buffer, size_t size);

// The kernel's thread id of the calling thread.
uint32_t CurrentKernelThreadId();

}  // namespace Quillmar::Debug
