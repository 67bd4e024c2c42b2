#pragma once
#include <functional>
#include <string>

#include "bootstrap/PermissionSystem.h"

// The permission walk: makes sure that the user can read, write and enter everything in a
// folder tree, repairing what it can and logging every repair and failure. A repair gives the
// entry to the user with owner rights and never makes anything writable by other users, so a
// tree that another user owns cannot be repaired without elevation.
//
// Each function here that takes no PermissionSystem runs on a SystemPermissions made for the
// call.
namespace Bootstrapper {

// Says whether the walk leaves a file alone (true: skip it), given the file's path. Folders
// are never filtered.
using FileFilter = std::function<bool(const std::string& path)>;

// Skips a file whose extension (the text after the last '.' of its name) is, ignoring case,
// "DS_Store" or "log", or, while streaming is active (IsStreamingActive), "lock".
bool DefaultFileFilter(const std::string& path);

// Walks the tree at path and repairs what the user lacks: a file's access, then its read-only
// attribute; a folder's access. When the process is elevated every entry is repaired, whether
// the user lacks access or not. depth is how many levels below path are visited (0: path
// alone; -1: everything), and below a folder that needed repair everything is visited. Files
// that the filter (DefaultFileFilter when empty) skips, entries that are no longer of the kind
// their folder listed, and symbolic links are left alone, as is a path that does not exist.
// True when everything visited was in order or was repaired.
bool RepairPermissions(const FileFilter& filter, int depth, const std::string& path, bool elevated);
bool RepairPermissions(const FileFilter& filter, int depth, const std::string& path, bool elevated,
                       PermissionSystem& system);

// RepairPermissions with the default filter. True when the tree needs an elevated run: it
// could not be repaired, the user is not an administrator, elevation is available and the
// process is not elevated; a Warning entry names the path. False when everything is in order,
// or when it is not and elevation would not help (a Warning entry then says so).
bool RepairPathPermissions(const std::string& path, int depth, bool elevated);
bool RepairPathPermissions(const std::string& path, int depth, bool elevated,
                           PermissionSystem& system);

// The walk's steps on one entry. CheckAccess: whether the user may read and write it (and
// enter it, for a folder). CheckAndRepairAccess: repairs the entry's rights, then checks them.
// ClearReadOnlyAttribute: clears a file's read-only attribute, logging the outcome; false only
// when the attribute was set and could not be cleared (a file whose information cannot be
// read is logged and counts as in order, as in the walk).
bool CheckAccess(const std::string& path);
bool CheckAndRepairAccess(const std::string& path);
bool ClearReadOnlyAttribute(const std::string& path);
bool ClearReadOnlyAttribute(const std::string& path, PermissionSystem& system);

}  // namespace Bootstrapper
