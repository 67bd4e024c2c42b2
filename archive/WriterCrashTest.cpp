// A change session that dies, or whose file layer fails once, leaves the old archive or the new
// one, never a broken one. Kills happen in a child: this test program run again with only the
// child's test selected.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveGlobals.h"
#include "archive/FileApi.h"
#include "archive/SpecialTestSupport.h"
#include "archive/Writer.h"
#include "archive/WriterTestSupport.h"
#include "archive/ZFile.h"
#include "base/file/File.h"
#include "base/hash/Md5.h"

extern char** environ;

namespace {

using namespace Quillmar::Kelvat;
using archive_api_test::NewestMessage;
using archive_api_test::ReadWhole;
using archive_api_test::ScopedArchive;
using special_test::FileSpec;
using special_test::LayoutOf;
// name -> MD5 of the content (hex)
using Contents = std::map<std::string, std::string>;
using writer_test::Md5Hex;
using writer_test::Text;

constexpr const char* kChildArchive = "VASTMOOR_WRITER_CHILD_ARCHIVE";
constexpr const char* kChildMidFile = "VASTMOOR_WRITER_CHILD_MID_FILE";
constexpr const char* kCrashAt = "VASTMOOR_WRITER_CRASH_AT";
constexpr const char* kChildOpenOnly = "VASTMOOR_WRITER_CHILD_OPEN_ONLY";
constexpr int kChildOpenRefused = 3;



const std::vector<FileSpec> kOldFiles = {{"Data\\A.txt", Text(5000, 1)},
                                         {"Data\\B.bin", std::string(3000, 'b')},
                                         {"Data\\C.txt", Text(20000, 2)}};
const std::string kBig = Text(150000, 3);
const std::string kNewA = Text(7000, 4);
const std::string kNewC = Text(20000, 5);  // C's size: rewritten in place

Contents OldContents() {
    Contents contents;
    for (const FileSpec& file : kOldFiles) contents[file.name] = Md5Hex(file.data);
    return contents;
}

Contents NewContents() {
    Contents contents = OldContents();
    contents.erase("Data\\B.bin");
    contents["Data\\A.txt"] = Md5Hex(kNewA);
    contents["New\\Big.txt"] = Md5Hex(kBig);
    contents["Data\\C.txt"] = Md5Hex(kNewC);
    return contents;
}

// Creates and writes a file in pieces; on any failure the partial file is deleted again, as an
// application would. killMidFile ends the process halfway through the data.
bool WriteFile(ZFileArchiveHandle handle, const char* name, const std::string& data,
               uint32_t flags, bool killMidFile) {
    System_Kelvat::HZFILERecord* file = nullptr;
    if (!ZFileCreateFile(name, handle, data.size(), flags, &file)) return false;
    bool ok = true;
    const size_t piece = 40000;
    for (size_t done = 0; ok && done < data.size(); done += piece) {
        if (killMidFile && done >= data.size() / 2) ::kill(::getpid(), SIGKILL);
        const size_t count = std::min(piece, data.size() - done);
        ok = ZFileWriteFile(static_cast<uint32_t>(count), file, data.data() + done);
    }
    ok = ZFileCloseFile(file) && ok;
    if (!ok) DeleteArchiveFile(handle, name);
    return ok;
}

// The session: B deleted, a large compressed file added, A replaced, C rewritten in place. Returns what the archive
// should hold if the changes are written, given the steps that succeeded; nullopt when the
// archive did not even open.
std::optional<Contents> RunSession(const std::filesystem::path& path, bool killMidFile) {
    ZFileArchiveHandle handle = 0;
    if (!ZFileOpenArchive(&handle, path.c_str(), 1, kArchiveForWriting)) return std::nullopt;
    Contents expected = OldContents();
    if (DeleteArchiveFile(handle, "Data\\B.bin") == kDeletedFromArchive) {
        expected.erase("Data\\B.bin");
    }
    if (WriteFile(handle, "New\\Big.txt", kBig, kBlockZComp, killMidFile)) {
        expected["New\\Big.txt"] = Md5Hex(kBig);
    }
    // A replace deletes the old entry first; it is gone when the new one fails.
    if (WriteFile(handle, "Data\\A.txt", kNewA, uint32_t{kCreateReplace} | kBlockZComp, false)) {
        expected["Data\\A.txt"] = Md5Hex(kNewA);
    } else if (!ReadWhole(handle, "Data\\A.txt")) {
        expected.erase("Data\\A.txt");
    }
    // In place: other content in the same room; a failed rewrite is deleted.
    System_Kelvat::HZFILERecord* file = nullptr;
    bool rewritten = ZFileOpenFile(handle, "Data\\C.txt", uint32_t{kOpenFileWrite} | kOpenFileInPlace,
                                   &file) == kOpenedFromArchive;
    if (rewritten) {
        rewritten = ZFileWriteFile(static_cast<uint32_t>(kNewC.size()), file, kNewC.data());
        rewritten = ZFileCloseFile(file) && rewritten;
    }
    if (rewritten) {
        expected["Data\\C.txt"] = Md5Hex(kNewC);
    } else if (DeleteArchiveFile(handle, "Data\\C.txt") == kDeletedFromArchive) {
        expected.erase("Data\\C.txt");
    }
    ZFileCloseArchive(handle);
    return expected;
}

// The run of the session inside the child; only selected by the parent's command line.
TEST(WriterCrashChild, Session) {
    const char* path = std::getenv(kChildArchive);
    if (path == nullptr) GTEST_SKIP() << "run by WriterCrashTest only";
    Quillmar::Kelvat::ZFileGetSettings().repairDisabled = 1;
    if (std::getenv(kChildOpenOnly) != nullptr) {
        // Another program looking at the archive, for reading only.
        ZFileArchiveHandle handle = 0;
        if (!ZFileOpenArchive(&handle, path, 1, kArchiveReadTablesAtOpen)) {
            std::fflush(nullptr);
            std::_Exit(kChildOpenRefused);
        }
        ZFileCloseArchive(handle);
        return;
    }
    RunSession(path, std::getenv(kChildMidFile) != nullptr);
}

class WriterCrashTest : public archive_api_test::ReferenceArchiveTest {
protected:
    static std::filesystem::path BackupOf(const std::filesystem::path& archive) {
        return archive.string() + ".writeCacheBackup";
    }

