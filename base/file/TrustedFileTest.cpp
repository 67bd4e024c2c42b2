/*
 * Checks the options file's name on plain strings, then the trust rules on real files in a
 * temporary folder. One path is turned in sequence into a missing name, a folder, a pipe, a file
 * others may write, an oversized file and a good one, with the reader and the bare check asked
 * side by side. The steps build on each other, so their order matters. The foreign owner case runs
 * only as root.
 */
#include "base/file/TrustedFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>

#include "tests/support/TempFolder.h"

namespace Quillmar::File {
namespace {

// chmod comes after the write because the umask could strip bits such as group write from a mode
// given at creation. A failed ASSERT here leaves only this helper, not the calling test.
void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// In "/a/.hidden" the dot is the first character of the name (both at index 3) and still starts
// the extension, so the whole name gives way.
TEST(OptionsFileName, TheFileNamesExtensionGivesWayOrDebugIsAppended) {
    for (auto [program, options] : {std::pair{"/a/Vastmoor Setup.exe", "/a/Vastmoor Setup.DEBUG"},
                                    {"/opt/v/Setup", "/opt/v/Setup.DEBUG"},
                                    {"/a/x.tar.gz", "/a/x.tar.DEBUG"},
                                    {"/a.b/Setup", "/a.b/Setup.DEBUG"},
                                    {"C:\\a.b\\Setup", "C:\\a.b\\Setup.DEBUG"},
                                    {"Setup", "Setup.DEBUG"},
                                    {"/a/.hidden", "/a/.DEBUG"}}) {
        EXPECT_EQ(OptionsFilePath(program), options) << program;
    }
}

// The options file's read and the trust check of programs share one test of the file.
TEST(TrustedFile, RefusesWhatIsNotAPlainFileOfTheUser) {
    const tests::TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string path = folder.Path() + "/x.DEBUG";
    // Starts non-empty so that the later comparison with "" proves a failed read clears it.
    std::string text = "left over";
    EXPECT_EQ(ReadTrustedOptionsFile(path, &text), OptionsFileResult::kMissing);
    EXPECT_EQ(IsTrustedFile(path), false);
    EXPECT_EQ(text, "");
    EXPECT_EQ(ReadTrustedOptionsFile(path + "/under-a-missing-folder", &text),
              OptionsFileResult::kMissing);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(ReadTrustedOptionsFile(path, &text), OptionsFileResult::kNotRegular);
    EXPECT_EQ(IsTrustedFile(path), false);
    ASSERT_EQ(rmdir(path.c_str()), 0);
    // A pipe would block an ordinary open until someone writes to it.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(ReadTrustedOptionsFile(path, &text), OptionsFileResult::kNotRegular);
    EXPECT_EQ(IsTrustedFile(path), false);
    ASSERT_EQ(unlink(path.c_str()), 0);
    // 0664 lets the group write, 0646 the others, 0622 both: either bit alone must be enough to
    // refuse.
    for (const mode_t mode : {0664, 0646, 0622}) {
        WriteFile(path, "", mode);
        EXPECT_EQ(ReadTrustedOptionsFile(path, &text), OptionsFileResult::kWritableByOthers)
            << std::oct << mode;
        EXPECT_EQ(IsTrustedFile(path), false) << std::oct << mode;
    }
    // Drops the write bits left by the loop, so that size is the only reason left to refuse.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    // Grows the empty file to one byte above the limit without writing any content.
    ASSERT_EQ(truncate(path.c_str(), kMaxOptionsFileSize + 1), 0);
    EXPECT_EQ(ReadTrustedOptionsFile(path, &text), OptionsFileResult::kTooLarge);
    EXPECT_TRUE(IsTrustedFile(path));  // size is no matter of trust
    WriteFile(path, "a\nb", 0600);
    EXPECT_EQ(ReadTrustedOptionsFile(path, &text), OptionsFileResult::kRead);
    EXPECT_EQ(IsTrustedFile(path), true);
    EXPECT_EQ(text, "a\nb");
    // A link to a trusted file reads that file: its owner is the one that counts.
    const std::string link = folder.Path() + "/link.DEBUG";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(ReadTrustedOptionsFile(link, &text), OptionsFileResult::kRead);
    EXPECT_EQ(IsTrustedFile(link), true);
}

TEST(TrustedFile, AFileOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    const tests::TempFolder folder;
    const std::string path = folder.Path() + "/x.DEBUG";
    WriteFile(path, "forceupdate\n", 0644);
    // The test runs as root here, so the effective uid is 0 and a non-zero owner is foreign. Mode
    // 0644 would pass, which leaves ownership as the sole cause.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    std::string text;
    EXPECT_EQ(ReadTrustedOptionsFile(path, &text), OptionsFileResult::kForeignOwner);
    EXPECT_EQ(IsTrustedFile(path), false);
    EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace Quillmar::File
