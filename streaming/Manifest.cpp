/*
 * Reads line-based manifests from disk or over HTTP into maps of items, then links those items to
 * one another. Load resolves the working directory, reads the source and links last. Reading
 * recurses, because a manifest can name further manifests, and nested ones fill the same maps and
 * share one server list, one version and one download callback. The origin travels with the text:
 * downloaded text may name web addresses only, while text from disk may also name local files.
 * Failures are pushed as file errors and come back as false, and items read before a failure stay
 * until Clear.
 */
#include "streaming/Manifest.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/file/File.h"
#include "base/file/FileError.h"
#include "base/file/Inode.h"
#include "base/hash/Md5.h"
#include "base/memory/Memory.h"
#include "base/string/Hex.h"
#include "base/string/Path.h"
#include "base/string/String.h"

namespace Quillmar::Streaming {

using namespace Manifests;

namespace {

constexpr const char* kReadIndirectFile = "Quillmar::Streaming::ManifestInfo::ReadIndirectFile";
constexpr const char* kValidateMd5 = "Quillmar::Streaming::ManifestInfo::ValidateMD5";

// The length is compared first because a string_view need not end in a NUL, so a short text must
// not reach the comparison of prefix-length characters.
bool StartsWithNoCase(std::string_view text, const char* prefix) {
    const size_t length = std::strlen(prefix);
    return text.size() >= length && String::EqualNI(text.data(), prefix, length);
}

bool IsWebUrl(std::string_view text) {
    return StartsWithNoCase(text, "http://") || StartsWithNoCase(text, "https://");
}

void Push(const char* text) { File::PushFileError(0, text, File::kSourceStreaming); }

// A function-local static is built at its first use, so Instance works even when called while
// other globals are still being initialized.
std::mutex& InstanceLock() {
    static std::mutex lock;
    return lock;
}
std::atomic<ManifestInfo*> instance{nullptr};

}  // namespace

// ---- generator and clock ---------------------------------------------------------------------

ManifestRandomNumberGenerator::ManifestRandomNumberGenerator() {
    // Seeds the process-wide rand(), so making a generator restarts the sequence for other users
    // of rand() too. The clock counts whole seconds, so two generators made within one second
    // start the same sequence.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

// Gives 0 to n - 1: with n = 10, a rand() of 37 gives 7. Zero and negative n give 0, which also
// avoids a division by zero.
int64_t ManifestRandomNumberGenerator::Random(int64_t n) { return n > 0 ? std::rand() % n : 0; }

Time::Timestamp ManifestClock::Now() { return Time::Now(); }

bool ManifestClock::Wait(Lock::EventHandle event, uint32_t milliseconds) {
    return Lock::WaitEvent(event, milliseconds);
}

// ---- the object ----------------------------------------------------------------------------

ManifestInfo* ManifestInfo::Instance() {
    // Once the object exists this path takes no lock; the acquire pairs with the release store
    // below, so a thread that sees the pointer also sees the finished object. The second test
    // under the lock keeps two first callers from making two objects.
    if (ManifestInfo* info = instance.load(std::memory_order_acquire)) return info;
    std::lock_guard<std::mutex> lock(InstanceLock());
    if (instance.load(std::memory_order_relaxed) == nullptr) {
        instance.store(new ManifestInfo, std::memory_order_release);
    }
    return instance.load(std::memory_order_relaxed);
}

// Pointers handed out by Instance dangle after this, and the next Instance call makes a new, empty
// object. The destructor runs with the lock held, so nothing it calls may call Instance or Free.
void ManifestInfo::Free() {
    std::lock_guard<std::mutex> lock(InstanceLock());
    delete instance.exchange(nullptr, std::memory_order_acq_rel);
}

ManifestInfo::ManifestInfo()
    : serverList_(new URL::ServerList),
      random_(std::make_unique<ManifestRandomNumberGenerator>()),
      clock_(std::make_unique<ManifestClock>()),
      wake_(Lock::CreateAutoResetEvent()) {
    // The object holds one counted reference to its list, which the destructor and Clear give
    // back.
    serverList_->AddRef();
}

ManifestInfo::~ManifestInfo() {
    serverList_->Release();
    Lock::CloseEvent(wake_);
}

// Passing null brings back the default generator, so random_ is never null. SetClock keeps the
// same rule for clock_, which the retry wait uses without a check.
void ManifestInfo::SetRandomNumberGenerator(std::unique_ptr<ManifestRandomNumberGenerator> generator) {
    random_ = generator ? std::move(generator) : std::make_unique<ManifestRandomNumberGenerator>();
}

void ManifestInfo::SetClock(std::unique_ptr<ManifestClock> clock) {
    clock_ = clock ? std::move(clock) : std::make_unique<ManifestClock>();
}

void ManifestInfo::CancelDownloads() {
    // The flag is set before the signal, so a download loop woken from its retry wait finds it
    // when it looks.
    callback_.SetCancelled(true);
    Lock::SignalEvent(wake_);
}

uint32_t ManifestInfo::DownloadTimeout() const {
    return const_cast<System_Streaming::HttpCallback&>(callback_).GetTimeout();
}

void ManifestInfo::Clear() {
    servers_.clear();
    timeslots_.clear();
    serverPaths_.clear();
    parameters_.clear();
    transports_.clear();
    files_.clear();
    // The list is replaced, not emptied: whoever holds a reference to the old one keeps it
    // unchanged. The working directory, generator and clock are kept.
    serverList_->Release();
    serverList_ = new URL::ServerList;
    serverList_->AddRef();
    callback_.Reset();
    version_ = 0;
}

// ---- reading -------------------------------------------------------------------------------

bool ManifestInfo::Load(const char* source, const char* workingDirectory, bool /*flag*/) {
    // A null working directory leaves the earlier one in force. It is set before the source is
    // read, since relative names in the manifest resolve against it.
    if (workingDirectory != nullptr) {
        std::string absolute = File::GetAbsolutePath(workingDirectory);
        if (absolute.empty()) {
            File::PushFileErrorF(0, File::kSourceStreaming,
                                 "ManifestInfo::Load - Cannot make the working directory %s absolute",
                                 workingDirectory);
            return false;
        }
        workingDirectory_ = std::move(absolute);
    }
    // A failed read returns before linking. With a null source, only the items already present are
    // linked.
    if (source != nullptr && !ReadManifestReference(source, Origin::kDisk)) return false;
    return LinkItems();
}

// Relative paths are taken from the working directory when there is one: with /data, the name a/b
// becomes /data/a/b. Absolute paths ignore it.
std::string ManifestInfo::ResolveLocalPath(std::string_view path) const {
    const std::string text(path);
    if (workingDirectory_.empty() || File::IsAbsolutePath(text.c_str())) {
        return File::GetAbsolutePath(text.c_str());
    }
    std::string joined;
    String::PathJoinToString(workingDirectory_.c_str(), text.c_str(), joined);
    return File::GetAbsolutePath(joined.c_str());
}

// GetItemTag takes one line at a time off the front of text. A line goes first to the version and
// manifest tags, then to the current item, and only then may it open a new item.
bool ManifestInfo::ReadDirectFileFromBuffer(std::string_view text, Origin origin) {
    // Counts the manifests being read inside one another; the destructor lowers the count on every
    // return, including the early failures.
    struct Nesting {
        explicit Nesting(int32_t& depth) : depth(depth) { ++depth; }
        ~Nesting() { --depth; }
        int32_t& depth;
    } nesting(nesting_);
    // Shared, so that a nested manifest replacing the current item cannot free it under us.
    std::shared_ptr<ManifestItem> current;
    for (;;) {
        std::string_view key;
        std::string_view value;
        const LineKind line = GetItemTag(text, key, value);
        if (line == LineKind::kEnd) return true;
        if (line == LineKind::kNoEquals) {
            Push("ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed");
            return false;
        }
        if (line == LineKind::kBlank) continue;

        if (KeyIs(key, "version")) {
            version_ = ReadInt32(value);
            // Version 1 ends the read as a failure, without an error pushed here.
            if (version_ == 1) return false;
            continue;
        }
        const bool nested = KeyIs(key, "manifest") || KeyIs(key, "manifest_partial");
        // The count already includes this text, so the outermost manifest has depth 1. If the
        // limit were 3, a manifest at depth 3 could still list items but not name another
        // manifest.
        if (nested && nesting_ >= kMaxNesting) {
            // Refused before anything is fetched: a manifest may name itself.
            File::PushFileErrorF(0, File::kSourceStreaming,
                                 "ManifestInfo::ReadDirectFileFromBuffer - Manifests nested "
                                 "deeper than %d",
                                 kMaxNesting);
            return false;
        }
        if (KeyIs(key, "manifest")) {
            if (!ReadManifestReference(std::string(value), origin)) {
                Push("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed");
                return false;
            }
            continue;
        }
        if (KeyIs(key, "manifest_partial")) {
            if (!ReadPartial(std::string(value))) {
                Push("ManifestInfo::ReadDirectFileFromBuffer - manifest_partial tag failed");
                return false;
            }
            continue;
        }
        if (current != nullptr) {
            // Locations later go into the download list, so one from a downloaded manifest is
            // checked before the item stores it. A refusal ends the whole read, not just this
            // server.
            if (origin == Origin::kNetwork && current->Kind() == ItemKind::kServer &&
                KeyIs(key, "location") && !IsWebUrl(value)) {
                File::PushFileErrorF(0, File::kSourceStreaming,
                                     "ManifestInfo::ReadDirectFileFromBuffer - A downloaded "
                                     "manifest may name http and https servers only, not %s",
                                     std::string(value).c_str());
                return false;
            }
            // A key the item accepts is finished here; one it does not accept falls through and
            // has to be the tag of a new item.
            if (current->ParseValue(key, value)) continue;
        }
        if (!ItemKindOfTag(key)) {
            Push("ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed");
            // An unknown tag does not stop the read. Dropping the current item keeps the lines
            // that follow from being stored in the item before the unknown tag.
            current.reset();
            continue;
        }
        current = CreateItem(key, value);
        if (current == nullptr) return false;
    }
}

// Web addresses are downloaded whatever the origin; only a manifest from disk gets as far as the
// local file.
bool ManifestInfo::ReadManifestReference(const std::string& value, Origin origin) {
    if (IsWebUrl(value)) return ReadManifestUrl(value);
    if (origin == Origin::kNetwork) {
        File::PushFileErrorF(0, File::kSourceStreaming,
                             "ManifestInfo::ReadManifestReference - A downloaded manifest may "
                             "name http and https manifests only, not %s",
                             value.c_str());
        return false;
    }
    return ReadDirectFile(*this, ResolveLocalPath(value));
}

bool ManifestInfo::ReadPartial(const std::string& value) {
    // Every way here downloads: a value that is no URL names a file on the manifest's servers.
    if (serverList_->Empty()) AddServersFromItems();
    // Only servers known by now count, so a server must stand before the partial line that relies
    // on it. With no server at all the value is tried as a full URL first.
    bool read = false;
    if (serverList_->Empty()) read = ReadManifestUrl(value);
    if (!read) read = ReadIndirectFile(serverList_, value);
    return read;
}

bool ManifestInfo::ReadManifestUrl(const std::string& url) {
    if (!IsWebUrl(url)) {
        File::PushFileErrorF(0, File::kSourceStreaming,
                             "ManifestInfo::ReadManifestUrl - Not an http or https URL: %s",
                             url.c_str());
        return false;
    }
    // Splits at the last slash: a URL ending in /a/b.txt gives a server ending in /a/ and the path
    // b.txt. IsWebUrl has passed, so a slash is always found. The temporary list lives on the one
    // reference taken here and released after the read.
    const size_t slash = url.rfind('/');
    URL::ServerList* list = new URL::ServerList;
    list->AddRef();
    list->AddServer(url.substr(0, slash + 1));
    const bool read = ReadIndirectFile(list, url.substr(slash + 1));
    list->Release();
    return read;
}

// Tries the download up to kDownloadAttempts times, waiting between tries. A failed start, an HTTP
// error and a wrong MD5 all lead to another try; a cancel ends the loop at once.
bool ManifestInfo::ReadIndirectFile(URL::ServerList* list, const std::string& path) {
    if (callback_.IsCancelled()) return false;
    callback_.Reset();
    callback_.SetTimeout(firstTimeoutMs_);
    // The product is formed in 64 bits and then capped: a first timeout of 3,000,000,000 ms
    // doubled would be 6,000,000,000, which 32 bits cannot hold, so 4,294,967,295 is used.
    const uint32_t longestTimeout =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t(firstTimeoutMs_) * kTimeoutGrowthCap, UINT32_MAX));
    uint32_t delay = kFirstRetryDelayMs;
    int32_t result = 0;
    for (int32_t attempt = 0; attempt < kDownloadAttempts; ++attempt) {
        const bool started = URL::DownloadURL(path.c_str(), &callback_, list);
        result = callback_.Result();
        if (started) {
            if (callback_.IsCancelled()) {
                Push("FileManifest::ReadIndirectFile - DownloadURL canceled");
                return false;
            }
            if (result != 0) {
                File::PushFileErrorF(result, File::kSourceHttpRange,
                                     "%s - HTTP Download failed for %s. Error Code: %d",
                                     kReadIndirectFile, path.c_str(), result);
            } else if (ValidateMD5(path, callback_.Body())) {
                // Nested manifests download with the same callback.
                const std::string body = callback_.Body();
                // A body that passed the check is parsed once. If parsing fails, that is the final
                // answer, since a new download is only for transfers that went wrong.
                return ReadDirectFileFromBuffer(body, Origin::kNetwork);
            } else {
                File::PushFileErrorF(0, File::kSourceStreaming, "%s - MD5 validation failed for %s",
                                     kReadIndirectFile, path.c_str());
            }
        }
        // Read before Reset and set again after it, so the grown timeout carries over to the next
        // try. Only a timeout doubles it: from 1000 ms with a limit of 4000, tries that keep
        // timing out get 1000, 2000, 4000 and 4000.
        uint32_t timeout = callback_.GetTimeout();
        if (result == URL::kDownloadTimeout) timeout = std::min(longestTimeout, timeout * 2);
        callback_.Reset();  // empties the body; the result stays known above
        callback_.SetTimeout(timeout);
        // Sleeps on the event that CancelDownloads signals, so a cancel need not wait out the
        // delay, which doubles after each try.
        clock_->Wait(wake_, delay);
        if (callback_.IsCancelled()) {
            Push("FileManifest::ReadIndirectFile - DownloadURL canceled");
            return false;
        }
        delay *= 2;
    }
    // This is the result of the last try only. It is 0 when that try's body failed the MD5 check,
    // hence the other message.
    if (result != 0) {
        File::PushFileErrorF(result, File::kSourceStreaming,
                             "FileManifest::ReadIndirectFile - DownloadURL failed - %s", path.c_str());
    } else {
        Push("FileManifest::ReadIndirectFile - DownloadURL failed with no error");
    }
    return false;
}

