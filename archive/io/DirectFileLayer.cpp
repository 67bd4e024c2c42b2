// The direct file layer (0x1): the base library's file API under a stack.
#include <algorithm>

#include "archive/io/IOError.h"
#include "archive/io/IOLayers.h"

namespace System_Kelvat {
namespace {

namespace File = Quillmar::File;
using Quillmar::Kelvat::ZFILE_ERROR_INVALID_PARAMETER;

// The base library moves at most this much per call (its counts are 32-bit signed).
constexpr uint32_t kPiece = 0x40000000;

// A file stays with the providers that opened it, so that a provider pushed or popped later
// never sees a record it did not make.
bool Run(IOStack* stack, File::FileOperation& op) {
    return File::DispatchFileOperation(stack->fileStack, op);
}

File::FileOperation ForStream(IOStack* stack, File::FileOpcode code) {
    File::FileOperation op;
    op.opcode = code;
    op.record = stack->stream;
    return op;
}

// Sets stack->stream only on success, and an open that reports success without a record counts as
// failed.
bool OpenStream(IOStack* stack, const char* path, uint32_t mode) {
    File::FileOperation op;
    op.opcode = File::kOpOpen;
    op.path = path;
    op.openFlags = mode;
    if (!Run(stack, op) || op.record == nullptr) return false;
    stack->stream = op.record;
    return true;
}

bool CloseStream(IOStack* stack) {
    if (stack->stream == nullptr) return true;
    File::FileOperation op = ForStream(stack, File::kOpClose);
    // Cleared before the close is dispatched, so a close that fails is not tried again on the same
    // record; op already holds the record. Closing a stack with no stream succeeds.
    stack->stream = nullptr;
    return Run(stack, op);
}

bool StreamSize(IOStack* stack, uint64_t* size) {
    File::FileOperation op = ForStream(stack, File::kOpGetInfo);
    // Missing information or a negative size is a failure, so the cast below never turns a
    // negative number into a huge size.
    if (!Run(stack, op) || op.info == nullptr || op.info->size < 0) return false;
    *size = static_cast<uint64_t>(op.info->size);
    return true;
}

bool Open(const LayerTables*, IOOperation& op) {
    IOStack* stack = op.stack;
    if (op.path == nullptr) {
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - no path", "System_Kelvat::DirectFile::Open");
    }
    // Has to come before OpenStream, since Run dispatches through stack->fileStack. Without a
    // stack from the caller, the file gets its own copy of the default one.
    stack->fileStack = op.fileStack != nullptr ? *op.fileStack : File::CopyDefaultStack();
    if (!OpenStream(stack, op.path, op.fileOpenMode)) return false;
    uint64_t size = 0;
    if (!StreamSize(stack, &size)) {
        // A failed open must not leave the stream behind.
        CloseStream(stack);
        return false;
    }
    stack->fileOpenMode = op.fileOpenMode;
    stack->name = op.path;
    // Nothing is packed at this level, so stored size and file size are the same number.
    stack->blockEntry.storedSize = size;
    stack->blockEntry.fileSize = size;
    stack->position = 0;
    return true;
}

bool Close(const LayerTables*, IOOperation& op) {
    return CloseStream(op.stack);
}

// Reads in pieces until the count is met or the file ends. Reaching the end is a success with a
// smaller op.count; a failing piece returns false with op.count telling how much arrived before
// it.
bool Read(const LayerTables*, IOOperation& op) {
    // Takes the count from the limit instead of adding it to the offset, so no sum can overflow.
    if (op.offset < 0 || static_cast<uint64_t>(op.offset) > kMaxStackOffset - op.count) {
        op.count = 0;
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - offset:%lld", "System_Kelvat::DirectFile::Read",
                      static_cast<long long>(op.offset));
    }
    const uint32_t wanted = op.count;
    uint32_t done = 0;
    while (done < wanted) {
        // A request of 0xC0000000 bytes becomes three pieces of 0x40000000, each of which fits the
        // signed 32-bit count.
        const uint32_t asked = std::min(wanted - done, kPiece);
        File::FileOperation read = ForStream(op.stack, File::kOpReadAt);
        read.buffer = static_cast<char*>(op.buffer) + done;
        read.count = static_cast<int32_t>(asked);
        read.offset = op.offset + done;
        if (!Run(op.stack, read)) {
            op.count = done;
            return false;
        }
        // A negative count is taken as 0, which is less than asked and so ends the loop.
        const uint32_t got = static_cast<uint32_t>(std::max(read.count, 0));
        done += got;
        if (got < asked) break;  // the end of the file
    }
    op.count = done;
    return true;
}

// Differs from Read in that a short piece does not end the loop: the next one goes on from where
// it stopped.
bool Write(const LayerTables*, IOOperation& op) {
    if (op.offset < 0 || static_cast<uint64_t>(op.offset) > kMaxStackOffset - op.count) {
        op.count = 0;
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - offset:%lld", "System_Kelvat::DirectFile::Write",
                      static_cast<long long>(op.offset));
    }
    const uint32_t wanted = op.count;
    uint32_t done = 0;
    while (done < wanted) {
        File::FileOperation write = ForStream(op.stack, File::kOpWriteAt);
        write.buffer = static_cast<char*>(op.buffer) + done;
        write.count = static_cast<int32_t>(std::min(wanted - done, kPiece));
        write.offset = op.offset + done;
        // A piece that moves nothing counts as a failure; otherwise done would stand still and the
        // loop would never end.
        if (!Run(op.stack, write) || write.count <= 0) {
            op.count = done;
            return false;
        }
        done += static_cast<uint32_t>(write.count);
    }
    op.count = done;
    return true;
}

bool Flush(const LayerTables*, IOOperation& op) {
    File::FileOperation flush = ForStream(op.stack, File::kOpFlush);
    return Run(op.stack, flush);
}

// Asks the file each time instead of using the size noted at open, so growth by writes is seen.
bool GetSize(const LayerTables*, IOOperation& op) {
    return StreamSize(op.stack, &op.size);
}

bool SetSize(const LayerTables*, IOOperation& op) {
    if (op.size > kMaxStackOffset) return false;
    File::FileOperation set = ForStream(op.stack, File::kOpSetSize);
    set.offset = static_cast<int64_t>(op.size);
    return Run(op.stack, set);
}

// The target position arrives in op.size, the same field SetSize uses for the new size.
bool SetPosition(const LayerTables*, IOOperation& op) {
    if (op.size > kMaxStackOffset) return false;
    File::FileOperation set = ForStream(op.stack, File::kOpSetPosition);
    set.offset = static_cast<int64_t>(op.size);
    set.origin = 0;
    return Run(op.stack, set);
}

// Opens the same name again through the same providers; a mode of 0 keeps the current one. If the
// open fails, the stack is left without a stream and with its old mode. Position and entry sizes
// are not touched.
bool Reopen(const LayerTables*, IOOperation& op) {
    IOStack* stack = op.stack;
    CloseStream(stack);
    const uint32_t mode = op.fileOpenMode != 0 ? op.fileOpenMode : stack->fileOpenMode;
    if (!OpenStream(stack, stack->name.c_str(), mode)) return false;
    stack->fileOpenMode = mode;
    return true;
}

}  // namespace

// The functions are matched to operations by their place in the list, so the order must not
// change; the two empty slots at the end have no function here.
const LayerTables kDirectLayerTable = {
    kLayerDirect,
    nullptr,
    {{&Open}, {&Close}, {&Read}, {&Write}, {&Flush}, {&GetSize}, {&SetSize}, {&SetPosition},
     {&Reopen}, {}, {}},
};

}  // namespace System_Kelvat
