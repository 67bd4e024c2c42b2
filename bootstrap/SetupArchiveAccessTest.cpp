/*
 * Runs the library-backed access against archives that a reference tool writes from JSON
 * descriptions, and against plain files and folders made in a temporary directory. The fixture
 * notes how many archives are open before a test and compares the count afterwards, so a handle
 * that a failed or nested open leaves behind fails the test even when the returned values were
 * right. Tests also check that count midway, to show when the outer archive, a file or an
 * enumerator still keeps an archive open. Without the reference tool the fixture skips its tests.
 */
#include "bootstrap/SetupArchiveAccess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive/ApiTestSupport.h"
#include "archive/ArchiveApi.h"
#include "archive/ArchiveGlobals.h"
#include "archive/Enumerator.h"
#include "archive/FileApi.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
namespace Kelvat = Quillmar::Kelvat;
using archive_api_test::OpenArchiveCount;
using System_Kelvat::test::ReadBytes;
using System_Kelvat::test::ReferenceTool;

// Lower-case hex, high half of each byte first: 0x4b gives '4' from 0x4b >> 4 and 'b' from 0x4b &
// 15. The tool's "hex" member can so carry bytes that a JSON string could not.
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string hex;
    for (const uint8_t b : bytes) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    return hex;
}

// Archives of the reference writer opened through the access; every test gives back what it
// opened, which the handle table shows.
class SetupArchiveAccessTest : public testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp with openAtStart_ still 0, and GoogleTest calls TearDown
        // even then. That is why TearDown asks for the tool again before it compares the counts.
        if (!tool_.Available()) GTEST_SKIP() << "VASTMOOR_SOURCE_DIR is not set";
        openAtStart_ = OpenArchiveCount();
    }
    void TearDown() override {
        if (tool_.Available()) {
            EXPECT_EQ(OpenArchiveCount(), openAtStart_) << "left open";
        }
    }

    // Takes the inside of the JSON "files" array: one or more objects separated by commas, without
    // the brackets.
    fs::path Archive(const std::string& files) {
        return tool_.Layout(R"({"version": 1, "files": [)" + files + "]}");
    }
    // A tome holding the archive of innerFiles under innerName.
    fs::path Tome(const std::string& innerName, const std::string& innerFiles) {
        // The inner archive is written as a file of its own first; its bytes then become the
        // content of one entry in the outer archive.
        const fs::path inner = Archive(innerFiles);
        // innerName is pasted into the JSON as it is, so it must hold no quote and no unescaped
        // backslash.
        return Archive(R"({"name": ")" + innerName + R"(", "hex": ")" + Hex(ReadBytes(inner)) +
                       R"("}, {"name": "readme.txt", "data": "outer"})");
    }
    // Any folder in name must already exist, since ofstream creates none. The temporary stream
    // closes at the end of its statement, so the content is written out before the path is
    // returned.
    fs::path TextFile(const std::string& name, const std::string& content) {
        const fs::path path = folder_.Path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    ReferenceTool tool_;
    vemo::log::test::TempFolder folder_;
    // GoogleTest builds a new fixture for each test, so each starts with an access that has no
    // nested opens, although the library's handle table is shared by the process.
    std::shared_ptr<SetupArchiveAccess> access_ = MakeKvtSetupArchiveAccess();
    // The count before the test, so that checks are relative to it and archives opened elsewhere
    // in the process do not matter.
    int openAtStart_ = 0;
};

TEST_F(SetupArchiveAccessTest, OpensReadsAndCloses) {
    const fs::path path = Archive(R"({"name": "Launcher.db", "data": "deDE"},
        {"name": "Velmora\\Data\\A.txt", "data": "a", "codecs": [2]})");
    const SetupArchiveHandle handle = access_->OpenArchive(path.string());
    ASSERT_NE(handle, 0u);
    // The handle itself shows the priority it was opened with, in its high word above the lower 16
    // bits. This proves that the constant reached the library.
    EXPECT_EQ(Kelvat::HandleHighWord(handle) >> 16, kSetupArchivePriority);
    EXPECT_EQ(OpenArchiveCount(), openAtStart_ + 1);
    EXPECT_EQ(access_->ReadFile(handle, "Launcher.db"), "deDE");
    EXPECT_EQ(access_->ReadFile(handle, "launcher.DB"), "deDE") << "names ignore case";
    EXPECT_EQ(access_->ReadFile(handle, "Velmora\\Data\\A.txt"), "a");
    EXPECT_EQ(access_->ReadFile(handle, "Missing.db"), std::nullopt);
    access_->CloseArchive(handle);
    EXPECT_EQ(OpenArchiveCount(), openAtStart_);
    // The old number must not find the archive again after the close; the read fails like one of a
    // missing file.
    EXPECT_EQ(access_->ReadFile(handle, "Launcher.db"), std::nullopt) << "a closed handle";
}

