#pragma once
#include <cstdint>

// Where a streamed file's bytes come from: a source reads ranges and says which of them it
// lacks. Partial files (PartialFile.h) are the sources with a local side; the cache and remote
// sources have none.
namespace Quillmar::Storage {

// A byte range of a file and the whole blocks it covers.
struct BlockRange {
    int64_t offset = 0;
    int64_t length = 0;
    int32_t blockCount = 0;
};

// A run of missing blocks, as FindMissingRun finds it.
struct MissingRun {
    int64_t offset = 0;
    int64_t length = 0;
    int32_t blockCount = 0;
};

class StorageSource {
public:
    virtual ~StorageSource() = default;
    // Reads length bytes at offset into buffer; false when the source cannot serve them all.
    virtual bool Read(void* buffer, int64_t offset, int64_t length) = 0;
    // Moves the range's start to its first missing block; false when none of it is missing.
    virtual bool FindMissing(BlockRange& range) = 0;
    // Sets the length to the run of missing blocks at the range's start; false for none.
    virtual bool MissingRunLength(BlockRange& range) = 0;
    // Widens the range to whole blocks within the file; the block count, also stored.
    virtual int32_t AlignRange(BlockRange& range) = 0;
};

// A source that holds nothing and never widens a range.
class CacheSource : public StorageSource {
public:
    bool Read(void*, int64_t, int64_t) override { return false; }
    bool FindMissing(BlockRange&) override { return false; }
    bool MissingRunLength(BlockRange&) override { return false; }
    int32_t AlignRange(BlockRange&) override { return 0; }
};

// A source with a local side that fetched blocks are written into.
class BackingStore : public StorageSource {
public:
    virtual int32_t GetBlockSize() = 0;
    virtual int64_t GetPresentSize() = 0;
    // Whole blocks only (the last may end at the file's size); marks them present.
    virtual bool WriteBlocks(const void* bytes, int64_t offset, uint32_t length) = 0;
    // Makes the record of present blocks durable.
    virtual bool Flush() = 0;
    virtual bool Close() = 0;
    // Any range; marks nothing.
    virtual bool WriteData(const void* bytes, int64_t offset, uint32_t length) = 0;
    // Marks the blocks that a write of the range filled completely.
    virtual void MarkPresent(int64_t offset, uint32_t length) = 0;
    virtual bool IsRangePresent(int64_t offset, int64_t length) = 0;
    virtual int64_t PresentRunLength(int64_t offset, int64_t length) = 0;
    virtual bool MarkRangeMissing(int64_t offset, int64_t length) = 0;
    virtual bool IsFullyPresent() = 0;
    // True while another process holds the file's lock: metadata writes are skipped.
    virtual bool IsReadOnly() = 0;
    virtual bool FindMissingRun(int64_t offset, int64_t length, MissingRun& run) = 0;
    virtual bool IsSameFile(const char* name, int64_t size, int32_t fileVersion) = 0;
    virtual bool MatchesVersion(int32_t fileVersion) = 0;
    virtual void OnBlocksChanged(int32_t firstBlock, int32_t lastBlock) = 0;
};

}  // namespace Quillmar::Storage
