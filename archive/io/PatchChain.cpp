// The metadata and patch-chain layers, and the writing of patch files.
#include "archive/io/PatchChain.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "archive/ArchiveGlobals.h"
#include "archive/FileApi.h"
#include "archive/Writer.h"
#include "archive/io/ArchivedFile.h"
#include "archive/io/IOError.h"
#include "archive/io/IOLayers.h"
#include "archive/io/IOStackManager.h"
#include "archive/io/KelvatHandlers.h"
#include "archive/io/MD5Verify.h"
#include "archive/io/RepairHandlers.h"
#include "archive/patch/Patch.h"
#include "base/hash/Md5.h"

namespace System_Kelvat {
namespace {

using namespace Quillmar::Kelvat;
namespace Patch = Quillmar::Patch;

// Opens, reads and writes files that are stored as a patch against another version of the same
// file. The metadata layer reads a stack's first bytes and, when the patch is to be applied or the
// archive is flagged raw, opens the stack again with the patch-chain layer added and a DeltaData
// as its state. A read then follows the sources down to a file that is no patch and applies the
// patches from the lowest up, checking MD5s on the way. A new patch file is gathered in memory and
// written behind its metadata at the close.
uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Written byte by byte, so the stored order does not depend on the host: 0x01020304 becomes 04 03
// 02 01.
void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// In use until SetPatchFunction is given another function, and again once that is given null.
bool DefaultPatchFunction(const uint8_t* patch, size_t patchSize, uint8_t* target,
                          size_t targetSize, const uint8_t* source, size_t sourceSize) {
    return Patch::ApplyPatchBuffer(patch, patchSize, target, targetSize, source, sourceSize);
}

PatchFunction g_patchFunction = &DefaultPatchFunction;

// How much of a patch is read at a time while its "PTCH" and "MD5_" chunks are looked for.
constexpr uint32_t kPatchHeadLength = 4096;

// Reads of the layer's own leave the position of ZFileReadFile where the caller had it.
bool ReadBelowKeepingPosition(const LayerTables* below, IOStack* stack, void* buffer,
                              uint32_t* count, uint64_t offset = 0) {
    const uint64_t position = stack->position;
    const bool ok = ReadBelow(below, stack, buffer, offset, count);
    stack->position = position;
    return ok;
}

// Count goes in as the bytes wanted and comes back as the bytes read. A stack without a read
// function of its own uses IOHandler::ReadData; the handler itself must exist.
bool ReadStackFunction(IOStack* stack, void* buffer, int64_t offset, uint32_t* count) {
    StackReadFunction read = stack->readFunction ? stack->readFunction : &IOHandler::ReadData;
    return (stack->handler.get()->*read)(buffer, offset, count);
}

// The source's target MD5s and sizes as read from a patch head; false when a chunk is missing
// or does not lie within the head.
struct PatchHead {
    uint32_t sourceSize = 0;
    uint32_t targetSize = 0;
    uint8_t sourceMd5[16] = {};
    uint8_t targetMd5[16] = {};
};

// For a patch head that lies wholly in memory, as the first write has it. Each chunk's place is
// tested against length before the subtraction, so length - at cannot wrap. Behind the 8 bytes of
// tag and length, "PTCH" holds the source and target sizes, and "MD5_" the source and target MD5s.
bool ParsePatchHead(const uint8_t* data, size_t length, PatchHead* head) {
    size_t at = 0;
    uint32_t size = 0;
    if (!Patch::FindPatchChunk(data, length, Patch::kTagPtch, &at, &size) || at > length ||
        length - at < Patch::kPtchChunkSize) {
        return false;
    }
    head->sourceSize = Le32(data + at + 8);
    head->targetSize = Le32(data + at + 12);
    if (!Patch::FindPatchChunk(data, length, Patch::kTagMd5, &at, &size) ||
        size < Patch::kMd5ChunkSize || at > length || length - at < Patch::kMd5ChunkSize) {
        return false;
    }
    std::memcpy(head->sourceMd5, data + at + 8, 16);
    std::memcpy(head->targetMd5, data + at + 24, 16);
    return true;
}

// The same from a patch read in windows through read(offset, buffer, count) -> bytes read:
// chunks of any size may come before "MD5_", and only their headers are read. The walk is that
// of FindPatchChunk, for both tags at once.
template <typename Read>
bool ReadPatchHead(uint32_t patchSize, Read read, PatchHead* head) {
    std::vector<uint8_t> window(std::min(patchSize, kPatchHeadLength));
    uint64_t windowAt = 0;
    uint64_t windowLength = 0;
    // The n bytes at `at`, or null when the patch or the read ends first.
    auto bytesAt = [&](uint64_t at, uint32_t n) -> const uint8_t* {
        // The subtraction is reached only when at lies within the patch, so it cannot wrap.
        if (at > patchSize || patchSize - at < n) return nullptr;
        // A range that is not wholly inside the window makes the window start again at that range:
        // with bytes 0 to 4095 held, a header of 8 bytes at 4092 would end at 4100, so the window
        // is read anew from 4092. This overwrites what earlier pointers showed, so callers copy
        // the fields they need before asking again.
        if (at < windowAt || at + n > windowAt + windowLength) {
            windowAt = at;
            const uint32_t length =
                static_cast<uint32_t>(std::min<uint64_t>(window.size(), patchSize - at));
            windowLength = read(at, window.data(), length);
            if (windowLength < n) return nullptr;
        }
        return window.data() + (at - windowAt);
    };
    bool ptch = false;
    bool md5 = false;
    uint64_t at = 0;
    while (!(ptch && md5)) {
        const uint8_t* chunk = bytesAt(at, 8);
        if (chunk == nullptr) return false;
        const uint32_t tag = Le32(chunk);
        const uint32_t length = Le32(chunk + 4);
        if (tag == Patch::kTagPtch) {
            if (!ptch) {
                chunk = bytesAt(at, Patch::kPtchChunkSize);
                if (chunk == nullptr) return false;
                head->sourceSize = Le32(chunk + 8);
                head->targetSize = Le32(chunk + 12);
                ptch = true;
            }
            // This chunk is stepped over by its fixed size, whatever its length field says; the
            // other chunks are stepped over by their length.
            at += Patch::kPtchChunkSize;
            continue;
        }
        if (tag == Patch::kTagMd5 && !md5) {
            if (length < Patch::kMd5ChunkSize) return false;
            chunk = bytesAt(at, Patch::kMd5ChunkSize);
            if (chunk == nullptr) return false;
            std::memcpy(head->sourceMd5, chunk + 8, 16);
            std::memcpy(head->targetMd5, chunk + 24, 16);
            md5 = true;
        }
        // A chunk of length 0 would keep the walk on the same spot for ever, so the walk ends
        // here.
        if (length == 0) return ptch && md5;
        // The length includes the 8 header bytes: a chunk of length 40 at 16 is followed by one at
        // 56. With a 64-bit position, a huge length runs past patchSize instead of wrapping, and
        // bytesAt then ends the walk.
        at += length;
    }
    return true;
}

bool Md5Equals(const uint8_t* data, size_t length, const uint8_t expected[16]) {
    uint8_t digest[16];
    Quillmar::Hash::ComputeMd5(digest, data, length);
    return std::memcmp(digest, expected, 16) == 0;
}

// The array has room for every archive slot. The handles are dropped; only the count is wanted, as
// the bound for WalkChain.
int32_t OpenArchiveCount() {
    ZFileArchiveHandle handles[kArchiveSlotCount];
    return ListOpenArchives(handles);
}

}  // namespace

// Per open patch file: the state of its patch and of the chain of its sources.
// A patch file opened as it is stored: its size is the stored one, metadata included, while
// the entry's own file size (the target's) is kept for a later initialisation.
struct PlainPatchView final : LayerState {
    uint64_t fileSize = 0;
};

// One level of a patch chain. A deltaSize other than 0 marks a stored patch opened for reading; 0
// marks a patch file being created, whose bytes gather in pending. The handlers below choose
// between reading, gathering and passing on by that field. The level owns its source record and
// closes it when it is destroyed.
class DeltaData final : public LayerState {
public:
    ~DeltaData() override { CloseFileRecord(source); }

