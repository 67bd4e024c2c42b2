#include "base/log/Log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file/FileError.h"
#include "base/memory/Memory.h"
#include "base/system/System.h"

namespace Quillmar::Log {
namespace {

// The log reads this clock in every test: wall time for stamps and headers, milliseconds for
// slot ages and sweeps.
std::atomic<Time::Timestamp> fakeNow{0};
std::atomic<int64_t> fakeMilliseconds{0};
const Clock kFakeClock{[] { return fakeNow.load(); }, [] { return fakeMilliseconds.load(); }};

Time::Timestamp At(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                   int32_t second, int32_t nanosecond) {
    return Time::FromCalendar({year, month, day, hour, minute, second, nanosecond, 0, 0});
}

// 2026-12-18 13:45:07.1234 UTC: the log's start in every test.
const Time::Timestamp kStart = At(2026, 12, 18, 13, 45, 7, 123456789);
constexpr int64_t kStartMs = 1000000;
constexpr int64_t kNsPerMs = 1000000;

void Advance(int64_t ms) {
    fakeMilliseconds += ms;
    fakeNow += ms * kNsPerMs;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

std::string HostName() {
    char name[System::kComputerNameSize];
    System::GetComputerName(name);
    return name;
}

const std::string kRule = "#-----------------------------------------------------------\n";

std::string ExpectedSessionHeader() {
    return "\n" + kRule + "# System started at 2026-12-18 13:45:07.1234\n# system: " + HostName() +
           "\n" + kRule;
}

std::string ExpectedDayHeader(const char* date) {
    return "\n" + kRule + "# " + date + "\n# system: " + HostName() + "\n" + kRule;
}

// Every test starts a fresh log session at kStart whose channel 0 writes under a temporary
// folder.
class BaseLog : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/baselog-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fakeNow = kStart;
        fakeMilliseconds = kStartMs;
        SetClock(&kFakeClock);
        Restart();
        ASSERT_TRUE(UseFolder(0, dir_));
    }

    void TearDown() override {
        Restart();
        SetClock(nullptr);
        std::filesystem::remove_all(dir_);
    }

    static bool UseFolder(int32_t channel, const std::string& folder) {
        ChannelSettings settings;
        settings.folder = folder.c_str();
        return SetChannelSettings(channel, settings);
    }

    // The file as written so far: every file is closed first, so its buffer reaches the disk.
    std::string Contents(const std::string& name) {
        CloseIdleFiles(true);
        return ReadFile(dir_ + "/" + name);
    }

    std::string Expand(int32_t channel, const std::string& name) {
        char path[kPathBufferSize];
        if (!ExpandFileName(channel, name.c_str(), path)) return "<failed>";
        return path;
    }

