/*
 * Checks how launch options get from a command line and an options file into LaunchManager and
 * Locator, and how they are written out again for a relaunch. Fixture tests build an argument
 * block, start a manager on a temporary folder and compare either its option map or a one-line
 * summary of what changed. The option-name, number-parsing, splitting and quoting helpers are
 * tested on their own from tables of cases. The last test lets the crash thread fault in a child
 * process and reads what that child wrote to stderr.
 */
#include "bootstrap/LaunchManager.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bootstrap/Locator.h"
#include "bootstrap/TestTools.h"

namespace Bootstrapper {
namespace {

using Quillmar::System::ArgumentList;
using Quillmar::System::BuildArgumentList;

// The argument block the kernel would hand over: the program name, then the arguments.
ArgumentList Arguments(const std::vector<std::string>& arguments) {
    // The terminators are pushed separately because a string literal assigned to std::string stops
    // at its first NUL. One argument "--a" gives "program", NUL, "--a", NUL: 12 bytes.
    std::string block = "program";
    block.push_back('\0');
    for (const std::string& argument : arguments) {
        block += argument;
        block.push_back('\0');
    }
    // The size has to go along with the pointer, since the block has NULs inside it and its length
    // cannot be found by scanning for one.
    return BuildArgumentList(block.data(), block.size());
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed and
    // the file closed before the mode is changed.
    std::ofstream(path, std::ios::binary) << content;
    // chmod sets the exact mode, which the umask would otherwise narrow at creation. A failing
    // ASSERT leaves only this helper; the calling test runs on.
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A program in a folder of its own, with no options file unless a test writes one.
class LaunchManagerTest : public ::testing::Test {
protected:
    // Initialize has already run on the manager returned, so the options are applied and an
    // options file written beforehand has had its chance to be read. The program itself is not
    // created on disk; only its path matters here.
    std::shared_ptr<LaunchManager> Start(const std::vector<std::string>& arguments,
                                         const std::string& programName = "Vastmoor Launcher.exe") {
        LocatorEnvironment environment;
        environment.executablePath = folder_.Path() + "/" + programName;
        environment.commonDataFolder = folder_.Path() + "/data";
        auto manager =
            std::make_shared<LaunchManager>(std::make_shared<Locator>(std::move(environment)));
        manager->Initialize(Arguments(arguments));
        return manager;
    }
    // Built from the same folder and name as the path in Start, so a test that passes another
    // program name there must pass it here too, or the file will lie where the manager does not
    // look.
    std::string OptionsFile(const std::string& programName = "Vastmoor Launcher.exe") const {
        return OptionsFilePath(folder_.Path() + "/" + programName);
    }

    // GoogleTest builds a new fixture for each test, so files do not carry over between tests.
    // Several Start calls within one test do share the folder and whatever was written to it.
    tests::TempFolder folder_;
};

// Every value the options can change that differs from a fresh run's, in a fixed order.
std::string Changes(const LaunchManager& manager) {
    // A new option needs a line here, or the table tests cannot notice its effect. The order is
    // that of the lines below and not of the command line, so expected texts must follow it.
    const Locator& locator = *manager.GetLocator();
    std::string text;
    auto add = [&text](const std::string& item) { text += (text.empty() ? "" : " ") + item; };
    if (locator.IsAgentDirectoryExplicit()) add("agentdir=" + locator.AgentDirectory());
    if (locator.IsVemoDirectoryExplicit()) add("vemodir=" + locator.VemoDirectory());
    if (!manager.ClientDirectory().empty()) add("clientdir=" + manager.ClientDirectory());
    if (locator.IsPatchServiceUrlGiven()) add("patchurl=" + locator.PatchServiceUrl());
    if (locator.IsSetupDirectoryExplicit()) add("setupdir=" + locator.SetupDirectory());
    if (manager.Spawned()) add("spawned");
    // Without a set path TomePath searches the program's folder. The temporary folder holds no
    // tome, so a fresh run still adds nothing.
    if (!locator.TomePath().empty()) add("tomepath=" + locator.TomePath());
    if (!locator.ProcessPath().empty()) add("processpath=" + locator.ProcessPath());
    if (manager.Elevated()) add("elevated");
    if (manager.ErrorCode() != 0) add("error=" + std::to_string(manager.ErrorCode()));
    if (manager.AgentErrorCode() != 0)
        add("agenterror=" + std::to_string(manager.AgentErrorCode()));
    if (!manager.ManifestUrl().empty()) add("mfilurl=" + manager.ManifestUrl());
    if (manager.LatestVersion() != 0) add("latest=" + std::to_string(manager.LatestVersion()));
    if (manager.FixPermissions()) add("fixpermissions");
    if (manager.ForceUpdate()) add("forceupdate");
    // 2 is what a run without options reports, so "--transport=2" would leave no trace in the
    // summary.
    if (manager.Transport() != 2) add("transport=" + std::to_string(manager.Transport()));
    // The flag is tested and not the text, because Locale() falls back to a default and is not
    // empty on a fresh run.
    if (locator.IsLocaleExplicit()) add("locale=" + locator.Locale());
    if (!manager.Session().empty()) add("session=" + manager.Session());
    // Retail is type 0, the same as a run without the option; only the "given" flag shows that it
    // was asked for.
    if (manager.ProductTypeGiven()) add("producttype=" + std::to_string(manager.ProductType()));
    if (manager.ModeGiven()) add(manager.IsSetupMode() ? "mode=setup" : "mode=launcher");
    if (manager.CrashDelay() != 0) add("crashdelay=" + std::to_string(manager.CrashDelay()));
    for (const std::string& argument : manager.PassThroughArguments()) add("pass:" + argument);
    return text;
}

TEST_F(LaunchManagerTest, EachOptionHasItsEffectAndNoOther) {
    struct Case {
        std::vector<std::string> arguments;
        const char* changes;
    };
    // Two options have a second effect: --processpath also marks the run as spawned, and
    // --agenterror also sets the error to 1000. Values that are not acceptable, such as "--mode=x"
    // or "--locale=../x", leave no change at all. When the command line repeats an option the last
    // one counts, so 5 and then 6 gives 6.
    const Case cases[] = {
        {{}, ""},
        {{"--agentdir=/a/Agent"}, "agentdir=/a/Agent"},
        {{"--vemodir=/v"}, "vemodir=/v"},
        {{"--clientdir=/c"}, "clientdir=/c"},
        // Everything after the first '=' is the value.
        {{"--patchurl=a=b"}, "patchurl=a=b"},
        {{"--setupdir=/s"}, "setupdir=/s"},
        {{"--spawned"}, "spawned"},
        {{"--tomepath=/t/Installer Tome 1.KVT"}, "tomepath=/t/Installer Tome 1.KVT"},
        {{"--processpath=/p/Vastmoor Launcher.exe"},
         "spawned processpath=/p/Vastmoor Launcher.exe"},
        {{"--elevated"}, "elevated"},
        {{"--error=12"}, "error=12"},
        {{"--agenterror=7"}, "error=1000 agenterror=7"},
        {{"--mfilurl=http://h/m"}, "mfilurl=http://h/m"},
        {{"--latestversion=2300"}, "latest=2300"},
        {{"--latestversion=99999999999"}, "latest=2147483647"},
        {{"--fixpermissions"}, "fixpermissions"},
        {{"--forceupdate"}, "forceupdate"},
        {{"--transport=1"}, "transport=1"},
        {{"--transport=pipe"}, "transport=0"},
        {{"--lang=frFR"}, "locale=frFR"},
        {{"--locale=deDE"}, "locale=deDE"},
        {{"--locale=../x"}, ""},
        {{"--session=42"}, "session=42"},
        {{"--producttype=BETA"}, "producttype=1"},
        {{"--producttype=Ptr"}, "producttype=2"},
        {{"--producttype=retail"}, "producttype=0"},
        {{"--mode=Setup"}, "mode=setup"},
        {{"--mode=LAUNCHER"}, "mode=launcher"},
        {{"--mode=x"}, ""},
        // Names ignore case; values are trimmed of white space and quotes at both ends.
        {{"--Locale=deDE"}, "locale=deDE"},
        {{" \"--session\" = \" 4 2\"\r\n"}, "session=4 2"},
        {{"--error=  -3x"}, "error=-3"},
        // Unrecognised options are handed on as written.
        {{"--foo", "--bar=1", "-x=\"q\""}, "pass:--bar=1 pass:--foo pass:-x=q"},
        {{"--error=5", "--error=6"}, "error=6"},
    };
    for (const Case& c : cases) {
        // A new manager for every row, so that one row's options cannot show up in the next row's
        // summary.
        const auto manager = Start(c.arguments);
        EXPECT_EQ(Changes(*manager), c.changes) << ::testing::PrintToString(c.arguments);
    }
}

// Matching ignores case, but the map key keeps the spelling that arrived: "--Locale" sets the
// locale and is still stored with its capital. The unrecognised options are the part of the same
// map that matched no known name.
TEST_F(LaunchManagerTest, OptionMapKeepsNamesAsWritten) {
    const auto manager = Start({"--Locale=deDE", "--forceupdate", "--x=1"});
    const OptionMap expected = {{"--Locale", "deDE"}, {"--forceupdate", ""}, {"--x", "1"}};
    EXPECT_EQ(manager->Options(), expected);
    EXPECT_EQ(manager->UnrecognisedOptions(), (OptionMap{{"--x", "1"}}));
}

TEST_F(LaunchManagerTest, CrashDelaySetsErrorOne) {
    // Applied without Initialize, which would start the crash thread.
    LaunchManager manager(std::make_shared<Locator>(
        LocatorEnvironment{folder_.Path() + "/Vastmoor Launcher.exe", folder_.Path(), nullptr}));
    // Filling the map has no effect by itself; ApplyOptions is the step that turns entries into
    // state. The expected error 1 comes from the crash delay, as no error option is present.
    manager.SetOptionIfAbsent(kOptionCrashDelay, "5");
    manager.ApplyOptions();
    EXPECT_EQ(manager.ErrorCode(), 1);
    EXPECT_EQ(manager.CrashDelay(), 5);
}

// At most one sign may stand directly before the digits, so "+-5" and "- 5" give 0. Reading stops
// at the first other character, "12.9" giving 12, and a leading zero does not mean octal: "0042"
// is 42.
TEST(LaunchOptionNumber, ReadsLeadingDecimalClampedToInt) {
    struct Case {
        const char* text;
        int32_t expected;
    };
    // The first row names Case because the bare braces after it cannot supply the element type of
    // the list.
    for (const Case& c : {Case{"", 0},
                          {"abc", 0},
                          {"12abc", 12},
                          {" \t+12", 12},
                          {"-7", -7},
                          {"+-5", 0},
                          {"- 5", 0},
                          {"12.9", 12},
                          {"0042", 42},
                          {"2147483647", INT32_MAX},
                          {"2147483648", INT32_MAX},
                          {"-2147483648", INT32_MIN},
                          {"-2147483649", INT32_MIN},
                          {"99999999999999999999999", INT32_MAX}}) {
        EXPECT_EQ(ParseOptionNumber(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(LaunchOptionNames, NumberedOneToTwentyTwo) {
    EXPECT_EQ(LaunchOptionName(1), "--agentdir");
    EXPECT_EQ(LaunchOptionName(9), "--elevated");
    EXPECT_EQ(LaunchOptionName(22), "--crashdelay");
    // Numbers on either side of the range give an empty name.
    EXPECT_EQ(LaunchOptionName(0), "");
    EXPECT_EQ(LaunchOptionName(23), "");
    // Looking each upper-cased name up again proves two things: the lookup ignores case, and no
    // two options share a name, since a shared one would come back with the wrong number for one
    // of them.
    for (int32_t option = 1; option <= kLaunchOptionCount; ++option) {
        std::string upper(LaunchOptionName(option));
        // std::toupper is defined only for unsigned char values and EOF, so a plain char is
        // converted first.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(FindLaunchOption(upper), option) << upper;
    }
    // The lookup compares whole names and does not trim; white space has to be removed before it
    // is called.
    EXPECT_EQ(FindLaunchOption("--locale "), 0);
    EXPECT_EQ(FindLaunchOption("----locale"), 0);
}

TEST(ElevatedArgument, SplitsOnlyAtDashesThatBeginAWord) {
    using Pieces = std::vector<std::string_view>;
    struct Case {
        const char* argument;
        Pieces expected;
    };
    // A piece starts at "--" only after white space, and it keeps the white space that follows it.
    // So "D:\a--b" stays whole, a lone "--" yields no piece, and "----locale=x" is one piece and
    // not two.
    const Case cases[] = {
        {"--elevated --locale=deDE --session=42",
         {"--elevated ", "--locale=deDE ", "--session=42"}},
        {"--elevated --tomepath=D:\\a--b", {"--elevated ", "--tomepath=D:\\a--b"}},
        {"--elevated --", {"--elevated "}},
        {"--elevated --x=a\t--y", {"--elevated ", "--x=a\t", "--y"}},
        {"--elevated ----locale=x", {"--elevated ", "----locale=x"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitElevatedArgument(c.argument), c.expected) << c.argument;
}

TEST_F(LaunchManagerTest, SingleElevatedArgumentCarriesAllOptions) {
    const auto manager = Start({"--elevated --locale=deDE --session=42"});
    EXPECT_EQ(manager->Options(),
              (OptionMap{{"--elevated", ""}, {"--locale", "deDE"}, {"--session", "42"}}));
    EXPECT_EQ(Changes(*manager), "elevated locale=deDE session=42");

    // The summary puts tomepath before elevated because of the order in Changes. The dashes inside
    // the path must not start a new option.
    EXPECT_EQ(Changes(*Start({"--elevated --tomepath=D:\\a--b"})), "tomepath=D:\\a--b elevated");
    // With a second argument nothing is split.
    EXPECT_EQ(Start({"--elevated --locale=deDE", "--spawned"})->Options(),
              (OptionMap{{"--elevated --locale", "deDE"}, {"--spawned", ""}}));
}

TEST_F(LaunchManagerTest, CutArgumentsAreRefusedForPathsAndUrls) {
    // 1501 characters, which must stay above the argument length limit for the cuts below to
    // happen at all.
    const std::string longPath = "/" + std::string(1500, 'a');
    const auto manager = Start(
        {"--tomepath=" + longPath, "--mfilurl=http://h/" + longPath, "--session=" + longPath});
    // A path that was cut is left out of the map altogether, because a shortened path would name
    // some other file.
    EXPECT_EQ(manager->Options().count("--tomepath"), 0u);
    EXPECT_EQ(manager->Options().count("--mfilurl"), 0u);
    EXPECT_EQ(manager->GetLocator()->TomePath(), "");
    // Texts that are not paths keep what arrived.
    EXPECT_EQ(manager->Session().size(), Quillmar::System::kMaxArgumentLength - 10);

    // In the single elevated argument only the last piece can have been cut.
    const auto elevated = Start({"--elevated --tomepath=/t --setupdir=" + longPath});
    // The argument as a whole was too long, yet --tomepath=/t ends before the cut and is kept;
    // --setupdir, the last piece, is dropped.
    EXPECT_EQ(elevated->Options(), (OptionMap{{"--elevated", ""}, {"--tomepath", "/t"}}));
}

TEST_F(LaunchManagerTest, OptionsFileAddsWhatTheCommandLineLacks) {
    // Names in the file are written without dashes and get "--" put in front. The text also covers
    // a byte order mark, blank lines, both kinds of line end and a last line without one.
    WriteFile(OptionsFile(),
              "\xEF\xBB\xBF\r\n"
              "locale=deDE\r\n"
              "\r\n"
              "  forceupdate  \r\n"
              "\n"
              "--locale=deDE\r\n"
              "error=\"12\"\r\n"
              "error=13\r\n"
              "   \r\n"
              "mode=setup");
    const auto manager = Start({"--locale=frFR", "--transport=3"});
    // The command line's frFR beats the file's deDE. Within the file the first of two equal names
    // counts, so error is 12 and not 13, the reverse of the command line's rule. A line already
    // written with dashes ends up with four and is not recognised.
    EXPECT_EQ(manager->Options(), (OptionMap{{"----locale", "deDE"},
                                             {"--error", "12"},
                                             {"--forceupdate", ""},
                                             {"--locale", "frFR"},
                                             {"--mode", "setup"},
                                             {"--transport", "3"}}));
    EXPECT_EQ(Changes(*manager),
              "error=12 forceupdate transport=3 locale=frFR mode=setup pass:----locale=deDE");
}

TEST_F(LaunchManagerTest, SpawnedRunsIgnoreTheOptionsFile) {
    // The file stays in place for the next three starts, so only the arguments decide whether its
    // forceupdate shows up.
    WriteFile(OptionsFile(), "forceupdate\n");
    EXPECT_EQ(Changes(*Start({})), "forceupdate");
    EXPECT_EQ(Changes(*Start({"--spawned"})), "spawned");
    EXPECT_EQ(Changes(*Start({"--processpath=/p/Vastmoor Launcher.exe"})),
              "spawned processpath=/p/Vastmoor Launcher.exe");
    // A file that says "spawned" is still read: the flag comes too late to stop the read.
    WriteFile(OptionsFile(), "spawned\nforceupdate\n");
    EXPECT_EQ(Changes(*Start({})), "spawned forceupdate");
}

TEST_F(LaunchManagerTest, OptionsFileOthersCouldHaveWrittenIsIgnored) {
    // Write permission for the group, for others, and for both: each is enough to have the file
    // ignored.
    for (const mode_t mode : {0620, 0602, 0666}) {
        WriteFile(OptionsFile(), "forceupdate\n", mode);
        EXPECT_EQ(Changes(*Start({})), "") << std::oct << mode;
    }
    // The same content with owner-only reading is honoured, which shows that the mode caused the
    // refusals above. This mode comes last because an ordinary user could not reopen the file for
    // writing afterwards.
    WriteFile(OptionsFile(), "forceupdate\n", 0400);
    EXPECT_EQ(Changes(*Start({})), "forceupdate");
}

TEST_F(LaunchManagerTest, OptionsFileOfAnotherOwnerIsIgnored) {
    // Linux lets only a privileged process change a file's owner.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    WriteFile(OptionsFile(), "forceupdate\n");
    // The mode is still 0644 and root could read the file anyway, so the owner is the only ground
    // left for ignoring it.
    ASSERT_EQ(chown(OptionsFile().c_str(), 65534, 65534), 0);
    EXPECT_EQ(Changes(*Start({})), "");
}

TEST_F(LaunchManagerTest, ModeAndProductTypeFollowTheFileName) {
    struct Case {
        const char* program;
        std::vector<std::string> arguments;
        bool setupMode;
        int32_t productType;
    };
    // "Setup" is found in any case, while the product words must be capitalised: "beta public
    // test" gives 0. "Public" and "Test" count only together, in either order, and "Beta" wins
    // when all three are there.
    const Case cases[] = {
        {"Vastmoor Setup.exe", {}, true, 0},
        {"Vastmoor Launcher.exe", {}, false, 0},
        {"vastmoor-SETUP", {}, true, 0},
        {"Vastmoor Beta Setup.exe", {}, true, 1},
        {"Vastmoor Public Test Setup.exe", {}, true, 2},
        {"Vastmoor Test Public Launcher.exe", {}, false, 2},
        {"Vastmoor Public Setup.exe", {}, true, 0},
        {"Vastmoor beta public test.exe", {}, false, 0},
        {"Vastmoor Public Test Beta.exe", {}, false, 1},
        // The starting process's file name, when one is given, decides.
        {"Vastmoor Launcher.exe", {"--processpath=/p/Vastmoor Beta Setup.exe"}, true, 1},
        {"Vastmoor Beta Setup.exe", {"--processpath=/p/Vastmoor Launcher.exe"}, false, 0},
        // Options win over the name.
        {"Vastmoor Setup.exe", {"--mode=launcher"}, false, 0},
        {"Vastmoor Setup.exe", {"--mode=x"}, true, 0},
        {"Vastmoor Beta Setup.exe", {"--producttype=ptr"}, true, 2},
        {"Vastmoor Beta Setup.exe", {"--producttype=retail"}, true, 0},
    };
    for (const Case& c : cases) {
        const auto manager = Start(c.arguments, c.program);
        EXPECT_EQ(manager->IsSetupMode(), c.setupMode) << c.program;
        EXPECT_EQ(manager->ProductType(), c.productType) << c.program;
    }
}

TEST(RelaunchArguments, QuoteNonEmptyValues) {
    struct Case {
        const char* name;
        const char* value;
        std::vector<std::string> expected;
    };
    // Name and value are both trimmed of spaces and quotes before fresh quotes go round the value.
    // A value left empty gives the bare name; a name left empty adds no argument.
    const Case cases[] = {
        {"--tomepath", "D:\\x.KVT", {"--tomepath=\"D:\\x.KVT\""}},
        {"--elevated", "", {"--elevated"}},
        {" --session ", " \"42\" ", {"--session=\"42\""}},
        {"--x", "\"\"", {"--x"}},
        {"", "value", {}},
        {"\" \"", "value", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments;
        LaunchManager::BuildRelaunchArguments(arguments, c.name, c.value);
        EXPECT_EQ(arguments, c.expected) << c.name;
    }
}

TEST_F(LaunchManagerTest, RespawnedProcessGetsTheSameOptions) {
    WriteFile(OptionsFile(), "forceupdate\nmfilurl=http://h/a b\n");
    const auto first = Start({"--tomepath=D:\\a--b.KVT", "--session=42", "--foo=x y"});
    first->SetOptionIfAbsent(kOptionProcessPath, folder_.Path() + "/Vastmoor Launcher.exe");
    first->SetOptionIfAbsent(kOptionSession, "99");  // present: kept as it is
    first->AddElevatedOption();
    // This takes the entry out of the map, so a relaunch does not pass it on, but the current run
    // keeps its flag.
    first->EraseForceUpdate();
    EXPECT_TRUE(first->ForceUpdate());

    std::vector<std::string> arguments;
    // The map is walked in name order, which is why the expected list is sorted and not in the
    // order of the command line.
    for (const auto& [name, value] : first->Options()) {
        LaunchManager::BuildRelaunchArguments(arguments, name, value);
    }
    EXPECT_EQ(arguments, (std::vector<std::string>{
                             "--elevated", "--foo=\"x y\"", "--mfilurl=\"http://h/a b\"",
                             "--processpath=\"" + folder_.Path() + "/Vastmoor Launcher.exe\"",
                             "--session=\"42\"", "--tomepath=\"D:\\a--b.KVT\""}));
    // The options file is still there. --processpath makes this run count as spawned, so the file
    // is not read; otherwise forceupdate would come back and the two maps would differ.
    const auto second = Start(arguments);
    EXPECT_EQ(second->Options(), first->Options());
    EXPECT_EQ(second->PassThroughArguments(), (std::vector<std::string>{"--foo=x y"}));
}

// The crash thread's fault as the crash reporter will see it: a SIGSEGV on the thread named
// "Debug Crash Thread" (the kernel keeps 15 bytes of the name), after the delay the option set.
void ReportFaultingThread(int signal) {
    // PR_GET_NAME fills up to 16 bytes including the terminator, for the calling thread. A fault
    // is delivered to the thread that caused it, so this is the name of the crash thread. Only
    // plain system calls write the text, because stdio must not be used in a handler for a fault.
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    const char prefix[] = "fault on ";
    (void)!write(STDERR_FILENO, prefix, sizeof prefix - 1);
    (void)!write(STDERR_FILENO, name, std::strlen(name));
    // The default action has to be back before the signal is raised, so that the process really
    // dies of SIGSEGV, as the test demands.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Takes the place of the real wait and returns at once, so the test sees the requested delay
// without spending it. The longest text is 31 bytes, well within the buffer.
void RecordDelay(int64_t milliseconds) {
    char text[64];
    const int length =
        std::snprintf(text, sizeof text, "waited %lld ms\n", static_cast<long long>(milliseconds));
    (void)!write(STDERR_FILENO, text, static_cast<size_t>(length));
}

TEST(LaunchManagerCrashDelay, EndsInARealSegmentationFault) {
    // The child runs the test program afresh instead of continuing from a fork, which matters
    // because the code under test starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Nothing on disk: the child dies before it could clean up.
    LocatorEnvironment environment{"/nonexistent/Vastmoor Launcher.exe", "/nonexistent", nullptr};
    EXPECT_EXIT(
        {
            struct sigaction action {};
            action.sa_handler = ReportFaultingThread;
            sigaction(SIGSEGV, &action, nullptr);
            SetCrashDelayWait(RecordDelay);
            LaunchManager manager(std::make_shared<Locator>(environment));
            manager.Initialize(Arguments({"--crashdelay=3"}));
            // Only the crash ends this wait; the time-out lets a missing crash fail the test.
            std::mutex mutex;
            std::condition_variable never;
            std::unique_lock lock(mutex);
            never.wait_for(lock, std::chrono::seconds(60));
        },
        ::testing::KilledBySignal(SIGSEGV), "waited 3000 ms\nfault on Debug Crash Thr");
}

}  // namespace
}  // namespace Bootstrapper