    bool AdjustHandleBlockEntry(const KvtBlockEntry& entry);
    bool OpenSrcFile();
    bool ReadMd5s();
    bool WalkChain();
    bool Read(IOOperation& op);
    bool ReadSource(DeltaData* level, std::unique_ptr<uint8_t[]>* buffer, uint32_t* size);
    bool PatchLevel(DeltaData* level, uint8_t* target, const uint8_t* source, uint32_t sourceSize);
    bool PatchIntoBuffer(uint8_t* output);
    bool Write(IOOperation& op);
    bool FinishWrite();

    // Length of the patch alone, without the metadata. AdjustHandleBlockEntry refuses 0, so 0
    // stays free to mean a file being created.
    uint32_t deltaSize = 0;
    // Size of the file after patching. When reading it comes from the block entry, and ReadMd5s
    // insists that the patch head says the same; when writing it comes from the patch head.
    uint64_t targetSize = 0;
    IOStack* stack = nullptr;
    const LayerTables* below = nullptr;  // delivers the patch buffer (or writes a new one)
    uint64_t originalPosition = 0;
    KvtBlockEntry adjusted;  // the view the layers below open on
    HZFILERecord* source = nullptr;
    std::unique_ptr<uint8_t[]> target;  // made by a read that was not the whole file
    uint32_t sourceSize = 0;            // as the patch says
    uint8_t sourceMd5[16] = {};
    uint8_t targetMd5[16] = {};
    // MD5 of the patch bytes as the metadata gives it. PatchLevel checks the patch against it
    // before applying it.
    uint8_t deltaMd5[16] = {};
    bool md5sRead = false;
    std::mutex readLock;  // the chain and the target are made once, whichever thread reads
    // Once this is set, WalkChain answers from walkedOk without trying again, so a failed walk
    // stays failed while this state lives.
    bool walked = false;
    bool walkedOk = false;
    bool written = false;  // a patch file being created got data
    // The whole patch of a file being created; its size is also the only offset at which the next
    // write is accepted.
    std::vector<uint8_t> pending;
};

namespace {

// The slot can hold a PlainPatchView as well as a DeltaData, hence the dynamic cast. Null
// therefore means that the stack is not set up as a patch chain, even when the slot is not empty.
DeltaData* DeltaOf(const IOStack* stack) {
    return stack != nullptr ? dynamic_cast<DeltaData*>(stack->patchChain.get()) : nullptr;
}

const char* NameOf(const IOStack* stack) {
    return stack->name.c_str();
}

}  // namespace

// ---- the metadata layer ----

// The stack's first bytes are read and, when they hold metadata, the stack becomes a patch-chain
// stack and opens again from its new top. The archive use the first open took stays held.
bool ReadAndInitializeMetadata(IOStack* stack, uint32_t flags) {
    const char* who = "System_Kelvat::ReadAndInitializeMetadata";
    // A stack without the metadata layer has nothing to read, and one that already has the
    // patch-chain layer must not be opened through it a second time.
    if (!(stack->mask & kLayerMetadata) || (stack->mask & kLayerPatchChain)) return true;
    // The target's size must be back in the entry before the entry is copied below, since
    // InitializeDeltaData takes targetSize from that copy. An entry for a target of 5000 bytes
    // stored in 900 showed 900 until now and shows 5000 again.
    if (auto* view = dynamic_cast<PlainPatchView*>(stack->patchChain.get())) {
        stack->blockEntry.fileSize = view->fileSize;
        stack->patchChain.reset();
    }
    const ArchivedFileServices& services = GetArchivedFileServices();
    const uint32_t pieceSize = services.md5PieceSize ? services.md5PieceSize(stack->archive) : 0;
    // This comes before the second open because MoveHandlerPastMetadata looks at md5Stack to
    // choose the handler's base position.
    if (pieceSize > 0 && stack->md5Stack == nullptr &&
        !AttachMD5Verification(stack, pieceSize, flags)) {
        return false;
    }
    uint8_t head[kDeltaMetadataProbe] = {};
    // For an uncompressed patch file fileSize is the target's size and says nothing about how many
    // bytes are stored, so the probe is bounded by storedSize.
    const KvtBlockEntry& stored = stack->blockEntry;
    const uint64_t length =
        (stored.flags & kBlockCompressionMask) ? stored.fileSize : stored.storedSize;
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kDeltaMetadataProbe, length));
    // With a handler, offset 0 is the start of this file; without one, the bytes come straight
    // from the archive file, where the entry's position has to be used.
    if (stack->handler != nullptr) {
        if (!ReadStackFunction(stack, head, 0, &count)) {
            return FailIO(ZFILE_ERROR_READ_FAILED, "%s - fail in readFunc ", who);
        }
    } else {
        HZFILERecord* file = services.archiveFile ? services.archiveFile(stack->archive) : nullptr;
        if (!ReadAt(file, head, static_cast<int64_t>(stack->blockEntry.position), &count)) {
            return FailIO(ZFILE_ERROR_READ_FAILED, "%s - fail in Read", who);
        }
    }
    // The size and marker words take 8 bytes. With fewer there is nothing to parse, and the error
    // message below would show bytes that were not read.
    if (count < 8) {
        return FailIO(ZFILE_ERROR_READ_FAILED, "%s - read incomplete %d", who,
                      static_cast<int>(count));
    }
    DeltaMetadata metadata;
    if (!ParseDeltaMetadata(head, count, &metadata)) {
        return FailIO(ZFILE_ERROR_CORRUPT_PATCH, "%s - meta corrupted %u %d", who, head[2],
                      static_cast<int>(Le32(head + 4)));
    }
    // The table is looked up before anything is assigned, so a mask without a table leaves the
    // stack's table and mask as they were.
    const uint32_t mask = stack->mask | kLayerPatchChain;
    const LayerTables* table = IOStackManager::TableFor(mask);
    if (table == nullptr) return false;
    stack->table = table;
    stack->mask = mask;

    // A copy, so that the open does not take its entry from the very stack it is setting up.
    const KvtBlockEntry entry = stack->blockEntry;
    IOOperation open;
    open.code = kIOOpen;
    open.stack = stack;
    open.path = NameOf(stack);
    open.flags = flags | kOpenFileNoArchiveUse;
    open.blockEntry = &entry;
    open.blockIndex = stack->blockIndex;
    open.archive = stack->archive;
    open.foundHandle = stack->foundHandle;
    open.md5PieceSize = pieceSize;
    open.metadata = &metadata;
    const std::string name = stack->name;  // the open copies it from the operation again
    open.path = name.c_str();
    return CallLayer(table, open);
}

