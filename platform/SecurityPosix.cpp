/*
 * Decides which user the process acts for, then judges or repairs that user's access to one file
 * or folder. A caller fills a UserAccount with GetActingUser and passes it to CheckAccess or
 * RepairAccess. Both resolve the path once, through OpenEntry, and work on its descriptor from
 * then on, so the entry examined is the entry changed even if its name is moved meanwhile. Helpers
 * leave their reason in errno or the last error, and the public functions report it with false.
 * The elevation flags and the service start type stand apart from this and are shared by all
 * threads.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/Descriptor.h"
#include "platform/ErrorCodes.h"
#include "platform/Security.h"

namespace platform {
namespace {

// As the kernel counts links met while resolving one path.
constexpr int kMaxLinks = 40;

std::atomic<uint32_t> g_elevationFlags{kElevationEnabled};
// An optional is a number and a flag, which another thread could see half changed, so it has a
// lock; the flags above are one atomic word.
std::mutex g_serviceLock;
std::optional<uint32_t> g_secondaryLogonStartType = kServiceDemandStart;

bool Fail(uint32_t error) {
    SetLastError(error);
    return false;
}

// Call it straight after the failing call, before anything else can change errno.
bool FailFromErrno() {
    SetLastErrorFromErrno(errno);
    return false;
}

// Strict decimal: no sign, no space, nothing after the digits.
bool ParseUid(const char* text, uid_t* uid) {
    const std::string_view digits = text;
    if (digits.empty() || digits[0] < '0' || digits[0] > '9') return false;
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // "65534x" stops at the x, short of the end, and a number past 64 bits comes back as an error.
    if (error != std::errc() || end != digits.data() + digits.size()) return false;
    // 4294967295 is uid_t(-1), which chown takes as "leave the owner alone", so the highest uid
    // accepted is 4294967294.
    if (value >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return false;
    *uid = static_cast<uid_t>(value);
    return true;
}

// The user's groups as initgroups would give them at login.
bool AccountOfUser(uid_t uid, UserAccount* account) {
    std::vector<char> buffer(1024);
    passwd entry{};
    passwd* found = nullptr;
    int error;
    // ERANGE means the buffer was too small. The strings of entry lie in buffer, so it must
    // outlive the use of pw_name below.
    while ((error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // An unknown uid is no error to getpwuid_r; only the null result tells.
    if (error != 0 || found == nullptr) return Fail(kErrorInvalidParameter);

    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    while (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        // A short array normally leaves the needed number in count; if count did not grow,
        // doubling gives the next round more room.
        if (count <= int(groups.size())) count = int(groups.size()) * 2;
        if (count > 65536) return Fail(kErrorInvalidParameter);
        groups.resize(size_t(count));
    }
    groups.resize(size_t(count));

    // Filled only once both lookups succeeded, so a failure leaves *account as it was.
    account->uid = uid;
    account->gid = entry.pw_gid;
    account->groups.assign(groups.begin(), groups.end());
    account->invoker = true;
    return true;
}

void AccountOfProcess(UserAccount* account) {
    account->uid = geteuid();
    account->gid = getegid();
    account->groups.clear();
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<size_t>(count));
        const int got = getgroups(count, groups.data());
        if (got > 0) account->groups.assign(groups.begin(), groups.begin() + got);
    }
    // getgroups need not include the effective group; a duplicate does not change the membership
    // search.
    account->groups.push_back(account->gid);
    account->invoker = false;
}

// Pushes the names of text onto a stack (the next name at the back), leaving out empty names
// and "."; ".." stays, and the kernel takes it to the real parent of the folder reached.
void PushNames(std::string_view text, std::vector<std::string>& pending) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view name = text.substr(start, end - start);
        if (!name.empty() && name != ".") names.emplace_back(name);
        start = end + 1;
    }
    // Reversed, so for "trusted/home" the name trusted ends at the back and is taken first, ahead
    // of names already waiting.
    pending.insert(pending.end(), names.rbegin(), names.rend());
}

// The empty name makes readlinkat read the link the descriptor is open on, the same one whose
// owner was checked.
bool ReadLink(int linkFd, std::string& target) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = readlinkat(linkFd, "", buffer.data(), buffer.size());
        if (length < 0) return false;
        // readlinkat cuts a long target without telling, so a full buffer counts as cut and is
        // tried again at twice the size.
        if (size_t(length) < buffer.size()) {
            target.assign(buffer.data(), size_t(length));
            return true;
        }
        if (buffer.size() >= 65536) {
            errno = ENAMETOOLONG;
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Only root could have put the link there, or could swap it: root owns it, and its folder
// belongs to root and is writable by nobody else.
bool OnlyRootCouldPlace(int folderFd, const struct stat& link) {
    struct stat folder {};
    if (link.st_uid != 0 || fstat(folderFd, &folder) != 0) return false;
    return folder.st_uid == 0 && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The entry at path itself (an O_PATH descriptor), never a link; see RepairAccess.
int OpenEntry(const char* path, struct stat* st) {
    // As root, an empty path would leave no names to walk and so stand for the current folder; it
    // is reported as missing instead.
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    if (geteuid() != 0) {
        Descriptor entry(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry || fstat(entry.Get(), st) != 0) return -1;
        // With O_PATH, O_NOFOLLOW opens the link itself instead of failing, so it has to be
        // refused here.
        if (S_ISLNK(st->st_mode)) {
            errno = ELOOP;
            return -1;
        }
        return entry.Release();
    }

    std::vector<std::string> pending;
    PushNames(path, pending);
    Descriptor current(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) return -1;
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        Descriptor next(openat(current.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat found {};
        if (!next || fstat(next.Get(), &found) != 0) return -1;
        if (S_ISLNK(found.st_mode)) {
            // pending is empty when the link is the last name: refused even if root placed it. The
            // 40th link is still followed, the 41st is not.
            if (pending.empty() || ++links > kMaxLinks ||
                !OnlyRootCouldPlace(current.Get(), found)) {
                errno = ELOOP;
                return -1;
            }
            std::string target;
            if (!ReadLink(next.Get(), target)) return -1;
            if (target.empty()) {
                errno = ENOENT;
                return -1;
            }
            PushNames(target, pending);
            // A relative target goes on from current, still the folder holding the link; an
            // absolute one starts again at the root.
            if (target[0] == '/') {
                current = Descriptor(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!current) return -1;
            }
            continue;
        }
        if (!pending.empty() && !S_ISDIR(found.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        current = std::move(next);
    }
    // Also serves "/" and ".", which leave no names and skip the loop.
    if (fstat(current.Get(), st) != 0) return -1;
    return current.Release();
}

// The descriptor's entry by name, for the calls that have no form taking an O_PATH
// descriptor: the magic link leads to the entry itself, never to another path.
std::string ProcPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

bool IsFileOrFolder(const struct stat& st) {
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

// R_OK, W_OK and X_OK are 4, 2 and 1, as in one digit of the mode, so 6 or 7 compares directly
// with GrantedByModeBits.
mode_t AskedAccess(const struct stat& st) {
    return S_ISDIR(st.st_mode) ? (R_OK | W_OK | X_OK) : (R_OK | W_OK);
}

// The first class that fits decides and the rest are not tried: mode 0466 on the user's own file
// grants 4, not 6.
mode_t GrantedByModeBits(const struct stat& st, const UserAccount& user) {
    if (st.st_uid == user.uid) return (st.st_mode >> 6) & 7;
    const bool member = st.st_gid == user.gid || std::find(user.groups.begin(), user.groups.end(),
                                                           st.st_gid) != user.groups.end();
    return member ? (st.st_mode >> 3) & 7 : st.st_mode & 7;
}

}  // namespace

bool GetActingUser(UserAccount* account) {
    if (account == nullptr) return Fail(kErrorInvalidParameter);
    if (geteuid() == 0) {
        const char* invoker = std::getenv("PKEXEC_UID");
        // An empty PKEXEC_UID still counts as set: it fails in ParseUid and does not give way to
        // SUDO_UID.
        if (invoker == nullptr) invoker = std::getenv("SUDO_UID");
        if (invoker != nullptr) {
            uid_t uid;
            if (!ParseUid(invoker, &uid)) return Fail(kErrorInvalidParameter);
            // Zero means root started the run, so the process's own credentials apply, whatever
            // SUDO_UID says beside a PKEXEC_UID of 0.
            if (uid != 0) return AccountOfUser(uid, account);
        }
    }
    AccountOfProcess(account);
    return true;
}

std::string ActingUserSidString() {
    UserAccount account;
    if (!GetActingUser(&account)) return {};
    return "S-1-22-1-" + std::to_string(account.uid);
}

bool IsSymbolicLink(const char* path) {
    struct stat st {};
    return path != nullptr && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool CheckAccess(const char* path, const UserAccount& user) {
    struct stat st {};
    const Descriptor entry(OpenEntry(path, &st));
    if (!entry) return FailFromErrno();
    if (!IsFileOrFolder(st)) return Fail(kErrorAccessDenied);
    const mode_t asked = AskedAccess(st);
    if (user.invoker) {
        return (GrantedByModeBits(st, user) & asked) == asked || Fail(kErrorAccessDenied);
    }
    // AT_EACCESS makes the kernel judge the effective ids; without it the real ones would count.
    return faccessat(AT_FDCWD, ProcPath(entry.Get()).c_str(), int(asked), AT_EACCESS) == 0 ||
           FailFromErrno();
}

bool RepairAccess(const char* path, const UserAccount& user) {
    struct stat st {};
    const Descriptor entry(OpenEntry(path, &st));
    if (!entry) return FailFromErrno();
    if (!IsFileOrFolder(st)) return Fail(kErrorAccessDenied);
    if (st.st_uid != user.uid) {
        // A folder is exempt because its link count can include its subfolders. An entry the user
        // already owns skips this test and only has its mode changed.
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) return Fail(kErrorAccessDenied);
        if (fchownat(entry.Get(), "", user.uid, user.gid, AT_EMPTY_PATH) != 0) {
            return FailFromErrno();
        }
        // The change of owner may have cleared bits; start from what is there now.
        if (fstat(entry.Get(), &st) != 0) return FailFromErrno();
    }
    // Worked through: a file of 0444 gains 0600 and becomes 0644; a folder of 02775 loses 0022 and
    // becomes 02755, keeping its set-group-id bit.
    const mode_t old = st.st_mode & 07777;
    mode_t mode = old | (S_ISDIR(st.st_mode) ? S_IRWXU : (S_IRUSR | S_IWUSR));
    mode &= ~mode_t(S_IWGRP | S_IWOTH);
    if (!S_ISDIR(st.st_mode)) mode &= ~mode_t(S_ISUID | S_ISGID);
    // fchmod refuses an O_PATH descriptor, hence the name under /proc. An entry whose mode already
    // fits is not touched.
    if (mode != old && chmod(ProcPath(entry.Get()).c_str(), mode) != 0) return FailFromErrno();
    return true;
}

uint32_t GetElevationFlags() {
    return g_elevationFlags.load();
}

// Replaces the whole word, so storing 0 also clears kElevationEnabled.
void SetElevationFlags(uint32_t flags) {
    g_elevationFlags.store(flags);
}

std::optional<uint32_t> GetSecondaryLogonStartType() {
    std::lock_guard<std::mutex> hold(g_serviceLock);
    // The copy is made before hold is released.
    return g_secondaryLogonStartType;
}

void SetSecondaryLogonStartType(std::optional<uint32_t> startType) {
    std::lock_guard<std::mutex> hold(g_serviceLock);
    g_secondaryLogonStartType = startType;
}

}  // namespace platform
