/*
 * Checks dumps from outside and from inside the process that writes them. For the outside view,
 * RunHelper starts a helper program that prints its thread ids, rip and result, then ReadDump has
 * a Python script parse the dump, and the test compares the two accounts. The other tests call the
 * dump functions in the test process itself. There the dump counter, the kept user text, the
 * progress hook and the reporter state outlive a single test, so a test that sets the hook or the
 * state puts it back before it ends.
 */
#include "crash/Minidump.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash/CrashTestSupport.h"
#include "crash/FatalError.h"
#include "tests/support/TempFolder.h"

namespace Quillmar::Debug {
namespace {

using testing::RunCommand;

// AddressSanitizer can install handlers of its own for these signals. Turned off, a fault in the
// helper reaches the crash handler under test. A build without the sanitizer ignores the variable.
constexpr const char* kSanitizerSignalsOff =
    "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0";

// Single quotes make the shell take spaces and parentheses as they are. The text must hold no
// single quote, which would end the quoting early.
std::string Quote(const std::string& text) {
    return "'" + text + "'";
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The defaults describe a helper that said nothing, so a run that dies early fails the test's
// first assertion on written.
struct HelperRun {
    std::vector<uint32_t> threads;  // its own first
    uint64_t rip = 0;
    bool written = false;
};

// Runs the dump helper; the environment prefix is the test's own text.
HelperRun RunHelper(const std::string& mode, const std::string& dump, int threads,
                    const std::string& text, const std::string& environment = "") {
    const std::string out =
        RunCommand(std::string(kSanitizerSignalsOff) + " " + environment + " " + CRASH_DUMP_HELPER +
                   " " + mode + " " + Quote(dump) + " " + std::to_string(threads) + " " +
                   Quote(text) + " 2>/dev/null");
    HelperRun run;
    std::istringstream lines(out);
    std::string line;
    // The first word of a line picks its meaning, and lines with other keys are skipped. "threads
    // 812 813 814" gives three ids, the extraction failing at the line's end and so ending the
    // inner loop.
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "threads") {
            uint32_t id;
            while (words >> id) run.threads.push_back(id);
        } else if (key == "rip") {
            std::string hex;
            words >> hex;
            // Base 16 takes the digits with or without a leading 0x. A word with no hex digits
            // throws, which fails the test.
            run.rip = std::stoull(hex, nullptr, 16);
        } else if (key == "result") {
            int result = 0;
            words >> result;
            run.written = result == 1;
        }
    }
    return run;
}

struct DumpThreadFacts {
    uint32_t id;
    uint64_t rip, rsp, stackStart, stackSize;
};
// An empty buildId means that the reader found none, which matches the empty string BuildIdOf
// gives for a file without one.
struct DumpModuleFacts {
    uint64_t base, size;
    std::string buildId, name;
};

// What the reader says of a dump, and whether it found the structure sound.
struct ReaderResult {
    // Stays -1 if the status line never arrives, so a shell that failed to run is not taken for a
    // good read.
    int status = -1;
    std::string problems;
    uint32_t version = 0;
    uint64_t flags = 0;
    uint32_t architecture = 0, platform = 0;
    std::vector<uint32_t> streams;
    std::vector<DumpThreadFacts> threads;
    std::vector<DumpModuleFacts> modules;
    bool hasException = false;
    uint32_t exceptionThread = 0, exceptionCode = 0, exceptionFlags = 0;
    uint64_t exceptionAddress = 0;
    std::vector<std::string> userStreams;  // hex
    uint64_t fileSize = 0;
};

ReaderResult ReadDump(const std::string& path, const std::string& folder) {
    const std::string errors = folder + "/reader-errors.txt";
    // The reader's errors go to a file, apart from the lines to be parsed. The echo after the
    // semicolon runs even when the reader fails and passes its exit status through the same key
    // and value parsing.
    const std::string command = std::string("/usr/bin/python3 ") + CRASH_MINIDUMP_READER + " " +
                                Quote(path) + " 2>" + Quote(errors) + "; echo \"status $?\"";
    ReaderResult r;
    std::istringstream lines(RunCommand(command));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "status") words >> r.status;
        if (key == "version") words >> r.version;
        if (key == "flags") words >> r.flags;
        if (key == "system") words >> r.architecture >> r.platform;
        if (key == "stream") {
            uint32_t type;
            words >> type;
            r.streams.push_back(type);
        }
        if (key == "thread") {
            DumpThreadFacts t{};
            words >> t.id >> t.rip >> t.rsp >> t.stackStart >> t.stackSize;
            r.threads.push_back(t);
        }
        if (key == "module") {
            DumpModuleFacts m{};
            words >> m.base >> m.size >> m.buildId;
            // The name is the rest of the line, as a path may contain spaces. Skipping white space
            // first drops the separator after the build-id.
            std::getline(words >> std::ws, m.name);
            // The dash holds the place of a missing build-id. Without it the name would be read
            // into buildId.
            if (m.buildId == "-") m.buildId.clear();
            r.modules.push_back(m);
        }
        if (key == "exception") {
            r.hasException = true;
            words >> r.exceptionThread >> r.exceptionCode >> r.exceptionFlags >> r.exceptionAddress;
        }
        if (key == "user") {
            uint32_t type;
            std::string hex;
            words >> type >> hex;
            r.userStreams.push_back(hex);
        }
        if (key == "file_size") words >> r.fileSize;
    }
    r.problems = ReadFile(errors);
    return r;
}

