// A sector file's stored bytes read through its handler. The input: file size (4 bytes, below
// 1 MiB), sector shift (1 byte, 512 to 4096), kind (1 byte: 1 implode rather than ZComp, 2
// enciphered, 4 key adjusted, 8 single unit), read step (2 bytes, 0: one read), position (2
// bytes, where the stored bytes lie), then the stored bytes. Reads stay within their buffers, a
// whole read gives the file size or fails, reads in steps give the same bytes, and span
// queries stay within the stored data.
#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/io/MemoryArchiveFuzzSupport.h"
#include "tests/support/FuzzSupport.h"

namespace {

using namespace Quillmar::Kelvat;
using namespace System_Kelvat;

constexpr uint32_t kMaxFileSize = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::RegisterMemoryArchiveServices();
    fuzz::Input input(data, size);
    const uint32_t fileSize = input.Dword() % kMaxFileSize;
    const uint32_t sectorSize = 512u << (input.Byte() % 4);
    const uint8_t kind = input.Byte();
    const uint16_t step = input.Word();
    const uint16_t position = input.Word();
    const std::string_view stored = input.Rest();

    KvtBlockEntry entry;
    entry.position = position;
    entry.storedSize = stored.size();
    entry.fileSize = fileSize;
    entry.flags = kBlockExists | ((kind & 1) ? 0x100u : uint32_t{kBlockZComp});
    if (kind & 2) entry.flags |= 0x10000;
    if (kind & 4) entry.flags |= kBlockKeyAdjusted;
    if (kind & 8) entry.flags |= kBlockSingleUnit;

    std::vector<uint8_t> bytes(position);
    bytes.insert(bytes.end(), stored.begin(), stored.end());
    fuzz_support::MemoryArchive memory(std::move(bytes));
    KvtArchive* archive = memory.get();
    if (archive == nullptr) return 0;
    archive->sectorSize = sectorSize;

    HZFILERecord* file = nullptr;
    if (OpenArchivedFile("fuzz\\sector.bin", 0, archive, entry, 0, 0, &file)) {
        std::vector<uint8_t> whole(fileSize);
        const bool read = fuzz_support::ReadWhole(file, whole, 0);
        std::vector<uint8_t> stepped(fileSize);
        if (fuzz_support::ReadWhole(file, stepped, step) && read) FUZZ_CHECK(stepped == whole);
        for (uint64_t at : {uint64_t{0}, uint64_t{fileSize / 2}, uint64_t{fileSize}}) {
            uint64_t offset = at;
            uint32_t length = sectorSize + 1;
            if (GetPhysicalAddressSpan(file, &offset, &length, false)) {
                FUZZ_CHECK(offset >= position && offset + length <= position + stored.size());
            }
        }
        CloseFileRecord(file);
    }
    return 0;
}
