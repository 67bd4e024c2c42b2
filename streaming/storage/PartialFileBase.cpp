/*
 * Tracks which blocks of a partly downloaded file are on disk, answers queries about them, and
 * guards the stored record of them with a lock file. Writes come in two steps: WriteData puts the
 * bytes down under dataLock_, then MarkPresent sets bits in bitfield_ and raises complete_ once no
 * bit is clear. Queries take the complete_ shortcut first and otherwise walk the bitfield block by
 * block. The encoders and matchers decide whether a stored bitfield may be believed, and
 * MayWriteMetadata decides whether this object may write one.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "base/file/FileError.h"
#include "base/lock/Event.h"
#include "base/time/Time.h"
#include "base/util/Endian.h"
#include "streaming/storage/PartialFile.h"
#include "streaming/storage/PartialFileDetail.h"

namespace Quillmar::Storage {

namespace {

constexpr char kTrailerMagic[4] = {'p', 't', 'v', '3'};
constexpr char kMetaMagic[8] = {'P', 'A', 'R', 'T', 'I', 'A', 'L', '1'};
// The file API moves at most this much per call.
constexpr int64_t kTransferPiece = int64_t{1} << 30;

// Written as two 32-bit halves, low half first, so the stored layout does not depend on the
// machine's byte order.
void StoreLittleEndian64(uint8_t* out, int64_t value) {
    const auto bits = static_cast<uint64_t>(value);
    Util::StoreLittleEndian32(out, static_cast<uint32_t>(bits));
    Util::StoreLittleEndian32(out + 4, static_cast<uint32_t>(bits >> 32));
}

int64_t LoadLittleEndian64(const uint8_t* in) {
    const uint64_t low = Util::LoadLittleEndian32(in);
    const uint64_t high = Util::LoadLittleEndian32(in + 4);
    return static_cast<int64_t>(low | (high << 32));
}

// Widened before it is negated: INT32_MIN has no positive int32_t counterpart, but as int64_t it
// becomes 2147483648.
int64_t Magnitude(int32_t value) {
    return value < 0 ? -int64_t{value} : int64_t{value};
}

void WaitOnEvent(uint32_t milliseconds) {
    // Nothing signals it: the wait is the pause, and an event keeps it off the sleep calls.
    static Lock::EventHandle event = Lock::CreateAutoResetEvent();
    Lock::WaitEvent(event, milliseconds);
}

// Atomic because the hook can be exchanged while other threads are in the middle of opening files.
std::atomic<RetryPause> g_pause{nullptr};

bool RunOnStack(const File::FileStack& stack, File::FileOperation& operation) {
    return File::DispatchFileOperation(stack, operation);
}

}  // namespace

// ---- formats ------------------------------------------------------------------------------

bool BlockCountFor(int64_t size, uint32_t blockSize, uint32_t* blocks) {
    if (size < 0 || blockSize == 0) return false;
    // Rounds up, so a short tail gets its own block: 40000 bytes in blocks of 16384 give 56383 /
    // 16384 = 3. The sum is unsigned 64-bit, where even the largest size plus a block cannot
    // overflow. A size of 0 gives 0 blocks.
    const uint64_t count = (static_cast<uint64_t>(size) + blockSize - 1) / blockSize;
    if (count > std::numeric_limits<uint32_t>::max()) return false;
    *blocks = static_cast<uint32_t>(count);
    return true;
}

// The fields have fixed offsets and no padding: 4 + 4 + 4 + 8 + 4 = 24 bytes. Decode reads the
// same offsets, so the two must change together.
void PartialFileTrailer::Encode(uint8_t out[kBytes]) const {
    std::memcpy(out, kTrailerMagic, 4);
    Util::StoreLittleEndian32(out + 4, version);
    Util::StoreLittleEndian32(out + 8, fileVersion);
    StoreLittleEndian64(out + 12, size);
    Util::StoreLittleEndian32(out + 20, blockSize);
}

// Checks the magic alone; the other fields are taken as found and mean nothing until Matches has
// accepted them. On a wrong magic, out is left untouched.
bool PartialFileTrailer::Decode(const uint8_t in[kBytes], PartialFileTrailer* out) {
    if (std::memcmp(in, kTrailerMagic, 4) != 0) return false;
    out->version = Util::LoadLittleEndian32(in + 4);
    out->fileVersion = Util::LoadLittleEndian32(in + 8);
    out->size = LoadLittleEndian64(in + 12);
    out->blockSize = Util::LoadLittleEndian32(in + 20);
    return true;
}

bool PartialFileTrailer::Matches(int64_t expectedSize, int32_t expectedFileVersion,
                                 int64_t fileLength) const {
    if (version != kVersion || size != expectedSize || size < 0) return false;
    // The sign of the file version is ignored here, so a stored -7 fits an expected 7.
    if (Magnitude(static_cast<int32_t>(fileVersion)) != Magnitude(expectedFileVersion)) {
        return false;
    }
    // Zero is refused before BlockCountFor divides by it, and the mask test lets only powers of
    // two through: 3 & 2 is not zero.
    if (blockSize == 0 || blockSize > kMaxTrailerBlockSize || (blockSize & (blockSize - 1))) {
        return false;
    }
    uint32_t blocks = 0;
    if (!BlockCountFor(size, blockSize, &blocks)) return false;
    // These comparisons come first so that the subtraction below cannot go negative.
    if (fileLength < size || fileLength - size < static_cast<int64_t>(kBytes)) return false;
    // What lies between data and trailer must be exactly the bitfield. For 40000 bytes in 3
    // blocks, a file of 40025 leaves 40025 - 40000 - 24 = 1 byte, which is right; 40026 would be
    // refused.
    return fileLength - size - static_cast<int64_t>(kBytes) == BitfieldBytes(blocks);
}

void PartialMetaHeader::Encode(uint8_t out[kBytes]) const {
    std::memcpy(out, kMetaMagic, 8);
    StoreLittleEndian64(out + 8, size);
    Util::StoreLittleEndian32(out + 16, fileVersion);
    Util::StoreLittleEndian32(out + 20, blockSize);
}

bool PartialMetaHeader::Decode(const uint8_t in[kBytes], PartialMetaHeader* out) {
    if (std::memcmp(in, kMetaMagic, 8) != 0) return false;
    out->size = LoadLittleEndian64(in + 8);
    out->fileVersion = Util::LoadLittleEndian32(in + 16);
    out->blockSize = Util::LoadLittleEndian32(in + 20);
    return true;
}

// Stricter than the trailer: the sign of the version counts, and only the default block size is
// accepted.
bool PartialMetaHeader::Matches(int64_t expectedSize, int32_t expectedFileVersion) const {
    return size == expectedSize && static_cast<int32_t>(fileVersion) == expectedFileVersion &&
           blockSize == static_cast<uint32_t>(kDefaultBlockSize);
}

void SetOpenRetryPause(RetryPause pause) {
    g_pause.store(pause);
}

// ---- shared helpers -----------------------------------------------------------------------

namespace Detail {

// A length of zero or less succeeds without a call. After a failure the buffer may already hold
// the earlier pieces.
bool ReadFully(File::StreamRecord* record, void* buffer, int64_t offset, int64_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const auto piece = static_cast<int32_t>(std::min(length, kTransferPiece));
        if (!File::ReadAt(piece, record, out, offset)) return false;
        out += piece;
        offset += piece;
        length -= piece;
    }
    return true;
}

bool WriteFully(File::StreamRecord* record, const void* buffer, int64_t offset, int64_t length) {
    const auto* in = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        int32_t piece = static_cast<int32_t>(std::min(length, kTransferPiece));
        // WriteAtEx reports the written count through piece, so the request is kept apart; a short
        // write counts as a failure.
        const int32_t asked = piece;
        if (!File::WriteAtEx(&piece, record, in, offset) || piece != asked) return false;
        in += piece;
        offset += piece;
        length -= piece;
    }
    return true;
}

int64_t FileLength(File::StreamRecord* record) {
    File::FileInfo info;
    if (!File::GetInfoByStream(record, &info)) return -1;
    return info.size;
}

void PauseAfterAttempt(int32_t attempt) {
    // Attempts outside the schedule use its nearest end instead of reading past the array.
    const uint32_t milliseconds = kOpenRetryPauses[std::clamp(attempt, 0, kOpenAttempts - 1)];
    // Loaded once, so the pointer that is tested is also the one that is called.
    const RetryPause pause = g_pause.load();
    if (pause != nullptr) {
        pause(milliseconds);
    } else {
        WaitOnEvent(milliseconds);
    }
}

// Meant to be read before a call and handed to PushedSourceSince afterwards, which then looks only
// at messages the call added.
int32_t ErrorDepth() {
    const File::FileErrorState* state = File::GetFileErrorState();
    return state != nullptr && state->head != nullptr ? state->head->depth : -1;
}

bool PushedSourceSince(int32_t depth, int32_t source) {
    const File::FileErrorState* state = File::GetFileErrorState();
    for (const File::ErrorChainNode* node = state ? state->head : nullptr;
         node != nullptr && node->depth > depth; node = node->next) {
        if (node->source == source) return true;
    }
    return false;
}

std::string SlashPath(const char* path) {
    std::string text = path != nullptr ? path : "";
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace Detail

// ---- the lock -----------------------------------------------------------------------------

File::StreamRecord* PartialFileBase::Locking::CreateLockFile(const char* lockPath) {
    // The lock file is handled below the streaming layer, here and in the two functions that
    // follow.
    const File::FileStack stack = File::GetStackBelowStreaming();
    // A holder deletes the file before it lets the lock go, so a file we locked may be gone
    // from its name; the next try opens the name's new file.
    for (int attempt = 0; attempt < 4; ++attempt) {
        File::StreamRecord* record = nullptr;
        if (!File::OpenOnStack(lockPath, stack, kLockFileOpenFlags, &record)) break;
        if (PathNamesOpenFile(lockPath, record)) return record;
        // Closed without a delete: the name may by now belong to another holder's lock file.
        File::Close(record);
    }
    // Keeps the operating system error of the failed open while the error code itself is replaced.
    File::SetFileError(File::kErrorLockFile,
                       File::GetFileErrorState() ? File::GetFileErrorState()->lastOsError : 0);
    File::PushFileErrorF(File::kErrorLockFile, File::kSourceStorageLock,
                         "%s - Fail to create lock: %s",
                         "Quillmar::Storage::PartialFileBase::Locking::CreateLockFile", lockPath);
    return nullptr;
}

// A lock file that is missing or cannot be queried counts as stale, so the caller goes on to try
// to create one.
bool PartialFileBase::Locking::IsLockStale(const char* lockPath) {
    File::FileOperation operation;
    operation.opcode = File::kOpGetInfo;
    operation.path = lockPath;
    if (!RunOnStack(File::GetStackBelowStreaming(), operation) ||
        operation.inlineInfo.type == File::kFileMissing) {
        return true;
    }
    const Time::Timestamp age = Time::Now() - operation.inlineInfo.modificationTime;
    // Timestamps count nanoseconds, hence the factor from milliseconds.
    return age > kLockStaleMilliseconds * 1000000;
}

void PartialFileBase::Locking::ReleaseLock(LockRecord& lock) {
    // Without a handle the file at this path may be someone else's, so it must not be deleted. It
    // also makes a second release harmless.
    if (lock.handle == nullptr) return;
    File::FileOperation operation;
    operation.opcode = File::kOpDelete;
    operation.path = lock.path.c_str();
    // The delete has to come before the close; CreateLockFile's check that the name still leads to
    // the opened file is built on this order.
    RunOnStack(File::GetStackBelowStreaming(), operation);
    File::Close(lock.handle);
    lock.handle = nullptr;
}

// ---- PartialFileBase ----------------------------------------------------------------------

PartialFileBase::PartialFileBase(const File::FileStack& stack, const std::string& path,
                                 int64_t size, int32_t fileVersion, File::StreamRecord* data,
                                 LockRecord lock)
    : stack_(stack),
      path_(Detail::SlashPath(path.c_str())),
      size_(size),
      fileVersion_(fileVersion),
      lock_(std::move(lock)),
      data_(data) {
    // Reads the member, because the parameter has been moved from. lockHeld_ mirrors whether
    // lock_.handle is set and must follow each change of it.
    lockHeld_.store(lock_.handle != nullptr);
}

// Destructors of derived classes have already run, so the lock is still held while they do their
// last writes.
PartialFileBase::~PartialFileBase() {
    ReplaceBitfield(nullptr);
    Locking::ReleaseLock(lock_);
}

// Takes ownership of the new bitfield and gives the old one back to the factory. Null just drops
// the old one; passing the bitfield already held would keep a released pointer.
void PartialFileBase::ReplaceBitfield(Bitfield* bitfield) {
    if (bitfield_ != nullptr) GetBitfieldFactory().Release(bitfield_);
    bitfield_ = bitfield;
}

PartialFileBase::LockRecord PartialFileBase::TakeLock() {
    LockRecord taken = std::move(lock_);
    // The caller owns the handle now. Clearing it keeps the destructor from releasing the same
    // lock, while the path stays behind for MayWriteMetadata to try again later.
    lock_.handle = nullptr;
    lock_.path = taken.path;
    lockHeld_.store(false);
    return taken;
}

// An object without the lock can gain it here once the other holder's file is gone or has aged
// out. While that file is fresh the answer is false, and nothing is created.
bool PartialFileBase::MayWriteMetadata() {
    if (lock_.handle != nullptr) return true;
    if (Locking::IsLockStale(lock_.path.c_str())) {
        lock_.handle = Locking::CreateLockFile(lock_.path.c_str());
        lockHeld_.store(lock_.handle != nullptr);
    }
    return lock_.handle != nullptr;
}

// A fresh modification time is what keeps IsLockStale from giving this lock to someone else.
void PartialFileBase::StampLock() {
    if (lock_.handle != nullptr) File::SetModificationTime(lock_.handle, Time::Now());
}

bool PartialFileBase::Present(uint32_t block) const {
    return bitfield_ != nullptr && block < bitfield_->bitCount && bitfield_->Test(block);
}

bool PartialFileBase::Read(void* buffer, int64_t offset, int64_t length) {
    // The bound is written as a subtraction because offset + length could overflow. An offset
    // beyond the size makes the right side negative and is refused too.
    if (buffer == nullptr || offset < 0 || length < 0 || length > size_ - offset) return false;
    if (!IsFullyPresent() && !IsRangePresent(offset, length)) return false;
    return Detail::ReadFully(data_, buffer, offset, length);
}

// Moves the front of the range to the first missing block and leaves its end in place. With block
// 0 present and block 1 missing, {100, 60000} becomes {16384, 43716}. When nothing is found the
// range has been consumed, so callers must not reuse it.
bool PartialFileBase::FindMissing(BlockRange& range) {
    if (IsFullyPresent()) return false;
    while (range.length > 0) {
        if (range.offset < 0) return false;
        const uint32_t block = BlockOf(range.offset);
        if (bitfield_ == nullptr || block >= bitfield_->bitCount) return false;
        if (!bitfield_->Test(block)) return true;
        const int64_t next = (int64_t{block} + 1) * blockSize_;
        range.length -= next - range.offset;
        range.offset = next;
    }
    return false;
}

// Expects the range to start in a missing block, as FindMissing leaves it; otherwise the length
// becomes 0. The run ends on a block boundary, which can lie past the requested end or even past
// the file: {20000, 100} in a missing block 1 gives 32768 - 20000 = 12768.
bool PartialFileBase::MissingRunLength(BlockRange& range) {
    const int64_t end = range.offset + range.length;
    int64_t at = range.offset;
    while (at >= 0 && at < end && bitfield_ != nullptr && BlockOf(at) < bitfield_->bitCount &&
           !bitfield_->Test(BlockOf(at))) {
        at = (int64_t{BlockOf(at)} + 1) * blockSize_;
    }
    range.length = std::max<int64_t>(at - range.offset, 0);
    return range.length != 0;
}

int32_t PartialFileBase::AlignRange(BlockRange& range) {
    if (range.length <= 0) {
        range.blockCount = 0;
        return 0;
    }
    int64_t end = range.offset + range.length;
    if (end % blockSize_ != 0) end += blockSize_ - end % blockSize_;
    // Clipped after the rounding, since the last block may be short: in a file of 66536 bytes an
    // end rounded to 81920 comes back to 66536.
    end = std::min(end, size_);
    const int64_t start = range.offset - range.offset % blockSize_;
    range.offset = start;
    range.length = std::max<int64_t>(end - start, 0);
    range.blockCount = static_cast<int32_t>((range.length + blockSize_ - 1) / blockSize_);
    return range.blockCount;
}

int64_t PartialFileBase::GetPresentSize() {
    if (IsFullyPresent()) return size_;
    if (bitfield_ == nullptr || bitfield_->bitCount == 0) return 0;
    int64_t present = int64_t{bitfield_->CountSet()} * blockSize_;
    const uint32_t last = bitfield_->bitCount - 1;
    // Counting the last block as a full one is too much when it is short. For 40000 bytes with
    // blocks 0 and 2 set: 32768 - (49152 - 40000) = 23616.
    if (bitfield_->Test(last)) present -= int64_t{last + 1} * blockSize_ - size_;
    return present;
}

bool PartialFileBase::WriteData(const void* bytes, int64_t offset, uint32_t length) {
    if (bytes == nullptr || offset < 0) return false;
    // Serializes the data writes of this object; the bits are left to MarkPresent.
    std::lock_guard<std::mutex> hold(dataLock_);
    return Detail::WriteFully(data_, bytes, offset, length);
}

void PartialFileBase::MarkPresent(int64_t offset, uint32_t length) {
    if (bitfield_ == nullptr || offset < 0 || bitfield_->bitCount == 0) return;
    const int64_t end = std::min(offset + int64_t{length}, size_);
    // Only blocks covered in full are marked: the start rounds up and the end rounds down, except
    // that reaching the size completes the short last block. Bytes 100 to 200 give first 1 and
    // endBlock 0, so nothing is set.
    const int64_t first = (offset + blockSize_ - 1) / blockSize_;
    const int64_t endBlock = end == size_ ? bitfield_->bitCount : end / blockSize_;
    if (first >= endBlock) return;
    bitfield_->SetRange(static_cast<uint32_t>(first), static_cast<uint32_t>(endBlock - 1));
    OnBlocksChanged(static_cast<int32_t>(first), static_cast<int32_t>(endBlock - 1));
    // Stored last and with release order, so a thread that sees the flag through an acquire load
    // also sees the bits behind it.
    if (bitfield_->AllSet()) complete_.store(true, std::memory_order_release);
}

bool PartialFileBase::IsRangePresent(int64_t offset, int64_t length) {
    // A complete file says yes before the range is looked at, which is why Read checks the bounds
    // itself.
    if (IsFullyPresent()) return true;
    if (offset < 0 || length <= 0) return offset >= 0;
    const uint32_t last = BlockOf(offset + length - 1);
    for (uint32_t block = BlockOf(offset); block <= last; ++block) {
        if (!Present(block)) return false;
    }
    return true;
}

int64_t PartialFileBase::PresentRunLength(int64_t offset, int64_t length) {
    if (offset < 0 || length <= 0 || offset >= size_) return 0;
    const int64_t end = std::min(offset + length, size_);
    if (IsFullyPresent()) return end - offset;
    int64_t at = offset;
    while (at < end && Present(BlockOf(at))) at = (int64_t{BlockOf(at)} + 1) * blockSize_;
    // The walk advances in whole blocks and can overshoot the requested end.
    return std::min(at, end) - offset;
}

bool PartialFileBase::MarkRangeMissing(int64_t offset, int64_t length) {
    if (bitfield_ == nullptr || offset < 0 || length <= 0 || bitfield_->bitCount == 0) {
        return true;
    }
    const uint32_t first = BlockOf(offset);
    if (first >= bitfield_->bitCount) return true;
    // Rounds the opposite way to MarkPresent: a block touched by a single byte is cleared whole.
    const uint32_t last = std::min<uint32_t>(BlockOf(offset + length - 1), bitfield_->bitCount - 1);
    // The flag drops before the bits do, because queries that see it set never look at the
    // bitfield.
    complete_.store(false, std::memory_order_release);
    bitfield_->ClearRange(first, last);
    OnBlocksChanged(static_cast<int32_t>(first), static_cast<int32_t>(last));
    return true;
}

// Chains the three steps in the order they depend on. In a file of 66536 bytes with blocks 3 and 4
// missing, {40000, 26536} moves to 49152, grows to 32768 bytes, and is clipped to 17384 bytes in 2
// blocks. On false, run is unchanged.
bool PartialFileBase::FindMissingRun(int64_t offset, int64_t length, MissingRun& run) {
    BlockRange range{offset, length, 0};
    if (!FindMissing(range)) return false;
    MissingRunLength(range);
    AlignRange(range);
    run = MissingRun{range.offset, range.length, range.blockCount};
    return true;
}

// Compares names by exact case once the slashes agree, and versions with their sign.
bool PartialFileBase::IsSameFile(const char* name, int64_t size, int32_t fileVersion) {
    return name != nullptr && size == size_ && fileVersion == fileVersion_ &&
           Detail::SlashPath(name) == path_;
}

bool PartialFileBase::BlockWriteAllowed(const void* bytes, int64_t offset, uint32_t length) const {
    if (bytes == nullptr || offset < 0 || offset % blockSize_ != 0) return false;
    if (int64_t{length} > size_ - offset) return false;
    // Anything else would leave a block half written, which a single bit cannot express.
    return length % blockSize_ == 0 || offset + length == size_;
}

}  // namespace Quillmar::Storage