namespace {

// A file that becomes a patch file passes here twice. The first pass has no metadata: it opens the
// layers below and calls ReadAndInitializeMetadata, which opens the stack's new table with
// metadata set, and that second pass goes straight down. Without the apply flag or a raw archive
// there is one pass, and the file stays as it is stored.
bool MetadataOpen(const LayerTables* below, IOOperation& op) {
    if (op.metadata != nullptr) return CallLayer(below, op);  // the second pass, as a patch file
    if (!CallLayer(below, op)) return false;
    IOStack* stack = op.stack;
    const bool raw = op.archive != nullptr && (op.archive->flags & kArchiveRawPatchFiles);
    if (!(op.flags & kOpenFileApplyPatchChain) && !raw) {
        KvtBlockEntry& entry = stack->blockEntry;
        if (!(entry.flags & kBlockCompressionMask)) {
            auto view = std::make_unique<PlainPatchView>();
            view->fileSize = entry.fileSize;
            entry.fileSize = entry.storedSize;
            stack->patchChain = std::move(view);
        }
        return true;
    }
    if (ReadAndInitializeMetadata(stack, op.flags)) return true;
    // The layers below are already open at this point, so they are closed before the failure is
    // reported.
    CloseBelow(below, stack);
    return false;
}

bool MetadataRead(const LayerTables* below, IOOperation& op) {
    return CallLayer(below, op);
}

// Without a DeltaData the entry answers. MetadataOpen has put the stored size there for an
// uncompressed patch file opened as stored, so the size agrees with the bytes a read can give.
bool MetadataGetSize(const LayerTables* below, IOOperation& op) {
    if (DeltaOf(op.stack) != nullptr) return CallLayer(below, op);
    op.size = op.stack->blockEntry.fileSize;
    return true;
}

}  // namespace

const LayerTables kMetadataLayerTable = {
    kLayerMetadata,
    nullptr,
    {{&MetadataOpen}, {}, {&MetadataRead}, {}, {}, {&MetadataGetSize}, {}, {}, {}, {}, {}},
};

// ---- the patch-chain layer ----

bool DeltaData::AdjustHandleBlockEntry(const KvtBlockEntry& entry) {
    const char* who = "System_Kelvat::DeltaData::AdjustHandleBlockEntry";
    if (deltaSize == 0) {
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - m_deltaSize is 0", who);
    }
    // The metadata lies in front of the stored patch: a compressed file has no such place.
    if (entry.flags & kBlockCompressionMask) {
        return FailIO(ZFILE_ERROR_CORRUPT_PATCH, "%s - compressed patch file %x", who, entry.flags);
    }
    // The first test keeps the subtraction in the second from wrapping. The patch may be shorter
    // than the room behind the metadata but not longer: if the metadata took 28 of 1000 stored
    // bytes, a deltaSize up to 972 would pass.
    if (entry.storedSize < kDeltaMetadataSize ||
        entry.storedSize - kDeltaMetadataSize < deltaSize) {
        return FailIO(ZFILE_ERROR_CORRUPT_PATCH, "%s - meta corrupted %u %llu", who, deltaSize,
                      static_cast<unsigned long long>(entry.storedSize));
    }
    originalPosition = entry.position;
    // The copy describes the patch as if it were a plain file. With 28 bytes of metadata, position
    // 5000 becomes 5028 and 1000 stored bytes become 972, while fileSize is now the length of the
    // patch and no longer that of the target.
    adjusted = entry;
    adjusted.position += kDeltaMetadataSize;
    adjusted.storedSize -= kDeltaMetadataSize;
    adjusted.fileSize = deltaSize;
    return true;
}

