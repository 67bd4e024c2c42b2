/*
 * Keeps typed settings as a two-level map, key to name to value, in one text file. A read loads
 * and parses the file afresh, so nothing is cached between calls. A change takes a lock file,
 * loads the map, edits it in memory, serializes it and renames a new file over the old one.
 * Readers take no lock, because the rename leaves them with either the whole old file or the whole
 * new one. Failures return a status and put their code in LastError.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/ErrorCodes.h"
#include "platform/SettingsStore.h"

namespace platform {
namespace {

// Parse compares these bytes exactly, line feed included, so a store under a different header
// counts as corrupt and the next write replaces it.
constexpr std::string_view kHeader = "vastmoor-settings 1\n";

char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Orders keys and names without regard to ASCII case, so the maps hold one entry for "Answer" and
// "ANSWER", under the spelling inserted first. is_transparent lets find take a string_view without
// building a std::string.
struct LessNoCase {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; ++i) {
            const unsigned char x = FoldAscii(a[i]), y = FoldAscii(b[i]);
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }
};

using Values = std::map<std::string, SettingValue, LessNoCase>;
using Keys = std::map<std::string, Values, LessNoCase>;

// Bytes that would break the line format are written as %XX; nothing else is touched, so a
// UTF-8 text stays readable in the file.
bool NeedsEscape(unsigned char c) {
    // A raw line feed would end the line and '=' the name; brackets frame a key line and '%'
    // starts an escape.
    return c < 0x20 || c == 0x7F || c == '%' || c == '=' || c == '[' || c == ']';
}

void AppendEscaped(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (NeedsEscape(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict: only what AppendEscaped writes is accepted.
bool Unescape(std::string_view text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '%') {
            // A raw byte that should have been escaped is refused, which catches the second '=' in
            // a payload such as "a=b".
            if (NeedsEscape(c)) return false;
            out += char(c);
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        const unsigned char decoded = static_cast<unsigned char>(high * 16 + low);
        // Each byte has one accepted spelling: "%3D" gives '=', but "%41" gives 'A', which needs
        // no escape, and is refused.
        if (!NeedsEscape(decoded)) return false;
        out += char(decoded);
        i += 2;
    }
    return true;
}

// The maps are sorted, so equal contents give equal bytes. A key without values still gets its
// bracket line and so survives a reload.
std::string Serialize(const Keys& keys) {
    std::string out(kHeader);
    for (const auto& [key, values] : keys) {
        out += '[';
        AppendEscaped(out, key);
        out += "]\n";
        for (const auto& [name, value] : values) {
            out += value.type == SettingType::kString ? "s " : "u ";
            AppendEscaped(out, name);
            out += '=';
            if (value.type == SettingType::kString) {
                AppendEscaped(out, value.text);
            } else {
                out += std::to_string(value.number);
            }
            out += '\n';
        }
    }
    return out;
}

// The whole text must be a store as Serialize writes one: a cut or edited file is corrupt
// rather than half read.
bool Parse(std::string_view text, Keys& keys) {
    keys.clear();
    if (text.substr(0, kHeader.size()) != kHeader) return false;
    text.remove_prefix(kHeader.size());
    Values* current = nullptr;
    std::string first, second;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) return false;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            if (!Unescape(line.substr(1, line.size() - 2), first) || first.empty()) return false;
            auto [it, inserted] = keys.try_emplace(first);
            // The map compares without case, so "[K]" after "[k]" is a duplicate and makes the
            // store corrupt.
            if (!inserted) return false;
            current = &it->second;
            continue;
        }
        if (current == nullptr || line.size() < 3 || line[1] != ' ') return false;
        const size_t equals = line.find('=', 2);
        if (equals == std::string_view::npos) return false;
        if (!Unescape(line.substr(2, equals - 2), first)) return false;
        const std::string_view payload = line.substr(equals + 1);
        SettingValue value;
        if (line[0] == 's') {
            if (!Unescape(payload, second)) return false;
            value = SettingValue::String(second);
        } else if (line[0] == 'u') {
            uint32_t number = 0;
            const auto [ptr, ec] =
                std::from_chars(payload.data(), payload.data() + payload.size(), number);
            // from_chars takes no sign for an unsigned type and reports 4294967296 as out of
            // range; the ptr test refuses digits followed by other text.
            if (ec != std::errc() || ptr != payload.data() + payload.size() || payload.empty()) {
                return false;
            }
            value = SettingValue::UInt32(number);
        } else {
            return false;
        }
        if (!current->try_emplace(first, std::move(value)).second) return false;
    }
    return true;
}

// Only kError comes with LastError set; for kMissing and kCorrupt the caller chooses the code, or
// carries on.
enum class Load { kOk, kMissing, kCorrupt, kError };

Load LoadStore(const std::string& path, Keys& keys) {
    keys.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Load::kMissing;
        SetLastErrorFromErrno(errno);
        return Load::kError;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        SetLastErrorFromErrno(errno);
        close(fd);
        return Load::kError;
    }
    // open succeeds on a folder too, so the type is checked, on the descriptor rather than by path
    // a second time.
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        SetLastError(kErrorAccessDenied);
        return Load::kError;
    }
    if (st.st_size < 0 || uint64_t(st.st_size) > SettingsStore::kMaxStoreBytes) {
        close(fd);
        return Load::kCorrupt;
    }
    // One byte more than the size tells a file that grew since fstat.
    std::string text(size_t(st.st_size) + 1, '\0');
    size_t got = 0;
    // read may give fewer bytes than asked. For a file of 100 bytes the buffer has 101: reaching
    // 100 and then reading 0 is normal, reaching 101 means the file grew.
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno(errno);
            close(fd);
            return Load::kError;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    close(fd);
    if (got > size_t(st.st_size)) return Load::kCorrupt;
    text.resize(got);
    return Parse(text, keys) ? Load::kOk : Load::kCorrupt;
}

// "a/b" gives "a", "/a" gives "/" and a bare "a" gives ".". Both "/" and "." give themselves,
// which is where MakeFolders stops climbing.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Run as root, what we create goes to the owner of the folder it is created in.
void GiveToFolderOwner(int fd, const std::string& folder) {
    if (geteuid() != 0) return;
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0 && st.st_uid != 0) {
        (void)fchown(fd, st.st_uid, st.st_gid);
    }
}

bool MakeFolders(const std::string& folder) {
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        SetLastError(kErrorPathNotFound);
        return false;
    }
    if (errno != ENOENT) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    const std::string parent = FolderOf(folder);
    // Climbs until a folder exists, then creates downwards: with only "/a" present, "/a/b/c" makes
    // "/a/b" and then "/a/b/c".
    if (parent != folder && !MakeFolders(parent)) return false;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        GiveToFolderOwner(fd, parent);
        close(fd);
    }
    return true;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// Writes the store through "<path>.new": flushed, renamed into place, then the folder
// flushed so the rename itself survives a crash.
bool ReplaceStore(const std::string& path, const std::string& folder, const std::string& text) {
    // The same folder means the same file system, which rename needs to swap the file in one step.
    const std::string temporary = path + ".new";
    // O_TRUNC clears what an interrupted write left behind. One fixed name suffices, since
    // ModifyStore calls this under the lock.
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    GiveToFolderOwner(fd, folder);
    // Without fsync before the rename, a crash could leave the store's name on a file whose data
    // had not reached the disk.
    if (!WriteAll(fd, text) || fsync(fd) != 0) {
        SetLastErrorFromErrno(errno);
        close(fd);
        unlink(temporary.c_str());
        return false;
    }
    if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        SetLastErrorFromErrno(errno);
        unlink(temporary.c_str());
        return false;
    }
    const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)fsync(dirFd);
        close(dirFd);
    }
    return true;
}

// Holds the store's lock file for one read-modify-write.
class WriterLock {
public:
    // The lock is a separate file because ReplaceStore puts a new file under the store's name: a
    // lock on the store itself would stay with the old one. A failed constructor leaves fd_ at -1
    // and LastError set, and the caller must ask Held.
    WriterLock(const std::string& path, const std::string& folder) {
        fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            SetLastErrorFromErrno(errno);
            return;
        }
        GiveToFolderOwner(fd_, folder);
        // flock belongs to this open of the file, so two threads of one process exclude each other
        // as two processes do.
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno(errno);
            close(fd_);
            fd_ = -1;
            return;
        }
    }
    ~WriterLock() {
        // Closing drops the lock. The file stays, since deleting it could let two writers hold
        // locks on different files.
        if (fd_ >= 0) close(fd_);
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// change returns false (with LastError set) to leave the store as it is. A write replaces a
// corrupt store; a removal has nothing to remove from one.
enum class Modify { kWrite, kRemove };
template <typename Change>
bool ModifyStore(const std::string& path, Modify kind, Change change) {
    if (path.empty()) {
        SetLastError(kErrorPathNotFound);
        return false;
    }
    const std::string folder = FolderOf(path);
    // A removal makes no folders: without the folder the lock file cannot be opened and the call
    // fails there.
    if (kind == Modify::kWrite && !MakeFolders(folder)) return false;
    // Held until return, so the load, the change and the rename form one step for other writers.
    WriterLock lock(path, folder);
    if (!lock.Held()) return false;
    Keys keys;
    switch (LoadStore(path, keys)) {
        case Load::kOk:
        case Load::kMissing:
            break;
        case Load::kCorrupt:
            if (kind == Modify::kRemove) {
                SetLastError(kErrorBadDatabase);
                return false;
            }
            // Nothing of it can be read anyway: start over, keeping a link to it for a look. The
            // store itself stays as it is until the new one replaces it.
            (void)unlink((path + ".corrupt").c_str());
            (void)link(path.c_str(), (path + ".corrupt").c_str());
            // Parse may have filled in the lines before the bad one.
            keys.clear();
            break;
        case Load::kError:
            return false;
    }
    if (!change(keys)) return false;
    const std::string text = Serialize(keys);
    // LoadStore treats a larger file as corrupt, so a store over the limit must not be written.
    if (text.size() > SettingsStore::kMaxStoreBytes) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    return ReplaceStore(path, folder, text);
}

// Relative paths are skipped, as they would change with the working directory. The order is
// XDG_CONFIG_HOME, HOME, then the user database; an empty result means no folder was found.
std::string ConfigFolder() {
    const char* config = getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return config;
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.config";
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::string(found->pw_dir) + "/.config";
    }
    return {};
}

}  // namespace

SettingsStore SettingsStore::ForCurrentUser() {
    const std::string config = ConfigFolder();
    // An empty folder must give an empty path, which Read and ModifyStore refuse; the suffix alone
    // would name a place under the root folder.
    return SettingsStore(config.empty() ? std::string() : config + "/vastmoor/settings");
}

SettingLookup SettingsStore::Read(std::string_view key, std::string_view name,
                                  SettingValue* value) const {
    if (path_.empty()) {
        SetLastError(kErrorPathNotFound);
        return SettingLookup::kFailed;
    }
    Keys keys;
    switch (LoadStore(path_, keys)) {
        case Load::kOk:
            break;
        case Load::kMissing:
            SetLastError(kErrorFileNotFound);
            return SettingLookup::kMissingKey;
        case Load::kCorrupt:
            SetLastError(kErrorBadDatabase);
            return SettingLookup::kFailed;
        case Load::kError:
            return SettingLookup::kFailed;
    }
    const auto foundKey = keys.find(key);
    if (foundKey == keys.end()) {
        SetLastError(kErrorFileNotFound);
        return SettingLookup::kMissingKey;
    }
    const auto foundValue = foundKey->second.find(name);
    if (foundValue == foundKey->second.end()) {
        SetLastError(kErrorFileNotFound);
        return SettingLookup::kMissingValue;
    }
    if (value != nullptr) *value = foundValue->second;
    return SettingLookup::kFound;
}

bool SettingsStore::Write(std::string_view key, std::string_view name, const SettingValue& value) {
    // Parse refuses "[]", so an empty key would make the whole store unreadable. An empty name is
    // allowed. A third type would be serialized as a number and come back as kUInt32.
    if (key.empty() || (value.type != SettingType::kString && value.type != SettingType::kUInt32)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    return ModifyStore(path_, Modify::kWrite, [&](Keys& keys) {
        auto foundKey = keys.find(key);
        if (foundKey == keys.end()) foundKey = keys.try_emplace(std::string(key)).first;
        Values& values = foundKey->second;
        auto foundValue = values.find(name);
        if (foundValue == values.end()) {
            values.try_emplace(std::string(name), value);
        } else {
            foundValue->second = value;
        }
        return true;
    });
}

// The key stays when its last value goes, so a later Read reports kMissingValue. Returning false
// from the change skips the rewrite.
bool SettingsStore::Delete(std::string_view key, std::string_view name) {
    return ModifyStore(path_, Modify::kRemove, [&](Keys& keys) {
        const auto foundKey = keys.find(key);
        if (foundKey == keys.end()) {
            SetLastError(kErrorFileNotFound);
            return false;
        }
        const auto foundValue = foundKey->second.find(name);
        if (foundValue == foundKey->second.end()) {
            SetLastError(kErrorFileNotFound);
            return false;
        }
        foundKey->second.erase(foundValue);
        return true;
    });
}

}  // namespace platform
