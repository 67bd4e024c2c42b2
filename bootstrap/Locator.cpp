/*
 * Works out where everything the bootstrapper needs is found: its folders, the locale, the product
 * uid, the patch service, the installer tome and the setup archive. Setters store what options
 * supply and drop cached values made from it; getters compute a missing value on first use and
 * keep it. One mutex guards this state, and since it is not recursive, methods ending in Locked
 * expect it to be held and call only one another. A folder set explicitly is not replaced by a
 * derived one. Free helpers above the class split paths, read files and match patterns.
 */
#include "bootstrap/Locator.h"

// Has to come before the header: it selects the 8-bit functions behind the unsuffixed pcre2 names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "applog/EntryStream.h"
#include "base/file/File.h"
#include "base/memory/Memory.h"
#include "base/string/Path.h"
#include "base/string/String.h"
#include "base/system/System.h"
#include "bootstrap/Personality.h"
#include "bootstrap/Texts.h"

namespace Bootstrapper {
namespace File = Quillmar::File;
namespace String = Quillmar::String;

namespace {

constexpr const vemo::log::Source& kLog = vemo::log::kMainSource;

// Room for any path the kernel hands back.
constexpr ptrdiff_t kSystemPathSize = 4096;

// Atomic because it may be set on one thread while a Locator on another reads it. Null means that
// nobody is told about the folder.
std::atomic<ConfigureCrashReporterHook> g_configureCrashReporter{nullptr};

std::string Join(const std::string& base, const char* rel) {
    std::string out;
    String::PathJoinToString(base.c_str(), rel, out);
    return out;
}

// The folder part without its trailing separators, a root keeping its own. Trailing spaces
// stay: on this platform they belong to the name.
std::string FolderOf(const std::string& path) {
    // Both kinds of slash count, so a path written the Windows way is split too. A bare file name
    // has no folder and gives an empty string.
    const size_t separator = path.find_last_of("/\\");
    if (separator == std::string::npos) return {};
    // For "/a//b.exe" the end moves from 4 to 2 and leaves "/a"; for "/b" it stays at 1 and leaves
    // the root "/".
    size_t end = separator + 1;
    while (end > 1 && String::IsSeparator(path[end - 1])) --end;
    return path.substr(0, end);
}

std::string FileNameOf(const std::string& path) {
    // Splits at the same place as FolderOf. A path ending in a separator gives an empty name.
    const size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

bool StartsWithI(std::string_view text, std::string_view prefix) {
    // Without this check the loop would read past the end of a text shorter than the prefix.
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (String::AsciiToLower(text[i]) != String::AsciiToLower(prefix[i])) return false;
    }
    return true;
}

// Outside text for a log line: quoted, with bytes that could break the line written as \xNN.
std::string Quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        // As a signed char, a byte from 0x80 up would be negative, pass the test below and give a
        // negative index into the digits. Converted, such bytes are copied unchanged, so UTF-8
        // text stays readable.
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped as well, so that a real line feed, written \x0a, cannot be
        // confused with a text that contained those four characters.
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void WarnInvalidLocale(const std::string& source, std::string_view value) {
    VEMO_LOG(kLog, vemo::log::kWarning)
        << "Ignoring locale from " << source << ": not a locale code: " << Quoted(value);
}

// The whole file through the file API (so a streamed file is served too); nothing when it
// cannot be opened or read, or is empty.
std::optional<std::string> ReadWholeFile(const std::string& path) {
    File::StreamRecord* record = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead | File::kOpenExisting,
                    &record)) {
        return std::nullopt;
    }
    void* block = nullptr;
    int64_t size = 0;
    const bool read = File::ReadWholeFile(record, &block, &size);
    // Closed before the result is looked at, so the record is released on failure too.
    File::Close(record);
    if (!read) return std::nullopt;
    // Built with an explicit size, so NUL bytes in the file are kept. The copy must be made before
    // the block is freed.
    std::string content(static_cast<const char*>(block), static_cast<size_t>(size));
    Quillmar::Memory::Free(block);
    return content;
}