namespace {

std::unique_ptr<DeltaData> InitializeDeltaData(IOStack* stack, const DeltaMetadata& metadata,
                                               const KvtBlockEntry& entry) {
    auto delta = std::make_unique<DeltaData>();
    delta->stack = stack;
    delta->deltaSize = metadata.deltaSize;
    // Taken from the entry as it was passed in, since the adjusted copy holds deltaSize in the
    // same field.
    delta->targetSize = entry.fileSize;
    std::memcpy(delta->deltaMd5, metadata.md5, 16);
    if (!delta->AdjustHandleBlockEntry(entry)) return nullptr;
    return delta;
}

// The handler was made on the whole stored file; from now on it serves the patch buffer.
void MoveHandlerPastMetadata(IOStack* stack, const DeltaData& delta) {
    IOHandler* handler = stack->handler.get();
    if (handler == nullptr) return;
    if (stack->md5Stack != nullptr && handler->File() == stack->md5Stack) {
        // Behind the piece stack offsets are those of the stored data, metadata included.
        handler->SetBasePosition(kDeltaMetadataSize);
    } else {
        handler->SetBasePosition(delta.adjusted.position);
    }
}

}  // namespace

// The members are filled only after every check has passed, so they mean nothing while md5sRead is
// false. A failure is not remembered, and the next call reads the patch head again.
bool DeltaData::ReadMd5s() {
    if (md5sRead) return true;
    const char* who = "System_Kelvat::DeltaData::OpenSrcFile";
    // ReadPatchHead sees a failed read only as 0 bytes, the same as an early end. This flag keeps
    // a read error apart from a patch that lacks its chunks.
    bool readFailed = false;
    const auto read = [&](uint64_t offset, uint8_t* buffer, uint32_t length) -> uint32_t {
        uint32_t count = length;
        if (!ReadBelowKeepingPosition(below, stack, buffer, &count, offset)) {
            readFailed = true;
            return 0;
        }
        return count;
    };
    PatchHead parsed;
    const bool found = ReadPatchHead(deltaSize, read, &parsed);
    if (readFailed) {
        return FailIO(ZFILE_ERROR_READ_FAILED, "%s - fail to read the patch of %s", who,
                      NameOf(stack));
    }
    if (!found) {
        return FailIO(ZFILE_ERROR_CORRUPT_PATCH, "%s - no MD5 chunk in the patch of %s", who,
                      NameOf(stack));
    }
    // Checked before any buffer is sized from the entry.
    if (parsed.targetSize != targetSize) {
        return FailIO(ZFILE_ERROR_CORRUPT_PATCH, "%s - target size %u of %s is not %llu", who,
                      parsed.targetSize, NameOf(stack),
                      static_cast<unsigned long long>(targetSize));
    }
    // The source is looked up by its MD5. If that were also the target's MD5, the lookup would ask
    // for the very version this patch makes.
    if (std::memcmp(parsed.sourceMd5, parsed.targetMd5, 16) == 0) {
        return FailIO(ZFILE_ERROR_CORRUPT_PATCH, "%s - %s patches nothing", who, NameOf(stack));
    }
    sourceSize = parsed.sourceSize;
    std::memcpy(sourceMd5, parsed.sourceMd5, 16);
    std::memcpy(targetMd5, parsed.targetMd5, 16);
    md5sRead = true;
    return true;
}

// The source has the same name as this file, and sourceMd5 tells the open which version is wanted.
// A bad patch head fails before patchChainComplete is touched, while a source that cannot be
// opened clears it; DeltaOpen uses this difference to tell a damaged patch from a missing source.
bool DeltaData::OpenSrcFile() {
    if (source != nullptr) return true;
    if (!ReadMd5s()) return false;
    // The handle the file was found through comes first; the archive's own is used only when there
    // is none.
    ZFileArchiveHandle handle = stack->foundHandle;
    if (handle == 0 && stack->archive != nullptr) handle = stack->archive->Handle();
    HZFILERecord* opened = nullptr;
    if (ZFileOpenFileEx(handle, NameOf(stack), sourceMd5, kOpenFileSearchOthers, &opened, nullptr,
                        0xFFFFFFFF, 0xFFFFFFFF) == kOpenFailed ||
        opened == nullptr) {
        stack->patchChainComplete = false;
        return FailIO(ZFILE_ERROR_FILE_INVALID, "%s - fail to open %s",
                      "System_Kelvat::DeltaData::OpenSrcFile", NameOf(stack));
    }
    source = opened;
    return true;
}

