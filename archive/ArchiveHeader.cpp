/*
 * Looks for an archive header in a file, in steps or through a user-data block, checks what it
 * finds and turns the kept copy back into bytes for writing. s_OpenArchive copies a candidate into
 * the archive and has ReadArchiveHeader check it, which first calls NormaliseArchiveHeader so that
 * older versions offer the same derived fields. That raw copy stays the source for writing;
 * SerialiseArchiveHeader adds just the sector size to it. The repair hooks are process-wide state,
 * a pointer that an open loads once.
 */
#include "archive/ArchiveHeader.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "archive/StreamedStorage.h"
#include "archive/Tables.h"
#include "archive/io/IOStack.h"
#include "base/file/FileError.h"
#include "base/hash/Md5.h"

namespace Quillmar::Kelvat {
namespace {

// 512 << 22 is the largest sector size a 32-bit count holds.
constexpr uint32_t kMaxSectorShift = 22;

uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) {
    return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32;
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
    Put32(p, static_cast<uint32_t>(v));
    Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Table offsets have 48 bits: the low 32 at byte 16 and the high 16 at byte 40, where a 1 adds 4
// GiB. In a version 0 header byte 40 is already data, hence NormaliseArchiveHeader clears it
// before the first call.
uint64_t HashTableOffset(const uint8_t* h) {
    return Get32(h + 16) | static_cast<uint64_t>(Get16(h + 40)) << 32;
}
uint64_t BlockTableOffset(const uint8_t* h) {
    return Get32(h + 20) | static_cast<uint64_t>(Get16(h + 42)) << 32;
}

std::atomic<const HeaderRepairHooks*> g_repairHooks{nullptr};

}  // namespace

void RegisterHeaderRepairHooks(const HeaderRepairHooks* hooks) {
    g_repairHooks.store(hooks);
}

void NormaliseArchiveHeader(uint8_t header[kHeaderCopySize]) {
    uint16_t version = Get16(header + 12);
    if (version > 2) return;
    if (version == 2) Put16(header + 12, version = 1);
    // Has to come before the offsets are read: bytes 32 to 43 hold the hi-block offset and the
    // high offset words, and data left there, such as 0xFFFFFFFF, would be taken for a table's
    // place.
    if (version == 0) std::memset(header + 32, 0, kHeaderSizeV1 - 32);
    std::memset(header + kHeaderSizeV1, 0, kHeaderCopySize - kHeaderSizeV1);
    const uint64_t hashOffset = HashTableOffset(header);
    const uint64_t blockOffset = BlockTableOffset(header);
    const uint64_t hiBlockOffset = Get64(header + 32);
    const uint64_t blockCount = Get32(header + 28);
    // The stored length of the hash table is the gap between the tables: offsets 1000 and 1256
    // give 256. With the tables in the wrong order the subtraction wraps, and ReadArchiveHeader
    // then refuses the header by comparing the offsets themselves.
    Put64(header + 68, blockOffset - hashOffset);
    if (hiBlockOffset != 0) {
        Put64(header + 76, hiBlockOffset - blockOffset);
        Put64(header + 84, blockCount * 2);
        Put64(header + 44, hiBlockOffset + blockCount * 2);
    } else {
        Put64(header + 76, blockCount * kBlockEntrySize);
        Put64(header + 84, 0);
        // With a block table at 1000 and four 16-byte entries the table ends at 1064; a stated
        // size of 1048 wins over that, one of 5000 does not.
        Put64(header + 44,
              std::min<uint64_t>(blockOffset + blockCount * kBlockEntrySize, Get32(header + 8)));
    }
}

bool ReadArchiveHeader(KvtArchive& archive, uint64_t fileSize) {
    uint8_t* h = archive.header;
    if (Get32(h) != kArchiveMagic) return false;
    const uint32_t headerSize = Get32(h + 4);
    // Taken before normalising, which turns 2 into 1, so the size rules and the later version 3
    // test see what the file says.
    const uint16_t version = Get16(h + 12);
    switch (version) {
        case 0:
            if (headerSize != kHeaderSizeV0) return false;
            break;
        case 1:
            if (headerSize != kHeaderSizeV1) return false;
            break;
        case 2:
            if (headerSize != kHeaderSizeV1 && headerSize != kHeaderSizeV2) return false;
            break;
        default:
            if (headerSize < kHeaderSizeV3) return false;
            break;
    }
    // The low five bits alone count as the shift. At 23 the sector size would be 2 to the power
    // 32, which no longer fits.
    if ((Get16(h + 14) & 31) > kMaxSectorShift) return false;
    NormaliseArchiveHeader(h);

    const uint64_t hashOffset = HashTableOffset(h);
    if (hashOffset == 0 || hashOffset > fileSize) return false;
    const uint64_t blockOffset = BlockTableOffset(h);
    // The hash table's stored length is the gap to the block table, and a compressed one is
    // stored shorter than its entries: only the order is checked here, the length when the
    // table is read.
    if (blockOffset <= hashOffset || blockOffset > fileSize) return false;
    const uint64_t blockCount = Get32(h + 28);
    const uint64_t hiBlockOffset = Get64(h + 32);
    if (hiBlockOffset != 0) {
        // The table may start at the block table's end or earlier within it: with the block table
        // at 1000 and four entries, 1000 to 1064 passes. Its own entries, two bytes each, have to
        // lie in the file as well.
        if (hiBlockOffset < blockOffset ||
            hiBlockOffset > blockOffset + blockCount * kBlockEntrySize ||
            hiBlockOffset > fileSize || hiBlockOffset + blockCount * 2 > fileSize)
            return false;
    }
    const uint64_t archiveSize = Get64(h + 44);
    // An older header's size was worked out during normalising and may pass the file's end; a
    // version 3 size is taken from the file as stated and has to fit.
    if (version >= 3 && archiveSize > fileSize) return false;
    // Keeps base plus size from wrapping, which would put the end before the base.
    if (archiveSize > ~uint64_t{0} - archive.base) return false;
    archive.end = archive.base + archiveSize;
    return true;
}

uint16_t SectorShiftFor(uint32_t sectorSize) {
    if (sectorSize < 1024) return 0;
    uint16_t shift = 1;
    // Each halving adds one: 4096 goes 4, 2, 1 and gives shift 3, and 6000 goes 5, 2, 1 and gives
    // 3 too, so other sizes round down to a power of two.
    for (uint32_t units = sectorSize / 1024; units > 1; units /= 2) ++shift;
    return shift;
}

size_t SerialiseArchiveHeader(const KvtArchive& archive, uint8_t out[kHeaderCopySize]) {
    std::memcpy(out, archive.header, kHeaderCopySize);
    const uint16_t version = Get16(out + 12);
    // Later versions keep the version-3 size: a shorter header would not open again.
    const uint32_t headerSize = version == 0   ? kHeaderSizeV0
                                : version == 1 ? kHeaderSizeV1
                                : version >= 3 ? kHeaderSizeV3
                                               : kHeaderSizeV2;
    Put32(out, kArchiveMagic);
    Put32(out + 4, headerSize);
    Put32(out + 8, static_cast<uint32_t>(Get64(out + 44)));
    Put16(out + 14, SectorShiftFor(archive.sectorSize));
    // Comes last, because the digest covers the magic, size and shift written above; a later
    // change to those bytes would make the next open refuse the header.
    if (version > 1)
        Quillmar::Hash::ComputeMd5(out + kHeaderDigestedBytes, out, kHeaderDigestedBytes);
    return headerSize;
}

bool WriteArchiveHeader(KvtArchive& archive) {
    uint8_t bytes[kHeaderCopySize];
    const size_t size = SerialiseArchiveHeader(archive, bytes);
    uint32_t count = static_cast<uint32_t>(size);
    // Offset 0 means the archive's start, since the open left the base in the stack. A write that
    // reports fewer bytes than asked counts as failed.
    return System_Kelvat::WriteAt(archive.archiveFile.get(), bytes, 0, &count) && count == size;
}

}  // namespace Quillmar::Kelvat

