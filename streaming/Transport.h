#pragma once
// The streaming transport: a wish for some bytes of a manifest file becomes range requests
// against the manifest's servers, or a copy from a local file for "file://" URLs.
//
// The servers may store a file in a layout of its transport: with an md5size P, every piece
// of P data bytes (the last may be shorter) is followed by the 32 hexadecimal digits of its
// MD5, so data offset x is at stored offset x + (x / P) x 32; with a splitsize S above 0 as
// well, the stored bytes are cut into parts of S + (S / P) x 32 bytes named "<path>.<n>" from 0.
//
// Failures push "<text> - <url> (<status>)" on the calling thread's file error chain, with the
// last attempt's download result as the code and source 21.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/lock/Event.h"
#include "streaming/ManifestItems.h"
#include "streaming/url/DownloadCallback.h"
#include "streaming/url/ServerList.h"

namespace Quillmar::Streaming::Transport {

// Process-wide, made on first use and never changed.
struct Settings {
    uint32_t timeoutMs = 10000;
    bool synchronous = false;
    std::string cookieName;
    std::string cookieValue;
};
const Settings& GetSettings();

// What one fetch needs to know of its file. Holds a reference on the server list for its life.
class TransportContext {
public:
    TransportContext(std::optional<Manifests::FileTransport> transport, std::string url,
                     std::string relativePath, int32_t retryCount, URL::ServerList* servers);
    ~TransportContext();
    TransportContext(const TransportContext&) = delete;
    TransportContext& operator=(const TransportContext&) = delete;

    // None for a file stored as it is.
    std::optional<Manifests::FileTransport> transport;
    // The file's URL: it chooses the way (file:// or http://) and names the file in messages.
    std::string url;
    // The file's path on the servers, which DownloadURL joins to each server's location.
    std::string relativePath;
    // Attempts per part request.
    int32_t retryCount;
    URL::ServerList* const servers;
};

// The callback of one part request: collects the answer into a text, never more than the range
// asks for, and signals its event when the request has ended.
class TransportHttpCallback : public URL::DownloadCallback {
public:
    // The text is the caller's; it must outlive every request made with the callback.
    explicit TransportHttpCallback(std::string& output);
    ~TransportHttpCallback() override;
    TransportHttpCallback(const TransportHttpCallback&) = delete;
    TransportHttpCallback& operator=(const TransportHttpCallback&) = delete;

    void OnStatusCode(int32_t status) override { status_ = status; }
    uint32_t GetTimeout() override { return timeoutMs_; }
    URL::DownloadRange GetRange() override { return range_; }
    bool IsCancelled() override { return stop_.load(std::memory_order_relaxed); }
    bool IsSynchronous() override;
    // Waits, without limit, for OnComplete.
    void WaitForCompletion() override;
    URL::DownloadCookie GetCookie() override;
    // Appends what the range still lacks; once it is full the request is stopped (result 9).
    bool OnData(const uint8_t* data, uint32_t size) override;
    // Results 0 and 9 count as success.
    void OnComplete(URL::DownloadResult result) override;

    virtual void SetRange(int64_t first, int64_t last);
    virtual void SetCookie(const std::string& name, const std::string& value);
    virtual void SetTimeout(uint32_t milliseconds) { timeoutMs_ = milliseconds; }

    // Empties the text and clears the counters, flags, result and status; not while a request
    // runs. Range, cookie and time-out stay.
    void Clear();

    // Read once the request has ended.
    int64_t BytesReceived() const { return received_; }
    bool Succeeded() const { return success_; }
    int32_t Result() const { return result_; }
    int32_t StatusCode() const { return status_; }

private:
    int64_t RangeLength() const { return range_.last - range_.first + 1; }

    std::string& output_;
    std::string cookieName_;
    std::string cookieValue_;
    int64_t received_ = 0;
    URL::DownloadRange range_;
    uint32_t timeoutMs_;
    Lock::EventHandle completed_ = nullptr;
    std::atomic<bool> stop_{false};
    int32_t result_ = 0;
    bool success_ = false;
    int32_t status_ = 0;
};

// Reads length bytes of the file's data at offset into the buffer (fileSize is the file's
// data size). "file://" URLs are copied, "http://" URLs downloaded (either in any case); any
// other URL fails. On failure the buffer's content is undefined.
bool FetchRange(const TransportContext& context, void* buffer, int64_t fileSize, int64_t offset,
                uint32_t length);
// Reads the range of the local file that the path after "file://" names.
bool CopyFileRange(const TransportContext& context, void* buffer, int64_t fileSize, int64_t offset,
                   uint32_t length);
// Fetches the stored bytes that hold the range, part by part, each part in up to the context's
// retry count of attempts; checks and strips the digests. A transport whose splitsize is not a
// multiple of its md5size cuts pieces across parts, which cannot be checked part by part: such
// a fetch fails ("Unknown error"), as do one with a retry count of 0 and, with a transport, one
// whose offset is not inside the file. Length 0 succeeds at once.
bool DownloadRange(const TransportContext& context, void* buffer, int64_t fileSize, int64_t offset,
                   uint32_t length);

// The stored bytes [first, last] that hold whole pieces around the wanted data, and the data
// bytes to skip at the start of the first piece.
struct StoredRange {
    int64_t first = 0;
    int64_t last = 0;
    int64_t skip = 0;
};
// For length > 0 at an offset below fileSize, with md5size > 0; the last piece ends at the
// file's last byte.
StoredRange MapMd5Range(int64_t offset, int64_t length, int64_t fileSize, int32_t md5size);

// One request for bytes [first, last] of one stored file.
struct PartRequest {
    std::string path;
    int64_t first = 0;
    int64_t last = 0;
};
// The stored range as requests to the parts of partBytes (> 0) stored bytes each, the byte
// numbers relative to each part.
std::vector<PartRequest> MapSplitRange(const std::string& relativePath, int64_t first, int64_t last,
                                       int64_t partBytes);

// Checks every piece of the text (md5size data bytes, or what remains before the last 32
// characters, then 32 hexadecimal digits of their MD5, in either case) and moves the pieces
// together to the start of the text, dropping the digests. False for an empty text, a text
// under 33 bytes, a piece without room for a data byte and its digest, a digit that is not
// hexadecimal, a digest that does not match, or an md5size of 0 or less; the text is then
// left in no particular state.
bool VerifyMd5Pieces(std::string& text, int32_t md5size);

// How a part request waits after a failed download before its next attempt; the default waits
// on an event for the time given.
using RetryPause = void (*)(uint32_t milliseconds);
inline constexpr uint32_t kRetryPauseMs = 10;
// Null puts the default back. For tests, which must not wait out the pauses.
void SetRetryPause(RetryPause pause);

}  // namespace Quillmar::Streaming::Transport
