// Choosing servers, the URLs of files, retiring servers and the listings of the provider.
#include <set>

#include "base/file/File.h"
#include "base/string/String.h"
#include "streaming/Manifest.h"

namespace Quillmar::Streaming {

using namespace Manifests;

// Picks a server at random, weighted by its usage at this time of day, and returns its location.
// No names means all servers; unknown names are skipped, and a name given twice counts twice. With
// usages 100 and 300 the running totals are 100 and 400, so picks 0 to 99 take the first and 100
// to 399 the second. Empty when no server has usage left.
std::string ManifestInfo::ChooseServer(const std::vector<std::string>& serverNames) {
    Time::Calendar now{};
    Time::ToCalendar(clock_->Now(), &now);
    const Time::Timestamp timeOfDay = TimeOfDay(now.hour, now.minute);

    struct Candidate {
        const ServerItem* server;
        // The usages up to and including this server: the first pick that is no longer its own.
        int64_t runningTotal;
    };
    std::vector<Candidate> candidates;
    int64_t total = 0;
    auto consider = [&](const ServerItem& server) {
        const int32_t usage = server.UsageAt(timeOfDay);
        // Retired servers and closed time slots end here. Only positive usages keep the running
        // totals strictly rising, which the search below relies on.
        if (usage <= 0) return;
        total += usage;
        candidates.push_back({&server, total});
    };
    if (serverNames.empty()) {
        for (const auto& [name, server] : servers_) consider(*server);
    } else {
        for (const std::string& name : serverNames) {
            const auto found = servers_.find(name);
            if (found != servers_.end()) consider(*found->second);
        }
    }
    // Without candidates there is no range to draw from, so the generator is not asked.
    if (total == 0) return {};
    // The pick has to lie in 0 to total - 1; the last candidate's running total equals total, so
    // such a pick finds a server.
    const int64_t pick = random_->Random(total);
    for (const Candidate& candidate : candidates) {
        if (candidate.runningTotal > pick) return candidate.server->location;
    }
    return {};
}

// Joins the three parts without adding separators, so location and path must bring their own
// trailing "/". The path is usable only after linking has replaced the item's name by its path.
// Each call draws anew, so a repeated call may name another server.
std::string ManifestInfo::ServerUrlForFile(int32_t identity) {
    const FileItem* file = FindFile(identity);
    if (file == nullptr) return {};
    const std::string location = ChooseServer(file->validServers);
    if (location.empty()) return {};
    return location + file->path + file->fileName;
}

// Retires every server whose location starts the URL, in any case, provided it may be retired; one
// URL can match several. An unknown file changes nothing.
void ManifestInfo::DeactivateServersForUrl(const std::string& url, int32_t identity) {
    if (FindFile(identity) == nullptr) return;
    for (const auto& [name, server] : servers_) {
        const std::string& location = server->location;
        if (server->canDeactivate > 0 && url.size() >= location.size() &&
            String::EqualNI(url.c_str(), location.c_str(), location.size())) {
            // Relaxed is enough: the flag publishes no other data, and the map itself is not
            // changed, so UsageAt may read it on other threads meanwhile.
            server->active.store(false, std::memory_order_relaxed);
        }
    }
}

const FileItem* ManifestInfo::FindFile(int32_t identity) const {
    const auto found = files_.find(identity);
    if (found == files_.end() || !found->second->present) return nullptr;
    return found->second.get();
}

const ServerItem* ManifestInfo::FindServer(const std::string& name) const {
    const auto found = servers_.find(name);
    return found == servers_.end() ? nullptr : found->second.get();
}

const ParameterItem* ManifestInfo::FindParameter(const std::string& name) const {
    const auto found = parameters_.find(name);
    return found == parameters_.end() ? nullptr : found->second.get();
}

const TransportItem* ManifestInfo::FindTransport(const std::string& name) const {
    const auto found = transports_.find(name);
    return found == transports_.end() ? nullptr : found->second.get();
}

namespace {

// The folder as local paths are kept: absolute, "/" separators, a trailing "/".
std::string ListedFolder(const char* folder) {
    std::string absolute = File::GetAbsolutePath(folder);
    if (!absolute.empty() && absolute.back() != '/') absolute += '/';
    return absolute;
}

}  // namespace

// Local paths and folders are compared exactly: names that differ in case are two files here.
std::vector<std::string> ManifestInfo::ListFiles(const char* folder) const {
    std::vector<std::string> names;
    const std::string base = ListedFolder(folder);
    if (base.empty()) return names;
    for (const auto& [identity, file] : files_) {
        if (!file->present || file->size <= 0) continue;
        const std::string& path = file->localPath;
        // Without a "/" rfind gives npos, and npos + 1 wraps to 0, the start of the name.
        const size_t nameStart = path.rfind('/') + 1;
        // The last "/" must be the one that ends base, which leaves out files in deeper folders.
        if (nameStart == base.size() && path.compare(0, base.size(), base) == 0) {
            names.push_back(path.substr(nameStart));
        }
    }
    return names;
}

// Lists the folders that directly hold a file, at any depth, relative to the given one and with a
// trailing "/". For "a" a file "a/b/c/x" gives "b/c/", but not "b/" by itself.
std::vector<std::string> ManifestInfo::ListDirectories(const char* folder) const {
    std::vector<std::string> folders;
    const std::string base = ListedFolder(folder);
    if (base.empty()) return folders;
    std::set<std::string, std::less<>> listed;
    for (const auto& [identity, file] : files_) {
        if (!file->present || file->size == 0) continue;
        const std::string& path = file->localPath;
        if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0) continue;
        const size_t end = path.rfind('/') + 1;
        if (end <= base.size()) continue;
        std::string rest = path.substr(base.size(), end - base.size());
        // insert copies rest, so it can still be moved; the set drops repeats while the vector
        // keeps the order of first sight.
        if (listed.insert(rest).second) folders.push_back(std::move(rest));
    }
    return folders;
}

}  // namespace Quillmar::Streaming
