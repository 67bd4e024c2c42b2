#pragma once
#include <cstdint>

#include "archive/io/IOStack.h"

// The per-file handler of an archived file: knows how the file's bytes are stored and reads and
// writes them through the file that holds them (the archive file, or the MD5 piece stack spliced
// under it). The stored-file and sector handlers derive from it.
namespace System_Kelvat {

class IOHandler {
public:
    IOHandler(IOStack* stack, HZFILERecord* file, uint64_t basePosition)
        : stack_(stack), file_(file), basePosition_(basePosition) {}
    virtual ~IOHandler() = default;
    IOHandler(const IOHandler&) = delete;
    IOHandler& operator=(const IOHandler&) = delete;

    // Reads the file's bytes [offset, offset + *count); *count becomes what was read. A plain
    // handler reads the stored bytes at base + offset.
    virtual bool ReadData(void* buffer, int64_t offset, uint32_t* count);
    // The stack's read function before its first read; by default the same as ReadData.
    virtual bool InitializeAndRead(void* buffer, int64_t offset, uint32_t* count);
    // In: a logical range; out: the stored range, passed to the handler's file so that lower
    // layers add their own data. A plain handler gives the range at base, cut at the file's end.
    virtual bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* length, bool streamed);
    virtual bool WriteData(const void* buffer, int64_t offset, uint32_t count);
    virtual bool FinishWrite();
    // count cut to the bytes between offset and the stack's file size, never negative.
    virtual uint32_t GetReadableLength(uint32_t count, const IOStack* stack, int64_t offset) const;
    // Takes the stack's stored position as the base.
    virtual void SyncBaseOffset();
    virtual bool EnsureSectorTable();
    virtual void SetExpectedSize(uint64_t size);

    IOStack* Stack() const { return stack_; }
    HZFILERecord* File() const { return file_; }
    uint64_t BasePosition() const { return basePosition_; }
    // Points the handler at another file holding the same stored bytes (AttachMD5Verification).
    void SetFile(HZFILERecord* file) { file_ = file; }
    void SetBasePosition(uint64_t position) { basePosition_ = position; }

protected:
    IOStack* stack_;
    HZFILERecord* file_;  // not owned
    uint64_t basePosition_;
};

}  // namespace System_Kelvat
