/*
 * Converts signed nanosecond timestamps to and from file times and calendar fields, and reads
 * clocks. Conversions divide with rounding towards the past, so instants before 2000 break down
 * correctly, and clamp what does not fit. A Clock calibrates on first use by pairing a counter
 * reading with the system time; later readings scale the counter or its progress since then. When
 * the counter is unusable they fall back to the system time or to a tick count widened to 64 bits
 * under a lock. The free functions share one process-wide Clock, which Shutdown resets while no
 * other thread uses it.
 */
#include "base/time/Time.h"

#include <time.h>

#include <type_traits>

#include "base/using/Using.h"

namespace Quillmar::Time {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

// File times at or below this are before the smallest Timestamp; above the largest, after it.
constexpr uint64_t kSmallestFileTime = 33677863631452241ull;
// Both limits are the Timestamp range divided by 100 plus the epoch's file time: 92233720368547758
// + 125911584000000000 = 218145304368547758. The lower one uses the floor, -92233720368547759.
constexpr uint64_t kLargestFileTime = 218145304368547758ull;

// The file time of 1970-01-01 00:00:00 UTC.
constexpr int64_t kUnixEpochFileTime = 116444736000000000;

// Days from 1970-01-01 to 2000-01-01.
constexpr int64_t kTimestampEpochUnixDays = 10957;

constexpr int32_t kFirstYear = 1601;
constexpr int32_t kLastYear = 30827;

// Counts for a common year; ToCalendar adds the leap day itself for dates after February.
constexpr int32_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Built-in division rounds towards zero, which would put negative times in the wrong day or
// second. FloorDiv(-1, 100) has quotient 0 and remainder -1, so it gives -1. The divisor must be
// positive.
int64_t FloorDiv(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    return quotient - ((value % divisor) < 0 ? 1 : 0);
}

bool IsLeapYear(int64_t year) {
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

// The month indexes the table and must already be 1 to 12.
int32_t DaysInMonth(int32_t year, int32_t month) {
    static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date: eras of 400 years (146097 days)
// starting on 1 March, so that the leap day ends a year.
int64_t DaysFromCivil(int64_t year, int32_t month, int32_t day) {
    // January and February count as the last months of the previous March-based year. For
    // 2000-01-01 this gives year 1999, so era 4 and year 399 of the era.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = FloorDiv(year, 400);
    const int64_t yearOfEra = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: May is m = 2
    // and gives 61, March's 31 plus April's 30.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 2000-01-01 the day of the
    // era is 146037, and 4 * 146097 + 146037 - 719468 = 10957.
    return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(int64_t days, int64_t* year, int32_t* month, int32_t* day) {
    days += 719468;
    const int64_t era = FloorDiv(days, 146097);
    const int64_t dayOfEra = days - era * 146097;
    // Takes out the leap days before dividing by 365. The last term matters on the era's final
    // day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Inverts the month formula of DaysFromCivil: day 306 gives (1530 + 2) / 153 = 10, which is
    // January.
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 = March
    *day = int32_t(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    *month = int32_t(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

int64_t ReadClock(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return int64_t(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

// The resolution itself is not used; the call only shows that the clock exists. A timespec counts
// in nanoseconds whatever the resolution, so the frequency is fixed.
bool SystemCounterFrequency(int64_t* ticksPerSecond) {
    timespec resolution{};
    if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0) return false;
    *ticksPerSecond = kNanosecondsPerSecond;
    return true;
}

int64_t SystemCounter() {
    return ReadClock(CLOCK_MONOTONIC);
}

// The cast keeps the low 32 bits, so the value wraps after about 49.7 days; Clock::TickCount64
// undoes the wrap.
uint32_t SystemTickCount() {
    return uint32_t(ReadClock(CLOCK_MONOTONIC) / 1000000);
}

// The floor keeps times before 1970 rounding towards the past, and a clock set before 1601 gives 0
// instead of a huge unsigned value.
uint64_t SystemFileTime() {
    const int64_t fileTime = FloorDiv(ReadClock(CLOCK_REALTIME), 100) + kUnixEpochFileTime;
    return fileTime < 0 ? 0 : uint64_t(fileTime);
}

constexpr ClockSources kSystemSources = {
    CounterTrust::kWhenFrequencyReadable,
    SystemCounterFrequency,
    SystemCounter,
    SystemTickCount,
    SystemFileTime,
};

// Statically initialised and never destroyed, so the clocks work from other modules' static
// initialisers and destructors.
constinit Clock processClock{kSystemSources};
static_assert(std::is_trivially_destructible_v<Clock>);

// Polls the tick count until it differs from the given one, reading the counter with the
// new tick. False when it never changes.
bool WaitForTickChange(const ClockSources& sources, uint32_t from, uint32_t* tick,
                       int64_t* counter) {
    for (uint32_t poll = 0; poll < (1u << 24); ++poll) {
        const uint32_t now = sources.tickCount();
        // Tests for a difference, not for a larger value, so a wrap from 4294967295 to 0 counts as
        // a change. The counter is read right after it, to keep the pair close together in time.
        if (now != from) {
            *counter = sources.counter();
            *tick = now;
            return true;
        }
    }
    return false;
}

}  // namespace

Timestamp FromFileTime(uint64_t fileTime) {
    if (fileTime <= kSmallestFileTime) return kSmallestTimestamp;
    if (fileTime > kLargestFileTime) return kLargestTimestamp;
    // The checks above keep this product in range. At the smallest limit it would be
    // -9223372036854775900, below INT64_MIN; one unit later it is -9223372036854775800, which
    // fits.
    return (int64_t(fileTime) - int64_t(kTimestampEpochFileTime)) * 100;
}

// Even the smallest Timestamp gives a positive file time, so the unsigned cast loses nothing. A
// time of 150 comes back from FromFileTime as 100, and -1 comes back as -100.
uint64_t ToFileTime(Timestamp time) {
    return uint64_t(FloorDiv(time, 100) + int64_t(kTimestampEpochFileTime));
}

void ToCalendar(Timestamp time, Calendar* out) {
    if (out == nullptr) return;
    // For time -1 the floors give second -1 and day -1, leaving second 86399 of that day:
    // 1999-12-31 23:59:59, with 999999999 nanoseconds from the corrected remainder below.
    const int64_t seconds = FloorDiv(time, kNanosecondsPerSecond);
    const int64_t days = FloorDiv(seconds, kSecondsPerDay);
    const int64_t secondOfDay = seconds - days * kSecondsPerDay;
    int64_t year = 0;
    CivilFromDays(days + kTimestampEpochUnixDays, &year, &out->month, &out->day);
    out->year = int32_t(year);
    out->hour = int32_t(secondOfDay / 3600);
    out->minute = int32_t(secondOfDay / 60 % 60);
    out->second = int32_t(secondOfDay % 60);
    const int64_t remainder = time % kNanosecondsPerSecond;
    out->nanosecond = int32_t(remainder < 0 ? remainder + kNanosecondsPerSecond : remainder);
    // 2000-01-01 was a Saturday.
    out->dayOfWeek = int32_t(days - FloorDiv(days + 6, 7) * 7 + 6);
    // Uses the month and day filled in above, so it must come after CivilFromDays. For 1 March
    // 2000 it is 59 + 1 - 1 + 1 = 60.
    out->dayOfYear = kDaysBeforeMonth[out->month - 1] + out->day - 1 +
                     (out->month > 2 && IsLeapYear(year) ? 1 : 0);
}

Timestamp FromCalendar(const Calendar& c) {
    // The month is checked before DaysInMonth is reached, since that function indexes a table with
    // it.
    if (c.year < kFirstYear || c.year > kLastYear || c.month < 1 || c.month > 12 || c.day < 1 ||
        c.day > DaysInMonth(c.year, c.month) || c.hour < 0 || c.hour > 23 || c.minute < 0 ||
        c.minute > 59 || c.second < 0 || c.second > 59 || c.nanosecond < 0 ||
        c.nanosecond >= kNanosecondsPerSecond) {
        return kSmallestTimestamp;
    }
    const int64_t days = DaysFromCivil(c.year, c.month, c.day) - kTimestampEpochUnixDays;
    const int64_t seconds = days * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
    // Exact first: near the smallest value the whole second lies outside the range while the
    // instant itself does not.
    const __int128 exact = __int128(seconds) * kNanosecondsPerSecond + c.nanosecond;
    // The smallest value is second -9223372037 plus 145224192 nanoseconds. That second alone is
    // already below INT64_MIN, but the sum is exactly INT64_MIN. Year 30827 reaches about 9.1e20
    // nanoseconds, which only the wide type can hold.
    if (exact < kSmallestTimestamp) return kSmallestTimestamp;
    if (exact > kLargestTimestamp) return kLargestTimestamp;
    return Timestamp(exact);
}

const ClockSources& SystemClockSources() {
    return kSystemSources;
}

bool CheckPerformanceCounter(const ClockSources& sources) {
    int64_t frequency = 0;
    if (!sources.counterFrequency(&frequency) || frequency <= 0) return false;

    uint32_t previousTick = 0;
    int64_t previousCounter = 0;
    // Measuring starts at a change of the tick count, because the tick running at the time of the
    // call is already partly over and would measure short.
    if (!WaitForTickChange(sources, sources.tickCount(), &previousTick, &previousCounter)) {
        return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint32_t tick = 0;
        int64_t counter = 0;
        if (!WaitForTickChange(sources, previousTick, &tick, &counter)) return false;
        const double counterSeconds = double(counter - previousCounter) / double(frequency);
        // Unsigned difference, so a wrap of the tick count in between still measures right.
        const double tickSeconds = double(uint32_t(tick - previousTick)) / 1000.0;
        const double difference = counterSeconds - tickSeconds;
        // The tolerance is relative to the counter's own time. For a 16 ms tick, 15 ms passes (1 <
        // 1.5) and 14 ms does not (2 < 1.4). A counter that stands still or runs backwards never
        // passes, as its tolerance is zero or negative.
        if ((difference < 0 ? -difference : difference) < 0.1 * counterSeconds) return true;
        // The next interval starts where this one ended, so a delay that spoiled one measurement
        // still leaves the remaining attempts.
        previousTick = tick;
        previousCounter = counter;
    }
    return false;
}

ClockCalibration CalibrateClock(const ClockSources& sources) {
    ClockCalibration calibration;
    int64_t frequency = 0;
    bool usable = false;
    switch (sources.trust) {
        case CounterTrust::kWhenFrequencyReadable:
            usable = sources.counterFrequency(&frequency) && frequency > 0;
            break;
        case CounterTrust::kWhenCheckAgrees:
            // The busy-polling check runs first; a failure there skips the second read of the
            // frequency.
            usable = CheckPerformanceCounter(sources) && sources.counterFrequency(&frequency) &&
                     frequency > 0;
            break;
        case CounterTrust::kNever:
            break;
    }
    if (!usable) return calibration;

    calibration.counterUsable = true;
    calibration.counterFrequency = frequency;
    // The two readings are taken back to back. Any delay between them stays as a constant offset
    // in every later Now of this calibration.
    calibration.counterAtCalibration = sources.counter();
    calibration.timestampAtCalibration = FromFileTime(sources.systemFileTime());
    // Each divided directly: 1e6 * (1 / 1e7) is below 0.1, and truncating a reading would
    // then lose a unit.
    calibration.nanosecondsPerTick = 1e9 / double(frequency);
    calibration.microsecondsPerTick = 1e6 / double(frequency);
    calibration.millisecondsPerTick = 1e3 / double(frequency);
    calibration.secondsPerTick = 1.0 / double(frequency);
    return calibration;
}

void Clock::CalibrateOnce(void* clock) {
    Clock* self = static_cast<Clock*>(clock);
    self->calibration_ = CalibrateClock(self->sources_);
}

// The acquire load lets a thread that sees the flag set read the calibration without a lock.
// Threads that find it unset meet in CallOnce.
void Clock::EnsureCalibrated() {
    // Every clock reading comes through here: once calibrated, one load and no call.
    if (once_.done.load(std::memory_order_acquire)) return;
    Lock::CallOnce(once_, &Clock::CalibrateOnce, this);
}

// The tick count's last reading and wraps are kept, so TickCount64 does not fall back after a
// reset. Now may jump, because the next calibration takes the system time afresh.
void Clock::Reset() {
    calibration_ = ClockCalibration{};
    Lock::ResetOnceFlag(once_);
}

const ClockCalibration& Clock::Calibration() {
    EnsureCalibrated();
    return calibration_;
}

Timestamp Clock::Now() {
    EnsureCalibrated();
    const ClockCalibration& c = calibration_;
    if (!c.counterUsable) return FromFileTime(sources_.systemFileTime());
    const int64_t ticks = sources_.counter() - c.counterAtCalibration;
    // A nanosecond counter needs no conversion, which keeps it exact past 2^53.
    if (c.counterFrequency == kNanosecondsPerSecond) return c.timestampAtCalibration + ticks;
    // Scales only the progress since calibration, which keeps the number small enough for a
    // double. At 10000000 ticks per second, 25 ticks become 2500 ns.
    return c.timestampAtCalibration + int64_t(double(ticks) * c.nanosecondsPerTick);
}

int64_t Clock::MonotonicNanoseconds() {
    EnsureCalibrated();
    if (!calibration_.counterUsable) return int64_t(TickCount64() * 1000000);
    const int64_t ticks = sources_.counter();
    if (calibration_.counterFrequency == kNanosecondsPerSecond) return ticks;
    return int64_t(double(ticks) * calibration_.nanosecondsPerTick);
}

int64_t Clock::MonotonicMicroseconds() {
    EnsureCalibrated();
    if (!calibration_.counterUsable) return int64_t(TickCount64() * 1000);
    // Goes through a double even for a nanosecond counter and drops the fraction: 1999 ns gives 1.
    // Past 2^53 ns, about 104 days, the rounding is a few nanoseconds and hardly matters in this
    // unit.
    return int64_t(double(sources_.counter()) * calibration_.microsecondsPerTick);
}

int64_t Clock::MonotonicMilliseconds() {
    EnsureCalibrated();
    if (!calibration_.counterUsable) return int64_t(TickCount64());
    return int64_t(double(sources_.counter()) * calibration_.millisecondsPerTick);
}

int64_t Clock::MonotonicSeconds() {
    EnsureCalibrated();
    if (!calibration_.counterUsable) return int64_t(TickCount64() / 1000);
    return int64_t(double(sources_.counter()) * calibration_.secondsPerTick);
}

uint64_t Clock::TickCount64() {
    EnsureCalibrated();
    // The reading is taken under the lock: one taken outside could be applied after a newer
    // one and count a wrap that never happened.
    std::lock_guard<std::mutex> hold(tickLock_);
    const uint32_t reading = sources_.tickCount();
    // After 4294967290 a reading of 5 counts one wrap and gives 4294967296 + 5 = 4294967301. An
    // equal reading is no wrap, so repeated calls within one millisecond return the same value.
    if (reading < lastTick_) ++tickWraps_;
    lastTick_ = reading;
    return (tickWraps_ << 32) + reading;
}

Timestamp Now() {
    return processClock.Now();
}
int64_t MonotonicNanoseconds() {
    return processClock.MonotonicNanoseconds();
}
int64_t MonotonicMicroseconds() {
    return processClock.MonotonicMicroseconds();
}
int64_t MonotonicMilliseconds() {
    return processClock.MonotonicMilliseconds();
}
int64_t MonotonicSeconds() {
    return processClock.MonotonicSeconds();
}
uint64_t TickCount64() {
    return processClock.TickCount64();
}

void EnsureClock() {
    processClock.EnsureCalibrated();
}

void Shutdown() {
    processClock.Reset();
}

namespace {
// Hands Shutdown over during static initialisation, so nothing in the clock functions has to
// arrange for it.
Using::ModuleRegistration registration{"Quillmar::Time", {}, &Shutdown};
}  // namespace

}  // namespace Quillmar::Time
