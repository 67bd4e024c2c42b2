#pragma once
// The client's model of each game: what the agent reports about it (server data, progress, the
// install form) and what the application asks for (the install request), with the readers of
// the agent's replies, the writers of the bodies sent back and the merge of a game document.
//
// Every record is reference counted and travels in Scoped holders. The policy thread is the only
// writer; a GameData's holders are swapped under its lock, and readers on other threads take a
// copy under that lock (Snapshot) rather than reading the held record as it changes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/AgentEnums.h"
#include "agent/HashedKey.h"
#include "agent/Operation.h"
#include "agent/Policy.h"
#include "agent/Scoped.h"
#include "base/lock/CriticalSection.h"
#include "base/lock/RefCounted.h"
#include "json/Element.h"

namespace Agent {

// How the agent brings a game up to date ("update_method").
enum UpdateMethod : int32_t {
    kUpdatePatchOnDemand = 0,  // "patch on demand"
    kUpdateClientUpdate = 1,   // "client update"
    kUpdateMethodUnknown = 2,  // not said: no version checks follow
};

// ---- the agent's view of a game --------------------------------------------------------------

struct ServerFields {
    bool known = false;  // a game document was read
    bool playable = false;
    bool downloadComplete = false;
    bool patchApplicationComplete = false;
    bool backgroundDownloadComplete = false;
    bool backgroundDownloadAvailable = false;
    bool needsRebase = false;
    int32_t updateMethod = kUpdateMethodUnknown;
    double updateProgress = 0;
    std::string installDir;
    std::string localVersion = "0.0.0.0";
    std::string currentVersion = "0.0.0.0";
    bool supportsMultibox = false;
    std::string selectedLocale;
    std::vector<std::string> displayLocales;
    std::vector<std::string> installedLocales;
    int64_t lastPlayed = 0;
    bool changed = false;  // the record was replaced or found different

    // Every reported member; the marks known and changed are not compared.
    bool SameReport(const ServerFields& other) const;
};

class ServerData : public Quillmar::Lock::RefCounted, public ServerFields {
public:
    ServerData() = default;
    explicit ServerData(const ServerFields& fields) : ServerFields(fields) {}
    const ServerFields& Fields() const { return *this; }
};

// Equal when the reports are equal, whatever the marks.
inline bool operator==(const ServerData& a, const ServerData& b) {
    return a.SameReport(b);
}

// Reads every member of the server table from reply into record; members that are absent or of
// another type keep the record's values. Always true.
bool ReadServerData(const json::Object& reply, ServerData& record);
// The same members, assigning only values that differ; true when any did. Marks are untouched.
bool UpdateServerData(const json::Object& reply, ServerData& record);

// ---- progress of an install, update or backfill ----------------------------------------------

struct ProgressFields {
    int32_t state = 0;
    int32_t error = 0;
    std::map<std::string, std::string> details;
    double progress = 0;
    double playableProgress = 0;
    int32_t timePlayable = 0;
    int32_t timeComplete = 0;
    int32_t downloadRate = 0;
    int64_t downloadRemaining = 0;
    std::string errorMessage;
    std::vector<double> thresholds;
    bool paused = false;
    bool updateApplied = false;
    bool criticalUpdate = false;
    int64_t size = 0;
    std::vector<int64_t> downloadTotal;
    std::vector<int64_t> downloadCurrent;
    std::vector<int64_t> updateTotal;
    std::vector<int64_t> updateCurrent;
    int32_t previousError = 0;  // the error before the last read
};

class InstallProgressInfo : public Quillmar::Lock::RefCounted, public ProgressFields {
public:
    InstallProgressInfo() = default;
    explicit InstallProgressInfo(const ProgressFields& fields) : ProgressFields(fields) {}
};

// previousError := error, then every member of the progress table is read, assigning only values
// that differ; true when any did. An "error_details" object replaces the details with its string
// members; a numeric array replaces the held one with its numbers (other elements skipped).
bool ReadInstallProgressInfo(const json::Object& reply, InstallProgressInfo& record);

// The same read into a copy of held, which then replaces it: a record handed to listeners is
// never changed under them. True when anything changed.
bool ReadInstallProgressCopy(const json::Object& reply, Scoped<InstallProgressInfo>& held);

// ---- the form the agent asks to be filled in -------------------------------------------------

struct InstallFormFields {
    struct GameDir {
        int64_t requiredSpace = 0;
        std::string defaultDir;
        std::string dirName;
        std::string gameDir;
        bool replaceInstall = false;
        int32_t warning = 0;
        int32_t error = 0;
    } gameDir;
    struct AuthenticationKey {
        std::vector<std::string> url;
        std::string authenticationKey;
        int32_t error = 0;
    } authenticationKey;
    struct TomePath {
        int32_t error = 0;
        std::string tomePath;
        std::string tomeDir;
        std::string tomeTorrent;
    } tomePath;
    struct Language {
        std::vector<std::string> list;
        std::vector<std::string> defaults;
        std::vector<std::string> language;
        int32_t error = 0;
    } language;
    struct Eula {
        std::string url;
        bool eula = false;
        int32_t error = 0;
    } eula;
    bool finalized = false;
};

class InstallForm : public Quillmar::Lock::RefCounted, public InstallFormFields {};

// Reads the sections "eula", "tome_path", "game_dir", "language", "authentication_key" in that
// order, then "finalized"; an absent section is reset to its defaults. False as soon as a present
// section is not an object: the sections read before it stay, the later ones are untouched.
bool ReadInstallForm(const json::Object& form, InstallForm& record);

// ---- what the application asks for -----------------------------------------------------------

struct RequestFields {
    std::string gameDir;
    int32_t expansionLevel = 0;
    std::string primaryLanguage;
    std::string selectedLocaleAudio;
    std::string selectedLocale;
    std::string shortcut = "all";
    std::vector<std::string> languages;
    std::string authenticationKey;
    bool eula = false;
    bool finalized = false;
    InstallType installType = kInstallDownload;
    std::string tome;  // a tome path (installType 1) or a torrent name (0)
};

class LocalRequestInfo : public Quillmar::Lock::RefCounted, public RequestFields {
public:
    LocalRequestInfo() = default;
    explicit LocalRequestInfo(const RequestFields& fields) : RequestFields(fields) {}
};

// The body answering the install form.
std::string WriteInstallForm(const RequestFields& request);

// Marks of ApplyInstallParameters.
enum InstallParameterMarks : int {
    kParametersTriggerInstall = 1,  // the install operation is to run again
    kParametersRequestChanged = 2,
};

// Applies the members of parameters to request, each only when present with its type and
// different from the held value; the marks of what changed. With no mark, a true
// "force_interrupt" gives the trigger mark.
int ApplyInstallParameters(RequestFields& request, const json::Object& parameters);

// ---- a game's data ---------------------------------------------------------------------------

class GameData : public Quillmar::Lock::RefCounted {
public:
    explicit GameData(const std::string& uid);

