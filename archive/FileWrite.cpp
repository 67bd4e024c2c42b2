/*
 * This code creates, writes, replaces and deletes files inside an archive or on disk, and writes
 * the archive's own name list and attribute table. A create resolves the handle to the archive
 * that owns the data, reserves room, adds a hash entry and a block entry and opens a stack for
 * writing; writes then move through that stack until it is closed. Tables are changed under the
 * archive's lock, while the free-space counters and the growth of the block table also need the
 * space lock. Deletion keeps block entries in place, since hash entries refer to them by index.
 * WriteAttributeFile takes its values from the block table as it stands, so files added later are
 * not covered.
 */
#include "archive/FileWrite.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/ArchiveApi.h"
#include "archive/ArchiveGlobals.h"
#include "archive/FileApi.h"
#include "archive/Listfile.h"
#include "archive/TableWriter.h"
#include "archive/Tables.h"
#include "archive/Writer.h"
#include "archive/io/ArchivedFile.h"
#include "base/debug/Debug.h"
#include "base/file/File.h"
#include "base/lock/CriticalSection.h"
#include "base/string/Path.h"

namespace Quillmar::Kelvat {
namespace {

namespace File = Quillmar::File;
namespace String = Quillmar::String;
using System_Kelvat::HZFILERecord;

// The create flags that never become block flags: the open bits, and replace and on-disk,
// which only steer the call.
constexpr uint32_t kCreateCallBits = kCreateOpenFlagBits | kCreateReplace | kCreateOnDisk;
// A full hash table grows to this, or doubles once it is larger.
constexpr uint32_t kFirstGrownHashCount = 0x10000;
// Growth past this count just prints a warning. The limit that stops it is kMaxTableEntries.
constexpr uint32_t kGrowthWarningCount = 0xFFFFF;

// The archive holding a handle's data, referenced, and the prefix its names take there.
struct Target {
    KvtArchive* given = nullptr;  // referenced
    KvtArchive* owner = nullptr;  // the given one, or a view's parent (referenced)
    std::string prefix;

    // An ordinary archive is both given and owner and holds one reference, so it is released once;
    // a view holds two different ones. This also covers a resolve that stopped halfway, with owner
    // still null.
    ~Target() {
        if (owner != nullptr && owner != given) ReleaseArchive(owner);
        if (given != nullptr) ReleaseArchive(given);
    }
};

// On false the target may already hold a reference to the given archive, which its destructor
// gives back, so callers can simply return.
bool ResolveTarget(ZFileArchiveHandle handle, Target& target) {
    target.given = GetArchivePtr(handle, true);
    if (target.given == nullptr) return false;
    target.owner = target.given;
    if (target.given->parentHandle != 0) {
        // A view has no tables of its own here: its path becomes the prefix of names in the
        // parent, and the parent is the one that is locked and changed.
        target.prefix = target.given->path;
        target.owner = GetArchivePtr(target.given->parentHandle, true);
        if (target.owner == nullptr) return false;
    }
    return true;
}

// The name as the tables hash it: backslashes, at most 259 characters.
bool ArchiveName(const std::string& prefix, const char* name, std::string& out) {
    char joined[kSettingsPathSize];
    // The terminator needs a place too: a prefix of 10 characters leaves room for a name of 249,
    // not 250. The two are joined without a separator, so the prefix has to bring its own.
    if (prefix.size() + std::strlen(name) >= kSettingsPathSize) return false;
    std::string full = prefix + name;
    if (!String::CopyToBackslashes(joined, full.c_str(), sizeof(joined))) return false;
    out = joined;
    return true;
}

// A name that may be made a disk file: a safe relative name, or an absolute path whose parts
// are all safe.
bool IsSafeDiskName(const char* name) {
    if (!File::IsAbsolutePath(name)) return IsSafeRelativeName(name);
    // IsSafeRelativeName refuses a leading separator, so an absolute path is checked without it:
    // "/tmp/a" is judged as "tmp/a" and passes, "/tmp/../a" fails, and "/" alone leaves an empty
    // name and fails.
    const char* rest = name;
    while (String::IsSeparator(*rest)) ++rest;
    return IsSafeRelativeName(rest);
}

// The name is judged before a path is built or a folder made. An absolute name is used as it is
// and directory is then ignored, so a caller that must stay below its directory has to refuse
// absolute names first.
bool CreateOnDisk(const char* name, const char* directory, uint32_t flags, HZFILERecord** out) {
    if (!IsSafeDiskName(name)) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "ZFileCreateFile - %s - unsafe name", name);
        return false;
    }
    char path[kSettingsPathSize];
    const bool fits = File::IsAbsolutePath(name)
                          ? std::strlen(name) < sizeof(path) &&
                                String::CopyPathNormalized(path, name, sizeof(path))
                          : String::PathJoin(path, sizeof(path), directory, name) != nullptr;
    if (!fits) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "ZFileCreateFile - %s - path too long",
                        name);
        return false;
    }
    // Parent folders come first, since the file cannot be created without them. Of the flags just
    // replace and the lock layer are passed on; the others concern archives or this call.
    if (!File::CreateParentDirectory(path) ||
        !System_Kelvat::CreateDiskFile(out, path, flags & (kCreateReplace | kCreateLockLayer))) {
        *out = nullptr;
        SetArchiveError(ZFILE_ERROR_FILE_INVALID, "ZFileCreateFile - %s", path);
        return false;
    }
    return true;
}

