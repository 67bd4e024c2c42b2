#include "base/file/Inode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace Quillmar::Inode {
namespace {

std::string WorkingDirectory() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// The paths need not exist: identities are made from the path text.
class InodeTest : public ::testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
};

TEST_F(InodeTest, SpellingsOfOnePathShareAnIdentity) {
    const std::string cwd = WorkingDirectory();
    ASSERT_FALSE(cwd.empty());
    const int32_t identity = GetInode("inode-a/b");
    ASSERT_GT(identity, 0);
    for (const std::string& spelling :
         {std::string("inode-a\\b"), std::string("./inode-a/b"), std::string(".\\inode-a\\b"),
          std::string("inode-a/b/"), std::string("inode-a/./b"), cwd + "/inode-a/b",
          cwd + "\\inode-a\\b\\"}) {
        EXPECT_EQ(GetInode(spelling), identity) << spelling;
    }
    // A spelling seen first in absolute form is found from the relative one too.
    const int32_t other = GetInode(cwd + "/inode-c");
    EXPECT_EQ(GetInode("inode-c"), other);
    EXPECT_NE(other, identity);
}

TEST_F(InodeTest, NamesDifferingInCaseAreTwoFiles) {
    const int32_t lower = GetInode("inode-case/file.bin");
    const int32_t upper = GetInode("inode-case/FILE.bin");
    EXPECT_GT(lower, 0);
    EXPECT_GT(upper, 0);
    EXPECT_NE(lower, upper);
    EXPECT_EQ(GetInode("inode-case/FILE.bin"), upper);
}

TEST_F(InodeTest, IdentitiesAreNeverReused) {
    const int32_t first = GetInode("inode-fresh/one");
    const int32_t second = GetInode("inode-fresh/two");
    ASSERT_GT(first, 0);
    EXPECT_GT(second, first);
    Clear();
    const int32_t again = GetInode("inode-fresh/one");
    const int32_t third = GetInode("inode-fresh/three");
    EXPECT_GT(again, second);
    EXPECT_GT(third, again);
    Shutdown();
    EXPECT_GT(GetInode("inode-fresh/one"), third);
}

TEST_F(InodeTest, PathsThatDoNotFitGetZeroAndRecordNothing) {
    const std::string cwd = WorkingDirectory();
    ASSERT_LT(cwd.size(), 200u);
    const int32_t before = GetInode("inode-long/before");
    ASSERT_GT(before, 0);
    const std::string tooLong[] = {
        "/" + std::string(259, 'x'),         // 260 bytes with its NUL would not fit
        std::string(300, 'y'),               // nor would this
        std::string(259 - cwd.size(), 'z'),  // fits, but its absolute form does not
        std::string("inode-long/a\0b", 14),  // a NUL would cut the path
    };
    for (const std::string& path : tooLong) {
        EXPECT_EQ(GetInode(path), 0) << path.size();
        EXPECT_EQ(GetInode(path), 0) << path.size();
    }
    // Nothing was handed out meanwhile.
    EXPECT_EQ(GetInode("inode-long/after"), before + 1);
    // The longest absolute path that fits still gets one.
    EXPECT_GT(GetInode("/" + std::string(258, 'w')), 0);
}

TEST_F(InodeTest, ConcurrentFirstLookupsAgree) {
    const std::string cwd = WorkingDirectory();
    const std::string spellings[] = {"inode-race/f", "inode-race\\f", "./inode-race/f",
                                     cwd + "/inode-race/f"};
    std::vector<int32_t> identities(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < identities.size(); ++i) {
        threads.emplace_back([&, i] { identities[i] = GetInode(spellings[i % 4]); });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_GT(identities[0], 0);
    for (int32_t identity : identities) EXPECT_EQ(identity, identities[0]);
}

}  // namespace
}  // namespace Quillmar::Inode
