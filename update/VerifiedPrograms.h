#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The record of programs extracted from archives whose signature verified: the SHA-256 of each
// file's content, keyed by its absolute path. A program from our own folders is started again
// (the respawned setup program, say) only while its file still has the recorded digest, so a
// file swapped or changed since its verified extraction is never taken for the one we checked.
namespace Bootstrapper {

using Sha256Digest = std::array<uint8_t, 32>;

// SHA-256 over data given in pieces (OpenSSL).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const void* data, size_t size);
    // The digest of everything given; the object is spent afterwards.
    Sha256Digest Finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// The digest of the regular file at path, read through a descriptor opened without following
// a link; false for a link, anything but a regular file, or a read that fails.
bool DigestRegularFile(const std::string& path, Sha256Digest* digest);

// path made absolute (against the working folder) and lexically normal; empty for an empty path.
std::string NormalRecordPath(const std::string& path);

// One extracted file: its path relative to the extraction folder as the archive names it ('\'
// or '/' separators), and the digest of its content.
struct ExtractedFile {
    std::string name;
    Sha256Digest digest{};
};

class VerifiedPrograms {
public:
    // The record file; empty means DefaultRecordPath.
    explicit VerifiedPrograms(std::string recordPath = {});

    // "<config folder>/vastmoor/verified-programs", beside the user's settings store; empty
    // when the user has no config folder.
    static std::string DefaultRecordPath();
    const std::string& RecordPath() const { return recordPath_; }

    // Records an extraction into folder: every entry under a top-level name the extraction
    // replaced is dropped, then the files are added. Written to a temporary file, flushed and
    // renamed over the record, under a lock shared with other runs. False, the record
    // unchanged, when it cannot be written.
    bool Record(const std::string& folder, const std::vector<ExtractedFile>& files);

    // Whether path is a regular file (not a link) whose content has the digest recorded for it.
    bool IsVerified(const std::string& path) const;

    // The record as it is on disk; empty when it is missing or unreadable.
    std::map<std::string, Sha256Digest> Entries() const;

    // The record's text form. Parse takes only well-formed lines (64 hex digits, a tab, an
    // absolute path without a control byte) after the header line, and false (nothing taken)
    // for a text without the header or longer than kMaxRecordBytes.
    static constexpr size_t kMaxRecordBytes = 16u << 20;
    static bool Parse(std::string_view text, std::map<std::string, Sha256Digest>* entries);
    static std::string Format(const std::map<std::string, Sha256Digest>& entries);

private:
    std::string recordPath_;
};

}  // namespace Bootstrapper
