#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/file/FileOperation.h"
#include "platform/Security.h"

namespace Bootstrapper {

// Everything the permission walk asks of the system, so that the walk's rules (filter, depth,
// order, log texts) can be run against a recording fake as well as against the real tree.
class PermissionSystem {
public:
    virtual ~PermissionSystem() = default;

    // The kind of the entry; kFileMissing also for a symbolic link, which the walk never
    // follows.
    virtual Quillmar::File::FileType GetType(const std::string& path) = 0;

    // Calls visit with the name of every entry of the folder and whether it is a folder, in
    // the order the folder lists them. False when the folder cannot be listed.
    using EntryVisitor = std::function<void(const char* name, bool isDirectory)>;
    virtual bool Enumerate(const std::string& folder, const EntryVisitor& visit) = 0;

    // Whether the user may read and write the entry (and enter it, for a folder).
    virtual bool CheckAccess(const std::string& path) = 0;

    // Repairs the entry's rights for the user, then answers CheckAccess.
    virtual bool CheckAndRepairAccess(const std::string& path) = 0;

    // The entry's attributes (Quillmar::File::Attributes); false when they cannot be read.
    virtual bool GetAttributes(const std::string& path, uint32_t* attributes) = 0;

    // Makes the entry a normal file again, without the read-only attribute.
    virtual bool ResetAttributes(const std::string& path) = 0;

    virtual bool IsUserAdministrator() = 0;
    virtual bool IsElevationAvailable() = 0;
};

// The system's answers: the file API for the tree and its attributes, the platform's access
// check and repair for the user the process acts for (learnt once, when this is made; an
// elevated run acts for the user who started it), and the environment checks. When that user
// cannot be made out, every check and repair fails.
class SystemPermissions final : public PermissionSystem {
public:
    SystemPermissions();

    Quillmar::File::FileType GetType(const std::string& path) override;
    bool Enumerate(const std::string& folder, const EntryVisitor& visit) override;
    bool CheckAccess(const std::string& path) override;
    bool CheckAndRepairAccess(const std::string& path) override;
    bool GetAttributes(const std::string& path, uint32_t* attributes) override;
    bool ResetAttributes(const std::string& path) override;
    bool IsUserAdministrator() override;
    bool IsElevationAvailable() override;

private:
    std::optional<platform::UserAccount> user_;
};

}  // namespace Bootstrapper
