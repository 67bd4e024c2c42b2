/*
 * Runs the file API against real files and compares the outcome with independent witnesses:
 * std::filesystem, standard streams, raw system calls and command line tools. The fixture gives
 * its tests a fresh folder under /tmp, opens records through OpenAt and closes the remaining ones
 * at tear-down before the folder goes. Error code, OS error and message live in a state that
 * outlasts the call, so the table tests that check them clear it before each case. Operations
 * driven by opcode go through Dispatch, which leaves their results in the same FileOperation.
 * Working directory, umask and testing hooks belong to the whole process, so a test that changes
 * one puts it back.
 */
#include "base/file/FileStackPosix.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file/File.h"

namespace Quillmar::File {
namespace {

namespace fs = std::filesystem;

// ---- helpers ------------------------------------------------------------------------------

std::string Slurp(const std::string& path) {
    // A file that cannot be opened gives an empty string, the same as an empty file, so a test
    // that must tell the two apart asks fs::exists as well.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces any earlier content. The stream is a temporary, so it is flushed and closed before the
// function returns and the next call sees the whole file.
void Spit(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Output of a command line built from our own paths (single-quoted), for the outside oracles.
std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // A failed start gives empty output; callers that parse numbers notice it because their
    // extraction then fails.
    if (pipe == nullptr) return out;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
    pclose(pipe);
    return out;
}

// Inside single quotes the shell expands nothing, but a quote in the path would end the string
// early. The folder template and the names used here contain none.
std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

int32_t LastCode() {
    return GetFileErrorState()->lastError;
}
uint32_t LastOs() {
    return GetFileErrorState()->lastOsError;
}
// Takes the newest node of the chain, and an empty string when nothing has been recorded, so "" in
// an expectation means that no message was left.
std::string LastMessage() {
    const ErrorChainNode* head = GetFileErrorState()->head;
    return head ? head->raw : "";
}

// The operation is passed by reference and carries the answers back: offset for a position, count
// for a transfer, result for a yes or no. Callers read these from the object they passed in.
bool Dispatch(FileOperation& op) {
    return DispatchFileOperation(CopyDefaultStack(), op);
}

// Failure is reported as -1, which no real position can equal, so a comparison with an expected
// position also catches a failed query.
int64_t PositionOf(StreamRecord* record) {
    FileOperation op;
    op.opcode = kOpGetPosition;
    op.record = record;
    return Dispatch(op) ? op.offset : -1;
}

bool ZeroRange(StreamRecord* record, int64_t offset, int64_t length) {
    FileOperation op;
    op.opcode = kOpZeroRange;
    op.record = record;
    op.offset = offset;
    op.length = length;
    return Dispatch(op);
}

// Holds an flock on a file from another process (flock(1)) until Release.
class OutsideLock {
public:
    // Two pipes tie the holder to this object: one tells us that the lock is taken, the other
    // keeps it until we close our end. The constructor waits for the word "held", so once it
    // returns with Held() true the lock really exists, and the tests need no delay.
    explicit OutsideLock(const std::string& path) {
        int toChild[2], fromChild[2];
        // On failure pid_ and toChild_ keep their -1, so Held() is false and Release has nothing
        // to close or wait for.
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            close(toChild[0]);
            // The child must give up its own copy of the writing end. If it kept one, its "read x"
            // would never see the end of input and Release would wait forever.
            close(toChild[1]);
            close(fromChild[0]);
            close(fromChild[1]);
            // flock takes the exclusive lock before it runs the command and keeps it while the
            // command runs. The echo therefore proves the lock, and the blocked read holds it.
            execlp("flock", "flock", "-x", path.c_str(), "-c", "echo held; read x", nullptr);
            // Reached only when flock cannot be started. _exit skips the exit handlers and
            // buffered output inherited from the test process; the parent then reads end of file
            // and Held() stays false.
            _exit(127);
        }
        close(toChild[0]);
        // Without this close the parent would itself keep the pipe open for writing, and the read
        // below would hang if the child ended without printing anything.
        close(fromChild[1]);
        toChild_ = toChild[1];
        char line[16] = {};
        const ssize_t got = read(fromChild[0], line, sizeof line - 1);
        close(fromChild[0]);
        held_ = got > 0 && std::strncmp(line, "held", 4) == 0;
    }
    ~OutsideLock() { Release(); }
    bool Held() const { return held_; }
    // Ends the holder: its read sees the end of input.
    void Release() {
        // The pipe must be closed before the wait, because the child ends only when its input
        // does. Resetting both members lets the destructor call this again after an explicit
        // Release.
        if (toChild_ >= 0) close(toChild_);
        toChild_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
        held_ = false;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    bool held_ = false;
};

// Owns the temporary folder and the records still open in it. Anything opened through OpenAt must
// be closed with CloseNow or left to TearDown, as a direct Close would leave a stale pointer in
// open_.
class FileStackPosixTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/filestackposix-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        ClearFileErrors();
    }
    void TearDown() override {
        for (StreamRecord* record : open_) Close(record);
        std::error_code ignored;
        // Gives the owner full access to the folder again so that its entries can be deleted.
        // Errors go to a local code: a cleanup problem does not fail the test.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root_, ignored);
        // Closing may have recorded errors of its own, so the state is cleared last and the next
        // test starts from none.
        ClearFileErrors();
    }

    std::string At(const std::string& name) const { return root_ + "/" + name; }

    // Opens and closes at tear-down; null on failure.
    StreamRecord* OpenAt(const std::string& path, uint32_t flags) {
        StreamRecord* record = nullptr;
        if (!Open(path.c_str(), flags, &record)) return nullptr;
        open_.push_back(record);
        return record;
    }
    void CloseNow(StreamRecord* record) {
        // Takes the record off the list first, so that TearDown does not close it a second time.
        std::erase(open_, record);
        Close(record);
    }

    std::string root_;
    std::vector<StreamRecord*> open_;
};

// ---- opening ------------------------------------------------------------------------------

TEST_F(FileStackPosixTest, OpenDispositions) {
    const uint32_t rw = kOpenRead | kOpenWrite;
    struct Case {
        const char* what;
        bool exists;
        uint32_t flags;
        bool opens;
        uint32_t osError;          // when it fails
        const char* contentAfter;  // null: the file must not exist
    };
    // Each row gives the starting state, the flags and what must be left on disk. The second row
    // combines two dispositions: OS error 80 shows that create new decides, and the surviving
    // "hello" shows that the truncating flag had no effect before the refusal.
    const Case cases[] = {
        {"create new, existing", true, rw | kOpenCreateNew, false, 80, "hello"},
        {"create new wins over create always", true, rw | kOpenCreateNew | kOpenCreateAlwaysAlt,
         false, 80, "hello"},
        {"create new, missing", false, rw | kOpenCreateNew, true, 0, ""},
        {"create always truncates", true, rw | kOpenCreateAlways, true, 0, ""},
        {"create always (0x400) truncates", true, rw | kOpenCreateAlwaysAlt, true, 0, ""},
        {"create always, reading only", true, kOpenRead | kOpenCreateAlways, true, 0, ""},
        {"open existing keeps content", true, rw | kOpenExisting, true, 0, "hello"},
        {"open existing, missing", false, kOpenRead | kOpenExisting, false, 2, nullptr},
        {"open always creates", false, rw, true, 0, ""},
        {"open always keeps content", true, kOpenRead, true, 0, "hello"},
    };
    for (const Case& c : cases) {
        const std::string path = At("f");
        // Removes what the previous case left; a missing file is no error here. Each case then
        // starts either without a file or with exactly "hello".
        fs::remove(path);
        if (c.exists) Spit(path, "hello");
        ClearFileErrors();
        StreamRecord* record = OpenAt(path, c.flags);
        EXPECT_EQ(record != nullptr, c.opens) << c.what;
        if (record) {
            // The record keeps the caller's flags bit for bit, dispositions included; Reopen later
            // builds on them.
            EXPECT_EQ(record->openFlags, c.flags) << c.what;
            EXPECT_STREQ(record->name, path.c_str()) << c.what;
            CloseNow(record);
        } else {
            EXPECT_EQ(LastCode(), kErrorOpen) << c.what;
            EXPECT_EQ(LastOs(), c.osError) << c.what;
            EXPECT_EQ(LastMessage(),
                      "Win32 Open (" + std::to_string(c.osError) + ") - '" + path + "'")
                << c.what;
        }
        // An empty string asks for an existing file without content, a null pointer for no file at
        // all. Slurp alone could not separate these.
        if (c.contentAfter) {
            EXPECT_EQ(Slurp(path), c.contentAfter) << c.what;
        } else {
            EXPECT_FALSE(fs::exists(path)) << c.what;
        }
    }
}

TEST_F(FileStackPosixTest, OpenKeepsBackslashPathsInSlashForm) {
    fs::create_directory(At("d"));
    Spit(At("d/f"), "x");
    // Mixes both separators: the folder part keeps its '/' and the rest uses '\'. The record must
    // hold the converted name, since that is what later messages and a reopen use.
    std::string windowsForm = root_ + "\\d\\f";
    StreamRecord* record = OpenAt(windowsForm, kOpenRead | kOpenExisting);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, At("d/f").c_str());
    // Compares the addresses, not the texts: the info shares the record's own name buffer and has
    // no copy of its own.
    EXPECT_EQ(record->info.name, record->name);
    EXPECT_EQ(GetStreamInfo(record)->size, 1);
}

