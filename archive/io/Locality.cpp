/*
 * Answers whether the bytes a read would need are already local, for files whose archive may be
 * streamed. A range question goes through IsLogicalLocalHelper, whose source object supplies the
 * file's entry, streams and handle; IsLocal sorts it into patch, whole file, compressed or plain
 * range. Patch files and whole archived files go on to PatchChainLocality, which checks one
 * level's stored run at a time and steps to the patch's source only once that run is local. The
 * checks end in RangeLocal, with positions taken relative to the archive base, and count the
 * digests behind a file's data where the archive has them.
 */
#include "archive/io/Locality.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "archive/ArchiveGlobals.h"
#include "archive/FileApi.h"
#include "archive/StreamedStorage.h"
#include "archive/Tables.h"
#include "archive/Writer.h"
#include "archive/io/PatchChain.h"

namespace System_Kelvat {
namespace {

using Quillmar::File::StreamRecord;
using Quillmar::Kelvat::ArchiveLockGuard;
using Quillmar::Kelvat::GetArchivePtr;
using Quillmar::Kelvat::KvtArchive;

constexpr uint64_t kMaxStreamOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// A range no stream can hold is never local: positions come from the archive's tables.
bool RangeLocal(StreamRecord* stream, uint64_t offset, uint64_t size) {
    // Compares by subtraction because offset + size could wrap in 64 bits and make a huge range
    // look small. The first test keeps the subtraction from going below zero.
    if (offset > kMaxStreamOffset || size > kMaxStreamOffset - offset) return false;
    return Quillmar::Kelvat::IsStreamedRangeLocal(stream, static_cast<int64_t>(offset),
                                                  static_cast<int64_t>(size));
}

// Rounds up without forming a + b - 1, which could wrap: 10 by 4 gives 2 + 1 = 3, 8 by 4 gives 2,
// and 0 gives 0. b must not be zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0);
}

// The archive of a handle, referenced for the guard's scope, and the archive holding its data
// (a view's parent, kept alive by the view).
class HeldArchive {
public:
    // When the handle yields no archive, owner_ stays null and PieceSize answers 0, which callers
    // read as no digests to check.
    explicit HeldArchive(uint64_t handle) : guard_(handle, false) {
        KvtArchive* archive = guard_.Archive();
        if (archive == nullptr) return;
        owner_ = archive->parentHandle != 0 ? GetArchivePtr(archive->parentHandle, false) : archive;
    }
    KvtArchive* Owner() const { return owner_; }
    uint32_t PieceSize() const {
        return owner_ != nullptr ? Quillmar::Kelvat::ReadTableLayout(*owner_).md5PieceSize : 0;
    }

private:
    // Holds the reference that keeps owner_ usable, so the pointer from Owner() must not outlive
    // this object.
    ArchiveLockGuard guard_;
    KvtArchive* owner_ = nullptr;
};

StreamRecord* UnderlyingStream(const KvtArchive* archive) {
    if (archive == nullptr || archive->archiveFile == nullptr) return nullptr;
    return Quillmar::Kelvat::ZFileGetStreamRecord(archive->archiveFile.get());
}

}  // namespace

// ---- HZFileSource ----

LocalityHelper::HZFileSource::HZFileSource(HZFILERecord* file) : file_(file) {}

// Turns a range of the file's data into the range of stored bytes behind it, in place. Both values
// are written only on success, so a failed call leaves the caller's range as it was.
bool LocalityHelper::HZFileSource::GetStoredSpan(uint64_t* offset, uint64_t* length) {
    IOStack* stack = GetStack();
    if (stack == nullptr) return false;
    uint64_t at = *offset;
    // The span query takes a 32-bit length. Clamping keeps a request of 0x100000005 bytes from
    // being cut down to 5 by the cast.
    uint32_t span = static_cast<uint32_t>(std::min<uint64_t>(*length, 0xFFFFFFFF));
    if (!GetPhysicalAddressSpan(file_, &at, &span, streamed_)) return false;
    // The query answers in archive positions.
    const uint64_t position = stack->blockEntry.position;
    // Guards the unsigned subtraction below: with the file at position 1000, an answer of 1200
    // becomes offset 200, while 900 would wrap to a huge offset.
    if (at < position) return false;
    *offset = at - position;
    *length = span;
    return true;
}

