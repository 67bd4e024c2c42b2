#pragma once
#include <cstdint>
#include <memory>

#include "archive/io/IOHandler.h"
#include "archive/io/IOStack.h"
#include "archive/io/KvtErrorHandler.h"

// Files inside an archive: the archived-file layer (mask bit 0x2) serves them through their
// handler, and the openers below compose their stacks.
namespace System_Kelvat {

// Which error handler an archived file gets.
enum class ErrorHandlerKind {
    kPlain,             // repairs nothing
    kStandaloneRepair,  // open flag 0x800: collects bad sectors
    kRepairOnDemand,    // MD5 pieces and repair enabled
};

// What the layer and the openers need from the archive objects and the handler classes, which
// register it at start-up. An entry left null falls back as its comment says.
struct ArchivedFileServices {
    // Takes one use of the archive, through the handle when it is not 0; false for an invalid
    // handle. Null: no use can be taken, so only opens with 0x10000 succeed.
    bool (*acquireArchive)(Quillmar::Kelvat::KvtArchive* archive, uint64_t handle) = nullptr;
    void (*releaseArchive)(Quillmar::Kelvat::KvtArchive* archive, uint64_t handle) = nullptr;
    // The handler for the file being opened, chosen by its block and open flags. Null: a plain
    // handler over the archive file at the entry's position.
    std::unique_ptr<IOHandler> (*createHandler)(IOStack* stack, const IOOperation& open) = nullptr;
    // The error handler of a kind. Null: a plain KvtErrorHandler whatever the kind.
    std::unique_ptr<Quillmar::Kelvat::KvtErrorHandler> (*createErrorHandler)(
        IOStack* stack, ErrorHandlerKind kind) = nullptr;
    // The archive's MD5 piece size and attribute-maintenance mask. Null: 0.
    uint32_t (*md5PieceSize)(Quillmar::Kelvat::KvtArchive* archive) = nullptr;
    uint32_t (*attributeMask)(Quillmar::Kelvat::KvtArchive* archive) = nullptr;
    // Prepares the archive for writing. Null: fails.
    bool (*prepareForWriting)(Quillmar::Kelvat::KvtArchive* archive) = nullptr;
    // The archive file's own stack. Null: none.
    HZFILERecord* (*archiveFile)(Quillmar::Kelvat::KvtArchive* archive) = nullptr;
    // Whether repair on demand is switched off. Null: it is.
    bool (*repairDisabled)() = nullptr;
};
void RegisterArchivedFileServices(const ArchivedFileServices& services);
const ArchivedFileServices& GetArchivedFileServices();

// The archived-file layer's read: checks the offset against the file size (87), cuts the count
// at the end, reads through the stack's read function and gives the error handler one chance.
bool kelvat_read(const LayerTables* below, IOOperation& op);

using Quillmar::Kelvat::kOpenFileNoArchiveUse;

// The masks the two openers compose (without preparing anything).
uint32_t ArchivedFileMask(uint32_t flags, const KvtBlockEntry& entry, bool maintainsAttributes);
uint32_t CreatedFileMask(uint32_t flags, const KvtBlockEntry& entry, bool maintainsAttributes);

// Opens a file of an archive: mask 0x2, plus 0x10 with flag 0x20; with 0x200 the archive is
// prepared for writing and 0x8 added when it maintains CRC32 or MD5 attributes; 0x200 for entries
// with metadata. Entries without metadata in an archive with MD5 pieces get the piece check.
bool OpenArchivedFile(const char* name, uint64_t foundHandle,
                      Quillmar::Kelvat::KvtArchive* archive, const KvtBlockEntry& entry,
                      uint32_t blockIndex, uint32_t flags, HZFILERecord** out);
// Opens a new file of an archive for writing (flag 0x4 added): mask 0x2, plus 0x8 when the
// archive maintains attributes and 0x400 is not among the flags, 0x10 with 0x20, 0x400 for a
// patch entry; the piece check when the archive has MD5 pieces and the entry is not empty.
bool CreateArchivedFile(const char* name, Quillmar::Kelvat::KvtArchive* archive, uint32_t flags,
                        const KvtBlockEntry& entry, uint32_t blockIndex, HZFILERecord** out);
// Splices an MD5 piece stack (mask 0x4000) under the stack's handler, so that every stored byte
// the handler moves is checked against its piece digests.
bool AttachMD5Verification(IOStack* stack, uint32_t pieceSize, uint32_t flags);

}  // namespace System_Kelvat
