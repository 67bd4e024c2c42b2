#pragma once
#include <atomic>
#include <cstdint>

#include "archive/KvtArchive.h"
#include "archive/ZFile.h"
#include "base/lock/CriticalSection.h"

// The process-wide table of archive handles and the lifetime of archive objects.
namespace Quillmar::Kelvat {

inline constexpr int kArchiveSlotCount = 256;
// A slot's use count while it is being claimed or its archive torn down.
inline constexpr int32_t kSlotBusy = static_cast<int32_t>(0xDEAD8000u);
inline constexpr uint32_t kSlotClosed = 0x80000000u;

struct ArchiveSlot {
    std::atomic<uint32_t> handleLow{0};
    std::atomic<uint32_t> handleHigh{0};
    std::atomic<KvtArchive*> archive{nullptr};
    // 0 free; negative while busy; otherwise the references held.
    std::atomic<int32_t> useCount{0};
    std::atomic<uint32_t> closed{0};  // 0 open, kSlotClosed once closed
};

struct ArchiveGlobals {
    ArchiveSlot slots[kArchiveSlotCount];
    std::atomic<uint32_t> cursor{0};  // each probe takes the next slot
    // Starts at 1, so that no open, whatever slot it gets, can make the handle 0.
    std::atomic<uint64_t> nextSerial{1};
    ZFileSettings settings;
    Quillmar::Lock::CriticalSection settingsLock;
    // Keeps the trace lines of teardowns on different threads apart.
    Quillmar::Lock::CriticalSection traceLock;
    int32_t processorCount = 1;
};

// Built once, on first use: every slot free, the cursor 0, the default settings.
ArchiveGlobals& GetArchiveGlobals();

// The next open serial: its value before the increment.
uint64_t NextOpenSerial();

// Takes a free slot for the archive (probing at most every slot once from the cursor), builds
// its handle from the archive's priority, serial and slot, and gives the handle its own
// reference (use count 1). False when every slot is busy (callers fail with
// ZFILE_ERROR_OUT_OF_HANDLES) or the priority is above kMaxArchivePriority (no slot taken).
bool ClaimArchiveSlot(KvtArchive* archive, ArchiveGlobals& globals);

// The archive of a handle; with addReference it gains a reference that the caller gives back
// with ReleaseArchive. Null without an error for handle 0; null with ZFILE_ERROR_INVALID_HANDLE
// for a handle whose slot holds another handle, or (with addReference) an archive being torn
// down by another thread. A thread tearing an archive down still reaches it.
KvtArchive* GetArchivePtr(uint32_t handleLow, uint32_t handleHigh, bool addReference);
inline KvtArchive* GetArchivePtr(ZFileArchiveHandle handle, bool addReference) {
    return GetArchivePtr(HandleLowWord(handle), HandleHighWord(handle), addReference);
}

// Gives back one reference. The last one tears the archive down: the close hook, the parent's
// release for a view, the trace-file lines when a trace file is set, then the archive is
// destroyed and the slot freed. True when every step succeeded. False, with
// ZFILE_ERROR_INVALID_HANDLE and nothing changed, for an archive that holds no slot or whose
// slot has no reference left to give back.
bool ReleaseArchive(KvtArchive* archive);

// Writes the handles of every slot in use into handles (room for kArchiveSlotCount), highest
// first: by priority, then the most recent open. Returns their number; kArchiveSlotCount when
// handles is null.
int ListOpenArchives(ZFileArchiveHandle* handles);

// True while the calling thread is tearing an archive down (inside the close hook and the
// parent's release).
bool InsideArchiveTeardown();

// Holds one reference to the archive of a handle and, when asked, its lock; gives both back at
// the end of its scope. Archive() is null when the handle did not resolve.
class ArchiveLockGuard {
public:
    ArchiveLockGuard(ZFileArchiveHandle handle, bool takeLock);
    ~ArchiveLockGuard();
    ArchiveLockGuard(const ArchiveLockGuard&) = delete;
    ArchiveLockGuard& operator=(const ArchiveLockGuard&) = delete;

    KvtArchive* Archive() const { return archive_; }
    explicit operator bool() const { return archive_ != nullptr; }

    // Gives back the archive held and takes the archive of another handle, locked when this
    // guard locks. True when the new handle resolved.
    bool Repoint(ZFileArchiveHandle handle);

private:
    void Take(ZFileArchiveHandle handle);
    void Drop();

    KvtArchive* archive_ = nullptr;
    bool takeLock_;
};

}  // namespace Quillmar::Kelvat