    std::string dir_;
};

TEST_F(BaseLog, TwoLinesShareOneFileWithOneSessionHeader) {
    Advance(2000);
    Printf(0, "a.log", "first %d\n", 1);
    Advance(1377);
    Printf(0, "a.log", "%2$s %1$s\n", "x", "second");

    SlotView first;
    SlotView second;
    ASSERT_TRUE(InspectSlot(0, &first));
    ASSERT_TRUE(InspectSlot(1, &second));
    EXPECT_EQ(first.name, "a.log");
    EXPECT_EQ(first.path, dir_ + "/a.log");
    EXPECT_TRUE(first.open);
    EXPECT_EQ(first.openTime, kStartMs + 2000);
    EXPECT_EQ(first.lastWriteTime, kStartMs + 3377);
    EXPECT_EQ(second.name, "") << "the second line must reuse the first slot";

    // The header carries the start time, the stamps the time of each line.
    EXPECT_EQ(Contents("a.log"),
              ExpectedSessionHeader() + "13:45:09.1234 first 1\n13:45:10.5004 second x\n");
}

TEST_F(BaseLog, StampsTheTimeOfDayIn100MicrosecondUnits) {
    struct Case {
        Time::Timestamp time;
        const char* expected;
    };
    for (const Case& c : {Case{At(2026, 1, 1, 0, 0, 0, 0), "00:00:00.0000 "},
                          {At(2026, 1, 1, 0, 0, 0, 99999), "00:00:00.0000 "},
                          {At(2026, 1, 1, 9, 5, 3, 100000), "09:05:03.0001 "},
                          {At(1999, 12, 31, 23, 59, 59, 999999999), "23:59:59.9999 "}}) {
        char* text = nullptr;
        size_t size = 0;
        std::FILE* file = open_memstream(&text, &size);
        ASSERT_NE(file, nullptr);
        WriteTimeStamp(file, c.time);
        std::fclose(file);
        EXPECT_EQ(std::string(text, size), c.expected);
        free(text);
    }
}

TEST_F(BaseLog, FullSlotsReuseTheClosedThenTheLeastRecentlyWritten) {
    // Channel 9 closes its files 1 ms after opening them; channel 0 keeps them for 30 s.
    ChannelSettings quick;
    quick.folder = dir_.c_str();
    quick.closeAfterOpenMs = 1;
    ASSERT_TRUE(SetChannelSettings(9, quick));
    for (int i = 0; i < kFileSlotCount; ++i) {
        Printf(i == 5 ? 9 : 0, ("n" + std::to_string(i)).c_str(), "line %d\n", i);
        Advance(10);
    }
    Advance(1000);
    CloseIdleFiles(false);
    SlotView view;
    ASSERT_TRUE(InspectSlot(5, &view));
    EXPECT_FALSE(view.open);
    ASSERT_TRUE(InspectSlot(0, &view));
    EXPECT_TRUE(view.open);

    // Slot 5 is the only closed one, though slot 0 was written longest ago.
    Printf(0, "n16", "line 16\n");
    ASSERT_TRUE(InspectSlot(5, &view));
    EXPECT_EQ(view.name, "n16");
    EXPECT_TRUE(view.open);

    // Now every slot is open: n0's is the one written longest ago, so it is closed (and its
    // line reaches the disk) to make room.
    Advance(10);
    Printf(0, "n17", "line 17\n");
    ASSERT_TRUE(InspectSlot(0, &view));
    EXPECT_EQ(view.name, "n17");
    EXPECT_EQ(ReadFile(dir_ + "/n0"), ExpectedSessionHeader() + "13:45:07.1234 line 0\n");
    for (int i = 1; i < kFileSlotCount; ++i) {
        ASSERT_TRUE(InspectSlot(i, &view));
        EXPECT_EQ(view.name, i == 5 ? "n16" : "n" + std::to_string(i)) << i;
    }
}

TEST_F(BaseLog, ExpandsTheFilePartOfTheName) {
    struct Case {
        const char* name;
        std::string expected;  // under the folder
    };
    const std::string d = dir_ + "/";
    for (const Case& c : {Case{"x-%Y.log", d + "x-261218.log"},
                          {"x-%T.log", d + "x-261218-134507.log"},
                          {"100%%.log", d + "100%.log"},
                          {"a%qb.log", d + "ab.log"},
                          {"end%", d + "end"},
                          {"%Y/day-%Y.log", d + "%Y/day-261218.log"},
                          {"Logs\\sub/r.log", d + "Logs/sub/r.log"}}) {
        EXPECT_EQ(Expand(0, c.name), c.expected) << c.name;
    }
    // An absolute name ignores the folder.
    EXPECT_EQ(Expand(0, dir_ + "/abs/%Y"), dir_ + "/abs/261218");
    for (const char* name : {"", "Logs/", "Logs\\"}) EXPECT_EQ(Expand(0, name), "<failed>") << name;
    char path[kPathBufferSize];
    EXPECT_FALSE(ExpandFileName(0, nullptr, path));

    // The folders are made, and never writable by others.
    for (const std::string& folder : {d + "Logs", d + "Logs/sub", d + "abs"}) {
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << folder;
    }
}

TEST_F(BaseLog, ChoosesTheFolderFromBothChannels) {
    // Relative folders are spelled from the working directory to the temporary folder, so the
    // folders the expansion creates stay inside it.
    const std::string rel = std::filesystem::relative(dir_).string();
    struct Case {
        std::string zero;     // channel 0's folder
        std::string channel;  // channel 9's; "" for none
        std::string expected;
    };
    const std::string abs = dir_ + "/abs0";
    for (const Case& c : {Case{abs, "", abs + "/f.log"},
                          {abs, "sub", abs + "/sub/f.log"},
                          {abs, dir_ + "/abs9", dir_ + "/abs9/f.log"},
                          {rel + "/rel0", "", rel + "/rel0/f.log"},
                          {rel + "/rel0", rel + "/rel9", rel + "/rel9/f.log"},
                          {rel + "/rel0", dir_ + "/abs9", dir_ + "/abs9/f.log"},
                          {abs, std::string(600, 'a'), "<failed>"}}) {
        ASSERT_TRUE(UseFolder(0, c.zero));
        ASSERT_TRUE(UseFolder(9, c.channel));
        EXPECT_EQ(Expand(9, "f.log"), c.expected) << c.zero << " + " << c.channel;
    }
}

TEST_F(BaseLog, RefusesPathsThatDoNotFitInsteadOfCuttingThem) {
    // An absolute name of the given length, in folders of 200 characters.
    auto nameOfLength = [&](size_t length) {
        std::string name = dir_ + "/";
        while (length - name.size() > 250) name += std::string(200, 'd') + "/";
        return name + std::string(length - name.size(), 'f');
    };
    const std::string longest = nameOfLength(kMaxPathBytes - 1);
    EXPECT_EQ(Expand(0, longest), longest);
    EXPECT_EQ(Expand(0, nameOfLength(kMaxPathBytes)), "<failed>");
    // The expansion may be what no longer fits.
    std::string grown = nameOfLength(kMaxPathBytes - 10);
    grown.replace(grown.size() - 2, 2, "%T");
    EXPECT_EQ(Expand(0, grown), "<failed>");

    Printf(0, nameOfLength(kMaxPathBytes).c_str(), "dropped\n");
    SlotView view;
    ASSERT_TRUE(InspectSlot(0, &view));
    EXPECT_FALSE(view.open);
}

TEST_F(BaseLog, WritesTheDayHeaderWhenASlotCreatesTheFileAgain) {
    Printf(0, "d.log", "one\n");
    EXPECT_EQ(Contents("d.log"), ExpectedSessionHeader() + "13:45:07.1234 one\n");

    // Reopening an existing file adds no header.
    Printf(0, "d.log", "two\n");
    EXPECT_EQ(Contents("d.log"),
              ExpectedSessionHeader() + "13:45:07.1234 one\n13:45:07.1234 two\n");

    // A file made anew the next day starts with that day's header.
    ASSERT_EQ(unlink((dir_ + "/d.log").c_str()), 0);
    fakeNow = At(2026, 12, 19, 0, 0, 1, 0);
    Printf(0, "d.log", "three\n");
    EXPECT_EQ(Contents("d.log"), ExpectedDayHeader("2026-12-19") + "00:00:01.0000 three\n");
}

char* CustomHeader() {
    void* block = nullptr;
    if (!Memory::Alloc(8, 0, &block)) return nullptr;
    std::memcpy(block, "custom\n", 8);
    return static_cast<char*>(block);
}

TEST_F(BaseLog, ChannelSettingsFallBackToChannelZero) {
    ChannelSettings own;
    own.folder = dir_.c_str();
    own.sessionHeader = &CustomHeader;
    own.noTimeStamp = 1;
    ASSERT_TRUE(SetChannelSettings(9, own));
    Printf(9, "own.log", "nine\n");
    Printf(10, (dir_ + "/zero.log").c_str(), "ten\n");
    EXPECT_EQ(Contents("own.log"), "custom\nnine\n");
    EXPECT_EQ(Contents("zero.log"), ExpectedSessionHeader() + "13:45:07.1234 ten\n");

    // Switched off on channel 0, stamps are off everywhere.
    ChannelSettings zero;
    zero.folder = dir_.c_str();
    zero.noTimeStamp = 1;
    ASSERT_TRUE(SetChannelSettings(0, zero));
    Printf(10, (dir_ + "/zero.log").c_str(), "plain\n");
    EXPECT_EQ(Contents("zero.log"), ExpectedSessionHeader() + "13:45:07.1234 ten\nplain\n");

    ChannelSettings badMode;
    badMode.openMode = "abcdefgh";
    EXPECT_FALSE(SetChannelSettings(9, badMode));
    EXPECT_FALSE(SetChannelSettings(-1, own));
    EXPECT_FALSE(SetChannelSettings(kMaxChannel + 1, own));
}

TEST_F(BaseLog, DropsLinesOfDisabledAndInvalidChannels) {
    struct Case {
        int32_t channel;
        bool written;
    };
    for (const Case& c : {Case{0, true},
                          {9, true},
                          {kMaxChannel, true},
                          {3, false},
                          {4, false},
                          {-1, false},
                          {kMaxChannel + 1, false},
                          {INT32_MIN, false},
                          {INT32_MAX, false}}) {
        const std::string path = dir_ + "/channel" + std::to_string(c.channel) + ".log";
        Printf(c.channel, path.c_str(), "line\n");
        CloseIdleFiles(true);
        EXPECT_EQ(Exists(path), c.written) << c.channel;
        const bool locked = Lock(c.channel);
        EXPECT_EQ(locked, c.channel >= 0 && c.channel <= kMaxChannel) << c.channel;
        if (locked) Unlock();
    }

    // With channel 0 disabled nothing is written, on any channel.
    ChannelSettings off;
    off.folder = dir_.c_str();
    off.disabled = 1;
    ASSERT_TRUE(SetChannelSettings(0, off));
    for (int32_t channel : {0, 9, kMaxChannel}) {
        const std::string path = dir_ + "/off" + std::to_string(channel) + ".log";
        Printf(channel, path.c_str(), "line\n");
        CloseIdleFiles(true);
        EXPECT_FALSE(Exists(path)) << channel;
    }
}

TEST_F(BaseLog, UnwritableFolderDropsTheLineSilently) {
    // A regular file where a folder should be stops even root.
    std::ofstream(dir_ + "/plain") << "x";
    File::SetFileError(File::kErrorRange, 77);
    Printf(0, "plain/sub/x.log", "dropped\n");
    const File::FileErrorState* errors = File::GetFileErrorState();
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors->lastError, File::kErrorRange);
    EXPECT_EQ(errors->lastOsError, 77u);
    SlotView view;
    ASSERT_TRUE(InspectSlot(0, &view));
    EXPECT_FALSE(view.open);
    EXPECT_FALSE(Exists(dir_ + "/plain/sub"));