// A compiled PCRE2 pattern. Lines end at CR, LF or CR LF, so '.' never takes a line end.
class Pattern {
public:
    Pattern(const char* text, uint32_t options) {
        pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
        // Without a context, which can only mean that memory ran out, the pattern is compiled with
        // the library's default line end.
        if (context != nullptr) pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
        int error = 0;
        PCRE2_SIZE offset = 0;
        // A pattern that does not compile leaves code_ null, and Match then reports no match for
        // whatever it is given.
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, options,
                              &error, &offset, context);
        pcre2_compile_context_free(context);
    }
    ~Pattern() { pcre2_code_free(code_); }
    // Two copies would free the same compiled code twice.
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The first match at or after start: groups[2k], groups[2k + 1] bound group k (group 0 the
    // whole match); an unset group is [PCRE2_UNSET, PCRE2_UNSET]. False without a match.
    bool Match(std::string_view subject, size_t start, std::vector<size_t>& groups) const {
        // A start equal to the size is allowed, since a pattern may match the empty text at the
        // end; anything beyond it is refused.
        if (code_ == nullptr || start > subject.size()) return false;
        // The match data belongs to this one call. The compiled code is only read, so a shared
        // static Pattern can serve several threads at once.
        pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
        if (data == nullptr) return false;
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                   subject.size(), start, 0, data, nullptr);
        if (rc > 0) {
            // The count covers every group of the pattern and not just those that took part, so
            // callers can index any group after a match without checking the size.
            const uint32_t pairs = pcre2_get_ovector_count(data);
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
            groups.assign(ovector, ovector + 2 * size_t(pairs));
        }
        pcre2_match_data_free(data);
        return rc > 0;
    }

private:
    pcre2_code* code_ = nullptr;
};

const Pattern& MajorInstallVersionPattern() {
    // Compiled on first use and then kept. Group 1 is the key and group 2 the rest of the line
    // after '='. Keys are matched in lower case only and need not stand at the start of a line.
    static const Pattern pattern("(expansion|majorinstallver)\\s*=\\s*(.*)", 0);
    return pattern;
}

// "%s" of the agent folder pattern is "Agent". '$' only at the very end: a name with a
// trailing line feed is not an agent folder.
const Pattern& AgentFolderPattern() {
    // "Agent.1234" and "Agent.beta.1234" both give the digits "1234"; "Agent.beta." matches with
    // no digits at all.
    static const Pattern pattern("^Agent\\.(?:\\w+\\.)?(\\d*)$", PCRE2_DOLLAR_ENDONLY);
    return pattern;
}

bool IsLineEnd(char c) {
    return c == '\n' || c == '\r';
}

bool IsWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string FindMajorInstallVersion(std::string_view text) {
    std::vector<size_t> groups;
    for (size_t start = 0; MajorInstallVersionPattern().Match(text, start, groups);) {
        const size_t matchStart = groups[0];
        // Entries 4 and 5 bound group 2, the value.
        const size_t valueStart = groups[4];
        size_t valueEnd = groups[5];
        // The white space around '=' may cross a line end; such a match pairs a key with
        // whatever the next line holds, so it is passed over.
        bool crossesLine = false;
        for (size_t i = matchStart; i < valueStart; ++i) crossesLine |= IsLineEnd(text[i]);
        if (!crossesLine) {
            while (valueEnd > valueStart && IsWhiteSpace(text[valueEnd - 1])) --valueEnd;
            return std::string(text.substr(valueStart, valueEnd - valueStart));
        }
        // Going on one character later, and not after the match, matters because the match has
        // swallowed the next line. In "expansion=", line feed, "majorinstallver=5" the first match
        // takes that whole second line; searching on from its second character finds the real key
        // and gives "5".
        start = matchStart + 1;
    }
    return {};
}

// Handed to ScanAgentFolder through the enumeration's context pointer, and so also the place where
// a scan leaves its result.
struct AgentScan {
    std::string folder;
    int32_t mask;
    // Kept apart from best, because a folder without a build number counts as found while best
    // stays 0.
    bool counted = false;
    int32_t best = 0;
};