// Compares data with the digest in the file name, the 32 characters after its last dash. A name
// without one passes with a warning, so true does not prove that anything was compared.
bool ManifestInfo::ValidateMD5(const std::string& path, std::string_view data) {
    // A path without a separator is a file name itself.
    const size_t separator = path.find_last_of("/\\");
    const std::string_view name =
        std::string_view(path).substr(separator == std::string::npos ? 0 : separator + 1);
    if (name.empty()) {
        File::PushFileErrorF(0, File::kSourceStreaming,
                             "%s - Warning, failed to find file name from %s", kValidateMd5,
                             path.c_str());
        return true;
    }
    const size_t dash = name.rfind('-');
    // For "list-", 32 digits and ".txt", the size is 41 and the dash is at 4, leaving 36
    // characters: enough, and the extension is ignored.
    if (dash == std::string_view::npos || name.size() - dash - 1 < 32) {
        File::PushFileErrorF(0, File::kSourceStreaming, "%s - Warning, failed to find MD5 from %s",
                             kValidateMd5, path.c_str());
        return true;
    }
    char hex[33];
    std::memcpy(hex, name.data() + dash + 1, 32);
    hex[32] = '\0';
    // A NUL among the digits counts as 0 like any other character that is not one.
    std::replace(hex, hex + 32, '\0', 'x');
    uint8_t expected[16];
    uint8_t actual[16];
    String::DigestFromHex(expected, hex);
    Hash::ComputeMd5(actual, data.data(), data.size());
    return std::memcmp(expected, actual, sizeof actual) == 0;
}

