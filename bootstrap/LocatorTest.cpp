/*
 * Pins down how a Locator derives folders, uid, locale, install media, agent build and setup
 * archive from a program path, a data folder and an archive library. The fixture builds a fresh
 * temporary tree, installs a personality and hooks the crash reporter before a test makes a
 * locator, then undoes the process-wide parts. Tests mostly write small files or fill a fake
 * archive library, call a setter, and read the getters that should follow or stay put. Values that
 * a locator keeps are often read once before a change, so that a stale copy would show. The end
 * checks the free disk space function against statvfs, without the fixture.
 */
#include "bootstrap/Locator.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "applog/TestSupport.h"
#include "archive/ApiTestSupport.h"
#include "bootstrap/Personality.h"
#include "bootstrap/StaticPersonality.h"
#include "bootstrap/TestTools.h"
#include "tests/support/HeldStill.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using tests::TempFolder;

// The defaulted comparison lets a test compare the whole recorded list at once, so an extra,
// missing or reordered call fails too.
struct CrashReporterCall {
    std::string folder;
    int32_t build;
    bool operator==(const CrashReporterCall&) const = default;
};
// Global because the hook is a plain function that cannot carry a pointer to the fixture. SetUp
// empties it, so calls do not leak from one test into the next.
std::vector<CrashReporterCall> g_crashReporterCalls;

void RecordCrashReporter(const std::string& folder, int32_t build) {
    g_crashReporterCalls.push_back({folder, build});
}

// Replaces a file that is already there, which the table tests use to rewrite the same path for
// each row. The stream is a temporary and closes at the end of its statement, so the content can
// be read back as soon as this returns.
void WriteFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// An archive library that knows a few archives by path and writes down every request, in
// the order they came.
class FakeArchives : public SetupArchiveAccess {
public:
    using Files = std::map<std::string, std::string>;
    // A path that is missing here fails to open, while a path with an empty file map opens as an
    // archive without entries.
    std::map<std::string, Files> archives;  // by path
    std::map<std::string, Files> nested;    // by the outer archive's path
    // ReadFile adds nothing here, so expected lists hold the repair switch, opens, closes and
    // enumerations but no reads.
    std::vector<std::string> calls;

