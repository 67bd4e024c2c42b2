#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/file/File.h"
#include "base/file/FileStackPosix.h"
#include "streaming/storage/Bitfield.h"
#include "streaming/storage/StorageSource.h"

// Partial files: a streamed file's bytes at their own offsets, a record of which blocks are
// present, and a lock file ("<path>.lock") that admits one writing process. Two layouts:
//   PartialFile       [data: size bytes][bitfield][24-byte "ptv3" trailer] in one file;
//   SplitPartialFile  the data file at exactly size bytes, and "<path>.meta" holding a
//                     24-byte "PARTIAL1" header and the bitfield.
// A process without the lock is read-only: its data writes reach the data file, but bitfield,
// trailer and ".meta" writes are skipped and count as done. A stored header is trusted only
// when everything in it agrees with what the caller expects (see the Matches functions);
// anything else is treated as absent and rebuilt by the lock holder.
//
// Errors go to the calling thread's file error chain: source 2 for the lock, 22 for a failed
// header or disk write. Refused writes (unaligned, beyond the size) push nothing.
namespace Quillmar::Storage {

inline constexpr int32_t kDefaultBlockSize = 16384;
// Read, write, shared read and write, created when missing, at its end, both preallocations.
inline constexpr uint32_t kDataFileOpenFlags = 0x620f;
// Read, write, shared read and write, created when missing, at its end.
inline constexpr uint32_t kMetaFileOpenFlags = 0x20f;
// Read, write, create always and no sharing: the provider's exclusive lock.
inline constexpr uint32_t kLockFileOpenFlags = 0x403;
// A lock file not touched for longer than this may be taken over, when its holder is gone.
inline constexpr int64_t kLockStaleMilliseconds = 50000;
// A PartialFile writes its bitfield at most this often during a run of block writes.
inline constexpr int64_t kBitfieldFlushIntervalMs = 28000;
inline constexpr int32_t kOpenAttempts = 11;
// Between failed open attempts, in turn (about 55.6 s in all).
inline constexpr uint32_t kOpenRetryPauses[kOpenAttempts] = {100,  500,   1000,  2000,  3000, 5000,
                                                             7000, 10000, 12000, 15000, 1};
// The largest block size a trailer may state.
inline constexpr uint32_t kMaxTrailerBlockSize = 1u << 30;

// Blocks of size bytes; false when they do not fit a bitfield's 32-bit bit count.
bool BlockCountFor(int64_t size, uint32_t blockSize, uint32_t* blocks);

struct PartialFileTrailer {
    static constexpr size_t kBytes = 24;
    static constexpr uint32_t kVersion = 3;
    uint32_t version = kVersion;
    uint32_t fileVersion = 0;
    int64_t size = 0;
    uint32_t blockSize = 0;

    void Encode(uint8_t out[kBytes]) const;
    // False when the bytes do not start with "ptv3".
    static bool Decode(const uint8_t in[kBytes], PartialFileTrailer* out);
    // Whether a file of fileLength bytes ending in this trailer serves a file of size bytes
    // at fileVersion: version 3, the same size, file versions equal in absolute value, a block
    // size that is a power of two up to kMaxTrailerBlockSize, and a bitfield for that block
    // size filling exactly the bytes between the data and the trailer.
    bool Matches(int64_t expectedSize, int32_t expectedFileVersion, int64_t fileLength) const;
};

struct PartialMetaHeader {
    static constexpr size_t kBytes = 24;
    int64_t size = 0;
    uint32_t fileVersion = 0;
    uint32_t blockSize = kDefaultBlockSize;

    void Encode(uint8_t out[kBytes]) const;
    // False when the bytes do not start with "PARTIAL1".
    static bool Decode(const uint8_t in[kBytes], PartialMetaHeader* out);
    // The same size and file version, and 16 KiB blocks.
    bool Matches(int64_t expectedSize, int32_t expectedFileVersion) const;
};

// How the open retries wait; the default waits on an event for the time given.
using RetryPause = void (*)(uint32_t milliseconds);
// Null puts the default back. For tests, which must not wait out the schedule.
void SetOpenRetryPause(RetryPause pause);

class PartialFileBase : public BackingStore {
public:
    // The lock file while held, and its path.
    struct LockRecord {
        File::StreamRecord* handle = nullptr;
        std::string path;
    };

