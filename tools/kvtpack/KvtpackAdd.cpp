// kvtpack's add and pack: files from a folder into an archive.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "archive/ArchiveGlobals.h"
#include "archive/FileApi.h"
#include "archive/FileWrite.h"
#include "archive/FormatConstants.h"
#include "archive/Listfile.h"
#include "archive/Signature.h"
#include "archive/ZFile.h"
#include "archive/patch/Patch.h"
#include "tools/kvtpack/Kvtpack.h"

namespace Kvtpack {

namespace fs = std::filesystem;
namespace Kelvat = Quillmar::Kelvat;

namespace {

// An empty list stores files as they are.
std::optional<std::vector<uint16_t>> ParseCodecs(const std::string& text) {
    // Names are matched exactly, so "ZLIB" is not found here and falls through to the number form,
    // where it is refused.
    static const std::map<std::string, uint16_t> kNames = {
        {"zlib", System_ZComp::kCodecZlib},
        {"bzip2", System_ZComp::kCodecBzip2},
        {"lzma", System_ZComp::kCodecLzma},
        {"sparse", System_ZComp::kCodecSparse},
        {"sparse+zlib", System_ZComp::kCodecSparseZlib},
        {"sparse+bzip2", System_ZComp::kCodecSparseBzip2},
    };
    std::vector<uint16_t> list;
    // The word counts only as the whole text. In "stored,zlib" it is looked up as a codec name, is
    // not found, and the whole option is refused.
    if (text == "stored") return list;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        // After the last comma, comma is npos and the length runs past the end, so substr takes
        // the rest of the text. The colon split below works the same way: with no colon, type is
        // the whole entry.
        const std::string entry = text.substr(start, comma - start);
        const size_t colon = entry.find(':');
        const std::string type = entry.substr(0, colon);
        std::optional<uint32_t> code;
        if (const auto named = kNames.find(type); named != kNames.end()) {
            code = named->second;
        } else if (const std::optional<uint32_t> number = ParseNumber(type);
                   number && *number <= 0xFF) {
            code = *number;
        }
        // An entry without a colon gets level 0. One with a colon must have a number after it,
        // because ParseNumber's empty result replaces the 0 and is refused below.
        std::optional<uint32_t> level = uint32_t{0};
        if (colon != std::string::npos) level = ParseNumber(entry.substr(colon + 1));
        if (!code || !level || *level > 0xFF) {
            Fail("not a codec: \"" + entry + "\" (see kvtpack help)");
            return std::nullopt;
        }
        // The level goes in the high byte and the codec's code in the low one: "0x10:3" becomes 3
        // << 8 | 0x10, which is 0x0310. The bounds of 0xFF above keep a typed code and its level
        // from running into each other.
        list.push_back(static_cast<uint16_t>(*level << 8 | *code));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return list;
}

// One file found by CollectFiles and later written by StoreFile.
struct SourceFile {
    fs::path path;
    std::string name;  // in the archive
    // Taken during the walk. StoreFile declares it to the archive before it reads any data, then
    // reads exactly this many bytes.
    uint64_t size = 0;
};

// Folds a to z and leaves other bytes alone, so letters outside ASCII still compare exactly. It
// serves both the reserved names and the search for names that differ only in case.
std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Every file below folder with its archive name, sorted by name; nothing when any name cannot
// be stored as it stands.
std::optional<std::vector<SourceFile>> CollectFiles(const fs::path& folder,
                                                    const std::string& prefix) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        Fail(folder.string() + ": not a folder");
        return std::nullopt;
    }
    std::vector<SourceFile> files;
    // A refusal is noted and the work goes on, so one run reports every bad name it meets; the
    // result is withheld at the end.
    bool refused = false;
    auto refuse = [&](const fs::path& path, const std::string& why) {
        Fail(path.string() + ": " + why);
        refused = true;
    };
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, error);
    // The error_code forms are used throughout so that an unreadable folder ends the loop and
    // gives a message instead of throwing. Every continue below still goes through increment.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path& path = it->path();
        // The status of the entry itself, not of what it points to. A link to a folder therefore
        // counts as a link and is refused below, not taken for a folder.
        const fs::file_status status = it->symlink_status(error);
        if (error) break;
        std::string name;
        bool safe = true;
        // The path below folder is rebuilt with the archive's separator: for folder "data",
        // "data/ui/icon.png" becomes "ui\icon.png".
        for (const fs::path& part : path.lexically_relative(folder)) {
            // On disk a backslash is part of a name; in the archive it would start a folder.
            if (part.string().find('\\') != std::string::npos) safe = false;
            name += (name.empty() ? "" : "\\") + part.string();
        }
        if (!safe) {
            refuse(path, "a name holding '\\' would name another folder in the archive");
            // Everything below such a folder would carry the same bad part, so the walk does not
            // enter it and the folder is reported once.
            it.disable_recursion_pending();
            continue;
        }
        // Folders get no entry of their own; they survive as parts of their files' names, so an
        // empty folder leaves no trace.
        if (fs::is_directory(status)) continue;
        if (fs::is_symlink(status) || !fs::is_regular_file(status)) {
            refuse(path, "not a regular file (links are not followed)");
            continue;
        }
        if (!prefix.empty()) name = prefix + "\\" + name;
        const uint64_t size = fs::file_size(path, error);
        if (error) break;
        files.push_back({path, name, size});
    }
    if (error) {
        Fail(folder.string() + ": cannot read the folder: " + error.message());
        return std::nullopt;
    }
    // Directory order is not specified, so sorting makes the order of storing the same from run to
    // run. It must come before the pointers into files are taken below.
    std::sort(files.begin(), files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });
    // Holds pointers into files, which must not grow or be reordered while this map is in use.
    std::map<std::string, const SourceFile*> seen;  // names compare without case in an archive
    for (const SourceFile& file : files) {
        if (!Kelvat::IsSafeRelativeName(file.name.c_str()) ||
            file.name.find_first_of("\r\n") != std::string::npos) {
            refuse(file.path, "not a safe name in an archive: \"" + file.name + "\"");
        } else if (file.name.size() > Kelvat::kMaxListfileNameLength) {
            refuse(file.path, "its name is longer than an archive's listfile holds (" +
                                  std::to_string(Kelvat::kMaxListfileNameLength) + " bytes)");
        } else if (std::any_of(
                       std::begin(Kelvat::kSpecialFileNames), std::end(Kelvat::kSpecialFileNames),
                       [&](const char* special) { return Upper(special) == Upper(file.name); })) {
            refuse(file.path, "\"" + file.name + "\" is a name the archive keeps for itself");
        } else if (const auto [other, added] = seen.emplace(Upper(file.name), &file); !added) {
            // The file named in the message is the one sorted first. With "README.txt" and
            // "readme.txt", capitals sort lower, so "readme.txt" is refused and "README.txt" is
            // named as the other.
            refuse(file.path, "its name differs only in case from " + other->second->path.string());
        }
    }
    if (refused) return std::nullopt;
    return files;
}

