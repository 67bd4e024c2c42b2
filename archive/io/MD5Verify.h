#pragma once
#include <cstdint>
#include <vector>

#include "archive/io/IOStack.h"
#include "base/hash/Md5.h"

// The two layers that keep digests of a file's data: the MD5 piece layer (0x4000), which checks
// every stored byte a file's handler reads against the piece digests stored behind the file's
// data, and the attribute layer (0x8), which digests a file's whole content as it is read (or
// written) in order.
namespace System_Kelvat {

// A read operation's flag that skips the piece check (the repair handlers read raw pieces).
inline constexpr uint32_t kReadWithoutPieceCheck = 0x1;

// The state of one MD5 piece stack. Piece j covers stored bytes [j p, min((j + 1) p, data
// size)); its digest is entry j of the list of k = ceil(data size / p) digests stored right
// after the data.
class MD5VerifyData : public LayerState {
public:
    // dataSize: the stored size, or the file size when that is 0. writing: open flag 0x4.
    MD5VerifyData(uint32_t pieceSize, uint64_t dataSize, bool writing);

    // Reads [offset, offset + *count) of the stored data through the piece stack's handler and
    // checks every piece the range touches: whole pieces in the caller's buffer, a partial first
    // or last piece whole in the scratch piece. The digest list is read on the first call.
    bool ValidateRead(IOStack* stack, void* buffer, uint64_t offset, uint32_t* count);
    // Checks piece j (length bytes at data) against its digest; on a mismatch the error handler
    // may fetch both again, up to three rounds.
    bool ValidateBlock(IOStack* stack, uint32_t piece, uint8_t* data, uint32_t length);

    // Writing (a write turns a reading record into a writing one): the bytes just written at
    // offset update the digests of the pieces they touch. A piece written from its start in
    // order is digested on the way; any other piece is read back when the list is written.
    void RecordWrite(const uint8_t* data, uint64_t offset, uint32_t count);
    // Writing: the list for the final data size, written right after the data through the
    // stack's handler. Pieces not digested on the way are read back first.
    bool WriteDigests(IOStack* stack, uint64_t dataSize);
    bool Writing() const { return writing_; }
    bool DigestsWritten() const { return written_; }
    // The digest of piece j as it stands (16 bytes; null past the list).
    const uint8_t* Digest(uint64_t piece) const;

    uint32_t PieceSize() const { return pieceSize_; }
    uint64_t DataSize() const { return dataSize_; }
    uint64_t PieceCount() const { return pieceCount_; }
    bool DigestsLoaded() const { return loaded_; }

private:
    bool LoadDigests(IOStack* stack);
    uint32_t PieceLength(uint64_t piece) const;
    bool ReadPieces(IOStack* stack, uint8_t* buffer, uint64_t offset, uint32_t count);

    uint32_t pieceSize_;
    uint64_t dataSize_;
    uint64_t pieceCount_;
    bool writing_;
    bool loaded_ = false;
    std::vector<uint8_t> digests_;  // 16 bytes a piece
    std::vector<uint8_t> scratch_;  // one piece

    // Writing: how many bytes each digest covers (0: not known, read back at the end), and the
    // piece being digested in order.
    std::vector<uint32_t> known_;
    bool streaming_ = false;
    uint64_t streamPiece_ = 0;
    uint64_t streamAt_ = 0;
    Quillmar::Hash::Md5Context streamMd5_{};
    bool written_ = false;
};

// Writes the piece digests of a file's stack (its spliced piece stack, when it is writing) for
// the data size its entry now has. True when there is nothing to write.
bool WritePieceDigests(IOStack* stack);

// The running digests of the attribute layer.
struct AttributeState : LayerState {
    uint32_t kinds = 0;  // kAttributeCrc32 | kAttributeMd5 of the archive's mask
    uint32_t crc32 = 0;
    Quillmar::Hash::Md5Context md5{};
    uint64_t position = 0;
    uint64_t end = 0;
    bool abandoned = false;  // a read skipped too far ahead
    bool finished = false;
};

extern const LayerTables kMd5VerifyLayerTable;  // 0x4000
extern const LayerTables kAttributeLayerTable;  // 0x8

// Puts both layers into the default layer set where no other table stands for their bits.
void EnsureVerificationLayers();

}  // namespace System_Kelvat