namespace System_ZFile {

using namespace Quillmar::Kelvat;

namespace {

// The last usable header the search met, for the open of the last archive in a file.
struct FoundArchive {
    // A later candidate overwrites the archive's own header and base even when it is then refused,
    // so the accepted values are kept here and put back after the loop.
    bool found = false;
    uint8_t header[kHeaderCopySize] = {};
    uint64_t base = 0;
    uint64_t end = 0;
    uint64_t userDataPosition = 0;
    uint32_t userDataSize = 0;
};

bool NotAnArchive(const KvtArchive& archive) {
    SetArchiveError(ZFILE_ERROR_NOT_ARCHIVE, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - %s",
                    archive.name);
    return false;
}

}  // namespace

bool s_OpenArchive(KvtArchive* archive, uint32_t flags, ZFileArchiveHandle* out) {
    System_Kelvat::HZFILERecord* file = archive->archiveFile.get();
    if (file == nullptr || file->stack == nullptr) return NotAnArchive(*archive);
    archive->flags |= flags;
    const bool streamed = (flags & kArchiveStreamed) != 0;
    const bool repairAllowed = !ZFileGetSettings().repairDisabled.load() && !streamed;
    const HeaderRepairHooks* hooks = g_repairHooks.load();
    const uint64_t fileSize = System_Kelvat::GetSize(file);

    std::vector<uint8_t> window(kHeaderSearchWindow);
    uint64_t windowStart = 0;
    uint32_t windowLength = 0;
    bool haveWindow = false;
    // An offset from the start of the file. It never goes back, which makes the search end; only
    // the single range repair can repeat a candidate.
    uint64_t candidate = 0;
    bool repairTried = false;
    FoundArchive last;

    for (;;) {
        // A header may run past the window: read again unless the file ends in this window.
        const uint64_t windowEnd = windowStart + windowLength;
        const bool inside = haveWindow && candidate >= windowStart && candidate < windowEnd;
        if (!inside || (windowEnd - candidate < kHeaderCopySize && windowEnd < fileSize)) {
            if (streamed &&
                !IsStreamedRangeLocal(file->stack->stream, static_cast<int64_t>(candidate),
                                      kHeaderSearchWindow)) {
                SetArchiveError(ZFILE_ERROR_NOT_LOCAL, "OpenArchive - not local");
                return false;
            }
            windowStart = candidate;
            windowLength = 0;
            haveWindow = true;
            if (candidate < fileSize) {
                uint32_t count = static_cast<uint32_t>(
                    std::min<uint64_t>(kHeaderSearchWindow, fileSize - candidate));
                if (!System_Kelvat::ReadAt(file, window.data(), static_cast<int64_t>(candidate),
                                           &count)) {
                    // A failed range request says nothing about the file's content, so it gets an
                    // error of its own. After another read failure the window stays empty and the
                    // open ends as if the file stopped here.
                    if (Quillmar::File::ChainHasSource(Quillmar::File::kSourceHttpRange)) {
                        SetArchiveError(ZFILE_ERROR_NOT_LOCAL, "OpenArchive - HTTP error - %s",
                                        archive->name);
                        return false;
                    }
                    count = 0;
                }
                windowLength = std::min<uint32_t>(count, kHeaderSearchWindow);
            }
        }
        const uint64_t available =
            candidate >= windowStart && candidate < windowStart + windowLength
                ? windowStart + windowLength - candidate
                : 0;
        // Even a 32-byte version 0 header needs 44 bytes in the file here. Running out is normal
        // when the last archive is wanted, and the one found before then stands.
        if (available < kHeaderSizeV1 || candidate + kHeaderSizeV1 > fileSize) {
            if (last.found && (flags & kArchiveOpenLastInFile)) break;
            return NotAnArchive(*archive);
        }

        const uint8_t* at = window.data() + (candidate - windowStart);
        // Bytes past the file's end are absent: zero, never what an earlier window held.
        uint8_t copy[kHeaderCopySize] = {};
        std::memcpy(copy, at, std::min<uint64_t>(available, kHeaderCopySize));
        bool header = false;
        const uint32_t magic = Get32(copy);
        if (magic == kUserDataMagic) {
            // An offset that does not pass the block itself would keep the search in place.
            const uint32_t headerOffset = Get32(copy + 8);
            if (headerOffset >= kUserDataHeaderSize) {
                archive->userDataPosition = candidate + kUserDataHeaderSize;
                archive->userDataSize = Get32(copy + 4);
                candidate += headerOffset;
                continue;
            }
        } else if (magic == kArchiveMagic) {
            header = true;
            if (Get16(copy + 12) >= 3 && Get32(copy + 4) >= kHeaderSizeV3) {
                uint8_t digest[16];
                Quillmar::Hash::ComputeMd5(digest, copy, kHeaderDigestedBytes);
                if (available < kHeaderCopySize ||
                    std::memcmp(digest, copy + kHeaderDigestedBytes, 16) != 0) {
                    // Set before a repair is tried, so the failure stays on record even when the
                    // open goes on to succeed.
                    SetArchiveError(ZFILE_ERROR_NOT_ARCHIVE,
                                    "%s - Failed to validate archive header hash - %s",
                                    "System_ZFile::s_OpenArchive", archive->name);
                    // The header's own range: the candidate need not start the window.
                    header = repairAllowed && hooks != nullptr &&
                             hooks->repairHeaderV3 != nullptr &&
                             hooks->repairHeaderV3(*archive, copy, candidate,
                                                   static_cast<uint32_t>(available),
                                                   static_cast<uint32_t>(available));
                }
            }
            if (header) {
                std::memcpy(archive->header, copy, kHeaderCopySize);
                // ReadArchiveHeader works on the copy inside the archive and adds the base to the
                // size, so both have to be in place first.
                archive->base = candidate;
                header = ReadArchiveHeader(*archive, fileSize);
            }
        }

        if (!header) {
            if ((flags & kArchiveNoHeaderSearch) == 0) {
                candidate += kHeaderSearchStep;
                continue;
            }
            // No search: what was found before stands, else the window may be repaired once.
            if (last.found) break;
            if (hooks != nullptr && hooks->appendRepairLog != nullptr) {
                char line[512];
                std::snprintf(
                    line, sizeof line,
                    "Detected Kelvat header error: file = %s, offset = %lld, length = %d\n",
                    file->stack->name.c_str(), static_cast<long long>(windowStart),
                    static_cast<int>(windowLength));
                hooks->appendRepairLog(line);
            }
            if (repairAllowed && !repairTried && windowLength > 31 && hooks != nullptr &&
                hooks->repairStorageRange != nullptr) {
                // Set before the call, so that a range still unusable after its repair ends the
                // open instead of looping.
                repairTried = true;
                if (hooks->repairStorageRange(*archive, windowStart, windowLength)) {
                    // Forces a new read; the buffer still holds the bytes from before the repair.
                    haveWindow = false;
                    continue;
                }
            }
            return NotAnArchive(*archive);
        }

        last.found = true;
        std::memcpy(last.header, archive->header, kHeaderCopySize);
        last.base = archive->base;
        last.end = archive->end;
        last.userDataPosition = archive->userDataPosition;
        last.userDataSize = archive->userDataSize;
        if ((flags & kArchiveOpenLastInFile) == 0) break;
        // Forward by at least one step, whatever size the archive claims.
        const uint64_t end = std::min(archive->end, fileSize);
        // The next header is sought on a multiple of 512 from the file's start: an archive from 0
        // to 1300 leads to 1536.
        candidate = std::max(candidate + kHeaderSearchStep,
                             (end + kHeaderSearchStep - 1) / kHeaderSearchStep * kHeaderSearchStep);
    }

    std::memcpy(archive->header, last.header, kHeaderCopySize);
    archive->base = last.base;
    archive->end = last.end;
    archive->userDataPosition = last.userDataPosition;
    archive->userDataSize = last.userDataSize;
    archive->sectorSize = kSectorSizeBase << (Get16(archive->header + 14) & 31);
    archive->setFileSizeOnClose = (flags & kArchiveNoSetFileSize) == 0;
    archive->attributeMask = kAttributeCrc32 | kAttributeMd5;
    archive->compressionList = {System_ZComp::kCodecZlib};
    // From here on offsets count from the archive's start. The table offsets in the header do so
    // too, which is why this precedes InitializeTables.
    file->stack->baseOffset = archive->base;
    if ((flags & kArchiveReadTablesAtOpen) != 0 && !InitializeTables(*archive)) {
        SetArchiveError(ZFILE_ERROR_TABLES_UNREADABLE, "OpenArchive - INIT TABLE ERROR - %s",
                        archive->name);
        return false;
    }
    *out = archive->Handle();
    archive->flags &= ~uint32_t{kArchiveStreamed};
    return true;
}

}  // namespace System_ZFile
