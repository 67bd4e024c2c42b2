/*
 * Turns each report the program makes into one event: values are streamed into an EventLogger for
 * the sinks named by SetSinkType, and the event ends when the logger goes out of scope. The
 * reports share one state record behind one non-recursive lock; a run start fills its session part
 * and later reports read it. Session, exit, install and self-update reports copy what they need
 * and build the event unlocked, while error and benchmark reports keep the lock until the event
 * has ended. Session, install and self-update reports also leave their step behind for the next
 * error to carry.
 */
#include "analytics/FrontEnd.h"

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "analytics/EventLogger.h"
#include "analytics/LogLine.h"
#include "applog/EntryStream.h"
#include "base/hash/Fnv.h"
#include "base/time/Time.h"
#include "bootstrap/ErrorTexts.h"
#include "bootstrap/Texts.h"
#include "bootstrap/UserIdentity.h"

namespace vlx::analytics {
namespace {

// One lock for all shared analytics state, usable from static initialisation on. Not
// recursive: nothing that runs inside an event may take it.
constinit std::mutex gAnalyticsLock;

// The initial values are what a report sees before any run has started. lastStep is written after
// the event that names it has ended, and is read by SendErrorEvent alone.
struct SharedState {
    SessionInfo session;
    std::string lastStep = "Unknown";
    std::string gameUid = "Unknown";
    bool isSetup = true;
    std::string stateName;
    // Start times in milliseconds by benchmark name; an entry lives from the first begin to the
    // first end under that name.
    std::map<std::string, int64_t> benchmarkStarts;
    std::function<int64_t()> clock;
};

// Never destroyed, so reports made during static destruction still find it.
SharedState& State() {
    // Made on first use, so the order in which static objects elsewhere are initialised does not
    // matter.
    static SharedState* state = new SharedState;
    return *state;
}

// A replaced clock runs with the analytics lock held, so it must not call a front-end function
// that locks.
int64_t BenchmarkClockNow(const SharedState& state) {
    return state.clock ? state.clock() : Quillmar::Time::MonotonicMilliseconds();
}

// A value outside the enum leaves the switch too and counts as invisible.
const char* CategoryText(AnalyticsErrorType type) {
    switch (type) {
        case ANALYTICS_ERROR_IMPRESSION:
            return "bootstrapper error-impression";
        case ANALYTICS_ERROR_CLICK_THROUGH:
            return "bootstrapper error-click-through";
        case ANALYTICS_ERROR_INVISIBLE:
            break;
    }
    return "bootstrapper error-invisible";
}

// The fields every event with a message type or page view ends with.
void StreamCommonFields(EventLogger& event, const SessionInfo& session) {
    // The same for every event of the process; never destroyed, like the state.
    static const CustomVariables& variables = *new CustomVariables(MakeCustomVariables());
    // The timestamp is read here, after the report's own fields, so it tells when the event was
    // completed, not when the report was called.
    event << session << MakeTimestampField() << variables;
}

}  // namespace

// White space and one sign are skipped by hand because from_chars accepts neither here; digits and
// overflow are left to it. "  42x" starts reading at offset 2, gives 42 and stops at the x without
// an error.
uint64_t ParseSessionId(std::string_view text) {
    // The classic locale's white space, which an input stream skips.
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    uint64_t value = 0;
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    const std::from_chars_result read = std::from_chars(first, last, value, 10);
    // Unsigned from_chars takes no sign, so a second one fails as it does in a stream.
    if (read.ec != std::errc()) return kSessionIdUnparsed;
    // Unsigned subtraction wraps modulo 2^64, as a stream does: "-5" reads 5 and gives
    // 18446744073709551611.
    return negative ? 0 - value : value;
}

SessionInfo GetSessionInfo() {
    return State().session;
}

uint64_t GetVisitorSeed() {
    // The hash of a fixed text, 8 being its length, so the seed is the same in every process.
    static const uint64_t seed = Quillmar::Hash::Fnv1a64("seedBase", 8);
    return seed;
}

UInt64Field MakeTimestampField() {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number.
    return {"timestamp", since.count() > 0 ? static_cast<uint64_t>(since.count()) : 0};
}

CustomVariables MakeCustomVariables() {
    CustomVariables variables;
    // In a beacon's query this entry becomes 8(3!BootstrapperVersion)9(3!1.10.2.2254)11(3!2).
    variables.variables.push_back({3, "BootstrapperVersion", 2, kBootstrapperVersionText});
    return variables;
}

void SetAnalyticsSessionInfo(const std::string& sessionText, bool isIgrMode) {
    // Parsed before locking. The id and the flag are then stored under one lock, so no report sees
    // a new one beside an old one.
    const uint64_t id = ParseSessionId(sessionText);
    std::lock_guard lock(gAnalyticsLock);
    State().session.sessionId = id;
    State().session.isIgrMode = isIgrMode;
}

// Fills the shared state first and sends last, because SendSessionEvent copies the session record
// back out of it. The state is stored in three steps since SetAnalyticsSessionInfo takes the lock
// itself and would deadlock if called with it held.
void TrackBootstrapperStart(const std::string& locale, const std::string& sessionText,
                            bool isIgrMode, bool isSetup, const std::string& gameUid) {
    std::string region = Bootstrapper::RegionForLocale(locale);
    {
        std::lock_guard lock(gAnalyticsLock);
        SessionInfo& session = State().session;
        session.screenWidth = 0;
        session.screenHeight = 0;
        session.visitorSeed = GetVisitorSeed();
        // Until the parsed id is stored below, a report from another thread carries the marker and
        // goes out without a beacon.
        session.sessionId = kSessionIdNotSet;
        session.version = kBootstrapperVersionText;
        session.locale = locale;
        session.region = std::move(region);
    }
    SetAnalyticsSessionInfo(sessionText, isIgrMode);
    {
        std::lock_guard lock(gAnalyticsLock);
        State().gameUid = gameUid;
        State().isSetup = isSetup;
    }
    SendSessionEvent(isIgrMode, isSetup ? "setup-start" : "launcher-start", gameUid, locale);
}

// Copies the values out first, since SendSessionEvent takes the lock. Without an earlier start it
// reports "setup-stop" with game uid "Unknown" and an empty locale.
void TrackBootstrapperStop() {
    bool isIgrMode = false;
    bool isSetup = true;
    std::string gameUid;
    std::string locale;
    {
        std::lock_guard lock(gAnalyticsLock);
        isIgrMode = State().session.isIgrMode;
        isSetup = State().isSetup;
        gameUid = State().gameUid;
        locale = State().session.locale;
    }
    SendSessionEvent(isIgrMode, isSetup ? "setup-stop" : "launcher-stop", gameUid, locale);
}

// The outer block ends the event before the step is recorded, so an error reported from another
// thread meanwhile still carries the previous step.
void SendSessionEvent(bool isIgrMode, const std::string& step, const std::string& gameUid,
                      const std::string& locale) {
    {
        EventLogger event;
        event.SetSinkType("GA").SetSinkType("BI");
        // The step serves both sinks: "setup-start" becomes the page view "/setup-start/", which
        // the beacon sends behind kPagePrefix, and the telemetry message's step field.
        event << "BootstrapperSession" << StringField{"pageview", "/" + step + "/"}
              << StringField{"step", step}
              << StringField{"uuid", Bootstrapper::GetOrCreateUserUuid()}
              << StringField{"game_uid", gameUid} << StringField{"game_locale", locale}
              << Int32Field{"bootstrapper_version", kBootstrapperBuild}
              << BoolField{"is_igr_mode", isIgrMode};
        SessionInfo session;
        {
            std::lock_guard lock(gAnalyticsLock);
            session = GetSessionInfo();
        }
        StreamCommonFields(event, session);
    }
    std::lock_guard lock(gAnalyticsLock);
    State().lastStep = step;
}

// Names no message type and only the GA sink, so a beacon goes and no telemetry message. Page
// "error" for game "vsm" in enUS setup gives "/exit/error/vsm_enUS_setup/". The last step is left
// as it was.
void TrackExitPage(const std::string& pageName) {
    std::string pageView;
    SessionInfo session;
    {
        std::lock_guard lock(gAnalyticsLock);
        const SharedState& state = State();
        pageView = "/exit/" + pageName + "/" + state.gameUid + "_" + state.session.locale + "_" +
                   (state.isSetup ? "setup" : "launcher") + "/";
        session = GetSessionInfo();
    }
    EventLogger event;
    event.SetSinkType("GA");
    event << StringField{"pageview", pageView};
    StreamCommonFields(event, session);
}

void TrackInstallReport(const std::string& step, const std::string& pageView,
                        int32_t retailAgentVersion, int32_t betaAgentVersion) {
    {
        bool isSetup = true;
        SessionInfo session;
        {
            std::lock_guard lock(gAnalyticsLock);
            isSetup = State().isSetup;
            session = GetSessionInfo();
        }
        EventLogger event;
        event.SetSinkType("GA").SetSinkType("BI");
        // Sinks match field names byte for byte, so is_bootstapper_setup has to keep the spelling
        // the message uses; the benchmark's field is spelled differently.
        event << "BootstrapperInstallReport" << StringField{"pageview", pageView}
              << StringField{"step", step}
              << Int32Field{"retail_agent_version", retailAgentVersion}
              << Int32Field{"beta_agent_version", betaAgentVersion}
              << BoolField{"is_bootstapper_setup", isSetup};
        StreamCommonFields(event, session);
    }
    std::lock_guard lock(gAnalyticsLock);
    State().lastStep = step;
}

void TrackSelfPatch(const std::string& manifestUrl, int32_t newBuild) {
    {
        SessionInfo session;
        {
            std::lock_guard lock(gAnalyticsLock);
            session = GetSessionInfo();
        }
        EventLogger event;
        event.SetSinkType("GA").SetSinkType("BI");
        event << "BootstrapperSelfPatch" << StringField{"pageview", "/selfupdate/"}
              << StringField{"mfil_url", manifestUrl} << Int32Field{"new_version", newBuild}
              << Int32Field{"old_version", kBootstrapperBuild};
        StreamCommonFields(event, session);
    }
    std::lock_guard lock(gAnalyticsLock);
    // The self-update message carries no step; this text is for the error reports that follow.
    State().lastStep = "selfupdate";
}

void ReportAnalyticsError(AnalyticsErrorType type, const std::string& message,
                          const std::string& additionalInfo) {
    // Written before the lock is taken, and also for an empty message, which SendErrorEvent then
    // drops.
    WriteLogLine(vemo::log::kMainSource, vemo::log::kError,
                 {"Reporting error string: ", message, " additionalInfo: ", additionalInfo});
    SendErrorEvent(type, message, additionalInfo);
}

void ReportAnalyticsErrorCode(int32_t code, const std::string& additionalInfo) {
    SendErrorEvent(ANALYTICS_ERROR_INVISIBLE, Bootstrapper::FormatBootstrapperErrorCode(code),
                   additionalInfo);
}

void SendErrorEvent(AnalyticsErrorType type, const std::string& message,
                    const std::string& additionalInfo) {
    if (message.empty()) return;
    const std::string category = CategoryText(type);
    // Held until the event has ended, so that two error reports never interleave.
    std::lock_guard lock(gAnalyticsLock);
    const SharedState& state = State();
    // Must be declared after the lock: locals are destroyed in reverse order, so the event ends
    // before the lock is released.
    EventLogger event;
    event.SetSinkType("GA").SetSinkType("BI");
    // Category, message and additional info are streamed twice under different names: category,
    // action and label feed the beacon, while error_type, error_message and context feed the
    // telemetry message.
    event << "BootstrapperError" << StringField{"category", category}
          << StringField{"action", message} << StringField{"label", additionalInfo}
          << StringField{"step", state.lastStep} << StringField{"error_type", category}
          << StringField{"error_message", message} << StringField{"context", additionalInfo}
          << StringField{"bootstrapper_state", state.stateName}
          << Int32Field{"bootstrapper_version", kBootstrapperBuild};
    // GetSessionInfo takes no lock of its own, which is what allows the call here with the lock
    // held.
    StreamCommonFields(event, GetSessionInfo());
}

void SetCurrentBootstrapperStateName(const std::string& name) {
    std::lock_guard lock(gAnalyticsLock);
    State().stateName = name;
}

void BeginBenchmark(const std::string& name) {
    std::lock_guard lock(gAnalyticsLock);
    SharedState& state = State();
    // Keeps the start already stored when the name is running, so a nested begin does not shorten
    // the timing.
    state.benchmarkStarts.try_emplace(name, BenchmarkClockNow(state));
}

void EndBenchmark(const std::string& name) {
    std::lock_guard lock(gAnalyticsLock);
    SharedState& state = State();
    const auto found = state.benchmarkStarts.find(name);
    if (found == state.benchmarkStarts.end()) return;
    const int64_t duration = BenchmarkClockNow(state) - found->second;
    // Erased before the event is built, so a second end under this name returns above. The start
    // had to be read first, as erasing invalidates the iterator.
    state.benchmarkStarts.erase(found);
    VEMO_LOG(vemo::log::kMainSource, vemo::log::kDebug)
        << "Benchmark " << name << ": " << duration << "ms";
    EventLogger event;
    event.SetSinkType("BI");
    event << "BootstrapperBenchmark" << BoolField{"is_bootstrapper_setup", state.isSetup}
          << StringField{"name", name}
          << UInt64Field{"duration", static_cast<uint64_t>(duration)};
    StreamCommonFields(event, GetSessionInfo());
}

Benchmark::Benchmark(std::string name) : name_(std::move(name)) {
    BeginBenchmark(name_);
}

Benchmark::~Benchmark() {
    EndBenchmark(name_);
}

void SetBenchmarkClock(std::function<int64_t()> clock) {
    std::lock_guard lock(gAnalyticsLock);
    State().clock = std::move(clock);
}

void ResetAnalyticsState() {
    std::lock_guard lock(gAnalyticsLock);
    SharedState& state = State();
    // The clock is carried over the reset; only SetBenchmarkClock({}) brings back the process
    // clock.
    std::function<int64_t()> clock = std::move(state.clock);
    state = SharedState();
    state.clock = std::move(clock);
}

}  // namespace vlx::analytics