// "Build ID: <hex>" of readelf -n; empty for none.
std::string BuildIdOf(const std::string& path) {
    const std::string out = RunCommand("readelf -n " + Quote(path) + " 2>/dev/null");
    const size_t at = out.find("Build ID: ");
    if (at == std::string::npos) return {};
    // "Build ID: " is 10 characters long. Found at 4 with 40 hex digits after it, the line ends at
    // 54, and 54 - 4 - 10 gives the 40 to copy. With no line end the count is huge and substr
    // stops at the end of the text.
    const size_t end = out.find_first_of("\r\n", at);
    return out.substr(at + 10, end - at - 10);
}

constexpr uint32_t kSystemInfo = 7, kMiscInfo = 15, kThreadList = 3, kModuleList = 4,
                   kMemoryList = 5, kException = 6;

std::string Hex(const std::string& bytes) {
    std::string out;
    char pair[3];
    // The unsigned char keeps bytes from 0x80 up from being sign-extended: 0xff as a negative int
    // would print as eight digits. As it is, snprintf returns 2 for each byte, and the third place
    // in pair takes its terminator.
    for (unsigned char c : bytes) out.append(pair, snprintf(pair, sizeof pair, "%02x", c));
    return out;
}

// Idle threads dumped where they stand: the whole structure as the format lays it out.
class MinidumpOfThreads : public ::testing::TestWithParam<int> {};

