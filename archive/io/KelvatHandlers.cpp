// The choice of handler, the stored-file handlers, and what every writer shares.
#include "archive/io/KelvatHandlers.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "archive/Listfile.h"
#include "archive/Writer.h"
#include "archive/io/MD5Verify.h"

#include "archive/StreamedStorage.h"
#include "archive/io/IOError.h"
#include "archive/io/IOLayers.h"

namespace System_Kelvat {

using namespace Quillmar::Kelvat;

// Only the part after the last slash or backslash is hashed, so a file moved to another folder
// under the same name keeps its base key. A null name counts as an empty one.
uint32_t FileKeyFor(const char* name, const KvtBlockEntry& entry) {
    std::string_view last = name != nullptr ? name : "";
    const size_t cut = last.find_last_of("\\/");
    if (cut != std::string_view::npos) last.remove_prefix(cut + 1);
    uint32_t key = KvtHashName(last, kHashTypeFileKey);
    // An adjusted key depends on where the file lies and how long it is, so a change of either
    // changes the key. The arithmetic is on 32 bits: key 0x10, position 0x20 and size 0x3 give
    // (0x10 + 0x20) ^ 0x3 = 0x33.
    if (entry.flags & kBlockKeyAdjusted) {
        key = (key + static_cast<uint32_t>(entry.position)) ^ static_cast<uint32_t>(entry.fileSize);
    }
    return key;
}

// Compares the file's start with the start of the tail; all ones in either one means there is
// none, and the answer is false. The lock is released on return, so the answer holds for that
// moment only.
bool BelowBackedUpTail(const IOStack* stack) {
    KvtArchive* archive = stack->archive;
    if (archive == nullptr || stack->blockEntry.position == ~uint64_t{0}) return false;
    Quillmar::Lock::CriticalSectionLock guard(archive->spaceLock);
    return archive->tailStart != ~uint64_t{0} && stack->blockEntry.position < archive->tailStart;
}

// Records the run as a block entry of its own instead of handing it to ReleaseSpace. The entry
// goes at the end of the table, so the block indices held by open stacks keep their meaning.
void KeepFreedRun(IOStack* stack, uint64_t position, uint64_t storedSize) {
    KvtArchive* archive = stack->archive;
    if (archive == nullptr || storedSize == 0) return;
    KvtBlockEntry freed;
    freed.position = position;
    freed.storedSize = storedSize;
    freed.fileSize = storedSize;
    // The allocator changes free entries under the space lock alone.
    Quillmar::Lock::CriticalSectionLock guard(archive->lock);
    // The space lock is taken inside the archive lock; code that needs both must keep this order,
    // or two threads can block each other.
    Quillmar::Lock::CriticalSectionLock space(archive->spaceLock);
    // This can reallocate the table, so no reference to one of its entries may be held across the
    // call.
    archive->blockEntries.push_back(freed);
}

// ---- stored files ----

bool KelvatReadHandler::ReadRawData(void* buffer, uint64_t offset, uint32_t* count) {
    // ReadAt overwrites the count, so the request is saved first; a short read then counts as a
    // failure.
    const uint32_t asked = *count;
    // Written as a subtraction because base plus offset could wrap. The first test keeps the
    // subtraction from going below zero. With a limit of 100 and a base of 90, offset 10 passes
    // and 11 fails.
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
    // The error is recorded before the error handler is asked, so it is in the chain even when the
    // handler then supplies the data.
    FailIO(ZFILE_ERROR_READ_FAILED, "%s - PerformRead error %lld %d",
           "System_Kelvat::KelvatReadHandler::ReadData", static_cast<long long>(offset),
           static_cast<int>(asked));
    const ArchivedFileServices& services = GetArchivedFileServices();
    HZFILERecord* archiveFile = services.archiveFile ? services.archiveFile(stack_->archive) : nullptr;
    // A missing archive file counts as not streamed, which leaves the error handler in play.
    const bool streamed = archiveFile != nullptr && archiveFile->stack != nullptr &&
                          IsStreamedFile(archiveFile->stack->stream);
    // A handler that returns true must have filled the whole buffer, because the full requested
    // count is reported to the caller.
    if (!streamed && stack_->errorHandler != nullptr &&
        stack_->errorHandler->HandleNonStreamableFileError(stack_, buffer, offset, asked)) {
        *count = asked;
        return true;
    }
    *count = 0;
    return false;
}

// ---- what every writer shares ----

void StoreBlockEntry(IOStack* stack) {
    // The stack's entry is the working copy; changes to it reach the archive's table and the piece
    // stack only through this call.
    const KvtBlockEntry& entry = stack->blockEntry;
    if (KvtArchive* archive = stack->archive) {
        Quillmar::Lock::CriticalSectionLock guard(archive->lock);
        // A block index outside the table is skipped without an error, while the steps after it
        // still run.
        if (stack->blockIndex < archive->blockEntries.size()) {
            archive->blockEntries[stack->blockIndex] = entry;
        }
        // The archive covers a complete file at once, so that its piece digests are found
        // inside it before the tables are written.
        if ((entry.flags & kBlockExists) && entry.position != ~uint64_t{0}) {
            // The end only ever grows here. With a base of 0x200, a position of 0x1000 and a
            // stored space of 0x300 it becomes at least 0x1500.
            archive->end = std::max(archive->end,
                                    archive->base + entry.position + StoredSpace(*archive, entry.storedSize));
        }
    }
    // The piece stack holds its own copy of the entry, which would otherwise keep the old position
    // and sizes.
    if (stack->md5Stack != nullptr && stack->md5Stack->stack != nullptr) {
        stack->md5Stack->stack->blockEntry = stack->blockEntry;
    }
}

// Changes the stack's entry and whichever handler turns file offsets into archive offsets. It does
// not publish the entry, so the callers here follow it with StoreBlockEntry, directly or through
// Complete.
void SetStoredPosition(IOHandler& handler, uint64_t position) {
    IOStack* stack = handler.Stack();
    stack->blockEntry.position = position;
    HZFILERecord* pieces = stack->md5Stack;
    if (pieces != nullptr && handler.File() == pieces) {
        // Behind the piece stack the handler writes offsets of the stored data; the piece
        // stack's own handler holds the position.
        if (pieces->stack != nullptr && pieces->stack->handler != nullptr) {
            pieces->stack->handler->SetBasePosition(position);
        }
    } else {
        handler.SetBasePosition(position);
    }
}

// ---- stored files ----

namespace {

// Zero cannot mean "no place yet", because an empty file is given position 0.
constexpr uint64_t kNoPosition = ~uint64_t{0};

bool FailWrite(const char* who, const IOStack* stack, const char* what, uint64_t offset, uint32_t count) {
    return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - %s: %u bytes at %llu of '%s'", who, what, count,
                  static_cast<unsigned long long>(offset), DescribeFile(stack).c_str());
}

}  // namespace

