// Sector files: the sector table, the checksum table, the per-sector transform and the reads.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "archive/StreamedStorage.h"
#include "archive/Tables.h"
#include "archive/compression/Implode.h"
#include "archive/compression/ZComp.h"
#include "archive/io/HandlerMemory.h"
#include "archive/io/IOError.h"
#include "archive/io/IOLayers.h"
#include "archive/io/KelvatHandlers.h"
#include "archive/io/Locality.h"

namespace System_Kelvat {

using namespace Quillmar::Kelvat;

namespace {

// Entries are 32-bit offsets into the stored data, so the table (4c + 8 bytes) fits 32 bits.
constexpr uint64_t kMaxSectorCount = (uint64_t{0xFFFFFFFF} - 8) / 4;
// The table is read in steps, so a table that claims more than the file holds fails on a read
// before it has cost its whole size in memory.
constexpr uint32_t kTableReadStep = 0x10000;

// Builds the value byte by byte, lowest byte first, so a table entry reads the same whatever the
// host's byte order and whatever the alignment of p. The bytes 10 02 00 00 (hex) give 0x210.
uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Rounds up without forming a + b - 1, which could overflow for a huge file size. 10000 bytes in
// sectors of 4096 give 2 + 1 = 3. b must not be zero, so the constructor tests the sector size
// first.
uint64_t CeilDiv(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0);
}

}  // namespace

SectorReadHandler::SectorReadHandler(IOStack* stack, HZFILERecord* file, uint64_t basePosition,
                                     uint32_t sectorSize)
    : KelvatReadHandler(stack, file, basePosition), sectorSize_(sectorSize) {
    const KvtBlockEntry& entry = stack->blockEntry;
    if (entry.flags & kBlockSingleUnit) {
        // A single unit is treated as one sector spanning the whole file. The clip only keeps the
        // cast in range: InitializeSectorTable refuses single units whose size does not fit 32
        // bits.
        sectorSize_ = static_cast<uint32_t>(std::min<uint64_t>(entry.fileSize, 0xFFFFFFFF));
        sectorCount_ = entry.fileSize != 0 ? 1 : 0;
    } else if (sectorSize_ != 0) {
        // The count is capped one above the limit before it is narrowed to 32 bits. An oversized
        // file thus still fails the c > kMaxSectorCount test in InitializeSectorTable, where a
        // plain cast could wrap to a small count that looks valid.
        sectorCount_ =
            static_cast<uint32_t>(std::min(CeilDiv(entry.fileSize, sectorSize_), kMaxSectorCount + 1));
    }
    if (entry.flags & kBlockEncipheredMask) fileKey_ = FileKeyFor(stack->name.c_str(), entry);
}

SectorReadHandler::~SectorReadHandler() = default;

// The file key is derived from the stack's name and block entry, so it is computed again here. The
// base class goes first, so that the key reflects the entry as that call leaves it.
void SectorReadHandler::SyncBaseOffset() {
    KelvatReadHandler::SyncBaseOffset();
    const KvtBlockEntry& entry = stack_->blockEntry;
    if (entry.flags & kBlockEncipheredMask) fileKey_ = FileKeyFor(stack_->name.c_str(), entry);
}

// Asks about the file that holds the archive, not the archived file itself. If the service, the
// archive file or its stack is absent, the answer is false and the reads take the non-streamed
// error path.
bool SectorReadHandler::Streamed() const {
    const ArchivedFileServices& services = GetArchivedFileServices();
    HZFILERecord* archiveFile = services.archiveFile ? services.archiveFile(stack_->archive) : nullptr;
    return archiveFile != nullptr && archiveFile->stack != nullptr &&
           IsStreamedFile(archiveFile->stack->stream);
}

// Every sector holds sectorSize_ bytes except the last, which holds what remains: for 10000 bytes
// in sectors of 4096, sector 2 has 10000 - 8192 = 1808. The sector must start within the file,
// otherwise the unsigned subtraction wraps and a full sector length comes back.
uint32_t SectorReadHandler::SectorLength(uint32_t sector) const {
    const uint64_t start = uint64_t{sector} * sectorSize_;
    return static_cast<uint32_t>(std::min<uint64_t>(sectorSize_, stack_->blockEntry.fileSize - start));
}

