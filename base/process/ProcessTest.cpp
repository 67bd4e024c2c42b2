/*
 * Checks the process library against the running system: real scripts are launched and report what
 * they saw, scans are compared with pgrep, and quoting is compared with Python. In the launch
 * tests a recorder script writes its path, folder, ids and arguments into a FIFO, which RecordPipe
 * reads and ParseRecord turns into a Record. Scan tests keep copies of cat alive under chosen
 * names for as long as their input pipes stay open. Process-wide settings and environment
 * variables are changed through scoped objects, or in a forked child, so one test does not colour
 * the next. Two tests run this same binary again, as nobody or under another name, and look for
 * the passing line in its output.
 */
#include "base/process/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/string/String.h"
#include "tests/support/HeldStill.h"
#include "tests/support/ScopedEnv.h"

// Declared at global scope so that it names the C library's variable; inside the namespace it
// would be a different, undefined one.
extern char** environ;

namespace Quillmar::Process {
namespace {

namespace fs = std::filesystem;

// The same id is written out as 65534 in the setpriv arguments and in the PKEXEC_UID and SUDO_UID
// values, so all of them have to change together.
constexpr uid_t kNobody = 65534;

// Runs argv (found through PATH) with no shell; its exit status, -1 when it could not be
// started. Standard output (and error, when asked) lands in output.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr,
               bool withErrors = false) {
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 copies on 1 and 2 do not carry the
    // flag, so just those survive the exec.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (withErrors) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // The pointers borrow the strings in argv, which outlives the spawn. argv needs at least one
    // element, because args[0] is the program to look up.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end has to go before reading starts, or read would wait for an end of
    // file that cannot come while we hold it open.
    close(out[1]);
    std::string text;
    char chunk[4096];
    // Output is drained to its end before waitpid: a child that filled the pipe would block on its
    // write and we would wait for it forever. A failed spawn skips the loop, since there is no
    // child.
    while (error == 0) {
        ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, size_t(n));
    }
    close(out[0]);
    if (output) *output = text;
    if (error != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported the way shells do it: signal 9 gives 128 + 9 = 137. Exit
    // statuses are 0 to 255, so -1 stays reserved for a program that did not start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Strips newlines and spaces from the end only, as left by command output: "1 2 \n" becomes "1 2",
// while leading blanks stay.
std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // Executing a script that is still open for writing would fail.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    // chmod sets the exact mode whatever the umask is. A failed ASSERT leaves only this function;
    // the calling test goes on with its failure recorded.
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A temporary folder that other users can enter, since some programs run as nobody.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the X characters in place, hence a writable array. On failure the path
        // is empty, which the launch fixture checks before it writes anything.
        char pattern[] = "/tmp/processtest.XXXXXX";
        path_ = mkdtemp(pattern) ? pattern : "";
        // mkdtemp creates the folder with mode 0700, which would keep nobody from reaching the
        // scripts and the FIFO inside.
        if (!path_.empty()) chmod(path_.c_str(), 0755);
    }
    ~TempFolder() {
        // The error_code overload does not throw for file system errors, which matters in a
        // destructor. An empty path removes nothing.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }
    // Gives a plain string, and / binds tighter than +, so "--chdir=" + folder_ / "work" joins the
    // path first and then puts the prefix in front.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The other end of a recording program: a FIFO that the program writes its record into.
// Opened before the program starts, so the program never blocks and a missing record is a
// timeout, not a hang.
class RecordPipe {
public:
    explicit RecordPipe(std::string path) : path_(std::move(path)) {
        // A FIFO left by an earlier RecordPipe on the same path is replaced, so one test can
        // launch the recorder several times without reading an old record.
        unlink(path_.c_str());
        // The umask can take write permission away from the mode given to mkfifo; the chmod puts
        // it back so that a recorder running as nobody can open the FIFO.
        if (mkfifo(path_.c_str(), 0666) == 0) chmod(path_.c_str(), 0666);
        // O_NONBLOCK lets the open return although no writer exists yet. If it fails, fd_ is -1,
        // which poll ignores, so Read ends with its timeout.
        fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~RecordPipe() {
        if (fd_ >= 0) close(fd_);
    }
    // Everything one writer sent, after it closed; nullopt when nothing came within the time.
    std::optional<std::string> Read(int timeoutMs = 20000) {
        std::string text;
        // The deadline is fixed once, so a record arriving in many small pieces cannot stretch the
        // total wait beyond timeoutMs.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Less than one millisecond truncates to 0 and counts as expired. Text received so far
            // is dropped, so a caller gets a whole record or none.
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            // Zero is a timeout and a negative result may be an interrupted call; both go back to
            // the deadline check, which decides whether to stop. Until a first writer has opened
            // the FIFO, Linux reports no hang-up here, so the end of file below means a writer has
            // come and gone.
            if (poll(&p, 1, int(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n > 0) text.append(chunk, size_t(n));
            if (n == 0) return text;  // the writer closed
        }
    }

private:
    std::string path_;
    int fd_ = -1;
};

// The lines of a record, "key=value" each; args keep their order.
struct Record {
    // A key that appears twice keeps its last value.
    std::map<std::string, std::string> values;
    std::vector<std::string> args;
};

Record ParseRecord(const std::string& text) {
    Record record;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // Only the first '=' splits, so "XDG=a=b" gives key "XDG" and value "a=b". A line without
        // one becomes a key with an empty value; that is how an argument that arrived with a
        // newline inside would show up, since its second half lacks the "arg=" prefix and would be
        // absent from args.
        size_t eq = line.find('=');
        std::string key = line.substr(0, eq),
                    value = eq == std::string::npos ? "" : line.substr(eq + 1);
        if (key == "arg") {
            record.args.push_back(value);
        } else {
            record.values[key] = value;
        }
        at = end + 1;
    }
    return record;
}

// A program that records what it was started with into the FIFO, then exits.
void WriteRecorder(const std::string& path, const std::string& fifo) {
    // The braces put all output behind one redirection, so the FIFO is opened once and closed
    // once; a redirection per printf could show the reader an end of file after the first line.
    // printf with %s writes values such as "-n" or a backslash unchanged. $$ is the script's own
    // pid even inside $(...), so the descriptor list is the script's and not that of ls. The FIFO
    // path stands in single quotes and must not contain one.
    WriteFile(path,
              "#!/bin/sh\n"
              "{\n"
              "  printf 'program=%s\\n' \"$0\"\n"
              "  printf 'cwd=%s\\n' \"$(pwd -P)\"\n"
              "  printf 'uid=%s\\ngid=%s\\ngroups=%s\\n' \"$(id -u)\" \"$(id -g)\" \"$(id -G)\"\n"
              "  printf 'home=%s\\nuser=%s\\n' \"$HOME\" \"$USER\"\n"
              "  printf 'pkexec_uid=%s\\nsudo_uid=%s\\n' \"$PKEXEC_UID\" \"$SUDO_UID\"\n"
              "  printf 'fds=%s\\n' \"$(ls -l /proc/$$/fd | tr '\\n' ' ')\"\n"
              "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
              "} > '" +
                  fifo + "'\n",
              0755);
}

// A stand-in elevation helper: records its own arguments into a file, then runs them after
// its own option "--first".
void WriteRecordingHelper(const std::string& path, const std::string& record) {
    // The record is written under a temporary name and then renamed, so under its final name it is
    // complete or absent. This happens before the exec, so once the started program has reported
    // back, the helper's record can be read without waiting.
    WriteFile(path,
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done > '" +
                  record +
                  ".tmp'\n"
                  "mv '" +
                  record + ".tmp' '" + record +
                  "'\n"
                  "[ \"$1\" = --first ] && shift\n"
                  "exec \"$@\"\n",
              0755);
}

std::string ReadText(const std::string& path) {
    // A missing file reads as an empty string, which ParseRecord turns into a record with no
    // arguments, so the comparison fails rather than the read.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// This test program under another name in folder: a hard link when it can be one, else a copy.
std::string SelfAs(const TempFolder& folder, const std::string& name) {
    // The link is resolved first because link() on /proc/self/exe itself would refer to the
    // symbolic link and not to the program.
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string path = folder / name;
    // A hard link cannot cross file systems, and /tmp is often a separate one; the copy covers
    // that and other refusals.
    if (link(self.c_str(), path.c_str()) != 0) fs::copy_file(self, path);
    return path;
}

using tests::ScopedEnv;

// Remembers the elevation helper and the administrator groups when created and puts them back when
// destroyed, so a test may replace either one and return early through an ASSERT or a skip.
class ScopedSettings {
public:
    ScopedSettings() : helper_(GetElevationHelper()), groups_(GetAdministratorGroups()) {}
    ~ScopedSettings() {
        SetElevationHelper(helper_);
        SetAdministratorGroups(groups_);
    }

private:
    std::vector<std::string> helper_, groups_;
};

// Whether the calling process has a child of any kind left, zombie or running.
bool HasChildren() {
    int status;
    // With WNOHANG waitpid gives 0 while children are still running, a pid for one that has ended,
    // and -1 with ECHILD when there are none. An ended child is reaped by this call, so asking
    // twice can give different answers.
    return waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD;
}

// ---- quoting ------------------------------------------------------------------------------

TEST(QuoteCommandLine, StandardQuotingRules) {
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    };
    for (const Case& c : std::vector<Case>{
             {{"a b"}, R"("a b")"},
             {{"plain", "two"}, "plain two"},
             {{""}, R"("")"},
             {{"a", "", "b"}, R"(a "" b)"},
             {{"tab\there"}, "\"tab\there\""},
             {{R"(C:\Program Files\X\)"}, R"("C:\Program Files\X\\")"},
             {{R"(C:\dir\)"}, R"(C:\dir\)"},
             {{R"(a"b)"}, R"(a\"b)"},
             {{R"(a\"b c)"}, R"("a\\\"b c")"},
             {{R"(\\server\share)"}, R"(\\server\share)"},
             {{R"(x\\ y\\)"}, R"("x\\ y\\\\")"},
             {{R"(")"}, R"(\")"},
             {{"x\ny"}, "x y"},
             {{"x\n\n\ny z\n"}, R"(x "y z")"},
             {{"\n"}, ""},
         }) {
        std::string out;
        EXPECT_TRUE(QuoteCommandLine(c.args, out));
        EXPECT_EQ(out, c.expected) << c.expected;
    }
    // Text already in the output is kept and a space goes between it and the first new argument.
    std::string out = "prog";
    QuoteCommandLine({"a b", "c"}, out);
    EXPECT_EQ(out, R"(prog "a b" c)");
    out.clear();
    QuoteCommandLine({}, out);
    EXPECT_EQ(out, "");
}

// Python's list2cmdline implements the same rules; random arguments built from the characters
// that matter must come out byte for byte the same.
TEST(QuoteCommandLine, AgreesWithList2cmdline) {
    // A fixed seed gives the same arguments on each run, so a failing case can be repeated.
    std::mt19937 random(1112);
    // Newline is left out because QuoteCommandLine splits at it while list2cmdline does not, so
    // the two would rightly differ.
    const char alphabet[] = {'a', ' ', '\t', '\\', '"', 'b'};
    std::vector<std::string> argv = {
        "python3", "-c",
        "import sys, subprocess\n"
        "sys.stdout.write('\\0'.join(subprocess.list2cmdline([a]) for a in sys.argv[1:]))\n"};
    std::vector<std::string> cases;
    for (int i = 0; i < 400; ++i) {
        std::string arg;
        // Lengths run from 0 to 8, so empty arguments and runs of several backslashes before a
        // quote both occur.
        for (size_t n = random() % 9; n > 0; --n) arg += alphabet[random() % sizeof alphabet];
        cases.push_back(arg);
        argv.push_back(arg);
    }
    std::string output;
    ASSERT_EQ(RunProgram(argv, &output), 0) << "python3 is needed as the oracle";
    std::vector<std::string> expected;
    // The pieces are separated, not ended, by NUL bytes, which cannot occur in a program argument.
    // The last piece therefore runs to the end of the output, and n separators give n + 1 results.
    for (size_t at = 0;;) {
        size_t end = output.find('\0', at);
        expected.push_back(output.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string ours;
        QuoteCommandLine({cases[i]}, ours);
        EXPECT_EQ(ours, expected[i]) << "argument [" << cases[i] << "]";
    }
}

TEST(CommandLineArguments, SplitsLinesKeepsEmptyArguments) {
    // "\n\nz\n\n" leaves only "z" and "\n" leaves nothing, but the argument that was empty to
    // begin with survives. Spaces do not split.
    EXPECT_EQ(CommandLineArguments({"a", "", "x\ny", "\n\nz\n\n", "\n", "p q"}),
              (std::vector<std::string>{"a", "", "x", "y", "z", "p q"}));
}

// ---- launching ----------------------------------------------------------------------------

class LaunchTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so tests can rely on the folder. The
    // FIFO itself is not made yet; each RecordPipe creates it.
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        recorder_ = folder_ / "recorder.sh";
        fifo_ = folder_ / "record.fifo";
        WriteRecorder(recorder_, fifo_);
    }

    // Launches the recorder and returns its record; nullopt when it never wrote one.
    std::optional<Record> LaunchRecorder(const LaunchOptions* options) {
        RecordPipe pipe(fifo_);
        // A refused launch and a recorder that stays silent both end as nullopt, so one
        // ASSERT_TRUE on the record covers the two.
        if (!LaunchProcess(options, recorder_.c_str())) return std::nullopt;
        std::optional<std::string> text = pipe.Read();
        if (!text) return std::nullopt;
        return ParseRecord(*text);
    }

    // Declared first and so destroyed last, after the settings and the environment have been put
    // back.
    TempFolder folder_;
    std::string recorder_, fifo_;
    ScopedSettings settings_;
    // Both variables are taken over for the whole test, so a run that was itself started through
    // sudo or pkexec does not bring its own invoking user along.
    ScopedEnv pkexecUid_{"PKEXEC_UID", nullptr};
    ScopedEnv sudoUid_{"SUDO_UID", nullptr};
};

TEST_F(LaunchTest, ArgumentsArriveExactlyWithoutShell) {
    LaunchOptions options;
    // A shell on the way would expand $HOME and *, run `id` and drop the empty argument. Ten
    // arguments go in and eleven come out, because "two\nlines" is split at its newline.
    options.arguments = {"plain",
                         "with space",
                         "",
                         "$HOME",
                         "`id`; rm -rf /tmp/nothing",
                         "tab\tand \"quote\"",
                         R"(back\slash\)",
                         "*",
                         "two\nlines",
                         "-n"};
    std::optional<Record> record = LaunchRecorder(&options);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->values["program"], recorder_);
    EXPECT_EQ(record->args,
              (std::vector<std::string>{"plain", "with space", "", "$HOME",
                                        "`id`; rm -rf /tmp/nothing", "tab\tand \"quote\"",
                                        R"(back\slash\)", "*", "two", "lines", "-n"}));
    // Holds whether or not the recorder has finished: the started program must not be our child at
    // all, so that nobody has to reap it later.
    EXPECT_FALSE(HasChildren());

    std::optional<Record> bare = LaunchRecorder(nullptr);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->args.empty());
    // The recorder prints its folder with links resolved, so the expected one is resolved too.
    EXPECT_EQ(bare->values["cwd"], fs::canonical(fs::current_path()).string());
}

TEST_F(LaunchTest, ProgramAndFolderAreMadeAbsolute) {
    fs::create_directory(folder_ / "work");
    // Relative to where we are, with parts to collapse.
    std::string relative = fs::relative(folder_.Path(), fs::current_path()).string();
    ASSERT_NE(relative[0], '/');
    LaunchOptions options;
    options.workingDirectory = relative + "/work/.";
    // Both paths count from our current folder, not from the new working folder. The script
    // reports the path it was executed with, so a ".." that was not collapsed would show in the
    // program value.
    std::string program = relative + "/work/../recorder.sh";

    // LaunchRecorder passes the absolute recorder_, so this test opens the pipe and launches by
    // itself.
    RecordPipe pipe(fifo_);
    ASSERT_TRUE(LaunchProcess(&options, program.c_str()));
    std::optional<std::string> text = pipe.Read();
    ASSERT_TRUE(text);
    Record record = ParseRecord(*text);
    EXPECT_EQ(record.values["program"], recorder_);
    EXPECT_EQ(record.values["cwd"], fs::canonical(folder_ / "work").string());
}

TEST_F(LaunchTest, OnlyOurStandardDescriptorsAreInherited) {
    WriteFile(folder_ / "leak-marker", "", 0644);
    int leaked = open((folder_ / "leak-marker").c_str(), O_RDONLY);  // without O_CLOEXEC
    // Below 3 the marker would sit on a standard descriptor, which is meant to be inherited, and
    // the test would prove nothing.
    ASSERT_GE(leaked, 3);
    std::optional<Record> record = LaunchRecorder(nullptr);
    close(leaked);
    ASSERT_TRUE(record);
    // Without this check a failed ls would give an empty list and the search for the marker below
    // would pass for the wrong reason.
    EXPECT_NE(record->values["fds"].find("record.fifo"), std::string::npos) << "listing works";
    EXPECT_EQ(record->values["fds"].find("leak-marker"), std::string::npos)
        << record->values["fds"];
}

TEST_F(LaunchTest, WhatCannotBeExecutedIsFalse) {
    // This script and the next one would both create the file "ran", so a single check after the
    // loop shows that neither was executed.
    WriteFile(folder_ / "not-executable", "#!/bin/sh\ntouch '" + folder_ / "ran" + "'\n", 0644);
    // Executable but no program: a shell would run it, exec does not.
    WriteFile(folder_ / "no-interpreter", "touch '" + folder_ / "ran" + "'\n", 0755);
    // The file exists and is executable, yet exec fails because its interpreter is missing;
    // looking at the file alone would not reveal that.
    WriteFile(folder_ / "bad-interpreter", "#!/nonexistent/sh\n", 0755);
    fs::create_directory(folder_ / "folder");
    struct Case {
        const char* what;
        std::string program;
    };
    for (const Case& c : {Case{"folder", folder_ / "folder"},
                          {"non-executable", folder_ / "not-executable"},
                          {"missing", folder_ / "missing"},
                          {"missing relative", "no/such/program"},
                          {"empty", ""},
                          {"no interpreter", folder_ / "no-interpreter"},
                          {"bad interpreter", folder_ / "bad-interpreter"}}) {
        EXPECT_FALSE(LaunchProcess(nullptr, c.program.c_str())) << c.what;
    }
    EXPECT_FALSE(LaunchProcess(nullptr, nullptr));
    EXPECT_FALSE(fs::exists(folder_ / "ran"));
    EXPECT_FALSE(HasChildren());

    LaunchOptions options;
    options.workingDirectory = folder_ / "no-such-folder";
    EXPECT_FALSE(LaunchProcess(&options, recorder_.c_str())) << "folder cannot be entered";
    // A single name of 300 characters is longer than the 255 bytes that common Linux file systems
    // allow.
    options.workingDirectory = std::string(300, 'd');
    EXPECT_FALSE(LaunchProcess(&options, recorder_.c_str())) << "folder too long to resolve";
    // Cleared so that the next failure can come only from the argument.
    options.workingDirectory.clear();
    // The length 8 counts the NUL: 3 + 1 + 4. Without it the string would end at "cut" and the
    // launch would be an ordinary one.
    options.arguments = {std::string("cut\0here", 8)};
    EXPECT_FALSE(LaunchProcess(&options, recorder_.c_str())) << "NUL inside an argument";
}

TEST_F(LaunchTest, ElevatedAsAdministratorIsAPlainStart) {
    if (!IsUserAdmin()) GTEST_SKIP() << "needs an administrator";
    // A helper that works is installed on purpose, so its missing record at the end shows that it
    // was passed over and not that it failed.
    SetElevationHelper({folder_ / "helper.sh"});
    WriteRecordingHelper(folder_ / "helper.sh", folder_ / "helper.record");
    LaunchOptions options;
    options.mode = kLaunchElevated;
    options.arguments = {"x y"};
    std::optional<Record> record = LaunchRecorder(&options);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->args, (std::vector<std::string>{"x y"}));
    EXPECT_EQ(record->values["uid"], std::to_string(geteuid()));
    // The helper would have written its record before running the program.
    EXPECT_FALSE(fs::exists(folder_ / "helper.record"));
}

// Runs as an ordinary user; as root the test below runs it again as nobody.
TEST_F(LaunchTest, ElevatedGoesThroughTheHelper) {
    if (IsUserAdmin()) GTEST_SKIP() << "needs a user who is not an administrator";
    std::string helper = folder_ / "helper.sh", helperRecord = folder_ / "helper.record";
    WriteRecordingHelper(helper, helperRecord);
    // The helper's own option has to come before the command, which the first element of the
    // expected list below confirms.
    SetElevationHelper({helper, "--first"});
    // Three variables have values and two are null. Only those with values may appear as
    // NAME=value in the helper's arguments, and the space in "/data home" must not break its
    // argument in two.
    ScopedEnv display("DISPLAY", ":7");
    ScopedEnv authority("XAUTHORITY", nullptr);
    ScopedEnv data("XDG_DATA_HOME", "/data home");
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/x");
    fs::create_directory(folder_ / "work");

    LaunchOptions options;
    options.mode = kLaunchElevated;
    options.workingDirectory = folder_ / "work";
    options.arguments = {"a b", "x\ny"};
    std::optional<Record> record = LaunchRecorder(&options);
    ASSERT_TRUE(record);
    EXPECT_EQ(
        ParseRecord(ReadText(helperRecord)).args,
        (std::vector<std::string>{"--first", "/usr/bin/env", "--chdir=" + folder_ / "work",
                                  "DISPLAY=:7", "XDG_DATA_HOME=/data home",
                                  "XDG_RUNTIME_DIR=/run/user/x", recorder_, "a b", "x", "y"}));
    EXPECT_EQ(record->args, (std::vector<std::string>{"a b", "x", "y"}));
    // Here the folder is entered by env through --chdir, since the helper lies between us and the
    // program.
    EXPECT_EQ(record->values["cwd"], fs::canonical(folder_ / "work").string());
    EXPECT_FALSE(HasChildren());

    // env would take such a program for a variable and run the first argument instead.
    fs::create_directory(folder_ / "a=b");
    WriteRecorder(folder_ / "a=b/recorder.sh", fifo_);
    // Removing the old record lets the single check at the end cover all three refusals: a path
    // with '=', an empty helper list and a helper that cannot be found.
    fs::remove(helperRecord);
    EXPECT_FALSE(LaunchProcess(&options, (folder_ / "a=b/recorder.sh").c_str()));
    SetElevationHelper({});
    EXPECT_FALSE(LaunchProcess(&options, recorder_.c_str()));
    SetElevationHelper({"no-such-elevation-helper"});
    EXPECT_FALSE(LaunchProcess(&options, recorder_.c_str()));
    EXPECT_FALSE(fs::exists(helperRecord));
}

TEST_F(LaunchTest, ElevatedAsNobodyGoesThroughTheHelper) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    // In our folder, so that nobody can run it wherever the build lives.
    std::string copy = SelfAs(folder_, "base_tests");
    std::string output;
    // Dropping root's supplementary groups matters, because one of them could make the new process
    // an administrator and the inner test would then skip itself.
    int status = RunProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy,
                             "--gtest_filter=LaunchTest.ElevatedGoesThroughTheHelper"},
                            &output, true);
    EXPECT_EQ(status, 0) << output;
    // Exit status 0 is not enough: googletest also returns it when the test was skipped or the
    // filter matched nothing. Only the OK line shows that the test ran and passed.
    EXPECT_NE(output.find("[       OK ] LaunchTest.ElevatedGoesThroughTheHelper"),
              std::string::npos)
        << output;
}

