// Partial files shared between processes: the helper tests below (disabled, so that only the
// tests here start them) run in a second copy of this program and talk over its standard
// input and output, in lines that start with "@@ ".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/file/FileError.h"
#include "streaming/storage/PartialFile.h"
#include "streaming/storage/StorageTestSupport.h"
#include "tests/support/TempFolder.h"

namespace Quillmar::Storage {
namespace {

using Testing::Child;
using Testing::Pattern;
using Testing::ReadLayout;
using Testing::Slurp;

// Three blocks: two of 16384 bytes and a last one of 7232, so the stored bits below are bits 0 to
// 2.
constexpr int64_t kSize = 40000;
constexpr int32_t kVersion = 7;

// Lets failed open attempts follow each other at once instead of waiting out the retry schedule.
void NoPause(uint32_t) {}

// Flushed line by line: output that does not go to a terminal is buffered, and the other process
// waits for each line before it goes on.
void Say(const std::string& line) {
    std::printf("@@ %s\n", line.c_str());
    std::fflush(stdout);
}

// Cuts a layout line down to its part from the last "bits=" on. A line without that text makes
// substr throw, which fails the test.
std::string Bits(const std::string& line) {
    return line.substr(line.rfind("bits="));
}

// Follows the link to the running program, so the helper process is the same build as the tests.
// Empty when the link cannot be read.
std::string SelfPath() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// Returns either layout through the common base, so one test body can serve both.
std::unique_ptr<PartialFileBase> OpenLayout(bool split, const std::string& path,
                                            int64_t size = kSize) {
    const File::FileStack stack = File::GetStackBelowStreaming();
    if (split) return OpenSplitPartialFile(stack, path.c_str(), size, kVersion);
    return OpenPartialFile(stack, path.c_str(), size, kVersion);
}

// The next line the helper said, without its tag; empty when it ended first.
std::string Heard(Child& child) {
    // The test framework of the child prints to the same output; its lines lack the tag and are
    // passed over.
    for (;;) {
        const std::string line = child.ReadLine();
        if (line.empty()) return {};
        if (line.rfind("@@ ", 0) == 0) return line.substr(3);
    }
}

// Helper: opens the partial file, writes and flushes block 0, then holds it until its input
// ends.
TEST(PartialFileHolder, DISABLED_Hold) {
    // Both values are set by StartHolder; the command line only selects this test.
    const char* path = std::getenv("VASTMOOR_HOLDER_PATH");
    const char* layout = std::getenv("VASTMOOR_HOLDER_LAYOUT");
    ASSERT_NE(path, nullptr);
    ASSERT_NE(layout, nullptr);
    SetOpenRetryPause(&NoPause);
    auto file = OpenLayout(std::strcmp(layout, "split") == 0, path);
    if (file == nullptr) {
        Say("open failed");
        return;
    }
    Say(std::string("open readonly=") + (file->IsReadOnly() ? "1" : "0"));
    const std::string block = Pattern(16384, 1);
    // "wrote" is said after the flush, so once the parent hears it, block 0 and its bit can be
    // read from the disk.
    Say(file->WriteBlocks(block.data(), 0, 16384) && file->Flush() ? "wrote" : "write failed");
    char ignored[64];
    // Blocks until the parent closes its end of the input; read then returns 0 and the holder goes
    // on to close the file.
    while (read(0, ignored, sizeof ignored) > 0) {
    }
    // The destructor has to finish before "closed" is said, since the parent takes that line as
    // the sign that the file has been let go.
    file.reset();
    Say("closed");
}

// Runs every test once per layout, with true for the split one. Each test works on a new path in
// its own folder, while the pause hook is process-wide and therefore reset in TearDown.
class LockFileTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        SetOpenRetryPause(&NoPause);
        File::ClearFileErrors();
        path_ = folder_.Path() + "/shared.bin";
    }
    void TearDown() override { SetOpenRetryPause(nullptr); }

    bool Split() const { return GetParam(); }
    // The layout names that ReadLayout takes; the holder is told "split" or "single" instead.
    const char* Kind() const { return Split() ? "meta" : "ptv3"; }

    // Returns after the holder has reported that it owns the lock and has written block 0. The
    // tests therefore need no sleeps to bring the two processes into order.
    std::unique_ptr<Child> StartHolder() {
        // The helper is a disabled test, so the filter alone would not run it; the second flag is
        // needed too.
        auto child = std::make_unique<Child>(
            std::vector<std::string>{SelfPath(), "--gtest_filter=PartialFileHolder.DISABLED_Hold",
                                     "--gtest_also_run_disabled_tests"},
            std::vector<std::string>{
                "VASTMOOR_HOLDER_PATH=" + path_,
                std::string("VASTMOOR_HOLDER_LAYOUT=") + (Split() ? "split" : "single")});
        EXPECT_TRUE(child->Started());
        EXPECT_EQ(Heard(*child), "open readonly=0");
        EXPECT_EQ(Heard(*child), "wrote");
        return child;
    }

