/*
 * Checks the text of a record and the two ways a sink can write it: at once through Write, or
 * through Log and the queue of a writer thread. The records come from one helper with a fixed
 * source, time and thread, so the expected lines share one head. The threaded tests use a sink
 * that stores messages and thread ids under a mutex. They read its results after Flush or Stop,
 * which wait for the writer, so no test needs to sleep.
 */
#include "applog/Sink.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "applog/StreamSink.h"
#include "applog/ThreadedSink.h"

namespace vemo::log {
namespace {

Entry MakeEntry(int level, std::string message, std::string file = "", int line = 0) {
    Entry entry;
    entry.source = "BSAgentManager";
    entry.time = "2014-03-05 07:04:09.000123";
    entry.level = level;
    entry.file = std::move(file);
    entry.line = line;
    entry.message = std::move(message);
    entry.thread = "1a2c";
    return entry;
}

TEST(LogFormatEntry, WritesTheLineWithoutLineEnd) {
    constexpr const char* kHead = " 2014-03-05 07:04:09.000123 [BSAgentManager] {1a2c} ";
    struct Case {
        Entry entry;
        std::string expected;
    };
    // Levels -1 and 6 have no letter and must give '?'. A line number without a file name, 12
    // here, must leave no trace, while 1234567 with a file must appear as plain digits without
    // grouping.
    const Case cases[] = {
        {MakeEntry(kNone, "x"), std::string("N") + kHead + "x"},
        {MakeEntry(kDebug, "Starting agent"), std::string("D") + kHead + "Starting agent"},
        {MakeEntry(kInfo, "x"), std::string("I") + kHead + "x"},
        {MakeEntry(kWarning, "x"), std::string("W") + kHead + "x"},
        {MakeEntry(kError, "x"), std::string("E") + kHead + "x"},
        {MakeEntry(kFatal, "x"), std::string("F") + kHead + "x"},
        {MakeEntry(-1, "x"), std::string("?") + kHead + "x"},
        {MakeEntry(6, "x"), std::string("?") + kHead + "x"},
        {MakeEntry(kInfo, ""), std::string("I") + kHead},
        {MakeEntry(kInfo, "x", "Agent.cpp", 1234567),
         std::string("I") + kHead + "x (Agent.cpp:1234567)"},
        {MakeEntry(kInfo, "x", "", 12), std::string("I") + kHead + "x"},
    };
    for (const Case& c : cases) {
        std::ostringstream stream;
        FormatEntry(c.entry, stream);
        EXPECT_EQ(stream.str(), c.expected);
    }
}

TEST(LogStreamSink, WriteIsOneLfLineNowAndLogWaitsForAStart) {
    std::ostringstream stream;
    StreamSink sink(&stream);
    sink.Write(MakeEntry(kInfo, "one"));
    sink.Write(MakeEntry(kError, ""));
    // The sink has no queue before Start, so Log drops this record and only the two lines from
    // Write are expected.
    sink.Log(MakeEntry(kInfo, "not started"));
    EXPECT_EQ(stream.str(),
              "I 2014-03-05 07:04:09.000123 [BSAgentManager] {1a2c} one\n"
              "E 2014-03-05 07:04:09.000123 [BSAgentManager] {1a2c} \n");
}

// Keeps what its writer writes, with the writing thread.
class RecordingSink final : public ThreadedSink {
public:
    // The writer calls this class's Write, so it must be joined before the members below are
    // destroyed; the base destructor would stop it too late.
    ~RecordingSink() override { Stop(); }
    void Write(const Entry& entry) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(entry.message);
        threads_.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> Messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
    std::vector<std::thread::id> threads_;
};

TEST(LogThreadedSink, DropsRecordsUnlessStarted) {
    RecordingSink sink;
    sink.Log(MakeEntry(kInfo, "before"));
    // Without a writer, Flush and Stop return at once, and neither may start one.
    sink.Flush();
    sink.Stop();
    EXPECT_FALSE(sink.IsStarted());
    sink.Start();
    sink.Log(MakeEntry(kInfo, "during"));
    sink.Stop();
    sink.Log(MakeEntry(kInfo, "after"));
    EXPECT_EQ(sink.Messages(), std::vector<std::string>{"during"});
}

TEST(LogThreadedSink, WritesOnItsOwnThreadAndFlushWritesAllQueued) {
    RecordingSink sink;
    sink.Start();
    for (int i = 0; i < 100; ++i) sink.Log(MakeEntry(kInfo, std::to_string(i)));
    // Flush joins the old writer after its 100 records and starts a new one, so the size is
    // settled here although the sink stays started.
    sink.Flush();
    EXPECT_EQ(sink.Messages().size(), 100u);
    EXPECT_TRUE(sink.IsStarted());
    sink.Log(MakeEntry(kInfo, "100"));
    sink.Stop();
    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 101u);
    // Message i must be the text of i, which also checks the order across the change of writer:
    // record 100 goes through the second one.
    for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i], std::to_string(i));
    for (std::thread::id id : sink.Threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(LogThreadedSink, StartingTwiceKeepsOneWriter) {
    RecordingSink sink;
    sink.Start();
    sink.Log(MakeEntry(kInfo, "a"));
    sink.Start();
    sink.Log(MakeEntry(kInfo, "b"));
    sink.Stop();
    EXPECT_EQ(sink.Messages(), (std::vector<std::string>{"a", "b"}));
    const auto threads = sink.Threads();
    EXPECT_EQ(threads.front(), threads.back());
}

TEST(LogThreadedSink, TakesRecordsFromManyThreads) {
    RecordingSink sink;
    sink.Start();
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&sink] {
            for (int i = 0; i < 1000; ++i) sink.Log(MakeEntry(kInfo, "x"));
        });
    }
    // The producers must end before Stop, because no Log may run while the queue is swapped out
    // and deleted. Then 4 threads with 1000 records each give 4000.
    for (std::thread& producer : producers) producer.join();
    sink.Stop();
    EXPECT_EQ(sink.Messages().size(), 4000u);
}

TEST(LogStreamSink, StartedSinkWritesWhatIsQueuedWhenDestroyed) {
    std::ostringstream stream;
    {
        // The sink lives in an inner scope so that its destructor drains the queue before the
        // stream is read, and the stream outlives it.
        StreamSink sink(&stream);
        sink.Start();
        for (int i = 0; i < 50; ++i) sink.Log(MakeEntry(kDebug, std::to_string(i)));
    }
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        expected +=
            "D 2014-03-05 07:04:09.000123 [BSAgentManager] {1a2c} " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(stream.str(), expected);
}

}  // namespace
}  // namespace vemo::log
