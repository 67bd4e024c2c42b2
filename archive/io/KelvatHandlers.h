#pragma once
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "archive/io/ArchivedFile.h"
#include "archive/io/IOHandler.h"
#include "archive/io/IOStack.h"
#include "archive/io/KvtErrorHandler.h"

// The handlers of archived files: stored files (one run of bytes) and sector files (a sector
// offset table, sectors that are enciphered, compressed and checksummed, a checksum table).
// The writers place a new file on its first write and store its block entry back into the
// archive's tables as it grows; a file is complete (kBlockExists) once its last byte is written
// or FinishWrite ends it short.
namespace System_Kelvat {

// A file stored as one run of bytes at the handler's base.
class KelvatReadHandler : public IOHandler {
public:
    using IOHandler::IOHandler;
    bool ReadData(void* buffer, int64_t offset, uint32_t* count) override;
    // Exactly *count stored bytes at base + offset of the handler's file.
    virtual bool ReadRawData(void* buffer, uint64_t offset, uint32_t* count);
};

// Writes come in order (each at the bytes written so far) and end within the space the file
// was given; the first one takes that space, preferring a freed gap.
class KelvatReadWriteHandler : public KelvatReadHandler {
public:
    using KelvatReadHandler::KelvatReadHandler;
    bool WriteData(const void* buffer, int64_t offset, uint32_t count) override;
    // Idempotent. Short of the size, the file size becomes the bytes written and the unused
    // space goes back; nothing written: an empty file at position 0. After a failed write the
    // file does not exist and its space goes back (false).
    bool FinishWrite() override;
    void SetExpectedSize(uint64_t size) override { expectedSize_ = size; }

protected:
    // Gives a file without a position `size` data bytes of the archive (plus its digests).
    bool Place(uint64_t size);
    // The entry complete at its current sizes: exists, stored back, piece digests written.
    bool Complete();

    uint32_t bytesWritten_ = 0;
    uint64_t expectedSize_ = 0;
    uint64_t allocated_ = 0;  // data bytes the file's place holds
    bool placedHere_ = false;  // the place was taken by this handler (and can be given back)
    bool finished_ = false;
    bool failed_ = false;  // a write failed: the file cannot be completed
};

// One write at offset 0, no longer than the file, replaces the file's content where it stands;
// below the write-cache backup's tail it goes to a new place and the old run stays as it was
// (a failure there leaves the old file).
class KelvatInPlaceReadWriteHandler : public KelvatReadWriteHandler {
public:
    using KelvatReadWriteHandler::KelvatReadWriteHandler;
    bool WriteData(const void* buffer, int64_t offset, uint32_t count) override;
    bool FinishWrite() override;
};

// A file stored as sectors. The sector table is read on the first read (or span query), under
// the handler's lock; partial sectors go through a one-sector cache; a read of whole sectors
// decodes in the caller's buffer after one read of their stored bytes.
class SectorReadHandler : public KelvatReadHandler {
public:
    // sectorSize: the archive's (the file size is used for a single unit).
    SectorReadHandler(IOStack* stack, HZFILERecord* file, uint64_t basePosition,
                      uint32_t sectorSize);
    ~SectorReadHandler() override;

    bool ReadData(void* buffer, int64_t offset, uint32_t* count) override;
    bool InitializeAndRead(void* buffer, int64_t offset, uint32_t* count) override;
    bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* length, bool streamed) override;
    bool EnsureSectorTable() override;
    // Also takes the key again: an adjusted key depends on the position.
    void SyncBaseOffset() override;

    // Reads and checks the sector table and the checksum table, once. forSpan: asked by a span
    // query, which on a streamed archive must not make anything be fetched.
    bool InitializeSectorTable(bool forSpan, bool streamed);
    bool ValidateSectorTable();
    bool InitializeChecksumTable(bool forSpan, bool streamed);