TEST_F(FileStackPosixTest, AppendPositionStartsAtTheEnd) {
    Spit(At("f"), "hello");
    StreamRecord* record = OpenAt(At("f"), kOpenWrite | kOpenExisting | kOpenAppendPosition);
    ASSERT_NE(record, nullptr);
    // The flag sets only where the position starts, here after the 5 bytes of "hello"; the write
    // that follows then lands at 5 and gives "helloXY".
    EXPECT_EQ(PositionOf(record), 5);
    ASSERT_TRUE(Write(record, "XY", 2));
    CloseNow(record);
    EXPECT_EQ(Slurp(At("f")), "helloXY");
}

TEST_F(FileStackPosixTest, ShareModesWithinTheProcess) {
    Spit(At("f"), "hello");
    const uint32_t shared = kOpenRead | kOpenShareRead | kOpenExisting;
    StreamRecord* first = OpenAt(At("f"), shared);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(OpenAt(At("f"), shared), nullptr) << "two sharing opens coexist";
    // An flock belongs to the open file description and not to the process, so two opens in one
    // process conflict just as two programs would. OS error 32 is the Windows sharing violation.
    EXPECT_EQ(OpenAt(At("f"), kOpenRead | kOpenExisting), nullptr) << "an exclusive one does not";
    EXPECT_EQ(LastOs(), 32u);
}

TEST_F(FileStackPosixTest, LockHeldByAnotherProcess) {
    Spit(At("f"), "precious");
    OutsideLock holder(At("f"));
    ASSERT_TRUE(holder.Held()) << "flock(1) did not take the lock";

    struct Case {
        const char* what;
        uint32_t flags;
    };
    // The two create always rows matter most: truncating as part of the open call would empty the
    // file before the lock could be tried. The content check after the loop requires the lock to
    // come first and the truncation second.
    for (const Case& c :
         {Case{"exclusive", kOpenRead | kOpenWrite | kOpenExisting},
          Case{"sharing", kOpenRead | kOpenShareRead | kOpenExisting},
          Case{"create always", kOpenWrite | kOpenCreateAlways},
          Case{"create always (0x403)", kOpenRead | kOpenWrite | kOpenCreateAlwaysAlt}}) {
        ClearFileErrors();
        EXPECT_EQ(OpenAt(At("f"), c.flags), nullptr) << c.what;
        EXPECT_EQ(LastCode(), kErrorOpen) << c.what;
        EXPECT_EQ(LastOs(), 32u) << c.what;
        EXPECT_EQ(LastMessage(), "Win32 Open (32) - '" + At("f") + "'") << c.what;
    }
    EXPECT_EQ(Slurp(At("f")), "precious") << "truncated before the lock was had";

    // The same kind of open that was refused above now succeeds and truncates, which shows that
    // the lock alone caused the refusal.
    holder.Release();
    StreamRecord* record = OpenAt(At("f"), kOpenWrite | kOpenCreateAlways);
    ASSERT_NE(record, nullptr);
    CloseNow(record);
    EXPECT_EQ(Slurp(At("f")), "");
}

// ---- reading and writing ------------------------------------------------------------------

TEST_F(FileStackPosixTest, PositionedReadAtTheEnd) {
    Spit(At("f"), "0123456789");
    StreamRecord* record = OpenAt(At("f"), kOpenRead | kOpenExisting);
    ASSERT_NE(record, nullptr);
    const std::string name = record->name;
    struct Case {
        int64_t offset;
        int32_t count;
        bool ok;
        int32_t got;
        int32_t code;
        std::string message;
    };
    // The file has 10 bytes. Ten from offset 6 gives the remaining 4 and still succeeds, with the
    // end-of-file code recorded. Offset 10, exactly at the end, succeeds with 0 bytes, while
    // offset 11 is a real failure with OS error 38. Callers can thus meet a true result together
    // with a code.
    const Case cases[] = {
        {0, 10, true, 10, kErrorNone, ""},
        {6, 10, true, 4, kErrorEndOfFile, "Win32 Read - End of File - " + name},
        {10, 4, true, 0, kErrorEndOfFile, "Win32 Read - End of File - " + name},
        {11, 4, false, 0, kErrorRead, "Win32 Read (38) - " + name + " 4 0"},
    };
    for (const Case& c : cases) {
        ClearFileErrors();
        char buffer[16] = {};
        // ReadAtEx takes the wanted count and overwrites it with the count read, so the table's
        // value is copied first.
        int32_t count = c.count;
        EXPECT_EQ(ReadAtEx(&count, record, buffer, c.offset), c.ok) << c.offset;
        EXPECT_EQ(count, c.got) << c.offset;
        if (c.got > 0) {
            EXPECT_EQ(std::string(buffer, c.got),
                      std::string("0123456789").substr(c.offset, c.got));
        }
        EXPECT_EQ(LastCode(), c.code) << c.offset;
        EXPECT_EQ(LastMessage(), c.message) << c.offset;
    }
}