bool StoreFile(Kelvat::ZFileArchiveHandle handle, const SourceFile& source, uint32_t blockFlags) {
    std::ifstream in(source.path, std::ios::binary);
    if (!in) {
        Fail(source.path.string() + ": cannot open: " + std::strerror(errno));
        return false;
    }
    System_Kelvat::HZFILERecord* file = nullptr;
    // The full size is declared here, before any data, so the loop below has to deliver exactly
    // that much. An empty file skips the loop and is just created and closed.
    if (!Kelvat::ZFileCreateFile(source.name.c_str(), handle, source.size,
                                 Kelvat::kCreateReplace | blockFlags, &file)) {
        FailInLibrary(source.name + ": cannot create in the archive");
        return false;
    }
    std::vector<char> buffer(1 << 20);
    uint64_t left = source.size;
    bool written = true;
    while (left > 0 && written) {
        // Pieces of at most 1 MiB: a file of 2,500,000 bytes goes in as 1,048,576, 1,048,576 and
        // 402,848.
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        // A read that comes up short fails as a whole, which is how a file that shrank after the
        // walk is noticed.
        if (!in.read(buffer.data(), static_cast<std::streamsize>(chunk))) {
            Fail(source.path.string() + ": changed while it was read");
            written = false;
        } else if (!Kelvat::ZFileWriteFile(static_cast<uint32_t>(chunk), file, buffer.data())) {
            FailInLibrary(source.name + ": cannot write into the archive");
            written = false;
        }
        left -= written ? chunk : 0;
    }
    // The close comes first in the condition so that it runs after a failed write too. Its own
    // failure is reported only when no earlier message explains the trouble.
    if (!Kelvat::CloseWrittenFile(file) && written) {
        FailInLibrary(source.name + ": cannot finish in the archive");
        return false;
    }
    return written;
}

