#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "archive/io/IOStack.h"

// What an archived file's stack asks when a read or write fails. This base handler repairs
// nothing: each question that could repair fails with error 104 "'<operation>' error handler
// disabled for '<file>'."; the two bookkeeping questions answer false quietly. The repair
// handlers derive from it.
namespace Quillmar::Kelvat {

class KvtErrorHandler {
public:
    virtual ~KvtErrorHandler() = default;
    // May read the sector table [offset, offset + count) of the stored data again into buffer.
    virtual bool HandleInitSectorTableError(System_Kelvat::IOStack* stack, void* buffer,
                                            uint64_t offset, uint32_t count);
    // May read the checksum table again.
    virtual bool HandleReadChecksumError(System_Kelvat::IOStack* stack, void* buffer,
                                         uint64_t offset, uint32_t count);
    // A sector that does not decode: true lets the read go on without it.
    virtual bool RecordBadBlock(uint32_t sector);
    // May supply the bytes of a failed read; true when buffer now holds them.
    virtual bool HandleReadKVTFileError(System_Kelvat::IOStack* stack, void* buffer,
                                        int64_t offset, uint32_t count);
    // May complete a failed write; true when it is done.
    virtual bool HandleWriteFileError(System_Kelvat::IOStack* stack, const void* buffer,
                                      int64_t offset, uint32_t count);
    // May fetch MD5 piece `piece` (length bytes at pieceOffset of the stored data) into buffer
    // and its digest into *digest again; true when both were read again.
    virtual bool HandleMD5BlockError(System_Kelvat::IOStack* stack, void* buffer,
                                     uint64_t pieceOffset, uint32_t piece, uint32_t pieceSize,
                                     uint32_t length, uint8_t* digest);
    // May supply the bytes of a failed read of a file whose archive file is not streamed.
    virtual bool HandleNonStreamableFileError(System_Kelvat::IOStack* stack, void* buffer,
                                              int64_t offset, uint32_t count);
    // Copies the sector numbers collected so far into *sectors; false from a handler that does
    // not collect them.
    virtual bool TakeBadBlocks(std::vector<uint32_t>* sectors);
};

// How messages name a file: "<archive> # <name>" for a file of an archive, "<name>" otherwise,
// "<invalid handle>" without a stack.
std::string DescribeFile(const System_Kelvat::IOStack* stack);

}  // namespace Quillmar::Kelvat