// Reports an invalid parameter together with the range that was asked for, and hands back FailIO's
// result so that a caller can return it directly.
bool SectorReadHandler::Fail87(const char* who, const char* what, int64_t offset, uint32_t count) {
    return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - %s offset %lld amount %d", who, what,
                  static_cast<long long>(offset), static_cast<int>(count));
}

// ---- tables ----

namespace {

// Whether [offset, offset + size) of the archive file (relative to the archive base), and the
// piece digests at digestOffset when there are any, are local. Never fetches.
bool StoredRangeLocal(IOStack* stack, uint64_t offset, uint64_t size, uint64_t digestOffset,
                      uint64_t digestSize) {
    const ArchivedFileServices& services = GetArchivedFileServices();
    HZFILERecord* archiveFile = services.archiveFile ? services.archiveFile(stack->archive) : nullptr;
    // With no archive file to ask about, nothing can be remote, so the range counts as local.
    if (archiveFile == nullptr) return true;
    const uint64_t archiveBase = stack->archive != nullptr ? stack->archive->base : 0;
    // Offsets inside the archive become offsets in the archive file by adding the archive's base.
    // The digests must be local too when there are any, since data without its digests would still
    // leave something to fetch.
    return IsRangeOfFileLocal(archiveFile, archiveBase + offset, size) &&
           (digestSize == 0 || IsRangeOfFileLocal(archiveFile, archiveBase + digestOffset, digestSize));
}

// The digests of the pieces that [offset, offset + size) of a file's stored data touches.
uint64_t DigestsOver(uint64_t offset, uint64_t size, uint32_t pieceSize) {
    // The result is in bytes, 16 per digest, and both the first and the last piece touched count.
    // Offset 100 with size 5000 in pieces of 4096 touches pieces 0 and 1, giving 32. The early
    // return also keeps size - 1 from wrapping and the division from meeting zero.
    if (pieceSize == 0 || size == 0) return 0;
    return 16 * ((offset + size - 1) / pieceSize - offset / pieceSize + 1);
}

// Zero means there are no piece digests to consider; DigestsOver turns that into zero digest
// bytes.
uint32_t PieceSizeOf(KvtArchive* archive) {
    const ArchivedFileServices& services = GetArchivedFileServices();
    return services.md5PieceSize ? services.md5PieceSize(archive) : 0;
}

}  // namespace

// The form used for reading data: with forSpan false the locality tests are skipped, so missing
// parts of the table are simply read.
bool SectorReadHandler::EnsureSectorTable() {
    return InitializeSectorTable(false, Streamed());
}

