// Writing sector files: compressed sectors at the archive's end, then the checksum table and
// the offset table; and rewriting a sector file where it stands.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "archive/Tables.h"
#include "archive/Writer.h"
#include "archive/compression/ZComp.h"
#include "archive/io/HandlerMemory.h"
#include "archive/io/IOError.h"
#include "archive/io/IOLayers.h"
#include "archive/io/KelvatHandlers.h"
#include "archive/io/MD5Verify.h"
#include "base/util/Endian.h"

namespace System_Kelvat {

using Quillmar::Util::StoreLittleEndian32;

using namespace Quillmar::Kelvat;

namespace {

// All ones marks an entry that has no place in the archive yet; FinishWrite and the in-place
// rewrite both test for it.
constexpr uint64_t kNoPosition = ~uint64_t{0};
// Entries are 32-bit offsets into the stored data.
constexpr uint64_t kMaxSectors = (uint64_t{0xFFFFFFFF} - 8) / 4;
// Whole sectors of one write are encoded and written in runs of about this much data, so that
// a large write does not need a stored copy of its full length.
constexpr uint64_t kRunBytes = 1 << 20;

// Rounds up without forming a + b - 1, which could overflow. CeilDiv(4097, 4096) is 2 and
// CeilDiv(0, 4096) is 0; b must not be 0, which SetUpSectors checks beforehand.
uint64_t CeilDiv(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0);
}

// The Adler sum starts from 0 instead of the usual 1, so a run of zero bytes sums to 0. That
// result is changed to 0xFFFFFFFF, because a 0 in sums_ is what a sector without a checksum keeps.
uint32_t SectorChecksum(const uint8_t* data, uint32_t length) {
    const uLong sum = adler32(0, data, length);
    return sum == 0 ? 0xFFFFFFFF : static_cast<uint32_t>(sum);
}

}  // namespace

// reservedFor_ keeps the file size as it was at construction, since the entry's size may shrink
// before the space is settled in GiveArchiveEndBack. The codec list is copied under the archive's
// lock, so every sector of this file is compressed with the same list.
SectorReadWriteHandler::SectorReadWriteHandler(IOStack* stack, HZFILERecord* file,
                                               uint64_t basePosition, uint32_t sectorSize)
    : SectorReadHandler(stack, file, basePosition, sectorSize),
      reservedFor_(stack->blockEntry.fileSize) {
    if (KvtArchive* archive = stack->archive) {
        Quillmar::Lock::CriticalSectionLock guard(archive->lock);
        compressionList_ = archive->compressionList;
    }
    // An empty list, or a stack without an archive, falls back to zlib alone, so Compress is given
    // at least one codec.
    if (compressionList_.empty()) compressionList_ = {System_ZComp::kCodecZlib};
}

SectorReadWriteHandler::~SectorReadWriteHandler() {
    // Nothing valid was stored at the end: the bytes written there are free again.
    if (reservesArchiveEnd_) GiveArchiveEndBack(0);
}

bool SectorReadWriteHandler::Fail(const char* who, const char* what) {
    return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - %s for '%s'", who, what,
                  DescribeFile(stack_).c_str());
}

// Plain length of a sector: the full sector size, less for the last one, 0 past the end. With
// 10000 bytes in sectors of 4096, sector 2 gives 10000 - 8192 = 1808. The inner min keeps the
// subtraction from wrapping when start lies past the size.
uint32_t SectorReadWriteHandler::WriteLength(uint32_t sector) const {
    const uint64_t start = uint64_t{sector} * sectorSize_;
    return static_cast<uint32_t>(std::min<uint64_t>(sectorSize_, setUpSize_ - std::min(setUpSize_, start)));
}

// Between the first write and the end of the file the offset table is incomplete, so reads are
// refused with a count of 0. Before any write, and once finished, the base class reads as usual.
bool SectorReadWriteHandler::ReadData(void* buffer, int64_t offset, uint32_t* count) {
    if (setUp_ && !finished_) {
        *count = 0;
        return Fail("System_Kelvat::SectorReadWriteHandler::ReadData", "the file is being written");
    }
    return SectorReadHandler::ReadData(buffer, offset, count);
}