bool KelvatReadWriteHandler::Place(uint64_t size) {
    KvtBlockEntry& entry = stack_->blockEntry;
    if (entry.position != kNoPosition) {
        allocated_ = std::max(entry.storedSize, entry.fileSize);
        return true;
    }
    KvtArchive* archive = stack_->archive;
    // The special files stay at the end: the write-cache backup's tail starts at the lowest of
    // them, so one placed in a low gap would make every later session back up most of the
    // archive.
    const bool useGaps = CheckedSpecialName(stack_->name) == nullptr;
    const uint64_t position =
        archive != nullptr ? AllocateSpace(*archive, size, useGaps, /*exact=*/false) : kNoPosition;
    if (position == kNoPosition) {
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - no room for %llu bytes of '%s'",
                      "System_Kelvat::KelvatReadWriteHandler::WriteData",
                      static_cast<unsigned long long>(size), DescribeFile(stack_).c_str());
    }
    allocated_ = size;
    // Marks the run as this handler's own, which is what allows FinishWrite to give it back. The
    // run of a file that already had a place is not released there.
    placedHere_ = true;
    SetStoredPosition(*this, position);
    StoreBlockEntry(stack_);
    return true;
}

// A stored file takes as many bytes in the archive as it has content, so the stored size is copied
// from the file size; callers must set that first.
bool KelvatReadWriteHandler::Complete() {
    KvtBlockEntry& entry = stack_->blockEntry;
    entry.storedSize = entry.fileSize;
    entry.flags |= kBlockExists;
    if (!WritePieceDigests(stack_)) {
        failed_ = true;
        // The entry is published below even after this failure, so the archive's table does not go
        // on listing the file as existing.
        entry.flags &= ~kBlockExists;
    }
    StoreBlockEntry(stack_);
    return !failed_;
}

