// What archived files need from the archive objects, registered once for the library.
#include <memory>

#include "archive/ArchiveApi.h"
#include "archive/ArchiveGlobals.h"
#include "archive/Tables.h"
#include "archive/Writer.h"
#include "archive/io/ArchivedFile.h"
#include "archive/io/KelvatHandlers.h"
#include "archive/io/RepairHandlers.h"
#include "base/lock/CallOnce.h"

namespace Quillmar::Kelvat {
namespace {

// A use through a handle keeps the object behind that handle (a view keeps its archive in
// turn); without one, the archive's own slot is used.
bool AcquireArchive(KvtArchive* archive, uint64_t handle) {
    if (handle != 0) return GetArchivePtr(handle, true) != nullptr;
    return archive != nullptr && GetArchivePtr(archive->Handle(), true) != nullptr;
}

void ReleaseArchiveUse(KvtArchive* archive, uint64_t handle) {
    if (handle != 0) {
        // The use taken keeps the slot's handle words in place until this release.
        if (KvtArchive* held = GetArchivePtr(handle, false)) ReleaseArchive(held);
        return;
    }
    if (archive != nullptr) ReleaseArchive(archive);
}

// The archive that holds the data: a view's is its parent's.
KvtArchive* Owner(KvtArchive* archive) {
    if (archive == nullptr || archive->parentHandle == 0) return archive;
    return GetArchivePtr(archive->parentHandle, false);
}

uint32_t Md5PieceSize(KvtArchive* archive) {
    KvtArchive* owner = Owner(archive);
    return owner != nullptr ? ReadTableLayout(*owner).md5PieceSize : 0;
}

uint32_t AttributeMask(KvtArchive* archive) {
    KvtArchive* owner = Owner(archive);
    return owner != nullptr ? owner->attributeMask : 0;
}

System_Kelvat::HZFILERecord* ArchiveFile(KvtArchive* archive) {
    return archive != nullptr ? archive->archiveFile.get() : nullptr;
}

// Files opened in place change the archive that holds their data.
bool PrepareForWriting(KvtArchive* archive) {
    KvtArchive* owner = Owner(archive);
    if (owner == nullptr) return false;
    Quillmar::Lock::CriticalSectionLock guard(owner->lock);
    return PrepareArchiveForWriting(*owner);
}

bool RepairDisabled() {
    return ZFileGetSettings().repairDisabled.load(std::memory_order_relaxed) != 0;
}

void Register(void*) {
    System_Kelvat::ArchivedFileServices services;
    services.acquireArchive = &AcquireArchive;
    services.releaseArchive = &ReleaseArchiveUse;
    services.createHandler = &System_Kelvat::CreateKelvatHandler;
    services.createErrorHandler = &CreateRepairErrorHandler;
    services.md5PieceSize = &Md5PieceSize;
    services.attributeMask = &AttributeMask;
    services.prepareForWriting = &PrepareForWriting;
    services.archiveFile = &ArchiveFile;
    services.repairDisabled = &RepairDisabled;
    System_Kelvat::RegisterArchivedFileServices(services);
    RegisterRepairHooks();
}

constinit Lock::OnceFlag g_registered;

}  // namespace

void RegisterArchiveServices() {
    Register(nullptr);
}

void EnsureArchiveServices() {
    Lock::CallOnce(g_registered, &Register, nullptr);
}

}  // namespace Quillmar::Kelvat
