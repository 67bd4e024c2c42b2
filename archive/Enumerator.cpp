/*
 * Lists the files and folders below a pattern, one name a call, for archives and for plain
 * directories opened as archives. OpenEnumerator turns a view into its parent plus a longer
 * pattern, picks the enumerator class, sets the pattern and then calls Start, which must succeed
 * before Next is used. The disk variant works through queues of files and folders, while the
 * archive variants walk the listfile's names with a position. Each enumerator holds a reference on
 * its archive from construction to destruction, and the archive variants also hold the listfile.
 */
#include "archive/Enumerator.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "archive/ArchiveApi.h"
#include "archive/ArchiveGlobals.h"
#include "archive/FileApi.h"
#include "archive/Tables.h"
#include "base/file/File.h"
#include "base/lock/CriticalSection.h"

namespace Quillmar::Kelvat {
namespace {

// Folds ASCII letters only; other bytes pass unchanged, so matching does not depend on the locale.
char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = UpperAscii(c);
    return out;
}

bool StartsWithNoCase(std::string_view name, std::string_view prefix) {
    return name.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), name.begin(),
                      [](char x, char y) { return UpperAscii(x) == UpperAscii(y); });
}

std::string Backslashed(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

// Copies name into the buffer when it fits with its zero.
bool Fits(std::string_view name, char* buffer, size_t bufferSize) {
    // The comparison is >= to leave room for the zero: a name of 3 characters needs a buffer of 4.
    // A null buffer counts as too small.
    if (buffer == nullptr || name.size() >= bufferSize) return false;
    std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    return true;
}

// Returns false so that callers can set the error and fail in one statement.
bool InvalidParameter() {
    SetArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                    "ZFileOpenArchiveEnumerator- ZFILE_ERROR_INVALID_PARAMETER");
    return false;
}

struct DiskEntry {
    std::string name;
    bool isDirectory;
};

// The context is the vector that List passes in; the name is copied into it, so the entry need not
// outlive the callback.
bool CollectEntry(const Quillmar::File::EnumerateEntry& entry) {
    auto* entries = static_cast<std::vector<DiskEntry>*>(entry.context);
    entries->push_back({entry.name, entry.isDirectory});
    return true;
}

// The pattern of a directory-backed archive becomes a disk path: it must stay below it.
bool SafeDiskPattern(const std::string& pattern) {
    if (pattern.empty()) return true;
    // SetPattern has ended the pattern with a backslash, which is cut off before the check: "a\b\"
    // is checked as "a\b". The empty pattern, handled above, means the archive's own folder.
    return IsSafeRelativeName(pattern.substr(0, pattern.size() - 1).c_str());
}

// Takes a reference on the archive and hands it to the enumerator, whose destructor gives it back;
// that is why the failure paths after construction only delete the enumerator. The prefix collects
// the view's path, so that a later Restart can stay inside the view.
bool OpenEnumerator(ZFileArchiveHandle handle, const std::string& pattern, uint32_t flags,
                    const std::string& prefix, Enumerator** out) {
    KvtArchive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr) {
        SetArchiveError(ZFILE_ERROR_INVALID_HANDLE, "ZFileOpenArchiveEnumerator - invalid handle");
        return false;
    }
    if (archive->parentHandle != 0) {
        // A view lists its own folder of the archive that owns the names.
        const std::string full = archive->path + pattern;
        const std::string viewPrefix = prefix + archive->path;
        // Copied, like the two strings above, while the reference is still held, since the view
        // may not be touched after its release.
        const ZFileArchiveHandle parent = archive->parentHandle;
        ReleaseArchive(archive);
        if (full.size() > kMaxEnumPatternLength) return InvalidParameter();
        return OpenEnumerator(parent, full, flags, viewPrefix, out);
    }
    Enumerator* made = nullptr;
    // Tested before the flags, so kEnumBlockOrder has no effect on a directory-backed archive.
    if (IsDirectoryArchive(*archive)) {
        made = new OnDiskEnumerator(archive, flags);
    } else if (flags & kEnumBlockOrder) {
        made = new KVTEnumeratorBlockOrder(archive, flags);
    } else {
        made = new KVTEnumerator(archive, flags);
    }
    // From here the enumerator holds the archive's reference.
    if (auto* listing = dynamic_cast<KVTEnumerator*>(made)) listing->SetPrefix(prefix);
    const bool patternSet = made->SetPattern(pattern.c_str());
    if (!patternSet || (IsDirectoryArchive(*archive) && !SafeDiskPattern(made->Pattern()))) {
        delete made;
        return InvalidParameter();
    }
    if (!made->Start()) {
        delete made;
        return false;
    }
    *out = made;
    return true;
}

}  // namespace

// ---- Enumerator ----

