/*
 * These tests check the fatal path from the outside and its helpers from the inside. A FaultRun
 * starts the helper program in a fresh folder with a mode naming the fault, waits for it to end,
 * then compares the exit status, the line on standard error and the report files. The expectations
 * link these outputs: the address taken from the standard error line is put into the message
 * expected in the report. The remaining tests call the formatting, file, code and callback
 * functions directly in the test process, using temporary files or folders where they need them.
 */
#include "crash/FatalError.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crash/CrashReporter.h"
#include "crash/CrashTestSupport.h"

extern char** environ;

namespace Quillmar::Debug {
namespace {

// Reads in binary so that "\r\n" reaches the comparisons unchanged. A file that can't be opened
// gives an empty string, so a missing report fails a text comparison instead of throwing.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Gives bare names, not paths, in whatever order readdir returns them. A folder that can't be
// opened gives an empty list, the same as a folder with nothing in it.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// The helper program copied into a folder of its own (its reports go next to it), run there
// with the sanitizers' fault handling off.
class FaultRun {
public:
    // A constructor can't report failure to the test, so a failed mkdtemp leaves folder_ empty and
    // a later Run ends with a status no test accepts.
    FaultRun() {
        char folder[] = "fault-run-XXXXXX";
        if (mkdtemp(folder) == nullptr) return;
        // The path has to be absolute because Run changes the child's working directory to this
        // folder, and because the report's "Program:" line is compared with Folder() plus the
        // program name.
        char absolute[PATH_MAX];
        folder_ = realpath(folder, absolute) != nullptr ? absolute : folder;
        program_ = folder_ + "/crash_fault_helper";
        // A hard link is quick but fails across file systems, for example, and then the bytes are
        // copied instead.
        if (link(CRASH_FAULT_HELPER, program_.c_str()) != 0) {
            std::ifstream in(CRASH_FAULT_HELPER, std::ios::binary);
            std::ofstream out(program_, std::ios::binary);
            out << in.rdbuf();
        }
        // A copy made through ofstream has no execute permission, so it could not be spawned
        // without this. With a hard link the mode changes for the built helper too, since both
        // names share one inode.
        chmod(program_.c_str(), 0700);
    }
    // The folder stays on disk once the current test has any failure, so its reports and
    // stderr.txt can be read afterwards. In the loop over kFaults, a failure in one case therefore
    // also keeps the folders of the cases after it.
    ~FaultRun() {
        if (!folder_.empty() && !::testing::Test::HasFailure()) {
            Debug::testing::RunCommand("rm -rf '" + folder_ + "'");
        }
    }

    const std::string& Folder() const { return folder_; }
    std::string ErrorsFolder() const { return folder_ + "/Errors"; }

    // The exit status; standard error is kept for Stderr().
    int Run(const std::string& mode, const std::string& watchdogMs = "60000") {
        // Returns the raw wait status, which ExitCode has to decode, or -1 when the program could
        // not be started. Both arguments go to the helper as text: the mode first, then the
        // watchdog time in milliseconds.
        const std::string errPath = folder_ + "/stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // This is the child's whole environment; nothing is inherited from the test process. The
        // sanitizer options leave the fault signals to the handlers under test, which would
        // otherwise compete with the sanitizer's own.
        std::vector<std::string> env = {
            "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:"
            "handle_abort=0:detect_leaks=0",
            "UBSAN_OPTIONS=print_stacktrace=0"};
        // envp points into the strings of env, so env must not grow or change between here and the
        // spawn. The null entry ends the list.
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        // argv needs writable char pointers, hence the named copies, which live until the spawn
        // has returned.
        std::string programArg = program_;
        std::string modeArg = mode;
        std::string watchdogArg = watchdogMs;
        char* argv[] = {programArg.data(), modeArg.data(), watchdogArg.data(), nullptr};
        pid_t pid = -1;
        const int spawned =
            posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns an error number directly, and then there is no child to wait for.
        // ExitCode turns the -1 into 1127, so it can't be mistaken for the expected 1.
        if (spawned != 0) return -1;
        int status = -1;
        // Blocks until the child has ended, so stderr.txt is complete when it is read on the next
        // line. No time limit is set on this side.
        waitpid(pid, &status, 0);
        stderr_ = ReadFile(errPath);
        return status;
    }

