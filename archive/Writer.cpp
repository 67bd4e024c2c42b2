#include "archive/Writer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "archive/ArchiveApi.h"
#include "archive/ArchiveGlobals.h"
#include "archive/ArchiveHeader.h"
#include "archive/FileWrite.h"
#include "archive/Listfile.h"
#include "archive/TableWriter.h"
#include "archive/Tables.h"
#include "archive/io/IOStack.h"
#include "base/debug/Debug.h"
#include "base/file/File.h"
#include "base/hash/Md5.h"
#include "base/util/Endian.h"

namespace Quillmar::Kelvat {
namespace {

using Quillmar::Util::LoadLittleEndian16;
using Quillmar::Util::LoadLittleEndian32;
using Quillmar::Util::LoadLittleEndian64;
using Quillmar::Util::StoreLittleEndian32;
using Quillmar::Util::StoreLittleEndian64;

namespace File = Quillmar::File;

constexpr const char* kBackupSuffix = ".writeCacheBackup";
constexpr uint32_t kBackupHeaderSize = 32;
constexpr uint64_t kNone = ~uint64_t{0};
// File offsets are signed 64-bit below the file layer.
constexpr uint64_t kMaxOffset = uint64_t{INT64_MAX};
// Bytes the backup moves per read or write.
constexpr uint32_t kCopyChunk = 1u << 20;

// The space lock as a lockable for the end owner's condition variable. Only the allocator's
// entry points take the lock, once each, so a wait leaves it entirely.
struct SpaceLockable {
    Quillmar::Lock::CriticalSection& section;
    void lock() { section.Enter(); }
    void unlock() { section.Leave(); }
};

uint16_t VersionOf(const KvtArchive& archive) {
    return LoadLittleEndian16(archive.header + 12);
}

uint32_t HeaderSizeOf(const KvtArchive& archive) {
    switch (VersionOf(archive)) {
        case 0: return kHeaderSizeV0;
        case 1: return kHeaderSizeV1;
        default: return kHeaderSizeV3;
    }
}

uint32_t PieceSizeOf(const KvtArchive& archive) {
    return VersionOf(archive) >= 3 ? LoadLittleEndian32(archive.header + 108) : 0;
}

uint64_t SpaceFor(uint64_t n, uint32_t piece) {
    return piece == 0 ? n : n + 16 * ((n + piece - 1) / piece);
}

// The data length whose run and digests take exactly space bytes, if there is one.
bool DataForSpace(uint64_t space, uint32_t piece, uint64_t* data) {
    if (piece == 0) {
        *data = space;
        return true;
    }
    const uint64_t whole = space / (uint64_t{piece} + 16);
    const uint64_t rest = space - whole * (uint64_t{piece} + 16);
    if (rest != 0 && rest <= 16) return false;
    *data = whole * piece + (rest == 0 ? 0 : rest - 16);
    return true;
}

bool Exists(const KvtBlockEntry& entry) {
    return (entry.flags & kBlockExists) != 0;
}

// May space freed at [start, start + length) be written this session? Before preparation
// everything free counts; afterwards only what lies in the backed-up tail or was already free.
bool Reusable(const KvtArchive& archive, uint64_t start, uint64_t length) {
    if (archive.tailStart == kNone || start >= archive.tailStart) return true;
    for (const auto& [from, to] : archive.reusableGaps) {
        if (start >= from && start + length <= to) return true;
    }
    return false;
}

// Rebuilds the gap map from the free entries that hold space. Under spaceLock.
void RebuildGapMap(KvtArchive& archive) {
    const uint32_t piece = PieceSizeOf(archive);
    archive.freedGaps.clear();
    for (uint32_t i = 0; i < archive.blockEntries.size(); ++i) {
        const KvtBlockEntry& entry = archive.blockEntries[i];
        if (Exists(entry) || entry.storedSize == 0) continue;
        const uint64_t space = SpaceFor(entry.storedSize, piece);
        if (Reusable(archive, entry.position, space)) archive.freedGaps.emplace(space, i);
    }
}

// Ranges the old tables occupy, which no gap may cover.
std::vector<std::pair<uint64_t, uint64_t>> TableRanges(const KvtArchive& archive) {
    const TableLayout layout = ReadTableLayout(archive);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    const auto add = [&](uint64_t at, uint64_t length) {
        if (at != 0 && length != 0) ranges.emplace_back(at, at + length);
    };
    const uint64_t hashLength = layout.blockOffset > layout.hashOffset
                                    ? layout.blockOffset - layout.hashOffset
                                    : uint64_t{layout.hashCount} * kHashEntrySize;
    add(layout.hashOffset, hashLength);
    add(layout.blockOffset, uint64_t{layout.blockCount} * kBlockEntrySize);
    add(layout.hiBlockOffset, uint64_t{layout.blockCount} * 2);
    if (layout.version >= 2) {
        add(layout.hetOffset, std::max<uint64_t>(layout.hetSize, 1));
        add(layout.betOffset, std::max<uint64_t>(layout.betSize, 1));
    }
    return ranges;
}

void BuildFreeGapsLocked(KvtArchive& archive) {
    const uint32_t piece = PieceSizeOf(archive);
    const uint64_t headerSize = HeaderSizeOf(archive);
    const uint64_t nextFree = archive.nextFreeOffset;

    // Entries and old tables in position order; on equal positions what is occupied first, so
    // that a free entry never starts a gap inside it.
    struct Item {
        uint64_t position;
        uint64_t end;
        int64_t index;  // -1 for a table
        bool occupied;
    };
    std::vector<Item> items;
    items.reserve(archive.blockEntries.size() + 5);
    for (uint32_t i = 0; i < archive.blockEntries.size(); ++i) {
        const KvtBlockEntry& entry = archive.blockEntries[i];
        items.push_back({entry.position, entry.position + SpaceFor(entry.storedSize, piece), i,
                         Exists(entry)});
    }
    for (const auto& [from, to] : TableRanges(archive)) items.push_back({from, to, -1, true});
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.position != b.position) return a.position < b.position;
        return a.occupied && !b.occupied;
    });

    const bool recording = archive.tailStart == kNone;
    if (recording) archive.reusableGaps.clear();
    uint64_t occupiedEnd = headerSize;
    for (size_t at = 0; at < items.size();) {
        if (items[at].occupied) {
            occupiedEnd = std::max(occupiedEnd, items[at].end);
            ++at;
            continue;
        }
        size_t runEnd = at;
        while (runEnd < items.size() && !items[runEnd].occupied) ++runEnd;
        const uint64_t start = std::max(items[at].position, occupiedEnd);
        uint64_t stop = runEnd < items.size() ? items[runEnd].position : nextFree;
        stop = std::min(stop, nextFree);
        uint64_t space = stop > start ? stop - start : 0;

        for (size_t i = at; i < runEnd; ++i) {
            KvtBlockEntry& entry = archive.blockEntries[static_cast<size_t>(items[i].index)];
            entry.position = std::max(stop, start);
            entry.storedSize = 0;
        }
        uint64_t data = 0;
        bool setAside = false;
        if (space != 0 && !DataForSpace(space, piece, &data)) {
            // A 16-byte run with its digest takes 32 bytes, and what remains then splits.
            if (space > 32 && DataForSpace(space - 32, piece, &data)) {
                setAside = true;
                space -= 32;
            } else {
                space = 0;
            }
        }
        if (space != 0) {
            KvtBlockEntry& head = archive.blockEntries[static_cast<size_t>(items[at].index)];
            head.position = start;
            head.storedSize = data;
            if (setAside) {
                KvtBlockEntry aside;
                aside.position = start + space;
                aside.storedSize = 16;
                archive.blockEntries.push_back(aside);
            }
            if (recording) archive.reusableGaps.emplace_back(start, stop);
        }
        at = runEnd;
    }
    RebuildGapMap(archive);
}

