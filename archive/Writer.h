#pragma once
#include <cstdint>

#include "archive/KvtArchive.h"

// Changing an archive opened for writing: the first change prepares it (a durable write-cache
// backup of what the session may overwrite, the magic cleared, the close hook installed); new
// data is placed by the space allocator; the last release writes the changes and only then
// drops the backup. A backup found at open means a session died; it is put back first.
namespace Quillmar::Kelvat {

// The bytes a stored run of n bytes takes: n plus 16 for each MD5 piece when the archive has
// a piece size.
uint64_t StoredSpace(const KvtArchive& archive, uint64_t n);

// Takes archive.lock. True at once for a directory-backed or already prepared archive; false
// without flag 0x10, or when the listfile does not name every file (nothing touched). Else the
// backup is saved (synced with its folder), the special files are deleted, the magic is
// cleared and WriteArchiveChanges becomes the close hook.
bool PrepareArchiveForWriting(KvtArchive& archive);

// "<archive file>.writeCacheBackup": the header, and the tail from the lowest of the special
// files, the old tables and the next free offset to the end of the file. From then on the next
// free offset stays at or above the tail's start, and only gaps free before are reused below it.
bool SaveWriteCacheBackup(KvtArchive& archive);
// Run by ZFileOpenArchive before the header search, on its own read-write handle. True when
// there was no backup, when it belongs to a session of this process that is still open, when
// one failing its checks was deleted, or after a restore (the backup deleted last, after the
// flush). False, the backup kept, when a sound backup could not be put back.
bool RestoreWriteCacheBackup(const char* archivePath);
void DeleteWriteCacheBackup(const char* archivePath);

// The space allocator; each takes archive.spaceLock itself. Positions are relative to the
// archive base.
void ComputeNextFree(KvtArchive& archive, uint32_t headerSize);
void BuildFreeGaps(KvtArchive& archive);
bool ReserveSpace(KvtArchive& archive, uint64_t size);
// Unless exact, size is a data length and its digests are added. ~0 when no room.
uint64_t AllocateSpace(KvtArchive& archive, uint64_t size, bool useGaps, bool exact);
void ReleaseSpace(KvtArchive& archive, uint64_t position, uint64_t oldSize, uint64_t newSize,
                  bool exact);
// Ends an end owner's file: the next free offset grows by the stored size's space, the
// reservation shrinks by the file size's space, and the end is released.
void FinishSpace(KvtArchive& archive, uint64_t storedSize, uint64_t fileSize);

// The archive's end has one owner at a time: a sector writer from its first raw write until
// its tables are written. Another thread waits; the owning thread asking again fails (false,
// a clear error). *position is the next free offset the owner may write at. The end may be
// released from any thread. An end allocation of AllocateSpace waits for the owner in the same
// way. Never wait for the end while holding archive.lock: the owner may need it to finish.
bool AcquireArchiveEnd(KvtArchive& archive, const void* owner, uint64_t* position);
void ReleaseArchiveEnd(KvtArchive& archive, const void* owner);

void CompactBlockTable(KvtArchive& archive);

// The close hook; a failure puts the backup back at once, or keeps it for the next open. The
// backup is deleted only after every step succeeded and the archive file was flushed and
// closed.
bool WriteArchiveChanges(KvtArchive* archive);

}  // namespace Quillmar::Kelvat
