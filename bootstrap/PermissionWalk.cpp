/*
 * Walks a tree depth first, asking a PermissionSystem for each fact and each change. Visit handles
 * one entry: it filters files, confirms the kind, repairs, and for a folder calls itself on each
 * listed name. The object carries two pieces of state through the recursion: the remaining depth,
 * saved and restored around each folder, and a flag that a failed repair or reset turns false for
 * good. The free functions build a walk, run it and read that flag.
 */
#include "bootstrap/PermissionWalk.h"

#include "applog/EntryStream.h"
#include "base/string/Path.h"
#include "base/string/String.h"
#include "bootstrap/Environment.h"

namespace Bootstrapper {
namespace {

using Quillmar::File::kFileDirectory;
using Quillmar::File::kFileRegular;

// One RepairPermissions call: the remaining depth, and whether every repair so far worked.
class PermissionWalk {
public:
    // An empty filter is replaced here, so filter_ can be called without a test. The system is
    // held by reference and must outlive the walk.
    PermissionWalk(PermissionSystem& system, const FileFilter& filter, int depth, bool elevated)
        : system_(system),
          filter_(filter ? filter : FileFilter(&DefaultFileFilter)),
          depth_(depth),
          elevated_(elevated) {}

    void Visit(const std::string& path, bool isDirectory) {
        // The filter comes first, so a skipped file costs no system call. Folders bypass it.
        if (!isDirectory && filter_(path)) return;
        // Listed as one kind, the entry may have become another (or gone) since.
        if (system_.GetType(path) != (isDirectory ? kFileDirectory : kFileRegular)) return;
        if (!isDirectory) {
            RepairFilePermissions(path);
            ClearReadOnlyAttribute(path);
            return;
        }
        const bool repaired = RepairFolderPermissions(path);
        // A folder at the last level is checked but not opened. With depth left, a folder whose
        // repair failed is still listed, and what can be read below it is visited.
        if (depth_ == 0 && !repaired) return;
        const int depth = depth_;
        // What lies below a folder that needed repair may need it as well, however deep.
        if (repaired) {
            // Minus one means no limit and is passed down unchanged, because the branch below does
            // not count it down.
            depth_ = -1;
        } else if (depth_ != -1) {
            --depth_;
        }
        system_.Enumerate(path, [&](const char* name, bool entryIsDirectory) {
            std::string entry;
            Quillmar::String::PathJoinToString(path.c_str(), name, entry);
            Visit(entry, entryIsDirectory);
        });
        // Restored for the folder's siblings: with depth 1 at /t, a repaired /t/a is walked with
        // -1, but the next folder in /t must again start from 0.
        depth_ = depth;
    }

    // True when the folder was repaired.
    bool RepairFolderPermissions(const std::string& path) {
        // An elevated run skips this check and repairs even accessible entries, since owner and
        // rights may still need to change.
        if (!elevated_ && system_.CheckAccess(path)) return false;
        if (system_.CheckAndRepairAccess(path) && system_.CheckAccess(path)) {
            VEMO_LOG(vemo::log::GetMainSource(), vemo::log::kInfo)
                << "Successfully repaired the folder permissions of '" << path << "'";
            return true;
        }
        VEMO_LOG(vemo::log::GetMainSource(), vemo::log::kError)
            << "Failed to fix the folder permissions of '" << path << "'";
        allRepaired_ = false;
        return false;
    }

    void RepairFilePermissions(const std::string& path) {
        if (!elevated_ && system_.CheckAccess(path)) return;
        if (system_.CheckAndRepairAccess(path) && system_.CheckAccess(path)) {
            VEMO_LOG(vemo::log::GetMainSource(), vemo::log::kInfo)
                << "Successfully repaired the file permissions of '" << path << "'";
            return;
        }
        VEMO_LOG(vemo::log::GetMainSource(), vemo::log::kError)
            << "Failed to fix the file permissions of '" << path << "'";
        allRepaired_ = false;
    }

