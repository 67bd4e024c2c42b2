/*
 * Exercises the process-wide sink list: the order of start, delivery, stop and deletion, and its
 * behaviour under exceptions, nested records and several threads. Small sinks write what happens
 * to them into objects owned by the test, which must therefore outlive them. Records enter through
 * VEMO_LOG, or in one place directly through Dispatch. Every test shares one registry and one
 * active mark, so each has to leave no sinks and an inactive log for the next.
 */
#include "applog/Registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "applog/EntryStream.h"
#include "applog/LogFile.h"
#include "applog/TestSupport.h"

namespace vemo::log {
namespace {

using test::CaptureSink;
using test::ScopedSink;

// Records what happens to named sinks, in order, across sinks.
struct EventLog {
    // Needed because Start and Stop run outside the registry's lock, which therefore does not
    // order them with writes from other threads.
    std::mutex mutex;
    std::vector<std::string> events;
    void Add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
};

class NamedSink : public Sink {
public:
    NamedSink(EventLog* log, std::string name) : log_(log), name_(std::move(name)) {}
    // Writes to the log even while being destroyed, so the EventLog must be declared before, and
    // outlive, the sinks that point to it.
    ~NamedSink() override { log_->Add("delete " + name_); }
    void Write(const Entry& entry) override { log_->Add(name_ + " " + entry.message); }
    void Start() override { log_->Add("start " + name_); }
    void Stop() override { log_->Add("stop " + name_); }

private:
    EventLog* log_;
    std::string name_;
};

TEST(LogRegistry, AddStartsTheSinkAndListsEachPointerOnce) {
    ScopedSink sink;
    const size_t listed = GetRegistry().SinkCount();
    AddSink(&*sink);
    // The ScopedSink has already started and listed the sink once. AddSink starts a sink before it
    // looks for the pointer in the list, so the second call raises the count to 2 but adds no
    // entry, and "once" arrives a single time.
    EXPECT_EQ(sink->Starts(), 2);
    EXPECT_EQ(GetRegistry().SinkCount(), listed);
    VEMO_LOG(kMainSource, kInfo) << "once";
    EXPECT_EQ(sink->Messages(), std::vector<std::string>{"once"});
    AddSink(nullptr);
    EXPECT_EQ(GetRegistry().SinkCount(), listed);
}

TEST(LogRegistry, DispatchesInListingOrderAndRemoveStopsAndHandsBack) {
    EventLog log;
    auto* a = new NamedSink(&log, "a");
    auto* b = new NamedSink(&log, "b");
    AddSink(a);
    AddSink(b);
    VEMO_LOG(kMainSource, kInfo) << "one";
    std::unique_ptr<Sink> back = GetRegistry().RemoveSink(a);
    EXPECT_EQ(back.get(), a);
    EXPECT_EQ(GetRegistry().RemoveSink(a), nullptr);
    VEMO_LOG(kMainSource, kInfo) << "two";
    // Removal only stops the sink and returns ownership; it is deleted here, after the second
    // record, which is why "delete a" follows "b two" in the expected events.
    back.reset();
    GetRegistry().RemoveSink(b).reset();
    EXPECT_EQ(log.events,
              (std::vector<std::string>{"start a", "start b", "a one", "b one", "stop a", "b two",
                                        "delete a", "stop b", "delete b"}));
}

TEST(LogRegistry, ShutdownWhenNeverActiveChangesNothing) {
    // Depends on earlier tests in the process having left the log inactive. Shutdown then returns
    // before it takes the sinks, so the one listed here keeps receiving.
    ASSERT_FALSE(IsActive());
    ScopedSink sink;
    Shutdown();
    VEMO_LOG(kMainSource, kInfo) << "still listed";
    EXPECT_EQ(sink->Messages(), std::vector<std::string>{"still listed"});
    EXPECT_EQ(sink->Stops(), 0);
}

TEST(LogRegistry, ShutdownStopsAndDeletesEachSinkInOrder) {
    EventLog log;
    MarkActive();
    AddSink(new NamedSink(&log, "a"));
    AddSink(new NamedSink(&log, "b"));
    Shutdown();
    EXPECT_FALSE(IsActive());
    EXPECT_EQ(GetRegistry().SinkCount(), 0u);
    // The registry outlives the sinks: later records go nowhere.
    VEMO_LOG(kMainSource, kInfo) << "lost";
    // Each sink is stopped and deleted before the next is stopped, so the events come in pairs and
    // not as two stops followed by two deletions.
    EXPECT_EQ(log.events, (std::vector<std::string>{"start a", "start b", "stop a", "delete a",
                                                    "stop b", "delete b"}));
}

class ThrowingSink : public Sink {
public:
    void Write(const Entry&) override { throw std::runtime_error("disk on fire"); }
};

TEST(LogRegistry, ThrowingSinkLosesTheRecordButNotTheLock) {
    // Listed ahead of the capturing sink, so the exception ends the dispatch loop before that one
    // is reached.
    ScopedSink<ThrowingSink> thrower;
    ScopedSink after;
    EXPECT_NO_THROW(VEMO_LOG(kMainSource, kInfo) << "lost");
    EXPECT_TRUE(after->Entries().empty());
    // Dispatch itself lets the exception out; the logging statement above is what keeps it from
    // the caller.
    EXPECT_THROW(GetRegistry().Dispatch(Entry{}), std::runtime_error);
    // Another thread gets the lock, so it was released.
    GetRegistry().RemoveSink(&*thrower);
    std::thread([] { VEMO_LOG(kMainSource, kInfo) << "kept"; }).join();
    EXPECT_EQ(after->Messages(), std::vector<std::string>{"kept"});
}

class LoggingSink : public CaptureSink {
public:
    void Write(const Entry& entry) override {
        // Comes back to Dispatch on the same thread, which finds its dispatching flag set and
        // returns before it touches the mutex. Locking that mutex a second time would hang, since
        // it is not recursive.
        VEMO_LOG(kMainSource, kError) << "from inside";
        CaptureSink::Write(entry);
    }
};

TEST(LogRegistry, RecordsMadeInsideASinkAreDroppedNotDeadlocked) {
    ScopedSink<LoggingSink> sink;
    VEMO_LOG(kMainSource, kInfo) << "outer";
    EXPECT_EQ(sink->Messages(), std::vector<std::string>{"outer"});
}

// Counts what reaches it into a counter that outlives it.
class CountingSink : public Sink {
public:
    explicit CountingSink(std::atomic<int>* count) : count_(count) {}
    // Relaxed order is enough: the counter guards no other data, and the final count is read after
    // the writers are joined.
    void Write(const Entry&) override { count_->fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<int>* count_;
};

// Four threads log without pause while the main thread adds a sink and shuts the log down up to
// 200 times. A record that used a deleted sink, or arrived after the end, would show up as a crash
// or a changed count.
TEST(LogRegistry, StatementsRacingShutdownAreSafe) {
    std::atomic<bool> stop{false};
    std::atomic<int> received{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&stop] {
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                VEMO_LOG(kUpdateHandlerSource, kDebug) << "statement " << i;
            }
        });
    }
    bool reached = true;
    for (int round = 0; round < 200 && reached; ++round) {
        MarkActive();
        AddSink(new CountingSink(&received));
        // A round lasts until the writers have reached the sink at least once.
        const int seen = received.load();
        // Limits the wait to ten seconds, so a sink that is never reached fails the test instead
        // of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (received.load() == seen && std::chrono::steady_clock::now() < deadline) {
        }
        reached = received.load() != seen;
        Shutdown();
    }
    stop = true;
    for (std::thread& writer : writers) writer.join();
    EXPECT_TRUE(reached);
    // With the writers joined nothing else can add to the counter, so the statement below must
    // leave it unchanged.
    const int final = received.load();
    VEMO_LOG(kMainSource, kInfo) << "after the end";
    EXPECT_EQ(received.load(), final);
    EXPECT_EQ(GetRegistry().SinkCount(), 0u);
}

