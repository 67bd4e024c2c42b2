/*
 * Brings one byte range of a file into the caller's buffer, from a file path or over HTTP.
 * FetchRange chooses the way by the URL's scheme. For HTTP the wanted range is first translated to
 * the stored layout, which may hold an MD5 text after each piece and may be cut into numbered part
 * files; then each part is downloaded with retries into a text kept per thread, checked, stripped
 * of its digests and copied out. Failed downloads are reported through the file error list, and
 * the result is true only when all bytes asked for have arrived.
 */
#include "streaming/Transport.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "applog/EntryStream.h"
#include "base/file/File.h"
#include "base/file/FileError.h"
#include "base/hash/Md5.h"

namespace Quillmar::Streaming::Transport {

namespace {

// An MD5 digest is 16 bytes, stored as two hexadecimal characters each.
constexpr size_t kDigestChars = 32;
constexpr const char kFileScheme[] = "file://";
constexpr const char kHttpScheme[] = "http://";
// Manifests may name https servers too; the URL layer speaks both.
constexpr const char kHttpsScheme[] = "https://";
// A thread's output text keeps at most this much memory between fetches.
constexpr size_t kKeptOutputBytes = size_t(8) << 20;
// The file API reads at most this much per call.
constexpr uint32_t kReadPiece = uint32_t(1) << 30;

// Atomic because fetching threads read it while another thread may set it.
std::atomic<RetryPause> g_pause{nullptr};

void Pause(uint32_t milliseconds) {
    const RetryPause pause = g_pause.load();
    if (pause != nullptr) {
        pause(milliseconds);
        return;
    }
    // Nothing signals it: the wait is the pause.
    static Lock::EventHandle event = Lock::CreateAutoResetEvent();
    Lock::WaitEvent(event, milliseconds);
}

bool HasScheme(const std::string& url, const char* scheme) {
    return strncasecmp(url.c_str(), scheme, std::strlen(scheme)) == 0;
}

// The transfer result becomes the error's code, while the HTTP status appears only in the text.
void PushFailure(const char* text, const std::string& url, int32_t status, int32_t result) {
    File::PushFileErrorF(result, File::kSourceHttpRange, "%s - %s (%d)", text, url.c_str(), status);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict: a digit that is not hexadecimal never matches.
bool DigestMatches(const char* hex, const uint8_t digest[16]) {
    // Both letter cases are accepted. HexValue gives -1 for other characters, which has to be
    // caught before the two digits are joined.
    for (size_t i = 0; i < 16; ++i) {
        const int high = HexValue(hex[2 * i]);
        const int low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0 || ((high << 4) | low) != digest[i]) return false;
    }
    return true;
}

const char* FailureOfResult(int32_t result) {
    switch (result) {
        case URL::kDownloadTimeout:
            return "DownloadURL failed - Timed out";
        case URL::kDownloadNotFound:
            return "DownloadURL failed - File not found";
        default:
            return "DownloadURL failed";
    }
}

// The part requests of a fetch and the data bytes to drop at the start of the first; false
// for a request the layout cannot serve.
bool PlanParts(const TransportContext& context, int64_t fileSize, int64_t offset, uint32_t length,
               std::vector<PartRequest>& parts, int64_t& skip) {
    skip = 0;
    if (!context.transport) {
        // The last byte is inclusive: offset 0 and length 100 give 0 to 99. A length of 0 would
        // give a range that ends before it starts, so the caller sorts it out first.
        parts.push_back({context.relativePath, offset, offset + int64_t{length} - 1});
        return true;
    }
    const int64_t md5size = context.transport->md5size;
    const int64_t splitsize = context.transport->splitsize;
    if (md5size <= 0 || offset < 0 || offset >= fileSize) return false;
    // A part has to hold whole pieces, or a digest would not lie where the arithmetic below
    // expects it.
    if (splitsize > 0 && splitsize % md5size != 0) return false;
    const StoredRange stored = MapMd5Range(offset, length, fileSize, context.transport->md5size);
    skip = stored.skip;
    if (splitsize <= 0) {
        parts.push_back({context.relativePath, stored.first, stored.last});
    } else {
        // The size of a part as stored, digests included: with splitsize 4000 and md5size 1000 it
        // is 4000 + 4 * 32 = 4128.
        const int64_t partBytes = splitsize + splitsize / md5size * int64_t{kDigestChars};
        parts = MapSplitRange(context.relativePath, stored.first, stored.last, partBytes);
    }
    return true;
}

}  // namespace

const Settings& GetSettings() {
    static const Settings settings;
    return settings;
}

void SetRetryPause(RetryPause pause) {
    g_pause.store(pause);
}

// ---- context ------------------------------------------------------------------------------

TransportContext::TransportContext(std::optional<Manifests::FileTransport> transport,
                                   std::string url, std::string relativePath, int32_t retryCount,
                                   URL::ServerList* servers)
    : transport(transport),
      url(std::move(url)),
      relativePath(std::move(relativePath)),
      retryCount(retryCount),
      servers(servers) {
    // The context holds its own reference on the server list for as long as it lives; the
    // destructor gives it back. A null list is allowed.
    if (servers != nullptr) servers->AddRef();
}

TransportContext::~TransportContext() {
    if (servers != nullptr) servers->Release();
}

// ---- callback -----------------------------------------------------------------------------

TransportHttpCallback::TransportHttpCallback(std::string& output)
    : output_(output),
      timeoutMs_(GetSettings().timeoutMs),
      completed_(Lock::CreateAutoResetEvent()) {}

TransportHttpCallback::~TransportHttpCallback() {
    Lock::CloseEvent(completed_);
}

bool TransportHttpCallback::IsSynchronous() {
    return GetSettings().synchronous;
}

// The event resets itself when a wait returns, so the same callback can serve the next attempt.
void TransportHttpCallback::WaitForCompletion() {
    Lock::WaitEvent(completed_, Lock::kInfinite);
}

// The pointers lead into this object's strings and hold only until SetCookie is called again or
// the callback is destroyed.
URL::DownloadCookie TransportHttpCallback::GetCookie() {
    if (cookieName_.empty()) return {};
    return {cookieName_.c_str(), cookieValue_.c_str()};
}

// Keeps no more than the range asks for. With 90 of 100 bytes received and 25 arriving, 10 are
// kept and the stop flag is raised; a reply that runs past the range therefore cannot grow the
// output beyond it.
bool TransportHttpCallback::OnData(const uint8_t* data, uint32_t size) {
    const int64_t lacking = RangeLength() - received_;
    if (lacking <= 0) {
        stop_.store(true, std::memory_order_relaxed);
        return true;
    }
    if (size == 0) return true;
    const int64_t taken = std::min<int64_t>(size, lacking);
    output_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(taken));
    received_ += taken;
    if (taken < size) stop_.store(true, std::memory_order_relaxed);
    return true;
}

