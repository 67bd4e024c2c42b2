/*
 * Runs a whole Bootstrap on fakes and judges it from outside: by the log lines, the controller's
 * error, the recorded analytics calls and the launched programs. Most tests set up files and mock
 * answers first, then call Run, or call Make and start the thread themselves when they must step
 * in between. The Bootstrap is released before the log is read, so its destructor's output is
 * included. Further groups check the detection of a shared installation, the failures to make the
 * data and log folders, and the crash reporter's set-up. Locale, edition, file providers and crash
 * reporter are process-wide, so some tests put them back.
 */
#include "bootstrap/Bootstrap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "applog/EntryStream.h"
#include "applog/Source.h"
#include "base/file/File.h"
#include "bootstrap/BootstrapTestFakes.h"
#include "bootstrap/CrashReporterSetup.h"
#include "bootstrap/ErrorTexts.h"
#include "bootstrap/Texts.h"

namespace Bootstrapper::tests {
namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::Return;

// The client is already known to the fake agent, so neither STATE_CHECK_UNREGISTERED_CLIENT nor
// STATE_INSTALL_CLIENT appears.
const std::vector<std::string> kHealthySetupStates = {
    "STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
    "STATE_EXTRACT_AGENT",     "STATE_START_AGENT",
    "STATE_CHECK_AGENT",       "STATE_UPDATE_AGENT",
    "STATE_CHECK_CLIENT",      "STATE_UPDATE_CLIENT",
    "STATE_LAUNCH_CLIENT",     "STATE_EXITING"};

// Compares whole entries; a line that merely contains the text does not count.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The English text of a bootstrapper error; the catalogs go with each Bootstrap, so they are
// loaded again for the comparison.
std::string EnglishText(int code, const ErrorDetails& details = {}) {
    LoadErrorCatalogs("enUS");
    return FormatBootstrapperErrorText(code, details);
}

// The temporary stream closes at the end of the statement, so the file is complete on return. A
// missing parent folder is not reported, so callers create it first.
void WriteFile(const std::string& path, const std::string& text = "x") {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(BootstrapRun, HealthySetupRunWalksEveryStateToTheLaunch) {
    BootstrapHarness run;
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.States(), kHealthySetupStates);
    EXPECT_EQ(run.controller.ErrorCode(), "");
    // Run has already released the Bootstrap, so the checks above see a finished log.
    EXPECT_FALSE(run.bootstrap);
}

TEST(BootstrapRun, WritesTheStartUpLinesAndStartsTheSession) {
    BootstrapHarness run;
    ASSERT_TRUE(run.Run());
    // The run released its own personality; the same indexes make the same one.
    const std::unique_ptr<Personality> made = StaticPersonalityFactory().Create();
    ASSERT_TRUE(made);
    const Personality& personality = *made;
    EXPECT_EQ(run.LogLinesWith("Velmora Setup"),
              (std::vector<std::string>{"Velmora Setup 1.10.2.2254 started. "}));
    EXPECT_EQ(run.LogLinesWith("Running from: "),
              (std::vector<std::string>{"Running from: " + run.exe}));
    // The count is asserted before the element is read, so a missing line fails the test instead
    // of reading past the end.
    const std::vector<std::string> configuration = run.LogLinesWith("Configuration: ");
    ASSERT_EQ(configuration.size(), 1u);
    EXPECT_EQ(configuration[0],
              "Configuration: locale=enUS uid=vsm_enus productCode=QVSR productType=0");
    EXPECT_EQ(run.LogLinesWith("Running as admin").size(), 1u);
    // A program file that is not in the PE layout carries no token.
    EXPECT_EQ(run.LogLinesWith("Failed to extract certificate information. reason=").size(), 1u);

    const std::vector<std::string> generated = run.LogLinesWith("Session hash generated. hash=");
    ASSERT_EQ(generated.size(), 1u);
    // Cuts off the prefix and keeps the generated number, which differs between runs and so cannot
    // be written down here.
    const std::string hash =
        generated[0].substr(std::string("Session hash generated. hash=").size());
    ASSERT_FALSE(hash.empty());
    // The search for a character other than a digit finds nothing exactly when the hash is decimal
    // throughout.
    EXPECT_EQ(hash.find_first_not_of("0123456789"), std::string::npos) << hash;
    // Analytics must get the very hash that the log names, not a second one.
    EXPECT_EQ(run.fakes->analytics->CallsStartingWith("TrackBootstrapperStart"),
              (std::vector<std::string>{"TrackBootstrapperStart(enUS," + hash + ",0,1," +
                                        personality.ProgramCode() + ")"}));
}

// Covers the two sources that make generating a session unnecessary: the option and the token in
// the program file.
TEST(BootstrapRun, TakesTheSessionOfTheCommandLineOrOfTheProgramsToken) {
    {
        BootstrapHarness run;
        ASSERT_TRUE(run.Run({"--session=1234567"}));
        EXPECT_EQ(run.LogLinesWith("Session hash found: "),
                  (std::vector<std::string>{"Session hash found: 1234567"}));
        EXPECT_TRUE(run.LogLinesWith("Session hash generated").empty());
    }
    {
        // The download service's token stamped into the program's certificate table.
        BootstrapHarness run;
        const std::string tools = SourceRoot() + "/tools/";
        // The program files must exist before the run, because the token is read from the file
        // that ExecutablePath names.
        ASSERT_EQ(RunTool({kSystemPython, tools + "make_pe_fixtures.py", run.Root()}), 0);
        ON_CALL(*run.fakes->system, ExecutablePath())
            .WillByDefault(Return(run.Root() + "/token32.exe"));
        ASSERT_TRUE(run.Run());
        EXPECT_EQ(run.LogLinesWith("Session hash extracted from process. hash="),
                  (std::vector<std::string>{
                      "Session hash extracted from process. hash=fixture-session-7f3a"}));
    }
}

// Tries both sides of the limit and one length far beyond it.
TEST(BootstrapRun, OwnPathOf260BytesIsRefusedAnd259Runs) {
    for (const size_t length : {size_t{259}, size_t{260}, size_t{400}}) {
        BootstrapHarness run;
        // The slash counts too: for 259 it is followed by 258 letters.
        std::string path = "/" + std::string(length - 1, 'p');
        ON_CALL(*run.fakes->system, ExecutablePath()).WillByDefault(Return(path));
        ASSERT_TRUE(run.Run()) << length;
        if (length < 260) {
            EXPECT_EQ(run.controller.ErrorCode(), "") << length;
            EXPECT_EQ(run.States(), kHealthySetupStates) << length;
        } else {
            EXPECT_EQ(run.controller.ErrorCode(), FormatBootstrapperErrorCode(90)) << length;
            EXPECT_EQ(run.controller.ErrorMessage(), EnglishText(90));
            // Without this, the comparison above would also pass if the catalog were missing and
            // both texts were empty.
            EXPECT_NE(run.controller.ErrorMessage(), "");
            // Nothing else of the run happens: not even the Velmora folder.
            EXPECT_FALSE(fs::exists(run.data + "/Velmora")) << length;
        }
    }
}

TEST(BootstrapRun, ErrorOptionsRaiseTheirErrorBeforeAnyState) {
    struct Case {
        std::vector<std::string> options;
        std::string code;
        std::string message;
    };
    // The expected texts are formatted while the table is built, so the catalog has to be loaded
    // before it.
    LoadErrorCatalogs("enUS");
    const std::vector<Case> cases = {
        {{"--error=14"}, FormatBootstrapperErrorCode(14), FormatBootstrapperErrorText(14, {})},
        // An agent error without an agent code reads as the bootstrapper's own 1000.
        {{"--error=1000"},
         FormatBootstrapperErrorCode(1000),
         FormatBootstrapperErrorText(1000, {})},
        {{"--agenterror=2602"}, FormatAgentErrorCode(2602), FormatAgentErrorText(2602, {})},
    };
    for (const Case& c : cases) {
        BootstrapHarness run;
        ASSERT_TRUE(run.Run(c.options));
        EXPECT_EQ(run.controller.ErrorCode(), c.code) << c.options[0];
        EXPECT_EQ(run.controller.ErrorMessage(), c.message) << c.options[0];
        // No state and no start event, but one log line: the option takes effect after the log is
        // open and before the state machine and the start report.
        EXPECT_TRUE(run.States().empty()) << c.options[0];
        EXPECT_EQ(run.LogLinesWith("An error code is set via command line argument").size(), 1u);
        EXPECT_TRUE(run.fakes->analytics->CallsStartingWith("TrackBootstrapperStart").empty());
    }
}

// The state machine catches only BootstrapperException, so this one passes through it without any
// recovery and becomes error 2000, with its own text appended.
TEST(BootstrapRun, AStandardExceptionInAStateShowsError2000WithItsText) {
    BootstrapHarness run;
    // The expectation is set through a hook, because the Bootstrap gets its agent manager from a
    // factory and not from the test.
    run.fakes->onAgent = [](MockAgentManager& agent) {
        EXPECT_CALL(agent, StartAgent(_, _)).WillOnce([](int32_t, const std::string&) {
            throw std::runtime_error("socket table exhausted");
        });
    };
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.controller.ErrorCode(), FormatBootstrapperErrorCode(2000));
    EXPECT_EQ(run.controller.ErrorMessage(),
              "Whoops! Looks like something broke. socket table exhausted");
}

