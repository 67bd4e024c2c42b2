/*
 * Builds the parts of a setup or launcher run and carries the run out on a thread of its own.
 * Construction fills in the services the caller left out, parses the command line and decides
 * which updates are wanted. The thread then settles the product folder, opens the logs, finds a
 * session hash and hands over to the state machine. An exception from any of these steps ends the
 * run and reaches the controller as an error code and text, followed by the signal that work is
 * done. Defaults must be registered before Create to have an effect, and the destructor joins the
 * thread before it takes anything apart.
 */
#include "bootstrap/Bootstrap.h"

#include <exception>
#include <utility>

#include "applog/EntryStream.h"
#include "applog/LogFile.h"
#include "applog/Registry.h"
#include "applog/Source.h"
#include "base/file/File.h"
#include "base/string/Path.h"
#include "base/string/String.h"
#include "base/system/System.h"
#include "base/thread/Thread.h"
#include "bootstrap/CertificateTable.h"
#include "bootstrap/CrashReporterSetup.h"
#include "bootstrap/ErrorCatalog.h"
#include "bootstrap/ErrorTexts.h"
#include "bootstrap/LaunchManager.h"
#include "bootstrap/Personality.h"
#include "bootstrap/SessionToken.h"
#include "bootstrap/Texts.h"

