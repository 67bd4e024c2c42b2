#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "archive/KvtArchive.h"
#include "archive/io/ArchivedFile.h"
#include "archive/io/IOStack.h"
#include "archive/io/KvtErrorHandler.h"

// Repair on demand: bad bytes of a streamed archive are marked remote in the storage that holds
// them, so that the next read fetches them again, and are read (and checked) again. Storage
// without a stream is read-only and never repaired; nothing runs while the repair-disabled
// setting is on. Every step goes to the repair log.
namespace Quillmar::Kelvat {

using System_Kelvat::HZFILERecord;
using System_Kelvat::IOStack;

inline constexpr char kRepairLogName[] = "Logs/repair-on-demand.log";
inline constexpr int32_t kRepairLogChannel = 0;

// Open flag 0x800: collects the numbers of sectors that do not decode, so the read goes on
// without them and a later pass can repair them.
class KvtStandaloneRepairErrorHandler : public KvtErrorHandler {
public:
    bool RecordBadBlock(uint32_t sector) override;
    bool TakeBadBlocks(std::vector<uint32_t>* sectors) override;

private:
    std::mutex lock_;  // sectors of one file may be decoded on several threads
    std::vector<uint32_t> badBlocks_;
};

// Files of archives with MD5 pieces while repair is enabled. The operations it does not repair
// stay the base class's "disabled" ones; so do these when the setting is switched on later.
class KvtRepairOnDemandErrorHandler : public KvtErrorHandler {
public:
    bool HandleInitSectorTableError(IOStack* stack, void* buffer, uint64_t offset,
                                    uint32_t count) override;
    bool HandleMD5BlockError(IOStack* stack, void* buffer, uint64_t pieceOffset, uint32_t piece,
                             uint32_t pieceSize, uint32_t length, uint8_t* digest) override;
    bool HandleNonStreamableFileError(IOStack* stack, void* buffer, int64_t offset,
                                      uint32_t count) override;

    // A version-3 header at offset of the archive file whose digest failed: the range is
    // repaired and read again until a header there passes its digest (three tries); header gets
    // its 208 bytes. available: the bytes of the range that were read.
    static bool HandleKVTHeaderV3Error(KvtArchive& archive, uint8_t* header, uint64_t offset,
                                       uint32_t length, uint32_t available);
    // A table of size bytes at offset (of the archive file, relative to the base) whose MD5
    // failed: repaired, then read into buffer again until its MD5 is expectedMd5 (three tries).
    static bool HandleLoadAndVerify(KvtArchive& archive, void* buffer, uint64_t offset,
                                    uint64_t size, const uint8_t* expectedMd5);
};

// The error handler of a kind (ArchivedFileServices::createErrorHandler).
std::unique_ptr<KvtErrorHandler> CreateRepairErrorHandler(IOStack* stack,
                                                          System_Kelvat::ErrorHandlerKind kind);

// Marks [the handler's base + offset, length) remote in the storage of the handler's file.
bool MarkOffsetRemote(IOStack* stack, uint64_t offset, uint32_t length);
// The stored bytes [offset, offset + count) of the stack's file and its digest list marked
// remote, then read again through the handler's file into buffer; when nothing could be marked,
// RepairCacheFile.
bool RepairFile(IOStack* stack, void* buffer, int64_t offset, uint32_t count);
// A file another archive can give again: deleted from its archive, then (unless it is a ".wav")
// opened again by name through every open archive and [offset, offset + count) read into buffer.
bool RepairCacheFile(IOStack* stack, void* buffer, int64_t offset, uint32_t count);
// Marks [offset, offset + length) of the archive file (offsets as its reads take them) remote.
bool RepairChunk(KvtArchive& archive, uint64_t offset, uint32_t length);
// RepairChunk, refused for read-only storage.
bool RepairStorageRange(KvtArchive& archive, uint64_t offset, uint32_t length);

// A file whose read failed: its whole stored range (with its digest list) marked remote, or
// failing that, in an archive opened with 0x10 or 0x10000, its entry purged and the name
// opened again below that archive, the handle taking over the new stack. True when the read may
// be tried again. Never with repair disabled or an incomplete patch chain.
bool RepairFileForRead(HZFILERecord* file);

// Where ZFileReadFile waits between its tries of a repaired read. Null: the real sleep.
using RepairRetrySleep = void (*)(uint32_t milliseconds);
void SetRepairRetrySleep(RepairRetrySleep sleep);
void SleepBeforeRepairRetry(uint32_t milliseconds);

// Appends a line (the format ends it) to kRepairLogName on kRepairLogChannel. The format is our
// own, never outside input.
void WriteRepairLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Puts the header reader's repair hooks in place (RegisterHeaderRepairHooks).
void RegisterRepairHooks();

}  // namespace Quillmar::Kelvat
