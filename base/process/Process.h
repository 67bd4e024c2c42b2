#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Starting other programs and looking at the running ones.
//
// Programs are always started from an argument vector: no shell ever sees the program or its
// arguments. A started program does not inherit our descriptors beyond standard input, output
// and error, and it is never left as our child: nothing has to wait for it, and no zombie
// remains.
//
// Callers that start a program from the program's own folders check its ownership and mode
// first (the same check as the options file): LaunchProcess runs whatever regular file it is
// given.
namespace Quillmar::Process {

enum LaunchMode : int32_t {
    kLaunchNormal = 0,
    // Started as the user who started an elevated run; differs from kLaunchNormal only for an
    // administrator (see LaunchUnelevated).
    kLaunchUnelevated = 1,
    // Started with administrator rights: through the elevation helper when the user is not an
    // administrator, else a normal start.
    kLaunchElevated = 2,
};

// LaunchOptions::flags: the new program's owner window is the current foreground window.
inline constexpr uint32_t kLaunchOwnedByForeground = 0x2;

struct LaunchOptions {
    // Passed after the program; see CommandLineArguments for arguments holding newlines.
    std::vector<std::string> arguments;
    // Empty: the caller's. Otherwise made absolute and entered before the program runs; a
    // folder that cannot be made absolute or entered fails the launch.
    std::string workingDirectory;
    int32_t mode = kLaunchNormal;  // LaunchMode; other values start normally
    // Window hints. Linux has no window to start hidden and no owner to give it, so both are
    // accepted and have no effect here.
    uint8_t hidden = 0;
    uint32_t flags = 0;
};

// Starts program (made absolute against the working directory of the caller; it must be a
// regular file) with the options (null: no arguments, normal mode). True only when the new
// program is running, that is, once it was executed; false for a null or unresolvable path,
// a folder, a missing or non-executable file, an argument holding a NUL byte, and any failure
// to start. A file that is not a program is never handed to a shell instead.
//
// kLaunchElevated for a user who is not an administrator starts the elevation helper as
//   <helper...> /usr/bin/env [--chdir=<dir>] [DISPLAY=..] [XAUTHORITY=..] [XDG_DATA_HOME=..]
//   [XDG_CONFIG_HOME=..] [XDG_RUNTIME_DIR=..] <program> <arguments...>
// (each variable only when it is set), so the elevated run keeps the user's display, folders
// and working directory. True then means the helper started, not that the user agreed. A
// program path holding '=' is refused there, since env would read it as a variable.
bool LaunchProcess(const LaunchOptions* options, const char* program);

// Starts program as the user for whom an elevated run acts: when running as root with
// PKEXEC_UID or SUDO_UID (in that order) naming a non-root user, the program gets that user's
// uid, primary group and supplementary groups (as at the user's login), and HOME, USER and
// LOGNAME from the user database; the PKEXEC_UID and SUDO_* variables are not passed on.
// Otherwise a normal start. False as LaunchProcess, and when the variable is not a decimal
// uid or names no known user: the program is then not run as root instead.
bool LaunchUnelevated(const char* program, const LaunchOptions* options);

// The arguments as the started program receives them: an argument without a newline stays
// one argument (even when empty); one holding newlines gives one argument per non-empty line.
std::vector<std::string> CommandLineArguments(const std::vector<std::string>& arguments);

// Appends CommandLineArguments(arguments) to out as one Windows command line, separated by
// single spaces (and one space first when out is not empty). Follows the standard runtime
// quoting rules: an argument that is empty or holds a space or tab goes inside double quotes;
// a double quote is written as \" after its backslashes are doubled, and backslashes before
// the closing quote are doubled; other backslashes stay as they are. Always true.
bool QuoteCommandLine(const std::vector<std::string>& arguments, std::string& out);

// Whether the system is newer than Windows XP: always true here.
bool IsNewerThanXP();

// Whether the user is an administrator, as a Linux desktop defines one: the effective uid is
// 0, or the process's primary or supplementary groups hold one of the administrators' groups.
bool IsUserAdmin();

// The elevation helper's command; empty refuses elevated starts. Default {"pkexec"}. A first
// element without '/' is looked for in the absolute folders of PATH.
void SetElevationHelper(std::vector<std::string> helper);
std::vector<std::string> GetElevationHelper();

// Names of the administrators' groups. Default {"sudo", "wheel", "admin"}.
void SetAdministratorGroups(std::vector<std::string> groups);
std::vector<std::string> GetAdministratorGroups();

// Process scans. A snapshot lists the processes whose real uid is ours at the time it is
// taken; processes of other users are never listed. Names are the executable's file name
// (from the process's executable link, which still names a replaced program; the kernel's
// 15-byte process name when the link cannot be read), in UTF-8.
struct ProcessSnapshot;
inline constexpr ProcessSnapshot* kInvalidSnapshot = nullptr;
inline constexpr size_t kProcessNameSize = 260;

// Takes a snapshot and gives its first entry. False when no snapshot could be taken or it is
// empty; *snapshot is then kInvalidSnapshot. executablePath, when given, receives the
// program's full path, empty when only the kernel's name is known.
bool ProcessScanFirst(ProcessSnapshot** snapshot, uint32_t* processId,
                      char (&name)[kProcessNameSize], std::string* executablePath = nullptr);
// The next entry; false after the last and for kInvalidSnapshot.
bool ProcessScanNext(ProcessSnapshot* snapshot, uint32_t* processId, char (&name)[kProcessNameSize],
                     std::string* executablePath = nullptr);
// Frees the snapshot; nothing for kInvalidSnapshot.
void CloseSnapshot(ProcessSnapshot* snapshot);

// Adds to *counter the number of our processes named executableName (ASCII letters without
// regard to case), not counting the calling process. False for a null counter or name, or when
// the scan cannot start.
bool CountOtherInstances(int32_t* counter, const char* executableName);

// Whether one of our processes is named "Agent.exe" (without regard to case).
bool IsAgentRunning();

}  // namespace Quillmar::Process
