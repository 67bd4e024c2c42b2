// Extraction of archives the packer and the reference writer made: the ".temp"/".trash"
// sequence, leftovers and planted links, hostile names, modes, the free-space check, rename
// retries, quitting, and the verification against the archive's MD5s.
#include "update/Extractor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "applog/TestSupport.h"
#include "archive/ApiTestSupport.h"
#include "archive/ArchiveApi.h"
#include "archive/io/HandlerTestSupport.h"
#include "bootstrap/BootstrapTestFakes.h"
#include "bootstrap/BootstrapperException.h"
#include "bootstrap/ErrorTexts.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using Quillmar::Kelvat::ZFileArchiveHandle;
using vemo::log::test::ReadFile;
using Files = std::vector<std::pair<std::string, std::string>>;

// The usual agent package: a folder with two files, a program at the top and a text file.
const Files kAgentFiles = {
    {"Agent.exe", "top-level program"},
    {"Agent.1234/Agent.exe", std::string(9000, 'A') + "agent body"},
    {"Agent.1234/fake_agent.py", "print('agent')\n"},
    {"Readme.txt", "read me"},
};

// Creates missing folders and replaces the content of an existing file, so a test can both plant
// leftovers and alter extracted files with it.
void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Everything below root, links not followed: folders end in '/', links in '@'.
std::vector<std::string> Tree(const fs::path& root) {
    // A missing root sets the error, which ends the loop at once and gives an empty list, the same
    // as an empty folder.
    std::vector<std::string> out;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::string name = fs::relative(it->path(), root).string();
        // Asked before is_directory, which follows links: the other way round, a link to a folder
        // would be listed with '/' and pass for a real one.
        if (it->is_symlink()) {
            name += '@';
        } else if (it->is_directory()) {
            name += '/';
        }
        out.push_back(name);
    }
    // The iterator gives entries in no fixed order; sorting lets tests compare the list with a
    // literal one.
    std::sort(out.begin(), out.end());
    return out;
}

// The code of the BootstrapperException the call throws; 0 when it returns.
int CodeOf(const std::function<void()>& call, ErrorDetails* details = nullptr) {
    // Only the extractor's own exception becomes a code; another type passes through and fails the
    // test. The details are left alone when nothing is thrown.
    try {
        call();
    } catch (const BootstrapperException& e) {
        if (details != nullptr) *details = e.Details();
        return e.Code();
    }
    return 0;
}

// A name as a JSON string's content.
std::string JsonText(const std::string& text) {
    std::string json;
    for (char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '\\' || ch == '"') {
            json += '\\';
            json += ch;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
            json += escaped;
        } else {
            json += ch;
        }
    }
    return json;
}

// A reference-writer layout of one file with its MD5 stored.
std::string OneFileLayout(const std::string& name) {
    return "{\"attributes\": true, \"files\": [{\"name\": \"" + JsonText(name) +
           "\", \"data\": \"content\"}]}";
}

// The text the recorder keeps for a failure reported by its code, which stands where MessageReport
// has a message. Tests compare whole strings, so both must match the recorder's format exactly.
std::string CodeReport(int code, const std::string& text) {
    return "ReportAnalyticsError(2," + FormatBootstrapperErrorCode(code) + "," + text + ")";
}

std::string MessageReport(const std::string& message, const std::string& text) {
    return "ReportAnalyticsError(2," + message + "," + text + ")";
}

