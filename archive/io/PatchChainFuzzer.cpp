// A patch file's stored bytes opened as they are stored, as their patch (archive flag 0x2000)
// and through the chain (open flag 0x2000, no source anywhere). The input: the entry's file
// size (4 bytes, below 1 MiB), then the stored bytes. The plain open gives the stored bytes,
// the patch open exactly the bytes after the metadata, and the chain open never reads. The MD5s
// read from the stored bytes are those the patch open gives, wherever it would give them.
#include <cstring>
#include <vector>

#include "archive/io/MemoryArchiveFuzzSupport.h"
#include "archive/io/PatchChain.h"
#include "tests/support/FuzzSupport.h"

namespace {

using namespace Quillmar::Kelvat;
using namespace System_Kelvat;

constexpr uint32_t kMaxFileSize = 1u << 20;

// The whole file as its size says; false when it does not read.
bool ReadWhole(HZFILERecord* file, std::vector<uint8_t>* out) {
    const uint64_t size = GetSize(file);
    if (size > kMaxFileSize + 64) return false;
    out->assign(size, 0);
    return fuzz_support::ReadWhole(file, *out, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::RegisterMemoryArchiveServices();
    fuzz::Input input(data, size);
    const uint32_t fileSize = input.Dword() % kMaxFileSize;
    const std::string_view rest = input.Rest();
    const std::vector<uint8_t> stored(rest.begin(), rest.end());

    KvtBlockEntry entry;
    entry.position = 0;
    entry.storedSize = stored.size();
    entry.fileSize = fileSize;
    entry.flags = kBlockExists | kBlockPatch;

    bool storedOk = false;
    uint8_t storedSource[16];
    uint8_t storedTarget[16];
    bool rawOk = false;
    uint8_t rawSource[16];
    uint8_t rawTarget[16];
    for (int mode = 0; mode < 3; ++mode) {
        fuzz_support::MemoryArchive archive(stored);
        if (archive.get() == nullptr) return 0;
        if (mode == 1) archive.get()->flags |= kArchiveRawPatchFiles;
        const uint32_t flags = mode == 2 ? uint32_t{kOpenFileApplyPatchChain} : 0u;
        HZFILERecord* file = nullptr;
        if (!OpenArchivedFile("fuzz\\patch.bin", 0, archive.get(), entry, 0, flags, &file))
            continue;
        std::vector<uint8_t> read;
        const bool whole = ReadWhole(file, &read);
        DeltaMetadata metadata;
        switch (mode) {
            case 0:
                FUZZ_CHECK(whole && read == stored);
                storedOk = ReadStoredPatchMd5s(file, storedSource, storedTarget);
                break;
            case 1:
                // Opened as a patch only with metadata whose patch lies within the bytes.
                FUZZ_CHECK(ParseDeltaMetadata(stored.data(), static_cast<uint32_t>(stored.size()),
                                              &metadata));
                FUZZ_CHECK(metadata.deltaSize > 0 &&
                           uint64_t{metadata.deltaSize} + kDeltaMetadataSize <= stored.size());
                if (whole) {
                    FUZZ_CHECK(read.size() == metadata.deltaSize &&
                               std::memcmp(read.data(), stored.data() + kDeltaMetadataSize,
                                           read.size()) == 0);
                }
                rawOk = GetDeltaDataMd5s(file, rawSource, rawTarget);
                break;
            default:
                // No source anywhere: the chain never reads.
                FUZZ_CHECK(!whole || read.empty());
                break;
        }
        CloseFileRecord(file);
    }
    // The patch open refuses a patch of nothing; the reader from stored bytes leaves that to
    // its caller.
    if (rawOk || (storedOk && std::memcmp(storedSource, storedTarget, 16) != 0)) {
        FUZZ_CHECK(rawOk && storedOk && std::memcmp(storedSource, rawSource, 16) == 0 &&
                   std::memcmp(storedTarget, rawTarget, 16) == 0);
    }
    return 0;
}
