// What the locator makes of any "Launcher.db" and "Setup.db": the locale is always a valid code,
// the file's own when it is one, else "enUS"; the major install version is a value that stands
// on one line after its key and '=', without white space at its ends.
//
// The input's first byte says where Launcher.db lies (loose beside the program, or inside the
// setup archive); the rest is the file, and also Setup.db beside a tome.
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/Locator.h"
#include "bootstrap/SetupArchiveAccess.h"
#include "bootstrap/Texts.h"
#include "tests/support/FuzzSupport.h"
#include "tests/support/TempFolder.h"

namespace {

// An archive library that opens every archive and finds only Launcher.db in it.
class OneFileArchive final : public Bootstrapper::SetupArchiveAccess {
public:
    explicit OneFileArchive(std::string launcherDb) : launcherDb_(std::move(launcherDb)) {}
    void DisableRepairOnDemand() override {}
    Bootstrapper::SetupArchiveHandle OpenArchive(const std::string&) override { return 1; }
    Bootstrapper::SetupArchiveHandle OpenNestedArchive(const std::string&,
                                                       const std::string&) override {
        return 1;
    }
    void CloseArchive(Bootstrapper::SetupArchiveHandle) override {}
    std::optional<std::string> ReadFile(Bootstrapper::SetupArchiveHandle,
                                        const std::string& name) override {
        if (name != Bootstrapper::kLauncherDbName) return std::nullopt;
        return launcherDb_;
    }
    bool HasEntryUnder(Bootstrapper::SetupArchiveHandle, const std::string&) override {
        return false;
    }

private:
    std::string launcherDb_;
};

void WriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    FUZZ_CHECK(out.good());
}

bool IsHorizontalSpace(char c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}

// Whether value stands somewhere in text right after "<key> = " on the same line.
bool FollowsKey(std::string_view text, std::string_view value) {
    for (size_t at = text.find(value); at != std::string_view::npos; at = text.find(value, at + 1)) {
        size_t i = at;
        while (i > 0 && IsHorizontalSpace(text[i - 1])) --i;
        if (i == 0 || text[i - 1] != '=') continue;
        --i;
        while (i > 0 && IsHorizontalSpace(text[i - 1])) --i;
        const std::string_view before = text.substr(0, i);
        if (before.ends_with("expansion") || before.ends_with("majorinstallver")) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const bool loose = input.Byte() % 2 == 0;
    const std::string content(input.Rest());

    tests::TempFolder folder("vastmoor-fuzz");
    Bootstrapper::LocatorEnvironment environment;
    environment.executablePath = folder.Path() + "/Vastmoor Setup.exe";
    environment.commonDataFolder = folder.Path() + "/data";
    if (loose) {
        WriteFile(folder.Path() + "/" + Bootstrapper::kLauncherDbName, content);
        environment.archives = std::make_shared<OneFileArchive>("");
    } else {
        environment.archives = std::make_shared<OneFileArchive>(content);
    }
    WriteFile(folder.Path() + "/" + Bootstrapper::kSetupDbName, content);
    Bootstrapper::Locator locator(std::move(environment));

    const std::string locale = locator.Locale();
    FUZZ_CHECK(Bootstrapper::IsValidLocaleCode(locale));
    const std::string stored =
        loose ? (content.size() == 4 ? content : "") : content.substr(0, content.find('\0'));
    FUZZ_CHECK(locale == (Bootstrapper::IsValidLocaleCode(stored) ? stored : "enUS"));

    locator.SetTomePath(folder.Path() + "/" + Bootstrapper::kInstallerTomeName);
    const std::string version = locator.MajorInstallVersion();
    if (!version.empty()) {
        FUZZ_CHECK(version.find_first_of("\r\n") == std::string::npos);
        FUZZ_CHECK(std::string_view(" \t\f\v").find(version.back()) == std::string_view::npos);
        FUZZ_CHECK(std::string_view(" \t\f\v").find(version.front()) == std::string_view::npos);
        FUZZ_CHECK(FollowsKey(content, version));
    }
    return 0;
}
