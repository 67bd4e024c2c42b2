#pragma once
#include <cstdint>
#include <map>
#include <string>

// Asynchronous HTTP requests. A request is one StartHttpRequest call with a callback object that
// shapes the request (its getters) and receives the answer (its notifications).
namespace Quillmar::URL {

// Inclusive byte offsets; first = last = -1 is the whole resource (no Range header).
struct DownloadRange {
    int64_t first = -1;
    int64_t last = -1;
};

// A cookie set for the request's URL on the shared jar; a null or empty name sets none.
struct DownloadCookie {
    const char* name = nullptr;
    const char* value = nullptr;
};

// What OnComplete receives. 11 is never produced.
enum DownloadResult : int32_t {
    kDownloadSuccess = 0,         // a 2xx answer whose body (if wanted) was read to its end
    kDownloadFailed = 1,          // any other error or non-2xx status, a read error
    kDownloadTimeout = 2,         // no connection, or no byte, within GetTimeout
    kDownloadNotFound = 3,        // 404
    kDownloadNotModified = 4,     // 304
    kDownloadRefused = 5,         // OnData refused a block
    kDownloadForbidden = 6,       // 403
    kDownloadNotResolved = 7,     // the host name did not resolve
    kDownloadCannotConnect = 8,   // the connection was refused or failed
    kDownloadCancelled = 9,       // IsCancelled answered true
    kDownloadBadRequest = 10,     // 400
    kDownloadLengthMismatch = 12, // a wanted body's size differs from its non-zero Content-Length
};

using HeaderMap = std::map<std::string, std::string>;

// The callback of one request. It has no data of its own; OnData and OnComplete must be
// overridden. The getters are asked on the thread that calls StartHttpRequest; OnResponseStarted,
// OnStatusCode, OnLastModified, OnContentLength, WantsBody, OnData, IsCancelled and OnComplete on
// the request's own thread. Texts are borrowed: they must stay valid until StartHttpRequest
// returns.
class DownloadCallback {
public:
    virtual ~DownloadCallback() = default;
    virtual const char* GetIfModifiedSince() { return nullptr; }
    virtual bool WantsBody() { return true; }
    virtual void OnLastModified(const char* /*value*/) {}
    // A 2xx answer's Content-Length; 0 when it gives none (a chunked answer among them).
    virtual void OnContentLength(int64_t /*length*/) {}
    virtual void OnResponseStarted() {}
    // 0 when the status cannot be read.
    virtual void OnStatusCode(int32_t /*status*/) {}
    // Milliseconds to connect, and to wait for each next byte; 0 sets no limit of our own.
    virtual uint32_t GetTimeout() { return 60000; }
    virtual DownloadRange GetRange() { return {}; }
    virtual const char* GetAuthorization() { return nullptr; }
    // Extra header lines, in the map's key order; null for none.
    virtual const HeaderMap* GetExtraHeaders() { return nullptr; }
    virtual bool IsCancelled() { return false; }
    // True makes StartHttpRequest call WaitForCompletion before it returns.
    virtual bool IsSynchronous() { return false; }
    virtual void WaitForCompletion() {}
    virtual const char* GetPostData() { return nullptr; }
    virtual const char* GetContentType() { return nullptr; }
    virtual const char* GetVerb() {
        if (GetPostData() != nullptr) return "POST";
        return WantsBody() ? "GET" : "HEAD";
    }
    virtual bool UseDirectConnection() { return false; }
    virtual const char* GetUserAgent() { return "Quillmar Web Client"; }
    virtual DownloadCookie GetCookie() { return {}; }
    virtual bool DisableCookies() { return false; }
    // A block of the body, straight from the read buffer; false stops the request (result 5).
    virtual bool OnData(const uint8_t* data, uint32_t size) = 0;
    virtual void OnComplete(DownloadResult result) = 0;
};

// Starts the request. True when it was handed over: OnComplete will then be called exactly once,
// and nothing touches the callback after OnComplete returns; the callback must live until then.
// False when it could not start (a null, empty or unparsable URL, a scheme other than http or
// https, a refused range, a header holding CR, LF or NUL, a synchronous request started on a
// request's own thread, no request could be made); OnComplete is then never called. The URL
// layer never deletes the callback.
bool StartHttpRequest(const char* url, DownloadCallback* callback);

}  // namespace Quillmar::URL