// Each test gets its own temporary folder and a context whose callbacks record what the extractor
// asks for. Tests steer a run through onWait_, onFreeSpace_ and controller_, then read waits_,
// spaceAsked_ and Reports() to see what it did.
class ExtractorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        // Two levels below the temporary folder, so an entry that climbs one step out lands in
        // work, where the test of hostile names looks for it.
        dir_ = folder_ / "work" / "Agent";
        fs::create_directories(dir_);
        fs::create_directories(folder_ / "archives");
        // Modes are checked as a user's ordinary umask leaves them.
        oldUmask_ = umask(022);
    }
    void TearDown() override {
        // Archives are closed here, before the members are destroyed and the folder holding them
        // goes. The umask belongs to the whole process, so it has to be put back for the tests
        // that follow.
        for (ZFileArchiveHandle handle : opened_) Quillmar::Kelvat::ZFileCloseArchive(handle);
        umask(oldUmask_);
    }

    // A new folder holding the files (names with '/').
    fs::path Source(const Files& files) {
        // The counter gives each call a folder of its own, and Pack names the archive after it:
        // source 1 becomes 1.kvt. Two archives in one test therefore never mix files.
        const fs::path source = folder_ / "sources" / std::to_string(++made_);
        fs::create_directories(source);
        for (const auto& [name, content] : files) WriteText(source / name, content);
        return source;
    }

    // An archive of the files made by the packer, which stores their MD5s.
    fs::path Pack(const Files& files, const std::string& codecs = "zlib") {
        const fs::path source = Source(files);
        const fs::path archive = folder_ / "archives" / (source.filename().string() + ".kvt");
        // The packer runs as a separate program. With pieces of 4096 bytes, the 9010-byte
        // Agent.exe of the usual package spans three of them, so reading across pieces is covered.
        // The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(vemo::log::test::RunProgram(
            {VASTMOOR_KVTPACK_PATH, "pack", archive.string(), source.string(), "--version", "3",
             "--piece-size", "4096", "--codecs", codecs}))
            << "kvtpack refused " << source;
        return archive;
    }

    // The handle stays open until TearDown closes it, so a caller must not close it as well. A
    // handle of 0 is not kept, as there is nothing to close.
    ZFileArchiveHandle Open(const fs::path& path) {
        ZFileArchiveHandle handle = 0;
        EXPECT_TRUE(Quillmar::Kelvat::ZFileOpenArchive(&handle, path.c_str(), 1, 0)) << path;
        if (handle != 0) opened_.push_back(handle);
        return handle;
    }

    // The callbacks look up analytics_, onWait_ and onFreeSpace_ when they are called, so a test
    // may replace these after building the context. The controller is a plain pointer taken now:
    // replace controller_ first and build the context afterwards.
    ExtractionContext Context(ZFileArchiveHandle handle) {
        ExtractionContext context;
        context.extractionDirectory = dir_.string();
        context.archive = handle;
        context.controller = controller_.get();
        context.analytics = [this] { return analytics_; };
        context.wait = [this](int32_t milliseconds) {
            // Recorded before the hook runs, so the hook gets 1 on the first pause.
            waits_.push_back(milliseconds);
            if (onWait_) onWait_(static_cast<int>(waits_.size()));
        };
        context.freeSpace = [this](const std::string& path) -> uint64_t {
            spaceAsked_.push_back(path);
            // Unless a test sets the hook, space never runs out.
            return onFreeSpace_ ? onFreeSpace_(path) : UINT64_MAX;
        };
        return context;
    }

    // Opens the archive and extracts it whole; the code thrown, 0 when none.
    int Extract(const fs::path& archive, int32_t* fileCount = nullptr) {
        // Opens the archive anew on every call, so one archive can be extracted repeatedly within
        // a test.
        ExtractionContext context = Context(Open(archive));
        const int code = CodeOf([&] { Extractor::ExtractArchive(context, ""); });
        // Copied after a failure too, which lets tests check how many files were written before
        // the throw.
        if (fileCount != nullptr) *fileCount = context.fileCount;
        return code;
    }

    bool Verify(const fs::path& archive) {
        ExtractionContext context = Context(Open(archive));
        Quillmar::Kelvat::Enumerator* enumerator = nullptr;
        EXPECT_TRUE(Extractor::ProbeArchive(context, "", &enumerator));
        // The EXPECT above records a failure but goes on, so a missing enumerator has to end the
        // function here. The one obtained is closed below, after verification has used it.
        if (enumerator == nullptr) return false;
        const bool verified = Extractor::VerifyExtraction(context, enumerator);
        Quillmar::Kelvat::ZFileCloseArchiveEnumerator(enumerator);
        return verified;
    }

    // Reads the current recorder, so a test that puts a new one in analytics_ between rows sees
    // that row's reports alone.
    std::vector<std::string> Reports(const std::string& prefix = "ReportAnalyticsError") const {
        return analytics_->CallsStartingWith(prefix);
    }

    vemo::log::test::TempFolder folder_;
    System_Kelvat::test::ReferenceTool reference_;
    fs::path dir_;
    std::unique_ptr<tests::FakeController> controller_ = std::make_unique<tests::FakeController>();
    std::shared_ptr<tests::RecordingAnalytics> analytics_ =
        std::make_shared<tests::RecordingAnalytics>();
    std::vector<int32_t> waits_;
    std::function<void(int)> onWait_;
    std::vector<std::string> spaceAsked_;
    std::function<uint64_t(const std::string&)> onFreeSpace_;

private:
    std::vector<ZFileArchiveHandle> opened_;
    mode_t oldUmask_ = 022;
    int made_ = 0;
};

TEST(ExtractorTempPath, FirstPartGetsTheTempExtension) {
    struct Case {
        const char* directory;
        const char* name;
        const char* expected;
    } cases[] = {
        {"/d", "Agent.1234\\Agent.exe", "/d/Agent.1234.temp/Agent.exe"},
        {"/d", "Readme.txt", "/d/Readme.txt.temp"},
        {"/d/", "Readme.txt", "/d/Readme.txt.temp"},
        {"/d", "a\\b\\c.dat", "/d/a.temp/b/c.dat"},
        {"/d", "a/b", "/d/a.temp/b"},
        {"/d", "Agent.1234", "/d/Agent.1234.temp"},
    };
    // Only the first part gets ".temp", and the later backslashes come out as '/': "a\b\c.dat"
    // gives "/d/a.temp/b/c.dat". A directory that already ends in '/' gets no second one.
    for (const Case& c : cases) {
        EXPECT_EQ(Extractor::TempPath(c.directory, c.name), c.expected) << c.name;
    }
}