TEST(BootstrapRun, WithoutTheLaterSubsystemsTheFirstStateThatNeedsThemFails) {
    // The program's own stand-ins: no update handler yet, so the self-update check cannot
    // claim success.
    BootstrapHarness run;
    BootstrapServices services =
        run.fakes->Make(LocatorEnvironment{run.exe, run.data, nullptr}, {run.exe});
    services.makeUpdateHandler = nullptr;
    services.makeAgentManager = nullptr;
    run.bootstrap = Bootstrap::Create(&run.controller, std::move(services));
    ASSERT_TRUE(run.bootstrap->StartThread());
    ASSERT_TRUE(run.controller.WaitForWorkDone());
    // Copied before the Bootstrap goes, because the harness needs the folder to find the log
    // afterwards.
    run.logFolder = run.bootstrap->LogFolder();
    run.bootstrap.reset();
    EXPECT_EQ(run.controller.ErrorCode(), FormatBootstrapperErrorCode(2000));
    EXPECT_EQ(run.controller.ErrorMessage(),
              "Whoops! Looks like something broke. The update handler is not part of this "
              "program yet (FetchRemoteVersions).");
    // The environment check needs neither of the two, so the run gets as far as the first call of
    // the update handler. The exception is not a BootstrapperException, hence no fallback state
    // follows.
    EXPECT_EQ(run.States(),
              (std::vector<std::string>{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER"}));
}

TEST(BootstrapConstruction, OptionsFixTheLanguageAndTheEditionBeforeAnythingAsks) {
    {
        BootstrapHarness run;
        run.Make({"--lang=deDE"});
        EXPECT_STREQ(CurrentLocaleName(), "deDE");
        EXPECT_EQ(ErrorCatalogLocale(), "deDE");
        // Next and current differ from the start, so the loop's first wait returns at once.
        EXPECT_EQ(run.bootstrap->NextState(), STATE_CHECK_ENVIRONMENT);
        EXPECT_EQ(run.bootstrap->CurrentState(), STATE_INVALID_PROGRESS_STATE);
        // The locale is process-wide and would otherwise stay German for later tests.
        SelectLocaleByName("enUS");
    }
    {
        BootstrapHarness run;
        run.Make({"--producttype=beta"});
        EXPECT_EQ(EditionIndex.load(), 1);
        EXPECT_EQ(PersonalityOf().ProductType(), 1);
    }
}

TEST(BootstrapConstruction, BenchmarksRunFromConstructionToDestruction) {
    BootstrapHarness run;
    ASSERT_TRUE(run.Run({"--mode=launcher"}));
    // A lambda called on the spot, so that the list can be const. The text "Benchmark(" matches
    // both the begin and the end calls and keeps their order.
    const std::vector<std::string> benchmarks = [&] {
        std::vector<std::string> out;
        for (const std::string& call : run.fakes->analytics->Calls()) {
            if (call.find("Benchmark(") != std::string::npos) out.push_back(call);
        }
        return out;
    }();
    // Guards the fixed indexes below, the highest of which is 3.
    ASSERT_GE(benchmarks.size(), 4u);
    EXPECT_EQ(benchmarks[0], "BeginBenchmark(Startup)");
    EXPECT_EQ(benchmarks[1], "BeginBenchmark(Bootstrapper)");
    // Each state's benchmark begins before the one it replaces ends.
    EXPECT_EQ(benchmarks[2], "BeginBenchmark(STATE_CHECK_ENVIRONMENT)");
    // "Startup" is the step benchmark from the construction; the first state replaces it.
    EXPECT_EQ(benchmarks[3], "EndBenchmark(Startup)");
    EXPECT_EQ(benchmarks[benchmarks.size() - 2], "EndBenchmark(STATE_EXITING)");
    // The benchmark of the whole run ends after that of the last state, so it encloses all the
    // others.
    EXPECT_EQ(benchmarks.back(), "EndBenchmark(Bootstrapper)");
    EXPECT_TRUE(Contains(run.fakes->analytics->Calls(), "SetCurrentStateName(STATE_EXITING)"));
}

TEST(BootstrapConstruction, DestructionShutsTheLogDownLast) {
    BootstrapHarness run;
    ASSERT_TRUE(run.Run());
    const std::string text = run.LogText();
    const std::string last = "Bootstrapper work completed. Shutting down.";
    ASSERT_NE(text.rfind(last), std::string::npos);
    // Searches from the back and allows only the line break after the message, so any later output
    // of the destructor would fail the test.
    EXPECT_EQ(text.substr(text.rfind(last) + last.size()), "\n");
    // The log's registry outlives the Bootstrap: a statement afterwards goes nowhere, safely.
    VEMO_LOG(vemo::log::kMainSource, vemo::log::kInfo) << "after the end";
    EXPECT_EQ(run.LogText(), text);
}

// IGR detection: the program inside an existing shared installation.
class IgrDetection : public ::testing::Test {
protected:
    // Calls the detection directly, without starting the thread, so no state runs. An empty result
    // means that igrMode_ was not set.
    std::string Detect(BootstrapHarness& run, std::vector<std::string> options = {}) {
        run.Make(std::move(options));
        run.bootstrap->DetectIgrMode();
        return run.bootstrap->IsIgrMode() ? run.bootstrap->GetLocator()->VemoDirectory() : "";
    }
};

TEST_F(IgrDetection, FindsTheSharedFolderAboveTheProgram) {
    // Its root only serves to write down the paths in the table; each case then runs under the
    // root of its own harness.
    BootstrapHarness probe;  // only for its root
    const std::string shared = probe.Root() + "/games";
    struct Case {
        std::string folder;  // of the program
        bool agentDatabase;  // ".agent.db" beside "Apps"
        std::string expected;
    };
    const std::vector<Case> cases = {
        {shared + "/Apps/Velmora/Setup/bin", true, shared + "/Apps/Velmora"},
        // The marker is found without regard to case, and the folder is cut right after it.
        {shared + "/apps/VELMORA/x", true, shared + "/apps/VELMORA"},
        // Without ".agent.db" the marker means nothing; no "Apps/Velmora" below either.
        {shared + "/Apps/Velmora/y", false, ""},
        {shared + "/plain", false, ""},
    };
    for (const Case& c : cases) {
        BootstrapHarness run;
        // Swaps the root: with a probe root "/tmp/a" and a run root "/tmp/b", "/tmp/a/games/plain"
        // becomes "/tmp/b/games/plain".
        const std::string folder = run.Root() + c.folder.substr(probe.Root().size());
        fs::create_directories(folder);
        if (c.agentDatabase) WriteFile(run.Root() + "/games/.agent.db");
        run.exe = folder + "/Vastmoor Setup.exe";
        // The fakes were made for the harness's first program path, so they are made anew for the
        // changed one.
        run.fakes = std::make_unique<FakeServices>(run.exe);
        // The empty case needs its own branch, as substr with a start beyond the end throws.
        const std::string expected =
            c.expected.empty() ? "" : run.Root() + c.expected.substr(probe.Root().size());
        EXPECT_EQ(Detect(run), expected) << c.folder;
        if (!expected.empty()) {
            EXPECT_EQ(run.bootstrap->GetLocator()->SetupDirectory(), expected + "/Setup");
            EXPECT_EQ(run.fakes->analytics->CallsStartingWith("SetAnalyticsSessionInfo"),
                      (std::vector<std::string>{"SetAnalyticsSessionInfo(,1)"}));
        }
    }
}

TEST_F(IgrDetection, TakesAppsVelmoraBelowTheProgramsFolderUnlessTheFolderIsGiven) {
    {
        BootstrapHarness run;
        // No ".agent.db" is written here: below the program's folder, "Apps/Velmora" is enough by
        // itself.
        fs::create_directories(run.bin + "/Apps/Velmora");
        EXPECT_EQ(Detect(run), run.bin + "/Apps/Velmora");
    }
    {
        BootstrapHarness run;
        fs::create_directories(run.bin + "/Apps/Velmora");
        fs::create_directories(run.Root() + "/mine");
        // The same folder exists as in the block above, so only the option can be the reason why
        // it is not taken.
        EXPECT_EQ(Detect(run, {"--vemodir=" + run.Root() + "/mine"}), "");
        EXPECT_EQ(run.bootstrap->GetLocator()->VemoDirectory(), run.Root() + "/mine");
    }
    {
        // A starting program's folder counts instead of the own one.
        BootstrapHarness run;
        fs::create_directories(run.Root() + "/start/Apps/Velmora");
        EXPECT_EQ(Detect(run, {"--processpath=" + run.Root() + "/start/Vastmoor Setup.exe"}),
                  run.Root() + "/start/Apps/Velmora");
    }
}

// Makes every folder creation fail as on a full disk.
bool FailCreateDirectoryDiskFull(Quillmar::File::FileStackNode*, Quillmar::File::FileOperation&) {
    // The error is stored before the false result, so that the caller finds a full disk as the
    // reason.
    Quillmar::File::SetFileError(Quillmar::File::kErrorDiskFull, 112);
    return false;
}

Quillmar::File::FileStackOps DiskFullProvider() {
    // The braces clear the table, so the folder creation is the only operation with an entry.
    Quillmar::File::FileStackOps ops{};
    // The operation's constant is divided by 4 to get its place in the table.
    ops.entries[Quillmar::File::kOpCreateDirectory / 4] = &FailCreateDirectoryDiskFull;
    return ops;
}

TEST(VemoDirectory, FailuresToMakeItEndTheRunWithTheirError) {
    LoadErrorCatalogs("enUS");
    {
        // A file where the folder should be.
        BootstrapHarness run;
        // A plain file takes the folder's name, which gives error 14 with that path in the text.
        WriteFile(run.data + "/Velmora");
        ASSERT_TRUE(run.Run());
        EXPECT_EQ(run.controller.ErrorCode(), FormatBootstrapperErrorCode(14));
        EXPECT_EQ(run.controller.ErrorMessage(),
                  EnglishText(14, {{"filename", run.data + "/Velmora"}}));
        EXPECT_NE(run.controller.ErrorMessage().find(run.data + "/Velmora"), std::string::npos);
    }
    {
        // A folder that cannot be made, for an administrator: elevation would not help.
        BootstrapHarness run;
        // The data folder is still empty, so remove can delete it. With a file in its place, no
        // folder can be made below it.
        fs::remove(run.data);
        WriteFile(run.data);
        ASSERT_TRUE(run.Run());
        EXPECT_EQ(run.controller.ErrorCode(), FormatBootstrapperErrorCode(15));
        EXPECT_EQ(run.controller.ErrorMessage(),
                  EnglishText(15, {{"directory", run.data + "/Velmora"}}));
    }
    {
        // A full disk.
        static const Quillmar::File::FileStackOps kDiskFull = DiskFullProvider();
        BootstrapHarness run;
        // Pushed only after the harness has been made, so that its own folders are not affected.
        ASSERT_TRUE(Quillmar::File::PushDefaultProvider(&kDiskFull));
        const bool ended = run.Run();
        // Popped before the first ASSERT after the run, which could leave the test early and keep
        // the disk full for all later tests.
        EXPECT_TRUE(Quillmar::File::PopDefaultProvider(&kDiskFull));
        ASSERT_TRUE(ended);
        EXPECT_EQ(run.controller.ErrorCode(), FormatBootstrapperErrorCode(12));
    }
}

// Same obstacle as for the administrator above, but elevation might help here, so the user sees no
// error and the program starts itself again.
TEST(VemoDirectory, AUserWhoCanElevateRestartsElevatedInstead) {
    BootstrapHarness run;
    fs::remove(run.data);
    WriteFile(run.data);
    ON_CALL(*run.fakes->system, IsUserAdministrator()).WillByDefault(Return(false));
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.controller.ErrorCode(), "");
    EXPECT_EQ(
        run.fakes->analytics->CallsStartingWith("ReportAnalyticsError"),
        (std::vector<std::string>{"ReportAnalyticsError(2,Failed to create Velmora directory,)"}));
    const std::vector<MockSystem::Launch> launches = run.fakes->system->Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].program, run.exe);
    EXPECT_EQ(launches[0].mode, Quillmar::Process::kLaunchElevated);
    // The mark has to be among the arguments, or the new program would not know that it is
    // elevated and could ask again.
    EXPECT_TRUE(Contains(launches[0].arguments, "--elevated"));
    EXPECT_TRUE(run.controller.ElevatedRestartPending());
}

