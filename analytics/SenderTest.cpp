// The requests on the wire, against the sandbox's collector, and the "Analytics" thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/EventProcessor.h"
#include "analytics/HttpRequest.h"
#include "analytics/TestCollector.h"
#include "applog/TestSupport.h"
#include "base/lock/Event.h"
#include "streaming/url/HttpRequest.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/ScopedEnv.h"

namespace vlx::analytics {
namespace {

using http::AnalyticsRequest;
using http::Response;
using test::Recorded;
using test::TestCollector;
using Clock = std::chrono::steady_clock;

constexpr char kTelemetry[] = "/submit/VEMO_APP";

class SenderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(Quillmar::URL::InitializeHttp()); }

    // No proxy of the machine's may take part.
    tests::ScopedEnv httpProxy_{"http_proxy", nullptr};
    tests::ScopedEnv allProxy_{"all_proxy", nullptr};
    tests::ScopedEnv allProxyUpper_{"ALL_PROXY", nullptr};
};

// Performs the request here and gives the status its callback saw (-1: not called).
int32_t PerformNow(http::Request& request) {
    int32_t seen = -1;
    request.Perform([&](const std::shared_ptr<Response>& response) {
        seen = response->GetResultCode();
    });
    return seen;
}

TEST(HttpMethod, Names) {
    EXPECT_STREQ(HttpMethodName(HTTP_GET), "GET");
    EXPECT_STREQ(HttpMethodName(HTTP_POST), "POST");
    for (int32_t other : {2, -1, 255}) {
        EXPECT_STREQ(HttpMethodName(static_cast<HttpMethod>(other)), "Unknown HTTP Request");
    }
}

TEST(AnalyticsRequest, HeaderLinesPutANewNameFirstAndTheBodyTypeLast) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> added;
        bool body;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{}, false, {}},
        {{}, true, {"Content-Type: text/plain"}},
        {{{"ir-exchange", "BIAPI"}, {"irrh-x-proto-message-type", "VEMO.BI.BootstrapperError"}},
         true,
         {"irrh-x-proto-message-type: VEMO.BI.BootstrapperError", "ir-exchange: BIAPI",
          "Content-Type: text/plain"}},
        {{{"a", "1"}, {"b", "2"}, {"c", "3"}}, false, {"c: 3", "b: 2", "a: 1"}},
        // A repeated name keeps its place and its values' order.
        {{{"a", "1"}, {"b", "2"}, {"a", "3"}}, false, {"b: 2", "a: 1", "a: 3"}},
    };
    for (const Case& c : cases) {
        AnalyticsRequest request("http://127.0.0.1:1/", HTTP_POST);
        for (const auto& [name, value] : c.added) request.AddHeader(name, value);
        if (c.body) request.SetBody("x", 1);
        EXPECT_EQ(request.HeaderLines(), c.lines) << c.added.size() << " headers";
    }
}

TEST_F(SenderTest, TelemetryPostCarriesItsLinesInOrderTheAgentAndTheBody) {
    TestCollector collector;
    ASSERT_TRUE(collector.Ready());
    const std::string body("\x08\x01\x12\x03" "abc\x00\xff", 9);
    AnalyticsRequest request(collector.Url(kTelemetry), HTTP_POST);
    request.Prepare();
    request.AddHeader("ir-exchange", "BIAPI");
    request.AddHeader("irrh-x-proto-message-type", "VEMO.BI.BootstrapperError");
    request.SetBody(body.data(), body.size());
    EXPECT_EQ(PerformNow(request), 200);

    const std::vector<Recorded> records = collector.Records();
    ASSERT_EQ(records.size(), 1u);
    const Recorded& post = records[0];
    EXPECT_EQ(post.requestLine, std::string("POST ") + kTelemetry + " HTTP/1.1");
    // libcurl's own lines around ours; its Content-Length comes after every line of ours.
    EXPECT_EQ(post.headerLines,
              (std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(collector.Port()),
                                        "User-Agent: Bootstrapper/1.10.2.2254", "Accept: */*",
                                        "irrh-x-proto-message-type: VEMO.BI.BootstrapperError",
                                        "ir-exchange: BIAPI", "Content-Type: text/plain",
                                        "Content-Length: 9"}));
    EXPECT_EQ(post.body, "CAESA2FiYwD/");  // base64 of the body, the NUL and 0xFF kept
}

