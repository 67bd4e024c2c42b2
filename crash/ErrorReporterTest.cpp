#include "crash/ErrorReporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash/CrashTestSupport.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempFolder.h"

namespace Quillmar::Debug {
namespace {

using testing::RunCommand;

// Makes one shell word of a path with spaces, such as "Program Folder". The text must hold no
// single quote itself, since that would end the word early.
std::string Quote(const std::string& text) {
    return "'" + text + "'";
}

// The reporter stand-in in a program folder with a space in its name, recording to record.
class ErrorReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        // Open to everyone, so that a reporter started as another user can run and record.
        chmod(folder_.Path().c_str(), 0755);
        programFolder_ = folder_.Path() + "/Program Folder";
        reporter_ = programFolder_ + "/VsmError.exe";
        RunCommand("/usr/bin/python3 " VASTMOOR_SANDBOX_DIR "/error_reporter.py --install " +
                   Quote(reporter_));
        ASSERT_EQ(access(reporter_.c_str(), X_OK), 0);
        records_ = folder_.Path() + "/records";
        mkdir(records_.c_str(), 0777);
        // The umask cuts the mode given to mkdir: with 022, 0777 becomes 0755. Only the chmod lets
        // a reporter running under another uid create its record here.
        chmod(records_.c_str(), 0777);
        record_ = records_ + "/record.json";
        errors_ = programFolder_ + "/Errors";
        mkdir(errors_.c_str(), 0700);
        report_ = errors_ + "/2026-12-19 21.00.00 Crash.txt";
        dump_ = errors_ + "/2026-12-19 21.00.00 Crash.dmp";
        std::ofstream(report_) << "report";
        std::ofstream(dump_) << "dump";
        // SetState overwrites the state that ReporterState() refers to, which outlives the test,
        // so TearDown puts this copy back.
        saved_ = ReporterState();
    }
    void TearDown() override {
        ReporterState() = saved_;
        // An empty path clears the launch and the flag, so no reporter stays prepared for the next
        // test.
        PrepareErrorReporter("");
    }

    // Both paths are filled in whatever the flags say, so a test sees that the flags decide what
    // is launched, not an empty path.
    void SetState(bool reportWritten, bool dumpWritten) {
        CrashReporterState& state = ReporterState();
        std::memset(&state, 0, sizeof state);
        snprintf(state.lastReportPath, sizeof state.lastReportPath, "%s", report_.c_str());
        snprintf(state.lastMinidumpPath, sizeof state.lastMinidumpPath, "%s", dump_.c_str());
        state.reportWritten = reportWritten;
        state.minidumpWritten = dumpWritten;
    }

    // The record's argument vector after argv[0], one per line, and its uid; waits for the
    // record, which the reporter writes on its own time.
    std::vector<std::string> RecordedArguments(int* uid = nullptr) {
        // LaunchErrorReporter doesn't wait for the reporter to finish, so the record is polled
        // for. The limit makes a reporter that never writes fail the test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (access(record_.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string out = RunCommand(
            "/usr/bin/python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); "
            "print(r[\"uid\"]); print(\"\\n\".join(r[\"argv\"][1:]))' " +
            Quote(record_));
        std::istringstream lines(out);
        std::string line;
        std::vector<std::string> arguments;
        // The uid line is read before uid is tested against null: in the other order a caller
        // without uid would find the number as its first argument.
        if (std::getline(lines, line) && uid != nullptr) *uid = std::atoi(line.c_str());
        while (std::getline(lines, line)) arguments.push_back(line);
        return arguments;
    }

    tests::TempFolder folder_;
    std::string programFolder_, reporter_, records_, record_, errors_, report_, dump_;
    CrashReporterState saved_{};
    tests::ScopedEnv recordVariable_{"VASTMOOR_REPORTER_RECORD", nullptr};
};

