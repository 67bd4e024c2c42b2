/*
 * Opens and closes archives, each known to callers by a handle to a slot in a shared table. A path
 * leads either to a folder, which is kept as a path only, or to a regular file, which is opened
 * and passed on to be read; a view puts a path prefix on an archive that is already open. An open
 * claims a slot, fills the object and raises its open count before it gives out the handle, and a
 * failed open leaves the caller's handle at 0. Closing marks the slot, lowers the count and gives
 * back two references.
 */
#include "archive/ArchiveApi.h"

#include <cstring>
#include <string>

#include "archive/ArchiveGlobals.h"
#include "archive/ArchiveHeader.h"
#include "archive/Writer.h"
#include "archive/io/IOStack.h"
#include "base/file/File.h"
#include "base/file/FileError.h"
#include "base/string/Path.h"

namespace Quillmar::Kelvat {
namespace {

namespace File = Quillmar::File;
namespace String = Quillmar::String;

// Returns false so that a caller can record the error and fail in one statement. A null text is
// replaced because %s needs a string.
bool InvalidParameter(const char* operation, const char* what) {
    SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "%s - ZFILE_ERROR_INVALID_PARAMETER - %s",
                    operation, what ? what : "");
    return false;
}

// Only the file layer's own "open failed" tells a file that is there but would not open from
// one that is missing.
bool ChainHasFailedOpen() {
    const File::FileErrorState* state = File::GetFileErrorState();
    // The whole chain is searched, not just its head, because further messages may have been added
    // after the failed open.
    for (const File::ErrorChainNode* node = state ? state->head : nullptr; node != nullptr;
         node = node->next) {
        if (node->source == File::kSourceFile && node->code == File::kErrorOpen) return true;
    }
    return false;
}

// The archive of a handle with a reference; handle 0 is an invalid handle here too, which
// GetArchivePtr leaves without an error.
KvtArchive* ResolveReferenced(ZFileArchiveHandle handle, const char* operation) {
    // The caller must give the reference back with ReleaseArchive, unless it hands it on as a view
    // does.
    KvtArchive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr && handle == 0) {
        SetArchiveError(ZFILE_ERROR_INVALID_HANDLE, "%s - ZFILE_ERROR_INVALID_HANDLE", operation);
    }
    return archive;
}

bool NotFound(const char* path) {
    SetArchiveError(ZFILE_ERROR_FILE_NOT_FOUND,
                    "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - %s", path);
    return false;
}

// A claimed slot for a new archive object of the priority, or null with 2201 (the message's
// format takes the two texts).
KvtArchive* NewClaimedArchive(uint32_t priority, const char* format, const char* first,
                              const char* second) {
    KvtArchive* archive = NewKvtArchive(priority);
    if (archive != nullptr && ClaimArchiveSlot(archive, GetArchiveGlobals())) return archive;
    // Reached both when no object was made, with null, and when no slot could be claimed. The
    // object has no slot yet, so it is deleted here instead of going through ReleaseArchive.
    DeleteUnclaimedArchive(archive);
    SetArchiveError(ZFILE_ERROR_OUT_OF_HANDLES, format, first, second);
    return nullptr;
}

bool CopyName(KvtArchive& archive, const char* name) {
    const size_t length = std::strlen(name);
    // The null is copied too, so the longest name that fits is one less than the field; a longer
    // one leaves the field untouched.
    if (length >= sizeof archive.name) return false;
    std::memcpy(archive.name, name, length + 1);
    return true;
}

// The absolute form of a folder, with backslashes and a trailing one, as directory-backed
// archives keep it.
bool DirectoryArchivePath(const char* path, std::string& out) {
    char absolute[kSettingsPathSize];
    char slashed[kSettingsPathSize];
    // The order matters: the path is made absolute first, then its separators are turned, then the
    // last one is added in the same style. For example, "/data/x" ends up as "\data\x\" in out. A
    // step that fails leaves out unchanged.
    if (!File::MakeAbsolutePath(path, absolute, sizeof absolute) ||
        !String::CopyToBackslashes(slashed, absolute, sizeof slashed) ||
        !String::AddTrailingSeparator(slashed, sizeof slashed, '\\')) {
        return false;
    }
    out = slashed;
    return true;
}

bool OpenDirectoryArchive(ZFileArchiveHandle* out, const char* path, uint32_t priority,
                          uint32_t flags) {
    std::string directory;
    // The path is worked out before a slot is claimed, so a failure here has nothing to undo.
    if (!DirectoryArchivePath(path, directory)) {
        return InvalidParameter("ZFileOpenArchive", path);
    }
    KvtArchive* archive =
        NewClaimedArchive(priority, "ZFileOpenArchive - Out of Archive Handles - %s%s", path, "");
    if (archive == nullptr) return false;
    archive->flags = flags;
    archive->path = std::move(directory);
    archive->openCount.fetch_add(1, std::memory_order_acq_rel);
    *out = archive->Handle();
    return true;
}

}  // namespace

