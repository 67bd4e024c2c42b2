/*
 * Checks the symbol session on the test program's own functions: against eu-addr2line run on the
 * live process, on addresses that no module holds, on a library with exported names alone, and
 * through the stack-trace hook. The tests share one process-wide session, so they either ask for
 * it with InitSymbolsOnce or close it first to start from a known state. Those that change other
 * shared state, the trace hook or the environment, put it back before they end.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/debug/Debug.h"
#include "crash/CrashTestSupport.h"
#include "crash/DbgHelp.h"

namespace Quillmar::Debug {
namespace {

using namespace Quillmar::Debug::testing;

// Kept out of line so that its address is its own code. The tests look up addresses as far as 5
// bytes in, which must still lie inside the function.
__attribute__((noinline)) int LookedUpFunction(int value) {
    return value * 7 + 3;
}

// Gives a name with a class in it. The method is static, so its address is a plain function
// pointer that can be cast to an integer.
struct Widget {
    __attribute__((noinline)) static int Method(int value) { return value - 1; }
};

TEST(LookupFrameTest, MatchesEuAddr2line) {
    ASSERT_TRUE(InitSymbolsOnce());
    const std::vector<uint64_t> addresses = {
        reinterpret_cast<uint64_t>(&LookedUpFunction),
        reinterpret_cast<uint64_t>(&LookedUpFunction) + 4,
        reinterpret_cast<uint64_t>(&Widget::Method) + 2,
        reinterpret_cast<uint64_t>(&ProgramName) + 16,
    };
    // Per address: the function's own name, "symbol+0xoffset" (no offset at 0), "file:line:column".
    std::string command = "eu-addr2line -f -S -C -s --pid=" + std::to_string(getpid());
    // Each address takes 19 characters, a space, "0x" and 16 digits, plus the terminator.
    char hex[32];
    for (uint64_t address : addresses) {
        std::snprintf(hex, sizeof hex, " 0x%016llx", static_cast<unsigned long long>(address));
        command += hex;
    }
    std::istringstream out(RunCommand(command + " 2>/dev/null"));
    for (uint64_t address : addresses) {
        std::string function, symbol, place;
        // If the tool is not installed, the output is empty and the test fails here on the first
        // address.
        ASSERT_TRUE(std::getline(out, function));
        ASSERT_TRUE(std::getline(out, symbol));
        ASSERT_TRUE(std::getline(out, place));
        FrameInfo info{};
        LookupFrame(info, address);
        EXPECT_EQ(info.moduleFileName, ProgramName());
        // "Method(int)+0x2" splits into "Method(int)" and 2. Without an offset plus is npos, so
        // substr keeps the whole text and 0 is expected. The search runs from the end because a
        // name can itself contain a plus sign.
        const size_t plus = symbol.rfind("+0x");
        EXPECT_EQ(info.symbolName, symbol.substr(0, plus)) << std::hex << address;
        EXPECT_EQ(info.displacement,
                  plus == std::string::npos ? 0 : std::stoul(symbol.substr(plus + 3), nullptr, 16));
        // The tool's first line may be shorter than the full demangled name, so it only has to
        // occur in it.
        EXPECT_NE(std::string(info.symbolName).find(function), std::string::npos) << function;
        // "file:line", possibly with a column after it.
        const size_t colon = place.find(':');
        ASSERT_NE(colon, std::string::npos) << place;
        EXPECT_EQ(info.sourceFileName, place.substr(0, colon));
        // stoul stops at the second colon: "DbgHelpTest.cpp:40:5" gives 40.
        EXPECT_EQ(info.lineNumber, std::stoul(place.substr(colon + 1))) << place;
    }
}

TEST(LookupFrameTest, DisplacementAndUnknownAddresses) {
    ASSERT_TRUE(InitSymbolsOnce());
    FrameInfo info{};
    LookupFrame(info, reinterpret_cast<uint64_t>(&LookedUpFunction) + 5);
    EXPECT_EQ(std::string(info.symbolName),
              "Quillmar::Debug::(anonymous namespace)::LookedUpFunction(int)");
    EXPECT_EQ(info.displacement, 5u);
    EXPECT_STREQ(info.sourceFileName, "DbgHelpTest.cpp");

    // Planted so that the second look-up must clear the record: at address 16 no module is found
    // and the look-ups write nothing.
    std::strcpy(info.symbolName, "stale");
    LookupFrame(info, 16);
    EXPECT_STREQ(info.moduleFileName, "");
    EXPECT_STREQ(info.symbolName, "");
    EXPECT_EQ(info.lineNumber, 0u);
}

// A module with exported names only: no symbol table, no debug information, none installed.
TEST(LookupFrameTest, ExportedNamesAloneAreNotSymbols) {
    // The X library comes with the platform layer, and Debian ships no symbols for it.
    void* function = dlsym(RTLD_DEFAULT, "XOpenDisplay");
    if (function == nullptr) GTEST_SKIP() << "no X library loaded";
    Dl_info where{};
    ASSERT_NE(dladdr(function, &where), 0);
    const std::string sections = RunCommand(std::string("readelf -S '") + where.dli_fname + "'");
    const std::string notes = RunCommand(std::string("readelf -n '") + where.dli_fname + "'");
    // The label is 10 characters long, so the id starts at id + 10. Its first 2 digits name the
    // folder and the other 38 of a 40-digit id the file: "abcd..." becomes "ab/cd....debug".
    const size_t id = notes.find("Build ID: ");
    ASSERT_NE(id, std::string::npos);
    const std::string debugFile = "/usr/lib/debug/.build-id/" + notes.substr(id + 10, 2) + "/" +
                                  notes.substr(id + 12, 38) + ".debug";
    // Either a symbol table or a separate debug file would give the library symbols of its own,
    // and the refusal under test would not apply.
    if (sections.find(".symtab") != std::string::npos || access(debugFile.c_str(), F_OK) == 0) {
        GTEST_SKIP() << where.dli_fname << " has symbols of its own here";
    }
    ASSERT_TRUE(InitSymbolsOnce());
    // The session names modules after the files mapped, past the loader's links.
    char* real = realpath(where.dli_fname, nullptr);
    ASSERT_NE(real, nullptr);
    const std::string file = BaseName(real);
    std::free(real);
    // One byte past the start, so the name has to be found by range and not by an exact match.
    const auto address = reinterpret_cast<uint64_t>(function) + 1;
    char name[257] = "";
    uint32_t displacement = 0;
    EXPECT_FALSE(LookupSymbol(address, name, sizeof name, &displacement));
    FrameInfo info{};
    LookupFrame(info, address);
    EXPECT_EQ(info.moduleFileName, file);
    EXPECT_STREQ(info.symbolName, "");
    // The trace text takes the exported name all the same.
    std::vector<char> text(kSymbolizeTextSize);
    SymbolizeAddress(text.data(), address);
    EXPECT_EQ(std::string(text.data()), file + " XOpenDisplay");
}

TEST(SymbolizeAddressTest, ModuleAndSymbolOrTheirStandIns) {
    // Filled with stars, so the comparison fails unless the call writes its own terminator.
    std::vector<char> text(kSymbolizeTextSize, '*');
    SymbolizeAddress(text.data(), reinterpret_cast<uint64_t>(&Widget::Method) + 1);
    EXPECT_EQ(std::string(text.data()),
              ProgramName().substr(0, 31) +
                  " Quillmar::Debug::(anonymous namespace)::Widget::Method(int)");
    SymbolizeAddress(text.data(), 16);
    EXPECT_STREQ(text.data(), "<unknown module> <unknown symbol>");
}

TEST(DbgHelpTest, TheUseCountOpensAndClosesTheSession) {
    // InitSymbolsOnce in an earlier test may have left a session open without counting a user;
    // closing it shows that AcquireDbgHelp opens one itself.
    UnloadDbgHelp();
    EXPECT_EQ(DbgHelp().session, nullptr);
    // The exact counts, 1, 2, 1 and 0, hold only while nothing else in the process is counted in.
    EXPECT_EQ(AcquireDbgHelp(), 1);
    EXPECT_NE(DbgHelp().session, nullptr);
    EXPECT_EQ(DbgHelp().options & 0x214u, 0x214u);
    EXPECT_EQ(AcquireDbgHelp(), 2);
    char module[257] = "";
    uint64_t base = 0;
    EXPECT_TRUE(
        LookupModule(module, sizeof module, reinterpret_cast<uint64_t>(&LookedUpFunction), &base));
    EXPECT_NE(base, 0u);
    // One user is left, so the session must survive this release; only the next one closes it.
    EXPECT_EQ(ReleaseDbgHelp(), 1);
    EXPECT_NE(DbgHelp().session, nullptr);
    EXPECT_EQ(ReleaseDbgHelp(), 0);
    EXPECT_EQ(DbgHelp().session, nullptr);
    EXPECT_FALSE(DbgHelp().loadAttempted);
    // Closed, the look-ups find nothing; a new load works.
    EXPECT_FALSE(
        LookupModule(module, sizeof module, reinterpret_cast<uint64_t>(&LookedUpFunction), &base));
    EXPECT_EQ(base, 0u);
    // This works only because the last release also cleared the load attempt and the once flag.
    EXPECT_TRUE(InitSymbolsOnce());
}

// A debug-file server named by the environment is never asked: symbols stay on this machine.
// The debug-file client reads the environment when the process starts, so the look-ups run in
// a new process; the server is this one's listener.
TEST(DbgHelpTest, NoDebugFileServerIsAskedWhateverTheEnvironmentNames) {
    // In this style the child starts the test program anew and runs this test again up to
    // EXPECT_EXIT, so its libraries see the variables set below from their start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static int listener = -1;
    static char cache[] = "/tmp/crash-debuginfod.XXXXXX";
    // True only in the parent when the variable was not set beforehand. The child inherits it,
    // skips the block and uses the parent's server.
    if (getenv("DEBUGINFOD_URLS") == nullptr) {
        // Non-blocking, so that the accept at the end returns at once when nobody has connected.
        listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Port 0 lets the kernel choose a free one; getsockname then reads it back for the URL.
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 8), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        // Replaces the X's in cache in place, so the later uses name the folder really made.
        ASSERT_NE(mkdtemp(cache), nullptr);
        const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        setenv("DEBUGINFOD_URLS", url.c_str(), 1);
        setenv("DEBUGINFOD_TIMEOUT", "2", 1);  // bounds the test should the server be asked
        setenv("DEBUGINFOD_CACHE_PATH", cache, 1);
    }
    // The exit code tells the outcomes apart: 2 means no session, 3 that zlib is not loaded, 0
    // that both look-ups ran. The parent then checks whether its listener was contacted.
    EXPECT_EXIT(
        {
            UnloadDbgHelp();
            if (!InitSymbolsOnce()) _exit(2);
            FrameInfo info{};
            // libz (libdw's) has no debug files on this machine, so a server would be asked.
            void* zlib = dlsym(RTLD_DEFAULT, "zlibVersion");
            if (zlib == nullptr) _exit(3);
            LookupFrame(info, reinterpret_cast<uint64_t>(zlib));
            LookupFrame(info, reinterpret_cast<uint64_t>(&LookedUpFunction));
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // FindLocalDebuginfo reads the variable on each search, so leaving it set would keep later
    // tests from finding debug files in the local folders.
    unsetenv("DEBUGINFOD_URLS");
    unsetenv("DEBUGINFOD_TIMEOUT");
    unsetenv("DEBUGINFOD_CACHE_PATH");
    // A connection made by the child would still be waiting in the listen queue, even after the
    // child's exit, and accept would return it. EAGAIN means that none came.
    EXPECT_LT(accept(listener, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
    close(listener);
    std::system(("rm -rf '" + std::string(cache) + "'").c_str());
}

TEST(DbgHelpTest, ModuleNamesAreCutToTheCapacity) {
    ASSERT_TRUE(InitSymbolsOnce());
    // Room for 5 characters and the terminator: "/usr/bin/tool" would come back as "/usr/". The
    // leading slash shows that LookupModule gives the full path, not the base name.
    char module[6];
    uint64_t base = 0;
    ASSERT_TRUE(
        LookupModule(module, sizeof module, reinterpret_cast<uint64_t>(&LookedUpFunction), &base));
    EXPECT_EQ(std::strlen(module), 5u);
    EXPECT_EQ(module[0], '/');
}

// Must have a stack frame of its own to appear in the trace, hence no inlining. The empty asm
// after the call keeps the compiler from turning it into a tail call, which would drop the frame.
__attribute__((noinline)) int TracedFunction(FrameText* frames, int count) {
    const int written = CaptureStackSymbols(0, frames, count);
    asm volatile("" ::: "memory");
    return written;
}

TEST(TraceHookTest, BaseCapturesThroughTheFramePointerWalk) {
    InstallTraceHook();
    // Two frames: the test body's caller in the test framework keeps no frame pointer.
    FrameText frames[2];
    const int written = TracedFunction(frames, 2);
    // Taken out before the first assertion, so that a failure cannot leave the hook in place for
    // other tests.
    SetCaptureStackHook(nullptr);
    ASSERT_EQ(written, 2);
    const std::string first = frames[0].text;
    // rfind with position 0 can match only at the start, so this tests for a prefix: the first
    // frame must be TracedFunction, not the hook or the capture function.
    EXPECT_EQ(first.rfind(ProgramName().substr(0, 31) +
                              " Quillmar::Debug::(anonymous namespace)::TracedFunction(",
                          0),
              0u)
        << first;
    const size_t open = first.rfind(" [0x");
    ASSERT_NE(open, std::string::npos) << first;
    // " [0x" is 4 characters, then 16 digits and the closing bracket: 21 in all.
    EXPECT_EQ(first.size() - open, 4 + 16 + 1u) << first;
    // The first character after "0x" that is not a lower-case hex digit must be the closing
    // bracket at the very end.
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef", open + 4), first.size() - 1) << first;
    // The second frame is the caller, this test's body, whose class name contains the test's name.
    EXPECT_NE(std::string(frames[1].text).find("BaseCapturesThroughTheFramePointerWalk"),
              std::string::npos)
        << frames[1].text;
}

}  // namespace
}  // namespace Quillmar::Debug