    class Locking {
    public:
        // Creates and holds the lock file on the stack below streaming, and checks that the
        // path still names the file that was locked (a holder deletes it while it still holds
        // it). Null, with "... - Fail to create lock: <path>" (code 3, source 2) pushed and the
        // thread's error code 3, when another process holds it or it cannot be made.
        static File::StreamRecord* CreateLockFile(const char* lockPath);
        // No lock file, or one not touched for kLockStaleMilliseconds.
        static bool IsLockStale(const char* lockPath);
        // Deletes the lock file while it is still held, then closes it.
        static void ReleaseLock(LockRecord& lock);
        // Whether the path names the very file the record holds open.
        static bool PathNamesOpenFile(const char* path, const File::StreamRecord* record);
    };

    ~PartialFileBase() override;
    PartialFileBase(const PartialFileBase&) = delete;
    PartialFileBase& operator=(const PartialFileBase&) = delete;

    // Refused when the range is outside the file or, unless complete, not present.
    bool Read(void* buffer, int64_t offset, int64_t length) override;
    bool FindMissing(BlockRange& range) override;
    bool MissingRunLength(BlockRange& range) override;
    int32_t AlignRange(BlockRange& range) override;
    int32_t GetBlockSize() override { return blockSize_; }
    int64_t GetPresentSize() override;
    bool WriteData(const void* bytes, int64_t offset, uint32_t length) override;
    void MarkPresent(int64_t offset, uint32_t length) override;
    bool IsRangePresent(int64_t offset, int64_t length) override;
    // The bytes from offset, within length and the size, that lie in present blocks without a
    // gap.
    int64_t PresentRunLength(int64_t offset, int64_t length) override;
    bool MarkRangeMissing(int64_t offset, int64_t length) override;
    bool IsFullyPresent() override { return complete_.load(std::memory_order_acquire); }
    bool IsReadOnly() override { return !lockHeld_.load(std::memory_order_acquire); }
    bool FindMissingRun(int64_t offset, int64_t length, MissingRun& run) override;
    // The same size and file version, and the data file's name equal to name once '\' is
    // turned into '/' (compared exactly: names differing in case are two files).
    bool IsSameFile(const char* name, int64_t size, int32_t fileVersion) override;
    bool MatchesVersion(int32_t fileVersion) override { return fileVersion == fileVersion_; }
    void OnBlocksChanged(int32_t, int32_t) override {}

    int64_t Size() const { return size_; }
    int32_t FileVersion() const { return fileVersion_; }
    uint32_t BlockCount() const { return bitfield_ ? bitfield_->bitCount : 0; }
    const Bitfield* GetBitfield() const { return bitfield_; }
    const std::string& LockPath() const { return lock_.path; }

protected:
    PartialFileBase(const File::FileStack& stack, const std::string& path, int64_t size,
                    int32_t fileVersion, File::StreamRecord* data, LockRecord lock);

    // Whether a metadata write may go ahead: the lock is held, or it was stale and could be
    // taken now. Called with metadataLock_ held.
    bool MayWriteMetadata();
    // After a metadata write: the lock file's time becomes now.
    void StampLock();
    LockRecord TakeLock();
    uint32_t BlockOf(int64_t offset) const { return static_cast<uint32_t>(offset / blockSize_); }
    bool Present(uint32_t block) const;
    bool BlockWriteAllowed(const void* bytes, int64_t offset, uint32_t length) const;
    void ReplaceBitfield(Bitfield* bitfield);

    File::FileStack stack_;
    std::string path_;  // the data file, with '/' separators
    const int32_t version_ = 3;
    int64_t size_;
    int32_t blockSize_ = kDefaultBlockSize;
    int32_t fileVersion_;
    Bitfield* bitfield_ = nullptr;
    std::atomic<bool> complete_{false};
    LockRecord lock_;
    std::atomic<bool> lockHeld_{false};
    // One metadata write at a time: the storage thread and a reader writing at once.
    std::mutex metadataLock_;
    // One data write at a time: a record's cached information is not kept for concurrent
    // writers.
    std::mutex dataLock_;
    File::StreamRecord* data_;
};

class PartialFile : public PartialFileBase {
public:
    ~PartialFile() override;