TEST(LogFiles, AFileInPlaceOfTheLogFolderIsReplaced) {
    BootstrapHarness run;
    // Make and StartThread are called separately, because the log folder's name is needed before
    // the run uses it.
    run.Make();
    const std::string folder = run.bootstrap->LogFolder();
    // Only the parents are made; the last part of the path is then taken by a file.
    fs::create_directories(fs::path(folder).parent_path());
    WriteFile(folder);
    ASSERT_TRUE(run.bootstrap->StartThread());
    ASSERT_TRUE(run.controller.WaitForWorkDone());
    run.logFolder = folder;
    run.bootstrap.reset();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(run.States(), kHealthySetupStates);
    for (const auto& entry : fs::directory_iterator(folder)) {
        // A reverse search limited to position 0 matches only at the start, so this tests the
        // prefix.
        EXPECT_EQ(entry.path().filename().string().rfind("velmora-setup-", 0), 0u);
    }
}

TEST(LogFiles, ALogFolderThatNeedsElevationRestartsElevatedFirst) {
    BootstrapHarness run;
    run.Make();
    const std::string folder = run.bootstrap->LogFolder();
    // Has to be set before the thread starts. A true answer means that the folder needs elevation,
    // as with the paths in CheckEnvironment.
    EXPECT_CALL(*run.fakes->system, RepairPathPermissions(folder, 0, false)).WillOnce(Return(true));
    ASSERT_TRUE(run.bootstrap->StartThread());
    ASSERT_TRUE(run.controller.WaitForWorkDone());
    run.logFolder = folder;
    run.bootstrap.reset();
    // The restart comes before every state; its own log line precedes the log file.
    EXPECT_EQ(run.States(), (std::vector<std::string>{"STATE_TRIGGER_RESTART", "STATE_EXITING"}));
    ASSERT_EQ(run.fakes->system->Launches().size(), 1u);
    EXPECT_EQ(run.fakes->system->Launches()[0].mode, Quillmar::Process::kLaunchElevated);
}

