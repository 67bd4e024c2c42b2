// Server lists over any server text (the locations come from downloaded manifests), with
// lookups answered from the input so that no name ever leaves this program: the entries keep
// their promises, and every server URL meets a path at exactly one "/".
#include <string>
#include <string_view>
#include <vector>

#include "streaming/url/Dns.h"
#include "streaming/url/ServerList.h"
#include "tests/support/FuzzSupport.h"

namespace {

using namespace Quillmar::URL;

std::vector<std::string> answer;
bool answers = false;
std::vector<std::string> asked;

void CheckJoin(const std::string& server, const std::string& path) {
    const std::string joined = JoinServerPath(server, path);
    const size_t baseEnd = server.find_last_not_of('/');
    const std::string base = server.substr(0, baseEnd == std::string::npos ? 0 : baseEnd + 1);
    const size_t pathStart = path.find_first_not_of('/');
    const std::string rest = pathStart == std::string::npos ? "" : path.substr(pathStart);
    FUZZ_CHECK(joined == base + "/" + rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = [] {
        SetHostResolver([](const std::string& host, std::vector<std::string>* out) {
            asked.push_back(host);
            *out = answer;
            return answers;
        });
        return true;
    }();
    (void)installed;

    fuzz::Input input(data, size);
    const uint8_t shape = input.Byte();
    answers = (shape & 0x80) == 0;
    answer.clear();
    for (int i = 0; i < (shape & 3); ++i) answer.push_back("10.0.0." + std::to_string(input.Byte() % 4));
    asked.clear();
    const std::string url(input.Until('\0'));
    const std::string path(input.Rest());

    auto* list = new ServerList;
    list->AddRef();
    list->AddServer(url);
    const std::vector<ServerEntry> entries = list->Entries();
    FUZZ_CHECK(!entries.empty() && entries.size() <= answer.size() + 1);
    bool named = false;
    for (const ServerEntry& entry : entries) {
        named = named || entry.url == url;
        // Only the host part differs: the scheme and what follows the host stay.
        FUZZ_CHECK(entry.url.compare(0, 4, url, 0, 4) == 0 || entry.url == url);
        FUZZ_CHECK(entry.hostName.empty() || url.find(entry.hostName) != std::string::npos);
        FUZZ_CHECK(entry.weight == 100 && entry.requests == 0);
        CheckJoin(entry.url, path);
    }
    FUZZ_CHECK(named);
    for (const std::string& host : asked) {
        FUZZ_CHECK(!host.empty() && host.find_first_of(":/@[") == std::string::npos);
    }
    // The same server again adds nothing.
    list->AddServer(url);
    FUZZ_CHECK(list->Entries().size() == entries.size());

    // A shuffle keeps every entry, and the scores stay in their range.
    list->SetRandomSource([&input] { return static_cast<int32_t>(input.Dword() & 0x7fffffff); });
    list->CountRequest(entries.front().url);
    list->RecordFirstByte(entries.front().url, input.Dword() * 1000.0);
    list->RecordSpeed(entries.front().url, input.Dword());
    if (input.Byte() & 1) list->CountFailure(entries.front().url);
    list->Shuffle();
    const std::vector<ServerEntry> shuffled = list->Entries();
    FUZZ_CHECK(shuffled.size() == entries.size());
    for (const ServerEntry& entry : shuffled) {
        const double score = ScoreOf(entry, list->MaximumSpeed(), list->TimeScale());
        FUZZ_CHECK(score >= 0 && score <= 146.41 + 1e-9);
        FUZZ_CHECK(entry.weight >= 0 && entry.weight < 100);
    }
    list->Release();
    return 0;
}
