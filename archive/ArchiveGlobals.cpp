/*
 * Keeps the table of open archives, which turns handles into archive objects, together with the
 * library's settings and last error. ClaimArchiveSlot puts a new object into a free slot and makes
 * its handle; GetArchivePtr checks a handle against the slot and can take a use, and
 * ReleaseArchive gives one back, tearing the object down with the last. A slot's use count is 0
 * when free, positive while in use and negative while it is being claimed or torn down. The
 * globals are built on first use and destroyed by the registered Shutdown. ArchiveLockGuard ties a
 * use to the archive's lock.
 */
#include "archive/ArchiveGlobals.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "base/debug/Debug.h"
#include "base/file/File.h"
#include "base/file/FileError.h"
#include "base/lock/CallOnce.h"
#include "base/string/Printf.h"
#include "base/system/Cpu.h"
#include "base/system/System.h"
#include "base/using/Using.h"

namespace Quillmar::Kelvat {

// One value for all threads, so a failure elsewhere can replace it. SetArchiveError stores only
// nonzero codes, and success does not reset it.
constinit std::atomic<uint32_t> ZFileLastError{0};

namespace {

constexpr int kTraceFrames = 16;

// In static storage, so the globals need no destructor at exit and their address never changes.
alignas(ArchiveGlobals) unsigned char g_storage[sizeof(ArchiveGlobals)];
ArchiveGlobals* g_globals = nullptr;
constinit Quillmar::Lock::OnceFlag g_once;
// Set last, with release order: a thread that reads true with acquire order also sees g_globals
// and the finished object behind it.
constinit std::atomic<bool> g_built{false};

void BuildGlobals(void*) {
    ArchiveGlobals* globals = new (g_storage) ArchiveGlobals;
    ZFileSettings& settings = globals->settings;
    std::memset(settings.baseDirectory, 0, sizeof settings.baseDirectory);
    std::memset(settings.traceFilePath, 0, sizeof settings.traceFilePath);
    if (!Quillmar::System::GetExecutableFolder(sizeof settings.baseDirectory,
                                               settings.baseDirectory)) {
        settings.baseDirectory[0] = '\0';
    }
    globals->processorCount = std::max(1, Quillmar::System::GetSystemProcessorCount());
    g_globals = globals;
    g_built.store(true, std::memory_order_release);
}

// The archives the calling thread is tearing down, innermost last. Only these may be reached
// through a busy slot, and only by this thread: another thread's teardown is no licence.
constexpr int kMaxTrackedTeardowns = 32;
// depth goes on counting past the array. At depth 33 the first 32 archives are still listed, the
// 33rd is not, and IsTearingDown then answers true for whichever archive it is asked about.
struct TeardownStack {
    int32_t depth = 0;
    KvtArchive* archives[kMaxTrackedTeardowns] = {};
};
thread_local TeardownStack t_teardowns;

bool IsTearingDown(const KvtArchive* archive) {
    const int tracked = std::min<int32_t>(t_teardowns.depth, kMaxTrackedTeardowns);
    for (int i = 0; i < tracked; ++i) {
        if (t_teardowns.archives[i] == archive) return true;
    }
    // Deeper than tracked: as the counter alone would answer.
    return t_teardowns.depth > kMaxTrackedTeardowns;
}

void PushTeardown(KvtArchive* archive) {
    if (t_teardowns.depth < kMaxTrackedTeardowns) t_teardowns.archives[t_teardowns.depth] = archive;
    ++t_teardowns.depth;
}

// The count drops first, so it is the index of the entry to clear: from depth 3 it clears
// archives[2]. From 33 there is nothing to clear, since that push stored nothing.
void PopTeardown() {
    --t_teardowns.depth;
    if (t_teardowns.depth < kMaxTrackedTeardowns) t_teardowns.archives[t_teardowns.depth] = nullptr;
}

void InvalidHandle(const char* operation) {
    SetArchiveError(ZFILE_ERROR_INVALID_HANDLE, "%s - ZFILE_ERROR_INVALID_HANDLE", operation);
}

void WriteTrace(ArchiveGlobals& globals, const KvtArchive& archive) {
    char path[kSettingsPathSize];
    {
        // The path is copied out so that the settings lock is not held during the stack capture
        // and file work below.
        Quillmar::Lock::CriticalSectionLock lock(globals.settingsLock);
        std::memcpy(path, globals.settings.traceFilePath, sizeof path);
    }
    if (path[0] == '\0') return;

    std::string text = "Deleting archive '";
    text += archive.name;
    text += "'\n";
    Quillmar::Debug::FrameText frames[kTraceFrames];
    const int count = Quillmar::Debug::CaptureStackSymbols(0, frames, kTraceFrames);
    for (int i = 0; i < count; ++i) {
        text += frames[i].text;
        text += '\n';
    }
    text += "--------------------------\n";

    // Held over open, write and close, so records of two teardowns do not mix in the file.
    Quillmar::Lock::CriticalSectionLock lock(globals.traceLock);
    Quillmar::File::StreamRecord* record = nullptr;
    const uint32_t mode = Quillmar::File::kOpenWrite | Quillmar::File::kOpenShareRead |
                          Quillmar::File::kOpenAppendPosition;
    if (!Quillmar::File::Open(path, mode, &record)) return;
    Quillmar::File::Write(record, text.data(), static_cast<int32_t>(text.size()));
    Quillmar::File::Close(record);
}

// Runs with the slot's use count at kSlotBusy (plus what this thread takes meanwhile).
bool TearDown(ArchiveGlobals& globals, ArchiveSlot& slot, KvtArchive* archive) {
    bool result = true;
    // Pushed before the hook runs, because the slot is already busy: a hook that resolves its own
    // archive's handle gets through only as part of this stack.
    PushTeardown(archive);
    if (archive->closeHook != nullptr && !archive->closeHook(archive)) result = false;
    // A view gives back the use of its parent here. If that was the parent's last, the parent is
    // torn down inside this call, one level deeper on the stack. A failure changes only the
    // result; the teardown goes on.
    if (archive->parentHandle != 0) {
        KvtArchive* parent = GetArchivePtr(archive->parentHandle, false);
        if (parent == nullptr || !ReleaseArchive(parent)) result = false;
    }
    PopTeardown();

    WriteTrace(globals, *archive);

    // The handle words go first, so that no resolution can match the slot any more; the count
    // goes last, keeping the references other threads took on the busy slot and are about to
    // give back.
    slot.handleLow.store(0, std::memory_order_release);
    slot.handleHigh.store(0, std::memory_order_release);
    slot.closed.store(0, std::memory_order_release);
    slot.archive.store(nullptr, std::memory_order_release);
    DestroyArchiveContents(*archive);
    delete archive;
    // Takes away only the busy mark: with one passing reference the count goes from kSlotBusy + 1
    // to 1, and its holder brings it to 0.
    slot.useCount.fetch_sub(kSlotBusy, std::memory_order_acq_rel);
    return result;
}

bool ReleaseSlot(ArchiveGlobals& globals, ArchiveSlot& slot) {
    for (;;) {
        int32_t uses = slot.useCount.load(std::memory_order_acquire);
        if (uses < 0) {
            // Busy: only the thread tearing this archive down still holds references, those it
            // took after the teardown began; giving back more would wreck the count.
            const KvtArchive* archive = slot.archive.load(std::memory_order_acquire);
            // A count above kSlotBusy means that a reference was taken since the teardown began;
            // at kSlotBusy itself there is none to give back.
            if (archive != nullptr && IsTearingDown(archive) && uses > kSlotBusy) {
                if (slot.useCount.compare_exchange_weak(uses, uses - 1,
                                                        std::memory_order_acq_rel)) {
                    return true;
                }
                continue;
            }
            InvalidHandle("ReleaseArchive");
            return false;
        }
        if (uses == 0) {
            InvalidHandle("ReleaseArchive");
            return false;
        }
        if (uses > 1) {
            if (slot.useCount.compare_exchange_weak(uses, uses - 1, std::memory_order_acq_rel)) {
                return true;
            }
            continue;
        }
        KvtArchive* archive = slot.archive.load(std::memory_order_acquire);
        if (archive == nullptr) {
            // A resolution's passing reference on a free slot: nothing to tear down.
            if (slot.useCount.compare_exchange_weak(uses, 0, std::memory_order_acq_rel)) {
                return true;
            }
            continue;
        }
        // The step from 1 straight to busy lets only one thread start the teardown, and a lookup
        // that comes later sees a negative count. If the exchange fails, the loop looks at the
        // slot afresh.
        if (slot.useCount.compare_exchange_weak(uses, kSlotBusy, std::memory_order_acq_rel)) {
            return TearDown(globals, slot, archive);
        }
    }
}

// The exchange makes a repeated call do nothing. Resetting the once flag lets a later
// GetArchiveGlobals build the globals again in the same storage.
void Shutdown() {
    if (!g_built.exchange(false)) return;
    g_globals->~ArchiveGlobals();
    g_globals = nullptr;
    Quillmar::Lock::ResetOnceFlag(g_once);
}

Using::ModuleRegistration registration{
    "Quillmar::Kelvat",
    {"Quillmar::Memory", "Quillmar::File", "Quillmar::ThreadLocalStorage",
     "System_Kelvat::IOStackManager"},
    &Shutdown};
struct ThreadLocalStorageUsesMemory {
    ThreadLocalStorageUsesMemory() {
        Using::AddDependency("Quillmar::ThreadLocalStorage", "Quillmar::Memory");
    }
} threadLocalStorageUsesMemory;
Using::ScopedUse fileUse{"Quillmar::File"};

// Null clears the setting. The length must stay below the buffer size to leave room for the
// terminator, and a path that is too long leaves the old setting in place.
bool SetSettingsPath(char (&target)[kSettingsPathSize], const char* path, const char* operation) {
    if (path == nullptr) path = "";
    const size_t length = std::strlen(path);
    if (length >= kSettingsPathSize) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "%s - ZFILE_ERROR_INVALID_PARAMETER",
                        operation);
        return false;
    }
    Quillmar::Lock::CriticalSectionLock lock(ZFileSettingsLock());
    std::memcpy(target, path, length + 1);
    return true;
}

}  // namespace

