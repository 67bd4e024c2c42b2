/*
 * Keeps a partly downloaded file, its bitfield and its trailer in one file on disk.
 * OpenPartialFile takes the lock, opens the data file and has LoadPartialFile adopt, load or
 * rebuild the state. Block writes store the data first and mark the blocks present in memory after
 * that; OnBlocksChanged gathers the changed blocks into one range, which Flush stores through
 * WriteBitfieldRange once the data is synced. Close makes a last flush. The order of data before
 * bits must hold everywhere, or a crash could leave bits for bytes that never arrived.
 */
#include "streaming/storage/PartialFile.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/file/FileError.h"
#include "base/hash/Md5.h"
#include "base/time/Time.h"
#include "streaming/storage/PartialFileDetail.h"

namespace Quillmar::Storage {

PartialFile::PartialFile(const File::FileStack& stack, const std::string& path, int64_t size,
                         int32_t fileVersion, File::StreamRecord* data, LockRecord lock)
    : PartialFileBase(stack, path, size, fileVersion, data, std::move(lock)) {
    // The first interval counts from the opening; otherwise the first block write could already
    // trigger a flush.
    lastFlushMs_ = Time::MonotonicMilliseconds();
}

PartialFile::~PartialFile() {
    // Close does nothing for a file that never finished opening, so its data handle is released by
    // Discard, without writing.
    if (open_) {
        if (ownsData_) Close();
    } else {
        Discard();
    }
}

void PartialFile::Discard() {
    if (data_ != nullptr && ownsData_) File::Close(data_);
    data_ = nullptr;
}

// Depends on the bitfield, so the bitfield must be in place before the trailer is positioned.
int64_t PartialFile::TrailerOffset() const {
    return size_ + (bitfield_ != nullptr ? bitfield_->byteCount : 0);
}

void PartialFile::OnBlocksChanged(int32_t firstBlock, int32_t lastBlock) {
    // A single range covers all changes: after blocks 2 and 90, the bits of 2 to 90 are written.
    // -1 stands for nothing changed.
    std::lock_guard<std::mutex> hold(dirtyLock_);
    if (dirtyFirst_ < 0 || firstBlock < dirtyFirst_) dirtyFirst_ = firstBlock;
    if (dirtyLast_ < 0 || lastBlock > dirtyLast_) dirtyLast_ = lastBlock;
}

bool PartialFile::WriteBitfieldRange(uint32_t first, uint32_t last) {
    if (bitfield_ == nullptr || bitfield_->byteCount == 0) return true;
    // Held from the copy to the write, so that an older copy of the bits cannot land on top of a
    // newer one. dataLock_ is taken inside it, in this order.
    std::lock_guard<std::mutex> hold(metadataLock_);
    if (!MayWriteMetadata()) return true;  // another process writes the metadata
    // Bits are stored by whole bytes: blocks 5 to 20 need bytes 0 to 2, and the neighbouring bits
    // in those bytes go along.
    const uint32_t firstByte = std::min(first / 8, bitfield_->byteCount - 1);
    const uint32_t lastByte = std::min(last / 8, bitfield_->byteCount - 1);
    // Bits are set only after their blocks were written, so a copy taken before the sync
    // claims no block that the sync does not cover.
    std::vector<uint8_t> bytes(lastByte - firstByte + 1);
    for (uint32_t i = 0; i < bytes.size(); ++i) {
        // Other threads may be setting bits during the copy, hence the atomic load of each byte.
        bytes[i] = std::atomic_ref<uint8_t>(bitfield_->bytes[firstByte + i]).load();
    }
    if (!File::Flush(data_)) return false;
    // Taken only after the sync, which can be slow, so that data writes are not held up by it.
    std::lock_guard<std::mutex> writing(dataLock_);
    if (!Detail::WriteFully(data_, bytes.data(), size_ + firstByte,
                            static_cast<int64_t>(bytes.size()))) {
        return false;
    }
    StampLock();
    return true;
}

bool PartialFile::Flush() {
    int64_t first, last;
    {
        std::lock_guard<std::mutex> hold(dirtyLock_);
        first = dirtyFirst_;
        last = dirtyLast_;
        // Emptied before the write, so blocks that change meanwhile start a new range instead of
        // being lost.
        dirtyFirst_ = dirtyLast_ = -1;
    }
    if (first < 0) return true;
    if (!WriteBitfieldRange(static_cast<uint32_t>(first), static_cast<uint32_t>(last))) {
        // Merges the range with anything added since, so the next Flush tries these blocks again.
        OnBlocksChanged(static_cast<int32_t>(first), static_cast<int32_t>(last));
        return false;
    }
    lastFlushMs_ = Time::MonotonicMilliseconds();
    return true;
}

bool PartialFile::WriteBlocks(const void* bytes, int64_t offset, uint32_t length) {
    if (!BlockWriteAllowed(bytes, offset, length)) return false;
    if (!WriteData(bytes, offset, length)) return false;
    MarkPresent(offset, length);
    // With 16 KiB blocks the offset is a multiple of 4096, so the added term is 0 and the plain 28
    // seconds apply.
    if (Time::MonotonicMilliseconds() - lastFlushMs_ >= kBitfieldFlushIntervalMs + offset % 4096) {
        // False here means that the bitfield was not stored; the blocks themselves are written and
        // marked by now.
        return Flush();
    }
    return true;
}

bool PartialFile::Close() {
    if (!open_) return false;
    bool ok = true;
    if (bitfield_ != nullptr) {
        uint8_t digest[16];
        Hash::ComputeMd5(digest, bitfield_->bytes, bitfield_->byteCount);
        if (std::memcmp(digest, loadedMd5_, sizeof digest) != 0 && bitfield_->bitCount > 0) {
            // Bits that differ from the loaded ones widen the range to all blocks, so the bitfield
            // is stored in full.
            OnBlocksChanged(0, static_cast<int32_t>(bitfield_->bitCount - 1));
        }
        // Also when the bits came back to their loaded state: the disk may hold a later flush.
        ok = Flush();
    }
    // File::Close stands first in the condition, so the handle is closed even when the flush
    // failed.
    ok = File::Close(data_) && ok;
    data_ = nullptr;
    open_ = false;
    return ok;
}

bool PartialFile::RebuildHeader() {
    if (lock_.handle == nullptr || bitfield_ == nullptr) return false;
    const int64_t length = TrailerOffset() + static_cast<int64_t>(PartialFileTrailer::kBytes);
    bool ok = Detail::FileLength(data_) == length || File::SetSize(data_, length);
    // The bitfield goes before the trailer, because a later load believes the bits only when a
    // matching trailer follows them.
    if (ok && bitfield_->bitCount > 0) ok = WriteBitfieldRange(0, bitfield_->bitCount - 1);
    if (ok) {
        PartialFileTrailer trailer;
        trailer.fileVersion = static_cast<uint32_t>(fileVersion_);
        trailer.size = size_;
        trailer.blockSize = static_cast<uint32_t>(blockSize_);
        uint8_t bytes[PartialFileTrailer::kBytes];
        trailer.Encode(bytes);
        ok = Detail::WriteFully(data_, bytes, TrailerOffset(), sizeof bytes) && File::Flush(data_);
        if (ok) StampLock();
    }
    if (ok) return true;
    const File::FileErrorState* state = File::GetFileErrorState();
    if (state != nullptr && state->lastError == File::kErrorDiskFull) {
        // Pushed before the general message, which therefore comes ahead of it in the chain. The
        // source of both tells OpenPartialFile to stop retrying.
        File::PushFileError(File::kErrorDiskFull,
                            "Failed to create data archive - Insufficient disk space",
                            File::kSourcePartialFile);
    }
    File::PushFileError(0, "Storage::PartialFile::RebuildHeader - Failed to write to disk",
                        File::kSourcePartialFile);
    return false;
}

bool LoadPartialFile(PartialFile& file) {
    if (file.open_ || file.bitfield_ != nullptr) return false;
    const int64_t length = Detail::FileLength(file.data_);
    uint32_t blocks = 0;
    if (length < 0 || !BlockCountFor(file.size_, kDefaultBlockSize, &blocks)) return false;
    IBitfieldFactory& factory = GetBitfieldFactory();
    if (length == file.size_) {
        // Every byte is there already: a finished download without its header.
        file.ReplaceBitfield(factory.Create(blocks));
        if (file.bitfield_ == nullptr) return false;
        // An empty file has no blocks, and blocks - 1 would wrap around.
        if (blocks > 0) file.bitfield_->SetRange(0, blocks - 1);
        file.complete_.store(true);
        // RebuildHeader needs the lock, so without it this adoption fails and the caller tries
        // again.
        file.open_ = file.RebuildHeader();
        return file.open_;
    }
    PartialFileTrailer trailer;
    uint8_t bytes[PartialFileTrailer::kBytes];
    // The trailer is looked for at the very end, since the bitfield's length is known only from
    // the block size inside it.
    const int64_t trailerAt = length - static_cast<int64_t>(sizeof bytes);
    if (trailerAt >= file.size_ && Detail::ReadFully(file.data_, bytes, trailerAt, sizeof bytes) &&
        PartialFileTrailer::Decode(bytes, &trailer) &&
        trailer.Matches(file.size_, file.fileVersion_, length)) {
        uint32_t storedBlocks = 0;
        // Uses the stored block size, which need not be the default one.
        BlockCountFor(file.size_, trailer.blockSize, &storedBlocks);
        Bitfield* loaded = factory.Create(storedBlocks);
        if (loaded != nullptr &&
            Detail::ReadFully(file.data_, loaded->bytes, file.size_, loaded->byteCount)) {
            // Attach may return a different bitfield than the one just read; the copy from disk is
            // then released and the returned one is used.
            Bitfield* attached = factory.Attach(file.path_.c_str(), storedBlocks, loaded);
            if (attached != loaded) factory.Release(loaded);
            if (attached != nullptr && attached->bitCount == storedBlocks) {
                file.ReplaceBitfield(attached);
                // The starting point for Close, which compares against it to see whether the bits
                // have changed.
                Hash::ComputeMd5(file.loadedMd5_, attached->bytes, attached->byteCount);
                file.blockSize_ = static_cast<int32_t>(trailer.blockSize);
                file.complete_.store(attached->AllSet());
                file.open_ = true;
                return true;
            }
            if (attached != nullptr) factory.Release(attached);
        } else {
            factory.Release(loaded);
        }
    }
    // Missing, damaged or foreign: the content counts as absent.
    file.ReplaceBitfield(factory.Create(blocks));
    file.blockSize_ = kDefaultBlockSize;
    file.complete_.store(false);
    // Checked before the file is touched: a process without the lock must not reset a file that
    // another one is filling.
    if (file.bitfield_ == nullptr || file.lock_.handle == nullptr) return false;
    if (!File::Preallocate(&file.preallocate_, file.data_)) return false;
    file.open_ = file.RebuildHeader();
    return file.open_;
}

std::unique_ptr<PartialFile> OpenPartialFile(const File::FileStack& stack, const char* path,
                                             int64_t size, int32_t fileVersion) {
    uint32_t blocks = 0;
    if (path == nullptr || !BlockCountFor(size, kDefaultBlockSize, &blocks)) return nullptr;
    if (!File::CreateParentDirectory(path)) return nullptr;
    const std::string lockPath = std::string(path) + ".lock";
    // Tried once, before the loop. When it fails the attempts still go on, but then only a file
    // with a matching trailer and readable bits can be opened.
    PartialFileBase::LockRecord lock{PartialFileBase::Locking::CreateLockFile(lockPath.c_str()),
                                     lockPath};
    for (int32_t attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const int32_t depth = Detail::ErrorDepth();
        File::StreamRecord* data = nullptr;
        if (File::OpenOnStack(path, stack, kDataFileOpenFlags, &data)) {
            std::unique_ptr<PartialFile> file(
                new PartialFile(stack, path, size, fileVersion, data, std::move(lock)));
            // The whole final length: data, bitfield and the 24 bytes of the trailer.
            file->preallocate_.size =
                size + BitfieldBytes(blocks) + static_cast<int64_t>(PartialFileTrailer::kBytes);
            if (LoadPartialFile(*file)) return file;
            // The file object owns the lock by now, so it is taken back before the object is
            // destroyed and serves the next attempt.
            lock = file->TakeLock();
            file.reset();
            if (Detail::PushedSourceSince(depth, File::kSourcePartialFile)) break;
        }
        Detail::PauseAfterAttempt(attempt);
    }
    PartialFileBase::Locking::ReleaseLock(lock);
    return nullptr;
}

}  // namespace Quillmar::Storage
