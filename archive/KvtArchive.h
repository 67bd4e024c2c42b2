#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/FormatConstants.h"
#include "archive/ZFile.h"
#include "base/lock/CriticalSection.h"

namespace System_Kelvat {
struct HZFILERecord;
}  // namespace System_Kelvat

namespace Quillmar::File {
struct StreamRecord;
}  // namespace Quillmar::File

namespace Quillmar::Kelvat {

// The 16-byte hash-table entry, as stored once deciphered.
struct KvtHashEntry {
    uint32_t nameHashA;
    uint32_t nameHashB;
    uint16_t locale;
    uint8_t platform;
    uint8_t reserved;
    uint32_t blockIndex;  // kHashEntryFree, kHashEntryDeleted or an index into the block table
};
static_assert(sizeof(KvtHashEntry) == kHashEntrySize);

// The 16-byte block-table entry as stored.
struct KvtBlockEntryDisk {
    uint32_t positionLow;
    uint32_t storedSizeLow;
    uint32_t fileSizeLow;
    uint32_t flags;  // KvtBlockFlags
};
static_assert(sizeof(KvtBlockEntryDisk) == kBlockEntrySize);

// A block entry in memory: widened positions and sizes, and what "(attributes)" adds.
struct KvtBlockEntry {
    uint64_t position = 0;  // relative to the archive base
    uint64_t storedSize = 0;
    uint64_t fileSize = 0;
    uint32_t flags = 0;  // KvtBlockFlags
    uint64_t fileTime = 0;
    uint32_t crc32 = 0;
    uint8_t md5[16] = {};  // all zero when unknown
    uint8_t patchBit = 0;
};

// Parts whose types come with the table, listfile and file code; the archive owns them through
// OpaqueOwner, whose maker sets pointer and deleter together (archive.het = {table, &FreeHet}).
struct HetTable;
struct BetTable;
struct KvtListfile;
template <class T>
using OpaqueOwner = std::unique_ptr<T, void (*)(T*)>;

struct KvtArchive;
// Runs once at the archive's last release, before anything is torn down (the writer installs
// one that writes the changes). False makes that release report failure.
using KvtCloseHook = bool (*)(KvtArchive* archive);
// Runs after the archive file was closed, when the writer installed one.
using KvtAfterCloseHook = void (*)(KvtArchive* archive);

// One open archive object: an archive file, a directory-backed archive or a view. Made by
// NewKvtArchive, reached through its handle (ArchiveGlobals.h) and torn down by the release of
// its last reference.
struct KvtArchive {
    // Serialises table loading, writing, and lookups in an archive open for writing.
    Quillmar::Lock::CriticalSection lock;

    uint32_t handleLow = 0;
    uint32_t handleHigh = 0;
    uint32_t priority = 0;
    uint64_t openSerial = 0;

    // None for a directory-backed archive.
    OpaqueOwner<System_Kelvat::HZFILERecord> archiveFile{nullptr, nullptr};
    ZFileArchiveHandle parentHandle = 0;  // a view's archive
    char name[kSettingsPathSize] = {};    // at most 259 characters
    // A view's prefix inside its parent, or a directory-backed archive's directory with its
    // trailing backslash.
    std::string path;

    uint8_t header[kHeaderCopySize] = {};
    uint64_t base = 0;
    uint64_t end = 0;
    uint64_t userDataPosition = 0;
    uint32_t userDataSize = 0;
    uint32_t sectorSize = kDefaultSectorSize;

    uint32_t flags = 0;  // ZFileArchiveOpenFlags

    uint8_t compressedTables = 0;
    uint8_t setFileSizeOnClose = 1;

    std::vector<KvtBlockEntry> blockEntries;
    std::vector<KvtHashEntry> hashEntries;
    OpaqueOwner<HetTable> het{nullptr, nullptr};
    OpaqueOwner<BetTable> bet{nullptr, nullptr};
    uint8_t tablesLoaded = 0;
    uint16_t locale = 0;
    uint8_t platform = 0;

    uint32_t attributeKinds = 0;  // KvtAttributeKinds found in "(attributes)"
    uint32_t attributeMask = 0;   // the kinds kept up to date on writes

    std::vector<uint16_t> compressionList;  // low byte a codec type, high byte its level

    OpaqueOwner<KvtListfile> listfile{nullptr, nullptr};
    uint8_t listfileComplete = 0;
    int32_t listfileAcquireCount = 0;

    KvtCloseHook closeHook = nullptr;
    KvtAfterCloseHook afterCloseHook = nullptr;  // deletes the write-cache backup

    // The writer's space state, with its own lock so that file writers can reserve space while
    // another thread reads.
    Quillmar::Lock::CriticalSection spaceLock;
    uint64_t nextFreeOffset = ~uint64_t{0};  // unknown
    uint64_t reservedBytes = 0;
    // Free block entries by their space (stored run and digests): space -> block index.
    std::multimap<uint64_t, uint32_t> freedGaps;
    // From preparation on: where the write-cache backup's tail starts. The next free offset
    // stays at or above it, and only gaps that were free at preparation (reusableGaps,
    // [start, end)) are reused below it: the backed-up tables still name everything else.
    uint64_t tailStart = ~uint64_t{0};
    std::vector<std::pair<uint64_t, uint64_t>> reusableGaps;
    // The archive end's owner (a writer placing a file at the next free offset), under
    // spaceLock; endReleased wakes the writers waiting for it.
    const void* endOwner = nullptr;
    std::thread::id endOwnerThread;
    uint64_t endOwnerStart = 0;
    std::condition_variable_any endReleased;
    std::string backupOf;        // the archive file's path while a backup is pending
    // The backup, held open with an exclusive lock while its session runs, so that an open in
    // another process cannot take it for a dead session's.
    Quillmar::File::StreamRecord* backupHold = nullptr;
    uint8_t changesWritten = 0;  // every step of writing the changes succeeded

    std::atomic<int32_t> openCount{0};  // handles open on this object

    ZFileArchiveHandle Handle() const { return HandleFromWords(handleLow, handleHigh); }
};

// A new archive object with the priority and the next open serial; null when memory cannot be
// had. Until it has claimed a slot it is freed with DeleteUnclaimedArchive, afterwards only by
// the release of its last reference.
KvtArchive* NewKvtArchive(uint32_t priority);
void DeleteUnclaimedArchive(KvtArchive* archive);

// Frees what the archive holds, in order: the extended tables, the archive file, then (when a
// close hook was installed) the after-close hook, then the rest. The object itself stays.
void DestroyArchiveContents(KvtArchive& archive);

}  // namespace Quillmar::Kelvat