// Loads, deciphers and checks the sector table once, then the checksum table, all under
// tableLock_. tableReady_ is set only after everything has passed, so a failed attempt is tried
// again by the next caller. With forSpan and streamed both set, it fails with
// ZFILE_ERROR_NOT_LOCAL instead of reading a table that is not on disk.
bool SectorReadHandler::InitializeSectorTable(bool forSpan, bool streamed) {
    std::lock_guard guard(tableLock_);
    if (tableReady_) return true;
    const char* who = "System_Kelvat::SectorReadHandler::InitializeSectorTable";
    const KvtBlockEntry& entry = stack_->blockEntry;
    if (entry.flags & kBlockSingleUnit) {
        if (entry.fileSize > 0xFFFFFFFF || entry.storedSize > 0xFFFFFFFF) {
            return FailIO(ZFILE_ERROR_READ_FAILED, "%s - single unit of %llu bytes too large", who,
                          static_cast<unsigned long long>(entry.fileSize));
        }
        // A single unit has no table in its stored data, so one is made up: sector 0 runs from 0
        // to the stored size. The shared read code can then index table_ as for any other file. No
        // checksum table is looked for on this path.
        table_ = {0, static_cast<uint32_t>(entry.storedSize)};
        if (!ValidateSectorTable()) return false;
        tableReady_ = true;
        stack_->readFunction = &IOHandler::ReadData;
        return true;
    }
    const uint64_t c = sectorCount_;
    // An empty file is ready with table_ left empty. ReadSectors copes with this because it
    // accepts a zero-length read before it looks at the size of the table.
    if (c == 0) {
        tableReady_ = true;
        stack_->readFunction = &IOHandler::ReadData;
        return true;
    }
    // At least c + 1 entries must fit in the stored data: one start per sector plus the end of the
    // last one. Checking before any read stops a false sector count from driving the allocations
    // below.
    if (c > kMaxSectorCount || 4 * c + 4 > entry.storedSize) {
        return FailIO(ZFILE_ERROR_READ_FAILED,
                      "%s - sector table of %llu sectors does not fit the stored size %llu", who,
                      static_cast<unsigned long long>(c),
                      static_cast<unsigned long long>(entry.storedSize));
    }
    // c + 2 entries where the stored data holds them; a table of c + 1 entries can only be read
    // as that much.
    const uint32_t tableBytes = static_cast<uint32_t>(4 * c + 8 <= entry.storedSize ? 4 * c + 8 : 4 * c + 4);
    const uint32_t pieceSize = PieceSizeOf(stack_->archive);
    // A span query should report where data lies without causing a fetch, so the table and its
    // digests must already be local. The digests follow the stored data, and the table starts at
    // piece 0, so its digests are the first ones there.
    if (forSpan && streamed) {
        const uint64_t digests = DigestsOver(0, 4 * c + 8, pieceSize);
        if (!StoredRangeLocal(stack_, entry.position, 4 * c + 8, entry.position + entry.storedSize,
                              digests)) {
            return FailIO(ZFILE_ERROR_NOT_LOCAL, "%s - sector table of '%s' not local", who,
                          DescribeFile(stack_).c_str());
        }
    }
    std::vector<uint8_t> bytes;
    bool read = true;
    // Grows the buffer only as far as the next step needs. For 20000 sectors the table takes 80008
    // bytes, read as 65536 and then 14472.
    for (uint32_t at = 0; read && at < tableBytes; at += kTableReadStep) {
        uint32_t step = std::min(kTableReadStep, tableBytes - at);
        read = TryResize(bytes, at + step) && ReadRawData(bytes.data() + at, at, &step);
    }
    if (!read) {
        FailIO(ZFILE_ERROR_READ_FAILED, "%s - fail to read sector table of size:%u, streaming:%d",
               who, tableBytes, static_cast<int>(Streamed()));
        // Only a streamed file gets a repair attempt here. The loop may have stopped with a partly
        // grown buffer, so it is brought to full size before the handler receives it. When the
        // handler succeeds, its bytes go through the same deciphering and validation as bytes that
        // were read.
        if (!streamed || !TryResize(bytes, tableBytes) || stack_->errorHandler == nullptr ||
            !stack_->errorHandler->HandleInitSectorTableError(stack_, bytes.data(), 0, tableBytes)) {
            return false;
        }
    }
    // The table uses the key just below that of sector 0, since TransformSector deciphers sector i
    // with fileKey_ + i. It must be deciphered as a whole and before the entries are taken out of
    // it.
    if (entry.flags & kBlockEncipheredMask) KvtDecryptBlock(bytes.data(), bytes.size(), fileKey_ - 1);
    table_.resize(tableBytes / 4);
    for (size_t i = 0; i < table_.size(); ++i) table_[i] = Get32(bytes.data() + 4 * i);
    // A rejected table is cleared so that no later code indexes with its offsets; ReadSectors also
    // refuses to work with a table that is too short.
    if (!ValidateSectorTable()) {
        table_.clear();
        return false;
    }
    if (!InitializeChecksumTable(forSpan, streamed)) {
        table_.clear();
        return false;
    }
    tableReady_ = true;
    stack_->readFunction = &IOHandler::ReadData;
    return true;
}

