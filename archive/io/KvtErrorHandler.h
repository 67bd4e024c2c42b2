#pragma once
#include <cstdint>

#include "archive/io/IOStack.h"

// What an archived file's stack asks when a read or write fails. This base handler repairs
// nothing: each question fails with error 104. The repair handlers derive from it.
namespace Quillmar::Kelvat {

class KvtErrorHandler {
public:
    virtual ~KvtErrorHandler() = default;
    // May supply the bytes of a failed read; true when buffer now holds them.
    virtual bool HandleReadKVTFileError(System_Kelvat::IOStack* stack, void* buffer,
                                        int64_t offset, uint32_t count);
    // May complete a failed write; true when it is done.
    virtual bool HandleWriteFileError(System_Kelvat::IOStack* stack, const void* buffer,
                                      int64_t offset, uint32_t count);
};

}  // namespace Quillmar::Kelvat
