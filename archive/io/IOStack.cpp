/*
 * Opens, shares and closes I/O stacks, and turns each public call into an IOOperation that
 * CallLayer runs from the top of the composed table. The disk file functions derive a layer mask
 * and an open mode from their flags, OpenStack finds the table for the mask, and OpenStackOn runs
 * the open and wraps the stack in a record. Records count as references, and dropping the last one
 * runs the close and frees the stack. Layers use the functions ending in Below, or
 * WriteBelowExactly, to send a fresh operation to the table beneath them.
 */
#include "archive/io/IOStack.h"

#include "archive/io/IOError.h"
#include "archive/io/IOHandler.h"
#include "archive/io/IOLayers.h"
#include "archive/io/IOStackManager.h"
#include "archive/io/KvtErrorHandler.h"
#include "base/file/FileStackPosix.h"

namespace System_Kelvat {

namespace File = Quillmar::File;

IOStack::IOStack() = default;
IOStack::~IOStack() {
    // The handler reads through the piece stack: it goes first.
    handler.reset();
    CloseFileRecord(md5Stack);
}

// A new stack starts with zero references, so its first record brings the count to one.
HZFILERecord* NewFileRecord(IOStack* stack) {
    AddStackReference(stack);
    return new HZFILERecord{stack};
}

void CloseFileRecord(HZFILERecord* file) {
    if (file == nullptr) return;
    // Read before the record is deleted, since the stack is released only afterwards.
    IOStack* stack = file->stack;
    delete file;
    if (stack != nullptr) ReleaseStack(stack);
}

void AddStackReference(IOStack* stack) {
    // Relaxed order is enough for an increment: whoever adds a reference already has the stack
    // through another one or has just created it.
    if (stack != nullptr) stack->references.fetch_add(1, std::memory_order_relaxed);
}

bool ReleaseStack(IOStack* stack) {
    if (stack == nullptr) return false;
    // fetch_sub gives the count before the drop, so 1 means this was the last reference. The
    // acquire and release order makes what other threads did to the stack visible before it is
    // deleted.
    if (stack->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return true;
    IOOperation close;
    close.code = kIOClose;
    close.stack = stack;
    // The close needs the layers' state, so it runs before the delete. The stack is freed even
    // when the close fails, so the result can be reported but the close not repeated.
    const bool closed = CallLayer(stack->table, close);
    delete stack;
    return closed;
}

bool OpenStack(uint32_t mask, IOOperation& open, HZFILERecord** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    const LayerTables* table = IOStackManager::TableFor(mask);
    if (table == nullptr) return false;
    return OpenStackOn(table, mask, open, out);
}

bool OpenStackOn(const LayerTables* table, uint32_t mask, IOOperation& open, HZFILERecord** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    if (table == nullptr) return false;
    auto* stack = new IOStack;
    stack->mask = mask;
    stack->table = table;
    // Code and stack are set here, so a caller fills in only the fields of the open itself.
    open.code = kIOOpen;
    open.stack = stack;
    // A layer that fails after the layers below it opened closes them before it returns, so
    // nothing is left open here.
    if (!CallLayer(table, open)) {
        // No reference has been taken yet. ReleaseStack would be wrong here, as it would send a
        // close to layers that did not open.
        delete stack;
        return false;
    }
    *out = NewFileRecord(stack);
    return true;
}

// ---- the generic entry points ----

namespace {

IOOperation On(HZFILERecord* file, IOOpCode code) {
    IOOperation op;
    op.code = code;
    op.stack = file->stack;
    return op;
}

bool HasStack(const HZFILERecord* file) {
    return file != nullptr && file->stack != nullptr;
}

}  // namespace

bool ReadAt(HZFILERecord* file, void* buffer, int64_t offset, uint32_t* count) {
    if (!HasStack(file) || count == nullptr) return false;
    IOOperation op = On(file, kIORead);
    op.buffer = buffer;
    op.offset = offset;
    op.count = *count;
    // The table is taken from the stack on each call, because a layer may have swapped it since
    // the open. A short read is a success with a smaller count.
    const bool ok = CallLayer(file->stack->table, op);
    *count = ok ? op.count : 0;
    return ok;
}

bool WriteAt(HZFILERecord* file, const void* buffer, int64_t offset, uint32_t* count) {
    if (!HasStack(file) || count == nullptr) return false;
    IOOperation op = On(file, kIOWrite);
    // An operation has one buffer field for both directions, so layers must not write through it
    // when the code is kIOWrite.
    op.buffer = const_cast<void*>(buffer);
    op.offset = offset;
    op.count = *count;
    const bool ok = CallLayer(file->stack->table, op);
    *count = ok ? op.count : 0;
    return ok;
}

bool Flush(HZFILERecord* file) {
    if (!HasStack(file)) return true;
    IOOperation op = On(file, kIOFlush);
    return CallLayer(file->stack->table, op);
}

uint64_t GetSize(HZFILERecord* file) {
    if (!HasStack(file)) return ~uint64_t{0};
    IOOperation op = On(file, kIOGetSize);
    // All ones marks a failure, so a caller has to test for it before calculating with the size.
    return CallLayer(file->stack->table, op) ? op.size : ~uint64_t{0};
}

bool SetSize(HZFILERecord* file, uint64_t size) {
    if (!HasStack(file)) return false;
    IOOperation op = On(file, kIOSetSize);
    op.size = size;
    return CallLayer(file->stack->table, op);
}

bool SetPosition(HZFILERecord* file, uint64_t position) {
    if (!HasStack(file)) return false;
    IOOperation op = On(file, kIOSetPosition);
    // The position travels in the operation's size field.
    op.size = position;
    return CallLayer(file->stack->table, op);
}

bool Reopen(HZFILERecord* file, uint32_t fileOpenMode) {
    if (!HasStack(file)) return false;
    IOOperation op = On(file, kIOReopen);
    op.fileOpenMode = fileOpenMode;
    return CallLayer(file->stack->table, op);
}

bool ReleaseCaches(HZFILERecord* file) {
    if (!HasStack(file)) return false;
    IOOperation op = On(file, kIOReleaseCaches);
    return CallLayer(file->stack->table, op);
}

bool GetPhysicalAddressSpan(HZFILERecord* file, uint64_t* offset, uint32_t* length,
                            bool streamed) {
    if (!HasStack(file) || offset == nullptr || length == nullptr) return false;
    IOOperation op = On(file, kIOSpanQuery);
    op.spanOffset = *offset;
    op.spanLength = *length;
    op.streamed = streamed;
    // The caller's range changes only when the query succeeds.
    if (!CallLayer(file->stack->table, op)) return false;
    *offset = op.spanOffset;
    *length = op.spanLength;
    return true;
}

// ---- what layers ask the layer below ----

bool ReadBelow(const LayerTables* below, IOStack* stack, void* buffer, uint64_t offset,
               uint32_t* count) {
    IOOperation op;
    op.code = kIORead;
    op.stack = stack;
    op.buffer = buffer;
    op.offset = static_cast<int64_t>(offset);
    op.count = *count;
    // A short read still gives true, so a layer that needs all the bytes must compare *count with
    // what it asked for.
    const bool ok = CallLayer(below, op);
    *count = ok ? op.count : 0;
    return ok;
}

bool WriteBelowExactly(const LayerTables* below, IOStack* stack, const void* buffer,
                       uint64_t offset, uint32_t count) {
    IOOperation op;
    op.code = kIOWrite;
    op.stack = stack;
    op.buffer = const_cast<void*>(buffer);
    // Offsets up to kMaxStackOffset keep their value in this cast; a larger one would turn
    // negative.
    op.offset = static_cast<int64_t>(offset);
    op.count = count;
    return CallLayer(below, op) && op.count == count;
}

bool GetSizeBelow(const LayerTables* below, IOStack* stack, uint64_t* size) {
    IOOperation op;
    op.code = kIOGetSize;
    op.stack = stack;
    // On failure *size keeps its old value.
    if (!CallLayer(below, op)) return false;
    *size = op.size;
    return true;
}

bool CloseBelow(const LayerTables* below, IOStack* stack) {
    IOOperation op;
    op.code = kIOClose;
    op.stack = stack;
    return CallLayer(below, op);
}

// ---- disk files ----

uint32_t DiskFileMask(uint32_t flags) {
    using namespace Quillmar::Kelvat;
    uint32_t mask = kLayerDirect;
    if (flags & kOpenFileLockLayer) mask |= kLayerLock;
    // Unbuffered files get the unit cache bit as well: flags 0x40 and 0x80 together give 0x1 +
    // 0x40 + 0x80 + 0x100 = 0x1C1.
    if (flags & kOpenFileUnbuffered) mask |= kLayerUnbuffered | kLayerUnitCache;
    if (flags & kOpenFileReadBack) mask |= kLayerReadBack;
    return mask;
}

uint32_t DiskFileOpenMode(uint32_t flags) {
    using namespace Quillmar::Kelvat;
    // Read access stays on for files opened to write, since read-back has to read what was
    // written.
    uint32_t mode = File::kOpenRead | File::kOpenShareRead;
    if (flags & kOpenFileShareWrite) mode |= File::kOpenShareWrite;
    // With write access a missing file is created (no disposition: open always).
    if (flags & kOpenFileWrite) {
        mode |= File::kOpenWrite;
    } else {
        mode |= File::kOpenExisting;
    }
    // The same flag selects the unbuffered layer in DiskFileMask. The two must stay together,
    // because direct I/O needs the aligned transfers which that layer makes.
    if (flags & kOpenFileUnbuffered) mode |= File::kOpenWriteThrough | File::kOpenDirectIo;
    return mode;
}

bool OpenDiskFile(const char* path, uint32_t flags, HZFILERecord** out,
                  const File::FileStack* fileStack) {
    IOOperation open;
    open.path = path;
    open.flags = flags;
    open.fileOpenMode = DiskFileOpenMode(flags);
    open.fileStack = fileStack;
    return OpenStack(DiskFileMask(flags), open, out);
}

bool CreateDiskFile(HZFILERecord** out, const char* path, uint32_t flags,
                    const File::FileStack* fileStack) {
    using namespace Quillmar::Kelvat;
    IOOperation open;
    open.path = path;
    open.flags = flags;
    open.fileOpenMode = File::kOpenRead | File::kOpenWrite | File::kOpenShareRead |
                        ((flags & kCreateReplace) ? File::kOpenCreateAlways : File::kOpenCreateNew);
    open.fileStack = fileStack;
    // Only the lock bit adds a layer here; other bits reach the layers in open.flags but do not
    // change the mask.
    uint32_t mask = kLayerDirect;
    if (flags & kCreateLockLayer) mask |= kLayerLock;
    return OpenStack(mask, open, out);
}

}  // namespace System_Kelvat
