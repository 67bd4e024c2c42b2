// The archived-file layer (0x2): a file inside an archive, served by its handler; and the plain
// handler that the richer ones derive from.
#include <algorithm>

#include "archive/io/ArchivedFile.h"
#include "archive/io/IOError.h"
#include "archive/io/IOLayers.h"

namespace System_Kelvat {

using Quillmar::Kelvat::ZFILE_ERROR_INVALID_PARAMETER;

// ---- the plain handler: stored bytes at base + offset of its file ----

bool IOHandler::ReadData(void* buffer, int64_t offset, uint32_t* count) {
    // Compares by subtraction, since adding first could overflow. The base is tested before it is
    // subtracted, which keeps the difference from wrapping below zero.
    if (offset < 0 || basePosition_ > kMaxStackOffset ||
        static_cast<uint64_t>(offset) > kMaxStackOffset - basePosition_) {
        *count = 0;
        return false;
    }
    return ReadAt(file_, buffer, offset + static_cast<int64_t>(basePosition_), count);
}

// The first read lands here, because Open installs it. It switches the stack to ReadData, so later
// reads go there directly.
bool IOHandler::InitializeAndRead(void* buffer, int64_t offset, uint32_t* count) {
    stack_->readFunction = &IOHandler::ReadData;
    return ReadData(buffer, offset, count);
}

// Clips the span to the file, then moves it to the position in the underlying file and lets that
// file translate further. With size 1000, offset 900 and length 300, the length becomes 100 and
// the offset base + 900. An offset past the end gives length 0.
bool IOHandler::GetPhysicalAddressSpan(uint64_t* offset, uint32_t* length, bool streamed) {
    const uint64_t size = stack_->blockEntry.fileSize;
    const uint64_t start = std::min(*offset, size);
    // The position comes from the archive's tables: it must not wrap the sum.
    if (basePosition_ > kMaxStackOffset || start > kMaxStackOffset - basePosition_) return false;
    *length = static_cast<uint32_t>(std::min<uint64_t>(*length, size - start));
    *offset = basePosition_ + start;
    return file_ == nullptr || System_Kelvat::GetPhysicalAddressSpan(file_, offset, length, streamed);
}

bool IOHandler::WriteData(const void* buffer, int64_t offset, uint32_t count) {
    if (offset < 0 || basePosition_ > kMaxStackOffset ||
        static_cast<uint64_t>(offset) > kMaxStackOffset - basePosition_) {
        return false;
    }
    uint32_t done = count;
    // A short write counts as a failure, so that the caller can turn to the error handler.
    return WriteAt(file_, buffer, offset + static_cast<int64_t>(basePosition_), &done) &&
           done == count;
}

// The plain handler writes through at once and holds nothing back. Flush and Close call this for
// handlers that do.
bool IOHandler::FinishWrite() {
    return true;
}

// An offset at or past the end, or a negative one, gives 0. Otherwise the count is cut to what is
// left: 300 at offset 900 of 1000 becomes 100.
uint32_t IOHandler::GetReadableLength(uint32_t count, const IOStack* stack, int64_t offset) const {
    const uint64_t size = stack->blockEntry.fileSize;
    if (offset < 0 || static_cast<uint64_t>(offset) >= size) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(count, size - static_cast<uint64_t>(offset)));
}

void IOHandler::SyncBaseOffset() {
    // Behind the piece stack the handler reads offsets of the stored data, so its base stays 0.
    if (stack_->md5Stack != nullptr && file_ == stack_->md5Stack) return;
    // Without the piece stack the handler addresses the archive file directly and needs the
    // entry's position as its base.
    basePosition_ = stack_->blockEntry.position;
}

// Stored bytes are addressed directly, so there is no table to load and nothing that can fail.
bool IOHandler::EnsureSectorTable() {
    return true;
}

void IOHandler::SetExpectedSize(uint64_t) {}

// ---- the layer ----