// The base class must not set up its tables for reading while they are being built here; ReadData
// gives the refusal.
bool SectorReadWriteHandler::InitializeAndRead(void* buffer, int64_t offset, uint32_t* count) {
    if (setUp_ && !finished_) return ReadData(buffer, offset, count);
    return SectorReadHandler::InitializeAndRead(buffer, offset, count);
}

// Fixes the layout from the entry's file size, so that size must be right before the first write.
// Two sectors or more get an offset table at the front; anything smaller becomes a single unit
// with neither offset table nor checksums.
bool SectorReadWriteHandler::SetUpSectors() {
    const char* who = "System_Kelvat::SectorReadWriteHandler::WriteData";
    KvtBlockEntry& entry = stack_->blockEntry;
    // The zero check also protects the division in CeilDiv.
    if (sectorSize_ == 0 || entry.fileSize > 0xFFFFFFFF) return Fail(who, "no sector layout");
    const uint64_t count = CeilDiv(entry.fileSize, sectorSize_);
    if (count > kMaxSectors) return Fail(who, "too many sectors");
    setUpSize_ = entry.fileSize;
    table_.clear();
    sums_.clear();
    if (count < 2) {
        entry.flags |= kBlockSingleUnit;
        entry.flags &= ~kBlockSectorChecksums;
        // The sector size becomes the file size, so WriteLength(0) covers the whole file: 3000
        // bytes under a 4096 sector size become one unit of 3000.
        sectorSize_ = static_cast<uint32_t>(entry.fileSize);
        sectorCount_ = static_cast<uint32_t>(count);
        table_ = {0, 0};
    } else {
        sectorCount_ = static_cast<uint32_t>(count);
        // One start per sector, then the end of the last sector, which is also where the checksum
        // table starts, then the end of the checksum table.
        table_.assign(count + 2, 0);
        // The first sector starts right behind the offset table: 3 sectors need 5 entries, so 20
        // bytes. kMaxSectors keeps this sum within 32 bits.
        table_[0] = static_cast<uint32_t>(4 * count + 8);
        if (entry.flags & kBlockSectorChecksums) sums_.assign(count, 0);
    }
    setUp_ = true;
    return true;
}

// Reserves the archive's end on the first call and does nothing on later ones, so each raw write
// can call it.
bool SectorReadWriteHandler::TakeArchiveEnd() {
    if (reservesArchiveEnd_) return true;
    const char* who = "System_Kelvat::SectorReadWriteHandler::WriteRawData";
    KvtArchive* archive = stack_->archive;
    uint64_t position = kNoPosition;
    if (archive == nullptr || !AcquireArchiveEnd(*archive, this, &position)) {
        return Fail(who, "the archive's end cannot be had");
    }
    reservesArchiveEnd_ = true;
    SetStoredPosition(*this, position);
    KvtBlockEntry& entry = stack_->blockEntry;
    // The key comes after the position is set, because an adjusted key depends on where the file
    // lies.
    if (entry.flags & kBlockEncipheredMask) fileKey_ = FileKeyFor(stack_->name.c_str(), entry);
    StoreBlockEntry(stack_);
    return true;
}

// Clearing the flag first means neither a later error path nor the destructor settles the same
// reservation twice. A storedSize of 0 keeps nothing of the space.
void SectorReadWriteHandler::GiveArchiveEndBack(uint64_t storedSize) {
    reservesArchiveEnd_ = false;
    if (stack_->archive != nullptr) FinishSpace(*stack_->archive, storedSize, reservedFor_);
}

// Compresses one sector into out and returns its stored length, or 0 on failure. The length passed
// in as capacity is the plain length, so callers size out by the plain bytes.
uint32_t SectorReadWriteHandler::EncodeSector(uint32_t sector, const uint8_t* data, uint8_t* out) {
    const uint32_t length = WriteLength(sector);
    uint32_t stored = length;
    uint32_t needsChecksum = 0;
    if (!System_ZComp::Compress(out, &stored, &needsChecksum, data, length,
                                static_cast<uint32_t>(compressionList_.size()), compressionList_.data())) {
        return 0;
    }
    // The checksum covers the compressed bytes before enciphering, so this has to come ahead of
    // the encryption below.
    if (needsChecksum && sectorCount_ > 1 && !sums_.empty()) sums_[sector] = SectorChecksum(out, stored);
    if (stack_->blockEntry.flags & kBlockEncipheredMask) {
        // Each sector has its own key, the file key plus its index. Just whole 4-byte words are
        // enciphered: of 10 stored bytes the first 8 change and the last 2 stay as they are.
        KvtEncryptBlock(out, stored & ~3u, fileKey_ + sector);
    }
    return stored;
}

