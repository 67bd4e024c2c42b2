/*
 * Tests the conversions between Timestamp, file time and Calendar, then the clock that runs on a
 * performance counter calibrated against the system time. The conversion tests use boundary
 * values, seeded random values and the date program as a reference. The clock tests replace the
 * real sources with lambdas that read one global FakeClock, installed by a fixture, so expected
 * readings can be worked out from the number of source reads before them. The last tests compare
 * the process clock with CLOCK_REALTIME.
 */
#include "base/time/Time.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/using/Using.h"

namespace Quillmar::Time {
namespace {

constexpr int64_t kSecond = 1000000000;
constexpr uint64_t kEpoch = kTimestampEpochFileTime;

TEST(TimeFileTime, ConvertsAndClampsAtBothBounds) {
    struct Case {
        uint64_t fileTime;
        Timestamp expected;
    };
    // A Timestamp counts nanoseconds from 2000-01-01 and a file time counts units of 100 ns, so
    // the result is (fileTime - kEpoch) * 100. 33677863631452242 gives -9223372036854775800, which
    // still fits in 64 bits; one unit less would need -9223372036854775900 and has to clamp.
    for (const Case& c : {
             Case{kEpoch, 0},
             {kEpoch + 1, 100},
             {kEpoch - 1, -100},
             {0, kSmallestTimestamp},
             {33677863631452240ull, kSmallestTimestamp},
             {33677863631452241ull, kSmallestTimestamp},
             {33677863631452242ull, -9223372036854775800},
             {218145304368547757ull, 9223372036854775700},
             {218145304368547758ull, 9223372036854775800},
             {218145304368547759ull, kLargestTimestamp},
             {UINT64_MAX, kLargestTimestamp},
         }) {
        EXPECT_EQ(FromFileTime(c.fileTime), c.expected) << c.fileTime;
    }
}

TEST(TimeFileTime, ToFileTimeRoundsTowardsThePast) {
    struct Case {
        Timestamp time;
        uint64_t expected;
    };
    // Truncating division would round times before 2000 towards the future, so the negative rows
    // matter most: -1 has to give the unit before the epoch, and -101, which is -1.01 units,
    // becomes -2.
    for (const Case& c : {
             Case{0, kEpoch},
             {99, kEpoch},
             {100, kEpoch + 1},
             {-1, 125911583999999999ull},
             {-100, kEpoch - 1},
             {-101, kEpoch - 2},
             {kSmallestTimestamp, 33677863631452241ull},
             {kLargestTimestamp, 218145304368547758ull},
         }) {
        EXPECT_EQ(ToFileTime(c.time), c.expected) << c.time;
    }
    // Back and forth loses only what is below 100 ns, rounded down; the smallest Timestamp is
    // the one value whose file time lies on the clamp.
    std::mt19937_64 random(1108);
    for (int i = 0; i < 100000; ++i) {
        const Timestamp t = Timestamp(random());
        // A C++ remainder takes the sign of the dividend, so 100 is added to bring it into 0 to
        // 99. For -101 the remainder -1 becomes 99 and the floor is -200.
        const Timestamp floored = t - ((t % 100) + 100) % 100;
        EXPECT_EQ(FromFileTime(ToFileTime(t)), floored) << t;
    }
}

Calendar Date(int32_t year, int32_t month, int32_t day, int32_t hour = 0, int32_t minute = 0,
              int32_t second = 0, int32_t nanosecond = 0) {
    return Calendar{year, month, day, hour, minute, second, nanosecond, -1, -1};
}

// The two day fields are compared with the arguments because Date leaves them at -1 in want.
// dayOfWeek counts from 0 for Sunday and dayOfYear from 0 for 1 January.
void ExpectFields(const Calendar& got, const Calendar& want, int32_t dayOfWeek, int32_t dayOfYear) {
    EXPECT_EQ(got.year, want.year);
    EXPECT_EQ(got.month, want.month);
    EXPECT_EQ(got.day, want.day);
    EXPECT_EQ(got.hour, want.hour);
    EXPECT_EQ(got.minute, want.minute);
    EXPECT_EQ(got.second, want.second);
    EXPECT_EQ(got.nanosecond, want.nanosecond);
    EXPECT_EQ(got.dayOfWeek, dayOfWeek);
    EXPECT_EQ(got.dayOfYear, dayOfYear);
}

TEST(TimeCalendar, KnownInstants) {
    struct Case {
        Timestamp time;
        Calendar fields;
        int32_t dayOfWeek;
        int32_t dayOfYear;
    };
    // In the second row 5184000 s is 60 days, 31 in January and 29 in February, so it ends on 1
    // March with day of year 60. Its day of week is (6 + 60) % 7 = 3. For 1 March 1900 the day of
    // year is 59, as that February had 28 days.
    for (const Case& c : {
             Case{0, Date(2000, 1, 1), 6, 0},
             // 2000 is a leap year; 1900 is not.
             {5184000 * kSecond + kSecond / 2, Date(2000, 3, 1, 0, 0, 0, 500000000), 3, 60},
             {-3150576000 * kSecond, Date(1900, 3, 1), 4, 59},
             {-1, Date(1999, 12, 31, 23, 59, 59, 999999999), 5, 364},
             {kSmallestTimestamp, Date(1707, 9, 22, 0, 12, 43, 145224192), 4, 264},
             {kLargestTimestamp, Date(2292, 4, 10, 23, 47, 16, 854775807), 0, 100},
         }) {
        SCOPED_TRACE(c.time);
        Calendar got{};
        ToCalendar(c.time, &got);
        ExpectFields(got, c.fields, c.dayOfWeek, c.dayOfYear);
        EXPECT_EQ(FromCalendar(c.fields), c.time);
    }
    ToCalendar(0, nullptr);
}

TEST(TimeCalendar, OutOfRangeFieldsGiveTheSmallestValue) {
    // Each row breaks one rule: the month, the day for that month and year, a time field, or the
    // year range 1601 to 30827. kSmallestTimestamp doubles as the error value, so a caller cannot
    // tell a rejected date from one clamped at the lower end.
    for (const Calendar& c : {
             Date(2001, 0, 1),
             Date(2001, 13, 1),
             Date(2001, 1, 0),
             Date(2001, 1, 32),
             Date(2001, 4, 31),
             Date(1900, 2, 29),
             Date(2000, 2, 30),
             Date(2001, 1, 1, 24),
             Date(2001, 1, 1, -1),
             Date(2001, 1, 1, 0, 60),
             Date(2001, 1, 1, 0, 0, 60),
             Date(2001, 1, 1, 0, 0, 0, -1),
             Date(2001, 1, 1, 0, 0, 0, 1000000000),
             Date(1600, 12, 31),
             Date(30828, 1, 1),
         }) {
        EXPECT_EQ(FromCalendar(c), kSmallestTimestamp)
            << c.year << '-' << c.month << '-' << c.day << ' ' << c.hour << ':' << c.minute << ':'
            << c.second << '.' << c.nanosecond;
    }
    // Valid dates outside the Timestamp range clamp; day of week and day of year are ignored.
    EXPECT_EQ(FromCalendar(Date(1601, 1, 1)), kSmallestTimestamp);
    // One nanosecond below the smallest Timestamp, whose fraction is 145224192. The next line, one
    // above it, checks that the clamp does not swallow a valid value.
    EXPECT_EQ(FromCalendar(Date(1707, 9, 22, 0, 12, 43, 145224191)), kSmallestTimestamp);
    EXPECT_EQ(FromCalendar(Date(1707, 9, 22, 0, 12, 43, 145224193)), kSmallestTimestamp + 1);
    EXPECT_EQ(FromCalendar(Date(2292, 4, 10, 23, 47, 16, 854775808)), kLargestTimestamp);
    EXPECT_EQ(FromCalendar(Date(30827, 12, 31, 23, 59, 59, 999999999)), kLargestTimestamp);
    Calendar leapDay = Date(2000, 2, 29, 12);
    leapDay.dayOfWeek = 99;
    leapDay.dayOfYear = -7;
    EXPECT_EQ(FromCalendar(leapDay), (5097600 + 12 * 3600) * kSecond);
}

// Round trip over the whole range, and day-by-day continuity: consecutive days are one day
// apart, the day of week advances by one and the day of year restarts on 1 January only.
TEST(TimeCalendar, RoundTripsAndStaysContinuous) {
    std::mt19937_64 random(2000);
    for (int i = 0; i < 200000; ++i) {
        const Timestamp t = Timestamp(random());
        Calendar c{};
        ToCalendar(t, &c);
        ASSERT_EQ(FromCalendar(c), t);
    }

    constexpr int64_t kDay = 86400 * kSecond;
    Calendar previous{};
    ToCalendar(kSmallestTimestamp, &previous);
    // The bound is a day short of the end so that the last t += kDay cannot overflow. Each step
    // keeps the time of day of kSmallestTimestamp, 00:12:43, and so lands on the next calendar
    // date.
    for (Timestamp t = kSmallestTimestamp + kDay; t <= kLargestTimestamp - kDay; t += kDay) {
        Calendar c{};
        ToCalendar(t, &c);
        ASSERT_EQ(c.dayOfWeek, (previous.dayOfWeek + 1) % 7) << t;
        if (c.year == previous.year) {
            ASSERT_EQ(c.dayOfYear, previous.dayOfYear + 1) << t;
        } else {
            ASSERT_EQ(c.year, previous.year + 1) << t;
            ASSERT_EQ(c.dayOfYear, 0) << t;
            // The year that has just ended decides how far the count got. It starts at 0, so 31
            // December is 364, or 365 in a leap year such as 2000 but not 1900.
            const int32_t y = previous.year;
            const bool leap = y % 400 == 0 || (y % 4 == 0 && y % 100 != 0);
            ASSERT_EQ(previous.dayOfYear, leap ? 365 : 364) << t;
        }
        previous = c;
    }
}

// coreutils `date` is the oracle: one process reads every instant from a file.
TEST(TimeCalendar, MatchesDateAcrossTheRange) {
    std::vector<Timestamp> times = {kSmallestTimestamp, kLargestTimestamp, -1, 0};
    for (const Calendar& c :
         {Date(1708, 2, 29), Date(1800, 2, 28, 23, 59, 59), Date(1800, 3, 1), Date(1900, 2, 28),
          Date(1900, 3, 1), Date(1970, 1, 1), Date(2000, 2, 29), Date(2100, 2, 28),
          Date(2100, 3, 1), Date(2262, 4, 11, 23, 47, 16), Date(2292, 4, 10)}) {
        times.push_back(FromCalendar(c));
    }
    std::mt19937_64 random(1601);
    while (times.size() < 100000) times.push_back(Timestamp(random()));

    char path[] = "/tmp/time-test-XXXXXX";
    // mkstemp writes the name it chose over the X characters, so path must be a writable array and
    // the command is built after this call.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* input = fdopen(fd, "w");
    ASSERT_NE(input, nullptr);
    constexpr int64_t kTimestampEpochUnixSeconds = 946684800;
    for (Timestamp t : times) {
        // Division truncates towards zero, so a negative remainder takes off one more second to
        // get the floor. For -1 the quotient 0 becomes -1; for exactly -kSecond the remainder is 0
        // and -1 stays.
        const int64_t seconds = t / kSecond - (t % kSecond < 0 ? 1 : 0);
        std::fprintf(input, "@%lld\n",
                     static_cast<long long>(seconds + kTimestampEpochUnixSeconds));
    }
    // Closing flushes the buffered lines, which have to be in the file before date reads it.
    std::fclose(input);

    const std::string command = std::string("date -u -f ") + path + " +'%Y %m %d %H %M %S %w %j'";
    FILE* output = popen(command.c_str(), "r");
    ASSERT_NE(output, nullptr);
    size_t checked = 0;
    for (Timestamp t : times) {
        Calendar want{};
        int32_t dayOfWeek = 0;
        int32_t dayOfYear = 0;
        // %d reads a field such as 08 as decimal, where %i would take it as octal. Short output
        // ends the loop, and the final comparison of checked then fails.
        if (std::fscanf(output, "%d %d %d %d %d %d %d %d", &want.year, &want.month, &want.day,
                        &want.hour, &want.minute, &want.second, &dayOfWeek, &dayOfYear) != 8) {
            break;
        }
        ++checked;
        // date was given whole seconds only, so the fraction is worked out here as a remainder of
        // at least 0; -1 gives 999999999.
        want.nanosecond = int32_t(((t % kSecond) + kSecond) % kSecond);
        Calendar got{};
        ToCalendar(t, &got);
        SCOPED_TRACE(t);
        ExpectFields(got, want, dayOfWeek, dayOfYear - 1);
        ASSERT_EQ(FromCalendar(want), t);
    }
    EXPECT_EQ(pclose(output), 0);
    unlink(path);
    EXPECT_EQ(checked, times.size());
}

// A fake time line: every read of any source moves true time on by one step, so waits for a
// tick change end by themselves. The counter can be made to run fast, and each of the first
// few tick intervals can be given extra counter time.
struct FakeClock {
    std::atomic<int64_t> trueNs{0};
    int64_t stepNs = 20000;
    int64_t frequency = 10000000;
    bool frequencyReadable = true;
    double counterRate = 1.0;
    uint32_t tickOrigin = 0;
    bool tickStuck = false;
    int64_t extraPerInterval = 0;  // counter nanoseconds added per tick interval...
    int64_t extraIntervals = 0;    // ...during this many intervals
    uint64_t systemFileTime = kEpoch;
    std::atomic<int> frequencyReads{0};
    std::atomic<int> sequence{0};
    std::atomic<int> lastCounterRead{-1};
    std::atomic<int> lastSystemRead{-1};

