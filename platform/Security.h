#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The stand-in for the security calls of the environment checks: whom the process acts for,
// that user's identity text, access to files and folders and their repair, and the two system
// settings that decide whether elevation is possible. Failures leave their reason in
// platform::LastError() in the Windows numbering.
namespace platform {

// A user as the access checks see one.
struct UserAccount {
    uint32_t uid = 0;
    uint32_t gid = 0;              // primary group
    std::vector<uint32_t> groups;  // every group the user is in, the primary one included
    // The user who started an elevated run, not the process's own credentials: the checks
    // then judge access from the mode bits for this uid and these groups.
    bool invoker = false;
};

// The user this process acts for. Run as root with PKEXEC_UID set (else SUDO_UID), the user
// that variable names, unless it names root, with the groups the user database gives them (as
// at the user's login); otherwise the process itself: its effective uid and group and its
// groups. False, with LastError 87, when the variable is not a decimal uid or names no known
// user: an elevated run whose user is unknown acts for nobody rather than for root.
bool GetActingUser(UserAccount* account);

// "S-1-22-1-<uid>" of the acting user; empty when GetActingUser fails.
std::string ActingUserSidString();

// True when path itself is a symbolic link (it is not followed).
bool IsSymbolicLink(const char* path);

// Whether the user may read and write the entry at path, and search it when it is a folder;
// false for anything that is neither a regular file nor a folder. For the process's own
// credentials the kernel decides (faccessat with AT_EACCESS, ACLs included); for an invoker
// the mode bits do: the owner's when the uid owns the entry, else the group's when one of the
// user's groups owns it, else the others'. The entry is opened as RepairAccess opens it, so a
// link is never followed at the end of the path, nor, as root, on the way (see RepairAccess).
bool CheckAccess(const char* path, const UserAccount& user);

// Repairs the entry at path for the user: when the user does not own it, hands it to the user
// and the user's primary group; then gives the owner read, write and, for a folder, execute,
// and takes write away from group and others (and set-user-id and set-group-id from a file).
// So a repaired entry is never writable by anybody but its new owner. Only the owner or root
// may do this: an entry of another user fails (5) unless the process runs as root.
//
// The entry is opened without following a link at the end of the path; a link there fails.
// As root, every folder on the way is opened one at a time, and a link on the way is followed
// only when root owns it and its folder belongs to root and is writable by nobody else, so no
// link that anybody else placed (or a folder swapped for a link while a walk runs) steers the
// change outside the tree asked for. A file with more than one hard link is never handed to
// another user: the other name may sit anywhere on the file system.
//
// What the repair changes is not undone when a later step fails. False for anything that is
// neither a regular file nor a folder.
bool RepairAccess(const char* path, const UserAccount& user);

// The elevation flags as the system reports them; bit 0 (kElevationEnabled) says that
// elevation is possible. Default kElevationEnabled.
inline constexpr uint32_t kElevationEnabled = 0x1;
uint32_t GetElevationFlags();
void SetElevationFlags(uint32_t flags);

// The start type of the secondary-logon service, in the service manager's numbering; nothing
// when the service cannot be queried. Linux needs no service to start a program as the user
// who started an elevated run, so the default is kServiceDemandStart.
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceDemandStart = 3;
inline constexpr uint32_t kServiceDisabled = 4;
std::optional<uint32_t> GetSecondaryLogonStartType();
void SetSecondaryLogonStartType(std::optional<uint32_t> startType);

}  // namespace platform