// Calls the base handler's WriteData explicitly; this class's own override expects plain file data
// in order and would encode the bytes again.
bool SectorReadWriteHandler::WriteStored(const void* buffer, uint64_t offset, uint32_t count) {
    if (IOHandler::WriteData(buffer, static_cast<int64_t>(offset), count)) return true;
    return FailIO(ZFILE_ERROR_READ_FAILED, "%s - write of %u bytes at %llu failed for '%s'",
                  "System_Kelvat::SectorReadWriteHandler::WriteRawData", count,
                  static_cast<unsigned long long>(offset), DescribeFile(stack_).c_str());
}

// For files written at the archive's end. The in-place rewrite calls WriteStored directly, since
// reserving the end here would move the file.
bool SectorReadWriteHandler::WriteRawData(const void* buffer, uint64_t offset, uint32_t count) {
    return TakeArchiveEnd() && WriteStored(buffer, offset, count);
}

// Encodes consecutive sectors back to back and stores them with a single write. Sectors must come
// in order, because table_[i] has to be known before sector i is placed.
bool SectorReadWriteHandler::WriteSector(const void* data, uint32_t first, uint32_t sectorCount) {
    const char* who = "System_Kelvat::SectorReadWriteHandler::WriteSector";
    if (sectorCount == 0) return true;
    if (uint64_t{first} + sectorCount > sectorCount_) return Fail(who, "sectors past the file");
    // The key of a position-keyed file is known once the file has its place.
    if (!TakeArchiveEnd()) return false;
    uint64_t dataBytes = 0;
    for (uint32_t i = first; i < first + sectorCount; ++i) dataBytes += WriteLength(i);
    // The plain length is enough room, as no sector is given more capacity than its own plain
    // length.
    if (!TryResize(encoded_, dataBytes)) return Fail(who, "no memory for the sectors");
    const uint8_t* in = static_cast<const uint8_t*>(data);
    uint64_t stored = 0;
    for (uint32_t i = first; i < first + sectorCount; ++i) {
        const uint32_t length = EncodeSector(i, in, encoded_.data() + stored);
        if (length == 0) return Fail(who, "a sector cannot be compressed");
        if (uint64_t{table_[i]} + length > 0xFFFFFFFF) return Fail(who, "the stored data passes 4 GiB");
        // Each end is the next start: with 3 sectors table_[0] is 20, so stored lengths of 100 and
        // 80 give 120 and 200.
        table_[i + 1] = table_[i] + length;
        stored += length;
        in += WriteLength(i);
    }
    if (!WriteRawData(encoded_.data(), table_[first], static_cast<uint32_t>(stored))) return false;
    // Sector 0 is kept in its stored form while it is the sole one written, since FinishWrite may
    // have to store it again at offset 0. Once a second sector is out the file can no longer
    // shrink to a single unit, and the copy is dropped.
    if (first == 0 && sectorCount == 1 && sectorCount_ > 1) {
        firstSector_.assign(encoded_.begin(), encoded_.begin() + static_cast<ptrdiff_t>(stored));
    } else {
        firstSector_.clear();
    }
    sectorsDone_ = first + sectorCount;
    return true;
}