int32_t AgentEditionOf(std::string_view name) {
    // The longer prefixes come first: "Agent." fits beta and ptr names as well and would claim
    // them for retail.
    if (StartsWithI(name, "Agent.beta.")) return kAgentEditionBeta;
    if (StartsWithI(name, "Agent.ptr.")) return kAgentEditionTest;
    if (StartsWithI(name, "Agent.")) return kAgentEditionRetail;
    return 0;
}

bool ScanAgentFolder(const File::EnumerateEntry& entry) {
    auto& scan = *static_cast<AgentScan*>(entry.context);
    const std::string_view name = entry.name;
    // A name that is no agent folder has edition 0 and fails for any mask. Every entry, skipped or
    // counted, returns true.
    if ((AgentEditionOf(name) & scan.mask) == 0) return true;
    std::vector<size_t> groups;
    if (!AgentFolderPattern().Match(name, 0, groups)) return true;
    // Group 1 takes part in every match, though it may be empty, so these offsets are real
    // positions in the name.
    const char* digits = name.data() + groups[2];
    const char* digitsEnd = name.data() + groups[3];
    int32_t build = 0;
    // An empty number is let through as build 0, as from_chars would report an error for it. A
    // number too large for 32 bits, such as "Agent.99999999999", makes the folder be skipped.
    if (digits != digitsEnd && std::from_chars(digits, digitsEnd, build).ec != std::errc()) {
        return true;
    }
    const std::string executable = Join(Join(scan.folder, entry.name), kAgentExecutableName);
    // A folder without the agent program inside does not count, whatever its name says.
    if (!File::IsRegularFile(executable.c_str())) return true;
    scan.counted = true;
    if (build > scan.best) scan.best = build;
    return true;
}

// The folder above path, trailing separators ignored: "/a/b/" gives "/a", "/a" gives "/", and
// "/" or a bare name gives "".
std::string ParentOf(const std::string& path) {
    // For "/a/b/" the end goes from 5 to 4 past the slash, then to 3 past the name, and the cut
    // goes to 2, leaving "/a". The result is shorter than the input each time, so a caller
    // climbing upwards comes to an end.
    size_t end = path.size();
    while (end > 0 && String::IsSeparator(path[end - 1])) --end;
    while (end > 0 && !String::IsSeparator(path[end - 1])) --end;
    if (end == 0) return {};
    // Keep a root separator, drop any other.
    size_t cut = end;
    while (cut > 1 && String::IsSeparator(path[cut - 1])) --cut;
    return path.substr(0, cut);
}

}  // namespace

uint64_t FreeDiskSpaceForPath(const std::string& path) {
    // Merges "full" and "could not be measured" into 0. Callers who need to tell them apart use
    // MeasureFreeDiskSpace.
    return MeasureFreeDiskSpace(path).value_or(0);
}

std::optional<uint64_t> MeasureFreeDiskSpace(const std::string& path) {
    std::string folder = path;
    // The path may name a folder still to be created, so the nearest existing one above it is
    // measured. If only "/opt" exists, "/opt/new/x" climbs to "/opt". A relative path with no
    // existing folder in it ends up empty.
    while (!folder.empty() && !File::IsDirectory(folder.c_str())) {
        folder = ParentOf(folder);
    }
    if (folder.empty()) return std::nullopt;
    // The file API measures the volume of a path's folder part: the trailing separator makes
    // the folder itself that part.
    if (!String::IsSeparator(folder.back())) folder += '/';
    // A full volume also answers 0, so only the error state tells the two apart.
    File::ClearFileErrors();
    const uint64_t free = File::GetFreeSpace(folder.c_str());
    const File::FileErrorState* state = File::GetFileErrorState();
    // Only an answer of 0 is doubted. A missing error state is treated like an error, as nothing
    // then confirms that the volume is full.
    if (free == 0 && (state == nullptr || state->lastError != File::kErrorNone)) {
        return std::nullopt;
    }
    return free;
}

void SetConfigureCrashReporterHook(ConfigureCrashReporterHook hook) {
    // The constructor of Locator already reports the agent folder, so a hook stored later misses
    // that first call. Storing null turns the reports off.
    g_configureCrashReporter.store(hook);
}