    Printf(0, "fine.log", "kept\n");
    EXPECT_EQ(Contents("fine.log"), ExpectedSessionHeader() + "13:45:07.1234 kept\n");
}

TEST_F(BaseLog, SweepClosesFilesOpenOrIdleTooLong) {
    ChannelSettings brief;
    brief.folder = dir_.c_str();
    brief.closeAfterIdleMs = 500;
    ASSERT_TRUE(SetChannelSettings(9, brief));
    auto isOpen = [](int32_t slot) {
        SlotView view;
        return InspectSlot(slot, &view) && view.open;
    };

    // Idle: more than 15 s without a line (channel 9: 500 ms).
    Printf(0, "idle.log", "x\n");
    Printf(9, "brief.log", "x\n");
    Advance(500);
    CloseIdleFiles(false);
    EXPECT_TRUE(isOpen(0));
    EXPECT_TRUE(isOpen(1));
    Advance(1);
    CloseIdleFiles(false);
    EXPECT_TRUE(isOpen(0));
    EXPECT_FALSE(isOpen(1));
    Advance(15000 - 501);
    CloseIdleFiles(false);
    EXPECT_TRUE(isOpen(0));
    Advance(1);
    CloseIdleFiles(false);
    EXPECT_FALSE(isOpen(0));

    // Open: more than 30 s, however busy.
    Printf(0, "busy.log", "x\n");
    ASSERT_TRUE(isOpen(2));
    for (int i = 0; i < 3; ++i) {
        Advance(10000);
        Printf(0, "busy.log", "x\n");
        CloseIdleFiles(false);
        EXPECT_TRUE(isOpen(2)) << i;
    }
    Advance(1);
    CloseIdleFiles(false);
    EXPECT_FALSE(isOpen(2));

    // A clock that went back makes the difference huge, so the file is closed.
    Printf(0, "back.log", "x\n");
    ASSERT_TRUE(isOpen(3));
    fakeMilliseconds -= 1;
    CloseIdleFiles(false);
    EXPECT_FALSE(isOpen(3));
}