// The crash reporter's set-up, with its own fakes of the reporter and the version reader.
class RecordingCrashReporter : public CrashReporterPort {
public:
    void ProbeThreadStartAddresses() override { ++probes; }
    void InstallCrashHandler(const CrashReportIdentity& identity) override {
        installed.push_back(identity);
    }
    void SetReporterPath(const std::string& path) override { reporterPaths.push_back(path); }

    int probes = 0;
    // Holds one entry for each call, so its size tells how often the handler was installed.
    std::vector<CrashReportIdentity> installed;
    // Keeps the order of the calls; the last entry is the path in force.
    std::vector<std::string> reporterPaths;
};

FileVersion ReadFixedVersion(const std::string&) {
    return FileVersion{1, 10, 2, 2254};
}

FileVersion ReadHalfVersion(const std::string&) {
    // One negative part is enough to make the version unreadable, although the other three are
    // fine.
    return FileVersion{1, 10, -1, 2254};
}

class CrashReporterSetup : public ::testing::Test {
protected:
    // The set-up remembers across calls that a handler is installed, so each test starts with a
    // reset; without it, the second test would see no installation.
    void SetUp() override {
        ResetCrashReporterSetupForTests();
        SetCrashReporterPort(reporter_);
        SetFileVersionReader(&ReadFixedVersion);
    }
    void TearDown() override {
        ResetCrashReporterSetupForTests();
        SetFileVersionReader(nullptr);
    }
    // Shared with the code under test, so the test can still read the records after handing the
    // reporter over.
    std::shared_ptr<RecordingCrashReporter> reporter_ = std::make_shared<RecordingCrashReporter>();
    TempFolder temp_;
};