    // Returns the time after the step, so the first read from a start at 0 sees stepNs, not 0.
    int64_t Advance() { return trueNs.fetch_add(stepNs) + stepNs; }
};

// Lambdas that serve as plain function pointers cannot capture, so they reach the running test's
// clock through this global.
FakeClock* fake = nullptr;

const ClockSources& FakeSources(CounterTrust trust) {
    static ClockSources sources;
    sources = ClockSources{
        trust,
        [](int64_t* frequency) {
            ++fake->frequencyReads;
            if (!fake->frequencyReadable) return false;
            *frequency = fake->frequency;
            return true;
        },
        [] {
            fake->lastCounterRead = fake->sequence++;
            const int64_t now = fake->Advance();
            // Each full millisecond adds extraPerInterval once, up to extraIntervals times, so the
            // extra shows as a jump at a tick boundary. With 500000 the counter measures 1.5 ms
            // over a 1 ms interval.
            const int64_t intervals = std::min<int64_t>(now / 1000000, fake->extraIntervals);
            const double counterNs =
                double(now) * fake->counterRate + double(intervals * fake->extraPerInterval);
            return int64_t(counterNs * double(fake->frequency) / 1e9);
        },
        [] {
            const int64_t now = fake->Advance();
            return fake->tickStuck ? fake->tickOrigin : uint32_t(fake->tickOrigin + now / 1000000);
        },
        [] {
            fake->lastSystemRead = fake->sequence++;
            return fake->systemFileTime + uint64_t(fake->Advance() / 100);
        },
    };
    return sources;
}

class TimeCounterCheck : public ::testing::Test {
protected:
    void SetUp() override { fake = &clock; }
    void TearDown() override { fake = nullptr; }
    FakeClock clock;
};

TEST_F(TimeCounterCheck, AcceptsOnlyACounterThatAgreesWithTheTickCount) {
    struct Case {
        double rate;
        bool accepted;
    };
    // These rows put the tolerance somewhere between 5 and 20 percent in either direction.
    for (const Case& c :
         {Case{1.0, true}, {1.05, true}, {0.95, true}, {1.2, false}, {0.8, false}, {2.0, false}}) {
        clock.trueNs = 0;
        clock.counterRate = c.rate;
        EXPECT_EQ(CheckPerformanceCounter(FakeSources(CounterTrust::kWhenCheckAgrees)), c.accepted)
            << c.rate;
    }
}

// The only interval that agrees is the one over which the tick count wraps.
TEST_F(TimeCounterCheck, MeasuresAcrossATickWrap) {
    // From here the count reads 0xFFFFFFFF after 3 ms and 0 after 4 ms. The counter jumps at 1, 2
    // and 3 ms, so the intervals from 1 to 2 and from 2 to 3 measure 1.5 ms and disagree. Only the
    // one from 3 to 4, with the wrap in it, measures 1 ms.
    clock.tickOrigin = 0xFFFFFFFCu;
    clock.extraPerInterval = 500000;
    clock.extraIntervals = 3;
    EXPECT_TRUE(CheckPerformanceCounter(FakeSources(CounterTrust::kWhenCheckAgrees)));
}

// The first change of the tick count is the starting point; then each of up to three
// intervals gets its chance.
TEST_F(TimeCounterCheck, GivesThreeAttempts) {
    struct Case {
        int64_t badAttempts;
        bool accepted;
    };
    for (const Case& c : {Case{0, true}, {1, true}, {2, true}, {3, false}, {9, false}}) {
        clock.trueNs = 0;
        clock.extraPerInterval = 500000;
        // With 2 bad attempts the jumps come at 1, 2 and 3 ms and the third interval is clean.
        // With 3 there is a jump at 4 ms too, and no attempt is left.
        clock.extraIntervals = c.badAttempts + 1;  // the first lies before the starting point
        EXPECT_EQ(CheckPerformanceCounter(FakeSources(CounterTrust::kWhenCheckAgrees)), c.accepted)
            << c.badAttempts;
    }
}

// The check needs a readable frequency, a nonzero one to convert counts with, and a tick count
// that moves. When the tick stands still it has to give up by itself, since no change will ever
// end the wait.
TEST_F(TimeCounterCheck, FailsWithoutAFrequencyOrATick) {
    clock.frequencyReadable = false;
    EXPECT_FALSE(CheckPerformanceCounter(FakeSources(CounterTrust::kWhenCheckAgrees)));
    clock.frequencyReadable = true;
    clock.frequency = 0;
    EXPECT_FALSE(CheckPerformanceCounter(FakeSources(CounterTrust::kWhenCheckAgrees)));
    clock.frequency = 10000000;
    clock.tickStuck = true;
    EXPECT_FALSE(CheckPerformanceCounter(FakeSources(CounterTrust::kWhenCheckAgrees)));
}

class TimeCalibration : public TimeCounterCheck {};

TEST_F(TimeCalibration, ReadsTheCounterThenTheSystemTime) {
    clock.systemFileTime = kEpoch + 5000;
    const ClockCalibration c = CalibrateClock(FakeSources(CounterTrust::kWhenFrequencyReadable));
    ASSERT_TRUE(c.counterUsable);
    EXPECT_EQ(c.counterFrequency, 10000000);
    EXPECT_DOUBLE_EQ(c.nanosecondsPerTick, 100.0);
    EXPECT_DOUBLE_EQ(c.microsecondsPerTick, 0.1);
    EXPECT_DOUBLE_EQ(c.millisecondsPerTick, 1e-4);
    EXPECT_DOUBLE_EQ(c.secondsPerTick, 1e-7);
    // Counter read at true time 20 us, system time at 40 us.
    EXPECT_EQ(c.counterAtCalibration, 200);
    EXPECT_EQ(c.timestampAtCalibration, 500000 + 40000);
    EXPECT_LT(clock.lastCounterRead.load(), clock.lastSystemRead.load());
}

TEST_F(TimeCalibration, UnusableCounterLeavesZeros) {
    struct Case {
        CounterTrust trust;
        bool frequencyReadable;
        double rate;
        bool usable;
    };
    // kWhenFrequencyReadable accepts a counter that is 20 percent fast because it does not compare
    // it with the ticks. kWhenCheckAgrees rejects that rate, and kNever turns down even a good
    // counter.
    for (const Case& c : {Case{CounterTrust::kWhenFrequencyReadable, true, 1.2, true},
                          {CounterTrust::kWhenFrequencyReadable, false, 1.0, false},
                          {CounterTrust::kWhenCheckAgrees, true, 1.0, true},
                          {CounterTrust::kWhenCheckAgrees, true, 1.2, false},
                          {CounterTrust::kNever, true, 1.0, false}}) {
        clock.frequencyReadable = c.frequencyReadable;
        clock.counterRate = c.rate;
        const ClockCalibration calibration = CalibrateClock(FakeSources(c.trust));
        EXPECT_EQ(calibration.counterUsable, c.usable) << int(c.trust) << ' ' << c.rate;
        if (!c.usable) {
            EXPECT_EQ(calibration.counterFrequency, 0);
            EXPECT_EQ(calibration.nanosecondsPerTick, 0.0);
        }
    }
}

class TimeClock : public TimeCounterCheck {};

// Both a nanosecond counter and a slower one (10 MHz) give the same readings.
TEST_F(TimeClock, NowRunsOnTheCounterAndIgnoresLaterSystemClockChanges) {
    for (int64_t frequency : {int64_t(10000000), int64_t(1000000000)}) {
        SCOPED_TRACE(frequency);
        clock.trueNs = 0;
        clock.systemFileTime = kEpoch;
        clock.frequency = frequency;
        Clock fakeClock(FakeSources(CounterTrust::kWhenFrequencyReadable));
        const Timestamp first = fakeClock.Now();
        clock.systemFileTime -= 36000000000ull;  // the system clock is set back an hour
        const Timestamp second = fakeClock.Now();
        // The first Now makes two reads to calibrate and a third for its own reading. It returns
        // 40000 plus the 40 us since the calibration's counter read, while true time is 60 us, so
        // the clock stays ahead by the 20 us between the two calibration reads.
        EXPECT_EQ(fakeClock.Calibration().timestampAtCalibration, 40000);
        // Calibrated at counter 20 us / system 40 us; read at 60 us and 80 us.
        EXPECT_EQ(first, 40000 + 40000);
        EXPECT_EQ(second, 40000 + 60000);
        // Monotonic readings convert the raw counter and do not subtract its value at calibration.
        // This is the fifth read, at 100 us, and the next is the sixth, at 120 us.
        EXPECT_EQ(fakeClock.MonotonicNanoseconds(), 100000);
        EXPECT_EQ(fakeClock.MonotonicMicroseconds(), 120);

        fakeClock.Reset();
        EXPECT_LT(fakeClock.Now(), 0) << "a reset clock calibrates again, against the new time";
    }
}

TEST_F(TimeClock, WithoutACounterFallsBackToSystemTimeAndTicks) {
    Clock fakeClock(FakeSources(CounterTrust::kNever));
    clock.trueNs = 5 * kSecond - clock.stepNs;
    EXPECT_EQ(fakeClock.Now(), 5 * kSecond);
    clock.systemFileTime -= 36000000000ull;
    EXPECT_EQ(fakeClock.Now(), 5 * kSecond + clock.stepNs - 3600 * kSecond) << "follows it";
    // With no step, time stands still and the readings below describe one instant; 7654 ms is cut
    // to 7 s.
    clock.stepNs = 0;
    clock.trueNs = int64_t(7654) * 1000000;
    EXPECT_EQ(fakeClock.MonotonicNanoseconds(), 7654000000);
    EXPECT_EQ(fakeClock.MonotonicMicroseconds(), 7654000);
    EXPECT_EQ(fakeClock.MonotonicMilliseconds(), 7654);
    EXPECT_EQ(fakeClock.MonotonicSeconds(), 7);
    EXPECT_FALSE(fakeClock.Calibration().counterUsable);
}

TEST_F(TimeClock, CalibratesOnceUnderConcurrentFirstCalls) {
    clock.stepNs = 1;
    Clock fakeClock(FakeSources(CounterTrust::kWhenFrequencyReadable));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) {
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            EXPECT_GE(fakeClock.Now(), 0);
        });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    // Calibrating reads the frequency, so a second calibration by another thread would show up in
    // this count.
    EXPECT_EQ(clock.frequencyReads.load(), 1);
}