void ComputeNextFreeLocked(KvtArchive& archive, uint32_t headerSize) {
    if (archive.nextFreeOffset != kNone) return;
    const uint32_t piece = PieceSizeOf(archive);
    uint64_t nextFree = headerSize;
    for (const KvtBlockEntry& entry : archive.blockEntries) {
        if (!Exists(entry) || entry.position < headerSize) continue;
        nextFree = std::max(nextFree, entry.position + SpaceFor(entry.storedSize, piece));
    }
    archive.nextFreeOffset = nextFree;
    archive.reservedBytes = 0;
    BuildFreeGapsLocked(archive);
}

// Waits until no writer owns the archive's end. Another thread's writer is waited for; one
// of this thread would never finish meanwhile, and sharing the end would overlap two files.
bool WaitForFreeEnd(KvtArchive& archive, std::unique_lock<SpaceLockable>& guard,
                    const char* operation) {
    if (archive.endOwner != nullptr && archive.endOwnerThread == std::this_thread::get_id()) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                        "%s - the archive's end is held by another writer of this thread - %s",
                        operation, archive.name);
        return false;
    }
    archive.endReleased.wait(guard, [&] { return archive.endOwner == nullptr; });
    return true;
}

// Under spaceLock; the caller notifies endReleased once it has left the lock.
void ClearEndOwner(KvtArchive& archive) {
    archive.endOwner = nullptr;
    archive.endOwnerThread = std::thread::id();
}

