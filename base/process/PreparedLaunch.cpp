/*
 * Splits a program start in two. Prepare looks up the identity and environment and records the
 * file's device and inode while allocating is still allowed; Launch later copies the arguments
 * into fixed buffers and forks twice. The middle process exits at once, so the one that executes
 * the program is left to the system to reap. A pipe carries the outcome back: an errno from a
 * failing step, or end of file once exec has closed it. Both halves share the members, so Prepare
 * and Clear must not overlap with Launch.
 */
#include "base/process/PreparedLaunch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file/TrustedFile.h"

extern char** environ;

namespace Quillmar::Process {
namespace {

// _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
// run or be flushed twice.
[[noreturn]] void ReportAndExit(int statusFd, int error) {
    ssize_t ignored = write(statusFd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

// A fork without the C library's fork handlers, which take the allocator's locks: the thread
// that starts the program may have been stopped holding them.
long RawFork() {
#if defined(__SANITIZE_THREAD__)
    // The race checker's own locks must be held over the fork, which only its fork does.
    return fork();
#else
    return syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
#endif
}

struct Checked {
    const char* path;
    dev_t device;
    ino_t inode;
    uid_t preparingUser;
};

// The file is opened and looked at once more just before exec: it may have been replaced or
// made writable since it was prepared.
bool StillTrusted(const Checked& checked) {
    // Should the path now name a FIFO, O_NONBLOCK keeps the open from waiting for a writer.
    const int fd = open(checked.path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    // Mode 0755 passes the last test, as 0755 & 0022 is 0; 0757 leaves 0002 and is refused.
    const bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                    info.st_dev == checked.device && info.st_ino == checked.inode &&
                    (info.st_uid == checked.preparingUser || info.st_uid == 0) &&
                    (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    close(fd);
    return ok;
}

[[noreturn]] void BecomeProgram(const Checked& checked, const UnelevatedIdentity& identity,
                                char* const* argv, char* const* envp, int statusFd) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    // Ignored signals would stay ignored across exec, so they are reset as well. The calls for
    // SIGKILL and SIGSTOP fail, which does no harm.
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &standard, nullptr);
    if (!StillTrusted(checked)) ReportAndExit(statusFd, EACCES);
    if (identity.dropToUser) {
        // Groups and gid go first: once the uid is dropped, the process may no longer change them.
        if (syscall(SYS_setgroups, identity.groups.size(), identity.groups.data()) != 0 ||
            syscall(SYS_setresgid, identity.gid, identity.gid, identity.gid) != 0 ||
            syscall(SYS_setresuid, identity.uid, identity.uid, identity.uid) != 0) {
            ReportAndExit(statusFd, errno);
        }
    }
    // Only standard input, output and error go to the program.
    syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    // The signal mask survives exec, so the program would start with everything blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(checked.path, argv, envp);
    ReportAndExit(statusFd, errno);
}

}  // namespace

bool PreparedLaunch::Prepare(const char* program) {
    Clear();
    if (program == nullptr || program[0] != '/' || !File::IsTrustedFile(program)) return false;
    struct stat info {};
    if (stat(program, &info) != 0) return false;
    UnelevatedIdentity identity;
    if (!PlanUnelevatedIdentity(identity)) return false;
    program_ = program;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    preparingUser_ = geteuid();
    identity_ = std::move(identity);
    // These pointers refer to identity_'s own strings, which must stay unchanged for as long as
    // environment_ is in use.
    for (std::string& entry : identity_.environment) environment_.push_back(entry.data());
    environment_.push_back(nullptr);
    prepared_ = true;
    return true;
}

void PreparedLaunch::Clear() {
    prepared_ = false;
    program_.clear();
    identity_ = UnelevatedIdentity{};
    environment_.clear();
}

bool PreparedLaunch::Launch(const char* const* arguments, int count) {
    if (!prepared_ || count < 0 || count > kMaxArguments) return false;
    argv_[0] = program_.data();
    for (int i = 0; i < count; ++i) {
        const size_t length = strlen(arguments[i]);
        // At most 1023 characters pass, which with the NUL fill the 1024-byte buffer exactly.
        if (length >= kMaxArgumentSize) return false;
        memcpy(arguments_[i], arguments[i], length + 1);
        argv_[i + 1] = arguments_[i];
    }
    argv_[count + 1] = nullptr;
    char* const* envp = identity_.replaceEnvironment ? environment_.data() : environ;
    const Checked checked{program_.c_str(), device_, inode_, preparingUser_};

    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) return false;
    sigset_t all, previous;
    sigfillset(&all);
    // Blocked before the fork so that both children inherit the mask and none of our handlers runs
    // in them.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const long intermediate = RawFork();
    if (intermediate == 0) {
        const long started = RawFork();
        if (started == 0) BecomeProgram(checked, identity_, argv_, envp, status[1]);
        if (started < 0) ReportAndExit(status[1], errno);
        _exit(0);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // While our own copy of the write end is open, the read below would never see end of file.
    close(status[1]);
    if (intermediate < 0) {
        close(status[0]);
        return false;
    }
    int ignored;
    while (waitpid(static_cast<pid_t>(intermediate), &ignored, 0) < 0 && errno == EINTR) {
    }
    // Silent until exec closes it; an errno when anything before failed.
    int childError = 0;
    ssize_t got;
    do {
        got = read(status[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    close(status[0]);
    return got == 0;
}

}  // namespace Quillmar::Process