TEST_F(FileStackPosixTest, PositionedWritesOnSeveralThreadsShareOneRecord) {
    // Partial files write blocks of one record from the storage thread and from readers.
    StreamRecord* record =
        OpenAt(At("shared"), kOpenRead | kOpenWrite | kOpenShareRead | kOpenShareWrite);
    ASSERT_NE(record, nullptr);
    constexpr int kThreads = 4;
    constexpr int kBlocks = 64;
    constexpr int32_t kBlock = 512;
    std::vector<std::thread> threads;
    // One slot per thread, so the counts need no lock. They are read after the joins, when no
    // thread can still change them.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string block(kBlock, static_cast<char>('a' + t));
            // Thread t writes blocks t, t + 4, t + 8 and so on: thread 1 takes 1, 5, ... 61. The
            // ranges never overlap, so a block with wrong content means that a write went to
            // another thread's offset.
            for (int i = t; i < kBlocks; i += kThreads) {
                failures[t] += !WriteAt(kBlock, record, block.data(), int64_t{i} * kBlock);
                // One reader of the record's info among the writers.
                FileInfo info;
                // A single thread asks for the info, while the other three go on writing through
                // the same record.
                if (t == 0) failures[t] += !GetInfoByStream(record, &info);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    FileInfo info;
    ASSERT_TRUE(GetInfoByStream(record, &info));
    // 64 blocks of 512 bytes make 32768. The blocks may arrive in any order, but the highest one
    // fixes the size.
    EXPECT_EQ(info.size, int64_t{kBlocks} * kBlock);
    const std::string written = Slurp(At("shared"));
    for (int i = 0; i < kBlocks; ++i) {
        EXPECT_EQ(written.substr(size_t(i) * kBlock, kBlock),
                  std::string(kBlock, static_cast<char>('a' + i % kThreads)))
            << i;
    }
}

TEST_F(FileStackPosixTest, SequentialReadsAndWritesFollowThePosition) {
    StreamRecord* record = OpenAt(At("f"), kOpenRead | kOpenWrite);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(Write(record, "abcdef", 6));
    // Count comes first and offset last: 2 bytes at offset 1 turn "abcdef" into "aXYdef". The
    // position must stay at 6, where the sequential write left it.
    ASSERT_TRUE(WriteAt(2, record, "XY", 1));
    EXPECT_EQ(PositionOf(record), 6) << "positioned writes leave the position alone";
    ASSERT_TRUE(SetPosition(record, 0, 0));
    char buffer[8] = {};
    EXPECT_TRUE(Read(6, record, buffer));
    EXPECT_STREQ(buffer, "aXYdef");
    // A sequential read that gets nothing is false, unlike a positioned read exactly at the end,
    // which is true with a count of 0.
    EXPECT_FALSE(Read(1, record, buffer)) << "nothing left";
    EXPECT_EQ(GetStreamInfo(record)->size, 6);
}

TEST_F(FileStackPosixTest, WritingToAFullDevice) {
    // Linux answers every write to this device with "no space left", so the disk-full path can be
    // tested without filling a disk. The error must arrive as the Windows number 112.
    StreamRecord* record = OpenAt("/dev/full", kOpenWrite | kOpenExisting);
    ASSERT_NE(record, nullptr);
    char block[4096] = {};
    EXPECT_FALSE(Write(record, block, sizeof block));
    EXPECT_EQ(LastCode(), kErrorDiskFull);
    EXPECT_EQ(LastOs(), 112u);
    EXPECT_EQ(LastMessage(), "Win32 Write (112) - /dev/full");
    EXPECT_FALSE(WriteAt(16, record, block, 0));
    EXPECT_EQ(LastCode(), kErrorDiskFull);
}

TEST_F(FileStackPosixTest, EmulatedPositionedIo) {
    Spit(At("f"), "0123456789");
    StreamRecord* record = OpenAt(At("f"), kOpenRead | kOpenWrite | kOpenExisting);
    ASSERT_NE(record, nullptr);
    // From here until the switch back, results are only collected and not judged, which keeps the
    // emulated stretch down to the calls under test.
    UseEmulatedPositionedIoForTesting(true);
    char buffer[4] = {};
    const bool read = ReadAt(3, record, buffer, 4);
    const bool wrote = WriteAt(2, record, "ab", 8);
    int32_t count = 3;
    const bool badRead = ReadAtEx(&count, record, buffer, -1);
    // Saved at once, because the failing write below records an error of its own.
    const int32_t badCode = LastCode();
    int32_t writeCount = 2;
    FileOperation op;
    op.opcode = kOpWriteAt;
    op.record = record;
    // Reads and writes share one non-const buffer field; the cast is needed for the literal, which
    // a write does not change.
    op.buffer = const_cast<char*>("zz");
    op.count = writeCount;
    op.offset = -1;
    const bool badWrite = Dispatch(op);
    UseEmulatedPositionedIoForTesting(false);

    EXPECT_TRUE(read);
    EXPECT_EQ(std::string(buffer, 3), "456");
    EXPECT_TRUE(wrote);
    EXPECT_EQ(Slurp(At("f")), "01234567ab");
    EXPECT_FALSE(badRead) << "the move to a negative offset fails";
    EXPECT_EQ(count, 0);
    EXPECT_EQ(badCode, kErrorUnsupported);
    EXPECT_FALSE(badWrite);
    // A write that fails before any byte moves must report 0 and not leave the requested 2 in the
    // operation.
    EXPECT_EQ(op.count, 0);
    EXPECT_EQ(LastCode(), kErrorUnsupported);

    int32_t direct = 3;
    // The two methods fail differently on the same input. The emulation fails while moving the
    // position and gives kErrorUnsupported; pread rejects the offset itself, which is recorded as
    // kErrorRead.
    EXPECT_FALSE(ReadAtEx(&direct, record, buffer, -1)) << "pread refuses it too";
    EXPECT_EQ(LastCode(), kErrorRead);
}

TEST_F(FileStackPosixTest, SetSizeKeepsThePosition) {
    StreamRecord* record = OpenAt(At("f"), kOpenRead | kOpenWrite);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(Write(record, "0123456789", 10));
    ASSERT_TRUE(SetSize(record, 4));
    EXPECT_EQ(fs::file_size(At("f")), 4u);
    // Cutting the file to 4 bytes leaves the position at 10, now past the end. Code that writes
    // sequentially after a cut has to move the position itself.
    EXPECT_EQ(PositionOf(record), 10);
    ASSERT_TRUE(SetSize(record, 100));
    EXPECT_EQ(GetStreamInfo(record)->size, 100);
    EXPECT_FALSE(SetPosition(record, -1, 0));
    EXPECT_EQ(LastCode(), kErrorInvalid);
}

TEST_F(FileStackPosixTest, Reopen) {
    Spit(At("f"), "abc");
    StreamRecord* record = OpenAt(At("f"), kOpenRead | kOpenExisting | kOpenWriteThrough);
    ASSERT_NE(record, nullptr);
    FileOperation op;
    op.opcode = kOpReopen;
    op.record = record;
    // These flags are added to the ones the record already has: read and existing, joined by
    // write. Write-through does not survive and would have to be given again.
    op.openFlags = kOpenWrite;
    ASSERT_TRUE(Dispatch(op));
    EXPECT_EQ(record->openFlags, kOpenRead | kOpenWrite | kOpenExisting) << "0x40 is dropped";
    EXPECT_TRUE(WriteAt(1, record, "X", 0));
    EXPECT_EQ(Slurp(At("f")), "Xbc");

    // Reopen goes by the stored name, so removing the file makes the second attempt fail with OS
    // error 2. The old descriptor is gone by then, and the record is left with the invalid handle.
    fs::remove(At("f"));
    ClearFileErrors();
    EXPECT_FALSE(Dispatch(op));
    EXPECT_EQ(record->handle, kInvalidHandle);
    EXPECT_EQ(LastCode(), kErrorOpen);
    EXPECT_EQ(LastMessage(), "Win32 Close (2)");
}

// Direct I/O where the file system has it, and the same file without it where it refuses:
// either way the descriptor writes synchronously and aligned transfers work.
TEST_F(FileStackPosixTest, DirectIoOrItsFallback) {
    const uint32_t flags = kOpenRead | kOpenWrite | kOpenWriteThrough | kOpenDirectIo;
    // The file system is asked through the folder, before any file exists. A path that does not
    // exist gives 0, which means no answer and not "no alignment needed".
    const uint32_t alignment = GetDirectIoAlignment(root_.c_str());
    ASSERT_GT(alignment, 0u);
    EXPECT_EQ(GetDirectIoAlignment(At("missing").c_str()), 0u);
    for (bool refuse : {false, true}) {
        RefuseDirectIoForTesting(refuse);
        const std::string path = At(refuse ? "refused" : "direct");
        StreamRecord* record = OpenAt(path, flags);
        // Switched off right after the open and before the assertion, which may leave the test and
        // would otherwise hand the refusal on to later tests.
        RefuseDirectIoForTesting(false);
        ASSERT_NE(record, nullptr) << refuse;
        const int status = fcntl(record->handle, F_GETFL);
        EXPECT_NE(status & O_DSYNC, 0) << refuse;
        // The record's bit must tell the truth about the descriptor. Even the round without forced
        // refusal may run on a file system that has no direct I/O, so the test asks for agreement
        // and not for O_DIRECT itself.
        EXPECT_EQ((status & O_DIRECT) != 0, (record->openFlags & kOpenDirectIo) != 0) << refuse;
        if (refuse) {
            EXPECT_EQ(record->openFlags & kOpenDirectIo, 0u);
        }

        // One size serves as transfer length and as buffer alignment, so both conditions of direct
        // I/O are handled together.
        const size_t size = std::max<size_t>(alignment, 4096);
        void* block = nullptr;
        ASSERT_EQ(posix_memalign(&block, size, size), 0);
        std::memset(block, 'd', size);
        EXPECT_TRUE(WriteAt(static_cast<int32_t>(size), record, block, 0)) << refuse;
        // Clears the buffer between write and read, so a 'd' found afterwards must have come from
        // the file.
        std::memset(block, 0, size);
        EXPECT_TRUE(ReadAt(static_cast<int32_t>(size), record, block, 0)) << refuse;
        EXPECT_EQ(static_cast<char*>(block)[size - 1], 'd');
        free(block);
        // A read cut short by the end of the file stops there instead of asking again from an
        // unaligned offset.
        EXPECT_TRUE(SetSize(record, static_cast<int64_t>(size) + 10));
        void* twice = nullptr;
        ASSERT_EQ(posix_memalign(&twice, size, 2 * size), 0);
        // With a size of 4096, 8192 bytes are requested from a file of 4106, and the count must
        // come back as 4106.
        int32_t count = static_cast<int32_t>(2 * size);
        EXPECT_TRUE(ReadAtEx(&count, record, twice, 0)) << refuse;
        EXPECT_EQ(count, static_cast<int32_t>(size) + 10) << refuse;
        free(twice);

        // A reopen keeps nothing of the direct request unless asked again.
        FileOperation op;
        op.opcode = kOpReopen;
        op.record = record;
        // No flags are added here, so both the direct and the write-through bit must be gone from
        // the record, and O_DIRECT from the new descriptor.
        op.openFlags = 0;
        ASSERT_TRUE(Dispatch(op));
        EXPECT_EQ(fcntl(record->handle, F_GETFL) & O_DIRECT, 0);
        EXPECT_EQ(record->openFlags & (kOpenDirectIo | kOpenWriteThrough), 0u);
    }
    SetDirectIoAlignmentForTesting(1000);
    EXPECT_EQ(GetDirectIoAlignment(At("missing").c_str()), 1000u) << "the hook answers for any path";
    // Zero returns to the real query, which the next line confirms by getting the first answer
    // again.
    SetDirectIoAlignmentForTesting(0);
    EXPECT_EQ(GetDirectIoAlignment(root_.c_str()), alignment);
}

// ---- information --------------------------------------------------------------------------

TEST_F(FileStackPosixTest, InfoAgreesWithStat) {
    Spit(At("f"), std::string(5000, 'x'));
    FileInfo info;
    ASSERT_TRUE(GetInfoByPath(At("f").c_str(), &info));
    // Asks stat for size, blocks, block unit, the modification, access and birth times, and the
    // mode, in the order in which they are extracted below.
    std::istringstream oracle(Shell("stat -c '%s %b %B %Y %X %W %a' " + Quoted(At("f"))));
    int64_t size, blocks, blockSize, modified, accessed, born;
    std::string mode;
    oracle >> size >> blocks >> blockSize >> modified >> accessed >> born >> mode;
    ASSERT_FALSE(oracle.fail());
    // Timestamps count nanoseconds from the start of 2000; 946684800 is the number of seconds from
    // 1970 to that moment, so the result can be compared with Unix seconds.
    auto seconds = [](Time::Timestamp t) { return t / 1000000000 + 946684800; };
    EXPECT_EQ(info.size, size);
    EXPECT_EQ(info.allocatedSize, blocks * blockSize);
    EXPECT_EQ(seconds(info.modificationTime), modified);
    EXPECT_EQ(seconds(info.accessTime), accessed);
    // stat prints 0 when the file system does not tell the birth time, and there is then nothing
    // to compare with.
    if (born != 0) {
        EXPECT_EQ(seconds(info.creationTime), born);
    }
    EXPECT_EQ(info.type, kFileRegular);
    EXPECT_EQ(info.attributes, kAttributeNormal);
    EXPECT_EQ(info.normalFile, 1);
    // Info obtained by path carries no name, while info held by a record points at the record's
    // name.
    EXPECT_EQ(info.name, nullptr);

    ASSERT_TRUE(GetInfoByPath(root_.c_str(), &info));
    EXPECT_EQ(info.type, kFileDirectory);
    EXPECT_EQ(info.attributes, kAttributeDirectory);
    EXPECT_EQ(info.normalFile, 0);
    // A folder reports size 0 whatever number stat would give for it.
    EXPECT_EQ(info.size, 0);

    EXPECT_EQ(GetType(At("f").c_str()), kFileRegular);
    EXPECT_EQ(GetType(root_.c_str()), kFileDirectory);
    EXPECT_EQ(GetType(At("missing").c_str()), kFileMissing);
}

TEST_F(FileStackPosixTest, ReadOnlyIsTheOwnerWriteBit) {
    Spit(At("f"), "x");
    auto isReadOnly = [&] {
        FileOperation op;
        op.opcode = kOpIsReadOnly;
        // The operation keeps just the pointer, so the string needs a name of its own; a temporary
        // would be gone before Dispatch reads it.
        const std::string path = At("f");
        op.path = path.c_str();
        EXPECT_TRUE(Dispatch(op));
        return op.result != 0;
    };
    fs::permissions(At("f"), fs::perms::owner_read | fs::perms::group_read);
    EXPECT_TRUE(isReadOnly());
    FileInfo info;
    ASSERT_TRUE(GetInfoByPath(At("f").c_str(), &info));
    EXPECT_EQ(info.attributes, kAttributeNormal | kAttributeReadOnly);

    // Resetting adds back the owner's write bit and nothing else: 0440 becomes 0640, with the
    // group still unable to write.
    ASSERT_TRUE(ResetAttributes(At("f").c_str()));
    EXPECT_FALSE(isReadOnly());
    EXPECT_EQ(fs::status(At("f")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    struct Case {
        uint32_t mode, attributes, expected;
    };
    // The translation loses detail. Read-only turns 0666 into 0444, and lifting it from 0444 gives
    // 0644, so write access for group and others does not return. The last row shows that the
    // folder type bits survive a change.
    for (const Case& c :
         {Case{0100644, kAttributeReadOnly, 0100444}, Case{0100444, kAttributeNormal, 0100644},
          Case{0100666, kAttributeReadOnly | kAttributeHidden, 0100444}, Case{040555, 0, 040755}}) {
        EXPECT_EQ(ModeWithAttributes(c.mode, c.attributes), c.expected) << std::oct << c.mode;
    }
}

TEST_F(FileStackPosixTest, ModificationTimeRoundTrips) {
    StreamRecord* record = OpenAt(At("f"), kOpenWrite);
    ASSERT_NE(record, nullptr);
    // 2021-03-04 05:06:07.123456789 UTC, and one before 2000.
    for (const Time::Timestamp when :
         {Time::Timestamp{667976767123456789}, Time::Timestamp{-86400LL * 365 * 1000000000}}) {
        ASSERT_TRUE(SetModificationTime(record, when));
        // The copy held in the record has to follow the change on disk, or a later look at the
        // record's info would show the old time.
        EXPECT_EQ(record->info.modificationTime, when);
        FileInfo info;
        ASSERT_TRUE(GetInfoByPath(At("f").c_str(), &info));
        EXPECT_EQ(info.modificationTime, when);
    }
    EXPECT_EQ(Shell("date -u -r " + Quoted(At("f")) + " +%Y"), "1999\n");
}

TEST_F(FileStackPosixTest, FreeSpaceAgreesWithStatvfs) {
    // Multiplies the blocks available to ordinary users by the fundamental block size.
    const auto theirs = [&] {
        std::istringstream oracle(Shell("stat -f -c '%a %S' " + Quoted(root_)));
        uint64_t blocks = 0, blockSize = 0;
        oracle >> blocks >> blockSize;
        EXPECT_GT(blockSize, 0u);
        return blocks * blockSize;
    };
    // Other programs write to the same disk meanwhile: ours lies between the oracle's readings
    // before and after it, give or take what others wrote and removed again in between.
    const uint64_t before = theirs();
    const uint64_t ours = GetFreeSpace((root_ + "/").c_str());
    const uint64_t after = theirs();
    const uint64_t slack = 256ull << 20;
    // The slack of 256 MiB is added to our value and not subtracted from theirs, because the
    // numbers are unsigned: on a nearly full disk the subtraction would wrap to a huge value.
    EXPECT_GE(ours + slack, std::min(before, after)) << before << " " << ours << " " << after;
    EXPECT_LE(ours, std::max(before, after) + slack) << before << " " << ours << " " << after;

    // A missing folder on an absolute path is retried on its root.
    EXPECT_GT(GetFreeSpace("/no-such-folder-here/file"), 0u);
    ClearFileErrors();
    // A relative path has no root to fall back on, so the same missing folder now gives 0 and an
    // error.
    EXPECT_EQ(GetFreeSpace("no-such-folder-here/file"), 0u);
    EXPECT_EQ(LastCode(), kErrorInvalid);
}

// ---- paths --------------------------------------------------------------------------------

TEST(FileStackPosixPaths, PosixRules) {
    struct Case {
        const char* path;
        bool absolute;
        uint32_t root;
    };
    // The two share and drive forms mark the difference from the Windows rules: "//server/share"
    // has a root of just one separator, and "C:/x" is an ordinary relative name. The public
    // functions are called here, which shows that this provider's rules are in force.
    for (const Case& c : {Case{"/", true, 1},
                          {"/tmp/x", true, 1},
                          {"\\tmp\\x", true, 1},
                          {"//server/share", true, 1},
                          {"tmp/x", false, 0},
                          {"./x", false, 0},
                          {"C:/x", false, 0},
                          {"", false, 0}}) {
        EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
        EXPECT_EQ(GetRootLength(c.path), c.root) << c.path;
    }
    EXPECT_FALSE(IsAbsolutePathPosix(nullptr));
    EXPECT_EQ(GetRootLengthPosix(nullptr), 0u);
}

TEST(FileStackPosixPaths, WindowsRules) {
    struct Absolute {
        const char* path;
        bool absolute;
    };
    // At least one character must follow the prefix: "C:\" and "//" are not absolute, "C:\a" and
    // "//s" are. The drive must be a letter, so "1:\a" fails, and "C:a" fails for want of a
    // separator.
    for (const Absolute& c : {Absolute{"C:\\", false},
                              {"C:\\a", true},
                              {"c:/a", true},
                              {"C:a", false},
                              {"1:\\a", false},
                              {"\\\\server", true},
                              {"//s", true},
                              {"//", false},
                              {"\\", false},
                              {"/x", false},
                              {"x/y", false},
                              {"", false}}) {
        EXPECT_EQ(IsAbsolutePathWindows(c.path), c.absolute) << c.path;
    }
    EXPECT_FALSE(IsAbsolutePathWindows(nullptr));

    struct Root {
        const char* path;
        uint32_t length;
    };
    // "//server/share/" is 15 long and counts in full. Without the last separator the string has
    // 14 characters and the answer is still 15, and "//server" with 8 gives 9. The root length can
    // thus exceed the string by one, so a caller must not use it as an index unchecked.
    for (const Root& c : {Root{"C:", 2},
                          {"C:x", 2},
                          {"C:\\", 3},
                          {"C:\\name", 3},
                          {"C:/name", 3},
                          {"x/y", 0},
                          {"x", 0},
                          {"/x", 0},
                          {"", 0},
                          {"//server/share/", 15},
                          {"\\\\server\\share\\dir\\f", 15},
                          {"//server/share", 15},
                          {"//server", 9},
                          {"//server/", 10}}) {
        EXPECT_EQ(GetRootLengthWindows(c.path), c.length) << c.path;
    }
    EXPECT_EQ(GetRootLengthWindows(nullptr), 0u);
}

TEST_F(FileStackPosixTest, MakeAbsolutePathIsLexical) {
    fs::create_directory(At("real"));
    fs::create_directory_symlink(At("real"), At("link"));
    // The working directory belongs to the process. It is restored after the loop, because later
    // tests would otherwise start in a folder that tear-down has removed.
    const std::string saved = fs::current_path();
    fs::current_path(root_);
    struct Case {
        std::string path;
        std::string expected;
    };
    // Parts are handled from left to right. In "a\.\b\..\c" the dot is skipped and ".." takes back
    // b, leaving a/c. In "/x/../../y" the second ".." finds nothing left above the root and is
    // dropped. Only an input that ends in a separator keeps one, as "." and "./" show.
    const Case cases[] = {
        {"a/b", root_ + "/a/b"},
        {"a\\.\\b\\..\\c", root_ + "/a/c"},
        {"a/b/", root_ + "/a/b/"},
        {"a\\b\\", root_ + "/a/b/"},
        {".", root_},
        {"./", root_ + "/"},
        {"..", fs::path(root_).parent_path().string()},
        {"link/..", root_},  // not the parent of where the link points
        {"/x/../../y", "/y"},
        {"//x//y", "/x/y"},
        {"/", "/"},
        {"/..", "/"},
    };
    for (const Case& c : cases) {
        char buffer[kPathBufferSize];
        EXPECT_TRUE(MakeAbsolutePath(c.path.c_str(), buffer)) << c.path;
        EXPECT_EQ(std::string(buffer), c.expected) << c.path;
    }
    fs::current_path(saved);

    // The limit includes the terminating zero. "/abcdefgh" needs 10 bytes and fails;
    // "/abc/../abcdef" is longer as input, but its result "/abcdef" needs exactly 8 and fits.
    char small[8];
    ClearFileErrors();
    EXPECT_FALSE(MakeAbsolutePath("/abcdefgh", small, sizeof small));
    EXPECT_EQ(LastCode(), kErrorInvalid);
    EXPECT_TRUE(MakeAbsolutePath("/abc/../abcdef", small, sizeof small))
        << "only the result counts";
    EXPECT_STREQ(small, "/abcdef");
}

TEST_F(FileStackPosixTest, WorkingDirectory) {
    const std::string saved = fs::current_path();
    ASSERT_TRUE(SetWorkingDirectory(root_.c_str()));
    char buffer[kPathBufferSize];
    EXPECT_TRUE(GetWorkingDirectory(buffer));
    // The system reports the directory with links resolved, so the expected value is made
    // canonical in case the temporary folder is reached through a link.
    EXPECT_EQ(std::string(buffer), fs::canonical(root_).string());
    char tiny[4];
    EXPECT_FALSE(GetWorkingDirectory(tiny, sizeof tiny));
    EXPECT_EQ(LastCode(), kErrorInvalid);
    EXPECT_FALSE(SetWorkingDirectory(At("missing").c_str()));
    fs::current_path(saved);
}

// ---- folders ------------------------------------------------------------------------------

TEST_F(FileStackPosixTest, CreateDirectoryWalksUpThenDown) {
    fs::create_directory(At("a"));
    Spit(At("file"), "x");
    // Folder a exists already and b and c do not: the call has to find the deepest existing folder
    // and then create the missing ones below it in order.
    EXPECT_TRUE(CreateDirectory((root_ + "\\a\\b\\c").c_str(), false));
    EXPECT_TRUE(fs::is_directory(At("a/b/c")));
    EXPECT_TRUE(CreateDirectory(At("a/b/c").c_str(), false)) << "an existing folder is success";
    EXPECT_TRUE(CreateDirectory(At("new/deep/er/").c_str(), false));
    EXPECT_TRUE(fs::is_directory(At("new/deep/er")));

    ClearFileErrors();
    // The walk up meets an ordinary file where a folder is needed. The call must fail as a whole
    // and leave nothing behind under that name.
    EXPECT_FALSE(CreateDirectory(At("file/b/c").c_str(), false));
    EXPECT_EQ(LastCode(), kErrorInvalid);
    EXPECT_FALSE(fs::exists(At("file/b")));
    EXPECT_FALSE(CreateDirectory(At("file").c_str(), false)) << "a file is in the way";

    EXPECT_TRUE(CreateDirectory("/", false));
    EXPECT_TRUE(CreateDirectory("/tmp", false));

    const std::string saved = fs::current_path();
    fs::current_path(root_);
    // Relative paths have no root at which the walk up could stop; the second one does not even
    // contain a separator.
    EXPECT_TRUE(CreateDirectory("r1\\r2", false));
    EXPECT_TRUE(CreateDirectory("single", false));
    fs::current_path(saved);
    EXPECT_TRUE(fs::is_directory(At("r1/r2")));
    EXPECT_TRUE(fs::is_directory(At("single")));
}

TEST_F(FileStackPosixTest, SharedFoldersAreNotWritableByOthers) {
    // With the usual umask of 022 a request for 0777 also ends as 0755, and the shared case would
    // pass for the wrong reason. A umask of 0 shows the mode that was really requested.
    const mode_t saved = umask(0);
    const bool shared = CreateDirectory(At("shared/inner").c_str(), true);
    const bool plain = CreateDirectory(At("plain").c_str(), false);
    // Restored before the assertions, since a failing one leaves the test at once.
    umask(saved);
    ASSERT_TRUE(shared);
    ASSERT_TRUE(plain);
    struct stat st {};
    ASSERT_EQ(stat(At("shared").c_str(), &st), 0);
    // The intermediate folder, created on the way to inner, must be as restricted as the last one;
    // checking only the end of the path would miss it.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat(At("shared/inner").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat(At("plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST_F(FileStackPosixTest, EnumerateListsEntriesOnce) {
    fs::create_directory(At("d"));
    fs::create_directory(At("d/sub"));
    Spit(At("d/file"), "x");
    fs::create_directory(At("elsewhere"));
    fs::create_directory_symlink(At("elsewhere"), At("d/link"));
    struct Seen {
        std::vector<std::string> names;
        std::string path;
        int stopAfter = 1000;
    };
    // Captures nothing: its state arrives through entry.context. It returns false once stopAfter
    // names are collected, which ends the walk.
    auto collect = [](const EnumerateEntry& entry) {
        auto* seen = static_cast<Seen*>(entry.context);
        seen->path = entry.path;
        seen->names.push_back(std::string(entry.name) + (entry.isDirectory ? "/" : ""));
        return static_cast<int>(seen->names.size()) < seen->stopAfter;
    };
    Seen seen;
    const std::string folder = root_ + "\\d";
    ASSERT_TRUE(Enumerate(folder.c_str(), &seen, collect));
    // Directory order is up to the file system, so the names are sorted before they are compared.
    // The link appears without a slash: it points to a folder but is not reported as one.
    std::sort(seen.names.begin(), seen.names.end());
    EXPECT_EQ(seen.names, (std::vector<std::string>{"file", "link", "sub/"}));
    EXPECT_EQ(seen.path, folder) << "the folder is handed back as given";

    Seen stopped;
    stopped.stopAfter = 1;
    // A walk ended by the callback is also reported as false, so a caller that stops on purpose
    // must remember that itself.
    EXPECT_FALSE(Enumerate(At("d").c_str(), &stopped, collect));
    EXPECT_EQ(stopped.names.size(), 1u);

    EXPECT_FALSE(Enumerate(At("d/file").c_str(), &seen, collect));
    EXPECT_EQ(LastCode(), kErrorInvalid);
}

TEST_F(FileStackPosixTest, RemoveTreeNeverFollowsLinks) {
    fs::create_directories(At("tree/sub/deeper"));
    Spit(At("tree/sub/deeper/f"), "x");
    Spit(At("tree/g"), "x");
    fs::create_directory(At("outside"));
    Spit(At("outside/keep"), "keep");
    fs::create_directory_symlink(At("outside"), At("tree/sub/link"));
    fs::create_directory_symlink(At("outside"), At("toplink"));

    // With a trailing separator the system would normally resolve the link and act on the folder
    // behind it. The call must still delete the link and leave the folder alone.
    EXPECT_TRUE(RemoveTree(At("toplink/").c_str()));
    // symlink_status looks at the link itself. A plain exists follows it, and would call a link
    // with a missing target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(At("toplink"))));
    EXPECT_FALSE(RemoveTreeContents(At("toplink").c_str()));
    EXPECT_EQ(Slurp(At("outside/keep")), "keep");

    EXPECT_TRUE(RemoveTree(At("tree").c_str()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(At("tree"))));
    // The walk met a link to this folder inside the tree. The surviving file shows that the link
    // was deleted and not entered.
    EXPECT_EQ(Slurp(At("outside/keep")), "keep");

    fs::create_directories(At("t2/a"));
    Spit(At("t2/a/f"), "x");
    EXPECT_TRUE(RemoveTreeContents(At("t2").c_str()));
    EXPECT_TRUE(fs::is_directory(At("t2")));
    EXPECT_TRUE(fs::is_empty(At("t2")));

    FileOperation op;
    op.opcode = kOpRemoveDirectory;
    const std::string t2 = At("t2");
    op.path = t2.c_str();
    op.recursive = 1;
    EXPECT_TRUE(Dispatch(op));
    EXPECT_FALSE(fs::exists(At("t2")));
}

TEST_F(FileStackPosixTest, RemoveTreeRefusesPathsItWouldHaveToCut) {
    fs::create_directories(At("tree/sub"));
    Spit(At("tree/sub/f"), "x");
    // Names the same folder, in more than 1023 bytes.
    std::string longForm = root_;
    while (longForm.size() < 1100) longForm += "/.";
    longForm += "/tree";
    ClearFileErrors();
    // The long path is the root folder followed by many "/." parts and then "/tree". Cut at the
    // buffer size it would lose "/tree" and name the root folder itself, so shortening it would
    // delete far more than was asked.
    EXPECT_FALSE(RemoveTree(longForm.c_str()));
    EXPECT_EQ(LastCode(), kErrorInvalid);
    EXPECT_TRUE(fs::exists(At("tree/sub/f")));

    // Entries deeper than the path buffer stay, and are reported as not removed.
    std::string deep = At("tree/sub");
    // Five nested names of 200 characters add 1005 to a prefix of 35, so the deepest path has 1040
    // and exceeds the 1024-byte buffer, while the upper levels still fit.
    const std::string part(200, 'n');
    for (int i = 0; i < 5; ++i) {
        deep += "/" + part;
        ASSERT_EQ(mkdir(deep.c_str(), 0777), 0) << i;
    }
    EXPECT_FALSE(RemoveTree(At("tree").c_str()));
    EXPECT_TRUE(fs::exists(deep));
    // A refusal deep down does not stop the walk: what can be reached is removed, and the false
    // result tells that the tree is incomplete and not untouched.
    EXPECT_FALSE(fs::exists(At("tree/sub/f")));
}

TEST_F(FileStackPosixTest, MoveNeverReplaces) {
    Spit(At("a"), "A");
    Spit(At("b"), "B");
    // A plain rename would silently replace the target on this platform. The move must refuse
    // instead and leave both files as they were.
    EXPECT_FALSE(Move(At("a").c_str(), At("b").c_str()));
    EXPECT_EQ(Slurp(At("a")), "A");
    EXPECT_EQ(Slurp(At("b")), "B");
    EXPECT_TRUE(Move(At("a").c_str(), (root_ + "\\c").c_str()));
    EXPECT_FALSE(fs::exists(At("a")));
    EXPECT_EQ(Slurp(At("c")), "A");
    EXPECT_TRUE(Delete(At("c").c_str()));
    EXPECT_FALSE(Delete(At("c").c_str()));
    EXPECT_FALSE(Delete(root_.c_str())) << "folders are not deleted as files";
}

TEST_F(FileStackPosixTest, MoveBetweenFileSystems) {
    char pattern[] = "/dev/shm/filestackposix-XXXXXX";
    struct stat here {
    }, there{};
    if (mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm to move to";
    const std::string other = pattern;
    // The copying path is reached only between two devices, so the test is skipped when both
    // folders are on the same one. The second folder lies outside the fixture's, which is why it
    // is removed here and at the end by hand.
    if (stat(root_.c_str(), &here) != 0 || stat(pattern, &there) != 0 ||
        here.st_dev == there.st_dev) {
        fs::remove_all(other);
        GTEST_SKIP() << "/dev/shm is on the same file system as /tmp";
    }
    Spit(At("a"), "A");
    Spit(other + "/taken", "T");
    fs::create_directory(At("folder"));
    // The system cannot rename across file systems, so the content has to be copied and the source
    // deleted. The next checks look at both halves.
    EXPECT_TRUE(Move(At("a").c_str(), (other + "/a").c_str()));
    EXPECT_FALSE(fs::exists(At("a")));
    EXPECT_EQ(Slurp(other + "/a"), "A");
    EXPECT_FALSE(Move((other + "/a").c_str(), (other + "/taken").c_str()));
    Spit(At("b"), "B");
    // The target is taken, and now the files are on different file systems. The source must not be
    // deleted when the copy could not be made.
    EXPECT_FALSE(Move(At("b").c_str(), (other + "/taken").c_str()));
    EXPECT_EQ(Slurp(At("b")), "B");
    EXPECT_EQ(Slurp(other + "/taken"), "T");
    EXPECT_FALSE(Move(At("folder").c_str(), (other + "/folder").c_str())) << "files only";
    EXPECT_TRUE(fs::is_directory(At("folder")));
    fs::remove_all(other);
}

TEST_F(FileStackPosixTest, CopyInPieces) {
    // 10 MiB plus 12345 bytes, so the length is no round multiple and the copy has to deal with a
    // short remainder.
    std::string content(0xA00000 + 12345, '\0');
    // i * 7 alone repeats every 256 bytes; adding i / 4096 makes each 4096-byte block differ from
    // the one after it, so a block repeated or skipped would show.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    Spit(At("src"), content);
    Spit(At("existing"), "old");
    auto copy = [&](const std::string& from, const std::string& to, bool overwrite) {
        FileOperation op;
        op.opcode = kOpCopy;
        op.path = from.c_str();
        op.secondPath = to.c_str();
        op.overwrite = overwrite ? 1 : 0;
        ClearFileErrors();
        return Dispatch(op);
    };
    EXPECT_TRUE(copy(At("src"), At("dst"), false));
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings of more than 10 MB
    // on a mismatch.
    EXPECT_TRUE(Slurp(At("dst")) == content);
    EXPECT_FALSE(copy(At("src"), At("existing"), false));
    EXPECT_EQ(LastCode(), kErrorOpen);
    EXPECT_EQ(Slurp(At("existing")), "old");
    EXPECT_TRUE(copy(At("src"), At("existing"), true));
    EXPECT_TRUE(Slurp(At("existing")) == content);
    EXPECT_FALSE(copy(At("missing"), At("x"), true));
    EXPECT_EQ(LastCode(), kErrorCopySource);
    Spit(At("empty"), "");
    EXPECT_TRUE(copy(At("empty"), At("empty2"), false));
    EXPECT_EQ(fs::file_size(At("empty2")), 0u);
}

// ---- preallocation and sparse files -------------------------------------------------------

TEST_F(FileStackPosixTest, FastPreallocationReservesUnwrittenBlocks) {
    StreamRecord* record = OpenAt(At("f"), kOpenRead | kOpenWrite | kOpenFastPreallocate);
    ASSERT_NE(record, nullptr);
    PreallocateRequest request;
    request.size = 8 << 20;
    if (!Preallocate(&request, record)) {
        GTEST_SKIP() << "fallocate is not supported here: " << LastMessage();
    }
    EXPECT_EQ(request.state, PreallocateRequest::kDoneFast);
    struct stat st {};
    ASSERT_EQ(stat(At("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8 << 20);
    // st_blocks counts units of 512 bytes, so 8 MiB needs at least 16384 of them. A file that was
    // merely extended would have the size but hardly any blocks.
    EXPECT_GE(st.st_blocks * 512, st.st_size);
    char buffer[4096];
    ASSERT_TRUE(ReadAt(sizeof buffer, record, buffer, 4 << 20));
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0'));

    const std::string extents = Shell("filefrag -v " + Quoted(At("f")) + " 2>&1");
    // An extent marked unwritten is reserved but was not filled with zeros, which distinguishes
    // the fast method from the slow one. Without that word the rest of the test is skipped,
    // including the cut below.
    if (extents.find("unwritten") == std::string::npos) {
        GTEST_SKIP() << "filefrag cannot show extents on this file system ("
                     << Shell("stat -f -c %T " + Quoted(root_)) << ")";
    }

    request.size = 1000;
    EXPECT_TRUE(PreallocateFast(&request, record)) << "a smaller target cuts, as SetEndOfFile";
    EXPECT_EQ(fs::file_size(At("f")), 1000u);
}

TEST_F(FileStackPosixTest, FastPreallocationFailure) {
    StreamRecord* record = OpenAt(At("f"), kOpenRead | kOpenFastPreallocate);
    ASSERT_NE(record, nullptr);
    PreallocateRequest request;
    request.size = 1 << 20;
    // The record is open for reading only, so fallocate refuses the descriptor, reported as
    // Windows error 6. Only the fast flag is set, so there is no second attempt by writing zeros.
    EXPECT_FALSE(Preallocate(&request, record)) << "not writable, and no slow method allowed";
    EXPECT_EQ(request.state, PreallocateRequest::kFastFailed);
    // The same code also marks a read at the end of a file, so here the message is what identifies
    // the failing step.
    EXPECT_EQ(LastCode(), kErrorEndOfFile);
    EXPECT_EQ(LastMessage(), "PreallocateFast/Win - fallocate - err 6 - " + At("f"));
}

TEST_F(FileStackPosixTest, SlowPreallocationClampsItsBlocks) {
    StreamRecord* record = OpenAt(At("f"), kOpenRead | kOpenWrite | kOpenSlowPreallocate);
    ASSERT_NE(record, nullptr);
    struct Progress {
        std::vector<int64_t> sizes;
        size_t cancelAt = 0;  // 0: never
    };
    auto report = [](int64_t size, void* user) {
        auto* progress = static_cast<Progress*>(user);
        progress->sizes.push_back(size);
        // The list has at least one entry by now, so a cancelAt of 0 never matches, and cancelAt 1
        // stops after the first block.
        return progress->sizes.size() != progress->cancelAt;
    };
    struct Case {
        int32_t block;
        std::vector<int64_t> sizes;
    };
    // A block of 50 is raised to 1000000, giving two full blocks and a rest of 500000. 1500000
    // lies within the limits and is used as it is. 2000000000 is lowered to 100000000, which still
    // covers the target in one step.
    const Case cases[] = {
        {50, {1000000, 2000000, 2500000}},
        {1500000, {1500000, 2500000}},
        {2000000000, {2500000}},
    };
    for (const Case& c : cases) {
        // The slow method starts from the current size, so without this reset the second case
        // would find the file already complete and report no progress.
        ASSERT_TRUE(SetSize(record, 0));
        Progress progress;
        PreallocateRequest request;
        request.size = 2500000;
        request.blockSize = c.block;
        request.progress = report;
        request.userData = &progress;
        EXPECT_TRUE(Preallocate(&request, record)) << c.block;
        EXPECT_EQ(request.state, PreallocateRequest::kDoneByZeros) << c.block;
        EXPECT_EQ(progress.sizes, c.sizes) << c.block;
        EXPECT_EQ(fs::file_size(At("f")), 2500000u) << c.block;
    }

    PreallocateRequest shrink;
    shrink.size = 10;
    ASSERT_TRUE(PreallocateSlow(&shrink, record));
    EXPECT_EQ(fs::file_size(At("f")), 10u);

    Progress progress;
    progress.cancelAt = 1;
    PreallocateRequest request;
    request.size = 5000000;
    request.progress = report;
    request.userData = &progress;
    ClearFileErrors();
    EXPECT_FALSE(PreallocateSlow(&request, record));
    EXPECT_EQ(request.state, PreallocateRequest::kCanceled);
    EXPECT_EQ(LastCode(), kErrorUnsupported);
    EXPECT_EQ(LastMessage(), "PreallocateSlow - canceled - " + At("f"));
    // The file had 10 bytes from the cut above and gained one block of 1000000 before the callback
    // said no. Canceling does not take back what was written.
    EXPECT_EQ(fs::file_size(At("f")), 1000010u);

    StreamRecord* plain = OpenAt(At("g"), kOpenWrite);
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(Preallocate(&request, plain)) << "neither method allowed";
}

TEST_F(FileStackPosixTest, ZeroRangePunchesHolesInSparseFiles) {
    if (!VolumeSupportsSparse(root_.c_str())) GTEST_SKIP() << "no sparse files on this volume";
    StreamRecord* record = OpenAt(At("f"), kOpenRead | kOpenWrite);
    ASSERT_NE(record, nullptr);
    const std::string data(4 << 20, 'd');
    ASSERT_TRUE(Write(record, data.data(), static_cast<int32_t>(data.size())));
    // File systems may delay choosing blocks until data is written out; flushing first makes the
    // count taken below a real starting value.
    ASSERT_TRUE(Flush(record));
    auto blocks = [&] { return std::stoll(Shell("stat -c %b " + Quoted(At("f")))); };
    const long long before = blocks();

    EXPECT_FALSE(ZeroRange(record, 1 << 20, 1 << 20)) << "not marked sparse yet";
    ASSERT_TRUE(SetSparse(record, false));
    ASSERT_TRUE(ZeroRange(record, 1 << 20, 1 << 20));
    EXPECT_LT(blocks(), before);
    EXPECT_EQ(GetStreamInfo(record)->size, 4 << 20);
    std::string back(4 << 20, '\0');
    // Reads the whole file back: the middle MiB must be zero, and the parts on either side prove
    // that the hole did not reach beyond its range.
    ASSERT_TRUE(ReadAt(static_cast<int32_t>(back.size()), record, back.data(), 0));
    EXPECT_EQ(back.substr(0, 1 << 20), data.substr(0, 1 << 20));
    EXPECT_EQ(back.substr(1 << 20, 1 << 20), std::string(1 << 20, '\0'));
    EXPECT_EQ(back.substr(2 << 20), data.substr(2 << 20));

    // With true the call also releases the content: the size stays at 4 MiB while the block count
    // falls to almost nothing. The limit of 64 leaves a little room for the file system's own use.
    ASSERT_TRUE(SetSparse(record, true));
    EXPECT_EQ(fs::file_size(At("f")), 4u << 20);
    EXPECT_LT(blocks(), 64);
}

// ---- bad input ----------------------------------------------------------------------------

TEST_F(FileStackPosixTest, RefusesBadPaths) {
    // The three lengths match three limits: 1100 exceeds the general 1024 bytes, 1023 characters
    // are just too many for Open, and 521 pass the general limit but not the 512 of an enumeration
    // pattern.
    const std::string tooLong(1100, 'p');
    const std::string openTooLong = "/" + std::string(1022, 'p');  // 1023 bytes, no room left
    const std::string patternTooLong = "/" + std::string(520, 'p');
    auto noop = [](const EnumerateEntry&) { return true; };
    struct Case {
        const char* what;
        std::function<bool()> run;
    };
    const Case cases[] = {
        {"open null",
         [] {
             StreamRecord* r;
             return Open(nullptr, kOpenRead, &r);
         }},
        {"open empty",
         [] {
             StreamRecord* r;
             return Open("", kOpenRead, &r);
         }},
        {"open 1023 bytes",
         [&] {
             StreamRecord* r;
             return Open(openTooLong.c_str(), kOpenRead, &r);
         }},
        {"create directory null", [] { return CreateDirectory(nullptr, false); }},
        {"create directory empty", [] { return CreateDirectory("", false); }},
        {"create directory long", [&] { return CreateDirectory(tooLong.c_str(), false); }},
        {"delete empty", [] { return Delete(""); }},
        {"delete long", [&] { return Delete(tooLong.c_str()); }},
        {"remove directory null", [] { return RemoveDirectory(nullptr); }},
        {"enumerate empty", [&] { return Enumerate("", nullptr, noop); }},
        {"enumerate long", [&] { return Enumerate(patternTooLong.c_str(), nullptr, noop); }},
        {"info null",
         [] {
             FileInfo i;
             return GetInfoByPath(nullptr, &i);
         }},
        {"info long",
         [&] {
             FileInfo i;
             return GetInfoByPath(tooLong.c_str(), &i);
         }},
        {"free space empty", [] { return GetFreeSpace("") != 0; }},
        {"free space long", [&] { return GetFreeSpace((tooLong + "/f").c_str()) != 0; }},
        {"absolute null",
         [] {
             char b[kPathBufferSize];
             return MakeAbsolutePath(nullptr, b);
         }},
        {"absolute empty",
         [] {
             char b[kPathBufferSize];
             return MakeAbsolutePath("", b);
         }},
        {"move long", [&] { return Move(tooLong.c_str(), "x"); }},
        {"working directory long", [&] { return SetWorkingDirectory(tooLong.c_str()); }},
        {"remove tree null", [] { return RemoveTree(nullptr); }},
    };
    for (const Case& c : cases) {
        ClearFileErrors();
        EXPECT_FALSE(c.run()) << c.what;
        EXPECT_EQ(LastCode(), kErrorInvalid) << c.what;
    }
    ClearFileErrors();
    // GetType has no result for failure: a path too long to ask about reads as missing, and the
    // reason is found in the error state.
    EXPECT_EQ(GetType(tooLong.c_str()), kFileMissing);
    EXPECT_EQ(LastCode(), kErrorInvalid);
}

TEST_F(FileStackPosixTest, RefusesInvalidHandles) {
    // Stands for a record whose file is no longer open, as a failed reopen leaves it. It has a
    // name because the refusal message quotes it.
    StreamRecord stale{};
    stale.handle = kInvalidHandle;
    stale.name = "stale";
    char buffer[8];
    int32_t count = 8;
    struct Case {
        const char* what;
        std::function<bool()> run;
    };
    const Case cases[] = {
        {"read", [&] { return Read(8, &stale, buffer); }},
        {"read at", [&] { return ReadAtEx(&count, &stale, buffer, 0); }},
        {"write", [&] { return Write(&stale, buffer, 8); }},
        {"write at", [&] { return WriteAt(8, &stale, buffer, 0); }},
        {"flush", [&] { return Flush(&stale); }},
        {"set position", [&] { return SetPosition(&stale, 0, 0); }},
        {"set size", [&] { return SetSize(&stale, 0); }},
        {"info",
         [&] {
             FileInfo i;
             return GetInfoByStream(&stale, &i);
         }},
        {"sparse", [&] { return SetSparse(&stale, false); }},
        {"modification time", [&] { return SetModificationTime(&stale, 0); }},
        {"null record read", [&] { return Read(8, nullptr, buffer); }},
        {"close null", [&] { return Close(nullptr); }},
    };
    for (const Case& c : cases) {
        ClearFileErrors();
        EXPECT_FALSE(c.run()) << c.what;
        EXPECT_EQ(LastCode(), kErrorInvalid) << c.what;
    }
    ClearFileErrors();
    Read(8, &stale, buffer);
    EXPECT_EQ(LastMessage(), "Win32 Execute - stale");
}

TEST_F(FileStackPosixTest, AFolderIsNotAFile) {
    // Linux lets a folder be opened for reading, so the first case fails only if the type is
    // checked after the open; opening it for writing is refused by the system itself. Both must
    // look alike to the caller: OS error 5, access denied.
    for (uint32_t flags : {kOpenRead | kOpenExisting, uint32_t{kOpenRead | kOpenWrite}}) {
        ClearFileErrors();
        EXPECT_EQ(OpenAt(root_, flags), nullptr) << flags;
        EXPECT_EQ(LastCode(), kErrorOpen) << flags;
        EXPECT_EQ(LastOs(), 5u) << flags;
    }
}

// A FIFO planted under a file's name would block a plain open until a writer comes.
TEST_F(FileStackPosixTest, AFifoIsRefusedWithoutWaiting) {
    const std::string fifo = root_ + "/Setup.db";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The second set of flags has no disposition and so may create a file; a FIFO that is already
    // there must still be refused. An open that waited would show up as a test that hangs and not
    // as a failed check.
    for (uint32_t flags : {kOpenRead | kOpenExisting, uint32_t{kOpenRead | kOpenShareRead}}) {
        ClearFileErrors();
        EXPECT_EQ(OpenAt(fifo, flags), nullptr) << flags;
        EXPECT_EQ(LastCode(), kErrorOpen) << flags;
        EXPECT_EQ(LastOs(), 5u) << flags;
    }
}

TEST_F(FileStackPosixTest, OpcodesOutOfRange) {
    // Values below and above the range are included, so the lookup has to check both ends. Unknown
    // numbers are refused silently: false, with no error recorded.
    for (int32_t code : {-4, 2, 125, 128, 1 << 20}) {
        FileOperation op;
        op.opcode = code;
        const std::string path = root_;
        op.path = path.c_str();
        ClearFileErrors();
        EXPECT_FALSE(Dispatch(op)) << code;
        EXPECT_EQ(LastCode(), kErrorNone) << code;
    }
    FileOperation reserved;
    // The reserved opcode is a known one, so in contrast to the numbers above it leaves
    // kErrorUnsupported behind.
    reserved.opcode = kOpReserved;
    EXPECT_FALSE(Dispatch(reserved));
    EXPECT_EQ(LastCode(), kErrorUnsupported);
}

}  // namespace
}  // namespace Quillmar::File
