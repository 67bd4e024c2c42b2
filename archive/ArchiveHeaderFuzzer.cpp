// The header search over any file. The first byte picks the open flags (no search, last in file,
// tables at open); the rest is the archive file. An open that succeeds stands on a header that
// lies inside the file, and what the writer makes of it reads back as the same archive.
#include <cstring>
#include <string>

#include "archive/ArchiveHeader.h"
#include "archive/KvtArchive.h"
#include "archive/io/IOStack.h"
#include "tests/support/FuzzSupport.h"

namespace {

using namespace Quillmar::Kelvat;
using namespace System_Kelvat;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const uint8_t pick = input.Byte();
    const std::string_view rest = input.Rest();
    uint32_t flags = 0;
    if (pick & 1) flags |= kArchiveNoHeaderSearch;
    if (pick & 2) flags |= kArchiveOpenLastInFile;
    if (pick & 4) flags |= kArchiveReadTablesAtOpen;
    if (pick & 8) flags |= kArchiveExtendedTables;

    KvtArchive* archive = NewKvtArchive(1);
    if (archive == nullptr) return 0;
    IOOperation open;
    HZFILERecord* file = nullptr;
    if (OpenStack(kLayerMemory, open, &file)) {
        uint32_t count = static_cast<uint32_t>(rest.size());
        if (count == 0 || WriteAt(file, rest.data(), 0, &count)) {
            archive->archiveFile = {file, &CloseFileRecord};
            ZFileArchiveHandle handle = 0;
            if (System_ZFile::s_OpenArchive(archive, flags, &handle)) {
                FUZZ_CHECK(archive->base + kHeaderSizeV1 <= rest.size());
                FUZZ_CHECK(archive->end >= archive->base);
                FUZZ_CHECK(archive->sectorSize >= kSectorSizeBase);
                const uint16_t version =
                    static_cast<uint16_t>(archive->header[12] | archive->header[13] << 8);
                FUZZ_CHECK(version != 2);
                // What the writer makes of the kept header reads back as the same archive.
                const uint64_t end = archive->end;
                const uint32_t sectorSize = archive->sectorSize;
                uint8_t written[kHeaderCopySize] = {};
                const size_t length = SerialiseArchiveHeader(*archive, written);
                FUZZ_CHECK(length >= kHeaderSizeV0 && length <= kHeaderCopySize);
                std::memset(archive->header, 0, kHeaderCopySize);
                std::memcpy(archive->header, written, length);
                FUZZ_CHECK(ReadArchiveHeader(*archive, rest.size()));
                FUZZ_CHECK(archive->end == end);
                FUZZ_CHECK((kSectorSizeBase << (archive->header[14] & 31)) == sectorSize);
                FUZZ_CHECK((archive->header[12] | archive->header[13] << 8) == version);
            }
        } else {
            CloseFileRecord(file);
        }
    }
    DeleteUnclaimedArchive(archive);
    return 0;
}
