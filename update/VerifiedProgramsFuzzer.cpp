// The verified-program record over any text: what it reads holds only absolute paths without
// control bytes, and writes back as a text that reads again to the same entries.
#include <map>
#include <string>
#include <string_view>

#include "tests/support/FuzzSupport.h"
#include "update/VerifiedPrograms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), data ? size : 0);
    std::map<std::string, Bootstrapper::Sha256Digest> entries;
    if (!Bootstrapper::VerifiedPrograms::Parse(text, &entries)) {
        FUZZ_CHECK(entries.empty());
        return 0;
    }
    for (const auto& [path, digest] : entries) {
        FUZZ_CHECK(!path.empty() && path.front() == '/');
        for (const char c : path) {
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
        }
    }
    const std::string written = Bootstrapper::VerifiedPrograms::Format(entries);
    std::map<std::string, Bootstrapper::Sha256Digest> again;
    FUZZ_CHECK(Bootstrapper::VerifiedPrograms::Parse(written, &again));
    FUZZ_CHECK(again == entries);
    FUZZ_CHECK(Bootstrapper::VerifiedPrograms::Format(again) == written);
    return 0;
}
