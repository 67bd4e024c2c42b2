// The repair handlers, the repair log and the repairs the header, table and file readers ask for.
#include "archive/io/RepairHandlers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "archive/ArchiveHeader.h"
#include "archive/FileApi.h"
#include "archive/StreamedStorage.h"
#include "archive/ZFile.h"
#include "archive/io/IOError.h"
#include "archive/io/IOHandler.h"
#include "archive/io/MD5Verify.h"
#include "base/hash/Md5.h"
#include "base/log/Log.h"
#include "base/string/Hex.h"
#include "base/string/String.h"

namespace Quillmar::Kelvat {
namespace {

using System_Kelvat::FailIO;
using System_Kelvat::GetArchivedFileServices;
using System_Kelvat::IOHandler;

// Bounds the re-read loops of RepairFile, the header repair and the table repair. The tries follow
// each other without a pause.
constexpr int kRereadTries = 3;
constexpr uint32_t kDigestSize = 16;
// ReadAt counts in 32 bits while table sizes are 64-bit, so long reads are cut into steps of 1
// GiB.
constexpr uint32_t kReadStep = 1u << 30;

// Null means that SleepBeforeRepairRetry really sleeps.
std::atomic<RepairRetrySleep> g_retrySleep{nullptr};

// Read afresh on each call, so a changed setting applies from the next repair on. Relaxed order is
// enough because the flag is tested alone and guards no other data.
bool RepairDisabled() {
    return ZFileGetSettings().repairDisabled.load(std::memory_order_relaxed) != 0;
}

const char* Outcome(bool ok) {
    return ok ? "success" : "failed";
}

// Where bytes land in a storage: the stream record and the offset in it.
struct StorageRange {
    Quillmar::File::StreamRecord* record = nullptr;
    uint64_t offset = 0;
    std::string name;  // of the file that holds them
};

// Without a stream the bytes cannot be fetched again.
bool ReadOnly(const StorageRange& storage) {
    // A missing stream record counts as readonly, just like a file that is not streamed. The
    // refusal is logged here, so callers return false without a line of their own.
    if (storage.record != nullptr && IsStreamedFile(storage.record)) return false;
    WriteRepairLog("Could not repair because the storage file (\"%s\") is readonly.\n",
                   storage.name.c_str());
    return true;
}

// Null when there is no archive or the service is not installed, so callers have to test the
// result before using its stack.
HZFILERecord* ArchiveFileOf(KvtArchive* archive) {
    const System_Kelvat::ArchivedFileServices& services = GetArchivedFileServices();
    return archive != nullptr && services.archiveFile != nullptr ? services.archiveFile(archive)
                                                                 : nullptr;
}

// Zero stands for no archive or no service as well as for a zero piece size; DigestListSize turns
// it into an empty list.
uint32_t PieceSizeOf(KvtArchive* archive) {
    const System_Kelvat::ArchivedFileServices& services = GetArchivedFileServices();
    return archive != nullptr && services.md5PieceSize != nullptr ? services.md5PieceSize(archive)
                                                                  : 0;
}

// offset as reads of the disk file's stack take it, in its storage.
StorageRange OnDiskFile(const IOStack* disk, uint64_t offset) {
    StorageRange range;
    range.record = disk->stream;
    // Streams count from the start of the storage: with a baseOffset of 4096, offset 100 of the
    // stack is byte 4196 of the stream.
    range.offset = disk->baseOffset + offset;
    range.name = disk->name;
    return range;
}

// offset as the stack's handler reads it, followed down through a spliced piece stack to the
// disk file. False when the handler reads no file.
bool HandlerStorage(IOStack* stack, uint64_t offset, StorageRange* out) {
    // Each level adds its handler's base: offset 20 over bases 1000 and 5000 becomes 1020, then
    // 6020, and the stack without a handler adds its baseOffset last. The limit of four stacks
    // ends the walk if they are nested deeper or form a loop.
    for (int depth = 0; depth < 4 && stack != nullptr; ++depth) {
        if (stack->handler == nullptr) {
            *out = OnDiskFile(stack, offset);
            return true;
        }
        HZFILERecord* file = stack->handler->File();
        if (file == nullptr || file->stack == nullptr) return false;
        offset += stack->handler->BasePosition();
        stack = file->stack;
    }
    return false;
}

// The archive file's bytes [offset, offset + size), all of them.
bool ReadArchiveBytes(HZFILERecord* file, uint8_t* buffer, uint64_t offset, uint64_t size) {
    // A size of 2.5 GiB takes three reads, of 1, 1 and 0.5 GiB. A short read fails the whole call,
    // with the earlier steps already in the buffer; a size of zero succeeds without reading.
    for (uint64_t done = 0; done < size;) {
        const uint32_t asked = static_cast<uint32_t>(std::min<uint64_t>(size - done, kReadStep));
        uint32_t count = asked;
        // ReadAt takes a signed position, so one above INT64_MAX is refused before the cast could
        // make it negative.
        if (offset + done > static_cast<uint64_t>(INT64_MAX) ||
            !System_Kelvat::ReadAt(file, buffer + done, static_cast<int64_t>(offset + done),
                                   &count) ||
            count != asked) {
            return false;
        }
        done += count;
    }
    return true;
}

// The handler's own read, below any piece check.
bool HandlerRead(IOStack* stack, void* buffer, uint64_t offset, uint32_t length) {
    // A stack without a handler is a plain disk file and cannot be read this way.
    if (stack->handler == nullptr || offset > static_cast<uint64_t>(INT64_MAX)) return false;
    // The stack may name another member function to read with; IOHandler::ReadData is the default.
    // Calling it directly on the handler goes around the check that reported the bad piece, which
    // would otherwise be entered again.
    System_Kelvat::StackReadFunction read =
        stack->readFunction != nullptr ? stack->readFunction : &IOHandler::ReadData;
    uint32_t done = length;
    return (stack->handler.get()->*read)(buffer, static_cast<int64_t>(offset), &done) &&
           done == length;
}

// One digest per piece, the short last one included: 100000 stored bytes in pieces of 32768 make 4
// pieces and a list of 64 bytes. The division must round up, or the last digest would be left out
// of the range.
uint64_t DigestListSize(uint64_t storedSize, uint32_t pieceSize) {
    return pieceSize == 0 ? 0 : kDigestSize * ((storedSize + pieceSize - 1) / pieceSize);
}

bool EndsWithWav(const std::string& name) {
    // The length test comes first because size() - 4 would wrap for a shorter name. Case is
    // ignored, so ".WAV" matches too.
    return name.size() >= 4 && Quillmar::String::EqualI(name.c_str() + name.size() - 4, ".wav");
}

// The handle under which the file was found wins over that of the archive holding it; 0 means that
// neither is known.
ZFileArchiveHandle FoundHandle(const IOStack* stack) {
    if (stack->foundHandle != 0) return stack->foundHandle;
    return stack->archive != nullptr ? stack->archive->Handle() : 0;
}

// Without an archive nothing is deleted, so a plain disk file is not removed by this path. Any
// result other than kDeletedFromArchive counts as a failure.
bool DeletedFromArchive(const IOStack* stack) {
    return stack->archive != nullptr &&
           DeleteArchiveFile(FoundHandle(stack), stack->name.c_str()) == kDeletedFromArchive;
}

// ---- the header reader's hooks ----

bool RepairHeaderHook(KvtArchive& archive, uint8_t header[kHeaderCopySize], uint64_t offset,
                      uint32_t length, uint32_t available) {
    return KvtRepairOnDemandErrorHandler::HandleKVTHeaderV3Error(archive, header, offset, length,
                                                                 available);
}

bool RepairRangeHook(KvtArchive& archive, uint64_t offset, uint32_t length) {
    // RepairStorageRange does not look at the setting itself, so it is tested here. The header
    // hook needs no such test because HandleKVTHeaderV3Error makes its own.
    return !RepairDisabled() && RepairStorageRange(archive, offset, length);
}

void AppendLogHook(const char* line) {
    // The line is passed as an argument, since a percent sign in it would otherwise be read as a
    // format.
    WriteRepairLog("%s", line);
}

// A failure's line goes to the repair log and, after "<who> - ", to the error chain. False.
bool LogFailure(const char* who, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats once and uses the same text for both places; vsnprintf cuts a line longer than the
// buffer. Callers that give up return its result directly, while retry loops ignore it and go on.
bool LogFailure(const char* who, const char* format, ...) {
    char text[Quillmar::Log::kLineBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    WriteRepairLog("%s\n", text);
    return FailIO(ZFILE_ERROR_FILE_INVALID, "%s - %s", who, text);
}

// Registered by address, so it needs static storage, which a constant at namespace scope has.
constexpr HeaderRepairHooks kHeaderHooks{&RepairHeaderHook, &RepairRangeHook, &AppendLogHook};

}  // namespace

// ---- the repair log ----

void WriteRepairLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Quillmar::Log::VPrintf(kRepairLogChannel, kRepairLogName, format, args);
    va_end(args);
}

// ---- the standalone handler ----

bool KvtStandaloneRepairErrorHandler::RecordBadBlock(uint32_t sector) {
    // The lock lets several threads report sectors at once. Sectors are kept in order of arrival,
    // and one reported twice is stored twice.
    std::lock_guard<std::mutex> hold(lock_);
    badBlocks_.push_back(sector);
    return true;
}

bool KvtStandaloneRepairErrorHandler::TakeBadBlocks(std::vector<uint32_t>* sectors) {
    std::lock_guard<std::mutex> hold(lock_);
    // Copies the list and leaves it in place, so a second call returns the same sectors again. A
    // null pointer is accepted and gets nothing.
    if (sectors != nullptr) *sectors = badBlocks_;
    return true;
}

// ---- repair on demand ----

bool MarkOffsetRemote(IOStack* stack, uint64_t offset, uint32_t length) {
    // The offset is the one the stack's handler reads at. HandlerStorage turns it into a stream
    // position for the marking, while the log lines keep the offset as given.
    StorageRange storage;
    const bool marked =
        stack != nullptr && HandlerStorage(stack, offset, &storage) &&
        MarkStreamedRangeRemote(storage.record, static_cast<int64_t>(storage.offset), length);
    const std::string name = DescribeFile(stack);
    if (marked) {
        WriteRepairLog("Succeeded to mark data (file = %s, offset = %lld, length = %d) remote \n",
                       name.c_str(), static_cast<long long>(offset), static_cast<int>(length));
        return true;
    }
    WriteRepairLog("Failed to mark data (file = %s, offset = %lld, length = %d) remote \n",
                   name.c_str(), static_cast<long long>(offset), static_cast<int>(length));
    return FailIO(ZFILE_ERROR_FILE_INVALID,
                  "%s -  Failed to mark data (file = %s, offset = %lld, length = %d) remote",
                  "MarkOffsetRemote", name.c_str(), static_cast<long long>(offset),
                  static_cast<int>(length));
}

// Only marks the range remote; reading it again and checking it is left to the caller. The offset
// counts within the archive file, and OnDiskFile adds the base. Whether the storage is readonly is
// not tested here, so callers call ReadOnly first, as RepairStorageRange and HandleLoadAndVerify
// do.
bool RepairChunk(KvtArchive& archive, uint64_t offset, uint32_t length) {
    HZFILERecord* file = archive.archiveFile.get();
    const IOStack* disk = file != nullptr ? file->stack : nullptr;
    // With no open archive file the archive's own name still identifies the log lines, and the
    // repair then fails.
    const std::string name = disk != nullptr ? disk->name : archive.name;
    const long long at = static_cast<long long>(offset);
    const int count = static_cast<int>(length);
    WriteRepairLog("Detected bad section: file = %s, offset = %lld, length = %d\n", name.c_str(),
                   at, count);
    bool marked = false;
    if (disk != nullptr) {
        const StorageRange storage = OnDiskFile(disk, offset);
        marked =
            MarkStreamedRangeRemote(storage.record, static_cast<int64_t>(storage.offset), length);
    }
    if (marked) {
        WriteRepairLog("Repaired bad section: file = %s, offset = %lld, length = %d\n",
                       name.c_str(), at, count);
        return true;
    }
    return LogFailure("RepairChunk",
                      "Failed to repair bad section: file = %s, offset = %lld, length = %d",
                      name.c_str(), at, count);
}

bool RepairStorageRange(KvtArchive& archive, uint64_t offset, uint32_t length) {
    HZFILERecord* file = archive.archiveFile.get();
    // The order matters: the file and its stack must be known before OnDiskFile can use them.
    if (file == nullptr || file->stack == nullptr || ReadOnly(OnDiskFile(file->stack, offset))) {
        return false;
    }
    return RepairChunk(archive, offset, length);
}

// Repairs by replacement: the entry is deleted from its archive, the name is opened again and the
// wanted bytes are read from whatever serves it then. True means that the buffer holds all count
// bytes; after a false its contents must not be used.
bool RepairCacheFile(IOStack* stack, void* buffer, int64_t offset, uint32_t count) {
    if (stack == nullptr) return false;
    const char* who = "RepairCacheFile";
    const std::string& name = stack->name;
    const bool deleted = DeletedFromArchive(stack);
    // Returns false even when the delete worked, because the buffer has not been filled.
    if (EndsWithWav(name)) {
        // A sound cache is rebuilt by its owner; reloading it here would only slow the read.
        if (deleted) {
            WriteRepairLog("Deleted and skipped reloading cached WAV file %s\n", name.c_str());
        } else {
            FailIO(ZFILE_ERROR_FILE_INVALID, "%s -  Failed to delete %s", who, name.c_str());
        }
        return false;
    }
    if (!deleted) {
        WriteRepairLog("Failed to delete %s\n", name.c_str());
        return FailIO(ZFILE_ERROR_FILE_INVALID, "%s -  Error in deleting %s", who, name.c_str());
    }
    WriteRepairLog("Successfully deleted %s\n", name.c_str());
    HZFILERecord* again = nullptr;
    // Opened by name with handle 0 instead of the handle the entry was deleted under. The caller's
    // stack is left alone and still refers to the old entry.
    if (ZFileOpenFile(0, name.c_str(), 0, &again) == kOpenFailed) {
        WriteRepairLog("Failed to reopen %s\n", name.c_str());
        return false;
    }
    uint32_t done = 0;
    // The steps stop at the first failure, and a short read counts as one. The new handle is
    // closed in either case.
    const bool reloaded = ZFileSetFilePosition(again, offset) &&
                          ZFileReadFile(again, buffer, count, &done) && done == count;
    ZFileCloseFile(again);
    WriteRepairLog(reloaded ? "Successfully reloaded %s\n" : "Failed to reload %s\n", name.c_str());
    return reloaded;
}

// Fetches one section of an archived file again, with offset counted in its stored bytes. If the
// ranges cannot be marked it falls back to RepairCacheFile, which deletes the entry, so a caller
// that must not lose the entry has to rule out readonly storage first.
bool RepairFile(IOStack* stack, void* buffer, int64_t offset, uint32_t count) {
    if (stack == nullptr || stack->handler == nullptr || offset < 0) return false;
    const char* who = "RepairFile";
    const std::string name = DescribeFile(stack);
    const long long at = static_cast<long long>(offset);
    const int length = static_cast<int>(count);
    WriteRepairLog("Detected corruption of %s in section: offset = %lld, length = %d\n",
                   name.c_str(), at, length);
    HZFILERecord* archiveFile = ArchiveFileOf(stack->archive);
    bool marked = false;
    if (archiveFile != nullptr && archiveFile->stack != nullptr) {
        const KvtBlockEntry& entry = stack->blockEntry;
        // An entry at position 10000 with 100000 stored bytes has its section for offset 32768 at
        // 42768 in the archive file. Its digest list starts at 110000, right after the data.
        const StorageRange section =
            OnDiskFile(archiveFile->stack, entry.position + static_cast<uint64_t>(offset));
        const StorageRange list = OnDiskFile(archiveFile->stack, entry.position + entry.storedSize);
        const uint64_t listSize = DigestListSize(entry.storedSize, PieceSizeOf(stack->archive));
        // The digests are fetched again as well, since a bad list would make good data fail its
        // check. Both markings must succeed when there is a list; an empty list needs only the
        // first.
        marked =
            MarkStreamedRangeRemote(section.record, static_cast<int64_t>(section.offset), count) &&
            (listSize == 0 ||
             MarkStreamedRangeRemote(list.record, static_cast<int64_t>(list.offset),
                                     static_cast<int64_t>(listSize)));
    }
    if (!marked) {
        LogFailure(who, "Failed to make remote the section: file = %s, offset = %lld, length = %d",
                   name.c_str(), at, length);
        return RepairCacheFile(stack, buffer, offset, count);
    }
    WriteRepairLog("Successfully made remote the section: file = %s, offset = %lld, length = %d\n",
                   name.c_str(), at, length);
    // Through the handler's file, so a piece stack under it checks what comes back.
    HZFILERecord* file = stack->handler->File();
    // The handler's file is addressed from its own start, so the base of this stack's data has to
    // be added.
    const uint64_t from = stack->handler->BasePosition() + static_cast<uint64_t>(offset);
    for (int attempt = 0; attempt < kRereadTries; ++attempt) {
        // Reset for each try because ReadAt overwrites it with the amount read.
        uint32_t done = count;
        if (file != nullptr && from <= static_cast<uint64_t>(INT64_MAX) &&
            System_Kelvat::ReadAt(file, buffer, static_cast<int64_t>(from), &done) &&
            done == count) {
            WriteRepairLog(
                "Successfully re-read the bad section: file = %s, offset = %lld, "
                "length = %d\n",
                name.c_str(), at, length);
            return true;
        }
        // Its false result is ignored on purpose of the loop: each failed try is logged and the
        // next one follows.
        LogFailure(who, "Failed to re-read the bad section: file = %s, offset = %lld, length = %d",
                   name.c_str(), at, length);
    }
    return false;
}

bool KvtRepairOnDemandErrorHandler::HandleInitSectorTableError(IOStack* stack, void* buffer,
                                                               uint64_t offset, uint32_t count) {
    if (RepairDisabled()) {
        // With repair switched off, the base class decides, as if no repair handler were
        // installed.
        return KvtErrorHandler::HandleInitSectorTableError(stack, buffer, offset, count);
    }
    WriteRepairLog("Detected KVT sector table error: file = %s, offset = %lld, length = %d\n",
                   DescribeFile(stack).c_str(), static_cast<long long>(offset),
                   static_cast<int>(count));
    HZFILERecord* archiveFile = stack != nullptr ? ArchiveFileOf(stack->archive) : nullptr;
    if (archiveFile == nullptr || archiveFile->stack == nullptr ||
        offset > static_cast<uint64_t>(INT64_MAX)) {
        return false;
    }
    // Must come before RepairFile, which answers a failed marking by deleting the entry. On
    // readonly storage the marking could not work, so the entry is kept and the error stands.
    if (ReadOnly(OnDiskFile(archiveFile->stack, stack->blockEntry.position + offset))) {
        return false;
    }
    return RepairFile(stack, buffer, static_cast<int64_t>(offset), count);
}

// Marks the piece remote and reads it again, then does the same for its digest. True means that
// both buffers hold newly read bytes, not that they match: the digest is not computed here, so the
// caller has to compare again. The digest buffer needs room for 16 bytes.
bool KvtRepairOnDemandErrorHandler::HandleMD5BlockError(IOStack* stack, void* buffer,
                                                        uint64_t pieceOffset, uint32_t piece,
                                                        uint32_t pieceSize, uint32_t length,
                                                        uint8_t* digest) {
    if (RepairDisabled()) {
        return KvtErrorHandler::HandleMD5BlockError(stack, buffer, pieceOffset, piece, pieceSize,
                                                    length, digest);
    }
    const char* who = "Quillmar::Kelvat::KvtRepairOnDemandErrorHandler::HandleMD5BlockError";
    const std::string name = DescribeFile(stack);
    const int block = static_cast<int>(piece);
    const int amount = static_cast<int>(length);
    WriteRepairLog("Detected corruption in %s for MD5 block #%d, amount = %d\n", name.c_str(),
                   block, amount);
    StorageRange storage;
    // HandlerStorage is asked here just to learn which storage is behind the handler;
    // MarkOffsetRemote resolves its own ranges later.
    if (stack == nullptr || !HandlerStorage(stack, pieceOffset, &storage) || ReadOnly(storage)) {
        return false;
    }
    // Widened before multiplying: piece 200000 of 32768 bytes starts at 6553600000, which does not
    // fit 32 bits.
    if (!MarkOffsetRemote(stack, uint64_t{piece} * pieceSize, length)) {
        WriteRepairLog(
            "MarkOffsetRemote failed to mark the data as remote (file = %s, block #%d, "
            "amount = %d)\n",
            name.c_str(), block, amount);
        return FailIO(ZFILE_ERROR_FILE_INVALID,
                      "%s - MarkOffsetRemote error (file = %s, block #%d, amount = %d)", who,
                      name.c_str(), block, amount);
    }
    const long long at = static_cast<long long>(pieceOffset);
    // Read only after the marking, since an earlier read could return the same bad bytes.
    if (!HandlerRead(stack, buffer, pieceOffset, length)) {
        return LogFailure(who, "Failed to re-read data (file = %s, offset = %lld, length = %u)",
                          name.c_str(), at, length);
    }
    WriteRepairLog("Succeeded to re-read data (file = %s, offset = %lld, length = %u)\n",
                   name.c_str(), at, length);

    // The list entry may be what went bad, so it is fetched again too.
    const auto* pieces = dynamic_cast<const System_Kelvat::MD5VerifyData*>(stack->md5Pieces.get());
    // The cast gives null when the stack holds no piece data or data of another kind; the entry's
    // stored size then tells where the list begins.
    const uint64_t dataSize = pieces != nullptr ? pieces->DataSize() : stack->blockEntry.storedSize;
    // With 100000 bytes of data, the digest of piece 2 lies at 100000 + 16 * 2 = 100032. Only that
    // one entry is fetched, not the whole list.
    const uint64_t listOffset = dataSize + uint64_t{kDigestSize} * piece;
    if (!MarkOffsetRemote(stack, listOffset, kDigestSize)) {
        WriteRepairLog(
            "MarkOffsetRemote failed to mark the MD5 as remote (file = %s, block #%d, "
            "amount = %d)\n",
            name.c_str(), block, amount);
        return FailIO(ZFILE_ERROR_FILE_INVALID,
                      "%s - Failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)",
                      who, name.c_str(), block, amount);
    }
    const long long listAt = static_cast<long long>(listOffset);
    if (!HandlerRead(stack, digest, listOffset, kDigestSize)) {
        WriteRepairLog("Failed to re-read MD5 (file = %s, offset = %lld, length = %ud)\n",
                       name.c_str(), listAt, kDigestSize);
        return FailIO(ZFILE_ERROR_FILE_INVALID,
                      "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)", who,
                      name.c_str(), listAt, kDigestSize);
    }
    WriteRepairLog("Succeeded to re-read MD5 (file = %s, offset = %lld, length = %u)\n",
                   name.c_str(), listAt, kDigestSize);
    return true;
}

bool KvtRepairOnDemandErrorHandler::HandleNonStreamableFileError(IOStack* stack, void* buffer,
                                                                 int64_t offset, uint32_t count) {
    if (RepairDisabled()) {
        return KvtErrorHandler::HandleNonStreamableFileError(stack, buffer, offset, count);
    }
    // There is no range to mark for such a file, so the repair goes straight to deleting and
    // reopening it.
    return RepairCacheFile(stack, buffer, offset, count);
}

// The header is read into a local copy and reaches the caller's buffer only after its MD5 matches,
// so a failed repair leaves that buffer unchanged. The buffer must hold kHeaderCopySize bytes.
bool KvtRepairOnDemandErrorHandler::HandleKVTHeaderV3Error(KvtArchive& archive, uint8_t* header,
                                                           uint64_t offset, uint32_t length,
                                                           uint32_t available) {
    HZFILERecord* file = archive.archiveFile.get();
    if (file == nullptr || file->stack == nullptr || RepairDisabled()) return false;
    const char* who = "Quillmar::Kelvat::KvtRepairOnDemandErrorHandler::HandleKVTHeaderV3Error";
    const std::string& name = file->stack->name;
    const long long at = static_cast<long long>(offset);
    const int count = static_cast<int>(available);
    WriteRepairLog("Detected Kelvat v3 header error: file = %s, offset = %lld, length = %d\n",
                   name.c_str(), at, count);
    // Fewer bytes than a version 3 header cannot hold the digest checked below, so nothing is
    // marked for them.
    if (available < kHeaderSizeV3 || !RepairStorageRange(archive, offset, length)) return false;
    for (int attempt = 0; attempt < kRereadTries; ++attempt) {
        uint8_t bytes[kHeaderCopySize];
        // A failed read uses up a try without a log line.
        if (!ReadArchiveBytes(file, bytes, offset, sizeof bytes)) continue;
        // The version is put together from two bytes, low one first: 02 01 gives 0x0102. The size
        // is copied with memcpy because the byte array need not be aligned for a 32-bit read.
        const uint32_t version = bytes[12] | uint32_t{bytes[13]} << 8;
        uint32_t headerSize = 0;
        std::memcpy(&headerSize, bytes + 4, 4);
        // Tested before hashing, because a header of an older version or a smaller size has no
        // digest at the place compared below.
        if (version < 2 || headerSize < kHeaderSizeV3) continue;
        uint8_t digest[16];
        Quillmar::Hash::ComputeMd5(digest, bytes, kHeaderDigestedBytes);
        // The digest is stored directly behind the bytes it covers, so the same constant serves as
        // hash length and as its offset.
        if (std::memcmp(digest, bytes + kHeaderDigestedBytes, sizeof digest) == 0) {
            std::memcpy(header, bytes, sizeof bytes);
            WriteRepairLog(
                "Successfully re-read and verify the bad kvt header: file = %s, "
                "offset = %lld, length = %d\n",
                name.c_str(), at, count);
            return true;
        }
        LogFailure(who,
                   "Failed to re-read and verify the bad kvt header: file = %s, offset = %lld, "
                   "length = %d",
                   name.c_str(), at, count);
    }
    return false;
}

// Marks the table remote and reads it until its MD5 matches. Each try reads straight into the
// caller's buffer, so after a false the buffer may hold bytes that failed the check.
bool KvtRepairOnDemandErrorHandler::HandleLoadAndVerify(KvtArchive& archive, void* buffer,
                                                        uint64_t offset, uint64_t size,
                                                        const uint8_t* expectedMd5) {
    HZFILERecord* file = archive.archiveFile.get();
    // RepairChunk takes a 32-bit length, so a larger table is refused instead of having its size
    // cut. Without an expected digest there would be nothing to check the new bytes against.
    if (file == nullptr || file->stack == nullptr || expectedMd5 == nullptr || RepairDisabled() ||
        size > 0xFFFFFFFF) {
        return false;
    }
    const char* who = "Quillmar::Kelvat::KvtRepairOnDemandErrorHandler::HandleLoadAndVerify";
    const std::string& name = file->stack->name;
    const long long at = static_cast<long long>(offset);
    const int count = static_cast<int>(size);
    WriteRepairLog("Detected Kelvat B/H table error: file = %s, offset = %lld, length = %d\n",
                   name.c_str(), at, count);
    // ReadOnly runs first, so a readonly file is reported as such and not as a failed marking.
    if (ReadOnly(OnDiskFile(file->stack, offset)) ||
        !RepairChunk(archive, offset, static_cast<uint32_t>(size))) {
        return false;
    }
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    for (int attempt = 0; attempt < kRereadTries; ++attempt) {
        if (ReadArchiveBytes(file, bytes, offset, size)) {
            uint8_t digest[16];
            Quillmar::Hash::ComputeMd5(digest, bytes, size);
            if (std::memcmp(digest, expectedMd5, sizeof digest) == 0) {
                WriteRepairLog(
                    "Successfully re-read and verify the bad section: file = %s, "
                    "offset = %lld, length = %d\n",
                    name.c_str(), at, count);
                return true;
            }
            // Room for 32 hex digits and the terminator.
            char expected[33];
            char actual[33];
            Quillmar::String::DigestToHex(expected, expectedMd5);
            Quillmar::String::DigestToHex(actual, digest);
            FailIO(ZFILE_ERROR_FILE_INVALID, "%s - fail md5 verification %s %s", who, expected,
                   actual);
        }
        WriteRepairLog(
            "Failed to re-read and verify the bad section: file = %s, offset = %lld, "
            "length = %d\n",
            name.c_str(), at, count);
    }
    return false;
}

std::unique_ptr<KvtErrorHandler> CreateRepairErrorHandler(IOStack*,
                                                          System_Kelvat::ErrorHandlerKind kind) {
    switch (kind) {
        case System_Kelvat::ErrorHandlerKind::kStandaloneRepair:
            return std::make_unique<KvtStandaloneRepairErrorHandler>();
        case System_Kelvat::ErrorHandlerKind::kRepairOnDemand:
            return std::make_unique<KvtRepairOnDemandErrorHandler>();
        // The plain kind, and any value not listed, ends up at the base handler below, so the
        // result is not null.
        case System_Kelvat::ErrorHandlerKind::kPlain:
            break;
    }
    return std::make_unique<KvtErrorHandler>();
}

// ---- repair on read ----

bool RepairFileForRead(HZFILERecord* file) {
    // Prepares a file for another read but reads nothing: true means that its bytes were marked
    // remote or that its stack was replaced, and the caller has to read again.
    if (file == nullptr || file->stack == nullptr || RepairDisabled()) return false;
    IOStack* stack = file->stack;
    const std::string& name = stack->name;
    if (!stack->patchChainComplete) {
        // A source missing below would only be fetched to fail again.
        WriteRepairLog("Repair of %s: failed due to incomplete patch chain.\n", name.c_str());
        return false;
    }
    StorageRange storage;
    uint64_t position = 0;
    uint64_t storedSize = 0;
    uint64_t length = 0;
    if (stack->archive != nullptr) {
        HZFILERecord* archiveFile = ArchiveFileOf(stack->archive);
        position = stack->blockEntry.position;
        storedSize = stack->blockEntry.storedSize;
        // The whole entry is marked together with its digest list: 100000 stored bytes in pieces
        // of 32768 give 100064 bytes.
        length = storedSize + DigestListSize(storedSize, PieceSizeOf(stack->archive));
        if (archiveFile != nullptr && archiveFile->stack != nullptr) {
            storage = OnDiskFile(archiveFile->stack, position);
        }
    } else {
        storage = OnDiskFile(stack, 0);
        storage.offset = 0;  // a disk file's stream is the file itself
        storedSize = System_Kelvat::GetSize(file);
        length = storedSize;
    }
    // The record stays null when the archive file is not open, which leads to the same fallback as
    // a failed marking.
    const bool marked =
        storage.record != nullptr &&
        MarkStreamedRangeRemote(storage.record, static_cast<int64_t>(storage.offset),
                                static_cast<int64_t>(length));
    WriteRepairLog("Repair of %s: %s, %lld, %lld\n", name.c_str(), Outcome(marked),
                   static_cast<long long>(position), static_cast<long long>(storedSize));
    if (!marked) {
        // Only a cache may lose an entry: the name is then served by the archives below it.
        KvtArchive* archive = stack->archive;
        // Either flag is enough to allow the purge. A plain disk file has no archive and stops
        // here.
        if (archive == nullptr ||
            (archive->flags & (kArchiveForWriting | kArchiveDeleteUnprepared)) == 0) {
            return false;
        }
        const ZFileArchiveHandle handle = FoundHandle(stack);
        const bool purged = DeletedFromArchive(stack);
        WriteRepairLog("Cache Purge of %s: %s\n", name.c_str(), Outcome(purged));
        if (!purged) return false;
        HZFILERecord* again = nullptr;
        if (ZFileOpenFile(handle, name.c_str(), kOpenFileSearchOthers, &again) == kOpenFailed) {
            return false;
        }
        // The caller's handle takes the new stack; the old one goes with the spare record.
        again->stack->position = stack->position;
        // Swapping the stacks keeps the caller's record valid while its contents change. The close
        // then takes the old stack with it, so name, which refers into that stack, must not be
        // used afterwards, and the local stack pointer has to be fetched again.
        std::swap(file->stack, again->stack);
        ZFileCloseFile(again);
        stack = file->stack;
    }
    // Set on the stack now in use, which after a purge is the new one.
    stack->repaired = true;
    return true;
}

// Null brings back the real sleep. The function may be called from any thread that retries, so it
// has to cope with that itself.
void SetRepairRetrySleep(RepairRetrySleep sleep) {
    g_retrySleep.store(sleep);
}

void SleepBeforeRepairRetry(uint32_t milliseconds) {
    // Loaded once into a local, so a change made by another thread between the test and the call
    // cannot leave a null pointer to be called.
    if (RepairRetrySleep sleep = g_retrySleep.load()) {
        sleep(milliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void RegisterRepairHooks() {
    // Hands over a pointer to a constant, so repeated calls pass the same table.
    RegisterHeaderRepairHooks(&kHeaderHooks);
}

}  // namespace Quillmar::Kelvat
