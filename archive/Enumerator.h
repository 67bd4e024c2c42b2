#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/KvtArchive.h"
#include "archive/Listfile.h"
#include "archive/ZFile.h"

// Listing the names below a folder of an archive: from the listfile for an archive held in a
// file, from the disk for a directory-backed archive. Names come back relative to the folder
// and as the archive has them: check them with IsSafeRelativeName before they reach the disk.
namespace Quillmar::Kelvat {

enum ZFileEnumFlags : uint32_t {
    kEnumRecurse = 0x1,
    kEnumFiles = 0x2,
    kEnumFolders = 0x4,
    kEnumMarkers = 0x8,
    kEnumBlockOrder = 0x10,
};

enum ZFileEnumResult : int32_t {
    kEnumEnd = 0,
    kEnumEndIncomplete = 1,  // the end, and the archive's listfile misses files
    kEnumFile = 2,
    kEnumFolder = 3,
    kEnumMarker = 4,
    kEnumNameTooLong = 6,  // the name does not fit the buffer; the enumeration has ended
};

// A full pattern may hold at most this many characters.
inline constexpr size_t kMaxEnumPatternLength = 1024;

// Not safe to share between threads; the archive must not change while it enumerates.
class Enumerator {
public:
    Enumerator(KvtArchive* archive, uint32_t flags) : archive_(archive), flags_(flags) {}
    virtual ~Enumerator();
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    virtual bool Start() = 0;
    // The next name, zero-terminated, into buffer.
    virtual ZFileEnumResult Next(char* buffer, size_t bufferSize) = 0;
    // Starts over below another folder; only the listfile enumerators can.
    virtual bool Restart(const char* pattern);
    // Backslashes for separators and a trailing backslash unless empty. False when it does not
    // fit kMaxEnumPatternLength.
    virtual bool SetPattern(const char* pattern);

    const std::string& Pattern() const { return pattern_; }
    uint32_t Flags() const { return flags_; }

protected:
    KvtArchive* archive_;  // one reference, given back by the destructor
    uint32_t flags_;
    std::string pattern_;
};

// A directory-backed archive's folder, each listing sorted by name: files first, then folders
// (with kEnumRecurse a folder's own entries are queued when it comes up).
class OnDiskEnumerator : public Enumerator {
public:
    using Enumerator::Enumerator;
    bool Start() override;
    ZFileEnumResult Next(char* buffer, size_t bufferSize) override;

private:
    // Lists the folder (relative to the pattern, "" for the pattern) into the queues.
    bool List(const std::string& folder);

    std::string directory_;  // the pattern's folder on disk, with '/' separators
    std::deque<std::string> files_;
    std::deque<std::string> folders_;
};

// The archive's listfile names in their order (without case).
class KVTEnumerator : public Enumerator {
public:
    using Enumerator::Enumerator;
    ~KVTEnumerator() override;
    bool Start() override;
    ZFileEnumResult Next(char* buffer, size_t bufferSize) override;
    bool Restart(const char* pattern) override;

    // Restart patterns are joined to this (a view's prefix inside its archive).
    void SetPrefix(std::string prefix) { prefix_ = std::move(prefix); }

protected:
    virtual const std::vector<KvtListfileEntry>& Names() const;
    bool AcquireNames();

    bool acquired_ = false;
    bool complete_ = false;
    size_t position_ = 0;

private:
    std::string prefix_;
    std::unordered_set<std::string> reportedFolders_;  // upper case, relative to the pattern
};

// The listfile names ordered by where their files are stored.
class KVTEnumeratorBlockOrder : public KVTEnumerator {
public:
    using KVTEnumerator::KVTEnumerator;
    bool Start() override;

protected:
    const std::vector<KvtListfileEntry>& Names() const override;

private:
    std::vector<KvtListfileEntry> ordered_;
};

// Opens an enumerator of the folder pattern below the handle's own path (a view's prefix or a
// directory-backed archive's directory). flags are ZFileEnumFlags and must hold kEnumFiles or
// kEnumFolders (else 87). A directory-backed archive's pattern must be a safe relative name (87).
// *out is null on failure.
bool ZFileOpenArchiveEnumerator(ZFileArchiveHandle handle, const char* pattern, uint32_t flags,
                                Enumerator** out);
// Deletes the enumerator, giving back its archive and listfile. True, also for null.
bool ZFileCloseArchiveEnumerator(Enumerator* enumerator);

}  // namespace Quillmar::Kelvat
