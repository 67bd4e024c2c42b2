#include "base/debug/Debug.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/using/Using.h"

namespace {

using Quillmar::Debug::PrintToStderr;

// Points descriptor 2 at a pipe whose other end a thread drains, so output of any size can be
// collected. Finish() puts the old descriptor back and returns the bytes.
class StderrCapture {
public:
    explicit StderrCapture(bool nonBlocking = false) {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        if (nonBlocking) {
            EXPECT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
        }
        dup2(ends[1], STDERR_FILENO);
        close(ends[1]);
        reader_ = std::thread([this, readEnd = ends[0]] {
            char buffer[4096];
            for (ssize_t n; (n = read(readEnd, buffer, sizeof buffer)) > 0;) {
                text_.append(buffer, n);
            }
            close(readEnd);
        });
    }
    ~StderrCapture() { Finish(); }

    std::string Finish() {
        if (!reader_.joinable()) return text_;
        dup2(saved_, STDERR_FILENO);  // drops the last writer, so the reader sees the end
        close(saved_);
        reader_.join();
        return text_;
    }

private:
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

TEST(DebugPrintToStderr, WritesTheTextUnchanged) {
    for (const char* text : {"plain", "line one\nline two\n", "%s %d %n %%\n", "tab\tand \\ slash",
                             "\xc3\xa9t\xc3\xa9 \xff\xfe", "x"}) {
        StderrCapture capture;
        errno = EDOM;
        PrintToStderr(text);
        EXPECT_EQ(errno, EDOM);
        EXPECT_EQ(capture.Finish(), text);
    }
}

TEST(DebugPrintToStderr, NullAndEmptyWriteNothing) {
    StderrCapture capture;
    PrintToStderr(nullptr);
    PrintToStderr("");
    EXPECT_EQ(capture.Finish(), "");
}

TEST(DebugPrintToStderr, FinishesOnAFullNonBlockingDescriptor) {
    // Far beyond a pipe's buffer: writes come back short or with EAGAIN until the reader drains.
    std::string text(1 << 20, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
    StderrCapture capture(/*nonBlocking=*/true);
    errno = 0;
    PrintToStderr(text.c_str());
    EXPECT_EQ(errno, 0);
    const std::string written = capture.Finish();
    EXPECT_EQ(written.size(), text.size());
    EXPECT_TRUE(written == text);
}

TEST(DebugModule, IsRegisteredWithTheProcess) {
    const Quillmar::Using::ModuleEntry* entry =
        Quillmar::Using::ProcessRegistry().Find("Quillmar::Debug");
    ASSERT_NE(entry, nullptr);
    EXPECT_GE(entry->useCount, 1);
    EXPECT_NE(entry->shutdown, nullptr);
}

void AnnounceShutdown() {
    PrintToStderr("debug shutdown hook ran\n");
}

TEST(DebugDeathTest, ShutdownHookRunsAtExit) {
    // In a fresh process: a forked child would unwind the modules of this one, whose pool
    // workers (started by earlier tests) it does not have, and wait for them forever.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The whole process's modules unwind in the child's static destructors; Debug goes last.
    EXPECT_EXIT(
        {
            Quillmar::Debug::SetShutdownHook(&AnnounceShutdown);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "debug shutdown hook ran");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace

namespace {

using Quillmar::Debug::CaptureStackSymbols;
using Quillmar::Debug::FrameText;

__attribute__((noinline)) int CaptureAtDepth(int depth, int skip, FrameText* frames, int max) {
    if (depth > 0) {
        const int n = CaptureAtDepth(depth - 1, skip, frames, max);
        asm volatile("" ::: "memory");  // keeps the call from becoming a jump
        return n;
    }
    return CaptureStackSymbols(skip, frames, max);
}

TEST(DebugCaptureStack, DefaultGivesTerminatedTextsWithinTheLimit) {
    FrameText frames[16];
    std::memset(frames, 'x', sizeof frames);
    const int n = CaptureAtDepth(20, 0, frames, 16);
    ASSERT_EQ(n, 16);  // the stack is deeper than the limit
    for (int i = 0; i < n; ++i) {
        const char* end =
            static_cast<const char*>(std::memchr(frames[i].text, '\0', sizeof frames[i].text));
        ASSERT_NE(end, nullptr) << i;
        EXPECT_GT(end - frames[i].text, 0) << i;
        EXPECT_NE(std::strstr(frames[i].text, "[0x"), nullptr) << frames[i].text;
    }
    // The whole stack, then the same with ten frames left out: ten fewer, the first of them one
    // of the recursion's, and the outermost frames (the test runner's) the same.
    std::vector<FrameText> all(64), skipped(64);
    const int total = CaptureAtDepth(20, 0, all.data(), 64);
    ASSERT_GT(total, 20);
    ASSERT_LT(total, 64);
    ASSERT_EQ(CaptureAtDepth(20, 10, skipped.data(), 64), total - 10);
    EXPECT_STREQ(skipped[0].text, all[10].text);
    for (int i = 1; i <= 5; ++i) {
        EXPECT_STREQ(skipped[total - 10 - i].text, all[total - i].text) << i;
    }

    EXPECT_EQ(CaptureStackSymbols(0, frames, 0), 0);
    EXPECT_EQ(CaptureStackSymbols(0, nullptr, 4), 0);
}

int g_hookSkip = -1;

int FakeCapture(int skipFrames, FrameText* frames, int maxFrames) {
    g_hookSkip = skipFrames;
    const int n = maxFrames < 2 ? maxFrames : 2;
    for (int i = 0; i < n; ++i) std::snprintf(frames[i].text, sizeof frames[i].text, "fake %d", i);
    return n;
}

TEST(DebugCaptureStack, InstalledHookReplacesTheDefaultUntilRemoved) {
    Quillmar::Debug::SetCaptureStackHook(&FakeCapture);
    FrameText frames[16];
    EXPECT_EQ(CaptureStackSymbols(3, frames, 16), 2);
    EXPECT_STREQ(frames[1].text, "fake 1");
    EXPECT_EQ(g_hookSkip, 4);  // the dispatcher's own frame is left out as well
    Quillmar::Debug::SetCaptureStackHook(nullptr);
    EXPECT_GT(CaptureAtDepth(4, 0, frames, 16), 2);
    EXPECT_STRNE(frames[0].text, "fake 0");
}

}  // namespace