    // What the reopened archive holds, through the library; nullopt when it does not open.
    static std::optional<Contents> Reopen(const std::filesystem::path& path) {
        ZFileArchiveHandle handle = 0;
        if (!ZFileOpenArchive(&handle, path.c_str(), 1, kArchiveReadTablesAtOpen)) {
            return std::nullopt;
        }
        ScopedArchive archive(handle);
        Contents contents;
        for (const char* name : {"Data\\A.txt", "Data\\B.bin", "Data\\C.txt", "New\\Big.txt"}) {
            if (std::optional<std::string> content = ReadWhole(handle, name)) {
                contents[name] = Md5Hex(*content);
            }
        }
        return contents;
    }

    // The child's end: killed by SIGKILL, or 0 for an ordinary exit; -1 when it did not run.
    static int RunChild(const std::filesystem::path& archive, const char* crashAt, bool midFile,
                        bool openOnly = false) {
        std::vector<std::string> environment;
        for (char** at = environ; *at != nullptr; ++at) {
            if (std::strncmp(*at, "VASTMOOR_WRITER_", 16) != 0) environment.push_back(*at);
        }
        environment.push_back(std::string(kChildArchive) + "=" + archive.string());
        if (crashAt != nullptr) environment.push_back(std::string(kCrashAt) + "=" + crashAt);
        if (midFile) environment.push_back(std::string(kChildMidFile) + "=1");
        if (openOnly) environment.push_back(std::string(kChildOpenOnly) + "=1");
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=WriterCrashChild.Session";
        char* argv[] = {self.data(), filter.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        if (WIFSIGNALED(status)) return WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// A session owns its archive until its changes are written: an open in another process does not
// take the live backup for a dead session's, and a second session in this one cannot start.
TEST_F(WriterCrashTest, ALiveSessionKeepsItsBackupFromOtherOpensAndSessions) {
    const std::filesystem::path path = Layout(LayoutOf(kOldFiles, 1));
    {
        ZFileArchiveHandle first = 0;
        ASSERT_TRUE(ZFileOpenArchive(&first, path.c_str(), 1, kArchiveForWriting));
        ScopedArchive session(first);
        ASSERT_EQ(DeleteArchiveFile(first, "Data\\B.bin"), kDeletedFromArchive) << NewestMessage();
        ASSERT_TRUE(std::filesystem::exists(BackupOf(path)));

        EXPECT_EQ(RunChild(path, nullptr, false, /*openOnly=*/true), kChildOpenRefused);
        EXPECT_TRUE(std::filesystem::exists(BackupOf(path)));

        ZFileArchiveHandle second = 0;
        if (ZFileOpenArchive(&second, path.c_str(), 1, kArchiveForWriting)) {
            ScopedArchive other(second);
            EXPECT_EQ(DeleteArchiveFile(second, "Data\\A.txt"), kDeleteFailed);
        }
        EXPECT_TRUE(std::filesystem::exists(BackupOf(path)));
    }
    EXPECT_FALSE(std::filesystem::exists(BackupOf(path)));
    Contents expected = OldContents();
    expected.erase("Data\\B.bin");
    EXPECT_EQ(Reopen(path), expected) << NewestMessage();
}

TEST_F(WriterCrashTest, AKilledSessionLeavesTheOldArchiveAndACompleteOneTheNew) {
    struct Case {
        const char* crashAt;
        bool midFile;
    } cases[] = {
        {"after-backup", false},  {"after-zero-magic", false}, {nullptr, true},
        {"mid-tables", false},    {"before-flush", false},     {"before-backup-delete", false},
    };
    // Classic tables, and extended tables with piece digests (written before the hash table).
    for (const std::string& layout :
         {LayoutOf(kOldFiles, 1), LayoutOf(kOldFiles, 3, "\"md5_piece\": 65536")}) {
        SCOPED_TRACE(layout.substr(0, 40));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.crashAt != nullptr ? c.crashAt : "mid-file");
            const std::filesystem::path path = Layout(layout);
            const auto original = System_Kelvat::test::ReadBytes(path);
            ASSERT_EQ(RunChild(path, c.crashAt, c.midFile), SIGKILL);
            EXPECT_TRUE(std::filesystem::exists(BackupOf(path)));

            // Killed before the backup went: the open puts the old archive back, byte for byte.
            EXPECT_EQ(Reopen(path), OldContents()) << NewestMessage();
            EXPECT_FALSE(std::filesystem::exists(BackupOf(path)));
            EXPECT_EQ(System_Kelvat::test::ReadBytes(path), original);
        }

        // Undisturbed, the same session writes the new archive, which the reference reader
        // reads alike.
        const std::filesystem::path path = Layout(layout);
        ASSERT_EQ(RunChild(path, nullptr, false), 0);
        EXPECT_FALSE(std::filesystem::exists(BackupOf(path)));
        EXPECT_EQ(Reopen(path), NewContents());
        for (const auto& [name, md5] : NewContents()) {
            EXPECT_EQ(Md5Hex(ReferenceRead(path, name)), md5) << name;
        }
    }
}

// ---- A file layer that fails once ----

int g_failAt = 0;         // the write, set-size or flush that fails (1-based); 0 none
bool g_failLater = false;  // and every one after it
int g_operations = 0;      // counted since the provider was armed

bool CountAndFail(Quillmar::File::FileStackNode* node, Quillmar::File::FileOperation& op) {
    ++g_operations;
    if (g_failAt != 0 && (g_operations == g_failAt || (g_failLater && g_operations > g_failAt))) {
        return false;
    }
    return Quillmar::File::PassOn(node, op);
}

Quillmar::File::FileStackOps MakeFaultProvider() {
    Quillmar::File::FileStackOps ops{};
    for (const Quillmar::File::FileOpcode code :
         {Quillmar::File::kOpWrite, Quillmar::File::kOpWriteAt, Quillmar::File::kOpFlush,
          Quillmar::File::kOpSetSize}) {
        ops.entries[code / 4] = &CountAndFail;
    }
    return ops;
}
const Quillmar::File::FileStackOps kFaultProvider = MakeFaultProvider();

class FaultProviderScope {
public:
    explicit FaultProviderScope(int failAt, bool failLater = false) {
        g_failAt = failAt;
        g_failLater = failLater;
        g_operations = 0;
        pushed_ = Quillmar::File::PushDefaultProvider(&kFaultProvider);
    }
    ~FaultProviderScope() {
        if (pushed_) Quillmar::File::PopDefaultProvider(&kFaultProvider);
        g_failAt = 0;
        g_failLater = false;
    }
    bool Pushed() const { return pushed_; }

private:
    bool pushed_ = false;
};

TEST_F(WriterCrashTest, OneFailedWriteOrFlushLeavesTheOldArchiveOrTheChangesThatSucceeded) {
    int total = 0;
    {
        const std::filesystem::path path = Layout(LayoutOf(kOldFiles, 1));
        FaultProviderScope counting(0);
        ASSERT_TRUE(counting.Pushed());
        ASSERT_EQ(RunSession(path, false), NewContents());
        total = g_operations;
    }
    ASSERT_GT(total, 0);
    // Every operation when there are few, else a spread over all of them, first and last too.
    std::vector<int> points;
    const int most = 48;
    for (int i = 0; i < std::min(total, most); ++i) {
        points.push_back(1 + static_cast<int>(int64_t{i} * (total - 1) / std::max(1, std::min(total, most) - 1)));
    }
    testing::internal::CaptureStderr();
    for (const int failAt : points) {
        SCOPED_TRACE("operation " + std::to_string(failAt) + " of " + std::to_string(total));
        const std::filesystem::path path = Layout(LayoutOf(kOldFiles, 1));
        std::optional<Contents> expected;
        {
            FaultProviderScope fault(failAt);
            expected = RunSession(path, false);
        }
        const std::optional<Contents> found = Reopen(path);
        ASSERT_TRUE(found.has_value()) << NewestMessage();
        EXPECT_FALSE(std::filesystem::exists(BackupOf(path)));
        EXPECT_TRUE(*found == OldContents() || (expected && *found == *expected))
            << found->size() << " files";
    }
    testing::internal::GetCapturedStderr();
}

// A backup that cannot be written back must not be lost: the open fails and the next one, once
// the file can be written, restores.
TEST_F(WriterCrashTest, ARestoreThatCannotWriteFailsTheOpenAndKeepsTheBackup) {
    const std::filesystem::path path = Layout(LayoutOf(kOldFiles, 1));
    const auto original = System_Kelvat::test::ReadBytes(path);
    ASSERT_EQ(RunChild(path, "mid-tables", false), SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(BackupOf(path)));
    const auto damaged = System_Kelvat::test::ReadBytes(path);
    {
        FaultProviderScope noWrites(1, true);
        ZFileArchiveHandle handle = 0;
        EXPECT_FALSE(ZFileOpenArchive(&handle, path.c_str(), 1, kArchiveReadTablesAtOpen));
        EXPECT_EQ(handle, 0u);
        EXPECT_TRUE(System_Kelvat::test::ChainHas("could not be put back")) << NewestMessage();
    }
    EXPECT_TRUE(std::filesystem::exists(BackupOf(path)));
    EXPECT_EQ(System_Kelvat::test::ReadBytes(path), damaged);
    EXPECT_EQ(Reopen(path), OldContents());
    EXPECT_EQ(System_Kelvat::test::ReadBytes(path), original);
    EXPECT_FALSE(std::filesystem::exists(BackupOf(path)));
}

}  // namespace