struct AddSettings {
    std::string prefix;
    // Stands when --codecs is not given. An empty list, from "stored", makes AddFolder leave out
    // the compression flag.
    std::vector<uint16_t> codecs{System_ZComp::kCodecZlib};
};

bool ReadAddSettings(const Arguments& args, AddSettings* settings) {
    settings->prefix = TextOption(args, "--prefix");
    if (!settings->prefix.empty() && !Kelvat::IsSafeRelativeName(settings->prefix.c_str())) {
        Fail("--prefix: not a safe name in an archive: \"" + settings->prefix + "\"");
        return false;
    }
    // Presence is tested on its own because TextOption gives "" both for a missing option and for
    // one without a value.
    if (args.options.count("--codecs") != 0) {
        const std::optional<std::vector<uint16_t>> codecs =
            ParseCodecs(TextOption(args, "--codecs"));
        if (!codecs) return false;
        settings->codecs = *codecs;
    }
    return true;
}

// A changed archive's signature entry is made anew, unsigned, and the changes written.
bool SignEmptyAndClose(OpenArchive& archive, const std::string& path) {
    // Has to precede the close, which writes the changes and gives up the handle.
    if (!Kelvat::CreateEmptySignature(archive.Handle())) {
        FailInLibrary(path + ": cannot make the signature entry");
        return false;
    }
    // Closed by hand, not left to the destructor, because a destructor could not report that
    // writing the changes failed.
    if (!archive.Close()) {
        FailInLibrary(path + ": cannot write the changes");
        return false;
    }
    return true;
}

// Files stored before a failure stay in the archive; the signature entry is made last.
bool AddFolder(const std::string& path, const std::string& folder, const AddSettings& settings) {
    // Done before the archive is opened, so a refused name or an unreadable folder leaves the
    // archive untouched.
    const std::optional<std::vector<SourceFile>> files = CollectFiles(folder, settings.prefix);
    if (!files) return false;
    const std::vector<uint16_t>& codecs = settings.codecs;

    OpenArchive archive;
    if (!archive.Open(path, Kelvat::kArchiveForWriting | Kelvat::kArchiveReadTablesAtOpen)) {
        return false;
    }
    if (!codecs.empty()) {
        // The codec list belongs to the archive, not to a single file, so it is set once under the
        // lock before the first file is stored. The guard ends with this block and is not held
        // during the writes.
        Kelvat::ArchiveLockGuard held(archive.Handle(), true);
        if (!held) {
            FailInLibrary(path + ": the archive went away");
            return false;
        }
        held.Archive()->compressionList = codecs;
    }
    const uint32_t blockFlags = codecs.empty() ? 0u : uint32_t{Kelvat::kBlockZComp};
    for (const SourceFile& file : *files) {
        if (!StoreFile(archive.Handle(), file, blockFlags)) return false;
    }
    return SignEmptyAndClose(archive, path);
}

