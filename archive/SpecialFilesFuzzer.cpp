// The listfile splitter and the attributes parser over any bytes: the first two bytes give the
// archive's block count, the rest is the file. Lines never hold a line end or exceed the name
// limit; accepted attributes have one value a block entry in every block they name.
#include <cstdint>
#include <string_view>
#include <vector>

#include "archive/Attributes.h"
#include "archive/Listfile.h"
#include "tests/support/FuzzSupport.h"

using namespace Quillmar::Kelvat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t blockCount = data[0] | (uint32_t{data[1]} << 8);
    const uint8_t* file = data + 2;
    const size_t fileSize = size - 2;

    AttributeValues values;
    if (ParseAttributeFile(file, fileSize, blockCount, values)) {
        FUZZ_CHECK(fileSize >= 8 && fileSize <= MaxAttributeFileSize(blockCount));
        FUZZ_CHECK(values.crc32.empty() || values.crc32.size() == blockCount);
        FUZZ_CHECK(values.fileTimes.empty() || values.fileTimes.size() == blockCount);
        FUZZ_CHECK(values.md5.empty() || values.md5.size() == blockCount);
        FUZZ_CHECK(values.patchBits.empty() || values.patchBits.size() == blockCount);
        FUZZ_CHECK(values.patchBits.empty() || values.patchBits.back() == 0);
    }

    const std::string_view text(reinterpret_cast<const char*>(file), fileSize);
    std::vector<std::string_view> lines;
    SplitListfileText(text, lines);
    KvtListfile listfile;
    size_t total = 0;
    for (std::string_view line : lines) {
        FUZZ_CHECK(!line.empty() && line.size() <= kMaxListfileNameLength);
        FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
        FUZZ_CHECK(line.data() >= text.data() && line.data() + line.size() <= text.data() + text.size());
        total += line.size() + 1;
        const char* copy = AddListfileName(listfile, line, 0);
        FUZZ_CHECK(copy != nullptr && std::string_view(copy) == line);
    }
    FUZZ_CHECK(total <= fileSize + 1);
    return 0;
}