uint64_t Floor(const KvtArchive& archive) {
    return archive.tailStart == kNone ? 0 : archive.tailStart;
}

void Fail(const char* text) {
    Quillmar::Debug::PrintToStderr(text);
}

// ---- Backup file I/O ----

std::string BackupPath(const char* archivePath) {
    return std::string(archivePath) + kBackupSuffix;
}

// Makes the backup's creation or removal durable: the directory entry is only on disk once
// its folder is synced.
bool SyncParentDirectory(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// Moves length bytes in pieces of at most kCopyChunk: move(done, count) transfers one piece
// and reports whether it went whole.
template <class Move>
bool InPieces(uint64_t length, Move move) {
    for (uint64_t done = 0; done < length;) {
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(length - done, kCopyChunk));
        if (!move(done, count)) return false;
        done += count;
    }
    return true;
}

bool WriteAllAt(File::StreamRecord* record, const uint8_t* data, uint64_t length,
                uint64_t offset) {
    return InPieces(length, [&](uint64_t done, uint32_t count) {
        int32_t moved = static_cast<int32_t>(count);
        return File::WriteAtEx(&moved, record, data + done, static_cast<int64_t>(offset + done)) &&
               moved == static_cast<int32_t>(count);
    });
}

bool ReadAllAt(File::StreamRecord* record, uint8_t* data, uint64_t length, uint64_t offset) {
    return InPieces(length, [&](uint64_t done, uint32_t count) {
        int32_t moved = static_cast<int32_t>(count);
        return File::ReadAtEx(&moved, record, data + done, static_cast<int64_t>(offset + done)) &&
               moved == static_cast<int32_t>(count);
    });
}

// Through a file of the library at offsets as its stack sees them (base-relative for the
// archive's own file).
bool RecordRead(System_Kelvat::HZFILERecord* file, uint8_t* data, uint64_t length,
                uint64_t offset) {
    return InPieces(length, [&](uint64_t done, uint32_t count) {
        uint32_t moved = count;
        return System_Kelvat::ReadAt(file, data + done, static_cast<int64_t>(offset + done),
                                     &moved) &&
               moved == count;
    });
}

bool RecordWrite(System_Kelvat::HZFILERecord* file, const uint8_t* data, uint64_t length,
                 uint64_t offset) {
    return InPieces(length, [&](uint64_t done, uint32_t count) {
        uint32_t moved = count;
        return System_Kelvat::WriteAt(file, data + done, static_cast<int64_t>(offset + done),
                                      &moved) &&
               moved == count;
    });
}

// The lowest of the special files' positions, the table offsets and the next free offset.
uint64_t TailStartOf(KvtArchive& archive) {
    uint64_t lowest = archive.nextFreeOffset;
    const uint32_t headerSize = HeaderSizeOf(archive);
    for (const char* name : kSpecialFileNames) {
        const std::optional<uint32_t> index = FindBlockIndex(archive, name);
        KvtBlockEntry entry;
        if (index && GetBlockEntry(archive, *index, &entry) && Exists(entry) &&
            entry.position >= headerSize) {
            lowest = std::min(lowest, entry.position);
        }
    }
    for (const auto& [from, to] : TableRanges(archive)) {
        (void)to;
        if (from >= headerSize) lowest = std::min(lowest, from);
    }
    return std::max<uint64_t>(lowest, headerSize);
}

// The writer's crash-test hook: with VASTMOOR_WRITER_CRASH_AT naming a point, the process is
// killed there (SIGKILL: nothing is flushed or cleaned up). Read once; a pointer test when unset.
const char* CrashPoint() {
    static const char* point = std::getenv("VASTMOOR_WRITER_CRASH_AT");
    return point;
}

void CrashHook(const char* where) {
    const char* point = CrashPoint();
    if (point != nullptr && std::strcmp(point, where) == 0) ::kill(::getpid(), SIGKILL);
}

// Puts the archive at the absolute path back from its backup, which is deleted afterwards; a
// backup failing its checks is only deleted. False, the backup kept, when it cannot be written.
bool PutBackupBack(const char* absolute);

// A backup of an archive this process is changing now is that session's, not a dead one's.
bool BackupOfALiveSession(const char* absolute) {
    ZFileArchiveHandle handles[kArchiveSlotCount];
    const int count = ListOpenArchives(handles);
    bool live = false;
    for (int i = 0; i < count && !live; ++i) {
        KvtArchive* archive = GetArchivePtr(handles[i], true);
        if (archive == nullptr) continue;
        {
            Quillmar::Lock::CriticalSectionLock guard(archive->lock);
            live = archive->backupOf == absolute;
        }
        ReleaseArchive(archive);
    }
    return live;
}