// The mask stands for a remainder and needs a count that is a power of two: with 64 slots, a hash
// of 0x1234 starts at 0x34, slot 52.
uint32_t FirstSlot(std::string_view name, size_t count) {
    return KvtHashName(name, kHashTypeTableIndex) & static_cast<uint32_t>(count - 1);
}

// The first deleted or free slot from the name's start, or -1 when the table is full.
int64_t FreeSlotFor(const KvtArchive& archive, std::string_view name) {
    const size_t count = archive.hashEntries.size();
    // An empty table would make the mask count - 1 wrap to all ones, so it counts as full and the
    // caller grows it.
    if (count == 0) return -1;
    const uint32_t start = FirstSlot(name, count);
    for (size_t i = 0; i < count; ++i) {
        // The probe wraps at the end: in a table of 8 starting at 6 it visits 6, 7, 0, 1 and so
        // on, each slot once.
        const size_t slot = (start + i) & (count - 1);
        // Deleted and free are the top two index values, so one comparison takes in both. Reusing
        // a deleted slot is fine, because probes for other names pass over it either way.
        if (archive.hashEntries[slot].blockIndex >= kHashEntryDeleted) {
            return static_cast<int64_t>(slot);
        }
    }
    return -1;
}

bool InsertHashEntry(KvtArchive& archive, std::string_view name, uint32_t blockIndex) {
    int64_t slot = FreeSlotFor(archive, name);
    if (slot < 0) {
        const uint64_t old = archive.hashEntries.size();
        // A full table of 64 or of 0x8000 slots grows to 0x10000, and one of 0x10000 to 0x20000.
        // The result stays a power of two, which the slot mask depends on.
        const uint64_t grown = old > 0x8000 ? old * 2 : kFirstGrownHashCount;
        if (grown > kGrowthWarningCount) {
            Quillmar::Debug::PrintToStderr(
                "ZFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
        }
        // The reader refuses larger tables.
        if (grown <= kMaxTableEntries &&
            RebuildHashTable(archive, static_cast<uint32_t>(grown))) {
            // The rebuild places the entries anew for the larger mask, so the search has to start
            // over.
            slot = FreeSlotFor(archive, name);
        }
    }
    if (slot < 0) {
        Quillmar::Debug::PrintToStderr(
            "ZFileCreateFile: unable to insert an entry into the hash table!\n");
        return false;
    }
    // The reference is taken after a possible rebuild, which may move the entries in memory.
    KvtHashEntry& entry = archive.hashEntries[static_cast<size_t>(slot)];
    entry.nameHashA = KvtHashName(name, kHashTypeNameA);
    entry.nameHashB = KvtHashName(name, kHashTypeNameB);
    // The new entry gets the archive's current locale and platform, so the same name can have
    // several entries that differ in these.
    entry.locale = archive.locale;
    entry.platform = archive.platform;
    entry.reserved = 0;
    entry.blockIndex = blockIndex;
    return true;
}

// A name is dropped when it belongs to the deleted block or is marked special. Matching the name
// alone would also drop the line of an entry with the same name but another block, such as one for
// another locale.
void RemoveListfileName(KvtArchive& archive, std::string_view name, uint32_t blockIndex) {
    if (archive.listfile == nullptr) return;
    std::vector<KvtListfileEntry>& names = archive.listfile->names;
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const KvtListfileEntry& entry) {
                                   return (entry.blockIndex == blockIndex ||
                                           entry.blockIndex == kSpecialBlockIndex) &&
                                          ListfileNamesEqual(entry.name, name);
                               }),
                names.end());
}

