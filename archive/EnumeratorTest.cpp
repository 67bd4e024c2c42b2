// Enumerators over archives of the reference writer, views of them and folders on disk.
#include "archive/Enumerator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/ApiTestSupport.h"
#include "archive/SpecialTestSupport.h"

namespace {

using namespace Quillmar::Kelvat;
using namespace archive_api_test;
using special_test::FileSpec;
using special_test::LayoutOf;

using Step = std::pair<int, std::string>;
using Steps = std::vector<Step>;

// Every result up to and including the one that ends the enumeration.
Steps Walk(Enumerator& enumerator, size_t bufferSize = 260) {
    // Turns an enumeration into a list that one comparison can check, with the ending result as
    // its last step. The buffer is reused for each call, so a name is copied out before the next
    // call overwrites it.
    Steps steps;
    std::vector<char> buffer(bufferSize);
    // The bound of 1000 results keeps an enumerator that never reports its end from hanging the
    // test; the missing last step then fails the comparison.
    for (int guard = 0; guard < 1000; ++guard) {
        const ZFileEnumResult result = enumerator.Next(buffer.data(), buffer.size());
        // The other results come with no name to read, so their step holds an empty string in
        // place of whatever the buffer has left.
        const bool named = result == kEnumFile || result == kEnumFolder || result == kEnumMarker;
        steps.push_back({result, named ? std::string(buffer.data()) : ""});
        if (!named) break;
    }
    return steps;
}

class EnumeratorTest : public special_test::SpecialArchiveTest {
protected:
    // The whole enumeration, or one step {-1, error} when it does not open.
    Steps Enumerate(ZFileArchiveHandle handle, const char* pattern, uint32_t flags,
                    size_t bufferSize = 260) {
        // A refused opening must leave the pointer null, and the error code becomes part of the
        // result. A table of cases can thus expect {-1, "87"} in the same way as a listing.
        Enumerator* enumerator = nullptr;
        if (!ZFileOpenArchiveEnumerator(handle, pattern, flags, &enumerator)) {
            EXPECT_EQ(enumerator, nullptr);
            return {{-1, std::to_string(ZFileLastError.load())}};
        }
        Steps steps = Walk(*enumerator, bufferSize);
        EXPECT_TRUE(ZFileCloseArchiveEnumerator(enumerator));
        return steps;
    }
};

// Stored in this order, which is not the names' order.
const std::vector<FileSpec> kFiles = {
    {"Data\\Sub\\B.txt", "beta"}, {"other.txt", "o"},      {"Data\\A.txt", "alpha"},
    {"Data\\Deep\\er\\C.txt", "c"}, {"data\\mark", "", true}, {"Data2\\x.txt", "x"}};

// Steps pair a ZFileEnumResult with a name, and flags add up from ZFileEnumFlags: 6 asks for files
// and folders, 7 adds recursion to that and 0xE adds markers to 6. The flags 1 and 0x18 hold
// neither kEnumFiles nor kEnumFolders, so the opening fails with 87.
TEST_F(EnumeratorTest, ListfileEnumerationsFollowTheirFlags) {
    // The folders have no entries of their own in this layout and follow from the file names.
    // Data\Deep\er\C.txt gives one step, "Deep", under flags 6, but the three steps "Deep",
    // "Deep\er" and "Deep\er\C.txt" under flags 7.
    ScopedArchive archive(Open(Layout(LayoutOf(kFiles))));
    struct Case {
        const char* pattern;
        uint32_t flags;
        Steps expected;
    } cases[] = {
        {"Data", 6, {{2, "A.txt"}, {3, "Deep"}, {3, "Sub"}, {0, ""}}},
        {"Data", 7,
         {{2, "A.txt"}, {3, "Deep"}, {3, "Deep\\er"}, {2, "Deep\\er\\C.txt"}, {3, "Sub"},
          {2, "Sub\\B.txt"}, {0, ""}}},
        {"Data", 2, {{2, "A.txt"}, {0, ""}}},
        {"Data", 3, {{2, "A.txt"}, {2, "Deep\\er\\C.txt"}, {2, "Sub\\B.txt"}, {0, ""}}},
        {"Data", 4, {{3, "Deep"}, {3, "Sub"}, {0, ""}}},
        {"Data", 0xE, {{2, "A.txt"}, {3, "Deep"}, {4, "mark"}, {3, "Sub"}, {0, ""}}},
        // Compared without case; any separator.
        {"DATA/sub/", 6, {{2, "B.txt"}, {0, ""}}},
        // Without case "Data2" comes before "Data\\".
        {"", 4, {{3, "Data2"}, {3, "Data"}, {0, ""}}},
        {"", 6, {{3, "Data2"}, {3, "Data"}, {2, "other.txt"}, {0, ""}}},
        {"Nothing", 7, {{0, ""}}},
        {"Data", 1, {{-1, "87"}}},
        {"Data", 0x18, {{-1, "87"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " flags " + std::to_string(c.flags));
        EXPECT_EQ(Enumerate(archive.handle, c.pattern, c.flags), c.expected);
    }
}

// Flags 0x13 are recursion, files and block order. The files below Data then come as kFiles stores
// them, Sub\B.txt before A.txt, where the order by name would start with A.txt. Flags 0x12 leave
// out recursion, so just the file at the top remains.
TEST_F(EnumeratorTest, BlockOrderFollowsWhereTheFilesAreStored) {
    ScopedArchive archive(Open(Layout(LayoutOf(kFiles))));
    EXPECT_EQ(Enumerate(archive.handle, "Data", 0x13),
              (Steps{{2, "Sub\\B.txt"}, {2, "A.txt"}, {2, "Deep\\er\\C.txt"}, {0, ""}}));
    EXPECT_EQ(Enumerate(archive.handle, "", 0x12), (Steps{{2, "other.txt"}, {0, ""}}));
}

TEST_F(EnumeratorTest, ANameThatDoesNotFitEndsTheEnumeration) {
    ScopedArchive archive(Open(Layout(LayoutOf(kFiles))));
    // "A.txt" needs 6 bytes with its zero.
    EXPECT_EQ(Enumerate(archive.handle, "Data", 2, 5), (Steps{{6, ""}}));
    // Walk stops at the first result without a name, so the calls are made by hand here to see
    // what follows kEnumNameTooLong: the end, and the end again on a further call.
    Enumerator* enumerator = nullptr;
    ASSERT_TRUE(ZFileOpenArchiveEnumerator(archive.handle, "Data", 2, &enumerator));
    char small[4];
    EXPECT_EQ(enumerator->Next(small, sizeof small), kEnumNameTooLong);
    EXPECT_EQ(enumerator->Next(small, sizeof small), kEnumEnd);
    EXPECT_EQ(enumerator->Next(small, sizeof small), kEnumEnd);
    ZFileCloseArchiveEnumerator(enumerator);
    // Six bytes are the exact fit, which pins the limit between 5 and 6.
    EXPECT_EQ(Enumerate(archive.handle, "Data", 2, 6), (Steps{{2, "A.txt"}, {0, ""}}));
}

TEST_F(EnumeratorTest, RestartListsAnotherFolderFromTheStart) {
    ScopedArchive archive(Open(Layout(LayoutOf(kFiles))));
    Enumerator* enumerator = nullptr;
    ASSERT_TRUE(ZFileOpenArchiveEnumerator(archive.handle, "Data", 6, &enumerator));
    const Steps first = Walk(*enumerator);
    EXPECT_TRUE(enumerator->Restart("Data"));
    EXPECT_EQ(Walk(*enumerator), first) << "the reported folders are forgotten";
    EXPECT_TRUE(enumerator->Restart("Data\\Deep"));
    EXPECT_EQ(Walk(*enumerator), (Steps{{3, "er"}, {0, ""}}));
    ZFileCloseArchiveEnumerator(enumerator);
}

// The listfile given here names two of the files. Sub and Deep are therefore missing below Data,
// and the enumeration ends with kEnumEndIncomplete (1) in place of kEnumEnd (0), in name order and
// in block order alike.
TEST_F(EnumeratorTest, AnIncompleteListfileEndsWithOne) {
    std::vector<FileSpec> files = kFiles;
    files.push_back({"(listfile)", "Data\\A.txt\r\nother.txt\r\n"});
    ScopedArchive archive(Open(Layout(LayoutOf(files, 1, "\"listfile\": false"))));
    // Both enumerations run under one capture, so the check at the end accepts the message from
    // either of them.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Enumerate(archive.handle, "Data", 6), (Steps{{2, "A.txt"}, {1, ""}}));
    EXPECT_EQ(Enumerate(archive.handle, "", 0x12), (Steps{{2, "other.txt"}, {1, ""}}));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("incomplete listfile"), std::string::npos);
}

// A view of Data must list with pattern "" what its archive lists with pattern "Data", and the
// names must come without the view's prefix. The loop repeats this with the extended tables, where
// the expected steps are the same.
TEST_F(EnumeratorTest, AViewListsItsFolderAndTheExtendedTablesListAlike) {
    for (uint32_t flags : {0u, uint32_t{kArchiveExtendedTables}}) {
        SCOPED_TRACE(flags);
        ScopedArchive archive(Open(Layout(LayoutOf(kFiles, 3, "\"extended\": true")), flags));
        ScopedArchive view;
        ASSERT_TRUE(ZFileOpenArchiveView(archive.handle, "Data", 1, &view.handle));
        const Steps expected{{2, "A.txt"}, {3, "Deep"}, {3, "Sub"}, {0, ""}};
        EXPECT_EQ(Enumerate(archive.handle, "Data", 6), expected);
        EXPECT_EQ(Enumerate(view.handle, "", 6), expected);
        EXPECT_EQ(Enumerate(view.handle, "Sub", 7), (Steps{{2, "B.txt"}, {0, ""}}));

        Enumerator* enumerator = nullptr;
        ASSERT_TRUE(ZFileOpenArchiveEnumerator(view.handle, "Sub", 2, &enumerator));
        // The new pattern is relative to the view, so it has to reach Data\Deep\er. Without the
        // prefix joined to it, the search would look for Deep\er at the archive's root, where
        // nothing is stored.
        EXPECT_TRUE(enumerator->Restart("Deep\\er"));
        EXPECT_EQ(Walk(*enumerator), (Steps{{2, "C.txt"}, {0, ""}}));
        ZFileCloseArchiveEnumerator(enumerator);
    }
}

// An enumerator has its own reference to the archive, so closing the handle in the middle must not
// disturb the listing.
TEST_F(EnumeratorTest, EnumeratorsKeepTheArchiveAfterItsHandleCloses) {
    ZFileArchiveHandle handle = Open(Layout(LayoutOf(kFiles)));
    Enumerator* enumerator = nullptr;
    ASSERT_TRUE(ZFileOpenArchiveEnumerator(handle, "Data", 2, &enumerator));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    EXPECT_EQ(Walk(*enumerator), (Steps{{2, "A.txt"}, {0, ""}}));
    ZFileCloseArchiveEnumerator(enumerator);
    // The closed handle opens no new enumerator: it fails with 6, just as handle 0 does.
    EXPECT_EQ(Enumerate(handle, "Data", 2), (Steps{{-1, "6"}}));
    EXPECT_EQ(Enumerate(0, "Data", 2), (Steps{{-1, "6"}}));
}

// Enumerators on several threads share the archive's one listfile: the first builds it, the
// others wait for it, and the last to close frees it, whichever thread that is.
TEST_F(EnumeratorTest, EnumeratorsOnSeveralThreadsShareTheListfile) {
    ScopedArchive archive(Open(Layout(LayoutOf(kFiles))));
    const Steps expected{{2, "A.txt"}, {3, "Deep"}, {3, "Deep\\er"}, {2, "Deep\\er\\C.txt"},
                         {3, "Sub"}, {2, "Sub\\B.txt"}, {0, ""}};
    constexpr int kThreads = 4;
    // The vector has its full size before the threads start and each thread writes its own
    // element, so no lock is needed. The joins come before the elements are read.
    std::vector<Steps> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) {
                Enumerator* enumerator = nullptr;
                if (!ZFileOpenArchiveEnumerator(archive.handle, "Data", 7, &enumerator)) return;
                seen[i] = Walk(*enumerator);
                ZFileCloseArchiveEnumerator(enumerator);
                // Stopping at a mismatch keeps the wrong steps in seen, where a later round would
                // overwrite them, so the comparison after the joins reports them.
                if (seen[i] != expected) return;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const Steps& steps : seen) EXPECT_EQ(steps, expected);
    // With all enumerators closed, each acquiring of the listfile must have been matched by a
    // release; a count above 0 would mean that one was missed.
    EXPECT_EQ(GetArchivePtr(archive.handle, false)->listfileAcquireCount, 0);
}

// Builds a small folder tree for each test and opens it as a directory-backed archive.
class OnDiskEnumeratorTest : public EnumeratorTest {
protected:
    void SetUp() override {
        EnumeratorTest::SetUp();
        // A skip inside the base class's SetUp returns from that function alone, so this one has
        // to stop by itself.
        if (IsSkipped()) return;
        root_ = Folder() / "tree";
        for (const char* file : {"Data/b.txt", "Data/A.txt", "Data/Sub/B.txt", "Data/Sub/Deeper/C",
                                 "Data/Empty/.keep", "top.txt", "back\\slash"}) {
            // Each file is created along with the folders above it. "back\slash" is a single file
            // name at the top of the tree, as '/' is the separator here.
            std::filesystem::create_directories((root_ / file).parent_path());
            std::ofstream(root_ / file) << file;
        }
        // The file served to create its folder; removing it leaves Data/Empty as a folder with
        // nothing in it.
        std::filesystem::remove(root_ / "Data/Empty/.keep");
        ASSERT_TRUE(ZFileOpenArchive(&archive_.handle, root_.c_str(), 1, 0)) << NewestMessage();
    }
    void TearDown() override {
        // The handle is set to 0 as it is closed, because archive_ is destroyed after TearDown and
        // must not be left with a closed handle. It closes before the base class cleans up.
        if (archive_.handle != 0) ZFileCloseArchive(std::exchange(archive_.handle, 0));
        EnumeratorTest::TearDown();
    }
    std::filesystem::path root_;
    ScopedArchive archive_;
};

// Under flags 7 a folder's entries follow right after the folder itself: "Sub", then "Sub\B.txt",
// then "Sub\Deeper". Flags 3 still go down into the folders without reporting them. "Empty" is
// listed although it holds nothing, since the names come from the disk.
TEST_F(OnDiskEnumeratorTest, FilesComeBeforeFoldersEachListingSorted) {
    struct Case {
        const char* pattern;
        uint32_t flags;
        Steps expected;
    } cases[] = {
        {"Data", 6, {{2, "A.txt"}, {2, "b.txt"}, {3, "Empty"}, {3, "Sub"}, {0, ""}}},
        {"Data", 7,
         {{2, "A.txt"}, {2, "b.txt"}, {3, "Empty"}, {3, "Sub"}, {2, "Sub\\B.txt"},
          {3, "Sub\\Deeper"}, {2, "Sub\\Deeper\\C"}, {0, ""}}},
        {"Data", 3, {{2, "A.txt"}, {2, "b.txt"}, {2, "Sub\\B.txt"}, {2, "Sub\\Deeper\\C"}, {0, ""}}},
        {"Data\\Sub", 4, {{3, "Deeper"}, {0, ""}}},
        {"data", 6, {{-1, "2"}}},  // disk names have case
        // A disk name with a backslash would read as a path.
        {"", 6, {{2, "top.txt"}, {3, "Data"}, {0, ""}}},
        {"Data", 1, {{-1, "87"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " flags " + std::to_string(c.flags));
        EXPECT_EQ(Enumerate(archive_.handle, c.pattern, c.flags), c.expected);
    }
}

TEST_F(OnDiskEnumeratorTest, PatternsThatLeaveTheFolderAreRefused) {
    // This folder exists, so "../outside" must be refused for its form and not because there is
    // nothing to list.
    std::filesystem::create_directories(Folder() / "outside");
    for (const char* pattern : {"..", "../outside", "Data\\..\\..", "/etc", "\\etc", "Data//Sub",
                                "./Data", "C:\\Data"}) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(Enumerate(archive_.handle, pattern, 6), (Steps{{-1, "87"}}));
    }
    // A single plain name of 1100 characters breaks no rule but the length limit of
    // kMaxEnumPatternLength, 1024.
    EXPECT_EQ(Enumerate(archive_.handle, std::string(1100, 'a').c_str(), 6), (Steps{{-1, "87"}}));
}

TEST_F(OnDiskEnumeratorTest, ANameThatDoesNotFitClearsBothQueues) {
    EXPECT_EQ(Enumerate(archive_.handle, "Data", 7, 5), (Steps{{6, ""}}));
    Enumerator* enumerator = nullptr;
    ASSERT_TRUE(ZFileOpenArchiveEnumerator(archive_.handle, "Data", 7, &enumerator));
    char buffer[6];
    EXPECT_EQ(enumerator->Next(buffer, sizeof buffer), kEnumFile);
    EXPECT_STREQ(buffer, "A.txt");
    EXPECT_EQ(enumerator->Next(buffer, sizeof buffer), kEnumFile);
    EXPECT_EQ(enumerator->Next(buffer, sizeof buffer), kEnumFolder);  // "Empty"
    // "Sub" is next and needs 4 bytes. The call after this one has room for it and still gets the
    // end, which shows that the queued folders went as well.
    EXPECT_EQ(enumerator->Next(buffer, 3), kEnumNameTooLong);
    EXPECT_EQ(enumerator->Next(buffer, sizeof buffer), kEnumEnd);
    EXPECT_FALSE(enumerator->Restart("Data")) << "only listfile enumerators restart";
    ZFileCloseArchiveEnumerator(enumerator);
}

}  // namespace