// The folder is written as Agent.1234.temp while the old Agent.1234 stays in place; only the
// renaming swaps them, and the old one goes by way of ".trash".
TEST_F(ExtractorTest, ExtractsUnderTempNamesAndRenamesIntoPlace) {
    WriteText(dir_ / "Agent.1234" / "old.txt", "the build before");
    WriteText(dir_ / "Readme.txt.temp", "left by an interrupted run");
    WriteText(dir_ / "Other.dat", "not the archive's");
    const fs::path archive = Pack(kAgentFiles);
    std::vector<std::vector<std::string>> seen;
    // Free space is asked once for each file before it is written, which makes the callback a way
    // to look at the folder in the middle of an extraction.
    onFreeSpace_ = [&](const std::string&) {
        seen.push_back(Tree(dir_));
        return UINT64_MAX;
    };

    int32_t fileCount = 0;
    ASSERT_EQ(Extract(archive, &fileCount), 0);

    EXPECT_EQ(fileCount, 4);
    ASSERT_EQ(seen.size(), 4u);
    // Before the first file: the leftover is gone, the old folder untouched.
    EXPECT_EQ(std::count(seen[0].begin(), seen[0].end(), "Readme.txt.temp"), 0);
    // This holds for the first snapshot too, so the temporary folder exists before any file is
    // written, and the old folder is still complete when the last file is about to be.
    for (const auto& tree : seen) {
        EXPECT_EQ(std::count(tree.begin(), tree.end(), "Agent.1234/old.txt"), 1);
        EXPECT_EQ(std::count(tree.begin(), tree.end(), "Agent.1234.temp/"), 1);
    }
    // A snapshot shows only files finished before it, so the one under way is missing. Entry order
    // is left open: it is enough that one of the snapshots has the file under the temporary
    // folder.
    bool writtenUnderTempName = false;
    for (const auto& tree : seen) {
        writtenUnderTempName |=
            std::count(tree.begin(), tree.end(), "Agent.1234.temp/Agent.exe") == 1;
    }
    EXPECT_TRUE(writtenUnderTempName);

    // The old folder is replaced as a whole, not merged, so old.txt is gone. Other.dat stays
    // because no archive entry has its name and it carries neither extension.
    EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"Agent.1234/", "Agent.1234/Agent.exe",
                                                    "Agent.1234/fake_agent.py", "Agent.exe",
                                                    "Other.dat", "Readme.txt"}));
    for (const auto& [name, content] : kAgentFiles) EXPECT_EQ(ReadFile(dir_ / name), content);
    EXPECT_TRUE(waits_.empty());
    EXPECT_TRUE(Reports().empty());
    EXPECT_TRUE(Verify(archive));
}

TEST_F(ExtractorTest, EmptyFilesAndStoredFilesExtractAndVerify) {
    const Files files = {{"empty.txt", ""}, {"big.bin", std::string(70000, 'z')}};
    const fs::path archive = Pack(files, "stored");
    ASSERT_EQ(Extract(archive), 0);
    EXPECT_EQ(fs::file_size(dir_ / "empty.txt"), 0u);
    EXPECT_EQ(ReadFile(dir_ / "big.bin"), files[1].second);
    // The packer stores no digest for an empty file: the sizes decide.
    EXPECT_TRUE(Verify(archive));
    // The file now has 1 byte where the archive says 0, so the size alone gives it away.
    WriteText(dir_ / "empty.txt", "x");
    EXPECT_FALSE(Verify(archive));
}

// Leftovers are removed as what they are: a link goes, what it names stays.
TEST_F(ExtractorTest, LeftoverLinksAreUnlinkedNotFollowed) {
    const fs::path outside = folder_ / "outside";
    WriteText(outside / "keep.txt", "must survive");
    WriteText(outside / "deeper" / "keep.txt", "must survive too");
    fs::create_directory_symlink(outside, dir_ / "Agent.1234.temp");
    fs::create_symlink(outside / "keep.txt", dir_ / "Readme.txt.temp");
    fs::create_directory_symlink(outside, dir_ / "Agent.1234.trash");
    // No archive entry is called Stale, so these go only if leftovers are found by their extension
    // rather than by the archive's names. The link inside the folder checks that the recursive
    // removal does not descend through it.
    WriteText(dir_ / "Stale.trash" / "file.txt", "old");
    fs::create_directory_symlink(outside / "deeper", dir_ / "Stale.trash" / "inner");
    fs::create_directory_symlink(outside, dir_ / "Stale.temp");

    ASSERT_EQ(Extract(Pack(kAgentFiles)), 0);

    EXPECT_EQ(Tree(outside),
              (std::vector<std::string>{"deeper/", "deeper/keep.txt", "keep.txt"}));
    EXPECT_EQ(ReadFile(outside / "keep.txt"), "must survive");
    EXPECT_EQ(ReadFile(outside / "deeper" / "keep.txt"), "must survive too");
    EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"Agent.1234/", "Agent.1234/Agent.exe",
                                                    "Agent.1234/fake_agent.py", "Agent.exe",
                                                    "Readme.txt"}));
}

