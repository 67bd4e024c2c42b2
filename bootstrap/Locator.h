#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap/SetupArchiveAccess.h"

// Where the run's folders and files are, and which locale, uid and patch service it uses.
namespace Bootstrapper {

inline constexpr char kDefaultLocale[] = "enUS";
inline constexpr char kLauncherDbName[] = "Launcher.db";
inline constexpr char kSetupDbName[] = "Setup.db";
inline constexpr char kSetupArchiveName[] = "SetupWin.kvt";
inline constexpr char kVemoFolderName[] = "Velmora";
inline constexpr char kInstallerTomeName[] = "Installer Tome 1.KVT";
inline constexpr char kEncryptedInstallerTomeName[] = "Installer Tome 1.KVTE";
inline constexpr char kAgentExecutableName[] = "Agent.exe";
inline constexpr char kMakerFolderName[] = "Quillmar Entertainment";
// The desktop application's program code as the agent knows it.
inline constexpr char kDesktopAppProgramCode[] = "Vlx";

// This bootstrapper's build number and full version text, defined with the program's version
// note from one build setting (add_version_note), so the two never disagree.
extern const int32_t kBootstrapperBuild;
extern const char kBootstrapperVersion[];

// Install kinds of DetectInstallMedia.
inline constexpr int32_t kInstallKindTome = 1;
inline constexpr int32_t kInstallKindEncryptedTome = 2;

// Edition masks of InstalledAgentBuild. 0 counts as retail.
inline constexpr int32_t kAgentEditionRetail = 1;
inline constexpr int32_t kAgentEditionBeta = 2;
inline constexpr int32_t kAgentEditionTest = 4;
inline constexpr int32_t kAgentEditionAll = -1;

// Depth of a permission walk that has no limit.
inline constexpr int32_t kUnlimitedDepth = -1;

// The free bytes of the volume of the nearest folder of path (path itself or the first of its
// parents) that exists. 0 when no part of the path exists, for a relative path whose every
// part is missing, or when the volume cannot be asked.
uint64_t FreeDiskSpaceForPath(const std::string& path);
// The same measure, but nothing when no part of the path exists or the volume cannot be asked,
// so that a volume that cannot be measured is never taken for a full one.
std::optional<uint64_t> MeasureFreeDiskSpace(const std::string& path);

// Set up the crash reporter with the folder where the error reporter is looked for and the
// build number. The locator calls it each time it takes a new agent folder; the crash reporter
// installs it at start-up. Null (the default) does nothing. Safe from any thread.
using ConfigureCrashReporterHook = void (*)(const std::string& folder, int32_t build);
void SetConfigureCrashReporterHook(ConfigureCrashReporterHook hook);

// What a locator reads of its surroundings at construction; an empty field means the running
// program's own (tests give their own).
struct LocatorEnvironment {
    std::string executablePath;                    // default: the program file's path
    std::string commonDataFolder;                  // default: the shared application-data folder
    std::shared_ptr<SetupArchiveAccess> archives;  // default: CurrentSetupArchiveAccess()
};

struct PermissionCheckPath {
    std::string path;
    int32_t depth;  // kUnlimitedDepth or a number of levels
};

struct InstallerTome {
    std::string path;  // empty when none was found
    int32_t kind = 0;  // kInstallKindTome or kInstallKindEncryptedTome; 0 with no path
};

// One locator serves a run, shared by the objects that need it. Values are computed on first
// use and kept until a setter clears what it invalidates. Every call is safe from any thread;
// a setter running meanwhile is seen by a getter either wholly or not at all.
//
// Nothing here reports errors: an unreadable file or archive gives the default value.
class Locator {
public:
    // Reads the own path, turns archive repair off and takes the default Velmora folder
    // (data folder / "Velmora"), which configures the crash reporter once.
    explicit Locator(LocatorEnvironment environment = {});
    // Closes the setup archive when it is open.
    ~Locator();
    Locator(const Locator&) = delete;
    Locator& operator=(const Locator&) = delete;

