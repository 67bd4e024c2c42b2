#pragma once
#include <cstdint>

#include "base/lock/Atomic.h"

namespace Quillmar::Lock {

// Intrusive reference count. The count is 0 after construction; holders add references and
// the last Release deletes the object through its virtual destructor.
class RefCounted {
public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;
    virtual ~RefCounted() = default;

    int32_t AddRef() { return AtomicIncrement(&referenceCount_); }
    // The new count; at exactly 0 the object is gone. A count that goes below 0 (a release too
    // many) deletes nothing.
    int32_t Release() {
        int32_t count = AtomicDecrement(&referenceCount_);
        if (count == 0) delete this;
        return count;
    }
    int32_t ReferenceCount() const { return AtomicLoad(&referenceCount_); }

private:
    int32_t referenceCount_ = 0;
};

}  // namespace Quillmar::Lock
