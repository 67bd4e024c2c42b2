/*
 * Answers questions about the running process and its user: the executable's path and folder, the
 * command line, the host name and the data folder. Facts come from /proc, the environment, the
 * user database and gethostname. The path functions write into a caller's buffer and give a
 * complete string or fail; on failure a usable buffer is left holding an empty string.
 * Command-line arguments are instead copied into one block owned by the returned list, with
 * pointers into it.
 */
#include "base/system/System.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ErrorCodes.h"

namespace Quillmar::System {
namespace {

constexpr const char* kSelfExe = "/proc/self/exe";

// Copies text whole or not at all.
bool CopyWhole(const std::string& text, char* buffer, ptrdiff_t size) {
    // size must be positive, because even the refusal writes one byte. The NUL needs room as well,
    // so "abc" fits in 4 bytes but not in 3.
    if (text.size() >= size_t(size)) {
        buffer[0] = '\0';
        platform::SetLastError(platform::kErrorInsufficientBuffer);
        return false;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// readlink cuts silently, so the buffer grows until the link fits with room to spare.
bool ReadExecutablePath(std::string& path) {
    for (size_t capacity = 256; capacity <= (size_t(1) << 20); capacity *= 2) {
        path.resize(capacity);
        ssize_t n = readlink(kSelfExe, path.data(), capacity);
        if (n < 0) {
            platform::SetLastErrorFromErrno(errno);
            path.clear();
            return false;
        }
        // A result equal to the capacity may have been cut, so only a shorter one is accepted and
        // the next round doubles the buffer. The resize also drops the unused tail, as readlink
        // adds no NUL.
        if (size_t(n) < capacity) {
            path.resize(size_t(n));
            return true;
        }
    }
    path.clear();
    platform::SetLastError(platform::kErrorFilenameExcedRange);
    return false;
}

bool ReadWholeFile(const char* name, std::vector<char>& data) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        platform::SetLastErrorFromErrno(errno);
        return false;
    }
    char chunk[4096];
    // Reads until end of file instead of asking for a size first, because files under /proc report
    // a size of 0. Bytes are appended, so data should arrive empty, and a failed read can leave
    // part of the file in it.
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            platform::SetLastErrorFromErrno(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        data.insert(data.end(), chunk, chunk + n);
    }
    close(fd);
    return true;
}

bool HostName(char* name, size_t size) {
    // gethostname need not terminate a name it cuts, so the last byte is kept for the NUL.
    name[size - 1] = '\0';
    if (gethostname(name, size - 1) != 0) {
        platform::SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool IsAbsolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

// The user database's home for the real user; empty when there is none.
std::string PasswdHome() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch(hint > 0 ? size_t(hint) : 16384);
    for (;;) {
        passwd entry;
        passwd* found = nullptr;
        int err = getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found);
        // ERANGE means the scratch space was too small for the entry, so it is doubled and the
        // lookup repeated. Once it has reached 1 MiB the error is reported instead.
        if (err == ERANGE && scratch.size() < (size_t(1) << 20)) {
            scratch.resize(scratch.size() * 2);
            continue;
        }
        if (err != 0) platform::SetLastErrorFromErrno(err);
        if (found == nullptr || !IsAbsolute(found->pw_dir)) return {};
        // pw_dir points into scratch, so the text is copied into the returned string before
        // scratch is destroyed.
        return found->pw_dir;
    }
}

// Drops trailing '/' but keeps the root itself.
void TrimTrailingSlashes(std::string& path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
}

}  // namespace

bool GetExecutablePath(char* buffer, ptrdiff_t size) {
    if (buffer == nullptr || size <= 0) return false;
    // A result that fills the whole buffer may have been cut, so it counts as not fitting.
    ssize_t n = readlink(kSelfExe, buffer, size_t(size));
    if (n < 0) {
        platform::SetLastErrorFromErrno(errno);
        buffer[0] = '\0';
        return false;
    }
    if (n >= size) {
        platform::SetLastError(platform::kErrorInsufficientBuffer);
        buffer[0] = '\0';
        return false;
    }
    buffer[n] = '\0';
    return true;
}

bool GetExecutableFolder(ptrdiff_t size, char* buffer) {
    if (buffer == nullptr || size <= 0) return false;
    std::string path;
    if (!ReadExecutablePath(path)) {
        buffer[0] = '\0';
        return false;
    }
    // Only '/' separates here: a backslash is an ordinary byte of a Linux file name.
    return CopyWhole(path.substr(0, path.rfind('/') + 1), buffer, size);
}

ArgumentList BuildArgumentList(const char* data, size_t size) {
    ArgumentList list;
    if (data == nullptr) return list;
    // Each argument takes its length plus a NUL, and only the last one may lack the NUL in the
    // input. The block therefore never needs more than size + 1 bytes.
    list.text_.reserve(size + 1);
    std::vector<size_t> starts;
    for (size_t at = 0; at < size;) {
        const void* nul = std::memchr(data + at, '\0', size - at);
        // Input without a final NUL still yields its last argument. Two NULs in a row yield an
        // empty one: "a\0\0b\0" becomes "a", "" and "b".
        size_t end = nul ? size_t(static_cast<const char*>(nul) - data) : size;
        size_t length = end - at;
        bool cut = length > kMaxArgumentLength;
        if (cut) length = kMaxArgumentLength;
        starts.push_back(list.text_.size());
        list.text_.insert(list.text_.end(), data + at, data + at + length);
        list.text_.push_back('\0');
        list.cut_.push_back(cut);
        // Continues after the real end, not the shortened length, so the rest of a cut argument is
        // skipped and does not become an argument of its own.
        at = end + 1;
    }
    // Pointers only once the block has stopped growing.
    list.args_.reserve(starts.size());
    for (size_t start : starts) list.args_.push_back(list.text_.data() + start);
    return list;
}

ArgumentList GetCommandLineArgs() {
    std::vector<char> data;
    if (!ReadWholeFile("/proc/self/cmdline", data)) return {};
    return BuildArgumentList(data.data(), data.size());
}

void GetComputerName(char (&name)[kComputerNameSize], ComputerNameQuery query) {
    if (query == nullptr) query = HostName;
    bool ok = query(name, kComputerNameSize);
    // Terminates the name whatever the query did, so a replacement query that fills the whole
    // array cannot leave the text open-ended.
    name[kComputerNameSize - 1] = '\0';
    if (!ok || name[0] == '\0') std::strcpy(name, "<unknown>");
}

bool GetCommonAppDataFolder(char* buffer, ptrdiff_t size) {
    if (buffer == nullptr) return false;
    if (size < kMinAppDataFolderSize) {
        if (size > 0) buffer[0] = '\0';
        platform::SetLastError(platform::kErrorInvalidParameter);
        return false;
    }
    std::string folder;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // A relative or unset XDG_DATA_HOME is ignored and the home folder is used. HOME gets the same
    // test before the user database is asked.
    if (IsAbsolute(dataHome)) {
        folder = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        folder = IsAbsolute(home) ? std::string(home) : PasswdHome();
        if (folder.empty()) {
            buffer[0] = '\0';
            platform::SetLastError(platform::kErrorPathNotFound);
            return false;
        }
        TrimTrailingSlashes(folder);
        // A home of "/" is emptied so that the result is "/.local/share" and not "//.local/share".
        // This has to follow the trimming, which turns "//" into "/".
        if (folder == "/") folder.clear();
        folder += "/.local/share";
    }
    TrimTrailingSlashes(folder);
    return CopyWhole(folder, buffer, size);
}

}  // namespace Quillmar::System
