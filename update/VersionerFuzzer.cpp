// The patch service's reply read as the version client reads it, over any bytes: only records
// that were asked for come back, each once, as one line of text, and every text splits into
// one field more than it has semicolons, none of them holding one.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/FuzzSupport.h"
#include "update/Versioner.h"

namespace {

void CheckSplit(const std::string& text) {
    std::vector<std::string> fields;
    Bootstrapper::Versioner::SplitFields(text, &fields);
    FUZZ_CHECK(fields.size() == size_t(std::count(text.begin(), text.end(), ';')) + 1);
    size_t length = 0;
    for (const std::string& field : fields) {
        FUZZ_CHECK(field.find(';') == std::string::npos);
        length += field.size();
    }
    FUZZ_CHECK(length + fields.size() - 1 <= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), data ? size : 0);
    const std::vector<Bootstrapper::VersionRecord> requests = {
        {"Agnt", "cdn"}, {"Agnt", "Win"}, {"QVSR", "Win"}};
    std::map<Bootstrapper::VersionRecord, std::string> found;
    if (Bootstrapper::Versioner::ParseReply(reply, requests, &found)) {
        FUZZ_CHECK(found.size() <= requests.size());
        for (const auto& [key, text] : found) {
            FUZZ_CHECK(std::find(requests.begin(), requests.end(), key) != requests.end());
            FUZZ_CHECK(text.find_first_of("\r\n") == std::string::npos);
            CheckSplit(text);
        }
    } else {
        FUZZ_CHECK(found.empty());
    }
    CheckSplit(reply);
    return 0;
}
