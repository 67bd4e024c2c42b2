#pragma once
#include <functional>
#include <string>
#include <vector>

// Host name lookups for the server lists.
namespace Quillmar::URL {

// Looks the host up for IPv4 addresses (the hosts file, then DNS, as the system's resolver is
// configured) and appends each address as dotted text, in the order the resolver gave them,
// skipping any already in out. False when the lookup failed (out is then unchanged); true
// otherwise, also when no address was found.
bool ResolveHostAddresses(const std::string& host, std::vector<std::string>* out);

// What ResolveHostAddresses asks: fills its list with the host's addresses, false on failure.
using HostResolver = std::function<bool(const std::string& host, std::vector<std::string>* out)>;

// Replaces the system lookup behind ResolveHostAddresses (tests give names answers of their
// own); an empty function restores the system's. Returns the resolver that was in force (empty
// for the system's).
HostResolver SetHostResolver(HostResolver resolver);

}  // namespace Quillmar::URL