// Checks entries 0 to c, the sector boundaries. The extra entry c + 1, which ends the checksum
// table, is left to InitializeChecksumTable. Later code subtracts neighbouring entries without
// testing for wrap, so it depends on the strictly rising order established here.
bool SectorReadHandler::ValidateSectorTable() {
    const KvtBlockEntry& entry = stack_->blockEntry;
    const uint32_t c = sectorCount_;
    const bool single = (entry.flags & kBlockSingleUnit) != 0;
    // The sectors start after the table, and none is stored longer than its data: in-place
    // decoding relies on both.
    const uint64_t tableEnd = single ? 0 : 4 * uint64_t{c} + 4;
    for (uint32_t i = 0; i <= c && i < table_.size(); ++i) {
        const uint64_t previous = i == 0 ? tableEnd : table_[i - 1];
        bool bad = i == 0 ? table_[0] < tableEnd : table_[i] <= previous;
        // With a stored size of 4 GiB or more, no 32-bit entry can exceed it, so the comparison is
        // only needed below that.
        if (entry.storedSize < (uint64_t{1} << 32) && table_[i] > entry.storedSize) bad = true;
        // With sectors of 4096 bytes, entries 16 and 5000 fail for sector 0, because 4984 stored
        // bytes are more than the sector can hold.
        if (i > 0 && table_[i] - previous > SectorLength(i - 1)) bad = true;
        if (bad) {
            return FailIO(ZFILE_ERROR_READ_FAILED, "%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d",
                          "System_Kelvat::SectorReadHandler::ValidateSectorTable", i, table_[i],
                          static_cast<uint32_t>(previous), static_cast<long long>(entry.position),
                          static_cast<unsigned long long>(entry.storedSize),
                          static_cast<unsigned long long>(entry.fileSize), entry.flags,
                          static_cast<int>(entry.patchBit));
        }
    }
    return true;
}

// Runs with tableLock_ held, after table_ has been validated. Returning true with checksums_ empty
// means the file has no checksums, and TransformSector then skips the comparison.
bool SectorReadHandler::InitializeChecksumTable(bool forSpan, bool streamed) {
    const uint32_t c = sectorCount_;
    checksums_.clear();
    // The first sector starts right after the table, so the gap shows whether the extra entry
    // exists. With 3 sectors, a first entry of 16 leaves no room for it and 20 does. The
    // subtraction cannot wrap because validation requires table_[0] to be at least 4c + 4.
    if (table_.size() < uint64_t{c} + 2 || table_[0] - (4 * c + 4) < 4) return true;
    const char* who = "System_Kelvat::SectorReadHandler::InitializeChecksumTable";
    const KvtBlockEntry& entry = stack_->blockEntry;
    const uint32_t start = table_[c];
    const uint32_t end = table_[c + 1];
    // If the end lies before the start, n becomes a value larger than 4c can ever be, so the size
    // test below rejects it rather than using a wrapped difference.
    const uint64_t n = end >= start ? end - start : uint64_t{0xFFFFFFFF};
    if (n == 0) return true;
    const uint32_t pieceSize = PieceSizeOf(stack_->archive);
    if (forSpan && streamed) {
        const uint64_t digests = DigestsOver(start, n, pieceSize);
        // Skips the digests of the pieces before the checksum table. A start of 10000 with pieces
        // of 4096 falls in piece 2, so its digests begin 32 bytes after the stored data.
        const uint64_t digestAt =
            entry.position + entry.storedSize + (pieceSize ? 16 * (start / pieceSize) : 0);
        if (!StoredRangeLocal(stack_, entry.position + start, n, digestAt, digests)) {
            return FailIO(ZFILE_ERROR_NOT_LOCAL, "%s - checksum table of '%s' not local", who,
                          DescribeFile(stack_).c_str());
        }
    }
    std::vector<uint8_t> stored;
    std::vector<uint8_t> raw;
    bool ok = false;
    // One 4-byte checksum per sector makes 4c bytes, and the stored form may not be longer than
    // that. This test comes before the allocation, so a bad size costs no memory.
    if (n > 4 * uint64_t{c} || (entry.storedSize < (uint64_t{1} << 32) && end > entry.storedSize)) {
        FailIO(ZFILE_ERROR_READ_FAILED, "%s - fail to validate checksum %u %u", who,
               static_cast<uint32_t>(n), 4 * c);
    } else if (uint32_t count = static_cast<uint32_t>(n);
               !TryResize(stored, n) || !ReadRawData(stored.data(), start, &count)) {
        FailIO(ZFILE_ERROR_READ_FAILED, "%s - fail to read checksum %u %u", who, start,
               static_cast<uint32_t>(n));
    } else if (uint32_t length = 4 * c;
               !TryResize(raw, length) ||
               !System_ZComp::Decompress(raw.data(), &length, stored.data(), static_cast<uint32_t>(n)) ||
               length != 4 * c) {
        FailIO(ZFILE_ERROR_FILE_INVALID, "%s - fail to decompress checksum %u", who,
               static_cast<uint32_t>(n));
    } else {
        ok = true;
    }
    if (!ok) {
        // A handler that reads the table again leaves its n bytes in `stored`.
        const bool sized = stored.size() == n;
        // The handler is given the buffer only if it was sized to n. If the size was rejected or
        // the allocation failed, it gets a null pointer and zero length, and the load fails below
        // even if it returns true.
        if (stack_->errorHandler == nullptr ||
            !stack_->errorHandler->HandleReadChecksumError(stack_, sized ? stored.data() : nullptr,
                                                          start, sized ? static_cast<uint32_t>(n) : 0)) {
            return false;
        }
        uint32_t length = 4 * c;
        if (!sized || !TryResize(raw, length) ||
            !System_ZComp::Decompress(raw.data(), &length, stored.data(), static_cast<uint32_t>(n)) ||
            length != 4 * c) {
            return false;
        }
    }
    checksums_.resize(c);
    for (uint32_t i = 0; i < c; ++i) checksums_[i] = Get32(raw.data() + 4 * i);
    return true;
}