    void DisableRepairOnDemand() override { calls.push_back("disable repair"); }
    SetupArchiveHandle OpenArchive(const std::string& path) override {
        calls.push_back("open " + path);
        return Open(archives, path);
    }
    // The inner name is only written down. The outer path alone decides whether the open succeeds.
    SetupArchiveHandle OpenNestedArchive(const std::string& outer,
                                         const std::string& inner) override {
        calls.push_back("open " + inner + " in " + outer);
        return Open(nested, outer);
    }
    // The request is recorded even for a handle that is not open; erasing such a handle changes
    // nothing.
    void CloseArchive(SetupArchiveHandle handle) override {
        calls.push_back("close " + std::to_string(handle));
        open_.erase(handle);
    }
    // A handle that is not open and a name that is not in the archive both give nullopt. An entry
    // with empty content gives an empty string instead.
    std::optional<std::string> ReadFile(SetupArchiveHandle handle,
                                        const std::string& name) override {
        const auto files = open_.find(handle);
        if (files == open_.end()) return std::nullopt;
        const auto file = files->second.find(name);
        if (file == files->second.end()) return std::nullopt;
        return file->second;
    }
    // Searching backwards from position 0 can match only at the start of the name, so
    // "Other/Velmora" does not count as lying under "Velmora".
    bool HasEntryUnder(SetupArchiveHandle handle, const std::string& prefix) override {
        calls.push_back("enumerate " + prefix);
        const auto files = open_.find(handle);
        if (files == open_.end()) return false;
        for (const auto& [name, content] : files->second) {
            if (name.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    // Falls back to 0 once each opened handle has been closed, which is how the tests see leaks.
    size_t OpenCount() const { return open_.size(); }

private:
    // Returns 0 for an unknown path, the value that means no archive. Otherwise it copies the file
    // map under a new handle, so later edits to the known archives do not reach one that is
    // already open.
    SetupArchiveHandle Open(const std::map<std::string, Files>& known, const std::string& path) {
        const auto found = known.find(path);
        if (found == known.end()) return 0;
        open_[++lastHandle_] = found->second;
        return lastHandle_;
    }
    std::map<SetupArchiveHandle, Files> open_;
    // Incremented before use, so the first handle is 1 and 0 stays free to mean failure. Numbers
    // are not reused after a close, which makes an entry such as "close 1" predictable.
    SetupArchiveHandle lastHandle_ = 0;
};

// A run of the default game from <temp>/bin/Vastmoor Setup.exe with <temp>/data as the
// shared data folder.
class LocatorTest : public testing::Test {
protected:
    void SetUp() override {
        // With an empty temporary path the folders below would become "/bin" and "/data" on the
        // real system, so the test must stop here.
        ASSERT_FALSE(temp_.Path().empty());
        bin_ = temp_.Path() + "/bin";
        data_ = temp_.Path() + "/data";
        exe_ = bin_ + "/Vastmoor Setup.exe";
        fs::create_directories(bin_);
        fs::create_directories(data_);
        UsePersonality(kProductDefaultGame, kEditionRetail);
        g_crashReporterCalls.clear();
        // Set before a locator exists, because the constructor already reports the agent folder
        // and that call has to be recorded.
        SetConfigureCrashReporterHook(&RecordCrashReporter);
    }
    // The hook, the personality and the two indexes are process-wide, so they are put back for
    // whatever test runs next in the same process.
    void TearDown() override {
        SetConfigureCrashReporterHook(nullptr);
        ReleasePersonality();
        ProductIndex = kNoProductIndex;
        EditionIndex = kNoEditionIndex;
    }

    // Drops the old personality before the indexes change and installs the factory after them.
    // Tests that switch product or edition midway call this before making the next locator.
    static void UsePersonality(int32_t product, int32_t edition) {
        ReleasePersonality();
        ProductIndex = product;
        EditionIndex = edition;
        InstallPersonalityFactory(std::make_unique<StaticPersonalityFactory>());
    }

    // Each call gives a new locator with nothing kept from an earlier one. A null library means
    // the locator uses the real archive library, so the fake must be passed where requests are to
    // be recorded.
    std::unique_ptr<Locator> Make(std::shared_ptr<SetupArchiveAccess> archives = nullptr) {
        return std::make_unique<Locator>(LocatorEnvironment{exe_, data_, std::move(archives)});
    }

    // The test framework builds a new fixture for each test, so each test has its own folder.
    // Blocks inside one test share it, however, and see the files of earlier blocks.
    TempFolder temp_;
    std::string bin_, data_, exe_;
};

// Covers the state right after construction, before any setter has run.
TEST_F(LocatorTest, StartsFromTheProgramAndTheDataFolder) {
    auto archives = std::make_shared<FakeArchives>();
    auto locator = Make(archives);
    EXPECT_EQ(locator->OwnPath(), exe_);
    EXPECT_EQ(locator->OwnFolder(), bin_);
    EXPECT_EQ(locator->OwnFileName(), "Vastmoor Setup.exe");
    EXPECT_EQ(locator->VemoDirectory(), data_ + "/Velmora");
    EXPECT_EQ(locator->SetupDirectory(), data_ + "/Velmora/Setup");
    EXPECT_EQ(locator->AgentDirectory(), data_ + "/Velmora/Agent");
    EXPECT_EQ(locator->AgentExecutablePath(), data_ + "/Velmora/Agent/Agent.exe");
    EXPECT_FALSE(locator->IsVemoDirectoryExplicit() || locator->IsSetupDirectoryExplicit() ||
                 locator->IsAgentDirectoryExplicit());
    EXPECT_EQ(locator->LauncherDbPath(), bin_ + "/Launcher.db");
    // -1 stands for no installed build known; it is also what the value returns to when the setup
    // folder changes.
    EXPECT_EQ(locator->InstalledSetupBuild(), -1);
    EXPECT_EQ(locator->InstallKind(), kInstallKindTome);
    EXPECT_TRUE(locator->IsStreamed());
    // The last number, 2254, is the build that the crash reporter is expected to receive below.
    EXPECT_STREQ(Locator::BuildVersion(), "1.10.2.2254");
    // Repair is off before the first archive is opened, and the crash reporter already knows
    // the agent folder.
    EXPECT_EQ(archives->calls, std::vector<std::string>{"disable repair"});
    EXPECT_EQ(g_crashReporterCalls,
              (std::vector<CrashReporterCall>{{data_ + "/Velmora/Agent", 2254}}));

    const std::vector<PermissionCheckPath> paths = locator->PermissionCheckPaths();
    // Stops the test before the indexing below if the list has another length. The order of the
    // two entries is part of what is checked.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].path, data_ + "/Velmora");
    EXPECT_EQ(paths[0].depth, -1);
    EXPECT_EQ(paths[1].path, data_ + "/Quillmar Entertainment");
    EXPECT_EQ(paths[1].depth, 2);
}

TEST_F(LocatorTest, TheDataFolderDefaultsToXdgDataHome) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
    const std::string previous = saved != nullptr ? saved : "";
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
    // The empty data folder is what makes the locator turn to the environment variable.
    Locator locator(LocatorEnvironment{exe_, {}, nullptr});
    EXPECT_EQ(locator.VemoDirectory(), data_ + "/Velmora");
    EXPECT_EQ(locator.CommonDataFolder(), data_);
    // A variable that was unset must become unset again, not empty. The checks above are EXPECTs,
    // which do not leave the test, so the restore is reached even when one fails.
    if (saved != nullptr) {
        setenv("XDG_DATA_HOME", previous.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}

// The folder setters, one row of the Part's cases each.
TEST_F(LocatorTest, ExplicitFoldersStayWhereTheyWereGiven) {
    {
        SCOPED_TRACE("--vemodir is not moved by the IGR detection");
        auto locator = Make();
        locator->SetVemoDirectory("/given/Velmora", true);
        // The false flag marks a detected folder. It arrives after an explicit one and is
        // therefore ignored as a whole, including for the setup and agent folders.
        locator->SetVemoDirectory("/igr/Apps/Velmora", false);
        EXPECT_EQ(locator->VemoDirectory(), "/given/Velmora");
        EXPECT_TRUE(locator->IsVemoDirectoryExplicit());
        EXPECT_EQ(locator->SetupDirectory(), "/given/Velmora/Setup");
        EXPECT_EQ(locator->AgentDirectory(), "/given/Velmora/Agent");
    }
    {
        SCOPED_TRACE("--setupdir then --vemodir: the setup folder stays");
        auto locator = Make();
        locator->SetSetupDirectory("/given/setup", true);
        // The shared folder moves but passes over the setup folder given before it. The agent
        // folder was not given, so it follows.
        locator->SetVemoDirectory("/given/Velmora", true);
        EXPECT_EQ(locator->SetupDirectory(), "/given/setup");
        EXPECT_EQ(locator->AgentDirectory(), "/given/Velmora/Agent");
    }
    {
        SCOPED_TRACE("--agentdir then --vemodir: the agent folder stays, its exe recomputed");
        auto locator = Make();
        // Drops the report made by the constructor, leaving only what the two setters below cause.
        g_crashReporterCalls.clear();
        locator->SetAgentDirectory("/given/agent", true);
        // Would normally move the agent folder too and report it. Since that folder was given
        // explicitly, no second report may appear in the list.
        locator->SetVemoDirectory("/given/Velmora", true);
        EXPECT_EQ(locator->AgentDirectory(), "/given/agent");
        EXPECT_EQ(locator->AgentExecutablePath(), "/given/agent/Agent.exe");
        EXPECT_EQ(locator->SetupDirectory(), "/given/Velmora/Setup");
        // Only the folder taken reaches the crash reporter.
        EXPECT_EQ(g_crashReporterCalls, (std::vector<CrashReporterCall>{{"/given/agent", 2254}}));
    }
    {
        SCOPED_TRACE("a later IGR folder still moves setup and agent folders not given");
        auto locator = Make();
        // Accepted although it is not explicit, because no explicit shared folder came first. The
        // agent executable is rebuilt along with its folder.
        locator->SetVemoDirectory("/igr/Apps/Velmora", false);
        EXPECT_EQ(locator->VemoDirectory(), "/igr/Apps/Velmora");
        EXPECT_EQ(locator->SetupDirectory(), "/igr/Apps/Velmora/Setup");
        EXPECT_EQ(locator->AgentExecutablePath(), "/igr/Apps/Velmora/Agent/Agent.exe");
    }
}

// Follows the values derived from the setup folder through an accepted change, an ignored change
// and a change of locale.
TEST_F(LocatorTest, TheSetupFolderClearsWhatIsMadeFromIt) {
    auto locator = Make();
    // Read before the change on purpose: if the locator kept these paths without clearing them,
    // the same reads further down would return the old folder.
    EXPECT_EQ(locator->ProductSetupDirectory(), data_ + "/Velmora/Setup/vsm_enus");
    EXPECT_EQ(locator->SetupExecutablePath(), data_ + "/Velmora/Setup/vsm_enus/Vastmoor Setup.exe");
    // An arbitrary build that differs from -1, so that clearing it is visible.
    locator->SetInstalledSetupBuild(2300);

    locator->SetSetupDirectory("/given/setup", true);
    EXPECT_EQ(locator->InstalledSetupBuild(), -1);
    EXPECT_EQ(locator->ProductSetupDirectory(), "/given/setup/vsm_enus");
    EXPECT_EQ(locator->SetupExecutablePath(), "/given/setup/vsm_enus/Vastmoor Setup.exe");

    // Not explicit after explicit: ignored, nothing cleared.
    locator->SetInstalledSetupBuild(2300);
    locator->SetSetupDirectory("/other/setup", false);
    EXPECT_EQ(locator->InstalledSetupBuild(), 2300);
    EXPECT_EQ(locator->ProductSetupDirectory(), "/given/setup/vsm_enus");

    // A new locale makes a new uid, and the folders follow it.
    locator->SetLocale("deDE");
    EXPECT_EQ(locator->ProductSetupDirectory(), "/given/setup/vsm_dede");
    // Only the uid part of the path changes, from vsm_enus to vsm_dede in the course of this test;
    // the file name stays the same.
    EXPECT_EQ(locator->SetupExecutablePath(), "/given/setup/vsm_dede/Vastmoor Setup.exe");
}

// Shows that the uid is built differently by product and edition, with the same locale given each
// time.
TEST_F(LocatorTest, UidOfTheLocaleAndEdition) {
    struct Case {
        int32_t product, edition;
        const char* expected;
    };
    // With deDE, the default game's retail edition appends the lower-cased locale, giving
    // vsm_dede, while its beta edition replaces it, giving vsm_beta. Product 0 in beta carries
    // both parts, and product 4 in retail carries neither.
    for (const Case& c : {Case{kProductDefaultGame, kEditionRetail, "vsm_dede"},
                          {kProductDefaultGame, kEditionBeta, "vsm_beta"},
                          {0, kEditionBeta, "morthan_beta_dede"},
                          {4, kEditionRetail, "velmora"}}) {
        // Must come before Make, so that the new locator works with this row's product and
        // edition.
        UsePersonality(c.product, c.edition);
        auto locator = Make();
        ASSERT_TRUE(locator->SetLocale("deDE"));
        EXPECT_EQ(locator->Uid(), c.expected) << c.product << "/" << c.edition;
        EXPECT_TRUE(locator->IsLocaleExplicit());
    }
}

// Checks both values that depend on the locale, then shows that a patch service address given by
// the caller stops following it.
TEST_F(LocatorTest, ALocaleChangeRecomputesUidAndPatchServiceOnly) {
    auto locator = Make();
    EXPECT_EQ(locator->Locale(), "enUS");
    EXPECT_FALSE(locator->IsLocaleExplicit());
    EXPECT_EQ(locator->Uid(), "vsm_enus");
    // The expected address is asked of the personality, so the test checks that the right locale
    // is passed on and not how the address is spelled.
    EXPECT_EQ(locator->PatchServiceUrl(), PersonalityOf().PatchServiceUrl("enUS"));

    ASSERT_TRUE(locator->SetLocale("koKR"));
    EXPECT_EQ(locator->Uid(), "vsm_kokr");
    EXPECT_EQ(locator->PatchServiceUrl(), PersonalityOf().PatchServiceUrl("koKR"));
    // Guards the check above: if both locales had the same address, a locator that failed to
    // recompute it would still pass.
    EXPECT_NE(PersonalityOf().PatchServiceUrl("koKR"), PersonalityOf().PatchServiceUrl("enUS"));

    locator->SetPatchServiceUrl("http://127.0.0.1:1119/patch");
    // The locale change itself succeeds; only the address that was given explicitly is left alone.
    ASSERT_TRUE(locator->SetLocale("deDE"));
    EXPECT_EQ(locator->PatchServiceUrl(), "http://127.0.0.1:1119/patch");
    EXPECT_TRUE(locator->IsPatchServiceUrlGiven());
}

// The two folders hold different locales, so the locale read tells which Launcher.db was used.
TEST_F(LocatorTest, TheStartingProgramMovesLocaleButNotWhatWasGiven) {
    const std::string origin = temp_.Path() + "/origin";
    WriteFile(bin_ + "/Launcher.db", "frFR");
    WriteFile(origin + "/Launcher.db", "itIT");
    {
        auto locator = Make();
        locator->SetPatchServiceUrl("http://127.0.0.1:1119/patch");
        // Reading the locale and the uid here makes the locator work them out from its own folder
        // first. The later itIT then proves that the new starting program discards them.
        EXPECT_EQ(locator->Locale(), "frFR");
        EXPECT_EQ(locator->Uid(), "vsm_frfr");
        locator->SetProcessPath(origin + "/Vastmoor Setup.exe");
        EXPECT_EQ(locator->ProcessFolder(), origin);
        EXPECT_EQ(locator->ProcessFileName(), "Vastmoor Setup.exe");
        EXPECT_EQ(locator->LauncherDbPath(), origin + "/Launcher.db");
        EXPECT_EQ(locator->Locale(), "itIT");
        EXPECT_EQ(locator->Uid(), "vsm_itit");
        EXPECT_EQ(locator->PatchServiceUrl(), "http://127.0.0.1:1119/patch");
    }
    {
        auto locator = Make();
        // An explicit locale outranks the Launcher.db beside the starting program, and the patch
        // service address keeps following that explicit locale.
        ASSERT_TRUE(locator->SetLocale("esMX"));
        locator->SetProcessPath(origin + "/Vastmoor Setup.exe");
        EXPECT_EQ(locator->Locale(), "esMX");
        EXPECT_EQ(locator->PatchServiceUrl(), PersonalityOf().PatchServiceUrl("esMX"));
    }
}

// The locale's sources: the loose "Launcher.db" of exactly 4 bytes, else (when there is no
// loose file) the archive's, else "enUS"; an unsafe value of either is ignored with a warning.
TEST_F(LocatorTest, LocaleFromLauncherDb) {
    // An absent optional means that the source does not exist, which differs from an empty string:
    // an existing but empty loose file still keeps the archive from being asked.
    struct Case {
        const char* name;
        std::optional<std::string> loose;
        std::optional<std::string> archived;
        const char* expected;
        bool warned;
    };
    // A loose "frFR1" has 5 bytes, so it is passed over silently and enUS results. "../x" has
    // exactly 4, passes the length test and is then refused with a warning. From the archive, 16
    // characters are accepted while 1 and 17 are refused. The explicit length 8 on the koKR row is
    // needed, since the string would otherwise end at its zero byte and not test the cut.
    const Case cases[] = {
        {"nothing anywhere", std::nullopt, std::nullopt, "enUS", false},
        {"four loose bytes", "frFR", "deDE", "frFR", false},
        {"five loose bytes, archive not asked", "frFR1", "deDE", "enUS", false},
        {"empty loose file", "", "deDE", "enUS", false},
        {"archive, any length", std::nullopt, "deDE1", "deDE1", false},
        {"archive, up to its first zero", std::nullopt, std::string("koKR\0xyz", 8), "koKR", false},
        {"loose path climb", "../x", "deDE", "enUS", true},
        {"loose line feed", "de\nD", std::nullopt, "enUS", true},
        {"archive slash", std::nullopt, "de/DE", "enUS", true},
        {"archive line feed", std::nullopt, "de\nDE", "enUS", true},
        {"archive too short", std::nullopt, "x", "enUS", true},
        {"archive too long", std::nullopt, "abcdefghijklmnopq", "enUS", true},
        {"archive sixteen", std::nullopt, "abcdefghij-_0123", "abcdefghij-_0123", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the loose file of the previous row; without this, a row that has none would still
        // read the old one.
        fs::remove(bin_ + "/Launcher.db");
        if (c.loose) WriteFile(bin_ + "/Launcher.db", *c.loose);
        auto archives = std::make_shared<FakeArchives>();
        if (c.archived) archives->archives[bin_ + "/SetupWin.kvt"]["Launcher.db"] = *c.archived;
        // Created before the locator, so that a warning logged as early as construction is counted
        // as well.
        vemo::log::test::ScopedSink<> log;
        auto locator = Make(archives);
        EXPECT_EQ(locator->Locale(), c.expected);
        EXPECT_FALSE(locator->IsLocaleExplicit());
        int warnings = 0;
        for (const vemo::log::Entry& entry : log->Entries()) {
            // Opening an archive is logged too, so only warnings are counted.
            if (entry.level != vemo::log::kWarning) continue;
            ++warnings;
            // A refused value may contain a line feed, which must not reach the log and split the
            // entry into two lines.
            EXPECT_EQ(entry.message.find('\n'), std::string::npos) << entry.message;
        }
        EXPECT_EQ(warnings, c.warned ? 1 : 0);
        // A loose file settles the matter even when its content is unusable, so no archive may
        // have been opened. The search from position 0 returns 0 only for calls that begin with
        // "open".
        if (c.loose) {
            for (const std::string& call : archives->calls) EXPECT_NE(call.rfind("open", 0), 0u);
        }
    }
}

TEST_F(LocatorTest, AnUnsafeLocaleOptionIsIgnored) {
    WriteFile(bin_ + "/Launcher.db", "frFR");
    // The refused values cover a path climb, a line feed, a slash, a space, bytes outside ASCII,
    // and the lengths 0, 1 and 17. In each case the locale from the loose file stays in force.
    for (const char* value :
         {"../x", "de\nDE", "a", "", "de DE", "d\xc3\xa9", "abcdefghijklmnopq", "vsm/../../x"}) {
        vemo::log::test::ScopedSink<> log;
        auto locator = Make();
        EXPECT_FALSE(locator->SetLocale(value)) << value;
        EXPECT_FALSE(locator->IsLocaleExplicit());
        EXPECT_EQ(locator->Locale(), "frFR") << value;
        // An ASSERT, because the next lines index the first entry. It also fixes that a refusal is
        // logged once and that nothing else is logged.
        ASSERT_EQ(log->Entries().size(), 1u) << value;
        EXPECT_EQ(log->Entries()[0].level, vemo::log::kWarning);
        EXPECT_EQ(log->Entries()[0].message.find('\n'), std::string::npos);
    }
    // The shortest accepted length is shown by 2 characters and the longest by 16, with hyphen and
    // underscore allowed in between.
    for (const char* value : {"pt", "zh-Hant_TW", "abcdefghij012345"}) {
        auto locator = Make();
        EXPECT_TRUE(locator->SetLocale(value)) << value;
        EXPECT_EQ(locator->Locale(), value);
    }
}

// The blocks share one temporary tree and depend on their order: tomes left beside the program by
// one block serve as decoys for the next.
TEST_F(LocatorTest, InstallMediaBesideTheProgramOrGiven) {
    const std::string origin = temp_.Path() + "/origin";
    {
        SCOPED_TRACE("a given tome in lower case is still the encrypted kind");
        WriteFile(temp_.Path() + "/media/installer tome 1.kvte", "tome");
        auto locator = Make();
        locator->SetTomePath(temp_.Path() + "/media/installer tome 1.kvte");
        // Runs after the path is given, so detection judges that file and does not search the
        // program's folder.
        locator->DetectInstallMedia();
        EXPECT_EQ(locator->InstallKind(), kInstallKindEncryptedTome);
        EXPECT_FALSE(locator->IsStreamed());
        EXPECT_TRUE(locator->IsInstallMediaDetected());
    }
    {
        SCOPED_TRACE("a given tome that is missing: streamed, path kept");
        auto locator = Make();
        locator->SetTomePath(temp_.Path() + "/media/missing.KVT");
        locator->DetectInstallMedia();
        // The kind alone does not tell whether there is media: it reads as a plain tome here
        // although nothing was found. IsStreamed makes the difference.
        EXPECT_EQ(locator->InstallKind(), kInstallKindTome);
        EXPECT_TRUE(locator->IsStreamed());
        EXPECT_EQ(locator->TomePath(), temp_.Path() + "/media/missing.KVT");
    }
    {
        SCOPED_TRACE("nothing beside the program: streamed");
        auto locator = Make();
        locator->DetectInstallMedia();
        EXPECT_TRUE(locator->IsStreamed());
        EXPECT_EQ(locator->TomePath(), "");
        // Detection runs once: a tome appearing later changes nothing.
        WriteFile(bin_ + "/Installer Tome 1.KVT", "tome");
        locator->DetectInstallMedia();
        EXPECT_TRUE(locator->IsStreamed());
        // Leaves the folder empty again, so the next block sets up its two tomes from a known
        // state.
        fs::remove(bin_ + "/Installer Tome 1.KVT");
    }
    {
        SCOPED_TRACE("both tomes beside the program: the encrypted one");
        WriteFile(bin_ + "/Installer Tome 1.KVT", "tome");
        WriteFile(bin_ + "/Installer Tome 1.KVTE", "tome");
        auto locator = Make();
        // This getter finds the tome before detection has run, and both have to agree on the
        // encrypted one.
        EXPECT_EQ(locator->DetectedTomePath(), bin_ + "/Installer Tome 1.KVTE");
        locator->DetectInstallMedia();
        EXPECT_EQ(locator->TomePath(), bin_ + "/Installer Tome 1.KVTE");
        EXPECT_EQ(locator->InstallKind(), kInstallKindEncryptedTome);
        EXPECT_FALSE(locator->IsStreamed());
    }
    {
        SCOPED_TRACE("with a starting program, its folder is searched instead");
        WriteFile(origin + "/Installer Tome 1.KVT", "tome");
        auto locator = Make();
        // Both tomes from the block above are still beside the program. Finding the plain one in
        // the origin folder shows that the program's own folder was not searched.
        locator->SetProcessPath(origin + "/Vastmoor Setup.exe");
        EXPECT_EQ(locator->FindInstallerTome(origin).kind, kInstallKindTome);
        locator->DetectInstallMedia();
        EXPECT_EQ(locator->TomePath(), origin + "/Installer Tome 1.KVT");
        EXPECT_EQ(locator->InstallKind(), kInstallKindTome);
        EXPECT_FALSE(locator->IsStreamed());
    }
    {
        SCOPED_TRACE("a folder named like a tome is not one");
        // The name matches exactly, so only the check for a regular file can turn it down.
        fs::create_directories(temp_.Path() + "/folders/Installer Tome 1.KVTE");
        auto locator = Make();
        const InstallerTome tome = locator->FindInstallerTome(temp_.Path() + "/folders");
        EXPECT_EQ(tome.path, "");
        // Kind 0 together with an empty path is the answer for no tome found.
        EXPECT_EQ(tome.kind, 0);
    }
}

TEST_F(LocatorTest, MajorInstallVersionFromSetupDb) {
    struct Case {
        std::string content;
        const char* expected;
    };
    // Blanks around the value are trimmed but inner ones are kept, as in "7 extra words". An empty
    // value does not end the search: "expansion =" followed by "majorinstallver=4" gives 4. A lone
    // carriage return ends a value, so "expansion=3\rmajorinstallver=4" gives 3. Keys match in
    // lower case only.
    const Case cases[] = {
        {"majorinstallver = 3\r\n", "3"},
        {"expansion=2", "2"},
        {"majorinstallver = 5 \t\r\n", "5"},
        {"[setup]\r\nmajorinstallver=7 extra words\r\nexpansion=8\r\n", "7 extra words"},
        // The key's line has no value: the value is not taken from the next line.
        {"expansion =\nmajorinstallver=4\n", "4"},
        {"expansion =\r\n\r\nfoo\r\n", ""},
        {"expansion\n= 5\n", ""},
        {"expansion=3\rmajorinstallver=4", "3"},
        // Missing lines, other keys, other case.
        {"name=x\nversion=1\n", ""},
        {"Expansion=1\nMAJORINSTALLVER=2\n", ""},
        {"", ""},
    };
    const std::string media = temp_.Path() + "/media";
    WriteFile(media + "/Installer Tome 1.KVT", "tome");
    for (const Case& c : cases) {
        // Setup.db lies in the same folder as the tome, which is how the locator gets to it. Each
        // row needs a new locator, because the value is kept once read.
        WriteFile(media + "/Setup.db", c.content);
        auto locator = Make();
        locator->SetTomePath(media + "/Installer Tome 1.KVT");
        EXPECT_EQ(locator->MajorInstallVersion(), c.expected) << testing::PrintToString(c.content);
    }

    auto locator = Make();
    // The empty answer given here must not stick: once a tome path is set below, the same locator
    // has to read the file.
    EXPECT_EQ(locator->MajorInstallVersion(), "") << "no tome path";
    WriteFile(media + "/Setup.db", "expansion=2\n");
    locator->SetTomePath(media + "/Installer Tome 1.KVT");
    EXPECT_EQ(locator->MajorInstallVersion(), "2");
    // A new tome path clears the kept value.
    WriteFile(temp_.Path() + "/other/Setup.db", "expansion=9\n");
    locator->SetTomePath(temp_.Path() + "/other/Installer Tome 1.KVT");
    EXPECT_EQ(locator->MajorInstallVersion(), "9");
    // No Setup.db exists in this folder, so the answer is empty and not the 9 read from the folder
    // before.
    locator->SetTomePath(temp_.Path() + "/nowhere/Installer Tome 1.KVT");
    EXPECT_EQ(locator->MajorInstallVersion(), "");
}

// Agent folders beside the agent executable, by the edition mask.
TEST_F(LocatorTest, InstalledAgentBuildByEdition) {
    // Folders pile up as the test goes on, so each expectation counts on the ones created above
    // it.
    const std::string agent = data_ + "/Velmora/Agent";
    auto AgentFolder = [&](const std::string& name) {
        WriteFile(agent + "/" + name + "/Agent.exe", "exe");
    };
    auto locator = Make();
    // -1 means that the agent executable itself is missing; 0 means that it is there but no
    // numbered folder counts.
    EXPECT_EQ(locator->InstalledAgentBuild(kAgentEditionAll), -1) << "no agent executable";
    WriteFile(agent + "/Agent.exe", "exe");
    EXPECT_EQ(locator->InstalledAgentBuild(kAgentEditionAll), 0) << "no agent folder";

    // None of these counts in any edition.
    WriteFile(agent + "/Agent.2000/readme.txt", "no agent inside");
    // A folder named Agent.exe is no executable file, so build 3000 must not be reported.
    fs::create_directories(agent + "/Agent.3000/Agent.exe");
    WriteFile(agent + "/Agent.8000", "a file, not a folder");
    // Among these are a lower-case first word, a name without a number, a middle word with a
    // hyphen, too many parts, a trailing blank or line feed, and a digit outside ASCII.
    // 99999999999 does not fit into int32_t and must not come back as some other build.
    for (const char* name :
         {"agent.5000", "Agent.beta", "Agent.x-y.4000", "Agent.1.2.6000", "Agent.99999999999",
          "Other.7000", "Agent.7000 ", "Agent.7001\n", "Agent.\xd9\xa3"}) {
        AgentFolder(name);
    }
    EXPECT_EQ(locator->InstalledAgentBuild(kAgentEditionAll), 0);

    // The three builds differ, and beta has the highest, so each result shows which editions were
    // looked at.
    AgentFolder("Agent.1234");
    AgentFolder("Agent.beta.1300");
    AgentFolder("Agent.ptr.99");
    struct Case {
        int32_t mask, expected;
    };
    // The highest build among the chosen editions wins: retail and test together compare 1234 with
    // 99 and give 1234, and all editions give 1300. A mask of 0 gives 1234, the same as retail
    // alone, and not the fallback to all editions that 8 gets.
    for (const Case& c : {Case{kAgentEditionRetail, 1234},
                          {kAgentEditionBeta, 1300},
                          {kAgentEditionTest, 99},
                          {kAgentEditionAll, 1300},
                          {0, 1234},
                          {kAgentEditionRetail | kAgentEditionTest, 1234},
                          {8, 1300}}) {  // no such edition: all editions instead
        EXPECT_EQ(locator->InstalledAgentBuild(c.mask), c.expected) << c.mask;
    }

    // The prefix ignores case; a beta folder named so counts as beta.
    AgentFolder("Agent.Beta.1400");
    EXPECT_EQ(locator->InstalledAgentBuild(kAgentEditionBeta), 1400);
    // The new 1400 folder must not leak into retail, which stays at 1234.
    EXPECT_EQ(locator->InstalledAgentBuild(kAgentEditionRetail), 1234);
    // Any other middle word is the retail edition.
    AgentFolder("Agent.foo.1500");
    EXPECT_EQ(locator->InstalledAgentBuild(kAgentEditionRetail), 1500);
}

// Tells apart two situations that a check for build 0 would mix up: no folder of the edition
// counted, and one counted with build 0.
TEST_F(LocatorTest, AgentBuildFallsBackToAllEditionsOnlyWhenNoneCounted) {
    const std::string agent = data_ + "/Velmora/Agent";
    WriteFile(agent + "/Agent.exe", "exe");
    WriteFile(agent + "/Agent.ptr.99/Agent.exe", "exe");
    auto locator = Make();
    // No beta folder exists, so a second pass over all editions finds the ptr folder and returns
    // 99.
    EXPECT_EQ(locator->InstalledAgentBuild(kAgentEditionBeta), 99);
    // "Agent." counts as retail with build 0: no second pass, so the answer is 0.
    WriteFile(agent + "/Agent./Agent.exe", "exe");
    // The ptr folder with 99 is still there, so a fallback taken whenever the result is 0 would
    // wrongly return 99.
    EXPECT_EQ(locator->InstalledAgentBuild(kAgentEditionRetail), 0);
}

TEST_F(LocatorTest, SetupArchiveOpensTheFirstThatOpens) {
    const std::string origin = temp_.Path() + "/origin";
    const std::string started = origin + "/Vastmoor Setup.exe";
    // In the order the locator must try them: the three places of the starting program, then the
    // two of this program. A row that opens at try n expects exactly the first n entries.
    const std::vector<std::string> allTries = {
        "open " + origin + "/SetupWin.kvt",
        "open " + started,
        "open SetupWin.kvt in " + origin + "/Installer Tome 1.KVT",
        "open " + bin_ + "/SetupWin.kvt",
        "open " + exe_,
    };
    struct Case {
        const char* name;
        bool withStarter;
        std::string opens;  // the path that opens; empty for none
        bool nestedOpens;
        size_t tries;  // how many of allTries are made
        std::string path;
        std::string logged;
    };
    const Case cases[] = {
        {"nothing opens", true, "", false, 5, "", ""},
        {"beside the starter", true, origin + "/SetupWin.kvt", false, 1, origin + "/SetupWin.kvt",
         "Setup archive (SetupWin.kvt) opened at " + origin + "/SetupWin.kvt"},
        {"the starter itself", true, started, false, 2, started,
         "Setup archive (SetupWin.kvt) opened at " + started},
        {"inside the starter's tome", true, "", true, 3, "",
         "Setup archive (SetupWin.kvt) opened from within " + origin + "/Installer Tome 1.KVT"},
        {"beside this program", true, bin_ + "/SetupWin.kvt", false, 4, bin_ + "/SetupWin.kvt",
         "Setup archive (SetupWin.kvt) opened at " + bin_ + "/SetupWin.kvt"},
        {"this program itself", true, exe_, false, 5, exe_,
         "Setup archive (SetupWin.kvt) opened at " + exe_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto archives = std::make_shared<FakeArchives>();
        // An empty file map is enough, since this test looks only at what opens and not at what is
        // inside.
        if (!c.opens.empty()) archives->archives[c.opens] = {};
        if (c.nestedOpens) archives->nested[origin + "/Installer Tome 1.KVT"] = {};
        vemo::log::test::ScopedSink<> log;
        auto locator = Make(archives);
        if (c.withStarter) locator->SetProcessPath(started);
        // Drops the repair switch recorded during construction and anything caused by setting the
        // starting program, leaving only the tries of the call below.
        archives->calls.clear();

        const SetupArchiveHandle handle = locator->SetupArchive();
        std::vector<std::string> expected(allTries.begin(), allTries.begin() + c.tries);
        EXPECT_EQ(archives->calls, expected);
        EXPECT_EQ(handle != 0, !c.opens.empty() || c.nestedOpens);
        // Stays empty for an archive inside a tome, because it has no path of its own on disk. The
        // handle and the log line are then the only signs of success.
        EXPECT_EQ(locator->SetupArchivePath(), c.path);
        // Compares the complete log: one line when something opened, and none when all tries
        // failed.
        EXPECT_EQ(log->Messages(), c.logged.empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{c.logged});

        // An open archive is kept; none open is tried again.
        archives->calls.clear();
        // After a success the kept handle comes back without any request. After a failure the
        // result is 0 again, but all five places are asked once more, so an archive that turns up
        // later can still be found.
        EXPECT_EQ(locator->SetupArchive(), handle);
        EXPECT_EQ(archives->calls.size(), handle != 0 ? 0u : 5u);
    }
}

// The test keeps its own share of the fake library, so it can still count open archives after the
// locator is gone.
TEST_F(LocatorTest, TheSetupArchiveWithoutAStarterAndItsLifetime) {
    auto archives = std::make_shared<FakeArchives>();
    archives->archives[exe_] = {{"Velmora/Data/file", "x"}, {"Launcher.db", "deDE"}};
    auto locator = Make(archives);
    archives->calls.clear();
    EXPECT_TRUE(locator->SetupArchiveHasVemoFolder());
    // Without a starting program its three places are skipped, leaving two tries. The enumeration
    // runs on the archive that opened second.
    EXPECT_EQ(archives->calls, (std::vector<std::string>{"open " + bin_ + "/SetupWin.kvt",
                                                         "open " + exe_, "enumerate Velmora"}));
    EXPECT_EQ(locator->Locale(), "deDE");

    // A new starting program closes the archive and forgets its path.
    archives->calls.clear();
    locator->SetProcessPath(temp_.Path() + "/origin/Vastmoor Setup.exe");
    // The fake numbers handles from 1, so this is the archive opened at the program's own path.
    EXPECT_EQ(archives->calls, std::vector<std::string>{"close 1"});
    EXPECT_EQ(locator->SetupArchivePath(), "");
    EXPECT_EQ(archives->OpenCount(), 0u);
    // The locale was cleared with it and comes back from the reopened archive.
    EXPECT_EQ(locator->Locale(), "deDE");
    // The new origin folder holds no archive known to the fake, so the search goes on to the
    // program itself and opens that archive a second time.
    EXPECT_EQ(archives->OpenCount(), 1u);
    locator.reset();
    EXPECT_EQ(archives->OpenCount(), 0u) << "the destructor closes the archive";

    // An archive without the folder, and no archive at all.
    auto empty = std::make_shared<FakeArchives>();
    // The folder name appears here only below another folder, which must not count.
    empty->archives[exe_] = {{"Launcher.db", "deDE"}, {"Other/Velmora", "x"}};
    EXPECT_FALSE(Make(empty)->SetupArchiveHasVemoFolder());
    auto none = std::make_shared<FakeArchives>();
    EXPECT_FALSE(Make(none)->SetupArchiveHasVemoFolder());
    // With no archive open there is nothing to enumerate, so the request must not be made with
    // handle 0.
    EXPECT_EQ(std::count(none->calls.begin(), none->calls.end(), "enumerate Velmora"), 0);
}

TEST_F(LocatorTest, AFileThatIsNoArchiveOpensNothing) {
    WriteFile(bin_ + "/SetupWin.kvt", "not an archive");
    // No fake is passed, so the real archive library sees the text file. Refusing it must lead to
    // the ordinary answers for no archive, with the locale falling back to enUS.
    auto locator = Make();
    EXPECT_EQ(locator->SetupArchive(), 0u);
    EXPECT_FALSE(locator->SetupArchiveHasVemoFolder());
    EXPECT_EQ(locator->Locale(), "enUS");
}

// The setup archive's places again, each with a real archive of the reference writer opened
// through the library's own access.
TEST_F(LocatorTest, SetupArchiveFromRealArchives) {
    System_Kelvat::test::ReferenceTool tool;
    // The archives are written by an external tool, so without it the test is skipped and does not
    // fail.
    if (!tool.Available()) GTEST_SKIP() << "VASTMOOR_SOURCE_DIR is not set";
    const std::string origin = temp_.Path() + "/origin";
    const std::string started = origin + "/Vastmoor Setup.exe";
    const std::string tome = origin + "/Installer Tome 1.KVT";
    // A program file with an archive after its own bytes.
    WriteFile(temp_.Path() + "/stub",
              "\x7f"
              "ELF program bytes");
    // Builds a JSON description and returns the path of the archive written from it. With
    // afterProgram set, a "prefix_file" entry naming the stub goes before the file list, so the
    // archive begins after those program bytes, like one appended to an executable.
    auto archive = [&](const std::string& files, bool afterProgram = false) {
        const std::string prefix =
            afterProgram ? R"("prefix_file": ")" + temp_.Path() + R"(/stub", )" : "";
        return tool.Layout(R"({"version": 1, )" + prefix + R"("files": [)" + files + "]}");
    };
    // The raw string keeps both backslashes and JSON turns each pair into one, so the entry is
    // named with single backslashes. The fake library's entries use forward slashes instead.
    const std::string withVemo =
        R"({"name": "Launcher.db", "data": "deDE"}, {"name": "Velmora\\Data\\f", "data": "x"})";
    const std::string withoutVemo =
        R"({"name": "Launcher.db", "data": "ptBR\u0000rest"}, {"name": "Other\\Velmora", "data": "x"})";
    // Puts a whole archive inside another. JSON text cannot hold arbitrary bytes, so the inner
    // archive is passed as hex, two digits a byte with the high half first: 0x7f becomes "7f".
    auto tomeWith = [&](const std::string& files) {
        std::string hex;
        for (const uint8_t b : System_Kelvat::test::ReadBytes(archive(files))) {
            hex += "0123456789abcdef"[b >> 4];
            hex += "0123456789abcdef"[b & 15];
        }
        return archive(R"({"name": "SetupWin.kvt", "hex": ")" + hex + R"("})");
    };
    struct Case {
        const char* name;
        std::map<std::string, fs::path> placed;  // destination: archive
        std::string path;                        // opened from; empty for none or the tome
        std::string logged;
        const char* locale;
        bool vemo;
    };
    const fs::path junk = tool.Place({'n', 'o', 't', ' ', 'o', 'n', 'e'});
    // Two rows place a file that is no archive beside the program; in one of them the search must
    // go on to the program itself. A tome that lacks the inner archive must count as nothing
    // opened, and its outer archive must not stay open.
    const Case cases[] = {
        {"nothing opens", {{bin_ + "/SetupWin.kvt", junk}}, "", "", "enUS", false},
        {"beside the starter",
         {{origin + "/SetupWin.kvt", archive(withVemo)}},
         origin + "/SetupWin.kvt",
         "opened at " + origin + "/SetupWin.kvt",
         "deDE",
         true},
        {"the starter itself",
         {{started, archive(withoutVemo, true)}},
         started,
         "opened at " + started,
         "ptBR",
         false},
        {"inside the starter's tome",
         {{tome, tomeWith(withVemo)}},
         "",
         "opened from within " + tome,
         "deDE",
         true},
        {"a tome without the inner archive", {{tome, archive(withVemo)}}, "", "", "enUS", false},
        {"beside this program",
         {{bin_ + "/SetupWin.kvt", archive(withoutVemo)}},
         bin_ + "/SetupWin.kvt",
         "opened at " + bin_ + "/SetupWin.kvt",
         "ptBR",
         false},
        {"this program itself, past one that is no archive",
         {{bin_ + "/SetupWin.kvt", junk}, {exe_, archive(withVemo, true)}},
         exe_,
         "opened at " + exe_,
         "deDE",
         true},
        {"the starter's places first",
         {{origin + "/SetupWin.kvt", archive(withoutVemo)},
          {bin_ + "/SetupWin.kvt", archive(withVemo)}},
         origin + "/SetupWin.kvt",
         "opened at " + origin + "/SetupWin.kvt",
         "ptBR",
         false},
    };
    using archive_api_test::OpenArchiveCount;
    // Counting starts from whatever is open now, so archives held elsewhere in the process do not
    // upset the checks.
    const int openAtStart = OpenArchiveCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [destination, source] : c.placed) {
            fs::create_directories(fs::path(destination).parent_path());
            // Overwrites, because the same destination is used by several rows.
            fs::copy_file(source, destination, fs::copy_options::overwrite_existing);
        }
        {
            vemo::log::test::ScopedSink<> log;
            // The default access: the archive library's.
            auto locator = Make();
            // Set for every row, even where no file exists at that path, so the starting program's
            // places are tried first and have to fail cleanly.
            locator->SetProcessPath(started);
            EXPECT_EQ(locator->SetupArchive() != 0, !c.logged.empty());
            EXPECT_EQ(locator->SetupArchivePath(), c.path);
            EXPECT_EQ(locator->Locale(), c.locale);
            EXPECT_EQ(locator->SetupArchiveHasVemoFolder(), c.vemo);
            const std::vector<std::string> messages = log->Messages();
            const std::string line =
                c.logged.empty() ? "" : "Setup archive (SetupWin.kvt) " + c.logged;
            // Other messages from the real library are allowed, so only the expected line is
            // counted. For the rows that open nothing the line is empty, and the count must be 0.
            EXPECT_EQ(std::count(messages.begin(), messages.end(), line), line.empty() ? 0 : 1)
                << testing::PrintToString(messages);
            // An archive inside a tome keeps two open, the tome and the inner one. That row is
            // recognised by a log line without a path. Any other success keeps one open, and a
            // failure none.
            EXPECT_EQ(OpenArchiveCount(), openAtStart + (c.logged.empty() ? 0
                                                         : c.path.empty() ? 2
                                                                          : 1));
        }
        EXPECT_EQ(OpenArchiveCount(), openAtStart) << "the locator closes what it opened";
        // Removed so that a place tried early does not still hold an archive when the next row
        // expects a later one.
        for (const auto& [destination, source] : c.placed) fs::remove(destination);
    }
}

// Counts the blocks open to unprivileged users, widened to 64 bits before multiplying so that
// large volumes do not overflow. A failed call returns 0, the same as a full volume, so callers
// check for a value above 0 before relying on it.
uint64_t StatFree(const std::string& folder) {
    struct statvfs vfs {};
    if (statvfs(folder.c_str(), &vfs) != 0) return 0;
    return uint64_t(vfs.f_bavail) * vfs.f_frsize;
}

TEST(FreeDiskSpaceForPath, MeasuresTheNearestFolderThatExists) {
    EXPECT_EQ(FreeDiskSpaceForPath(""), 0u);
    // A relative path with no existing folder to measure gives 0.
    EXPECT_EQ(FreeDiskSpaceForPath("no/such/relative/folder"), 0u);
    // procfs has no free space, unlike the root volume above it: the walk stops at /proc.
    ASSERT_GT(StatFree("/"), 0u);
    // The result tells where the walk upwards ended: 0 comes from /proc, whereas going on to the
    // root would give its free space, shown above to be more than 0.
    EXPECT_EQ(FreeDiskSpaceForPath("/proc/no/such/folder/file.bin"), 0u);

    // A memory volume, which nothing else here writes to.
    char pattern[] = "/dev/shm/locator-test.XXXXXX";
    // mkdtemp writes the final name over the X characters in place, which is why the pattern is an
    // array and not a string literal. It is called only once the folder is known to exist.
    if (!fs::is_directory("/dev/shm") || mkdtemp(pattern) == nullptr) {
        GTEST_SKIP() << "no /dev/shm";
    }
    const std::string shm = pattern;
    WriteFile(shm + "/file.bin", "x");
    ASSERT_GT(StatFree(shm), 0u);
    // A mount point is measured itself, not the volume it is mounted on.
    ASSERT_NE(StatFree(shm), StatFree("/dev"));
    // Covers the mount point itself, a folder with and without a trailing slash, missing names one
    // and several levels deep, an existing file, and a path that runs through a regular file as if
    // it were a folder. Each must lead to the same volume.
    for (const std::string& path : {std::string("/dev/shm"), shm, shm + "/", shm + "/missing",
                                    shm + "/missing/deeper/still/file.bin", shm + "/file.bin",
                                    shm + "/file.bin/under/a/file"}) {
        // Other programs use /dev/shm too.
        const auto seen = ::tests::MeasureWhileStill([&] { return StatFree(shm); },
                                                     [&] { return FreeDiskSpaceForPath(path); });
        // The result is empty if the free space kept changing during the measurement; comparing
        // the two numbers would then mean nothing.
        ASSERT_TRUE(seen) << shm << " never held still";
        // The first value comes from statvfs and the second from the function under test, taken
        // while the volume held still, so they can be compared exactly.
        EXPECT_EQ(seen->second, seen->first) << path;
    }
    fs::remove_all(shm);
}

}  // namespace
}  // namespace Bootstrapper