bool ResolveArchivePath(const char* path, char out[kSettingsPathSize]) {
    out[0] = '\0';
    char joined[kSettingsPathSize];
    bool fits;
    {
        // The base directory is joined into a local buffer under the settings lock, and the lock
        // is given back before the path is made absolute.
        Lock::CriticalSectionLock lock(ZFileSettingsLock());
        fits = String::PathJoin(joined, sizeof joined, ZFileGetSettings().baseDirectory, path) !=
               nullptr;
    }
    if (!fits || !File::MakeAbsolutePath(joined, out, kSettingsPathSize)) {
        // MakeAbsolutePath was given out directly, so it is emptied again: after a failure the
        // caller finds an empty string, not part of a path.
        out[0] = '\0';
        return InvalidParameter("ResolveArchivePath", path);
    }
    return true;
}

bool ZFileOpenArchive(ZFileArchiveHandle* out, const char* path, uint32_t priority,
                      uint32_t flags) {
    if (out == nullptr) return InvalidParameter("ZFileOpenArchive", path);
    *out = 0;
    if (path == nullptr || path[0] == '\0') return InvalidParameter("ZFileOpenArchive", "");
    EnsureArchiveServices();

    char resolved[kSettingsPathSize];
    const char* where = path;
    File::FileType type = File::GetType(path);
    // The path is tried as given first; only a missing relative one is looked up under the base
    // directory. With the base "/data", a missing "a/b" is tried as "/data/a/b", while a missing
    // absolute path fails straight away.
    if (type == File::kFileMissing && !File::IsAbsolutePath(path)) {
        if (!ResolveArchivePath(path, resolved)) return false;
        where = resolved;
        type = File::GetType(resolved);
    }
    if (type == File::kFileDirectory) return OpenDirectoryArchive(out, where, priority, flags);
    if (type != File::kFileRegular) return NotFound(path);

    // A session that died while writing left a backup: the archive is put back before it is
    // read, and an archive that cannot be put back is not opened.
    if (!RestoreWriteCacheBackup(where)) return false;
    uint32_t fileFlags = (flags & kArchiveForWriting)
                             ? kOpenFileOnDiskPath | kOpenFileWrite | kOpenFileNoArchives
                             : kOpenFileOnDiskPath | kOpenFileNoArchives;
    // Sharing does not depend on the writing flag, so an archive opened for reading can ask for it
    // too.
    if (flags & kArchiveShareWrite) fileFlags |= kOpenFileShareWrite;
    System_Kelvat::HZFILERecord* file = nullptr;
    if (!System_Kelvat::OpenDiskFile(where, fileFlags, &file)) {
        if (ChainHasFailedOpen()) {
            SetArchiveError(ZFILE_ERROR_OPEN_FAILED, "ZFileOpenArchive - Open Failed - %s", path);
            return false;
        }
        return NotFound(path);
    }
    const bool opened = ZFileOpenArchiveFromFile(file, path, priority, flags, out);
    // The archive works on a record of its own, so this one is closed whether or not the open
    // succeeded.
    System_Kelvat::CloseFileRecord(file);
    return opened;
}

// The file record stays the caller's to close. The archive makes a second record on the same
// stack, and its deleter closes that one.
bool ZFileOpenArchiveFromFile(System_Kelvat::HZFILERecord* file, const char* name,
                              uint32_t priority, uint32_t flags, ZFileArchiveHandle* out) {
    if (out == nullptr) return InvalidParameter("ZFileOpenArchiveFromFile", name);
    *out = 0;
    if (file == nullptr || file->stack == nullptr) {
        return InvalidParameter("ZFileOpenArchiveFromFile", name);
    }
    if (name == nullptr) name = "";
    // The name only ever names the archive in messages, but a cut one would name another.
    if (std::strlen(name) >= kSettingsPathSize) {
        return InvalidParameter("ZFileOpenArchiveFromFile", "name too long");
    }
    EnsureArchiveServices();
    KvtArchive* archive =
        NewClaimedArchive(priority, "ZFileOpenArchive - Out of Archive Handles - %s%s", name, "");
    if (archive == nullptr) return false;
    archive->flags = flags;
    CopyName(*archive, name);
    archive->archiveFile = {System_Kelvat::NewFileRecord(file->stack),
                            &System_Kelvat::CloseFileRecord};
    // A local handle receives the result, so the caller's stays 0 on failure. By then the object
    // has its slot, so it is given back with ReleaseArchive and not deleted as an unclaimed one.
    ZFileArchiveHandle handle = 0;
    if (!System_ZFile::s_OpenArchive(archive, flags, &handle)) {
        ReleaseArchive(archive);
        return false;
    }
    archive->openCount.fetch_add(1, std::memory_order_acq_rel);
    *out = handle;
    return true;
}