// ---- the per-sector transform ----

bool SectorReadHandler::TransformSector(uint32_t sector, uint8_t* stored, uint32_t length,
                                        uint8_t* out) {
    const KvtBlockEntry& entry = stack_->blockEntry;
    const uint32_t expected = SectorLength(sector);
    decodes_.fetch_add(1, std::memory_order_relaxed);
    bool ok = length <= expected;
    if (ok && (entry.flags & kBlockEncipheredMask)) {
        // Only whole 4-byte words are enciphered; for a length of 10, the first 8 bytes are
        // deciphered and the last 2 are used as they are.
        KvtDecryptBlock(stored, length & ~3u, fileKey_ + sector);
    }
    // A zero entry means that the sector has no checksum. A computed sum of zero is therefore
    // mapped to 0xFFFFFFFF, so that it stays distinct from that marker.
    if (ok && !checksums_.empty() && checksums_[sector] != 0) {
        uLong sum = adler32(0, stored, length);
        if (sum == 0) sum = 0xFFFFFFFF;
        ok = sum == checksums_[sector];
    }
    if (ok) {
        // A sector stored at its full length was not compressed, whatever the entry's flags say. A
        // shorter one must decompress to exactly the expected length.
        if (length == expected) {
            std::memcpy(out, stored, length);
        } else if ((entry.flags & kBlockCompressionMask) == kBlockZComp) {
            uint32_t produced = expected;
            ok = System_ZComp::Decompress(out, &produced, stored, length) && produced == expected;
        } else {
            size_t produced = 0;
            ok = System_ZComp::Explode(out, expected, stored, length, &produced) ==
                     System_ZComp::kExplodeOk &&
                 produced == expected;
        }
    }
    if (ok) return true;
    FailIO(ZFILE_ERROR_FILE_INVALID, "%s - transform error %u, %u %u entry: %lld %llu %llu %u %d",
           "System_Kelvat::SectorReadHandler::ProcessSectors", sector, length, expected,
           static_cast<long long>(entry.position), static_cast<unsigned long long>(entry.storedSize),
           static_cast<unsigned long long>(entry.fileSize), entry.flags,
           static_cast<int>(entry.patchBit));
    // If the handler records the bad block, the sector is delivered as zeros and counts as a
    // success, so callers can't tell it from good data by the return value.
    if (stack_->errorHandler != nullptr && stack_->errorHandler->RecordBadBlock(sector)) {
        std::memset(out, 0, expected);  // the read goes on without the sector's data
        return true;
    }
    return false;
}