    // Writes the last block as the second process and says what the disk shows afterwards.
    std::string WriteLastBlock(PartialFileBase& file) {
        // This is block 2. It starts at 32768 and 32768 + 7232 is exactly the file's size, which
        // is why a length that is not a whole block is accepted.
        const std::string last = Pattern(7232, 3);
        EXPECT_TRUE(file.WriteBlocks(last.data(), 32768, 7232));
        EXPECT_TRUE(file.Flush());
        EXPECT_EQ(Slurp(path_).substr(32768, 7232), last) << "data writes always reach the file";
        return Bits(ReadLayout(Kind(), path_, kSize));
    }

    tests::TempFolder folder_{"vastmoor-lock"};
    std::string path_;
};

TEST_P(LockFileTest, TheSecondOpenerIsReadOnlyAndSkipsMetadataWrites) {
    auto holder = StartHolder();
    // The holder is alive, so this open goes on without the lock and still loads the bits that the
    // holder stored.
    auto file = OpenLayout(Split(), path_);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->IsReadOnly());
    EXPECT_TRUE(file->IsRangePresent(0, 16384)) << "it reads what the holder recorded";
    // The write and the flush both report success, yet the stored bits still show block 0 alone:
    // without the lock the metadata step is skipped and counts as done.
    EXPECT_EQ(WriteLastBlock(*file), "bits=01");
    file.reset();
    EXPECT_EQ(Bits(ReadLayout(Kind(), path_, kSize)), "bits=01") << "its close wrote nothing";
    EXPECT_TRUE(std::filesystem::exists(path_ + ".lock")) << "the holder's lock stays";
    // The end of its input lets the holder run its normal close, which removes the lock file.
    holder->CloseInput();
    EXPECT_EQ(Heard(*holder), "closed");
    EXPECT_EQ(holder->Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".lock"));
}

TEST_P(LockFileTest, ALiveHolderIsNeverJoinedEvenWhenItsLockLooksStale) {
    auto holder = StartHolder();
    const std::string lock = path_ + ".lock";
    // Untouched for ten minutes, by its time.
    struct timespec old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
    // Ten minutes is far beyond the 50 seconds of kLockStaleMilliseconds, so the lock looks
    // abandoned by its time although the holder still has it open.
    ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), old, 0), 0);
    auto file = OpenLayout(Split(), path_);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->IsReadOnly());
    // Cleared after the open, which failed to get the lock as well, so that the chain below comes
    // from the write alone.
    File::ClearFileErrors();
    // The old time makes the metadata write try to take the lock. The try fails against the living
    // holder, and the file stays read-only.
    EXPECT_EQ(WriteLastBlock(*file), "bits=01");
    EXPECT_TRUE(file->IsReadOnly());
    const File::ErrorChainNode* head = File::GetFileErrorState()->head;
    ASSERT_NE(head, nullptr) << "the stale lock was tried";
    EXPECT_EQ(head->code, File::kErrorLockFile);
    EXPECT_EQ(head->source, File::kSourceStorageLock);
    EXPECT_EQ(
        std::string(head->raw),
        "Quillmar::Storage::PartialFileBase::Locking::CreateLockFile - Fail to create lock: " +
            lock);
    EXPECT_EQ(File::GetFileErrorState()->lastError, File::kErrorLockFile);
}

TEST_P(LockFileTest, AKilledHoldersLockIsTakenOverAtOnce) {
    auto holder = StartHolder();
    holder->Kill();
    // Waiting here also makes sure that the holder is gone before the file is opened again.
    EXPECT_EQ(holder->Wait(), 128 + SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(path_ + ".lock")) << "a killed holder leaves its file";
    auto file = OpenLayout(Split(), path_);
    ASSERT_NE(file, nullptr);
    // The lock file is only moments old, so its age cannot be the reason: the open succeeds
    // because no living process holds it.
    EXPECT_FALSE(file->IsReadOnly());
    EXPECT_TRUE(file->IsRangePresent(0, 16384)) << "what the holder flushed stays";
    // Bit 0 comes from the killed holder and bit 2 from this write: 1 + 4 = 5.
    EXPECT_EQ(WriteLastBlock(*file), "bits=05");
    file.reset();
    EXPECT_FALSE(std::filesystem::exists(path_ + ".lock"));
}

