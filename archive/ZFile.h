#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "archive/FormatConstants.h"
#include "base/lock/CriticalSection.h"

namespace System_Kelvat {
struct HZFILERecord;
}  // namespace System_Kelvat

// What every part of the ZFile API shares: archive handles, the library settings and the
// library's error convention.
namespace Quillmar::Kelvat {

// 0 is no archive. The high word holds the priority above the upper bits of the open serial,
// the low word the rest of the serial above the slot index, so comparing two handles as numbers
// compares priority first, then the serial.
using ZFileArchiveHandle = uint64_t;

inline constexpr uint32_t kMaxArchivePriority = 0xFFFF;

// An open flag that only the archived-file openers read, on a bit the file API leaves free:
// the caller already holds a use of the archive, so the file takes none of its own.
inline constexpr ZFileOpenFlags kOpenFileNoArchiveUse = static_cast<ZFileOpenFlags>(0x10000);
// The same kind of flag: a read that fails its checks just fails, with no repair, for readers
// that must neither fetch nor change the storage's state.
inline constexpr ZFileOpenFlags kOpenFileNoRepair = static_cast<ZFileOpenFlags>(0x20000);

constexpr uint32_t HandleLowWord(ZFileArchiveHandle handle) {
    return static_cast<uint32_t>(handle);
}
constexpr uint32_t HandleHighWord(ZFileArchiveHandle handle) {
    return static_cast<uint32_t>(handle >> 32);
}
constexpr ZFileArchiveHandle HandleFromWords(uint32_t low, uint32_t high) {
    return static_cast<uint64_t>(high) << 32 | low;
}
constexpr uint32_t HandleSlotIndex(ZFileArchiveHandle handle) {
    return HandleLowWord(handle) & 0xFF;
}

// The handle of an open: low word = serial << 8 | slot; high word = priority << 16 | (serial >> 24
// as 16 bits). 0 for a priority above kMaxArchivePriority.
constexpr ZFileArchiveHandle MakeArchiveHandle(uint32_t priority, uint64_t serial, uint32_t slot) {
    if (priority > kMaxArchivePriority) return 0;
    const uint32_t low = static_cast<uint32_t>(serial << 8) | (slot & 0xFF);
    const uint32_t high = priority << 16 | static_cast<uint16_t>(serial >> 24);
    return HandleFromWords(low, high);
}

inline constexpr size_t kSettingsPathSize = 260;

// The library settings. The two paths are read and written only under the settings lock
// (ZFileSettingsPaths and the setters below do that); the byte flags are atomics that any
// thread may read, and that their writers (the locator, the streaming set-up) change under the
// lock.
struct ZFileSettings {
    char baseDirectory[kSettingsPathSize];  // the program's folder unless set
    char traceFilePath[kSettingsPathSize];  // empty: no teardown trace
    std::atomic<uint8_t> skipAttributes{0};
    std::atomic<uint8_t> streamingActive{0};
    std::atomic<uint8_t> repairDisabled{0};
};

// The process's settings, built with the library's globals on first use.
ZFileSettings& ZFileGetSettings();

// The lock that guards the settings (a re-entrant critical section).
Quillmar::Lock::CriticalSection& ZFileSettingsLock();

// A copy of both paths taken under the settings lock.
struct ZFileSettingsPathsCopy {
    char baseDirectory[kSettingsPathSize];
    char traceFilePath[kSettingsPathSize];
};
ZFileSettingsPathsCopy ZFileSettingsPaths();

// Set a path under the settings lock. A null path counts as empty. A path that does not fit
// (259 bytes and a NUL) is refused with ZFILE_ERROR_INVALID_PARAMETER and the old one kept.
bool ZFileSetBaseDirectory(const char* path);
bool ZFileSetTraceFilePath(const char* path);

// The code of the library's last failure, in whichever thread (ZFileError). The calling thread's
// error chain holds the precise messages.
extern std::atomic<uint32_t> ZFileLastError;

// The library's failure convention: sets ZFileLastError to code and pushes the message (a
// positional-printf format, never outside input) onto the calling thread's error chain with the
// archive source. Code 0 pushes an informational message and leaves ZFileLastError alone.
void SetArchiveError(uint32_t code, const char* format, ...);

// Creates a file of finalSize bytes to be written with ZFileWriteFile and closed with
// ZFileCloseFile. flags are ZFileCreateFlags: 0x1 replaces an entry of the same name (without
// it an existing name fails); 0x2, or a directory-backed archive, makes a disk file (directories
// as needed, unsafe names refused); 0x4, 0x20 and 0x400 are open bits; every other bit becomes
// the new entry's block flags. In an archive the archive is prepared for writing and the space
// reserved first. A name holding CR or LF is refused. On failure *out is null.
bool ZFileCreateFile(const char* name, ZFileArchiveHandle handle, uint64_t finalSize,
                     uint32_t flags, System_Kelvat::HZFILERecord** out);
// Writes count bytes at the file's position and moves the position past them.
bool ZFileWriteFile(uint32_t count, System_Kelvat::HZFILERecord* file, const void* buffer);

enum DeleteFileResult : int32_t {
    kDeleteFailed = 0,
    kDeletedFromArchive = 1,
    kDeletedFromDisk = 2,
};
// Deletes the name from the handle's archive, or the disk file the lookup finds. Handle 0 fails
// with 87, a name not found (or a marker) with 2, a delete that fails with 104.
int32_t DeleteArchiveFile(ZFileArchiveHandle handle, const char* name);

}  // namespace Quillmar::Kelvat
