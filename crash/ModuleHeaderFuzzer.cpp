// The module-header reader over any bytes laid out as a loaded image: it never reads outside
// them, and what it fills stays within the record's bounds.
#include <cstring>
#include <memory>

#include "crash/Modules.h"
#include "tests/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that a read past the end is seen.
    auto image = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
    if (size > 0) std::memcpy(image.get(), data, size);
    Quillmar::Debug::ModuleRecord record{};
    std::strcpy(record.moduleFileName, "fuzzed.so");
    const bool ok = Quillmar::Debug::ReadModuleHeaderFromImage(image.get(), size, record);
    FUZZ_CHECK(record.buildIdSize <= Quillmar::Debug::kMaxBuildIdSize);
    FUZZ_CHECK(std::memchr(record.debugFileName, '\0', sizeof record.debugFileName) != nullptr);
    if (!ok) return 0;
    FUZZ_CHECK(size >= 64);
    FUZZ_CHECK(record.age == 0 && record.linkTimeStamp == 0);
    return 0;
}
