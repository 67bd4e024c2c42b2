#pragma once
#include <cstdint>

#include "archive/KvtArchive.h"
#include "archive/ZFile.h"

namespace System_Kelvat {
struct HZFILERecord;
}  // namespace System_Kelvat

// Opening and closing archives: an archive file on disk, an archive held in a file already open
// through the library, a directory on disk treated as an archive, and views onto a folder of an
// open archive. Every failure leaves the out handle 0 and sets the library's error.
namespace Quillmar::Kelvat {

// Opens the archive at path (relative paths that do not exist where they stand are looked for
// below the base directory). A directory becomes a directory-backed archive: no header, no
// tables, its files looked up on disk below it. flags are ZFileArchiveOpenFlags. Errors: 2 not
// found, 2012 the file would not open, 2201 no free handle, and those of the header search
// (108, 2100, 2200).
bool ZFileOpenArchive(ZFileArchiveHandle* out, const char* path, uint32_t priority, uint32_t flags);

// Opens the archive held in file, which stays the caller's: the archive takes a reference of its
// own to the file's stack. name names the archive in messages (at most 259 bytes).
bool ZFileOpenArchiveFromFile(System_Kelvat::HZFILERecord* file, const char* name,
                              uint32_t priority, uint32_t flags, ZFileArchiveHandle* out);

// A second handle onto the folder subPath of the archive of handle. A view of a view points at
// the archive that owns the tables, the two prefixes joined; a view of a directory-backed
// archive is the directory-backed archive of the folder. The view holds a use of its archive.
bool ZFileOpenArchiveView(ZFileArchiveHandle handle, const char* subPath, uint32_t priority,
                          ZFileArchiveHandle* out);

// Closes a handle. The archive object lives on while files, views or enumerators opened from it
// hold it; lookups through other handles no longer see it. A second close fails with 6.
bool ZFileCloseArchive(ZFileArchiveHandle handle);

// The base directory joined with path, made absolute ('/' separators), into out. False with
// ZFILE_ERROR_INVALID_PARAMETER when the result does not fit.
bool ResolveArchivePath(const char* path, char out[kSettingsPathSize]);

// Whether the archive is a directory on disk (its path the directory, no archive file).
inline bool IsDirectoryArchive(const KvtArchive& archive) {
    return archive.archiveFile == nullptr && archive.parentHandle == 0;
}

// Registers the services through which archived files reach the archive objects (the handles'
// uses, the handler classes, piece size, attribute mask, archive file, repair setting). The
// opens above and the file API do it on their first call; calling it again puts them back.
void RegisterArchiveServices();
void EnsureArchiveServices();

}  // namespace Quillmar::Kelvat
