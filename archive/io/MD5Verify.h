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
};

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
