/*
 * Unpacks an archive into a folder in two stages, so that a failure or a quit while writing leaves
 * the existing entries alone. ExtractArchive clears leftovers, opens an enumerator and writes the
 * entries under a first path part ending in .temp. After that the top-level names are swapped in,
 * with the old ones moved to .trash and then deleted. Extraction failures are thrown as
 * BootstrapperException, while a quit request returns quietly. VerifyExtraction walks the archive
 * again and compares it with the finished names, so it belongs after the renaming.
 */
#include "update/Extractor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "applog/EntryStream.h"
#include "applog/Source.h"
#include "archive/ArchiveApi.h"
#include "archive/FileApi.h"
#include "archive/FileWrite.h"
#include "base/file/File.h"
#include "base/file/StreamRecord.h"
#include "base/hash/Md5.h"
#include "base/string/Path.h"
#include "bootstrap/BootstrapperException.h"

namespace Bootstrapper {
namespace {

namespace Kelvat = Quillmar::Kelvat;
namespace File = Quillmar::File;

constexpr const vemo::log::Source& kLog = vemo::log::kExtractorSource;

// Paths are built in buffers of this many characters, names read into the other.
constexpr size_t kPathBufferSize = 520;
constexpr size_t kNameBufferSize = 261;

// The on-disk files the extractor makes: created new, on disk.
constexpr uint32_t kCreateNewOnDisk = 0x2;
// Reads of extracted files: the disk first, no archives.
constexpr uint32_t kReadFromDiskOnly = 0x9;
// Entries are written in pieces the write call's count can hold.
constexpr uint64_t kWritePiece = 1u << 30;
constexpr uint64_t kSizeLimit = 1ull << 32;

constexpr int32_t kNoSpace = 12;
constexpr int32_t kFolderFailure = 50;
constexpr int32_t kCreateFailure = 51;
constexpr int32_t kWriteFailure = 52;
constexpr int32_t kReadFailure = 53;
constexpr int32_t kEnumerateFailure = 54;
constexpr int32_t kRenameFailure = 55;
constexpr int32_t kNoEnumerator = 73;

constexpr char kTempExtension[] = ".temp";
constexpr char kTrashExtension[] = ".trash";

void ReportErrorCode(const AnalyticsAccessor& analytics, int32_t code, const std::string& text) {
    // Both the accessor and the port it returns may be absent, and then the report is dropped. The
    // shared_ptr keeps the port alive during the call.
    if (!analytics) return;
    if (const std::shared_ptr<AnalyticsPort> port = analytics()) {
        port->ReportAnalyticsErrorCode(code, text);
    }
}

void ReportMessage(const AnalyticsAccessor& analytics, const std::string& message,
                   const std::string& text) {
    if (!analytics) return;
    if (const std::shared_ptr<AnalyticsPort> port = analytics()) {
        port->ReportAnalyticsError(kAnalyticsErrorInvisible, message, text);
    }
}

bool QuitRequested(const ExtractionContext& context) {
    // A context without a controller is one that cannot be stopped.
    return context.controller != nullptr && context.controller->QuitRequested();
}

// Archive names use '\'; the disk wants '/'.
std::string DiskForm(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

std::string Joined(const std::string& directory, const std::string& name) {
    std::string path = directory;
    // An empty directory gains no slash, so the name stays relative instead of turning into a path
    // from the root.
    if (!path.empty() && !Quillmar::String::IsSeparator(path.back())) path += '/';
    return path + DiskForm(name);
}

// What lstat sees: links are never followed.
enum class Kind { kMissing, kFile, kDirectory, kLink, kOther };
Kind KindOf(const std::string& path) {
    struct stat st {};
    // Any lstat failure counts as missing, also one for lack of access, so kMissing does not prove
    // that the path is free.
    if (lstat(path.c_str(), &st) != 0) return Kind::kMissing;
    if (S_ISREG(st.st_mode)) return Kind::kFile;
    if (S_ISDIR(st.st_mode)) return Kind::kDirectory;
    if (S_ISLNK(st.st_mode)) return Kind::kLink;
    return Kind::kOther;
}

// A name from the archive that may become a path below the extraction folder. A first part
// ending in ".temp" or ".trash" is refused too: the renaming would take it for one of its own
// and delete it, or what it replaces, while the extraction reports success.
bool IsSafeEntryName(const char* name) {
    if (!Kelvat::IsSafeRelativeName(name)) return false;
    for (const char* p = name; *p != '\0'; ++p) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
        // negative and be refused as control bytes.
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    // Only the part before the first separator of either kind is checked, since only top-level
    // names are renamed: Data.temp\a is refused, while Data\a.temp passes.
    const std::string_view first(name, std::strcspn(name, "\\/"));
    for (const std::string_view suffix : {std::string_view(kTempExtension),
                                          std::string_view(kTrashExtension)}) {
        if (first.size() >= suffix.size() &&
            first.compare(first.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return false;
        }
    }
    return true;
}

// For the log and reports: control bytes as '?'.
std::string Printable(std::string name) {
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return name;
}

// The comparison is case-sensitive, for the renaming extensions and for the .exe test in
// ExtractFile alike.
bool EndsWith(const std::string& text, const char* suffix) {
    const size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// The names directly in a folder; empty when it cannot be listed.
std::vector<std::string> ListFolder(const std::string& directory) {
    std::vector<std::string> names;
    // The names are collected first, so callers can delete and rename without disturbing a listing
    // in progress. RenameTempFiles needs them sorted for its binary search.
    File::Enumerate(directory.c_str(), &names, [](const File::EnumerateEntry& entry) {
        static_cast<std::vector<std::string>*>(entry.context)->push_back(entry.name);
        return true;
    });
    std::sort(names.begin(), names.end());
    return names;
}

// A folder goes with everything in it; a link or a file is unlinked, never what it names.
bool RemoveEntry(const std::string& path) {
    switch (KindOf(path)) {
        case Kind::kMissing:
            return true;
        case Kind::kDirectory:
            return File::RemoveTree(path.c_str());
        default:
            return File::Delete(path.c_str());
    }
}

void RemoveEntriesEndingIn(const std::string& directory, const char* extension) {
    for (const std::string& name : ListFolder(directory)) {
        if (EndsWith(name, extension)) RemoveEntry(Joined(directory, name));
    }
}

// No folder between the extraction folder and the path may be a link, so that a link planted
// on the way is never written through. What is missing is made afresh; a file in the way makes
// the folder's creation fail.
bool NoLinkOnTheWay(const std::string& directory, const std::string& path) {
    // Neither the directory itself nor the last part of the path is checked: for /d and
    // /d/a.temp/b/c the loop looks at /d/a.temp and /d/a.temp/b. The first part that is no folder
    // settles the answer, as nothing can lie below it.
    for (size_t at = directory.size(); (at = path.find('/', at + 1)) != std::string::npos;) {
        const Kind kind = KindOf(path.substr(0, at));
        if (kind != Kind::kDirectory) return kind != Kind::kLink;
    }
    return true;
}

// Archives carry no modes: programs are made executable, and nothing is writable by others.
bool SetFileMode(Kelvat::HZFILERecord* file, bool program) {
    File::StreamRecord* record = Kelvat::ZFileGetStreamRecord(file);
    // Working on the open handle instead of the path means the mode goes to the file just created,
    // whatever the name points to by then.
    if (record == nullptr || record->handle < 0) return false;
    struct stat st {};
    if (fstat(record->handle, &st) != 0) return false;
    // A file made as 0666 becomes 0644, and a program 0755, because each read bit shifted by two
    // is the matching execute bit. A private 0600 stays private and becomes 0700 for a program.
    mode_t mode = st.st_mode & 0644;
    if (program) mode |= (mode & 0444) >> 2;
    return fchmod(record->handle, mode) == 0;
}

// Owns a buffer from ZFileReadWholeFile and frees it on every way out, exceptions included. It
// must not be copied, as both copies would free the same buffer.
struct WholeFile {
    void* buffer = nullptr;
    uint64_t size = 0;
    ~WholeFile() {
        if (buffer != nullptr) Kelvat::ZFileFreeWholeFile(buffer);
    }
};

// The file on disk, written whole; false leaves nothing of it behind.
bool WriteNewFile(const std::string& path, bool program, const WholeFile& content,
                  int32_t* failure) {
    // A relative name would be taken below the library's base folder.
    const std::string absolute = File::GetAbsolutePath(path.c_str());
    Kelvat::HZFILERecord* file = nullptr;
    if (absolute.empty() ||
        !Kelvat::ZFileCreateFile(absolute.c_str(), 0, content.size, kCreateNewOnDisk, &file) ||
        file == nullptr || !SetFileMode(file, program)) {
        // The delete runs only when a record was handed back, so a file that this call could not
        // create is not removed.
        if (file != nullptr) {
            Kelvat::CloseWrittenFile(file);
            File::Delete(absolute.c_str());
        }
        *failure = kCreateFailure;
        return false;
    }
    bool written = true;
    const auto* bytes = static_cast<const uint8_t*>(content.buffer);
    // A file of 2684354560 bytes goes out as two pieces of 1073741824 and one of 536870912. An
    // empty file skips the loop and is only created and closed.
    for (uint64_t at = 0; written && at < content.size; at += kWritePiece) {
        const auto count = static_cast<uint32_t>(std::min(kWritePiece, content.size - at));
        written = Kelvat::ZFileWriteFile(count, file, bytes + at);
    }
    // The close stands first in the condition so that it also runs after a failed write. A failing
    // close counts as a failed write too, and the file is deleted.
    written = Kelvat::CloseWrittenFile(file) && written;
    if (!written) {
        File::Delete(absolute.c_str());
        *failure = kWriteFailure;
    }
    return written;
}

void RenameEntries(const std::string& directory, const std::vector<std::string>& names,
                   const char* failureMessage, const AnalyticsAccessor& analytics,
                   std::string (*target)(const std::string& name)) {
    // The first failure throws and leaves the renames before it in place. A retry copes with that
    // because RenameTempFiles lists the folder anew.
    for (const std::string& name : names) {
        const std::string to = Joined(directory, target(name));
        if (!File::Move(Joined(directory, name).c_str(), to.c_str())) {
            VEMO_LOG(kLog, vemo::log::kError)
                << failureMessage << ": " << name << " -> " << target(name);
            ReportMessage(analytics, failureMessage, directory);
            throw BootstrapperException(kRenameFailure);
        }
    }
}

}  // namespace

namespace Extractor {

std::string TempPath(const std::string& directory, const std::string& relativeName) {
    std::string path = directory;
    if (path.empty() || !Quillmar::String::IsSeparator(path.back())) path += '/';
    // Only the first part gets the extension: Data\x\a.kvt becomes Data.temp/x/a.kvt below the
    // directory, and a.exe becomes a.exe.temp. A whole tree can then be put in place by renaming
    // its top folder.
    const size_t cut = relativeName.find_first_of("/\\");
    if (cut == std::string::npos) return path + DiskForm(relativeName) + kTempExtension;
    return path + DiskForm(relativeName.substr(0, cut)) + kTempExtension +
           DiskForm(relativeName.substr(cut));
}

void ExtractArchive(ExtractionContext& context, const std::string& subPath) {
    // Leftovers of an earlier run have to go first, or the renaming would put them in place as if
    // they came from this archive.
    RemoveEntriesEndingIn(context.extractionDirectory, kTempExtension);
    RemoveEntriesEndingIn(context.extractionDirectory, kTrashExtension);

    Kelvat::Enumerator* enumerator = nullptr;
    if (!ProbeArchive(context, subPath, &enumerator)) {
        VEMO_LOG(kLog, vemo::log::kError) << "Failed to open enumerator subpath for " << subPath;
        throw BootstrapperException(kNoEnumerator);
    }
    {
        // Closes the enumerator at the end of this block, so also when an entry throws, and before
        // the renaming starts.
        struct Closer {
            Kelvat::Enumerator* enumerator;
            ~Closer() { Kelvat::ZFileCloseArchiveEnumerator(enumerator); }
        } closer{enumerator};
        ExtractEntries(context, enumerator);
    }

    // Only the renaming is repeated, since the written entries are still there. The last failure
    // is passed on to the caller. The quit check covers a stopped extraction as well, so a partial
    // set of entries is never swapped in.
    for (int32_t attempt = 1; attempt <= kRenameAttempts; ++attempt) {
        if (QuitRequested(context)) return;
        try {
            RenameTempFiles(context);
        } catch (const BootstrapperException&) {
            if (attempt == kRenameAttempts) throw;
            if (context.wait) {
                context.wait(kRenameRetryMs);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(kRenameRetryMs));
            }
            continue;
        }
        if (attempt > 1) {
            ReportMessage(context.analytics, "Retry rename temporary files succeeded after failing",
                          "");
        }
        return;
    }
}

bool ProbeArchive(ExtractionContext& context, const std::string& subPath,
                  Kelvat::Enumerator** enumerator) {
    *enumerator = nullptr;
    if (!subPath.empty()) {
        // On success the view takes the place of the archive handle, which is closed, so the
        // context still holds one handle and later reads use names relative to subPath. A second
        // call would look for subPath inside that view. If the view cannot be opened, the old
        // handle stays.
        Kelvat::ZFileArchiveHandle view = 0;
        if (!Kelvat::ZFileOpenArchiveView(context.archive, subPath.c_str(), 2, &view)) {
            return false;
        }
        Kelvat::ZFileCloseArchive(context.archive);
        context.archive = view;
    }
    if (context.archive == 0) return false;
    return Kelvat::ZFileOpenArchiveEnumerator(
               context.archive, "",
               Kelvat::kEnumRecurse | Kelvat::kEnumFiles | Kelvat::kEnumFolders, enumerator) &&
           *enumerator != nullptr;
}

void ExtractEntries(ExtractionContext& context, Kelvat::Enumerator* enumerator) {
    if (QuitRequested(context)) return;
    char name[kNameBufferSize];
    for (;;) {
        // Cleared each time, so that a result without a name does not show the one from the entry
        // before.
        name[0] = '\0';
        const int32_t result = enumerator->Next(name, sizeof name);
        const bool entry = result == Kelvat::kEnumFile || result == Kelvat::kEnumFolder;
        if (result == Kelvat::kEnumEnd) return;
        // Checked before the name is logged or made into a path; the debug entries below can
        // therefore print it as it is, while this branch needs Printable.
        if (entry && !IsSafeEntryName(name)) {
            VEMO_LOG(kLog, vemo::log::kError)
                << "Archive entry name is not a safe relative path: " << Printable(name);
            ReportMessage(context.analytics, "Unsafe Archive Entry Name", Printable(name));
            throw BootstrapperException(kEnumerateFailure);
        }
        if (result == Kelvat::kEnumFile) {
            VEMO_LOG(kLog, vemo::log::kDebug) << "Extracting file: " << name;
            ExtractFile(context, name);
        } else if (result == Kelvat::kEnumFolder) {
            VEMO_LOG(kLog, vemo::log::kDebug) << "Creating directory: " << name;
            CreateTemporaryDirectory(context, name);
        } else if (result == 1 || result == 4 || result == 5 || result == 6) {
            VEMO_LOG(kLog, vemo::log::kError)
                << "An error occurred while enumerating archive. result=" << result;
            ReportMessage(context.analytics,
                          "Enumerate Archive Failure: " + std::to_string(result), "");
            throw BootstrapperException(kEnumerateFailure);
        }
        // A quit takes effect between entries, so the current file is still written to its end.
        if (QuitRequested(context)) return;
    }
}

void ExtractFile(ExtractionContext& context, const std::string& name) {
    const std::string temp = TempPath(context.extractionDirectory, name);

    // The whole entry is read into memory before the disk is touched, so a read failure leaves no
    // new file or folder for it.
    WholeFile content;
    if (!Kelvat::ZFileReadWholeFile(context.archive, name.c_str(), &content.buffer, &content.size,
                                    0, 0)) {
        VEMO_LOG(kLog, vemo::log::kError)
            << "Tried to extract file from archive, but failed. file=" << name;
        ReportErrorCode(context.analytics, kReadFailure, name);
        throw BootstrapperException(kReadFailure);
    }

    if (!NoLinkOnTheWay(context.extractionDirectory, temp)) {
        VEMO_LOG(kLog, vemo::log::kError)
            << "Failed to create file on disk during extraction: " << temp;
        ReportErrorCode(context.analytics, kCreateFailure, temp);
        throw BootstrapperException(kCreateFailure, {{"file", temp}});
    }
    CreateParentDirectory(temp, context.analytics);

    const uint64_t free =
        context.freeSpace ? context.freeSpace(temp) : File::GetFreeSpace(temp.c_str());
    // A file exactly as large as the free space is still tried.
    if (free < content.size) {
        ReportErrorCode(context.analytics, kNoSpace, std::to_string(content.size));
        throw BootstrapperException(kNoSpace);
    }

    // Preset because a too long path or a link ends the condition before WriteNewFile can set a
    // code. The link check is repeated here since the parent folders now exist and may differ from
    // what the first check saw.
    int32_t failure = kCreateFailure;
    if (temp.size() >= kPathBufferSize || !NoLinkOnTheWay(context.extractionDirectory, temp) ||
        !WriteNewFile(temp, EndsWith(name, ".exe"), content, &failure)) {
        if (failure == kCreateFailure) {
            VEMO_LOG(kLog, vemo::log::kError)
                << "Failed to create file on disk during extraction: " << temp;
        }
        ReportErrorCode(context.analytics, failure, temp);
        throw BootstrapperException(failure, {{"file", temp}});
    }
    ++context.fileCount;
    // Called only after a complete write, with the archive's name and not the .temp path. The
    // buffer is freed when this method returns, so the callback must not keep the pointer.
    if (context.onFileWritten) context.onFileWritten(name, content.buffer, content.size);
}

void CreateTemporaryDirectory(ExtractionContext& context, const std::string& name) {
    const std::string temp = TempPath(context.extractionDirectory, name);
    // A folder made earlier for one of its files is accepted, so the archive may list files and
    // folders in either order. The last check uses KindOf so that a link in the folder's place is
    // refused.
    if (temp.size() < kPathBufferSize && NoLinkOnTheWay(context.extractionDirectory, temp) &&
        (KindOf(temp) == Kind::kDirectory || File::CreateDirectory(temp.c_str(), true)) &&
        KindOf(temp) == Kind::kDirectory) {
        return;
    }
    VEMO_LOG(kLog, vemo::log::kError) << "Failed to create temporary directory. relativePath="
                                      << name << " tempPath=" << temp;
    ReportErrorCode(context.analytics, kFolderFailure, temp);
    throw BootstrapperException(kFolderFailure, {{"directory", temp}});
}

void CreateParentDirectory(const std::string& fullPath, const AnalyticsAccessor& analytics) {
    char folder[kPathBufferSize];
    const bool fits = fullPath.size() < kPathBufferSize &&
                      Quillmar::String::SplitPath(fullPath.c_str(), folder, sizeof folder,
                                                  nullptr, 0);
    // Emptied so that the log entry and the exception below do not read a buffer that was never
    // filled.
    if (!fits) folder[0] = '\0';
    // An empty folder part means there is nothing to create. The second IsDirectory covers a
    // folder that somebody else made between the first look and the failed creation.
    if (fits && (folder[0] == '\0' || File::IsDirectory(folder) ||
                 File::CreateDirectory(folder, true) || File::IsDirectory(folder))) {
        return;
    }
    VEMO_LOG(kLog, vemo::log::kError) << "Failed to create parent directory. fullPath="
                                      << fullPath << " directory=" << folder;
    ReportErrorCode(analytics, kFolderFailure, folder);
    throw BootstrapperException(kFolderFailure, {{"directory", folder}});
}

void RenameTempFiles(ExtractionContext& context) {
    const std::string& directory = context.extractionDirectory;

    const std::vector<std::string> before = ListFolder(directory);
    std::vector<std::string> replaced;
    // A name is in the way when its .temp twin exists too. With Data, Data.temp and Readme, Data
    // is moved to Data.trash and Readme is left alone. Folders are replaced, not merged: files in
    // the old Data that the archive lacks are gone afterwards.
    for (const std::string& name : before) {
        if (std::binary_search(before.begin(), before.end(), name + kTempExtension)) {
            replaced.push_back(name);
        }
    }
    RenameEntries(directory, replaced, "Rename Conflicting Files Failure", context.analytics,
                  [](const std::string& name) { return name + kTrashExtension; });

    std::vector<std::string> temporary;
    // Listed again because the first round of renames changed the names.
    for (const std::string& name : ListFolder(directory)) {
        if (EndsWith(name, kTempExtension)) temporary.push_back(name);
    }
    RenameEntries(directory, temporary, "Rename Temp Files Failure", context.analytics,
                  [](const std::string& name) {
                      return name.substr(0, name.size() - std::strlen(kTempExtension));
                  });

    // The old entries are deleted only after all new ones are in place; a failed rename throws
    // before this point and keeps them on disk.
    RemoveEntriesEndingIn(directory, kTrashExtension);
}

bool VerifyExtraction(ExtractionContext& context, Kelvat::Enumerator* enumerator) {
    // A stopped check also returns true, so a caller has to ask the controller to tell it from a
    // full pass.
    if (QuitRequested(context)) return true;
    char name[kNameBufferSize];
    for (;;) {
        name[0] = '\0';
        const int32_t result = enumerator->Next(name, sizeof name);
        if (result == Kelvat::kEnumEnd) return true;
        if ((result == Kelvat::kEnumFile || result == Kelvat::kEnumFolder) &&
            !IsSafeEntryName(name)) {
            VEMO_LOG(kLog, vemo::log::kError) << "An archive entry lies outside the folder";
            return false;
        }
        if (result == Kelvat::kEnumFile) {
            if (!VerifyFile(context, name)) {
                ReportMessage(context.analytics, "Verify File failure", name);
                return false;
            }
        } else if (result == Kelvat::kEnumFolder) {
            // Looks under the final name, without .temp, and a link to a folder does not count as
            // one. Entries on disk that the archive lacks go unnoticed.
            if (KindOf(Joined(context.extractionDirectory, name)) != Kind::kDirectory) {
                ReportMessage(context.analytics, "No Directory Found", name);
                return false;
            }
        } else if (result == 1 || result == 4 || result == 5 || result == 6) {
            VEMO_LOG(kLog, vemo::log::kError) << "Error while enumerating archive: " << result;
            return false;
        }
        if (QuitRequested(context)) return true;
    }
}

bool VerifyFile(ExtractionContext& context, const std::string& name) {
    const std::string path = Joined(context.extractionDirectory, name);
    uint8_t diskMd5[16] = {};
    WholeFile disk;
    struct stat st {};
    // lstat does not follow links, so a link in place of the file leaves the digest unset even
    // when its target has the right content.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // The whole-file read refuses an empty file; its digest is that of nothing.
        if (st.st_size == 0 || Kelvat::ZFileReadWholeFile(0, path.c_str(), &disk.buffer,
                                                          &disk.size, 0, kReadFromDiskOnly)) {
            Quillmar::Hash::ComputeMd5(diskMd5, disk.buffer, disk.size);
        }
    }
    static constexpr uint8_t kNone[16] = {};
    // The digest is filled only after a regular file was read, so zeros mean that it is missing,
    // unreadable or of another kind.
    if (std::memcmp(diskMd5, kNone, sizeof kNone) == 0) return false;

    Kelvat::HZFILERecord* file = nullptr;
    if (Kelvat::ZFileOpenFile(context.archive, name.c_str(), 0, &file) == Kelvat::kOpenFailed ||
        file == nullptr) {
        return false;
    }
    const uint64_t archiveSize = Kelvat::ZFileGetFileSize(file);
    Kelvat::ZFileCloseFile(file);
    // The archive's size must match and stay below 4294967296; for an empty file disk.size is
    // still 0 from its initialiser. This comes before the digests because an entry without one is
    // judged by size alone.
    if (archiveSize >= kSizeLimit || archiveSize != disk.size) return false;

    Kelvat::KvtBlockEntry entry;
    if (!Kelvat::GetFileEntry(context.archive, name.c_str(), nullptr, 0, nullptr, nullptr,
                              &entry)) {
        return false;
    }
    // Archives store no digest for an empty file: there the sizes say all.
    if (std::memcmp(entry.md5, kNone, sizeof kNone) == 0) return archiveSize == 0;
    return std::memcmp(entry.md5, diskMd5, sizeof diskMd5) == 0;
}

}  // namespace Extractor
}  // namespace Bootstrapper