// Accepts the content strictly in sequence. For a file of 100 bytes, 60 at offset 0 and then 40 at
// offset 60 are taken, and the second write completes the file; a write that skips or repeats
// bytes is refused.
bool KelvatReadWriteHandler::WriteData(const void* buffer, int64_t offset, uint32_t count) {
    const char* who = "System_Kelvat::KelvatReadWriteHandler::WriteData";
    const KvtBlockEntry& entry = stack_->blockEntry;
    // Clamped for the arithmetic and the messages only. The order check uses the offset as given,
    // so a negative one is still refused.
    const uint64_t at = static_cast<uint64_t>(std::max<int64_t>(offset, 0));
    if (finished_ || failed_) return FailWrite(who, stack_, "the file is finished", at, count);
    if (offset != static_cast<int64_t>(bytesWritten_)) {
        return FailWrite(who, stack_, "out of order", at, count);
    }
    if (entry.position != kNoPosition && allocated_ == 0) {
        allocated_ = std::max(entry.storedSize, entry.fileSize);
    }
    // A file without a place gets room for its size; a placed one never writes past its room,
    // whatever size it was given since.
    const uint64_t room =
        entry.position == kNoPosition ? std::max(entry.storedSize, entry.fileSize) : allocated_;
    if (at + count > room || at + count > 0xFFFFFFFF) {
        return FailWrite(who, stack_, "past the size", at, count);
    }
    // Returns before Place, so an empty write takes no space in the archive.
    if (count == 0) return true;
    // Place gets the size of the whole file, not this write's count, so that the first write
    // reserves one continuous run for all that follow.
    if (!Place(room)) return false;
    if (!IOHandler::WriteData(buffer, offset, count)) {
        // Later writes are now refused, and FinishWrite withdraws the entry and gives back a run
        // allocated here.
        failed_ = true;
        return FailWrite(who, stack_, "write failed", at, count);
    }
    bytesWritten_ += count;
    if (bytesWritten_ == entry.fileSize) return Complete();
    return true;
}

// Settles the file by what was written: a failure removes it, an untouched existing file is left
// alone, no data makes an empty file, a full one is stored again, and a short one is cut to its
// length. Only the first call does this; later calls repeat the result.
bool KelvatReadWriteHandler::FinishWrite() {
    if (finished_) return !failed_;
    finished_ = true;
    KvtBlockEntry& entry = stack_->blockEntry;
    if (failed_) {
        if (placedHere_ && stack_->archive != nullptr) {
            ReleaseSpace(*stack_->archive, entry.position, allocated_, 0, /*exact=*/false);
        }
        entry.flags &= ~kBlockExists;
        entry.storedSize = 0;
        StoreBlockEntry(stack_);
        return false;
    }
    // An existing file opened for writing and never written stays as it is.
    if (bytesWritten_ == 0 && !placedHere_ && entry.position != kNoPosition) return true;
    if (bytesWritten_ == 0) {
        if (placedHere_ && stack_->archive != nullptr) {
            ReleaseSpace(*stack_->archive, entry.position, allocated_, 0, /*exact=*/false);
        }
        // An empty file exists but occupies nothing, so it gets position 0 and zero sizes, and
        // Complete then marks it as existing.
        entry.position = 0;
        SetStoredPosition(*this, 0);
        entry.fileSize = 0;
        entry.storedSize = 0;
        entry.crc32 = 0;
        std::memset(entry.md5, 0, sizeof entry.md5);
        return Complete();
    }
    if (bytesWritten_ == entry.fileSize) {
        // Complete already; the attribute layer may have added digests since.
        StoreBlockEntry(stack_);
        return true;
    }
    if (placedHere_ && stack_->archive != nullptr) {
        // Keeps the written part and frees the rest: with 100 bytes reserved and 60 written, the
        // last 40 go back and the entry becomes 60 bytes long.
        ReleaseSpace(*stack_->archive, entry.position, allocated_, bytesWritten_, /*exact=*/false);
    }
    allocated_ = bytesWritten_;
    entry.fileSize = bytesWritten_;
    // Digests of the whole size, if any, do not describe what was written.
    entry.crc32 = 0;
    std::memset(entry.md5, 0, sizeof entry.md5);
    return Complete();
}