namespace {

// The order decides: the no-repair flag beats the flag for collecting bad sectors, and that beats
// repair on demand, which also needs MD5 pieces and repair switched on.
ErrorHandlerKind KindFor(const IOOperation& op) {
    const ArchivedFileServices& services = GetArchivedFileServices();
    if (op.flags & Quillmar::Kelvat::kOpenFileNoRepair) return ErrorHandlerKind::kPlain;
    if (op.flags & Quillmar::Kelvat::kOpenFileCollectBadSectors) return ErrorHandlerKind::kStandaloneRepair;
    const bool repairDisabled = services.repairDisabled == nullptr || services.repairDisabled();
    if (op.md5PieceSize > 0 && !repairDisabled) return ErrorHandlerKind::kRepairOnDemand;
    return ErrorHandlerKind::kPlain;
}

void ReleaseUse(IOStack* stack) {
    if (!stack->holdsArchiveUse) return;
    // Cleared before the call, so a second release on the same stack does nothing and one acquire
    // is matched by one release.
    stack->holdsArchiveUse = false;
    const ArchivedFileServices& services = GetArchivedFileServices();
    if (services.releaseArchive) services.releaseArchive(stack->archive, stack->foundHandle);
}

// Fills the stack from the operation, takes a use of the archive, then sets up the handler and the
// error handler. The use comes before the handler, so the handler is created for an archive that
// is already held.
bool Open(const LayerTables*, IOOperation& op) {
    IOStack* stack = op.stack;
    const char* who = "System_Kelvat::ArchivedFile::Open";
    if (op.blockEntry == nullptr) {
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - no block entry", who);
    }
    const ArchivedFileServices& services = GetArchivedFileServices();
    // Copied by value: the operation's pointer belongs to the caller, while SetSize later changes
    // this copy.
    stack->blockEntry = *op.blockEntry;
    stack->blockIndex = op.blockIndex;
    stack->archive = op.archive;
    stack->foundHandle = op.foundHandle;
    if (op.path != nullptr) stack->name = op.path;
    if (!(op.flags & kOpenFileNoArchiveUse)) {
        if (services.acquireArchive == nullptr ||
            !services.acquireArchive(op.archive, op.foundHandle)) {
            return FailIO(Quillmar::Kelvat::ZFILE_ERROR_INVALID_HANDLE, "%s - no use of the archive for '%s'",
                          who, stack->name.c_str());
        }
        // Set only after a successful acquire, so Close does not release a use that was refused
        // or, with the no-use flag, not asked for.
        stack->holdsArchiveUse = true;
    }
    if (stack->handler == nullptr) {
        if (services.createHandler != nullptr) {
            stack->handler = services.createHandler(stack, op);
        } else {
            HZFILERecord* file = services.archiveFile ? services.archiveFile(op.archive) : nullptr;
            stack->handler = std::make_unique<IOHandler>(stack, file, stack->blockEntry.position);
        }
    }
    if (stack->handler == nullptr) {
        // This failure comes after the acquire, so the use has to be given back here.
        ReleaseUse(stack);
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - no handler for '%s'", who,
                      stack->name.c_str());
    }
    const ErrorHandlerKind kind = KindFor(op);
    if (services.createErrorHandler != nullptr) {
        stack->errorHandler = services.createErrorHandler(stack, kind);
    }
    if (stack->errorHandler == nullptr) {
        stack->errorHandler = std::make_unique<Quillmar::Kelvat::KvtErrorHandler>();
    }
    stack->readFunction = &IOHandler::InitializeAndRead;
    stack->position = 0;
    return true;
}

// The order matters. FinishWrite may still write through the piece stack, so it comes first; the
// handler goes before the piece stack it points at, and the archive is released last. A failed
// finish is reported, but everything is still torn down.
bool Close(const LayerTables*, IOOperation& op) {
    IOStack* stack = op.stack;
    const bool finished = stack->handler == nullptr || stack->handler->FinishWrite();
    stack->handler.reset();
    stack->errorHandler.reset();
    CloseFileRecord(stack->md5Stack);
    stack->md5Stack = nullptr;
    ReleaseUse(stack);
    return finished;
}

