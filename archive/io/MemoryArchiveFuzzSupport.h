#pragma once
// For fuzz targets that open an archived file over bytes in memory: services that take any
// archive use and serve the memory archive's file, and that archive.
#include <algorithm>
#include <vector>

#include "archive/ArchiveApi.h"
#include "archive/KvtArchive.h"
#include "archive/io/ArchivedFile.h"
#include "archive/io/IOStack.h"
#include "archive/io/KelvatHandlers.h"
#include "tests/support/FuzzSupport.h"

namespace System_Kelvat::fuzz_support {

// Once per process. The archive's own services, which a file lookup registers on its first
// call, are registered first so that they cannot replace these later.
inline void RegisterMemoryArchiveServices() {
    static const bool registered = [] {
        Quillmar::Kelvat::EnsureArchiveServices();
        ArchivedFileServices services;
        services.acquireArchive = [](Quillmar::Kelvat::KvtArchive*, uint64_t) { return true; };
        services.releaseArchive = [](Quillmar::Kelvat::KvtArchive*, uint64_t) {};
        services.createHandler = &CreateKelvatHandler;
        services.createErrorHandler = &CreateKvtErrorHandler;
        services.archiveFile = [](Quillmar::Kelvat::KvtArchive* archive) {
            return archive->archiveFile.get();
        };
        services.repairDisabled = [] { return true; };
        RegisterArchivedFileServices(services);
        return true;
    }();
    (void)registered;
}

// An archive object, never given a handle, whose archive file is a memory stack over bytes.
class MemoryArchive {
public:
    explicit MemoryArchive(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
        archive_ = Quillmar::Kelvat::NewKvtArchive(1);
        if (archive_ == nullptr) return;
        IOOperation open;
        open.memory = bytes_.data();
        open.memoryLength = bytes_.size();
        open.memoryCapacity = bytes_.size();
        HZFILERecord* file = nullptr;
        if (!OpenStack(kLayerMemory, open, &file)) {
            Quillmar::Kelvat::DeleteUnclaimedArchive(archive_);
            archive_ = nullptr;
            return;
        }
        archive_->archiveFile = {file, &CloseFileRecord};
    }
    ~MemoryArchive() {
        if (archive_ != nullptr) Quillmar::Kelvat::DeleteUnclaimedArchive(archive_);
    }
    MemoryArchive(const MemoryArchive&) = delete;
    MemoryArchive& operator=(const MemoryArchive&) = delete;

    // Null when it could not be made.
    Quillmar::Kelvat::KvtArchive* get() const { return archive_; }

private:
    std::vector<uint8_t> bytes_;
    Quillmar::Kelvat::KvtArchive* archive_ = nullptr;
};

// Reads out.size() bytes from 0 in steps of step bytes (0: one read); each read that succeeds
// must give what it was asked.
inline bool ReadWhole(HZFILERecord* file, std::vector<uint8_t>& out, uint32_t step) {
    for (uint64_t at = 0; at < out.size();) {
        const uint32_t asked = static_cast<uint32_t>(
            step == 0 ? out.size() - at : std::min<uint64_t>(step, out.size() - at));
        uint32_t count = asked;
        if (!ReadAt(file, out.data() + at, static_cast<int64_t>(at), &count)) return false;
        FUZZ_CHECK(count == asked);
        at += count;
    }
    return true;
}

}  // namespace System_Kelvat::fuzz_support
