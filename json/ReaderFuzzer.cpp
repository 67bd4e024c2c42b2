// The JSON reader over any text: it reads an object or throws its own exceptions, and what it
// reads writes back as text that reads again to the same tree. Numbers print with six decimals
// and strings with control bytes as \u escapes, which the reader does not take, so the first
// writing may lose digits or fail to read; from there on the text and the tree stay fixed.
#include <string>
#include <string_view>

#include "json/Reader.h"
#include "json/Writer.h"
#include "tests/support/FuzzSupport.h"

namespace {

bool Read(json::Object& object, std::string_view text) {
    try {
        json::Reader::Read(object, text);
        return true;
    } catch (const json::Reader::ScanException& e) {
        FUZZ_CHECK(e.location.offset >= 0 && size_t(e.location.offset) <= text.size());
    } catch (const json::Reader::ParseException& e) {
        FUZZ_CHECK(e.begin.offset >= 0 && e.begin.offset <= e.end.offset &&
                   size_t(e.end.offset) <= text.size());
    }
    return false;
}

std::string Write(const json::Object& object) {
    std::string text;
    json::Writer(text).WriteObject(object);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), data ? size : 0);
    json::Object first;
    if (!Read(first, text)) return 0;

    const std::string written = Write(first);
    json::Object second;
    if (!Read(second, written)) {
        // Only a control byte in a string or name, written as \u00xx, may stop it.
        FUZZ_CHECK(written.find("\\u00") != std::string::npos);
        return 0;
    }
    const std::string rewritten = Write(second);
    json::Object third;
    FUZZ_CHECK(Read(third, rewritten));
    FUZZ_CHECK(third == second);
    FUZZ_CHECK(Write(third) == rewritten);
    if (written.find("\\u00") == std::string::npos) FUZZ_CHECK(rewritten == written);
    return 0;
}