TEST_F(LaunchTest, UnelevatedFromRootLandsOnTheInvokingUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string groups;
    // The system's own answer for nobody's groups is the reference, so the test holds on machines
    // where nobody has extra groups.
    ASSERT_EQ(RunProgram({"id", "-G", "nobody"}, &groups), 0);
    LaunchOptions options;
    options.mode = kLaunchUnelevated;
    options.arguments = {"a b"};
    options.workingDirectory = folder_.Path();
    for (const char* variable : {"PKEXEC_UID", "SUDO_UID"}) {
        // Lives for one pass of the loop, so each variable is tried alone and has to name the user
        // by itself.
        ScopedEnv invoker(variable, "65534");
        // Root's home must not leak through: the program is expected to see the home from nobody's
        // account entry.
        ScopedEnv home("HOME", "/root");
        std::optional<Record> record = LaunchRecorder(&options);
        ASSERT_TRUE(record) << variable;
        EXPECT_EQ(record->values["uid"], "65534") << variable;
        EXPECT_EQ(record->values["gid"], "65534") << variable;
        EXPECT_EQ(record->values["groups"], Trim(groups)) << variable;
        EXPECT_EQ(record->values["home"], "/nonexistent") << variable;
        EXPECT_EQ(record->values["user"], "nobody") << variable;
        // Both joined are empty only if each one is, so the started program sees no trace of who
        // invoked us.
        EXPECT_EQ(record->values["pkexec_uid"] + record->values["sudo_uid"], "") << variable;
        EXPECT_EQ(record->args, (std::vector<std::string>{"a b"})) << variable;
    }
    EXPECT_FALSE(HasChildren());

    // Nothing to drop to: a plain start, as root.
    std::optional<Record> plain = LaunchRecorder(&options);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->values["uid"], "0");

    // An invoker that cannot be made sense of is never run as root instead.
    for (const char* bad : {"", "65534x", "-1", " 65534", "4294967295", "4123456789"}) {
        // The values cover an empty string, trailing and leading characters, a sign and numbers
        // out of use. 4294967295 equals uid_t(-1), which the calls that change ids read as "leave
        // unchanged", so accepting it would keep root.
        ScopedEnv invoker("PKEXEC_UID", bad);
        RecordPipe pipe(fifo_);
        EXPECT_FALSE(LaunchProcess(&options, recorder_.c_str())) << "[" << bad << "]";
    }
    {
        // Root as the invoker is a valid answer, unlike the values above, and gives a start as uid
        // 0.
        ScopedEnv invoker("PKEXEC_UID", "0");
        std::optional<Record> root = LaunchRecorder(&options);
        ASSERT_TRUE(root);
        EXPECT_EQ(root->values["uid"], "0");
    }

    // The folder is entered as the user: one only root may enter fails the start.
    fs::create_directory(folder_ / "private");
    chmod((folder_ / "private").c_str(), 0700);
    options.workingDirectory = folder_ / "private";
    ScopedEnv invoker("SUDO_UID", "65534");
    EXPECT_FALSE(LaunchProcess(&options, recorder_.c_str()));
}