    // Decodes sectors [first, first + sectorCount) into buffer, which holds exactly their data,
    // after one read of their stored bytes into its tail.
    bool ReadAndDecompressData(uint8_t* buffer, uint32_t first, uint32_t sectorCount);
    // Decodes sectors whose stored bytes lie in buffer (stored bytes of `first` at `stored`),
    // each landing at its place from the buffer's front.
    bool ProcessSectors(uint8_t* buffer, uint8_t* stored, uint32_t first, uint32_t sectorCount);

    uint32_t SectorSize() const { return sectorSize_; }
    uint32_t SectorCount() const { return sectorCount_; }
    uint32_t FileKey() const { return fileKey_; }
    const std::vector<uint32_t>& SectorTable() const { return table_; }
    bool HasChecksums() const { return !checksums_.empty(); }
    // How many sectors were decoded so far (tests count cache hits with it).
    uint64_t DecodeCount() const { return decodes_.load(std::memory_order_relaxed); }

protected:
    // The data length of sector i.
    uint32_t SectorLength(uint32_t sector) const;
    // The transform of one sector: decipher and check `stored` in place, then decode its
    // `length` stored bytes into out (which must not overlap them).
    bool TransformSector(uint32_t sector, uint8_t* stored, uint32_t length, uint8_t* out);
    // Sector `sector` decoded into the cache (a hit does nothing); a failure empties it.
    bool LoadCache(uint32_t sector);
    bool IsCached(uint32_t sector);
    bool ReadThroughCache(uint8_t* buffer, uint32_t sector, uint32_t from, uint32_t length);
    bool ReadSectors(void* buffer, int64_t offset, uint32_t count);
    bool Streamed() const;
    bool Fail87(const char* who, const char* what, int64_t offset, uint32_t count);

    uint32_t sectorSize_;
    uint32_t fileKey_ = 0;
    std::vector<uint32_t> table_;      // sectorCount_ + 1 or + 2 entries once read
    std::vector<uint32_t> checksums_;  // empty: no checksum table
    uint32_t sectorCount_ = 0;
    uint32_t firstSector_ = 0;  // of the current read
    uint32_t lastSector_ = 0;
    bool tableReady_ = false;
    std::mutex tableLock_;

    std::mutex cacheLock_;
    std::vector<uint8_t> cache_;   // one decoded sector
    int64_t cacheSector_ = -1;     // -1: empty
    std::vector<uint8_t> stored_;  // one sector's stored bytes
    std::atomic<uint64_t> decodes_{0};
};

// Writes a sector file in order: sectors are compressed with the archive's compression list
// as they fill and written at the archive's end, which the writer owns from its first raw
// write until its tables are written (another thread's writer waits for it meanwhile; a
// second writer on the same thread fails). The offset table goes in last, at offset 0.
class SectorReadWriteHandler : public SectorReadHandler {
public:
    SectorReadWriteHandler(IOStack* stack, HZFILERecord* file, uint64_t basePosition,
                           uint32_t sectorSize);
    // Gives the archive's end back when the file was not finished.
    ~SectorReadWriteHandler() override;

    bool ReadData(void* buffer, int64_t offset, uint32_t* count) override;
    bool InitializeAndRead(void* buffer, int64_t offset, uint32_t* count) override;
    bool WriteData(const void* buffer, int64_t offset, uint32_t count) override;
    // Idempotent. Short of the size, the file size becomes the bytes written (a single unit
    // when one sector results) and the tables are written; nothing written: an empty file.
    bool FinishWrite() override;
    void SetExpectedSize(uint64_t size) override { expectedSize_ = size; }

    virtual bool WriteChecksumTable();
    virtual bool WriteTables();
    // Stored bytes at offset of the file's stored data; the first call takes the archive's end.
    virtual bool WriteRawData(const void* buffer, uint64_t offset, uint32_t count);
    // Compresses sectors [first, first + sectorCount), whose data lies back to back at data,
    // and writes them with one raw write.
    virtual bool WriteSector(const void* data, uint32_t first, uint32_t sectorCount);