// The patch is written through the library's patch-file path, which takes its sizes and MD5s
// from the patch's first chunks; everything else about it is the library's to check on reads.
bool AddPatchFile(const std::string& path, const std::string& name, const fs::path& patchPath) {
    std::ifstream in(patchPath, std::ios::binary);
    if (!in) {
        Fail(patchPath.string() + ": cannot open: " + std::strerror(errno));
        return false;
    }
    const std::vector<char> patch((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) {
        Fail(patchPath.string() + ": cannot read");
        return false;
    }
    // The largest size accepted is 4,294,967,267 bytes, which keeps the total within 32 bits even
    // with 28 bytes added.
    if (patch.empty() || patch.size() > 0xFFFFFFFFu - 28) {
        Fail(patchPath.string() + ": not a patch an archive can hold (" +
             std::to_string(patch.size()) + " bytes)");
        return false;
    }
    // Checked before the archive is touched: the create replaces a file of the same name.
    Quillmar::Patch::ChunkedPatchInfo info;
    std::string reason;
    if (!Quillmar::Patch::ReadChunkedPatchInfo(reinterpret_cast<const uint8_t*>(patch.data()),
                                               patch.size(), &info, &reason)) {
        Fail(patchPath.string() + ": not taken as a patch: " + reason);
        return false;
    }
    OpenArchive archive;
    if (!archive.Open(path, Kelvat::kArchiveForWriting | Kelvat::kArchiveReadTablesAtOpen)) {
        return false;
    }
    System_Kelvat::HZFILERecord* file = nullptr;
    if (!Kelvat::ZFileCreateFile(name.c_str(), archive.Handle(), patch.size(),
                                 Kelvat::kCreateReplace | uint32_t{Kelvat::kBlockPatch}, &file)) {
        FailInLibrary(name + ": cannot create in the archive");
        return false;
    }
    bool written = true;
    // Same 1 MiB steps as StoreFile, but from memory: 1,500,000 bytes go in as 1,048,576 and
    // 451,424.
    for (size_t at = 0; at < patch.size() && written; at += 1 << 20) {
        const size_t chunk = std::min<size_t>(patch.size() - at, 1 << 20);
        written = Kelvat::ZFileWriteFile(static_cast<uint32_t>(chunk), file, patch.data() + at);
    }
    if (!written) FailInLibrary(name + ": cannot write into the archive");
    if (!Kelvat::CloseWrittenFile(file) && written) {
        FailInLibrary(name + ": cannot finish in the archive");
        return false;
    }
    // The file has been closed by now; a failed write must not go on to the signature entry.
    if (!written) return false;
    return SignEmptyAndClose(archive, path);
}

}  // namespace

int AddPatch(const Arguments& args) {
    if (!Expect(args, 3, {})) return kExitUsage;
    std::string name = args.positional[1];
    // Done before the checks so that they see the name as it will be stored: "data/map.bin" is
    // tested as "data\map.bin".
    std::replace(name.begin(), name.end(), '/', '\\');
    const bool special =
        std::any_of(std::begin(Kelvat::kSpecialFileNames), std::end(Kelvat::kSpecialFileNames),
                    [&](const char* reserved) { return Upper(reserved) == Upper(name); });
    // The name is typed here and does not pass through CollectFiles, so the same rules are applied
    // again. Breaking them counts as wrong usage, and the archive is not opened.
    if (!Kelvat::IsSafeRelativeName(name.c_str()) || special ||
        name.find_first_of("\r\n") != std::string::npos ||
        name.size() > Kelvat::kMaxListfileNameLength) {
        Fail("not a name a patch file can have: \"" + name + "\"");
        return kExitUsage;
    }
    return AddPatchFile(args.positional[0], name, args.positional[2]) ? kExitDone : kExitFailed;
}

int Add(const Arguments& args) {
    if (!Expect(args, 2, {"--prefix", "--codecs"})) return kExitUsage;
    AddSettings settings;
    if (!ReadAddSettings(args, &settings)) return kExitUsage;
    return AddFolder(args.positional[0], args.positional[1], settings) ? kExitDone : kExitFailed;
}

int Pack(const Arguments& args) {
    if (!Expect(args, 2,
                {"--version", "--sector-size", "--piece-size", "--prefix", "--codecs", "--key"})) {
        return kExitUsage;
    }
    CreateSettings settings;
    AddSettings adding;
    // Both sets of options are read before the archive is created, so a mistyped option leaves no
    // file behind.
    if (!ReadCreateSettings(args, &settings) || !ReadAddSettings(args, &adding)) {
        return kExitUsage;
    }
    const std::string& path = args.positional[0];
    // CreateArchive refuses an existing path, and returning here skips the removal below, so an
    // archive that was already there is not deleted.
    if (!CreateArchive(path, settings)) return kExitFailed;
    // Signing comes after AddFolder has returned, when its handle is closed and the unsigned entry
    // is in place. Without --key the archive stays unsigned.
    const bool packed =
        AddFolder(path, args.positional[1], adding) &&
        (args.options.count("--key") == 0 || SignArchive(path, TextOption(args, "--key")));
    if (!packed) {
        // Half an archive is no archive.
        std::error_code ignored;
        // AddFolder's handle has gone out of scope by now. A failed removal is passed over, as the
        // exit code already reports the failure.
        fs::remove(path, ignored);
        return kExitFailed;
    }
    return kExitDone;
}

}  // namespace Kvtpack
