/*
 * Checks the URL a SinkGA builds, from the random number in it up to a real request read back by a
 * local collector. A Beacon describes the input, Fill turns it into calls on a sink, SendOne
 * catches the request in a RecordingProcessor without using the network, and Parameter picks
 * single values out of the query. Only the last test sends through the real
 * AnalyticsEventProcessor. The beacon counter is shared by the whole process, so tests that look
 * at it either start a fresh process or compare numbers with one another.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/Beacon.h"
#include "analytics/EventProcessor.h"
#include "analytics/HttpRequest.h"
#include "analytics/Sink.h"
#include "analytics/SinkTestSupport.h"
#include "applog/TestSupport.h"
#include "json/Reader.h"
#include "streaming/url/HttpRequest.h"
#include "tests/support/Peer.h"
#include "tests/support/TempFolder.h"

namespace {

using namespace vlx::analytics;
using vlx::analytics::testing::RecordingProcessor;

// Only the low 32 bits reach the generator, so the high half can change without changing utmn.
constexpr uint64_t kVisitorSeed = 316726182236752857ull;  // FNV-1a 64 of "seedBase"
// The utme text for VersionVariables(): group 8 holds the name, group 9 the value and group 11 the
// entry's third member, here 2, each led by the index as "3!". The two have to change together.
constexpr const char* kVersionVariables = "8(3!BootstrapperVersion)9(3!1.10.2.2254)11(3!2)";

// The session id comes back as utmhid and inside utmcc, the locale as utmul, and the region in
// front of the domain in utmhn. Tests that need other values change the returned copy.
SessionInfo RunSession(const std::string& region = "US") {
    SessionInfo session;
    session.sessionId = 12345;
    session.visitorSeed = kVisitorSeed;
    session.version = "1.10.2.2254";
    session.locale = "enUS";
    session.region = region;
    return session;
}

// The set's name matters: the sink takes variables from "custom_variables" and ignores a set with
// another name.
CustomVariables VersionVariables() {
    return {"custom_variables", {{3, "BootstrapperVersion", 2, "1.10.2.2254"}}};
}

// Input for one beacon. An empty string or a value of -1 means that Fill leaves the field out, so
// the sink sees a missing field, not an empty one.
struct Beacon {
    std::string page;
    std::string category;
    std::string action;
    std::string label;
    int32_t value = -1;
    std::string region = "US";
};

Beacon PageView(const std::string& page) {
    Beacon beacon;
    beacon.page = page;
    return beacon;
}

// With a page as well, the result is an event that also carries a page view.
Beacon Event(const std::string& category, const std::string& action,
             const std::string& label = "", int32_t value = -1, const std::string& page = "") {
    Beacon beacon;
    beacon.page = page;
    beacon.category = category;
    beacon.action = action;
    beacon.label = label;
    beacon.value = value;
    return beacon;
}

// The domain ends up in utmhn, the path prefix in front of the page in utmp, and the last argument
// opens the utmcc value. The host may include a port.
SinkGA MakeSink(const std::string& host = "beacon.quillmar.example") {
    return SinkGA("UA-10000000-1", "quillmar.example", "/APP/bootstrapper", host, "173272373");
}

// Sets the session and adds just the fields the beacon has. A test that needs a different session
// calls SetSessionInfo again afterwards, and the later record replaces this one.
void Fill(SinkGA& sink, const Beacon& beacon) {
    sink.SetSessionInfo(RunSession(beacon.region));
    if (!beacon.page.empty()) sink.AddStringField({"pageview", beacon.page});
    if (!beacon.category.empty()) sink.AddStringField({"category", beacon.category});
    if (!beacon.action.empty()) sink.AddStringField({"action", beacon.action});
    if (!beacon.label.empty()) sink.AddStringField({"label", beacon.label});
    // Zero is a real value and must pass: it is expected in utme as "(0)", while -1 leaves the
    // group out.
    if (beacon.value != -1) sink.AddInt32Field({"value", beacon.value});
    sink.AddCustomVariables(VersionVariables());
}

// The URL of the one beacon the sink sends, or "(none)".
std::string SendOne(SinkGA& sink) {
    // A new processor for each call keeps requests of earlier beacons out of the checks. A beacon
    // that is sent still moves the process-wide counter on.
    RecordingProcessor processor;
    sink.Send(processor);
    const auto requests = processor.Requests();
    // A sink that declines to send creates no request, so this return also protects the
    // requests[0] accesses below.
    if (requests.empty()) return "(none)";
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->method, HTTP_GET);
    // Send has only prepared the request by now; the rest waits in the one queued job, which is
    // not run here.
    EXPECT_EQ(requests[0]->calls, std::vector<std::string>{"Prepare"});
    EXPECT_EQ(processor.QueuedJobs(), 1u);
    return requests[0]->url;
}

std::string SendOne(const Beacon& beacon) {
    SinkGA sink = MakeSink();
    Fill(sink, beacon);
    return SendOne(sink);
}

// The value of one query parameter ("(absent)" when missing).
std::string Parameter(const std::string& url, const std::string& name) {
    // Returns the value as it stands in the URL, still percent-escaped. A parameter present
    // without a value, such as "utmt=", gives an empty string, which differs from "(absent)".
    const size_t query = url.find('?');
    if (query == std::string::npos) return "(absent)";
    size_t at = query + 1;
    // Equality is allowed so that an empty last pair is still looked at: substr at the very end
    // gives an empty string. The step to end + 1 then passes the size and ends the loop.
    while (at <= url.size()) {
        size_t end = url.find('&', at);
        if (end == std::string::npos) end = url.size();
        const std::string pair = url.substr(at, end - at);
        // The "=" is part of the comparison so that a name does not match a longer one: "utms"
        // must not find "utmsr=0x0".
        if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return "(absent)";
}

// Compares against the C library as the reference. The seeds include both ends of the 32-bit
// range, and srand48 restarts the library's global state for each of them.
TEST(Rand48, GivesTheSameStreamAsTheCLibrary) {
    for (uint32_t seed : {0u, 1u, 0x330Eu, 0xFFFFFFFFu, static_cast<uint32_t>(kVisitorSeed)}) {
        srand48(static_cast<long>(seed));
        Rand48 ours(seed);
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(static_cast<long>(ours()), lrand48()) << "seed " << seed << " draw " << i;
        }
    }
}

// Pins how three draws are joined, 31 + 31 + 2 bits, which the stream test does not cover. The URL
// tests expect this same number as utmn.
TEST(Rand48, TheVisitorSeedDrawsTheFixedBeaconNumber) {
    Rand48 generator(static_cast<uint32_t>(kVisitorSeed));
    EXPECT_EQ(DrawUniform64(generator), 14879499959037489696ull);
}

// The counter is process-wide and counts every beacon before it, so the first beacon of a run
// is looked at in a process of its own.
TEST(BeaconDeathTest, TheRunStartPageViewIsTheGoldenQuery) {
    // The threadsafe style starts the test binary again for the child instead of only forking, so
    // the counter begins anew and the URL can be expected to hold utms=1.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string expected =
        "http://beacon.quillmar.example/__utm.gif?"
        "utmwv=5.3.9&utmac=UA-10000000-1&utmhn=us.quillmar.example&utmcs=UTF-8"
        "&utmp=%2FAPP%2Fbootstrapper%2Fsetup-start%2F&utmul=enUS&utms=1&utmsr=0x0&utmhid=12345"
        "&utmn=14879499959037489696"
        "&utmcc=__utma%3D173272373.12345.1333590926.1333590926.1333649525.2%3B%2B&utmu=q~"
        "&utmt=&utme=8(3!BootstrapperVersion)9(3!1.10.2.2254)11(3!2)";
    // The child reports through its exit code, since a failed EXPECT inside it would not reach the
    // parent. It prints the URL so that a mismatch can be read in the failure output; the empty
    // pattern accepts that output.
    EXPECT_EXIT(
        {
            const std::string url = SendOne(PageView("/setup-start/"));
            fprintf(stderr, "%s\n", url.c_str());
            exit(url == expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// In an event, the "*" between category and action stays literal, while the label is joined to the
// action with an escaped one: action "a(b)" and label "l*m" give "a%28b%29%2Al%2Am". A value
// follows in its own parentheses, with or without a label. The custom variables come last.
TEST(Beacon, EventAndCustomVariableParts) {
    struct Case { Beacon beacon; const char* utmt; std::string utme; const char* utmp; };
    const std::string event = "5(bootstrapper%20error-invisible*Disk%20full";
    for (const Case& c : {
             // A page view has an empty utmt and no group 5. The events without a page below
             // report the bare prefix with its closing slash as utmp.
             Case{PageView("/setup-start/"), "", kVersionVariables, "%2FAPP%2Fbootstrapper%2Fsetup-start%2F"},
             Case{Event("bootstrapper error-invisible", "Disk full", "C:"), "event",
                  event + "%2AC%3A)" + kVersionVariables, "%2FAPP%2Fbootstrapper%2F"},
             Case{Event("bootstrapper error-invisible", "Disk full"), "event",
                  event + ")" + kVersionVariables, "%2FAPP%2Fbootstrapper%2F"},
             Case{Event("bootstrapper error-invisible", "Disk full", "", 5), "event",
                  event + ")(5)" + kVersionVariables, "%2FAPP%2Fbootstrapper%2F"},
             Case{Event("bootstrapper error-invisible", "Disk full", "", 0), "event",
                  event + ")(0)" + kVersionVariables, "%2FAPP%2Fbootstrapper%2F"},
             // An event keeps a page view as its page.
             Case{Event("c*t", "a(b)", "l*m", -1, "/selfupdate/"), "event",
                  std::string("5(c%2At*a%28b%29%2Al%2Am)") + kVersionVariables,
                  "%2FAPP%2Fbootstrapper%2Fselfupdate%2F"}}) {
        const std::string url = SendOne(c.beacon);
        EXPECT_EQ(Parameter(url, "utmt"), c.utmt) << url;
        EXPECT_EQ(Parameter(url, "utme"), c.utme) << url;
        EXPECT_EQ(Parameter(url, "utmp"), c.utmp) << url;
        // utmt and utme close the query, after the fixed part.
        EXPECT_EQ(url.substr(url.find("&utmu=q~&utmt=")),
                  "&utmu=q~&utmt=" + std::string(c.utmt) + "&utme=" + c.utme);
    }
}

// Missing slashes are added and present ones are not doubled, so "/" alone yields just the prefix
// and one slash. The last case shows that "~" stays as it is and that "é" is escaped as its two
// UTF-8 bytes.
TEST(Beacon, PagesGetOneSlashAfterThePrefixAndOneAtTheEnd) {
    struct Case { const char* pageview; const char* utmp; };
    for (const Case& c : {Case{"/setup-start/", "%2FAPP%2Fbootstrapper%2Fsetup-start%2F"},
                          Case{"launcher-start/", "%2FAPP%2Fbootstrapper%2Flauncher-start%2F"},
                          Case{"/selfupdate", "%2FAPP%2Fbootstrapper%2Fselfupdate%2F"},
                          Case{"/exit/error/vsm_enUS_setup/",
                               "%2FAPP%2Fbootstrapper%2Fexit%2Ferror%2Fvsm_enUS_setup%2F"},
                          Case{"/", "%2FAPP%2Fbootstrapper%2F"},
                          Case{"/a b~é/", "%2FAPP%2Fbootstrapper%2Fa%20b~%C3%A9%2F"}}) {
        EXPECT_EQ(Parameter(SendOne(PageView(c.pageview)), "utmp"), c.utmp) << c.pageview;
    }
}

// An empty region must also drop the dot, leaving the plain domain.
TEST(Beacon, HostNameIsTheLowerCaseRegionOnTheCookieDomain) {
    struct Case { const char* region; const char* utmhn; };
    for (const Case& c : {Case{"EU", "eu.quillmar.example"}, Case{"US", "us.quillmar.example"},
                          Case{"Kr", "kr.quillmar.example"}, Case{"", "quillmar.example"}}) {
        Beacon beacon = PageView("/x/");
        beacon.region = c.region;
        EXPECT_EQ(Parameter(SendOne(beacon), "utmhn"), c.utmhn) << c.region;
    }
}

// The generator starts from the seed again for each beacon, so utmn identifies neither the beacon
// nor its content; utms tells beacons apart.
TEST(Beacon, EveryBeaconDrawsTheSameNumberFromTheLowHalfOfTheSeed) {
    for (const Beacon& beacon : {PageView("/a/"), Event("c", "a"), Event("c", "a", "l", -1, "/b/")}) {
        EXPECT_EQ(Parameter(SendOne(beacon), "utmn"), "14879499959037489696");
    }
    SinkGA sink = MakeSink();
    SessionInfo session = RunSession();
    // Keeps the low 32 bits and replaces the high half. The number must not move, because the
    // generator is seeded with 32 bits.
    session.visitorSeed = (kVisitorSeed & 0xFFFFFFFFull) | (uint64_t{0xABCD} << 40);
    sink.SetSessionInfo(session);
    sink.AddStringField({"pageview", "/a/"});
    EXPECT_EQ(Parameter(SendOne(sink), "utmn"), "14879499959037489696");
}

TEST(Beacon, SessionValuesGoInUnescaped) {
    SinkGA sink = MakeSink("127.0.0.1:8080");
    SessionInfo session = RunSession();
    // The largest 64-bit value is still sent as an ordinary id, unlike kSessionIdNotSet, which
    // holds the beacon back.
    session.sessionId = 18446744073709551615ull;  // a session text that did not parse
    session.locale = "zhTW";
    sink.SetSessionInfo(session);
    sink.AddStringField({"pageview", "/p/"});
    const std::string url = SendOne(sink);
    // rfind with position 0 can match only at the start, so this is a prefix check. The colon
    // before the port must arrive unescaped.
    EXPECT_EQ(url.rfind("http://127.0.0.1:8080/__utm.gif?utmwv=5.3.9&", 0), 0u) << url;
    EXPECT_EQ(Parameter(url, "utmul"), "zhTW");
    EXPECT_EQ(Parameter(url, "utmhid"), "18446744073709551615");
    EXPECT_EQ(Parameter(url, "utmsr"), "0x0");
    EXPECT_EQ(Parameter(url, "utmcc"),
              "__utma%3D173272373.18446744073709551615.1333590926.1333590926.1333649525.2%3B%2B");
}

// An event needs both category and action; a label alone does not count. Each case takes away one
// condition for sending.
TEST(Beacon, SendsNothingBeforeTheRunOrWithoutAPageOrACompleteEvent) {
    struct Case { const char* what; Beacon beacon; uint64_t sessionId; uint8_t enabled; };
    for (const Case& c : {Case{"session not set", PageView("/a/"), kSessionIdNotSet, 1},
                          Case{"disabled", PageView("/a/"), 12345, 0},
                          Case{"nothing to send", Beacon(), 12345, 1},
                          Case{"category only", Event("c", ""), 12345, 1},
                          Case{"action only", Event("", "a"), 12345, 1},
                          Case{"label only", Event("", "", "l"), 12345, 1}}) {
        SinkGA sink = MakeSink();
        Fill(sink, c.beacon);
        SessionInfo session = RunSession();
        session.sessionId = c.sessionId;
        // Fill has already set a usable session, so this call has to come after it for the case's
        // id to take effect.
        sink.SetSessionInfo(session);
        sink.SetOptions(SinkOptions{c.enabled, 0, 0});
        EXPECT_EQ(SendOne(sink), "(none)") << c.what;
    }
    // A sink that never got a session record keeps the marker.
    SinkGA fresh = MakeSink();
    fresh.AddStringField({"pageview", "/a/"});
    EXPECT_EQ(SendOne(fresh), "(none)");
    // An incomplete event still sends its page view.
    EXPECT_NE(SendOne(Event("c", "", "", -1, "/a/")), "(none)");
}

// Entries come out in ascending index order whatever order they went in, and a repeated index
// keeps the later entry whole: {3, a, 2, x} then {3, b, 1, y} leaves 3!b, 3!y and 3!1. A negative
// index is accepted, the space in "v w" stays unescaped, and an empty set still writes its three
// groups.
TEST(Beacon, CustomVariablesByIndexTheLaterOneWinning) {
    struct Case { std::vector<CustomVariable> variables; const char* part; };
    for (const Case& c : {
             Case{{}, "8()9()11()"},
             Case{{{3, "a", 2, "x"}, {3, "b", 1, "y"}}, "8(3!b)9(3!y)11(3!1)"},
             Case{{{3, "b", 2, "y"}, {1, "a", 1, "x"}}, "8(1!a*3!b)9(1!x*3!y)11(1!1*3!2)"},
             Case{{{-1, "n", 0, "v w"}}, "8(-1!n)9(-1!v w)11(-1!0)"}}) {
        SinkGA sink = MakeSink();
        sink.SetSessionInfo(RunSession());
        sink.AddStringField({"pageview", "/a/"});
        sink.AddCustomVariables({"custom_variables", c.variables});
        // Index 9 would show up in each expected part if the set's name were not checked.
        sink.AddCustomVariables({"other_variables", {{9, "ignored", 9, "ignored"}}});
        EXPECT_EQ(Parameter(SendOne(sink), "utme"), c.part);
    }
}

// Each thread builds its own sinks; the processor and the counter are what they share.
TEST(Beacon, CounterGivesEveryBeaconItsOwnNumberAcrossThreads) {
    RecordingProcessor processor;
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&processor] {
            for (int i = 0; i < kEach; ++i) {
                SinkGA sink = MakeSink();
                Fill(sink, PageView("/a/"));
                sink.Send(processor);
            }
        });
    }
    // The requests may be read only after all threads have ended, otherwise some could be missing.
    for (auto& thread : threads) thread.join();
    std::vector<uint64_t> numbers;
    for (const auto& request : processor.Requests()) {
        numbers.push_back(std::stoull(Parameter(request->url, "utms")));
    }
    ASSERT_EQ(numbers.size(), size_t{kThreads * kEach});
    std::sort(numbers.begin(), numbers.end());
    // Sorting puts equal numbers side by side, so finding no equal neighbours means there are no
    // duplicates among the 200.
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
    // Nothing else sends meanwhile, so they are consecutive too.
    EXPECT_EQ(numbers.back() - numbers.front(), numbers.size() - 1);
}

TEST(Beacon, LogsWhatItSentAndOptionallyTheResponse) {
    vemo::log::test::ScopedSink<> log;
    RecordingProcessor processor;
    SinkGA pageView = MakeSink();
    Fill(pageView, PageView("/setup-start/"));
    // The third option asks for the response to be logged. The event below leaves it unset and so
    // gets no callback.
    pageView.SetOptions(SinkOptions{1, 0, 1});
    pageView.Send(processor);
    SinkGA event = MakeSink();
    Fill(event, Event("bootstrapper error-invisible", "Disk full", "C:"));
    event.Send(processor);
    // The response line is written when the queued job runs, so the jobs must run before the
    // messages are read.
    processor.RunJobs();

    const auto requests = processor.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0]->hadCallback);
    EXPECT_FALSE(requests[1]->hadCallback);
    const auto messages = log->Messages();
    // Looks for each line anywhere in the log, so order and extra lines do not matter. The sent
    // lines show unescaped text, and an event without a value is logged with -1.
    for (const std::string& line :
         {std::string("Analytics request sent. type=PageView(trackingUrl=/APP/bootstrapper/setup-start/)"),
          "Analytics response received. result_code=200, url=" + requests[0]->url,
          std::string("Analytics request sent. type=Event(category=bootstrapper error-invisible,"
                      "action=Disk full,label=C:,value=-1)")}) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
    }
}

// The script is placed inside double quotes on a shell command line and the argument has no
// quotes, so the script must not contain double quotes and the argument no spaces.
std::string RunPython(const std::string& script, const std::string& argument) {
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" " + argument;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "(python did not run)";
    std::string out;
    char buffer[4096];
    // Appends by the count read, which keeps zero bytes in the output.
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    pclose(pipe);
    return out;
}

// The text travels through a file, so control bytes and zero bytes reach Python unchanged by the
// shell. The empty safe set makes quote() escape "/" as well.
TEST(EscapeUrl, AgreesWithPythonsQuoteWithNothingSafe) {
    tests::TempFolder folder;
    const std::string input = folder.Path() + "/text";
    std::string everyByte;
    // Zero is left out here; the "a\0b" case covers it, with an explicit length.
    for (int c = 1; c < 256; ++c) everyByte += static_cast<char>(c);
    for (const std::string& text :
         {std::string("/APP/bootstrapper/setup-start/"), std::string("*C:"),
          std::string("bootstrapper error-invisible"), std::string("Ünïcödé 日本語 €"),
          std::string("\x01\x1f\x7f\t\r\n", 6), std::string("a\0b", 3), std::string("-._~%+&=?#"),
          everyByte}) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // Python opens it, and each round overwrites the last.
        std::ofstream(input, std::ios::binary) << text;
        const std::string expected = RunPython(
            "import sys, urllib.parse; "
            "sys.stdout.write(urllib.parse.quote(open(sys.argv[1], 'rb').read(), safe=''))",
            input);
        EXPECT_EQ(http::EscapeUrl(text), expected) << expected;
    }
}

// The query as the collector's parse_qsl(keep_blank_values=True) reads it back.
TEST(Beacon, CollectorReadsTheParametersBackInOrder) {
    ASSERT_TRUE(Quillmar::URL::InitializeHttp());
    tests::TempFolder folder;
    const std::string record = folder.Path() + "/record.jsonl";
    // Port 0 lets the system choose a free port, which is asked for once the collector is ready.
    tests::Peer collector({"/usr/bin/python3", tests::SandboxPath("collector.py"), "--address",
                           "127.0.0.1", "--port", "0", "--record", record});
    ASSERT_TRUE(collector.Ready());
    std::string url;
    {
        // Leaving this block destroys the processor, which drains its queue and joins its thread,
        // so the record can be read right after it.
        AnalyticsEventProcessor processor;
        SinkGA sink = MakeSink("127.0.0.1:" + std::to_string(collector.Port()));
        Fill(sink, Event("bootstrapper error-invisible", "Disk full", "C:"));
        // The recorder captures the URL without sending it, as the base for the counter expected
        // from the real request.
        RecordingProcessor recorder;
        sink.Send(recorder);
        ASSERT_EQ(recorder.Requests().size(), 1u);
        url = recorder.Requests()[0]->url;
        // The same sink state sent for real; the counter moved on by one.
        sink.Send(processor);
    }
    std::ifstream in(record);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    json::Object entry;
    json::Reader::Read(entry, line);
    const auto& pairs = entry.Find("pairs")->element.ConstCast<json::Array>();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& pair : pairs) {
        const auto& items = pair.ConstCast<json::Array>();
        ASSERT_EQ(items.Size(), 2u);
        got.emplace_back(items.begin()->ConstCast<json::String>().Value(),
                         std::next(items.begin())->ConstCast<json::String>().Value());
    }
    // The recorded send took one number and the real one the next: utms=7 in the URL means 8 at
    // the collector.
    const std::string counter = std::to_string(std::stoull(Parameter(url, "utms")) + 1);
    // These are decoded values: "%2A" is "*" again, and the plus in utmcc survives because it was
    // sent as "%2B"; parse_qsl reads a bare plus as a space.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"utmwv", "5.3.9"},
        {"utmac", "UA-10000000-1"},
        {"utmhn", "us.quillmar.example"},
        {"utmcs", "UTF-8"},
        {"utmp", "/APP/bootstrapper/"},
        {"utmul", "enUS"},
        {"utms", counter},
        {"utmsr", "0x0"},
        {"utmhid", "12345"},
        {"utmn", "14879499959037489696"},
        {"utmcc", "__utma=173272373.12345.1333590926.1333590926.1333649525.2;+"},
        {"utmu", "q~"},
        {"utmt", "event"},
        {"utme", "5(bootstrapper error-invisible*Disk full*C:)8(3!BootstrapperVersion)"
                 "9(3!1.10.2.2254)11(3!2)"}};
    // Comparing the whole vector checks the order of the parameters and that there are no extra
    // ones.
    EXPECT_EQ(got, expected);
    const auto requestLine = entry.Find("request_line")->element.ConstCast<json::String>().Value();
    EXPECT_EQ(requestLine.rfind("GET /__utm.gif?utmwv=5.3.9&", 0), 0u) << requestLine;
}

}  // namespace
