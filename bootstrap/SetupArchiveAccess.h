#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Quillmar::Kelvat {
class Enumerator;
}  // namespace Quillmar::Kelvat
namespace System_Kelvat {
struct HZFILERecord;
}  // namespace System_Kelvat

// What the locator asks of the archive library about the setup archive. The locator decides
// which archives to try and in what order; an implementation only carries each request out.
// The default implementation goes to the archive library; tests may install their own.
namespace Bootstrapper {

// An archive handle as the archive library gives it out; 0 is no archive.
using SetupArchiveHandle = uint64_t;

// How the setup archive is opened: at priority 1, with the tables read at open.
inline constexpr uint32_t kSetupArchivePriority = 1;
inline constexpr uint32_t kSetupArchiveOpenFlags = 0x800;
// The enumeration that looks for a folder in the setup archive lists files and folders.
inline constexpr uint32_t kSetupArchiveEnumerateFlags = 6;

class SetupArchiveAccess {
public:
    virtual ~SetupArchiveAccess() = default;

    // Turns repair on demand off for every archive this program opens. Called once by each
    // locator, before it opens anything.
    virtual void DisableRepairOnDemand() = 0;
    // Opens the archive file at path. 0 when it cannot be opened as an archive.
    virtual SetupArchiveHandle OpenArchive(const std::string& path) = 0;
    // Opens the file innerName stored in the archive at outerPath as an archive of its own.
    // 0 when any step fails, with nothing of the attempt left open.
    virtual SetupArchiveHandle OpenNestedArchive(const std::string& outerPath,
                                                 const std::string& innerName) = 0;
    // Closes a handle given out above together with whatever its open holds (the outer
    // archive and inner file of a nested open). Never called with 0.
    virtual void CloseArchive(SetupArchiveHandle handle) = 0;
    // The whole content of the named file in the archive; nothing when the archive has no such
    // file or it cannot be read.
    virtual std::optional<std::string> ReadFile(SetupArchiveHandle handle,
                                                const std::string& name) = 0;
    // Whether an enumeration of the archive for the prefix yields a file or a folder; false on
    // any failure.
    virtual bool HasEntryUnder(SetupArchiveHandle handle, const std::string& prefix) = 0;
};

// The access that locators made afterwards use when they are not given one. Installed once at
// start-up, before the first locator; a null access puts back the default, the archive
// library's. Safe from any thread.
void InstallSetupArchiveAccess(std::shared_ptr<SetupArchiveAccess> access);
// Never null.
std::shared_ptr<SetupArchiveAccess> CurrentSetupArchiveAccess();
// A new access over the archive library, the default above. Every one shares the library's
// process-wide handle table; each keeps its own nested opens. Safe from any thread.
std::shared_ptr<SetupArchiveAccess> MakeKvtSetupArchiveAccess();

// Holders that give what they hold back to the archive library when their last owner lets go.
// Null in, null out.
std::shared_ptr<Quillmar::Kelvat::Enumerator> MakeSharedKvtEnumerator(
    Quillmar::Kelvat::Enumerator* enumerator);
// Closes the archive handle.
std::shared_ptr<const SetupArchiveHandle> MakeSharedArchiveHandle(SetupArchiveHandle handle);
// Closes the file opened from an archive.
std::shared_ptr<System_Kelvat::HZFILERecord> MakeSharedArchiveFile(
    System_Kelvat::HZFILERecord* file);

}  // namespace Bootstrapper