// The names end in Single or Split instead of a bare index, so a failure shows its layout.
INSTANTIATE_TEST_SUITE_P(Layouts, LockFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Split" : "Single"; });

TEST(PartialFileLock, OneProcessHoldsTheLockOnce) {
    tests::TempFolder folder("vastmoor-lock");
    const std::string lock = folder.Path() + "/x.lock";
    File::StreamRecord* first = PartialFileBase::Locking::CreateLockFile(lock.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(PartialFileBase::Locking::CreateLockFile(lock.c_str()), nullptr)
        << "the lock is exclusive even within the process";
    EXPECT_FALSE(PartialFileBase::Locking::IsLockStale(lock.c_str()));
    // CreateLockFile returns the handle alone, and ReleaseLock also needs the path to delete the
    // file, so the record is put together here.
    PartialFileBase::LockRecord record{first, lock};
    PartialFileBase::Locking::ReleaseLock(record);
    EXPECT_EQ(record.handle, nullptr);
    EXPECT_FALSE(std::filesystem::exists(lock));
    EXPECT_TRUE(PartialFileBase::Locking::IsLockStale(lock.c_str())) << "no file: nobody holds it";
}

// A holder deletes its lock file before it lets the lock go; whoever locked the deleted file
// meanwhile must see that the name has moved on.
TEST(PartialFileLock, ALockedFileNoLongerUnderItsNameIsNotTheLock) {
    tests::TempFolder folder("vastmoor-lock");
    const std::string lock = folder.Path() + "/y.lock";
    File::StreamRecord* held = PartialFileBase::Locking::CreateLockFile(lock.c_str());
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(PartialFileBase::Locking::PathNamesOpenFile(lock.c_str(), held));
    // Only the name goes away; the open handle keeps the old file and its lock alive, as in the
    // middle of a holder's release.
    ASSERT_EQ(unlink(lock.c_str()), 0);
    EXPECT_FALSE(PartialFileBase::Locking::PathNamesOpenFile(lock.c_str(), held));
    // The path exists again but leads to another file, so the check has to compare the files
    // themselves and not just find the name.
    Testing::Spit(lock, "");
    EXPECT_FALSE(PartialFileBase::Locking::PathNamesOpenFile(lock.c_str(), held))
        << "a new file under the old name";
    // The lock belongs to the file and not to its name, so the old handle, still open, does not
    // stand in the way.
    File::StreamRecord* next = PartialFileBase::Locking::CreateLockFile(lock.c_str());
    EXPECT_NE(next, nullptr) << "the new file is free to lock";
    File::Close(next);
    File::Close(held);
}

// Helper: on a 64 KiB file system of its own, a data file that fills it is adopted, and the
// header cannot be written.
TEST(PartialFileDiskFull, DISABLED_Run) {
    const char* dir = std::getenv("VASTMOOR_DISKFULL_DIR");
    ASSERT_NE(dir, nullptr);
    // A mount namespace of its own, with propagation switched off, keeps the small file system
    // visible to this process alone and lets it vanish when the process ends.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
        // The parent turns a line that begins with "skip " into a skipped test, so a system that
        // forbids this causes no failure.
        Say(std::string("skip no private mount namespace: ") + std::strerror(errno));
        return;
    }
    if (mount("tmpfs", dir, "tmpfs", 0, "size=64k") != 0) {
        Say(std::string("skip no tmpfs: ") + std::strerror(errno));
        return;
    }
    const std::string path = std::string(dir) + "/full.bin";
    Testing::Spit(path, Pattern(65536));
    // The open must find a file of exactly the expected size to adopt it as complete; a file cut
    // short would take another path.
    if (std::filesystem::file_size(path) != 65536) {
        Say("skip the data file does not fit");
        return;
    }
    // Static, because a lambda passed as a plain function pointer cannot capture a local variable.
    static int pauses = 0;
    SetOpenRetryPause([](uint32_t) { ++pauses; });
    File::ClearFileErrors();
    auto file = OpenPartialFile(File::GetStackBelowStreaming(), path.c_str(), 65536, 1);
    Say(std::string("opened=") + (file ? "1" : "0") + " pauses=" + std::to_string(pauses) +
        " lock=" + (std::filesystem::exists(path + ".lock") ? "1" : "0"));
    // The chain starts with the message pushed last and ends with the first cause, and the parent
    // expects that order.
    for (const File::ErrorChainNode* node = File::GetFileErrorState()->head; node != nullptr;
         node = node->next) {
        Say(std::to_string(node->code) + " " + std::to_string(node->source) + " " + node->raw);
    }
    Say("end");
}

TEST(PartialFileDiskFull, AFullDiskEndsTheOpenWithTheDiskSpaceMessages) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting the small tmpfs needs root";
    tests::TempFolder folder("vastmoor-full");
    Child child({SelfPath(), "--gtest_filter=PartialFileDiskFull.DISABLED_Run",
                 "--gtest_also_run_disabled_tests"},
                {"VASTMOOR_DISKFULL_DIR=" + folder.Path()});
    ASSERT_TRUE(child.Started());
    const std::string first = Heard(child);
    if (first.rfind("skip ", 0) == 0) GTEST_SKIP() << first.substr(5);
    // One attempt without a pause shows that the disk failure broke off the retries, and lock=0
    // that the lock file was removed on the way out.
    EXPECT_EQ(first, "opened=0 pauses=0 lock=0") << "a disk write failure ends the retries";
    EXPECT_EQ(Heard(child), "0 22 Storage::PartialFile::RebuildHeader - Failed to write to disk");
    EXPECT_EQ(Heard(child), "11 22 Failed to create data archive - Insufficient disk space");
    const std::string cause = Heard(child);
    // Only the code, the source and the start of the message are compared; the rest is shown if
    // the check fails.
    EXPECT_EQ(cause.substr(0, 25), "11 1 Win32 Write (112) - ") << cause;
    child.CloseInput();
    // Reads on to the end of the output, so that the child cannot stall on a full pipe while Wait
    // waits for it.
    while (!Heard(child).empty()) {
    }
    EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace Quillmar::Storage