bool Manifests::ReadDirectFile(ManifestInfo& info, const std::string& path) {
    File::StreamRecord* record = nullptr;
    void* buffer = nullptr;
    int64_t size = 0;
    // An empty path, which a failed resolve can give, counts as a file that did not load.
    bool loaded = !path.empty() &&
                  File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead | File::kOpenExisting,
                             &record);
    if (loaded) {
        loaded = File::ReadWholeFile(record, &buffer, &size);
        File::Close(record);
    }
    if (!loaded) {
        Push("Manifests::ReadDirectFile - LoadFile failed");
        return false;
    }
    const bool read = info.ReadDirectFileFromBuffer(
        std::string_view(static_cast<const char*>(buffer), static_cast<size_t>(size)), Origin::kDisk);
    // The parser works on views into this buffer, so items must copy what they keep before it is
    // freed.
    Memory::Free(buffer);
    if (!read) Push("Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
    return read;
}

// Makes the item and stores it under its name; a later item of the same kind and name replaces the
// earlier one. Null makes the caller give up the whole manifest.
std::shared_ptr<ManifestItem> ManifestInfo::CreateItem(std::string_view tag, std::string_view name) {
    const std::optional<ItemKind> kind = ItemKindOfTag(tag);
    if (!kind) return nullptr;
    const std::string text(name);
    switch (*kind) {
        case ItemKind::kFile: {
            // Checked for manifests from disk as well as downloaded ones, before the name is
            // turned into a local path.
            if (!IsConfinedName(name)) {
                File::PushFileErrorF(0, File::kSourceStreaming,
                                     "ManifestInfo::CreateItem - Refused file name %s: it must be "
                                     "relative, without a root, a drive or \"..\"",
                                     text.c_str());
                return nullptr;
            }
            std::string localPath = ResolveLocalPath(name);
            // "a/" names the file a, as its identity does.
            if (localPath.size() > 1 && localPath.back() == '/') localPath.pop_back();
            // Files are keyed by the identity of their local path, not by name, so two spellings
            // with one identity share an entry and the later one wins. Zero stands for no identity
            // and never becomes a key.
            const int32_t identity = localPath.empty() ? 0 : Inode::GetInode(localPath);
            if (identity == 0) {
                File::PushFileErrorF(0, File::kSourceStreaming,
                                     "ManifestInfo::CreateItem - No local path for file %s",
                                     text.c_str());
                return nullptr;
            }
            auto file = std::make_shared<FileItem>(text);
            file->localPath = std::move(localPath);
            file->present = true;
            files_[identity] = file;
            return file;
        }
        case ItemKind::kServer: return servers_[text] = std::make_shared<ServerItem>(text);
        case ItemKind::kServerPath: return serverPaths_[text] = std::make_shared<ServerPathItem>(text);
        case ItemKind::kTimeslot: return timeslots_[text] = std::make_shared<TimeslotItem>(text);
        case ItemKind::kTransport: return transports_[text] = std::make_shared<TransportItem>(text);
        case ItemKind::kParameter: return parameters_[text] = std::make_shared<ParameterItem>(text);
    }
    return nullptr;
}