// Decodes a run whose stored bytes sit at the tail of its own output buffer. As no sector is
// stored longer than its data, the output never passes the start of the next unread sector.
bool SectorReadHandler::ProcessSectors(uint8_t* buffer, uint8_t* stored, uint32_t first,
                                       uint32_t sectorCount) {
    uint8_t* out = buffer;
    uint8_t* in = stored;
    for (uint32_t i = first; i < first + sectorCount; ++i) {
        const uint32_t length = table_[i + 1] - table_[i];
        const uint32_t expected = SectorLength(i);
        // Two sectors of 4096, stored as 1000 bytes each, have their input at 6192. Sector 0 ends
        // at 4096 and is decoded directly; sector 1 would end at 8192, past its input at 7192, and
        // goes through the cache. The last sector of a run always does, since its input and output
        // end at the same place.
        if (out + expected <= in) {
            if (!TransformSector(i, in, length, out)) return false;
        } else {
            // The output would reach this sector's own unread input: decode through the
            // one-sector cache, which then holds the sector.
            std::lock_guard guard(cacheLock_);
            // The cache is marked empty before it is overwritten, so a failed decode can't leave
            // the old sector number on changed contents.
            cacheSector_ = -1;
            if (!TryResize(cache_, SectorLength(0)) || !TransformSector(i, in, length, cache_.data())) {
                return false;
            }
            std::memcpy(out, cache_.data(), expected);
            cacheSector_ = i;
        }
        in += length;
        out += expected;
    }
    return true;
}

// Reads the stored bytes of whole sectors in one request and decodes them without a second buffer.
// The buffer must have room for the full data of all the sectors, because its tail receives the
// input.
bool SectorReadHandler::ReadAndDecompressData(uint8_t* buffer, uint32_t first,
                                              uint32_t sectorCount) {
    const KvtBlockEntry& entry = stack_->blockEntry;
    uint64_t dataLength = 0;
    for (uint32_t i = first; i < first + sectorCount; ++i) dataLength += SectorLength(i);
    const uint32_t storedStart = table_[first];
    const uint64_t storedLength = table_[first + sectorCount] - storedStart;
    if (storedLength > dataLength) {
        // Read into the buffer's tail, a longer run would begin before the buffer.
        return FailIO(ZFILE_ERROR_FILE_INVALID, "%s - stored run %llu longer than its data %llu",
                      "System_Kelvat::SectorReadHandler::ReadAndDecompressData",
                      static_cast<unsigned long long>(storedLength),
                      static_cast<unsigned long long>(dataLength));
    }
    uint8_t* stored = buffer + (dataLength - storedLength);
    uint32_t count = static_cast<uint32_t>(storedLength);
    if (!ReadRawData(stored, storedStart, &count)) {
        return FailIO(ZFILE_ERROR_READ_FAILED, "%s - PerformRead error %u %u %u %u entry: %lld %llu %llu %u %d",
                      "System_Kelvat::SectorReadHandler::ReadAndDecompressData", first,
                      sectorCount, storedStart, static_cast<uint32_t>(storedLength),
                      static_cast<long long>(entry.position),
                      static_cast<unsigned long long>(entry.storedSize),
                      static_cast<unsigned long long>(entry.fileSize), entry.flags,
                      static_cast<int>(entry.patchBit));
    }
    return ProcessSectors(buffer, stored, first, sectorCount);
}

// ---- reading ----