// A file that was never opened gives back the room reserved for it.
void GiveBackReservation(KvtArchive& archive, uint64_t size) {
    Quillmar::Lock::CriticalSectionLock space(archive.spaceLock);
    // The counter is unsigned, so no more is taken than it holds: with 300 reserved and 512 to
    // give back it ends at 0 and does not wrap.
    archive.reservedBytes -= std::min(archive.reservedBytes, StoredSpace(archive, size));
}

// Creates the entry and opens it for writing. openExtra: open bits of the library's own that
// the caller's flags cannot carry. Under archive.lock.
bool CreateInArchive(KvtArchive& archive, const std::string& name, uint64_t size, uint32_t flags,
                     uint32_t openExtra, HZFILERecord** out) {
    const char* who = "ZFileCreateFile";
    if (!PrepareArchiveForWriting(archive)) {
        SetArchiveError(0, "%s - %s - archive not writable", who, name.c_str());
        return false;
    }
    if (FindHashEntry(archive, name, true) >= 0) {
        if (!(flags & kCreateReplace)) {
            SetArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - %s - exists", who, name.c_str());
            return false;
        }
        // Deleting first also frees a slot on this name's own probe path, so the insert below
        // finds room even if the table was full.
        if (!DeleteFileEntry(archive, name.c_str())) {
            SetArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - %s - not replaced", who,
                            name.c_str());
            return false;
        }
    }
    // New entries are appended, so the current count is the next index and has to stay below the
    // limit for tables.
    if (archive.blockEntries.size() >= kMaxTableEntries) {
        SetArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - %s - block table full", who, name.c_str());
        return false;
    }
    // From here on the room is reserved, so each later failure has to give it back or the archive
    // would go on counting it as used.
    if (!ReserveSpace(archive, size)) {
        SetArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - %s - no room for %llu bytes", who,
                        name.c_str(), static_cast<unsigned long long>(size));
        return false;
    }

    KvtBlockEntry entry;
    // All ones means that no place has been given yet. DeleteFileEntry relies on it and releases
    // no space for such an entry.
    entry.position = ~uint64_t{0};
    entry.storedSize = 0;
    entry.fileSize = size;
    entry.flags = flags & ~kCreateCallBits;
    // This test comes before the single-unit flag may be dropped, and the order shows in the
    // result: an empty file asked for as single-unit ZComp loses that flag below and gets no
    // sector checksums either.
    if ((entry.flags & kBlockZComp) && !(entry.flags & kBlockSingleUnit)) {
        entry.flags |= kBlockSectorChecksums;
    }
    // A file without data or without compression has nothing to pack as one unit, so the flag is
    // cleared and the entry is treated like other files of its kind.
    if (size == 0 || !(entry.flags & kBlockCompressionMask)) entry.flags &= ~kBlockSingleUnit;

    const uint32_t index = static_cast<uint32_t>(archive.blockEntries.size());
    // The hash entry goes in before the block entry it points to. If the insert fails, the block
    // table is untouched and just the reservation has to be undone; the archive lock keeps others
    // from following the index in between.
    if (!InsertHashEntry(archive, name, index)) {
        GiveBackReservation(archive, size);
        return false;
    }
    {
        // The allocator changes entries of its gaps under the space lock alone.
        Quillmar::Lock::CriticalSectionLock space(archive.spaceLock);
        archive.blockEntries.push_back(entry);
    }

    if (!System_Kelvat::CreateArchivedFile(name.c_str(), &archive,
                                           (flags & kCreateOpenFlagBits) | openExtra, entry,
                                           index, out)) {
        *out = nullptr;
        // The entry stays behind without its exists flag; its hash entry goes.
        const int32_t slot = FindHashEntry(archive, name, false);
        // The slot is marked deleted, not free: a free slot would end the probes of names stored
        // behind it, and those would no longer be found.
        if (slot >= 0) archive.hashEntries[static_cast<size_t>(slot)].blockIndex = kHashEntryDeleted;
        GiveBackReservation(archive, size);
        SetArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - ZFILE_ERROR_FILE_INVALID", who);
        return false;
    }
    // Special names are the archive's own: neither listed nor written to the listfile.
    AddListfileName(ListfileOf(archive), name,
                    CheckedSpecialName(name) != nullptr ? kSpecialBlockIndex : index);
    return true;
}