// ---- administrator test -------------------------------------------------------------------

TEST(IsUserAdmin, RootOrAnAdministratorsGroup) {
    ScopedSettings settings;
    if (geteuid() == 0) {
        // With an empty list only the user id can make the answer true.
        SetAdministratorGroups({});
        EXPECT_TRUE(IsUserAdmin());
        return;
    }
    // Any group we are in counts once it is on the list.
    group* ours = getgrgid(getegid());
    ASSERT_NE(ours, nullptr);
    // The unknown name comes first, so the search has to go on past a group that does not exist.
    SetAdministratorGroups({"no-such-group", ours->gr_name});
    EXPECT_TRUE(IsUserAdmin());
    SetAdministratorGroups({"no-such-group"});
    EXPECT_FALSE(IsUserAdmin());
}

TEST(IsUserAdmin, NobodyIsNotButAGroupMakesOne) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become other users";
    group* sudo = getgrnam("sudo");
    if (sudo == nullptr) GTEST_SKIP() << "needs a sudo group";
    // Copied out at once, because getgrnam returns storage that a later group lookup may
    // overwrite.
    const gid_t admins = sudo->gr_gid, nogroup = 65534;
    struct Case {
        const char* what;
        gid_t gid;
        std::vector<gid_t> groups;
        std::vector<std::string> adminGroups;
        bool admin;
    };
    for (const Case& c : std::vector<Case>{
             {"no groups", nogroup, {}, {"sudo", "wheel", "admin"}, false},
             {"supplementary", nogroup, {admins}, {"sudo", "wheel", "admin"}, true},
             {"primary", admins, {}, {"sudo"}, true},
             {"not on the list", nogroup, {admins}, {"wheel", "no-such-group"}, false},
         }) {
        // Forked, so that only a copy of this process changes its credentials.
        pid_t child = fork();
        if (child == 0) {
            // Changes the child's copy of the list only, so the parent needs no ScopedSettings
            // here.
            SetAdministratorGroups(c.adminGroups);
            // The order is fixed: groups, then group id, then user id, since a process that has
            // given up root may no longer change its groups. The three-id calls also replace the
            // saved ids, leaving no way back.
            if (setgroups(c.groups.size(), c.groups.data()) != 0 ||
                setresgid(c.gid, c.gid, c.gid) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) {
                // _exit skips the destructors and exit handlers that belong to the parent's test
                // run. Status 2 marks failed preparation and differs from both answers, 0 for no
                // and 1 for yes.
                _exit(2);
            }
            _exit(IsUserAdmin() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.admin ? 1 : 0) << c.what;
    }
}

