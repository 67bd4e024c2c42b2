#pragma once
#include <cstdint>

#include "base/file/File.h"

// The POSIX file provider (FileStack_Posix in File.h, known to the rest of the system as
// FileStack_Win32): the 32 operations of the file API on the operating system's own calls.
// It keeps the error codes and message texts that callers test for, and the OS error it
// records is in the Windows numbering (platform/ErrorCodes.h).
//
// Paths take both separators; each is copied with '/' only before it reaches the OS (1024
// bytes, 1023 for Open, 512 for an enumeration pattern). A path that does not fit fails with
// error 8: nothing is ever cut into another path. Backslash is always a separator, so names
// that contain '\' cannot be reached.
//
// Windows share modes are emulated with flock: an open without share flags takes an exclusive
// lock, one with share read or share write a shared lock; a conflict fails the open (error 4,
// OS error 32). The locks are advisory: they bind every program that opens files through this
// provider (in any process) and flock(1), nothing else.
//
// Attributes: read-only is the absence of the owner's write bit and the directory bit is the
// file type. Hidden, system, archive and temporary are not stored on Linux: they read as 0 and
// setting them does nothing.
namespace Quillmar::File {

// Set in a record's open flags by SetSparse: ZeroRange works only on a marked record. Reopen
// keeps it; it is not stored on disk.
inline constexpr uint32_t kOpenMarkedSparse = 0x80000000u;

// With kOpenWriteThrough, asks for the page cache to be bypassed as well (O_DIRECT): every
// transfer must then be aligned as GetDirectIoAlignment says. Where the file system refuses
// direct I/O the file is opened without it and the record's open flags lose this bit; writes
// stay data-synchronous.
inline constexpr uint32_t kOpenDirectIo = 0x40000000u;

// The alignment, in bytes, that direct I/O on the path's file needs for offsets, counts and
// buffer addresses: the file system's own answer when it gives one, else the preferred block
// size; 0 when the path cannot be asked. The value need not be a power of two.
uint32_t GetDirectIoAlignment(const char* path);

// For tests only: GetDirectIoAlignment answers bytes for every path (0 restores the real
// query), and opens that ask for direct I/O are refused as a file system without it would.
void SetDirectIoAlignmentForTesting(uint32_t bytes);
void RefuseDirectIoForTesting(bool refuse);

// Growing a file before it is written. Filled by the caller (the storage layer).
struct PreallocateRequest {
    enum State : int32_t {
        kPending = 1,
        kFastFailed = 2,
        kDoneByZeros = 3,
        kDoneFast = 4,
        kCanceled = 5,
    };
    // Called after each block with the new size; false cancels.
    using Progress = bool (*)(int64_t newSize, void* userData);

    int64_t size = 0;  // target
    int32_t state = kPending;
    Progress progress = nullptr;
    void* userData = nullptr;
    int32_t blockSize = 1000000;  // slow method only; clamped to kMin..kMaxSlowBlock
};
inline constexpr int32_t kMinSlowBlock = 1000000;
inline constexpr int32_t kMaxSlowBlock = 100000000;

// Grows (or cuts) the file to request->size: the fast method when the record was opened with
// kOpenFastPreallocate and it succeeds, else the slow one when it was opened with
// kOpenSlowPreallocate, else false. Null arguments: error 8, false.
bool Preallocate(PreallocateRequest* request, StreamRecord* record);

// Allocates the blocks without writing them (fallocate; they read as zeros) and sets the size
// to the target. State 4 on success; on failure state 2, error 7 and a
// "PreallocateFast/Win - <step> - err %d - %s" message naming the failing call.
bool PreallocateFast(PreallocateRequest* request, StreamRecord* record);

// Writes zeros from the current size up to the target in blocks (the request's block size
// clamped to 1e6..1e8; 1e6 without a request), calling the progress callback after each;
// cuts a larger file to the target first. State 3 on success, 5 when the callback cancels.
// Failures give error 9 and a "PreallocateSlow - memory/filewrite/canceled - %s" message.
// Without a request there is no target: nothing is written and the result is true.
bool PreallocateSlow(PreallocateRequest* request, StreamRecord* record);

// RemoveTree and RemoveTreeContents (File.h) never follow a symbolic link: RemoveTree of a
// link deletes the link alone, RemoveTreeContents of one is false. Folders whose paths outgrow
// the enumeration pattern stay, and the removal reports false.
//
// What RemoveTreeEntry keeps across a walk.
struct RemoveTreeContext {
    bool allRemoved = true;
    bool resetAttributes = false;  // clear read-only before deleting
};

// The enumeration callback of RemoveTreeContents (entry.context is a RemoveTreeContext):
// empties and removes a folder, deletes anything else (a symbolic link is deleted, never
// entered). Any failure, and a path that does not fit 1024 bytes, clears allRemoved. Always
// true, so that the walk goes on.
bool RemoveTreeEntry(const EnumerateEntry& entry);

// Attribute translation with the mode bits; see the namespace comment for what is not kept.
uint32_t AttributesFromMode(uint32_t mode);
// The mode after applying attributes: read-only clears every write bit, its absence gives
// the owner write back. The file type bits are left as they are.
uint32_t ModeWithAttributes(uint32_t mode, uint32_t attributes);

// The provider's path rules: a path is absolute when it starts with a separator, and its
// root is that one separator. Null gives false and 0.
bool IsAbsolutePathPosix(const char* path);
uint32_t GetRootLengthPosix(const char* path);

// The Windows provider's rules, kept for the system's Windows form of paths. Absolute: two
// separators and at least one more character, or a letter, ':' and a separator and at least
// one more character. Root length, '\' counting as '/': fewer than 2 characters 0; a letter
// and ':' 2, or 3 with a separator after it; "//server/share/" up to and including the
// separator after the share name, or the whole length plus one when none follows it; else 0.
bool IsAbsolutePathWindows(const char* path);
uint32_t GetRootLengthWindows(const char* path);

// Lexical absolute form: the working directory joined with a relative path, "." and ".."
// collapsed ("/.." stays "/"), repeated separators merged, '/' throughout, one trailing '/'
// when the input ends in a separator. Does not look at the file system and does not resolve
// links. False, with out empty, for a null or empty path, a missing working directory, or a
// result that does not fit outSize bytes.
bool MakeAbsolutePathLexical(const char* path, char* out, int32_t outSize);

// For tests only: makes positioned reads and writes move the position and then read or write
// under one lock (the path kept for systems without positioned I/O) instead of pread/pwrite.
// No positioned I/O may run on another thread while it is switched.
void UseEmulatedPositionedIoForTesting(bool emulate);

}  // namespace Quillmar::File