// One of the special files, made during the close of an archive: no use of its handle is taken,
// since the last one is being given back.
bool CreateSpecialFile(KvtArchive& archive, const char* name, uint64_t size, HZFILERecord** out) {
    // Replace is not among the flags, so the call fails while a file of this name still exists;
    // the old one has to be deleted beforehand. The caller holds the archive's lock.
    return CreateInArchive(archive, name, size, kBlockZComp, kOpenFileNoArchiveUse, out);
}

bool WriteAll(HZFILERecord* file, const void* data, size_t size) {
    // Writing nothing counts as success, so an empty list does not depend on how the layers treat
    // a write of 0 bytes. The size has to fit in 32 bits.
    return size == 0 || ZFileWriteFile(static_cast<uint32_t>(size), file, data);
}

}  // namespace

// Closes the file and tells whether its stack closed well, which callers must check before they
// count the file as written. The record is gone afterwards, also when the result is false.
bool CloseWrittenFile(HZFILERecord* file) {
    if (file == nullptr) return false;
    System_Kelvat::IOStack* stack = file->stack;
    // The stack is detached first, so closing the record leaves it alone and the release below can
    // hand its result to the caller.
    file->stack = nullptr;
    System_Kelvat::CloseFileRecord(file);
    return stack != nullptr && System_Kelvat::ReleaseStack(stack);
}

// Removes the name and frees its room, but keeps the block entry so that the indexes of other
// files stay valid. The lock is taken here although callers may hold it already, so it has to
// allow the same thread in twice.
bool DeleteFileEntry(KvtArchive& archive, const char* name) {
    if (name == nullptr) return false;
    Quillmar::Lock::CriticalSectionLock guard(archive.lock);
    if (!InitializeTables(archive)) return false;
    const int32_t slot = FindHashEntry(archive, name, true);
    if (slot < 0) return false;
    std::vector<KvtHashEntry>& hashes = archive.hashEntries;
    const uint32_t blockIndex = hashes[static_cast<size_t>(slot)].blockIndex;
    RemoveListfileName(archive, name, blockIndex);

    // A free slot after it ends every probe there anyway, so this one may end them too.
    const size_t next = (static_cast<size_t>(slot) + 1) & (hashes.size() - 1);
    hashes[static_cast<size_t>(slot)].blockIndex =
        hashes[next].blockIndex == kHashEntryFree ? kHashEntryFree : kHashEntryDeleted;

    // The slot named no block, so there is no room to release. The name itself is gone, which
    // counts as success.
    if (blockIndex >= archive.blockEntries.size()) return true;
    KvtBlockEntry& entry = archive.blockEntries[blockIndex];
    entry.flags &= ~kBlockExists;
    entry.crc32 = 0;
    entry.fileTime = 0;
    std::memset(entry.md5, 0, sizeof(entry.md5));
    entry.patchBit = 0;
    if (entry.position == ~uint64_t{0} || entry.storedSize == 0) return true;
    ReleaseSpace(archive, entry.position, entry.storedSize, 0, false);
    uint64_t nextFree = 0;
    {
        // Read after the release, which may have moved the free end back, and under the space
        // lock, because the allocator changes it under that lock.
        Quillmar::Lock::CriticalSectionLock space(archive.spaceLock);
        nextFree = archive.nextFreeOffset;
    }
    // Its bytes were the last in the archive and are now the free end.
    if (nextFree <= entry.position) {
        // An entry at 4096 that was last in the archive leaves the free end at 4096 or below, so
        // its sizes are cleared. An entry with data behind it keeps its position and stored size
        // and goes on describing the gap.
        entry.storedSize = 0;
        entry.fileSize = 0;
    }
    return true;
}