// Views do not nest. A folder archive is opened again at the subfolder, and a view of a view is
// made on the parent with the paths joined: "Maps" inside a view of "Data" becomes a view of the
// parent with the prefix "Data\Maps\" instead. Both cases then return through another open, which
// takes its own references.
bool ZFileOpenArchiveView(ZFileArchiveHandle handle, const char* subPath, uint32_t priority,
                          ZFileArchiveHandle* out) {
    if (out == nullptr) return InvalidParameter("ZFileOpenArchiveView", subPath);
    *out = 0;
    if (subPath == nullptr) subPath = "";
    KvtArchive* archive = ResolveReferenced(handle, "ZFileOpenArchiveView");
    if (archive == nullptr) return false;

    if (IsDirectoryArchive(*archive)) {
        std::string joined;
        String::PathJoinToString(archive->path.c_str(), subPath, joined);
        // The flags are copied before the release, because the archive may be gone after it; the
        // parent handle below is copied for the same reason.
        const uint32_t flags = archive->flags;
        ReleaseArchive(archive);
        return ZFileOpenArchive(out, joined.c_str(), priority, flags);
    }
    if (archive->parentHandle != 0) {
        std::string joined;
        String::PathJoinToString(archive->path.c_str(), subPath, joined);
        const ZFileArchiveHandle parent = archive->parentHandle;
        ReleaseArchive(archive);
        return ZFileOpenArchiveView(parent, joined.c_str(), priority, out);
    }

    char prefix[kSettingsPathSize];
    // An empty subpath stays an empty prefix and gets no separator, so it covers the whole
    // archive. "Maps/One" becomes "Maps\One\" with the separator at its end, which keeps a name
    // such as "Maps\OneMore" from matching as a plain prefix.
    if (!String::CopyToBackslashes(prefix, subPath, sizeof prefix) ||
        (prefix[0] != '\0' && !String::AddTrailingSeparator(prefix, sizeof prefix, '\\'))) {
        ReleaseArchive(archive);
        return InvalidParameter("ZFileOpenArchiveView", subPath);
    }
    KvtArchive* view =
        NewClaimedArchive(priority, "ZFileOpenArchiveView - Out of Archive Handles - %s / %s",
                          archive->name, subPath);
    if (view == nullptr) {
        ReleaseArchive(archive);
        return false;
    }
    // The reference taken above becomes the view's use of its archive, given back when the view
    // is torn down.
    view->flags = archive->flags;
    CopyName(*view, archive->name);
    if (archive->archiveFile != nullptr) {
        view->archiveFile = {System_Kelvat::NewFileRecord(archive->archiveFile->stack),
                             &System_Kelvat::CloseFileRecord};
    }
    view->parentHandle = archive->Handle();
    view->path = prefix;
    view->openCount.fetch_add(1, std::memory_order_acq_rel);
    *out = view->Handle();
    return true;
}

bool ZFileCloseArchive(ZFileArchiveHandle handle) {
    KvtArchive* archive = ResolveReferenced(handle, "ZFileCloseArchive");
    if (archive == nullptr) return false;
    ArchiveSlot& slot = GetArchiveGlobals().slots[HandleSlotIndex(handle)];
    // Of several closes racing on one handle, only the one that sets the closed bit goes on; the
    // others find it set and report a stale handle. A failed exchange, which the weak form allows
    // even without a rival, reloads the value, so the bit is tested again on each turn. The other
    // bits are kept.
    uint32_t closed = slot.closed.load(std::memory_order_acquire);
    for (;;) {
        if (closed & kSlotClosed) {
            SetArchiveError(ZFILE_ERROR_INVALID_HANDLE,
                            "ZFileCloseArchive - Stale Archive Handle - %s", archive->name);
            // The reference taken here goes back; the close itself failed, whatever that gives.
            ReleaseArchive(archive);
            return false;
        }
        if (slot.closed.compare_exchange_weak(closed, closed | kSlotClosed,
                                              std::memory_order_acq_rel)) {
            break;
        }
    }
    // The count is lowered while the references still keep the object alive.
    archive->openCount.fetch_sub(1, std::memory_order_acq_rel);
    // One reference is from the lookup above, the other stood for the open handle. The results go
    // into two variables because a direct && would skip the second release when the first returns
    // false.
    const bool first = ReleaseArchive(archive);
    const bool second = ReleaseArchive(archive);
    return first && second;
}

}  // namespace Quillmar::Kelvat
