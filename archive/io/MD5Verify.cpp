// The MD5 piece layer (0x4000) and the attribute layer (0x8).
#include "archive/io/MD5Verify.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "archive/io/ArchivedFile.h"
#include "archive/io/HandlerMemory.h"
#include "archive/io/IOError.h"
#include "archive/io/IOHandler.h"
#include "archive/io/IOLayers.h"
#include "archive/io/IOStackManager.h"
#include "archive/io/KvtErrorHandler.h"
#include "archive/io/PatchChain.h"

namespace System_Kelvat {

using namespace Quillmar::Kelvat;

namespace {

// An MD5 digest is 16 bytes, so entry j of the list starts at byte 16 * j and a list of 2 pieces
// takes 32 bytes.
constexpr uint32_t kDigestSize = 16;
// Bounds the repair attempts in ValidateBlock. The first comparison comes before the rounds, so a
// piece may be compared up to four times.
constexpr int kValidateRounds = 3;

bool Matches(const uint8_t* data, uint32_t length, const uint8_t* digest) {
    uint8_t actual[kDigestSize];
    Quillmar::Hash::ComputeMd5(actual, data, length);
    return std::memcmp(actual, digest, kDigestSize) == 0;
}

}  // namespace

// The piece count is a rounded-up division that adds the remainder as 0 or 1 after dividing, so a
// data size near the top of 64 bits cannot overflow. With 98304 bytes in pieces of 65536 it is 1 +
// 1 = 2. A piece size of 0 gives 0 pieces instead of a division by zero, and ValidateRead,
// RecordWrite and WriteDigests each test for that size themselves.
MD5VerifyData::MD5VerifyData(uint32_t pieceSize, uint64_t dataSize, bool writing)
    : pieceSize_(pieceSize),
      dataSize_(dataSize),
      pieceCount_(pieceSize == 0 ? 0 : dataSize / pieceSize + (dataSize % pieceSize != 0)),
      writing_(writing) {}

// The piece must start inside the data, because the subtraction is unsigned and would wrap past
// the end. For 98304 bytes in pieces of 65536, piece 0 is min(65536, 98304) = 65536 long and piece
// 1 is min(65536, 32768) = 32768.
uint32_t MD5VerifyData::PieceLength(uint64_t piece) const {
    return static_cast<uint32_t>(std::min<uint64_t>(pieceSize_, dataSize_ - piece * pieceSize_));
}

// A short read counts as a failure even when the handler reports success, since a digest over part
// of a piece could not match. The offset is bounded before it is cast to a signed value.
bool MD5VerifyData::ReadPieces(IOStack* stack, uint8_t* buffer, uint64_t offset, uint32_t count) {
    uint32_t done = count;
    return stack->handler != nullptr && offset <= kMaxStackOffset &&
           stack->handler->ReadData(buffer, static_cast<int64_t>(offset), &done) && done == count;
}

// Makes the digest list available once per record; later calls return at the loaded_ test. The
// number in the failure message tells the cases apart: 0 is no memory while writing, 1 is no
// memory or a failed read of the stored list, 2 is a list that does not fit.
bool MD5VerifyData::LoadDigests(IOStack* stack) {
    if (loaded_) return true;
    const char* who = "System_Kelvat::MD5VerifyData::ValidateRead";
    const uint64_t bytes = kDigestSize * pieceCount_;
    // A writing record has no stored list to trust yet, so it starts with room for the digests and
    // reads nothing.
    if (writing_) {
        if (!TryResize(digests_, bytes)) {
            return FailIO(ZFILE_ERROR_FILE_INVALID, "%s - InitializeMD5Buffer fail %d %lld", who, 0,
                          static_cast<long long>(dataSize_));
        }
        loaded_ = true;
        return true;
    }
    // The list must lie within the archive before it is given memory.
    bool inside = bytes <= 0xFFFFFFFF;
    // Both bounds are copied out under the lock so that they belong together; the handler is then
    // called with the lock released.
    uint64_t archiveBase = 0;
    uint64_t archiveEnd = 0;
    if (stack->archive != nullptr) {
        // A writer of another file may be moving the end.
        Quillmar::Lock::CriticalSectionLock guard(stack->archive->lock);
        archiveBase = stack->archive->base;
        archiveEnd = stack->archive->end;
    }
    if (inside && stack->archive != nullptr && stack->handler != nullptr && archiveEnd >= archiveBase) {
        const uint64_t archiveSize = archiveEnd - archiveBase;
        const uint64_t position = stack->handler->BasePosition();
        // Each comparison makes the next subtraction valid: position is known to be within
        // archiveSize before it is subtracted, and dataSize_ within what remains after that.
        // Adding the three values instead could wrap for a damaged entry and let it pass.
        inside = position <= archiveSize && dataSize_ <= archiveSize - position &&
                 bytes <= archiveSize - position - dataSize_;
    }
    if (!inside) {
        return FailIO(ZFILE_ERROR_FILE_INVALID, "%s - InitializeMD5Buffer fail %d %lld", who, 2,
                      static_cast<long long>(dataSize_));
    }
    if (!TryResize(digests_, bytes) ||
        !ReadPieces(stack, digests_.data(), dataSize_, static_cast<uint32_t>(bytes))) {
        // Leaves no half-read list behind. As loaded_ stays false, the next read tries again from
        // the start.
        digests_.clear();
        return FailIO(ZFILE_ERROR_FILE_INVALID, "%s - InitializeMD5Buffer fail %d %lld", who, 1,
                      static_cast<long long>(dataSize_));
    }
    loaded_ = true;
    return true;
}

// Compares first and repairs afterwards. The caller passes a buffer that may be rewritten: data
// and digest both go to the error handler, which is why neither is const, and each round compares
// whatever they hold then.
bool MD5VerifyData::ValidateBlock(IOStack* stack, uint32_t piece, uint8_t* data, uint32_t length) {
    uint8_t* digest = digests_.data() + uint64_t{kDigestSize} * piece;
    // While writing, a digest of sixteen zero bytes stands for a piece that has none recorded yet,
    // so there is nothing to compare with. A reading record never takes this way out.
    if (writing_ && std::all_of(digest, digest + kDigestSize, [](uint8_t b) { return b == 0; })) {
        return true;
    }
    if (Matches(data, length, digest)) return true;
    for (int round = 1; round <= kValidateRounds; ++round) {
        const bool fetched =
            stack->errorHandler != nullptr &&
            stack->errorHandler->HandleMD5BlockError(stack, data, uint64_t{piece} * pieceSize_,
                                                     piece, pieceSize_, length, digest);
        if (fetched && Matches(data, length, digest)) return true;
        // The numbers are piece, length, round and whether the handler fetched anything. A
        // mismatch in piece 0 with no repair reads "fail 0 65536 1 0". The error is recorded once
        // for each failed round, and the loop decides whether to go on.
        FailIO(ZFILE_ERROR_FILE_INVALID, "%s - ValidateBlock fail %d %d %d %d",
               "System_Kelvat::MD5VerifyData::ValidateBlock", static_cast<int>(piece),
               static_cast<int>(length), round, static_cast<int>(fetched));
        if (!fetched) break;  // nothing changed, so another round cannot match
    }
    return false;
}

// Either the full range is delivered and checked, or the call fails with *count set to 0; the
// buffer may then already hold bytes that did not pass, so callers must not use it. The range test
// compares *count with the space left after offset and does not rely on end, which could have
// wrapped.
bool MD5VerifyData::ValidateRead(IOStack* stack, void* buffer, uint64_t offset, uint32_t* count) {
    const uint64_t end = offset + *count;
    if (pieceSize_ == 0 || offset > dataSize_ || *count > dataSize_ - offset) {
        FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - range %llu %u past the stored data %llu",
               "System_Kelvat::MD5VerifyData::ValidateRead", static_cast<unsigned long long>(offset),
               *count, static_cast<unsigned long long>(dataSize_));
        *count = 0;
        return false;
    }
    // An empty range inside the data succeeds before the digest list is touched.
    if (*count == 0) return true;
    if (!LoadDigests(stack)) {
        *count = 0;
        return false;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Whole pieces end at the last piece boundary of the range, or where the data ends.
    const uint64_t wholeEnd = end == dataSize_ ? end : end / pieceSize_ * pieceSize_;
    // Each turn starts at a piece boundary or inside a piece, and at moves forward by what was
    // checked. With 98304 bytes in pieces of 65536, a read of 0x20 bytes at 0xFFF0 has wholeEnd
    // 0x10000: the first turn copies 16 bytes from piece 0, the second starts at 0x10000, where no
    // whole piece is left, and copies 16 from piece 1. Every failure leaves the loop with at short
    // of end.
    uint64_t at = offset;
    while (at < end) {
        const uint64_t piece = at / pieceSize_;
        const uint64_t pieceStart = piece * pieceSize_;
        if (at == pieceStart && wholeEnd > at) {
            // One read for the run, then each piece checked where it landed.
            const uint32_t length = static_cast<uint32_t>(wholeEnd - at);
            if (!ReadPieces(stack, out + (at - offset), at, length)) break;
            bool ok = true;
            for (uint64_t j = piece; ok && j * pieceSize_ < wholeEnd; ++j) {
                ok = ValidateBlock(stack, static_cast<uint32_t>(j), out + (j * pieceSize_ - offset),
                                   PieceLength(j));
            }
            if (!ok) break;
            at = wholeEnd;
            continue;
        }
        // Part of a piece is wanted, but its digest covers the whole piece, so the whole piece
        // goes through scratch_ and the wanted bytes are copied out after the check.
        const uint32_t length = PieceLength(piece);
        if (!TryResize(scratch_, pieceSize_) || !ReadPieces(stack, scratch_.data(), pieceStart, length) ||
            !ValidateBlock(stack, static_cast<uint32_t>(piece), scratch_.data(), length)) {
            break;
        }
        const uint64_t to = std::min(pieceStart + length, end);
        std::memcpy(out + (at - offset), scratch_.data() + (at - pieceStart), to - at);
        at = to;
    }
    if (at == end) return true;
    *count = 0;
    return false;
}

// ---- writing ----

const uint8_t* MD5VerifyData::Digest(uint64_t piece) const {
    // The pointer leads into digests_, so a later resize of the list by a write makes it invalid.
    if (piece >= digests_.size() / kDigestSize) return nullptr;
    return digests_.data() + kDigestSize * piece;
}

// Must follow the write it describes. The range is cut at piece boundaries and each part either
// extends the running digest or leaves its piece marked as unknown, with 0 in known_, for
// WriteDigests to read back.
void MD5VerifyData::RecordWrite(const uint8_t* data, uint64_t offset, uint32_t count) {
    if (pieceSize_ == 0 || count == 0) return;
    if (!writing_) {
        // The content is being replaced: the stored list no longer describes it.
        writing_ = true;
        digests_.clear();
        known_.clear();
    }
    loaded_ = true;
    // Another write makes an already written list out of date, so PieceClose has to consider
    // writing it again.
    written_ = false;
    const uint64_t end = offset + count;
    const uint64_t pieces = end / pieceSize_ + (end % pieceSize_ != 0);
    // known_ and digests_ grow together to cover the highest piece written; new entries are 0,
    // which means unknown. A write ending at 98304 with pieces of 65536 needs 2 entries.
    if (known_.size() < pieces) {
        if (digests_.size() < kDigestSize * pieces && !TryResize(digests_, kDigestSize * pieces)) {
            // Without memory nothing is kept; the list is then read back in full at the end.
            streaming_ = false;
            return;
        }
        known_.resize(pieces, 0);
    }
    for (uint64_t at = offset; at < end;) {
        const uint64_t piece = at / pieceSize_;
        const uint64_t pieceStart = piece * pieceSize_;
        const uint64_t to = std::min(pieceStart + pieceSize_, end);
        // Cleared before the part is digested: whatever was known about the piece described its
        // former bytes.
        known_[piece] = 0;
        // The running digest goes on when this part starts exactly where the last one ended.
        // Writes of 0 to 100 and then 100 to 200 continue one digest; a part at a piece's start
        // begins a new one, and a piece left unfinished that way keeps its 0 in known_.
        const bool continues = streaming_ && streamPiece_ == piece && streamAt_ == at;
        if (continues || at == pieceStart) {
            if (!continues) {
                Quillmar::Hash::Md5Init(streamMd5_);
                streamPiece_ = piece;
                streaming_ = true;
            }
            Quillmar::Hash::Md5Update(streamMd5_, data + (at - offset), to - at);
            streamAt_ = to;
            // The full piece size is recorded here. The last, shorter piece does not reach this
            // point, since the final data size is not known yet; WriteDigests finishes it.
            if (to == pieceStart + pieceSize_) {
                Quillmar::Hash::Md5Final(streamMd5_, digests_.data() + kDigestSize * piece);
                known_[piece] = pieceSize_;
                streaming_ = false;
            }
        } else if (streaming_ && streamPiece_ == piece) {
            streaming_ = false;  // bytes already digested were written again
        }
        at = to;
    }
}

// Brings every digest up to date for the given size and then writes the list in one go at offset
// dataSize, directly behind the data. The data must be complete by then, because missing pieces
// are read back through the same handler.
bool MD5VerifyData::WriteDigests(IOStack* stack, uint64_t dataSize) {
    const char* who = "System_Kelvat::MD5VerifyData::WriteDigests";
    if (pieceSize_ == 0) return true;
    const uint64_t pieces = dataSize / pieceSize_ + (dataSize % pieceSize_ != 0);
    if (kDigestSize * pieces > 0xFFFFFFFF || !TryResize(digests_, kDigestSize * pieces)) {
        return FailIO(ZFILE_ERROR_FILE_INVALID, "%s - no memory for %llu digests", who,
                      static_cast<unsigned long long>(pieces));
    }
    // The size may be smaller or larger than what was written so far: surplus entries are cut off
    // and new ones start as unknown. dataSize_ has to be set before the loop, since PieceLength
    // works from it.
    known_.resize(pieces, 0);
    dataSize_ = dataSize;
    pieceCount_ = pieces;
    // Finishes the digest of a short last piece when it was written in order up to the very end.
    // With 98304 bytes in pieces of 65536 that is streamPiece_ 1 and streamAt_ 98304, and 32768
    // bytes become known.
    if (streaming_ && streamPiece_ + 1 == pieces && streamAt_ == dataSize) {
        Quillmar::Hash::Md5Final(streamMd5_, digests_.data() + kDigestSize * streamPiece_);
        known_[streamPiece_] = static_cast<uint32_t>(dataSize - streamPiece_ * pieceSize_);
    }
    streaming_ = false;
    IOHandler* handler = stack->handler.get();
    if (handler == nullptr) return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - no handler", who);
    for (uint64_t j = 0; j < pieces; ++j) {
        const uint32_t length = PieceLength(j);
        // A digest counts only if it covers the piece's present length. If the file was cut from
        // 131072 to 98304 bytes, piece 1 is known for 65536 but is now 32768 long, so it is read
        // and digested again. An unknown 0 never equals a length, as each piece here holds at
        // least one byte.
        if (known_[j] == length) continue;
        uint32_t count = length;
        if (!TryResize(scratch_, pieceSize_) || !handler->ReadData(scratch_.data(), j * pieceSize_, &count) ||
            count != length) {
            return FailIO(ZFILE_ERROR_READ_FAILED, "%s - piece %llu of '%s' cannot be read back",
                          who, static_cast<unsigned long long>(j), DescribeFile(stack).c_str());
        }
        Quillmar::Hash::ComputeMd5(digests_.data() + kDigestSize * j, scratch_.data(), length);
        known_[j] = length;
    }
    // Empty data has no pieces and so no list; the record still counts as written.
    if (pieces > 0 &&
        !handler->WriteData(digests_.data(), static_cast<int64_t>(dataSize),
                            static_cast<uint32_t>(kDigestSize * pieces))) {
        return FailIO(ZFILE_ERROR_READ_FAILED, "%s - the digests of '%s' cannot be written", who,
                      DescribeFile(stack).c_str());
    }
    written_ = true;
    return true;
}

// For callers that hold the file's outer stack: the size comes from that stack's entry, while the
// reading and writing go through the spliced piece stack. Success sets written_, so closing the
// piece stack does not write the list a second time.
bool WritePieceDigests(IOStack* stack) {
    if (stack == nullptr || stack->md5Stack == nullptr || stack->md5Stack->stack == nullptr) return true;
    IOStack* verifier = stack->md5Stack->stack;
    auto* pieces = static_cast<MD5VerifyData*>(verifier->md5Pieces.get());
    if (pieces == nullptr || !pieces->Writing()) return true;
    const KvtBlockEntry& entry = stack->blockEntry;
    return pieces->WriteDigests(verifier, entry.storedSize != 0 ? entry.storedSize : entry.fileSize);
}

// ---- the piece layer ----

namespace {

// The cast relies on PieceOpen storing an MD5VerifyData in this slot; it is null before the open
// and after the close.
MD5VerifyData* PiecesOf(IOStack* stack) {
    return static_cast<MD5VerifyData*>(stack->md5Pieces.get());
}

// Sets up the record without reading anything; the list is loaded by the first checked read, so a
// damaged list shows up there and not at the open.
bool PieceOpen(const LayerTables*, IOOperation& op) {
    if (op.md5PieceSize == 0 || op.blockEntry == nullptr) {
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - no piece size",
                      "System_Kelvat::MD5VerifyData::Open");
    }
    const KvtBlockEntry& entry = *op.blockEntry;
    const uint64_t dataSize = entry.storedSize != 0 ? entry.storedSize : entry.fileSize;
    op.stack->md5Pieces =
        std::make_unique<MD5VerifyData>(op.md5PieceSize, dataSize, (op.flags & kOpenFileWrite) != 0);
    return true;
}

bool PieceClose(const LayerTables*, IOOperation& op) {
    // A writer writes the list when its file is complete; a file closed otherwise only gets one
    // when its entry says it exists.
    bool ok = true;
    if (MD5VerifyData* pieces = PiecesOf(op.stack);
        pieces != nullptr && pieces->Writing() && !pieces->DigestsWritten()) {
        const KvtBlockEntry& entry = op.stack->blockEntry;
        if ((entry.flags & kBlockExists) && entry.position != ~uint64_t{0}) {
            ok = pieces->WriteDigests(op.stack, entry.storedSize != 0 ? entry.storedSize : entry.fileSize);
        }
    }
    // The record and handlers go after the list is written, because WriteDigests still writes
    // through the handler. They are released even when that write failed, and the result reports
    // the failure.
    op.stack->md5Pieces.reset();
    op.stack->handler.reset();
    op.stack->errorHandler.reset();
    return ok;
}

bool PieceRead(const LayerTables*, IOOperation& op) {
    IOStack* stack = op.stack;
    MD5VerifyData* pieces = PiecesOf(stack);
    if (pieces == nullptr || stack->handler == nullptr || op.offset < 0) {
        op.count = 0;
        return false;
    }
    // The raw path returns the stored bytes as they are, with neither the digest list loaded nor
    // the error handler called.
    if (op.flags & kReadWithoutPieceCheck) {
        return stack->handler->ReadData(op.buffer, op.offset, &op.count);
    }
    return pieces->ValidateRead(stack, op.buffer, static_cast<uint64_t>(op.offset), &op.count);
}

bool PieceWrite(const LayerTables*, IOOperation& op) {
    IOStack* stack = op.stack;
    MD5VerifyData* pieces = PiecesOf(stack);
    if (pieces == nullptr || stack->handler == nullptr || op.offset < 0 ||
        !stack->handler->WriteData(op.buffer, op.offset, op.count)) {
        FailIO(ZFILE_ERROR_READ_FAILED, "%s - write of %u bytes at %lld failed for '%s'",
               "System_Kelvat::MD5VerifyData::Write", op.count, static_cast<long long>(op.offset),
               DescribeFile(stack).c_str());
        op.count = 0;
        return false;
    }
    // Reached after the handler has accepted the bytes, so a failed write does not change the
    // digests.
    pieces->RecordWrite(static_cast<const uint8_t*>(op.buffer), static_cast<uint64_t>(op.offset),
                        op.count);
    return true;
}

// Stored offsets become archive positions, as a file without pieces reports them.
bool PieceSpan(const LayerTables*, IOOperation& op) {
    IOHandler* handler = op.stack->handler.get();
    if (handler == nullptr) return true;
    const uint64_t base = handler->BasePosition();
    // The base is compared first so that the subtraction cannot wrap; the sum then stays within
    // the largest stack offset. A handler without a file of its own ends with this shift,
    // otherwise the file below translates the position further.
    if (base > kMaxStackOffset || op.spanOffset > kMaxStackOffset - base) return false;
    op.spanOffset += base;
    return handler->File() == nullptr ||
           GetPhysicalAddressSpan(handler->File(), &op.spanOffset, &op.spanLength, op.streamed);
}

// ---- the attribute layer ----

constexpr uint32_t kGapStep = 1024;

AttributeState* AttributesOf(IOStack* stack) {
    return static_cast<AttributeState*>(stack->attributes.get());
}

// Digests bytes strictly in order: state.position is the next byte wanted. Data beyond it or
// wholly before it is ignored, and an overlap is trimmed, so with position 100 a block of 150
// bytes at 0 feeds its last 50. Reaching the end finishes the digests and stores them in the
// stack's entry.
void Feed(AttributeState& state, IOStack* stack, const uint8_t* data, uint64_t offset,
          uint64_t count) {
    if (state.kinds == 0 || state.abandoned || state.finished) return;
    if (offset > state.position || offset + count <= state.position) return;
    const uint64_t skip = state.position - offset;
    const uint64_t length = count - skip;
    if (state.kinds & kAttributeCrc32) {
        state.crc32 = static_cast<uint32_t>(crc32(state.crc32, data + skip, static_cast<uInt>(length)));
    }
    if (state.kinds & kAttributeMd5) Quillmar::Hash::Md5Update(state.md5, data + skip, length);
    state.position = offset + count;
    // An in-place rewrite may leave the file shorter than it was at open.
    if (state.position < std::min(state.end, stack->blockEntry.fileSize)) return;
    // Set before the results are stored, and tested at the top, so the MD5 context is finalised
    // once and later reads leave the results alone.
    state.finished = true;
    KvtBlockEntry& entry = stack->blockEntry;
    if (state.kinds & kAttributeCrc32) entry.crc32 = state.crc32;
    if (state.kinds & kAttributeMd5) Quillmar::Hash::Md5Final(state.md5, entry.md5);
    // Only an archive being changed takes entries back: elsewhere other threads read its
    // tables without the lock.
    KvtArchive* archive = stack->archive;
    if (archive == nullptr || !(archive->flags & kArchiveForWriting)) return;
    Quillmar::Lock::CriticalSectionLock guard(archive->lock);
    // The index is tested under the lock, as the table can change until the lock is held.
    if (stack->blockIndex >= archive->blockEntries.size()) return;
    KvtBlockEntry& stored = archive->blockEntries[stack->blockIndex];
    if (state.kinds & kAttributeCrc32) stored.crc32 = entry.crc32;
    if (state.kinds & kAttributeMd5) std::memcpy(stored.md5, entry.md5, sizeof stored.md5);
}

bool AttributeOpen(const LayerTables* below, IOOperation& op) {
    if (!CallLayer(below, op)) return false;
    auto state = std::make_unique<AttributeState>();
    const ArchivedFileServices& services = GetArchivedFileServices();
    const uint32_t mask = services.attributeMask ? services.attributeMask(op.archive) : 0;
    // Without a mask service, or with neither digest asked for, kinds is 0 and the layer passes
    // data through without digesting.
    state->kinds = mask & (kAttributeCrc32 | kAttributeMd5);
    state->end = op.blockEntry != nullptr ? op.blockEntry->fileSize : 0;
    Quillmar::Hash::Md5Init(state->md5);
    op.stack->attributes = std::move(state);
    return true;
}

bool AttributeClose(const LayerTables* below, IOOperation& op) {
    op.stack->attributes.reset();  // unfinished digests are dropped
    return CallLayer(below, op);
}

// Reads ahead of the digest position are bridged by reading the skipped bytes first, so that a
// caller who jumps over a little data still completes the digests. A larger jump gives up on them
// for as long as the file is open; the caller's own read is carried out either way.
bool AttributeRead(const LayerTables* below, IOOperation& op) {
    AttributeState* state = AttributesOf(op.stack);
    if (state != nullptr && state->kinds != 0 && !state->abandoned && !state->finished &&
        op.offset > 0 && static_cast<uint64_t>(op.offset) > state->position) {
        const uint64_t gap = static_cast<uint64_t>(op.offset) - state->position;
        // Both limits must be exceeded to give up. For a file of 50000 bytes a tenth is 5000: a
        // gap of 3900 is filled, one of 5900 is not. In files under 10240 bytes the fixed 1024 is
        // the larger limit.
        if (gap > kGapStep && gap > state->end / 10) {
            state->abandoned = true;
        } else {
            // The skipped bytes are read first: the read itself leaves the stack's position.
            uint8_t piece[kGapStep];
            while (!state->abandoned && state->position < static_cast<uint64_t>(op.offset)) {
                uint32_t count = static_cast<uint32_t>(
                    std::min<uint64_t>(kGapStep, static_cast<uint64_t>(op.offset) - state->position));
                const uint64_t at = state->position;
                if (!ReadBelow(below, op.stack, piece, at, &count)) {
                    // Failing to fill the gap costs the digests and not the read, which goes on
                    // below.
                    state->abandoned = true;
                    break;
                }
                Feed(*state, op.stack, piece, at, count);
            }
        }
    }
    if (!CallLayer(below, op)) return false;
    if (state != nullptr && op.offset >= 0) {
        // Fed after the layers below have succeeded, with the count they leave in the operation.
        Feed(*state, op.stack, static_cast<const uint8_t*>(op.buffer),
             static_cast<uint64_t>(op.offset), op.count);
    }
    return true;
}

bool AttributeWrite(const LayerTables* below, IOOperation& op) {
    if (!CallLayer(below, op)) return false;
    AttributeState* state = AttributesOf(op.stack);
    if (state != nullptr && op.offset >= 0) {
        Feed(*state, op.stack, static_cast<const uint8_t*>(op.buffer),
             static_cast<uint64_t>(op.offset), op.count);
    }
    return true;
}

bool AttributeSetSize(const LayerTables* below, IOOperation& op) {
    if (!CallLayer(below, op)) return false;
    // Moves the point at which Feed finishes; the smaller of this size and the entry's file size
    // counts.
    if (AttributeState* state = AttributesOf(op.stack)) state->end = op.size;
    return true;
}

// Makes the test for an empty place and the registration one step when several threads open files
// at once.
std::mutex g_registerLock;

}  // namespace

