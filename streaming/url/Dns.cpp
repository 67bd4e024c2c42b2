/*
 * Turns a host name into IPv4 addresses as text, through a replaceable function or, when that is
 * empty, getaddrinfo. The function lives in one static object, and resolverLock guards both the
 * copy a lookup takes and the exchange that replaces it. Answers gather in a local list and reach
 * the caller's list after success alone.
 */
#include "streaming/url/Dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace Quillmar::URL {
namespace {

std::mutex resolverLock;
HostResolver& Resolver() {
    static HostResolver resolver;
    return resolver;
}

bool SystemResolve(const std::string& host, std::vector<std::string>* out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        if (at->ai_family != AF_INET || at->ai_addr == nullptr) continue;
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
            out->push_back(text);
        }
    }
    freeaddrinfo(found);
    return true;
}

}  // namespace

bool ResolveHostAddresses(const std::string& host, std::vector<std::string>* out) {
    if (out == nullptr) return false;
    // A copy is called after the lock is released, so a slow lookup holds up neither other lookups
    // nor SetHostResolver.
    HostResolver resolver;
    {
        std::lock_guard<std::mutex> lock(resolverLock);
        resolver = Resolver();
    }
    std::vector<std::string> addresses;
    const bool resolved = resolver ? resolver(host, &addresses) : SystemResolve(host, &addresses);
    if (!resolved) return false;
    // One entry per address: a hosts file may give a name the same address twice, and DNS
    // answers may repeat a record.
    for (std::string& address : addresses) {
        if (std::find(out->begin(), out->end(), address) == out->end()) {
            out->push_back(std::move(address));
        }
    }
    return true;
}

HostResolver SetHostResolver(HostResolver resolver) {
    std::lock_guard<std::mutex> lock(resolverLock);
    return std::exchange(Resolver(), std::move(resolver));
}

}  // namespace Quillmar::URL
