#pragma once
// A program start made ready ahead of time, so that it can be carried out where only
// async-signal-safe calls are allowed (a fatal-signal handler): the program is checked, its
// identity and environment are looked up and every buffer is set aside when it is prepared;
// the start itself only forks, checks the opened file once more and executes.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quillmar::Process {

// Who a program started for an elevated run acts as, by LaunchUnelevated's rules: when running
// as root with PKEXEC_UID or SUDO_UID naming a non-root user, that user's uid, primary group,
// groups and login environment (without the elevation variables); otherwise the caller's.
struct UnelevatedIdentity {
    bool dropToUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    bool replaceEnvironment = false;  // else the caller's environment at the start
    std::vector<std::string> environment;
};
// False when the variable is not a decimal uid or names no known user.
bool PlanUnelevatedIdentity(UnelevatedIdentity& identity);

class PreparedLaunch {
public:
    static constexpr int kMaxArguments = 8;
    static constexpr size_t kMaxArgumentSize = 1024;

    PreparedLaunch() = default;
    PreparedLaunch(const PreparedLaunch&) = delete;
    PreparedLaunch& operator=(const PreparedLaunch&) = delete;

    // Makes program (an absolute path) ready to be started unelevated. False, leaving nothing
    // prepared, when it is not a file IsTrustedFile accepts or the identity cannot be found.
    // Not async-signal-safe; must not run while Launch does.
    bool Prepare(const char* program);
    void Clear();
    bool IsPrepared() const { return prepared_; }
    const char* Program() const { return program_.c_str(); }

    // Starts the program with the arguments, never as our child. Before it executes, the
    // opened program must still be the prepared file, owned by the preparing user or root and
    // not writable by group or others; otherwise nothing runs. True once the program was
    // executed. Async-signal-safe; an argument longer than kMaxArgumentSize - 1 fails it.
    bool Launch(const char* const* arguments, int count);

private:
    bool prepared_ = false;
    std::string program_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    uid_t preparingUser_ = 0;
    UnelevatedIdentity identity_;
    std::vector<char*> environment_;  // null-terminated, into identity_.environment
    char arguments_[kMaxArguments][kMaxArgumentSize] = {};
    char* argv_[kMaxArguments + 2] = {};
};

}  // namespace Quillmar::Process
