// The error catalog over any blob: every text it finds is terminated inside the blob, and
// nothing outside the blob is read (the blob is a heap block of exactly its size).
#include <cstring>
#include <memory>
#include <string_view>

#include "bootstrap/ErrorCatalog.h"
#include "tests/support/FuzzSupport.h"

namespace {

void CheckTexts(const Bootstrapper::ErrorCatalog& catalog, const unsigned char* blob,
                size_t size) {
    for (uint32_t i = 0; i < catalog.CodeCount(); ++i) {
        const char* text = catalog.Find(catalog.CodeAt(i));
        if (text == nullptr) continue;
        const auto* start = reinterpret_cast<const unsigned char*>(text);
        FUZZ_CHECK(start >= blob && start < blob + size);
        FUZZ_CHECK(std::memchr(start, '\0', size_t(blob + size - start)) != nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto blob = std::make_unique<unsigned char[]>(size == 0 ? 1 : size);
    if (size > 0) std::memcpy(blob.get(), data, size);
    Bootstrapper::ErrorCatalog catalog(blob.get(), size);

    // The header, then four bytes per code.
    FUZZ_CHECK(catalog.CodeCount() == 0 || 12 + 4 * uint64_t(catalog.CodeCount()) <= size);
    FUZZ_CHECK(catalog.CodeAt(catalog.CodeCount()) == 0);
    CheckTexts(catalog, blob.get(), size);

    // Every four bytes of the blob as a locale name, and names too short to be one.
    FUZZ_CHECK(!catalog.SelectLocale("enU"));
    for (size_t at = 0; at + 4 <= size && at < 256; at += 4) {
        if (catalog.SelectLocale(std::string_view(reinterpret_cast<const char*>(data + at), 4))) {
            CheckTexts(catalog, blob.get(), size);
        }
    }
    for (const char* locale : {"enUS", "deDE", "koKR", "zhTW"}) {
        if (catalog.SelectLocale(locale)) CheckTexts(catalog, blob.get(), size);
    }
    FUZZ_CHECK(catalog.Find(INT32_MIN) == nullptr || catalog.CodeCount() > 0);
    return 0;
}
