#pragma once
#include <cstdint>
#include <mutex>

#include "base/lock/CallOnce.h"

// The base library's time: a calendar time value, conversions to file times and calendar
// fields, a precise "now", and monotonic clocks for intervals.
namespace Quillmar::Time {

// Signed nanoseconds since 2000-01-01 00:00:00 UTC; spans about 1707-09-22 to 2292-04-10.
using Timestamp = int64_t;

inline constexpr Timestamp kSmallestTimestamp = INT64_MIN;
inline constexpr Timestamp kLargestTimestamp = INT64_MAX;

// File times count 100-ns units since 1601-01-01 00:00:00 UTC.
inline constexpr uint64_t kTimestampEpochFileTime = 125911584000000000ull;

// File times up to 33677863631452241 give kSmallestTimestamp and file times above
// 218145304368547758 give kLargestTimestamp; everything between converts exactly.
Timestamp FromFileTime(uint64_t fileTime);

// The floor of time / 100 plus the epoch, so negative times round towards the past. Every
// Timestamp has a file time; FromFileTime gives it back to within 100 ns (rounded down).
uint64_t ToFileTime(Timestamp time);

// Broken-down UTC time in the proleptic Gregorian calendar.
struct Calendar {
    int32_t year;
    int32_t month;       // 1-12
    int32_t day;         // 1-31
    int32_t hour;        // 0-23
    int32_t minute;      // 0-59
    int32_t second;      // 0-59; leap seconds do not exist here
    int32_t nanosecond;  // 0-999999999
    int32_t dayOfWeek;   // 0 = Sunday
    int32_t dayOfYear;   // 0 = 1 January
};

// Fills every field, for every Timestamp. Nothing for a null out.
void ToCalendar(Timestamp time, Calendar* out);

// The Timestamp of the fields, ignoring day of week and day of year; exact, then clamped to
// the Timestamp range. Fields out of range (year outside 1601-30827, month outside 1-12, a
// day the month does not have, hour 24, minute or second 60, nanosecond outside
// 0-999999999) are never normalised: they give kSmallestTimestamp, as do valid dates before
// the range starts.
Timestamp FromCalendar(const Calendar& calendar);

// How far the high-resolution counter may be trusted, decided by the platform.
enum class CounterTrust : uint8_t {
    kWhenFrequencyReadable,  // usable when its frequency can be read
    kWhenCheckAgrees,        // usable only when CheckPerformanceCounter accepts it
    kNever,
};

// Where a clock takes its readings. The process clock uses SystemClockSources(); tests
// pass fakes. Every function must be safe to call from any thread.
struct ClockSources {
    CounterTrust trust;
    bool (*counterFrequency)(int64_t* ticksPerSecond);  // false when it cannot be read
    int64_t (*counter)();
    uint32_t (*tickCount)();       // milliseconds, wrapping at 2^32
    uint64_t (*systemFileTime)();  // the system's wall clock
};

// Linux: the counter is CLOCK_MONOTONIC at 1e9 ticks per second, trusted when clock_getres
// succeeds; the tick count is the low 32 bits of CLOCK_MONOTONIC in milliseconds; the
// system time is CLOCK_REALTIME.
const ClockSources& SystemClockSources();

struct ClockCalibration {
    double nanosecondsPerTick = 0;
    double microsecondsPerTick = 0;
    double millisecondsPerTick = 0;
    double secondsPerTick = 0;
    bool counterUsable = false;
    int64_t counterFrequency = 0;  // 0 when the counter is not usable
    int64_t counterAtCalibration = 0;
    Timestamp timestampAtCalibration = 0;
};

// True when the counter's frequency is readable and non-zero and, within 3 consecutive
// intervals between changes of the tick count, the counter measures one interval to within
// 10% of the tick count's measurement. Busy-polls the tick count (no sleeping), so it takes
// a few tick periods; gives up with false when the tick count does not change for 2^24 polls.
bool CheckPerformanceCounter(const ClockSources& sources);

// Decides whether the counter is usable (see CounterTrust); when it is, reads the counter and
// then the system time as the calibration pair and derives the units per tick. Otherwise the
// result is all zeros with counterUsable false.
ClockCalibration CalibrateClock(const ClockSources& sources);

// A clock over one set of sources, calibrated on first use. The process-wide functions below
// use one Clock over SystemClockSources(); tests build their own.
class Clock {
public:
    explicit constexpr Clock(const ClockSources& sources) : sources_(sources) {}
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    // Calibrates once, even when several threads make the first call at once.
    void EnsureCalibrated();

    // Forgets the calibration, so that the next use calibrates again. No other thread may be
    // using the clock meanwhile.
    void Reset();

    // Calibrates when needed.
    const ClockCalibration& Calibration();

    // With a usable counter: the Timestamp at calibration plus the counter's progress since,
    // so it never goes backwards and never follows later changes of the system clock. Else the
    // system time.
    Timestamp Now();

    // The counter in the unit (the counter's own origin), or else TickCount64 scaled. Only
    // differences between two readings mean anything.
    int64_t MonotonicNanoseconds();
    int64_t MonotonicMicroseconds();
    int64_t MonotonicMilliseconds();
    int64_t MonotonicSeconds();

    // The 32-bit tick count extended to 64 bits: a reading below the previous one counts one
    // more wrap. Correct as long as it is called at least once per wrap period (49.7 days).
    uint64_t TickCount64();

private:
    static void CalibrateOnce(void* clock);

    const ClockSources sources_;
    Lock::OnceFlag once_;
    ClockCalibration calibration_;
    std::mutex tickLock_;
    uint32_t lastTick_ = 0;
    uint64_t tickWraps_ = 0;
};

// The process clock. Each calibrates it on first use (EnsureClock); after that Now and the
// monotonic clocks cost one counter read and at most one multiplication.
Timestamp Now();
int64_t MonotonicNanoseconds();
int64_t MonotonicMicroseconds();
int64_t MonotonicMilliseconds();
int64_t MonotonicSeconds();
uint64_t TickCount64();

// Calibrates the process clock when it is not calibrated yet.
void EnsureClock();

// Module shutdown: forgets the process clock's calibration (a later use calibrates afresh).
// No other thread may be using the clocks meanwhile.
void Shutdown();

}  // namespace Quillmar::Time
