#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/Time.h"

// The log file of a run: its name, its opening and the pruning of the files of earlier runs.
namespace vemo::log {

// The path with "-" and the UTC time in the basic ISO form (20140305T070409.000123, or
// 20140305T070409 exactly on a second) put before its last '.'; with no '.', appended. The
// '.' is searched in the whole path, folder included. The time is now, in microseconds.
std::filesystem::path MakeLogFileName(const std::filesystem::path& path);
std::filesystem::path MakeLogFileName(const std::filesystem::path& path,
                                      Quillmar::Time::Timestamp now);

// Marks the log active and registers a FileSink on MakeLogFileName(folder / fileName); returns
// that path. A file that cannot be opened still gives a registered sink, which discards
// everything; nothing is reported.
std::filesystem::path AddLogFile(const std::filesystem::path& folder, const std::string& fileName);

// True when the name ends in ".log", in any letter case.
bool IsLogFileName(std::string_view fileName);

// A file found while pruning: its last write time in whole seconds, and its name.
struct LogFileRecord {
    Quillmar::Time::Timestamp writeTime;
    std::string name;
};

// Earlier write time first; equal times by name, in byte order.
bool LogFileOlder(const LogFileRecord& a, const LogFileRecord& b);

inline constexpr int kMaxLogFilesPerPrefix = 15;
inline constexpr Quillmar::Time::Timestamp kLogFileMaxAge = 14LL * 86400 * 1000000000;

// Prunes the folder's log files (not recursively): of the regular files whose name is a log
// file name and begins with one of the prefixes (the first that matches, in any letter case),
// removes those last written strictly before now minus 14 days, then in each prefix's group
// all but the newest 15. Each removal is logged on the "Main" source at Debug. Symbolic links,
// folders and other entries are never touched. Errors are ignored: an unreadable entry is
// skipped, a file that cannot be removed stays, and a folder that cannot be listed (wholly)
// leaves everything in place.
void RotateLogFiles(const std::filesystem::path& folder, const std::vector<std::string>& prefixes);
void RotateLogFiles(const std::filesystem::path& folder, const std::vector<std::string>& prefixes,
                    Quillmar::Time::Timestamp now);

}  // namespace vemo::log