bool ZFileCreateFile(const char* name, ZFileArchiveHandle handle, uint64_t finalSize,
                     uint32_t flags, HZFILERecord** out) {
    if (out == nullptr || name == nullptr) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "ZFileCreateFile - no name or no out");
        return false;
    }
    *out = nullptr;
    // A name that would break its listfile line.
    if (std::strpbrk(name, "\r\n") != nullptr) return false;
    EnsureArchiveServices();

    // Without an archive the file can go just to the base directory, and the caller has to ask for
    // that with the on-disk flag.
    if (handle == 0) {
        if (!(flags & kCreateOnDisk)) {
            SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "ZFileCreateFile - %s - no archive",
                            name);
            return false;
        }
        return CreateOnDisk(name, ZFileSettingsPaths().baseDirectory, flags, out);
    }
    Target target;
    if (!ResolveTarget(handle, target)) {
        SetArchiveError(ZFILE_ERROR_INVALID_HANDLE, "ZFileCreateFile - Null archive handle");
        return false;
    }
    // With the on-disk flag the file goes to the base directory even if a handle is given, yet
    // that handle still has to resolve.
    if (flags & kCreateOnDisk) {
        return CreateOnDisk(name, ZFileSettingsPaths().baseDirectory, flags, out);
    }
    if (IsDirectoryArchive(*target.given)) {
        // CreateOnDisk would take an absolute name as it is and ignore the archive's folder, so
        // such names are stopped here.
        if (File::IsAbsolutePath(name)) {
            SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "ZFileCreateFile - %s - unsafe name",
                            name);
            return false;
        }
        return CreateOnDisk(name, target.given->path.c_str(), flags, out);
    }
    std::string fullName;
    if (!ArchiveName(target.prefix, name, fullName)) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "ZFileCreateFile - %s - name too long",
                        name);
        return false;
    }
    KvtArchive& archive = *target.owner;
    // Declared after target, so the lock is given up before the references are. The other way
    // round, the archive could be torn down while its lock is still held.
    Quillmar::Lock::CriticalSectionLock guard(archive.lock);
    return CreateInArchive(archive, fullName, finalSize, flags, 0, out);
}

bool ZFileWriteFile(uint32_t count, HZFILERecord* file, const void* buffer) {
    if (file == nullptr || file->stack == nullptr || (buffer == nullptr && count > 0)) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "ZFileWriteFile - no file");
        return false;
    }
    System_Kelvat::IOStack* stack = file->stack;
    const uint64_t position = stack->position;
    // Goes in as the count wanted and comes back as the count written.
    uint32_t done = count;
    const bool ok = System_Kelvat::WriteAt(file, buffer, static_cast<int64_t>(position), &done);
    // Layers may move the position themselves; it ends past what was written either way.
    if (ok) stack->position = position + done;
    // A short write is a failure, although the position has moved past what was written: 60 of 100
    // bytes at position 200 leave it at 260 and return false.
    if (ok && done == count) return true;
    SetArchiveError(0, "ZFileWriteFile - %s", stack->name.c_str());
    return false;
}

