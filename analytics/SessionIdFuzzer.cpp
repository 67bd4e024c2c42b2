// The session text of any bytes: the session id is what an input stream in the classic locale
// reads from the same bytes, and all bits set where the stream fails.
#include <cstdint>
#include <locale>
#include <sstream>
#include <string>

#include "analytics/FrontEnd.h"
#include "tests/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    uint64_t streamed = 0;
    in >> streamed;
    const uint64_t expected = in.fail() ? vlx::analytics::kSessionIdUnparsed : streamed;
    FUZZ_CHECK(vlx::analytics::ParseSessionId(text) == expected);
    return 0;
}
