// The manifest reader over any text, as a downloaded manifest: it reads or refuses the text
// without touching the network or a local file, every file it keeps stays under the working
// directory, every schedule stays in time order, and each item writes back as lines that read
// again to the same item.
#include <string>
#include <string_view>
#include <vector>

#include "base/file/FileError.h"
#include "base/file/Inode.h"
#include "base/string/String.h"
#include "streaming/Manifest.h"
#include "streaming/url/Dns.h"
#include "tests/support/FuzzSupport.h"

namespace {

using namespace Quillmar;
using namespace Quillmar::Streaming;

constexpr const char* kBase = "/fuzz/base";

bool IsWebUrl(const std::string& text) {
    std::string lower = text.substr(0, 8);
    for (char& c : lower) c = String::AsciiToLower(c);
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

void CheckRoundTrip(const Manifests::ManifestItem& item, bool file) {
    const std::string text = item.Text();
    ManifestInfo again;
    again.CancelDownloads();
    FUZZ_CHECK(again.Load(nullptr, kBase));
    // As from disk: an item's lines hold no directive, and an empty location writes back too.
    FUZZ_CHECK(again.ReadDirectFileFromBuffer(text, Manifests::Origin::kDisk));
    if (file) {
        FUZZ_CHECK(again.Files().size() == 1);
        FUZZ_CHECK(again.Files().begin()->second->Text() == text);
    } else {
        FUZZ_CHECK(again.Servers().size() == 1);
        FUZZ_CHECK(again.Servers().begin()->second->Text() == text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Names never resolve; a manifest_partial cannot reach out through a host name.
    static const bool resolverSet = [] {
        URL::SetHostResolver([](const std::string&, std::vector<std::string>*) { return false; });
        return true;
    }();
    (void)resolverSet;

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        ManifestInfo info;
        info.CancelDownloads();
        FUZZ_CHECK(info.Load(nullptr, kBase));
        if (info.ReadDirectFileFromBuffer(text, Manifests::Origin::kNetwork)) {
            // Round trips before linking, which replaces server path names by their paths.
            for (const auto& [identity, file] : info.Files()) CheckRoundTrip(*file, true);
            for (const auto& [name, server] : info.Servers()) {
                FUZZ_CHECK(server->location.empty() || IsWebUrl(server->location));
                CheckRoundTrip(*server, false);
            }
        }
        info.LinkItems();
        for (const auto& [identity, file] : info.Files()) {
            const std::string& path = file->localPath;
            FUZZ_CHECK(path.rfind(std::string(kBase) + "/", 0) == 0);
            FUZZ_CHECK(path.find("/../") == std::string::npos);
            FUZZ_CHECK(info.FindFile(identity) == file.get());
            if (file->transport) FUZZ_CHECK(file->transport->md5size > 0);
        }
        for (const auto& [name, server] : info.Servers()) {
            const auto& records = server->schedule.Records();
            FUZZ_CHECK(!records.empty() && records.front().time == 0);
            for (size_t i = 1; i < records.size(); ++i) {
                FUZZ_CHECK(records[i - 1].time < records[i].time);
            }
        }
        info.ChooseServer({});
        info.ListFiles(kBase);
        info.ListDirectories(kBase);
        ManifestInfo::ValidateMD5(std::string(text.substr(0, 64)), text);
    }
    File::ClearFileErrors();
    Inode::Clear();
    return 0;
}
