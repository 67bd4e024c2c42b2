// The program itself crashed on purpose (--crashdelay) in the sandbox world, with the recording
// error reporter where the program looks for it: the crash leaves its report and dump in the
// program's "Errors" folder, starts the reporter with both, and ends the program with code 1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "program/WorldPeers.h"
#include "tests/support/SandboxWorld.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tests::SandboxWorld;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<fs::path> FilesEndingIn(const fs::path& folder, const std::string& tail) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().filename().string().ends_with(tail)) found.push_back(entry.path());
    }
    return found;
}

// The program's setup logs, for the failure messages.
std::string SetupLogs(const fs::path& dataRoot) {
    std::string text;
    std::error_code error;
    for (const auto& entry :
         fs::recursive_directory_iterator(dataRoot / "data" / "Velmora" / "Setup", error)) {
        if (entry.path().extension() != ".log") continue;
        text += "\n" + entry.path().string() + ":\n" + ReadText(entry.path());
    }
    return text;
}

mode_t ModeOf(const fs::path& path) {
    struct stat facts {};
    if (lstat(path.c_str(), &facts) != 0) return 0;
    return facts.st_mode & 07777;
}

TEST(CrashWorld, ACrashLeavesReportAndDumpAndStartsTheReporter) {
    tests::TempFolder root("vastmoor-crash");
    ASSERT_FALSE(root.Path().empty());
    chmod(root.Path().c_str(), 0755);
    // A copy inside the data root, which the world gives to the program's user, so that the
    // program can make its "Errors" folder beside itself.
    const fs::path programFolder = fs::path(root.Path()) / "program";
    fs::create_directories(programFolder);
    const fs::path program = programFolder / "Vastmoor Setup.exe";
    std::error_code error;
    ASSERT_TRUE(fs::copy_file(VASTMOOR_PROGRAM_PATH, program, error)) << error.message();
    chmod(program.c_str(), 0755);

    const fs::path agentFolder = fs::path(root.Path()) / "data" / "Velmora" / "Agent";
    const fs::path record = fs::path(root.Path()) / "records" / "reporter.json";
    fs::create_directories(record.parent_path());
    const std::string install = "/usr/bin/python3 '" VASTMOOR_SANDBOX_DIR
                                "/error_reporter.py' --install '" +
                                (agentFolder / "QuillmarError.exe").string() + "' --record '" +
                                record.string() + "' >/dev/null";
    ASSERT_EQ(std::system(install.c_str()), 0);

    SandboxWorld::Options options;
    options.dataRoot = root.Path();
    options.env = {{"DISPLAY", std::nullopt},
                   {"VASTMOOR_WINDOW_BACKEND", "headless"},
                   {"ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigill=0:"
                                    "handle_sigfpe=0:handle_abort=0:detect_leaks=0"}};
    // The crash option also raises an error, so the run itself ends at once; the program then
    // waits at its exit for the telemetry service, which takes the requests and never answers,
    // and so is still up when the crash delay ends.
    options.peers = {"beacon"};
    options.peerJson = {program_tests::SilentTelemetryPeer()};
    // The world outlives the program while the reporter it started runs.
    options.worldOptions = {"--follow", "QuillmarError.exe"};
    SandboxWorld world({program.string(), "--latestversion=2254", "--crashdelay=1"}, options);
    ASSERT_TRUE(world.Started());
    // The crash comes after a second; the fatal path's own watchdog ends it within 30 s more.
    const std::optional<int> exited = world.WaitExit(180s);
    if (exited && world.Refused()) GTEST_SKIP() << world.WorldOutput();
    ASSERT_TRUE(exited) << world.WorldOutput() << world.Output();
    const std::string facts = world.WorldOutput() + world.Output() + SetupLogs(root.Path());
    const SandboxWorld::End end = world.ProgramEnd().value_or(SandboxWorld::End{});
    EXPECT_EQ(end.exitCode, std::optional<int>(1)) << facts;
    EXPECT_NE(world.Output().find("(ACCESS_VIOLATION)"), std::string::npos) << facts;

    const fs::path errors = programFolder / "Errors";
    EXPECT_EQ(ModeOf(errors), 0700u) << facts;
    const std::vector<fs::path> reports = FilesEndingIn(errors, " Crash.txt");
    const std::vector<fs::path> dumps = FilesEndingIn(errors, " Crash.dmp");
    ASSERT_EQ(reports.size(), 1u) << facts;
    ASSERT_EQ(dumps.size(), 1u) << facts;
    EXPECT_EQ(ModeOf(reports[0]), 0600u);
    EXPECT_EQ(ModeOf(dumps[0]), 0600u);
    const std::string report = ReadText(reports[0]);
    EXPECT_NE(report.find("Bootstrapper:  (build "), std::string::npos) << report;
    // The crash thread's write through a null pointer.
    for (const char* line : {"Exception:\t0x00000000C0000005 (ACCESS_VIOLATION) at 0033:",
                             "referenced memory at \"0x0000000000000000\".\r\n"
                             "The memory could not be written."}) {
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    }
    EXPECT_EQ(ReadText(dumps[0]).substr(0, 4), "MDMP");

    // The reporter got the report and the dump as whole arguments, in that order.
    const std::string started = ReadText(record);
    ASSERT_FALSE(started.empty()) << "the reporter was not started\n" << facts;
    const std::string arguments = "\"" + reports[0].string() + "\", \"-attachment\", \"" +
                                  dumps[0].string() + "\"]";
    EXPECT_NE(started.find(arguments), std::string::npos) << started;
}

}  // namespace
