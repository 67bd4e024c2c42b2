/*
 * Finds a named file on disk, in a directory-backed archive or in an archive's tables, and opens,
 * reads and closes it through file records. Lookups run through Find, which fills a Lookup and
 * returns a kLookup result; one that ends in an archive leaves a reference in Lookup::archive,
 * which the function that called Find must hand on or release. Reads start at the position kept in
 * the record's stack and advance it, so their order matters. A failed read can be repaired and
 * tried again before it is given up. Whole-file reading chains these steps and returns a block for
 * ZFileFreeWholeFile.
 */
#include "archive/FileApi.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "archive/ArchiveApi.h"
#include "archive/ArchiveGlobals.h"
#include "archive/Tables.h"
#include "archive/io/ArchivedFile.h"
#include "archive/io/RepairHandlers.h"
#include "base/file/File.h"
#include "base/memory/Memory.h"
#include "base/string/Path.h"

namespace Quillmar::Kelvat {
namespace {

namespace File = Quillmar::File;
namespace String = Quillmar::String;

// Entries stored without any of these bits must be stored whole.
constexpr uint32_t kTransformedEntryBits = 0x1FFF00;
// One delay belongs to each attempt, so the count and the table must change together. A read that
// fails through all five attempts asks for 100 + 200 + 500 + 1000 + 1000 = 2800 ms of waiting.
constexpr int kRepairRetries = 5;
constexpr uint32_t kRepairRetryDelayMs[kRepairRetries] = {100, 200, 500, 1000, 1000};
// A whole-file read moves at most this much per call of the stack's read.
constexpr uint32_t kWholeFileChunk = 1u << 30;

// What one lookup collects.
struct Lookup {
    // The fields down to expectedSize are the question: they are set before Find runs and the
    // lookup leaves them alone.
    const char* name = nullptr;
    const uint8_t* md5 = nullptr;  // null: any
    uint32_t flags = 0;
    // A value below 0 matches any size.
    int64_t expectedSize = kAnyFileSize;