// ---- linking -------------------------------------------------------------------------------

void ManifestInfo::AddServersFromItems() {
    for (const auto& [name, server] : servers_) {
        if (!server->location.empty()) serverList_->AddServer(server->location);
    }
}

// Replaces the names a file gives for its server path and transport with what those items hold. A
// negative size stops at once; otherwise both lookups run, so one call can report both problems.
bool ManifestInfo::LinkFile(FileItem& file) {
    const char* name = file.Name().c_str();
    if (file.size < 0) {
        File::PushFileErrorF(0, File::kSourceStreaming,
                             "ManifestInfo::LinkItems - Refused negative size %lld of file %s",
                             static_cast<long long>(file.size), name);
        return false;
    }
    bool linked = true;
    if (!file.path.empty()) {
        const auto found = serverPaths_.find(file.path);
        if (found == serverPaths_.end()) {
            File::PushFileErrorF(0, File::kSourceStreaming,
                                 "ManifestInfo::LinkItems - Missing server path %s of file %s",
                                 file.path.c_str(), name);
            linked = false;
        } else {
            // From here on the field holds the path itself, no longer the name of a server path
            // item, and must not be looked up as a name again.
            file.path = found->second->path;
        }
    }
    file.transport.reset();
    if (!file.transportItem.empty()) {
        const auto found = transports_.find(file.transportItem);
        if (found == transports_.end()) {
            // Below version 2, which includes a manifest that states none, an unknown transport is
            // tolerated and the file simply has none. The version is the last one read, nested
            // manifests included.
            if (version_ >= 2) {
                File::PushFileErrorF(0, File::kSourceStreaming,
                                     "ManifestInfo::LinkItems - Missing transport %s of file %s",
                                     file.transportItem.c_str(), name);
                linked = false;
            }
        } else if (found->second->md5size.value_or(0) <= 0) {
            File::PushFileErrorF(0, File::kSourceStreaming,
                                 "ManifestInfo::LinkItems - Transport %s of file %s lacks a "
                                 "positive md5size",
                                 file.transportItem.c_str(), name);
            linked = false;
        } else {
            file.transport = FileTransport{*found->second->md5size, found->second->splitsize.value_or(0)};
        }
    }
    return linked;
}