void TransportHttpCallback::OnComplete(URL::DownloadResult result) {
    result_ = result;
    // A cancelled transfer counts as success, since the callback itself asks for a stop once its
    // range is full. One cancelled too early is caught by the byte count in DownloadRange.
    success_ = result == URL::kDownloadSuccess || result == URL::kDownloadCancelled;
    // The waiter may destroy the callback as soon as this is signalled.
    Lock::SignalEvent(completed_);
}

void TransportHttpCallback::SetRange(int64_t first, int64_t last) {
    range_ = {first, last};
}

void TransportHttpCallback::SetCookie(const std::string& name, const std::string& value) {
    cookieName_ = name;
    cookieValue_ = value;
}

// Readies the callback for another attempt; the range and the cookie stay as they were set.
void TransportHttpCallback::Clear() {
    output_.clear();
    received_ = 0;
    stop_.store(false, std::memory_order_relaxed);
    result_ = 0;
    success_ = false;
    status_ = 0;
}

// ---- layout -------------------------------------------------------------------------------

StoredRange MapMd5Range(int64_t offset, int64_t length, int64_t fileSize, int32_t md5size) {
    // Widens the range to whole pieces, since a digest can only be checked over its full piece.
    // With md5size 1000, a file of 2500 bytes, offset 1200 and length 100, piece 1 is needed:
    // stored bytes 1032 to 2063, skip 200. For offset 2100 and length 400 the last piece is short,
    // and the range is 2064 to 2595.
    const int64_t piece = md5size;
    const int64_t firstPiece = offset / piece;
    const int64_t lastPiece = (offset + length - 1) / piece;
    const int64_t dataLast = std::min((lastPiece + 1) * piece - 1, fileSize - 1);
    StoredRange stored;
    stored.first = firstPiece * (piece + int64_t{kDigestChars});
    stored.last = dataLast + (lastPiece + 1) * int64_t{kDigestChars};
    stored.skip = offset % piece;
    return stored;
}