bool SectorReadHandler::LoadCache(uint32_t sector) {
    if (cacheSector_ == static_cast<int64_t>(sector)) return true;
    cacheSector_ = -1;
    const uint32_t length = table_[sector + 1] - table_[sector];
    // SectorLength(0) is the largest length in the file, so the cache fits any sector, including a
    // short last one.
    if (!TryResize(cache_, SectorLength(0)) || !TryResize(stored_, std::max(length, 1u))) {
        return FailIO(ZFILE_ERROR_READ_FAILED, "%s - no memory for a sector of %u bytes",
                      "System_Kelvat::SectorReadHandler::ReadData", sectorSize_);
    }
    uint32_t count = length;
    if (!ReadRawData(stored_.data(), table_[sector], &count)) {
        const KvtBlockEntry& entry = stack_->blockEntry;
        return FailIO(ZFILE_ERROR_READ_FAILED, "%s - PerformRead error %u %u %u %u entry: %lld %llu %llu %u %d",
                      "System_Kelvat::SectorReadHandler::ReadData", sector, 1u, table_[sector],
                      length, static_cast<long long>(entry.position),
                      static_cast<unsigned long long>(entry.storedSize),
                      static_cast<unsigned long long>(entry.fileSize), entry.flags,
                      static_cast<int>(entry.patchBit));
    }
    if (!TransformSector(sector, stored_.data(), length, cache_.data())) return false;
    cacheSector_ = sector;
    return true;
}

// The answer may be out of date once the lock is released. That costs only a second decode,
// because ReadThroughCache checks again under the lock.
bool SectorReadHandler::IsCached(uint32_t sector) {
    std::lock_guard guard(cacheLock_);
    return cacheSector_ == static_cast<int64_t>(sector);
}

bool SectorReadHandler::ReadThroughCache(uint8_t* buffer, uint32_t sector, uint32_t from,
                                         uint32_t length) {
    std::lock_guard guard(cacheLock_);
    if (!LoadCache(sector)) return false;
    std::memcpy(buffer, cache_.data() + from, length);
    return true;
}

bool SectorReadHandler::ReadSectors(void* buffer, int64_t offset, uint32_t count) {
    const uint64_t size = stack_->blockEntry.fileSize;
    // Written as a subtraction so that offset + count can't overflow. A range reaching past the
    // end is refused, not shortened.
    if (offset < 0 || static_cast<uint64_t>(offset) > size || count > size - offset) return false;
    if (count == 0) return true;
    if (sectorSize_ == 0 || table_.size() < uint64_t{sectorCount_} + 1) return false;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const uint64_t start = static_cast<uint64_t>(offset);
    const uint64_t end = start + count;
    const uint32_t first = static_cast<uint32_t>(start / sectorSize_);
    const uint32_t last = static_cast<uint32_t>((end - 1) / sectorSize_);
    firstSector_ = first;
    lastSector_ = last;
    // A read that stops at the end of the file takes the whole of a short last sector, so it needs
    // no partial handling.
    const bool alignedEnd = end % sectorSize_ == 0 || end == size;
    // A read inside one sector counts as a partial head only, which keeps the same sector from
    // being handled again as the tail.
    const bool headPartial = start % sectorSize_ != 0 || (first == last && !alignedEnd);
    const bool tailPartial = !alignedEnd && last != first;
    if (!headPartial && !tailPartial) return ReadAndDecompressData(out, first, last - first + 1);

    // With sectors of 4096, a read of 10000 bytes at offset 1000 splits into 3096 bytes from
    // sector 0, all 4096 of sector 1 and 2808 of sector 2.
    const uint32_t headFrom = static_cast<uint32_t>(start % sectorSize_);
    const uint32_t headLength =
        headPartial ? static_cast<uint32_t>(std::min<uint64_t>(SectorLength(first) - headFrom, count)) : 0;
    const uint32_t tailLength = tailPartial ? static_cast<uint32_t>(end - uint64_t{last} * sectorSize_) : 0;
    const uint32_t middleFirst = headPartial ? first + 1 : first;
    const uint32_t middleEnd = tailPartial ? last : last + 1;
    uint8_t* const tailOut = out + (count - tailLength);
    // Serve first whichever partial sector the cache holds, so that repeating a read across a
    // sector boundary decodes only the other one.
    bool tailDone = false;
    // This has to come before the head and the middle, as both may replace the cached sector.
    if (tailPartial && IsCached(last)) {
        if (!ReadThroughCache(tailOut, last, 0, tailLength)) return false;
        tailDone = true;
    }
    if (headPartial && !ReadThroughCache(out, first, headFrom, headLength)) return false;
    if (middleEnd > middleFirst &&
        !ReadAndDecompressData(out + headLength, middleFirst, middleEnd - middleFirst)) {
        return false;
    }
    if (tailPartial && !tailDone && !ReadThroughCache(tailOut, last, 0, tailLength)) return false;
    return true;
}

