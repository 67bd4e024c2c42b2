// The recording error reporter of the sandbox, started the way the crash path starts the real
// one: if its record says what LaunchProcess was given, later crash tests can trust it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process/Process.h"
#include "tests/support/TempFolder.h"

extern char** environ;

namespace Quillmar::Process {
namespace {

const std::string kReporterScript = std::string(VASTMOOR_SANDBOX_DIR) + "/error_reporter.py";

// Runs argv[0] directly (no PATH, no shell), its output dropped, and gives its exit status, -1
// when it did not run.
int RunAndWait(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A string as the stand-in's JSON writer spells it: non-ASCII bytes stay as they are.
std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char escape[7];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

template <typename T, typename Spell>
std::string JsonArray(const std::vector<T>& items, Spell spell) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + spell(items[i]);
    return out + "]";
}

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// The value of a top-level member: the stand-in writes one member a line.
std::optional<std::string> Member(const std::string& record, std::string_view name) {
    const std::string prefix = "\"" + std::string(name) + "\": ";
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        line.erase(0, prefix.size());
        if (!line.empty() && line.back() == ',') line.pop_back();
        return line;
    }
    return std::nullopt;
}

// The record appears by rename, so once the file exists it is whole.
std::optional<std::string> WaitForRecord(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st;
    while (stat(path.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ErrorReporterStandIn, RecordsExactlyTheArgumentsLaunchProcessWasGiven) {
    tests::TempFolder temp("reporter-launch");
    ASSERT_FALSE(temp.Path().empty());
    // Spaces in every part that the crash path may meet: the agent folder, the report name.
    const std::string reporter = temp.Path() + "/Velmora Games/Agent dir/QuillmarError.exe";
    const std::string recordPath = temp.Path() + "/Velmora Games/crash record.json";
    // The record is named by the installed settings rather than the environment, so nothing
    // here depends on what the launch passes on.
    ASSERT_EQ(RunAndWait({kReporterScript, "--install", reporter, "--record", recordPath}), 0);
    struct stat st;
    ASSERT_EQ(stat(reporter.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(st.st_uid, getuid());

    const std::string report = temp.Path() + "/Velmora Games/2026-12-19 08.51.02 Crash.txt";
    std::ofstream(report) << "report\r\n";
    LaunchOptions options;
    options.arguments = {report,
                         "-attachment",
                         temp.Path() + "/Velmora Games/2026-12-19 08.51.02 Crash.dmp",
                         "",
                         "say \"hi\"",
                         "back\\slash\\",
                         "a\\\"b",
                         "tab\there",
                         "Grüße 日本語",
                         " padded "};
    ASSERT_TRUE(LaunchProcess(&options, reporter.c_str()));

    const std::optional<std::string> record = WaitForRecord(recordPath);
    ASSERT_TRUE(record) << "no record at " << recordPath;
    std::vector<std::string> argv = {reporter};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    EXPECT_EQ(Member(*record, "argv"), JsonArray(argv, JsonString)) << *record;
    EXPECT_EQ(Member(*record, "argv_hex"),
              JsonArray(argv, [](const std::string& a) { return JsonString(Hex(a)); }));

    for (auto [name, id] : {std::pair{"uid", getuid()}, {"euid", geteuid()}, {"gid", getgid()},
                            {"egid", getegid()}}) {
        EXPECT_EQ(Member(*record, name), std::to_string(id)) << name;
    }
    std::vector<gid_t> groups(size_t(std::max(getgroups(0, nullptr), 0)));
    groups.resize(size_t(std::max(getgroups(int(groups.size()), groups.data()), 0)));
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(Member(*record, "groups"),
              JsonArray(groups, [](gid_t g) { return std::to_string(g); }));
}

}  // namespace
}  // namespace Quillmar::Process
