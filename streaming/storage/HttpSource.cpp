/*
 * Serves reads of a remote file by looking up its entry and a server URL in the loaded manifest,
 * then fetching the range piece by piece through the streaming transport into the caller's buffer.
 * The retry count is settled once per read. The first piece that fails ends the read and reports
 * the URL to the manifest.
 */
#include "streaming/storage/HttpSource.h"

#include <algorithm>
#include <string>

#include "base/string/String.h"
#include "streaming/Manifest.h"
#include "streaming/Transport.h"

namespace Quillmar::Storage {

namespace {

// The maxretry of the first server, in name order, whose location begins the URL (any case).
int32_t RetriesFor(const Streaming::ManifestInfo& manifest, const std::string& url) {
    for (const auto& [name, server] : manifest.Servers()) {
        const std::string& location = server->location;
        if (url.size() >= location.size() &&
            String::EqualNI(url.c_str(), location.c_str(), location.size())) {
            // A negative maxRetry counts as unset and gives the default; 0 is passed on as it is.
            return server->maxRetry < 0 ? HttpSource::kDefaultRetries : server->maxRetry;
        }
    }
    return HttpSource::kDefaultRetries;
}

}  // namespace

bool HttpSource::Read(void* buffer, int64_t offset, int64_t length) {
    // Compared by subtraction so that offset + length cannot overflow: with size_ 100 and offset
    // 90, a length of 11 is refused.
    if (buffer == nullptr || offset < 0 || length < 0 || length > size_ - offset) return false;
    if (length == 0) return true;
    Streaming::ManifestInfo* manifest = Streaming::ManifestInfo::Instance();
    const Streaming::Manifests::FileItem* file = manifest->FindFile(identity_);
    const std::string url = manifest->ServerUrlForFile(identity_);
    if (file == nullptr || url.empty()) return false;
    const Streaming::Transport::TransportContext context(
        file->transport, url, file->path + file->fileName, RetriesFor(*manifest, url),
        manifest->GetServerList());
    auto* out = static_cast<uint8_t*>(buffer);
    for (int64_t done = 0; done < length;) {
        // A 20 MiB read goes out as 8, 8 and 4 MiB, and the cap keeps the cast to 32 bits
        // lossless.
        const auto piece = static_cast<uint32_t>(std::min(length - done, kMaxRequestBytes));
        if (!Streaming::Transport::FetchRange(context, out + done, size_, offset + done, piece)) {
            // Pieces fetched before this one stay in the buffer, so after false its content is
            // partly overwritten.
            manifest->DeactivateServersForUrl(url, identity_);
            return false;
        }
        done += piece;
    }
    return true;
}

}  // namespace Quillmar::Storage