    const HashedKey& PolicyName() const { return policyName_; }

    // The held holders, for the policy thread.
    Scoped<ServerData> Server() const;
    Scoped<LocalRequestInfo> Request() const;
    void SetServer(Scoped<ServerData> server);
    void SetRequest(Scoped<LocalRequestInfo> request);

    // Copies made under the lock, for readers on other threads: they stay as they are while the
    // held records go on changing.
    ServerFields ServerSnapshot() const;
    RequestFields RequestSnapshot() const;

    // Runs edit on the held record under the lock, so a snapshot never sees half an edit.
    template <typename Edit>
    auto EditServer(Edit&& edit) {
        Quillmar::Lock::CriticalSectionLock hold(lock_);
        return edit(*server_);
    }
    template <typename Edit>
    auto EditRequest(Edit&& edit) {
        Quillmar::Lock::CriticalSectionLock hold(lock_);
        return edit(*request_);
    }

private:
    const HashedKey policyName_;
    mutable Quillmar::Lock::CriticalSection lock_;
    Scoped<ServerData> server_;
    Scoped<LocalRequestInfo> request_;
};

// ApplyInstallParameters on the game data's request, under its lock.
int ApplyInstallParameters(GameData& data, const json::Object& parameters);

// ---- the client's record of one game ---------------------------------------------------------

// What a merge asks of the resource's operations, which live apart from the model.
class GameOperations {
public:
    virtual ~GameOperations() = default;
    // The operation of the named kind, taken without starting it (so it polls), is to poll path;
    // true when that changed its path. A name of no known kind gives false.
    virtual bool PollOperationAt(const std::string& name, const std::string& path) = 0;
    // A newly known game that is updated some way: the version check is to run.
    virtual void TriggerVersionCheck() = 0;
};

// One game's data and its operations, at most one of each type, never removed. Its policies
// run on the "Policy Handler Thread"; the operations list may be read from any thread.
class GameResource : public Quillmar::Lock::RefCounted, public GameOperations {
public:
    // Without a scheduler: no policies and no operations of its own.
    GameResource(std::string uid, bool gamesListDisabled);
    // Unless gamesListDisabled: the version check, due at once and then hourly, and the game's
    // own policy ("game data <uid>", every minute).
    GameResource(std::string uid, Scoped<PolicyHandler> policies, bool gamesListDisabled);
    ~GameResource() override;

    const std::string& Uid() const { return uid_; }
    bool GamesListDisabled() const { return gamesListDisabled_; }
    const Scoped<GameData>& Data() const { return data_; }
    const Scoped<PolicyHandler>& Policies() const { return policies_; }

    // The game's path: "/game/<uid>" until the games list gives its "link". Policy thread only.
    const std::string& Path() const { return path_; }
    void SetPath(std::string path) { path_ = std::move(path); }

