#pragma once
#include <string>
#include <string_view>
#include <vector>

// Which proxy a request goes through. Never fails loudly: no proxy found means direct.
namespace vlx::analytics::http {

// Proxy texts, host with optional port; the first one is the proxy for plain HTTP.
using ProxyList = std::vector<std::string>;

// The system's proxy for the URL, read from the environment the way libcurl reads it:
// "<scheme>_proxy" (for http only in lower case, for other schemes then in upper case), else
// all_proxy, else ALL_PROXY, an empty variable counting as unset; no_proxy, else NO_PROXY,
// names the hosts that go direct, and
// loopback (127.0.0.0/8, ::1, localhost) always goes direct. An "http://" prefix and anything
// from the first "/" after the host are dropped; another scheme (socks5:// ...) stays, since
// libcurl reads it. True with an empty list for a direct connection; false, list empty, for an
// empty or unreadable URL.
bool FindProxyForUrl(std::string_view url, ProxyList& out);

// A proxy text as the system gives it: entries split on ";"; an entry without "=" is taken
// whole, "http=<proxy>" (scheme in any case) gives <proxy>, other schemes and empty entries or
// proxies give nothing. No length limit.
void ParseProxyList(ProxyList& out, std::string_view text);

}  // namespace vlx::analytics::http
