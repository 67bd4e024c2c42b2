#pragma once
// The loaded manifest: the streamable files, the servers that hold them with their usage over
// the day, and named values. One process-wide object, filled when streaming starts and then
// asked for a file's URL and for the entries the streaming provider shows.
//
// Errors are pushed on the calling thread's file error chain (base/file/FileError.h) with
// source 20, or 21 for a manifest download that ended with an HTTP failure.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/lock/Event.h"
#include "base/time/Time.h"
#include "streaming/ManifestItems.h"
#include "streaming/url/HttpCallback.h"
#include "streaming/url/ServerList.h"

namespace Quillmar::Streaming {

// The choice among servers: rand() % n. Making one seeds rand() with the calendar seconds.
class ManifestRandomNumberGenerator {
public:
    ManifestRandomNumberGenerator();
    virtual ~ManifestRandomNumberGenerator() = default;
    // A number in [0, n) for n > 0; 0 otherwise.
    virtual int64_t Random(int64_t n);
};

// The time of day servers are chosen by, and the waits between manifest download attempts.
class ManifestClock {
public:
    virtual ~ManifestClock() = default;
    // The current UTC time.
    virtual Time::Timestamp Now();
    // Waits until the event is signalled or the time has passed; true when it was signalled.
    virtual bool Wait(Lock::EventHandle event, uint32_t milliseconds);
};

namespace Manifests {

// Who wrote a manifest's text. A manifest fetched over HTTP may name only http and https
// manifests and servers: local manifest paths and other servers (file:// among them) come
// only from manifests read from disk.
enum class Origin : uint8_t { kDisk, kNetwork };

}  // namespace Manifests

class ManifestInfo {
public:
    static constexpr int32_t kDownloadAttempts = 10;
    static constexpr uint32_t kFirstRetryDelayMs = 100;
    // A time-out doubles the next attempt's, up to this many times the first.
    static constexpr uint32_t kTimeoutGrowthCap = 8;
    // Manifests naming manifests, counting the first: a manifest that names itself ends here.
    static constexpr int32_t kMaxNesting = 8;

    // The process's object, made on first use; Free deletes it. Only the streaming start and
    // stop make and free it.
    static ManifestInfo* Instance();
    static void Free();

    // An object of its own (Instance makes the process's one this way).
    ManifestInfo();
    ~ManifestInfo();
    ManifestInfo(const ManifestInfo&) = delete;
    ManifestInfo& operator=(const ManifestInfo&) = delete;

    // Reads the manifest at the path or http(s) URL into the object and links its items. A
    // null source succeeds without reading. Local paths, the manifests' own and the file
    // names they give, resolve against the working directory, which is made absolute and
    // stored when given (the process's working directory is never changed); without one they
    // resolve against the process's. The flag has no effect.
    bool Load(const char* source, const char* workingDirectory, bool flag = false);

    // Reads manifest text into the object. Nested manifests are read completely before the
    // line after their directive, at most kMaxNesting texts deep.
    bool ReadDirectFileFromBuffer(std::string_view text, Manifests::Origin origin);
    // A value that begins with "http://" or "https://" (any case) is read with ReadManifestUrl;
    // any other is a file path, allowed from a manifest read from disk only.
    bool ReadManifestReference(const std::string& value, Manifests::Origin origin);
    // Fetches the URL's file from its folder as the one server.
    bool ReadManifestUrl(const std::string& url);
    // Downloads the path from the list's servers (DownloadURL) in up to 10 attempts and reads
    // it as manifest text. Between attempts it waits 100 ms, doubling, on the clock; a
    // CancelDownloads ends the waiting and the downloads.
    bool ReadIndirectFile(URL::ServerList* list, const std::string& path);
    // Accepts the data when the file name of the path ends in "-" and 32 hexadecimal digits
    // that are its MD5, or when the name carries no digest (with a warning pushed).
    static bool ValidateMD5(const std::string& path, std::string_view data);

    // A new item of the tag's kind with default values, stored under its name (a file under
    // the identity of its local path), replacing an item of that kind and name. Null for a
    // key that is no item tag, and, with a message, for a file whose name would leave the
    // working directory or whose local path cannot be made.
    std::shared_ptr<Manifests::ManifestItem> CreateItem(std::string_view tag, std::string_view name);
    // Adds the servers' locations to the server list, gives files their server paths and
    // transports and servers their time slots. Every link is tried; false when one is
    // missing, when a file's size is negative, when a transport a file names lacks a positive
    // md5size, or when a time slot lacks a value.
    bool LinkItems();
    // The locations of every server item, in name order, added to the server list.
    void AddServersFromItems();