namespace Bootstrapper {

namespace {

constexpr const vemo::log::Source& kLog = vemo::log::kMainSource;

// The marker starts with a slash so that it matches only at the start of a path component; the
// folder has none because it is joined to another path.
constexpr char kIgrMarker[] = "/Apps/Velmora";
constexpr char kIgrFolder[] = "Apps/Velmora";
constexpr char kAgentDatabaseName[] = ".agent.db";
constexpr size_t kIgrBaseSize = 260;
constexpr size_t kIgrCandidateSize = 520;

[[noreturn]] void ThrowMissing(const char* subsystem, const char* call) {
    throw BootstrapperException(
        2000,
        {{"message", std::string(subsystem) + " is not part of this program yet (" + call + ")."}});
}

// Stand-ins for subsystems that no maker was registered for: every call that would do work
// refuses, so the run ends on the error screen instead of pretending.
class MissingUpdateHandler final : public UpdateHandlerPort {
public:
    void FetchRemoteVersions(const std::string&, int32_t) override {
        ThrowMissing("The update handler", "FetchRemoteVersions");
    }
    bool IsSelfUpdateNeeded() override { ThrowMissing("The update handler", "IsSelfUpdateNeeded"); }
    void DownloadSetupUpdate() override {
        ThrowMissing("The update handler", "DownloadSetupUpdate");
    }
    int32_t GetInstalledSetupBuild() override {
        ThrowMissing("The update handler", "GetInstalledSetupBuild");
    }
    // The const queries answer 0 or an empty string instead of throwing, so merely reading them
    // does not end the run.
    int32_t RemoteBootstrapperBuild() const override { return 0; }
    std::string BootstrapperManifestUrl() const override { return {}; }
    bool IsAgentOutdated() override { ThrowMissing("The update handler", "IsAgentOutdated"); }
    bool InstallAgent(bool) override { ThrowMissing("The update handler", "InstallAgent"); }
    bool IsVerifiedExtractedProgram(const std::string&) override { return false; }
};

class MissingAgentManager final : public AgentManagerPort {
public:
    void StartAgent(int32_t, const std::string&) override {
        ThrowMissing("The agent manager", "StartAgent");
    }
    std::string AgentUserId() const override { return {}; }
    void UpdateAgent(BootstrapController&) override {
        ThrowMissing("The agent manager", "UpdateAgent");
    }
    ClientRecordStatus ClientStatus() override {
        ThrowMissing("The agent manager", "ClientStatus");
    }
    bool WaitForClientEvent(int32_t) override {
        ThrowMissing("The agent manager", "WaitForClientEvent");
    }
    // Stays silent because without an agent there is no client error to pass on; throwing here
    // would report a failure that did not happen.
    void ThrowIfClientFatalError() override {}
    bool IsUpdatePending() override { ThrowMissing("The agent manager", "IsUpdatePending"); }
    bool IsLaunchPending() override { ThrowMissing("The agent manager", "IsLaunchPending"); }
    void UpdateClient(BootstrapController&) override {
        ThrowMissing("The agent manager", "UpdateClient");
    }
    void InstallClientViaAgent(BootstrapController&) override {
        ThrowMissing("The agent manager", "InstallClientViaAgent");
    }
    void LaunchClientViaAgent(BootstrapController&) override {
        ThrowMissing("The agent manager", "LaunchClientViaAgent");
    }
    void RegisterClient(BootstrapController&, const std::string&) override {
        ThrowMissing("The agent manager", "RegisterClient");
    }
    void WaitForRegistration(BootstrapController&, const std::string&) override {
        ThrowMissing("The agent manager", "WaitForRegistration");
    }
    void InstallDesktopApp(BootstrapController&, const std::string&, const std::string&,
                           const std::string&, const std::string&, bool,
                           const std::string&) override {
        ThrowMissing("The agent manager", "InstallDesktopApp");
    }
    void ResetAgentWaitState() override {}
    // Called on the window thread, where nothing may throw; without an agent there is no form
    // to act on.
    void SetInstallShortcut(bool) override {}
    void ConfirmInstallConfiguration() override {}
    bool SetGameDirectory(const std::string&) override { return false; }
};

// Analytics never fails its caller, so without it nothing is sent and nothing else changes.
class NoAnalytics final : public AnalyticsPort {
public:
    void SetAnalyticsSessionInfo(const std::string&, bool) override {}
    void TrackBootstrapperStart(const std::string&, const std::string&, bool, bool,
                                const std::string&) override {}
    void ReportAnalyticsError(int32_t, const std::string&, const std::string&) override {}
    void TrackSelfPatch(const std::string&, int32_t) override {}
    void TrackBootstrapperStop() override {}
    void TrackExitPage(const std::string&) override {}
    void TrackInstallReport(const std::string&, const std::string&, int32_t, int32_t) override {}
    void SetCurrentStateName(const std::string&) override {}
    void BeginBenchmark(const std::string&) override {}
    void EndBenchmark(const std::string&) override {}
};

// The services used for whatever a caller of Create leaves unset. The mutex must be held for both
// reading and replacing them.
struct DefaultServices {
    std::mutex mutex;
    BootstrapServices services;
};

DefaultServices& Defaults() {
    // Never deleted, so no destructor runs at exit and code that runs late in shutdown can still
    // use it.
    static auto* defaults = new DefaultServices;
    return *defaults;
}

// Ends each argument with a zero byte and joins them: "a" and "bc" become the 5 bytes a, 0, b, c,
// 0. The size is passed along because the zeros inside would cut a plain C string short.
Quillmar::System::ArgumentList MakeArgumentList(const std::vector<std::string>& arguments) {
    std::string block;
    for (const std::string& argument : arguments) {
        block += argument;
        block += '\0';
    }
    return Quillmar::System::BuildArgumentList(block.data(), block.size());
}

}  // namespace

// Replaces the whole set, so a field left empty here also clears an earlier default. A Bootstrap
// that already exists is unaffected, as its constructor has taken what it needs.
void SetDefaultBootstrapServices(BootstrapServices services) {
    DefaultServices& defaults = Defaults();
    const std::lock_guard<std::mutex> lock(defaults.mutex);
    defaults.services = std::move(services);
}

std::shared_ptr<Bootstrap> Bootstrap::Create(BootstrapController* controller) {
    return Create(controller, {});
}

std::shared_ptr<Bootstrap> Bootstrap::Create(BootstrapController* controller,
                                             BootstrapServices services) {
    return std::make_shared<Bootstrap>(PrivateTag{}, controller, std::move(services));
}

// Defaults are applied field by field, so a caller can replace one service and keep the rest. The
// locator settings and the arguments have no default and come only from the caller.
Bootstrap::Bootstrap(PrivateTag, BootstrapController* controller, BootstrapServices services)
    : controller_(controller) {
    {
        DefaultServices& defaults = Defaults();
        const std::lock_guard<std::mutex> lock(defaults.mutex);
        const BootstrapServices& fallback = defaults.services;
        if (!services.system) services.system = fallback.system;
        if (!services.makeUpdateHandler) services.makeUpdateHandler = fallback.makeUpdateHandler;
        if (!services.makeAgentManager) services.makeAgentManager = fallback.makeAgentManager;
        if (!services.makeAnalytics) services.makeAnalytics = fallback.makeAnalytics;
    }
    // The lock is released by now, so the makers called in Construct may themselves register
    // defaults without a deadlock.
    system_ = services.system ? services.system : std::make_shared<SystemPort>();
    Construct(services);
}

void Bootstrap::Construct(BootstrapServices& services) {
    // The locator configures the crash reporter as soon as it takes its first agent folder,
    // so the handler is in place before the command line is parsed.
    SetConfigureCrashReporterHook(&ConfigureCrashReporter);
    locator_ = std::make_shared<Locator>(std::move(services.locator));
    launchManager_ = std::make_shared<LaunchManager>(locator_);
    if (services.makeUpdateHandler)
        updateHandler_ = services.makeUpdateHandler(controller_, locator_,
                                                    [this] { return analytics_; });
    // Covers both a missing maker and one that returned null. From here on updateHandler_ is never
    // null, and the same holds for the agent manager and analytics below, so the run uses them
    // without checks.
    if (!updateHandler_) updateHandler_ = std::make_unique<MissingUpdateHandler>();
    if (services.makeAgentManager) {
        agentManager_ = services.makeAgentManager(launchManager_, locator_);
    }
    if (!agentManager_) agentManager_ = std::make_unique<MissingAgentManager>();
    if (services.makeAnalytics) analytics_ = services.makeAnalytics();
    if (!analytics_) analytics_ = std::make_shared<NoAnalytics>();

    // The makers have already run, so the launch manager they were handed had not yet been given
    // its arguments. They may keep the pointer but must not base decisions on its options.
    if (services.arguments) {
        launchManager_->Initialize(MakeArgumentList(*services.arguments));
    } else {
        launchManager_->Initialize();
    }

    // A forced update or a manifest URL is enough in either mode. Otherwise only a setup process
    // that was not spawned wants a self-update: a spawned one gets false here, yet still wants the
    // agent and client updates below.
    selfUpdateWanted_ = launchManager_->ForceUpdate() || !launchManager_->ManifestUrl().empty() ||
                        (!launchManager_->Spawned() && launchManager_->IsSetupMode());
    agentUpdateWanted_ = launchManager_->IsSetupMode();
    clientUpdateWanted_ = launchManager_->IsSetupMode();

    EditionIndex.store(launchManager_->ProductType());
    SelectLocaleByName(locator_->Locale());
    LoadErrorCatalogs();
    // Called directly as well as through the hook, so the reporter ends up with the agent folder
    // as it stands once the command line has been applied.
    ConfigureCrashReporter(locator_->AgentDirectory(), kBootstrapperBuild);

    stepBenchmark_ = std::make_unique<Benchmark>(analytics_, "Startup");
    runBenchmark_ = std::make_unique<Benchmark>(analytics_, "Bootstrapper");
    // Comes last: the release store lets a thread that reads the state with acquire also see
    // everything built above.
    nextState_.store(STATE_CHECK_ENVIRONMENT, std::memory_order_release);
}

// The thread uses nearly every member, so it is joined before anything is released. For that
// reason the last reference must not be dropped on the bootstrapper thread, which cannot join
// itself.
Bootstrap::~Bootstrap() {
    if (thread_ != nullptr) {
        Quillmar::Thread::JoinThread(thread_);
        Quillmar::Thread::ReleaseThread(thread_);
        thread_ = nullptr;
    }
    // Reset by hand instead of being left to member destruction, which would come only after the
    // error catalogs and the log have been shut down below.
    stepBenchmark_.reset();
    runBenchmark_.reset();
    agentManager_.reset();
    ReleasePersonality();
    VEMO_LOG(kLog, vemo::log::kInfo) << "Bootstrapper work completed. Shutting down.";
    ClearErrorCatalogs();
    // The log's registry outlives this, so whatever the remaining members write while they go
    // (analytics performing its last requests) finds a valid, empty log.
    vemo::log::Shutdown();
}

// Receives a raw pointer that holds no reference; the object stays valid because its destructor
// waits for this thread.
intptr_t BootstrapperThreadEntry(void* bootstrap) {
    static_cast<Bootstrap*>(bootstrap)->ThreadMain();
    return 0;
}

bool Bootstrap::StartThread() {
    // The handle stays set after the thread has ended, so one Bootstrap runs once: a second call
    // returns false.
    if (thread_ != nullptr) return false;
    return Quillmar::Thread::CreateNamedThread(&thread_, &BootstrapperThreadEntry, this,
                                               "Bootstrapper");
}

void Bootstrap::WaitForThread() {
    // Only waits. The handle stays in thread_ for the destructor to release.
    if (thread_ != nullptr) Quillmar::Thread::JoinThread(thread_);
}

void Bootstrap::ThreadMain() {
    running_.exchange(true, std::memory_order_acq_rel);
    VEMO_LOG(kLog, vemo::log::kDebug) << "Bootstrapper thread started";
    try {
        RunThreadBody();
    } catch (const BootstrapperException& e) {
        PostExceptionToController(e);
    } catch (const std::exception& e) {
        // Other standard exceptions carry no code of their own, so they are shown under the
        // general code 2000 with their what() text as the message.
        PostExceptionToController(BootstrapperException(2000, {{"message", e.what()}}));
    }
    VEMO_LOG(kLog, vemo::log::kDebug) << "Bootstrapper thread completed";
    // The error texts were written above; setting work done publishes them to the window.
    if (controller_ != nullptr) controller_->SetWorkDone();
    // Last: once the controller sees the thread ended it may close and go, so nothing here
    // touches it afterwards.
    running_.exchange(false, std::memory_order_acq_rel);
}

// The order matters: detection may move the product folder, so it precedes creating that folder,
// and the logs are opened before the first information lines are written. An exception leaves at
// once and skips all later steps.
void Bootstrap::RunThreadBody() {
    const std::string ownPath = system_->ExecutablePath();
    if (ownPath.size() >= kMaxOwnPathLength) throw BootstrapperException(90);

    DetectIgrMode();
    CreateVemoDirectory();
    OpenLogFiles();

    VEMO_LOG(kLog, vemo::log::kInfo)
        << "Velmora " << (launchManager_->IsSetupMode() ? "Setup" : "Launcher") << " "
        << Locator::BuildVersion() << " started. ";
    VEMO_LOG(kLog, vemo::log::kInfo) << "Running from: " << locator_->OwnPath();
    Personality& personality = PersonalityOf();
    VEMO_LOG(kLog, vemo::log::kInfo)
        << "Configuration: locale=" << locator_->Locale() << " uid=" << locator_->Uid()
        << " productCode=" << personality.ProgramCode()
        << " productType=" << personality.ProductType();

    // Lets a process be started just to show an error. Throwing here goes straight to ThreadMain's
    // handlers, so no session hash is resolved and no start is tracked.
    if (launchManager_->ErrorCode() > 0) {
        VEMO_LOG(kLog, vemo::log::kWarning)
            << "An error code is set via command line argument. Raising that error now";
        // This code only says that the agent failed, so the agent's own code has to travel with it
        // to pick the right text.
        if (launchManager_->ErrorCode() == kAgentReportedError) {
            throw AgentException(launchManager_->AgentErrorCode());
        }
        throw BootstrapperException(launchManager_->ErrorCode());
    }

    if (system_->IsUserAdministrator()) VEMO_LOG(kLog, vemo::log::kInfo) << "Running as admin";

    if (!launchManager_->Session().empty()) {
        sessionHash_ = launchManager_->Session();
        VEMO_LOG(kLog, vemo::log::kInfo) << "Session hash found: " << sessionHash_;
    } else {
        ResolveSessionHash();
    }

    analytics_->TrackBootstrapperStart(locator_->Locale(), sessionHash_, igrMode_,
                                       launchManager_->IsSetupMode(), personality.ProgramCode());
    RunStateMachine();
}

// Looks for the product folder in two places: above the running program, if its path contains the
// marker and the agent database lies next to it, and then directly below the program's folder. A
// folder that was set explicitly wins over both.
void Bootstrap::DetectIgrMode() {
    if (locator_->IsVemoDirectoryExplicit()) return;
    const std::string folder =
        locator_->ProcessPath().empty() ? locator_->OwnFolder() : locator_->ProcessFolder();

    char base[kIgrBaseSize];
    // If the copy fails, for example on a path too long for the buffer, the empty base makes the
    // marker search find nothing. The second place is still tried, as it starts from folder
    // itself.
    if (!Quillmar::String::CopyToForwardSlashes(base, folder.c_str(), sizeof base)) base[0] = 0;
    const std::string forward = base;

    std::string candidate;
    if (const char* found =
            Quillmar::String::FindI(static_cast<ptrdiff_t>(forward.size()), base, kIgrMarker);
        found != nullptr) {
        // For "/opt/cafe/Apps/Velmora/bin" the match is at 9, so the database looked for is
        // "/opt/cafe/.agent.db".
        const size_t match = static_cast<size_t>(found - base);
        std::string database;
        Quillmar::String::PathJoinToString(forward.substr(0, match).c_str(), kAgentDatabaseName,
                                           database);
        // The marker in the path is not enough by itself; without the database this candidate is
        // dropped.
        if (Quillmar::File::IsRegularFile(database.c_str())) {
            // sizeof counts the terminator, hence the minus 1: 9 + 14 - 1 = 22 characters, which
            // gives "/opt/cafe/Apps/Velmora".
            candidate = forward.substr(0, match + sizeof kIgrMarker - 1);
        }
    }
    if (candidate.empty()) {
        char joined[kIgrCandidateSize];
        if (Quillmar::String::PathJoin(joined, sizeof joined, folder.c_str(), kIgrFolder)) {
            candidate = joined;
        }
    }
    // The joined path is only a guess until the directory is found to exist. Otherwise the mode
    // and the product folder stay as they were.
    if (candidate.empty() || !Quillmar::File::IsDirectory(candidate.c_str())) return;

    igrMode_ = true;
    locator_->SetVemoDirectory(candidate, false);
    // RunThreadBody settles the session hash only after this step, so the hash it settles on goes
    // out later, with TrackBootstrapperStart.
    analytics_->SetAnalyticsSessionInfo(sessionHash_, true);
}

void Bootstrap::CreateVemoDirectory() {
    const std::string folder = locator_->VemoDirectory();
    switch (Quillmar::File::GetType(folder.c_str())) {
        case Quillmar::File::kFileDirectory:
            return;
        case Quillmar::File::kFileRegular:
            throw BootstrapperException(14, {{"filename", folder}});
        // Whatever is neither a directory nor a regular file, including a missing path, goes on to
        // the attempt to create it.
        default:
            break;
    }
    if (EnsureDirectory(folder, true)) return;
    // Elevation is requested only if it could help and has not been tried: a process already
    // started elevated falls through to error 15 instead of restarting again and again.
    if (!system_->IsUserAdministrator() && system_->IsElevationAvailable() &&
        !launchManager_->Elevated()) {
        analytics_->ReportAnalyticsError(kAnalyticsErrorInvisible,
                                         "Failed to create Velmora directory", "");
        TriggerRestart(RESTART_ELEVATE);
        return;
    }
    throw BootstrapperException(15, {{"directory", folder}});
}

const std::string& Bootstrap::LogFolder() {
    // Worked out once and kept, so a later change of the product setup directory does not move the
    // log folder.
    if (logFolder_.empty()) {
        Quillmar::String::PathJoinToString(locator_->ProductSetupDirectory().c_str(), "Logs",
                                           logFolder_);
    }
    return logFolder_;
}

void Bootstrap::OpenLogFiles() {
    const std::string folder = LogFolder();
    if (RepairPathPermissions(folder, 0)) TriggerRestart(RESTART_ELEVATE);
    switch (Quillmar::File::GetType(folder.c_str())) {
        case Quillmar::File::kFileMissing:
            // The result is ignored and a full disk is not raised, so failing to make the log
            // folder does not stop the run.
            EnsureDirectory(folder, false);
            break;
        case Quillmar::File::kFileRegular:
            // A regular file that has the folder's name is removed to make room; if it cannot be
            // deleted, no folder is attempted.
            if (Quillmar::File::Delete(folder.c_str())) EnsureDirectory(folder, false);
            break;
        default:
            break;
    }
    vemo::log::AddLogFile(
        folder, launchManager_->IsSetupMode() ? "velmora-setup.log" : "velmora-launcher.log");
    // Both names are given whichever mode is running, so a setup run also covers the launcher's
    // logs and the other way round.
    vemo::log::RotateLogFiles(folder, {"velmora-setup", "velmora-launcher"});
}

bool Bootstrap::EnsureDirectory(const std::string& folder, bool checkDiskFull) {
    if (Quillmar::File::CreateDirectory(folder.c_str(), true)) return true;
    const Quillmar::File::FileErrorState* state = Quillmar::File::GetFileErrorState();
    // Worked out before IsDirectory is called, since another file call could replace the last
    // error.
    const bool diskFull = state != nullptr && state->lastError == Quillmar::File::kErrorDiskFull;
    // Creation can also fail because another process made the folder in the meantime; all that
    // counts is that it exists now.
    if (Quillmar::File::IsDirectory(folder.c_str())) return true;
    // Only callers that pass checkDiskFull get error 12; for the others a full disk is a plain
    // false.
    if (checkDiskFull && diskFull) throw BootstrapperException(12);
    return false;
}

void Bootstrap::ResolveSessionHash() {
    // Only setup looks for a token in its own executable. A failed read is just noted at debug
    // level, because an empty hash is replaced by a generated one below.
    if (launchManager_->IsSetupMode()) {
        std::string failure;
        sessionHash_ =
            ParseSessionToken(ReadSessionTokenFromFile(system_->ExecutablePath(), &failure));
        if (!failure.empty()) VEMO_LOG(kLog, vemo::log::kDebug) << failure;
    }
    if (sessionHash_.empty()) {
        sessionHash_ = GenerateSessionHash();
        VEMO_LOG(kLog, vemo::log::kInfo) << "Session hash generated. hash=" << sessionHash_;
    } else {
        VEMO_LOG(kLog, vemo::log::kInfo)
            << "Session hash extracted from process. hash=" << sessionHash_;
    }
}

bool Bootstrap::RepairPathPermissions(const std::string& folder, int32_t depth) {
    return system_->RepairPathPermissions(folder, depth, launchManager_->Elevated());
}

void Bootstrap::PostExceptionToController(const BootstrapperException& e) {
    VEMO_LOG(kLog, vemo::log::kError) << "Posting exception to controller: " << e;
    std::string code;
    std::string message;
    // Both conditions are needed: an agent error without an agent code has nothing to look up, so
    // it gets the bootstrapper's text for its general code.
    if (e.Code() == kAgentReportedError && e.AgentCode() != 0) {
        code = FormatAgentErrorCode(e.AgentCode());
        message = FormatAgentErrorText(e.AgentCode(), e.Details());
    } else {
        code = FormatBootstrapperErrorCode(e.Code());
        message = FormatBootstrapperErrorText(e.Code(), e.Details());
    }
    // Without a controller the error is only logged. ThreadMain calls SetWorkDone after this, so
    // the texts are in place by then.
    if (controller_ != nullptr) controller_->SetErrorTexts(code, message);
}

}  // namespace Bootstrapper
