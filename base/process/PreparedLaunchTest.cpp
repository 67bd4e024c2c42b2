/*
 * Runs PreparedLaunch on real shell scripts in a temporary folder. The scripts record their
 * arguments in a file, which the test polls for because the started program is not its child. One
 * test compares the recorded arguments, the other goes through refused paths and argument lists.
 */
#include "base/process/PreparedLaunch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/support/TempFolder.h"

namespace Quillmar::Process {
namespace {

// A program that writes its arguments, one per line, to "<its path>.out" through a temporary
// name, so that the file appears whole.
std::string WriteRecorder(const std::string& path) {
    std::ofstream(path)
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n";
    // A new file has no execute bits. 0755 adds them and keeps group and others from writing,
    // which Launch checks.
    chmod(path.c_str(), 0755);
    return path + ".out";
}

std::string WaitForFile(const std::string& path) {
    // After a timeout the file cannot be opened and the result is empty, so the caller's
    // comparison fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PreparedLaunchTest, StartsWithTheArgumentsWhole) {
    tests::TempFolder folder;
    const std::string program = folder.Path() + "/with space.sh";
    const std::string out = WriteRecorder(program);
    PreparedLaunch launch;
    ASSERT_TRUE(launch.Prepare(program.c_str()));
    // The empty argument becomes an empty line, hence the two newlines at the end of the expected
    // text.
    const char* arguments[] = {"/a folder/a file.txt", "-attachment", ""};
    ASSERT_TRUE(launch.Launch(arguments, 3));
    EXPECT_EQ(WaitForFile(out), "/a folder/a file.txt\n-attachment\n\n");
}

TEST(PreparedLaunchTest, RefusesWhatItCannotStartSafely) {
    tests::TempFolder folder;
    const std::string program = folder.Path() + "/recorder.sh";
    const std::string out = WriteRecorder(program);
    const std::string writable = folder.Path() + "/writable.sh";
    WriteRecorder(writable);
    chmod(writable.c_str(), 0757);
    PreparedLaunch launch;
    const char* const refused[] = {writable.c_str(), "recorder.sh", folder.Path().c_str(), "",
                                   nullptr};
    for (const char* path : refused) {
        EXPECT_FALSE(launch.Prepare(path)) << (path ? path : "null");
        EXPECT_FALSE(launch.IsPrepared());
    }
    const char* none[] = {"x"};
    EXPECT_FALSE(launch.Launch(none, 1));  // nothing prepared

    ASSERT_TRUE(launch.Prepare(program.c_str()));
    // 1024 characters, one more than the longest accepted argument.
    const std::string tooLong(PreparedLaunch::kMaxArgumentSize, 'x');
    const char* longArgument[] = {tooLong.c_str()};
    EXPECT_FALSE(launch.Launch(longArgument, 1));
    const char* many[PreparedLaunch::kMaxArguments + 1] = {};
    for (const char*& argument : many) argument = "x";
    EXPECT_FALSE(launch.Launch(many, PreparedLaunch::kMaxArguments + 1));
    // Both launches were refused before any fork, so checking once without waiting is enough.
    EXPECT_NE(access(out.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace Quillmar::Process