ArchiveGlobals& GetArchiveGlobals() {
    if (!g_built.load(std::memory_order_acquire)) {
        Quillmar::Lock::CallOnce(g_once, &BuildGlobals, nullptr);
    }
    return *g_globals;
}

uint64_t NextOpenSerial() {
    return GetArchiveGlobals().nextSerial.fetch_add(1, std::memory_order_relaxed);
}

// A reference to the live settings: hold ZFileSettingsLock while reading or writing the paths, or
// use the copy from ZFileSettingsPaths.
ZFileSettings& ZFileGetSettings() {
    return GetArchiveGlobals().settings;
}

Quillmar::Lock::CriticalSection& ZFileSettingsLock() {
    return GetArchiveGlobals().settingsLock;
}

// Both paths are copied under one lock, so neither can be caught half written.
ZFileSettingsPathsCopy ZFileSettingsPaths() {
    ArchiveGlobals& globals = GetArchiveGlobals();
    ZFileSettingsPathsCopy copy;
    Quillmar::Lock::CriticalSectionLock lock(globals.settingsLock);
    std::memcpy(copy.baseDirectory, globals.settings.baseDirectory, sizeof copy.baseDirectory);
    std::memcpy(copy.traceFilePath, globals.settings.traceFilePath, sizeof copy.traceFilePath);
    return copy;
}