    // From here on the fields are the answer. A plain disk file (kLookupOnDisk) leaves foundHandle
    // 0 and archive null, and has its place in diskPath.
    ZFileArchiveHandle foundHandle = 0;
    // For a file found through a view this is the parent that holds the tables, while foundHandle
    // stays the view's.
    KvtArchive* archive = nullptr;  // referenced
    // The index and the entry are filled for kLookupInArchive and kLookupMarker; a file of a
    // directory-backed archive has neither.
    uint32_t blockIndex = 0;
    KvtBlockEntry entry;
    char diskPath[kSettingsPathSize] = {};
    std::string fullName;  // the name inside the archive, a view's prefix put before it
};

// A null pointer and sixteen zero bytes both mean that the caller expects no particular md5.
bool IsZero(const uint8_t* md5) {
    return md5 == nullptr || std::all_of(md5, md5 + 16, [](uint8_t b) { return b == 0; });
}

bool IsRegularFileOnDisk(const char* path) {
    return File::GetType(path) == File::kFileRegular;
}

// name as a disk path: as it stands when absolute, else below the base directory; with
// fileNameOnly its file-name part below the base directory. False when it does not fit.
bool DiskPathOf(const char* name, bool fileNameOnly, char out[kSettingsPathSize]) {
    const char* part = fileNameOnly ? String::FileName(name) : name;
    // With fileNameOnly even an absolute name is cut down to its last part and looked for below
    // the base directory.
    if (!fileNameOnly && File::IsAbsolutePath(part)) {
        const size_t length = std::strlen(part);
        // A length equal to the buffer's size is already too long, as the closing zero needs a
        // byte.
        if (length >= kSettingsPathSize) return false;
        std::memcpy(out, part, length + 1);
        return true;
    }
    // An empty part would leave the base directory itself as the path.
    if (part[0] == '\0') return false;
    const ZFileSettingsPathsCopy paths = ZFileSettingsPaths();
    return String::PathJoin(out, kSettingsPathSize, paths.baseDirectory, part) != nullptr;
}

// out can hold a path even when the answer is false, since the path is built before the disk is
// asked. Find clears it when no disk file was the result.
bool FoundOnDisk(const char* name, bool fileNameOnly, char out[kSettingsPathSize]) {
    return DiskPathOf(name, fileNameOnly, out) && IsRegularFileOnDisk(out);
}

// Takes a further reference to an archive that the caller already holds. It goes through the
// handle, so it can come back null and must be checked.
KvtArchive* Reference(KvtArchive* archive) {
    return GetArchivePtr(archive->Handle(), true);
}

int32_t TryArchiveWithFile(ZFileArchiveHandle handle, KvtArchive& archive, Lookup& lookup) {
    // A view's file may be replaced by a disk file under its full name, prefix included. The name
    // is checked first because it is joined to the base directory and must not climb out of it.
    if (!archive.path.empty() && (lookup.flags & kOpenFileOnDiskPath) &&
        IsSafeRelativeName(lookup.fullName.c_str()) &&
        FoundOnDisk(lookup.fullName.c_str(), false, lookup.diskPath)) {
        return kLookupOnDisk;
    }
    KvtArchive* owner = &archive;
    KvtArchive* parent = nullptr;
    // A view is looked up in its parent's tables under the name with the prefix. The reference
    // keeps the parent alive until the lookup is done; without a parent nothing can be found.
    if (archive.parentHandle != 0) {
        parent = GetArchivePtr(archive.parentHandle, true);
        if (parent == nullptr) return kLookupNotFound;
        owner = parent;
    }
    int32_t result = kLookupNotFound;
    {
        // The lock is taken on the owner of the tables, and just when that archive is open for
        // writing; lookups in other archives run without it.
        const bool writing = (owner->flags & kArchiveForWriting) != 0;
        if (writing) owner->lock.Enter();
        KvtBlockEntry entry;
        std::optional<uint32_t> index;
        if (InitializeTables(*owner)) index = FindBlockIndex(*owner, lookup.fullName);
        // An entry with another md5 or size counts as not found, which lets TryOpenArchives go on
        // to the next archive. If 5 bytes are expected, for instance, an entry with a fileSize of
        // 4 is passed over.
        if (index && GetBlockEntry(*owner, *index, &entry) && (entry.flags & kBlockExists) &&
            (IsZero(lookup.md5) || std::memcmp(entry.md5, lookup.md5, 16) == 0) &&
            (lookup.expectedSize < 0 ||
             entry.fileSize == static_cast<uint64_t>(lookup.expectedSize))) {
            // The reference is taken before the lock is left and the parent released, so the owner
            // cannot go away in between.
            lookup.archive = Reference(owner);
            if (lookup.archive != nullptr) {
                // A marker is an answer of its own and ends the search in TryOpenArchives, so it
                // hides a file of the same name in an archive that would be tried later.
                result = (entry.flags & kBlockMarker) ? kLookupMarker : kLookupInArchive;
                lookup.foundHandle = handle;
                lookup.blockIndex = *index;
                lookup.entry = entry;
            }
        }
        if (writing) owner->lock.Leave();
    }
    // The lock is part of the parent, so it has to be left before this reference is given back.
    if (parent != nullptr) ReleaseArchive(parent);
    return result;
}

int32_t TryArchive(ZFileArchiveHandle handle, KvtArchive& archive, Lookup& lookup) {
    // An archive with an open count of 0 can still be referenced, and takes part when the caller
    // asks for closed archives.
    if (!(lookup.flags & kOpenFileClosedArchives) &&
        archive.openCount.load(std::memory_order_acquire) == 0) {
        return kLookupNotFound;
    }
    // The two are joined without a separator, so a path that is not empty must end with one:
    // "Data\" and "Sub\B.txt" give "Data\Sub\B.txt". A result that would not fit a path buffer
    // with its zero is not looked up.
    lookup.fullName = archive.path;
    lookup.fullName += lookup.name;
    if (lookup.fullName.size() >= kSettingsPathSize) return kLookupNotFound;
    if (!IsDirectoryArchive(archive)) return TryArchiveWithFile(handle, archive, lookup);

    // A directory's files are disk files: a name must not reach outside it.
    if (!IsSafeRelativeName(lookup.name) ||
        !FoundOnDisk(lookup.fullName.c_str(), false, lookup.diskPath)) {
        return kLookupNotFound;
    }
    // The record is later opened from diskPath; the reference tells the caller which archive the
    // file belongs to.
    lookup.archive = Reference(&archive);
    if (lookup.archive == nullptr) return kLookupNotFound;
    lookup.foundHandle = handle;
    return kLookupInDirectoryArchive;
}

// Works on a list of handles taken at the start, so an archive opened during the search is not
// seen.
int32_t TryOpenArchives(ZFileArchiveHandle handle, Lookup& lookup) {
    ZFileArchiveHandle handles[kArchiveSlotCount];
    const int count = ListOpenArchives(handles);
    // Highest first; with a handle, only those after it.
    int at = 0;
    // The given handle is passed over too. With open handles 9, 7 and 4 and a given handle of 7,
    // the search starts at 4; with handle 0 it starts at 9.
    if (handle != 0) {
        while (at < count && handles[at] >= handle) ++at;
    }
    for (; at < count; ++at) {
        KvtArchive* archive = GetArchivePtr(handles[at], true);
        if (archive == nullptr) continue;  // closed and torn down meanwhile
        const int32_t result = TryArchive(handles[at], *archive, lookup);
        // The reference taken for the try can go at once, because a hit in an archive's tables or
        // a directory has put its own into the lookup.
        ReleaseArchive(archive);
        if (result != kLookupNotFound) return result;
    }
    return kLookupNotFound;
}

int32_t Find(ZFileArchiveHandle handle, Lookup& lookup) {
    if (lookup.name == nullptr) return kLookupNotFound;
    KvtArchive* given = nullptr;
    // The handle is resolved before anything else, so a bad one fails the lookup even where the
    // flags would have found the file on disk.
    if (handle != 0) {
        given = GetArchivePtr(handle, true);
        if (given == nullptr) {
            SetArchiveError(0, "%s - Null archive handle", "GetFileBlockEntry");
            return kLookupNotFound;
        }
    }
    // An archive open for writing stays locked for the whole lookup, the disk tests included.
    // TryArchiveWithFile enters the same lock again on this thread when the given archive holds
    // its own tables, so the lock must allow re-entry.
    const bool locked = given != nullptr && (given->flags & kArchiveForWriting) != 0;
    if (locked) given->lock.Enter();

    int32_t result = kLookupNotFound;
    // The disk goes before the archives where the flags ask for it, first by file name and then by
    // path. For "Data\A.txt" that is "A.txt" below the base directory, then "Data\A.txt" below it.
    if ((lookup.flags & kOpenFileOnDiskName) && FoundOnDisk(lookup.name, true, lookup.diskPath)) {
        result = kLookupOnDisk;
    } else if ((lookup.flags & kOpenFileOnDiskPath) &&
               FoundOnDisk(lookup.name, false, lookup.diskPath)) {
        result = kLookupOnDisk;
    } else if (!(lookup.flags & kOpenFileNoArchives)) {
        // A given handle without kOpenFileSearchOthers limits the search to that one archive.
        if (given == nullptr || (lookup.flags & kOpenFileSearchOthers)) {
            result = TryOpenArchives(handle, lookup);
        } else {
            result = TryArchive(handle, *given, lookup);
        }
    }
    // Only a disk answer has a disk path; tries that failed may have left one.
    if (result != kLookupOnDisk && result != kLookupInDirectoryArchive) lookup.diskPath[0] = '\0';

    // The lock is left first, since giving back the reference may end the archive that holds it.
    if (locked) given->lock.Leave();
    if (given != nullptr) ReleaseArchive(given);
    return result;
}

// Returns false so that a caller can report and leave in one statement. The caller must have
// closed the file and freed the block before, as nothing is released here.
bool ReadWholeFileFailed(const char* what, const char* name, void** buffer, uint64_t* size) {
    SetArchiveError(ZFILE_ERROR_READ_FAILED, "ZFileReadWholeFile - %s - %s", what, name);
    *buffer = nullptr;
    *size = 0;
    return false;
}

}  // namespace

bool IsSafeRelativeName(const char* name) {
    if (name == nullptr || name[0] == '\0' || String::IsSeparator(name[0])) return false;
    const char* part = name;
    // Takes the name apart at its separators and tests a part when p stands on the separator or
    // zero behind it. "Data\A.txt" passes with parts of 4 and 5 characters. "Data//Sub" fails on
    // the empty part in the middle and "Data\" on the empty one at its end. A part of three dots
    // is an ordinary name, and a colon is refused anywhere.
    for (const char* p = name;; ++p) {
        if (*p == ':') return false;
        if (*p != '\0' && !String::IsSeparator(*p)) continue;
        const size_t length = static_cast<size_t>(p - part);
        if (length == 0 || (length == 1 && part[0] == '.') ||
            (length == 2 && part[0] == '.' && part[1] == '.')) {
            return false;
        }
        if (*p == '\0') return true;
        part = p + 1;
    }
}

int32_t GetFileBlockEntry(ZFileArchiveHandle handle, const char* name, const uint8_t* expectedMd5,
                          uint32_t flags, ZFileArchiveHandle* foundHandle,
                          KvtArchive** foundArchive, uint32_t* blockIndex, char* diskPath,
                          int64_t expectedSize) {
    // The outputs are cleared before the lookup, so a caller can read them whatever the result.
    if (foundHandle != nullptr) *foundHandle = 0;
    if (foundArchive != nullptr) *foundArchive = nullptr;
    if (blockIndex != nullptr) *blockIndex = 0;
    if (diskPath != nullptr) diskPath[0] = '\0';

    Lookup lookup;
    lookup.name = name;
    lookup.md5 = expectedMd5;
    lookup.flags = flags;
    lookup.expectedSize = expectedSize;
    const int32_t result = Find(handle, lookup);
    if (foundHandle != nullptr) *foundHandle = lookup.foundHandle;
    // A marker sets the handle and the archive but leaves the index at 0.
    if (blockIndex != nullptr && result == kLookupInArchive) *blockIndex = lookup.blockIndex;
    // The whole array is copied, so the caller's buffer must hold kSettingsPathSize characters.
    if (diskPath != nullptr) std::memcpy(diskPath, lookup.diskPath, kSettingsPathSize);
    // A caller that asked for the archive takes over the reference and must release it; otherwise
    // it is given back here.
    if (lookup.archive != nullptr) {
        if (foundArchive != nullptr) {
            *foundArchive = lookup.archive;
        } else {
            ReleaseArchive(lookup.archive);
        }
    }
    return result;
}

int32_t ZFileOpenFileEx(ZFileArchiveHandle handle, const char* name, const uint8_t* expectedMd5,
                        uint32_t flags, HZFILERecord** out, uint32_t* blockIndex,
                        uint32_t expectedSizeLow, uint32_t expectedSizeHigh) {
    if (out == nullptr) return kOpenFailed;
    *out = nullptr;
    EnsureArchiveServices();
    Lookup lookup;
    lookup.name = name;
    lookup.md5 = expectedMd5;
    lookup.flags = flags;
    // The halves form one signed number. ZFileOpenFile passes 0xFFFFFFFF twice, which gives -1 and
    // so matches any size; a high half of 1 and a low half of 0 stand for 4294967296 bytes.
    lookup.expectedSize =
        static_cast<int64_t>(static_cast<uint64_t>(expectedSizeHigh) << 32 | expectedSizeLow);
    const int32_t found = Find(handle, lookup);

    int32_t result = kOpenFailed;
    // This code stands for failures while opening; the cases below replace it where the entry is
    // invalid or nothing was found.
    uint32_t code = ZFILE_ERROR_READ_FAILED;
    HZFILERecord* file = nullptr;
    switch (found) {
        case kLookupInArchive: {
            const KvtBlockEntry& entry = lookup.entry;
            // For an entry without transform bits, a storedSize of 10 and a fileSize of 12
            // contradict each other, so it is refused before anything is read.
            if (!(entry.flags & kBlockExists) ||
                (!(entry.flags & kTransformedEntryBits) && entry.storedSize != entry.fileSize)) {
                code = ZFILE_ERROR_FILE_INVALID;
                break;
            }
            // Stays 0 when the file comes from the archive that was asked for, and is set when the
            // search ended in another one.
            const uint64_t foundHandle = lookup.foundHandle != handle ? lookup.foundHandle : 0;
            // Writing a stored file of an archive open for writing is a rewrite: it prepares the
            // archive and takes the in-place rules, which move what lies below the backup's tail.
            // Else it would change old bytes that neither the backup nor the new tables know of.
            uint32_t openFlags = flags;
            if ((flags & kOpenFileWrite) && lookup.archive != nullptr &&
                (lookup.archive->flags & kArchiveForWriting)) {
                openFlags |= kOpenFileInPlace;
            }
            if (System_Kelvat::OpenArchivedFile(lookup.fullName.c_str(), foundHandle,
                                                lookup.archive, entry, lookup.blockIndex,
                                                openFlags, &file)) {
                result = kOpenedFromArchive;
                if (blockIndex != nullptr) *blockIndex = lookup.blockIndex;
            }
            break;
        }
        case kLookupInDirectoryArchive:
        case kLookupOnDisk:
            if (System_Kelvat::OpenDiskFile(lookup.diskPath, flags, &file)) {
                result = kOpenedFromDisk;
            }
            break;
        // A marker ends here as well, so opening a name that has one reports the file as not
        // found.
        default:
            code = ZFILE_ERROR_FILE_NOT_FOUND;
            break;
    }
    // The lookup's reference is given back whether or not the file opened. If that fails, the
    // opening counts as failed too.
    if (lookup.archive != nullptr && !ReleaseArchive(lookup.archive)) result = kOpenFailed;
    if (result != kOpenFailed) {
        *out = file;
        return result;
    }
    // file is null when nothing was opened, and an open record when just the release failed; that
    // record must not be left behind.
    System_Kelvat::CloseFileRecord(file);
    if (name != nullptr && name[0] != '\0') {
        SetArchiveError(code, "ZFileOpenFileEx - %s", name);
    } else {
        ZFileLastError.store(code, std::memory_order_relaxed);
    }
    return kOpenFailed;
}

int32_t ZFileOpenFile(ZFileArchiveHandle handle, const char* name, uint32_t flags,
                      HZFILERecord** out) {
    return ZFileOpenFileEx(handle, name, nullptr, flags, out, nullptr, 0xFFFFFFFF, 0xFFFFFFFF);
}

bool ZFileReadFile(HZFILERecord* file, void* buffer, uint32_t count, uint32_t* bytesRead) {
    if (bytesRead != nullptr) *bytesRead = 0;
    if (file == nullptr || file->stack == nullptr) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "ZFileReadFile - no file");
        return false;
    }
    System_Kelvat::IOStack* stack = file->stack;
    const uint64_t position = stack->position;
    const uint64_t size = System_Kelvat::GetSize(file);
    // An unknown size is handled like the end of the file. A caller that passed bytesRead sees the
    // 0 and gets true; one that did not gets false, as it has no other way to tell.
    if (size == ~uint64_t{0} || position >= size) {
        ZFileLastError.store(ZFILE_ERROR_END_OF_FILE, std::memory_order_relaxed);
        return bytesRead != nullptr;
    }

    // The offset is fixed before the first try, so each retry reads the same range again.
    const int64_t offset = static_cast<int64_t>(position);
    // Goes in as the bytes wanted and comes back as the bytes read, so it is set to count again
    // before every retry.
    uint32_t done = count;
    bool ok = System_Kelvat::ReadAt(file, buffer, offset, &done);
    if (!ok) {
        // An incomplete patch chain is RepairFileForRead's to refuse, so that it is logged.
        if (!ZFileGetSettings().repairDisabled.load(std::memory_order_relaxed)) {
            // Each round repairs, reads and waits if the read failed again. A repair that reports
            // false ends the rounds at once, without a wait.
            for (int attempt = 0; !ok && attempt < kRepairRetries; ++attempt) {
                if (!RepairFileForRead(file)) break;
                done = count;
                ok = System_Kelvat::ReadAt(file, buffer, offset, &done);
                if (!ok) SleepBeforeRepairRetry(kRepairRetryDelayMs[attempt]);
            }
            // A cache purge may have given the handle another stack.
            stack = file->stack;
        } else if (!ZFileGetSettings().streamingActive.load(std::memory_order_relaxed)) {
            // With repair disabled the read is simply tried once more, and that just while
            // streaming is not active.
            done = count;
            ok = System_Kelvat::ReadAt(file, buffer, offset, &done);
        }
    }
    // A failed read counts as 0 bytes, which leaves the position where it was for the next call.
    if (!ok) done = 0;
    stack->position = position + done;
    if (bytesRead != nullptr) *bytesRead = done;
    // A short read is still a success. At position 8 of a 10-byte file, a request for 5 that
    // yields 2 returns true, moves the position to 10 and leaves the end-of-file code as the last
    // error.
    if (done < count) ZFileLastError.store(ZFILE_ERROR_END_OF_FILE, std::memory_order_relaxed);
    if (ok) return true;
    if (stack->archive != nullptr) {
        SetArchiveError(0, "ZFileReadFile - %s - %s", stack->name.c_str(), stack->archive->name);
    } else {
        SetArchiveError(0, "ZFileReadFile - %s", stack->name.c_str());
    }
    return false;
}