TEST_F(ErrorReporterTest, GetsTheReportAndTheDumpOnlyWhenItWasWritten) {
    const struct {
        bool dumpWritten;
        std::vector<std::string> expected;
    } cases[] = {
        {true, {report_, "-attachment", dump_}},
        {false, {report_}},
    };
    for (const auto& c : cases) {
        // Without this the second case would find the record of the first, stop waiting at once
        // and compare the wrong arguments.
        unlink(record_.c_str());
        tests::ScopedEnv record("VASTMOOR_REPORTER_RECORD", record_.c_str());
        ASSERT_TRUE(PrepareErrorReporter(reporter_.c_str()));
        SetState(true, c.dumpWritten);
        ASSERT_TRUE(LaunchErrorReporter()) << c.dumpWritten;
        EXPECT_EQ(RecordedArguments(), c.expected) << c.dumpWritten;
    }
}

TEST_F(ErrorReporterTest, NothingStartsWithoutAReportOrAPreparedReporter) {
    tests::ScopedEnv record("VASTMOOR_REPORTER_RECORD", record_.c_str());
    ASSERT_TRUE(PrepareErrorReporter(reporter_.c_str()));
    // A written dump alone is not enough: the text report decides whether the reporter starts.
    SetState(false, true);
    EXPECT_FALSE(LaunchErrorReporter());
    FatalErrorInfo withoutText{};
    // The state now allows a launch and the reporter is still prepared, so the null text is the
    // one thing that can stop the callback.
    SetState(true, true);
    LaunchErrorReporterCallback(withoutText);
    PrepareErrorReporter("");
    EXPECT_FALSE(IsErrorReporterPrepared());
    EXPECT_FALSE(LaunchErrorReporter());
    EXPECT_NE(access(record_.c_str(), F_OK), 0);
}

TEST_F(ErrorReporterTest, UntrustedReportersAreNotPrepared) {
    const std::string writable = programFolder_ + "/Writable.exe";
    RunCommand("cp " + Quote(reporter_) + " " + Quote(writable));
    chmod(writable.c_str(), 0775);
    // Four ways to be refused: writable by the group (0775), not there, a relative path, and a
    // folder instead of a file.
    for (const std::string& path : {writable, programFolder_ + "/Missing.exe",
                                    std::string("Program Folder/VsmError.exe"), programFolder_}) {
        EXPECT_FALSE(PrepareErrorReporter(path.c_str())) << path;
        EXPECT_FALSE(IsErrorReporterPrepared()) << path;
    }
}

// The file is looked at again just before it runs: a change since it was prepared stops it.
TEST_F(ErrorReporterTest, AReporterChangedAfterPreparingIsNotStarted) {
    tests::ScopedEnv record("VASTMOOR_REPORTER_RECORD", record_.c_str());
    // Report, dump and reporter are all in order here, so a launch that fails below fails because
    // of the change.
    SetState(true, true);
    const std::string other = programFolder_ + "/Other.exe";
    const struct {
        const char* name;
        void (*change)(const std::string& reporter, const std::string& other);
    } cases[] = {
        {"made group-writable",
         [](const std::string& reporter, const std::string&) { chmod(reporter.c_str(), 0775); }},
        {"replaced by another file",
         [](const std::string& reporter, const std::string& other) {
             // "cp -p" keeps the mode, so the copy would pass on its permissions; what differs is
             // that the rename puts another file under the prepared path.
             RunCommand("cp -p " + Quote(reporter) + " " + Quote(other));
             rename(other.c_str(), reporter.c_str());
         }},
    };
    for (const auto& c : cases) {
        // The first case leaves the reporter at 0775, which PrepareErrorReporter refuses, so the
        // mode is reset before each round.
        chmod(reporter_.c_str(), 0755);
        ASSERT_TRUE(PrepareErrorReporter(reporter_.c_str())) << c.name;
        c.change(reporter_, other);
        EXPECT_FALSE(LaunchErrorReporter()) << c.name;
    }
    EXPECT_NE(access(record_.c_str(), F_OK), 0);
}

