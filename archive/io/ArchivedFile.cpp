/*
 * Opens existing and new files of an archive. Each opener turns flags and block entry into a mask
 * of layers, lets OpenStack build the stack, and, when the archive has MD5 pieces, puts a
 * verifying stack between the file's handler and the archive file. What it needs from the archive
 * comes through one global table of functions, which has to be registered before the first open.
 */
#include "archive/io/ArchivedFile.h"

#include <mutex>

#include "archive/io/IOError.h"
#include "archive/io/IOLayers.h"
#include "archive/io/MD5Verify.h"

namespace System_Kelvat {
namespace {

using namespace Quillmar::Kelvat;

std::mutex g_servicesLock;
ArchivedFileServices g_services;

uint32_t PieceSizeOf(KvtArchive* archive) {
    const ArchivedFileServices& services = GetArchivedFileServices();
    return services.md5PieceSize ? services.md5PieceSize(archive) : 0;
}

// Only the CRC32 and MD5 bits count; an archive that maintains other attributes alone gets no
// attribute layer.
bool MaintainsAttributes(KvtArchive* archive) {
    const ArchivedFileServices& services = GetArchivedFileServices();
    const uint32_t mask = services.attributeMask ? services.attributeMask(archive) : 0;
    return (mask & (kAttributeCrc32 | kAttributeMd5)) != 0;
}

}  // namespace

void RegisterArchivedFileServices(const ArchivedFileServices& services) {
    // The lock orders registrations among themselves only. Readers do not take it, so registering
    // while files are being opened would race with them.
    std::lock_guard guard(g_servicesLock);
    g_services = services;
}

// Registered once at start-up, before any archived file opens; read without the lock.
const ArchivedFileServices& GetArchivedFileServices() {
    return g_services;
}

// Flags 0x220 on a plain entry of an archive that maintains attributes give 0x2 + 0x10 + 0x8 =
// 0x1A; without such attributes the result is 0x12.
uint32_t ArchivedFileMask(uint32_t flags, const KvtBlockEntry& entry, bool maintainsAttributes) {
    uint32_t mask = kLayerArchived;
    if (flags & kOpenFileLockLayer) mask |= kLayerLock;
    if ((flags & kOpenFileInPlace) && maintainsAttributes) mask |= kLayerAttributes;
    if (entry.flags & kBlockMetadataMask) mask |= kLayerMetadata;
    return mask;
}

// Flags 0x20 give 0x1A when attributes are maintained, and 0x420 gives 0x12, because the raw flag
// drops the attribute layer.
uint32_t CreatedFileMask(uint32_t flags, const KvtBlockEntry& entry, bool maintainsAttributes) {
    uint32_t mask = kLayerArchived;
    if (maintainsAttributes && !(flags & kOpenFileRaw)) mask |= kLayerAttributes;
    if (flags & kOpenFileLockLayer) mask |= kLayerLock;
    if (entry.flags & kBlockPatch) mask |= kLayerPatchChain;
    return mask;
}

bool OpenArchivedFile(const char* name, uint64_t foundHandle, KvtArchive* archive,
                      const KvtBlockEntry& entry, uint32_t blockIndex, uint32_t flags,
                      HZFILERecord** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    if (flags & kOpenFileInPlace) {
        const ArchivedFileServices& services = GetArchivedFileServices();
        // Runs before any layer is opened, so a refusal leaves nothing to undo. A missing service
        // counts as a refusal.
        if (services.prepareForWriting == nullptr || !services.prepareForWriting(archive)) {
            return FailIO(ZFILE_ERROR_INVALID_PARAMETER, "%s - archive not writable for '%s'",
                          "System_Kelvat::OpenArchivedFile", name ? name : "");
        }
    }
    EnsureVerificationLayers();
    const uint32_t mask = ArchivedFileMask(flags, entry, MaintainsAttributes(archive));

    const uint32_t pieceSize = PieceSizeOf(archive);
    IOOperation open;
    open.path = name;
    open.flags = flags;
    // Points at the caller's entry only for the duration of the open; the archived-file layer
    // copies the entry into the stack.
    open.blockEntry = &entry;
    open.blockIndex = blockIndex;
    open.archive = archive;
    open.foundHandle = foundHandle;
    open.md5PieceSize = pieceSize;
    if (!OpenStack(mask, open, out)) return false;
    // A file with metadata opened through its chain has the check already; one read as stored
    // needs it as much as any other file.
    if (pieceSize > 0 && (*out)->stack->md5Stack == nullptr &&
        !AttachMD5Verification((*out)->stack, pieceSize, flags)) {
        // The stack is already open and may hold a use of the archive, so it has to be closed
        // here, or that use would stay taken.
        CloseFileRecord(*out);
        *out = nullptr;
        return false;
    }
    return true;
}

bool CreateArchivedFile(const char* name, KvtArchive* archive, uint32_t flags,
                        const KvtBlockEntry& entry, uint32_t blockIndex, HZFILERecord** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    EnsureVerificationLayers();
    const uint32_t mask = CreatedFileMask(flags, entry, MaintainsAttributes(archive));

    const uint32_t pieceSize = PieceSizeOf(archive);
    IOOperation open;
    open.path = name;
    // The write flag is stored in the operation so that the piece stack, opened below with
    // open.flags, is opened for writing as well.
    open.flags = flags | kOpenFileWrite;
    open.blockEntry = &entry;
    open.blockIndex = blockIndex;
    open.archive = archive;
    open.md5PieceSize = pieceSize;
    if (!OpenStack(mask, open, out)) return false;
    // An entry with both sizes 0 has no stored data to check, so it goes without a piece stack.
    if (pieceSize > 0 && (entry.storedSize != 0 || entry.fileSize != 0) &&
        !AttachMD5Verification((*out)->stack, pieceSize, open.flags)) {
        CloseFileRecord(*out);
        *out = nullptr;
        return false;
    }
    return true;
}

// Afterwards a read goes from the file's handler to the piece stack and from there through the
// verifier's handler to the archive file. With data at 0x1000, stored byte 20 is offset 20 for the
// first handler and 0x1014 in the archive.
bool AttachMD5Verification(IOStack* stack, uint32_t pieceSize, uint32_t flags) {
    if (stack == nullptr || pieceSize == 0) return false;
    const ArchivedFileServices& services = GetArchivedFileServices();
    HZFILERecord* archiveFile = services.archiveFile ? services.archiveFile(stack->archive) : nullptr;
    const uint64_t dataPosition = stack->blockEntry.position;

    IOOperation open;
    open.path = stack->name.c_str();
    open.flags = flags;
    open.blockEntry = &stack->blockEntry;
    open.blockIndex = stack->blockIndex;
    open.archive = stack->archive;
    open.md5PieceSize = pieceSize;
    open.verifiedStack = stack;
    HZFILERecord* pieces = nullptr;
    // Until this succeeds the stack has not been touched, so after a failure it still works as
    // before, without the check.
    if (!OpenStack(kLayerMd5Verify, open, &pieces)) return false;
    IOStack* verifier = pieces->stack;
    // A stack that has no handler yet gets a plain one, because the redirection below needs a
    // handler to act on.
    if (stack->handler == nullptr) {
        stack->handler = std::make_unique<IOHandler>(stack, archiveFile, dataPosition);
    }
    verifier->handler = std::make_unique<IOHandler>(verifier, archiveFile, dataPosition);
    // Repair has to be possible and wanted: a missing service, a service that says no and the
    // no-repair flag each lead to the plain kind.
    const bool repairDisabled = services.repairDisabled == nullptr || services.repairDisabled() ||
                                (flags & kOpenFileNoRepair) != 0;
    if (services.createErrorHandler != nullptr) {
        verifier->errorHandler = services.createErrorHandler(
            verifier, repairDisabled ? ErrorHandlerKind::kPlain : ErrorHandlerKind::kRepairOnDemand);
    }
    if (verifier->errorHandler == nullptr) {
        verifier->errorHandler = std::make_unique<KvtErrorHandler>();
    }
    // The verifier gets its own copies of name and entry, so that it does not depend on the file's
    // stack for them.
    verifier->archive = stack->archive;
    verifier->name = stack->name;
    verifier->blockEntry = stack->blockEntry;
    if (archiveFile != nullptr && archiveFile->stack != nullptr) {
        verifier->stream = archiveFile->stack->stream;  // not owned: no direct layer closes it
    }
    // From here on every stored byte the handler moves passes the piece check, at offsets
    // relative to the file's stored data.
    stack->handler->SetFile(pieces);
    // The verifier's handler already adds the data position. Keeping it here too would add it
    // twice.
    stack->handler->SetBasePosition(0);
    // The handler is pointed at the new pieces first; a previous piece stack can only be closed
    // once the handler no longer reads through it.
    CloseFileRecord(stack->md5Stack);
    // The file's stack now owns the piece stack, and the archived-file layer closes it.
    // SyncBaseOffset also compares against this field to keep the base at 0.
    stack->md5Stack = pieces;
    return true;
}

}  // namespace System_Kelvat