// Makes sure that each level has its source open, down to a file that is no patch. PatchIntoBuffer
// relies on this and follows the source pointers without testing them, so the walk has to succeed
// first.
bool DeltaData::WalkChain() {
    if (walked) return walkedOk;
    walked = true;
    const char* who = "System_Kelvat::DeltaData::WalkChain";
    // Each level lies in an archive of lower priority than the one above it.
    const int32_t limit = OpenArchiveCount();
    DeltaData* level = this;
    for (int32_t levels = 1;; ++levels) {
        if (level->source == nullptr && !level->OpenSrcFile()) break;
        IOStack* next = level->source->stack;
        // A source without the metadata flag is a whole file, so the chain ends here.
        if (!(next->blockEntry.flags & kBlockMetadataMask)) {
            walkedOk = true;
            return true;
        }
        // The bound keeps damaged or circular links from being followed for ever. With three
        // archives open, this file and two more patch files may lie above the whole file; a third
        // patch file below this one ends the walk.
        if (levels >= limit) {
            FailIO(ZFILE_ERROR_CORRUPT_PATCH, "%s - chain of %s longer than %d archives", who,
                   NameOf(stack), static_cast<int>(limit));
            break;
        }
        // OpenSrcFile does not ask for the chain to be applied, so a source that is itself a patch
        // arrives opened as stored and is turned into a patch-chain stack here. That second open
        // also tries to open the next source, which is why the following round may find it already
        // there.
        if (DeltaOf(next) == nullptr &&
            !ReadAndInitializeMetadata(next, kOpenFileApplyPatchChain)) {
            break;
        }
        // An entry's md5 is that of the target, as FinishWrite stores it. Comparing it with the
        // level above makes sure that this file yields exactly the bytes the patch above was made
        // for.
        DeltaData* down = DeltaOf(next);
        if (down == nullptr ||
            std::memcmp(down->stack->blockEntry.md5, level->sourceMd5, 16) != 0) {
            FailIO(ZFILE_ERROR_CORRUPT_PATCH, "%s - level %d of %s is no patch file", who,
                   static_cast<int>(levels), NameOf(stack));
            break;
        }
        level = down;
    }
    // Only the link at which the walk stopped is cut here; the levels above keep their sources
    // until they are destroyed. The chain is marked incomplete on the top stack, the one being
    // read.
    CloseFileRecord(level->source);
    level->source = nullptr;
    stack->patchChainComplete = false;
    return false;
}

// Reads the whole file at the bottom of the chain into a new buffer. A failed read, a short count
// or a wrong MD5 all count as failure: the first asks RepairFileForRead for help and tries once
// more, the second is final. The buffer's contents may be used only when this returns true.
bool DeltaData::ReadSource(DeltaData* level, std::unique_ptr<uint8_t[]>* buffer, uint32_t* size) {
    const char* who = "System_Kelvat::DeltaData::ReadSource";
    // Checked before the buffer is sized from the source's entry.
    const uint64_t found = System_Kelvat::GetSize(level->source);
    if (found != level->sourceSize) {
        return FailIO(ZFILE_ERROR_READ_FAILED, "%s - Read source error %u", who, 0u);
    }
    *size = level->sourceSize;
    // At least one byte is requested, so an empty source gets a real buffer too.
    buffer->reset(new (std::nothrow) uint8_t[std::max<uint32_t>(*size, 1)]);
    if (*buffer == nullptr) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint32_t count = *size;
        if (ReadAt(level->source, buffer->get(), 0, &count) && count == *size &&
            Md5Equals(buffer->get(), *size, level->sourceMd5)) {
            return true;
        }
        FailIO(ZFILE_ERROR_READ_FAILED, "%s - Read source error %u", who, count);
        if (attempt == 0 && !RepairFileForRead(level->source)) break;
    }
    return false;
}

// Applies one patch: from is the version below, and output must have room for level->targetSize
// bytes. The patch is checked against deltaMd5 before it is applied and the result against
// targetMd5 afterwards. Only reading the patch is tried twice; a failed apply or a wrong result
// ends the read, and output may then hold unusable bytes.
bool DeltaData::PatchLevel(DeltaData* level, uint8_t* output, const uint8_t* from,
                           uint32_t fromSize) {
    const char* who = "System_Kelvat::DeltaData::PatchLevel";
    std::unique_ptr<uint8_t[]> patch(new (std::nothrow) uint8_t[level->deltaSize]);
    if (patch == nullptr) return false;
    bool read = false;
    for (int attempt = 0; attempt < 2 && !read; ++attempt) {
        uint32_t count = level->deltaSize;
        // The read starts at offset 0, which is the first byte of the patch and not of the
        // metadata, because the layers below were opened on the adjusted entry.
        read = ReadBelowKeepingPosition(level->below, level->stack, patch.get(), &count) &&
               count == level->deltaSize && Md5Equals(patch.get(), count, level->deltaMd5);
        if (read) break;
        FailIO(ZFILE_ERROR_READ_FAILED, "%s - Read delta error %lld %u", who, 0LL, count);
        if (attempt > 0) break;
        // A record of its own: a repair that purges the entry gives it the new stack, while the
        // chain goes on with the level it holds.
        HZFILERecord* file = NewFileRecord(level->stack);
        const bool repaired = RepairFileForRead(file);
        CloseFileRecord(file);
        if (!repaired) break;
    }
    if (!read) return false;
    const PatchFunction apply = GetPatchFunction();
    if (apply == nullptr ||
        !apply(patch.get(), level->deltaSize, output, level->targetSize, from, fromSize)) {
        return FailIO(ZFILE_ERROR_CORRUPT_PATCH, "%s - apply failed for %s", who,
                      NameOf(level->stack));
    }
    if (!Md5Equals(output, level->targetSize, level->targetMd5)) {
        return FailIO(ZFILE_ERROR_CORRUPT_PATCH, "%s - target MD5 of %s differs", who,
                      NameOf(level->stack));
    }
    return true;
}

// The chain is listed from this level down and then worked off from its end. It must have been
// walked with success, and output must hold targetSize bytes.
bool DeltaData::PatchIntoBuffer(uint8_t* output) {
    const char* who = "System_Kelvat::DeltaData::PatchIntoBuffer";
    std::vector<DeltaData*> chain{this};
    while (DeltaData* down = DeltaOf(chain.back()->source->stack)) chain.push_back(down);

    std::unique_ptr<uint8_t[]> from;
    uint32_t fromSize = 0;
    if (!ReadSource(chain.back(), &from, &fromSize)) return false;
    // From the lowest patch up: each level's target is the next one's source, so at most two
    // targets and one patch are held at once.
    for (size_t i = chain.size(); i-- > 1;) {
        // With three levels, i is 2 and then 1: chain[2] is made from the whole file at the
        // bottom, and chain[1] from the result of chain[2]. The loop leaves out chain[0], this
        // level, because its result goes straight into output.
        DeltaData* level = chain[i];
        std::unique_ptr<uint8_t[]> made(new (std::nothrow)
                                            uint8_t[std::max<uint64_t>(level->targetSize, 1)]);
        if (made == nullptr || !PatchLevel(level, made.get(), from.get(), fromSize)) {
            return FailIO(ZFILE_ERROR_CORRUPT_PATCH, "%s - PatchLevel error", who);
        }
        from = std::move(made);
        fromSize = static_cast<uint32_t>(level->targetSize);
    }
    if (!PatchLevel(this, output, from.get(), fromSize)) {
        return FailIO(ZFILE_ERROR_CORRUPT_PATCH, "%s - PatchLevel error", who);
    }
    return true;
}

