/*
 * Keeps a partly fetched file as a full-length data file with a ".meta" file beside it, which
 * holds a header and a bitfield of the blocks present. As the data file has its final length from
 * the start, only the bitfield tells fetched blocks from empty ones. Opening checks both files,
 * clears the bitfield if either does not fit, and retries on failure. After that a block write
 * goes to the data first, then to the bitfield in memory, then to the metadata on disk.
 */
#include <vector>

#include "base/file/FileError.h"
#include "streaming/storage/PartialFile.h"
#include "streaming/storage/PartialFileDetail.h"

namespace Quillmar::Storage {

namespace {

uint32_t MetaBitfieldBytes(int64_t size) {
    uint32_t blocks = 0;
    BlockCountFor(size, kDefaultBlockSize, &blocks);
    return BitfieldBytes(blocks);
}

// Whether the ".meta" file holds a header for this file, at its right length.
bool MetaMatches(File::StreamRecord* meta, int64_t size, int32_t fileVersion) {
    uint8_t bytes[PartialMetaHeader::kBytes];
    PartialMetaHeader header;
    // The exact length is checked first, so a truncated or overlong file is rejected before its
    // header is read.
    return Detail::FileLength(meta) ==
               static_cast<int64_t>(sizeof bytes) + MetaBitfieldBytes(size) &&
           Detail::ReadFully(meta, bytes, 0, sizeof bytes) &&
           PartialMetaHeader::Decode(bytes, &header) && header.Matches(size, fileVersion);
}

}  // namespace

SplitPartialFile::SplitPartialFile(const File::FileStack& stack, const std::string& path,
                                   int64_t size, int32_t fileVersion, File::StreamRecord* data,
                                   File::StreamRecord* meta, LockRecord lock)
    : PartialFileBase(stack, path, size, fileVersion, data, std::move(lock)),
      metaPath_(path + ".meta"),
      meta_(meta) {
    uint32_t blocks = 0;
    BlockCountFor(size, kDefaultBlockSize, &blocks);
    IBitfieldFactory& factory = GetBitfieldFactory();
    Bitfield* created = factory.Create(blocks);
    Bitfield* attached = created ? factory.Attach(path_.c_str(), blocks, created) : nullptr;
    // Attach may hand back a bitfield other than the one offered, which is then surplus. If it
    // returns null, the offered one is released as well and the next step creates another.
    if (attached != created) factory.Release(created);
    if (attached == nullptr || attached->bitCount != blocks) {
        factory.Release(attached);
        attached = factory.Create(blocks);
    }
    ReplaceBitfield(attached);
    ReadPartialMeta();
    complete_.store(bitfield_ != nullptr && bitfield_->AllSet());
}

SplitPartialFile::~SplitPartialFile() {
    if (data_ != nullptr) Close();
}

void SplitPartialFile::ReadPartialMeta() {
    // A header that does not match leaves the bitfield empty.
    if (bitfield_ == nullptr || !MetaMatches(meta_, size_, fileVersion_)) return;
    if (!Detail::ReadFully(meta_, bitfield_->bytes, PartialMetaHeader::kBytes,
                           bitfield_->byteCount)) {
        // A failed read may have filled part of the bitfield, and those bits must not pass for
        // present blocks. The last index is inclusive; the test for zero keeps bitCount - 1 from
        // wrapping round.
        bitfield_->ClearRange(0, bitfield_->bitCount ? bitfield_->bitCount - 1 : 0);
    }
}

bool SplitPartialFile::WritePartialMeta() {
    std::lock_guard<std::mutex> hold(metadataLock_);
    if (!MayWriteMetadata()) return true;  // another process writes the metadata
    const uint32_t bitfieldBytes =
        bitfield_ != nullptr ? bitfield_->byteCount : MetaBitfieldBytes(size_);
    std::vector<uint8_t> bytes(PartialMetaHeader::kBytes + bitfieldBytes);
    PartialMetaHeader header;
    header.size = size_;
    header.fileVersion = static_cast<uint32_t>(fileVersion_);
    header.Encode(bytes.data());
    for (uint32_t i = 0; bitfield_ != nullptr && i < bitfieldBytes; ++i) {
        // Atomic loads allow other threads to set bits during the copy, so the copy need not show
        // one single instant.
        bytes[PartialMetaHeader::kBytes + i] = std::atomic_ref<uint8_t>(bitfield_->bytes[i]).load();
    }
    const auto length = static_cast<int64_t>(bytes.size());
    // SetSize also cuts down a longer old file, since MetaMatches accepts only the exact length.
    const bool ok = Detail::WriteFully(meta_, bytes.data(), 0, length) &&
                    (Detail::FileLength(meta_) == length || File::SetSize(meta_, length));
    if (ok) StampLock();
    return ok;
}

bool SplitPartialFile::WriteBlocks(const void* bytes, int64_t offset, uint32_t length) {
    if (!BlockWriteAllowed(bytes, offset, length)) return false;
    if (!WriteData(bytes, offset, length)) return false;
    MarkPresent(offset, length);
    return Flush();
}

bool SplitPartialFile::Flush() {
    if (data_ == nullptr) return false;
    complete_.store(bitfield_ != nullptr && bitfield_->AllSet());
    // Bits are set only after their blocks were written: synced first, none claims bytes the
    // disk lacks.
    const bool synced = File::Flush(data_);
    return WritePartialMeta() && synced;
}

bool SplitPartialFile::Close() {
    if (data_ == nullptr) return false;
    // Flush needs the open files and the bitfield, so it runs before they go. Its failure does not
    // stop the teardown and only shows in the result. The lock goes after both files are closed.
    const bool flushed = Flush();
    File::Close(meta_);
    File::Close(data_);
    meta_ = data_ = nullptr;
    ReplaceBitfield(nullptr);
    Locking::ReleaseLock(lock_);
    lockHeld_.store(false);
    return flushed;
}

std::unique_ptr<SplitPartialFile> OpenSplitPartialFile(const File::FileStack& stack,
                                                       const char* path, int64_t size,
                                                       int32_t fileVersion) {
    uint32_t blocks = 0;
    if (path == nullptr || !BlockCountFor(size, kDefaultBlockSize, &blocks)) return nullptr;
    if (!File::CreateParentDirectory(path)) return nullptr;
    const std::string metaPath = std::string(path) + ".meta";
    const std::string lockPath = std::string(path) + ".lock";
    // One lock record serves all attempts: the constructor takes it over, and TakeLock brings it
    // back if that attempt fails.
    PartialFileBase::LockRecord lock{PartialFileBase::Locking::CreateLockFile(lockPath.c_str()),
                                     lockPath};
    for (int32_t attempt = 0; attempt < kOpenAttempts; ++attempt) {
        File::StreamRecord* data = nullptr;
        File::StreamRecord* meta = nullptr;
        if (!File::OpenOnStack(path, stack, kDataFileOpenFlags, &data)) {
            Detail::PauseAfterAttempt(attempt);
            continue;
        }
        bool rewrite = false;
        bool ready = true;
        // A data file of any other length, such as a new one, is brought to size, and existing
        // metadata no longer counts for it.
        if (Detail::FileLength(data) != size) {
            File::PreallocateRequest request;
            request.size = size;
            request.blockSize = 1000000;
            ready = File::Preallocate(&request, data) &&
                    (Detail::FileLength(data) == size || File::SetSize(data, size));
            rewrite = true;
        } else {
            rewrite = File::GetTypeOnStack(metaPath.c_str(), stack) == File::kFileMissing;
        }
        if (ready && File::OpenOnStack(metaPath.c_str(), stack, kMetaFileOpenFlags, &meta)) {
            // A header for another file, or a damaged one, counts as absent.
            rewrite = rewrite || !MetaMatches(meta, size, fileVersion);
            std::unique_ptr<SplitPartialFile> file(
                new SplitPartialFile(stack, path, size, fileVersion, data, meta, std::move(lock)));
            if (!rewrite) return file;
            if (file->bitfield_ != nullptr) {
                // With 5 blocks this clears bits 0 to 4; with none, blocks - 1 would wrap round. A
                // file without blocks lacks nothing, so it is complete at once.
                if (blocks > 0) file->bitfield_->ClearRange(0, blocks - 1);
                file->complete_.store(blocks == 0);
                if (file->WritePartialMeta()) return file;
            }
            // Closed without a flush, the lock kept for the next attempt.
            lock = file->TakeLock();
            File::Close(file->meta_);
            File::Close(file->data_);
            // A null data_ keeps the destructor from calling Close, which would flush and release
            // a lock.
            file->meta_ = file->data_ = nullptr;
        } else {
            File::Close(data);
        }
        Detail::PauseAfterAttempt(attempt);
    }
    PartialFileBase::Locking::ReleaseLock(lock);
    return nullptr;
}

}  // namespace Quillmar::Storage