// Calls the set-up three times: the first installs the handler, the later ones only change the
// reporter's path.
TEST_F(CrashReporterSetup, InstallsOnceAndLaterChangesOnlyTheReporter) {
    const std::string first = temp_.Path() + "/agent/one";
    const std::string second = temp_.Path() + "/agent/two";
    fs::create_directories(first);
    fs::create_directories(second);
    WriteFile(temp_.Path() + "/agent/QuillmarError.exe");  // "../" of both
    WriteFile(second + "/QuillmarError.exe");

    ConfigureCrashReporter(first, 2254);
    ASSERT_EQ(reporter_->installed.size(), 1u);
    const CrashReportIdentity& identity = reporter_->installed[0];
    EXPECT_EQ(identity.projectNumber, 19150001);
    EXPECT_EQ(identity.buildNumber, 2254);
    EXPECT_EQ(identity.projectId, 127);
    // The version comes from the fake reader, and the name is put in front of its four parts.
    EXPECT_EQ(identity.buildText, "Bootstrapper 1.10.2.2254");
    EXPECT_EQ(identity.projectName, "Bootstrapper");
    EXPECT_EQ(identity.priority, "None");
    EXPECT_EQ(identity.platform, "All PC");
    EXPECT_EQ(identity.module, "Bootstrapper");
    // The test program's own file name, without extension, cut to 31 bytes.
    std::string own = fs::read_symlink("/proc/self/exe").filename().string();
    // A name without a dot is kept whole; otherwise the part from the last dot on is dropped.
    own = own.substr(0, own.rfind('.') == std::string::npos ? own.size() : own.rfind('.'));
    EXPECT_EQ(identity.application, own.substr(0, 31));
    // The folder itself has no reporter, so the one above is used. The path is compared as text
    // and keeps its "..".
    EXPECT_EQ(identity.reporterPath, first + "/../QuillmarError.exe");
    EXPECT_EQ(reporter_->probes, 1);
    EXPECT_TRUE(IsCrashHandlerInstalled());

    // The other build number has no effect any more, as the identity was fixed by the first call.
    ConfigureCrashReporter(second, 9999);
    EXPECT_EQ(reporter_->installed.size(), 1u);
    EXPECT_EQ(reporter_->reporterPaths, (std::vector<std::string>{second + "/QuillmarError.exe"}));

    ConfigureCrashReporter(temp_.Path() + "/nowhere", 2254);
    // No reporter is found for this folder, and the path becomes empty instead of staying on the
    // previous one.
    EXPECT_EQ(reporter_->reporterPaths.back(), "");
}

