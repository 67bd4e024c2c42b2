#pragma once
// What the packer's commands share: arguments, messages and an open archive.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/ZFile.h"

namespace Kvtpack {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // "--name" -> value ("" for a switch)
};

// "kvtpack: " and the text on standard error.
void Fail(const std::string& text);
// Fail with the archive library's reason for its last failure on this thread; kExitFailed.
int FailInLibrary(const std::string& what);

// Refuses options the command does not know and a wrong count of positional arguments.
bool Expect(const Arguments& args, size_t positional, const std::vector<std::string>& known);
// A decimal or 0x number that fits 32 bits.
std::optional<uint32_t> ParseNumber(const std::string& text);
// The option's number (decimal or 0x) into *value when given; false, with a message, when it
// is no number.
bool NumberOption(const Arguments& args, const std::string& name, uint32_t* value);
// "" when not given.
std::string TextOption(const Arguments& args, const std::string& name);

// An archive handle of the packer's, closed at the end of its scope.
class OpenArchive {
public:
    OpenArchive() = default;
    ~OpenArchive();
    OpenArchive(const OpenArchive&) = delete;
    OpenArchive& operator=(const OpenArchive&) = delete;

    // Opens the archive file at path as it stands (never looked for elsewhere), with repair on
    // demand off. False with a message.
    bool Open(const std::string& path, uint32_t flags, uint32_t priority = 0);
    // Closes the handle; for an archive open for writing this writes the changes.
    bool Close();
    Quillmar::Kelvat::ZFileArchiveHandle Handle() const { return handle_; }

private:
    Quillmar::Kelvat::ZFileArchiveHandle handle_ = 0;
};

struct CreateSettings {
    uint32_t version = 1;
    uint32_t sectorSize = 4096;
    uint32_t pieceSize = 0;
};
// --version, --sector-size, --piece-size.
bool ReadCreateSettings(const Arguments& args, CreateSettings* settings);
// A new archive holding only an empty listfile; false, with a message, when path exists.
bool CreateArchive(const std::string& path, const CreateSettings& settings);
bool SignArchive(const std::string& path, const std::string& privateKeyPem);

// The commands that write files into an archive.
int Add(const Arguments& args);
int AddPatch(const Arguments& args);
int Pack(const Arguments& args);

}  // namespace Kvtpack