// A link that shows up after the leftovers went is never written through either.
TEST_F(ExtractorTest, PlantedLinksAtTempPathsAreNotWrittenThrough) {
    const fs::path outside = folder_ / "outside";
    WriteText(outside / "keep.txt", "must survive");
    struct Case {
        const char* label;
        const char* entry;   // the archive name to extract
        const char* link;    // planted below the extraction folder, naming outside
        bool toFolder;
    } cases[] = {
        {"the file's temp name", "Readme.txt", "Readme.txt.temp", false},
        {"the top folder's temp name", "Agent.1234\\Agent.exe", "Agent.1234.temp", true},
        {"a deeper folder", "Agent.1234\\sub\\deep.txt", "Agent.1234.temp", true},
        {"a folder inside the temp folder", "Agent.1234\\sub\\deep.txt", "Agent.1234.temp/sub",
         true},
    };
    const Files files = {{"Readme.txt", "new"},
                         {"Agent.1234/Agent.exe", "program"},
                         {"Agent.1234/sub/deep.txt", "deep"}};
    // One archive serves every row. The rows call ExtractFile directly, because ExtractArchive
    // would first clear the planted link away as a leftover.
    const ZFileArchiveHandle archive = Open(Pack(files));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path link = dir_ / c.link;
        // For the last row this makes a real Agent.1234.temp with the link inside it; for the
        // others it is the extraction folder itself, which exists already.
        fs::create_directories(link.parent_path());
        if (c.toFolder) {
            fs::create_directory_symlink(outside, link);
        } else {
            fs::create_symlink(outside / "keep.txt", link);
        }
        ExtractionContext context = Context(archive);
        ErrorDetails details;
        EXPECT_EQ(CodeOf([&] { Extractor::ExtractFile(context, c.entry); }, &details), 51);
        EXPECT_EQ(details, (ErrorDetails{{"file", Extractor::TempPath(dir_.string(), c.entry)}}));
        // Had a link been followed, Agent.exe or a folder sub would appear here beside keep.txt.
        EXPECT_EQ(Tree(outside), std::vector<std::string>{"keep.txt"});
        EXPECT_EQ(ReadFile(outside / "keep.txt"), "must survive");
        EXPECT_EQ(context.fileCount, 0);
    }
}

// Names that would leave the folder, or that hold control bytes, end the extraction before
// anything of them reaches the disk.
TEST_F(ExtractorTest, HostileNamesAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* label;
        std::string name;  // as the archive holds it
    } cases[] = {
        {"parent", "..\\x.txt"},
        {"parent deeper", "a\\..\\..\\b.txt"},
        {"rooted", "\\abs.txt"},
        {"drive", "C:x.txt"},
        {"empty part", "a\\\\b.txt"},
        {"dot part", ".\\x.txt"},
        {"control byte", "bad\x01name.txt"},
        {"escape in a folder", "di\x1br\\x.txt"},
        {"delete byte", "del\x7f.txt"},
        // The renaming's own names: it would delete them, or what they replace.
        {"temporary file", "notes.temp"},
        {"trash file", "notes.trash"},
        {"temporary folder", "a.temp\\x.txt"},
        {"trash folder", "a.trash\\x.txt"},
    };
    // Each row starts from an empty work folder, a new recorder and a new log sink, so whatever is
    // found afterwards comes from that one name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(folder_ / "work");
        fs::create_directories(dir_);
        // A layout puts the name into the archive exactly as the table has it, without needing a
        // file of that name on disk.
        const fs::path archive = reference_.Layout(OneFileLayout(c.name));
        analytics_ = std::make_shared<tests::RecordingAnalytics>();
        vemo::log::test::ScopedSink<> log;

        EXPECT_EQ(Extract(archive), 54);

        // At most the folders of safe parts before the bad one, each empty.
        for (const std::string& entry : Tree(folder_ / "work")) {
            EXPECT_EQ(entry.back(), '/') << entry;
        }
        EXPECT_FALSE(fs::exists(folder_ / "x.txt"));
        EXPECT_FALSE(fs::exists(folder_ / "b.txt"));
        EXPECT_FALSE(fs::exists("/abs.txt"));
        const std::vector<std::string> reports = Reports();
        EXPECT_EQ(reports.size(), 1u);
        if (!reports.empty()) {
            // A search from position 0 backwards matches only at the start, so this compares the
            // beginning of the report and leaves the text after the message open.
            EXPECT_EQ(reports[0].rfind("ReportAnalyticsError(2,Unsafe Archive Entry Name,", 0),
                      0u)
                << reports[0];
        }
        bool logged = false;
        for (const vemo::log::Entry& entry : log->Entries()) {
            logged |= entry.source == "Extractor" && entry.level == vemo::log::kError;
        }
        EXPECT_TRUE(logged);
    }
}