// A bad time slot makes the result false, but the server's other slots are still added to its
// schedule.
bool ManifestInfo::LinkServer(ServerItem& server) {
    bool linked = true;
    for (const std::string& id : server.timeslotIds) {
        const auto found = timeslots_.find(id);
        if (found == timeslots_.end()) {
            File::PushFileErrorF(0, File::kSourceStreaming,
                                 "ManifestInfo::LinkItems - Missing time slot %s of server %s",
                                 id.c_str(), server.Name().c_str());
            linked = false;
        } else if (!found->second->Complete()) {
            File::PushFileErrorF(0, File::kSourceStreaming,
                                 "ManifestInfo::LinkItems - Time slot %s of server %s lacks a "
                                 "start time, end time or usage",
                                 id.c_str(), server.Name().c_str());
            linked = false;
        } else {
            const TimeslotItem& slot = *found->second;
            // The three values are optional; the Complete test above is what allows them to be
            // dereferenced.
            server.schedule.AddTimeSlot(*slot.startTime, *slot.endTime, *slot.usage);
        }
    }
    return linked;
}

// Goes on after a failure so that one run reports the problems of all files and servers; the
// result is true only if every link worked.
bool ManifestInfo::LinkItems() {
    AddServersFromItems();
    bool linked = true;
    for (const auto& [identity, file] : files_) {
        // Files of size 0 are not linked, so a server path or transport they name is not looked up
        // and cannot fail the load.
        if (file->size != 0 && !LinkFile(*file)) linked = false;
    }
    for (const auto& [name, server] : servers_) {
        if (!LinkServer(*server)) linked = false;
    }
    return linked;
}

}  // namespace Quillmar::Streaming