int32_t DeleteArchiveFile(ZFileArchiveHandle handle, const char* name) {
    if (handle == 0 || name == nullptr) {
        ZFileLastError.store(ZFILE_ERROR_INVALID_PARAMETER, std::memory_order_relaxed);
        return kDeleteFailed;
    }
    EnsureArchiveServices();
    Target target;
    if (!ResolveTarget(handle, target)) {
        ZFileLastError.store(ZFILE_ERROR_INVALID_PARAMETER, std::memory_order_relaxed);
        return kDeleteFailed;
    }
    if (IsDirectoryArchive(*target.given)) {
        char path[kSettingsPathSize];
        // Absolute names fail this test as well, so deletion stays below the archive's folder. A
        // folder or a missing file is reported as not found.
        if (!IsSafeRelativeName(name) ||
            String::PathJoin(path, sizeof(path), target.given->path.c_str(), name) == nullptr ||
            !File::IsRegularFile(path)) {
            ZFileLastError.store(ZFILE_ERROR_FILE_NOT_FOUND, std::memory_order_relaxed);
            return kDeleteFailed;
        }
        if (!File::Delete(path)) {
            ZFileLastError.store(ZFILE_ERROR_READ_FAILED, std::memory_order_relaxed);
            return kDeleteFailed;
        }
        return kDeletedFromDisk;
    }
    std::string fullName;
    if (!ArchiveName(target.prefix, name, fullName)) {
        ZFileLastError.store(ZFILE_ERROR_FILE_NOT_FOUND, std::memory_order_relaxed);
        return kDeleteFailed;
    }
    KvtArchive& archive = *target.owner;
    Quillmar::Lock::CriticalSectionLock guard(archive.lock);
    KvtBlockEntry entry;
    // The name is looked up before the archive is prepared for writing, so asking for a missing
    // file does not change the archive.
    const std::optional<uint32_t> index =
        InitializeTables(archive) ? FindBlockIndex(archive, fullName) : std::nullopt;
    // A marker has an entry but no file, so it is reported as not found and left in place.
    if (!index || !GetBlockEntry(archive, *index, &entry) || !(entry.flags & kBlockExists) ||
        (entry.flags & kBlockMarker)) {
        ZFileLastError.store(ZFILE_ERROR_FILE_NOT_FOUND, std::memory_order_relaxed);
        return kDeleteFailed;
    }
    // With kArchiveDeleteUnprepared set, the preparation is skipped and the deletion changes the
    // tables in memory as they are.
    const bool ready =
        (archive.flags & kArchiveDeleteUnprepared) || PrepareArchiveForWriting(archive);
    if (!ready || !DeleteFileEntry(archive, fullName.c_str())) {
        ZFileLastError.store(ZFILE_ERROR_READ_FAILED, std::memory_order_relaxed);
        return kDeleteFailed;
    }
    return kDeletedFromArchive;
}

bool WriteListfile(KvtArchive& archive) {
    KvtListfile& listfile = ListfileOf(archive);
    // The names are written in sorted order, one to a line with CR LF, so "a.txt" takes 7 bytes.
    std::sort(listfile.names.begin(), listfile.names.end(), ListfileNameLess);
    std::string text;
    for (const KvtListfileEntry& entry : listfile.names) {
        if (entry.blockIndex == kSpecialBlockIndex) continue;
        text.append(entry.name);
        text.append("\r\n");
    }
    HZFILERecord* file = nullptr;
    // The whole text is built first, because the file is created with its final size. Creating it
    // also adds the list's own name to the names, which must not happen during the loop above.
    if (!CreateSpecialFile(archive, kListfileName, text.size(), &file)) {
        Quillmar::Debug::PrintToStderr("*** WriteArchiveChanges: creating listfile failed\n");
        return false;
    }
    bool ok = WriteAll(file, text.data(), text.size());
    if (!ok) Quillmar::Debug::PrintToStderr("*** WriteArchiveChanges: writing listfile failed\n");
    // The file is closed even after a failed write, to free its record and stack. A failed close
    // spoils the result as well.
    if (!CloseWrittenFile(file)) {
        Quillmar::Debug::PrintToStderr("*** WriteArchiveChanges: closing listfile failed\n");
        ok = false;
    }
    return ok;
}