std::vector<uint32_t> tickScript;
std::atomic<size_t> tickIndex{0};

TEST(TimeTickCount, CountsEachWrap) {
    // A wrap is counted when a reading is lower than the one before, however small the drop:
    // 0xFFFFFFF0 to 0x10, 0x20 to 0x8, and 0xFFFFFFFF to 0. The repeated 0x10 adds none.
    tickScript = {5, 0xFFFFFFF0u, 0x10, 0x10, 0x20, 0x8, 0xFFFFFFFFu, 0};
    tickIndex = 0;
    const ClockSources sources = {CounterTrust::kNever, nullptr, nullptr,
                                  [] { return tickScript[tickIndex++]; }, nullptr};
    Clock scripted(sources);
    const uint64_t kWrap = uint64_t(1) << 32;
    for (uint64_t expected : {uint64_t(5), uint64_t(0xFFFFFFF0u), kWrap + 0x10, kWrap + 0x10,
                              kWrap + 0x20, 2 * kWrap + 0x8, 2 * kWrap + 0xFFFFFFFFu, 3 * kWrap}) {
        EXPECT_EQ(scripted.TickCount64(), expected);
    }
}

int64_t Realtime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t(now.tv_sec) - 946684800) * kSecond + now.tv_nsec;
}

// Calibrates the process clock afresh; returns how far apart its calibration pair can be.
int64_t Recalibrate() {
    Shutdown();
    // Taken after Shutdown so that the bracket holds just the new calibration. Both of its reads
    // fall inside, so the width limits the time between them.
    const int64_t before = Realtime();
    EnsureClock();
    return Realtime() - before;
}