// Takes the file strictly front to back, sends out complete sectors and holds the rest in
// pending_. For 10000 bytes in sectors of 4096, a write of 5000 stores sector 0 and holds 904; the
// next 5000 tops that up with 3192 for sector 1 and stores the last 1808 as sector 2.
bool SectorReadWriteHandler::WriteData(const void* buffer, int64_t offset, uint32_t count) {
    const char* who = "System_Kelvat::SectorReadWriteHandler::WriteData";
    if (offset != static_cast<int64_t>(bytesWritten_)) return Fail(who, "a write out of order");
    const uint64_t size = setUp_ ? setUpSize_ : stack_->blockEntry.fileSize;
    if (uint64_t{bytesWritten_} + count > size) return Fail(who, "a write past the size");
    if (finished_ || broken_) return Fail(who, "the file is finished");
    // An empty write leaves the layout unset, so FinishWrite can still tell that nothing was
    // written.
    if (count == 0) return true;
    if (!setUp_ && !SetUpSectors()) return false;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint32_t left = count;
    while (left > 0) {
        const uint32_t sector = sectorsDone_;
        const uint32_t length = WriteLength(sector);
        // Held bytes must go out first, so a sector already begun is topped up even when the input
        // holds whole sectors.
        if (!pending_.empty() || left < length) {
            const uint32_t take = std::min<uint32_t>(left, length - static_cast<uint32_t>(pending_.size()));
            pending_.insert(pending_.end(), in, in + take);
            in += take;
            left -= take;
            if (pending_.size() == length) {
                if (!WriteSector(pending_.data(), sector, 1)) {
                    // The table and the pending bytes may be half updated after a failure, so the
                    // file takes no more writes.
                    broken_ = true;
                    return false;
                }
                pending_.clear();
            }
            continue;
        }
        uint32_t whole = 0;
        uint64_t bytes = 0;
        // The first sector is taken whatever its size; without the whole == 0 case a sector above
        // kRunBytes would leave the run empty and the outer loop would not advance. Sectors of
        // 4096 go out up to 256 at a time.
        while (sector + whole < sectorCount_ && WriteLength(sector + whole) <= left - bytes &&
               (whole == 0 || bytes + WriteLength(sector + whole) <= kRunBytes)) {
            bytes += WriteLength(sector + whole);
            ++whole;
        }
        if (!WriteSector(in, sector, whole)) {
            broken_ = true;
            return false;
        }
        in += bytes;
        left -= static_cast<uint32_t>(bytes);
    }
    bytesWritten_ += count;
    // The last byte completes the file here; FinishWrite afterwards just reports the result.
    if (bytesWritten_ == setUpSize_ && !WriteTables()) {
        broken_ = true;
        return false;
    }
    return true;
}

// Little-endian checksums, packed with the sparse codec alone. If that fails, the raw table of 4
// bytes per sector is stored instead, so the result is no longer than the raw form.
std::vector<uint8_t> SectorReadWriteHandler::PackedChecksums() {
    const uint32_t rawLength = 4 * static_cast<uint32_t>(sums_.size());
    std::vector<uint8_t> raw(rawLength);
    for (size_t i = 0; i < sums_.size(); ++i) StoreLittleEndian32(raw.data() + 4 * i, sums_[i]);
    std::vector<uint8_t> packed(rawLength);
    uint32_t length = rawLength;
    uint32_t needsChecksum = 0;
    const uint16_t sparseOnly = System_ZComp::kCodecSparse;
    if (!System_ZComp::Compress(packed.data(), &length, &needsChecksum, raw.data(), rawLength, 1,
                                &sparseOnly)) {
        return raw;
    }
    packed.resize(length);
    return packed;
}

// Stores the checksums right behind the last sector and sets the table's final entry. It must run
// before the offset table is serialized, which includes that entry.
bool SectorReadWriteHandler::WriteChecksumTable() {
    const uint32_t c = sectorCount_;
    if (c < 2 || table_.size() < uint64_t{c} + 2) return true;
    if (sums_.empty()) {
        // Equal last entries describe a checksum table of length 0.
        table_[c + 1] = table_[c];
        return true;
    }
    const std::vector<uint8_t> packed = PackedChecksums();
    if (uint64_t{table_[c]} + packed.size() > 0xFFFFFFFF) {
        return Fail("System_Kelvat::SectorReadWriteHandler::WriteChecksumTable",
                    "the checksum table passes 4 GiB");
    }
    if (!WriteRawData(packed.data(), table_[c], static_cast<uint32_t>(packed.size()))) return false;
    table_[c + 1] = table_[c] + static_cast<uint32_t>(packed.size());
    return true;
}