Enumerator::~Enumerator() {
    if (archive_ != nullptr) ReleaseArchive(archive_);
}

// The default is to refuse; an enumerator that can start over overrides it.
bool Enumerator::Restart(const char*) {
    return false;
}

// Turns "units/human" into "units\human\". The closing backslash keeps the prefix test from also
// matching a sibling such as "units\humanoid". The length is checked after it is added, and a
// pattern that is too long leaves the previous one in place.
bool Enumerator::SetPattern(const char* pattern) {
    std::string normalised = Backslashed(pattern != nullptr ? pattern : "");
    if (!normalised.empty() && normalised.back() != '\\') normalised += '\\';
    if (normalised.size() > kMaxEnumPatternLength) return false;
    pattern_ = std::move(normalised);
    return true;
}

// ---- OnDiskEnumerator ----

bool OnDiskEnumerator::List(const std::string& folder) {
    std::string path = directory_ + folder;
    std::replace(path.begin(), path.end(), '\\', '/');
    std::vector<DiskEntry> entries;
    if (!Quillmar::File::Enumerate(path.c_str(), &entries, &CollectEntry)) return false;
    // readdir's order is the file system's; listings are sorted so that they repeat.
    std::sort(entries.begin(), entries.end(),
              [](const DiskEntry& a, const DiskEntry& b) { return a.name < b.name; });
    for (const DiskEntry& entry : entries) {
        // Such a name would read as a path inside an archive.
        if (entry.name.find_first_of("\\:") != std::string::npos) continue;
        (entry.isDirectory ? folders_ : files_).push_back(folder + entry.name);
    }
    return true;
}

bool OnDiskEnumerator::Start() {
    directory_ = archive_->path + pattern_;
    std::replace(directory_.begin(), directory_.end(), '\\', '/');
    if (!Quillmar::File::IsDirectory(directory_.c_str())) {
        SetArchiveError(ZFILE_ERROR_FILE_NOT_FOUND, "ZFileOpenArchiveEnumerator - no folder %s",
                        directory_.c_str());
        return false;
    }
    files_.clear();
    folders_.clear();
    return List("");
}

// Drains the files before taking the next folder, and with kEnumRecurse lists that folder as it is
// taken. If the top holds x, a and b, and a holds y, the order is x, a, a\y, b. A name that does
// not fit empties both queues, so the listing is over and the following call returns kEnumEnd.
ZFileEnumResult OnDiskEnumerator::Next(char* buffer, size_t bufferSize) {
    auto give = [&](const std::string& name, ZFileEnumResult result) {
        if (Fits(name, buffer, bufferSize)) return result;
        files_.clear();
        folders_.clear();
        return kEnumNameTooLong;
    };
    for (;;) {
        if (!files_.empty()) {
            const std::string name = std::move(files_.front());
            files_.pop_front();
            if (flags_ & kEnumFiles) return give(name, kEnumFile);
            continue;
        }
        if (folders_.empty()) return kEnumEnd;
        const std::string name = std::move(folders_.front());
        folders_.pop_front();
        if (flags_ & kEnumRecurse) List(name + '\\');
        if (flags_ & kEnumFolders) return give(name, kEnumFolder);
    }
}

// ---- KVTEnumerator ----

KVTEnumerator::~KVTEnumerator() {
    // Runs before the base destructor gives up the archive reference, so the archive is still held
    // here. The flag covers an enumerator deleted before Start had acquired the names.
    if (acquired_) ReleaseListfile(*archive_);
}

// The lock covers both steps, and the tables must be ready before the listfile is acquired. An
// incomplete listfile is no failure: it is remembered in complete_ and shows in the result that
// ends the listing.
bool KVTEnumerator::AcquireNames() {
    Quillmar::Lock::CriticalSectionLock guard(archive_->lock);
    if (!InitializeTables(*archive_)) return false;
    complete_ = AcquireListfile(*archive_);
    acquired_ = true;
    return true;
}

bool KVTEnumerator::Start() {
    if (!AcquireNames()) return false;
    position_ = 0;
    reportedFolders_.clear();
    return true;
}

const std::vector<KvtListfileEntry>& KVTEnumerator::Names() const {
    return ListfileOf(*archive_).names;
}

// Goes back to the first name with a new pattern, keeping the listfile already acquired and any
// order built by Start. The pattern is taken relative to the view through prefix_, and null lists
// the whole view. The old position is kept if the new pattern is refused.
bool KVTEnumerator::Restart(const char* pattern) {
    const std::string joined = prefix_ + (pattern != nullptr ? pattern : "");
    if (!SetPattern(joined.c_str())) return false;
    reportedFolders_.clear();
    position_ = 0;
    return true;
}