Locator::Locator(LocatorEnvironment environment)
    : archives_(environment.archives ? std::move(environment.archives)
                                     : CurrentSetupArchiveAccess()),
      ownPath_(std::move(environment.executablePath)),
      commonDataFolder_(std::move(environment.commonDataFolder)) {
    // Paths given by the caller are taken as they are; the system is asked only for missing ones.
    // If it cannot answer, the path stays empty.
    if (ownPath_.empty()) {
        std::string buffer(kSystemPathSize, '\0');
        if (Quillmar::System::GetExecutablePath(buffer.data(), kSystemPathSize)) {
            // Assigning from c_str() stops at the first NUL and so drops the unused rest of the
            // buffer.
            ownPath_ = buffer.c_str();
        }
    }
    if (commonDataFolder_.empty()) {
        std::string buffer(kSystemPathSize, '\0');
        if (Quillmar::System::GetCommonAppDataFolder(buffer.data(), kSystemPathSize)) {
            commonDataFolder_ = buffer.c_str();
        }
    }
    ownFolder_ = FolderOf(ownPath_);
    ownFileName_ = FileNameOf(ownPath_);
    archives_->DisableRepairOnDemand();
    // Needs commonDataFolder_ settled first. It also derives the setup and agent folders, and as
    // none of this is explicit, later options can still replace it.
    SetVemoDirectory(Join(commonDataFolder_, kVemoFolderName), false);
}

Locator::~Locator() {
    // Handles that SetupArchive gave out end here, because the locator owns the archive.
    std::lock_guard<std::mutex> lock(mutex_);
    CloseSetupArchiveLocked();
}

// ---- setters ----------------------------------------------------------------------------

void Locator::ConfigureCrashReporter(const std::string& folder) const {
    // The hook is read once into a local, so a change between the test and the call cannot turn it
    // into null.
    if (const ConfigureCrashReporterHook hook = g_configureCrashReporter.load()) {
        hook(folder, kBootstrapperBuild);
    }
}

void Locator::SetVemoDirectory(const std::string& path, bool isExplicit) {
    bool configure = false;
    std::string agentFolder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        SetVemoDirectoryLocked(path, isExplicit, &configure);
        // Copied under the lock, so the folder reported is the one this call left behind, even if
        // another thread changes it right afterwards.
        agentFolder = agentDirectory_;
    }
    // Outside the lock: the crash reporter may ask the locator about its folders.
    if (configure) ConfigureCrashReporter(agentFolder);
}

void Locator::SetVemoDirectoryLocked(const std::string& path, bool isExplicit, bool* configure) {
    // An explicit folder gives way only to another explicit one. A refused call leaves the setup
    // and agent folders alone and does not ask for a report.
    if (vemoExplicit_ && !isExplicit) return;
    vemoDirectory_ = path;
    vemoExplicit_ = isExplicit;
    // Both are passed on as not explicit, so a folder set on its own survives. With an explicit
    // agent folder "/a/Agent", a later vemo folder "/v" moves only the setup folder.
    SetSetupDirectoryLocked(Join(path, "Setup"), false);
    SetAgentDirectoryLocked(Join(path, "Agent"), false, configure);
}

void Locator::SetSetupDirectory(const std::string& path, bool isExplicit) {
    std::lock_guard<std::mutex> lock(mutex_);
    SetSetupDirectoryLocked(path, isExplicit);
}

void Locator::SetSetupDirectoryLocked(const std::string& path, bool isExplicit) {
    if (setupExplicit_ && !isExplicit) return;
    setupDirectory_ = path;
    setupExplicit_ = isExplicit;
    // These two are built from the setup folder, and the build number belonged to the old one;
    // kept, they would still describe the former folder.
    productSetupDirectory_.clear();
    setupExecutablePath_.clear();
    installedSetupBuild_ = -1;
}

void Locator::SetAgentDirectory(const std::string& path, bool isExplicit) {
    bool configure = false;
    std::string agentFolder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        SetAgentDirectoryLocked(path, isExplicit, &configure);
        agentFolder = agentDirectory_;
    }
    if (configure) ConfigureCrashReporter(agentFolder);
}

