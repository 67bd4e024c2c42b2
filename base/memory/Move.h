#pragma once
#include <cstddef>

namespace Quillmar::Memory {

// Copies size bytes from src to dst; the ranges may overlap.
void Move(size_t size, const void* src, void* dst);

}  // namespace Quillmar::Memory