bool ZFileSetFilePosition(HZFILERecord* file, int64_t position) {
    if (file == nullptr || file->stack == nullptr) return false;
    // A negative position becomes 0. One past the end is accepted here, and the next read answers
    // it as the end of the file.
    file->stack->position = static_cast<uint64_t>(std::max<int64_t>(position, 0));
    return true;
}

uint64_t ZFileGetFileSize(HZFILERecord* file) {
    return System_Kelvat::GetSize(file);
}

const char* ZFileGetFileName(HZFILERecord* file) {
    if (file == nullptr || file->stack == nullptr) return "";
    // The pointer leads into the stack's own string, so it must not be used after the file is
    // closed or its stack replaced.
    return file->stack->name.c_str();
}

File::StreamRecord* ZFileGetStreamRecord(HZFILERecord* file) {
    if (file == nullptr || file->stack == nullptr) return nullptr;
    return file->stack->stream;
}

bool ZFileCloseFile(HZFILERecord* file) {
    System_Kelvat::CloseFileRecord(file);
    return true;
}

bool ZFileReadWholeFile(ZFileArchiveHandle handle, const char* name, void** buffer, uint64_t* size,
                        uint32_t extraZeroBytes, uint32_t flags) {
    if (buffer == nullptr || size == nullptr) {
        SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "ZFileReadWholeFile - no buffer");
        return false;
    }
    *buffer = nullptr;
    *size = 0;
    // The name goes into the messages below, which need a string.
    if (name == nullptr) name = "";
    HZFILERecord* file = nullptr;
    if (ZFileOpenFile(handle, name, flags, &file) == kOpenFailed) return false;

    const uint64_t fileSize = ZFileGetFileSize(file);
    if (fileSize == ~uint64_t{0}) {
        ZFileCloseFile(file);
        return ReadWholeFileFailed("no size", name, buffer, size);
    }
    // The size comes from the archive's tables: check it before anything is sized from it.
    if (fileSize > Quillmar::Memory::kMaxBlockSize - extraZeroBytes) {
        ZFileCloseFile(file);
        return ReadWholeFileFailed("size cannot be allocated", name, buffer, size);
    }
    const size_t total = static_cast<size_t>(fileSize) + extraZeroBytes;
    void* block = nullptr;
    // At least one byte is asked for, so an empty file without extra bytes also yields a block
    // that the caller can free.
    if (!Quillmar::Memory::Alloc(std::max<size_t>(total, 1), 0, &block, "ZFileReadWholeFile")) {
        ZFileCloseFile(file);
        return ReadWholeFileFailed("size cannot be allocated", name, buffer, size);
    }
    auto* bytes = static_cast<uint8_t*>(block);
    uint64_t at = 0;
    ZFileSetFilePosition(file, 0);
    // ZFileReadFile takes a 32-bit count, so a large file is read in pieces: 2.5 GiB takes two
    // reads of 1 GiB and one of 0.5 GiB.
    while (at < fileSize) {
        const uint32_t want =
            static_cast<uint32_t>(std::min<uint64_t>(fileSize - at, kWholeFileChunk));
        uint32_t got = 0;
        // ZFileReadFile returns true for a short read, so the count has to be compared as well;
        // otherwise the block would end in bytes that were never filled.
        if (!ZFileReadFile(file, bytes + at, want, &got) || got != want) {
            Quillmar::Memory::Free(block);
            ZFileCloseFile(file);
            return ReadWholeFileFailed("not read whole", name, buffer, size);
        }
        at += got;
    }
    ZFileCloseFile(file);
    // The extra bytes are not part of *size. One of them is enough to make a text file a
    // zero-terminated string.
    std::memset(bytes + fileSize, 0, extraZeroBytes);
    *buffer = block;
    *size = fileSize;
    return true;
}