ZFileEnumResult KVTEnumerator::Next(char* buffer, size_t bufferSize) {
    const std::vector<KvtListfileEntry>& names = Names();
    const bool recurse = (flags_ & kEnumRecurse) != 0;
    auto give = [&](std::string_view name, ZFileEnumResult result) {
        if (Fits(name, buffer, bufferSize)) return result;
        // Moves to the end, so that later calls report the end instead of trying the same name
        // again.
        position_ = names.size();
        return kEnumNameTooLong;
    };
    while (position_ < names.size()) {
        const KvtListfileEntry& entry = names[position_];
        // A name as long as the pattern is the pattern's folder itself and has no relative part to
        // report.
        if (entry.blockIndex == kSpecialBlockIndex || !StartsWithNoCase(entry.name, pattern_) ||
            entry.name.size() == pattern_.size()) {
            ++position_;
            continue;
        }
        const std::string_view relative = entry.name.substr(pattern_.size());
        // Folders have no entries of their own here; they are derived from the names. With
        // recursion, "a\b\c.txt" yields "a", then "a\b", then the file over three calls, as
        // position_ stays put while a folder is returned. The set, keyed in upper case, keeps a
        // folder from being reported again for the next name in it.
        if (flags_ & kEnumFolders) {
            bool skipName = false;
            for (size_t cut = relative.find('\\'); cut != std::string_view::npos;
                 cut = relative.find('\\', cut + 1)) {
                const std::string_view folder = relative.substr(0, cut);
                if (folder.empty() || !reportedFolders_.insert(Upper(folder)).second) continue;
                // The same name is looked at again: it may hold deeper folders, then itself.
                if (recurse || folder.find('\\') == std::string_view::npos) {
                    return give(folder, kEnumFolder);
                }
                // Without recursion a new folder below the first level is not reported, and a name
                // that deep cannot be a direct file either, so the whole name is passed over.
                skipName = true;
                break;
            }
            if (skipName) {
                ++position_;
                continue;
            }
        }
        ++position_;
        const bool direct = relative.find('\\') == std::string_view::npos;
        if (!(flags_ & (kEnumFiles | kEnumMarkers)) || !(direct || recurse)) continue;
        KvtBlockEntry block;
        // Looked up only for names that could still be reported. A name whose block entry cannot
        // be obtained counts as a file.
        const bool marker =
            GetBlockEntry(*archive_, entry.blockIndex, &block) && (block.flags & kBlockMarker);
        if (marker) {
            if (flags_ & kEnumMarkers) return give(relative, kEnumMarker);
            continue;
        }
        if (flags_ & kEnumFiles) return give(relative, kEnumFile);
    }
    return complete_ ? kEnumEnd : kEnumEndIncomplete;
}

// ---- KVTEnumeratorBlockOrder ----

bool KVTEnumeratorBlockOrder::Start() {
    // The base call comes first because it acquires the listfile that is read below.
    if (!KVTEnumerator::Start()) return false;
    struct Placed {
        KvtListfileEntry entry;
        uint64_t position;
    };
    std::vector<Placed> placed;
    for (const KvtListfileEntry& entry : ListfileOf(*archive_).names) {
        if (entry.blockIndex == kSpecialBlockIndex) continue;
        KvtBlockEntry block;
        // Names without an obtainable block entry get the highest position and so sort last.
        const uint64_t position =
            GetBlockEntry(*archive_, entry.blockIndex, &block) ? block.position : ~uint64_t{0};
        placed.push_back({entry, position});
    }
    // Stable: names of one position (empty files) keep the listfile's order.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed& a, const Placed& b) { return a.position < b.position; });
    ordered_.clear();
    for (const Placed& p : placed) ordered_.push_back(p.entry);
    return true;
}

const std::vector<KvtListfileEntry>& KVTEnumeratorBlockOrder::Names() const {
    return ordered_;
}

// ---- The C API ----

bool ZFileOpenArchiveEnumerator(ZFileArchiveHandle handle, const char* pattern, uint32_t flags,
                                Enumerator** out) {
    if (out == nullptr) return InvalidParameter();
    *out = nullptr;
    // Markers are an addition to a listing: kEnumMarkers without files or folders is refused.
    if (!(flags & (kEnumFiles | kEnumFolders))) return InvalidParameter();
    const std::string normalised = Backslashed(pattern != nullptr ? pattern : "");
    if (normalised.size() > kMaxEnumPatternLength) return InvalidParameter();
    return OpenEnumerator(handle, normalised, flags, "", out);
}

bool ZFileCloseArchiveEnumerator(Enumerator* enumerator) {
    // Deleting null does nothing, so closing a null enumerator also returns true.
    delete enumerator;
    return true;
}

}  // namespace Quillmar::Kelvat
