#pragma once
#include <cstddef>
#include <cstdint>

#include "archive/KvtArchive.h"
#include "archive/ZFile.h"

// The archive header: finding it in a file, checking it, filling the fields older versions
// derive, and writing it back.
namespace Quillmar::Kelvat {

// Checks the header copy against the archive file's size (offsets compared as they stand) and
// fills the derived fields; on success the archive's end becomes base + archive size. The copy's
// version 2 becomes 1.
bool ReadArchiveHeader(KvtArchive& archive, uint64_t fileSize);

// Fills the derived fields of a version 0, 1 or 2 header copy (2 is kept as 1). Bytes past the
// 44 that such a header owns are cleared first: they are the archive's data, not header.
void NormaliseArchiveHeader(uint8_t header[kHeaderCopySize]);

// The sector size shift written for a sector size: log2(size) - 9 for a power of two, 0 below
// 1024.
uint16_t SectorShiftFor(uint32_t sectorSize);

// The header bytes to write for the archive (from its kept copy and sector size); returns how
// many of out's bytes are the header.
size_t SerialiseArchiveHeader(const KvtArchive& archive, uint8_t out[kHeaderCopySize]);

// Writes the serialised header at archive offset 0 through the archive file.
bool WriteArchiveHeader(KvtArchive& archive);

// Header repair, supplied by the repair code when it is present. Each entry may be null, which
// repairs nothing and logs nothing.
struct HeaderRepairHooks {
    // May fix a version-3 header whose digest failed, in place; true when it did. offset: the
    // header's in the archive file; length and bytesRead: the bytes read from there.
    bool (*repairHeaderV3)(KvtArchive& archive, uint8_t header[kHeaderCopySize], uint64_t offset,
                           uint32_t length, uint32_t bytesRead);
    // Repairs a stretch of the archive file; true when the stretch may be read again.
    bool (*repairStorageRange)(KvtArchive& archive, uint64_t offset, uint32_t length);
    // Appends a line to the repair log.
    void (*appendRepairLog)(const char* line);
};
// Installs the hooks (null: none). The table must outlive every open.
void RegisterHeaderRepairHooks(const HeaderRepairHooks* hooks);

}  // namespace Quillmar::Kelvat

namespace System_ZFile {

// Finds and checks the header of the archive's file (base 0 on entry), reads the tables with
// flag 0x800 and writes the archive's handle to *out. False with the error state set otherwise;
// the archive object stays the caller's.
bool s_OpenArchive(Quillmar::Kelvat::KvtArchive* archive, uint32_t flags,
                   Quillmar::Kelvat::ZFileArchiveHandle* out);

}  // namespace System_ZFile