// Ends the session's hold on its backup, whose lock goes with the descriptor.
void LetGoOfBackup(KvtArchive& archive) {
    if (archive.backupHold == nullptr) return;
    File::Close(archive.backupHold);
    archive.backupHold = nullptr;
}

void DeleteBackupAfterClose(KvtArchive* archive) {
    if (archive->changesWritten && !archive->backupOf.empty()) {
        CrashHook("before-backup-delete");
        DeleteWriteCacheBackup(archive->backupOf.c_str());
        archive->backupOf.clear();
    }
    LetGoOfBackup(*archive);
}

// Writes and syncs a new backup at path of the header and of the tail from tailStart (relative
// to the base) to the end of the file, and keeps it open in *held. A failure deletes it.
bool WriteBackupFile(KvtArchive& archive, const std::string& path, uint64_t tailStart,
                     File::StreamRecord** held) {
    System_Kelvat::HZFILERecord* file = archive.archiveFile.get();
    const uint32_t headerSize = HeaderSizeOf(archive);
    const uint64_t fileSize = System_Kelvat::GetSize(file);  // base-relative too
    // What lies past the archive's end in its file is kept as well: the changes may grow into it.
    const uint64_t tailEnd = std::max(fileSize, archive.end - archive.base);
    const uint64_t tailLength = tailEnd > tailStart ? tailEnd - tailStart : 0;
    if (tailLength > 0xFFFFFFFFull) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                        "SaveWriteCacheBackup - the tail to back up exceeds 4 GiB - %s",
                        archive.name);
        return false;
    }

    // Opens restore a dead session's backup before anything else, so one found now is a live
    // session's, here or in another process: this one must not change the archive as well.
    if (File::GetType(path.c_str()) != File::kFileMissing) {
        SetArchiveError(ZFILE_ERROR_OPEN_FAILED,
                        "SaveWriteCacheBackup - another session is changing the archive - %s",
                        path.c_str());
        return false;
    }
    File::StreamRecord* backup = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenCreateNew,
                    &backup)) {
        SetArchiveError(ZFILE_ERROR_OPEN_FAILED, "SaveWriteCacheBackup - Open Failed - %s",
                        path.c_str());
        return false;
    }
    Quillmar::Hash::Md5Context md5;
    Quillmar::Hash::Md5Init(md5);
    uint8_t head[kBackupHeaderSize] = {};
    StoreLittleEndian64(head, archive.base);
    StoreLittleEndian32(head + 8, headerSize);
    StoreLittleEndian64(head + 16, archive.base + tailStart);
    StoreLittleEndian32(head + 24, static_cast<uint32_t>(tailLength));

    bool ok = true;
    std::vector<uint8_t> buffer(std::max<uint64_t>(headerSize, std::min<uint64_t>(tailLength, kCopyChunk)));
    // The header copy, then the tail, each read from the archive and written at its place.
    ok = RecordRead(file, buffer.data(), headerSize, 0) &&
         WriteAllAt(backup, buffer.data(), headerSize, kBackupHeaderSize);
    for (uint64_t done = 0; ok && done < tailLength;) {
        const uint64_t piece = std::min<uint64_t>(tailLength - done, kCopyChunk);
        ok = RecordRead(file, buffer.data(), piece, tailStart + done) &&
             WriteAllAt(backup, buffer.data(), piece, kBackupHeaderSize + headerSize + done);
        done += piece;
    }
    ok = ok && WriteAllAt(backup, head, kBackupHeaderSize, 0);
    // The digest is taken from what the file holds, so a torn write shows at restore.
    const uint64_t total = kBackupHeaderSize + uint64_t{headerSize} + tailLength;
    for (uint64_t done = 0; ok && done < total;) {
        const uint64_t piece = std::min<uint64_t>(total - done, buffer.size());
        ok = ReadAllAt(backup, buffer.data(), piece, done);
        if (ok) Quillmar::Hash::Md5Update(md5, buffer.data(), piece);
        done += piece;
    }
    uint8_t digest[16];
    Quillmar::Hash::Md5Final(md5, digest);
    ok = ok && WriteAllAt(backup, digest, sizeof digest, total) && File::Flush(backup);
    if (ok) {
        *held = backup;
        return true;
    }
    File::Close(backup);
    File::Delete(path.c_str());
    SetArchiveError(ZFILE_ERROR_READ_FAILED, "SaveWriteCacheBackup - writing failed - %s",
                    path.c_str());
    return false;
}

}  // namespace

uint64_t StoredSpace(const KvtArchive& archive, uint64_t n) {
    return SpaceFor(n, PieceSizeOf(archive));
}

// ---- Space allocator ----

