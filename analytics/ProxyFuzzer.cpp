// The proxy rules over any URL, proxy variable, no-proxy list and system proxy text: never a
// crash, and the lists keep their promises.
#include <cstdlib>
#include <string>
#include <string_view>

#include "analytics/Proxy.h"
#include "tests/support/FuzzSupport.h"

namespace {

using namespace vlx::analytics::http;

void SetVariable(const char* name, std::string_view value) {
    const std::string text(value);
    if (text.empty()) {
        unsetenv(name);
    } else {
        setenv(name, text.c_str(), 1);
    }
}

size_t Count(std::string_view text, char c) {
    size_t count = 0;
    for (char each : text) count += each == c ? 1 : 0;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const std::string_view url = input.Until('\n');
    SetVariable("http_proxy", input.Until('\n'));
    SetVariable("no_proxy", input.Until('\n'));
    const std::string_view systemText = input.Rest();

    ProxyList list{"left over"};
    const bool found = FindProxyForUrl(url, list);
    FUZZ_CHECK(list.size() <= 1);
    FUZZ_CHECK(found || list.empty());
    FUZZ_CHECK(!url.empty() || !found);
    for (const std::string& entry : list) {
        FUZZ_CHECK(!entry.empty());
        FUZZ_CHECK(entry.rfind("http://", 0) != 0);
    }

    list = {"left over"};
    ParseProxyList(list, systemText);
    FUZZ_CHECK(list.size() <= Count(systemText, ';') + 1);
    for (const std::string& entry : list) {
        FUZZ_CHECK(!entry.empty());
        FUZZ_CHECK(entry.find(';') == std::string::npos);
        FUZZ_CHECK(entry.find('=') == std::string::npos);
        FUZZ_CHECK(systemText.find(entry) != std::string_view::npos);
    }
    return 0;
}