    // The location of one of the named servers (of every server when the list is empty),
    // drawn by their usage at the current UTC time of day; "" when no server's usage is above 0.
    std::string ChooseServer(const std::vector<std::string>& serverNames);
    // The chosen location of the file's valid servers, its path and its name; "" for a file
    // not in the manifest or without a usable server.
    std::string ServerUrlForFile(int32_t identity);
    // For a file in the manifest: retires every server that may be deactivated whose location
    // begins the URL (any case). A retired server is never chosen again.
    void DeactivateServersForUrl(const std::string& url, int32_t identity);

    // The present file of the identity (Quillmar::Inode::GetInode of its local path), or null.
    // Valid until Clear or Free.
    const Manifests::FileItem* FindFile(int32_t identity) const;
    // The names of the files of positive size directly in the folder, which is made absolute.
    std::vector<std::string> ListFiles(const char* folder) const;
    // For the files of non-zero size below the folder: the folder part of the rest of each
    // one's path, with its trailing "/", each listed once.
    std::vector<std::string> ListDirectories(const char* folder) const;

    // Empties every map and the server list, resets the download callback, version 0.
    void Clear();

    int32_t Version() const { return version_; }
    const std::string& WorkingDirectory() const { return workingDirectory_; }
    // The manifest's servers; the object holds a reference for its life.
    URL::ServerList* GetServerList() const { return serverList_; }
    const Manifests::ServerItem* FindServer(const std::string& name) const;
    const Manifests::ParameterItem* FindParameter(const std::string& name) const;
    const Manifests::TransportItem* FindTransport(const std::string& name) const;
    size_t FileCount() const { return files_.size(); }
    using FileMap = std::map<int32_t, std::shared_ptr<Manifests::FileItem>>;
    using ServerMap = std::map<std::string, std::shared_ptr<Manifests::ServerItem>, std::less<>>;
    // Every file item by identity, and every server item by name.
    const FileMap& Files() const { return files_; }
    const ServerMap& Servers() const { return servers_; }

    // Downloads in flight end (result 9) and none starts any more; a back-off wait ends at once.
    void CancelDownloads();
    // The download callback's current time-out.
    uint32_t DownloadTimeout() const;
    // The time-out each manifest download starts with (60000 ms unless set).
    void SetFirstDownloadTimeout(uint32_t milliseconds) { firstTimeoutMs_ = milliseconds; }
    // Replacements for tests; null restores the default.
    void SetRandomNumberGenerator(std::unique_ptr<ManifestRandomNumberGenerator> generator);
    void SetClock(std::unique_ptr<ManifestClock> clock);

private:
    template <class Item>
    using Map = std::map<std::string, std::shared_ptr<Item>, std::less<>>;

    // The text as a path under the working directory, absolute, with "/" separators; empty
    // when it cannot be made.
    std::string ResolveLocalPath(std::string_view path) const;
    // Reads one manifest_partial directive.
    bool ReadPartial(const std::string& value);
    bool LinkFile(Manifests::FileItem& file);
    bool LinkServer(Manifests::ServerItem& server);

    int32_t version_ = 0;
    int32_t nesting_ = 0;  // texts being read, one within another
    Map<Manifests::ServerItem> servers_;
    Map<Manifests::TimeslotItem> timeslots_;
    Map<Manifests::ServerPathItem> serverPaths_;
    Map<Manifests::ParameterItem> parameters_;
    Map<Manifests::TransportItem> transports_;
    FileMap files_;
    URL::ServerList* serverList_ = nullptr;
    std::string workingDirectory_;
    std::unique_ptr<ManifestRandomNumberGenerator> random_;
    std::unique_ptr<ManifestClock> clock_;
    System_Streaming::HttpCallback callback_;
    Lock::EventHandle wake_ = nullptr;
    uint32_t firstTimeoutMs_ = System_Streaming::HttpCallback::kDefaultTimeout;
};

namespace Manifests {

// Reads the manifest file at the path (opened for reading with shared read, existing files
// only) into the object, as text written on disk.
bool ReadDirectFile(ManifestInfo& info, const std::string& path);

}  // namespace Manifests

}  // namespace Quillmar::Streaming
