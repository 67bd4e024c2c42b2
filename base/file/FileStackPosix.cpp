/*
 * Carries out file operations with Linux system calls, as the bottom of a provider stack: its
 * entries ignore their node and pass nothing further down. A typical entry checks its operation
 * record, copies the path into a fixed buffer in '/' form, makes its calls and writes results back
 * into the same record. Errors are turned from errno into platform codes and kept in the file
 * error state, though a few path entries set the platform's last error instead. A stream record
 * carries the descriptor, the flags really in force and cached information, whose valid mark is
 * cleared by changes and set again by a refresh. Copying, resizing and tree removal are built on
 * the public file functions, so their steps are operations of their own.
 */
#include "base/file/FileStackPosix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "base/lock/CallOnce.h"
#include "base/memory/Memory.h"
#include "base/string/Path.h"
#include "platform/ErrorCodes.h"

namespace Quillmar::File {
namespace {

// Buffers for paths on their way to the OS.
constexpr size_t kOsPathSize = 1024;
// One byte less than kOsPathSize, so a path that just fits the other entries can still be refused
// by open and reopen.
constexpr size_t kOpenPathSize = 1023;
constexpr size_t kPatternSize = 512;
// Bounds the folder part of a free-space query, not the whole path; a long file name in a short
// folder is accepted.
constexpr size_t kFreeSpaceFolderSize = 260;
// Also has to fit the 32-bit byte count of a single read or write, since CopyFile casts each piece
// to int32_t.
constexpr int64_t kCopyPiece = 0xA00000;  // 10 MiB

// Seconds from 1970-01-01 to 2000-01-01, the epoch of Time::Timestamp.
constexpr int64_t kUnixSecondsAt2000 = 946684800;
constexpr int64_t kNanosPerSecond = 1000000000;

// ---- error helpers ------------------------------------------------------------------------

uint32_t OsError(int err) {
    return platform::ErrorFromErrno(err);
}

// Returns false so that an entry can record its error and leave in one statement. No message is
// pushed here; entries that want one call PushFileErrorF themselves.
bool Fail(int32_t code, uint32_t osError) {
    SetFileError(code, osError);
    return false;
}

bool FailInvalid() {
    return Fail(kErrorInvalid, platform::kErrorInvalidParameter);
}

// A path that does not fit its buffer is refused, never cut.
bool FailTooLong() {
    return Fail(kErrorInvalid, platform::kErrorFilenameExcedRange);
}

// The OS code left by the last failed file call. Read it before making another file call, which
// may replace it: CopyFile saves it before closing its source. Gives 0 when there is no error
// state.
uint32_t LastOsError() {
    const FileErrorState* state = GetFileErrorState();
    return state ? state->lastOsError : 0;
}

// Two platform codes mean a full disk. Writes, moves and resizes use this to report kErrorDiskFull
// instead of their general error.
bool IsDiskFull(uint32_t osError) {
    return osError == platform::kErrorHandleDiskFull || osError == platform::kErrorDiskFull;
}

// The '/' form of a path in buf; false, with error 8 set, for a null or empty path or one that
// does not fit.
bool OsPath(const char* path, char* buf, size_t size) {
    if (path == nullptr || path[0] == '\0') return FailInvalid();
    if (!String::CopyToForwardSlashes(buf, path, size)) return FailTooLong();
    return true;
}

const char* NameOf(const StreamRecord* record) {
    return record && record->name ? record->name : "";
}

bool HasHandle(const StreamRecord* record) {
    return record != nullptr && record->handle != kInvalidHandle;
}

// Positioned writes on several threads may share a record and each one marks its info stale,
// so the mark is only ever read and written atomically.
bool InfoValid(StreamRecord* record) {
    // Relaxed order is enough because the mark is just a flag here: it does not publish the
    // contents of record->info to other threads.
    return std::atomic_ref<uint8_t>(record->infoValid).load(std::memory_order_relaxed) != 0;
}
void SetInfoValid(StreamRecord* record, bool valid) {
    std::atomic_ref<uint8_t>(record->infoValid).store(valid ? 1 : 0, std::memory_order_relaxed);
}

// ---- file information ---------------------------------------------------------------------

Time::Timestamp FromTimes(int64_t seconds, int64_t nanoseconds) {
    // Times outside the 64-bit nanosecond range are clamped, not wrapped. INT64_MAX / 1000000000
    // is 9223372036; stopping one second earlier, at 9223372035, leaves room to add up to
    // 999999999 nanoseconds without overflow. The lower bound is handled the same way.
    const int64_t since2000 = seconds - kUnixSecondsAt2000;
    if (since2000 > INT64_MAX / kNanosPerSecond - 1) return Time::kLargestTimestamp;
    if (since2000 < INT64_MIN / kNanosPerSecond + 1) return Time::kSmallestTimestamp;
    return since2000 * kNanosPerSecond + nanoseconds;
}

// Division rounds toward zero, but tv_nsec must lie in 0 to 999999999, so a negative remainder
// borrows a second. For time -1: seconds 0 and nanoseconds -1 become -1 and 999999999, giving
// tv_sec 946684799, the last second of 1999.
timespec ToTimespec(Time::Timestamp time) {
    int64_t seconds = time / kNanosPerSecond;
    int64_t nanoseconds = time % kNanosPerSecond;
    if (nanoseconds < 0) {
        nanoseconds += kNanosPerSecond;
        --seconds;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds + kUnixSecondsAt2000);
    ts.tv_nsec = static_cast<long>(nanoseconds);
    return ts;
}

Time::Timestamp FromStatx(const statx_timestamp& t) {
    return FromTimes(t.tv_sec, t.tv_nsec);
}

// Shared by the stat and statx paths so that both yield the same fields. Block counts are in
// 512-byte units whatever the file system's own block size. Anything that is not a folder, devices
// included, is reported as a regular file. The name is left untouched; callers that need one set
// it.
void FillInfo(uint32_t mode, int64_t size, int64_t blocks, Time::Timestamp created,
              Time::Timestamp modified, Time::Timestamp accessed, FileInfo* info) {
    const bool directory = S_ISDIR(mode);
    info->size = directory ? 0 : size;  // folders have no size of their own, as on Windows
    info->allocatedSize = blocks * 512;
    info->attributes = AttributesFromMode(mode);
    info->creationTime = created;
    info->modificationTime = modified;
    info->accessTime = accessed;
    info->type = directory ? kFileDirectory : kFileRegular;
    info->normalFile = (info->attributes & kAttributeNormal) ? 1 : 0;
}

void FillFromStat(const struct stat& st, FileInfo* info) {
    const Time::Timestamp modified = FromTimes(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    const Time::Timestamp changed = FromTimes(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    FillInfo(st.st_mode, st.st_size, st.st_blocks, modified < changed ? modified : changed,
             modified, FromTimes(st.st_atim.tv_sec, st.st_atim.tv_nsec), info);
}

// Set once the kernel answers ENOSYS, so later calls go straight to stat. Relaxed order suffices:
// a thread that has not yet seen the flag just makes one more failing statx call.
std::atomic<bool> g_statxMissing{false};

// stat of a descriptor (fd >= 0) or a path, with the birth time where the file system keeps
// one; elsewhere the creation time is the earlier of the modification and change times.
// Returns 0 or an errno value.
int StatInto(int fd, const char* path, FileInfo* info) {
    if (!g_statxMissing.load(std::memory_order_relaxed)) {
        struct statx sx {};
        // An empty path with AT_EMPTY_PATH makes statx describe the descriptor itself. The path
        // form passes no flags, so it follows symbolic links, as the stat fallback does.
        const int rc = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx)
                               : statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &sx);
        if (rc == 0) {
            const Time::Timestamp modified = FromStatx(sx.stx_mtime);
            const Time::Timestamp changed = FromStatx(sx.stx_ctime);
            Time::Timestamp created = modified < changed ? modified : changed;
            // The mask tells which fields the file system really filled in. Without this test a
            // file system lacking birth times would give a creation time of 1970.
            if (sx.stx_mask & STATX_BTIME) created = FromStatx(sx.stx_btime);
            FillInfo(sx.stx_mode, static_cast<int64_t>(sx.stx_size),
                     static_cast<int64_t>(sx.stx_blocks), created, modified,
                     FromStatx(sx.stx_atime), info);
            return 0;
        }
        // A missing file or a denied folder is a real answer and goes back to the caller; just a
        // kernel without statx falls through to the older call.
        if (errno != ENOSYS) return errno;
        g_statxMissing.store(true, std::memory_order_relaxed);
    }
    struct stat st {};
    if ((fd >= 0 ? fstat(fd, &st) : stat(path, &st)) != 0) return errno;
    FillFromStat(st, info);
    return 0;
}

// Brings the cached info up to date. A valid cache is reused unless the stream was opened for
// shared writing, where someone else may change the file at any time. The new data is built in a
// local first, so a failed stat leaves the old values in place but marked stale; callers must
// check the mark before trusting them.
void RefreshStreamInfo(StreamRecord* record) {
    if (InfoValid(record) && !(record->openFlags & kOpenShareWrite)) return;
    SetInfoValid(record, false);
    if (record->handle == kInvalidHandle) return;
    FileInfo fresh;
    if (StatInto(record->handle, nullptr, &fresh) != 0) return;
    int64_t streamedSize = 0;
    // A streaming link may know a size that differs from what is on disk so far; its answer
    // replaces the size from stat, while the allocated size stays as the file system gave it.
    if (record->streamingLink && record->streamingLink->SuppliesSize(&streamedSize)) {
        fresh.size = streamedSize;
    }
    fresh.name = record->name;
    record->info = fresh;
    SetInfoValid(record, true);
}

// ---- opening ------------------------------------------------------------------------------

int OpenFlagsFor(uint32_t flags, bool* truncate) {
    // The dispositions are tested in order of precedence: create new, create always, existing, and
    // with none of them open or create. kOpenWrite with kOpenCreateAlways gives O_CLOEXEC |
    // O_WRONLY | O_CREAT and *truncate true. O_TRUNC is not used, because it would empty a file
    // another opener has locked before the lock could be tried. With neither read nor write the
    // file is opened for reading.
    int oflags = O_CLOEXEC;
    const bool read = flags & kOpenRead, write = flags & kOpenWrite;
    oflags |= (read && write) ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    *truncate = false;
    if (flags & kOpenCreateNew) {
        oflags |= O_CREAT | O_EXCL;
    } else if (flags & (kOpenCreateAlways | kOpenCreateAlwaysAlt)) {
        oflags |= O_CREAT;  // truncated only once the share lock is held
        *truncate = true;
    } else if (!(flags & kOpenExisting)) {
        oflags |= O_CREAT;
    }
    // Write-through is data-synchronous writes; bypassing the page cache as well needs aligned
    // buffers, so only callers that align (kOpenDirectIo) get O_DIRECT.
    if (flags & kOpenWriteThrough) oflags |= O_DSYNC;
    if (flags & kOpenDirectIo) oflags |= O_DIRECT;
    return oflags;
}

// Makes OpenOnce answer a direct open with EINVAL, just as a file system without direct I/O does,
// so tests can drive the fallback in OpenHandle.
std::atomic<bool> g_refuseDirectIo{false};
// Zero means nothing is forced and GetDirectIoAlignment asks the file system.
std::atomic<uint32_t> g_forcedAlignment{0};

int OpenOnce(const char* osPath, int oflags) {
    if ((oflags & O_DIRECT) && g_refuseDirectIo.load(std::memory_order_relaxed)) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    do {
        fd = open(osPath, oflags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Empties a file held open for reading only, through a second description of the same file,
// so that the write permission is checked as a Windows overwrite would.
int TruncateThroughProc(int fd) {
    // Opening the /proc link gives a new open file description with write access. flock locks
    // belong to a description, not to the file or the process, so closing this second one leaves
    // the share lock held through fd in place.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int writer = open(link, O_WRONLY | O_CLOEXEC);
    if (writer < 0) return errno;
    const int rc = ftruncate(writer, 0) == 0 ? 0 : errno;
    close(writer);
    return rc;
}

// Opens, takes the share lock and truncates as the flags ask. The descriptor, or -1 with
// *err set.
int OpenHandle(const char* osPath, uint32_t* flagsInOut, int* err) {
    // The order matters: open, check the kind, lock, and truncate last, so that a file which is
    // refused or in use keeps its contents. The flags actually in force go back through
    // flagsInOut, and on failure they are left as they came.
    uint32_t flags = *flagsInOut;
    bool truncate = false;
    const int oflags = OpenFlagsFor(flags, &truncate);
    // Non-blocking only for the open itself: a FIFO planted under a file's name must not hang
    // the caller; it is refused below.
    int fd = OpenOnce(osPath, oflags | O_NONBLOCK);
    // EINVAL from a direct open is taken to mean the file system cannot do it, and the open is
    // tried again without O_DIRECT. Clearing kOpenDirectIo matters later: DoRead stops after a
    // short read when the flag is set.
    if (fd < 0 && errno == EINVAL && (oflags & O_DIRECT)) {
        // The file system does not do direct I/O (tmpfs, some overlays): the page cache stays,
        // and the record no longer claims direct I/O.
        flags &= ~kOpenDirectIo;
        fd = OpenOnce(osPath, (oflags & ~O_DIRECT) | O_NONBLOCK);
    }
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    struct stat st {};
    int rc = fstat(fd, &st) == 0 ? 0 : errno;
    // A read-only open of a folder succeeds on Linux, so the kind has to be checked on the open
    // descriptor. Checking there, not by path beforehand, also means the file tested is the one
    // that was opened.
    if (rc == 0 && S_ISDIR(st.st_mode)) rc = EISDIR;  // a folder is not a file, as on Windows
    if (rc == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) rc = EACCES;
    if (rc == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) rc = errno;
    if (rc == 0) {
        // Either share flag takes a shared lock; neither takes an exclusive one. flock is
        // advisory, so this holds between programs that also lock. With LOCK_NB a conflict fails
        // at once instead of waiting for the other holder.
        const int lock = (flags & (kOpenShareRead | kOpenShareWrite)) ? LOCK_SH : LOCK_EX;
        int locked;
        do {
            locked = flock(fd, lock | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) rc = errno;
    }
    if (rc == 0 && truncate && st.st_size > 0) {
        if (flags & kOpenWrite) {
            rc = ftruncate(fd, 0) == 0 ? 0 : errno;
        } else {
            rc = TruncateThroughProc(fd);
        }
    }
    // Closing the descriptor also gives up the share lock if it was taken, so a failed open keeps
    // no hold on the file.
    if (rc != 0) {
        close(fd);
        *err = rc;
        return -1;
    }
    *flagsInOut = flags;
    return fd;
}

// Opens the file, then fills the caller's record or makes a new one. A new record and its name
// share one allocation, with the name right behind the struct, so the single Free in EntryClose
// releases both. A record supplied by the caller keeps the name it came with.
bool EntryOpen(FileStackNode*, FileOperation& op) {
    char osPath[kOpenPathSize];
    if (!OsPath(op.path, osPath, sizeof osPath)) return false;
    int err = 0;
    uint32_t flags = op.openFlags;
    const int fd = OpenHandle(osPath, &flags, &err);
    if (fd < 0) {
        const uint32_t os = OsError(err);
        SetFileError(kErrorOpen, os);
        PushFileErrorF(kErrorOpen, kSourceFile, "Win32 Open (%d) - '%s'", static_cast<int>(os),
                       op.path);
        return false;
    }
    StreamRecord* record = op.record;
    if (record == nullptr) {
        const size_t nameSize = std::strlen(osPath) + 1;
        void* block = nullptr;
        if (!Memory::Alloc(sizeof(StreamRecord) + nameSize, Memory::kAllocZero, &block,
                           "StreamRecord")) {
            close(fd);
            SetFileError(kErrorOpen, platform::kErrorNotEnoughMemory);
            PushFileErrorF(kErrorOpen, kSourceFile, "Win32 Open (%d) - '%s'",
                           static_cast<int>(platform::kErrorNotEnoughMemory), op.path);
            return false;
        }
        record = new (block) StreamRecord();
        char* name = static_cast<char*>(block) + sizeof(StreamRecord);
        std::memcpy(name, osPath, nameSize);
        record->name = name;
    }
    record->handle = fd;
    // The flags returned by OpenHandle, not the ones asked for: direct I/O may have been dropped
    // on the way.
    record->openFlags = flags;
    SetInfoValid(record, false);
    record->info.name = record->name;
    // Must come before the append step, which takes the end of the file from the size filled in
    // here.
    RefreshStreamInfo(record);
    if (op.openFlags & kOpenAppendPosition) SetPosition(record, record->info.size, 0);
    op.record = record;
    TrackOpenStream(record);
    return true;
}

// ---- reading and writing ------------------------------------------------------------------

// Reads at the position, or at *offset; the count becomes the bytes read. A positioned read
// that ends early at the end of the file succeeds with error 7 recorded; one that starts past
// the end fails.
bool DoRead(StreamRecord* record, void* buffer, int32_t* count, const int64_t* offset) {
    // The handle is checked before the count, so even a zero-byte read fails on a closed record.
    // After that, a zero count succeeds with any buffer, null included. The count is always set to
    // what really arrived, also when the read fails part way.
    if (!HasHandle(record)) {
        SetFileError(kErrorInvalid, platform::kErrorInvalidHandle);
        PushFileErrorF(kErrorInvalid, kSourceFile, "Win32 Execute - %s", NameOf(record));
        return false;
    }
    const int32_t wanted = *count;
    if (wanted == 0) return true;
    if (wanted < 0 || buffer == nullptr) {
        *count = 0;
        return FailInvalid();
    }
    char* out = static_cast<char*>(buffer);
    int32_t done = 0;
    int err = 0;
    while (done < wanted) {
        // One call may deliver less than asked, so the loop goes on from what has arrived. pread
        // leaves the stream position alone; read moves it.
        const ssize_t got = offset
                                ? pread(record->handle, out + done, wanted - done, *offset + done)
                                : read(record->handle, out + done, wanted - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        // Zero bytes means the end of the file, which is not an error by itself; what it means for
        // the caller is decided after the loop.
        if (got == 0) break;
        done += static_cast<int32_t>(got);
        // A short direct read ends at the end of the file; asking again from there would be an
        // unaligned transfer, which direct I/O refuses.
        if ((record->openFlags & kOpenDirectIo) && done < wanted) break;
    }
    *count = done;
    // A plain read that ends early is a success, and the caller learns of it from the count alone.
    // Just a positioned read goes on to the end-of-file test.
    if (err == 0 && (done == wanted || offset == nullptr)) return true;
    uint32_t os = OsError(err);
    if (err == 0) {
        struct stat st {};
        // In a 100-byte file, 20 bytes at offset 90 give a count of 10, and a read at offset 100
        // gives 0; both return true with the end-of-file error recorded. Offset 101 lies past the
        // end and fails. Callers that need the full amount must therefore compare the count, as
        // CopyFile does.
        if (fstat(record->handle, &st) == 0 && *offset <= st.st_size) {
            SetFileError(kErrorEndOfFile, platform::kErrorHandleEof);
            PushFileErrorF(kErrorEndOfFile, kSourceFile, "Win32 Read - End of File - %s",
                           NameOf(record));
            return true;
        }
        os = platform::kErrorHandleEof;
    }
    SetFileError(kErrorRead, os);
    PushFileErrorF(kErrorRead, kSourceFile, "Win32 Read (%d) - %s %u %u", static_cast<int>(os),
                   NameOf(record), static_cast<unsigned>(wanted), static_cast<unsigned>(done));
    return false;
}

// Writes at the position, or at *offset; the count becomes the bytes written.
bool DoWrite(StreamRecord* record, const void* buffer, int32_t* count, const int64_t* offset) {
    if (!HasHandle(record)) return Fail(kErrorInvalid, platform::kErrorInvalidHandle);
    const int32_t wanted = *count;
    if (wanted == 0) return true;
    if (wanted < 0 || buffer == nullptr) {
        *count = 0;
        return FailInvalid();
    }
    // Marked stale before the first byte goes out, so a write that fails half way cannot leave the
    // old size looking valid.
    SetInfoValid(record, false);
    const char* in = static_cast<const char*>(buffer);
    int32_t done = 0;
    int err = 0;
    while (done < wanted) {
        const ssize_t put = offset
                                ? pwrite(record->handle, in + done, wanted - done, *offset + done)
                                : write(record->handle, in + done, wanted - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (put == 0) {  // no progress on a non-empty write: the device is full
            err = ENOSPC;
            break;
        }
        done += static_cast<int32_t>(put);
    }
    *count = done;
    if (err == 0) return true;
    const uint32_t os = OsError(err);
    // A full disk gets its own code so that callers can tell it from other write failures. The
    // count already holds the bytes that were written before the error.
    const int32_t code = IsDiskFull(os) ? kErrorDiskFull : kErrorWrite;
    SetFileError(code, os);
    PushFileErrorF(code, kSourceFile, "Win32 Write (%d) - %s", static_cast<int>(os),
                   NameOf(record));
    return false;
}

// ---- positioned I/O, chosen once ----------------------------------------------------------

using PositionedRead = bool (*)(StreamRecord*, void*, int32_t*, int64_t);
using PositionedWrite = bool (*)(StreamRecord*, const void*, int32_t*, int64_t);

bool ReadAtOffset(StreamRecord* record, void* buffer, int32_t* count, int64_t offset) {
    return DoRead(record, buffer, count, &offset);
}

bool WriteAtOffset(StreamRecord* record, const void* buffer, int32_t* count, int64_t offset) {
    return DoWrite(record, buffer, count, &offset);
}

// For systems without positioned I/O: move, then read or write, under one lock so that two
// threads cannot interleave their moves.
std::mutex g_emulationLock;

// Unlike pread, this leaves the stream position behind the bytes read. The lock is one for all
// records and covers the emulated calls, not plain reads, writes or moves made on the same record
// at the same time.
bool EmulatedReadAt(StreamRecord* record, void* buffer, int32_t* count, int64_t offset) {
    std::lock_guard<std::mutex> lock(g_emulationLock);
    if (!SetPosition(record, offset, 0)) {
        *count = 0;
        return Fail(kErrorUnsupported, LastOsError());
    }
    return DoRead(record, buffer, count, nullptr);
}

bool EmulatedWriteAt(StreamRecord* record, const void* buffer, int32_t* count, int64_t offset) {
    std::lock_guard<std::mutex> lock(g_emulationLock);
    if (!SetPosition(record, offset, 0)) {
        *count = 0;
        return Fail(kErrorUnsupported, LastOsError());
    }
    return DoWrite(record, buffer, count, nullptr);
}

bool FirstReadAt(StreamRecord* record, void* buffer, int32_t* count, int64_t offset);
bool FirstWriteAt(StreamRecord* record, const void* buffer, int32_t* count, int64_t offset);

// Both pointers start at a First function. The first positioned read or write makes the choice for
// both, and later calls go directly to the chosen function without passing the once flag.
std::atomic<PositionedRead> g_readAt{&FirstReadAt};
std::atomic<PositionedWrite> g_writeAt{&FirstWriteAt};
Lock::OnceFlag g_positionedIoChosen;

// Every supported Linux has pread and pwrite; the emulation is only reached from tests.
void ChoosePositionedIo(void*) {
    g_readAt.store(&ReadAtOffset, std::memory_order_release);
    g_writeAt.store(&WriteAtOffset, std::memory_order_release);
}

bool FirstReadAt(StreamRecord* record, void* buffer, int32_t* count, int64_t offset) {
    // The pointer is loaded again after the once call instead of calling ReadAtOffset directly,
    // because a test may have switched to the emulation in the meantime and that choice must win.
    Lock::CallOnce(g_positionedIoChosen, &ChoosePositionedIo, nullptr);
    return g_readAt.load(std::memory_order_acquire)(record, buffer, count, offset);
}

bool FirstWriteAt(StreamRecord* record, const void* buffer, int32_t* count, int64_t offset) {
    Lock::CallOnce(g_positionedIoChosen, &ChoosePositionedIo, nullptr);
    return g_writeAt.load(std::memory_order_acquire)(record, buffer, count, offset);
}

bool EntryRead(FileStackNode*, FileOperation& op) {
    return DoRead(op.record, op.buffer, &op.count, nullptr);
}

bool EntryReadAt(FileStackNode*, FileOperation& op) {
    return g_readAt.load(std::memory_order_acquire)(op.record, op.buffer, &op.count, op.offset);
}

bool EntryWrite(FileStackNode*, FileOperation& op) {
    return DoWrite(op.record, op.buffer, &op.count, nullptr);
}

bool EntryWriteAt(FileStackNode*, FileOperation& op) {
    return g_writeAt.load(std::memory_order_acquire)(op.record, op.buffer, &op.count, op.offset);
}

// ---- records ------------------------------------------------------------------------------

bool EntryClose(FileStackNode*, FileOperation& op) {
    // The record leaves the list of open streams before its memory is freed, so the list cannot
    // point at a dead record. A failing close is not reported. Closing again would be wrong
    // because the number may already belong to a file opened by another thread.
    StreamRecord* record = op.record;
    if (record == nullptr) return FailInvalid();
    UntrackOpenStream(record);
    if (record->handle != kInvalidHandle) close(record->handle);  // never retried: fd is gone
    Memory::Free(record);
    op.record = nullptr;
    return true;
}

// Waits until the kernel has passed the file's data and metadata to the device; there is no buffer
// in the record to empty first.
bool EntryFlush(FileStackNode*, FileOperation& op) {
    if (!HasHandle(op.record)) return Fail(kErrorInvalid, platform::kErrorInvalidHandle);
    if (fsync(op.record->handle) != 0) return Fail(kErrorInvalid, OsError(errno));
    return true;
}

bool EntryGetPosition(FileStackNode*, FileOperation& op) {
    if (!HasHandle(op.record)) return Fail(kErrorInvalid, platform::kErrorInvalidHandle);
    const off_t at = lseek(op.record->handle, 0, SEEK_CUR);
    if (at < 0) return Fail(kErrorInvalid, OsError(errno));
    op.offset = at;
    return true;
}

bool EntrySetPosition(FileStackNode*, FileOperation& op) {
    if (!HasHandle(op.record)) return Fail(kErrorInvalid, platform::kErrorInvalidHandle);
    // An origin other than 0 or 1 counts as the end of the file.
    const int whence = op.origin == 0 ? SEEK_SET : op.origin == 1 ? SEEK_CUR : SEEK_END;
    if (lseek(op.record->handle, op.offset, whence) < 0) {
        const uint32_t os = OsError(errno);
        return Fail(IsDiskFull(os) ? kErrorDiskFull : kErrorInvalid, os);
    }
    return true;
}

// The size is given as a position, so the entry moves there, asks where that is and cuts or
// extends the file at that point, then moves back. With 10000 bytes and position 8000, setting
// size 4096 leaves the position at 8000, now past the end.
bool EntrySetSize(FileStackNode*, FileOperation& op) {
    StreamRecord* record = op.record;
    if (!HasHandle(record)) return Fail(kErrorInvalid, platform::kErrorInvalidHandle);
    FileOperation position;
    position.opcode = kOpGetPosition;
    position.record = record;
    // The position is asked of the default stack instead of by lseek, so a provider further up can
    // answer for a stream whose position it keeps itself.
    if (!DispatchFileOperation(CopyDefaultStack(), position)) {
        return Fail(kErrorInvalid, LastOsError());
    }
    if (!SetPosition(record, op.offset, op.origin)) return Fail(kErrorInvalid, LastOsError());
    const off_t end = lseek(record->handle, 0, SEEK_CUR);
    // The error is stored before the position is restored, because that call may change errno. The
    // position is restored on failure too.
    const int err = end < 0 ? errno : ftruncate(record->handle, end) == 0 ? 0 : errno;
    SetPosition(record, position.offset, 0);
    SetInfoValid(record, false);
    if (err == 0) return true;
    const uint32_t os = OsError(err);
    return Fail(IsDiskFull(os) ? kErrorDiskFull : kErrorInvalid, os);
}

bool EntryReopen(FileStackNode*, FileOperation& op) {
    StreamRecord* record = op.record;
    if (record == nullptr) return FailInvalid();
    // The old flags stay and the new ones are added, except that write-through and direct I/O last
    // only if asked for again.
    uint32_t flags = op.openFlags | (record->openFlags & ~(kOpenWriteThrough | kOpenDirectIo));
    // The old descriptor must go first: its lock belongs to another open file description and
    // would conflict with an exclusive lock on the new one, even within the same process. If the
    // new open fails, the record survives with an invalid handle and can still be closed. A
    // successful reopen starts at position 0.
    if (record->handle != kInvalidHandle) close(record->handle);
    record->handle = kInvalidHandle;
    SetInfoValid(record, false);
    char osPath[kOpenPathSize];
    // Stands as the error when the name does not fit the buffer and OpenHandle is not called.
    int err = ENAMETOOLONG;
    // The sparse mark is not a way of opening but a note kept in the record, so it is set aside
    // during the open and put back afterwards.
    const uint32_t marked = flags & kOpenMarkedSparse;
    flags &= ~kOpenMarkedSparse;
    const int fd = String::CopyToForwardSlashes(osPath, record->name, sizeof osPath)
                       ? OpenHandle(osPath, &flags, &err)
                       : -1;
    flags |= marked;
    if (fd < 0) {
        const uint32_t os = OsError(err);
        SetFileError(kErrorOpen, os);
        PushFileErrorF(kErrorOpen, kSourceFile, "Win32 Close (%d)", static_cast<int>(os));
        return false;
    }
    record->handle = fd;
    record->openFlags = flags;
    return true;
}

// For a record the answer points at its own cached info, which the next refresh overwrites. For a
// path it goes to the caller's info if there is one, else op.info points into the operation itself
// and is good only as long as that operation lives. The path form leaves the name null.
bool EntryGetInfo(FileStackNode*, FileOperation& op) {
    if (op.record != nullptr) {
        StreamRecord* record = op.record;
        if (record->handle == kInvalidHandle) {
            SetInfoValid(record, false);
            return Fail(kErrorInvalid, platform::kErrorInvalidHandle);
        }
        RefreshStreamInfo(record);
        if (record->info.name == nullptr) record->info.name = record->name;
        op.info = &record->info;
        return InfoValid(record);
    }
    if (op.path == nullptr) return FailInvalid();
    char osPath[kOsPathSize];
    if (!OsPath(op.path, osPath, sizeof osPath)) return false;
    FileInfo info;
    const int err = StatInto(-1, osPath, &info);
    if (err != 0) return Fail(kErrorInvalid, OsError(err));
    op.inlineInfo = info;
    if (op.info != nullptr) {
        *op.info = info;
    } else {
        op.info = &op.inlineInfo;
    }
    return true;
}

bool EntrySetInfo(FileStackNode*, FileOperation& op) {
    // Each bit is cleared once its part is applied, so after a failure the mask shows what is
    // still to do. Mask 0x14 becomes 0x4 after the time and 0 after the attributes. Bits not
    // handled here stay set and make the result false.
    if (op.setInfoMask & kSetInfoModificationTime) {
        StreamRecord* record = op.record;
        if (!HasHandle(record)) return Fail(kErrorInvalid, platform::kErrorInvalidHandle);
        timespec times[2];
        times[0].tv_sec = 0;
        // Leaves the access time as it is; futimens would otherwise set both times.
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = ToTimespec(op.inlineInfo.modificationTime);
        if (futimens(record->handle, times) != 0) return Fail(kErrorInvalid, OsError(errno));
        record->info.modificationTime = op.inlineInfo.modificationTime;
        op.setInfoMask &= ~kSetInfoModificationTime;
    }
    if (op.setInfoMask & kSetInfoAttributes) {
        const char* path = op.path ? op.path : op.record ? op.record->name : nullptr;
        char osPath[kOsPathSize];
        if (!OsPath(path, osPath, sizeof osPath)) return false;
        struct stat st {};
        if (stat(osPath, &st) != 0) return Fail(kErrorInvalid, OsError(errno));
        // The file type bits are stripped before chmod, while the set-id and sticky bits are kept
        // along with the permissions.
        const mode_t mode = ModeWithAttributes(st.st_mode & 07777, op.inlineInfo.attributes);
        if (chmod(osPath, mode) != 0) return Fail(kErrorInvalid, OsError(errno));
        if (op.record) SetInfoValid(op.record, false);
        op.setInfoMask &= ~kSetInfoAttributes;
    }
    return op.setInfoMask == 0;
}

// Linux keeps no sparse attribute: the mark lives in the record, and holes are punched.
bool PunchHole(StreamRecord* record, int64_t offset, int64_t length) {
    // Frees the range without changing the file size, or overwrites it with zeros where the file
    // system has no holes. An empty or negative length is nothing to do and succeeds.
    if (length <= 0) return true;
    SetInfoValid(record, false);
    if (fallocate(record->handle, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) ==
        0) {
        return true;
    }
    if (errno != EOPNOTSUPP) return false;
    // The file system cannot free the blocks; the range must still read as zeros.
    struct stat st {};
    if (fstat(record->handle, &st) != 0) return false;
    // The zeros stop at the end of the file, since writing beyond it would make the file grow.
    // With size 100000, offset 90000 and length 20000, just the last 10000 bytes are written.
    // pwrite keeps the stream position where it was.
    const int64_t end = offset + length < st.st_size ? offset + length : st.st_size;
    static const char zeros[65536] = {};
    for (int64_t at = offset; at < end;) {
        const int64_t piece = end - at < int64_t{sizeof zeros} ? end - at : int64_t{sizeof zeros};
        const ssize_t put = pwrite(record->handle, zeros, static_cast<size_t>(piece), at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        at += put;
    }
    return true;
}

bool EntrySetSparse(FileStackNode*, FileOperation& op) {
    StreamRecord* record = op.record;
    if (!HasHandle(record)) return Fail(kErrorInvalid, platform::kErrorInvalidHandle);
    struct stat st {};
    // The size is taken before the mark is set, so a descriptor that cannot be queried is not
    // marked. With zeroAll the whole current length is zeroed; without it the mark alone is the
    // result.
    if (fstat(record->handle, &st) != 0) return false;
    record->openFlags |= kOpenMarkedSparse;
    return !op.zeroAll || PunchHole(record, 0, st.st_size);
}

bool EntryZeroRange(FileStackNode*, FileOperation& op) {
    StreamRecord* record = op.record;
    if (!HasHandle(record)) return Fail(kErrorInvalid, platform::kErrorInvalidHandle);
    if (!(record->openFlags & kOpenMarkedSparse) || op.offset < 0 || op.length < 0) return false;
    // PunchHole adds offset and length, so a pair whose sum would pass the 64-bit limit is turned
    // away here.
    if (op.length > INT64_MAX - op.offset) return false;
    return PunchHole(record, op.offset, op.length);
}

// ---- paths and the working directory ------------------------------------------------------

bool EntrySetWorkingDirectory(FileStackNode*, FileOperation& op) {
    char osPath[kOsPathSize];
    if (!OsPath(op.path, osPath, sizeof osPath)) return false;
    // The working directory belongs to the whole process: changing it moves the meaning of
    // relative paths for every thread, and of those made absolute by MakeAbsolutePathLexical.
    if (chdir(osPath) != 0) {
        platform::SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool EntryGetWorkingDirectory(FileStackNode*, FileOperation& op) {
    if (op.text == nullptr || op.textCapacity <= 0) return FailInvalid();
    op.text[0] = '\0';
    char cwd[kOsPathSize];
    if (getcwd(cwd, sizeof cwd) == nullptr) return Fail(kErrorInvalid, OsError(errno));
    const size_t length = std::strlen(cwd);
    // The capacity includes the terminator, so a directory of 9 bytes needs 10. If it does not
    // fit, the text stays empty instead of holding a cut path.
    if (length >= static_cast<size_t>(op.textCapacity)) {
        return Fail(kErrorInvalid, platform::kErrorInsufficientBuffer);
    }
    std::memcpy(op.text, cwd, length + 1);
    return true;
}

bool EntryGetRootLength(FileStackNode*, FileOperation& op) {
    op.offset = GetRootLengthPosix(op.path);
    return op.path != nullptr;
}

bool EntryIsAbsolutePath(FileStackNode*, FileOperation& op) {
    // The answer is given twice, as the field and as the return value, so false here can simply
    // mean a relative path; no error is recorded for it.
    op.result = IsAbsolutePathPosix(op.path) ? 1 : 0;
    return op.result != 0;
}

bool EntryMakeAbsolutePath(FileStackNode*, FileOperation& op) {
    if (op.path == nullptr || op.text == nullptr || op.textCapacity <= 0) return FailInvalid();
    if (std::strlen(op.path) >= kOsPathSize) {
        op.text[0] = '\0';
        return FailTooLong();
    }
    if (!MakeAbsolutePathLexical(op.path, op.text, op.textCapacity)) return FailTooLong();
    return true;
}

// ---- queries ------------------------------------------------------------------------------

bool EntryVolumeSupportsSparse(FileStackNode*, FileOperation& op) {
    // The path must exist, since the file system is asked about it. An unlisted type gives result
    // 0 but still returns true: the question was answered, and the answer is no.
    op.result = 0;
    char osPath[kOsPathSize];
    if (!OsPath(op.path, osPath, sizeof osPath)) return false;
    struct statfs fs {};
    if (statfs(osPath, &fs) != 0) {
        platform::SetLastErrorFromErrno(errno);
        return false;
    }
    // File systems that punch holes.
    switch (static_cast<uint64_t>(fs.f_type)) {
        case 0xEF53:      // ext4 (and ext2/3 mounted by the ext4 driver)
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0x01021994:  // tmpfs
        case 0xF2F52010:  // f2fs
        case 0x7461636F:  // ocfs2
            op.result = 1;
            break;
        default:
            break;
    }
    return true;
}

bool EntryGetType(FileStackNode*, FileOperation& op) {
    // A missing file is an answer, not a failure, so the entry returns true for it. Any other
    // reason stat fails also reads as missing, as does a link whose target is gone, because stat
    // follows links.
    op.inlineInfo.type = kFileMissing;
    char osPath[kOsPathSize];
    if (!OsPath(op.path, osPath, sizeof osPath)) return false;
    struct stat st {};
    if (stat(osPath, &st) == 0)
        op.inlineInfo.type = S_ISDIR(st.st_mode) ? kFileDirectory : kFileRegular;
    return true;
}

bool EntryIsReadOnly(FileStackNode*, FileOperation& op) {
    char osPath[kOsPathSize];
    if (!OsPath(op.path, osPath, sizeof osPath)) return false;
    struct stat st {};
    if (stat(osPath, &st) != 0) return Fail(kErrorInvalid, OsError(errno));
    // Reports the owner's write bit, not whether this process could write to the file.
    op.result = (AttributesFromMode(st.st_mode) & kAttributeReadOnly) ? 1 : 0;
    return true;
}

// Counts the blocks open to ordinary users, leaving out those reserved for the superuser. f_bavail
// is in units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes.
bool StatFree(const char* path, uint64_t* free, uint32_t* os) {
    struct statvfs vfs {};
    if (statvfs(path, &vfs) != 0) {
        *os = OsError(errno);
        return false;
    }
    *free = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    return true;
}

bool EntryGetFreeSpace(FileStackNode*, FileOperation& op) {
    op.offset = 0;
    if (op.path == nullptr || op.path[0] == '\0') return FailInvalid();
    char folder[kFreeSpaceFolderSize];
    if (!String::SplitPath(op.path, folder, sizeof folder, nullptr, 0)) return FailTooLong();
    char osFolder[kFreeSpaceFolderSize];
    // A bare file name lies in the working directory.
    String::CopyToForwardSlashes(osFolder, folder[0] ? folder : ".", sizeof osFolder);
    uint64_t free = 0;
    uint32_t os = 0;
    if (!StatFree(osFolder, &free, &os)) {
        if (IsDiskFull(os)) return Fail(kErrorInvalid, os);
        // The folder may not exist yet, so the root of the path is asked next. A relative path has
        // root length 0 and gets no second try; the first error is reported for it. The root
        // buffer starts zeroed, which ends the copied string.
        const uint32_t rootLength = GetRootLengthPosix(op.path);
        char root[kOsPathSize] = {};
        if (rootLength == 0 || rootLength >= sizeof root) return Fail(kErrorInvalid, os);
        std::memcpy(root, op.path, rootLength);
        for (uint32_t i = 0; i < rootLength; ++i) {
            if (root[i] == '\\') root[i] = '/';
        }
        if (!StatFree(root, &free, &os)) return Fail(kErrorInvalid, os);
    }
    op.offset = static_cast<int64_t>(free);
    return true;
}

bool EntryEnumerate(FileStackNode*, FileOperation& op) {
    if (op.path == nullptr || op.path[0] == '\0' || op.enumerateCallback == nullptr) {
        return FailInvalid();
    }
    // The pattern the Windows form builds ("folder\*") must fit; the '*' itself is not needed.
    char pattern[kPatternSize];
    if (!String::CopyToForwardSlashes(pattern, op.path, sizeof pattern) ||
        !String::AddTrailingSeparator(pattern, sizeof pattern, '/') ||
        std::strlen(pattern) + 2 > sizeof pattern) {
        return FailTooLong();
    }
    DIR* dir = opendir(pattern);
    if (dir == nullptr) return Fail(kErrorInvalid, OsError(errno));
    bool completed = true;
    for (;;) {
        errno = 0;
        const dirent* found = readdir(dir);
        if (found == nullptr) break;
        const char* name = found->d_name;
        // Skips "." and ".." and no other dotted names. Passing them on would send a recursive
        // walk such as RemoveTreeEntry back into the same folder or up into its parent.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        bool isDirectory = found->d_type == DT_DIR;
        // Some file systems do not give the kind with the name, so it is looked up. The link
        // itself is examined, not its target, so a link to a folder is reported as not a folder
        // and tree removal deletes the link without entering it.
        if (found->d_type == DT_UNKNOWN) {
            struct stat st {};
            isDirectory =
                fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        // The name points into the directory stream and is valid only during the callback; one
        // that wants to keep it must copy it.
        const EnumerateEntry entry{op.path, name, op.enumerateContext, isDirectory};
        if (!op.enumerateCallback(entry)) {
            completed = false;
            break;
        }
    }
    closedir(dir);
    return completed;
}

// ---- creating, moving, copying, removing --------------------------------------------------

// mkdir; an existing folder counts as made. Returns 0 or an errno value.
int CreateOneDirectory(const char* osPath, mode_t mode) {
    // Tries first and asks afterwards, so a folder made by another thread in between still counts
    // as success. errno is saved because stat may overwrite it. A file under that name keeps
    // EEXIST.
    if (mkdir(osPath, mode) == 0) return 0;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && stat(osPath, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return err;
}

FileType TypeOf(const char* osPath) {
    struct stat st {};
    if (stat(osPath, &st) != 0) return kFileMissing;
    return S_ISDIR(st.st_mode) ? kFileDirectory : kFileRegular;
}

// Walks up to the deepest folder that exists, then creates each level below it.
int CreateDirectoryChain(char* path, mode_t mode) {
    // Works inside the caller's buffer, cutting at separators on the way up and restoring them on
    // the way down. For "/a/b/c" with "/a" present, cuts fall at 4 and 2; restoring 2 creates
    // "/a/b", and restoring 4 creates "/a/b/c". A failure leaves the path cut and the folders made
    // so far in place.
    size_t cuts[kOsPathSize];
    size_t cutCount = 0;
    for (;;) {
        char* last = std::strrchr(path, '/');
        if (last == nullptr) {
            // Only the first component of a relative path is left.
            const int err = CreateOneDirectory(path, mode);
            if (err != 0) return err;
            break;
        }
        *last = '\0';
        cuts[cutCount++] = static_cast<size_t>(last - path);
        if (last == path) break;  // the root: it exists
        const FileType type = TypeOf(path);
        if (type == kFileDirectory) break;
        // A file in the middle of the path can hold no folders, so the walk stops before anything
        // is created.
        if (type == kFileRegular) return ENOTDIR;
    }
    while (cutCount > 0) {
        path[cuts[--cutCount]] = '/';
        const int err = CreateOneDirectory(path, mode);
        if (err != 0) return err;
    }
    return 0;
}

bool EntryCreateDirectory(FileStackNode*, FileOperation& op) {
    char osPath[kOsPathSize];
    if (!OsPath(op.path, osPath, sizeof osPath)) return false;
    // Never writable by others: the "shared folder" flag gives the owner alone write access.
    const mode_t mode = op.securityDescriptor ? 0755 : 0777;
    const int err =
        op.recursive ? CreateDirectoryChain(osPath, mode) : CreateOneDirectory(osPath, mode);
    if (err != 0) return Fail(kErrorInvalid, OsError(err));
    return true;
}

bool CopyFile(const char* from, const char* to, bool overwrite) {
    // Copies the bytes through the public functions in pieces of at most 10 MiB: a 25 MiB file
    // goes in pieces of 10, 10 and 5. An empty source needs no buffer and leaves an empty target.
    // Without overwrite the target is opened as new, so an existing file makes the copy fail
    // before it is touched.
    StreamRecord* source = nullptr;
    if (!Open(from, kOpenRead | kOpenShareRead | kOpenExisting, &source)) {
        return Fail(kErrorCopySource, LastOsError());
    }
    StreamRecord* target = nullptr;
    if (!Open(to, kOpenWrite | (overwrite ? kOpenCreateAlways : kOpenCreateNew), &target)) {
        const uint32_t os = LastOsError();
        Close(source);
        return Fail(kErrorOpen, os);
    }
    const int64_t size = GetStreamInfo(source)->size;
    const int64_t bufferSize = size < kCopyPiece ? size : kCopyPiece;
    void* buffer = nullptr;
    bool ok = bufferSize <= 0 || Memory::Alloc(static_cast<size_t>(bufferSize), 0, &buffer, "Copy");
    for (int64_t offset = 0; ok && offset < size;) {
        const int32_t piece =
            static_cast<int32_t>(size - offset < bufferSize ? size - offset : bufferSize);
        int32_t count = piece;
        // The count is compared because a positioned read that meets the end of the file early
        // still returns true. Without the test a source that shrank during the copy would give a
        // damaged target.
        ok = ReadAtEx(&count, source, buffer, offset) && count == piece;
        if (ok) ok = WriteAtEx(&count, target, buffer, offset) && count == piece;
        offset += piece;
    }
    Memory::Free(buffer);
    Close(source);
    Close(target);
    // Removes the incomplete target after both streams are closed. It is reached only once the
    // target was opened here, so a refused existing file is not deleted.
    if (!ok) Delete(to);
    return ok;
}

bool EntryCopy(FileStackNode*, FileOperation& op) {
    if (op.path == nullptr || op.secondPath == nullptr) return FailInvalid();
    return CopyFile(op.path, op.secondPath, op.overwrite != 0);
}

// Moving never replaces an existing target, as on Windows; a file moves between file systems
// by copy and delete.
bool EntryMove(FileStackNode*, FileOperation& op) {
    char from[kOsPathSize];
    char to[kOsPathSize];
    if (!OsPath(op.path, from, sizeof from) || !OsPath(op.secondPath, to, sizeof to)) return false;
    // The kernel checks for the target and renames in one step, so a file that appears at the last
    // moment is not replaced.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EINVAL) {
        // A file system without the no-replace flag.
        struct stat st {};
        // Uses lstat so that a link pointing nowhere still counts as an existing target; stat
        // would report it missing, and the rename would replace it.
        if (lstat(to, &st) == 0) {
            err = EEXIST;
        } else if (rename(from, to) == 0) {
            return true;
        } else {
            err = errno;
        }
    }
    if (err == EXDEV) {
        struct stat st {};
        // Just regular files are moved by copying. A folder or a link keeps the EXDEV error, and
        // lstat makes sure a link is not replaced by a copy of its target.
        if (lstat(from, &st) == 0 && S_ISREG(st.st_mode) && CopyFile(from, to, false)) {
            if (unlink(from) == 0) return true;
            // If the original cannot be removed, the copy is taken away again so that the file
            // does not end up in both places. The error is saved first because the second unlink
            // may overwrite errno.
            err = errno;
            unlink(to);
        }
    }
    platform::SetLastErrorFromErrno(err);
    return false;
}

bool EntryDelete(FileStackNode*, FileOperation& op) {
    char osPath[kOsPathSize];
    if (!OsPath(op.path, osPath, sizeof osPath)) return false;
    // Removes the name itself: a symbolic link goes and its target stays.
    if (unlink(osPath) != 0) {
        platform::SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool EntryRemoveDirectory(FileStackNode*, FileOperation& op) {
    if (op.recursive) return RemoveTree(op.path);
    char osPath[kOsPathSize];
    if (!OsPath(op.path, osPath, sizeof osPath)) return false;
    if (rmdir(osPath) != 0) {
        platform::SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

// ---- the rest -----------------------------------------------------------------------------

bool EntryReserved(FileStackNode*, FileOperation&) {
    return Fail(kErrorUnsupported, platform::kErrorNotSupported);
}

bool EntryShutdown(FileStackNode*, FileOperation&) {
    // The report has to come first, since clearing the list would leave nothing to report.
    ReportLeakedStreams();
    ClearOpenStreams();
    return true;
}

std::mutex g_preallocateLock;

}  // namespace

// An operation finds its entry by opcode divided by four: kOpRead is 76, so it is entry 19. Order
// and count must match FileOpcode, because the entries have the same type and the compiler cannot
// notice a swap.
const FileStackOps FileStack_Posix = {{
    &EntryVolumeSupportsSparse,  // 0
    &EntrySetWorkingDirectory,   // 4
    &EntryClose,                 // 8
    &EntryReserved,              // 12
    &EntryGetWorkingDirectory,   // 16
    &EntryEnumerate,             // 20
    &EntryGetType,               // 24
    &EntryFlush,                 // 28
    &EntryGetInfo,               // 32
    &EntryGetFreeSpace,          // 36
    &EntryGetPosition,           // 40
    &EntryGetRootLength,         // 44
    &EntryIsAbsolutePath,        // 48
    &EntryIsReadOnly,            // 52
    &EntryMakeAbsolutePath,      // 56
    &EntryCreateDirectory,       // 60
    &EntryMove,                  // 64
    &EntryCopy,                  // 68
    &EntryOpen,                  // 72
    &EntryRead,                  // 76
    &EntryReadAt,                // 80
    &EntryRemoveDirectory,       // 84
    &EntryReopen,                // 88
    &EntrySetSize,               // 92
    &EntrySetInfo,               // 96
    &EntrySetPosition,           // 100
    &EntrySetSparse,             // 104
    &EntryZeroRange,             // 108
    &EntryDelete,                // 112
    &EntryWrite,                 // 116
    &EntryWriteAt,               // 120
    &EntryShutdown,              // 124
}};

// ---- attributes and path rules ------------------------------------------------------------

uint32_t AttributesFromMode(uint32_t mode) {
    // The owner's write bit alone decides read-only, so a regular file with mode 0444 gives normal
    // plus read-only, 0x21. Hidden, system and archive have no counterpart in the mode and are not
    // reported.
    uint32_t attributes = S_ISDIR(mode) ? kAttributeDirectory : kAttributeNormal;
    if (!(mode & S_IWUSR)) attributes |= kAttributeReadOnly;
    return attributes;
}

uint32_t ModeWithAttributes(uint32_t mode, uint32_t attributes) {
    // Setting read-only takes write access from everyone, while clearing it gives it back to the
    // owner alone. Mode 0664 becomes 0444 and then 0644, so the round trip does not restore the
    // group's access.
    if (attributes & kAttributeReadOnly) return mode & ~uint32_t{S_IWUSR | S_IWGRP | S_IWOTH};
    return mode | S_IWUSR;
}

bool IsAbsolutePathPosix(const char* path) {
    return path != nullptr && String::IsSeparator(path[0]);
}

uint32_t GetRootLengthPosix(const char* path) {
    return IsAbsolutePathPosix(path) ? 1 : 0;
}

// A bare root does not count: "C:/" gives false and "C:/a" true, and two separators need something
// after them. The tests run left to right and stop at the first mismatch, so short strings are not
// read past their end.
bool IsAbsolutePathWindows(const char* path) {
    if (path == nullptr) return false;
    if (String::IsSeparator(path[0]) && String::IsSeparator(path[1]) && path[2] != '\0') {
        return true;
    }
    const char c = path[0];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return letter && path[1] == ':' && String::IsSeparator(path[2]) && path[3] != '\0';
}

// "C:/dir" gives 3 and "C:dir" gives 2. "//srv/share/x" gives 12, past the separator after the
// share. "//srv/share" has 11 characters and also gives 12, as if that separator were there, so
// the result can exceed the string length and must be checked before it is used as an index.
uint32_t GetRootLengthWindows(const char* path) {
    if (path == nullptr) return 0;
    const size_t length = std::strlen(path);
    if (length < 2) return 0;
    if (path[1] == ':') return String::IsSeparator(path[2]) ? 3 : 2;
    if (!String::IsSeparator(path[0]) || !String::IsSeparator(path[1])) return 0;
    // "//server/share/": past the separator that ends the share name.
    size_t at = 2;
    while (at < length && !String::IsSeparator(path[at])) ++at;  // the server
    if (at < length) {
        ++at;
        while (at < length && !String::IsSeparator(path[at])) ++at;  // the share
    }
    return static_cast<uint32_t>(at < length ? at + 1 : length + 1);
}

// Resolves the path as text, without looking at the disk, so ".." drops the part before it even if
// that part is a link. From "/home/u", the path "../x//y/./" becomes "/home/x/y/". out is emptied
// before path is read, so the two must not be the same buffer.
bool MakeAbsolutePathLexical(const char* path, char* out, int32_t outSize) {
    if (out == nullptr || outSize <= 0) return false;
    out[0] = '\0';
    if (path == nullptr || path[0] == '\0') return false;
    const size_t pathLength = std::strlen(path);
    // The result is never longer than the working directory, a separator and the path.
    const size_t workSize = kOsPathSize + 1 + pathLength + 1;
    void* block = nullptr;
    // One block holds two halves, the joined input and the cleaned result. Working there instead
    // of in out means a path that is long before its ".." parts are resolved can still fit a small
    // buffer.
    if (!Memory::Alloc(workSize * 2, 0, &block, "AbsolutePath")) return false;
    char* joined = static_cast<char*>(block);
    char* result = joined + workSize;
    size_t at = 0;
    if (!String::IsSeparator(path[0])) {
        if (getcwd(joined, kOsPathSize) == nullptr) {
            Memory::Free(block);
            return false;
        }
        at = std::strlen(joined);
        joined[at++] = '/';
    }
    std::memcpy(joined + at, path, pathLength + 1);

    size_t length = 1;
    result[0] = '/';
    for (const char* p = joined; *p;) {
        while (String::IsSeparator(*p)) ++p;
        const char* start = p;
        while (*p && !String::IsSeparator(*p)) ++p;
        const size_t part = static_cast<size_t>(p - start);
        if (part == 0 || (part == 1 && start[0] == '.')) continue;
        if (part == 2 && start[0] == '.' && start[1] == '.') {
            while (length > 1 && result[length - 1] != '/') --length;
            // At the root there is nothing left to drop, so surplus ".." parts are ignored:
            // "/../a" becomes "/a".
            if (length > 1) --length;  // the separator before the dropped part
            continue;
        }
        if (length > 1) result[length++] = '/';
        std::memcpy(result + length, start, part);
        length += part;
    }
    // A separator at the end is kept, since it can mark the path as a folder; a result that is
    // just "/" does not get a second one.
    if (String::IsSeparator(path[pathLength - 1]) && result[length - 1] != '/') {
        result[length++] = '/';
    }
    result[length] = '\0';
    const bool fits = length < static_cast<size_t>(outSize);
    if (fits) std::memcpy(out, result, length + 1);
    Memory::Free(block);
    return fits;
}

// Gives the alignment a direct transfer on this path should use, or 0 if it cannot be found out. A
// value forced by a test wins, even for a null path.
uint32_t GetDirectIoAlignment(const char* path) {
    const uint32_t forced = g_forcedAlignment.load(std::memory_order_relaxed);
    if (forced != 0) return forced;
    char osPath[kOsPathSize];
    if (path == nullptr || !OsPath(path, osPath, sizeof osPath)) return 0;
    struct statx stx {};
    if (statx(AT_FDCWD, osPath, 0, STATX_DIOALIGN | STATX_BASIC_STATS, &stx) == 0) {
        if ((stx.stx_mask & STATX_DIOALIGN) && stx.stx_dio_offset_align != 0) {
            // Offset and memory alignment may differ; callers get one number, so the larger is
            // taken. Where the kernel reports no direct I/O alignment, the preferred block size
            // stands in for it.
            return std::max(stx.stx_dio_offset_align, stx.stx_dio_mem_align);
        }
        if (stx.stx_blksize != 0) return stx.stx_blksize;
    }
    struct stat st {};
    if (stat(osPath, &st) != 0 || st.st_blksize <= 0) return 0;
    return static_cast<uint32_t>(st.st_blksize);
}

void SetDirectIoAlignmentForTesting(uint32_t bytes) {
    g_forcedAlignment.store(bytes, std::memory_order_relaxed);
}

void RefuseDirectIoForTesting(bool refuse) {
    g_refuseDirectIo.store(refuse, std::memory_order_relaxed);
}

void UseEmulatedPositionedIoForTesting(bool emulate) {
    // Uses up the once flag before storing the test's choice; otherwise the first positioned call
    // made later would put the normal functions back.
    Lock::CallOnce(g_positionedIoChosen, &ChoosePositionedIo, nullptr);
    g_readAt.store(emulate ? &EmulatedReadAt : &ReadAtOffset, std::memory_order_release);
    g_writeAt.store(emulate ? &EmulatedWriteAt : &WriteAtOffset, std::memory_order_release);
}

// ---- preallocation ------------------------------------------------------------------------

bool Preallocate(PreallocateRequest* request, StreamRecord* record) {
    // Tries the fast way if its flag is set, and falls back to writing zeros if that flag is set
    // as well. With neither flag the result is false and no error is recorded.
    if (request == nullptr || record == nullptr) return FailInvalid();
    if ((record->openFlags & kOpenFastPreallocate) && PreallocateFast(request, record)) {
        return true;
    }
    if (record->openFlags & kOpenSlowPreallocate) return PreallocateSlow(request, record);
    return false;
}

bool PreallocateFast(PreallocateRequest* request, StreamRecord* record) {
    if (request == nullptr || record == nullptr) return FailInvalid();
    std::lock_guard<std::mutex> lock(g_preallocateLock);
    // Set in advance so that each early return below leaves the right state; just full success
    // changes it. A slow run that follows and succeeds replaces it again.
    request->state = PreallocateRequest::kFastFailed;
    if (record->handle == kInvalidHandle) return Fail(kErrorInvalid, platform::kErrorInvalidHandle);
    if (request->size < 0) return FailInvalid();
    SetInfoValid(record, false);
    // fallocate stands for the valid-data extension: the blocks are reserved and read as
    // zeros; ftruncate then sets the size exactly, cutting a larger file as SetEndOfFile does.
    const char* step = "fallocate";
    // fallocate rejects a length of zero, so an empty target goes straight to ftruncate.
    int rc = request->size > 0 ? fallocate(record->handle, 0, 0, request->size) : 0;
    if (rc == 0) {
        step = "ftruncate";
        rc = ftruncate(record->handle, request->size);
    }
    if (rc != 0) {
        const uint32_t os = OsError(errno);
        SetFileError(kErrorEndOfFile, os);
        PushFileErrorF(kErrorEndOfFile, kSourceFile, "PreallocateFast/Win - %s - err %d - %s", step,
                       static_cast<int>(os), NameOf(record));
        return false;
    }
    request->state = PreallocateRequest::kDoneFast;
    return true;
}

// Grows the file by writing zeros behind its current end, so existing data is not touched. Without
// a request the target is the present size and nothing is written. If a write fails, the request's
// state stays as it was; the pushed error tells what happened.
bool PreallocateSlow(PreallocateRequest* request, StreamRecord* record) {
    if (record == nullptr) return FailInvalid();
    int32_t block = request ? request->blockSize : kMinSlowBlock;
    if (block < kMinSlowBlock) block = kMinSlowBlock;
    if (block > kMaxSlowBlock) block = kMaxSlowBlock;
    void* zeros = nullptr;
    if (!Memory::Alloc(static_cast<size_t>(block), Memory::kAllocZero, &zeros, "Preallocate")) {
        SetFileError(kErrorUnsupported, platform::kErrorNotEnoughMemory);
        PushFileErrorF(kErrorUnsupported, kSourceFile, "PreallocateSlow - memory - %s",
                       NameOf(record));
        return false;
    }
    int64_t size = GetStreamInfo(record)->size;
    const int64_t target = request ? request->size : size;
    // A file that is already too long is cut to the target, after which the loop has nothing to
    // write.
    if (size > target) {
        SetSize(record, target);
        size = target;
    }
    bool ok = true;
    while (ok && size < target) {
        const int32_t piece = static_cast<int32_t>(target - size < block ? target - size : block);
        if (!WriteAt(piece, record, zeros, size)) {
            SetFileError(kErrorUnsupported, LastOsError());
            PushFileErrorF(kErrorUnsupported, kSourceFile, "PreallocateSlow - filewrite - %s",
                           NameOf(record));
            ok = false;
            break;
        }
        size += piece;
        // The callback gets the size reached so far, not the size of the piece. Returning false
        // cancels even after the last piece, and the zeros already written stay in the file.
        if (request && request->progress && !request->progress(size, request->userData)) {
            request->state = PreallocateRequest::kCanceled;
            SetFileError(kErrorUnsupported, platform::kErrorCancelled);
            PushFileErrorF(kErrorUnsupported, kSourceFile, "PreallocateSlow - canceled - %s",
                           NameOf(record));
            ok = false;
        }
    }
    Memory::Free(zeros);
    if (ok && request) request->state = PreallocateRequest::kDoneByZeros;
    return ok;
}

// ---- tree removal -------------------------------------------------------------------------

bool RemoveTreeEntry(const EnumerateEntry& entry) {
    // Returns true even after a failure, so that one stubborn entry does not keep its siblings
    // from being removed; failures are gathered in the shared context's allRemoved. For folder
    // "/tmp/t" and subfolder "sub" the path "/tmp/t/sub/" has length 11, and 12 bytes are
    // allocated.
    auto* context = static_cast<RemoveTreeContext*>(entry.context);
    const size_t folderLength = std::strlen(entry.path);
    const bool needsSeparator =
        folderLength > 0 && !String::IsSeparator(entry.path[folderLength - 1]);
    const size_t nameLength = std::strlen(entry.name);
    // "%s%s/" for a folder, "%s%s" for anything else; refused rather than cut.
    const size_t length =
        folderLength + (needsSeparator ? 1 : 0) + nameLength + (entry.isDirectory ? 1 : 0);
    if (length >= kOsPathSize) {
        context->allRemoved = false;
        return true;
    }
    void* block = nullptr;
    if (!Memory::Alloc(length + 1, 0, &block, "RemoveTree")) {
        context->allRemoved = false;
        return true;
    }
    char* path = static_cast<char*>(block);
    size_t at = 0;
    std::memcpy(path, entry.path, folderLength);
    at += folderLength;
    if (needsSeparator) path[at++] = '/';
    std::memcpy(path + at, entry.name, nameLength);
    at += nameLength;
    if (entry.isDirectory) path[at++] = '/';
    path[at] = '\0';
    // Comes before the removal, as attributes set on the entry could otherwise stand in its way.
    if (context->resetAttributes) ResetAttributes(path);
    if (entry.isDirectory) {
        // The contents go first because a folder must be empty to be removed. The result of the
        // walk is not needed: if something is left behind, removing the folder fails and is noted.
        Enumerate(path, context, &RemoveTreeEntry);
        if (!RemoveDirectory(path)) context->allRemoved = false;
    } else if (!Delete(path)) {
        context->allRemoved = false;
    }
    Memory::Free(block);
    return true;
}

namespace {

// The path's own kind, links not followed, with the '/' form left in osPath. Trailing
// separators are dropped, since they would make lstat follow a link. 0 or an errno value;
// EINVAL with error 8 set for a path that cannot be used.
int LinkType(const char* path, char (&osPath)[kOsPathSize], bool* isLink, bool* isDirectory) {
    // The length test in the trimming loop keeps "/" itself from becoming an empty path.
    if (!OsPath(path, osPath, sizeof osPath)) return EINVAL;
    size_t length = std::strlen(osPath);
    while (length > 1 && osPath[length - 1] == '/') osPath[--length] = '\0';
    struct stat st {};
    if (lstat(osPath, &st) != 0) return errno;
    *isLink = S_ISLNK(st.st_mode);
    *isDirectory = S_ISDIR(st.st_mode);
    return 0;
}

}  // namespace

// Empties the folder but leaves it standing. A link to a folder is refused, because the check does
// not follow links. The result is true only if the walk finished and each removal in it succeeded.
bool RemoveTreeContents(const char* path) {
    char osPath[kOsPathSize];
    bool isLink = false, isDirectory = false;
    if (LinkType(path, osPath, &isLink, &isDirectory) != 0 || !isDirectory) return false;
    // At most 1023 bytes and the separator; a longer path is refused, not cut.
    char folder[kOsPathSize + 1];
    const size_t length = std::strlen(path);
    if (length >= kOsPathSize) return FailTooLong();
    std::memcpy(folder, path, length + 1);
    if (!String::AddTrailingSeparator(folder, kOsPathSize, 0)) return FailTooLong();
    RemoveTreeContext context;
    const bool walked = Enumerate(folder, &context, &RemoveTreeEntry);
    return walked && context.allRemoved;
}

bool RemoveTree(const char* path) {
    char osPath[kOsPathSize];
    bool isLink = false, isDirectory = false;
    const int err = LinkType(path, osPath, &isLink, &isDirectory);
    if (err == EINVAL) return false;                // error 8 is set
    // Uses the trimmed osPath, since a trailing separator would make the system look at the link's
    // target.
    if (err == 0 && isLink) return Delete(osPath);  // the link itself, not what it names
    const bool emptied = RemoveTreeContents(path);
    // The removal is called first so that it is tried even when emptying failed, which leaves its
    // error for the caller. Given a plain file, both steps fail and the file stays.
    return RemoveDirectory(path) && emptied;
}

}  // namespace Quillmar::File