    bool OwnsArchiveEnd() const { return reservesArchiveEnd_; }
    const std::vector<uint16_t>& CompressionList() const { return compressionList_; }

protected:
    // The sector count and table for the file size, on the first write.
    bool SetUpSectors();
    // Takes the archive's end unless the file has its place.
    bool TakeArchiveEnd();
    void GiveArchiveEndBack(uint64_t storedSize);
    // Encodes one sector (compress, checksum, encipher) into out; its stored length.
    uint32_t EncodeSector(uint32_t sector, const uint8_t* data, uint8_t* out);
    // The stored image of the checksum array (codec 0x20 alone).
    std::vector<uint8_t> PackedChecksums();
    // The offset table's stored bytes, enciphered when the file is.
    std::vector<uint8_t> StoredOffsetTable() const;
    // The entry complete at `storedSize`, read state set up for reads through this handler.
    void CompleteEntry(uint64_t storedSize);
    bool Fail(const char* who, const char* what);

    uint32_t bytesWritten_ = 0;
    uint64_t expectedSize_ = 0;
    std::vector<uint16_t> compressionList_;
    bool reservesArchiveEnd_ = false;

    // Stored bytes at offset of the file's stored data, wherever the file stands.
    bool WriteStored(const void* buffer, uint64_t offset, uint32_t count);
    // The data length of sector i of the file being written.
    uint32_t WriteLength(uint32_t sector) const;

    uint64_t reservedFor_ = 0;  // the file size space was reserved for at creation
    uint64_t setUpSize_ = 0;    // the file size the sectors were laid out for
    bool setUp_ = false;
    bool finished_ = false;
    bool broken_ = false;  // a write failed: the file cannot be completed
    uint32_t sectorsDone_ = 0;     // sectors written
    std::vector<uint8_t> pending_;  // data of the sector being filled
    std::vector<uint8_t> encoded_;  // stored bytes of a write's sectors
    std::vector<uint32_t> sums_;    // the checksum array; empty: none kept
    // Sector 0's stored bytes while it is the only one written: a file that ends short
    // within one sector becomes a single unit, stored at offset 0.
    std::vector<uint8_t> firstSector_;
};

// One write at offset 0, no longer than the file, rewrites all sectors where the file stands
// (below the write-cache backup's tail: at the archive's end, the old run left as it was);
// refused before anything is written when the sectors or the checksum table would pass the
// old stored end.
class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
public:
    using SectorReadWriteHandler::SectorReadWriteHandler;
    bool WriteData(const void* buffer, int64_t offset, uint32_t count) override;
    bool FinishWrite() override;
};

// Writers: the stack's entry copied into the archive's tables (under the archive's lock) and
// into the piece stack's copy.
void StoreBlockEntry(IOStack* stack);
// Writers: the file's stored data placed at position (relative to the archive base), for the
// handler and for the piece stack under it.
void SetStoredPosition(IOHandler& handler, uint64_t position);
// Writers: whether the file's stored run lies below the write-cache backup's tail, where a
// restore would not bring its bytes back: an in-place rewrite there goes to a new place.
bool BelowBackedUpTail(const IOStack* stack);
// Writers: the run a rewritten file left becomes a free entry, for a later session's gaps.
void KeepFreedRun(IOStack* stack, uint64_t position, uint64_t storedSize);

// The key of an enciphered file: the type-3 name hash of the name's last component, with
// kBlockKeyAdjusted (position + key) XOR file size, both taken as 32 bits.
uint32_t FileKeyFor(const char* name, const KvtBlockEntry& entry);

// The handler for a file being opened (ArchivedFileServices::createHandler), by the choice
// table: in place (open flag 0x200), writing (0x4 in an archive opened for writing) and
// compressed (a compression kind in the block flags, unless the open is raw, 0x400). Null,
// with a message, when the entry cannot be served (no archive file).
std::unique_ptr<IOHandler> CreateKelvatHandler(IOStack* stack, const IOOperation& open);

// The plain error handler whatever the kind: for handler tests and tools that run without
// repair (the archive services register CreateRepairErrorHandler).
std::unique_ptr<Quillmar::Kelvat::KvtErrorHandler> CreateKvtErrorHandler(IOStack* stack,
                                                                         ErrorHandlerKind kind);

}  // namespace System_Kelvat