const char* LocalityHelper::HZFileSource::GetName() {
    const char* name = Quillmar::Kelvat::ZFileGetFileName(file_);
    // A file found through a view carries the view's prefix, which a lookup through the view's
    // handle puts before the name again.
    const ArchiveLockGuard found(GetHandle(), false);
    const KvtArchive* view = found.Archive();
    if (view != nullptr && view->parentHandle != 0 &&
        std::strncmp(name, view->path.c_str(), view->path.size()) == 0) {
        name += view->path.size();
    }
    return name;
}

// Prefers the handle the file was found through, so that a later lookup by name takes the same
// way, view included. 0 means there is no stack, or the file belongs to no archive.
uint64_t LocalityHelper::HZFileSource::GetHandle() {
    IOStack* stack = GetStack();
    if (stack == nullptr) return 0;
    if (stack->foundHandle != 0) return stack->foundHandle;
    return stack->archive != nullptr ? stack->archive->Handle() : 0;
}

IOStack* LocalityHelper::HZFileSource::GetStack() {
    return file_ != nullptr ? file_->stack : nullptr;
}

// Filled on the first call and kept, so later changes to the stack's entry do not show in it. The
// file's own stream stands in when the archive yields none.
const LocalityFileInfo& LocalityHelper::HZFileSource::GetFileInfo() {
    if (!infoFilled_) {
        infoFilled_ = true;
        info_.handle = GetHandle();
        info_.stream = GetArchiveStreamRecord();
        if (info_.stream == nullptr) info_.stream = GetStreamRecord();
        if (IOStack* stack = GetStack()) {
            info_.entry = stack->blockEntry;
            info_.base = stack->archive != nullptr ? stack->archive->base : 0;
        }
    }
    return info_;
}

StreamRecord* LocalityHelper::HZFileSource::GetArchiveStreamRecord() {
    IOStack* stack = GetStack();
    return stack != nullptr ? UnderlyingStream(stack->archive) : nullptr;
}

StreamRecord* LocalityHelper::HZFileSource::GetStreamRecord() {
    return Quillmar::Kelvat::ZFileGetStreamRecord(file_);
}

// ---- LocalityHelper ----

LocalityHelper::LocalityHelper(std::unique_ptr<Source> source, uint64_t offset, uint64_t length)
    : source_(std::move(source)), stack_(source_->GetStack()), offset_(offset), length_(length) {}

LocalityHelper::~LocalityHelper() = default;

// The base answer: a range whose stored bytes cannot be found counts as not local.
bool LocalityHelper::OnSpanFailure() {
    return false;
}

// Ask only once per helper: the compressed case overwrites offset_ and length_ with the stored
// range, which a second call would take for a range of file data. Patch files come first because
// their content also depends on the files below them in the chain.
bool LocalityHelper::IsLocal() {
    if (stack_ == nullptr) return true;
    const KvtBlockEntry& entry = stack_->blockEntry;
    if (entry.patchBit) return IsPatchLocal();
    if (offset_ == 0 && length_ == entry.fileSize) return IsWholeFileLocal();
    if (entry.flags & Quillmar::Kelvat::kBlockCompressionMask) {
        if (!source_->GetStoredSpan(&offset_, &length_)) return OnSpanFailure();
        return IsRangeLocal();
    }
    if (offset_ >= entry.fileSize) return OnEmptyRange();
    // The test above rules out a wrap here. With a file size of 1000 and offset 900, a length of
    // 500 becomes 100.
    length_ = std::min(length_, entry.fileSize - offset_);
    return IsRangeLocal();
}

// ---- IsLogicalLocalHelper ----

bool IsLogicalLocalHelper::IsPatchLocal() {
    return PatchChainLocality(source_->GetHandle(), source_->GetName()) == 1;
}

