// StartHttpRequest on libcurl: the request is built on the caller's thread, then one pool job
// drives it on its worker's multi handle and calls the callback, OnComplete last.
#include "streaming/url/HttpRequest.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "applog/EntryStream.h"
#include "base/lock/CallOnce.h"
#include "base/thread/ThreadPool.h"
#include "streaming/url/DownloadCallback.h"
#include "streaming/url/HttpHeaders.h"

namespace Quillmar::URL {
namespace {

using Clock = std::chrono::steady_clock;
using Headers::ResponseHead;

// Loopback never goes through a proxy: the agent's replies carry its credentials.
constexpr char kNeverProxied[] = "127.0.0.0/8,::1,localhost";
constexpr long kMaxRedirects = 10;
constexpr size_t kMaxBlock = 16384;
constexpr int kBodySliceMs = 10;
constexpr int kWaitSliceMs = 100;

// One libcurl share and the locks its callbacks take.
struct Share {
    CURLSH* handle = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

// Requests that keep cookies share the jar; the others share everything but the jar (a
// libcurl share either brings its jar or has none), so their connections are pooled apart.
Share gWithCookies;
Share gWithoutCookies;
Lock::OnceFlag gInitialized;
bool gReady = false;  // written once under gInitialized

std::mutex gCaLock;
std::string gCaFile;  // guarded by gCaLock

// Set on a thread while it runs a request's job: waiting there for another request could hold
// up the callback that waits.
thread_local bool tOnRequestJob = false;

// A pool worker keeps its multi handle from one request to the next (one runs on a thread at a
// time): making one costs a socket pair and its tables, which short range requests notice.
struct WorkerMulti {
    ~WorkerMulti() { curl_multi_cleanup(handle); }
    CURLM* handle = nullptr;
};
thread_local WorkerMulti tMulti;

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<Share*>(user)->locks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<Share*>(user)->locks[data].unlock();
}

bool MakeShare(Share& share, bool cookies) {
    share.handle = curl_share_init();
    if (share.handle == nullptr) return false;
    bool ok = curl_share_setopt(share.handle, CURLSHOPT_LOCKFUNC, LockShare) == CURLSHE_OK &&
              curl_share_setopt(share.handle, CURLSHOPT_UNLOCKFUNC, UnlockShare) == CURLSHE_OK &&
              curl_share_setopt(share.handle, CURLSHOPT_USERDATA, &share) == CURLSHE_OK;
    for (const curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        ok = ok && curl_share_setopt(share.handle, CURLSHOPT_SHARE, data) == CURLSHE_OK;
    }
    if (cookies) {
        ok = ok && curl_share_setopt(share.handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) ==
                       CURLSHE_OK;
    }
    return ok;
}

void InitializeOnce(void*) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
    gReady = MakeShare(gWithCookies, true) && MakeShare(gWithoutCookies, false);
}

bool Refuse(const char* why) {
    // Never the URL or a header: either may hold credentials.
    VEMO_LOG(vemo::log::kMainSource, vemo::log::kWarning) << "StartHttpRequest - " << why;
    return false;
}

bool IsSafe(const char* text) {
    return text == nullptr || Headers::IsSafeFieldValue(text);
}

struct CurlUrl {
    CURLU* handle = curl_url();
    ~CurlUrl() { curl_url_cleanup(handle); }
    std::string Part(CURLUPart what) const {
        char* text = nullptr;
        if (curl_url_get(handle, what, &text, 0) != CURLUE_OK || text == nullptr) return {};
        std::string part = text;
        curl_free(text);
        return part;
    }
};

struct Target {
    std::string url;
    std::string host;
    bool https = false;
};

std::optional<Target> ParseTarget(const char* url) {
    CurlUrl parsed;
    if (parsed.handle == nullptr || curl_url_set(parsed.handle, CURLUPART_URL, url, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    Target target;
    const std::string scheme = parsed.Part(CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    target.https = scheme == "https";
    target.host = parsed.Part(CURLUPART_HOST);
    target.url = parsed.Part(CURLUPART_URL);
    if (target.host.empty() || target.url.empty()) return std::nullopt;
    return target;
}

// A request in flight, owned by its job from the submission on.
struct Request {
    ~Request() {
        if (multi != nullptr) curl_multi_remove_handle(multi, easy);
        if (easy != nullptr) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }

    DownloadCallback* callback = nullptr;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;  // the worker's, while the easy handle is in it
    curl_slist* headers = nullptr;
    std::string postData;
    std::string userAgent;
    std::string noProxy;
    std::string caFile;

    uint32_t timeoutMs = 0;
    bool nobody = false;
    bool rangeAsked = false;
    DownloadRange range;

    // The transfer's progress; touched only by the job's thread.
    Clock::time_point lastActivity;
    bool responseStarted = false;
    bool awaitingAnswer = false;  // a request went out and no line of its answer came yet
    bool sentOverHttps = false;
    bool headDone = false;        // the final answer's head was handled
    bool inBody = false;
    bool wantsBody = true;
    int64_t contentLength = -1;   // -1: none given
    int64_t received = 0;
    int64_t cutLeft = -1;         // bytes still wanted of an asked range; -1: no cut
    curl_off_t uploadSeen = 0;
    std::optional<DownloadResult> decided;
    ResponseHead head;
};

DownloadResult ResultOfStatus(long status) {
    switch (status) {
        case 304: return kDownloadNotModified;
        case 400: return kDownloadBadRequest;
        case 403: return kDownloadForbidden;
        case 404: return kDownloadNotFound;
        default: return kDownloadFailed;
    }
}

void StartResponse(Request& request) {
    if (request.responseStarted) return;
    request.responseStarted = true;
    request.callback->OnResponseStarted();
}

// The final answer's head is complete: report it; false stops the transfer.
bool OnHeadComplete(Request& request, long status) {
    DownloadCallback& callback = *request.callback;
    callback.OnStatusCode(static_cast<int32_t>(status));
    if (status < 200 || status > 299) {
        request.decided = ResultOfStatus(status);
        return false;
    }
    const ResponseHead& head = request.head;
    if (!head.ContentLengthValid()) {
        request.decided = kDownloadFailed;
        return false;
    }
    request.contentLength = head.ContentLength();
    if (request.rangeAsked) {
        // A server that ignores Range answers 200 with the whole file: right only from byte 0.
        bool fits = false;
        if (status == 206) {
            const auto range = Headers::ParseContentRange(head.ContentRange().value_or(""));
            fits = range && range->first == request.range.first;
        } else if (status == 200) {
            fits = request.range.first == 0;
        }
        if (!fits) {
            request.decided = kDownloadFailed;
            return false;
        }
    }
    if (head.LastModified()) callback.OnLastModified(head.LastModified()->c_str());
    callback.OnContentLength(request.contentLength < 0 ? 0 : request.contentLength);
    request.wantsBody = callback.WantsBody();
    if (!request.wantsBody) {
        request.decided = kDownloadSuccess;
        return request.nobody;  // a HEAD ends by itself and keeps its connection
    }
    request.inBody = true;
    if (request.rangeAsked) request.cutLeft = request.range.last - request.range.first + 1;
    return true;
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
    Request& request = *static_cast<Request*>(user);
    const size_t length = size * count;
    request.lastActivity = Clock::now();
    if (request.headDone) return length;  // trailers
    StartResponse(request);
    request.awaitingAnswer = false;
    if (request.head.Feed(std::string_view(data, length)) != ResponseHead::Line::kEnd) {
        return length;
    }
    long status = 0;
    if (curl_easy_getinfo(request.easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    // Interim answers and redirects that libcurl follows are not the answer.
    if ((status >= 100 && status < 200) ||
        (status >= 300 && status < 400 && status != 304 && request.head.HasLocation())) {
        request.head.Clear();
        return length;
    }
    request.headDone = true;
    return OnHeadComplete(request, status) ? length : 0;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    Request& request = *static_cast<Request*>(user);
    const size_t length = size * count;
    request.lastActivity = Clock::now();
    if (!request.headDone) return length;  // a body libcurl skips over, never handed out
    if (request.decided) return 0;
    size_t wanted = length;
    if (request.cutLeft >= 0 && static_cast<int64_t>(wanted) > request.cutLeft) {
        wanted = static_cast<size_t>(request.cutLeft);
    }
    for (size_t at = 0; at < wanted; at += kMaxBlock) {
        const size_t block = std::min(kMaxBlock, wanted - at);
        if (!request.callback->OnData(reinterpret_cast<const uint8_t*>(data + at),
                                      static_cast<uint32_t>(block))) {
            request.decided = kDownloadRefused;
            return 0;
        }
        request.received += static_cast<int64_t>(block);
        // Asked after every block too, so that no block follows a cancel.
        if (request.callback->IsCancelled()) {
            request.decided = kDownloadCancelled;
            return 0;
        }
    }
    if (request.cutLeft >= 0) {
        request.cutLeft -= static_cast<int64_t>(wanted);
        // The range is whole; stop unless the answer ends here anyway.
        const bool moreComing = wanted < length || request.contentLength < 0 ||
                                request.received < request.contentLength;
        if (request.cutLeft == 0 && moreComing) {
            request.decided = kDownloadSuccess;
            return 0;
        }
    }
    return length;
}

int OnBeforeRequest(void* user, char*, char*, int, int) {
    Request& request = *static_cast<Request*>(user);
    request.awaitingAnswer = true;
    request.lastActivity = Clock::now();
    const char* url = nullptr;
    curl_easy_getinfo(request.easy, CURLINFO_EFFECTIVE_URL, &url);
    const bool https = url != nullptr && strncasecmp(url, "https:", 6) == 0;
    // A redirect never leaves https for plain http.
    if (request.sentOverHttps && !https) return CURL_PREREQFUNC_ABORT;
    request.sentOverHttps = request.sentOverHttps || https;
    return CURL_PREREQFUNC_OK;
}

// Sending a body counts as activity too; received bytes are seen by the callbacks above.
void NoteUpload(Request& request) {
    curl_off_t uploaded = 0;
    if (curl_easy_getinfo(request.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK &&
        uploaded != request.uploadSeen) {
        request.uploadSeen = uploaded;
        request.lastActivity = Clock::now();
    }
}

DownloadResult Conclude(Request& request, CURLcode code) {
    if (request.decided) return *request.decided;
    if (request.headDone) {
        // The finishing rule: a wanted body must have the length its answer gave.
        if (request.wantsBody && request.contentLength > 0 &&
            request.received != request.contentLength) {
            return kDownloadLengthMismatch;
        }
        return code == CURLE_OK ? kDownloadSuccess : kDownloadFailed;
    }
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST: return kDownloadNotResolved;
        case CURLE_COULDNT_CONNECT: return kDownloadCannotConnect;
        case CURLE_OPERATION_TIMEDOUT: return kDownloadTimeout;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_WEIRD_SERVER_REPLY:
            // Bytes came back that are no HTTP answer: its status cannot be read.
            if (request.awaitingAnswer) {
                StartResponse(request);
                request.callback->OnStatusCode(0);
            }
            return kDownloadFailed;
        default: return kDownloadFailed;
    }
}

DownloadResult Drive(Request& request) {
    if (tMulti.handle == nullptr) tMulti.handle = curl_multi_init();
    if (tMulti.handle == nullptr || curl_multi_add_handle(tMulti.handle, request.easy) != CURLM_OK) {
        return kDownloadFailed;
    }
    request.multi = tMulti.handle;
    DownloadCallback& callback = *request.callback;
    const auto idleLimit = std::chrono::milliseconds(request.timeoutMs);
    request.lastActivity = Clock::now();
    for (;;) {
        int running = 0;
        if (curl_multi_perform(request.multi, &running) != CURLM_OK) return kDownloadFailed;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(request.multi, &left)) {
            if (message->msg == CURLMSG_DONE) return Conclude(request, message->data.result);
        }
        if (running == 0) return Conclude(request, CURLE_OK);
        curl_multi_poll(request.multi, nullptr, 0, request.inBody ? kBodySliceMs : kWaitSliceMs,
                        nullptr);
        if (callback.IsCancelled()) return kDownloadCancelled;
        if (!request.postData.empty()) NoteUpload(request);
        if (request.timeoutMs != 0 && Clock::now() - request.lastActivity >= idleLimit) {
            return kDownloadTimeout;
        }
    }
}

intptr_t RunRequest(void* argument) {
    tOnRequestJob = true;
    auto* request = static_cast<Request*>(argument);
    DownloadCallback* callback = request->callback;
    const DownloadResult result = Drive(*request);
    // Our state goes first (the connection back to the pool), then nothing but OnComplete.
    delete request;
    callback->OnComplete(result);
    tOnRequestJob = false;
    return 0;
}

// Adds one header line; false when it cannot go out whole.
bool AddHeader(curl_slist** list, std::string_view name, std::string_view value) {
    if (!Headers::IsFieldName(name) || !Headers::IsSafeFieldValue(value)) return false;
    std::string line(name);
    // libcurl drops "Name:" with nothing after it; "Name;" sends it empty.
    line += value.empty() ? ";" : ": ";
    line += value;
    curl_slist* grown = curl_slist_append(*list, line.c_str());
    if (grown == nullptr) return false;
    *list = grown;
    return true;
}

// Puts the cookie on the shared jar for the host, as a server would have set it.
bool StoreCookie(const std::string& host, const DownloadCookie& cookie) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return false;
    const std::string line = std::string("Set-Cookie: ") + cookie.name + "=" + cookie.value +
                             "; domain=" + host + "; path=/";
    const bool stored = curl_easy_setopt(easy, CURLOPT_SHARE, gWithCookies.handle) == CURLE_OK &&
                        curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str()) == CURLE_OK;
    curl_easy_cleanup(easy);
    return stored;
}

bool IsCookieText(const char* text, bool name) {
    if (text == nullptr || !Headers::IsSafeFieldValue(text)) return false;
    return std::strpbrk(text, name ? ";= \t" : ";") == nullptr;
}

}  // namespace

namespace Internal {

std::string NoProxyList(const char* noProxy, const char* noProxyUpper) {
    const char* added = noProxy != nullptr && *noProxy != '\0' ? noProxy : noProxyUpper;
    if (added == nullptr || *added == '\0') return kNeverProxied;
    if (std::string_view(added) == "*") return "*";
    return std::string(kNeverProxied) + "," + added;
}

}  // namespace Internal

bool InitializeHttp() {
    Lock::CallOnce(gInitialized, InitializeOnce, nullptr);
    return gReady;
}

void SetCaFile(const std::string& path) {
    std::lock_guard<std::mutex> hold(gCaLock);
    gCaFile = path;
}

bool StartHttpRequest(const char* url, DownloadCallback* callback) {
    if (url == nullptr || *url == '\0' || callback == nullptr) return false;
    if (!InitializeHttp()) return Refuse("libcurl could not be initialised");
    const std::optional<Target> target = ParseTarget(url);
    if (!target) return false;

    // Every getter, once, here.
    const bool direct = callback->UseDirectConnection();
    const char* userAgent = callback->GetUserAgent();
    const uint32_t timeoutMs = callback->GetTimeout();
    const char* verb = callback->GetVerb();
    const bool noCookies = callback->DisableCookies();
    const char* postData = callback->GetPostData();
    const char* contentType = callback->GetContentType();
    const char* ifModifiedSince = callback->GetIfModifiedSince();
    const DownloadRange range = callback->GetRange();
    const DownloadCookie cookie = callback->GetCookie();
    const char* authorization = callback->GetAuthorization();
    const HeaderMap* extraHeaders = callback->GetExtraHeaders();
    const bool synchronous = callback->IsSynchronous();

    if (synchronous && tOnRequestJob) return Refuse("a synchronous request from a request's own thread");
    if (verb == nullptr || !Headers::IsMethod(verb)) return false;
    const bool wholeResource = range.first == -1 && range.last == -1;
    if (!wholeResource && (range.first < 0 || range.last < range.first)) return false;
    const bool setsCookie = cookie.name != nullptr && *cookie.name != '\0' && cookie.value != nullptr;
    if (!IsSafe(userAgent) || !IsSafe(contentType) || !IsSafe(ifModifiedSince) ||
        !IsSafe(authorization) ||
        (setsCookie && (!IsCookieText(cookie.name, true) || !IsCookieText(cookie.value, false)))) {
        return Refuse("a header text holds CR, LF or NUL, or cannot be sent whole");
    }

    auto request = std::make_unique<Request>();
    request->callback = callback;
    request->timeoutMs = timeoutMs;
    request->range = range;
    request->rangeAsked = !wholeResource;

    // The Part's lines only; libcurl adds Host and User-Agent, and its own Accept and Expect
    // are taken out (extra headers of those names still go out: they come later in the list).
    bool built = true;
    for (const char* removed : {"Accept:", "Expect:", "Proxy-Connection:"}) {
        curl_slist* grown = curl_slist_append(request->headers, removed);
        built = built && grown != nullptr;
        if (grown != nullptr) request->headers = grown;
    }
    if (postData != nullptr) {
        built = built && AddHeader(&request->headers, "Content-Type",
                                   contentType != nullptr ? contentType : "text/html");
    }
    if (ifModifiedSince != nullptr) {
        built = built && AddHeader(&request->headers, "If-Modified-Since", ifModifiedSince);
    }
    if (!wholeResource) {
        built = built && AddHeader(&request->headers, "Range",
                                   "bytes=" + std::to_string(range.first) + "-" +
                                       std::to_string(range.last));
    }
    if (authorization != nullptr && *authorization != '\0') {
        built = built && AddHeader(&request->headers, "Authorization", authorization);
    }
    if (extraHeaders != nullptr) {
        for (const auto& [name, value] : *extraHeaders) {
            built = built && AddHeader(&request->headers, name, value);
        }
    }
    if (!built) return Refuse("a header text holds CR, LF or NUL, or cannot be sent whole");

    CURL* easy = request->easy = curl_easy_init();
    if (easy == nullptr) return Refuse("no transfer handle");
    if (postData != nullptr) request->postData = postData;
    if (userAgent != nullptr) request->userAgent = userAgent;
    // Setting CURLOPT_NOPROXY makes libcurl ignore no_proxy, so the two are merged.
    request->noProxy = Internal::NoProxyList(std::getenv("no_proxy"), std::getenv("NO_PROXY"));
    {
        std::lock_guard<std::mutex> hold(gCaLock);
        request->caFile = gCaFile;
    }

    const std::string_view method(verb);
    bool set = true;
    auto option = [&](CURLoption what, auto value) {
        set = set && curl_easy_setopt(easy, what, value) == CURLE_OK;
    };
    option(CURLOPT_URL, target->url.c_str());
    option(CURLOPT_PROTOCOLS_STR, "http,https");
    option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    option(CURLOPT_FOLLOWLOCATION, 1L);
    option(CURLOPT_MAXREDIRS, kMaxRedirects);
    option(CURLOPT_NOSIGNAL, 1L);
    option(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    option(CURLOPT_BUFFERSIZE, static_cast<long>(kMaxBlock));
    option(CURLOPT_SHARE, noCookies ? gWithoutCookies.handle : gWithCookies.handle);
    if (!noCookies) option(CURLOPT_COOKIEFILE, "");  // the engine on, reading no file
    if (timeoutMs != 0) option(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
    if (!request->userAgent.empty()) option(CURLOPT_USERAGENT, request->userAgent.c_str());
    option(CURLOPT_HTTPHEADER, request->headers);
    option(CURLOPT_NOPROXY, request->noProxy.c_str());
    if (direct) option(CURLOPT_PROXY, "");
    option(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!request->caFile.empty()) option(CURLOPT_CAINFO, request->caFile.c_str());
    if (postData != nullptr) {
        option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->postData.size()));
        option(CURLOPT_POSTFIELDS, request->postData.c_str());
        if (method != "POST") option(CURLOPT_CUSTOMREQUEST, verb);
    } else if (method == "HEAD") {
        request->nobody = true;
        option(CURLOPT_NOBODY, 1L);
    } else if (method == "GET") {
        option(CURLOPT_HTTPGET, 1L);
    } else {
        option(CURLOPT_CUSTOMREQUEST, verb);
    }
    Request* state = request.get();
    option(CURLOPT_HEADERFUNCTION, OnHeaderLine);
    option(CURLOPT_HEADERDATA, state);
    option(CURLOPT_WRITEFUNCTION, OnBody);
    option(CURLOPT_WRITEDATA, state);
    option(CURLOPT_PREREQFUNCTION, OnBeforeRequest);
    option(CURLOPT_PREREQDATA, state);
    if (!set) return Refuse("a transfer option was refused");

    if (setsCookie && !StoreCookie(target->host, cookie)) return Refuse("the cookie was refused");
    if (!Thread::SubmitDetachedJob(nullptr, RunRequest, state)) return Refuse("no worker for the request");
    request.release();  // the job's now
    if (synchronous) callback->WaitForCompletion();
    return true;
}

}  // namespace Quillmar::URL