TEST_F(CrashReporterSetup, AnUnreadableVersionConfiguresNothing) {
    // The cast gives both list entries the same type; a bare nullptr would keep the compiler from
    // deducing the list's type.
    for (const FileVersionReader reader :
         {static_cast<FileVersionReader>(nullptr), &ReadHalfVersion}) {
        SetFileVersionReader(reader);
        ConfigureCrashReporter(temp_.Path(), 2254);
        EXPECT_TRUE(reporter_->installed.empty());
        EXPECT_TRUE(reporter_->reporterPaths.empty());
        // A failed attempt must not count as installed, so that a later call with a readable
        // version can still install the handler.
        EXPECT_FALSE(IsCrashHandlerInstalled());
    }
}

// Shows that the option's agent folder reaches the reporter although the handler was installed
// before the options were read.
TEST_F(CrashReporterSetup, TheBootstrapConfiguresItBeforeTheOptionsAndAgainAfter) {
    BootstrapHarness run;
    const std::string agent = run.Root() + "/agent";
    fs::create_directories(agent);
    WriteFile(agent + "/QuillmarError.exe");
    run.Make({"--agentdir=" + agent});
    // Still one installation after both calls; the second only changes the path.
    ASSERT_EQ(reporter_->installed.size(), 1u);
    // The first call comes from the locator's default agent folder, before the options.
    EXPECT_EQ(reporter_->installed[0].reporterPath, "");
    ASSERT_FALSE(reporter_->reporterPaths.empty());
    EXPECT_EQ(reporter_->reporterPaths.back(), agent + "/QuillmarError.exe");
}

}  // namespace
}  // namespace Bootstrapper::tests