// Offsets in the result count from the start of each part file. With parts of 1000 bytes, 900 to
// 1100 becomes 900 to 999 of ".0" and 0 to 100 of ".1".
std::vector<PartRequest> MapSplitRange(const std::string& relativePath, int64_t first, int64_t last,
                                       int64_t partBytes) {
    std::vector<PartRequest> parts;
    for (int64_t part = first / partBytes; part <= last / partBytes; ++part) {
        const int64_t start = part * partBytes;
        parts.push_back({relativePath + "." + std::to_string(part), std::max(first, start) - start,
                         std::min(last, start + partBytes - 1) - start});
    }
    return parts;
}

// Checks each piece and closes the gaps its digests leave, in place. With md5size 1000, a text of
// 1564 bytes is a piece of 1000 and one of 500, each with 32 characters after it, and shrinks to
// 1500. After false the text may be partly moved and must not be used.
bool VerifyMd5Pieces(std::string& text, int32_t md5size) {
    if (md5size <= 0 || text.size() <= kDigestChars) return false;
    char* const bytes = text.data();
    const size_t size = text.size();
    size_t in = 0;
    size_t out = 0;
    while (in < size) {
        const size_t left = size - in;
        // What is left must hold at least one data byte before its digest.
        if (left <= kDigestChars) return false;
        const size_t piece = std::min<size_t>(static_cast<size_t>(md5size), left - kDigestChars);
        uint8_t digest[16];
        Hash::ComputeMd5(digest, bytes + in, piece);
        if (!DigestMatches(bytes + in + piece, digest)) return false;
        // Source and target overlap whenever the piece is longer than the shift, so memcpy would
        // not do.
        if (out != in) std::memmove(bytes + out, bytes + in, piece);
        out += piece;
        in += piece + kDigestChars;
    }
    text.resize(out);
    return true;
}

// ---- fetching -----------------------------------------------------------------------------

bool FetchRange(const TransportContext& context, void* buffer, int64_t fileSize, int64_t offset,
                uint32_t length) {
    if (HasScheme(context.url, kFileScheme)) {
        return CopyFileRange(context, buffer, fileSize, offset, length);
    }
    if (HasScheme(context.url, kHttpScheme) || HasScheme(context.url, kHttpsScheme)) {
        return DownloadRange(context, buffer, fileSize, offset, length);
    }
    // Other schemes are refused with a message and without an attempt.
    PushFailure("Unknown error", context.url, 0, URL::kDownloadFailed);
    return false;
}

// Reads the plain file at the given offset: neither digests nor part files are considered on this
// path.
bool CopyFileRange(const TransportContext& context, void* buffer, int64_t /*fileSize*/,
                   int64_t offset, uint32_t length) {
    const std::string path = context.url.substr(std::strlen(kFileScheme));
    File::StreamRecord* record = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead | File::kOpenExisting,
                    &record)) {
        return false;
    }
    bool read = true;
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t done = 0; read && done < length;) {
        // The length is unsigned and may exceed what the signed count of ReadAt can hold; 3 GiB go
        // in three reads.
        const uint32_t piece = std::min(length - done, kReadPiece);
        read = File::ReadAt(static_cast<int32_t>(piece), record, out + done, offset + done);
        done += piece;
    }
    File::Close(record);
    return read;
}