bool DeltaData::Read(IOOperation& op) {
    const char* who = "System_Kelvat::DeltaData::Read";
    if (stack->archive != nullptr && (stack->archive->flags & kArchiveRawPatchFiles)) {
        return CallLayer(below, op);
    }
    std::lock_guard guard(readLock);
    if (!WalkChain()) {
        op.count = 0;
        return false;
    }
    // An offset equal to targetSize is allowed and gives 0 bytes with success; only one beyond it
    // is an error.
    if (op.offset < 0 || static_cast<uint64_t>(op.offset) > targetSize) {
        op.count = 0;
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - offset:%lld out of range (0, %llu)", who,
                      static_cast<long long>(op.offset),
                      static_cast<unsigned long long>(targetSize));
    }
    const uint64_t offset = static_cast<uint64_t>(op.offset);
    // The count is cut to what is left: with a target of 1000 bytes, 200 bytes asked at 900 become
    // 100.
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(op.count, targetSize - offset));
    if (count == 0) {
        op.count = 0;
        return true;
    }
    if (target == nullptr) {
        // A read of the whole file is patched straight into the caller's buffer and nothing is
        // kept, so repeating it applies the chain again. Other reads make the target once and copy
        // from it from then on. Because count is already cut, 1500 bytes asked at 0 of a 1000-byte
        // target also count as the whole file.
        if (offset == 0 && count == targetSize) {
            if (!PatchIntoBuffer(static_cast<uint8_t*>(op.buffer))) {
                op.count = 0;
                return FailIO(ZFILE_ERROR_CORRUPT_PATCH,
                              "%s - PatchIntoAppliedBuffer error %lld %d %llu", who,
                              static_cast<long long>(op.offset), static_cast<int>(count),
                              static_cast<unsigned long long>(targetSize));
            }
            op.count = count;
            return true;
        }
        target.reset(new (std::nothrow) uint8_t[targetSize]);
        if (target == nullptr || !PatchIntoBuffer(target.get())) {
            // Dropped so that a later read makes the target anew and does not copy from a
            // half-made one.
            target.reset();
            op.count = 0;
            return FailIO(ZFILE_ERROR_CORRUPT_PATCH,
                          "%s - PatchIntoAppliedBuffer error %lld %d %llu", who,
                          static_cast<long long>(op.offset), static_cast<int>(count),
                          static_cast<unsigned long long>(targetSize));
        }
    }
    std::memcpy(op.buffer, target.get() + offset, count);
    op.count = count;
    return true;
}

// ---- writing a patch file ----

bool DeltaData::Write(IOOperation& op) {
    const char* who = "System_Kelvat::DeltaData::Write";
    // Only appending is accepted: after 4096 bytes, the next write has to be at offset 4096. The
    // limit keeps metadata and patch together within 32 bits, so the casts to uint32_t in
    // FinishWrite lose nothing.
    if (op.offset < 0 || static_cast<uint64_t>(op.offset) != pending.size() ||
        pending.size() + op.count > UINT32_MAX - kDeltaMetadataSize) {
        op.count = 0;
        return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - out of order: %u bytes at %lld of %s",
                      who, op.count, static_cast<long long>(op.offset), NameOf(stack));
    }
    const auto* data = static_cast<const uint8_t*>(op.buffer);
    if (!written) {
        if (stack->blockEntry.flags & kBlockCompressionMask) {
            op.count = 0;
            return FailIO(ZFILE_ERROR_CORRUPT_PATCH, "%s - compressed patch file %s", who,
                          NameOf(stack));
        }
        PatchHead head;
        // Both chunks have to lie in the first write, since no later bytes are looked at for them.
        // A refusal leaves pending empty and written false, so another first write at offset 0 can
        // follow.
        if (!ParsePatchHead(data, op.count, &head)) {
            op.count = 0;
            return FailIO(ZFILE_ERROR_CORRUPT_PATCH, "%s - no PTCH and MD5_ chunks in %s", who,
                          NameOf(stack));
        }
        // The metadata comes on top of the bytes the caller hands over, so room for it is
        // requested once, with the first write.
        if (stack->archive != nullptr && !ReserveSpace(*stack->archive, kDeltaMetadataSize)) {
            op.count = 0;
            return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - no room for the metadata of %s", who,
                          NameOf(stack));
        }
        targetSize = head.targetSize;
        std::memcpy(sourceMd5, head.sourceMd5, 16);
        std::memcpy(targetMd5, head.targetMd5, 16);
        written = true;
    }
    // Held until the close: the metadata, which goes first, carries the MD5 of all of it.
    pending.insert(pending.end(), data, data + op.count);
    // The position moves as if the bytes were stored, although nothing has gone to the layer below
    // yet.
    stack->position = pending.size();
    return true;
}