    // True once: the next game reply reports the game. Policy thread only.
    bool TakeFirstReport() { return std::exchange(firstReport_, false); }

    Quillmar::Lock::CriticalSection& Lock() { return lock_; }

    // A new operation of the type for this game (types without a kind make one that does
    // nothing), in create state when createdHere, else polling what the agent named.
    Scoped<Operation> CreateOperation(AgentOpType type, bool createdHere) const;
    // The operation of the type, made (with its policy, due at once) when missing.
    Scoped<Operation> GetOperation(AgentOpType type, bool createdHere);
    // The operation of the type, or null.
    Scoped<Operation> FindOperation(AgentOpType type);
    // Kind is the class the type makes.
    template <typename Kind>
    Scoped<Kind> Get(AgentOpType type, bool createdHere) {
        return Scoped<Kind>(static_cast<Kind*>(GetOperation(type, createdHere).Get()));
    }
    // Stop on every operation that does not keep running.
    void StopOperations();
    // Stop on every operation of the types.
    void StopOperationsOfTypes(const std::vector<AgentOpType>& types);
    // The operations, as they are now.
    std::vector<Scoped<Operation>> Operations();

    bool PollOperationAt(const std::string& name, const std::string& path) override;
    void TriggerVersionCheck() override;

private:
    const std::string uid_;
    const bool gamesListDisabled_;
    const Scoped<GameData> data_;
    const Scoped<PolicyHandler> policies_;
    Quillmar::Lock::CriticalSection lock_;
    std::vector<Scoped<Operation>> operations_;  // under lock_
    std::string path_;
    bool firstReport_ = true;
};

// ---- the game document -----------------------------------------------------------------------

// An operation the agent runs for a game and where to poll it.
struct GameOperationPath {
    std::string name;  // the operation's name as the agent gives it
    std::string path;
    bool operator==(const GameOperationPath&) const = default;
};

// A game document read apart from any resource.
struct GameDocument {
    Scoped<GameData> data;  // a temporary game data whose server record is known
    std::vector<GameOperationPath> operations;
};

// Reads the reply to GET on a game's path. Each object element of "operations" gives its first
// string member; other elements, and members of other types, are skipped.
GameDocument ReadGameDocument(const json::Object& reply);

// Flags of a game report.
enum GameReportFlags : int {
    kGameReportData = 1,
    kGameReportPlayable = 2,
    kGameReportFirst = 16,
};

// Merges a read document into the resource and gives the report's flags. A game that becomes
// known carries the changed mark on its held record, even when the document matches the
// defaults, so whoever waits for a change sees one.
int MergeGameDocument(GameResource& resource, const GameDocument& document,
                      GameOperations& operations);

// ---- request bodies --------------------------------------------------------------------------

// {"uid": uid}
std::string WriteUidBody(std::string_view uid);
// {"uid": uid, "background_download": backgroundDownload}
std::string WriteBackfillBody(std::string_view uid, bool backgroundDownload);
// {"paused": false}: a backfill taken up again after an error.
std::string WriteResumeBody();
// {"uid": uid, "title": title}
std::string WriteCreateShortcutBody(std::string_view uid, std::string_view title);
// The install of a game the agent does not know yet: uid, patch URL, product and the dataset
// ["torrent" or "disk", "win", uid, dataset entry].
std::string WriteInstallInstructionsBody(std::string_view uid, std::string_view patchUrl,
                                         std::string_view product, InstallType type,
                                         std::string_view datasetEntry);

// The longest install folder sent to the agent, in bytes.
inline constexpr size_t kMaxInstallDirBytes = 259;

// The install folder as the agent takes it: '\' turned into '/', one trailing separator removed.
// Nothing when it is longer than kMaxInstallDirBytes (logged as an error): a cut folder would
// name another place.
std::optional<std::string> NormalizeInstallDir(std::string_view dir);

// The instructions of a registration: "instructions_patch_url", then "instructions_product",
// "primary_locale_hint", "patch_region_hint" and "install_dir", each only when not empty. Nothing
// when the patch URL is empty or the install folder is refused.
std::optional<std::string> WriteRegisterInstructions(std::string_view product,
                                                     std::string_view patchUrl,
                                                     std::string_view localeHint,
                                                     std::string_view regionHint,
                                                     std::string_view installDir);

// The object's text as the agent takes it.
std::string WriteJson(const json::Object& object);

// The string members of the object member name in place of field's (other members skipped);
// false, leaving field as it was, when there is no such object or it holds the same strings.
bool ReadStringMembers(const json::Object& object, std::string_view name,
                       std::map<std::string, std::string>& field);

// The text without ASCII white space (space, \t \n \v \f \r) at either end, whatever the locale.
std::string TrimAsciiWhiteSpace(std::string_view text);

}  // namespace Agent
