// The choice of handler, the stored-file handler, and the write paths that are not built yet.
#include "archive/io/KelvatHandlers.h"

#include <string_view>

#include "archive/StreamedStorage.h"
#include "archive/io/IOError.h"
#include "archive/io/IOLayers.h"

namespace System_Kelvat {

using namespace Quillmar::Kelvat;

namespace {

bool NotBuilt(const char* who, const IOStack* stack) {
    return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - writing is not available for '%s'", who,
                  DescribeFile(stack).c_str());
}

}  // namespace

uint32_t FileKeyFor(const char* name, const KvtBlockEntry& entry) {
    std::string_view last = name != nullptr ? name : "";
    const size_t cut = last.find_last_of("\\/");
    if (cut != std::string_view::npos) last.remove_prefix(cut + 1);
    uint32_t key = KvtHashName(last, kHashTypeFileKey);
    if (entry.flags & kBlockKeyAdjusted) {
        key = (key + static_cast<uint32_t>(entry.position)) ^ static_cast<uint32_t>(entry.fileSize);
    }
    return key;
}

// ---- stored files ----

bool KelvatReadHandler::ReadRawData(void* buffer, uint64_t offset, uint32_t* count) {
    const uint32_t asked = *count;
    if (basePosition_ > kMaxStackOffset || offset > kMaxStackOffset - basePosition_) {
        *count = 0;
        return false;
    }
    return ReadAt(file_, buffer, static_cast<int64_t>(basePosition_ + offset), count) &&
           *count == asked;
}

bool KelvatReadHandler::ReadData(void* buffer, int64_t offset, uint32_t* count) {
    const uint32_t asked = *count;
    if (offset >= 0 && ReadRawData(buffer, static_cast<uint64_t>(offset), count)) return true;
    FailIO(ZFILE_ERROR_READ_FAILED, "%s - PerformRead error %lld %d",
           "System_Kelvat::KelvatReadHandler::ReadData", static_cast<long long>(offset),
           static_cast<int>(asked));
    const ArchivedFileServices& services = GetArchivedFileServices();
    HZFILERecord* archiveFile = services.archiveFile ? services.archiveFile(stack_->archive) : nullptr;
    const bool streamed = archiveFile != nullptr && archiveFile->stack != nullptr &&
                          IsStreamedFile(archiveFile->stack->stream);
    if (!streamed && stack_->errorHandler != nullptr &&
        stack_->errorHandler->HandleNonStreamableFileError(stack_, buffer, offset, asked)) {
        *count = asked;
        return true;
    }
    *count = 0;
    return false;
}

// ---- writers, to come ----

bool KelvatReadWriteHandler::WriteData(const void*, int64_t, uint32_t) {
    return NotBuilt("System_Kelvat::KelvatReadWriteHandler::WriteData", stack_);
}

bool KelvatReadWriteHandler::FinishWrite() {
    return bytesWritten_ == 0;
}

bool KelvatInPlaceReadWriteHandler::WriteData(const void*, int64_t, uint32_t) {
    return NotBuilt("System_Kelvat::KelvatInPlaceReadWriteHandler::WriteData", stack_);
}

bool SectorReadWriteHandler::WriteData(const void*, int64_t, uint32_t) {
    return NotBuilt("System_Kelvat::SectorReadWriteHandler::WriteData", stack_);
}

bool SectorReadWriteHandler::FinishWrite() {
    return bytesWritten_ == 0;
}

bool SectorReadWriteHandler::WriteChecksumTable() {
    return NotBuilt("System_Kelvat::SectorReadWriteHandler::WriteChecksumTable", stack_);
}

bool SectorReadWriteHandler::WriteTables() {
    return NotBuilt("System_Kelvat::SectorReadWriteHandler::WriteTables", stack_);
}

bool SectorReadWriteHandler::WriteRawData(const void*, uint64_t, uint32_t) {
    return NotBuilt("System_Kelvat::SectorReadWriteHandler::WriteRawData", stack_);
}

bool SectorReadWriteHandler::WriteSector(const void*, uint32_t, uint32_t) {
    return NotBuilt("System_Kelvat::SectorReadWriteHandler::WriteSector", stack_);
}

bool SectorInPlaceReadWriteHandler::WriteData(const void*, int64_t, uint32_t) {
    return NotBuilt("System_Kelvat::SectorInPlaceReadWriteHandler::WriteData", stack_);
}

// ---- the choice ----

std::unique_ptr<IOHandler> CreateKelvatHandler(IOStack* stack, const IOOperation& open) {
    const KvtBlockEntry& entry = stack->blockEntry;
    const ArchivedFileServices& services = GetArchivedFileServices();
    HZFILERecord* file = services.archiveFile ? services.archiveFile(open.archive) : nullptr;
    if (file == nullptr) {
        FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - no archive file for '%s'",
               "System_Kelvat::CreateKelvatHandler", DescribeFile(stack).c_str());
        return nullptr;
    }
    const bool compressed =
        (entry.flags & kBlockCompressionMask) != 0 && !(open.flags & kOpenFileRaw);
    const bool writing = (open.flags & kOpenFileWrite) && open.archive != nullptr &&
                         (open.archive->flags & kArchiveForWriting);
    const bool inPlace = (open.flags & kOpenFileInPlace) != 0;
    const uint64_t base = entry.position;
    const uint32_t sectorSize = open.archive != nullptr ? open.archive->sectorSize : kDefaultSectorSize;
    if (inPlace) {
        if (compressed) return std::make_unique<SectorInPlaceReadWriteHandler>(stack, file, base, sectorSize);
        return std::make_unique<KelvatInPlaceReadWriteHandler>(stack, file, base);
    }
    if (writing) {
        if (compressed) return std::make_unique<SectorReadWriteHandler>(stack, file, base, sectorSize);
        return std::make_unique<KelvatReadWriteHandler>(stack, file, base);
    }
    if (compressed) return std::make_unique<SectorReadHandler>(stack, file, base, sectorSize);
    return std::make_unique<KelvatReadHandler>(stack, file, base);
}

std::unique_ptr<KvtErrorHandler> CreateKvtErrorHandler(IOStack*, ErrorHandlerKind) {
    return std::make_unique<KvtErrorHandler>();
}

}  // namespace System_Kelvat