// A name that ends in ".exe" gets 0755 and other files 0644. The entry x.exe.txt shows that the
// ending counts and not an ".exe" somewhere in the name. The fixture's umask of 022 leaves these
// modes as they are.
TEST_F(ExtractorTest, ModesComeFromTheNames) {
    ASSERT_EQ(Extract(Pack({{"Agent.exe", "p"},
                            {"Agent.1234/Agent.exe", "p"},
                            {"Agent.1234/notes.txt", "t"},
                            {"Readme.txt", "t"},
                            {"Data/deep/er/x.exe.txt", "t"}})),
              0);
    struct Case {
        const char* path;
        fs::perms perms;
    } cases[] = {
        {"Agent.exe", fs::perms(0755)},
        {"Agent.1234/Agent.exe", fs::perms(0755)},
        {"Agent.1234/notes.txt", fs::perms(0644)},
        {"Readme.txt", fs::perms(0644)},
        {"Data/deep/er/x.exe.txt", fs::perms(0644)},
        {"Agent.1234", fs::perms(0755)},
        {"Data", fs::perms(0755)},
        {"Data/deep/er", fs::perms(0755)},
    };
    for (const Case& c : cases) {
        // Reads the entry itself without following it, so a link could not pass with its target's
        // mode.
        EXPECT_EQ(fs::symlink_status(dir_ / c.path).permissions(), c.perms) << c.path;
    }
}

TEST_F(ExtractorTest, AnEntryLargerThanTheFreeSpaceRaises12BeforeItIsWritten) {
    const uint64_t size = 10000;
    struct Case {
        uint64_t free;
        int code;
    } cases[] = {{size - 1, 12}, {0, 12}, {size, 0}};
    // The limit is exact: with 9999 bytes free the 10000-byte entry fails with 12, and with 10000
    // free it is written.
    const fs::path archive = Pack({{"Big.bin", std::string(size, 'b')}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.free);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        analytics_ = std::make_shared<tests::RecordingAnalytics>();
        onFreeSpace_ = [&](const std::string&) { return c.free; };
        int32_t fileCount = -1;
        EXPECT_EQ(Extract(archive, &fileCount), c.code);
        if (c.code == 12) {
            // The report carries the size needed, not the space found, so it is the same text for
            // 9999 and for 0 bytes free. Not even an empty temporary file is left behind.
            EXPECT_EQ(Reports(), std::vector<std::string>{CodeReport(12, "10000")});
            EXPECT_EQ(Tree(dir_), std::vector<std::string>{});
            EXPECT_EQ(fileCount, 0);
        } else {
            EXPECT_EQ(Tree(dir_), std::vector<std::string>{"Big.bin"});
        }
    }
    ASSERT_FALSE(spaceAsked_.empty());
    // The question is asked for the file's own temporary path, which does not exist yet at that
    // moment.
    EXPECT_EQ(spaceAsked_.back(), (dir_ / "Big.bin.temp").string());
}

TEST_F(ExtractorTest, FreeSpaceWithoutASeamAsksTheFileSystem) {
    ExtractionContext context = Context(Open(Pack({{"a.txt", "a"}})));
    // An empty callback sends the extractor to the real file system, which needs room for one byte
    // here.
    context.freeSpace = nullptr;
    EXPECT_EQ(CodeOf([&] { Extractor::ExtractArchive(context, ""); }), 0);
    EXPECT_EQ(ReadFile(dir_ / "a.txt"), "a");
}

// The first rename fails on an entry in the way of the old folder's ".trash" name; the wait
// callback clears it on its nth call (0: never).
TEST_F(ExtractorTest, RenameAttemptsAreRepeatedAfterAPause) {
    // Six attempts have five pauses between them. Clearing the way at pause 2 lets the third
    // attempt work and at pause 5 the sixth, the last; if it is never cleared, all six fail and 55
    // is thrown after five pauses.
    struct Case {
        const char* label;
        int clearAtWait;
        bool quitAtFirstWait;
        int code;
        size_t waits;
        bool renamed;
    } cases[] = {
        {"works on the third attempt", 2, false, 0, 2, true},
        {"works on the last attempt", 5, false, 0, 5, true},
        {"fails every attempt", 0, false, 55, 5, false},
        {"quit while waiting", 0, true, 0, 1, false},
    };
    const fs::path archive = Pack(kAgentFiles);
    const std::string conflict = MessageReport("Rename Conflicting Files Failure", dir_.string());
    const std::string retried =
        MessageReport("Retry rename temporary files succeeded after failing", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dir_);
        WriteText(dir_ / "Agent.1234" / "old.txt", "old");
        analytics_ = std::make_shared<tests::RecordingAnalytics>();
        waits_.clear();
        controller_ = std::make_unique<tests::FakeController>();
        // Planted once the leftovers are gone, before the first file is written.
        onFreeSpace_ = [&](const std::string&) {
            // A folder cannot be renamed onto a file, so this file blocks moving Agent.1234 aside.
            // The callback runs for every file, hence the check that plants it just once.
            if (!fs::exists(dir_ / "Agent.1234.trash")) WriteText(dir_ / "Agent.1234.trash", "x");
            return UINT64_MAX;
        };
        onWait_ = [&](int wait) {
            // Pauses count from 1, so a row with 0 never matches and the file stays in the way.
            if (wait == c.clearAtWait) fs::remove(dir_ / "Agent.1234.trash");
            if (c.quitAtFirstWait) controller_->RequestQuit(nullptr);
        };

        EXPECT_EQ(Extract(archive), c.code);

        EXPECT_EQ(waits_, std::vector<int32_t>(c.waits, 250));
        // Each failed attempt reports the conflict, and each but the sixth is followed by a pause.
        // Failing for good therefore gives one report more than pauses, 6 against 5. A quit during
        // the first pause ends with one of each, and without an error.
        std::vector<std::string> expected(c.code == 55 ? c.waits + 1 : c.waits, conflict);
        if (c.renamed) expected.push_back(retried);
        EXPECT_EQ(Reports(), expected);
        // A run that gives up or quits leaves the old folder in place and the new one under its
        // temporary name. The ".trash" name is free again only where the wait cleared it; the old
        // folder that then passes through it is deleted.
        EXPECT_EQ(fs::exists(dir_ / "Agent.1234" / "Agent.exe"), c.renamed);
        EXPECT_EQ(fs::exists(dir_ / "Agent.1234" / "old.txt"), !c.renamed);
        EXPECT_EQ(fs::exists(dir_ / "Agent.1234.temp"), !c.renamed);
        EXPECT_EQ(fs::exists(dir_ / "Agent.1234.trash"), c.clearAtWait == 0);
    }
}

