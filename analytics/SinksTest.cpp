/*
 * Drives the analytics sinks from field input to the request they produce. Apart from the last
 * test, sending goes through a RecordingProcessor, which keeps requests and jobs in memory, so a
 * job runs only when the test calls RunJobs. SinkBI is fed from a fresh registry made by
 * MessageTypes, and messages are mostly compared as protobuf debug text, where an unset field does
 * not appear. The last test uses the real processor and a collector process on the loopback
 * address, then reads back the file the collector wrote.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "analytics/EventProcessor.h"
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

// Only recorded and compared, never contacted: where a test using it sends, it does so through
// RecordingProcessor, whose requests open no connection.
constexpr const char* kSubmitUrl = "http://telemetry.quillmar.example:3724/submit/VEMO_APP";

// Each call builds its own registry, so no test sees another's registrations. The collector test
// passes a URL because its port is known only at run time.
std::shared_ptr<SinkRegistry> MessageTypes(const std::string& submitUrl = kSubmitUrl) {
    auto registry = std::make_shared<SinkRegistry>();
    RegisterProtobufSinks(submitUrl, *registry);
    return registry;
}

TEST(SinkRegistry, FirstRegistrationStaysAndUnknownNamesMakeNothing) {
    SinkRegistry registry;
    int firstMade = 0;
    int secondMade = 0;
    // The counters show which factory ran; both make plain Sink objects that could not be told
    // apart otherwise.
    registry.Register("X", [&] { ++firstMade; return std::make_shared<Sink>(); });
    registry.Register("X", [&] { ++secondMade; return std::make_shared<Sink>(); });
    registry.Register("Y", [] { return std::make_shared<Sink>(); });

    EXPECT_NE(registry.Create("X"), nullptr);
    EXPECT_EQ(firstMade, 1);
    EXPECT_EQ(secondMade, 0);
    EXPECT_EQ(registry.Create("x"), nullptr);  // names are case-sensitive
    EXPECT_EQ(registry.Create(""), nullptr);

    const auto all = registry.CreateAll();
    EXPECT_EQ(all.size(), 2u);
    // One from Create and one from CreateAll, which runs each kept factory once.
    EXPECT_EQ(firstMade, 2);
    EXPECT_NE(all[0], all[1]);
}

TEST(SinkRegistry, MessageTypesMakeAFreshSinkOfTheirMessageEachTime) {
    const auto registry = MessageTypes("http://127.0.0.1:9/submit/VEMO_APP");
    for (const char* name : {"BootstrapperSelfPatch", "BootstrapperInstallReport",
                             "BootstrapperSession", "BootstrapperError", "BootstrapperBenchmark"}) {
        auto first = std::dynamic_pointer_cast<ProtobufSinkDispatcher>(registry->Create(name));
        auto second = std::dynamic_pointer_cast<ProtobufSinkDispatcher>(registry->Create(name));
        ASSERT_NE(first, nullptr) << name;
        EXPECT_NE(first, second) << name;
        EXPECT_EQ(first->GetMessageTypeName(), std::string("VEMO.BI.") + name);
        EXPECT_EQ(first->SubmitUrl(), "http://127.0.0.1:9/submit/VEMO_APP");
        EXPECT_FALSE(first->HandlesResponse());
        EXPECT_FALSE(first->LogsPacket());
    }
    // The registry key is the bare message name; the form with the package is what
    // GetMessageTypeName returns.
    EXPECT_EQ(registry->Create("VEMO.BI.BootstrapperError"), nullptr);
    EXPECT_EQ(registry->CreateAll().size(), 5u);
}

// Every name of the routing table in its own kind, then every name again in every other kind
// and some near-misses: only the first set may reach a message.
void StreamEveryField(Sink& sink) {
    // Each string field carries its own name as value, so a value routed to the wrong field shows
    // in the expected text.
    const std::vector<std::string> strings = {"step", "uuid", "game_uid", "game_locale", "mfil_url",
                                              "error_type", "error_message", "context",
                                              "bootstrapper_state", "name", "pageview",
                                              "category", "action", "label"};
    const std::vector<std::pair<std::string, int32_t>> ints = {
        {"bootstrapper_version", 2254}, {"retail_agent_version", 24}, {"beta_agent_version", 25},
        {"old_version", 2254},          {"new_version", 2301},        {"value", 7}};
    // Both spellings are real: the install report has the one without the first "r" of "strapper",
    // the benchmark message the other. Changing either here would lose that field from the
    // expected text.
    const std::vector<std::string> bools = {"is_igr_mode", "is_bootstapper_setup",
                                            "is_bootstrapper_setup"};
    const std::vector<std::pair<std::string, uint64_t>> uints = {{"timestamp", 99},
                                                                 {"duration", 1500}};
    SessionInfo session;
    session.sessionId = 12345;
    sink.SetSessionInfo(session);
    for (const auto& name : strings) sink.AddStringField({name, name});
    for (const auto& [name, value] : ints) sink.AddInt32Field({name, value});
    for (const auto& name : bools) sink.AddBoolField({name, true});
    for (const auto& [name, value] : uints) sink.AddUInt64Field({name, value});
    // SinkBI leaves custom variables to the empty base method, so this must add nothing to any
    // message.
    sink.AddCustomVariables({"custom_variables", {{3, "BootstrapperVersion", 2, "1.10.2.2254"}}});

    // The wrong kinds have to follow the right ones: a value accepted in error then overwrites the
    // good one and changes the text.
    std::vector<std::string> everyName = strings;
    for (const auto& [name, value] : ints) everyName.push_back(name);
    everyName.insert(everyName.end(), bools.begin(), bools.end());
    for (const auto& [name, value] : uints) everyName.push_back(name);
    // session_id exists in the messages as field 1 but is not routable by name, so the 777 below
    // must not replace 12345. The others differ by case, by a space or by being empty. None of the
    // five is in a list above, so each is sent in all four kinds.
    for (const char* nearMiss : {"session_id", "Step", "step ", "TIMESTAMP", ""}) {
        everyName.push_back(nearMiss);
    }
    for (const auto& name : everyName) {
        const bool isString = std::find(strings.begin(), strings.end(), name) != strings.end();
        const bool isBool = std::find(bools.begin(), bools.end(), name) != bools.end();
        bool isInt = false, isUint = false;
        for (const auto& entry : ints) isInt = isInt || entry.first == name;
        for (const auto& entry : uints) isUint = isUint || entry.first == name;
        if (!isString) sink.AddStringField({name, "wrong kind"});
        // -7 rather than -1, because an install report ignores -1 and would hide a misrouted
        // value.
        if (!isInt) sink.AddInt32Field({name, -7});
        if (!isBool) sink.AddBoolField({name, false});
        if (!isUint) sink.AddUInt64Field({name, 777});
    }
}

TEST(SinkBI, EachMessageKeepsOnlyItsOwnFieldsOfTheirOwnKind) {
    struct Case { const char* type; const char* expected; };
    // The expected text lists fields by field number, not in the order they were streamed.
    for (const Case& c : {
             Case{"BootstrapperSession",
                  "session_id: 12345 timestamp: 99 step: \"step\" uuid: \"uuid\" "
                  "game_uid: \"game_uid\" game_locale: \"game_locale\" bootstrapper_version: 2254 "
                  "is_igr_mode: true"},
             Case{"BootstrapperInstallReport",
                  "session_id: 12345 timestamp: 99 step: \"step\" retail_agent_version: 24 "
                  "beta_agent_version: 25 is_bootstapper_setup: true"},
             Case{"BootstrapperSelfPatch",
                  "session_id: 12345 timestamp: 99 mfil_url: \"mfil_url\" old_version: 2254 "
                  "new_version: 2301"},
             Case{"BootstrapperError",
                  "session_id: 12345 timestamp: 99 step: \"step\" error_type: \"error_type\" "
                  "error_message: \"error_message\" context: \"context\" "
                  "bootstrapper_version: 2254 bootstrapper_state: \"bootstrapper_state\""},
             Case{"BootstrapperBenchmark",
                  "session_id: 12345 timestamp: 99 is_bootstrapper_setup: true name: \"name\" "
                  "duration: 1500"}}) {
        SinkBI sink(MessageTypes());
        sink.SetMessageType(c.type);
        StreamEveryField(sink);
        ASSERT_NE(sink.Selected(), nullptr) << c.type;
        RecordingProcessor processor;
        sink.Send(processor);
        ASSERT_EQ(processor.Requests().size(), 1u) << c.type;
        // The body is decoded into a message looked up by its full name in the generated pool, so
        // the test checks the bytes sent and one loop serves all five types. New returns an object
        // the caller owns, hence the unique_ptr.
        std::unique_ptr<google::protobuf::Message> decoded(
            google::protobuf::MessageFactory::generated_factory()
                ->GetPrototype(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
                    std::string("VEMO.BI.") + c.type))
                ->New());
        ASSERT_TRUE(decoded->ParseFromString(processor.Requests()[0]->body)) << c.type;
        // Equality also proves absence: a field accepted from another message or in another kind
        // would add or change text.
        EXPECT_EQ(decoded->ShortDebugString(), c.expected) << c.type;
    }
}

TEST(SinkBI, AgentVersionsOfMinusOneStayAbsentAndALaterValueWins) {
    struct Case { int32_t retail; int32_t beta; const char* expected; };
    // 0 is an ordinary version and is kept; only -1 is dropped. The second step value replaces the
    // first.
    for (const Case& c : {Case{-1, -1, "step: \"b\""},
                          Case{24, -1, "step: \"b\" retail_agent_version: 24"},
                          Case{-1, 0, "step: \"b\" beta_agent_version: 0"}}) {
        SinkBI sink(MessageTypes());
        sink.SetMessageType("BootstrapperInstallReport");
        sink.AddStringField({"step", "a"});
        sink.AddStringField({"step", "b"});
        sink.AddInt32Field({"retail_agent_version", c.retail});
        sink.AddInt32Field({"beta_agent_version", c.beta});
        // Selected gives the common base, so the cast is needed to reach the typed message.
        auto selected = std::dynamic_pointer_cast<InstallReportSink>(sink.Selected());
        ASSERT_NE(selected, nullptr);
        EXPECT_EQ(selected->Message().ShortDebugString(), c.expected) << c.retail << " " << c.beta;
    }
    // -1 means "unknown" only for the install report's agent versions.
    SinkBI selfPatch(MessageTypes());
    selfPatch.SetMessageType("BootstrapperSelfPatch");
    selfPatch.AddInt32Field({"new_version", -1});
    auto selected = std::dynamic_pointer_cast<SelfPatchSink>(selfPatch.Selected());
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->Message().ShortDebugString(), "new_version: -1");
}

TEST(SinkBI, SendsNothingWithoutAKnownMessageTypeOrWhenDisabled) {
    // One processor serves all four cases, so a request or job from any of them fails the checks
    // at the end.
    RecordingProcessor processor;
    {
        SinkBI none(MessageTypes());
        none.AddStringField({"step", "x"});
        none.Send(processor);
    }
    {
        SinkBI unknown(MessageTypes());
        unknown.SetMessageType("BootstrapperSession");
        // The registry has no such name, so the selection becomes null rather than staying on the
        // session message.
        unknown.SetMessageType("BootstrapperSessions");  // replaces the earlier choice
        unknown.AddStringField({"step", "x"});
        EXPECT_EQ(unknown.Selected(), nullptr);
        unknown.Send(processor);
    }
    {
        SinkBI disabled(MessageTypes(), SinkOptions{0, 0, 0});
        disabled.SetMessageType("BootstrapperSession");
        disabled.Send(processor);
    }
    {
        SinkBI disabledLater(MessageTypes());
        disabledLater.SetMessageType("BootstrapperSession");
        // The selected sink never hears of this change; SinkBI tests its own options in Send.
        disabledLater.SetOptions(SinkOptions{0, 0, 0});
        disabledLater.Send(processor);
    }
    EXPECT_TRUE(processor.Requests().empty());
    EXPECT_EQ(processor.QueuedJobs(), 0u);
}

TEST(SinkBI, FieldsBeforeTheMessageTypeAreLostAndANewTypeStartsEmpty) {
    SinkBI sink(MessageTypes());
    sink.AddStringField({"step", "early"});
    sink.SetMessageType("BootstrapperError");
    sink.AddStringField({"context", "first"});
    // Selecting the same type again still makes a new message, so the context value goes with the
    // old one.
    sink.SetMessageType("BootstrapperError");
    sink.AddStringField({"error_message", "second"});
    auto selected = std::dynamic_pointer_cast<ErrorSink>(sink.Selected());
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->Message().ShortDebugString(), "error_message: \"second\"");
}

TEST(SinkBI, OptionsGivenBeforeTheMessageTypeReachTheMessageSink) {
    SinkBI sink(MessageTypes());
    sink.SetOptions(SinkOptions{1, 1, 1});
    // Selecting the type copies the options to the new sink; without that step the sink would keep
    // its defaults.
    sink.SetMessageType("BootstrapperBenchmark");
    ASSERT_NE(sink.Selected(), nullptr);
    EXPECT_TRUE(sink.Selected()->LogsPacket());
    EXPECT_TRUE(sink.Selected()->HandlesResponse());
}

TEST(ProtobufSink, SendQueuesOnePostWithTheTypeHeadersAndTheEncodedMessage) {
    // The log capture has to exist before Send, which writes its line during the call.
    vemo::log::test::ScopedSink<> log;
    RecordingProcessor processor;
    // Used directly, without SinkBI, so no test of the enabled option stands before Send.
    SessionSink sink(kSubmitUrl);
    SessionInfo session;
    session.sessionId = 42;
    sink.SetSessionInfo(session);
    sink.AddStringField({"step", "setup-stop"});
    sink.Send(processor);

    const auto requests = processor.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->url, kSubmitUrl);
    EXPECT_EQ(requests[0]->method, HTTP_POST);
    // The whole list is compared, so an extra call, a missing one or a changed order fails.
    EXPECT_EQ(requests[0]->calls,
              (std::vector<std::string>{"Prepare", "DisableRedirects", "AddHeader ir-exchange: BIAPI",
                                        "AddHeader irrh-x-proto-message-type: "
                                        "VEMO.BI.BootstrapperSession",
                                        "SetBody"}));
    EXPECT_EQ(requests[0]->body, sink.Message().SerializeAsString());
    // Without this, two empty strings would satisfy the comparison above.
    EXPECT_FALSE(sink.Message().SerializeAsString().empty());
    // Performed later, by the job, without a response callback by default.
    EXPECT_FALSE(requests[0]->performed);
    ASSERT_EQ(processor.QueuedJobs(), 1u);
    processor.RunJobs();
    EXPECT_TRUE(requests[0]->performed);
    EXPECT_FALSE(requests[0]->hadCallback);

    const auto messages = log->Messages();
    // The match is on the entire message: one with a packet appended would not count.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Analytics request sent. type=VEMO.BI.BootstrapperSession"),
              messages.end());
}

TEST(ProtobufSink, OptionsAddThePacketToTheLogLineAndLogTheResponse) {
    vemo::log::test::ScopedSink<> log;
    RecordingProcessor processor;
    BenchmarkSink sink(kSubmitUrl);
    sink.SetOptions(SinkOptions{1, 1, 1});
    sink.AddStringField({"name", "Startup"});
    sink.Send(processor);
    // The response line needs this: RecordingRequest calls back with code 200 only when the job
    // performs it.
    processor.RunJobs();
    ASSERT_EQ(processor.Requests().size(), 1u);
    EXPECT_TRUE(processor.Requests()[0]->hadCallback);

    const auto messages = log->Messages();
    const std::string sent = "Analytics request sent. type=VEMO.BI.BootstrapperBenchmark, packet=" +
                             sink.Message().DebugString();
    const std::string received = "Analytics response received. result_code=200, "
                                 "type=VEMO.BI.BootstrapperBenchmark, url=" +
                                 std::string(kSubmitUrl);
    EXPECT_NE(std::find(messages.begin(), messages.end(), sent), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), received), messages.end());
}

// The collector reads what arrives with protoc; the "Analytics" thread sends it.
class SinksCollectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(Quillmar::URL::InitializeHttp()); }

    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        record_ = folder_.Path() + "/record.jsonl";
        // Port 0 lets the system pick a free port, so parallel runs do not collide; SubmitUrl asks
        // the peer for the real one.
        collector_ = std::make_unique<tests::Peer>(std::vector<std::string>{
            "/usr/bin/python3", tests::SandboxPath("collector.py"), "--address", "127.0.0.1",
            "--port", "0", "--record", record_, "--proto-dir", VASTMOOR_ANALYTICS_PROTOCOL_DIR});
        ASSERT_TRUE(collector_->Ready());
    }

    std::string SubmitUrl() const {
        return "http://127.0.0.1:" + std::to_string(collector_->Port()) + "/submit/VEMO_APP";
    }

    std::vector<json::Object> Records() const {
        std::vector<json::Object> records;
        std::ifstream in(record_);
        // One JSON object per line. A record file that was never created yields no lines, so the
        // result is empty and the caller's size check fails.
        for (std::string line; std::getline(in, line);) {
            json::Object record;
            json::Reader::Read(record, line);
            records.push_back(record);
        }
        return records;
    }

    static std::string Text(const json::Object& object, const std::string& name) {
        const auto found = object.Find(name);
        // The marker makes a missing name fail as a readable mismatch instead of dereferencing
        // end.
        if (found == object.end()) return "(absent)";
        return found->element.ConstCast<json::String>().Value();
    }

    // Members are destroyed in reverse order, so the collector goes before the folder that holds
    // its record file.
    tests::TempFolder folder_;
    std::string record_;
    std::unique_ptr<tests::Peer> collector_;
};

TEST_F(SinksCollectorTest, AnErrorReportArrivesAsItsMessageWithItsTypeHeader) {
    {
        AnalyticsEventProcessor processor;
        // Declared after the processor, the sink is destroyed first; the queued job holds the
        // request itself and does not need the sink.
        SinkBI sink(MessageTypes(SubmitUrl()));
        sink.SetMessageType("BootstrapperError");
        SessionInfo session;
        session.sessionId = 12345;
        sink.SetSessionInfo(session);
        // This value needs more than 32 bits, so a narrowed timestamp would show in the decoded
        // text.
        sink.AddUInt64Field({"timestamp", 1766102400000001});
        sink.AddStringField({"step", "Unknown"});
        sink.AddStringField({"error_type", "bootstrapper error-invisible"});
        sink.AddStringField({"error_message", "Disk full"});
        sink.AddStringField({"context", "C:"});
        sink.AddInt32Field({"bootstrapper_version", 2254});
        // An empty string still counts as set, so the field appears in the expected text with an
        // empty value.
        sink.AddStringField({"bootstrapper_state", ""});
        sink.Send(processor);
    }  // the processor performs what is queued before it ends

    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    const json::Object& record = records[0];
    EXPECT_EQ(Text(record, "kind"), "telemetry");
    EXPECT_EQ(Text(record, "message_type"), "VEMO.BI.BootstrapperError");
    const auto decoded = record.Find("decoded");
    ASSERT_NE(decoded, record.end());
    // The collector's text has one field per line, unlike the single-line form compared in the
    // SinkBI tests.
    EXPECT_EQ(Text(decoded->element.ConstCast<json::Object>(), "text"),
              "session_id: 12345\n"
              "timestamp: 1766102400000001\n"
              "step: \"Unknown\"\n"
              "error_type: \"bootstrapper error-invisible\"\n"
              "error_message: \"Disk full\"\n"
              "context: \"C:\"\n"
              "bootstrapper_version: 2254\n"
              "bootstrapper_state: \"\"\n");
}

}  // namespace