bool WriteAttributeFile(KvtArchive& archive) {
    // The count is taken before the attributes file exists. That file is appended to the block
    // table as entry n, which is what the extra element stands for.
    const size_t n = archive.blockEntries.size();
    // One more element, all zero, for the attributes file itself.
    std::vector<uint32_t> crc(n + 1, 0);
    std::vector<uint64_t> times(n + 1, 0);
    std::vector<std::array<uint8_t, 16>> md5(n + 1, std::array<uint8_t, 16>{});
    std::vector<uint8_t> patchBits((n + 7) / 8, 0);
    // Collects the kinds of value that at least one existing entry carries. The others are left
    // out of the file entirely and not written as zeros.
    uint32_t kinds = 0;
    for (size_t i = 0; i < n; ++i) {
        const KvtBlockEntry& entry = archive.blockEntries[i];
        // An entry kept only for its room describes no file.
        if (!(entry.flags & kBlockExists)) continue;
        crc[i] = entry.crc32;
        times[i] = entry.fileTime;
        std::memcpy(md5[i].data(), entry.md5, 16);
        if (entry.crc32 != 0) kinds |= kAttributeCrc32;
        if (entry.fileTime != 0) kinds |= kAttributeFileTime;
        if (std::any_of(md5[i].begin(), md5[i].end(), [](uint8_t b) { return b != 0; })) {
            kinds |= kAttributeMd5;
        }
        if (entry.patchBit != 0) {
            kinds |= kAttributePatchBit;
            // The bits run from the highest down: entry 9 sets 0x40 in byte 1. Ten entries take
            // two bytes.
            patchBits[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
        }
    }
    // With no values to keep, no file is made, and that is a success.
    if (kinds == 0) return true;

    // Starts with the two 32-bit header words. The sum has to equal what is written below, as the
    // file is created with it: three entries with CRCs and digests give 8 + 4 * 4 + 4 * 16 = 88
    // bytes.
    uint64_t size = 8;
    if (kinds & kAttributeCrc32) size += crc.size() * sizeof(uint32_t);
    if (kinds & kAttributeFileTime) size += times.size() * sizeof(uint64_t);
    if (kinds & kAttributeMd5) size += md5.size() * 16;
    if (kinds & kAttributePatchBit) size += patchBits.size();

    HZFILERecord* file = nullptr;
    if (!CreateSpecialFile(archive, kAttributesName, size, &file)) {
        Quillmar::Debug::PrintToStderr("*** WriteAttributeFile: creating attributes file failed\n");
        return false;
    }
    bool ok = true;
    // A failed block is reported and remembered, but the blocks after it are still tried and the
    // file is still closed.
    auto write = [&](const void* data, size_t length, const char* failure) {
        if (!WriteAll(file, data, length)) {
            Quillmar::Debug::PrintToStderr(failure);
            ok = false;
        }
    };
    // Little-endian, as every field of the format.
    const uint32_t header[2] = {kAttributesVersion, kinds};
    write(header, sizeof(header),
          "*** WriteAttributeFile: writing attributes file header failed\n");
    // The header holds no offsets, so a block's place follows from the kinds set and this fixed
    // order: CRCs, times, digests, patch bits. Changing the order here would have to be matched by
    // the reader.
    if (kinds & kAttributeCrc32) {
        write(crc.data(), crc.size() * sizeof(uint32_t),
              "*** WriteAttributeFile: writing attributes file CRC block failed\n");
    }
    if (kinds & kAttributeFileTime) {
        write(times.data(), times.size() * sizeof(uint64_t),
              "*** WriteAttributeFile: writing attributes file time block failed\n");
    }
    if (kinds & kAttributeMd5) {
        write(md5.data(), md5.size() * 16,
              "*** WriteAttributeFile: writing attributes file MD5 block failed\n");
    }
    if (kinds & kAttributePatchBit) {
        write(patchBits.data(), patchBits.size(),
              "*** WriteAttributeFile: writing attributes file deltaFlag block failed\n");
    }
    if (!CloseWrittenFile(file)) {
        Quillmar::Debug::PrintToStderr("*** WriteAttributeFile: closing attributes file failed\n");
        ok = false;
    }
    return ok;
}

}  // namespace Quillmar::Kelvat