bool ZFileSetBaseDirectory(const char* path) {
    return SetSettingsPath(GetArchiveGlobals().settings.baseDirectory, path,
                           "ZFileSetBaseDirectory");
}

bool ZFileSetTraceFilePath(const char* path) {
    return SetSettingsPath(GetArchiveGlobals().settings.traceFilePath, path,
                           "ZFileSetTraceFilePath");
}

// Code 0 records the message but leaves the last error as it was.
void SetArchiveError(uint32_t code, const char* format, ...) {
    char message[Quillmar::File::kErrorMessageBufferSize];
    va_list args;
    va_start(args, format);
    Quillmar::String::VPrintf(message, sizeof message, format, args);
    va_end(args);
    if (code != 0) ZFileLastError.store(code, std::memory_order_relaxed);
    Quillmar::File::PushFileError(static_cast<int32_t>(code), message,
                                  Quillmar::File::kSourceArchive);
}

// The object has no handle yet. It must go on to ClaimArchiveSlot, which checks the priority, or
// be freed with DeleteUnclaimedArchive. Null means out of memory.
KvtArchive* NewKvtArchive(uint32_t priority) {
    KvtArchive* archive = new (std::nothrow) KvtArchive;
    if (archive == nullptr) return nullptr;
    archive->priority = priority;
    archive->openSerial = NextOpenSerial();
    return archive;
}

