#include "analytics/HttpRequest.h"

#include <curl/curl.h>

#include <algorithm>

#include "analytics/FrontEnd.h"
#include "analytics/Proxy.h"
#include "streaming/url/HttpRequest.h"

namespace vlx::analytics {

const char* HttpMethodName(HttpMethod method) {
    switch (method) {
        case HTTP_GET:
            return "GET";
        case HTTP_POST:
            return "POST";
    }
    return "Unknown HTTP Request";
}

namespace http {
namespace {


// libcurl writes a body nobody takes to standard output.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

int CheckAbort(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const TransferAbort*>(abort)->requested.load() ? 1 : 0;
}

}  // namespace

const std::string& UserAgent() {
    static const std::string agent = std::string("Bootstrapper/") + kBootstrapperVersionText;
    return agent;
}

std::string EscapeUrl(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > static_cast<size_t>(INT32_MAX)) return {};
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (escaped == nullptr) return {};
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

AnalyticsRequest::AnalyticsRequest(std::string url, HttpMethod method,
                                   std::shared_ptr<const TransferAbort> abort)
    : url_(std::move(url)),
      methodName_(HttpMethodName(method)),
      knownMethod_(method == HTTP_GET || method == HTTP_POST),
      abort_(std::move(abort)) {}

AnalyticsRequest::~AnalyticsRequest() = default;

void AnalyticsRequest::AddHeader(const std::string& name, const std::string& value) {
    const auto same = std::find_if(headers_.begin(), headers_.end(),
                                   [&](const auto& entry) { return entry.first == name; });
    if (same != headers_.end()) {
        same->second.push_back(value);
        return;
    }
    headers_.insert(headers_.begin(), {name, {value}});
}

void AnalyticsRequest::SetBody(const void* bytes, size_t size) {
    if (bytes == nullptr) size = 0;
    body_.assign(static_cast<const char*>(bytes), size);
    contentType_ = "text/plain";
}

std::vector<std::string> AnalyticsRequest::HeaderLines() const {
    std::vector<std::string> lines;
    for (const auto& [name, values] : headers_) {
        for (const std::string& value : values) lines.push_back(name + ": " + value);
    }
    if (!body_.empty()) lines.push_back("Content-Type: " + contentType_);
    return lines;
}

void AnalyticsRequest::Perform(const ResponseCallback& callback) {
    long status = 0;
    // The handle is made here, on the performing thread, and only for as long as the transfer:
    // a request waiting in the queue holds plain texts, not a libcurl handle.
    CURL* easy = knownMethod_ ? curl_easy_init() : nullptr;
    if (easy != nullptr) {
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 0L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, UserAgent().c_str());
        curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, methodName_.c_str());
        ProxyList proxies;
        const std::string proxy =
            FindProxyForUrl(url_, proxies) && !proxies.empty() ? proxies.front() : "";
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
        // Whatever the resolver said, loopback is never proxied.
        const std::string neverProxied = Quillmar::URL::Internal::NoProxyList(nullptr, nullptr);
        curl_easy_setopt(easy, CURLOPT_NOPROXY, neverProxied.c_str());
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, followRedirects_ ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, DiscardBody);
        if (abort_ != nullptr) {
            curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, CheckAbort);
            curl_easy_setopt(easy, CURLOPT_XFERINFODATA, abort_.get());
            curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        }

        curl_slist* lines = nullptr;
        bool built = true;
        for (const std::string& line : HeaderLines()) {
            curl_slist* grown = curl_slist_append(lines, line.c_str());
            if (grown == nullptr) {
                built = false;
                break;
            }
            lines = grown;
        }
        if (!body_.empty()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body_.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body_.data());
        }
        if (lines != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines);
        // A header list cut short would send a message without its type: nothing goes out.
        if (built && (abort_ == nullptr || !abort_->requested.load())) {
            curl_easy_perform(easy);
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(lines);
        curl_easy_cleanup(easy);
    }
    if (callback) callback(std::make_shared<AnalyticsResponse>(static_cast<int32_t>(status)));
}

}  // namespace http
}  // namespace vlx::analytics
