#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace Quillmar::File {

// Why a trusted read did or did not happen.
enum class OptionsFileResult {
    kRead,
    kMissing,           // no file by that name
    kNotRegular,        // a folder, a device, a pipe...
    kForeignOwner,      // belongs to neither the user nor root
    kWritableByOthers,  // group or others may write it
    kTooLarge,          // above kMaxOptionsFileSize
    kUnreadable,        // could not be opened or read
};
inline constexpr int64_t kMaxOptionsFileSize = 1 << 20;

// Reads the file whole into *text, but only a regular file that belongs to the user (the
// effective uid) or root and that neither group nor others may write: anyone else who can
// write beside the program could otherwise steer this run and every process it respawns,
// elevated ones included. The checks are made on the opened file, so the file cannot be
// swapped between check and read, and opening never waits on a planted pipe. *text is left
// empty unless the result is kRead. Implemented per platform.
OptionsFileResult ReadTrustedOptionsFile(const std::string& path, std::string* text);

// Whether path names a regular file that belongs to the user (the effective uid) or root and
// that neither group nor others may write: the check the options file passes, and every
// program from our own folders before it is started. Made on the opened file. Implemented per
// platform.
bool IsTrustedFile(const std::string& path);

// The options file of a program: its path with the file name's extension (from the last '.'
// of the file name on) replaced by ".DEBUG", or with ".DEBUG" appended when the file name has
// no '.'. Folders are never touched, whatever dots they hold; both '/' and '\' separate them.
std::string OptionsFilePath(std::string_view programPath);

}  // namespace Quillmar::File