    // The first line the fatal path sent to standard error (the sanitizers may write before).
    std::vector<std::string> FatalLines() const {
        std::vector<std::string> lines;
        std::istringstream in(stderr_);
        for (std::string line; std::getline(in, line);) {
            // The " : error " marker is what separates a fatal line from other output. Tests check
            // the number of matches, so a fault reported twice shows up as a second line.
            if (line.find(" : error ") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    std::vector<std::string> Reports(const std::string& folder) const {
        std::vector<std::string> reports;
        for (const std::string& name : FilesIn(folder)) {
            // The suffix " Crash.txt" is 10 characters long, so the size test asks for at least
            // one character of time stamp before it. Reports of another kind, such as "Error" or
            // "Log", are not counted.
            if (name.size() > 10 && name.ends_with(" Crash.txt"))
                reports.push_back(folder + "/" + name);
        }
        return reports;
    }

private:
    std::string folder_;
    std::string program_;
    // Replaced by each Run that starts a child, so FatalLines speaks for the latest one.
    std::string stderr_;
};

int ExitCode(int status) {
    // Keeps death by a signal apart from an ordinary exit: exit(1) gives 1, while a child killed
    // by signal 11 gives 1011, above the largest exit status of 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// The message block of the report: the lines after the header, up to the first tagged block.
std::string MessageOf(const std::string& report) {
    // The match begins at the "\r\n" that WriteReportText puts before the text, and the + 2 and -
    // 2 leave it out. The line ending before the "<Application:>" tag is kept. A report without
    // either mark gives an empty string.
    const size_t start = report.find("\r\nThis application");
    const size_t end = report.find("<Application:>");
    if (start == std::string::npos || end == std::string::npos) return {};
    return report.substr(start + 2, end - start - 2);
}

struct FaultCase {
    const char* mode;
    const char* summaryName;  // "0x%016X (name)"
    const char* detail;       // the message's detail; $RIP stands for the fault address
};

// In "execute-data" the jump target is both the instruction and the accessed address, so $RIP
// stands twice. "abort" and "throw" share one code but differ in name: the abort came with a
// signal whose description is used, while the uncaught exception has no signal and falls back to
// "unknown exception".
const FaultCase kFaults[] = {
    {"null-read", "0x00000000C0000005 (ACCESS_VIOLATION)",
     "The instruction at \"0x$RIP\" referenced memory at \"0x0000000000000000\".\r\n"
     "The memory could not be read."},
    {"null-write", "0x00000000C0000005 (ACCESS_VIOLATION)",
     "The instruction at \"0x$RIP\" referenced memory at \"0x0000000000000000\".\r\n"
     "The memory could not be written."},
    {"execute-data", "0x00000000C0000005 (ACCESS_VIOLATION)",
     "The instruction at \"0x$RIP\" referenced memory at \"0x$RIP\".\r\n"
     "The memory could not be executed."},
    {"divide-by-zero", "0x00000000C0000094 (INT_DIVIDE_BY_ZERO)", ""},
    {"ud2", "0x00000000C000001D (ILLEGAL_INSTRUCTION)", ""},
    {"abort", "0x00000000E06D7363 (Aborted)", ""},
    {"throw", "0x00000000E06D7363 (unknown exception)",
     "Unhandled C++ exception of type St13runtime_error: helper gave up"},
    {"bus", "0x00000000C0000006 (IN_PAGE_ERROR)", ""},
    {"overflow-main", "0x00000000C00000FD (STACK_OVERFLOW)", ""},
    {"overflow-thread", "0x00000000C00000FD (STACK_OVERFLOW)", ""},
};

// The fault address of a first line "<summary name> at 0033:<16 digits> : error 1: <title>";
// empty when the line has another form.
std::string FaultAddressOf(const std::string& line, const std::string& summaryName) {
    // The line must consist of exactly the head, 16 characters and the tail. The length is
    // compared first, so that once the head and tail match, the 16 characters between them are the
    // address and nothing else. Lower-case hex digits are refused too.
    const std::string head = summaryName + " at 0033:";
    const std::string tail = " : error 1: ERROR #1 (0x13370001) Fatal Exception";
    if (line.size() != head.size() + 16 + tail.size() || !line.starts_with(head) ||
        !line.ends_with(tail)) {
        return {};
    }
    const std::string address = line.substr(head.size(), 16);
    if (address.find_first_not_of("0123456789ABCDEF") != std::string::npos) return {};
    return address;
}

// Each case gets its own FaultRun, so the counts of one fatal line and one report can't be met by
// files from an earlier case. A failed ASSERT ends the whole loop, not just the current case.
TEST(FatalPath, EachFaultEndsWithOneReportOfItsKind) {
    for (const FaultCase& fault : kFaults) {
        SCOPED_TRACE(fault.mode);
        FaultRun run;
        ASSERT_EQ(ExitCode(run.Run(fault.mode)), 1);

        const std::vector<std::string> fatal = run.FatalLines();
        ASSERT_EQ(fatal.size(), 1u);
        const std::string rip = FaultAddressOf(fatal[0], fault.summaryName);
        ASSERT_FALSE(rip.empty()) << fatal[0];

        const std::vector<std::string> reports = run.Reports(run.ErrorsFolder());
        ASSERT_EQ(reports.size(), 1u);
        const std::string report = ReadFile(reports[0]);
        std::string detail = fault.detail;
        // Ends because the replacement consists of hex digits only and can't bring in another
        // "$RIP". A detail without the mark passes through unchanged.
        for (size_t at; (at = detail.find("$RIP")) != std::string::npos;)
            detail.replace(at, 4, rip);
        const std::string summary = fatal[0].substr(0, fatal[0].find(" : error "));
        // The thread id differs from run to run, so its 10 characters are copied from the report
        // itself, after the 16 of "Crashed Thread:\t". This checks the field's place and width,
        // not its value. An empty detail still leaves its line breaks, giving three blank lines
        // before "Crashed Thread:".
        EXPECT_EQ(MessageOf(report),
                  "This application has encountered a critical error:\r\n\r\n"
                  "ERROR #1 (0x13370001) Fatal Exception\r\n"
                  "Program:\t" +
                      run.Folder() +
                      "/crash_fault_helper\r\n"
                      "Exception:\t" +
                      summary + "\r\n\r\n" + detail + "\r\n\r\n" + "Crashed Thread:\t" +
                      report.substr(report.find("Crashed Thread:\t") + 16, 10) + "\r\n");
        // The block must hold the very line that went to standard error, so the two outputs can be
        // matched with each other.
        EXPECT_NE(report.find("<Inspector.Summary:>\r\n" + fatal[0] + "\r\n<:Inspector.Summary>"),
                  std::string::npos);

        // The report and its folder must be open to their owner alone: 0600 for the file, 0700 for
        // the folder.
        struct stat status;
        ASSERT_EQ(stat(reports[0].c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        ASSERT_EQ(stat(run.ErrorsFolder().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
}

// Two threads fault in one process, yet there must be one line, one report and the usual exit
// status 1. A second line or file would mean that both threads ran the path.
TEST(FatalPath, SecondFaultingThreadWaitsForTheFirst) {
    FaultRun run;
    ASSERT_EQ(ExitCode(run.Run("two-threads")), 1);
    EXPECT_EQ(run.FatalLines().size(), 1u);
    EXPECT_EQ(run.Reports(run.ErrorsFolder()).size(), 1u);
}

// A callback that faults while the first fault is being handled must still leave a note of the
// original fault. The note lies next to the program, not in Errors.
TEST(FatalPath, FaultInsideTheHandlingLeavesExceptionFailed) {
    FaultRun run;
    ASSERT_EQ(ExitCode(run.Run("faulting-callback")), 1);
    const std::vector<std::string> fatal = run.FatalLines();
    ASSERT_EQ(fatal.size(), 1u);
    const std::string summary = fatal[0].substr(0, fatal[0].find(" : error "));
    // The summary ends with the 16-digit address. The detail here keeps its lone "\n" between the
    // sentences, whereas the same text in a report has "\r\n", because there it goes through
    // WriteReportText.
    const std::string rip = summary.substr(summary.size() - 16);
    EXPECT_EQ(ReadFile(run.Folder() + "/exception-failed.txt"),
              "Exception handler died\r\nOriginal exception:\r\n" + summary +
                  "\r\nThe instruction at \"0x" + rip +
                  "\" referenced memory at \"0x0000000000000000\".\nThe memory could not be "
                  "written.");
    struct stat status;
    ASSERT_EQ(stat((run.Folder() + "/exception-failed.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(FatalPath, BlockingCallbackIsEndedByTheWatchdog) {
    FaultRun run;
    // Short, so the test does not wait long; the report is written long before it runs out
    // on an idle machine, but the test only needs the end.
    ASSERT_EQ(ExitCode(run.Run("blocking-callback", "1500")), 1);
    EXPECT_EQ(run.FatalLines().size(), 1u);
}

// With Errors as a symbolic link, following it would put the report into a folder chosen by
// whoever made the link. The target must stay empty and the report must appear in the program
// folder instead.
TEST(FatalPath, ErrorsAsALinkSendsReportsToTheProgramFolder) {
    FaultRun run;
    const std::string elsewhere = run.Folder() + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), run.ErrorsFolder().c_str()), 0);
    ASSERT_EQ(ExitCode(run.Run("null-read")), 1);
    EXPECT_TRUE(FilesIn(elsewhere).empty());
    EXPECT_EQ(run.Reports(run.Folder()).size(), 1u);
}

TEST(FatalPath, ReportReadsBackThroughTheParser) {
    FaultRun run;
    ASSERT_EQ(ExitCode(run.Run("null-write")), 1);
    const std::vector<std::string> reports = run.Reports(run.ErrorsFolder());
    ASSERT_EQ(reports.size(), 1u);
    const std::string out =
        Debug::testing::RunCommand("/usr/bin/python3 " CRASH_REPORT_PARSER " '" + reports[0] + "'");
    // A multimap, because keys such as "module_name" and "error" can occur more than once. Output
    // lines without a tab carry no fact and are skipped.
    std::multimap<std::string, std::string> facts;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) facts.emplace(line.substr(0, tab), line.substr(tab + 1));
    }
    for (auto [error, end] = facts.equal_range("error"); error != end; ++error) {
        ADD_FAILURE() << error->second;
    }
    auto fact = [&](const std::string& key) {
        const auto found = facts.find(key);
        return found != facts.end() ? found->second : std::string("<none>");
    };
    EXPECT_EQ(fact("header"), "Bootstrapper:  (build 2254)");
    EXPECT_EQ(fact("Application"), "crash_fault_helper");
    EXPECT_EQ(fact("Inspector.ProjectId"), "127");
    EXPECT_EQ(fact("Inspector.BuildNumber"), "Bootstrapper 1.10.2.2254");
    EXPECT_EQ(fact("Inspector.Platform"), "All PC");
    EXPECT_EQ(fact("Inspector.Priority"), "None");
    EXPECT_EQ(fact("Inspector.Summary"), run.FatalLines().at(0));
    EXPECT_EQ(fact("threads"), "1");
    EXPECT_EQ(fact("code_lines"), "1");
    // The dumps print 16 bytes a line: 1024 bytes of stack make 64 lines, and the 16 bytes of code
    // above make one. An unreadable address would end the stack dump early and lower the count.
    EXPECT_EQ(fact("stack_lines"), "64");
    EXPECT_GT(std::stoi(fact("hash_frames")), 1);
    // The registers name the faulting instruction, as the summary does.
    const std::string summary = fact("Inspector.Summary");
    // " at 0033:" is 9 characters long, and the 16 digits follow it. The summary prints the
    // address in upper case and the register list in lower case, so it is converted before the
    // comparison.
    std::string rip = summary.substr(summary.find(" at 0033:") + 9, 16);
    for (char& c : rip) c = static_cast<char>(tolower(c));
    EXPECT_EQ(fact("register_RIP"), rip);
    EXPECT_EQ(fact("register_CS"), "0033");
    bool sawProgram = false;
    for (auto [name, end] = facts.equal_range("module_name"); name != end; ++name) {
        sawProgram = sawProgram || name->second == "crash_fault_helper";
    }
    EXPECT_TRUE(sawProgram);
}

// Opening must fail on a symbolic link, and the target must keep its text, which shows that it was
// not truncated on the way. A new file must be private to its owner and marked close-on-exec, so
// programs started later don't inherit the descriptor.
TEST(CrashFiles, NeverWrittenThroughALink) {
    char folder[] = "/tmp/crash-files-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string victim = std::string(folder) + "/victim";
    const std::string planted = std::string(folder) + "/planted";
    { std::ofstream(victim) << "keep"; }
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    EXPECT_EQ(OpenCrashFile(planted.c_str()), -1);
    EXPECT_EQ(ReadFile(victim), "keep");

    const std::string fresh = std::string(folder) + "/fresh";
    const int file = OpenCrashFile(fresh.c_str());
    ASSERT_GE(file, 0);
    EXPECT_EQ(fcntl(file, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(file);
    struct stat status;
    ASSERT_EQ(stat(fresh.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    Debug::testing::RunCommand(std::string("rm -rf '") + folder + "'");
}

TEST(CrashFiles, ReportFolderIsARealFolderOfOurs) {
    char folder[] = "/tmp/crash-folder-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string program = std::string(folder) + "/";
    char chosen[kCrashPathSize];
    ChooseReportFolder(program.c_str(), chosen);
    EXPECT_EQ(std::string(chosen), program + "Errors/") << "made when missing";

    // rmdir succeeds only on an existing, empty folder, so this also proves that the first call
    // really made Errors. A plain file then takes its name, and the choice has to fall back to the
    // program folder.
    ASSERT_EQ(rmdir((program + "Errors").c_str()), 0);
    { std::ofstream(program + "Errors") << "a file"; }
    ChooseReportFolder(program.c_str(), chosen);
    EXPECT_EQ(std::string(chosen), program) << "a file of that name";
    Debug::testing::RunCommand(std::string("rm -rf '") + folder + "'");
}

// The second number matters as much as the signal: SIGFPE alone leads to four different codes
// here. The two floating-point codes are written out because FatalError.h has no constants for
// them.
TEST(FatalCodes, SignalsMapToTheirCodes) {
    const struct {
        int signal;
        int code;
        uint32_t expected;
    } cases[] = {
        {SIGFPE, FPE_INTDIV, kCodeIntDivideByZero},
        {SIGFPE, FPE_INTOVF, kCodeIntOverflow},
        {SIGFPE, FPE_FLTDIV, 0xC000008E},
        {SIGFPE, FPE_FLTUND, 0xC0000093},
        {SIGILL, ILL_PRVOPC, kCodePrivilegedInstruction},
        {SIGILL, ILL_ILLOPN, kCodeIllegalInstruction},
        {SIGBUS, BUS_ADRALN, kCodeMisalignment},
        {SIGBUS, BUS_ADRERR, kCodeInPageError},
        {SIGTRAP, TRAP_BRKPT, kCodeBreakpoint},
        {SIGTRAP, TRAP_TRACE, kCodeSingleStep},
        {SIGABRT, SI_TKILL, kCodeCppException},
        {SIGSEGV, SEGV_MAPERR, kCodeAccessViolation},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(std::to_string(entry.signal) + "/" + std::to_string(entry.code));
        // Address 0 lies far from the stack pointer: never a stack overflow.
        EXPECT_EQ(FaultCode(entry.signal, entry.code, 0, 0x7fff0000), entry.expected);
    }
}

// The table is asked first, and the signal counts only for codes it lacks. kCodeCppException is
// such a code: without a signal it gives "unknown exception", with SIGABRT it gives "Aborted".
TEST(FatalCodes, NamesFromTheTableThenTheSignal) {
    char name[40];
    ExceptionCodeName(0xC00000FD, name);
    EXPECT_STREQ(name, "STACK_OVERFLOW");
    ExceptionCodeName(0x80000001, name);
    EXPECT_STREQ(name, "GUARD_PAGE");
    ExceptionCodeName(kCodeCppException, name);
    EXPECT_STREQ(name, "unknown exception");
    ExceptionCodeName(kCodeCppException, SIGABRT, name);
    EXPECT_STREQ(name, "Aborted");
}

// "a" and "a\n" come out alike, since the closing line break is added only when the text has none.
// An existing "\r\n" stays one line break, and "\n\n" gives three: the leading one and the two
// converted.
TEST(FatalText, LinesEndInCrLfOnce) {
    const struct {
        const char* text;
        const char* written;
    } cases[] = {
        {"", "\r\n\r\n"},         {"a", "\r\na\r\n"},
        {"a\n", "\r\na\r\n"},     {"a\r\nb\nc", "\r\na\r\nb\r\nc\r\n"},
        {"\n\n", "\r\n\r\n\r\n"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.text);
        FILE* file = tmpfile();
        ASSERT_NE(file, nullptr);
        // The text is written straight to the descriptor, past the stream's buffer. The rewind
        // then moves the shared file position back to the start, and reading one byte less than
        // the buffer holds keeps its last zero as terminator.
        ASSERT_TRUE(WriteReportText(fileno(file), entry.text));
        rewind(file);
        char buffer[64] = {};
        fread(buffer, 1, sizeof buffer - 1, file);
        fclose(file);
        EXPECT_EQ(std::string(buffer), entry.written);
    }
}

// A line of -1 leaves out the "(line)" part, while 42 puts "(42)" directly after the address. A
// null kind turns the file name's "Crash" into "Log".
TEST(FatalText, FirstLineAndFileNames) {
    FatalErrorText text{};
    FatalErrorInfo info{};
    info.text = &text;
    info.code = kFatalException;
    info.line = -1;
    info.summary = "0x00000000C0000005 (ACCESS_VIOLATION) at 0033:0000000000001000";
    snprintf(text.title, sizeof text.title, "ERROR #1 (0x13370001) Fatal Exception");
    FormatFatalErrorLine(info);
    EXPECT_STREQ(text.firstLine,
                 "0x00000000C0000005 (ACCESS_VIOLATION) at 0033:0000000000001000 : error 1: "
                 "ERROR #1 (0x13370001) Fatal Exception");
    info.line = 42;
    FormatFatalErrorLine(info);
    EXPECT_NE(std::string(text.firstLine).find("0000000000001000(42) : error 1: "),
              std::string::npos);

    snprintf(text.timeStamp, sizeof text.timeStamp, "2026-12-19 21.05.09");
    snprintf(text.reportFolder, sizeof text.reportFolder, "/opt/app/Errors/");
    char path[kCrashPathSize];
    ASSERT_TRUE(MakeReportFileName(info, "Crash", "txt", path));
    EXPECT_STREQ(path, "/opt/app/Errors/2026-12-19 21.05.09 Crash.txt");
    ASSERT_TRUE(MakeReportFileName(info, nullptr, "txt", path));
    EXPECT_STREQ(path, "/opt/app/Errors/2026-12-19 21.05.09 Log.txt");
    // A folder that leaves no room refuses the name instead of cutting it.
    std::string deep(kCrashPathSize - 10, 'd');
    // The formatted folder has kCrashPathSize - 8 characters and the file name would add 29, so
    // with the terminator the path needs 22 bytes too many. path still holds the "Log" name from
    // above, so finding it empty shows that it was cleared.
    snprintf(text.reportFolder, sizeof text.reportFolder, "/%s/", deep.c_str());
    EXPECT_FALSE(MakeReportFileName(info, "Crash", "dmp", path));
    EXPECT_STREQ(path, "");
}

TEST(FatalText, CivilTimeWithoutTheLibrary) {
    // Epoch, a leap day of a century divisible by 400, the end of a leap year, before 1970.
    for (const int64_t seconds :
         {int64_t{0}, int64_t{951825599}, int64_t{1798761599}, int64_t{-1}, int64_t{4107542400}}) {
        SCOPED_TRACE(seconds);
        LocalTime time;
        // gmtime_r is the reference, with years counted from 1900 and months from 0. For -1 the
        // result must be 1969-12-31 23:59:59, which needs rounding down, not toward zero.
        // 4107542400 is 2100-03-01 00:00:00, right after a February without a leap day, as 2100 is
        // not divisible by 400.
        BreakDownTime(seconds, 7, time);
        tm reference{};
        const time_t value = static_cast<time_t>(seconds);
        gmtime_r(&value, &reference);
        EXPECT_EQ(time.year, reference.tm_year + 1900);
        EXPECT_EQ(time.month, reference.tm_mon + 1);
        EXPECT_EQ(time.day, reference.tm_mday);
        EXPECT_EQ(time.hour, reference.tm_hour);
        EXPECT_EQ(time.minute, reference.tm_min);
        EXPECT_EQ(time.second, reference.tm_sec);
        EXPECT_EQ(time.millisecond, 7);
    }
}

// Callbacks already registered count toward the limit, so the test adds until it is refused rather
// than a fixed number. The additions are not undone and stay for later tests in the same process.
TEST(ReportCallbacks, SixteenthIsRefused) {
    const int before = ReportCallbackCount();
    int added = 0;
    while (AddCrashReportCallback([](FatalErrorInfo&) {})) ++added;
    EXPECT_EQ(before + added, kMaxReportCallbacks);
    EXPECT_EQ(ReportCallbackCount(), kMaxReportCallbacks);
    EXPECT_FALSE(AddCrashReportCallback([](FatalErrorInfo&) {}));
    EXPECT_EQ(ReportCallbackCount(), kMaxReportCallbacks);
    for (int index = 0; index < kMaxReportCallbacks; ++index) {
        ASSERT_NE(GetReportCallback(index), nullptr);
        // Runs over the earlier callbacks as well as the added ones: every filter must accept an
        // empty FatalErrorInfo.
        EXPECT_TRUE(GetReportCallback(index)->filter(FatalErrorInfo{}));
    }
    EXPECT_EQ(GetReportCallback(kMaxReportCallbacks), nullptr);
}

// The candidates are tried in the order given, and an unsuccessful search leaves the path empty.
// The file that is found was created without execute permission, so being a regular file is enough
// to be chosen.
TEST(ErrorReporter, FirstRegularCandidateInTheFolder) {
    char folder[] = "/tmp/crash-reporter-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string base = std::string(folder) + "/";
    CrashReportSettings settings{};
    LocateErrorReporter(settings, "VsmError.exe", "VsmErrord.exe", base.c_str());
    EXPECT_STREQ(settings.reporterPath, "") << "neither exists";
    ASSERT_EQ(mkdir((base + "VsmError.exe").c_str(), 0700), 0);
    { std::ofstream(base + "VsmErrord.exe") << "#!/bin/sh\n"; }
    LocateErrorReporter(settings, "VsmError.exe", "VsmErrord.exe", base.c_str());
    EXPECT_EQ(std::string(settings.reporterPath), base + "VsmErrord.exe")
        << "a folder of the first name is passed over";
    Debug::testing::RunCommand("rm -rf '" + base + "'");
}

}  // namespace
}  // namespace Quillmar::Debug