// Replaces the whole content in a single write that may be shorter than the file but not longer. A
// file lying below the backed-up tail is written to a new run, and its old run stays intact until
// that write has succeeded; other files are overwritten where they are.
bool KelvatInPlaceReadWriteHandler::WriteData(const void* buffer, int64_t offset, uint32_t count) {
    const char* who = "System_Kelvat::KelvatInPlaceReadWriteHandler::WriteData";
    KvtBlockEntry& entry = stack_->blockEntry;
    const uint64_t at = static_cast<uint64_t>(std::max<int64_t>(offset, 0));
    if (finished_ || bytesWritten_ != 0) return FailWrite(who, stack_, "one rewrite only", at, count);
    if (offset != 0) return FailWrite(who, stack_, "a rewrite starts at 0", at, count);
    if (count > entry.fileSize) return FailWrite(who, stack_, "longer than the file", at, count);
    // A copy by value, since the entry is changed below and the old position and size are needed
    // for the way back and for the freed run.
    const KvtBlockEntry old = entry;
    const bool moves = count > 0 && BelowBackedUpTail(stack_);
    // Without a position Place allocates a new run; with one it would keep the old.
    if (moves) entry.position = kNoPosition;
    if (count > 0 && !Place(count)) {
        // Undoes the cleared position. Place fails before it touches the handler's base or
        // publishes anything, so the entry is all there is to restore.
        entry = old;
        return false;
    }
    if (count > 0 && !IOHandler::WriteData(buffer, 0, count)) {
        finished_ = true;
        if (moves) {
            // The old run is untouched: the file stays as it was.
            ReleaseSpace(*stack_->archive, entry.position, allocated_, 0, /*exact=*/false);
            entry = old;
            // Place has already moved the handler's base and published the new position, so both
            // are set back. failed_ stays false: this call reports the failure, but FinishWrite
            // still returns true for the intact old file.
            SetStoredPosition(*this, old.position);
            StoreBlockEntry(stack_);
        } else {
            // Part of the old content may be overwritten: the file is gone.
            failed_ = true;
            entry.flags &= ~kBlockExists;
            StoreBlockEntry(stack_);
        }
        return FailWrite(who, stack_, "write failed", at, count);
    }
    // Done only once the new data is written, because until then the old run is what a failure
    // falls back on.
    if (moves) KeepFreedRun(stack_, old.position, old.storedSize);
    bytesWritten_ = count;
    finished_ = true;
    entry.fileSize = count;
    entry.crc32 = 0;  // the attribute layer gives the new ones
    std::memset(entry.md5, 0, sizeof entry.md5);
    // Reached without a position only when nothing was written to a file that never had a place,
    // since Place is skipped for a count of zero.
    if (entry.position == kNoPosition) SetStoredPosition(*this, 0);  // an empty file
    return Complete();
}

bool KelvatInPlaceReadWriteHandler::FinishWrite() {
    if (!finished_) return true;  // nothing rewritten: the file stays as it was
    // Stored a second time because the attribute layer sets the new digests after WriteData has
    // already published the entry.
    if (!failed_) StoreBlockEntry(stack_);
    return !failed_;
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
    // A raw open treats a compressed file as a stored one, so its bytes pass through as they lie
    // in the archive.
    const bool compressed =
        (entry.flags & kBlockCompressionMask) != 0 && !(open.flags & kOpenFileRaw);
    // The write flag alone is not enough: on an archive not opened for writing the choice falls
    // through to a read handler.
    const bool writing = (open.flags & kOpenFileWrite) && open.archive != nullptr &&
                         (open.archive->flags & kArchiveForWriting);
    const bool inPlace = (open.flags & kOpenFileInPlace) != 0;
    // A new file has no position yet; its handler starts with all ones and gets the real base once
    // space is allocated.
    const uint64_t base = entry.position;
    const uint32_t sectorSize = open.archive != nullptr ? open.archive->sectorSize : kDefaultSectorSize;
    // Tested before plain writing, so the in-place flag wins when both are given.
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

// Both arguments are ignored, so each kind gets the same plain handler.
std::unique_ptr<KvtErrorHandler> CreateKvtErrorHandler(IOStack*, ErrorHandlerKind) {
    return std::make_unique<KvtErrorHandler>();
}

}  // namespace System_Kelvat
