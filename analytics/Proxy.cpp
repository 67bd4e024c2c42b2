#include "analytics/Proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "streaming/url/HttpRequest.h"

namespace vlx::analytics::http {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

struct UrlParts {
    std::string scheme;
    std::string host;  // IPv6 without its brackets
};

bool SplitUrl(std::string_view url, UrlParts& parts) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (handle == nullptr) return false;
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return false;
    }
    auto get = [&](CURLUPart part, std::string& out) {
        char* value = nullptr;
        if (curl_url_get(handle.get(), part, &value, 0) != CURLUE_OK) return false;
        out = value;
        curl_free(value);
        return true;
    };
    if (!get(CURLUPART_SCHEME, parts.scheme) || !get(CURLUPART_HOST, parts.host)) return false;
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    return !parts.host.empty();
}

// An address inside "address/bits"; false for anything that is not such a pair of the
// host's family.
bool InRange(std::string_view host, std::string_view range) {
    const size_t slash = range.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string network(range.substr(0, slash));
    const std::string bitsText(range.substr(slash + 1));
    char* end = nullptr;
    const long bits = std::strtol(bitsText.c_str(), &end, 10);
    if (bitsText.empty() || *end != '\0') return false;
    unsigned char a[16], b[16];
    const std::string address(host);
    size_t size = 0;
    if (inet_pton(AF_INET, address.c_str(), a) == 1 && inet_pton(AF_INET, network.c_str(), b) == 1) {
        size = 4;
    } else if (inet_pton(AF_INET6, address.c_str(), a) == 1 &&
               inet_pton(AF_INET6, network.c_str(), b) == 1) {
        size = 16;
    } else {
        return false;
    }
    if (bits < 0 || bits > static_cast<long>(size * 8)) return false;
    const size_t whole = static_cast<size_t>(bits) / 8;
    if (std::memcmp(a, b, whole) != 0) return false;
    const int rest = static_cast<int>(bits % 8);
    if (rest == 0) return true;
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

bool IsAddress(const std::string& host) {
    unsigned char bytes[16];
    return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// The host matches the list as libcurl's no-proxy rule has it: "*" alone matches all; names
// match themselves and their subdomains (a leading "." changes nothing); addresses match
// themselves or a range in CIDR form.
bool MatchesNoProxy(std::string host, std::string_view list) {
    if (list == "*") return true;
    if (!host.empty() && host.back() == '.') host.pop_back();
    const bool address = IsAddress(host);
    size_t at = 0;
    while (at < list.size()) {
        while (at < list.size() && (list[at] == ',' || list[at] == ' ' || list[at] == '\t')) ++at;
        size_t end = at;
        while (end < list.size() && list[end] != ',' && list[end] != ' ' && list[end] != '\t') ++end;
        std::string_view token = list.substr(at, end - at);
        at = end;
        if (token.empty()) continue;
        if (address) {
            if (token.size() >= 2 && token.front() == '[' && token.back() == ']') {
                token = token.substr(1, token.size() - 2);
            }
            if (EqualsIgnoringCase(token, host) || InRange(host, token)) return true;
            continue;
        }
        if (token.front() == '.') token.remove_prefix(1);
        if (!token.empty() && token.back() == '.') token.remove_suffix(1);
        if (token.empty()) continue;
        if (EqualsIgnoringCase(token, host)) return true;
        if (token.size() < host.size() && host[host.size() - token.size() - 1] == '.' &&
            EqualsIgnoringCase(token, std::string_view(host).substr(host.size() - token.size()))) {
            return true;
        }
    }
    return false;
}

// libcurl takes an empty variable for an unset one.
const char* Environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// The proxy variable for the scheme, in libcurl's order. Null when none is set.
const char* ProxyVariable(const std::string& scheme) {
    std::string name;
    for (char c : scheme) name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    name += "_proxy";
    const char* value = Environment(name);
    // HTTP_PROXY in upper case can be set by a CGI request's "Proxy:" header.
    if (value == nullptr && name != "http_proxy") {
        for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        value = Environment(name);
    }
    if (value == nullptr) value = Environment("all_proxy");
    if (value == nullptr) value = Environment("ALL_PROXY");
    return value;
}

// "http://host:port/" to "host:port"; another scheme stays, only the path goes.
std::string ProxyEntry(std::string_view text) {
    size_t authority = 0;
    const size_t scheme = text.find("://");
    if (scheme != std::string_view::npos) {
        if (EqualsIgnoringCase(text.substr(0, scheme), "http")) {
            text.remove_prefix(scheme + 3);
        } else {
            authority = scheme + 3;
        }
    }
    const size_t path = text.find('/', authority);
    if (path != std::string_view::npos) text = text.substr(0, path);
    return std::string(text);
}

}  // namespace

bool FindProxyForUrl(std::string_view url, ProxyList& out) {
    out.clear();
    if (url.empty()) return false;
    UrlParts parts;
    if (!SplitUrl(url, parts)) return false;
    if (MatchesNoProxy(parts.host, Quillmar::URL::Internal::NoProxyList(
                                       std::getenv("no_proxy"), std::getenv("NO_PROXY")))) {
        return true;
    }
    const char* proxy = ProxyVariable(parts.scheme);
    if (proxy == nullptr) return true;
    std::string entry = ProxyEntry(proxy);
    if (!entry.empty()) out.push_back(std::move(entry));
    return true;
}

void ParseProxyList(ProxyList& out, std::string_view text) {
    out.clear();
    while (!text.empty()) {
        const size_t end = text.find(';');
        const std::string_view entry = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (entry.empty()) continue;
        const size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            out.emplace_back(entry);
            continue;
        }
        const std::string_view scheme = entry.substr(0, equals);
        std::string_view proxy = entry.substr(equals + 1);
        proxy = proxy.substr(0, proxy.find('='));
        if (EqualsIgnoringCase(scheme, "http") && !proxy.empty()) out.emplace_back(proxy);
    }
}

}  // namespace vlx::analytics::http