TEST(LogRegistry, EightThreadsWriteWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kStatements = 10000;
    test::TempFolder folder;
    const std::filesystem::path path = AddLogFile(folder.Path(), "velmora-setup.log");
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kStatements; ++i) {
                VEMO_LOG(kExtractorSource, kInfo) << "writer " << t << " statement " << i;
            }
        });
    }
    // Joined before Shutdown, because records made after it are lost and the count would fall
    // short.
    for (std::thread& writer : writers) writer.join();
    Shutdown();

    const auto count = test::RunProgram(
        {"grep", "-cE",
         R"(^[NDIWEF] [0-9]{4}-..-.. ..:..:..\.[0-9]{6} \[Extractor\] \{[0-9a-f]+\} writer [0-7] )"
         R"(statement [0-9]+$)",
         path.string()});
    ASSERT_TRUE(count.has_value());
    // 8 threads with 10000 statements each give 80000 matching lines; two records mixed within a
    // line would break the pattern and lower the count.
    EXPECT_EQ(*count, std::to_string(kThreads * kStatements) + "\n");

    // Each thread's statements arrive in its own order.
    const std::string text = test::ReadFile(path);
    std::map<std::string, int> next;
    size_t lines = 0;
    // Walks the text from newline to newline. An unfinished last line would not be visited, hence
    // the check of the final character below.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1, ++lines) {
        const std::string line = text.substr(start, end - start);
        const size_t writer = line.find("writer ");
        const size_t statement = line.find(" statement ");
        ASSERT_NE(statement, std::string::npos) << line;
        const std::string who = line.substr(writer, statement - writer);
        // The 11 skips " statement ", leaving the number. The map's counter for a writer starts at
        // 0 and goes up by one per line, so a lost, repeated or reordered record fails at once.
        ASSERT_EQ(line.substr(statement + 11), std::to_string(next[who]++)) << line;
    }
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kStatements));
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace vemo::log