TEST_F(SenderTest, GetCarriesNoTypeAndNoBody) {
    TestCollector collector;
    ASSERT_TRUE(collector.Ready());
    AnalyticsRequest request(collector.Url("/__utm.gif?utmwv=4.3&utmn=1"), HTTP_GET);
    EXPECT_EQ(PerformNow(request), 200);

    const std::vector<Recorded> records = collector.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].requestLine, "GET /__utm.gif?utmwv=4.3&utmn=1 HTTP/1.1");
    EXPECT_EQ(records[0].Header("User-Agent"), "Bootstrapper/1.10.2.2254");
    EXPECT_FALSE(records[0].HasHeader("Content-Type"));
    EXPECT_FALSE(records[0].HasHeader("Content-Length"));
    EXPECT_EQ(records[0].bodyBytes, 0);
}

TEST_F(SenderTest, StatusReachesTheCallbackAsItCameAndRedirectsAreNotFollowed) {
    TestCollector collector({R"({"path": "/moved", "status": 302, "location": "/__utm.gif"})",
                             R"({"path": "/failing", "status": 500})",
                             R"({"path": "/empty", "status": 204})"});
    ASSERT_TRUE(collector.Ready());
    tests::ClosedPort closed;
    ASSERT_NE(closed.Port(), 0);
    struct Case {
        std::string url;
        HttpMethod method;
        int32_t status;
    };
    const Case cases[] = {
        {collector.Url("/moved"), HTTP_GET, 302},
        {collector.Url("/moved"), HTTP_POST, 302},
        {collector.Url("/failing"), HTTP_POST, 500},
        {collector.Url("/empty"), HTTP_GET, 204},
        {collector.Url("/nothing/here"), HTTP_GET, 404},
        // No answer at all is 0, not a failure of the caller.
        {"http://127.0.0.1:" + std::to_string(closed.Port()) + "/x", HTTP_GET, 0},
    };
    for (const Case& c : cases) {
        AnalyticsRequest request(c.url, c.method);
        if (c.method == HTTP_POST) request.SetBody("b", 1);
        request.DisableRedirects();
        EXPECT_EQ(PerformNow(request), c.status) << c.url;
    }
    std::vector<std::string> paths;
    for (const Recorded& record : collector.Records()) paths.push_back(record.path);
    // Had a redirect been followed, "/__utm.gif" would stand behind a "/moved".
    EXPECT_EQ(paths, (std::vector<std::string>{"/moved", "/moved", "/failing", "/empty",
                                               "/nothing/here"}));
}

TEST_F(SenderTest, AnUnknownMethodSendsNothing) {
    TestCollector collector;
    ASSERT_TRUE(collector.Ready());
    AnalyticsEventProcessor processor;
    EXPECT_EQ(processor.CreateRequest(collector.Url(kTelemetry), static_cast<HttpMethod>(2)),
              nullptr);
    AnalyticsRequest request(collector.Url(kTelemetry), static_cast<HttpMethod>(2));
    request.SetBody("b", 1);
    EXPECT_EQ(PerformNow(request), 0);
    // Performing without a callback is allowed too.
    request.Perform(nullptr);
    AnalyticsRequest marker(collector.Url("/marker"), HTTP_GET);
    EXPECT_EQ(PerformNow(marker), 404);
    const std::vector<Recorded> records = collector.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path, "/marker");
}

// Keeps what the jobs of one processor did, in order; written on the "Analytics" thread, read
// once the processor is gone.
struct Journal {
    std::mutex lock;
    std::vector<std::string> steps;
    void Add(const std::string& step) {
        std::lock_guard<std::mutex> hold(lock);
        steps.push_back(step);
    }
};