// Only for an object without a slot: it clears no slot, does not call closeHook and does not give
// back a parent's use.
void DeleteUnclaimedArchive(KvtArchive* archive) {
    if (archive == nullptr) return;
    DestroyArchiveContents(*archive);
    delete archive;
}

void DestroyArchiveContents(KvtArchive& archive) {
    archive.het.reset();
    archive.bet.reset();
    archive.archiveFile.reset();
    // Runs after archiveFile has been reset but while the listfile, the tables and the path are
    // still there for the hook to read.
    if (archive.afterCloseHook != nullptr) archive.afterCloseHook(&archive);
    archive.listfile.reset();
    archive.freedGaps.clear();
    archive.blockEntries = {};
    archive.hashEntries = {};
    archive.compressionList = {};
    archive.path = {};
}

// On false the object still belongs to the caller.
bool ClaimArchiveSlot(KvtArchive* archive, ArchiveGlobals& globals) {
    if (archive == nullptr || archive->priority > kMaxArchivePriority) return false;
    for (int probe = 0; probe < kArchiveSlotCount; ++probe) {
        // The shared cursor moves on with each probe, so the search starts after the last slot
        // tried and a slot just freed is not normally reused at once. The mask wraps it: after 255
        // comes index 0.
        const uint32_t index = (globals.cursor.fetch_add(1, std::memory_order_relaxed) + 1) & 0xFF;
        ArchiveSlot& slot = globals.slots[index];
        int32_t expected = 0;
        if (slot.useCount.load(std::memory_order_relaxed) != 0 ||
            !slot.useCount.compare_exchange_strong(expected, kSlotBusy,
                                                   std::memory_order_acq_rel)) {
            continue;
        }
        const ZFileArchiveHandle handle =
            MakeArchiveHandle(archive->priority, archive->openSerial, index);
        archive->handleLow = HandleLowWord(handle);
        archive->handleHigh = HandleHighWord(handle);
        // The pointer is stored before the handle words, so a lookup that matches the words also
        // finds the archive.
        slot.archive.store(archive, std::memory_order_release);
        slot.closed.store(0, std::memory_order_release);
        slot.handleHigh.store(archive->handleHigh, std::memory_order_release);
        slot.handleLow.store(archive->handleLow, std::memory_order_release);
        // Adds, not stores: a resolution that looked at the busy slot meanwhile gives its
        // passing reference back by a decrement.
        slot.useCount.fetch_add(1 - kSlotBusy, std::memory_order_acq_rel);
        return true;
    }
    return false;
}