void ComputeNextFree(KvtArchive& archive, uint32_t headerSize) {
    Quillmar::Lock::CriticalSectionLock guard(archive.spaceLock);
    ComputeNextFreeLocked(archive, headerSize);
}

void BuildFreeGaps(KvtArchive& archive) {
    Quillmar::Lock::CriticalSectionLock guard(archive.spaceLock);
    if (archive.nextFreeOffset == kNone) {
        ComputeNextFreeLocked(archive, HeaderSizeOf(archive));
        return;
    }
    BuildFreeGapsLocked(archive);
}

bool ReserveSpace(KvtArchive& archive, uint64_t size) {
    Quillmar::Lock::CriticalSectionLock guard(archive.spaceLock);
    const uint64_t space = StoredSpace(archive, size);
    if (archive.bet) {
        archive.reservedBytes += space;
        return true;
    }
    const uint64_t limit = VersionOf(archive) == 0 ? 0xFFFFFFFFull : 0xFFFFFFFFFFFFull;
    const uint64_t nextFree =
        archive.nextFreeOffset != kNone ? archive.nextFreeOffset : archive.end - archive.base;
    const size_t names = archive.listfile ? archive.listfile->names.size() : 0;
    // Room for the tables and names still to be written; a subtraction below zero is no room.
    const uint64_t costs[] = {58 * uint64_t{archive.blockEntries.size()}, 262 * uint64_t{names},
                              16 * uint64_t{archive.hashEntries.size()}, archive.reservedBytes,
                              nextFree, 0x10000};
    uint64_t room = limit;
    for (const uint64_t cost : costs) {
        if (cost > room) return false;
        room -= cost;
    }
    if (space > room) return false;
    archive.reservedBytes += space;
    return true;
}

uint64_t AllocateSpace(KvtArchive& archive, uint64_t size, bool useGaps, bool exact) {
    Quillmar::Lock::CriticalSection& section = archive.spaceLock;
    SpaceLockable lockable{section};
    std::unique_lock<SpaceLockable> guard(lockable);
    if (archive.nextFreeOffset == kNone) ComputeNextFreeLocked(archive, HeaderSizeOf(archive));
    const uint32_t piece = PieceSizeOf(archive);
    const uint64_t space = exact ? size : SpaceFor(size, piece);

    if (useGaps && space != 0) {
        for (auto it = archive.freedGaps.lower_bound(space); it != archive.freedGaps.end(); ++it) {
            const uint64_t gap = it->first;
            const uint32_t index = it->second;
            KvtBlockEntry& entry = archive.blockEntries[index];
            const uint64_t position = entry.position;
            if (gap == space) {
                entry.storedSize = 0;
                archive.freedGaps.erase(it);
                return position;
            }
            uint64_t rest = 0;
            if (DataForSpace(gap - space, piece, &rest)) {
                archive.freedGaps.erase(it);
                entry.position += space;
                entry.storedSize = rest;
                archive.freedGaps.emplace(gap - space, index);
                return position;
            }
        }
    }

    if (!WaitForFreeEnd(archive, guard, "AllocateSpace")) return kNone;
    const uint64_t position = archive.nextFreeOffset;
    if (space > kNone - position) return kNone;
    archive.nextFreeOffset += space;
    archive.reservedBytes -= std::min(archive.reservedBytes, space);
    return position;
}

void ReleaseSpace(KvtArchive& archive, uint64_t position, uint64_t oldSize, uint64_t newSize,
                  bool exact) {
    Quillmar::Lock::CriticalSectionLock guard(archive.spaceLock);
    const uint64_t oldSpace = exact ? oldSize : StoredSpace(archive, oldSize);
    const uint64_t newSpace = exact ? newSize : StoredSpace(archive, newSize);
    // A writer owning the end writes from the next free offset on: it must not move under it.
    if (archive.endOwner != nullptr || archive.nextFreeOffset == kNone) return;
    if (position + oldSpace != archive.nextFreeOffset) return;
    archive.nextFreeOffset = std::max(position + newSpace, Floor(archive));
}

void FinishSpace(KvtArchive& archive, uint64_t storedSize, uint64_t fileSize) {
    {
        Quillmar::Lock::CriticalSectionLock guard(archive.spaceLock);
        const uint64_t stored = StoredSpace(archive, storedSize);
        if (archive.endOwner != nullptr) {
            archive.nextFreeOffset =
                std::max(archive.nextFreeOffset, archive.endOwnerStart + stored);
        } else if (archive.nextFreeOffset != kNone) {
            archive.nextFreeOffset += stored;
        }
        archive.reservedBytes -= std::min(archive.reservedBytes, StoredSpace(archive, fileSize));
        ClearEndOwner(archive);
    }
    archive.endReleased.notify_all();
}