// DeltaClose calls this while the layers below are still open. It writes the metadata, then the
// patch, and only then turns the entry into that of a patch file. With nothing written it succeeds
// without touching the file.
bool DeltaData::FinishWrite() {
    if (!written) return true;
    // Cleared before the work starts, so a second call does nothing, even after a failure.
    written = false;
    DeltaMetadata metadata;
    metadata.size = kDeltaMetadataSize;
    metadata.marker = kDeltaMetadataMarker;
    metadata.deltaSize = static_cast<uint32_t>(pending.size());
    // The MD5 covers the patch alone and not the metadata, as PatchLevel expects when it compares
    // it.
    Quillmar::Hash::ComputeMd5(metadata.md5, pending.data(), pending.size());
    uint8_t block[kDeltaMetadataSize];
    FormatDeltaMetadata(metadata, block);

    // While the file is being written, fileSize is the number of bytes really stored, which is
    // what the handler is told to expect: 28 bytes of metadata and a patch of 972 make 1000. Once
    // they are written, the field takes the target's size, from which a later open gets its
    // targetSize.
    stack->blockEntry.fileSize = kDeltaMetadataSize + pending.size();
    if (stack->handler != nullptr) stack->handler->SetExpectedSize(stack->blockEntry.fileSize);
    const bool ok = WriteBelowExactly(below, stack, block, 0, kDeltaMetadataSize) &&
                    WriteBelowExactly(below, stack, pending.data(), kDeltaMetadataSize,
                                      static_cast<uint32_t>(pending.size())) &&
                    (stack->handler == nullptr || stack->handler->FinishWrite());
    pending.clear();
    pending.shrink_to_fit();
    // A failed write returns before the entry is marked as a patch or stored.
    if (!ok) return false;
    KvtBlockEntry& entry = stack->blockEntry;
    entry.fileSize = targetSize;
    std::memcpy(entry.md5, targetMd5, 16);
    entry.patchBit = 1;
    entry.flags |= kBlockPatch;
    StoreBlockEntry(stack);
    return true;
}

namespace {

// With metadata in the operation this opens a stored patch: the layers below get the adjusted
// entry and the source is looked for. Without metadata a new patch file is created, and its
// DeltaData keeps a deltaSize of 0, which sends writes to pending.
bool DeltaOpen(const LayerTables* below, IOOperation& op) {
    const char* who = "System_Kelvat::delta_open";
    IOStack* stack = op.stack;
    std::unique_ptr<DeltaData> delta;
    if (op.metadata != nullptr) {
        if (op.blockEntry == nullptr)
            return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - no entry", who);
        delta = InitializeDeltaData(stack, *static_cast<const DeltaMetadata*>(op.metadata),
                                    *op.blockEntry);
        if (delta == nullptr) {
            return FailIO(ZFILE_ERROR_CORRUPT_PATCH, "%s - InitializeDeltaData error", who);
        }
        // The pointer leads into delta, so delta has to stay alive while the layers below open.
        op.blockEntry = &delta->adjusted;
        if (!CallLayer(below, op)) return false;
        MoveHandlerPastMetadata(stack, *delta);
    } else {
        if (!CallLayer(below, op)) {
            return FailIO(ZFILE_ERROR_CORRUPT_PATCH, "%s - stack open error", who);
        }
        delta = std::make_unique<DeltaData>();
        delta->stack = stack;
    }
    // Set before OpenSrcFile is called, since that reads the patch head through below.
    delta->below = below;
    DeltaData* made = delta.get();
    stack->patchChain = std::move(delta);
    const bool raw = stack->archive != nullptr && (stack->archive->flags & kArchiveRawPatchFiles);
    // A raw archive hands out the patch bytes themselves, so it needs no source.
    if (op.metadata == nullptr || raw) return true;
    // A source missing from every archive leaves the chain incomplete; reads then fail and
    // repair knows not to try.
    if (made->OpenSrcFile() || !stack->patchChainComplete) return true;
    // Reached when the patch head could not be read or was refused, which is a fault of this file
    // and not of a missing source.
    FailIO(ZFILE_ERROR_CORRUPT_PATCH, "%s - error and close", who);
    stack->patchChain.reset();
    CloseBelow(below, stack);
    return false;
}

// The order matters: FinishWrite still writes through the layers below, so it comes before they
// are closed and before the state holding the pending bytes goes. The layers below are closed even
// when finishing failed, and either failure makes the close fail.
bool DeltaClose(const LayerTables* below, IOOperation& op) {
    DeltaData* delta = DeltaOf(op.stack);
    const bool finished = delta == nullptr || delta->FinishWrite();
    op.stack->patchChain.reset();  // the source chain with it
    const bool closed = CallLayer(below, op);
    return finished && closed;
}

bool DeltaRead(const LayerTables* below, IOOperation& op) {
    DeltaData* delta = DeltaOf(op.stack);
    if (delta == nullptr) return CallLayer(below, op);
    if (delta->deltaSize == 0) return CallLayer(below, op);  // a patch file being created
    return delta->Read(op);
}

bool DeltaWrite(const LayerTables* below, IOOperation& op) {
    DeltaData* delta = DeltaOf(op.stack);
    // Only a file being created gathers its bytes here; for a stored patch the write goes to the
    // layer below.
    if (delta == nullptr || delta->deltaSize != 0) return CallLayer(below, op);
    return delta->Write(op);
}

bool DeltaFlush(const LayerTables* below, IOOperation& op) {
    DeltaData* delta = DeltaOf(op.stack);
    if (delta != nullptr && delta->deltaSize == 0) return true;  // written at the close
    return CallLayer(below, op);
}

// A stored patch reports the size that reads will give: the target's normally, the patch's own in
// a raw archive. A file being created leaves the answer to the layer below.
bool DeltaGetSize(const LayerTables* below, IOOperation& op) {
    DeltaData* delta = DeltaOf(op.stack);
    if (delta == nullptr || delta->deltaSize == 0) return CallLayer(below, op);
    const KvtArchive* archive = op.stack->archive;
    op.size = archive != nullptr && (archive->flags & kArchiveRawPatchFiles) ? delta->deltaSize
                                                                             : delta->targetSize;
    return true;
}

bool DeltaSpan(const LayerTables* below, IOOperation& op) {
    DeltaData* delta = DeltaOf(op.stack);
    const KvtArchive* archive = op.stack->archive;
    if (delta == nullptr || delta->deltaSize == 0 ||
        (archive != nullptr && (archive->flags & kArchiveRawPatchFiles))) {
        return CallLayer(below, op);
    }
    // The target is made from the whole patch: every part of it needs every stored byte.
    op.spanOffset = 0;
    // Asking for 10 bytes of the target therefore becomes a request for the whole patch.
    op.spanLength = delta->deltaSize;
    return CallLayer(below, op);
}

// Makes the test for an empty slot and the registration in EnsurePatchChainLayers one step, so
// that two threads do not both register.
std::mutex g_registerLock;

}  // namespace