void Locator::SetAgentDirectoryLocked(const std::string& path, bool isExplicit, bool* configure) {
    // *configure is set only when the folder was taken over. A refused call leaves the flag as the
    // caller initialised it, so the reporter is not bothered.
    if (isExplicit || !agentExplicit_) {
        agentDirectory_ = path;
        agentExplicit_ = isExplicit;
        *configure = true;
    }
    agentExecutablePath_ = Join(agentDirectory_, kAgentExecutableName);
}

bool Locator::SetLocale(const std::string& locale) {
    // An invalid code is logged and changes nothing, so an earlier locale stays in force.
    if (!IsValidLocaleCode(locale)) {
        WarnInvalidLocale("the command line", locale);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (locale == locale_) return true;
    locale_ = locale;
    localeExplicit_ = true;
    // The uid may end in the locale, and the default patch service address is chosen by locale.
    // Both are worked out again on the next read, but an address that was given stays.
    ClearUidLocked();
    if (!patchServiceUrlGiven_) patchServiceUrl_.clear();
    return true;
}

// The mutex must be held. It can be const because it touches cached values only, which the next
// read fills again.
void Locator::ClearUidLocked() const {
    uid_.clear();
    // Both are made from the uid; kept, they would name the previous uid's folder.
    productSetupDirectory_.clear();
    setupExecutablePath_.clear();
}

void Locator::SetProcessPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    processPath_ = path;
    processFolder_ = FolderOf(path);
    processFileName_ = FileNameOf(path);
    // The launcher database is looked for beside the starting program, so a detected locale may
    // now be wrong. One that was set explicitly does not depend on it.
    if (!localeExplicit_) locale_.clear();
    ClearUidLocked();
    if (!patchServiceUrlGiven_) patchServiceUrl_.clear();
    majorInstallVersion_.clear();
    // The archive is searched for beside the starting program first, so the next request has to
    // search again. Handles handed out earlier are no longer valid after this.
    CloseSetupArchiveLocked();
}

void Locator::SetPatchServiceUrl(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    patchServiceUrl_ = url;
    // The flag is separate from the text so that a given empty address counts as given and is not
    // replaced by the default.
    patchServiceUrlGiven_ = true;
}

void Locator::SetTomePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    tomePath_ = path;
    // The version is read from a file in the tome's folder, so another tome may mean another
    // version.
    majorInstallVersion_.clear();
}

void Locator::SetInstalledSetupBuild(int32_t build) {
    std::lock_guard<std::mutex> lock(mutex_);
    installedSetupBuild_ = build;
}

void Locator::SetSetupDownloadPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    setupDownloadPath_ = path;
}

void Locator::SetAgentDownloadPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    agentDownloadPath_ = path;
}

// ---- locale, uid, patch service -----------------------------------------------------------

std::string Locator::Locale() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return LocaleLocked();
}

std::string Locator::LocaleLocked() const {
    if (!locale_.empty()) return locale_;
    std::string value = kDefaultLocale;
    const std::string launcherDb = LauncherDbPathLocked();
    // The archive is asked only when there is no such file. A file that is there but unusable
    // leads to the default locale, not to the archive.
    if (File::IsRegularFile(launcherDb.c_str())) {
        const std::optional<std::string> content = ReadWholeFile(launcherDb);
        // Exactly four bytes, with no trimming: "deDE" followed by a line feed is passed over
        // without a warning. Four bytes that are no locale code are passed over with one.
        if (content && content->size() == 4) {
            if (IsValidLocaleCode(*content)) {
                value = *content;
            } else {
                WarnInvalidLocale(launcherDb, *content);
            }
        }
    } else if (const SetupArchiveHandle archive = SetupArchiveLocked()) {
        if (const std::optional<std::string> content =
                archives_->ReadFile(archive, kLauncherDbName)) {
            // Only the text before the first NUL counts. Without a NUL, find gives npos and the
            // whole content is used.
            const std::string text = content->substr(0, content->find('\0'));
            if (IsValidLocaleCode(text)) {
                value = text;
            } else {
                WarnInvalidLocale(std::string(kLauncherDbName) + " in the setup archive", text);
            }
        }
    }
    // The default is stored as well, so the files are not read again until the cached locale is
    // cleared. It stays marked as not explicit, which lets SetProcessPath drop it.
    locale_ = value;
    localeExplicit_ = false;
    return locale_;
}