TEST_F(BaseLog, PoolCompactsAroundSixteenLongNames) {
    // 32 names of 240 characters, used in turn, so slots and their texts are replaced again
    // and again; the pool must keep exactly the texts the slots hold.
    auto name = [](int i) {
        return std::string(236, static_cast<char>('a' + i % 26)) + std::to_string(1000 + i);
    };
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 32; ++i) {
            Advance(1);
            Printf(0, name(i).c_str(), "round %d name %d\n", round, i);
        }
    }
    EXPECT_GT(StringPoolSize(), 4096u);
    EXPECT_LE(StringPoolSize(), 32768u);
    for (int slot = 0; slot < kFileSlotCount; ++slot) {
        SlotView view;
        ASSERT_TRUE(InspectSlot(slot, &view));
        EXPECT_EQ(view.name.size(), 240u);
        EXPECT_EQ(view.path, dir_ + "/" + view.name);
    }
    for (int i = 0; i < 32; ++i) {
        const std::string text = Contents(name(i));
        for (int round = 0; round < 3; ++round) {
            const std::string line =
                "round " + std::to_string(round) + " name " + std::to_string(i) + "\n";
            EXPECT_NE(text.find(line), std::string::npos) << i << " " << round;
        }
    }
}

// The kernel thread's stack pointer while it waits in a system call; 0 when it cannot be read.
// On a busy machine the thread may wait its turn for seconds before it gets back to waiting.
uintptr_t WaitingStackPointer(uint32_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        std::vector<std::string> fields;
        for (std::string field; in >> field;) fields.push_back(field);
        // number, six arguments, stack pointer, program counter
        if (fields.size() == 9) return std::stoull(fields[7], nullptr, 16);
        std::this_thread::yield();
    }
    return 0;
}