TEST_P(MinidumpOfThreads, ReadsWholeWithEveryThreadAndModule) {
    tests::TempFolder folder;
    const std::string dump = folder.Path() + "/idle threads.dmp";
    const std::string text = "Bootstrapper: second (build 2254)";
    const HelperRun run = RunHelper("dump", dump, GetParam(), text);
    ASSERT_TRUE(run.written);
    // The helper's own thread comes on top of the ones asked for, so a parameter of 0 still gives
    // one.
    ASSERT_EQ(run.threads.size(), static_cast<size_t>(GetParam()) + 1);

    const ReaderResult read = ReadDump(dump, folder.Path());
    ASSERT_EQ(read.status, 0) << read.problems;
    EXPECT_EQ(read.version, kMinidumpVersion);
    EXPECT_EQ(read.flags, kMinidumpWithIndirectlyReferencedMemory);
    // Dumped where it stands: no exception; never the command line or the environment.
    EXPECT_EQ(read.streams,
              (std::vector<uint32_t>{kSystemInfo, kMiscInfo, kThreadList, kModuleList, kMemoryList,
                                     kMinidumpLinuxMapsStream, kMinidumpUserStreamBase}));
    EXPECT_EQ(read.architecture, 9u);
    EXPECT_EQ(read.platform, 0x8201u);
    // The stream holds the terminating zero too. It is added as a counted string because a plain
    // "\0" literal would append nothing.
    EXPECT_EQ(read.userStreams, std::vector<std::string>{Hex(text + std::string(1, '\0'))});
    // The memory budget is 7 MiB, which leaves 1 MiB here for the headers, the lists and the maps
    // text.
    EXPECT_LE(read.fileSize, 8u * 1024 * 1024);

    std::set<uint32_t> dumped;
    for (const DumpThreadFacts& thread : read.threads) {
        dumped.insert(thread.id);
        // The stack pointer must lie inside the saved range, which begins below it to take in the
        // red zone. With rsp 0x7000, a start of 0x6f80 and a size of 0x1000, the range ends at
        // 0x7f80 and both checks hold.
        EXPECT_LE(thread.stackStart, thread.rsp) << thread.id;
        EXPECT_GT(thread.stackStart + thread.stackSize, thread.rsp) << thread.id;
    }
    // Compared as sets because the order after the first thread is left open. The first one is
    // checked by itself below.
    EXPECT_EQ(dumped, std::set<uint32_t>(run.threads.begin(), run.threads.end()));
    ASSERT_FALSE(read.threads.empty());
    EXPECT_EQ(read.threads[0].id, run.threads[0]);

    int withFiles = 0;
    for (const DumpModuleFacts& module : read.modules) {
        // A module without an absolute path, such as the kernel's vdso, has no file for readelf to
        // compare with.
        if (module.name.empty() || module.name[0] != '/') continue;
        ++withFiles;
        EXPECT_EQ(module.buildId, BuildIdOf(module.name)) << module.name;
    }
    // Keeps the loop above from passing because it skipped everything.
    EXPECT_GE(withFiles, 2);
    ASSERT_FALSE(read.modules.empty());
    // Dump readers commonly take the first module for the main program, so its place in the list
    // matters.
    EXPECT_EQ(read.modules[0].name, CRASH_DUMP_HELPER);
}

// 64 threads and the helper's own make 65 stacks. At the full cap of 128 KiB each they would need
// 8320 KiB, more than the 7168 KiB budget.
INSTANTIATE_TEST_SUITE_P(Threads, MinidumpOfThreads, ::testing::Values(0, 4, 64));