bool IsLogicalLocalHelper::IsWholeFileLocal() {
    // A disk file has no entry to look up: its whole range is just a range.
    if (stack_->archive == nullptr) return IsRangeLocal();
    // Comparing with 1 makes both 0 (not local) and -1 (chain cannot be followed) count as not
    // local.
    return PatchChainLocality(source_->GetHandle(), source_->GetName()) == 1;
}

// A range that starts at or past the file's end needs no bytes, so nothing has to be fetched for
// it.
bool IsLogicalLocalHelper::OnEmptyRange() {
    return true;
}

bool IsLogicalLocalHelper::IsRangeLocal() {
    StreamRecord* archiveStream = source_->GetArchiveStreamRecord();
    if (archiveStream == nullptr) {
        StreamRecord* own = source_->GetStreamRecord();
        return own == nullptr || RangeLocal(own, offset_, length_);
    }
    const LocalityFileInfo& info = source_->GetFileInfo();
    const uint64_t stored = info.entry.storedSize;
    if (info.base > kMaxStreamOffset || info.entry.position > kMaxStreamOffset - info.base) {
        return false;
    }
    const uint64_t position = info.base + info.entry.position;
    // The temporary holds the archive just for this statement; only the number is kept. A piece
    // size of 0 skips both digest cases below.
    const uint32_t piece = HeldArchive(source_->GetHandle()).PieceSize();
    uint64_t length = length_;
    // The digest list directly follows the stored data, so lengthening the range covers it in one
    // check. With 10000 stored bytes and pieces of 4096 there are 3 digests, which adds 48 bytes.
    if (offset_ + length_ == stored) {
        // Reading up to the end verifies against the whole digest list.
        if (piece != 0) length += 16 * CeilDiv(stored, piece);
    } else if (piece != 0 && length_ != 0) {
        // Every piece the range touches, also when it crosses a piece boundary.
        const uint64_t first = offset_ / piece;
        // For offset 4000, length 200 and pieces of 4096, first is 0 and last is 4199 / 4096 = 1,
        // so 32 digest bytes are checked. The test for a zero length above keeps the - 1 from
        // wrapping at offset 0.
        const uint64_t last = (offset_ + length_ - 1) / piece;
        if (position > kMaxStreamOffset - stored ||
            !RangeLocal(archiveStream, position + stored + 16 * first, 16 * (last - first + 1))) {
            return false;
        }
    }
    return position <= kMaxStreamOffset - offset_ &&
           RangeLocal(archiveStream, position + offset_, length);
}

// ---- functions ----

uint64_t AddDigestListSize(uint64_t size, uint64_t handle) {
    // A handle without an archive gives the size back unchanged. For a view the parent is asked,
    // as it holds the data and the table layout.
    const HeldArchive held(handle);
    if (held.Owner() == nullptr) return size;
    return Quillmar::Kelvat::StoredSpace(*held.Owner(), size);
}

bool FindLocalityEntry(LocalityFileInfo& state, uint64_t handle, const char* name,
                       const uint8_t expectedMd5[16], uint32_t flags) {
    Quillmar::Kelvat::ZFileArchiveHandle found = 0;
    KvtArchive* archive = nullptr;
    KvtBlockEntry entry;
    if (!Quillmar::Kelvat::GetFileEntry(handle, name, expectedMd5, flags, &found, &archive,
                                        &entry)) {
        return false;
    }
    // The state is written only after the lookup succeeded, so a failed one leaves the caller at
    // its present level.
    state.handle = found != 0 ? found : (archive != nullptr ? archive->Handle() : 0);
    state.stream = UnderlyingStream(archive);
    state.entry = entry;
    state.base = archive != nullptr ? archive->base : 0;
    // Gives back the reference the lookup returned; the handle, stream and base must be read from
    // the archive before this.
    if (archive != nullptr) Quillmar::Kelvat::ReleaseArchive(archive);
    return true;
}