    void ClearReadOnlyAttribute(const std::string& path) {
        uint32_t attributes = 0;
        // Unreadable information is logged but leaves allRepaired_ alone, unlike a reset that
        // fails below.
        if (!system_.GetAttributes(path, &attributes)) {
            VEMO_LOG(vemo::log::GetMainSource(), vemo::log::kError)
                << "Failed to get the file info of '" << path << "'";
            return;
        }
        if ((attributes & Quillmar::File::kAttributeReadOnly) == 0) return;
        if (system_.ResetAttributes(path)) {
            VEMO_LOG(vemo::log::GetMainSource(), vemo::log::kInfo)
                << "Successfully set the file attributes of '" << path << "'";
            return;
        }
        VEMO_LOG(vemo::log::GetMainSource(), vemo::log::kError)
            << "Failed to set the file attributes of '" << path << "'";
        allRepaired_ = false;
    }

    bool AllRepaired() const { return allRepaired_; }

private:
    PermissionSystem& system_;
    FileFilter filter_;
    int depth_;
    bool elevated_;
    bool allRepaired_ = true;
};

}  // namespace

bool DefaultFileFilter(const std::string& path) {
    const char* extension = Quillmar::String::Extension(path.c_str(), true);
    if (Quillmar::String::EqualI(extension, "DS_Store") ||
        Quillmar::String::EqualI(extension, "log")) {
        return true;
    }
    // Lock files are skipped only while streaming runs; otherwise they are repaired like other
    // files.
    return Quillmar::String::EqualI(extension, "lock") && IsStreamingActive();
}

bool RepairPermissions(const FileFilter& filter, int depth, const std::string& path,
                       bool elevated) {
    SystemPermissions system;
    return RepairPermissions(filter, depth, path, elevated, system);
}

bool RepairPermissions(const FileFilter& filter, int depth, const std::string& path, bool elevated,
                       PermissionSystem& system) {
    PermissionWalk walk(system, filter, depth, elevated);
    // A missing path counts as a file here, and Visit then drops it because its type is not
    // regular, so the answer is true.
    walk.Visit(path, system.GetType(path) == kFileDirectory);
    return walk.AllRepaired();
}

bool RepairPathPermissions(const std::string& path, int depth, bool elevated) {
    SystemPermissions system;
    return RepairPathPermissions(path, depth, elevated, system);
}

bool RepairPathPermissions(const std::string& path, int depth, bool elevated,
                           PermissionSystem& system) {
    // The meaning flips here: RepairPermissions answers true for success, this function answers
    // true for a needed elevated run.
    if (RepairPermissions(FileFilter(), depth, path, elevated, system)) return false;
    if (!system.IsUserAdministrator() && system.IsElevationAvailable() && !elevated) {
        VEMO_LOG(vemo::log::GetMainSource(), vemo::log::kWarning)
            << "Permissions problem detected for path and elevation is required. path=" << path;
        return true;
    }
    VEMO_LOG(vemo::log::GetMainSource(), vemo::log::kWarning)
        << "Failed to repair file/folder permissions: path=" << path;
    return false;
}

bool CheckAccess(const std::string& path) {
    return SystemPermissions().CheckAccess(path);
}

bool CheckAndRepairAccess(const std::string& path) {
    return SystemPermissions().CheckAndRepairAccess(path);
}

bool ClearReadOnlyAttribute(const std::string& path) {
    SystemPermissions system;
    return ClearReadOnlyAttribute(path, system);
}

bool ClearReadOnlyAttribute(const std::string& path, PermissionSystem& system) {
    // Depth, filter and elevation play no part in this single step; the walk is made for its
    // logging and its result flag.
    PermissionWalk walk(system, FileFilter(), 0, false);
    walk.ClearReadOnlyAttribute(path);
    return walk.AllRepaired();
}

}  // namespace Bootstrapper