// What a debugger makes of a dump written from the fault handler.
TEST(MinidumpTest, CrashDumpShowsTheFaultToDebuggers) {
    tests::TempFolder folder;
    const std::string dump = folder.Path() + "/2026-12-19 21.00.00 Crash.dmp";
    const std::string secret = "planted-environment-value-4711";
    const HelperRun run =
        RunHelper("crash", dump, 3, "Bootstrapper:  (build 7)", "CRASH_TEST_SECRET=" + secret);
    ASSERT_TRUE(run.written);
    ASSERT_EQ(run.threads.size(), 4u);
    ASSERT_NE(run.rip, 0u);
    struct stat info {};
    ASSERT_EQ(stat(dump.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Linux keeps the initial environment strings above the main thread's first stack frames, so a
    // stack copied right to its end would carry this value into the dump.
    EXPECT_EQ(ReadFile(dump).find(secret), std::string::npos);

    const ReaderResult read = ReadDump(dump, folder.Path());
    ASSERT_EQ(read.status, 0) << read.problems;
    ASSERT_TRUE(read.hasException);
    EXPECT_EQ(read.exceptionThread, run.threads[0]);
    // For a signal, the exception code is the signal number and the flags are its si_code.
    // SEGV_MAPERR says that nothing is mapped at the address.
    EXPECT_EQ(read.exceptionCode, static_cast<unsigned>(SIGSEGV));
    EXPECT_EQ(read.exceptionFlags, static_cast<unsigned>(SEGV_MAPERR));
    EXPECT_EQ(read.exceptionAddress, 0x10u);

    const std::string yaml = RunCommand("obj2yaml-14 " + Quote(dump) + " 2>&1");
    size_t at = 0;
    for (const char* type : {"SystemInfo", "MiscInfo", "ThreadList", "ModuleList", "MemoryList",
                             "Exception", "LinuxMaps", "0x1000"}) {
        // Each search starts at the last hit, so the streams must come in this order as well as
        // exist. The spaces are obj2yaml's column padding and must match exactly.
        at = yaml.find(std::string("- Type:            ") + type, at);
        ASSERT_NE(at, std::string::npos) << type << "\n" << yaml.substr(0, 2000);
    }
    // The user text in upper-case hex with its closing 00, 25 bytes in all. The search goes on
    // from the 0x1000 entry, so an earlier copy in some stack's memory can't satisfy it.
    EXPECT_NE(yaml.find("Content:         426F6F7473747261707065723A2020286275696C6420372900", at),
              std::string::npos);

    // Batch mode, the empty input and the time limit keep a debugger that prompts or hangs from
    // blocking the test run.
    const std::string lldb =
        RunCommand("timeout 120 lldb-14 -b -c " + Quote(dump) +
                   " -o 'thread list' -o 'register read rip' -o 'image list' </dev/null 2>&1");
    for (uint32_t id : run.threads) {
        // The comma ends the number, so that id 812 is not found in 8123.
        EXPECT_NE(lldb.find("tid = " + std::to_string(id) + ","), std::string::npos) << lldb;
    }
    EXPECT_NE(lldb.find("stop reason = signal SIGSEGV"), std::string::npos) << lldb;
    char rip[64];
    // lldb pads registers to 16 digits: 0x401136 is shown as 0x0000000000401136.
    snprintf(rip, sizeof rip, "rip = 0x%016llx", static_cast<unsigned long long>(run.rip));
    EXPECT_NE(lldb.find(rip), std::string::npos) << lldb;
    // The UUIDs lldb shows are the build-ids, in groups.
    std::string uuids;
    for (char c : lldb) {
        // Both the dashes and the case go, so "AB12-CD34" becomes "ab12cd34", as readelf prints
        // it.
        if (c != '-') uuids += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::string helperId = BuildIdOf(CRASH_DUMP_HELPER);
    // An empty string is found in any text, so without this the next check would prove nothing.
    ASSERT_FALSE(helperId.empty());
    EXPECT_NE(uuids.find(helperId), std::string::npos) << lldb;
    const std::string libcId = BuildIdOf("/usr/lib/x86_64-linux-gnu/libc.so.6");
    EXPECT_NE(uuids.find(libcId), std::string::npos) << lldb;
}

std::string UserStreamOf(const std::string& dump, const std::string& folder) {
    const ReaderResult read = ReadDump(dump, folder);
    return read.userStreams.empty() ? std::string() : read.userStreams[0];
}

// In this process: the counter, the kept text and the refusals.
TEST(MinidumpTest, OneDumpAtATimeAndTheFirstTextIsKept) {
    tests::TempFolder folder;
    // The hook is a plain function pointer and its lambda can capture nothing, hence the statics.
    // nestedResult starts as true and underWay as 0, so a hook that never ran fails the checks.
    static std::string nested;
    static bool nestedResult = true;
    static int underWay = 0;
    nested = folder.Path() + "/nested.dmp";
    SetMinidumpProgressHook([] {
        underWay = MinidumpsUnderWay();
        // Asks for a dump while the outer one is under way. It must be turned away before the hook
        // is called again, or the hook would call itself without end.
        nestedResult = RunMinidumpThread(nested.c_str(), nullptr);
    });
    const std::string first = folder.Path() + "/first.dmp";
    const bool written = WriteMinidump("kept text", first.c_str(), nullptr);
    // Cleared before the first assertion, which could leave the test early with the hook still set
    // for later ones.
    SetMinidumpProgressHook(nullptr);
    ASSERT_TRUE(written);
    EXPECT_EQ(underWay, 1);
    EXPECT_FALSE(nestedResult);
    EXPECT_NE(access(nested.c_str(), F_OK), 0);
    EXPECT_EQ(MinidumpsUnderWay(), 0);

    const std::string second = folder.Path() + "/second.dmp";
    ASSERT_TRUE(WriteMinidump("another text", second.c_str(), nullptr));
    // The text belongs to the process, so this holds as long as no earlier call in it has given a
    // different one.
    EXPECT_EQ(UserStreamOf(second, folder.Path()), Hex(std::string("kept text") + '\0'));
}

TEST(MinidumpTest, RefusedPathsWriteNothing) {
    tests::TempFolder folder;
    const std::string target = folder.Path() + "/target";
    { std::ofstream(target) << "untouched"; }
    const std::string link = folder.Path() + "/planted.dmp";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // A symbolic link to an existing file, a folder that isn't there and an empty path. The
    // counter must return to 0 after each, or later dumps would be refused.
    for (const std::string& path : {link, folder.Path() + "/missing folder/x.dmp", std::string()}) {
        EXPECT_FALSE(RunMinidumpThread(path.c_str(), nullptr)) << path;
        EXPECT_EQ(MinidumpsUnderWay(), 0);
    }
    // Shows that the link was not followed and its target neither emptied nor overwritten.
    EXPECT_EQ(ReadFile(target), "untouched");
}

TEST(MinidumpTest, CrashCallbackRecordsThePathOnlyWithAnException) {
    tests::TempFolder folder;
    FatalErrorText text{};
    // The folder ends in a slash because the dump's name is put straight after it.
    snprintf(text.reportFolder, sizeof text.reportFolder, "%s/", folder.Path().c_str());
    snprintf(text.timeStamp, sizeof text.timeStamp, "2026-12-19 21.00.00");
    CrashContext context{};
    FatalErrorInfo info{};
    info.crashContext = &context;
    info.text = &text;
    CrashReporterState& state = ReporterState();
    // The state belongs to the whole process. The checks between here and the restore are EXPECTs,
    // which don't return, so the restore at the end is reached even when one fails.
    const CrashReporterState saved = state;
    std::memset(&state, 0, sizeof state);

    WriteCrashMinidump(info);  // no exception pointers
    EXPECT_STREQ(state.lastMinidumpPath, "");
    EXPECT_FALSE(state.minidumpWritten);

    siginfo_t signal{};
    signal.si_signo = SIGSEGV;
    ucontext_t registers;
    // Fills in this thread's real registers, so the dump has a usable stack pointer to start from.
    getcontext(&registers);
    const ExceptionPointers pointers{&signal, &registers};
    context.exceptionPointers = &pointers;
    WriteCrashMinidump(info);
    const std::string expected = folder.Path() + "/2026-12-19 21.00.00 Crash.dmp";
    EXPECT_EQ(std::string(state.lastMinidumpPath), expected);
    EXPECT_TRUE(state.minidumpWritten);
    EXPECT_EQ(access(expected.c_str(), F_OK), 0);
    state = saved;
}

#if defined(__SANITIZE_ADDRESS__)
std::atomic<int> dumpAllocations{0};

// Parked threads may hold the allocator's locks: the dump must not touch it meanwhile.
TEST(MinidumpTest, NothingIsAllocatedWhileTheDumpHoldsThreadsParked) {
    // Static, so that repeating the test in one process doesn't install the hooks a second time.
    // They stay installed afterwards but count only while threads are parked.
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(
                                   [](const volatile void*, size_t) {
                                       if (IsHoldingThreadsParked()) ++dumpAllocations;
                                   },
                                   [](const volatile void*) {
                                       if (IsHoldingThreadsParked()) ++dumpAllocations;
                                   }) != 0;
    ASSERT_TRUE(hooked);
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
        // Each thread reports that it has started and then sleeps until release is no longer
        // false. The loop below waits for all eight, so the dump finds them all alive.
        threads.emplace_back([&] {
            ++started;
            release.wait(false);
        });
    }
    while (started.load() < 8) std::this_thread::yield();
    tests::TempFolder folder;
    const std::string dump = folder.Path() + "/parked.dmp";
    // Earlier dumps in this process may have raised the count.
    dumpAllocations = 0;
    const uint32_t answerTime = ThreadAnswerTimeout();
    SetThreadAnswerTimeout(30000);  // every thread, also on a busy machine
    // Not an ASSERT: returning here would join threads that are still waiting for release, and the
    // test would hang.
    EXPECT_TRUE(RunMinidumpThread(dump.c_str(), nullptr));
    SetThreadAnswerTimeout(answerTime);
    EXPECT_EQ(dumpAllocations.load(), 0);
    // The value must change before the wake-up, as a woken thread that still sees false goes back
    // to sleep. Clearing the vector then joins them all.
    release = true;
    release.notify_all();
    threads.clear();
    // The eight waiting threads and the one that wrote the dump. A thread that had missed the
    // answer time could be absent here, hence the long timeout above.
    EXPECT_EQ(ReadDump(dump, folder.Path()).threads.size(), 9u);
}
#endif

}  // namespace
}  // namespace Quillmar::Debug