// Moves state from a patch to the file it applies to, found by the source digest stored in the
// patch. The caller must have checked that the patch's stored run is local, since opening and
// reading it here touches those bytes.
bool StepToPatchSource(LocalityFileInfo& state, const char* name) {
    // Opened as stored: an open through the chain would prepare the source, reading a level
    // not yet known to be local. Local bytes that fail their check are not repaired here.
    HZFILERecord* patch = nullptr;
    const int32_t opened = Quillmar::Kelvat::ZFileOpenFileEx(
        state.handle, name, state.entry.md5, Quillmar::Kelvat::kOpenFileNoRepair, &patch, nullptr,
        0xFFFFFFFF, 0xFFFFFFFF);
    uint8_t source[16];
    uint8_t target[16];
    const bool chain = opened == Quillmar::Kelvat::kOpenedFromArchive &&
                       ReadStoredPatchMd5s(patch, source, target);
    Quillmar::Kelvat::ZFileCloseFile(patch);
    // Equal digests would name the patch's own result as its source, so the step is refused rather
    // than searched for.
    if (!chain || std::memcmp(source, target, 16) == 0) return false;
    return FindLocalityEntry(state, state.handle, name, source,
                             Quillmar::Kelvat::kOpenFileSearchOthers);
}

// Returns 1 when each level down to a file that is no patch is local, 0 at the first level that is
// not, and -1 when the name is not found, a step fails or the levels run out.
int32_t PatchChainLocality(uint64_t handle, const char* name) {
    LocalityFileInfo state;
    const uint8_t any[16] = {};
    if (!FindLocalityEntry(state, handle, name, any, 0)) return -1;
    // Each step goes to archives of lower priority, so a chain has at most one level an archive.
    for (int level = 0; level < Quillmar::Kelvat::kArchiveSlotCount; ++level) {
        if (state.base > kMaxStreamOffset || state.entry.position > kMaxStreamOffset - state.base) {
            return 0;
        }
        const bool local = RangeLocal(state.stream, state.base + state.entry.position,
                                      AddDigestListSize(state.entry.storedSize, state.handle));
        if (!local) return 0;
        if (!state.entry.patchBit) return 1;
        if (!StepToPatchSource(state, name)) return -1;
    }
    return -1;
}

// Gives the same three answers as PatchChainLocality, though -1 can come only from a patch file.
// Without a streamed archive or a streamed file of its own, the file counts as local.
int32_t IsArchivedFileLocal(HZFILERecord* file) {
    if (file == nullptr || file->stack == nullptr) return 1;
    LocalityHelper::HZFileSource source(file);
    IOStack* stack = file->stack;
    if (stack->blockEntry.patchBit) return PatchChainLocality(source.GetHandle(), source.GetName());
    const uint64_t position = stack->blockEntry.position;
    const uint64_t stored = stack->blockEntry.storedSize;
    StreamRecord* archiveStream = source.GetArchiveStreamRecord();
    if (archiveStream != nullptr && Quillmar::Kelvat::IsStreamedFile(archiveStream)) {
        // The archive pointer needs no test here, because a non-null archive stream can only come
        // from an archive.
        const uint64_t base = stack->archive->base;
        if (base > kMaxStreamOffset || position > kMaxStreamOffset - base) return 0;
        return RangeLocal(archiveStream, base + position,
                          AddDigestListSize(stored, stack->archive->Handle()))
                   ? 1
                   : 0;
    }
    StreamRecord* own = source.GetStreamRecord();
    if (own != nullptr && Quillmar::Kelvat::IsStreamedFile(own)) {
        // A file read through its own stream is checked at its bare position, with neither an
        // archive base nor a digest list added.
        return RangeLocal(own, position, stored) ? 1 : 0;
    }
    return 1;
}

// The range is in bytes of the file's data, not of its stored form. The helper owns the source and
// lives for this one question.
bool IsRangeOfFileLocal(HZFILERecord* file, uint64_t offset, uint64_t length) {
    if (file == nullptr) return true;
    IsLogicalLocalHelper helper(std::make_unique<LocalityHelper::HZFileSource>(file), offset,
                                length);
    return helper.IsLocal();
}

}  // namespace System_Kelvat