TEST_F(ExtractorTest, AQuitDuringTheExtractionLeavesTempEntriesAndRenamesNothing) {
    WriteText(dir_ / "Agent.1234" / "old.txt", "old");
    // The quit arrives while the first file is being prepared, after its space has been asked for
    // but before it is written.
    onFreeSpace_ = [&](const std::string&) {
        controller_->RequestQuit(nullptr);
        return UINT64_MAX;
    };
    int32_t fileCount = 0;
    // A quit is not a failure: the call returns normally, so the caller has to look at the
    // controller to know that nothing was renamed.
    EXPECT_EQ(Extract(Pack(kAgentFiles), &fileCount), 0);
    // The file under way is finished; nothing after it is started.
    EXPECT_EQ(fileCount, 1);
    EXPECT_EQ(spaceAsked_.size(), 1u);
    const std::vector<std::string> tree = Tree(dir_);
    EXPECT_EQ(std::count(tree.begin(), tree.end(), "Agent.1234/old.txt"), 1);
    size_t temp = 0;
    // Each comparison adds 0 or 1. The temporary folder counts as well, so the check holds
    // whichever entry came first.
    for (const std::string& entry : tree) temp += entry.find(".temp") != std::string::npos;
    EXPECT_GE(temp, 1u);
    EXPECT_TRUE(waits_.empty());
    EXPECT_TRUE(Reports().empty());
}

TEST_F(ExtractorTest, AQuitBeforeTheStartExtractsNothing) {
    controller_->RequestQuit(nullptr);
    ExtractionContext context = Context(Open(Pack(kAgentFiles)));
    EXPECT_EQ(CodeOf([&] { Extractor::ExtractArchive(context, ""); }), 0);
    // With the quit already set, not even the temporary folders are made.
    EXPECT_EQ(Tree(dir_), std::vector<std::string>{});
    EXPECT_TRUE(Verify(Pack(kAgentFiles)));  // verification after a quit does not judge
}

// A folder on disk opened as an archive lists names of any length; one that does not fit the
// name buffer is an enumeration failure.
const std::string kPart(64, 'p');
// Three parts of 64 characters, each with its separator: 3 * 65 = 195. With 64 more the name has
// 259 characters and is still read whole, as the test of the path too long for the disk shows;
// with 66 more it has 261 and does not fit.
const std::string kLongFolder = kPart + "/" + kPart + "/" + kPart + "/";  // 195 characters