std::string Locator::Uid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return UidLocked();
}

std::string Locator::UidLocked() const {
    if (!uid_.empty()) return uid_;
    const Personality& personality = PersonalityOf();
    std::string uid = personality.Uid();
    // The suffix goes on before the lower-casing, so a uid "Abc" with locale "deDE" becomes
    // "abc_dede". Folder names are made from this.
    if (personality.UidHasLocaleSuffix()) uid += "_" + LocaleLocked();
    for (char& c : uid) c = String::AsciiToLower(c);
    uid_ = uid;
    return uid_;
}

std::string Locator::PatchServiceUrl() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty address alone is not enough reason to compute one: it may have been given as empty.
    if (patchServiceUrl_.empty() && !patchServiceUrlGiven_) {
        patchServiceUrl_ = PersonalityOf().PatchServiceUrl(LocaleLocked());
    }
    return patchServiceUrl_;
}

// ---- setup folders ----------------------------------------------------------------------

std::string Locator::ProductSetupDirectory() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ProductSetupDirectoryLocked();
}

std::string Locator::ProductSetupDirectoryLocked() const {
    if (productSetupDirectory_.empty()) {
        // Filled on first use because the uid may need the locale, which can mean reading a file
        // or opening the archive.
        productSetupDirectory_ = Join(setupDirectory_, UidLocked().c_str());
    }
    return productSetupDirectory_;
}

std::string Locator::SetupExecutablePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (setupExecutablePath_.empty()) {
        const std::string folder = ProductSetupDirectoryLocked();
        setupExecutablePath_ = Join(folder, PersonalityOf().SetupFileName().c_str());
    }
    return setupExecutablePath_;
}

std::string Locator::LauncherDbPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return LauncherDbPathLocked();
}

std::string Locator::LauncherDbPathLocked() const {
    return Join(SearchFolderLocked(), kLauncherDbName);
}

std::string Locator::SearchFolderLocked() const {
    // When a starting program is known, its folder is searched instead of the bootstrapper's own.
    return processPath_.empty() ? ownFolder_ : processFolder_;
}

// ---- install media ----------------------------------------------------------------------

InstallerTome Locator::FindInstallerTome(const std::string& folder) const {
    const std::string encrypted = Join(folder, kEncryptedInstallerTomeName);
    // The encrypted tome wins when both lie in the folder. With neither, the returned path is
    // empty, which is what callers test.
    if (File::IsRegularFile(encrypted.c_str())) return {encrypted, kInstallKindEncryptedTome};
    const std::string plain = Join(folder, kInstallerTomeName);
    if (File::IsRegularFile(plain.c_str())) return {plain, kInstallKindTome};
    return {};
}

std::string Locator::TomePath() const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The inner block ends the lock before DetectedTomePath is called; that method takes the
        // same mutex and would otherwise block for good.
        if (!tomePath_.empty()) return tomePath_;
    }
    return DetectedTomePath();
}

std::string Locator::DetectedTomePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a hit is kept. After a search without result the next call looks again, so a tome that
    // appears later is still found.
    if (detectedTomePath_.empty()) {
        // A set path counts only if the file exists; otherwise the search folder is tried.
        if (!tomePath_.empty() && File::IsRegularFile(tomePath_.c_str())) {
            detectedTomePath_ = tomePath_;
        } else {
            detectedTomePath_ = FindInstallerTome(SearchFolderLocked()).path;
        }
    }
    return detectedTomePath_;
}