// ThreadSanitizer raises thread stacks below 128 KiB to that size; the check then only shows
// that the stack is far below the default.
#if defined(__SANITIZE_THREAD__)
constexpr uintptr_t kStackLimit = 4 * kLogThreadStackSize;
#else
constexpr uintptr_t kStackLimit = kLogThreadStackSize;
#endif

TEST_F(BaseLog, ThreadRunsNamedOnA64KiBStack) {
    Printf(0, "t.log", "x\n");
    const uint32_t tid = LogThreadId();
    ASSERT_NE(tid, 0u);
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string kernelName;
    std::getline(comm, kernelName);
    EXPECT_EQ(kernelName, std::string(kLogThreadName).substr(0, 15));

    // The stack's mapping starts just above its guard page; the thread may not have more than
    // 64 KiB of it below its stack pointer.
    const uintptr_t sp = WaitingStackPointer(tid);
    ASSERT_NE(sp, 0u);
    std::ifstream maps("/proc/self/maps");
    uintptr_t previousEnd = 0;
    std::string previousPerms;
    bool found = false;
    for (std::string line; std::getline(maps, line);) {
        uintptr_t start = 0;
        uintptr_t end = 0;
        char perms[5] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms), 3);
        if (sp >= start && sp < end) {
            found = true;
            EXPECT_EQ(previousEnd, start) << "no guard page right below the stack";
            EXPECT_EQ(previousPerms, "---p");
            EXPECT_LT(sp - start, kStackLimit);
            EXPECT_GT(sp - start, kLogThreadStackSize / 4);
            break;
        }
        previousEnd = end;
        previousPerms = perms;
    }
    EXPECT_TRUE(found);
}

TEST_F(BaseLog, ShutdownClosesTheFilesAndDropsLaterLines) {
    Printf(0, "s.log", "before\n");
    Shutdown();
    EXPECT_EQ(GetRunningState(), kShutDown);
    EXPECT_EQ(LogThreadId(), 0u);
    EXPECT_EQ(ReadFile(dir_ + "/s.log"), ExpectedSessionHeader() + "13:45:07.1234 before\n");

    Printf(0, "s.log", "after\n");
    Printf(0, "t.log", "after\n");
    EXPECT_FALSE(Lock(0));
    EXPECT_FALSE(UseFolder(0, dir_));
    EXPECT_EQ(ReadFile(dir_ + "/s.log"), ExpectedSessionHeader() + "13:45:07.1234 before\n");
    EXPECT_FALSE(Exists(dir_ + "/t.log"));
    Shutdown();  // again: nothing
}

TEST_F(BaseLog, ConcurrentWritersKeepLinesWhole) {
    // More names than slots, so the writers also fight over slots and the pool; the log
    // thread sweeps meanwhile as the clock moves.
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    constexpr int kNames = 20;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                const std::string name = "c" + std::to_string((t * kLines + i) % kNames);
                Printf(0, name.c_str(), "thread %d line %d ----------------------------\n", t, i);
                if (i % 50 == 0) Advance(6000);
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    CloseIdleFiles(true);
    int lines = 0;
    for (int n = 0; n < kNames; ++n) {
        std::istringstream text(ReadFile(dir_ + "/c" + std::to_string(n)));
        for (std::string line; std::getline(text, line);) {
            if (line.empty() || line[0] == '#') continue;
            int t = -1;
            int i = -1;
            char tail[64] = {};
            ASSERT_EQ(std::sscanf(line.c_str(), "%*2d:%*2d:%*2d.%*4d thread %d line %d %63s", &t,
                                  &i, tail),
                      3)
                << line;
            EXPECT_EQ((t * kLines + i) % kNames, n) << line;
            EXPECT_STREQ(tail, "----------------------------");
            ++lines;
        }
    }
    EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace Quillmar::Log