bool AcquireArchiveEnd(KvtArchive& archive, const void* owner, uint64_t* position) {
    SpaceLockable lockable{archive.spaceLock};
    std::unique_lock<SpaceLockable> guard(lockable);
    if (owner == nullptr || position == nullptr) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                        "AcquireArchiveEnd - ZFILE_ERROR_INVALID_PARAMETER - %s", archive.name);
        return false;
    }
    if (!WaitForFreeEnd(archive, guard, "AcquireArchiveEnd")) return false;
    if (archive.nextFreeOffset == kNone) ComputeNextFreeLocked(archive, HeaderSizeOf(archive));
    archive.endOwner = owner;
    archive.endOwnerThread = std::this_thread::get_id();
    archive.endOwnerStart = archive.nextFreeOffset;
    *position = archive.nextFreeOffset;
    return true;
}

void ReleaseArchiveEnd(KvtArchive& archive, const void* owner) {
    {
        Quillmar::Lock::CriticalSectionLock guard(archive.spaceLock);
        if (archive.endOwner != owner || owner == nullptr) return;
        ClearEndOwner(archive);
    }
    archive.endReleased.notify_all();
}

void CompactBlockTable(KvtArchive& archive) {
    Quillmar::Lock::CriticalSectionLock guard(archive.spaceLock);
    if (archive.nextFreeOffset == kNone) {
        ComputeNextFreeLocked(archive, HeaderSizeOf(archive));
    } else {
        BuildFreeGapsLocked(archive);
    }
    std::vector<uint32_t> mapping(archive.blockEntries.size(), kHashEntryDeleted);
    std::vector<KvtBlockEntry> kept;
    kept.reserve(archive.blockEntries.size());
    for (uint32_t i = 0; i < archive.blockEntries.size(); ++i) {
        const KvtBlockEntry& entry = archive.blockEntries[i];
        if (!Exists(entry) && entry.storedSize == 0) continue;
        mapping[i] = static_cast<uint32_t>(kept.size());
        kept.push_back(entry);
    }
    archive.blockEntries = std::move(kept);
    for (KvtHashEntry& hash : archive.hashEntries) {
        if (hash.blockIndex == kHashEntryFree || hash.blockIndex == kHashEntryDeleted) continue;
        hash.blockIndex =
            hash.blockIndex < mapping.size() ? mapping[hash.blockIndex] : kHashEntryDeleted;
    }
    if (archive.listfile) {
        for (KvtListfileEntry& name : archive.listfile->names) {
            if (name.blockIndex == kSpecialBlockIndex) continue;
            name.blockIndex =
                name.blockIndex < mapping.size() ? mapping[name.blockIndex] : kSpecialBlockIndex;
        }
    }
    RebuildGapMap(archive);
}

// ---- The write-cache backup ----

bool SaveWriteCacheBackup(KvtArchive& archive) {
    System_Kelvat::HZFILERecord* file = archive.archiveFile.get();
    if (file == nullptr || file->stack == nullptr || file->stack->stream == nullptr ||
        !(archive.flags & kArchiveForWriting) || archive.closeHook == &WriteArchiveChanges) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                        "SaveWriteCacheBackup - no archive file open for writing - %s",
                        archive.name);
        return false;
    }
    char absolute[kSettingsPathSize];
    if (!File::MakeAbsolutePath(file->stack->name.c_str(), absolute, sizeof absolute)) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                        "SaveWriteCacheBackup - archive path too long - %s", archive.name);
        return false;
    }
    if (archive.nextFreeOffset == kNone) ComputeNextFree(archive, HeaderSizeOf(archive));

    const uint64_t tailStart = TailStartOf(archive);  // base-relative
    const std::string path = BackupPath(absolute);
    File::StreamRecord* held = nullptr;
    if (!WriteBackupFile(archive, path, tailStart, &held)) return false;
    if (!SyncParentDirectory(path)) {
        File::Delete(path.c_str());
        File::Close(held);
        SyncParentDirectory(path);
        SetArchiveError(ZFILE_ERROR_READ_FAILED, "SaveWriteCacheBackup - writing failed - %s",
                        path.c_str());
        return false;
    }
    {
        Quillmar::Lock::CriticalSectionLock guard(archive.spaceLock);
        archive.tailStart = tailStart;
        archive.nextFreeOffset = std::max(archive.nextFreeOffset, tailStart);
        RebuildGapMap(archive);
    }
    archive.backupOf = absolute;
    archive.backupHold = held;
    archive.afterCloseHook = &DeleteBackupAfterClose;  // lets go of the backup at least
    CrashHook("after-backup");
    return true;
}

