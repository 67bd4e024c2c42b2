/*
 * Starts programs through a double fork and lists the user's own processes from /proc. Every start
 * first fills a StartPlan: PlanStart resolves program, arguments and folder, then PlanUnelevated
 * may add another user's identity or StartElevated may wrap the command in the helper, and Start
 * forks and executes the result. Scans read /proc once into a ProcessSnapshot and then step
 * through it by index, so processes that start or end later do not change a running scan. The
 * helper command and the administrators' groups are process-wide settings behind one lock.
 */
#include "base/process/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/file/File.h"
#include "base/process/PreparedLaunch.h"
#include "base/string/String.h"
#include "platform/ErrorCodes.h"

extern char** environ;

namespace Quillmar::Process {
namespace {

constexpr const char* kEnvProgram = "/usr/bin/env";
// What the elevated run needs to reach the user's display and folders.
constexpr const char* kElevatedVariables[] = {"DISPLAY", "XAUTHORITY", "XDG_DATA_HOME",
                                              "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"};
// Variables that say "this run is elevated on someone's behalf"; an un-elevated child is not.
constexpr const char* kElevationVariables[] = {"PKEXEC_UID", "SUDO_UID", "SUDO_GID", "SUDO_USER",
                                               "SUDO_COMMAND"};

// Guards the two settings below. The getters return copies, so callers use them after the lock is
// released.
std::mutex g_settingsLock;
std::vector<std::string> g_elevationHelper = {"pkexec"};
std::vector<std::string> g_administratorGroups = {"sudo", "wheel", "admin"};

// Everything the started program gets, prepared before fork: after it only async-signal-safe
// calls are made.
struct StartPlan {
    std::string path;  // absolute
    // argv[0] is the program's own path; StartElevated replaces both this list and path with the
    // helper's.
    std::vector<std::string> argv;
    std::string workingDirectory;  // absolute, or empty
    bool dropToUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    bool replaceEnvironment = false;
    std::vector<std::string> environment;
};

// Returns false so that a caller can set the error and leave in one statement.
bool Fail(uint32_t error) {
    platform::SetLastError(error);
    return false;
}

// Only the calling thread is left after fork, so closing or marking every descriptor
// cannot race with anyone.
void MarkDescriptorsCloseOnExec() {
    // Marking instead of closing keeps the status pipe usable until exec, so a failing exec can
    // still be reported. The loop below does the same one by one where the kernel lacks this call
    // or its flag.
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    // sysconf gives -1 when there is no fixed limit, and the limit can be huge; the cap bounds the
    // number of calls in the loop.
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536) limit = 65536;
    for (int fd = 3; fd < limit; ++fd) {
        // A negative result means that the number is not an open descriptor.
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

[[noreturn]] void ReportAndExit(int statusFd) {
    // Saved first, because write may change errno.
    int error = errno;
    ssize_t ignored = write(statusFd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

// The grandchild: becomes the program. Signal handlers of ours must never run here, so signals
// stay blocked until the dispositions are back to their defaults.
[[noreturn]] void BecomeProgram(const StartPlan& plan, char* const* argv, char* const* envp,
                                int statusFd) {
    // Exec resets caught signals by itself but keeps ignored ones ignored, so every disposition is
    // set. SIGKILL and SIGSTOP cannot be changed; those calls fail and are passed over.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &standard, nullptr);
    // The order matters: setting groups and gid needs the rights that are lost with the change of
    // uid, so the uid goes last.
    if (plan.dropToUser) {
        // Raw system calls: the C library's wrappers signal every thread to change too, which
        // is no work for a fork child. Real, effective and saved ids all go, so none returns.
        if (syscall(SYS_setgroups, plan.groups.size(), plan.groups.data()) != 0 ||
            syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0 ||
            syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) {
            ReportAndExit(statusFd);
        }
    }
    // Entered as the user the program runs as.
    if (!plan.workingDirectory.empty() && chdir(plan.workingDirectory.c_str()) != 0) {
        ReportAndExit(statusFd);
    }
    MarkDescriptorsCloseOnExec();
    // The mask is kept across exec; without this the program would start with every signal
    // blocked. It comes after the dispositions were reset, so a signal that was pending acts by
    // its default.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(plan.path.c_str(), argv, envp);
    // Reached only when execve failed, since a successful call does not return.
    ReportAndExit(statusFd);
}

// Starts the plan's program through an intermediate process that exits at once, so the program
// is never our child. The close-on-exec status pipe stays silent when exec succeeds and
// carries errno when anything before it fails.
bool Start(const StartPlan& plan) {
    // Both pointer lists are built before the fork, since allocating in the child could wait for a
    // lock that another thread held. They point into the plan's strings, so the plan must stay
    // unchanged until the children have been forked.
    std::vector<char*> argv;
    for (const std::string& argument : plan.argv)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> environment;
    if (plan.replaceEnvironment) {
        for (const std::string& entry : plan.environment) {
            environment.push_back(const_cast<char*>(entry.c_str()));
        }
        environment.push_back(nullptr);
    }
    char* const* envp = plan.replaceEnvironment ? environment.data() : environ;

    int status[2];
    // Close-on-exec lets a successful exec close the last write end, which the parent reads as end
    // of file.
    if (pipe2(status, O_CLOEXEC) != 0) {
        platform::SetLastErrorFromErrno(errno);
        return false;
    }
    // Both children inherit the full mask, so no handler of ours runs in them between fork and the
    // reset of the dispositions.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t intermediate = fork();
    if (intermediate == 0) {
        // The grandchild gets a new parent when the middle process exits, which is why only the
        // middle one has to be waited for here.
        pid_t program = fork();
        if (program == 0) BecomeProgram(plan, argv.data(), envp, status[1]);
        if (program < 0) ReportAndExit(status[1]);
        _exit(0);
    }
    // Kept now because the calls that follow may overwrite errno before it is reported.
    int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Our write end must be closed before reading, or the read would wait forever even after the
    // program had started.
    close(status[1]);
    if (intermediate < 0) {
        close(status[0]);
        platform::SetLastErrorFromErrno(forkError);
        return false;
    }
    // ECHILD means someone else reaped it; the status pipe still tells what happened.
    int ignored;
    while (waitpid(intermediate, &ignored, 0) < 0 && errno == EINTR) {
    }

    int childError = 0;
    size_t got = 0;
    bool unreadable = false;
    // A read may be interrupted or return fewer bytes than asked for, so the number is put
    // together until it is whole or the pipe ends.
    while (got < sizeof childError) {
        ssize_t n =
            read(status[0], reinterpret_cast<char*>(&childError) + got, sizeof childError - got);
        if (n < 0 && errno == EINTR) continue;
        unreadable = n < 0;
        if (n <= 0) break;
        got += size_t(n);
    }
    close(status[0]);
    // No bytes and a clean end mean that the program was executed. Four bytes, a whole int, are
    // the child's errno. A read error or a partial number such as two bytes tells nothing definite
    // and becomes a general error.
    if (got == 0 && !unreadable) return true;
    if (got != sizeof childError) return Fail(platform::kErrorInvalidFunction);
    platform::SetLastErrorFromErrno(childError);
    return false;
}

// The program's absolute path when it names a regular file; empty otherwise.
std::string ResolveProgram(const char* program) {
    if (program == nullptr) {
        platform::SetLastError(platform::kErrorInvalidParameter);
        return {};
    }
    std::string path = File::GetAbsolutePath(program);
    if (path.empty()) return {};
    // Checked before any fork, so a folder or a missing file is reported here and not through the
    // status pipe.
    if (File::GetType(path.c_str()) != File::kFileRegular) {
        platform::SetLastError(platform::kErrorFileNotFound);
        return {};
    }
    return path;
}

// The common part of every start: program, arguments and working directory.
bool PlanStart(const LaunchOptions* options, const char* program, StartPlan& plan) {
    plan.path = ResolveProgram(program);
    if (plan.path.empty()) return false;
    // The program sees its absolute path as argv[0], whatever form the caller passed.
    plan.argv = {plan.path};
    if (options != nullptr) {
        // The loop keeps the returned temporary list alive, so its strings can be moved out.
        for (std::string& argument : CommandLineArguments(options->arguments)) {
            // exec would cut it at the NUL into another argument.
            if (argument.find('\0') != std::string::npos) {
                return Fail(platform::kErrorInvalidParameter);
            }
            plan.argv.push_back(std::move(argument));
        }
        // Made absolute here in the caller, so the child only has to enter it.
        if (!options->workingDirectory.empty()) {
            plan.workingDirectory = File::GetAbsolutePath(options->workingDirectory.c_str());
            if (plan.workingDirectory.empty()) return Fail(platform::kErrorPathNotFound);
        }
    }
    return true;
}

// A helper named without a folder is looked for where PATH says, skipping relative entries:
// those would make the helper depend on whatever folder we happen to be in.
std::string FindHelper(const std::string& name) {
    // A name with a slash is a path already and is not searched for in PATH.
    if (name.find('/') != std::string::npos) return ResolveProgram(name.c_str());
    const char* search = std::getenv("PATH");
    // The fallback serves only an unset PATH. One that is set but empty has no folders, and the
    // search ends in file not found.
    std::string_view folders = search ? search : "/usr/local/bin:/usr/bin:/bin";
    while (!folders.empty()) {
        size_t end = folders.find(':');
        std::string_view folder = folders.substr(0, end);
        folders = end == std::string_view::npos ? std::string_view{} : folders.substr(end + 1);
        // With "/usr/bin::bin:/opt/bin" only /usr/bin and /opt/bin are tried; the empty entry and
        // "bin" are skipped.
        if (folder.empty() || folder[0] != '/') continue;
        std::string candidate = std::string(folder) + "/" + name;
        struct stat st {};
        // A folder also passes the X_OK test when it may be entered, so the regular-file test is
        // needed as well.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    platform::SetLastError(platform::kErrorFileNotFound);
    return {};
}

bool StartElevated(StartPlan& plan) {
    if (plan.path.find('=') != std::string::npos) return Fail(platform::kErrorInvalidParameter);
    std::vector<std::string> helper = GetElevationHelper();
    if (helper.empty()) return Fail(platform::kErrorNotSupported);
    std::string helperPath = FindHelper(helper[0]);
    if (helperPath.empty()) return false;

    // With the helper {"pkexec"} found in /usr/bin, DISPLAY set to :0 and the program /opt/tool
    // with argument x, the result is /usr/bin/pkexec /usr/bin/env DISPLAY=:0 /opt/tool x. The plan
    // keeps its working directory, so Start enters it before running the helper too.
    std::vector<std::string> argv = {helperPath};
    argv.insert(argv.end(), helper.begin() + 1, helper.end());
    argv.push_back(kEnvProgram);
    // The helper may start the program elsewhere (pkexec uses root's home).
    if (!plan.workingDirectory.empty()) argv.push_back("--chdir=" + plan.workingDirectory);
    for (const char* name : kElevatedVariables) {
        if (const char* value = std::getenv(name)) argv.push_back(std::string(name) + "=" + value);
    }
    // plan.argv begins with the program's path, which env takes as the command because it holds no
    // '='.
    argv.insert(argv.end(), plan.argv.begin(), plan.argv.end());
    plan.path = helperPath;
    plan.argv = std::move(argv);
    return Start(plan);
}

// Strict decimal; false for anything else, signs and spaces included.
bool ParseUid(const char* text, uid_t* uid) {
    // text must not be null; the callers pass a variable they found set or a string of their own.
    std::string_view digits = text;
    if (digits.empty() || digits[0] < '0' || digits[0] > '9') return false;
    unsigned long long value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Requiring the parse to reach the end refuses trailing characters such as in "1000x", and the
    // error covers numbers too large for the type.
    if (error != std::errc() || end != digits.data() + digits.size()) return false;
    // The highest uid_t value means "leave unchanged" to setresuid, so dropping to it would change
    // nothing. 4294967294 is the largest number accepted.
    if (value >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return false;
    *uid = static_cast<uid_t>(value);
    return true;
}

// The user's credentials and login environment, as initgroups would give them.
bool PlanDropToUser(uid_t uid, StartPlan& plan) {
    // entry's strings lie in this buffer, so it must live until the name and home folder are
    // copied at the end. It doubles from 1024 bytes up to 1 MiB while the lookup reports ERANGE.
    std::vector<char> buffer(1024);
    passwd entry{};
    passwd* found = nullptr;
    int error;
    while ((error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // An unknown uid can come back without an error code and with found left null, so both are
    // checked.
    if (error != 0 || found == nullptr) return Fail(platform::kErrorInvalidParameter);

    // getgrouplist takes the room available in count and puts the number needed there when it is
    // too small.
    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    while (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        // Should count not have grown, doubling makes sure that the next try has more room and the
        // loop ends at the 65536 limit.
        if (count <= int(groups.size())) count = int(groups.size()) * 2;
        if (count > 65536) return Fail(platform::kErrorInvalidParameter);
        groups.resize(size_t(count));
    }
    // On success count is the real number: a user in three groups shrinks the list from 32 entries
    // to 3, so no filler zeros, which would mean root's group, are passed on.
    groups.resize(size_t(count));

    // The plan is changed only from here on, after both lookups succeeded.
    plan.dropToUser = true;
    plan.uid = uid;
    plan.gid = entry.pw_gid;
    plan.groups = std::move(groups);
    plan.replaceEnvironment = true;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        std::string_view text = *variable;
        std::string_view name = text.substr(0, text.find('='));
        // The old values are left out because the user's own are appended below; keeping both
        // would give the program duplicate names.
        bool dropped = name == "HOME" || name == "USER" || name == "LOGNAME";
        for (const char* elevation : kElevationVariables) dropped = dropped || name == elevation;
        if (!dropped) plan.environment.emplace_back(text);
    }
    plan.environment.push_back(std::string("HOME=") + entry.pw_dir);
    plan.environment.push_back(std::string("USER=") + entry.pw_name);
    plan.environment.push_back(std::string("LOGNAME=") + entry.pw_name);
    return true;
}

// Leaves the plan as it is, for a start with the caller's identity, when we are not root, when
// neither variable is set or when it names uid 0.
bool PlanUnelevated(StartPlan& plan) {
    if (geteuid() == 0) {
        const char* invoker = std::getenv("PKEXEC_UID");
        if (invoker == nullptr) invoker = std::getenv("SUDO_UID");
        if (invoker != nullptr) {
            uid_t uid;
            // A malformed PKEXEC_UID fails the start even when SUDO_UID is valid, since the second
            // is read only when the first is unset.
            if (!ParseUid(invoker, &uid)) return Fail(platform::kErrorInvalidParameter);
            if (uid != 0 && !PlanDropToUser(uid, plan)) return false;
        }
    }
    return true;
}

bool StartUnelevated(StartPlan& plan) {
    return PlanUnelevated(plan) && Start(plan);
}

bool NeedsQuotes(const std::string& argument) {
    return argument.empty() || argument.find_first_of(" \t") != std::string::npos;
}

void AppendQuoted(const std::string& argument, std::string& out) {
    bool quoted = NeedsQuotes(argument);
    if (quoted) out += '"';
    // Backslashes are counted and held back until the next character shows whether they must be
    // doubled.
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // One backslash before a quote becomes 1 * 2 + 1 = 3: two stand for the backslash and
            // the third escapes the quote.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Before the closing quote each backslash is doubled so the quote stays a quote.
    out.append(quoted ? backslashes * 2 : backslashes, '\\');
    if (quoted) out += '"';
}

// ---- process scans ------------------------------------------------------------------------

// Reads a small procfs file whole; false when it cannot be opened or read.
bool ReadSmallFile(const std::string& path, std::string& text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[4096];
    text.clear();
    bool ok = true;
    // Read to the end and not by size, since procfs files usually report a size of 0.
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(chunk, size_t(n));
        // Bounds the memory used. The text read so far is kept and still counts as success.
        if (text.size() > 65536) break;
    }
    close(fd);
    return ok;
}

bool RealUidOf(const std::string& folder, uid_t* uid) {
    std::string status;
    if (!ReadSmallFile(folder + "/status", status)) return false;
    // The leading newline ties the match to the start of a line. From "Uid:", tab, 1000, tab, 1001
    // the first number is taken, which is the real uid.
    size_t at = status.find("\nUid:");
    if (at == std::string::npos) return false;
    at += 5;
    while (at < status.size() && (status[at] == '\t' || status[at] == ' ')) ++at;
    // Digits running to the very end of the text mean that the line was cut off, so the number is
    // not used.
    size_t end = status.find_first_not_of("0123456789", at);
    if (end == std::string::npos || end == at) return false;
    return ParseUid(status.substr(at, end - at).c_str(), uid);
}

// The executable's path from the exe link. The kernel marks a program whose file was removed
// or replaced with " (deleted)"; that suffix is only taken off when the file really is gone, so
// a program that is named so keeps its name.
bool ExecutablePathOf(const std::string& folder, std::string& path) {
    std::string link = folder + "/exe";
    // readlink neither ends the text with a NUL nor tells that it was cut. A result that fills the
    // whole buffer may be incomplete, so the buffer is doubled and the link read again.
    for (size_t capacity = 256; capacity <= 65536; capacity *= 2) {
        path.resize(capacity);
        ssize_t n = readlink(link.c_str(), path.data(), capacity);
        if (n < 0) break;
        if (size_t(n) < capacity) {
            path.resize(size_t(n));
            constexpr std::string_view kDeleted = " (deleted)";
            struct stat st {};
            // stat follows the link to the file itself even after its name is gone, and a link
            // count of 0 shows that it was removed. "/opt/tool (deleted)" then becomes
            // "/opt/tool".
            if (path.size() > kDeleted.size() && path.ends_with(kDeleted) &&
                stat(link.c_str(), &st) == 0 && st.st_nlink == 0) {
                path.resize(path.size() - kDeleted.size());
            }
            return true;
        }
    }
    path.clear();
    return false;
}

}  // namespace

// Defined outside the unnamed namespace because the header declares it; callers hold only a
// pointer and hand it back to CloseSnapshot.
struct ProcessSnapshot {
    struct Entry {
        uint32_t id;
        std::string name;
        std::string path;
    };
    std::vector<Entry> entries;
    // Index of the entry that the next call returns; equal to the number of entries once the scan
    // is over.
    size_t next = 0;
};

namespace {

// The caller owns the result. An empty list is still a snapshot; null means that /proc could not
// be opened.
ProcessSnapshot* TakeSnapshot() {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        platform::SetLastErrorFromErrno(errno);
        return nullptr;
    }
    auto* snapshot = new ProcessSnapshot;
    const uid_t us = getuid();
    while (dirent* item = readdir(proc)) {
        uint32_t id = 0;
        std::string_view digits = item->d_name;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        // Only whole decimal names are processes: "1234" is kept, while "self" and "cpuinfo" fail
        // the parse.
        if (error != std::errc() || end != digits.data() + digits.size() || id == 0) continue;

        std::string folder = std::string("/proc/") + item->d_name;
        uid_t owner;
        if (!RealUidOf(folder, &owner) || owner != us) continue;  // gone, or not ours
        ProcessSnapshot::Entry entry{id, {}, {}};
        if (ExecutablePathOf(folder, entry.path)) {
            // The part after the last slash. Without a slash rfind gives npos, and adding 1 wraps
            // to 0, which keeps the whole text.
            entry.name = entry.path.substr(entry.path.rfind('/') + 1);
        } else if (ReadSmallFile(folder + "/comm", entry.name)) {
            // The kernel ends this file with a newline that is not part of the name.
            if (!entry.name.empty() && entry.name.back() == '\n') entry.name.pop_back();
        } else {
            // Neither source could be read, for instance because the process ended meanwhile; it
            // is left out instead of listed without a name.
            continue;
        }
        snapshot->entries.push_back(std::move(entry));
    }
    closedir(proc);
    return snapshot;
}

bool NextEntry(ProcessSnapshot* snapshot, uint32_t* processId, char (&name)[kProcessNameSize],
               std::string* executablePath) {
    if (snapshot == nullptr || snapshot->next >= snapshot->entries.size()) return false;
    const ProcessSnapshot::Entry& entry = snapshot->entries[snapshot->next++];
    // The id and the path are optional for the caller, name is not.
    if (processId) *processId = entry.id;
    String::Copy(kProcessNameSize, name, entry.name.c_str());
    if (executablePath) *executablePath = entry.path;
    return true;
}

// Calls found(id) for each of our processes named name; false when the scan cannot start.
template <typename Found>
bool ScanForName(const char* executableName, Found found) {
    ProcessSnapshot* snapshot = kInvalidSnapshot;
    uint32_t id;
    char name[kProcessNameSize];
    // Returning here leaks nothing, because ProcessScanFirst frees a snapshot that has no entries.
    if (!ProcessScanFirst(&snapshot, &id, name)) return false;
    // The first entry is already in id and name, so it is handled before the scan moves on.
    do {
        if (String::EqualI(name, executableName)) found(id);
    } while (ProcessScanNext(snapshot, &id, name));
    CloseSnapshot(snapshot);
    return true;
}

}  // namespace

std::vector<std::string> CommandLineArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> result;
    for (const std::string& argument : arguments) {
        if (argument.find('\n') == std::string::npos) {
            result.push_back(argument);
            continue;
        }
        // "a\n\nb\n" gives "a" and "b", and "\n" alone gives nothing. After the last piece at goes
        // one past the size, which ends the loop.
        for (size_t at = 0; at < argument.size();) {
            size_t end = argument.find('\n', at);
            if (end == std::string::npos) end = argument.size();
            if (end > at) result.push_back(argument.substr(at, end - at));
            at = end + 1;
        }
    }
    return result;
}

bool QuoteCommandLine(const std::vector<std::string>& arguments, std::string& out) {
    for (const std::string& argument : CommandLineArguments(arguments)) {
        // Existing text in out gets the separator too, so a command line can be built over several
        // calls.
        if (!out.empty()) out += ' ';
        AppendQuoted(argument, out);
    }
    return true;
}

bool LaunchProcess(const LaunchOptions* options, const char* program) {
    int32_t mode = options ? options->mode : kLaunchNormal;
    // For a user who is not an administrator there is nothing to give up, so the request continues
    // as a normal start.
    if (mode == kLaunchUnelevated && IsNewerThanXP() && IsUserAdmin()) {
        return LaunchUnelevated(program, options);
    }
    StartPlan plan;
    if (!PlanStart(options, program, plan)) return false;
    // An administrator already has the rights asked for and falls through to the normal start.
    if (mode == kLaunchElevated && !IsUserAdmin()) return StartElevated(plan);
    return Start(plan);
}

bool LaunchUnelevated(const char* program, const LaunchOptions* options) {
    StartPlan plan;
    if (!PlanStart(options, program, plan)) return false;
    return StartUnelevated(plan);
}

// Lets PreparedLaunch use the same rules as LaunchUnelevated. The plan serves only as a carrier
// here: its path and arguments stay empty and nothing is started.
bool PlanUnelevatedIdentity(UnelevatedIdentity& identity) {
    StartPlan plan;
    if (!PlanUnelevated(plan)) return false;
    identity.dropToUser = plan.dropToUser;
    identity.uid = plan.uid;
    identity.gid = plan.gid;
    identity.groups = std::move(plan.groups);
    identity.replaceEnvironment = plan.replaceEnvironment;
    identity.environment = std::move(plan.environment);
    return true;
}

bool IsNewerThanXP() {
    return true;
}

bool IsUserAdmin() {
    if (geteuid() == 0) return true;
    // A size of 0 asks only for the number of groups. The second call can fail if that number has
    // changed, and the list is then emptied instead of used half filled.
    int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? size_t(count) : 0);
    if (count > 0) {
        count = getgroups(count, groups.data());
        groups.resize(count > 0 ? size_t(count) : 0);
    }
    // Added because getgroups need not include the effective group.
    groups.push_back(getegid());

    // Shared by all the lookups, so room gained for one large group is kept for the next.
    std::vector<char> buffer(1024);
    for (const std::string& name : GetAdministratorGroups()) {
        group entry{};
        group* found = nullptr;
        int error;
        while ((error = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
                   ERANGE &&
               buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
        }
        // A name unknown to this system is passed over, so the remaining names are still tried.
        if (error != 0 || found == nullptr) continue;
        for (gid_t gid : groups) {
            if (gid == entry.gr_gid) return true;
        }
    }
    return false;
}

void SetElevationHelper(std::vector<std::string> helper) {
    std::lock_guard<std::mutex> hold(g_settingsLock);
    g_elevationHelper = std::move(helper);
}

std::vector<std::string> GetElevationHelper() {
    std::lock_guard<std::mutex> hold(g_settingsLock);
    return g_elevationHelper;
}

void SetAdministratorGroups(std::vector<std::string> groups) {
    std::lock_guard<std::mutex> hold(g_settingsLock);
    g_administratorGroups = std::move(groups);
}

std::vector<std::string> GetAdministratorGroups() {
    std::lock_guard<std::mutex> hold(g_settingsLock);
    return g_administratorGroups;
}

bool ProcessScanFirst(ProcessSnapshot** snapshot, uint32_t* processId,
                      char (&name)[kProcessNameSize], std::string* executablePath) {
    if (snapshot == nullptr) return false;
    *snapshot = TakeSnapshot();
    // Covers a failed snapshot as well, as NextEntry returns false for null.
    if (NextEntry(*snapshot, processId, name, executablePath)) return true;
    CloseSnapshot(*snapshot);
    *snapshot = kInvalidSnapshot;
    return false;
}

bool ProcessScanNext(ProcessSnapshot* snapshot, uint32_t* processId, char (&name)[kProcessNameSize],
                     std::string* executablePath) {
    return NextEntry(snapshot, processId, name, executablePath);
}

void CloseSnapshot(ProcessSnapshot* snapshot) {
    // Deleting a null pointer does nothing, which makes kInvalidSnapshot acceptable here.
    delete snapshot;
}

bool CountOtherInstances(int32_t* counter, const char* executableName) {
    if (counter == nullptr || executableName == nullptr) return false;
    const uint32_t self = static_cast<uint32_t>(getpid());
    int32_t found = 0;
    // The count is gathered apart and added only after a complete scan, so a failure leaves
    // *counter as it was. A counter of 1 with two other instances becomes 3.
    if (!ScanForName(executableName, [&](uint32_t id) { found += id != self ? 1 : 0; })) {
        return false;
    }
    *counter += found;
    return true;
}

bool IsAgentRunning() {
    bool running = false;
    // The result of the scan is not looked at: when it cannot start, running stays false and the
    // answer is no. Our own process counts if it has that name.
    ScanForName("Agent.exe", [&](uint32_t) { running = true; });
    return running;
}

}  // namespace Quillmar::Process
