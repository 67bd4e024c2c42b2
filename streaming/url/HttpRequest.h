#pragma once
// Settings of the HTTP layer behind StartHttpRequest (streaming/url/DownloadCallback.h).
#include <string>

namespace Quillmar::URL {

// Initialises libcurl and the process-wide shares (connections, DNS, TLS sessions, cookies)
// once; later calls only report how that went. StartHttpRequest calls it itself; the program
// calls it early so that libcurl is set up before any thread starts.
bool InitializeHttp();

// The CA bundle that https peers are verified against; empty (the default) is libcurl's own
// store. Read by every request when it starts.
void SetCaFile(const std::string& path);

namespace Internal {

// The hosts no request is proxied for: loopback always, then what no_proxy (or, when that is
// unset or empty, NO_PROXY) adds. A lone "*" stands as it is: libcurl knows it only alone.
std::string NoProxyList(const char* noProxy, const char* noProxyUpper);

}  // namespace Internal

}  // namespace Quillmar::URL