    // Setters. A not explicit folder never replaces an explicit one. The Velmora folder moves
    // the setup folder (+ "Setup") and agent folder (+ "Agent") along, not explicitly.
    void SetVemoDirectory(const std::string& path, bool isExplicit);
    // Clears the product setup folder, the setup executable and the installed setup build.
    void SetSetupDirectory(const std::string& path, bool isExplicit);
    // Configures the crash reporter with the folder it takes. The agent executable follows the
    // current agent folder whether or not this one was taken.
    void SetAgentDirectory(const std::string& path, bool isExplicit);
    // Takes a valid locale code as explicit, clearing the uid, what depends on it and the
    // computed patch-service address. False, with a warning logged and nothing changed, for an
    // invalid code; true (nothing done) for the current locale.
    bool SetLocale(const std::string& locale);
    // The program that started this one. Clears the locale unless explicit, the uid, the
    // computed patch-service address and the major install version; closes the setup archive.
    void SetProcessPath(const std::string& path);
    // A patch-service address given on the command line: kept whatever the locale does.
    void SetPatchServiceUrl(const std::string& url);
    // A tome given on the command line. Clears the major install version.
    void SetTomePath(const std::string& path);
    // Kept for the update handler; -1 is not read yet.
    void SetInstalledSetupBuild(int32_t build);
    // Where the update handler keeps the setup and agent packages while it downloads them;
    // empty until it has chosen.
    void SetSetupDownloadPath(const std::string& path);
    void SetAgentDownloadPath(const std::string& path);

    // The stored locale, else the 4 bytes of "Launcher.db" beside the starting program (or
    // this one) when that file exists, else the start of "Launcher.db" in the setup archive
    // when there is no such file, else "enUS". A value that is not a valid locale code is
    // ignored with a warning: the loose file's then gives "enUS", as any other unfit loose file.
    std::string Locale() const;
    // The personality's uid, with "_" + locale when the personality asks for it; lower case.
    std::string Uid() const;
    // The given address, else the personality's for the locale.
    std::string PatchServiceUrl() const;
    // setup folder / uid.
    std::string ProductSetupDirectory() const;
    // product setup folder / the personality's setup file name.
    std::string SetupExecutablePath() const;
    // "Launcher.db" in the starting program's folder when one was given, else in the own one.
    std::string LauncherDbPath() const;
    static const char* BuildVersion() { return kBootstrapperVersion; }

    // The tome path when set, else DetectedTomePath.
    std::string TomePath() const;
    // The given tome path when it is a regular file, else the tome found in the starting
    // program's folder (or the own folder). Kept once found.
    std::string DetectedTomePath() const;
    // Once per locator: install kind and streamed from the given tome path, or from a tome
    // found beside the starting program (or this one), which then becomes the tome path.
    void DetectInstallMedia();
    // "Installer Tome 1.KVTE" (kind 2), else "Installer Tome 1.KVT" (kind 1), in folder, when
    // it is a regular file.
    InstallerTome FindInstallerTome(const std::string& folder) const;
    // The "expansion" or "majorinstallver" value of "Setup.db" beside the tome: the first
    // "key = value" that stays on one line, its trailing white space removed. Empty when there
    // is no tome path, no readable file or no such line.
    std::string MajorInstallVersion() const;

    // The open setup archive, opening the first of these that opens: beside the starting
    // program, the starting program itself, inside its folder's plain tome; then beside this
    // program, this program itself. 0 when none opens (tried again on the next call).
    SetupArchiveHandle SetupArchive() const;
    // The path the setup archive was opened from; empty for one opened from inside a tome.
    std::string SetupArchivePath() const;
    // Whether the setup archive holds anything under "Velmora". False without a setup archive.
    bool SetupArchiveHasVemoFolder() const;