void Locator::DetectInstallMedia() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Detection runs once; later calls keep the first result even if files have changed since.
    if (mediaDetected_) return;
    installKind_ = kInstallKindTome;
    streamed_ = true;
    // A set path that is not on disk keeps the streamed state and is not replaced by a search. The
    // kind of an existing file is judged by its name alone, ignoring case.
    if (!tomePath_.empty()) {
        if (File::IsRegularFile(tomePath_.c_str())) {
            streamed_ = false;
            installKind_ =
                String::EqualI(FileNameOf(tomePath_).c_str(), kEncryptedInstallerTomeName)
                    ? kInstallKindEncryptedTome
                    : kInstallKindTome;
        }
    } else if (const InstallerTome tome = FindInstallerTome(SearchFolderLocked());
               !tome.path.empty()) {
        // A tome that was found is stored as if it had been set, so TomePath and
        // MajorInstallVersion use it from now on. No cached version needs clearing, as none is
        // read while this path is empty.
        tomePath_ = tome.path;
        installKind_ = tome.kind;
        streamed_ = false;
    }
    // Says that detection has run, not that a tome was found.
    mediaDetected_ = true;
}

std::string Locator::MajorInstallVersion() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Depends on the stored tome path, which is empty until it is set or DetectInstallMedia finds
    // one. An empty result is not kept, so the file is read again on the next call.
    if (majorInstallVersion_.empty() && !tomePath_.empty()) {
        const std::string setupDb = Join(FolderOf(tomePath_), kSetupDbName);
        if (const std::optional<std::string> content = ReadWholeFile(setupDb)) {
            majorInstallVersion_ = FindMajorInstallVersion(*content);
        }
    }
    return majorInstallVersion_;
}

// ---- setup archive ----------------------------------------------------------------------

SetupArchiveHandle Locator::SetupArchive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return SetupArchiveLocked();
}

std::string Locator::SetupArchivePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Empty before an archive is opened, and also for one opened from inside a tome, which has no
    // path of its own.
    return setupArchivePath_;
}

bool Locator::SetupArchiveHasVemoFolder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Opens the archive if need be, so this question can be the first one asked. No archive counts
    // as no folder.
    const SetupArchiveHandle archive = SetupArchiveLocked();
    return archive != 0 && archives_->HasEntryUnder(archive, kVemoFolderName);
}

void Locator::CloseSetupArchiveLocked() const {
    // Handle 0 stands for "none open", which makes repeated calls harmless.
    if (setupArchive_ != 0) archives_->CloseArchive(setupArchive_);
    setupArchive_ = 0;
    setupArchivePath_.clear();
}

bool Locator::TryOpenArchiveLocked(const std::string& path) const {
    const SetupArchiveHandle archive = archives_->OpenArchive(path);
    // The members change only on success, so a failed try leaves them ready for the next
    // candidate.
    if (archive == 0) return false;
    setupArchive_ = archive;
    setupArchivePath_ = path;
    return true;
}

bool Locator::OpenNestedSetupArchiveLocked(const std::string& tomePath) const {
    const SetupArchiveHandle archive = archives_->OpenNestedArchive(tomePath, kSetupArchiveName);
    if (archive == 0) return false;
    setupArchive_ = archive;
    // The empty path also keeps SetupArchiveLocked from logging this opening a second time.
    setupArchivePath_.clear();
    VEMO_LOG(kLog, vemo::log::kInfo)
        << "Setup archive (" << kSetupArchiveName << ") opened from within " << tomePath;
    return true;
}

SetupArchiveHandle Locator::SetupArchiveLocked() const {
    // One opened from inside a tome has no path of its own; it is kept all the same, so that a
    // handle given out stays valid until the starting program changes.
    if (setupArchive_ != 0) return setupArchive_;
    CloseSetupArchiveLocked();
    bool opened = false;
    if (!processPath_.empty()) {
        // Tried in this order, stopping at the first that opens: the archive beside the starting
        // program, that program itself as an archive, then the archive inside the plain tome next
        // to it.
        opened = TryOpenArchiveLocked(Join(processFolder_, kSetupArchiveName)) ||
                 TryOpenArchiveLocked(processPath_) ||
                 OpenNestedSetupArchiveLocked(Join(processFolder_, kInstallerTomeName));
    }
    // Falls back to the bootstrapper's own folder and file. If these fail too, 0 is returned and
    // nothing is remembered, so the next call tries everything again.
    if (!opened) {
        opened = TryOpenArchiveLocked(Join(ownFolder_, kSetupArchiveName)) ||
                 TryOpenArchiveLocked(ownPath_);
    }
    if (setupArchive_ != 0 && !setupArchivePath_.empty()) {
        VEMO_LOG(kLog, vemo::log::kInfo)
            << "Setup archive (" << kSetupArchiveName << ") opened at " << setupArchivePath_;
    }
    return setupArchive_;
}