// Now within the system time read around it. A thread may be held up between any two
// readings, so the only allowances beyond them are the calibration pair's gap (nothing: Now
// calibrates inside this bracket, whose width then bounds it) and a second for adjustments of
// the system clock meanwhile.
void ExpectNowWithinSystemTime(std::optional<int64_t> calibrationGap, const char* when) {
    const int64_t before = Realtime();
    const Timestamp now = Now();
    const int64_t after = Realtime();
    EXPECT_GE(now, before - kSecond) << when;
    // Only the upper bound includes the gap: calibration reads the counter before the system time,
    // so a delay between them makes Now run ahead, not behind.
    EXPECT_LE(now, after + calibrationGap.value_or(after - before) + kSecond) << when;
}

TEST(TimeProcessClock, NowFollowsTheSystemClockAndNeverGoesBack) {
    const int64_t gap = Recalibrate();
    ExpectNowWithinSystemTime(gap, "calibrated");
    Timestamp previous = Now();
    for (int i = 0; i < 200000; ++i) {
        const Timestamp now = Now();
        ASSERT_GE(now, previous);
        previous = now;
    }
    ExpectNowWithinSystemTime(gap, "after many readings");
    Shutdown();
    ExpectNowWithinSystemTime(std::nullopt, "calibrates again after shutdown");
}

