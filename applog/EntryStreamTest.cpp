/*
 * Checks how timestamps and thread names are written and what a VEMO_LOG statement hands to the
 * sinks. The formatter tests compare fixed cases and, for timestamps, a larger set whose expected
 * texts come from test::DateUtc. The statement tests create a ScopedSink first, log, and then read
 * the records back from it; a statement dispatches its record when its full expression ends,
 * before the next line runs.
 */
#include "applog/EntryStream.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iomanip>
#include <locale>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "applog/TestSupport.h"
#include "base/thread/Thread.h"

namespace vemo::log {
namespace {

using Quillmar::Time::Timestamp;
using test::CaptureSink;
using test::ScopedSink;

// Timestamps count nanoseconds, with 0 at the start of 2000, as the first cases below show.
constexpr Timestamp kSecond = 1000000000;

Timestamp At(int year, int month, int day, int hour, int minute, int second, int nanosecond) {
    Quillmar::Time::Calendar c{year, month, day, hour, minute, second, nanosecond, 0, 0};
    return Quillmar::Time::FromCalendar(c);
}

std::string Formatted(Timestamp time) {
    char buffer[kTimestampBufferSize];
    FormatTimestamp(time, buffer);
    return buffer;
}

TEST(LogTimestamp, TruncatesToMicroseconds) {
    struct Case {
        Timestamp time;
        const char* expected;
    };
    // Truncation goes to the earlier microsecond even before 2000: -1 is the last nanosecond of
    // 1999, and 999999999 / 1000 gives 999999.
    for (const Case& c : {
             Case{0, "2000-01-01 00:00:00.000000"},
             {1500, "2000-01-01 00:00:00.000001"},
             {999, "2000-01-01 00:00:00.000000"},
             {-1, "1999-12-31 23:59:59.999999"},
             {At(2014, 3, 5, 7, 4, 9, 123456), "2014-03-05 07:04:09.000123"},
             {At(2024, 2, 29, 23, 59, 59, 999999999), "2024-02-29 23:59:59.999999"},
         }) {
        EXPECT_EQ(Formatted(c.time), c.expected) << c.time;
    }
}

TEST(LogTimestamp, AgreesWithDate) {
    std::vector<Timestamp> times = {0,
                                    1,
                                    -1,
                                    Quillmar::Time::kSmallestTimestamp,
                                    Quillmar::Time::kLargestTimestamp,
                                    -946684800 * kSecond,  // 1970-01-01
                                    -946684800 * kSecond - 1};
    // The fixed seed repeats the same times on each run, so a failure can be reproduced.
    std::mt19937_64 random(12345);
    std::uniform_int_distribution<Timestamp> any(Quillmar::Time::kSmallestTimestamp,
                                                 Quillmar::Time::kLargestTimestamp);
    for (int i = 0; i < 2000; ++i) times.push_back(any(random));
    test::TempFolder folder;
    const auto expected = test::DateUtc(times, "%Y-%m-%d %H:%M:%S.%6N", folder / "times");
    // Both checks must end the test on failure, since the loop dereferences expected and indexes
    // it by positions in times.
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(expected->size(), times.size());
    for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(Formatted(times[i]), (*expected)[i]) << test::UnixTimeArgument(times[i]);
    }
}

TEST(LogThreadName, HexadecimalIdOrNoThread) {
    struct Case {
        uint32_t id;
        const char* expected;
    };
    // Digits are produced lowest first and then reversed: 0x1a2c yields c, 2, a, 1. The last id
    // fills all eight digits.
    for (const Case& c : {Case{0, "{Not-any-thread}"},
                          {1, "1"},
                          {0x10, "10"},
                          {0x1a2c, "1a2c"},
                          {0xFFFFFFFF, "ffffffff"}}) {
        char buffer[kThreadNameBufferSize];
        FormatThreadName(c.id, buffer);
        EXPECT_STREQ(buffer, c.expected) << c.id;
    }
}

std::string Hex(uint32_t id) {
    char buffer[kThreadNameBufferSize];
    FormatThreadName(id, buffer);
    return buffer;
}

TEST(LogThreadName, IsTheCallingThreadsKernelId) {
    const std::string mine = CurrentThreadName();
    EXPECT_EQ(mine, Hex(Quillmar::Thread::CurrentThreadId()));
    std::string other;
    // The name is copied into a string inside the thread, because its buffer is thread-local and
    // ends with the thread.
    std::thread([&other] { other = CurrentThreadName(); }).join();
    EXPECT_NE(other, mine);
    EXPECT_EQ(CurrentThreadName(), mine);
}

TEST(LogThreadName, IsTheChildsOwnIdAfterFork) {
    // This call caches the name, say at fork generation 1, and makes sure the fork handler is
    // registered. In the child the handler raises the counter to 2, so the cached name counts as
    // stale and is made again; the parent's counter does not change.
    const std::string parent = CurrentThreadName();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit, so it neither runs the remaining tests nor flushes its copy of
    // the parent's buffered output.
    if (child == 0) {
        // The child's thread id is its pid, which the parent knows.
        const bool ok = CurrentThreadName() == Hex(static_cast<uint32_t>(::getpid()));
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(CurrentThreadName(), parent);
}

TEST(LogStatement, StampsSourceLevelTimeAndThread) {
    ScopedSink sink;
    const std::string before = Formatted(Quillmar::Time::Now());
    VEMO_LOG(kBSAgentManagerSource, kWarning) << "Starting agent";
    const std::string after = Formatted(Quillmar::Time::Now());
    const auto entries = sink->Entries();
    ASSERT_EQ(entries.size(), 1u);
    const Entry& e = entries[0];
    EXPECT_EQ(e.source, "BSAgentManager");
    EXPECT_EQ(e.level, kWarning);
    EXPECT_EQ(e.message, "Starting agent");
    EXPECT_EQ(e.thread, CurrentThreadName());
    // A statement sets neither file nor line, so both keep their defaults from Entry.
    EXPECT_EQ(e.file, "");
    EXPECT_EQ(e.line, 0);
    // Fixed-width texts compare in time order.
    EXPECT_LE(before, e.time);
    EXPECT_LE(e.time, after);
}

TEST(LogStatement, AppendsValuesWithStandardFormatting) {
    ScopedSink sink;
    const char* none = nullptr;
    char text[] = "buf";
    // Both null forms reach the const char* overload, which writes "(null)" instead of passing a
    // null pointer to the standard stream.
    VEMO_LOG(kMainSource, kInfo) << "a" << none << '|' << nullptr << '|' << text << std::string("s")
                                 << ' ' << 42 << ' ' << -7LL << ' ' << 3.14159265 << ' ' << 2.5f;
    VEMO_LOG(kMainSource, kInfo) << std::setprecision(10) << 3.14159265358979 << std::hex << ' '
                                 << 255;
    // Settings end with their statement.
    VEMO_LOG(kMainSource, kInfo) << 3.14159265358979 << ' ' << 255;
    // With nothing appended, the destructor still dispatches a record, whose message is empty.
    VEMO_LOG(kMainSource, kInfo);
    EXPECT_EQ(sink->Messages(), (std::vector<std::string>{"a(null)|(null)|bufs 42 -7 3.14159 2.5",
                                                          "3.141592654 ff", "3.14159 255", ""}));
}

// Groups thousands with '.' and writes ',' for the decimal point, as some locales do.
struct CommaNumbers : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // One group size of three, which repeats to the left: 1234567 would read 1.234.567.
    std::string do_grouping() const override { return "\3"; }
};

TEST(LogStatement, NumbersIgnoreTheGlobalLocale) {
    ScopedSink sink;
    const std::locale previous =
        std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
    // A new string stream starts with the global locale, so this would log "1.234.567 2,5" if the
    // EntryStream constructor did not imbue the classic one.
    VEMO_LOG(kMainSource, kInfo) << 1234567 << ' ' << 2.5;
    std::locale::global(previous);
    EXPECT_EQ(sink->Messages(), std::vector<std::string>{"1234567 2.5"});
}

TEST(LogStatement, BelowTheThresholdNothingIsBuiltOrEvaluated) {
    ScopedSink sink;
    int evaluated = 0;
    auto count = [&evaluated] { return ++evaluated; };
    // The threshold kDebug (1) is above kNone (0), so the macro takes its empty branch. A level
    // equal to the threshold is logged, as the kDebug statements below show.
    VEMO_LOG(kMainSource, kNone) << count();
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(sink->Entries().empty());

    // Every threshold is Debug, whatever the default level.
    const Source source{"Test", kInfo};
    EXPECT_EQ(source.GetLevel(), kDebug);
    VEMO_LOG(source, kDebug) << count();
    VEMO_LOG(kAnalyticsSource, kDebug) << count();
    EXPECT_EQ(evaluated, 2);
    EXPECT_EQ(sink->Messages(), (std::vector<std::string>{"1", "2"}));
}

TEST(LogStatement, IsOneStatementInsideIfAndElse) {
    ScopedSink sink;
    // The macro expands to a conditional expression, not an if, so the else pairs with if (flag)
    // without braces.
    for (bool flag : {true, false}) {
        if (flag)
            VEMO_LOG(kMainSource, kInfo) << "then";
        else
            VEMO_LOG(kMainSource, kInfo) << "else";
    }
    EXPECT_EQ(sink->Messages(), (std::vector<std::string>{"then", "else"}));
}

}  // namespace
}  // namespace vemo::log