// ---- scans --------------------------------------------------------------------------------

// Copies of cat under chosen names, each waiting on its standard input until stopped.
class Instances {
public:
    // Only a reference is kept, so the folder has to be declared before the Instances object and
    // outlive it.
    explicit Instances(const TempFolder& folder) : folder_(folder) {}
    ~Instances() { StopAll(); }

    // Starts one; as nobody through setpriv when asked. Returns its pid, or -1.
    pid_t Start(const std::string& name, bool asNobody = false) {
        std::string program = folder_ / name;
        // Copied once per name; later starts under that name run the same file.
        if (!fs::exists(program)) fs::copy_file("/bin/cat", program);
        int in[2], out[2];
        // Without O_CLOEXEC a later cat would inherit the write end of an earlier one's input.
        // Closing ours would then not end the earlier one, and StopAll would wait for it forever.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv = {program};
        if (asNobody) {
            // setpriv replaces itself with the program by exec, so the pid from the spawn is also
            // the pid of the named program.
            argv.insert(argv.begin(),
                        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        }
        // Built after the insert above, because moving the strings could leave earlier pointers
        // dangling.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (error != 0) return -1;
        // An echo proves the program itself runs, not setpriv before its exec.
        char byte = 0;
        pollfd p{out[0], POLLIN, 0};
        // The wait is limited to 20 seconds, so a program that does not answer fails the start and
        // does not hang the test.
        if (write(in[1], "x", 1) != 1 || poll(&p, 1, 20000) != 1 || read(out[0], &byte, 1) != 1) {
            return -1;
        }
        close(out[0]);
        // The kept write end is what holds cat alive: it goes on reading until this descriptor is
        // closed.
        running_.push_back({pid, in[1]});
        return pid;
    }

    void StopAll() {
        for (auto [pid, input] : running_) {
            // Closing the input gives cat its end of file and it exits. The wait then removes the
            // process entirely, so a scan right after StopAll does not find a leftover. The list
            // is emptied at the end, so the destructor may follow an explicit call.
            close(input);
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        running_.clear();
    }

private:
    const TempFolder& folder_;
    std::vector<std::pair<pid_t, int>> running_;
};

// pgrep's count of our processes named so; it exits 1 when there are none.
int Pgrep(const std::string& name) {
    std::string output;
    int status = RunProgram({"pgrep", "-c", "-x", "-u", std::to_string(geteuid()), name}, &output);
    // Other statuses, such as -1 for a missing pgrep, must not pass as a count of zero.
    // ADD_FAILURE is used because an ASSERT cannot stand in a function that returns a value.
    if (status != 0 && status != 1) ADD_FAILURE() << "pgrep (procps) is needed as the oracle";
    return std::atoi(output.c_str());
}

int32_t Count(const char* name) {
    // CountOtherInstances adds to what it is given, so the start value has to be 0.
    int32_t counter = 0;
    EXPECT_TRUE(CountOtherInstances(&counter, name));
    return counter;
}

TEST(ProcessScan, ListsOurOwnProcessesWithTheirPaths) {
    ProcessSnapshot* snapshot = kInvalidSnapshot;
    uint32_t id = 0;
    char name[kProcessNameSize];
    std::string path;
    ASSERT_TRUE(ProcessScanFirst(&snapshot, &id, name, &path));
    bool sawSelf = false;
    std::string self = fs::read_symlink("/proc/self/exe");
    // The first call has already delivered an entry, so the body runs before ProcessScanNext is
    // asked for another.
    do {
        if (id == uint32_t(getpid())) {
            sawSelf = true;
            EXPECT_EQ(path, self);
            EXPECT_STREQ(name, fs::path(self).filename().c_str());
        }
    } while (ProcessScanNext(snapshot, &id, name, &path));
    // Asking again past the end must stay false, and the snapshot still has to be open for that.
    EXPECT_FALSE(ProcessScanNext(snapshot, &id, name));
    CloseSnapshot(snapshot);
    EXPECT_TRUE(sawSelf);

    // The invalid snapshot is refused by a scan, and closing it is allowed, so callers need no
    // check of their own.
    EXPECT_FALSE(ProcessScanFirst(nullptr, &id, name));
    EXPECT_FALSE(ProcessScanNext(kInvalidSnapshot, &id, name));
    CloseSnapshot(kInvalidSnapshot);
}

TEST(ProcessScan, CountsAgreeWithPgrep) {
    TempFolder folder;
    Instances instances(folder);
    // At most 15 bytes, so pgrep's kernel names are whole; the pid keeps runs apart.
    std::string name = "vmc" + std::to_string(getpid());
    // Changes the case of two letters, turning for example "vmc1234" into "VmC1234".
    std::string upper = name;
    upper[0] = 'V';
    upper[2] = 'C';
    EXPECT_EQ(Count(name.c_str()), 0);
    for (int i = 0; i < 3; ++i) ASSERT_GT(instances.Start(name), 0);
    if (geteuid() == 0) {
        // A fourth process of the same name under another user; the counts below still have to be
        // 3.
        ASSERT_GT(instances.Start(name, true), 0) << "one of nobody's";
    }
    EXPECT_EQ(Pgrep(name), 3);
    EXPECT_EQ(Count(name.c_str()), 3);
    EXPECT_EQ(Count(upper.c_str()), 3) << "case does not matter";
    // One character more finds nothing, so the whole name is compared and not just its beginning.
    EXPECT_EQ(Count((name + "x").c_str()), 0);

    // A start value other than 0 tells adding from overwriting: 10 + 3 = 13.
    int32_t counter = 10;
    EXPECT_TRUE(CountOtherInstances(&counter, name.c_str()));
    EXPECT_EQ(counter, 13) << "adds to the counter";
    EXPECT_FALSE(CountOtherInstances(&counter, nullptr));
    EXPECT_FALSE(CountOtherInstances(nullptr, name.c_str()));

    instances.StopAll();
    EXPECT_EQ(Count(name.c_str()), 0);
}

TEST(ProcessScan, ReplacedProgramKeepsItsName) {
    TempFolder folder;
    Instances instances(folder);
    std::string name = "vmd" + std::to_string(getpid());
    ASSERT_GT(instances.Start(name), 0);
    // The process keeps running without its file, but Linux now appends " (deleted)" to the target
    // of its /proc exe link. The count has to match the plain name all the same.
    ASSERT_TRUE(fs::remove(folder / name));
    EXPECT_EQ(Pgrep(name), 1);
    EXPECT_EQ(Count(name.c_str()), 1);
}

TEST(ProcessScan, OwnProcessIsNotCounted) {
    std::string self = fs::path(fs::read_symlink("/proc/self/exe")).filename();
    // The test plays two parts: under its usual name it starts a renamed run of itself, and that
    // run takes this branch.
    if (self.rfind("vms", 0) == 0) {
        // The renamed run started below: the only process of this name.
        EXPECT_EQ(Pgrep(self), 1);
        // pgrep has just seen one process of this name, so 0 here means that the caller left
        // itself out and not that the name was missed.
        EXPECT_EQ(Count(self.c_str()), 0);
        return;
    }
    TempFolder folder;
    // The pid in the name keeps parallel test runs from being counted as further instances.
    std::string renamed = SelfAs(folder, "vms" + std::to_string(getpid()));
    std::string output;
    EXPECT_EQ(
        RunProgram({renamed, "--gtest_filter=ProcessScan.OwnProcessIsNotCounted"}, &output, true),
        0)
        << output;
    EXPECT_NE(output.find("[       OK ] ProcessScan.OwnProcessIsNotCounted"), std::string::npos)
        << output;
}

// Other programs of our user (another test run's agent) may start or end an Agent.exe at any
// time, so the scan is compared with pgrep only while their answer holds still around it.
void ExpectAgentScanAgreesWithPgrep() {
    // pgrep's count is reduced to yes or no, because IsAgentRunning tells whether there is an
    // agent and not how many.
    const auto seen = ::tests::MeasureWhileStill([] { return Pgrep("Agent.exe") > 0; },
                                                 [] { return IsAgentRunning(); }, 100);
    ASSERT_TRUE(seen) << "the Agent.exe processes never held still";
    EXPECT_EQ(seen->second, seen->first);
}

TEST(ProcessScan, AgentFollowsAProcessNamedAgentExe) {
    TempFolder folder;
    Instances instances(folder);
    ExpectAgentScanAgreesWithPgrep();
    ASSERT_GT(instances.Start("Agent.exe"), 0);
    // Can be demanded outright, since our own instance is held alive. After StopAll an agent of
    // another program may remain, so false cannot be demanded and the comparison with pgrep is
    // used again.
    EXPECT_TRUE(IsAgentRunning());
    instances.StopAll();
    ExpectAgentScanAgreesWithPgrep();
}

TEST(ProcessScan, AnotherUsersAgentDoesNotCount) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a program as nobody";
    TempFolder folder;
    Instances instances(folder);
    // A name of this run's own, not Agent.exe, allows an exact count of 0 whatever agents other
    // programs keep. Start has already proved that the process is running, so 0 means it was left
    // out for its user.
    std::string name = "vma" + std::to_string(getpid());
    ASSERT_GT(instances.Start(name, true), 0);
    EXPECT_EQ(Count(name.c_str()), 0);
}

TEST(Process, IsNewerThanXP) {
    EXPECT_TRUE(IsNewerThanXP());
}

}  // namespace
}  // namespace Quillmar::Process
