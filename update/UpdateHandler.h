#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "archive/FileApi.h"
#include "bootstrap/BootstrapPorts.h"
#include "bootstrap/Locator.h"

// Is there a newer bootstrapper, is the agent older than the patch service's; and the download,
// signature check and extraction of either's archive.
namespace Bootstrapper {

// Download modes, which are also the progress zones the extraction shows in.
inline constexpr int32_t kDownloadModeSetup = 2;  // ZONE_EXTRACTSETUP
inline constexpr int32_t kDownloadModeAgent = 3;  // ZONE_EXTRACTAGENT
// Download steps.
inline constexpr int64_t kDownloadChunkBytes = 16384;
// Attempts of a download whose verification fails.
inline constexpr int32_t kMaxVerifyAttempts = 3;
// The package file's name in the product setup folder and in the agent folder.
inline constexpr char kPackageFileName[] = "SetupWin.kvt";

class UpdateHandler final : public UpdateHandlerPort {
public:
    struct Settings {
        // The key downloaded archives must be signed with; default the release key.
        std::array<uint8_t, 32> releaseKey = DefaultReleaseKey();
        // Where the digests of verified extracted programs are kept; default the user's config
        // folder.
        std::string verifiedRecordPath;
        // The program code the patch service is asked for; default the personality's.
        std::string programCode;
        // The pause between patch-service posts and between rename attempts; empty sleeps.
        std::function<void(int32_t milliseconds)> wait;
        // Called after each extraction, before its verification (tests change the tree there).
        std::function<void(const std::string& extractionDirectory, int32_t attempt)> afterExtract;

        static std::array<uint8_t, 32> DefaultReleaseKey();
    };

    UpdateHandler(BootstrapController* controller, std::shared_ptr<Locator> locator,
                  AnalyticsAccessor analytics);
    UpdateHandler(BootstrapController* controller, std::shared_ptr<Locator> locator,
                  AnalyticsAccessor analytics, Settings settings);
    // Closes the package file and shuts streaming down.
    ~UpdateHandler() override;
    UpdateHandler(const UpdateHandler&) = delete;
    UpdateHandler& operator=(const UpdateHandler&) = delete;

    void FetchRemoteVersions(const std::string& manifestUrl, int32_t latestVersion) override;
    // Kept by the locator; 0 when the setup program's version cannot be read or the program no
    // longer matches the record its verified download left.
    int32_t GetInstalledSetupBuild() override;
    bool IsSelfUpdateNeeded() override;
    void DownloadSetupUpdate() override;
    bool IsAgentOutdated() override;
    bool InstallAgent(bool verify) override;
    int32_t RemoteBootstrapperBuild() const override;
    std::string BootstrapperManifestUrl() const override;
    bool IsVerifiedExtractedProgram(const std::string& path) override;

    int32_t RemoteAgentBuild() const;
    std::string AgentManifestUrl() const;

    // True when the archive was downloaded, its signature verified, extracted and (when asked)
    // verified; false after a quit request or three failed verifications. Throws the codes of
    // the mode (RemapAgentErrorCode) and the extractor's, and 91 when a setup extraction cannot
    // be recorded as verified.
    bool DownloadAndExtract(const std::string& manifestUrl, const std::string& streamingPath,
                            const std::string& packagePath, const std::string& extractionDirectory,
                            int32_t mode, bool verify);

    // In the agent mode 70 -> 82, 71 -> 78, 72 -> 79, 73 -> 80, 76 -> 81; else unchanged.
    static int32_t RemapAgentErrorCode(int32_t code, int32_t mode);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Bootstrapper