// Takes blocks from ZFileReadWholeFile, which come from the same allocator.
bool ZFileFreeWholeFile(void* buffer) {
    Quillmar::Memory::Free(buffer);
    return true;
}

int32_t FileExistsInArchive(ZFileArchiveHandle handle, const char* name) {
    // Closed archives that are still referenced are searched too, and the flags ask for no disk
    // lookup outside the archives. The answer is the kLookup result itself, so a file in a
    // directory-backed archive can be told from one in the tables.
    const int32_t result = GetFileBlockEntry(handle, name, nullptr, kOpenFileClosedArchives,
                                             nullptr, nullptr, nullptr, nullptr, kAnyFileSize);
    return result == kLookupMarker ? kLookupNotFound : result;
}

bool IsMarkerEntry(ZFileArchiveHandle handle, const char* name, uint32_t flags) {
    // The first archive that knows the name decides, so a file found earlier in the search makes
    // this false even if a later archive has a marker.
    return GetFileBlockEntry(handle, name, nullptr, flags, nullptr, nullptr, nullptr, nullptr,
                             kAnyFileSize) == kLookupMarker;
}

bool GetFileEntry(ZFileArchiveHandle handle, const char* name, const uint8_t* expectedMd5,
                  uint32_t flags, ZFileArchiveHandle* foundHandle, KvtArchive** archive,
                  KvtBlockEntry* entry) {
    if (foundHandle != nullptr) *foundHandle = 0;
    if (archive != nullptr) *archive = nullptr;
    Lookup lookup;
    lookup.name = name;
    lookup.md5 = expectedMd5;
    lookup.flags = flags;
    const int32_t result = Find(handle, lookup);
    // Only these two results come with an entry. Files on disk or in a directory-backed archive
    // give false, though Find did find them.
    const bool found = result == kLookupInArchive || result == kLookupMarker;
    if (found) {
        if (foundHandle != nullptr) *foundHandle = lookup.foundHandle;
        if (entry != nullptr) *entry = lookup.entry;
    }
    // A hit in a directory-backed archive holds a reference although found is false, so it is
    // given back here along with one that the caller did not ask for.
    if (lookup.archive != nullptr) {
        if (found && archive != nullptr) {
            *archive = lookup.archive;
        } else {
            ReleaseArchive(lookup.archive);
        }
    }
    return found;
}

}  // namespace Quillmar::Kelvat
