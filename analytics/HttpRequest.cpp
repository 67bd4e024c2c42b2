/*
 * Sends one HTTP message through libcurl and hands the resulting status to a callback. A request
 * first gathers plain texts: URL and method in the constructor, then header lines and an optional
 * body. Perform turns them into an easy handle, a header list and one blocking transfer, and frees
 * both before it runs the callback. Headers and body must be complete before Perform starts, since
 * nothing here locks them. The abort flag is the one piece of state meant to change meanwhile; it
 * is read before the transfer and again during it.
 */
#include "analytics/HttpRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>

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

// A non-zero return makes libcurl end the transfer with an error. The flag is atomic, so another
// thread may set it while curl_easy_perform is blocking this one.
int CheckAbort(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const TransferAbort*>(abort)->requested.load() ? 1 : 0;
}

}  // namespace

const std::string& UserAgent() {
    static const std::string agent = std::string("Bootstrapper/") + kBootstrapperVersionText;
    return agent;
}

namespace {

// Whether a byte stands for itself in an escaped text: ALPHA, DIGIT and "-._~".
constexpr std::array<bool, 256> kUnreserved = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    // The cast matters where char is signed: a byte above 127 would otherwise become a negative
    // index. Lookups in this table need the same cast.
    for (char c : {'-', '.', '_', '~'}) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

}  // namespace

// Counts the escapes first so that out grows once, by two extra characters for each: "a b" has one
// escape and takes 3 + 2 = 5 characters, "a%20b". The text must not point into out, because the
// resize may move its storage.
void AppendEscapedUrl(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    size_t escapes = 0;
    for (char c : text) escapes += kUnreserved[static_cast<unsigned char>(c)] ? 0 : 1;
    const size_t at = out.size();
    out.resize(at + text.size() + 2 * escapes);
    char* write = out.data() + at;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (kUnreserved[byte]) {
            *write++ = c;
        } else {
            *write++ = '%';
            *write++ = kHex[byte >> 4];
            *write++ = kHex[byte & 0xF];
        }
    }
}

std::string EscapeUrl(std::string_view text) {
    // A text above INT32_MAX bytes gives an empty result, which a caller can't tell from the
    // result for an empty text.
    if (text.size() > static_cast<size_t>(INT32_MAX)) return {};
    std::string result;
    AppendEscapedUrl(result, text);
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
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line += name;
    line += ": ";
    line += value;
    // Telemetry posts carry two lines; a request waiting in the queue keeps no spare room.
    if (headers_.empty()) headers_.reserve(2);
    // The length of the name is kept beside the joined line, so names can be compared later
    // without searching for the colon.
    headers_.push_back({name.size(), std::move(line)});
}

void AnalyticsRequest::SetBody(const void* bytes, size_t size) {
    // A null pointer counts as an empty body whatever the size says, and so also drops a body set
    // earlier.
    if (bytes == nullptr) size = 0;
    body_.assign(static_cast<const char*>(bytes), size);
}

std::vector<std::string> AnalyticsRequest::HeaderLines() const {
    // Names are compared byte for byte, so "Accept" and "accept" count as two names.
    const auto sameName = [](const HeaderLine& a, const HeaderLine& b) {
        return a.nameSize == b.nameSize && a.text.compare(0, a.nameSize, b.text, 0, b.nameSize) == 0;
    };
    std::vector<std::string> lines;
    lines.reserve(headers_.size() + 1);
    // The names newest first, each with all its values in the order they were added.
    for (size_t i = headers_.size(); i-- > 0;) {
        // A name takes its place from its first line; later lines of that name are skipped here
        // and collected by the loop below. Adding A:1, B:2, A:3 gives B:2, A:1, A:3.
        const auto first = std::find_if(headers_.begin(), headers_.end(),
                                        [&](const HeaderLine& h) { return sameName(h, headers_[i]); });
        if (first != headers_.begin() + static_cast<std::ptrdiff_t>(i)) continue;
        for (size_t j = i; j < headers_.size(); ++j) {
            if (sameName(headers_[j], headers_[i])) lines.push_back(headers_[j].text);
        }
    }
    if (!body_.empty()) lines.emplace_back("Content-Type: text/plain");
    return lines;
}

void AnalyticsRequest::Perform(const ResponseCallback& callback) {
    long status = 0;
    // The handle is made here, on the performing thread, and only for as long as the transfer:
    // a request waiting in the queue holds plain texts, not a libcurl handle.
    CURL* easy = knownMethod_ ? curl_easy_init() : nullptr;
    if (easy != nullptr) {
        // An error status such as 404 counts as a normal response, so the callback gets the real
        // number.
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 0L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, UserAgent().c_str());
        curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, methodName_);
        ProxyList proxies;
        const std::string proxy =
            FindProxyForUrl(url_, proxies) && !proxies.empty() ? proxies.front() : "";
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
        // Whatever the resolver said, loopback is never proxied.
        const std::string neverProxied = Quillmar::URL::Internal::NoProxyList(nullptr, nullptr);
        curl_easy_setopt(easy, CURLOPT_NOPROXY, neverProxied.c_str());
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, followRedirects_ ? 1L : 0L);
        // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
        // a thread of a larger process.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, DiscardBody);
        if (abort_ != nullptr) {
            curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, CheckAbort);
            curl_easy_setopt(easy, CURLOPT_XFERINFODATA, abort_.get());
            // libcurl calls the progress function only when NOPROGRESS is off.
            curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        }

        curl_slist* lines = nullptr;
        bool built = true;
        for (const std::string& line : HeaderLines()) {
            // The append copies the line, so the temporary vector may go away after the loop. On
            // failure it returns null and leaves the old list intact, which is why lines is
            // replaced only after the check and can still be freed below.
            curl_slist* grown = curl_slist_append(lines, line.c_str());
            if (grown == nullptr) {
                built = false;
                break;
            }
            lines = grown;
        }
        if (!body_.empty()) {
            // The explicit size lets a body contain zero bytes. libcurl doesn't copy POSTFIELDS,
            // so body_ must stay unchanged until the transfer ends.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body_.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body_.data());
        }
        if (lines != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines);
        // A header list cut short would send a message without its type: nothing goes out.
        if (built && (abort_ == nullptr || !abort_->requested.load())) {
            curl_easy_perform(easy);
            // The result of the transfer is not needed: status stays 0 if no response came, and a
            // transfer that breaks off after the status line still reports that status.
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        }
        // The handle only borrows the list, so it is detached before the list is freed.
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(lines);
        curl_easy_cleanup(easy);
    }
    if (callback) callback(std::make_shared<AnalyticsResponse>(static_cast<int32_t>(status)));
}

}  // namespace http
}  // namespace vlx::analytics