    // The largest build of the agent folders "Agent.<build>", "Agent.beta.<build>" and
    // "Agent.ptr.<build>" beside the agent executable that hold an "Agent.exe", among the
    // editions of the mask, or among all when none of the mask's has one. 0 when no build is
    // above 0; -1 when the agent executable does not exist. A build beyond the int range does
    // not count. Keeps nothing.
    int32_t InstalledAgentBuild(int32_t editionMask) const;
    // The folders whose permissions the environment check walks: the Velmora folder without
    // depth limit, then the maker's folder in the data folder to depth 2.
    std::vector<PermissionCheckPath> PermissionCheckPaths() const;

    // Plain reads.
    std::string OwnPath() const;
    std::string OwnFolder() const;
    std::string OwnFileName() const;
    std::string CommonDataFolder() const;
    std::string VemoDirectory() const;
    bool IsVemoDirectoryExplicit() const;
    std::string SetupDirectory() const;
    bool IsSetupDirectoryExplicit() const;
    std::string AgentDirectory() const;
    bool IsAgentDirectoryExplicit() const;
    std::string AgentExecutablePath() const;
    bool IsLocaleExplicit() const;
    bool IsPatchServiceUrlGiven() const;
    std::string ProcessPath() const;
    std::string ProcessFolder() const;
    std::string ProcessFileName() const;
    int32_t InstalledSetupBuild() const;
    std::string SetupDownloadPath() const;
    std::string AgentDownloadPath() const;
    int32_t InstallKind() const;
    bool IsStreamed() const;
    bool IsInstallMediaDetected() const;

private:
    // Each *Locked member runs with mutex_ held.
    void SetVemoDirectoryLocked(const std::string& path, bool isExplicit, bool* configure);
    void SetSetupDirectoryLocked(const std::string& path, bool isExplicit);
    void SetAgentDirectoryLocked(const std::string& path, bool isExplicit, bool* configure);
    void ClearUidLocked() const;
    void CloseSetupArchiveLocked() const;
    std::string LocaleLocked() const;
    std::string UidLocked() const;
    std::string ProductSetupDirectoryLocked() const;
    std::string LauncherDbPathLocked() const;
    std::string SearchFolderLocked() const;
    SetupArchiveHandle SetupArchiveLocked() const;
    bool TryOpenArchiveLocked(const std::string& path) const;
    bool OpenNestedSetupArchiveLocked(const std::string& tomePath) const;
    void ConfigureCrashReporter(const std::string& folder) const;

    mutable std::mutex mutex_;
    std::shared_ptr<SetupArchiveAccess> archives_;

    std::string ownPath_;
    std::string ownFolder_;
    std::string ownFileName_;
    std::string commonDataFolder_;

    std::string vemoDirectory_;
    bool vemoExplicit_ = false;
    std::string setupDirectory_;
    bool setupExplicit_ = false;
    std::string agentDirectory_;
    bool agentExplicit_ = false;
    std::string agentExecutablePath_;

    std::string processPath_;
    std::string processFolder_;
    std::string processFileName_;

    std::string tomePath_;
    int32_t installKind_ = kInstallKindTome;
    bool streamed_ = true;
    bool mediaDetected_ = false;
    int32_t installedSetupBuild_ = -1;
    std::string setupDownloadPath_;
    std::string agentDownloadPath_;

    // Caches, filled by const getters.
    mutable std::string productSetupDirectory_;
    mutable std::string setupExecutablePath_;
    mutable std::string locale_;
    mutable bool localeExplicit_ = false;
    mutable std::string uid_;
    mutable std::string patchServiceUrl_;
    mutable bool patchServiceUrlGiven_ = false;
    mutable std::string detectedTomePath_;
    mutable std::string majorInstallVersion_;
    mutable SetupArchiveHandle setupArchive_ = 0;
    mutable std::string setupArchivePath_;
};

}  // namespace Bootstrapper