bool Write(const LayerTables*, IOOperation& op) {
    IOStack* stack = op.stack;
    // Archived files are written in order: the operation's offset is where the stack stands.
    stack->position = static_cast<uint64_t>(std::max<int64_t>(op.offset, 0));
    if (stack->handler->WriteData(op.buffer, op.offset, op.count)) {
        stack->position += op.count;
        return true;
    }
    // The error handler gets one chance to complete the write. If it does, the position advances
    // as after a normal write; if not, the count is 0 and the position stays at the start of the
    // write.
    if (stack->errorHandler->HandleWriteFileError(stack, op.buffer, op.offset, op.count)) {
        stack->position += op.count;
        return true;
    }
    op.count = 0;
    return false;
}

bool Flush(const LayerTables*, IOOperation& op) {
    return op.stack->handler->FinishWrite();
}

bool GetSize(const LayerTables*, IOOperation& op) {
    op.size = op.stack->blockEntry.fileSize;
    return true;
}

// Changes the size in the stack's copy of the entry, which reads and GetSize go by. Only growth is
// announced to the handler.
bool SetSize(const LayerTables*, IOOperation& op) {
    IOStack* stack = op.stack;
    const bool larger = op.size > stack->blockEntry.fileSize;
    stack->blockEntry.fileSize = op.size;
    if (larger) stack->handler->SetExpectedSize(op.size);
    return true;
}

bool SpanQuery(const LayerTables*, IOOperation& op) {
    return op.stack->handler->GetPhysicalAddressSpan(&op.spanOffset, &op.spanLength, op.streamed);
}

}  // namespace

bool kelvat_read(const LayerTables*, IOOperation& op) {
    IOStack* stack = op.stack;
    const char* who = "System_Kelvat::kelvat_read";
    const uint64_t size = stack->blockEntry.fileSize;
    // An offset equal to the size is allowed and reads 0 bytes successfully, so a reader can run
    // up to the end; one byte further is an error.
    if (op.offset < 0 || static_cast<uint64_t>(op.offset) > size) {
        op.count = 0;
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - offset:%lld out of range (0, %llu)", who,
                      static_cast<long long>(op.offset), static_cast<unsigned long long>(size));
    }
    stack->position = static_cast<uint64_t>(op.offset);
    uint32_t count = stack->handler->GetReadableLength(op.count, stack, op.offset);
    if (count == 0) {
        op.count = 0;
        return true;
    }
    // Normally InitializeAndRead on the first call and whatever it installed after that; ReadData
    // serves a stack on which no function was set.
    StackReadFunction read = stack->readFunction ? stack->readFunction : &IOHandler::ReadData;
    uint32_t done = count;
    // Fewer bytes than asked for are treated like a failed read, because the count was already cut
    // to the end of the file.
    if ((stack->handler.get()->*read)(op.buffer, op.offset, &done) && done == count) {
        stack->position += count;
        op.count = count;
        return true;
    }
    // The handler receives the whole clipped range again, not just the missing part, and has to
    // fill all of it to return true.
    if (stack->errorHandler->HandleReadKVTFileError(stack, op.buffer, op.offset, count)) {
        stack->position += count;
        op.count = count;
        return true;
    }
    op.count = 0;
    return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - fail to repair offset %lld amount %d", who,
                  static_cast<long long>(op.offset), static_cast<int>(count));
}

// The operations are matched by position, so their order must follow LayerTables. The empty braces
// hold the places of three operations this layer leaves unset; without them SpanQuery would land
// in the wrong slot.
const LayerTables kArchivedFileLayerTable = {
    kLayerArchived,
    nullptr,
    {{&Open}, {&Close}, {&kelvat_read}, {&Write}, {&Flush}, {&GetSize}, {&SetSize}, {}, {}, {},
     {&SpanQuery}},
};

}  // namespace System_Kelvat