std::vector<uint8_t> SectorReadWriteHandler::StoredOffsetTable() const {
    std::vector<uint8_t> bytes(4 * table_.size());
    for (size_t i = 0; i < table_.size(); ++i) StoreLittleEndian32(bytes.data() + 4 * i, table_[i]);
    if (stack_->blockEntry.flags & kBlockEncipheredMask) {
        // The offset table uses the key just below that of sector 0, so it shares no key with its
        // neighbour.
        KvtEncryptBlock(bytes.data(), bytes.size(), fileKey_ - 1);
    }
    return bytes;
}

// Publishes the final sizes and flags, then switches the handler from writing to reading by
// filling the state the base class reads from.
void SectorReadWriteHandler::CompleteEntry(uint64_t storedSize) {
    KvtBlockEntry& entry = stack_->blockEntry;
    entry.fileSize = setUpSize_;
    entry.storedSize = storedSize;
    entry.flags |= kBlockExists;
    StoreBlockEntry(stack_);
    // Reads through this handler now see what was written.
    std::lock_guard guard(tableLock_);
    if (entry.flags & kBlockSingleUnit) {
        // A single unit has no stored offset table, so the reader gets its bounds from here.
        table_ = {0, static_cast<uint32_t>(storedSize)};
        checksums_.clear();
    } else {
        checksums_ = sums_;
    }
    {
        std::lock_guard cacheGuard(cacheLock_);
        // A sector cached from the earlier content must not answer reads of the new one.
        cacheSector_ = -1;
    }
    tableReady_ = true;
    // The tables are already in memory, so reads skip the initializing step.
    stack_->readFunction = &IOHandler::ReadData;
}

// Completes the stored file: checksum table, then the offset table in the room left at offset 0,
// then the entry. If the last of 3 sectors ends at 260 and the checksums take 12 bytes, the stored
// size is 272.
bool SectorReadWriteHandler::WriteTables() {
    const uint32_t c = sectorCount_;
    const bool single = (stack_->blockEntry.flags & kBlockSingleUnit) != 0;
    uint64_t storedSize = 0;
    if (c > 0 && single) {
        storedSize = table_[1];
    } else if (c > 0) {
        if (!WriteChecksumTable()) return false;
        const std::vector<uint8_t> offsets = StoredOffsetTable();
        if (!WriteRawData(offsets.data(), 0, static_cast<uint32_t>(offsets.size()))) return false;
        storedSize = table_[c + 1];
    }
    CompleteEntry(storedSize);
    // From here ReadData no longer refuses, and FinishWrite will not complete the file a second
    // time.
    finished_ = true;
    // The digests lie in the file's space at the end, so they go before the end is given back.
    const bool digests = WritePieceDigests(stack_);
    if (!digests) {
        // Without its digests the file does not count as stored: the entry loses its exists flag
        // and the whole reservation is given back.
        stack_->blockEntry.flags &= ~kBlockExists;
        StoreBlockEntry(stack_);
        broken_ = true;
    }
    if (reservesArchiveEnd_) GiveArchiveEndBack(digests ? storedSize : 0);
    return digests;
}