TEST_F(ErrorReporterTest, AnElevatedRunStartsItAsTheInvokingUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the tests do not run as root";
    tests::ScopedEnv record("VASTMOOR_REPORTER_RECORD", record_.c_str());
    // Stands for a start through pkexec, which names the invoking user in this variable; the
    // recorded uid must then be 65534 and not 0.
    tests::ScopedEnv invoker("PKEXEC_UID", "65534");
    // SetUp makes this folder 0700. The invoking user needs to get through it and read the report.
    chmod(errors_.c_str(), 0755);
    chmod(report_.c_str(), 0644);
    ASSERT_TRUE(PrepareErrorReporter(reporter_.c_str()));
    SetState(true, false);
    ASSERT_TRUE(LaunchErrorReporter());
    int uid = -1;
    EXPECT_EQ(RecordedArguments(&uid), std::vector<std::string>{report_});
    EXPECT_EQ(uid, 65534);

    // A reporter of another user is not ours to start.
    ASSERT_EQ(chown(reporter_.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(PrepareErrorReporter(reporter_.c_str()));
}

// The whole fatal path of a program with the reporter beside it: report and dump in "Errors",
// the reporter started with both, exit 1.
TEST_F(ErrorReporterTest, ACrashLeavesReportAndDumpAndStartsTheReporter) {
    tests::ScopedEnv record("VASTMOOR_REPORTER_RECORD", record_.c_str());
    // The files and the folder from SetUp go, files first because rmdir takes only an empty
    // folder. What is found later must come from the crash, "Errors" included.
    unlink(report_.c_str());
    unlink(dump_.c_str());
    rmdir(errors_.c_str());
    const std::string program = programFolder_ + "/crash_fault_helper";
    RunCommand("cp " + Quote(CRASH_FAULT_HELPER) + " " + Quote(program));
    // The program runs from the folder above its own, so it can't find "Errors" or the reporter
    // through the working directory. The ASAN_OPTIONS keep AddressSanitizer from taking the fatal
    // signals, which have to reach the program's own handlers.
    const std::string status = RunCommand("cd " + Quote(folder_.Path()) +
                                          " && ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:"
                                          "handle_sigill=0:handle_sigfpe=0:handle_abort=0 " +
                                          Quote(program) + " null-read >/dev/null 2>&1; echo $?");
    // 1 is the exit code of the handled path. A program killed by the signal itself would show as
    // 139 (128 + 11) in the shell.
    EXPECT_EQ(status, "1\n");
    const std::vector<std::string> arguments = RecordedArguments();
    ASSERT_EQ(arguments.size(), 3u);
    EXPECT_EQ(arguments[0].rfind(errors_ + "/", 0), 0u) << arguments[0];
    EXPECT_TRUE(arguments[0].ends_with(" Crash.txt")) << arguments[0];
    EXPECT_EQ(arguments[1], "-attachment");
    // With "txt" and "dmp" cut off, both names must be equal: report and dump carry the same
    // folder, time stamp and kind.
    EXPECT_EQ(arguments[2].substr(0, arguments[2].size() - 3),
              arguments[0].substr(0, arguments[0].size() - 3));
    EXPECT_TRUE(arguments[2].ends_with(".dmp")) << arguments[2];
    struct stat info {};
    ASSERT_EQ(stat(arguments[2].c_str(), &info), 0);
    // The dump holds process memory, so only its owner may read it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string reader =
        RunCommand(std::string("/usr/bin/python3 ") + CRASH_MINIDUMP_READER + " " +
                   Quote(arguments[2]) + " 2>&1 | grep -E '^(exception|user) '");
    EXPECT_NE(reader.find(" 11 1 0\n"), std::string::npos) << reader;  // SIGSEGV at address 0
    // "Bootstrapper:  (build 2254)" and its NUL.
    EXPECT_NE(reader.find("user 4096 426f6f7473747261707065723a2020286275696c6420323235342900"),
              std::string::npos)
        << reader;
}

}  // namespace
}  // namespace Quillmar::Debug
