/*
 * Checks the mapping from errno to the Windows numbering, both with real failing system calls and
 * with codes passed in directly. The fixture supplies a temporary folder holding one empty file,
 * and Fails turns the errno of a failing call into its mapped number. The remaining tests cover
 * codes that are awkward to provoke, a code without a table entry, and the separation of the last
 * error between threads.
 */
#include "platform/ErrorCodes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace platform {
namespace {

class ErrorCodesOnFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/errorcodes.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        file_ = dir_ + "/file";
        int fd = open(file_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    void TearDown() override {
        // The file goes first because rmdir removes only empty folders.
        unlink(file_.c_str());
        rmdir(dir_.c_str());
    }
    // Runs a failing call and maps the errno it left.
    template <typename F>
    uint32_t Fails(F call) {
        // Clearing errno keeps a value left by an earlier call from being taken for this one's.
        errno = 0;
        EXPECT_LT(call(), 0);
        return ErrorFromErrno(errno);
    }
    std::string dir_, file_;
};

// The failures the file code meets, produced for real, land on the numbers its logic tests.
TEST_F(ErrorCodesOnFiles, RealFailuresMapToWindowsNumbers) {
    EXPECT_EQ(Fails([&] { return open((dir_ + "/missing").c_str(), O_RDONLY); }),
              kErrorFileNotFound);
    // A regular file in the middle of a path gives ENOTDIR, unlike the missing last component
    // above.
    EXPECT_EQ(Fails([&] { return open((file_ + "/below").c_str(), O_RDONLY); }),
              kErrorPathNotFound);
    EXPECT_EQ(Fails([&] { return open(file_.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600); }),
              kErrorFileExists);
    EXPECT_EQ(Fails([&] { return open(dir_.c_str(), O_WRONLY); }), kErrorAccessDenied);
    EXPECT_EQ(Fails([&] { return mkdir(dir_.c_str(), 0700); }), kErrorFileExists);
    // The file made in SetUp keeps the folder non-empty, so this call fails and leaves the folder
    // in place.
    EXPECT_EQ(Fails([&] { return rmdir(dir_.c_str()); }), kErrorDirNotEmpty);
    EXPECT_EQ(Fails([&] { return static_cast<int>(read(-1, nullptr, 0)); }), kErrorInvalidHandle);
    // 300 characters exceed the 255-byte limit that common file systems set for one name.
    std::string longName(300, 'n');
    EXPECT_EQ(Fails([&] { return open((dir_ + "/" + longName).c_str(), O_RDONLY); }),
              kErrorFilenameExcedRange);

    // Writes to this Linux device fail with ENOSPC, so a full disk can be tested without filling
    // one.
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_EQ(Fails([&] { return static_cast<int>(write(full, "x", 1)); }), kErrorDiskFull);
    close(full);

    // flock locks belong to the open file description, so two separate opens conflict even within
    // one process. A duplicated descriptor would share the lock. LOCK_NB makes the second attempt
    // fail at once instead of waiting forever.
    int a = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    int b = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(a, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(Fails([&] { return flock(b, LOCK_EX | LOCK_NB); }), kErrorSharingViolation);
    close(a);
    close(b);
}

TEST(ErrorCodes, TableAndUnmappedCodes) {
    struct Case { int err; uint32_t expected; };
    for (const Case& c : {Case{0, kErrorSuccess}, {EACCES, kErrorAccessDenied},
                          {EPERM, kErrorAccessDenied}, {EDQUOT, kErrorDiskFull},
                          {ETXTBSY, kErrorSharingViolation}, {ENOMEM, kErrorNotEnoughMemory},
                          {EPIPE, kErrorBrokenPipe}, {ETIMEDOUT, kErrorTimeout}}) {
        EXPECT_EQ(ErrorFromErrno(c.err), c.expected) << c.err;
    }
    // No Windows counterpart: the errno survives, flagged, and collides with nothing known.
    EXPECT_EQ(ErrorFromErrno(EHOSTDOWN), kUnmappedErrorFlag | EHOSTDOWN);
}

TEST(ErrorCodes, LastErrorIsPerThread) {
    EXPECT_EQ(SetLastErrorFromErrno(ENOENT), kErrorFileNotFound);
    // Starting from 1 shows that the thread really stored the 0 it read.
    uint32_t seenOnOther = 1;
    std::thread other([&] {
        seenOnOther = LastError();
        SetLastError(kErrorDiskFull);
    });
    // Joining first makes the thread's write to seenOnOther visible here and ensures its
    // SetLastError has already run when this thread's value is checked.
    other.join();
    EXPECT_EQ(seenOnOther, kErrorSuccess);
    EXPECT_EQ(LastError(), kErrorFileNotFound);
}

}  // namespace
}  // namespace platform
