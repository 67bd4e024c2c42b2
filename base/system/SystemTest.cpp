/*
 * Checks the path, argument, host-name and data-folder functions against values read independently
 * from the operating system, then against hand-made inputs at the edges. Buffer tests try sizes on
 * both sides of the exact fit and prefill the buffer with 'x', so that a missing terminator or a
 * skipped clear shows. The argument and host-name tests pass in a literal block or a lambda to
 * reach cases a real machine seldom gives. The data-folder tests change process-wide environment
 * variables, which their fixture saves before and restores after each test.
 */
#include "base/system/System.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Quillmar::System {
namespace {

std::string SelfExe() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

TEST(SystemExecutable, PathIsTheProcLinkAndNeverCut) {
    std::string expected = SelfExe();
    // One byte more than the text, for the NUL: a path of 20 characters fits 21 bytes and must be
    // refused at 20.
    ptrdiff_t fit = ptrdiff_t(expected.size()) + 1;
    struct Case {
        ptrdiff_t size;
        bool ok;
    };
    for (const Case& c : {Case{4096, true}, {fit, true}, {fit - 1, false}, {1, false}}) {
        std::vector<char> buffer(size_t(c.size), 'x');
        EXPECT_EQ(GetExecutablePath(buffer.data(), c.size), c.ok) << c.size;
        EXPECT_STREQ(buffer.data(), c.ok ? expected.c_str() : "") << c.size;
    }
    char buffer[8] = "x";
    EXPECT_FALSE(GetExecutablePath(buffer, 0));
    EXPECT_FALSE(GetExecutablePath(buffer, -1));
    EXPECT_STREQ(buffer, "x") << "nothing written for a size <= 0";
    EXPECT_FALSE(GetExecutablePath(nullptr, 4096));
}

TEST(SystemExecutable, FolderKeepsItsSlashAndNeedsOnlyItsOwnRoom) {
    std::string path = SelfExe();
    // The + 1 keeps the slash: "/opt/app/run" has its last slash at index 8, so the first 9
    // characters, "/opt/app/", remain.
    std::string expected = path.substr(0, path.rfind('/') + 1);
    ASSERT_EQ(expected.back(), '/');
    ptrdiff_t fit = ptrdiff_t(expected.size()) + 1;
    // Proves that the exact-fit case below is the interesting one: the folder fits a buffer that
    // the whole path would overflow.
    ASSERT_LT(fit, ptrdiff_t(path.size()) + 1) << "the path itself would not fit";
    struct Case {
        ptrdiff_t size;
        bool ok;
    };
    for (const Case& c : {Case{4096, true}, {fit, true}, {fit - 1, false}}) {
        std::vector<char> buffer(size_t(c.size), 'x');
        EXPECT_EQ(GetExecutableFolder(c.size, buffer.data()), c.ok) << c.size;
        EXPECT_STREQ(buffer.data(), c.ok ? expected.c_str() : "") << c.size;
    }
    char buffer[8];
    EXPECT_FALSE(GetExecutableFolder(0, buffer));
    EXPECT_FALSE(GetExecutableFolder(sizeof buffer, nullptr));
}

// Copies each argument up to its NUL, so comparing the result also checks that every argument is
// terminated in the right place.
std::vector<std::string> Strings(const ArgumentList& list) {
    std::vector<std::string> out;
    for (const char* arg : list.Args()) out.emplace_back(arg);
    return out;
}

TEST(SystemArgs, BuilderSplitsTheBlockAndCutsLongArguments) {
    using namespace std::string_literals;
    // The lengths sit around the limit of 1023: exactly 1023 bytes must come back whole and
    // unmarked, while 1024 loses one byte and is marked as cut.
    std::string long2000(2000, 'a'), exact(1023, 'b'), over(1024, 'c');
    struct Case {
        std::string blob;
        std::vector<std::string> args;
        std::vector<bool> cut;
    };
    // The s suffix matters in these rows: it keeps the embedded NULs, where a plain literal would
    // end at the first one.
    for (const Case& c : {
             Case{"prog\0-x\0"s, {"prog", "-x"}, {false, false}},
             Case{""s, {}, {}},
             Case{"\0"s, {""}, {false}},
             Case{"a\0\0c\0"s, {"a", "", "c"}, {false, false, false}},
             Case{"a\0tail"s, {"a", "tail"}, {false, false}},  // last NUL missing
             Case{"p\0"s + long2000 + "\0y\0"s,
                  {"p", long2000.substr(0, 1023), "y"},
                  {false, true, false}},
             Case{exact + "\0"s + over, {exact, over.substr(0, 1023)}, {false, true}},
         }) {
        ArgumentList list = BuildArgumentList(c.blob.data(), c.blob.size());
        EXPECT_EQ(Strings(list), c.args) << c.blob.size();
        // Stops the test on a wrong count, because the loop below indexes c.cut with the list's
        // own indices.
        ASSERT_EQ(list.Count(), c.cut.size());
        for (size_t i = 0; i < list.Count(); ++i) EXPECT_EQ(list.IsCut(i), c.cut[i]) << i;
    }
    EXPECT_EQ(BuildArgumentList(nullptr, 5).Count(), 0u);

    // The pointers travel with the block.
    std::string blob = "one\0two\0"s;
    ArgumentList first = BuildArgumentList(blob.data(), blob.size());
    ArgumentList moved = std::move(first);
    EXPECT_EQ(Strings(moved), (std::vector<std::string>{"one", "two"}));
    // "one" and its NUL take 4 bytes, so the second argument starts 4 bytes after the first, in
    // the same block, after the move too.
    EXPECT_EQ(moved[1], moved[0] + 4);
}

TEST(SystemArgs, RealOnesAreTheProgramsArgv) {
    std::vector<std::string> expected;
    for (const std::string& arg : ::testing::internal::GetArgvs()) {
        // The real list cuts long arguments, so the expected ones are cut in the same way before
        // comparing.
        expected.push_back(arg.substr(0, kMaxArgumentLength));
    }
    ArgumentList list = GetCommandLineArgs();
    EXPECT_EQ(Strings(list), expected);
}

TEST(SystemComputerName, IsTheHostNameOrUnknown) {
    char host[kComputerNameSize] = {};
    // The last byte is kept out of the call and is already zero, so host is terminated even if the
    // name fills the rest.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    char name[kComputerNameSize];
    GetComputerName(name);
    EXPECT_STREQ(name, host);

    struct Case {
        ComputerNameQuery query;
        const char* expected;
    };
    for (const Case& c : {
             Case{[](char*, size_t) { return false; }, "<unknown>"},
             Case{[](char*n, size_t) {
                      n[0] = '\0';
                      return true;
                  },
                  "<unknown>"},
             Case{[](char*n, size_t) {
                      std::strcpy(n, "box-7");
                      return true;
                  },
                  "box-7"},
         }) {
        // Wipes the previous row's result; otherwise the "<unknown>" left by the failing query
        // would let the empty-name row pass without a write.
        std::memset(name, 'x', sizeof name);
        GetComputerName(name, c.query);
        EXPECT_STREQ(name, c.expected);
    }
    // A query that fills every byte still leaves a terminated name.
    GetComputerName(name, [](char* n, size_t size) {
        // Leaves no NUL in all 256 bytes, so the expected length of 255 shows that the last byte
        // is overwritten with one.
        std::memset(n, 'h', size);
        return true;
    });
    EXPECT_EQ(std::strlen(name), kComputerNameSize - 1);
}

class SystemAppData : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
            const char* value = std::getenv(name);
            // Copies the value, since later setenv calls may invalidate getenv's pointer, and
            // keeps an unset variable (nullopt) apart from an empty one.
            saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) Set(name, value ? value->c_str() : nullptr);
    }
    // A null value removes the variable, which lets a table row or a saved nullopt stand for
    // "unset".
    static void Set(const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    static std::string Folder() {
        char buffer[4096];
        // The failure text does not start with '/', so it cannot be mistaken for one of the
        // absolute folders the tests expect.
        return GetCommonAppDataFolder(buffer, sizeof buffer) ? buffer : "(failed)";
    }

    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(SystemAppData, FollowsXdgThenHomeThenTheUserDatabase) {
    const passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    std::string fromPasswd = std::string(user->pw_dir) + "/.local/share";
    struct Case {
        const char* xdg;
        const char* home;
        std::string expected;
    };
    for (const Case& c : {
             Case{"/srv/data", "/home/u", "/srv/data"},
             Case{"/srv/data//", "/home/u", "/srv/data"},
             Case{nullptr, "/home/u", "/home/u/.local/share"},
             Case{nullptr, "/home/u/", "/home/u/.local/share"},
             Case{nullptr, "/", "/.local/share"},
             Case{"relative/data", "/home/u", "/home/u/.local/share"},  // not absolute: ignored
             Case{"", "/home/u", "/home/u/.local/share"},
             Case{nullptr, nullptr, fromPasswd},
             Case{nullptr, "", fromPasswd},
             Case{nullptr, "home/u", fromPasswd},
         }) {
        // Both variables are set or removed for every row, so no row depends on the one before it.
        Set("XDG_DATA_HOME", c.xdg);
        Set("HOME", c.home);
        EXPECT_EQ(Folder(), c.expected)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

TEST_F(SystemAppData, RefusesSmallBuffersAndFoldersThatDoNotFit) {
    // "/d" needs only 3 bytes, so the refusal at 259 can come only from the minimum size, and 260
    // must succeed.
    Set("XDG_DATA_HOME", "/d");
    std::vector<char> buffer(400, 'x');
    EXPECT_FALSE(GetCommonAppDataFolder(buffer.data(), 259)) << "too small before any lookup";
    EXPECT_STREQ(buffer.data(), "");
    EXPECT_FALSE(GetCommonAppDataFolder(buffer.data(), 0));
    EXPECT_FALSE(GetCommonAppDataFolder(nullptr, 400));
    EXPECT_TRUE(GetCommonAppDataFolder(buffer.data(), 260));
    EXPECT_STREQ(buffer.data(), "/d");

    // 301 characters with the slash, so 302 bytes are needed; 260 passes the minimum size but
    // still fails because the folder does not fit.
    std::string deep = "/" + std::string(300, 'a');
    Set("XDG_DATA_HOME", deep.c_str());
    struct Case {
        ptrdiff_t size;
        bool ok;
    };
    for (const Case& c : {Case{260, false}, {301, false}, {302, true}}) {
        std::fill(buffer.begin(), buffer.end(), 'x');
        EXPECT_EQ(GetCommonAppDataFolder(buffer.data(), c.size), c.ok) << c.size;
        EXPECT_STREQ(buffer.data(), c.ok ? deep.c_str() : "") << c.size;
    }
}

}  // namespace
}  // namespace Quillmar::System