// Handlers are found by position: open, close, read and write come first and the span query is
// eleventh, so the empty braces keep places and must not be dropped. These handlers ignore the
// table below them and work on the stack's own handler.
const LayerTables kMd5VerifyLayerTable = {
    kLayerMd5Verify,
    nullptr,
    {{&PieceOpen}, {&PieceClose}, {&PieceRead}, {&PieceWrite}, {}, {}, {}, {}, {}, {},
     {&PieceSpan}},
};

// The set-size handler stands in the seventh place. Unlike the piece layer, each handler here also
// calls the layer below.
const LayerTables kAttributeLayerTable = {
    kLayerAttributes,
    nullptr,
    {{&AttributeOpen}, {&AttributeClose}, {&AttributeRead}, {&AttributeWrite}, {}, {},
     {&AttributeSetSize}},
};

// Checked at every archived open rather than once, so that a test that stood in its own table
// for a bit and took it away again finds these back.
void EnsureVerificationLayers() {
    // Held to the end, including the call for the patch chain layers. The mutex is not recursive,
    // so nothing called from here may come back into this function.
    std::lock_guard guard(g_registerLock);
    const LayerSet& layers = DefaultLayerSet();
    if (layers.md5Verify == nullptr) RegisterLayer(kLayerMd5Verify, &kMd5VerifyLayerTable);
    if (layers.attributes == nullptr) RegisterLayer(kLayerAttributes, &kAttributeLayerTable);
    EnsurePatchChainLayers();
}

}  // namespace System_Kelvat