TEST(TimeProcessClock, IsARegisteredModule) {
    const Using::ModuleEntry* entry = Using::ProcessRegistry().Find("Quillmar::Time");
    ASSERT_NE(entry, nullptr);
    EXPECT_GE(entry->useCount, 1);
    // The registry sets shutdown to null when it runs a module's callback, so a value here means
    // the module has not been shut down.
    EXPECT_NE(entry->shutdown, nullptr);
}

TEST(TimeProcessClock, MonotonicUnitsAgree) {
    for (int i = 0; i < 1000; ++i) {
        const int64_t ns = MonotonicNanoseconds();
        const int64_t us = MonotonicMicroseconds();
        const int64_t ms = MonotonicMilliseconds();
        const int64_t s = MonotonicSeconds();
        const int64_t ticks = int64_t(TickCount64());
        const int64_t nsAfter = MonotonicNanoseconds();
        ASSERT_LE(ns, nsAfter);
        // Each reading is truncated once more, so allow one unit either way.
        ASSERT_GE(us, ns / 1000 - 1);
        ASSERT_LE(us, nsAfter / 1000 + 1);
        ASSERT_GE(ms, ns / 1000000 - 1);
        ASSERT_LE(ms, nsAfter / 1000000 + 1);
        ASSERT_GE(s, ns / kSecond - 1);
        ASSERT_LE(s, nsAfter / kSecond + 1);
        // The tick count is the same clock in whole milliseconds, cut to 32 bits.
        const uint32_t msBefore = uint32_t(ns / 1000000);
        // Subtracting msBefore in 32 bits keeps the order right across a wrap: with msBefore at
        // 0xFFFFFFFF, a tick count of 0 gives 1.
        ASSERT_LE(uint32_t(ticks) - msBefore, uint32_t(nsAfter / 1000000) - msBefore);
    }
}

}  // namespace
}  // namespace Quillmar::Time