bool SectorReadHandler::ReadData(void* buffer, int64_t offset, uint32_t* count) {
    const uint32_t asked = *count;
    // A table failure and a sector failure end up in the same place. For a non-streamed file the
    // handler may fill the whole requested range itself; if it doesn't, the count is set to zero.
    if (EnsureSectorTable() && ReadSectors(buffer, offset, asked)) return true;
    if (!Streamed()) {
        if (stack_->errorHandler != nullptr &&
            stack_->errorHandler->HandleNonStreamableFileError(stack_, buffer, offset, asked)) {
            return true;
        }
        Fail87("System_Kelvat::SectorReadHandler::ReadData", "fail to repair non-streamed file",
               offset, asked);
    }
    *count = 0;
    return false;
}

// Once the table is loaded, stack_->readFunction points at ReadData, whose own table check then
// returns at once.
bool SectorReadHandler::InitializeAndRead(void* buffer, int64_t offset, uint32_t* count) {
    if (!EnsureSectorTable()) {
        Fail87("System_Kelvat::SectorReadHandler::InitializeAndRead", "fail to repair", offset,
               *count);
        *count = 0;
        return false;
    }
    return ReadData(buffer, offset, count);
}

bool SectorReadHandler::GetPhysicalAddressSpan(uint64_t* offset, uint32_t* length, bool streamed) {
    const KvtBlockEntry& entry = stack_->blockEntry;
    const uint64_t size = entry.fileSize;
    uint64_t start = 0;
    uint64_t span = 0;
    // The whole file, or any part of a single unit, maps to all the stored bytes, tables included,
    // so no sector table has to be loaded.
    if ((*offset == 0 && *length >= size) || (entry.flags & kBlockSingleUnit)) {
        span = entry.storedSize;
    } else {
        if (!InitializeSectorTable(true, streamed && Streamed())) {
            return Fail87("System_Kelvat::SectorReadHandler::GetPhysicalAddressSpan",
                          "fail to initialize sector table for read", static_cast<int64_t>(*offset),
                          *length);
        }
        const uint64_t from = std::min(*offset, size);
        const uint64_t to = std::min(from + *length, size);
        // Whole sectors are reported, since part of one can't be decoded. With sectors of 4096,
        // 4000 bytes at 5000 touch sectors 1 and 2, so the span runs from table_[1] to table_[3].
        if (to > from) {
            const uint32_t first = static_cast<uint32_t>(from / sectorSize_);
            const uint32_t last = static_cast<uint32_t>((to - 1) / sectorSize_);
            start = table_[first];
            span = table_[last + 1] - table_[first];
        } else {
            start = table_[std::min<uint64_t>(from / sectorSize_, sectorCount_)];
        }
    }
    // Tested before the addition so that the sum stays within kMaxStackOffset; on failure, offset
    // and length keep the caller's values.
    if (basePosition_ > kMaxStackOffset || start > kMaxStackOffset - basePosition_) return false;
    *offset = basePosition_ + start;
    *length = static_cast<uint32_t>(std::min<uint64_t>(span, 0xFFFFFFFF));
    // If there is a file underneath, it maps the span further down; otherwise the offset computed
    // here is the final one.
    return file_ == nullptr || System_Kelvat::GetPhysicalAddressSpan(file_, offset, length, streamed);
}

}  // namespace System_Kelvat