TEST_F(ExtractorTest, EnumerationFailuresRaise54) {
    struct Case {
        const char* label;
        // A function rather than a path, so each archive is built when its row runs and a failure
        // to build it shows under that row's label.
        std::function<fs::path()> archive;
        std::string report;
    } cases[] = {
        {"listfile misses a file",
         [&] {
             return reference_.Layout(
                 "{\"listfile\": false, \"files\": [{\"name\": \"a.txt\", \"data\": \"a\"},"
                 " {\"name\": \"b.txt\", \"data\": \"b\"},"
                 " {\"name\": \"(listfile)\", \"data\": \"a.txt\\r\\n\"}]}");
         },
         "Enumerate Archive Failure: 1"},
        {"name longer than the buffer",
         [&] { return Source({{"a.txt", "a"}, {kLongFolder + std::string(66, 'n'), "n"}}); },
         "Enumerate Archive Failure: 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        analytics_ = std::make_shared<tests::RecordingAnalytics>();
        EXPECT_EQ(Extract(c.archive()), 54);
        EXPECT_EQ(Reports(), std::vector<std::string>{MessageReport(c.report, "")});
        // The first name may have been read before the failure, but nothing is renamed into place
        // once the enumeration has failed.
        EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
    }
}

// The longest name a listfile keeps is read whole, but its path is longer than a disk file's
// path may be: it fails as a file that cannot be created, and is never cut to fit.
TEST_F(ExtractorTest, APathTooLongForTheDiskFails51) {
    const std::string name = kLongFolder + std::string(64, 'n');
    ASSERT_EQ(name.size(), 259u);
    std::string archiveName = name;
    // The layout takes the name with the archive's separator. The expected detail below is built
    // from this same name, so a path cut short would not match it.
    std::replace(archiveName.begin(), archiveName.end(), '/', '\\');
    ExtractionContext context = Context(Open(reference_.Layout(OneFileLayout(archiveName))));
    ErrorDetails details;
    EXPECT_EQ(CodeOf([&] { Extractor::ExtractArchive(context, ""); }, &details), 51);
    EXPECT_EQ(details, (ErrorDetails{{"file", Extractor::TempPath(dir_.string(), archiveName)}}));
    for (const std::string& entry : Tree(dir_)) EXPECT_EQ(entry.back(), '/') << entry;
}

TEST_F(ExtractorTest, NoArchiveGives73) {
    ExtractionContext context = Context(0);
    // A handle of 0 stands for no archive. The code is thrown without a report, unlike the
    // failures of the single steps.
    EXPECT_EQ(CodeOf([&] { Extractor::ExtractArchive(context, ""); }), 73);
    EXPECT_TRUE(Reports().empty());
}

TEST_F(ExtractorTest, ASubPathExtractsThatFolderOnly) {
    ZFileArchiveHandle handle = 0;
    // Opened without Open(), which would list the handle for TearDown to close. A sub-path changes
    // the handle in the context, and the test closes that one itself.
    ASSERT_TRUE(Quillmar::Kelvat::ZFileOpenArchive(&handle, Pack(kAgentFiles).c_str(), 1, 0));
    ExtractionContext context = Context(handle);
    EXPECT_EQ(CodeOf([&] { Extractor::ExtractArchive(context, "Agent.1234"); }), 0);
    EXPECT_NE(context.archive, handle);  // the view took the archive's place
    EXPECT_TRUE(Quillmar::Kelvat::ZFileCloseArchive(context.archive));
    // Names are relative to the sub-path, so this Agent.exe is the one from inside the folder,
    // entry 1 of the list, and not the top-level program, entry 0.
    EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"Agent.exe", "fake_agent.py"}));
    EXPECT_EQ(ReadFile(dir_ / "Agent.exe"), kAgentFiles[1].second);
}