bool RestoreWriteCacheBackup(const char* archivePath) {
    if (archivePath == nullptr) return true;
    char absolute[kSettingsPathSize];
    if (!File::MakeAbsolutePath(archivePath, absolute, sizeof absolute)) return true;
    if (File::GetType(BackupPath(absolute).c_str()) == File::kFileMissing ||
        BackupOfALiveSession(absolute)) {
        return true;
    }
    return PutBackupBack(absolute);
}

namespace {

bool PutBackupBack(const char* absolute) {
    const std::string path = BackupPath(absolute);

    File::StreamRecord* backup = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead | File::kOpenExisting,
                    &backup)) {
        // Among the reasons: a session in another process holds it, and changes the archive.
        SetArchiveError(ZFILE_ERROR_OPEN_FAILED,
                        "RestoreWriteCacheBackup - the backup does not open (another session "
                        "may be changing the archive) - %s",
                        path.c_str());
        return false;
    }
    File::FileInfo info;
    uint8_t head[kBackupHeaderSize] = {};
    bool sound = File::GetInfoByStream(backup, &info) && info.size >= kBackupHeaderSize + 16 &&
                 ReadAllAt(backup, head, kBackupHeaderSize, 0);
    const uint64_t base = LoadLittleEndian64(head);
    const uint32_t headerSize = LoadLittleEndian32(head + 8);
    const uint64_t tailStart = LoadLittleEndian64(head + 16);
    const uint32_t tailLength = LoadLittleEndian32(head + 24);
    const uint64_t total = kBackupHeaderSize + uint64_t{headerSize} + tailLength;
    sound = sound && headerSize <= kHeaderCopySize && headerSize >= kHeaderSizeV0 &&
            static_cast<uint64_t>(info.size) == total + 16 && tailStart >= base &&
            tailStart - base >= headerSize && tailStart <= kMaxOffset - tailLength;
    // The tail may be up to 4 GiB: it is checked and put back a piece at a time.
    std::vector<uint8_t> buffer(kCopyChunk);
    uint8_t header[kHeaderCopySize] = {};
    if (sound) {
        Quillmar::Hash::Md5Context md5;
        Quillmar::Hash::Md5Init(md5);
        sound = InPieces(total, [&](uint64_t done, uint32_t count) {
            if (!ReadAllAt(backup, buffer.data(), count, done)) return false;
            Quillmar::Hash::Md5Update(md5, buffer.data(), count);
            return true;
        });
        uint8_t digest[16];
        uint8_t stored[16];
        Quillmar::Hash::Md5Final(md5, digest);
        sound = sound && ReadAllAt(backup, stored, sizeof stored, total) &&
                std::memcmp(digest, stored, 16) == 0 &&
                ReadAllAt(backup, header, headerSize, kBackupHeaderSize);
    }
    if (sound) {
        // A session never cuts its file below the tail's start; a start past the end would only
        // make a sparse file of any size.
        File::FileInfo archiveInfo;
        sound = File::GetInfoByPath(absolute, &archiveInfo) &&
                static_cast<uint64_t>(archiveInfo.size) >= tailStart;
    }
    if (!sound) {
        File::Close(backup);
        // Torn while it was being saved, which is before the archive was touched.
        File::Delete(path.c_str());
        SyncParentDirectory(path);
        return true;
    }

    System_Kelvat::HZFILERecord* file = nullptr;
    bool restored = System_Kelvat::OpenDiskFile(
        absolute, kOpenFileOnDiskPath | kOpenFileWrite | kOpenFileNoArchives, &file);
    const uint64_t tailAt = kBackupHeaderSize + uint64_t{headerSize};
    restored = restored && InPieces(tailLength, [&](uint64_t done, uint32_t count) {
                   return ReadAllAt(backup, buffer.data(), count, tailAt + done) &&
                          RecordWrite(file, buffer.data(), count, tailStart + done);
               });
    restored = restored && RecordWrite(file, header, headerSize, base) &&
               System_Kelvat::SetSize(file, tailStart + tailLength) && System_Kelvat::Flush(file);
    System_Kelvat::CloseFileRecord(file);
    File::Close(backup);
    if (!restored) {
        SetArchiveError(ZFILE_ERROR_OPEN_FAILED,
                        "RestoreWriteCacheBackup - the archive could not be put back; its "
                        "backup is kept - %s",
                        absolute);
        return false;
    }
    DeleteWriteCacheBackup(absolute);
    return true;
}

}  // namespace

void DeleteWriteCacheBackup(const char* archivePath) {
    if (archivePath == nullptr) return;
    const std::string path = BackupPath(archivePath);
    if (File::Delete(path.c_str())) SyncParentDirectory(path);
}

// ---- Preparing and writing the changes ----

