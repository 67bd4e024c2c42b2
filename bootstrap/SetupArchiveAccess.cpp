/*
 * Carries out the locator's requests through the archive library's calls and keeps the access that
 * is current for the whole process. A plain open is just a library handle, while a nested open
 * also needs its outer archive and inner file kept alive, so these wait in a map keyed by the
 * inner handle until CloseArchive takes them out. Shared holders with closing deleters release
 * whatever a half-finished nested open has gathered. The current access sits in one slot behind
 * its own mutex, filled with the library-backed default on first use.
 */
#include "bootstrap/SetupArchiveAccess.h"

#include <map>
#include <mutex>
#include <utility>

#include "archive/ArchiveApi.h"
#include "archive/Enumerator.h"
#include "archive/FileApi.h"
#include "archive/ZFile.h"

namespace Bootstrapper {

namespace Kelvat = Quillmar::Kelvat;

// The shared_ptr carries its deleter with it, so callers can hold and release an enumerator
// knowing only the forward declaration in the header.
std::shared_ptr<Kelvat::Enumerator> MakeSharedKvtEnumerator(Kelvat::Enumerator* enumerator) {
    if (enumerator == nullptr) return nullptr;
    return std::shared_ptr<Kelvat::Enumerator>(
        enumerator, [](Kelvat::Enumerator* e) { Kelvat::ZFileCloseArchiveEnumerator(e); });
}

std::shared_ptr<const SetupArchiveHandle> MakeSharedArchiveHandle(SetupArchiveHandle handle) {
    if (handle == 0) return nullptr;
    // The handle is a plain number, so a heap copy gives the shared_ptr something to own. The
    // deleter has two duties: it closes the archive with the copy's value, then frees the copy.
    return std::shared_ptr<const SetupArchiveHandle>(new SetupArchiveHandle(handle),
                                                     [](const SetupArchiveHandle* held) {
                                                         Kelvat::ZFileCloseArchive(*held);
                                                         delete held;
                                                     });
}

std::shared_ptr<System_Kelvat::HZFILERecord> MakeSharedArchiveFile(
    System_Kelvat::HZFILERecord* file) {
    if (file == nullptr) return nullptr;
    return std::shared_ptr<System_Kelvat::HZFILERecord>(
        file, [](System_Kelvat::HZFILERecord* f) { Kelvat::ZFileCloseFile(f); });
}

namespace {

class KvtSetupArchives : public SetupArchiveAccess {
public:
    void DisableRepairOnDemand() override {
        // The settings are shared by the whole process, so the write is made under the library's
        // own settings lock.
        Quillmar::Lock::CriticalSectionLock lock(Kelvat::ZFileSettingsLock());
        Kelvat::ZFileGetSettings().repairDisabled = 1;
    }

    SetupArchiveHandle OpenArchive(const std::string& path) override {
        Kelvat::ZFileArchiveHandle handle = 0;
        if (!Kelvat::ZFileOpenArchive(&handle, path.c_str(), kSetupArchivePriority,
                                      kSetupArchiveOpenFlags)) {
            return 0;
        }
        return handle;
    }

    SetupArchiveHandle OpenNestedArchive(const std::string& outerPath,
                                         const std::string& innerName) override {
        Nested nested;
        // From here the holder owns the outer archive, so each later return of 0 closes it without
        // further code.
        nested.outer = MakeSharedArchiveHandle(OpenArchive(outerPath));
        if (!nested.outer) return 0;
        System_Kelvat::HZFILERecord* file = nullptr;
        if (Kelvat::ZFileOpenFile(*nested.outer, innerName.c_str(), 0, &file) !=
            Kelvat::kOpenedFromArchive) {
            // A name found on disk instead is not inside the outer archive.
            Kelvat::ZFileCloseFile(file);
            return 0;
        }
        // Ownership starts only after the result check, since the branch above closes the file by
        // hand. If the next open fails, nested is destroyed, giving back the file first and then
        // the outer archive.
        nested.file = MakeSharedArchiveFile(file);
        Kelvat::ZFileArchiveHandle handle = 0;
        if (!Kelvat::ZFileOpenArchiveFromFile(file, innerName.c_str(), kSetupArchivePriority,
                                              kSetupArchiveOpenFlags, &handle)) {
            return 0;
        }
        // Only the map needs the mutex; the library calls above run without it.
        std::lock_guard<std::mutex> lock(mutex_);
        nested_.emplace(handle, std::move(nested));
        return handle;
    }

