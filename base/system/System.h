#pragma once
#include <cstddef>
#include <span>
#include <vector>

// Facts about the running program and the machine: where the program is, what it was started
// with, the computer's name and the shared application-data folder. All text is UTF-8.
//
// A path that does not fit its buffer is refused, never cut: a cut path names another file.
namespace Quillmar::System {

// The program file's absolute path. False, with the buffer empty when it has room, for a null
// buffer, a size <= 0, a path that cannot be read or one that does not fit.
bool GetExecutablePath(char* buffer, ptrdiff_t size);

// The folder of the program file, with its trailing '/'. False as GetExecutablePath; the
// executable's path itself may be longer than the buffer as long as its folder fits.
bool GetExecutableFolder(ptrdiff_t size, char* buffer);

// Arguments longer than this are cut to it; IsCut tells which were.
inline constexpr size_t kMaxArgumentLength = 1023;

// The program's arguments, program name first, each NUL-terminated in one character block.
// Move-only: the pointers point into the list's own block.
class ArgumentList {
public:
    ArgumentList() = default;
    ArgumentList(ArgumentList&&) = default;
    ArgumentList& operator=(ArgumentList&&) = default;
    ArgumentList(const ArgumentList&) = delete;
    ArgumentList& operator=(const ArgumentList&) = delete;

    size_t Count() const { return args_.size(); }
    const char* operator[](size_t index) const { return args_[index]; }
    std::span<const char* const> Args() const { return args_; }
    // True when argument index was longer than kMaxArgumentLength bytes.
    bool IsCut(size_t index) const { return cut_[index]; }

private:
    friend ArgumentList BuildArgumentList(const char* data, size_t size);

    // std::vector until the project's allocator chain can back these.
    std::vector<char> text_;
    std::vector<const char*> args_;
    std::vector<bool> cut_;
};

// Splits a block of NUL-terminated arguments (the kernel's command-line record). A last
// argument without its NUL still counts; empty arguments are kept; an empty block gives none.
// Each argument is cut to kMaxArgumentLength bytes, even inside a UTF-8 sequence.
ArgumentList BuildArgumentList(const char* data, size_t size);

// The arguments the program was started with, however long. Empty when they cannot be read.
ArgumentList GetCommandLineArgs();

inline constexpr size_t kComputerNameSize = 256;

// Writes the computer's name, NUL-terminated, into name; true on success. Stands for the OS
// call so that its failure can be shown.
using ComputerNameQuery = bool (*)(char* name, size_t size);

// The computer's name; "<unknown>" when the query (the OS's host name by default) fails or
// gives an empty name.
void GetComputerName(char (&name)[kComputerNameSize], ComputerNameQuery query = nullptr);

inline constexpr ptrdiff_t kMinAppDataFolderSize = 260;

// The shared application-data folder, without a trailing '/': $XDG_DATA_HOME when it is an
// absolute path, else "$HOME/.local/share", the user database's home standing in for a HOME
// that is unset or not absolute. Read afresh on every call; the folder need not exist. False,
// with the buffer empty, for a buffer under kMinAppDataFolderSize bytes (checked first), when no
// home is known, or when the folder does not fit.
bool GetCommonAppDataFolder(char* buffer, ptrdiff_t size);

}  // namespace Quillmar::System
