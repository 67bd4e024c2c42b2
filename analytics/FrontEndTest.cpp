/*
 * Tests the front end from report call to received request: an AnalyticsManager root sends to a
 * TestCollector on the local machine, which records and decodes each telemetry post and beacon.
 * The fixture gives every test its own configuration folder, user uuid and collector, and resets
 * the shared state. A test makes its reports inside a block that holds the root and reads the
 * records after the block, since destroying the root is what drains the queue. The collector keeps
 * its records from root to root, so table tests cut off those already checked. Session id parsing,
 * the second root and the visitor seed are tested without the fixture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <locale>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/AnalyticsManager.h"
#include "analytics/EventLogger.h"
#include "analytics/FrontEnd.h"
#include "analytics/TestCollector.h"
#include "applog/EntryStream.h"
#include "applog/Registry.h"
#include "applog/TestSupport.h"
#include "bootstrap/ErrorTexts.h"
#include "bootstrap/UserIdentity.h"
#include "json/Reader.h"
#include "streaming/url/HttpRequest.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempFolder.h"

namespace vlx::analytics {
namespace {

// SetUp stores this as the user's uuid, so the session reports find it instead of making a new one
// and the golden texts can name it.
constexpr const char kUuid[] = "0F8E3C2A-1B4D-4E5F-8A9B-0C1D2E3F4A5B";

// One request as the collector recorded it.
struct Seen {
    std::string kind;         // "telemetry", "beacon" or "other"
    std::string messageType;  // the type header of a telemetry post
    std::string decoded;      // protoc --decode of the body
    std::string decodedRaw;   // protoc --decode_raw of the body
    std::string query;        // a beacon's query string as sent
    std::map<std::string, std::string> pairs;  // ... and its parameters, decoded
};

// Gives an empty string both for an absent member and for one that is not a string, so callers
// cannot tell the two apart.
std::string TextMember(const json::Object& object, const char* name) {
    const auto found = object.Find(name);
    if (found == object.end()) return {};
    try {
        return found->element.ConstCast<json::String>().Value();
    } catch (const json::Exception&) {
        return {};
    }
}

// The record holds an object with either an error or a text. An error is returned with a prefix,
// so a comparison with a golden text fails and shows why decoding failed.
std::string DecodedText(const json::Object& record, const char* name) {
    const auto found = record.Find(name);
    if (found == record.end()) return {};
    const auto& decoded = found->element.ConstCast<json::Object>();
    const std::string error = TextMember(decoded, "error");
    return error.empty() ? TextMember(decoded, "text") : "error: " + error;
}

// The field numbers at the top level of a --decode_raw text.
std::set<int> FieldNumbers(const std::string& raw) {
    // Lines inside a nested message are indented and its end is a brace, so both are skipped. For
    // the rest std::stoi stops at the first non-digit: a line starting "3: " gives 3. Repeated
    // fields collapse into one number.
    std::set<int> numbers;
    std::istringstream lines(raw);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == ' ' || line[0] == '}') continue;
        numbers.insert(std::stoi(line));
    }
    return numbers;
}

// The value of a top-level field in a --decode text, a string without its quotes; empty when
// the field is absent.
std::string FieldValue(const std::string& decoded, const std::string& name) {
    // The match is on the name plus ": " at the start of a line, so nested fields, which are
    // indented, are not found. With several matches the first one counts.
    std::istringstream lines(decoded);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(name + ": ")) continue;
        std::string value = line.substr(name.size() + 2);
        // A line error_message: "Disk full" gives Disk full; escapes inside the quotes stay as
        // protoc wrote them.
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// The decoded text with the timestamp's value replaced by T, after checking that it lies in
// [low, high].
std::string WithoutTimestamp(const std::string& decoded, uint64_t low, uint64_t high) {
    // A text without a timestamp comes back unchanged and then fails the comparison with a golden
    // text that has the T line.
    const std::string value = FieldValue(decoded, "timestamp");
    if (value.empty()) return decoded;
    EXPECT_GE(std::stoull(value), low);
    EXPECT_LE(std::stoull(value), high);
    std::string replaced = decoded;
    const std::string line = "timestamp: " + value + "\n";
    replaced.replace(replaced.find(line), line.size(), "timestamp: T\n");
    return replaced;
}

// Uses the front end's own timestamp, so the bounds taken around a report share its clock and its
// unit.
uint64_t MicrosecondsNow() {
    return static_cast<uint64_t>(MakeTimestampField().value);
}

// Writes each log line's message to standard error, where a death test looks for it.
class StderrSink : public vemo::log::Sink {
public:
    void Write(const vemo::log::Entry& entry) override {
        std::fprintf(stderr, "%s\n", entry.message.c_str());
    }
};

// SetUp and TearDown both reset the shared state, because it belongs to the process and would
// otherwise carry one test's session, step and benchmarks into the next.
class FrontEndTest : public testing::Test {
protected:
    // Runs once, before the first test of the suite, so HTTP is ready before any root here sends a
    // request.
    static void SetUpTestSuite() { Quillmar::URL::InitializeHttp(); }

    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        // Set before the uuid is written, so that it lands in the temporary folder and not in the
        // configuration of whoever runs the tests.
        config_ = std::make_unique<tests::ScopedEnv>("XDG_CONFIG_HOME", folder_.Path().c_str());
        ASSERT_TRUE(Bootstrapper::WriteUserUuid(kUuid));
        // The protocol folder gives the collector the message schemas; the golden texts with field
        // names depend on them.
        collector_ = std::make_unique<test::TestCollector>(std::vector<std::string>{},
                                                            VASTMOOR_ANALYTICS_PROTOCOL_DIR);
        ASSERT_TRUE(collector_->Ready());
        ResetAnalyticsState();
        // A separate call is needed because ResetAnalyticsState keeps the clock.
        SetBenchmarkClock({});
    }

    void TearDown() override {
        // Drops a clock a test may have left behind, whose captured local variable no longer
        // exists by now. Clearing it does not call it.
        SetBenchmarkClock({});
        ResetAnalyticsState();
    }

    AnalyticsSettings Settings() const { return SettingsFor(*collector_); }

    // Takes the collector as a parameter so that a test can use one of its own. The full URL and
    // the bare endpoint both name that collector's port on the loopback address.
    static AnalyticsSettings SettingsFor(const test::TestCollector& collector) {
        const std::string endpoint = "127.0.0.1:" + std::to_string(collector.Port());
        return {"UA-12345-6", "test.example", "http://" + endpoint + "/submit/VEMO_APP", endpoint,
                "98765"};
    }

    // What the collector has recorded so far. Complete once the roots that sent it are
    // destroyed: destruction performs every queued request, and the collector records a
    // request before it answers.
    std::vector<Seen> Recorded() const {
        std::vector<Seen> seen;
        for (const test::Recorded& recorded : collector_->Records()) {
            const json::Object& record = recorded.whole;
            Seen one;
            one.kind = TextMember(record, "kind");
            one.messageType = TextMember(record, "message_type");
            one.decoded = DecodedText(record, "decoded");
            one.decodedRaw = DecodedText(record, "decoded_raw");
            one.query = TextMember(record, "query_string");
            // Parameters come as an array of two-element arrays, name then value. A record without
            // them leaves the map empty; for a repeated name the last value stays.
            const auto pairs = record.Find("pairs");
            if (pairs != record.end()) {
                for (const auto& pair : pairs->element.ConstCast<json::Array>()) {
                    const auto& both = pair.ConstCast<json::Array>();
                    auto at = both.begin();
                    const std::string name = at->ConstCast<json::String>().Value();
                    one.pairs[name] = (++at)->ConstCast<json::String>().Value();
                }
            }
            seen.push_back(std::move(one));
        }
        return seen;
    }

    // Keeps the order of the records, on which the tests comparing sequences of steps or durations
    // rely.
    static std::vector<Seen> OfKind(const std::vector<Seen>& all, const std::string& kind) {
        std::vector<Seen> some;
        for (const Seen& one : all) {
            if (one.kind == kind) some.push_back(one);
        }
        return some;
    }

    // Declared first and so destroyed last: the folder outlives both the environment setting that
    // points to it and the collector.
    tests::TempFolder folder_{"analytics-test"};
    std::unique_ptr<tests::ScopedEnv> config_;
    std::unique_ptr<test::TestCollector> collector_;
};

// A run that has started as setup, session 12345, locale enUS, before the root exists: the
// shared state is filled and nothing is sent.
void StartRunWithoutRoot() {
    // This also leaves "setup-start" as the last step, which the error rows of the table below
    // expect in their step field.
    TrackBootstrapperStart("enUS", "12345", false, true, "vsm");
}

// One report with everything expected from it. Empty strings in messageType and page demand that
// nothing of that kind is sent; an empty eventPart still has the query's end compared with
// kCustomVariablePart.
struct ReportCase {
    const char* name;
    std::function<void()> report;
    const char* messageType;  // "" when no telemetry message is sent
    std::string golden;       // protoc --decode of the body, timestamp as T
    std::set<int> fields;     // field numbers in --decode_raw
    const char* page;         // the beacon's utmp, decoded; "" when no beacon is sent
    const char* eventPart;    // the end of the beacon's query, "" to skip
};

// session_id and timestamp stand first although the front end streams them last: the decoded text
// follows the fields' order in the message, not the order of streaming. The page view is missing
// because only the beacon carries it.
std::string SessionGolden(const char* step, const char* igr) {
    return std::string("session_id: 12345\ntimestamp: T\nstep: \"") + step + "\"\nuuid: \"" +
           kUuid + "\"\ngame_uid: \"vsm\"\ngame_locale: \"enUS\"\nbootstrapper_version: 2254\n" +
           "is_igr_mode: " + igr + "\n";
}

// The one entry of MakeCustomVariables: name, value and scope in groups 8, 9 and 11, each marked
// with its index 3. A new version text has to be changed here too.
const char kCustomVariablePart[] = "8(3!BootstrapperVersion)9(3!1.10.2.2254)11(3!2)";

// Each row starts from the same state, a setup run with session 12345, and is checked against its
// telemetry message and its beacon. The install rows show how unknown agents drop out: -1 and -1
// leave fields 1, 2, 3 and 6, while 24 and -1 add field 4.
TEST_F(FrontEndTest, EachReportBecomesItsBeaconAndTelemetryMessage) {
    // Taken from the function the report itself uses, so the row checks that the text is passed
    // on, not its wording.
    const std::string codeText = Bootstrapper::FormatBootstrapperErrorCode(2000);
    const std::vector<ReportCase> cases = {
        {"run start as setup", [] { TrackBootstrapperStart("enUS", "12345", false, true, "vsm"); },
         "VEMO.BI.BootstrapperSession", SessionGolden("setup-start", "false"),
         {1, 2, 3, 4, 5, 6, 7, 8}, "/APP/bootstrapper/setup-start/",
         "&utmt=&utme=8(3!BootstrapperVersion)9(3!1.10.2.2254)11(3!2)"},
        {"run start as launcher in IGR mode",
         [] { TrackBootstrapperStart("enUS", "12345", true, false, "vsm"); },
         "VEMO.BI.BootstrapperSession", SessionGolden("launcher-start", "true"),
         {1, 2, 3, 4, 5, 6, 7, 8}, "/APP/bootstrapper/launcher-start/", ""},
        {"run stop", [] { TrackBootstrapperStop(); }, "VEMO.BI.BootstrapperSession",
         SessionGolden("setup-stop", "false"), {1, 2, 3, 4, 5, 6, 7, 8},
         "/APP/bootstrapper/setup-stop/", ""},
        {"exit page", [] { TrackExitPage("error"); }, "", "", {},
         "/APP/bootstrapper/exit/error/vsm_enUS_setup/", ""},
        {"install report, both agents unknown",
         [] { TrackInstallReport("agent-install", "/install/agent/", -1, -1); },
         "VEMO.BI.BootstrapperInstallReport",
         "session_id: 12345\ntimestamp: T\nstep: \"agent-install\"\nis_bootstapper_setup: true\n",
         {1, 2, 3, 6}, "/APP/bootstrapper/install/agent/", ""},
        {"install report, beta agent unknown",
         [] { TrackInstallReport("agent-install", "/install/agent/", 24, -1); },
         "VEMO.BI.BootstrapperInstallReport",
         "session_id: 12345\ntimestamp: T\nstep: \"agent-install\"\nretail_agent_version: 24\n"
         "is_bootstapper_setup: true\n",
         {1, 2, 3, 4, 6}, "/APP/bootstrapper/install/agent/", ""},
        {"self-update", [] { TrackSelfPatch("http://patch.example/next.mfil", 2301); },
         "VEMO.BI.BootstrapperSelfPatch",
         "session_id: 12345\ntimestamp: T\nmfil_url: \"http://patch.example/next.mfil\"\n"
         "old_version: 2254\nnew_version: 2301\n",
         {1, 2, 3, 4, 5}, "/APP/bootstrapper/selfupdate/", ""},
        {"error",
         [] {
             // Set before the error, which copies the current state name into its event. The next
             // error row expects an empty name because the state is reset between rows.
             SetCurrentBootstrapperStateName("STATE_ENVIRONMENT_CHECK");
             ReportAnalyticsError(ANALYTICS_ERROR_INVISIBLE, "Disk full", "C:");
         },
         "VEMO.BI.BootstrapperError",
         "session_id: 12345\ntimestamp: T\nstep: \"setup-start\"\n"
         "error_type: \"bootstrapper error-invisible\"\nerror_message: \"Disk full\"\n"
         "context: \"C:\"\nbootstrapper_version: 2254\n"
         "bootstrapper_state: \"STATE_ENVIRONMENT_CHECK\"\n",
         {1, 2, 3, 4, 5, 6, 7, 8}, "/APP/bootstrapper/",
         "&utmt=event&utme=5(bootstrapper%20error-invisible*Disk%20full%2AC%3A)8(3!"
         "BootstrapperVersion)9(3!1.10.2.2254)11(3!2)"},
        {"error shown to the user",
         [] { ReportAnalyticsError(ANALYTICS_ERROR_IMPRESSION, "Disk full", "C:"); },
         "VEMO.BI.BootstrapperError",
         "session_id: 12345\ntimestamp: T\nstep: \"setup-start\"\n"
         "error_type: \"bootstrapper error-impression\"\nerror_message: \"Disk full\"\n"
         "context: \"C:\"\nbootstrapper_version: 2254\nbootstrapper_state: \"\"\n",
         {1, 2, 3, 4, 5, 6, 7, 8}, "/APP/bootstrapper/", ""},
        {"error code", [] { ReportAnalyticsErrorCode(2000, "while starting"); },
         "VEMO.BI.BootstrapperError",
         "session_id: 12345\ntimestamp: T\nstep: \"setup-start\"\n"
         "error_type: \"bootstrapper error-invisible\"\nerror_message: \"" + codeText +
             "\"\ncontext: \"while starting\"\nbootstrapper_version: 2254\n"
             "bootstrapper_state: \"\"\n",
         {1, 2, 3, 4, 5, 6, 7, 8}, "/APP/bootstrapper/", ""},
        {"benchmark",
         [] {
             // The clock reads this variable: the benchmark begins at 1000 and ends at 1042, which
             // gives the duration of 42.
             int64_t now = 1000;
             SetBenchmarkClock([&now] { return now; });
             {
                 Benchmark benchmark("Startup");
                 now = 1042;
             }
             // Needed before the lambda returns, since the clock holds a reference to its local
             // variable.
             SetBenchmarkClock({});
         },
         "VEMO.BI.BootstrapperBenchmark",
         "session_id: 12345\ntimestamp: T\nis_bootstrapper_setup: true\nname: \"Startup\"\n"
         "duration: 42\n",
         {1, 2, 3, 4, 5}, "", ""},
    };
    // The number of records checked in earlier rows. If the first row leaves 2 and the collector
    // then holds 4, the second row skips 2 and looks at the other 2.
    size_t done = 0;
    for (const ReportCase& row : cases) {
        SCOPED_TRACE(row.name);
        ResetAnalyticsState();
        // Comes before the root exists, so the start itself sends nothing and only the row's own
        // report is recorded.
        StartRunWithoutRoot();
        const uint64_t before = MicrosecondsNow();
        {
            AnalyticsManager root(Settings());
            row.report();
        }
        const uint64_t after = MicrosecondsNow();
        std::vector<Seen> all = Recorded();
        // Stops the test if records went missing, as the erase below would otherwise run past the
        // end.
        ASSERT_GE(all.size(), done);
        all.erase(all.begin(), all.begin() + static_cast<ptrdiff_t>(done));
        // After the erase the size is that of this row's new records alone.
        done += all.size();

        const std::vector<Seen> telemetry = OfKind(all, "telemetry");
        if (*row.messageType == '\0') {
            EXPECT_TRUE(telemetry.empty());
        } else {
            ASSERT_EQ(telemetry.size(), 1u);
            EXPECT_EQ(telemetry[0].messageType, row.messageType);
            EXPECT_EQ(WithoutTimestamp(telemetry[0].decoded, before, after), row.golden);
            // The raw decoding uses no schema, so this checks which field numbers were really
            // encoded, including that left-out fields are absent.
            EXPECT_EQ(FieldNumbers(telemetry[0].decodedRaw), row.fields) << telemetry[0].decodedRaw;
        }
        const std::vector<Seen> beacons = OfKind(all, "beacon");
        if (*row.page == '\0') {
            EXPECT_TRUE(beacons.empty());
        } else {
            ASSERT_EQ(beacons.size(), 1u);
            EXPECT_EQ(beacons[0].pairs.at("utmp"), row.page) << beacons[0].query;
            // The beacon carries the session id as utmhid and the locale as utmul; the host in
            // utmhn begins with a part that depends on the region, "us" for enUS.
            EXPECT_EQ(beacons[0].pairs.at("utmhid"), "12345");
            EXPECT_EQ(beacons[0].pairs.at("utmul"), "enUS");
            EXPECT_EQ(beacons[0].pairs.at("utmhn"), "us.test.example");
            const std::string tail = *row.eventPart ? row.eventPart : kCustomVariablePart;
            EXPECT_TRUE(beacons[0].query.ends_with(tail)) << beacons[0].query;
        }
        // A request the collector could not class as telemetry or beacon would show up here.
        EXPECT_EQ(OfKind(all, "other").size(), 0u);
    }
}

// The oracle: what a standard input stream in the classic locale reads, failure mapped to
// all bits set.
uint64_t StreamRead(const std::string& text) {
    std::istringstream in(text);
    // Fixes the locale, so a global one with digit grouping cannot change what the stream accepts.
    in.imbue(std::locale::classic());
    uint64_t value = 0;
    in >> value;
    // On overflow a stream stores the largest value and also sets the fail bit, so checking the
    // bit covers both overflow and unreadable text.
    return in.fail() ? kSessionIdUnparsed : value;
}

TEST(SessionIdTest, ReadsAsAnInputStreamDoes) {
    // The list covers both sides of the 64-bit limit with and without a minus sign, doubled or
    // detached signs, and digits followed by other bytes: "0x1F" reads 0 and "1e5" reads 1. The
    // text with a zero byte is split into two literals because "\06" would be read as a single
    // octal escape, and its length is given so that the zero byte is kept.
    const std::vector<std::string> texts = {
        "12345", "  42x", "-5", "+7", "", " ", "abc", "007", "0", "-0", "\t\n\v\f\r9",
        "18446744073709551615", "18446744073709551616", "99999999999999999999",
        "-18446744073709551615", "-18446744073709551616", "4294967295", "- 5", "+-5", "--5",
        "+", "-", "0x1F", "1e5", "12 34", std::string("5\0" "6", 3), "\xef\xbc\x95"};
    for (const std::string& text : texts) {
        EXPECT_EQ(ParseSessionId(text), StreamRead(text)) << '"' << text << '"';
    }
    // Fixed values, so that the parser is not judged by the stream alone. "-5" is 2^64 - 5.
    EXPECT_EQ(ParseSessionId("  42x"), 42u);
    EXPECT_EQ(ParseSessionId("-5"), 18446744073709551611u);
    EXPECT_EQ(ParseSessionId(""), kSessionIdUnparsed);
    EXPECT_NE(kSessionIdUnparsed, kSessionIdNotSet);
}

// An unreadable session text still lets beacons go, with all 64 bits set as the id. Only a text
// equal to the marker, 4294967295, holds them back, and telemetry is sent even then.
TEST_F(FrontEndTest, SessionTextDecidesWhetherBeaconsGo) {
    struct Case {
        const char* text;
        const char* sessionId;  // in telemetry and beacon
        bool beacon;
    };
    const Case cases[] = {
        {"12345", "12345", true},
        {"", "18446744073709551615", true},
        {"4294967295", "4294967295", false},  // the not-set marker
    };
    size_t done = 0;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.text);
        {
            AnalyticsManager root(Settings());
            // No reset is needed between rows, as a run start overwrites the session id, locale
            // and region. It sends one session report, and the install report after it makes two
            // messages per row.
            TrackBootstrapperStart("deDE", row.text, false, false, "vsm");
            TrackInstallReport("step", "/page/", 1, 2);
        }
        std::vector<Seen> all = Recorded();
        all.erase(all.begin(), all.begin() + static_cast<ptrdiff_t>(done));
        done += all.size();
        const std::vector<Seen> telemetry = OfKind(all, "telemetry");
        ASSERT_EQ(telemetry.size(), 2u);
        for (const Seen& one : telemetry) {
            // The line break in the prefix keeps a longer id that begins with the same digits from
            // matching.
            EXPECT_TRUE(one.decoded.starts_with(std::string("session_id: ") + row.sessionId + "\n"))
                << one.decoded;
        }
        const std::vector<Seen> beacons = OfKind(all, "beacon");
        EXPECT_EQ(beacons.size(), row.beacon ? 2u : 0u);
        for (const Seen& one : beacons) {
            EXPECT_EQ(one.pairs.at("utmhid"), row.sessionId);
            // The locale deDE leads to the "eu" host, where enUS gave "us".
            EXPECT_EQ(one.pairs.at("utmhn"), "eu.test.example");
        }
    }
}

// Runs every kind of report twice without a root, once before any existed and once after one was
// destroyed, as both cases must pass quietly.
TEST_F(FrontEndTest, ReportsWithoutARootSendNothingAndFailNothing) {
    const auto everyReport = [] {
        TrackBootstrapperStart("enUS", "12345", false, true, "vsm");
        TrackExitPage("error");
        TrackInstallReport("a", "/a/", 1, 2);
        TrackSelfPatch("http://x.example/m", 2300);
        ReportAnalyticsError(ANALYTICS_ERROR_INVISIBLE, "before", "x");
        ReportAnalyticsErrorCode(7, "x");
        { Benchmark benchmark("Outside"); }
        TrackBootstrapperStop();
        // An event built by hand goes through the same case, including a sink type that does not
        // exist.
        EventLogger event;
        event.SetSinkType("BI").SetSinkType("nonesuch");
        event << "BootstrapperError" << StringField{"step", "x"};
    };
    everyReport();
    {
        AnalyticsManager root(Settings());
    }
    everyReport();
    // A later root sends again: the one marker report arrives, nothing from before.
    {
        AnalyticsManager root(Settings());
        // The session id 12345 kept from the reports without a root is still in the shared state,
        // which is why this error also has a beacon.
        ReportAnalyticsError(ANALYTICS_ERROR_INVISIBLE, "marker", "x");
    }
    const std::vector<Seen> all = Recorded();
    ASSERT_EQ(OfKind(all, "telemetry").size(), 1u);
    EXPECT_NE(OfKind(all, "telemetry")[0].decoded.find("error_message: \"marker\""),
              std::string::npos);
    EXPECT_EQ(OfKind(all, "beacon").size(), 1u);
    // One message and one beacon; a report held back from earlier would raise the total.
    EXPECT_EQ(all.size(), 2u);
}

// Makes one error with an empty message, which must be logged but not sent, and one by code, which
// must be sent but not logged.
TEST_F(FrontEndTest, ErrorReportsLogAndSkipAnEmptyMessage) {
    vemo::log::test::ScopedSink<> log;
    {
        AnalyticsManager root(Settings());
        ReportAnalyticsError(ANALYTICS_ERROR_IMPRESSION, "", "info");
        ReportAnalyticsErrorCode(3, "quiet");
    }
    std::vector<std::string> mainLines;
    for (const vemo::log::Entry& entry : log->Entries()) {
        // Only the source "Main" is compared, so lines written by other parts, such as the sinks,
        // do not disturb the check.
        if (entry.source == "Main") mainLines.push_back(entry.message);
    }
    // The code report writes no line of its own.
    EXPECT_EQ(mainLines, std::vector<std::string>{"Reporting error string:  additionalInfo: info"});
    const std::vector<Seen> telemetry = OfKind(Recorded(), "telemetry");
    // Only the code report arrives, because SendErrorEvent returns early on an empty message.
    ASSERT_EQ(telemetry.size(), 1u);
    // Before any session, install or self-update report the step is "Unknown".
    EXPECT_NE(telemetry[0].decoded.find("step: \"Unknown\"\n"), std::string::npos);
    EXPECT_NE(telemetry[0].decoded.find("error_message: \"" +
                                        Bootstrapper::FormatBootstrapperErrorCode(3) + "\""),
              std::string::npos);
    // No run has started, so the session id is the marker and no beacon goes.
    EXPECT_TRUE(telemetry[0].decoded.starts_with("session_id: 4294967295\n"));
    EXPECT_TRUE(OfKind(Recorded(), "beacon").empty());
}

// Four errors are placed between the other reports, and each must carry the step set most recently
// before it.
TEST_F(FrontEndTest, LastStepFollowsTheReportsThatSetIt) {
    {
        AnalyticsManager root(Settings());
        ReportAnalyticsError(ANALYTICS_ERROR_INVISIBLE, "one", "");
        TrackInstallReport("agent-download", "/p/", -1, -1);
        ReportAnalyticsError(ANALYTICS_ERROR_INVISIBLE, "two", "");
        TrackExitPage("quit");  // keeps the step
        ReportAnalyticsError(ANALYTICS_ERROR_INVISIBLE, "three", "");
        TrackSelfPatch("http://m.example/m", 2301);
        ReportAnalyticsError(ANALYTICS_ERROR_INVISIBLE, "four", "");
    }
    std::vector<std::string> steps;
    for (const Seen& one : OfKind(Recorded(), "telemetry")) {
        // The install and self-update reports send messages too; they are passed over so that only
        // the errors' steps are compared.
        if (one.messageType != "VEMO.BI.BootstrapperError") continue;
        steps.push_back(FieldValue(one.decoded, "step"));
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"Unknown", "agent-download", "agent-download",
                                               "selfupdate"}));
}

// Two benchmarks share a name and end in an order that scope alone would not give, hence the
// pointers.
TEST_F(FrontEndTest, SameNameBenchmarksSendOnceFromTheEarlierStart) {
    int64_t now = 100;
    SetBenchmarkClock([&now] { return now; });
    vemo::log::test::ScopedSink<> log;
    {
        AnalyticsManager root(Settings());
        auto first = std::make_unique<Benchmark>("Bootstrapper");
        now = 150;
        // The name is already running, so this begin leaves the start at 100 in place.
        auto second = std::make_unique<Benchmark>("Bootstrapper");
        now = 400;
        // The duration is 400 - 100 = 300, not the 250 since this object was made.
        second.reset();  // ends the benchmark begun at 100
        now = 900;
        // The entry was erased by the first end, so this one finds nothing and neither logs nor
        // sends.
        first.reset();  // already ended
        { Benchmark other("Startup"); }
    }
    // Done while the captured variable still exists.
    SetBenchmarkClock({});
    std::vector<std::string> durations;
    for (const Seen& one : OfKind(Recorded(), "telemetry")) {
        durations.push_back(FieldValue(one.decoded, "name") + "=" +
                            FieldValue(one.decoded, "duration"));
    }
    EXPECT_EQ(durations, (std::vector<std::string>{"Bootstrapper=300", "Startup=0"}));
    std::vector<std::string> lines;
    for (const vemo::log::Entry& entry : log->Entries()) {
        if (entry.source == "Main") lines.push_back(entry.message);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Benchmark Bootstrapper: 300ms",
                                               "Benchmark Startup: 0ms"}));
}

// The unknown type costs one error line, while the known type set before it still receives the
// event.
TEST_F(FrontEndTest, UnknownSinkTypeIsLoggedAndTheEventGoesOn) {
    vemo::log::test::ScopedSink<> log;
    {
        AnalyticsManager root(Settings());
        EventLogger event;
        event.SetSinkType("BI").SetSinkType("XX");
        event << "BootstrapperBenchmark" << StringField{"name", "n"};
    }
    bool logged = false;
    for (const vemo::log::Entry& entry : log->Entries()) {
        logged |= entry.source == "Analytics" && entry.level == vemo::log::kError &&
                  entry.message == "Unable to set sink type on logger, sink type unknown. type=XX";
    }
    EXPECT_TRUE(logged);
    const std::vector<Seen> telemetry = OfKind(Recorded(), "telemetry");
    ASSERT_EQ(telemetry.size(), 1u);
    // No session record was streamed, so the session id is absent.
    EXPECT_EQ(telemetry[0].decoded, "name: \"n\"\n");
}

// No SetSinkType call is made, yet both a message and a beacon must arrive.
TEST_F(FrontEndTest, AnEventWithoutSinkTypesGoesToEveryRegisteredType) {
    StartRunWithoutRoot();
    {
        AnalyticsManager root(Settings());
        EventLogger event;
        // The page view is there for the beacon and error_message for the telemetry message. Only
        // the session record of the common fields is streamed, so the expected text has no
        // timestamp.
        event << "BootstrapperError" << StringField{"pageview", "/defaults/"}
              << StringField{"error_message", "m"} << GetSessionInfo();
    }
    const std::vector<Seen> all = Recorded();
    ASSERT_EQ(OfKind(all, "telemetry").size(), 1u);
    EXPECT_EQ(OfKind(all, "telemetry")[0].decoded, "session_id: 12345\nerror_message: \"m\"\n");
    ASSERT_EQ(OfKind(all, "beacon").size(), 1u);
    EXPECT_EQ(OfKind(all, "beacon")[0].pairs.at("utmp"), "/APP/bootstrapper/defaults/");
}

// Makes its reports through the AnalyticsPort interface, as the bootstrap does, to check that they
// reach the same front end.
TEST_F(FrontEndTest, TheRootIsThePortOfTheBootstrap) {
    vemo::log::test::ScopedSink<> log;
    {
        std::shared_ptr<Bootstrapper::AnalyticsPort> port =
            std::make_shared<AnalyticsManager>(Settings());
        port->TrackBootstrapperStart("enUS", "77", false, true, "QVSR");
        port->SetCurrentStateName("STATE_RUN");
        port->ReportAnalyticsErrorCode(12, "port");
        // Declared after the port, so it is destroyed first and its message is sent while the root
        // still exists. That makes it the third message, after the session and the error.
        Bootstrapper::Benchmark benchmark(port, "Port");
    }
    const std::vector<Seen> telemetry = OfKind(Recorded(), "telemetry");
    ASSERT_EQ(telemetry.size(), 3u);
    EXPECT_NE(telemetry[0].decoded.find("game_uid: \"QVSR\"\n"), std::string::npos);
    EXPECT_NE(telemetry[1].decoded.find("bootstrapper_state: \"STATE_RUN\"\n"), std::string::npos);
    EXPECT_NE(telemetry[1].decoded.find("error_type: \"bootstrapper error-invisible\"\n"),
              std::string::npos);
    EXPECT_EQ(telemetry[2].messageType, "VEMO.BI.BootstrapperBenchmark");
    // An error code report writes no error line of its own.
    for (const vemo::log::Entry& entry : log->Entries()) {
        EXPECT_EQ(entry.message.find("Reporting error string"), std::string::npos);
    }
}

// Several threads report under one root, and the test then counts requests by kind: none may be
// lost or doubled by the shared lock and state.
TEST_F(FrontEndTest, ThreadsReportAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2;
    // Without the schemas the collector decodes less, so the queue drains well within the
    // root's deadline on a busy machine.
    test::TestCollector collector;
    ASSERT_TRUE(collector.Ready());
    StartRunWithoutRoot();
    {
        AnalyticsManager root(SettingsFor(collector));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kRounds; ++i) {
                    const std::string name = "thread" + std::to_string(t);
                    // The name differs per thread, so no benchmark joins one already running
                    // elsewhere. Within a thread the object ends with its round, before the next
                    // round begins the name again.
                    Benchmark benchmark(name);
                    SetCurrentBootstrapperStateName(name);
                    ReportAnalyticsError(ANALYTICS_ERROR_INVISIBLE, name, std::to_string(i));
                    TrackInstallReport(name, "/" + name + "/", i, -1);
                }
            });
        }
        // All threads must be done before the root is destroyed, as jobs queued after that has
        // started may not run.
        for (std::thread& thread : threads) thread.join();
        // The root goes only once the collector has every request, so that its drain deadline
        // cuts none on a busy machine and the counts below test the front end alone.
        constexpr size_t kRequests = kThreads * kRounds * 5;
        // Per round 5 requests are due, so 4 threads with 2 rounds give 40. If they do not all
        // arrive in time, the loop still ends and the counts below fail instead of the test
        // hanging.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (collector.Records().size() < kRequests && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::map<std::string, size_t> kinds;
    for (const test::Recorded& one : collector.Records()) {
        std::string kind;
        json::TryGetString(one.whole, "kind", kind);
        ++kinds[kind];
    }
    // Per round: an error and an install report each with a beacon, and a benchmark.
    EXPECT_EQ(kinds["telemetry"], size_t{kThreads * kRounds * 3});
    EXPECT_EQ(kinds["beacon"], size_t{kThreads * kRounds * 2});
    // The two lookups above create their keys if absent, so a size of 2 means no record of another
    // kind arrived.
    EXPECT_EQ(kinds.size(), 2u);
}

// No collector here: a peer started by the dying child would hold its standard error open.
// Neither root reports anything, so the default settings resolve nothing.
TEST(AnalyticsRootDeathTest, ASecondRootAborts) {
    // In this style the child runs the test binary anew up to the death statement instead of only
    // forking, which matters as a root owns a worker thread that a fork would not copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AnalyticsManager root(DefaultAnalyticsSettings());
    const auto second = [] {
        // Added inside the statement, so it takes effect only in the child, whose standard error
        // is what EXPECT_DEATH matches against.
        vemo::log::AddSink(new StderrSink);
        AnalyticsManager again(DefaultAnalyticsSettings());
    };
    EXPECT_DEATH(second(), "An Analytics instance already exists");
}

TEST(VisitorSeedTest, IsTheHashOfSeedBase) {
    // The expected number is written out, so a change to the hash or to its input text is noticed.
    EXPECT_EQ(GetVisitorSeed(), 316726182236752857u);
}

}  // namespace
}  // namespace vlx::analytics