bool PrepareArchiveForWriting(KvtArchive& archive) {
    if (!(archive.flags & kArchiveForWriting)) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                        "PrepareArchiveForWriting - archive not opened for writing - %s",
                        archive.name);
        return false;
    }
    Quillmar::Lock::CriticalSectionLock guard(archive.lock);
    if (IsDirectoryArchive(archive) || archive.closeHook == &WriteArchiveChanges) return true;
    if (!InitializeTables(archive)) return false;
    // The hash table is rebuilt from the names when the changes are written: an archive whose
    // listfile misses a file could not be written back, so it is refused before anything changes.
    if (!AcquireListfile(archive)) {
        ReleaseListfile(archive);
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                        "PrepareArchiveForWriting - the listfile does not name every file - %s",
                        archive.name);
        return false;
    }
    ComputeNextFree(archive, HeaderSizeOf(archive));
    if (!SaveWriteCacheBackup(archive)) {
        ReleaseListfile(archive);
        return false;
    }
    // Written anew with the changes; a changed archive is unsigned until it is signed again.
    for (const char* name : {kAttributesName, kSignatureName, kListfileName}) {
        DeleteFileEntry(archive, name);  // false: there was none
    }
    static const uint8_t kNoMagic[4] = {};
    if (!RecordWrite(archive.archiveFile.get(), kNoMagic, sizeof kNoMagic, 0)) {
        // The archive may be damaged already: put it back while its backup is at hand.
        LetGoOfBackup(archive);
        PutBackupBack(archive.backupOf.c_str());
        archive.backupOf.clear();
        ReleaseListfile(archive);
        SetArchiveError(ZFILE_ERROR_READ_FAILED,
                        "PrepareArchiveForWriting - clearing the magic failed - %s", archive.name);
        return false;
    }
    CrashHook("after-zero-magic");
    archive.changesWritten = 0;
    archive.closeHook = &WriteArchiveChanges;
    archive.afterCloseHook = &DeleteBackupAfterClose;
    return true;
}

bool WriteArchiveChanges(KvtArchive* archive) {
    if (archive == nullptr) return false;
    KvtArchive& a = *archive;
    Quillmar::Lock::CriticalSectionLock guard(a.lock);
    // The special files written now are neutral and carry only a CRC32.
    a.locale = 0;
    a.platform = 0;
    a.attributeMask = kAttributeCrc32;

    CompactBlockTable(a);
    bool ok = WriteListfile(a);
    ok = WriteAttributeFile(a) && ok;
    if (ok) {
        // The reader takes no more than kMaxTableEntries entries.
        const uint32_t count = std::min<uint32_t>(HashTableSizeFor(a), kMaxTableEntries);
        ok = RebuildHashTable(a, count);
        if (!ok) Fail("*** WriteArchiveChanges: rebuilding hash table failed\n");
    }
    if (ok) {
        if (VersionOf(a) >= 2 && a.listfile && !a.listfile->names.empty() &&
            BuildExtendedTablesForWrite(a)) {
            if (a.het) ok = WriteHetTable(a);
            if (ok && a.bet) ok = WriteBetTable(a);
        }
        ok = ok && WriteHashTable(a);
    }
    if (ok) CrashHook("mid-tables");
    ok = ok && WriteBlockTable(a);
    if (ok && NeedsHiBlockTable(a)) ok = WriteHiBlockTable(a);
    if (ok && !WriteArchiveHeader(a)) {
        Fail("*** WriteArchiveChanges: writing archive header failed\n");
        ok = false;
    }
    if (ok && a.setFileSizeOnClose && !System_Kelvat::SetSize(a.archiveFile.get(), a.end - a.base)) {
        Fail("*** WriteArchiveChanges: cutting archive to its size failed\n");
        ok = false;
    }
    if (ok) {
        CrashHook("before-flush");
        if (!System_Kelvat::Flush(a.archiveFile.get())) {
            Fail("*** WriteArchiveChanges: flushing archive failed\n");
            ok = false;
        }
    }
    if (ok) {
        a.changesWritten = 1;  // the backup goes once the archive file is closed
    } else if (!a.backupOf.empty()) {
        LetGoOfBackup(a);  // the restore takes the backup itself
        if (PutBackupBack(a.backupOf.c_str())) a.backupOf.clear();
    }  // else the backup stays for the next open

    ReleaseListfile(a);
    bool released = true;
    if (a.listfileAcquireCount > 0) {
        Fail("*** WriteArchiveChanges: listfile was Acquired more than Released\n");
        released = false;
    }
    if (VersionOf(a) >= 2) {
        a.hashEntries = {};
        a.blockEntries = {};
    }
    return ok && released;
}

}  // namespace Quillmar::Kelvat
