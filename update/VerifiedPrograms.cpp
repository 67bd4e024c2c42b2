/*
 * Keeps a text record that maps normal absolute paths to SHA-256 digests, and checks files on disk
 * against it. Record takes a lock, reads the old text, checks the names, drops and adds entries,
 * and puts the new text in place by a rename. IsVerified goes the other way, from a fresh read of
 * the record to a digest of the file itself. NormalRecordPath makes the keys on both sides, so two
 * spellings of a path meet at one entry. An unreadable record gives no entries, and so verifies
 * nothing.
 */
#include "update/VerifiedPrograms.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/string/Hex.h"
#include "platform/Descriptor.h"
#include "platform/SettingsStore.h"

namespace Bootstrapper {
namespace {

constexpr std::string_view kHeader = "vastmoor verified programs 1";
constexpr char kRecordName[] = "verified-programs";
// Two digits for each of the 32 digest bytes, so a record line has its tab at index 64 and its
// path from index 65.
constexpr size_t kHexDigits = 64;
constexpr size_t kReadBytes = 1 << 16;

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool HasControlByte(std::string_view text) {
    for (const char c : text) {
        // Plain char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative
        // and count as below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

std::string DigestHex(const Sha256Digest& digest) {
    // One half is 16 bytes, so 32 digits and the terminating zero that the += below relies on.
    char half[33];
    std::string hex;
    for (size_t at = 0; at < digest.size(); at += 16) {
        Quillmar::String::DigestToHex(half, digest.data() + at);
        hex += half;
    }
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

bool DigestFromHex(std::string_view hex, Sha256Digest* digest) {
    // Length and digits are settled before the conversion, which takes 32 digits at a time. On
    // false the digest may be partly written, so Parse passes a local one.
    if (hex.size() != kHexDigits) return false;
    for (const char c : hex) {
        if (!IsHexDigit(c)) return false;
    }
    for (size_t at = 0; at < digest->size(); at += 16) {
        const std::string half(hex.substr(at * 2, 32));
        if (!Quillmar::String::DigestFromHex(digest->data() + at, half.c_str())) return false;
    }
    return true;
}

using platform::Descriptor;

bool ReadAll(int fd, size_t limit, std::string* out) {
    out->clear();
    char buffer[kReadBytes];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        // Tested before the append, so out never outgrows limit; a text of exactly limit bytes
        // still passes.
        if (out->size() + static_cast<size_t>(got) > limit) return false;
        out->append(buffer, static_cast<size_t>(got));
    }
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t put = write(fd, data.data(), data.size());
        if (put < 0 && errno == EINTR) continue;
        // A write of nothing counts as a failure, or the loop could spin without end. A short
        // write just goes round again with the rest.
        if (put <= 0) return false;
        data.remove_prefix(static_cast<size_t>(put));
    }
    return true;
}

// An elevated run keeps what it makes in the user's folders the user's.
void GiveToFolderOwner(int fd, const std::string& folder) {
    struct stat owner {};
    if (geteuid() == 0 && stat(folder.c_str(), &owner) == 0) {
        (void)fchown(fd, owner.st_uid, owner.st_gid);
    }
}

// Makes the missing folders of path, mode 0755 under the umask.
bool MakeFolders(const std::filesystem::path& path) {
    if (path.empty()) return false;
    struct stat existing {};
    // The recursion climbs until it meets something that exists. stat follows links, so a link to
    // a folder serves as one, while a plain file in the way ends in false.
    if (stat(path.c_str(), &existing) == 0) return S_ISDIR(existing.st_mode);
    if (!MakeFolders(path.parent_path())) return false;
    // EEXIST means that another run made the folder between the stat and here.
    if (mkdir(path.c_str(), 0755) != 0) return errno == EEXIST;
    if (geteuid() == 0) {
        const Descriptor made(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.Get() >= 0) GiveToFolderOwner(made.Get(), path.parent_path().string());
    }
    return true;
}

std::string ReadRecord(const std::string& path) {
    const Descriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string text;
    // A missing, linked, overlong or unreadable record gives an empty text, which Parse refuses
    // for want of a header.
    if (fd.Get() < 0 || !ReadAll(fd.Get(), VerifiedPrograms::kMaxRecordBytes, &text)) return {};
    return text;
}

std::string FirstComponent(const std::string& name) {
    // "Setup\Vastmoor Setup.exe" gives "Setup", a name without a separator gives itself, and one
    // that starts with a separator gives "".
    return name.substr(0, name.find_first_of("/\\"));
}

std::string SlashName(std::string name) {
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    return name;
}

// Whether path lies strictly below folder (both normal and absolute).
bool IsBelow(const std::string& path, const std::string& folder) {
    // The added slash keeps "/x/ab" from counting as below "/x/a". The root already ends in one,
    // and "//" would match no normal path.
    const std::string prefix = folder == "/" ? folder : folder + "/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// ---- Sha256 ----------------------------------------------------------------------------------

struct Sha256::Context {
    // Must stay declared before ok, whose initializer uses it.
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    ~Context() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}

// Defined here because unique_ptr needs the complete Context to delete it, and the header only
// declares that type.
Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t size) {
    // One failed step clears ok for good, so later pieces are ignored and Finish reports the
    // failure.
    if (context_->ok && size > 0) {
        context_->ok = EVP_DigestUpdate(context_->context, data, size) == 1;
    }
}

Sha256Digest Sha256::Finish() {
    Sha256Digest digest{};
    unsigned int size = 0;
    // A failed digest stays all zero, which no recorded file has.
    if (!context_->ok || EVP_DigestFinal_ex(context_->context, digest.data(), &size) != 1 ||
        size != digest.size()) {
        digest.fill(0);
    }
    // Later calls to Update do nothing, and a second Finish gives the all-zero digest.
    context_->ok = false;
    return digest;
}

// ---- files -----------------------------------------------------------------------------------

bool DigestRegularFile(const std::string& path, Sha256Digest* digest) {
    struct stat link {};
    // Looked at before opening, because opening a FIFO to read would wait for a writer.
    if (path.empty() || lstat(path.c_str(), &link) != 0 || !S_ISREG(link.st_mode)) return false;
    const Descriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    // The file opened must be the one looked at, not one put there since.
    if (fd.Get() < 0 || fstat(fd.Get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_dev != link.st_dev || opened.st_ino != link.st_ino) {
        return false;
    }
    Sha256 sha;
    char buffer[kReadBytes];
    for (;;) {
        const ssize_t got = read(fd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        sha.Update(buffer, static_cast<size_t>(got));
    }
    *digest = sha.Finish();
    return true;
}

std::string NormalRecordPath(const std::string& path) {
    if (path.empty()) return {};
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return {};
    // Works on the text alone and resolves no links: "/x/a/../b/" becomes "/x/b/", then loses its
    // trailing slash below. The root keeps its own.
    std::string normal = absolute.lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// ---- VerifiedPrograms ------------------------------------------------------------------------

VerifiedPrograms::VerifiedPrograms(std::string recordPath)
    : recordPath_(recordPath.empty() ? DefaultRecordPath() : NormalRecordPath(recordPath)) {}

std::string VerifiedPrograms::DefaultRecordPath() {
    const std::string settings = platform::SettingsStore::ForCurrentUser().Path();
    if (settings.empty()) return {};
    return (std::filesystem::path(settings).parent_path() / kRecordName).string();
}

// A malformed line is skipped without failing the rest, and when a path appears twice the later
// line wins.
bool VerifiedPrograms::Parse(std::string_view text, std::map<std::string, Sha256Digest>* entries) {
    entries->clear();
    if (text.size() > kMaxRecordBytes) return false;
    const size_t headerEnd = text.find('\n');
    if (text.substr(0, headerEnd) != kHeader) return false;
    if (headerEnd == std::string_view::npos) return true;
    text.remove_prefix(headerEnd + 1);
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // The shortest line is 64 digits, a tab and one path character, 66 in all; this also makes
        // path.front() below valid.
        if (line.size() < kHexDigits + 2 || line[kHexDigits] != '\t') continue;
        const std::string_view path = line.substr(kHexDigits + 1);
        Sha256Digest digest{};
        if (path.front() != '/' || HasControlByte(path) ||
            !DigestFromHex(line.substr(0, kHexDigits), &digest)) {
            continue;
        }
        (*entries)[std::string(path)] = digest;
    }
    return true;
}

std::string VerifiedPrograms::Format(const std::map<std::string, Sha256Digest>& entries) {
    std::string text(kHeader);
    text += '\n';
    for (const auto& [path, digest] : entries) {
        // Leaves out what Parse would not take back. A newline inside a path would also split its
        // line in two.
        if (path.empty() || path.front() != '/' || HasControlByte(path)) continue;
        text += DigestHex(digest) + '\t' + path + '\n';
    }
    return text;
}

std::map<std::string, Sha256Digest> VerifiedPrograms::Entries() const {
    std::map<std::string, Sha256Digest> entries;
    // The result can be ignored, since Parse leaves entries empty when it returns false.
    if (!recordPath_.empty()) Parse(ReadRecord(recordPath_), &entries);
    return entries;
}

bool VerifiedPrograms::Record(const std::string& folder, const std::vector<ExtractedFile>& files) {
    if (recordPath_.empty()) return false;
    const std::filesystem::path record(recordPath_);
    const std::string recordFolder = record.parent_path().string();
    if (!MakeFolders(record.parent_path())) return false;

    // Runs that record at once take turns, so that neither loses the other's entries.
    const Descriptor lock(
        open((recordPath_ + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (lock.Get() < 0) return false;
    GiveToFolderOwner(lock.Get(), recordFolder);
    // The lock sits on a file of its own because the rename below swaps the record's inode, and a
    // lock on the old one would hold nobody back. It lasts until the descriptor is closed.
    while (flock(lock.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }

    std::map<std::string, Sha256Digest> entries;
    // Read only once the lock is held, so that entries another run has just added are kept. A text
    // that Parse refuses starts the record afresh.
    Parse(ReadRecord(recordPath_), &entries);
    const std::string base = NormalRecordPath(folder);
    // Names that would lead out of the folder (or be the folder) are never recorded, and leave
    // nothing of the record out.
    for (const ExtractedFile& file : files) {
        // Both are tested, as ".\a.exe" shows: its path is below base, but its top is base itself,
        // and dropping that would clear everything recorded there.
        const std::string path = NormalRecordPath(base + "/" + SlashName(file.name));
        const std::string top = NormalRecordPath(base + "/" + FirstComponent(file.name));
        if (!IsBelow(path, base) || !IsBelow(top, base)) return false;
    }
    for (const ExtractedFile& file : files) {
        // The renaming replaced each top-level entry whole: nothing recorded below it holds.
        const std::string top = NormalRecordPath(base + "/" + FirstComponent(file.name));
        // Entries sharing the prefix are adjacent in the sorted map. For top "/x/Agent.1300" the
        // walk erases "/x/Agent.1300/old.py" but must step over "/x/Agent.1300-b", which sorts
        // before it, and over "/x/Agent.13000".
        for (auto at = entries.lower_bound(top); at != entries.end();) {
            const std::string& path = at->first;
            if (path.compare(0, top.size(), top) != 0) break;
            if (path.size() == top.size() || path[top.size()] == '/') {
                at = entries.erase(at);
            } else {
                ++at;
            }
        }
    }
    // A separate pass after all the dropping: in one loop, the second file under a top-level name
    // would erase the first.
    for (const ExtractedFile& file : files) {
        entries[NormalRecordPath(base + "/" + SlashName(file.name))] = file.digest;
    }

    // Made beside the record because rename replaces a file atomically only within one file
    // system. mkostemp writes the chosen name into temp itself.
    std::string temp = recordPath_ + ".XXXXXX";
    Descriptor out(mkostemp(temp.data(), O_CLOEXEC));
    if (out.Get() < 0) return false;
    GiveToFolderOwner(out.Get(), recordFolder);
    // The order matters: the content is flushed and the close checked before the rename shows it
    // under the record's name. mkostemp creates the file with mode 0600, and fchmod opens it for
    // reading by others whatever the umask.
    const bool written = fchmod(out.Get(), 0644) == 0 && WriteAll(out.Get(), Format(entries)) &&
                         fsync(out.Get()) == 0 && out.Close() &&
                         rename(temp.c_str(), recordPath_.c_str()) == 0;
    if (!written) {
        unlink(temp.c_str());
        return false;
    }
    // Flushes the rename itself to disk. The new record is already in place, so a failure here
    // does not change the result.
    const Descriptor folderFd(open(recordFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.Get() >= 0) (void)fsync(folderFd.Get());
    return true;
}

bool VerifiedPrograms::IsVerified(const std::string& path) const {
    // Takes no lock: the rename lets a reader see either the old record or the new one, never a
    // mixture. Reading it on each call picks up what other runs have recorded.
    const std::map<std::string, Sha256Digest> entries = Entries();
    const auto found = entries.find(NormalRecordPath(path));
    Sha256Digest digest{};
    // A digest that failed is all zero: never a match.
    return found != entries.end() && found->second != Sha256Digest{} &&
           DigestRegularFile(path, &digest) && digest == found->second;
}

}  // namespace Bootstrapper