KvtArchive* GetArchivePtr(uint32_t handleLow, uint32_t handleHigh, bool addReference) {
    // Handle 0 gives null without setting an error, unlike a handle that matches no slot.
    if (handleLow == 0 && handleHigh == 0) return nullptr;
    ArchiveGlobals& globals = GetArchiveGlobals();
    ArchiveSlot& slot = globals.slots[handleLow & 0xFF];
    // The two words are read separately and the slot may change hands at any time, so a match
    // counts for sure only when it is repeated after a use has been taken.
    auto matches = [&] {
        return slot.handleLow.load(std::memory_order_acquire) == handleLow &&
               slot.handleHigh.load(std::memory_order_acquire) == handleHigh;
    };
    if (!matches()) {
        InvalidHandle("GetArchivePtr");
        return nullptr;
    }
    // Nothing keeps this pointer alive; the caller must already hold a use or otherwise know that
    // the archive stays open.
    if (!addReference) return slot.archive.load(std::memory_order_acquire);

    const int32_t uses = slot.useCount.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (uses < 0) {
        KvtArchive* archive = slot.archive.load(std::memory_order_acquire);
        // The reference taken stays only for the thread that tears the archive down; its release
        // then goes through the busy branch of ReleaseArchive.
        if (archive != nullptr && IsTearingDown(archive) && matches()) return archive;
        slot.useCount.fetch_sub(1, std::memory_order_acq_rel);
        InvalidHandle("GetArchivePtr");
        return nullptr;
    }
    if (!matches()) {
        // The slot went to another open (or none) between the look and the increment: the
        // reference belongs to whatever the slot holds now, and goes back the ordinary way.
        ReleaseSlot(globals, slot);
        InvalidHandle("GetArchivePtr");
        return nullptr;
    }
    return slot.archive.load(std::memory_order_acquire);
}

bool ReleaseArchive(KvtArchive* archive) {
    // Both words are 0 until a slot is claimed. They are read from the object itself, so the
    // caller must still hold the use it gives back.
    if (archive == nullptr || (archive->handleLow == 0 && archive->handleHigh == 0)) {
        InvalidHandle("ReleaseArchive");
        return false;
    }
    ArchiveGlobals& globals = GetArchiveGlobals();
    ArchiveSlot& slot = globals.slots[archive->handleLow & 0xFF];
    if (slot.archive.load(std::memory_order_acquire) != archive) {
        InvalidHandle("ReleaseArchive");
        return false;
    }
    return ReleaseSlot(globals, slot);
}

// With null it returns the room the array needs, not the number of open archives. The handles
// returned carry no use, so one may be closed before the caller gets to it.
int ListOpenArchives(ZFileArchiveHandle* handles) {
    if (handles == nullptr) return kArchiveSlotCount;
    ArchiveGlobals& globals = GetArchiveGlobals();
    int count = 0;
    for (ArchiveSlot& slot : globals.slots) {
        if (slot.useCount.load(std::memory_order_acquire) <= 0) continue;
        const ZFileArchiveHandle handle =
            HandleFromWords(slot.handleLow.load(std::memory_order_acquire),
                            slot.handleHigh.load(std::memory_order_acquire));
        if (handle != 0) handles[count++] = handle;
    }
    // The priority is in the top bits of a handle, so descending order puts an archive of priority
    // 2 before those of priority 1.
    std::sort(handles, handles + count, std::greater<>());
    return count;
}

bool InsideArchiveTeardown() {
    return t_teardowns.depth > 0;
}

ArchiveLockGuard::ArchiveLockGuard(ZFileArchiveHandle handle, bool takeLock) : takeLock_(takeLock) {
    Take(handle);
}

ArchiveLockGuard::~ArchiveLockGuard() {
    Drop();
}

// The old archive is let go before the new one is taken, so the guard does not hold two locks at
// once. On false it holds nothing.
bool ArchiveLockGuard::Repoint(ZFileArchiveHandle handle) {
    Drop();
    Take(handle);
    return archive_ != nullptr;
}

void ArchiveLockGuard::Take(ZFileArchiveHandle handle) {
    archive_ = GetArchivePtr(handle, true);
    // The use comes first and keeps the object alive while this thread waits for its lock.
    if (archive_ != nullptr && takeLock_) archive_->lock.Enter();
}

void ArchiveLockGuard::Drop() {
    if (archive_ == nullptr) return;
    // The lock is left before the release, which may delete the archive and the lock inside it.
    if (takeLock_) archive_->lock.Leave();
    ReleaseArchive(archive_);
    archive_ = nullptr;
}

}  // namespace Quillmar::Kelvat
