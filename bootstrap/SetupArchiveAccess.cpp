#include "bootstrap/SetupArchiveAccess.h"

#include <mutex>
#include <utility>

namespace Bootstrapper {
namespace {

// Stands in while no archive library is linked: every archive is missing.
class NoSetupArchives : public SetupArchiveAccess {
public:
    void DisableRepairOnDemand() override {}
    SetupArchiveHandle OpenArchive(const std::string&) override { return 0; }
    SetupArchiveHandle OpenNestedArchive(const std::string&, const std::string&) override {
        return 0;
    }
    void CloseArchive(SetupArchiveHandle) override {}
    std::optional<std::string> ReadFile(SetupArchiveHandle, const std::string&) override {
        return std::nullopt;
    }
    bool HasEntryUnder(SetupArchiveHandle, const std::string&) override { return false; }
};

std::mutex& SlotMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<SetupArchiveAccess>& Slot() {
    static std::shared_ptr<SetupArchiveAccess> slot = std::make_shared<NoSetupArchives>();
    return slot;
}

}  // namespace

void InstallSetupArchiveAccess(std::shared_ptr<SetupArchiveAccess> access) {
    if (!access) access = std::make_shared<NoSetupArchives>();
    std::lock_guard<std::mutex> lock(SlotMutex());
    std::swap(Slot(), access);
}

std::shared_ptr<SetupArchiveAccess> CurrentSetupArchiveAccess() {
    std::lock_guard<std::mutex> lock(SlotMutex());
    return Slot();
}

}  // namespace Bootstrapper