TEST_F(SetupArchiveAccessTest, AnythingElseDoesNotOpen) {
    // From no file at all to one that starts plausibly: the last is 64 bytes, the 4 of the magic
    // and 60 zeros.
    const std::vector<fs::path> paths = {
        folder_.Path() / "missing.kvt",
        TextFile("text.kvt", std::string(4096, 'x')),
        TextFile("empty.kvt", ""),
        // The magic alone, tables nowhere.
        TextFile("magic.kvt", std::string("KVT\x1a", 4) + std::string(60, '\0')),
    };
    for (const fs::path& path : paths) {
        EXPECT_EQ(access_->OpenArchive(path.string()), 0u) << path;
        // A refused open must also leave no archive behind in the handle table, which the returned
        // 0 alone would not show.
        EXPECT_EQ(OpenArchiveCount(), openAtStart_) << path;
    }
}

// One step of an enumeration with flags 6: a file or a folder right below the prefix.
TEST_F(SetupArchiveAccessTest, HasEntryUnderAPrefix) {
    struct Case {
        const char* name;
        std::string files;
        const char* prefix;
        bool expected;
    };
    // In these raw strings the doubled backslash is a JSON escape, in the prefixes below a C++
    // one; both stand for a single separator.
    const std::string fileBelow = R"({"name": "Velmora\\A.txt", "data": "a"})";
    const std::string folderOnly = R"({"name": "Velmora\\Sub\\B.txt", "data": "b"})";
    // Together the cases fix the meaning of a prefix: it names a whole folder counted from the
    // archive's root. "Velm" therefore does not match "Velmora", a file called "Velmora" has
    // nothing under it, and "Other\Velmora" does not count as "Velmora".
    const Case cases[] = {
        {"a file right below", fileBelow, "Velmora", true},
        {"only a deeper folder", folderOnly, "Velmora", true},
        {"the prefix ignores case", fileBelow, "velmora", true},
        {"a trailing separator", fileBelow, "Velmora\\", true},
        {"deeper prefix", folderOnly, "Velmora\\Sub", true},
        {"another folder", fileBelow, "Other", false},
        {"a part of the name is no folder", fileBelow, "Velm", false},
        {"a file named like the folder", R"({"name": "Velmora", "data": "x"})", "Velmora", false},
        {"the name deeper down", R"({"name": "Other\\Velmora\\A.txt", "data": "x"})", "Velmora",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SetupArchiveHandle handle = access_->OpenArchive(Archive(c.files).string());
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(access_->HasEntryUnder(handle, c.prefix), c.expected);
        access_->CloseArchive(handle);
    }
    EXPECT_FALSE(access_->HasEntryUnder(0, "Velmora")) << "no archive";
}

TEST_F(SetupArchiveAccessTest, HasEntryUnderInAFolderOpenedAsArchive) {
    const fs::path root = folder_.Path() / "tree";
    // An empty subfolder is all that "Velmora" holds, so the true result below comes from a folder
    // entry, not a file. "Vacant" exists but holds nothing, which must read the same as a folder
    // that is missing.
    fs::create_directories(root / "Velmora" / "Empty");
    fs::create_directories(root / "Vacant");
    const SetupArchiveHandle handle = access_->OpenArchive(root.string());
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(access_->HasEntryUnder(handle, "Velmora"));
    EXPECT_FALSE(access_->HasEntryUnder(handle, "Vacant"));
    EXPECT_FALSE(access_->HasEntryUnder(handle, "Missing"));
    access_->CloseArchive(handle);
}

TEST_F(SetupArchiveAccessTest, ANestedArchiveKeepsItsTomeUntilClosed) {
    const fs::path tome = Tome("SetupWin.kvt", R"({"name": "Launcher.db", "data": "frFR"},
        {"name": "Velmora\\Setup.exe", "data": "exe"})");
    const SetupArchiveHandle handle = access_->OpenNestedArchive(tome.string(), "SetupWin.kvt");
    ASSERT_NE(handle, 0u);
    // The tome's handle stays open beside the inner archive's.
    EXPECT_EQ(OpenArchiveCount(), openAtStart_ + 2);
    EXPECT_EQ(access_->ReadFile(handle, "Launcher.db"), "frFR");
    // Lookups through a nested handle stay within the inner archive and do not fall back to the
    // outer one.
    EXPECT_EQ(access_->ReadFile(handle, "readme.txt"), std::nullopt) << "the tome's own file";
    EXPECT_TRUE(access_->HasEntryUnder(handle, "Velmora"));
    access_->CloseArchive(handle);
    // One CloseArchive call takes the count down by two, since it also releases the outer archive
    // kept for the handle.
    EXPECT_EQ(OpenArchiveCount(), openAtStart_);

    // Another inner name.
    const fs::path other = Tome("Other.kvt", R"({"name": "x.txt", "data": "x"})");
    const SetupArchiveHandle second = access_->OpenNestedArchive(other.string(), "Other.kvt");
    ASSERT_NE(second, 0u);
    EXPECT_EQ(access_->ReadFile(second, "x.txt"), "x");
    access_->CloseArchive(second);
}

// Each step of a nested open that can fail; nothing of the attempt stays open.
TEST_F(SetupArchiveAccessTest, AFailedNestedOpenLeavesNothingOpen) {
    const fs::path tome = Tome("SetupWin.kvt", R"({"name": "x.txt", "data": "x"})");
    const fs::path notArchiveInside = Archive(R"({"name": "SetupWin.kvt", "data": "not one"},
        {"name": "Empty.kvt", "data": ""})");
    const fs::path onDisk = folder_.Path() / "tree";
    // Must come before TextFile, which writes into this folder but cannot create it.
    fs::create_directories(onDisk);
    TextFile("tree/SetupWin.kvt", "on disk");
    struct Case {
        const char* name;
        fs::path outer;
        const char* inner;
    };
    // The first two cases stop at the open of the outer archive. The missing inner name gets past
    // that and stops at the inner file, and the text and empty files have nothing that opens as an
    // archive. Each later stop has more to give back.
    const Case cases[] = {
        {"no tome", folder_.Path() / "missing.KVT", "SetupWin.kvt"},
        {"the tome is no archive", TextFile("tome.KVT", std::string(2048, 't')), "SetupWin.kvt"},
        {"the inner name is missing", tome, "Other.kvt"},
        {"the inner file is no archive", notArchiveInside, "SetupWin.kvt"},
        {"the inner file is empty", notArchiveInside, "Empty.kvt"},
        {"a loose file below a folder opened as archive", onDisk, "SetupWin.kvt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(access_->OpenNestedArchive(c.outer.string(), c.inner), 0u);
        EXPECT_EQ(OpenArchiveCount(), openAtStart_);
    }
}

TEST_F(SetupArchiveAccessTest, RepairOnDemandIsTurnedOff) {
    Kelvat::ZFileSettings& settings = Kelvat::ZFileGetSettings();
    const uint8_t before = settings.repairDisabled.load();
    // Set to 0 first, so the 1 expected below can only come from the call.
    settings.repairDisabled = 0;
    access_->DisableRepairOnDemand();
    EXPECT_EQ(settings.repairDisabled.load(), 1);
    // The settings belong to the whole process, so the old value goes back for later tests.
    // EXPECT_EQ does not leave the function on failure, so this line is reached either way.
    settings.repairDisabled = before;
}

TEST_F(SetupArchiveAccessTest, HoldersCloseWithTheirLastOwner) {
    EXPECT_EQ(MakeSharedArchiveHandle(0), nullptr);
    EXPECT_EQ(MakeSharedArchiveFile(nullptr), nullptr);
    EXPECT_EQ(MakeSharedKvtEnumerator(nullptr), nullptr);

    const fs::path path = Archive(R"({"name": "Dir\\a.txt", "data": "a"})");
    Kelvat::ZFileArchiveHandle handle = 0;
    // Opened through the library directly, with the same priority and flags that the access uses,
    // so the holders are tested without the access's own bookkeeping.
    ASSERT_TRUE(Kelvat::ZFileOpenArchive(&handle, path.c_str(), 1, 0x800));
    std::shared_ptr<const SetupArchiveHandle> archive = MakeSharedArchiveHandle(handle);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(*archive, handle);

    System_Kelvat::HZFILERecord* opened = nullptr;
    ASSERT_EQ(Kelvat::ZFileOpenFile(handle, "Dir\\a.txt", 0, &opened), Kelvat::kOpenedFromArchive);
    std::shared_ptr<System_Kelvat::HZFILERecord> file = MakeSharedArchiveFile(opened);
    Kelvat::Enumerator* enumerating = nullptr;
    ASSERT_TRUE(Kelvat::ZFileOpenArchiveEnumerator(handle, "Dir", 2, &enumerating));
    std::shared_ptr<Kelvat::Enumerator> enumerator = MakeSharedKvtEnumerator(enumerating);

    // The handle is closed by the last of two owners; the file and the enumerator each hold
    // the archive on, so its slot goes only with the last of them.
    std::shared_ptr<const SetupArchiveHandle> copy = archive;
    archive.reset();
    // With archive reset, copy still owns the handle, so the deleter has not run and the number
    // still leads to the archive.
    EXPECT_EQ(Kelvat::GetArchivePtr(handle, false) != nullptr, true) << "still one owner";
    copy.reset();
    EXPECT_EQ(OpenArchiveCount(), openAtStart_ + 1) << "held by the file and the enumerator";
    char name[64];
    // The enumerator keeps working after the archive's handle is closed, because it holds the
    // archive on by itself.
    EXPECT_EQ(enumerator->Next(name, sizeof name), Kelvat::kEnumFile);
    // The name comes without its folder: "Dir\a.txt" listed under "Dir" gives "a.txt".
    EXPECT_STREQ(name, "a.txt");
    file.reset();
    EXPECT_EQ(OpenArchiveCount(), openAtStart_ + 1) << "held by the enumerator";
    // The same check for two owners of one enumerator: dropping the first changes nothing, and
    // dropping the second lets the archive's slot go.
    auto other = enumerator;
    enumerator.reset();
    EXPECT_EQ(OpenArchiveCount(), openAtStart_ + 1);
    other.reset();
    EXPECT_EQ(OpenArchiveCount(), openAtStart_);
}

TEST_F(SetupArchiveAccessTest, TheDefaultAccessIsTheArchiveLibrary) {
    const fs::path path = Archive(R"({"name": "Launcher.db", "data": "koKR"})");
    // Round 0 uses the access that is current when the test starts, round 1 the one that the null
    // install at the end of round 0 put in its place. Both must read the archive.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::shared_ptr<SetupArchiveAccess> access = CurrentSetupArchiveAccess();
        ASSERT_NE(access, nullptr);
        const SetupArchiveHandle handle = access->OpenArchive(path.string());
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(access->ReadFile(handle, "Launcher.db"), "koKR");
        access->CloseArchive(handle);
        // A null access puts the library's back.
        InstallSetupArchiveAccess(nullptr);
    }
}

// Locators on several threads may share one access.
TEST_F(SetupArchiveAccessTest, NestedOpensFromSeveralThreads) {
    const fs::path tome = Tome("SetupWin.kvt", R"({"name": "Launcher.db", "data": "esES"})");
    std::vector<std::thread> threads;
    // One counter for each thread, sized before the threads start, so every thread writes only its
    // own element and needs no lock.
    std::vector<int> failures(4, 0);
    for (size_t t = 0; t < failures.size(); ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const SetupArchiveHandle handle =
                    access_->OpenNestedArchive(tome.string(), "SetupWin.kvt");
                // Failures are counted here and compared after the join, on the test's own thread.
                // A handle of 0 counts as a failure without being read, and is not closed either,
                // since CloseArchive must not be given 0.
                if (handle == 0 || access_->ReadFile(handle, "Launcher.db") != "esES") {
                    ++failures[t];
                }
                if (handle != 0) access_->CloseArchive(handle);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // All 80 opens, 4 threads of 20, must have read the right content. TearDown then shows that
    // each outer and inner archive was closed again.
    EXPECT_EQ(failures, std::vector<int>(failures.size(), 0));
}

}  // namespace
}  // namespace Bootstrapper
