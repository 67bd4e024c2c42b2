/*
 * Finds out whether the setup program and the Agent are older than the builds on offer, and
 * downloads, checks and unpacks their packages. Remote builds and manifest addresses are fetched
 * once and kept in Impl; the update checks and both installs make sure of that fetch first. Both
 * installs share DownloadAndExtract, which streams a package to disk, checks its signature,
 * extracts it, records digests of what it wrote and can verify the result and try again. Those
 * digests later decide whether a setup program found on disk counts as installed. Failures leave
 * as exceptions, while a quit request leaves as a plain false.
 */
#include "update/UpdateHandler.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "applog/EntryStream.h"
#include "applog/Source.h"
#include "archive/ArchiveApi.h"
#include "archive/Enumerator.h"
#include "archive/FileApi.h"
#include "archive/Signature.h"
#include "base/file/File.h"
#include "base/string/Path.h"
#include "bootstrap/BootstrapperException.h"
#include "bootstrap/CrashReporterSetup.h"
#include "bootstrap/Personality.h"
#include "streaming/StreamingControl.h"
#include "update/Extractor.h"
#include "update/FileVersion.h"
#include "update/ReleaseKey.h"
#include "update/VerifiedPrograms.h"
#include "update/Versioner.h"

namespace Bootstrapper {
namespace {

using Quillmar::Kelvat::HZFILERecord;

constexpr const vemo::log::Source& kLog = vemo::log::kUpdateHandlerSource;

// ZFileOpenFile: look on disk and skip the archives; and its "opened on disk".
constexpr uint32_t kOpenOnDiskFlags = 9;

// Runs at the end of its scope, however the scope ends.
template <typename Action>
class ScopeExit {
public:
    explicit ScopeExit(Action action) : action_(std::move(action)) {}
    // A destructor is noexcept by default, so an action that throws would end the process.
    ~ScopeExit() { action_(); }
    // A copy would run the action a second time.
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Action action_;
};

}  // namespace

// State shared by the handler's methods. The controller may be null and the analytics accessor may
// be empty or yield null, which the helpers below absorb. The locator is used without a check, so
// it must be set.
struct UpdateHandler::Impl {
    BootstrapController* controller = nullptr;
    // Open during a DownloadAndExtract attempt and null otherwise. Whoever closes it must null it,
    // because the destructor closes whatever is left here.
    HZFILERecord* packageFile = nullptr;
    std::shared_ptr<Locator> locator;
    // Set once the remote values are in place; later fetches then return at once, whatever
    // arguments they bring.
    bool fetched = false;
    // 0 means no remote build is known, and then no self-update is called for.
    int32_t remoteSetupBuild = 0;
    int32_t remoteAgentBuild = 0;
    std::string setupManifestUrl;
    std::string agentManifestUrl;
    AnalyticsAccessor analytics;
    Settings settings;
    // Must stay below settings: members are built in the order of declaration, and this one is
    // built from settings.verifiedRecordPath.
    VerifiedPrograms verified;

    Impl(BootstrapController* c, std::shared_ptr<Locator> l, AnalyticsAccessor a, Settings s)
        : controller(c),
          locator(std::move(l)),
          analytics(std::move(a)),
          settings(std::move(s)),
          verified(settings.verifiedRecordPath) {}

    // The accessor is asked again at each use, so a port that appears or goes away later is
    // noticed. An empty accessor and a null port look the same to callers.
    std::shared_ptr<AnalyticsPort> Analytics() const { return analytics ? analytics() : nullptr; }
    void Report(const std::string& message, const std::string& info) const {
        if (const auto port = Analytics()) {
            port->ReportAnalyticsError(kAnalyticsErrorInvisible, message, info);
        }
    }
    // Without a controller nobody can quit, so downloads run to their end.
    bool QuitRequested() const { return controller != nullptr && controller->QuitRequested(); }
    void SetProgress(int32_t zone, float fraction) const {
        if (controller != nullptr) controller->SetProgressZone(zone, fraction);
    }
    int32_t CurrentZone() const {
        return controller != nullptr ? controller->CurrentProgressZone() : 0;
    }