    // Whole blocks at a block boundary (the last may end at the size); the bitfield is
    // written when kBitfieldFlushIntervalMs have passed since its last write.
    bool WriteBlocks(const void* bytes, int64_t offset, uint32_t length) override;
    // Syncs the data file, then writes the bitfield bytes of the changed blocks: no stored bit
    // ever claims bytes that are not on disk.
    bool Flush() override;
    // Writes the whole bitfield when it changed since it was loaded, then closes the data file.
    bool Close() override;
    void OnBlocksChanged(int32_t firstBlock, int32_t lastBlock) override;

    // Sets the file's length, writes the whole bitfield and the trailer, and syncs. Only with
    // the lock. On failure pushes "Failed to create data archive - Insufficient disk space"
    // (11, 22) when the disk is full, then "Storage::PartialFile::RebuildHeader - Failed to
    // write to disk" (0, 22).
    bool RebuildHeader();
    bool IsOpen() const { return open_; }

private:
    friend std::unique_ptr<PartialFile> OpenPartialFile(const File::FileStack&, const char*,
                                                        int64_t, int32_t);
    friend bool LoadPartialFile(PartialFile& file);

    PartialFile(const File::FileStack& stack, const std::string& path, int64_t size,
                int32_t fileVersion, File::StreamRecord* data, LockRecord lock);
    bool WriteBitfieldRange(uint32_t first, uint32_t last);
    int64_t TrailerOffset() const;
    // Closes the data file of an attempt that failed, writing nothing.
    void Discard();

    File::PreallocateRequest preallocate_;
    std::mutex dirtyLock_;
    int64_t dirtyFirst_ = -1;
    int64_t dirtyLast_ = -1;
    std::atomic<int64_t> lastFlushMs_{0};
    uint8_t loadedMd5_[16] = {};
    bool open_ = false;
    bool ownsData_ = true;
};

class SplitPartialFile : public PartialFileBase {
public:
    ~SplitPartialFile() override;

    // As PartialFile, and the ".meta" file is rewritten after every write.
    bool WriteBlocks(const void* bytes, int64_t offset, uint32_t length) override;
    // Syncs the data file, then writes the header and the whole bitfield.
    bool Flush() override;
    // Flushes and closes both files, returns the bitfield and releases the lock.
    bool Close() override;

    const std::string& MetaPath() const { return metaPath_; }

private:
    friend std::unique_ptr<SplitPartialFile> OpenSplitPartialFile(const File::FileStack&,
                                                                  const char*, int64_t, int32_t);

    SplitPartialFile(const File::FileStack& stack, const std::string& path, int64_t size,
                     int32_t fileVersion, File::StreamRecord* data, File::StreamRecord* meta,
                     LockRecord lock);
    bool WritePartialMeta();
    void ReadPartialMeta();

    std::string metaPath_;
    File::StreamRecord* meta_;
};

// Opens or creates the partial file at path on the stack (the providers below streaming),
// taking its lock when no other process holds it. Retries kOpenAttempts times with the
// kOpenRetryPauses; a disk write failure (source 22) ends the retries at once. None when every
// attempt failed or the folder cannot be made.
std::unique_ptr<PartialFile> OpenPartialFile(const File::FileStack& stack, const char* path,
                                             int64_t size, int32_t fileVersion);
std::unique_ptr<SplitPartialFile> OpenSplitPartialFile(const File::FileStack& stack,
                                                       const char* path, int64_t size,
                                                       int32_t fileVersion);

// Reads the state of a newly opened PartialFile: a data file of exactly the size is adopted as
// complete; a matching trailer gives the stored bitfield; anything else is an empty bitfield,
// written (with the file preallocated) only by the lock holder, and false without the lock.
bool LoadPartialFile(PartialFile& file);

}  // namespace Quillmar::Storage