// Handlers are found by their place in the list, so the four empty places between the size and
// span handlers have to stay.
const LayerTables kPatchChainLayerTable = {
    kLayerPatchChain,
    nullptr,
    {{&DeltaOpen},
     {&DeltaClose},
     {&DeltaRead},
     {&DeltaWrite},
     {&DeltaFlush},
     {&DeltaGetSize},
     {},
     {},
     {},
     {},
     {&DeltaSpan}},
};

// ---- the rest ----

bool ParseDeltaMetadata(const uint8_t* bytes, uint32_t length, DeltaMetadata* out) {
    *out = DeltaMetadata{};
    if (bytes == nullptr || length < 8) return false;
    // The third byte belongs to the size word, bits 16 to 23. A size of 28 is stored as 1C 00 00
    // 00 and passes; 65536, stored as 00 00 01 00, does not.
    if (bytes[2] != 0 || Le32(bytes + 4) != kDeltaMetadataMarker) return false;
    out->size = Le32(bytes);
    out->marker = Le32(bytes + 4);
    // Fields for which the input is too short keep the defaults set above, so a true result alone
    // does not mean that deltaSize and md5 were read.
    if (length >= 12) out->deltaSize = Le32(bytes + 8);
    if (length >= kDeltaMetadataSize) std::memcpy(out->md5, bytes + 12, 16);
    return true;
}

// The layout is three little-endian words, for size, marker and patch length, followed by the 16
// bytes of the MD5: 28 bytes in all. ParseDeltaMetadata reads the same offsets, so the two have to
// change together.
void FormatDeltaMetadata(const DeltaMetadata& metadata, uint8_t out[kDeltaMetadataSize]) {
    PutLe32(out, metadata.size);
    PutLe32(out + 4, metadata.marker);
    PutLe32(out + 8, metadata.deltaSize);
    std::memcpy(out + 12, metadata.md5, 16);
}

PatchFunction GetPatchFunction() {
    return g_patchFunction;
}

// Null brings back the default function, so g_patchFunction is not left null.
void SetPatchFunction(PatchFunction function) {
    g_patchFunction = function != nullptr ? function : &DefaultPatchFunction;
}

// Works for a file opened through the patch chain, and gives false for other files and for one
// being created. The lock is needed because ReadMd5s fills members that a read on another thread
// may be filling too.
bool GetDeltaDataMd5s(HZFILERecord* file, uint8_t source[16], uint8_t target[16]) {
    DeltaData* delta = file != nullptr ? DeltaOf(file->stack) : nullptr;
    if (delta == nullptr || delta->deltaSize == 0) return false;
    std::lock_guard guard(delta->readLock);
    if (!delta->ReadMd5s()) return false;
    std::memcpy(source, delta->sourceMd5, 16);
    std::memcpy(target, delta->targetMd5, 16);
    return true;
}

// Gives the MD5s of a patch file that was opened as stored, without setting up a chain for it. The
// two outputs are written only on success, after the same kinds of checks on the metadata and the
// target size that an open through the chain makes.
bool ReadStoredPatchMd5s(HZFILERecord* file, uint8_t source[16], uint8_t target[16]) {
    if (file == nullptr || file->stack == nullptr) return false;
    if (DeltaOf(file->stack) != nullptr) return GetDeltaDataMd5s(file, source, target);
    // The refusals of the open through the chain, so that no walk follows what no read could.
    if (file->stack->blockEntry.flags & kBlockCompressionMask) return false;
    const uint64_t stored = System_Kelvat::GetSize(file);
    uint8_t block[kDeltaMetadataSize];
    uint32_t count = kDeltaMetadataSize;
    DeltaMetadata metadata;
    // The stored size is tested first, so the later subtraction of the metadata's size cannot
    // wrap.
    if (stored < kDeltaMetadataSize || !ReadAt(file, block, 0, &count) ||
        count != kDeltaMetadataSize || !ParseDeltaMetadata(block, count, &metadata) ||
        metadata.deltaSize == 0 || metadata.deltaSize > stored - kDeltaMetadataSize) {
        return false;
    }
    const auto read = [file](uint64_t offset, uint8_t* buffer, uint32_t length) -> uint32_t {
        uint32_t got = length;
        // ReadPatchHead counts from the first byte of the patch and ReadAt from the first stored
        // byte, so the metadata's size is added.
        const int64_t at = static_cast<int64_t>(kDeltaMetadataSize + offset);
        return ReadAt(file, buffer, at, &got) ? got : 0;
    };
    PatchHead parsed;
    if (!ReadPatchHead(metadata.deltaSize, read, &parsed)) return false;
    const auto* view = dynamic_cast<const PlainPatchView*>(file->stack->patchChain.get());
    // Under a PlainPatchView the entry shows the stored size, and the target's size has to come
    // from the view.
    const uint64_t fileSize = view != nullptr ? view->fileSize : file->stack->blockEntry.fileSize;
    if (parsed.targetSize != fileSize) return false;
    std::memcpy(source, parsed.sourceMd5, 16);
    std::memcpy(target, parsed.targetMd5, 16);
    return true;
}

// Each layer is registered only while its slot is empty, so repeated calls change nothing and a
// layer registered earlier keeps its place.
void EnsurePatchChainLayers() {
    std::lock_guard guard(g_registerLock);
    const LayerSet& layers = DefaultLayerSet();
    if (layers.metadata == nullptr) RegisterLayer(kLayerMetadata, &kMetadataLayerTable);
    if (layers.patchChain == nullptr) RegisterLayer(kLayerPatchChain, &kPatchChainLayerTable);
}

}  // namespace System_Kelvat