    bool RecordExtraction(const std::string& directory, const std::vector<ExtractedFile>& files);
};

// The digests of the files extracted, taken from the signed archive's bytes as they were
// written rather than from the disk: a file the renaming did not replace, or one changed since,
// never matches its record.
bool UpdateHandler::Impl::RecordExtraction(const std::string& directory,
                                           const std::vector<ExtractedFile>& files) {
    // A failure is logged and returned, not thrown, because the caller treats it as fatal for a
    // setup program and bearable for the Agent.
    if (verified.Record(directory, files)) return true;
    VEMO_LOG(kLog, vemo::log::kWarning) << "Could not record the verified programs of "
                                        << directory << " in " << verified.RecordPath();
    return false;
}

std::array<uint8_t, 32> UpdateHandler::Settings::DefaultReleaseKey() {
    std::array<uint8_t, 32> key{};
    // Copies 32 bytes, the size of the array, so kReleasePublicKey must hold at least that many.
    std::memcpy(key.data(), kReleasePublicKey, key.size());
    return key;
}

UpdateHandler::UpdateHandler(BootstrapController* controller, std::shared_ptr<Locator> locator,
                             AnalyticsAccessor analytics)
    : UpdateHandler(controller, std::move(locator), std::move(analytics), Settings()) {}

UpdateHandler::UpdateHandler(BootstrapController* controller, std::shared_ptr<Locator> locator,
                             AnalyticsAccessor analytics, Settings settings)
    : impl_(std::make_unique<Impl>(controller, std::move(locator), std::move(analytics),
                                   std::move(settings))) {}

UpdateHandler::~UpdateHandler() {
    // The package is closed before streaming shuts down, the same order as at the end of an
    // attempt.
    if (impl_->packageFile != nullptr) {
        Quillmar::Kelvat::ZFileCloseFile(impl_->packageFile);
        impl_->packageFile = nullptr;
    }
    // Runs even if no session was started or an attempt has already ended it, so the call has to
    // tolerate being repeated.
    Quillmar::Streaming::ShutdownStreaming();
}

// The first call that completes decides the values. After FetchRemoteVersions(url, 1200) the setup
// build stays 1200, and a later call with "" and 0 changes nothing. A nonzero version also skips
// the Versioner, which leaves the Agent's build at 0 and its manifest address empty.
void UpdateHandler::FetchRemoteVersions(const std::string& manifestUrl, int32_t latestVersion) {
    Impl& self = *impl_;
    if (self.fetched) return;
    self.remoteSetupBuild = latestVersion;
    self.setupManifestUrl = manifestUrl;
    if (self.remoteSetupBuild == 0) {
        // A program code from the settings takes precedence over the personality's own.
        const std::string programCode = self.settings.programCode.empty()
                                            ? PersonalityOf().ProgramCode()
                                            : self.settings.programCode;
        Versioner versioner(self.locator->PatchServiceUrl(), programCode, self.analytics,
                            self.settings.wait);
        versioner.FetchVersions(&self.setupManifestUrl, &self.remoteSetupBuild,
                                &self.agentManifestUrl, &self.remoteAgentBuild);
    }
    // Set last, so that an exception from the Versioner leaves it false and the next call starts
    // over.
    self.fetched = true;
}

int32_t UpdateHandler::GetInstalledSetupBuild() {
    Locator& locator = *impl_->locator;
    // -1 means the build has not been read yet. The answer is kept in the locator, so the file is
    // examined again only after the value is put back to -1.
    if (locator.InstalledSetupBuild() == -1) {
        const std::string path = locator.SetupExecutablePath();
        // Only a setup program as a verified download left it counts: any other (planted,
        // changed, or one whose record is lost) would never be started, so it is downloaded
        // anew instead of standing in the way of every later run.
        FileVersion version;
        // The version alone is not enough. A file of build 1500 without a matching record gives 0,
        // as if no setup program were there.
        const bool counts = GetFileVersion(path, &version) && impl_->verified.IsVerified(path);
        locator.SetInstalledSetupBuild(counts ? version.build : 0);
    }
    return locator.InstalledSetupBuild();
}

bool UpdateHandler::IsSelfUpdateNeeded() {
    FetchRemoteVersions("", 0);
    const int32_t installed = GetInstalledSetupBuild();
    // The newer of the installed setup and the running bootstrapper is what counts. With a running
    // build of 1200 and a remote one of 1300, an unverified setup (0) gives true and a verified
    // 1300 gives false.
    return std::max(installed, kBootstrapperBuild) < impl_->remoteSetupBuild;
}

void UpdateHandler::DownloadSetupUpdate() {
    Locator& locator = *impl_->locator;
    // A path set earlier is kept; the default is filled in only when there is none.
    if (locator.SetupDownloadPath().empty()) {
        std::string path;
        Quillmar::String::PathJoinToString(locator.ProductSetupDirectory().c_str(),
                                           kPackageFileName, path);
        locator.SetSetupDownloadPath(path);
    }
    FetchRemoteVersions("", 0);
    // Extraction goes to the product's setup directory while streaming works in the Vemo
    // directory. Verification is off, so one successful pass is enough, and a false result can
    // only mean that the user quit.
    const bool done = DownloadAndExtract(
        impl_->setupManifestUrl, locator.VemoDirectory(), locator.SetupDownloadPath(),
        locator.ProductSetupDirectory(), kDownloadModeSetup, false);
    // The setup program there is another now: its build is read again when next asked.
    if (done) locator.SetInstalledSetupBuild(-1);
}

bool UpdateHandler::IsAgentOutdated() {
    FetchRemoteVersions("", 0);
    const int32_t installed = impl_->locator->InstalledAgentBuild(kAgentEditionRetail);
    VEMO_LOG(kLog, vemo::log::kDebug) << "Installed Agent is version " << installed
                                      << ", remote Agent is version " << impl_->remoteAgentBuild;
    // An Agent newer than the remote one is left alone, since only a strictly lower build is
    // outdated. Just the retail edition is compared.
    return installed < impl_->remoteAgentBuild;
}

// False means that the user quit or that verification failed on the last attempt; other failures
// of the download come out as exceptions.
bool UpdateHandler::InstallAgent(bool verify) {
    Impl& self = *impl_;
    Locator& locator = *self.locator;
    // Reported before the download, so the builds sent are those found before the install.
    if (const auto analytics = self.Analytics()) {
        analytics->TrackInstallReport("install-agent", "/install/agent/",
                                      locator.InstalledAgentBuild(kAgentEditionRetail),
                                      locator.InstalledAgentBuild(kAgentEditionBeta));
    }
    if (locator.AgentDownloadPath().empty()) {
        std::string path;
        Quillmar::String::PathJoinToString(locator.AgentDirectory().c_str(), kPackageFileName,
                                           path);
        locator.SetAgentDownloadPath(path);
    }
    FetchRemoteVersions("", 0);
    if (!DownloadAndExtract(self.agentManifestUrl, locator.AgentDirectory(),
                            locator.AgentDownloadPath(), locator.AgentDirectory(),
                            kDownloadModeAgent, verify)) {
        return false;
    }
    // Done after a successful extraction, as it works on the directory that was just filled.
    ConfigureCrashReporter(locator.AgentDirectory(), kBootstrapperBuild);
    return true;
}

// This getter and the three below it do not fetch. Before the first FetchRemoteVersions they
// return 0 or an empty string.
int32_t UpdateHandler::RemoteBootstrapperBuild() const {
    return impl_->remoteSetupBuild;
}

std::string UpdateHandler::BootstrapperManifestUrl() const {
    return impl_->setupManifestUrl;
}

int32_t UpdateHandler::RemoteAgentBuild() const {
    return impl_->remoteAgentBuild;
}

std::string UpdateHandler::AgentManifestUrl() const {
    return impl_->agentManifestUrl;
}

bool UpdateHandler::IsVerifiedExtractedProgram(const std::string& path) {
    return impl_->verified.IsVerified(path);
}

// DownloadAndExtract raises one set of codes for both packages, and this turns them into the
// Agent's own: a failed download is 72 for the setup program and 79 for the Agent. Codes without a
// counterpart pass through unchanged.
int32_t UpdateHandler::RemapAgentErrorCode(int32_t code, int32_t mode) {
    if (mode != kDownloadModeAgent) return code;
    switch (code) {
        case 70:
            return 82;
        case 71:
            return 78;
        case 72:
            return 79;
        case 73:
            return 80;
        case 76:
            return 81;
        default:
            return code;
    }
}

// Returns true once the package is extracted and, if asked, verified. Only a failed verification
// is tried again; a failed download, open, signature check or extraction throws at its first
// occurrence. The package is deleted after each attempt, so a retry downloads it anew.
bool UpdateHandler::DownloadAndExtract(const std::string& manifestUrl,
                                       const std::string& streamingPath,
                                       const std::string& packagePath,
                                       const std::string& extractionDirectory, int32_t mode,
                                       bool verify) {
    namespace Kelvat = Quillmar::Kelvat;
    Impl& self = *impl_;
    // Builds the exception and leaves the throw to the caller, so each exit stays visible where it
    // happens.
    const auto fail = [mode](int32_t code) {
        return BootstrapperException(RemapAgentErrorCode(code, mode));
    };

    for (int32_t attempt = 0;;) {
        bool ok = true;
        // A new context for each attempt, so the file count and the archive handle start from zero
        // again.
        ExtractionContext context;
        context.extractionDirectory = extractionDirectory;
        context.controller = self.controller;
        context.analytics = self.analytics;
        context.wait = self.settings.wait;
        std::vector<ExtractedFile> extracted;
        // Runs for each file during extraction and hashes the bytes in memory. It refers to this
        // attempt's list, so the context must not be used beyond the attempt.
        context.onFileWritten = [&extracted](const std::string& name, const void* data,
                                             uint64_t size) {
            Sha256 sha;
            sha.Update(data, static_cast<size_t>(size));
            extracted.push_back({name, sha.Finish()});
        };
        // Nothing of an attempt outlives it: no archive, no open package, no streaming session
        // and no package file on disk, whether it returns, retries or throws.
        const ScopeExit cleanUp([&] {
            if (context.archive != 0) Kelvat::ZFileCloseArchive(context.archive);
            context.archive = 0;
            if (self.packageFile != nullptr) Kelvat::ZFileCloseFile(self.packageFile);
            self.packageFile = nullptr;
            Quillmar::Streaming::ShutdownStreaming();
            Quillmar::File::Delete(packagePath.c_str());
        });

        FetchRemoteVersions("", 0);
        VEMO_LOG(kLog, vemo::log::kDebug)
            << "Downloading and extracting archive. mfil=" << manifestUrl
            << " path=" << streamingPath;
        Extractor::CreateParentDirectory(packagePath, self.analytics);

        // Streaming has to be up before the package is opened, because the open below is expected
        // to yield a file that the manifest serves.
        if (!Quillmar::Streaming::InitializeStreaming(manifestUrl.c_str(), streamingPath.c_str())) {
            VEMO_LOG(kLog, vemo::log::kError)
                << "Failed to initialize streaming from manifest: " << manifestUrl;
            throw fail(70);
        }

        HZFILERecord* package = nullptr;
        const int32_t opened =
            Kelvat::ZFileOpenFile(0, packagePath.c_str(), kOpenOnDiskFlags, &package);
        // Stored before the checks below, which may throw, so that the clean-up closes the package
        // in that case too.
        self.packageFile = package;
        // All bits set stands for a size that could not be had, and a null package is given the
        // same value, so one comparison covers both.
        const uint64_t size = package != nullptr ? Kelvat::ZFileGetFileSize(package) : ~0ull;
        Quillmar::File::StreamRecord* record =
            package != nullptr ? Kelvat::ZFileGetStreamRecord(package) : nullptr;
        // A size that cannot be had is as good as no package; and a package the manifest serves
        // whose storage would not open (no room for it, say) is opened as whatever lies on
        // disk, which nobody downloaded.
        if (opened != Kelvat::kOpenedFromDisk || package == nullptr || size == ~0ull ||
            (Quillmar::Streaming::IsManifestFile(packagePath.c_str()) &&
             !Quillmar::Streaming::IsStreamedFile(record))) {
            VEMO_LOG(kLog, vemo::log::kError)
                << "Failed to open file or preallocate space for package: " << packagePath;
            throw fail(71);
        }
        uint64_t offset = 0;
        uint64_t chunk = kDownloadChunkBytes;
        while (!self.QuitRequested() && offset != size) {
            // Trims the last piece. With chunks of 100 and a size of 250 the pieces are 100, 100
            // and 50, and the progress goes 0.4, 0.8, 1. An empty package skips the loop, so there
            // is no division by zero.
            chunk = std::min(chunk, size - offset);
            const auto at = static_cast<int64_t>(offset);
            const auto length = static_cast<int64_t>(chunk);
            // A range already on disk is not requested again but still moves the progress on.
            if (!Quillmar::Streaming::IsStreamedRangeLocal(record, at, length)) {
                // A request that gave up on the range still returns true: its status says so.
                int32_t status = 0;
                if (!Quillmar::Streaming::RequestStreamedRange(record, at, length, &status, 0) ||
                    status != 0) {
                    VEMO_LOG(kLog, vemo::log::kError)
                        << "Failed to download archive from mfil: " << manifestUrl;
                    throw fail(72);
                }
            }
            offset += chunk;
            self.SetProgress(self.CurrentZone(), static_cast<float>(static_cast<double>(offset) /
                                                                    static_cast<double>(size)));
        }
        // Also catches a quit that came during the last piece, before anything is extracted.
        if (self.QuitRequested()) return false;

        VEMO_LOG(kLog, vemo::log::kInfo) << "Extracting from archive: " << packagePath;
        // The mode doubles as the number of the progress zone, so extraction reports in a zone of
        // its own while the download stayed in the current one.
        self.SetProgress(mode, 0);
        const std::string fileName = Kelvat::ZFileGetFileName(package);
        if (!Kelvat::ZFileOpenArchiveFromFile(package, fileName.c_str(), 0, 0, &context.archive)) {
            // A failed open may have left something in the handle; zero tells the clean-up that
            // there is no archive to close.
            context.archive = 0;
            VEMO_LOG(kLog, vemo::log::kError)
                << "Failed to open file as archive. file=" << fileName;
            self.Report("Open Archive Failure", fileName);
            throw fail(73);
        }
        // Nothing of an archive whose signature does not hold is written or started.
        if (!Kelvat::VerifyArchiveSignature(context.archive, self.settings.releaseKey.data())) {
            VEMO_LOG(kLog, vemo::log::kError)
                << "The archive's signature does not verify. file=" << fileName
                << " error=" << Kelvat::ZFileLastError.load();
            self.Report("Archive Signature Failure", fileName);
            // The same code as for a package that is no archive (80 for the Agent); the log and
            // the analytics message tell the two apart.
            throw fail(73);
        }

        Extractor::ExtractArchive(context, "");
        if (context.fileCount == 0) {
            // Checked before the failure is raised, because a quit during extraction can also
            // leave the count at zero.
            if (self.QuitRequested()) return false;
            throw fail(76);
        }
        // Also when a quit request stopped the renaming: what stayed under its temporary name
        // never matches, and what was renamed is the archive's.
        const bool recorded = self.RecordExtraction(extractionDirectory, extracted);
        if (self.QuitRequested()) return false;
        // A setup program without its record would never be started.
        if (!recorded && mode == kDownloadModeSetup) {
            VEMO_LOG(kLog, vemo::log::kError)
                << "Failed to record the extracted setup program. directory="
                << extractionDirectory;
            // Thrown without remapping, since this point is reached in setup mode alone.
            throw BootstrapperException(91);
        }
        // Gets the attempt counted from 0. It runs after the digests are recorded and before
        // verification, so a file changed here can still be caught below.
        if (self.settings.afterExtract) self.settings.afterExtract(extractionDirectory, attempt);

        if (verify) {
            Kelvat::Enumerator* enumerator = nullptr;
            // The extraction is verified only if the probe succeeds. The enumerator may be set
            // even when one of them fails, so it is closed separately, and before the clean-up
            // closes the archive.
            ok = Extractor::ProbeArchive(context, "", &enumerator) &&
                 Extractor::VerifyExtraction(context, enumerator);
            if (enumerator != nullptr) Kelvat::ZFileCloseArchiveEnumerator(enumerator);
            if (!ok) {
                VEMO_LOG(kLog, vemo::log::kWarning)
                    << "Agent verification failed. Retrying Agent download/extract. retryCount="
                    << attempt + 1;
            }
        }
        // Shown as complete even after a failed verification; the next attempt sets the zone back
        // to 0 when it begins to extract.
        self.SetProgress(mode, 1);

        ++attempt;
        // If the limit were 3, two failures would go round again and a third would return false,
        // while a success on the third attempt returns true here.
        if (attempt >= kMaxVerifyAttempts) {
            if (!ok) {
                VEMO_LOG(kLog, vemo::log::kWarning)
                    << "Agent verification failed. Could not verify that the Agent "
                       "download/extraction was successful.";
            }
            return ok;
        }
        // Otherwise the body ends, the clean-up runs, and the loop starts over with a fresh
        // download.
        if (ok) return true;
    }
}

}  // namespace Bootstrapper