bool DownloadRange(const TransportContext& context, void* buffer, int64_t fileSize, int64_t offset,
                   uint32_t length) {
    // Per thread: fetches on other threads never share it, and its memory is reused.
    thread_local std::string output;
    if (length == 0) return true;

    std::vector<PartRequest> parts;
    int64_t skip = 0;
    // Without a single permitted attempt the loop below would never download anything, so that is
    // refused here.
    if (!PlanParts(context, fileSize, offset, length, parts, skip) || context.retryCount <= 0) {
        PushFailure("Unknown error", context.url, 0, URL::kDownloadFailed);
        return false;
    }
    int64_t largest = 0;
    for (const PartRequest& part : parts) largest = std::max(largest, part.last - part.first + 1);
    // Room for the largest part is reserved once, so that arriving data does not make the text
    // grow step by step.
    output.reserve(static_cast<size_t>(largest));

    const int32_t md5size = context.transport ? context.transport->md5size : 0;
    TransportHttpCallback callback(output);
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t copied = 0;
    bool copying = true;  // no part has failed yet, so the data goes where it belongs
    const char* failure = "Unknown error";
    bool lastFailed = true;
    for (size_t index = 0; index < parts.size(); ++index) {
        const PartRequest& part = parts[index];
        callback.SetRange(part.first, part.last);
        bool done = false;
        for (int32_t attempt = 0; attempt < context.retryCount && !done; ++attempt) {
            const bool more = attempt + 1 < context.retryCount;
            callback.Clear();
            // When the download cannot even be started, no completion is awaited; waiting here
            // could block for good.
            if (!URL::DownloadURL(part.path.c_str(), &callback, context.servers)) {
                failure = "DownloadURL failed with no error";
                if (more) Pause(kRetryPauseMs);
                continue;
            }
            if (!callback.IsSynchronous()) callback.WaitForCompletion();
            if (!callback.Succeeded()) {
                failure = FailureOfResult(callback.Result());
                if (more) Pause(kRetryPauseMs);
            } else if (callback.BytesReceived() != part.last - part.first + 1) {
                // A short reply and a failed digest are tried again without a pause, unlike a
                // failed transfer.
                failure = "Downloaded smaller than expected";
            } else if (md5size > 0 && !VerifyMd5Pieces(output, md5size)) {
                failure = "MD5 check failed";
            } else {
                done = true;
            }
        }
        lastFailed = !done;
        if (!done) {
            // Later parts are still downloaded, but their data is no longer copied, since it would
            // land at the wrong place. The copied count then stays short, which fails the fetch at
            // the end even if the last part succeeds.
            copying = false;
            VEMO_LOG(vemo::log::kMainSource, vemo::log::kWarning)
                << "DownloadRange - " << failure << " - " << part.path << " bytes " << part.first
                << "-" << part.last;
            continue;
        }
        // Only the first part begins with bytes ahead of the wanted offset.
        const size_t from = index == 0 ? static_cast<size_t>(skip) : 0;
        if (copying && output.size() > from) {
            // The last piece was fetched whole, so the bytes beyond the requested length are cut
            // off here.
            const int64_t n = std::min<int64_t>(output.size() - from, length - copied);
            std::memcpy(out + copied, output.data() + from, static_cast<size_t>(n));
            copied += n;
        }
    }

    const int32_t status = callback.StatusCode();
    const int32_t result = callback.Result();
    // Clearing a string keeps its memory; swapping it with an empty one lets a large buffer go.
    if (output.capacity() > kKeptOutputBytes) std::string().swap(output);
    if (lastFailed) {
        PushFailure(failure, context.url, status, result);
        return false;
    }
    if (copied < int64_t{length}) {
        PushFailure("Copied smaller than expected", context.url, status, result);
        return false;
    }
    return true;
}

}  // namespace Quillmar::Streaming::Transport
