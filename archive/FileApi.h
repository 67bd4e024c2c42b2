#pragma once
#include <cstdint>

#include "archive/KvtArchive.h"
#include "archive/ZFile.h"
#include "archive/io/IOStack.h"
#include "base/file/StreamRecord.h"

// Finding files by name (in one archive, in every open archive by priority, or on disk),
// opening them as HZFILERecord handles and reading them at a current position. Names inside
// archives are compared as the tables hash them; names on disk match exactly, as the base file
// layer does.
namespace Quillmar::Kelvat {

using System_Kelvat::HZFILERecord;

enum FileLookupResult : int32_t {
    kLookupNotFound = 0,
    kLookupInArchive = 1,
    kLookupInDirectoryArchive = 2,  // on disk, below a directory-backed archive
    kLookupOnDisk = 3,
    kLookupMarker = 4,  // found, but the entry has no data
};

enum FileOpenResult : int32_t {
    kOpenFailed = 0,
    kOpenedFromArchive = 1,
    kOpenedFromDisk = 2,
};

// An expected size that any size matches.
inline constexpr int64_t kAnyFileSize = -1;

// Looks the name up. flags are ZFileOpenFlags: 0x1 and 0x2 try the disk first, 0x8 skips the
// archives, 0x10 includes archives whose handles are closed, 0x1000 goes on to the archives
// after handle by descending priority (handle 0: every open archive). expectedMd5 (null or all
// zero: any) and expectedSize (negative: any) must match the entry. Every out pointer may be
// null. Results 1, 2 and 4 give out the archive with one more reference, which the caller gives
// back with ReleaseArchive, and the handle where the name was found; 1 also the block index;
// 2 and 3 the disk path (kSettingsPathSize bytes).
int32_t GetFileBlockEntry(ZFileArchiveHandle handle, const char* name, const uint8_t* expectedMd5,
                          uint32_t flags, ZFileArchiveHandle* foundHandle,
                          KvtArchive** foundArchive, uint32_t* blockIndex, char* diskPath,
                          int64_t expectedSize);

// Opens the file the lookup finds: an archived file (refused with 1006 when stored without
// compression at a size other than its file size), or a disk file. A marker or nothing found
// fails with 2. expectedSizeHigh:Low negative means any size. On failure *out is null.
int32_t ZFileOpenFileEx(ZFileArchiveHandle handle, const char* name, const uint8_t* expectedMd5,
                        uint32_t flags, HZFILERecord** out, uint32_t* blockIndex,
                        uint32_t expectedSizeLow, uint32_t expectedSizeHigh);
int32_t ZFileOpenFile(ZFileArchiveHandle handle, const char* name, uint32_t flags,
                      HZFILERecord** out);

// Reads up to count bytes at the file's position and moves the position past them. At or past
// the end: 0 bytes, error 38, and true (false when bytesRead is null). A read cut short by the
// end sets error 38 too.
bool ZFileReadFile(HZFILERecord* file, void* buffer, uint32_t count, uint32_t* bytesRead);
// A negative position becomes 0. False without a file.
bool ZFileSetFilePosition(HZFILERecord* file, int64_t position);
// All ones without a file or when the size cannot be had.
uint64_t ZFileGetFileSize(HZFILERecord* file);
// "" without a file.
const char* ZFileGetFileName(HZFILERecord* file);
// The stream record of a disk file, or of the file a verification stack reads; else null.
Quillmar::File::StreamRecord* ZFileGetStreamRecord(HZFILERecord* file);
// Drops the handle (closing the file with its last one). True, also for null.
bool ZFileCloseFile(HZFILERecord* file);

// The whole file in a new block of size + extraZeroBytes bytes, the extra bytes zero; free it
// with ZFileFreeWholeFile. A size that cannot be allocated, or a file that does not read whole,
// fails with *buffer null and *size 0.
bool ZFileReadWholeFile(ZFileArchiveHandle handle, const char* name, void** buffer, uint64_t* size,
                        uint32_t extraZeroBytes, uint32_t flags);
bool ZFileFreeWholeFile(void* buffer);

// The lookup result, closed archives included, a marker counting as not found.
int32_t FileExistsInArchive(ZFileArchiveHandle handle, const char* name);
bool IsMarkerEntry(ZFileArchiveHandle handle, const char* name, uint32_t flags);
// The block entry of a name found in an archive (a marker included). *archive, when asked for,
// holds a reference the caller gives back.
bool GetFileEntry(ZFileArchiveHandle handle, const char* name, const uint8_t* expectedMd5,
                  uint32_t flags, ZFileArchiveHandle* foundHandle, KvtArchive** archive,
                  KvtBlockEntry* entry);

// A name that stays below the folder it is joined to: not empty, no leading separator, no ':',
// and no empty, "." or ".." part.
bool IsSafeRelativeName(const char* name);

}  // namespace Quillmar::Kelvat