// Settles a file that WriteData did not complete: broken, never written, or short of its size. A
// repeated call returns the earlier result.
bool SectorReadWriteHandler::FinishWrite() {
    const char* who = "System_Kelvat::SectorReadWriteHandler::FinishWrite";
    if (finished_) return !broken_;
    KvtBlockEntry& entry = stack_->blockEntry;
    if (broken_) {
        finished_ = true;
        if (reservesArchiveEnd_) GiveArchiveEndBack(0);
        return false;
    }
    if (bytesWritten_ == 0) {
        finished_ = true;
        // An existing file opened for writing and never written stays as it is.
        if (!setUp_ && entry.position != kNoPosition) return true;
        if (reservesArchiveEnd_) GiveArchiveEndBack(0);
        entry.fileSize = 0;
        entry.storedSize = 0;
        entry.flags &= ~kBlockSingleUnit;
        entry.crc32 = 0;
        std::memset(entry.md5, 0, sizeof entry.md5);
        // An empty file takes up no space, so it gets position 0 and no offset table, but
        // CompleteEntry still marks it as existing.
        SetStoredPosition(*this, 0);
        setUpSize_ = 0;
        sectorCount_ = 0;
        table_.clear();
        CompleteEntry(0);
        return true;
    }
    // Short of the size: the sectors so far, the pending one last, under the smaller size.
    if (entry.flags & kBlockKeyAdjusted) {
        // Its key depends on the file size, and the sectors written carry the old one.
        finished_ = broken_ = true;
        if (reservesArchiveEnd_) GiveArchiveEndBack(0);
        return Fail(who, "a position-keyed file cannot end short of its size");
    }
    // WriteLength works from this size, so lowering it turns the held bytes into a proper last
    // sector. If 10000 bytes were planned and 5000 came, sector 1 now has length 904, just what
    // pending_ holds.
    setUpSize_ = bytesWritten_;
    entry.crc32 = 0;
    std::memset(entry.md5, 0, sizeof entry.md5);
    const uint64_t count = CeilDiv(setUpSize_, sectorSize_);
    bool ok = true;
    if (count < 2) {
        entry.flags |= kBlockSingleUnit;
        entry.flags &= ~kBlockSectorChecksums;
        sums_.clear();
        sectorSize_ = static_cast<uint32_t>(setUpSize_);
        sectorCount_ = 1;
        // No sector is out yet, so pending_ holds the whole file and is encoded at offset 0.
        if (sectorsDone_ == 0) {
            table_ = {0, 0};
            ok = WriteSector(pending_.data(), 0, 1);
        } else {
            // Sector 0 was written whole behind the table's room: the same bytes are the unit.
            ok = WriteRawData(firstSector_.data(), 0, static_cast<uint32_t>(firstSector_.size()));
            table_ = {0, static_cast<uint32_t>(firstSector_.size())};
        }
    } else {
        // The table keeps its first entry, so the room of the larger table stays unused.
        sectorCount_ = static_cast<uint32_t>(count);
        // Going from 3 sectors to 2 cuts the table from 20 to 16 bytes while table_[0] stays 20,
        // leaving 4 bytes unused.
        table_.resize(count + 2);
        if (!sums_.empty()) sums_.resize(count);
        // A file that stopped exactly on a sector boundary has nothing pending and needs just its
        // tables.
        if (!pending_.empty()) ok = WriteSector(pending_.data(), sectorsDone_, 1);
    }
    pending_.clear();
    firstSector_.clear();
    if (ok) ok = WriteTables();
    if (!ok) {
        finished_ = broken_ = true;
        if (reservesArchiveEnd_) GiveArchiveEndBack(0);
    }
    return ok;
}

// ---- rewriting in place ----