TEST_F(SenderTest, DestroyingTheProcessorPerformsTheQueuedJobsInOrder) {
    // Each answer waits a little, so the destructor starts while jobs are still queued.
    TestCollector collector({R"({"path": "/submit/VEMO_APP", "delay": 0.2})"});
    ASSERT_TRUE(collector.Ready());
    Journal journal;
    {
        AnalyticsEventProcessor processor;
        for (int i = 1; i <= 3; ++i) {
            std::shared_ptr<http::Request> request =
                processor.CreateRequest(collector.Url(kTelemetry) + "?job=" + std::to_string(i),
                                        HTTP_POST);
            ASSERT_NE(request, nullptr);
            request->SetBody("b", 1);
            const std::string name = std::to_string(i);
            http::ResponseCallback done = [&journal, name](const std::shared_ptr<Response>& r) {
                journal.Add(name + ":" + std::to_string(r->GetResultCode()));
            };
            processor.QueueJob([request, done] { request->Perform(done); });
            processor.QueueJob([&journal, name] { journal.Add("after " + name); });
        }
    }
    EXPECT_EQ(journal.steps, (std::vector<std::string>{"1:200", "after 1", "2:200", "after 2",
                                                       "3:200", "after 3"}));
    std::vector<std::string> targets;
    for (const Recorded& record : collector.Records()) targets.push_back(record.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/submit/VEMO_APP?job=1",
                                                 "/submit/VEMO_APP?job=2",
                                                 "/submit/VEMO_APP?job=3"}));
}

TEST_F(SenderTest, AnIdleProcessorEndsAtOnce) {
    auto processor = std::make_unique<AnalyticsEventProcessor>();
    Quillmar::Lock::EventHandle ran = Quillmar::Lock::CreateAutoResetEvent();
    ASSERT_NE(ran, nullptr);
    processor->QueueJob([ran] { Quillmar::Lock::SignalEvent(ran); });
    // Once the job ran, the thread is waiting on the empty queue (or about to).
    ASSERT_TRUE(Quillmar::Lock::WaitEvent(ran, 60000));
    const auto start = Clock::now();
    processor.reset();
    // Well before the drain deadline: an idle thread is woken, not waited out.
    EXPECT_LT(Clock::now() - start,
              std::chrono::milliseconds(AnalyticsEventProcessor::kDefaultDrainMs / 2));
    Quillmar::Lock::CloseEvent(ran);

    // A processor that never got a job ends too.
    { AnalyticsEventProcessor unused; }
}

TEST_F(SenderTest, ASilentServerHoldsNeitherTheReportsNorTheExit) {
    TestCollector collector({R"({"path": "/submit/VEMO_APP", "mode": "silent"})"});
    ASSERT_TRUE(collector.Ready());
    vemo::log::test::ScopedSink<> sink;
    Journal journal;
    constexpr uint32_t kDrainMs = 300;
    auto processor = std::make_unique<AnalyticsEventProcessor>(kDrainMs);
    Quillmar::Lock::EventHandle started = Quillmar::Lock::CreateAutoResetEvent();
    ASSERT_NE(started, nullptr);
    const auto start = Clock::now();
    for (int i = 1; i <= 3; ++i) {
        std::shared_ptr<http::Request> request =
            processor->CreateRequest(collector.Url(kTelemetry), HTTP_POST);
        request->SetBody("b", 1);
        const std::string name = std::to_string(i);
        processor->QueueJob([request, name, &journal, started] {
            Quillmar::Lock::SignalEvent(started);
            request->Perform([&journal, name](const std::shared_ptr<Response>& r) {
                journal.Add(name + ":" + std::to_string(r->GetResultCode()));
            });
        });
    }
    // Queuing never waits for the network: well before the first transfer's time-out.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(AnalyticsRequest::kTotalTimeoutMs / 3));
    // The first job is under way when the exit comes, the other two wait behind it.
    ASSERT_TRUE(Quillmar::Lock::WaitEvent(started, 60000));
    processor.reset();
    Quillmar::Lock::CloseEvent(started);
    // The drain deadline cut the first transfer short: far less than its own time-out.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(AnalyticsRequest::kTotalTimeoutMs * 2 / 3));
    EXPECT_EQ(journal.steps, std::vector<std::string>{"1:0"});
    const std::vector<std::string> messages = sink->Messages();
    const auto dropped = std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.find("2 queued requests dropped") != std::string::npos;
    });
    EXPECT_EQ(dropped, 1) << ::testing::PrintToString(messages);
}

}  // namespace
}  // namespace vlx::analytics
