#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "analytics/Fields.h"

// The calls the program reports through. None fails or waits for the network: each builds one
// event whose sinks queue their requests to the "Analytics" thread. Without a root they send
// nothing, but the shared state (session record, benchmark starts) is still kept.
namespace vlx::analytics {

enum AnalyticsErrorType : int32_t {
    ANALYTICS_ERROR_IMPRESSION = 0,     // shown to the user
    ANALYTICS_ERROR_CLICK_THROUGH = 1,  // the user followed its help link
    ANALYTICS_ERROR_INVISIBLE = 2,      // not shown
};

// The session id of a session text that does not parse; not the not-set marker, so beacons
// still go out with it.
inline constexpr uint64_t kSessionIdUnparsed = UINT64_MAX;

inline constexpr const char kBootstrapperVersionText[] = "1.10.2.2254";
inline constexpr int32_t kBootstrapperBuild = 2254;
inline constexpr const char kPagePrefix[] = "/APP/bootstrapper";

void SetAnalyticsSessionInfo(const std::string& sessionText, bool isIgrMode);
void TrackBootstrapperStart(const std::string& locale, const std::string& sessionText,
                            bool isIgrMode, bool isSetup, const std::string& gameUid);
void TrackBootstrapperStop();
void TrackExitPage(const std::string& pageName);
// Agent versions of -1 are unknown and left out of the telemetry message.
void TrackInstallReport(const std::string& step, const std::string& pageView,
                        int32_t retailAgentVersion, int32_t betaAgentVersion);
void TrackSelfPatch(const std::string& manifestUrl, int32_t newBuild);
// Logs the error, then reports it; an empty message is logged only.
void ReportAnalyticsError(AnalyticsErrorType type, const std::string& message,
                          const std::string& additionalInfo);
// An error not shown to the user, named by its bootstrapper code's text; no log line.
void ReportAnalyticsErrorCode(int32_t code, const std::string& additionalInfo);
// The state machine's current state, sent with every error.
void SetCurrentBootstrapperStateName(const std::string& name);

// A named timing: begun when made, sent when destroyed. Of two alive at once with one name,
// the first destroyed sends the time from the earlier start and the second sends nothing.
class Benchmark {
public:
    explicit Benchmark(std::string name);
    ~Benchmark();
    Benchmark(const Benchmark&) = delete;
    Benchmark& operator=(const Benchmark&) = delete;

private:
    std::string name_;
};

// The internal operations of the calls above.
// The session id in a session text, read as an input stream reads an unsigned 64-bit number
// (leading space skipped, a sign, digits up to the first other byte; "-5" wraps). Nothing
// readable, or overflow, gives kSessionIdUnparsed.
uint64_t ParseSessionId(std::string_view text);
// A copy of the session record; the caller holds the analytics lock.
SessionInfo GetSessionInfo();
uint64_t GetVisitorSeed();
// "timestamp": microseconds since 1970 UTC, 0 when the clock is unusable.
UInt64Field MakeTimestampField();
CustomVariables MakeCustomVariables();
void SendSessionEvent(bool isIgrMode, const std::string& step, const std::string& gameUid,
                      const std::string& locale);
void SendErrorEvent(AnalyticsErrorType type, const std::string& message,
                    const std::string& additionalInfo);
void BeginBenchmark(const std::string& name);
void EndBenchmark(const std::string& name);

// The millisecond clock the benchmarks read; an empty function restores the process clock.
// For tests.
void SetBenchmarkClock(std::function<int64_t()> clock);
// The shared state back to its values at load (no session, steps "Unknown", setup, no
// benchmarks). For tests; no report may run meanwhile.
void ResetAnalyticsState();

}  // namespace vlx::analytics
