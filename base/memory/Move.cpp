/*
 * Forwards to memmove, but skips zero sizes, whose pointers may be null.
 */
#include "base/memory/Move.h"

#include <cstring>

namespace Quillmar::Memory {

void Move(size_t size, const void* src, void* dst) {
    if (size != 0) std::memmove(dst, src, size);
}

}  // namespace Quillmar::Memory