// ---- agent and permissions ----------------------------------------------------------------

int32_t Locator::InstalledAgentBuild(int32_t editionMask) const {
    // The getter takes the lock and gives it back, so the slow walk through the folder runs
    // without holding it.
    const std::string executable = AgentExecutablePath();
    if (File::GetType(executable.c_str()) == File::kFileMissing) return -1;
    // A mask of 0 means retail only. The result is -1 without an agent program and 0 when one
    // exists but no numbered build was found.
    AgentScan scan{FolderOf(executable), editionMask == 0 ? kAgentEditionRetail : editionMask};
    File::Enumerate(scan.folder.c_str(), &scan, &ScanAgentFolder);
    // If no folder of the wanted edition counts, any edition will do. With the retail mask,
    // complete folders "Agent.1200" and "Agent.beta.1300" give 1200, while the beta folder alone
    // gives 1300. The first pass counted nothing, so there is no result to reset.
    if (!scan.counted && scan.mask != kAgentEditionAll) {
        scan.mask = kAgentEditionAll;
        File::Enumerate(scan.folder.c_str(), &scan, &ScanAgentFolder);
    }
    return scan.best > 0 ? scan.best : 0;
}

std::vector<PermissionCheckPath> Locator::PermissionCheckPaths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first entry follows the vemo folder as currently set; the second stays under the common
    // data folder whatever the options say.
    return {{vemoDirectory_, kUnlimitedDepth}, {Join(commonDataFolder_, kMakerFolderName), 2}};
}

// ---- plain reads ------------------------------------------------------------------------

#define LOCATOR_READ(type, name, member)          \
    type Locator::name() const {                  \
        std::lock_guard<std::mutex> lock(mutex_); \
        return member;                            \
    }

// Each read returns a copy made under the lock, but two reads in a row may straddle a setter and
// not belong together. These do not trigger any detection: InstallKind and IsStreamed show their
// initial values until DetectInstallMedia has run.
LOCATOR_READ(std::string, OwnPath, ownPath_)
LOCATOR_READ(std::string, OwnFolder, ownFolder_)
LOCATOR_READ(std::string, OwnFileName, ownFileName_)
LOCATOR_READ(std::string, CommonDataFolder, commonDataFolder_)
LOCATOR_READ(std::string, VemoDirectory, vemoDirectory_)
LOCATOR_READ(bool, IsVemoDirectoryExplicit, vemoExplicit_)
LOCATOR_READ(std::string, SetupDirectory, setupDirectory_)
LOCATOR_READ(bool, IsSetupDirectoryExplicit, setupExplicit_)
LOCATOR_READ(std::string, AgentDirectory, agentDirectory_)
LOCATOR_READ(bool, IsAgentDirectoryExplicit, agentExplicit_)
LOCATOR_READ(std::string, AgentExecutablePath, agentExecutablePath_)
LOCATOR_READ(bool, IsLocaleExplicit, localeExplicit_)
LOCATOR_READ(bool, IsPatchServiceUrlGiven, patchServiceUrlGiven_)
LOCATOR_READ(std::string, ProcessPath, processPath_)
LOCATOR_READ(std::string, ProcessFolder, processFolder_)
LOCATOR_READ(std::string, ProcessFileName, processFileName_)
LOCATOR_READ(int32_t, InstalledSetupBuild, installedSetupBuild_)
LOCATOR_READ(std::string, SetupDownloadPath, setupDownloadPath_)
LOCATOR_READ(std::string, AgentDownloadPath, agentDownloadPath_)
LOCATOR_READ(int32_t, InstallKind, installKind_)
LOCATOR_READ(bool, IsStreamed, streamed_)
LOCATOR_READ(bool, IsInstallMediaDetected, mediaDetected_)

#undef LOCATOR_READ

}  // namespace Bootstrapper
