#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/lock/CriticalSection.h"
#include "base/lock/Event.h"
#include "base/lock/RefCounted.h"
#include "streaming/url/DownloadCallback.h"

// Server lists: the servers one file can be fetched from, each with measured statistics, and
// downloads that move on to the next server when one does not begin to answer within a second.
namespace Quillmar::URL {

// The mean of the last (at most) 20 samples.
struct SampleWindow {
    static constexpr int32_t kCapacity = 20;

    int32_t capacity = kCapacity;
    int32_t count = 0;  // samples ever added
    double samples[kCapacity] = {};
    double mean = 0;  // 0 while empty

    void Add(double sample);
};

struct ServerEntry {
    // The server's base URL: with the host replaced by an address, or as it was added.
    std::string url;
    SampleWindow firstByte;  // nanoseconds from a request's start to its first response byte
    SampleWindow speed;      // bytes per second of successful requests
    double failures = 0;     // requests ended with 1, 2, 3, 6, 7 or 8
    double requests = 0;     // requests started here by DownloadURL
    double slowStarts = 0;   // times DownloadURL left it for not answering within 1000 ms
    int32_t weight = 100;
    // What the "Host" header says for an address entry ("name" or "name:port"); empty for the
    // entry of the URL as it was added.
    std::string hostName;
};

// Higher is better: 146.41 for an entry without requests, else
// 100 x (1.1 - L) x (1.1 - F) x (1.1 - S) x (C + 0.1) with L the mean first-byte time as a
// fraction of the time scale (at most 1), F and S failures and slow starts per request, and C
// the mean speed against the list's best (1 while the entry has no speed yet).
double ScoreOf(const ServerEntry& entry, double maximumSpeed, double timeScaleMs);

// The server URL joined to a path with exactly one "/" between them.
std::string JoinServerPath(const std::string& serverUrl, const std::string& path);

class ServerList : public Lock::RefCounted {
public:
    // Gives numbers >= 0; the weight of a shuffle is its answer modulo 100.
    using RandomSource = std::function<int32_t()>;

    ServerList();
    ~ServerList() override;

    // Adds the entries of one server: for an http URL, one per IPv4 address of its host (the
    // host without its port is looked up; the URL keeps the port, and the entry's host name is
    // the URL's host text, port included), then the URL itself with an empty host name. An
    // https URL gets only its own entry, as its certificate names the host. Entries already
    // there with the same URL are not added again; a host that does not resolve gives only the
    // URL's own entry.
    void AddServer(const std::string& url);

    // Gives every entry a new weight and sorts the entries by score x weight, highest first
    // (not stable). Does nothing when another thread holds the list's lock.
    void Shuffle();

    // The random source of Shuffle; default the C library's rand(). Empty restores it.
    void SetRandomSource(RandomSource source);

    // A copy of the entries, in order.
    std::vector<ServerEntry> Entries() const;
    bool Empty() const;
    double MaximumSpeed() const;
    double TimeScale() const;
    void SetTimeScale(double milliseconds);

    // The lock guarding the entries and every statistic (re-entrant for its holder).
    Lock::CriticalSection& Section() const { return section_; }

    // Statistics of the entry with exactly this URL; nothing when there is none.
    void CountRequest(const std::string& url);
    void CountSlowStart(const std::string& url);
    void RecordFirstByte(const std::string& url, double nanoseconds);
    void RecordSpeed(const std::string& url, double bytesPerSecond);
    void CountFailure(const std::string& url);

private:
    // Under the lock.
    ServerEntry* Find(const std::string& url);
    int32_t NextRandom();

    mutable Lock::CriticalSection section_;
    std::vector<ServerEntry> entries_;
    double maximumSpeed_ = 0;
    double timeScale_ = 1000;
    RandomSource random_;
};

// The callback of one server's request in a DownloadURL: forwards to the caller's callback
// while active and records the server's statistics. Once DownloadURL has moved on to another
// server it is inactive: the caller's callback hears nothing more of it (IsCancelled answers
// true and OnData false, so the abandoned request ends), and only the statistics go on.
//
// Made with two references, one for DownloadURL and one for the request; the request's goes
// when OnComplete returns (or at once when the start failed).
class MultiServerCallback final : public DownloadCallback {
public:
    MultiServerCallback(DownloadCallback* inner, std::string serverUrl, std::string hostName,
                        ServerList* list);

    const char* GetIfModifiedSince() override;
    bool WantsBody() override;
    void OnLastModified(const char* value) override;
    void OnContentLength(int64_t length) override;
    void OnResponseStarted() override;
    void OnStatusCode(int32_t status) override;
    uint32_t GetTimeout() override;
    DownloadRange GetRange() override;
    const char* GetAuthorization() override;
    const HeaderMap* GetExtraHeaders() override;
    bool IsCancelled() override;
    bool IsSynchronous() override;
    void WaitForCompletion() override;
    const char* GetPostData() override;
    const char* GetContentType() override;
    const char* GetVerb() override;
    bool UseDirectConnection() override;
    const char* GetUserAgent() override;
    DownloadCookie GetCookie() override;
    bool DisableCookies() override;
    bool OnData(const uint8_t* data, uint32_t size) override;
    void OnComplete(DownloadResult result) override;

    void AddRef();
    // The last reference deletes the callback.
    void Release();

    // True when OnResponseStarted or OnComplete signalled within the time.
    bool WaitAnswered(uint32_t timeoutMs);
    // Makes it inactive and lets go of the caller's callback, waiting for a forward under way.
    // False, leaving it active, when the server has begun to answer meanwhile: it then stays
    // the chosen one, so the caller never hears two servers.
    bool Deactivate();
    bool IsActive();
    const std::string& ServerUrl() const { return serverUrl_; }
    int64_t BytesReceived() const { return bytesReceived_.load(); }

private:
    ~MultiServerCallback() override;

    // Locks the forwards and says whether to forward; marks the server as answering when a
    // response notification is forwarded.
    class Forward;

    std::mutex forwardLock_;
    DownloadCallback* inner_;  // null once inactive
    bool active_ = true;
    bool answering_ = false;  // a response notification reached the caller's callback
    Lock::EventHandle answered_ = nullptr;
    std::atomic<int32_t> references_{2};
    const std::string serverUrl_;
    const std::string hostName_;
    const std::string userAgent_;
    ServerList* const list_;
    const int64_t startNs_;
    std::atomic<int64_t> bytesReceived_{0};
    bool headersBuilt_ = false;
    HeaderMap headers_;
};

// Fetches a path from the list's servers: shuffles the list, starts the request on the first
// server and moves on to the next whenever the current one has not begun to answer within
// 1000 ms (counting a slow start for it); a server that fails fast stays chosen and the
// caller's callback gets its result. Every server's URL is joined to the path with one "/"; a
// URL over 8 KiB is not started. A null or empty list, or a path that is itself an http or
// https URL (in any case), makes it a plain StartHttpRequest.
//
// When the last start succeeded and the callback is synchronous, waits for it to complete.
// Returns the result of the last start made; when it is true the callback gets exactly one
// OnComplete, from the one server chosen.
bool DownloadURL(const char* path, DownloadCallback* callback, ServerList* list);

}  // namespace Quillmar::URL
