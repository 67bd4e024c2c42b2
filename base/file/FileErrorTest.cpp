/*
 * Checks the per-thread error chain and then the table of open stream records. The chain tests
 * push messages and read the nodes back directly, so they pin the exact formatted text, the depth
 * numbers and the cap. The table tests swap standard error for a temporary file and compare the
 * leak report with lines built here. The chain lives as long as its thread and the table outlasts
 * a single test, so both fixtures clear their state before and after each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/file/FileError.h"
#include "base/file/StreamRecord.h"
#include "base/string/Printf.h"
#include "base/thread/Thread.h"

namespace Quillmar::File {
namespace {

// Each test starts from an empty chain on the test thread.
class FileErrorTest : public ::testing::Test {
protected:
    void SetUp() override { ClearFileErrors(); }
    void TearDown() override { ClearFileErrors(); }

    static const ErrorChainNode* Head() { return GetFileErrorState()->head; }
    // The pointers hold only until the next push or clear, which can move content between nodes or
    // free them, so tests collect them again after changing the chain.
    static std::vector<const ErrorChainNode*> Nodes() {
        std::vector<const ErrorChainNode*> nodes;
        for (const ErrorChainNode* n = Head(); n != nullptr; n = n->next) nodes.push_back(n);
        return nodes;
    }
};

TEST_F(FileErrorTest, ChainKeepsTheSixteenNewestAndTheHeadsAddress) {
    PushFileError(kErrorOpen, "m0", kSourceFile);
    const ErrorChainNode* head = Head();
    // Messages m0 to m16 are seventeen pushes, one more than the cap, so the last round also drops
    // the node that holds m0.
    for (int i = 1; i <= 16; ++i) {
        PushFileError(kErrorOpen, ("m" + std::to_string(i)).c_str(), kSourceFile);
        ASSERT_EQ(Head(), head) << "push " << i;
    }
    const std::vector<const ErrorChainNode*> nodes = Nodes();
    ASSERT_EQ(nodes.size(), 16u);
    EXPECT_EQ(head->depth, 16);
    EXPECT_EQ(std::string(head->formatted).rfind("[16] err=4 text=m16\n[15] err=4 text=m15\n", 0),
              0u)
        << head->formatted;
    // Newest first, depths counting down; m0 is gone.
    for (size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i]->depth, int32_t(16 - i));
        EXPECT_STREQ(nodes[i]->raw, ("m" + std::to_string(16 - i)).c_str());
    }
    // Depths keep counting past the cap.
    PushFileError(kErrorOpen, "m17", kSourceFile);
    EXPECT_EQ(Head()->depth, 17);
    EXPECT_EQ(Nodes().size(), 16u);
}

TEST_F(FileErrorTest, NodesCarryTheirFieldsAndTheOlderText) {
    PushFileError(kErrorRead, "first", kSourceArchive);
    // This push moves the first message into a new node; the checks on nodes[1] show that its
    // texts, code and source went along.
    PushFileError(kErrorWrite, nullptr, kSourceStreaming);
    const std::vector<const ErrorChainNode*> nodes = Nodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_STREQ(nodes[0]->raw, "");
    EXPECT_STREQ(nodes[0]->formatted, "[1] err=6 text=\n[0] err=5 text=first\n");
    EXPECT_EQ(nodes[0]->code, kErrorWrite);
    EXPECT_EQ(nodes[0]->source, kSourceStreaming);
    EXPECT_STREQ(nodes[1]->raw, "first");
    EXPECT_STREQ(nodes[1]->formatted, "[0] err=5 text=first\n");
    EXPECT_EQ(nodes[1]->code, kErrorRead);
    EXPECT_EQ(nodes[1]->source, kSourceArchive);
}

TEST_F(FileErrorTest, FormattedTextIsCutAt4096Bytes) {
    // One long message, and many short ones whose texts pile up in the head.
    const std::string longText(5000, 'x');
    // The formatted text would need 15 bytes of prefix, 5000 of text and a newline, so the cap
    // leaves 4095 characters and the NUL, while raw is kept whole.
    PushFileError(kErrorRead, longText.c_str(), kSourceFile);
    EXPECT_EQ(std::string(Head()->raw), longText);
    EXPECT_EQ(std::string(Head()->formatted).size(), kMaxFormattedErrorBytes - 1);
    EXPECT_EQ(std::string(Head()->formatted).rfind("[0] err=5 text=xxx", 0), 0u);

    ClearFileErrors();
    const std::string text(700, 'y');
    // Each message adds 716 bytes: 15 of prefix, 700 of text and a newline. Five make 3580 and
    // still fit; the sixth would reach 4296, so from there on each head is cut to 4095, with its
    // newest text kept at the front.
    for (int i = 0; i < 10; ++i) PushFileError(kErrorRead, text.c_str(), kSourceFile);
    for (const ErrorChainNode* node : Nodes()) {
        EXPECT_LE(std::string(node->formatted).size(), kMaxFormattedErrorBytes - 1);
    }
    EXPECT_EQ(std::string(Head()->formatted).size(), kMaxFormattedErrorBytes - 1);
    EXPECT_EQ(std::string(Head()->formatted).rfind("[9] err=5 text=yyy", 0), 0u);
}

TEST_F(FileErrorTest, PushFileErrorFFormatsPositionallyWithin1023Bytes) {
    // The arguments are passed in the opposite order to their use, so the text comes out right
    // only when the positions are obeyed.
    PushFileErrorF(kErrorOpen, kSourceFile, "Win32 Open (%2$d) - '%1$s'", "a.bin", 2);
    EXPECT_STREQ(Head()->raw, "Win32 Open (2) - 'a.bin'");
    const std::string longName(2000, 'n');
    PushFileErrorF(kErrorOpen, kSourceFile, "%s", longName.c_str());
    EXPECT_EQ(std::string(Head()->raw), longName.substr(0, kErrorMessageBufferSize - 1));
}

TEST_F(FileErrorTest, CodesAreSetOnlyBySetFileError) {
    SetFileError(kErrorOpen, 5);
    PushFileError(kErrorRead, "read", kSourceFile);
    EXPECT_EQ(GetFileErrorState()->lastError, kErrorOpen);
    EXPECT_EQ(GetFileErrorState()->lastOsError, 5u);

    struct Case {
        int err;
        uint32_t os;
    };
    // The expected values are in the Windows numbering, not errno's: ENOSPC has to come out as
    // 112. An err of 0 stays 0.
    for (const Case& c : {Case{ENOENT, 2}, {ENOSPC, 112}, {EEXIST, 80}, {0, 0}}) {
        SetFileErrorFromErrno(kErrorWrite, c.err);
        EXPECT_EQ(GetFileErrorState()->lastError, kErrorWrite);
        EXPECT_EQ(GetFileErrorState()->lastOsError, c.os) << c.err;
    }
    ClearFileErrors();
    EXPECT_EQ(GetFileErrorState()->lastError, 0);
    EXPECT_EQ(GetFileErrorState()->lastOsError, 0u);
    EXPECT_EQ(Head(), nullptr);
}

TEST_F(FileErrorTest, ChainHasSourceSeesOnlyTheKeptMessages) {
    EXPECT_FALSE(ChainHasSource(kSourceHttpRange));
    // Pushed first, so it is the oldest: with the read message and the fifteen below it makes
    // seventeen, and the cap drops exactly this one.
    PushFileError(2, "range", kSourceHttpRange);
    PushFileError(kErrorRead, "read", kSourceFile);
    EXPECT_TRUE(ChainHasSource(kSourceHttpRange));
    EXPECT_TRUE(ChainHasSource(kSourceFile));
    EXPECT_FALSE(ChainHasSource(kSourcePartialFile));
    // Fifteen more pushes drop the range message off the end.
    for (int i = 0; i < 15; ++i) PushFileError(kErrorRead, "read", kSourceFile);
    EXPECT_FALSE(ChainHasSource(kSourceHttpRange));
    PushFileError(2, "range", kSourceHttpRange);
    ClearFileErrors();
    EXPECT_FALSE(ChainHasSource(kSourceHttpRange));
}

TEST_F(FileErrorTest, ClearedChainStartsAgainAtDepthZero) {
    for (int i = 0; i < 20; ++i) PushFileError(kErrorRead, "read", kSourceFile);
    ClearFileErrors();
    // The twenty pushes had reached depth 19; the count restarts because depth is taken from the
    // current head, and there is none after the clear.
    PushFileError(kErrorWrite, "write", kSourceFile);
    EXPECT_EQ(Head()->depth, 0);
    EXPECT_EQ(Nodes().size(), 1u);
}

TEST_F(FileErrorTest, StateIsPerThread) {
    SetFileError(kErrorOpen, 2);
    PushFileError(kErrorOpen, "main", kSourceFile);
    const ErrorChainNode* mainHead = Head();

    std::thread other([] {
        EXPECT_FALSE(ChainHasSource(kSourceFile));
        EXPECT_EQ(GetFileErrorState()->head, nullptr);
        EXPECT_EQ(GetFileErrorState()->lastError, 0);
        SetFileError(kErrorWrite, 112);
        PushFileError(kErrorWrite, "other", kSourceArchive);
    });
    other.join();

    EXPECT_EQ(Head(), mainHead);
    EXPECT_EQ(Nodes().size(), 1u);
    EXPECT_STREQ(Head()->raw, "main");
    EXPECT_FALSE(ChainHasSource(kSourceArchive));
    EXPECT_EQ(GetFileErrorState()->lastError, kErrorOpen);
}

// The state and its chain go when the thread ends, for threads the thread layer started and
// for those it did not.
intptr_t PushMany(void* liveWhileRunning) {
    // Enough pushes to drop nodes as well. The count is read last because the first push is what
    // creates this thread's state.
    for (int i = 0; i < 20; ++i) PushFileError(kErrorRead, "read", kSourceFile);
    *static_cast<size_t*>(liveWhileRunning) = LiveFileErrorStateCount();
    return 0;
}

TEST_F(FileErrorTest, StateIsFreedWhenTheThreadEnds) {
    // Only differences from this value count: the test thread may or may not have a state already,
    // as the clear in SetUp creates none.
    const size_t before = LiveFileErrorStateCount();
    size_t live = 0;

    std::thread foreign([&live] { PushMany(&live); });
    foreign.join();
    EXPECT_EQ(live, before + 1);
    EXPECT_EQ(LiveFileErrorStateCount(), before) << "std::thread";

    live = 0;
    Thread::ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::CreateNamedThread(&record, &PushMany, &live, "FileErrorTest"));
    ASSERT_TRUE(Thread::JoinThread(record));
    Thread::ReleaseThread(record);
    EXPECT_EQ(live, before + 1);
    EXPECT_EQ(LiveFileErrorStateCount(), before) << "named thread";
}

// Standard error, redirected into a temporary file while the object lives.
class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
        // Text still buffered has to reach the old target before the descriptor is switched.
        std::fflush(stderr);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        Restore();
        std::fclose(file_);
    }
    std::string Take() {
        // Restores first, since the redirected descriptor shares its file position with file_:
        // after the rewind below, later output to it would overwrite the captured text.
        Restore();
        std::string text;
        std::rewind(file_);
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            text.append(buffer, n);
        return text;
    }

private:
    void Restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        // Marks the descriptor as restored, so the destructor after a Take does not restore or
        // close it twice.
        saved_ = -1;
    }
    FILE* file_;
    int saved_;
};

// The quotes are part of quotedName, so that a caller can pass a cut name that has no closing one.
std::string LeakLine(const StreamRecord& record, const std::string& quotedName) {
    char address[32];
    // Sixteen upper-case digits padded with zeros, without 0x: an address of 0x7FFC12AB would read
    // 000000007FFC12AB.
    std::snprintf(address, sizeof address, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&record)));
    return "Leaked Quillmar::File::StreamRecord " + std::string(address) + " {" + quotedName +
           "}\n";
}

class OpenStreamsTest : public ::testing::Test {
protected:
    void SetUp() override { ClearOpenStreams(); }
    void TearDown() override { ClearOpenStreams(); }
};

TEST_F(OpenStreamsTest, TracksEachRecordOnce) {
    StreamRecord record{};
    EXPECT_FALSE(TrackOpenStream(nullptr));
    EXPECT_FALSE(UntrackOpenStream(&record));
    EXPECT_TRUE(TrackOpenStream(&record));
    EXPECT_FALSE(TrackOpenStream(&record));
    EXPECT_TRUE(UntrackOpenStream(&record));
    EXPECT_FALSE(UntrackOpenStream(&record));
    EXPECT_TRUE(TrackOpenStream(&record));
}

TEST_F(OpenStreamsTest, ReportsEachRecordLeftOpenOnce) {
    const std::string longName(2000, 'n');
    StreamRecord open{}, closed{}, longOne{};
    open.name = "dir/a.bin";
    closed.name = "dir/closed.bin";
    longOne.name = longName.c_str();
    ASSERT_TRUE(TrackOpenStream(&open));
    ASSERT_TRUE(TrackOpenStream(&closed));
    ASSERT_TRUE(TrackOpenStream(&longOne));
    ASSERT_TRUE(UntrackOpenStream(&closed));

    StderrCapture capture;
    EXPECT_FALSE(ReportLeakedStreams());
    const std::string report = capture.Take();

    // The quoted name is cut to 1023 bytes, its closing quote with it.
    const std::string lines[] = {LeakLine(open, "\"dir/a.bin\""),
                                 LeakLine(longOne, "\"" + longName.substr(0, 1022))};
    // Each line must occur exactly once, and the sizes must add up to the whole report, which
    // rules out other output. The order of the lines is left open.
    size_t total = 0;
    for (const std::string& line : lines) {
        const size_t at = report.find(line);
        EXPECT_NE(at, std::string::npos) << line.substr(0, 80) << "\nin:\n" << report;
        EXPECT_EQ(report.find(line, at + 1), std::string::npos);
        total += line.size();
    }
    EXPECT_EQ(report.size(), total) << report;
    EXPECT_EQ(report.find("closed.bin"), std::string::npos);
}

TEST_F(OpenStreamsTest, EmptyTableReportsNothing) {
    StreamRecord record{};
    record.name = "x";
    StderrCapture capture;
    EXPECT_TRUE(ReportLeakedStreams());  // never created
    ASSERT_TRUE(TrackOpenStream(&record));
    ASSERT_TRUE(UntrackOpenStream(&record));
    EXPECT_TRUE(ReportLeakedStreams());  // emptied
    ASSERT_TRUE(TrackOpenStream(&record));
    // Drops the table with a record still in it, so the last report must stay silent although that
    // record was never untracked.
    ClearOpenStreams();
    EXPECT_TRUE(ReportLeakedStreams());  // freed
    EXPECT_EQ(capture.Take(), "");
}

}  // namespace
}  // namespace Quillmar::File