    void CloseArchive(SetupArchiveHandle handle) override {
        Kelvat::ZFileCloseArchive(handle);
        // The entry is moved out under the mutex and released after it, so no library close runs
        // while mutex_ is held. A handle from OpenArchive has no entry and is finished at the
        // early return.
        Nested nested;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = nested_.find(handle);
            if (found == nested_.end()) return;
            nested = std::move(found->second);
            nested_.erase(found);
        }
        // The inner file before the archive it was opened from.
        nested.file.reset();
        nested.outer.reset();
    }

    std::optional<std::string> ReadFile(SetupArchiveHandle handle,
                                        const std::string& name) override {
        void* buffer = nullptr;
        uint64_t size = 0;
        if (!Kelvat::ZFileReadWholeFile(handle, name.c_str(), &buffer, &size, 0, 0)) {
            return std::nullopt;
        }
        // Built with the explicit size, so zero bytes in the file are kept, and copied before the
        // library's buffer is freed.
        std::string content(static_cast<const char*>(buffer), size);
        Kelvat::ZFileFreeWholeFile(buffer);
        return content;
    }

    bool HasEntryUnder(SetupArchiveHandle handle, const std::string& prefix) override {
        Kelvat::Enumerator* opened = nullptr;
        if (!Kelvat::ZFileOpenArchiveEnumerator(handle, prefix.c_str(), kSetupArchiveEnumerateFlags,
                                                &opened)) {
            return false;
        }
        const std::shared_ptr<Kelvat::Enumerator> enumerator = MakeSharedKvtEnumerator(opened);
        if (!enumerator) return false;
        // Room for any name one level below the prefix, on disk or in a listfile.
        char name[4096];
        // One step answers the question: the first file or folder is enough, and its name is not
        // looked at.
        const Kelvat::ZFileEnumResult result = enumerator->Next(name, sizeof name);
        return result == Kelvat::kEnumFile || result == Kelvat::kEnumFolder;
    }

private:
    // What a nested open holds besides its own handle.
    struct Nested {
        // Declared before file on purpose: members are destroyed in reverse order, so the file
        // goes before its archive.
        std::shared_ptr<const SetupArchiveHandle> outer;
        std::shared_ptr<System_Kelvat::HZFILERecord> file;
    };

    std::mutex mutex_;
    std::map<SetupArchiveHandle, Nested> nested_;
};

std::mutex& SlotMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<SetupArchiveAccess>& Slot() {
    // Runs once, on the first call, which both callers make with SlotMutex held.
    // MakeKvtSetupArchiveAccess must therefore never take that mutex.
    static std::shared_ptr<SetupArchiveAccess> slot = MakeKvtSetupArchiveAccess();
    return slot;
}

}  // namespace

std::shared_ptr<SetupArchiveAccess> MakeKvtSetupArchiveAccess() {
    return std::make_shared<KvtSetupArchives>();
}

void InstallSetupArchiveAccess(std::shared_ptr<SetupArchiveAccess> access) {
    if (!access) access = MakeKvtSetupArchiveAccess();
    std::lock_guard<std::mutex> lock(SlotMutex());
    // The swap leaves the previous access in the parameter, which outlives the lock, so if this
    // was its last owner it is destroyed with the mutex already free.
    std::swap(Slot(), access);
}

std::shared_ptr<SetupArchiveAccess> CurrentSetupArchiveAccess() {
    std::lock_guard<std::mutex> lock(SlotMutex());
    // Returns a copy of the pointer, so a caller's access stays alive even when another is
    // installed meanwhile.
    return Slot();
}

}  // namespace Bootstrapper