bool SectorInPlaceReadWriteHandler::WriteData(const void* buffer, int64_t offset, uint32_t count) {
    const char* who = "System_Kelvat::SectorInPlaceReadWriteHandler::WriteData";
    KvtBlockEntry& entry = stack_->blockEntry;
    // The whole new content has to come in one call; unlike the base class, nothing is collected
    // across writes.
    if (finished_ || setUp_) return Fail(who, "one rewrite only");
    if (offset != 0) return Fail(who, "a rewrite starts at 0");
    if (count > entry.fileSize) return Fail(who, "a rewrite longer than the file");
    if (entry.position == kNoPosition || !(entry.flags & kBlockExists)) {
        return Fail(who, "a rewrite needs a stored file");
    }
    // Copied before the first change, since putBack and the release of the old run both need the
    // original values.
    const KvtBlockEntry old = entry;
    const uint64_t oldStored = entry.storedSize;
    reservedFor_ = 0;  // a rewrite has no reservation of its own
    // Below the backed-up tail the new sectors go to the archive's end, as a new file's do: a
    // restore must find the old ones where they were.
    const bool moves = count > 0 && BelowBackedUpTail(stack_);
    // Undoes a rewrite that has not touched the old bytes. The entry is stored again because
    // TakeArchiveEnd may already have published the new position, and clearing setUp_ lets reads
    // through again.
    const auto putBack = [&] {
        if (reservesArchiveEnd_) GiveArchiveEndBack(0);
        entry = old;
        SetStoredPosition(*this, old.position);
        StoreBlockEntry(stack_);
        setUp_ = false;
        table_.clear();
        sums_.clear();
    };
    // SetUpSectors and the file key both work from the entry's size, so the new size goes in
    // first.
    entry.fileSize = count;
    if (count == 0) {
        setUpSize_ = 0;
        sectorCount_ = 0;
        table_.clear();
    } else if (!SetUpSectors()) {
        // Restoring the entry is enough here, as no space has been taken and nothing stored.
        entry = old;
        return false;
    }
    if (moves && !TakeArchiveEnd()) {
        putBack();
        return false;
    }
    // An adjusted key depends on the file size, so the old key does not fit a rewrite of another
    // length.
    if (entry.flags & kBlockEncipheredMask) fileKey_ = FileKeyFor(stack_->name.c_str(), entry);
    const uint32_t c = sectorCount_;
    const bool single = c > 0 && (entry.flags & kBlockSingleUnit);
    // Everything is encoded first: a rewrite that does not fit is refused untouched.
    bool ok = TryResize(encoded_, count);
    uint64_t stored = 0;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; ok && i < c; ++i) {
        const uint32_t length = EncodeSector(i, in, encoded_.data() + stored);
        ok = length != 0;
        table_[i + 1] = table_[i] + length;
        stored += length;
        in += WriteLength(i);
    }
    std::vector<uint8_t> packed;
    const char* refusal = ok ? nullptr : "a sector cannot be compressed";
    // The offset table's room counts too: with an old stored size of 272 and 3 new sectors, the
    // sectors may take at most 252 bytes. A single unit starts at 0 and may use all 272.
    if (ok && c > 0 && uint64_t{table_[0]} + stored > oldStored) {
        refusal = "the sectors pass the old stored size";
    } else if (ok && c > 1 && !sums_.empty()) {
        packed = PackedChecksums();
        if (uint64_t{table_[c]} + packed.size() > oldStored) {
            refusal = "the checksum table does not fit before the old stored end";
        }
    }
    if (refusal != nullptr) {
        putBack();
        return Fail(who, refusal);
    }
    uint64_t storedSize = 0;
    if (c > 0) {
        // WriteStored writes at the handler's current position: the old place, or the archive's
        // end if TakeArchiveEnd was called above.
        ok = WriteStored(encoded_.data(), table_[0], static_cast<uint32_t>(stored));
        if (single) {
            storedSize = stored;
        } else {
            table_[c + 1] = table_[c] + static_cast<uint32_t>(packed.size());
            if (ok && !packed.empty()) {
                ok = WriteStored(packed.data(), table_[c], static_cast<uint32_t>(packed.size()));
            }
            const std::vector<uint8_t> offsets = StoredOffsetTable();
            // The offset table goes last, once the checksum table's end is in it.
            if (ok) ok = WriteStored(offsets.data(), 0, static_cast<uint32_t>(offsets.size()));
            storedSize = table_[c + 1];
        }
    } else {
        // An empty rewrite stores no bytes, so storedSize stays 0 and just the entry changes.
        entry.flags &= ~kBlockSingleUnit;
        setUpSize_ = 0;
        sectorCount_ = 0;
        table_.clear();
    }
    if (!ok && moves) {
        // The old run is untouched: the file stays as it was.
        putBack();
        finished_ = true;
        return false;
    }
    setUp_ = true;
    finished_ = true;
    bytesWritten_ = count;
    if (!ok) {
        // Part of the old content is overwritten: the file is gone.
        broken_ = true;
        entry.flags &= ~kBlockExists;
        StoreBlockEntry(stack_);
        return false;
    }
    entry.crc32 = 0;  // the attribute layer gives the new ones
    std::memset(entry.md5, 0, sizeof entry.md5);
    CompleteEntry(storedSize);
    if (!WritePieceDigests(stack_)) {
        broken_ = true;
        stack_->blockEntry.flags &= ~kBlockExists;
        StoreBlockEntry(stack_);
        if (reservesArchiveEnd_) GiveArchiveEndBack(0);
        return false;
    }
    if (moves) {
        // The old run is released after the new copy and its digests are complete; until then it
        // is what a failed move falls back on. It is described by old, as the entry now holds the
        // new place.
        GiveArchiveEndBack(storedSize);
        KeepFreedRun(stack_, old.position, old.storedSize);
    }
    return true;
}

// WriteData has already done all the work, so this just reports it; with no rewrite made, the file
// is unchanged and the result is true.
bool SectorInPlaceReadWriteHandler::FinishWrite() {
    return !broken_;
}

}  // namespace System_Kelvat