TEST_F(ExtractorTest, SingleStepFailuresCarryTheirCodesAndDetails) {
    const ZFileArchiveHandle archive = Open(Pack({{"Readme.txt", "r"}, {"Data/x.txt", "x"}}));
    // A plain file under the temporary folder's name makes every attempt to create that folder
    // fail, which is what the three rows with code 50 rely on.
    WriteText(dir_ / "Data.temp", "a file where the folder should be");
    ExtractionContext context = Context(archive);
    const std::string blocked = (dir_ / "Data.temp").string();
    // The folder in the details is the one each call was asked to make: creating parents keeps the
    // '/' that ends the path, while the temporary folder is named without one.
    struct Case {
        const char* label;
        std::function<void()> call;
        int code;
        ErrorDetails details;
        std::vector<std::string> reports;
    } cases[] = {
        {"entry not in the archive", [&] { Extractor::ExtractFile(context, "missing.txt"); }, 53,
         {}, {CodeReport(53, "missing.txt")}},
        {"parent folder blocked", [&] { Extractor::ExtractFile(context, "Data\\x.txt"); }, 50,
         {{"directory", blocked + "/"}}, {CodeReport(50, blocked + "/")}},
        {"temporary folder blocked", [&] { Extractor::CreateTemporaryDirectory(context, "Data"); },
         50, {{"directory", blocked}}, {CodeReport(50, blocked)}},
        {"parent of a path blocked",
         [&] { Extractor::CreateParentDirectory(blocked + "/sub/file", context.analytics); }, 50,
         {{"directory", blocked + "/sub/"}}, {CodeReport(50, blocked + "/sub/")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The context's accessor looks up analytics_ at each call, so the new recorder takes
        // effect although the context was built before the loop.
        analytics_ = std::make_shared<tests::RecordingAnalytics>();
        ErrorDetails details;
        EXPECT_EQ(CodeOf(c.call, &details), c.code);
        EXPECT_EQ(details, c.details);
        EXPECT_EQ(Reports(), c.reports);
    }
    EXPECT_EQ(context.fileCount, 0);
    // Without analytics nothing is reported, and nothing breaks.
    context.analytics = nullptr;
    EXPECT_EQ(CodeOf([&] { Extractor::ExtractFile(context, "missing.txt"); }), 53);
    // Analytics can be absent in two ways, an empty accessor above and here one that returns a
    // null pointer. Both must still lead to the same code.
    context.analytics = [] { return std::shared_ptr<AnalyticsPort>(); };
    EXPECT_EQ(CodeOf([&] { Extractor::ExtractFile(context, "missing.txt"); }), 53);
}

TEST_F(ExtractorTest, CreateParentDirectoryMakesTheMissingFolders) {
    const fs::path file = folder_ / "pkg" / "a" / "b" / "package.kvt";
    EXPECT_EQ(CodeOf([&] { Extractor::CreateParentDirectory(file.string()); }), 0);
    EXPECT_TRUE(fs::is_directory(file.parent_path()));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(fs::status(folder_ / "pkg" / "a").permissions(), fs::perms(0755));
    // Folders that exist already are no error, so the call can be repeated. A bare file name on
    // the next line has no folder part, and there is nothing to create.
    EXPECT_EQ(CodeOf([&] { Extractor::CreateParentDirectory(file.string()); }), 0);
    EXPECT_EQ(CodeOf([&] { Extractor::CreateParentDirectory("package.kvt"); }), 0);
}

// Each row changes the good extraction one way.
TEST_F(ExtractorTest, VerificationComparesEachFileWithTheArchive) {
    const fs::path archive = Pack(kAgentFiles);
    const fs::path outside = folder_ / "copy-of-readme.txt";
    struct Case {
        const char* label;
        std::function<void()> change;
        bool verified;
        std::string report;
    } cases[] = {
        {"as extracted", [] {}, true, ""},
        {"a flipped byte",
         [&] {
             std::string text = ReadFile(dir_ / "Agent.1234" / "Agent.exe");
             // The size stays 9010 bytes, so only the MD5 can reveal this change; the byte lies in
             // the second piece of 4096.
             text[4500] ^= 1;
             WriteText(dir_ / "Agent.1234" / "Agent.exe", text);
         },
         false, "Verify File failure,Agent.1234\\Agent.exe"},
        {"a byte more", [&] { std::ofstream(dir_ / "Readme.txt", std::ios::app) << "!"; }, false,
         "Verify File failure,Readme.txt"},
        {"a missing file", [&] { fs::remove(dir_ / "Readme.txt"); }, false,
         "Verify File failure,Readme.txt"},
        {"an empty file", [&] { WriteText(dir_ / "Readme.txt", ""); }, false,
         "Verify File failure,Readme.txt"},
        {"a link to the same content",
         [&] {
             // The link leads to identical bytes, so comparing content alone would accept it.
             // Verification has to look at the entry itself and refuse a link.
             fs::copy_file(dir_ / "Readme.txt", outside, fs::copy_options::overwrite_existing);
             fs::remove(dir_ / "Readme.txt");
             fs::create_symlink(outside, dir_ / "Readme.txt");
         },
         false, "Verify File failure,Readme.txt"},
        {"a missing folder", [&] { fs::remove_all(dir_ / "Agent.1234"); }, false,
         "No Directory Found,Agent.1234"},
        {"a link in place of the folder",
         [&] {
             // As with the linked file, everything below the folder is intact and reachable. What
             // fails is the folder check, which reports the folder and not a file in it.
             fs::rename(dir_ / "Agent.1234", folder_ / "moved");
             fs::create_directory_symlink(folder_ / "moved", dir_ / "Agent.1234");
         },
         false, "No Directory Found,Agent.1234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Changes from the row before, links among them, must not carry over. The moved folder
        // goes too, since a rename onto a folder with content fails.
        fs::remove_all(dir_);
        fs::remove_all(folder_ / "moved");
        fs::create_directories(dir_);
        ASSERT_EQ(Extract(archive), 0);
        // Replaced after the extraction, so the reports compared below are those of the
        // verification alone.
        analytics_ = std::make_shared<tests::RecordingAnalytics>();
        c.change();
        EXPECT_EQ(Verify(archive), c.verified);
        EXPECT_EQ(Reports(), c.report.empty()
                                 ? std::vector<std::string>{}
                                 : std::vector<std::string>{"ReportAnalyticsError(2," + c.report +
                                                            ")"});
    }
}

// Both rows hold the same content and size, so the stored MD5 is the only difference. A file with
// content but no digest cannot be confirmed and fails, whereas an empty file is judged by its
// size.
TEST_F(ExtractorTest, AFileWithoutAStoredMd5FailsVerification) {
    struct Case {
        const char* label;
        const char* attributes;
        bool verified;
    } cases[] = {
        {"MD5 stored", "", true},
        {"no MD5 stored", ", \"no_attributes\": true", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path archive = reference_.Layout(
            std::string("{\"attributes\": true, \"files\": [{\"name\": \"Readme.txt\", \"data\":"
                        " \"the right size\"") +
            c.attributes + "}]}");
        // The extraction itself does not need the digest: both rows succeed here and write the
        // right bytes.
        ASSERT_EQ(Extract(archive), 0);
        ASSERT_EQ(ReadFile(dir_ / "Readme.txt"), "the right size");
        EXPECT_EQ(Verify(archive), c.verified);
    }
}

}  // namespace
}  // namespace Bootstrapper
