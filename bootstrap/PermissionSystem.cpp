/*
 * Answers the permission walk's questions from the real system. Paths go to the file API
 * unchanged, but pass through SystemPath before they reach the platform's calls. The constructor
 * looks up the acting user once; the access check and the repair both depend on that result, and
 * without it they set an error code and fail.
 */
#include "bootstrap/PermissionSystem.h"

#include <algorithm>

#include "base/file/File.h"
#include "bootstrap/Environment.h"
#include "platform/ErrorCodes.h"

namespace Bootstrapper {
namespace {

// The file API takes both separators; the system only '/'.
std::string SystemPath(const std::string& path) {
    std::string system = path;
    std::replace(system.begin(), system.end(), '\\', '/');
    return system;
}

// Turns the file API's plain callback into a call of the EntryVisitor whose address Enumerate
// passed as the context.
bool VisitEntry(const Quillmar::File::EnumerateEntry& entry) {
    (*static_cast<const PermissionSystem::EntryVisitor*>(entry.context))(entry.name,
                                                                         entry.isDirectory);
    return true;
}

}  // namespace

SystemPermissions::SystemPermissions() {
    platform::UserAccount user;
    if (platform::GetActingUser(&user)) user_ = std::move(user);
}

Quillmar::File::FileType SystemPermissions::GetType(const std::string& path) {
    // Asked first, so that a link to a folder or file is reported as missing and matches neither
    // kind the walk accepts.
    if (platform::IsSymbolicLink(SystemPath(path).c_str())) return Quillmar::File::kFileMissing;
    return Quillmar::File::GetType(path.c_str());
}

bool SystemPermissions::Enumerate(const std::string& folder, const EntryVisitor& visit) {
    return Quillmar::File::Enumerate(folder.c_str(), const_cast<EntryVisitor*>(&visit),
                                     &VisitEntry);
}

bool SystemPermissions::CheckAccess(const std::string& path) {
    if (!user_) {
        platform::SetLastError(platform::kErrorInvalidParameter);
        return false;
    }
    return platform::CheckAccess(SystemPath(path).c_str(), *user_);
}

bool SystemPermissions::CheckAndRepairAccess(const std::string& path) {
    if (!user_) {
        platform::SetLastError(platform::kErrorInvalidParameter);
        return false;
    }
    // A repair that reports success still has to pass the access check; a failed repair skips it.
    return platform::RepairAccess(SystemPath(path).c_str(), *user_) && CheckAccess(path);
}

bool SystemPermissions::GetAttributes(const std::string& path, uint32_t* attributes) {
    Quillmar::File::FileInfo info;
    if (!Quillmar::File::GetInfoByPath(path.c_str(), &info)) return false;
    *attributes = info.attributes;
    return true;
}

bool SystemPermissions::ResetAttributes(const std::string& path) {
    return Quillmar::File::ResetAttributes(path.c_str());
}

bool SystemPermissions::IsUserAdministrator() {
    return Bootstrapper::IsUserAdministrator();
}

bool SystemPermissions::IsElevationAvailable() {
    return Bootstrapper::IsElevationAvailable();
}

}  // namespace Bootstrapper
