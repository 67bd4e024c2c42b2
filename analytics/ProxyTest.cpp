// The proxy rules: the system's proxy texts, the environment as libcurl reads it (checked
// against the curl program itself), and loopback always direct.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/HttpRequest.h"
#include "analytics/Proxy.h"
#include "analytics/TestCollector.h"
#include "applog/TestSupport.h"
#include "streaming/url/HttpRequest.h"
#include "tests/support/ScopedEnv.h"

namespace vlx::analytics::http {
namespace {

using test::Recorded;
using test::TestCollector;

TEST(ParseProxyList, TakesPlainEntriesAndHttpOnes) {
    const std::string longHost = std::string(300, 'p') + ".example:8080";
    struct Case {
        std::string text;
        ProxyList expected;
    };
    const Case cases[] = {
        {"http=proxy1:8080;https=proxy2:8443", {"proxy1:8080"}},
        {"proxy3:3128", {"proxy3:3128"}},
        {"HTTP=proxy4:80", {"proxy4:80"}},
        {"hTtP=proxy4:80", {"proxy4:80"}},
        {"https=proxy2:8443", {}},
        {"ftp=a:21;proxy5:1;http=proxy6:2", {"proxy5:1", "proxy6:2"}},
        {"", {}},
        {";;", {}},
        {"=", {}},
        {"http=", {}},
        {"=proxy7:1", {}},
        {";proxy8:1;", {"proxy8:1"}},
        {"http=a=b", {"a"}},
        // No length cut: a long entry is taken whole, not as a shorter, wrong host.
        {"http=" + longHost, {longHost}},
        {std::string(250, ';') + "proxy9:9", {"proxy9:9"}},
    };
    for (const Case& c : cases) {
        ProxyList list{"left over"};
        ParseProxyList(list, c.text);
        EXPECT_EQ(list, c.expected) << '"' << c.text << '"';
    }
}

// Every variable either side reads, cleared for the scope and set as the case says.
class ProxyEnvironment {
public:
    using Settings = std::vector<std::pair<const char*, const char*>>;
    explicit ProxyEnvironment(const Settings& settings) {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            const char* value = nullptr;
            for (const auto& [setName, setValue] : settings) {
                if (std::string_view(setName) == name) value = setValue;
            }
            held_.emplace_back(std::make_unique<tests::ScopedEnv>(name, value));
        }
    }

private:
    std::vector<std::unique_ptr<tests::ScopedEnv>> held_;
};

// What the resolver makes of the URL: the first entry, or "" for direct; nullopt for false.
std::optional<std::string> Resolved(const std::string& url) {
    ProxyList list{"left over"};
    if (!FindProxyForUrl(url, list)) {
        EXPECT_TRUE(list.empty());
        return std::nullopt;
    }
    EXPECT_LE(list.size(), 1u);
    return list.empty() ? "" : list.front();
}

TEST(FindProxyForUrl, ReadsTheEnvironment) {
    const char* kNamed = "http://telemetry.quillmar.example:3724/submit/VEMO_APP";
    struct Case {
        const char* url;
        ProxyEnvironment::Settings env;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"", {{"http_proxy", "p:1"}}, std::nullopt},
        {"http://", {{"http_proxy", "p:1"}}, std::nullopt},
        {kNamed, {}, ""},
        {kNamed, {{"http_proxy", "http://p.example:8080/"}}, "p.example:8080"},
        {kNamed, {{"http_proxy", "HTTP://p.example:8080/path"}}, "p.example:8080"},
        {kNamed, {{"http_proxy", "p.example"}}, "p.example"},
        {kNamed, {{"http_proxy", "http://user:secret@p.example:1"}}, "user:secret@p.example:1"},
        {kNamed, {{"http_proxy", "socks5://p.example:1080/"}}, "socks5://p.example:1080"},
        {kNamed, {{"HTTP_PROXY", "p.example:1"}}, ""},
        {kNamed, {{"all_proxy", "a.example:1"}, {"ALL_PROXY", "b.example:1"}}, "a.example:1"},
        {kNamed, {{"ALL_PROXY", "b.example:1"}}, "b.example:1"},
        {kNamed, {{"http_proxy", "p.example:1"}, {"all_proxy", "a.example:1"}}, "p.example:1"},
        {kNamed, {{"http_proxy", ""}, {"all_proxy", "a.example:1"}}, "a.example:1"},
        {kNamed, {{"https_proxy", "s.example:1"}}, ""},
        {"https://telemetry.quillmar.example/", {{"HTTPS_PROXY", "s.example:1"}}, "s.example:1"},
        {"https://telemetry.quillmar.example/", {{"http_proxy", "p.example:1"}}, ""},
        {"telemetry.quillmar.example/x", {{"http_proxy", "p.example:1"}}, "p.example:1"},
        {kNamed, {{"http_proxy", "p:1"}, {"no_proxy", "quillmar.example"}}, ""},
        {kNamed, {{"http_proxy", "p:1"}, {"no_proxy", ".quillmar.example"}}, ""},
        {kNamed, {{"http_proxy", "p:1"}, {"no_proxy", "QUILLMAR.example"}}, ""},
        {kNamed, {{"http_proxy", "p:1"}, {"no_proxy", "illmar.example"}}, "p:1"},
        {kNamed, {{"http_proxy", "p:1"}, {"no_proxy", "a.example, telemetry.quillmar.example"}}, ""},
        {kNamed, {{"http_proxy", "p:1"}, {"NO_PROXY", "telemetry.quillmar.example"}}, ""},
        {kNamed, {{"http_proxy", "p:1"}, {"no_proxy", ""}, {"NO_PROXY", "quillmar.example"}}, ""},
        {kNamed, {{"http_proxy", "p:1"}, {"no_proxy", "a.example"}, {"NO_PROXY", "quillmar.example"}}, "p:1"},
        {kNamed, {{"http_proxy", "p:1"}, {"no_proxy", "*"}}, ""},
        {"http://10.1.2.3/", {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}}, ""},
        {"http://11.1.2.3/", {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}}, "p:1"},
        {"http://[2001:db8::1]/", {{"http_proxy", "p:1"}, {"no_proxy", "2001:db8::/32"}}, ""},
        // Loopback goes direct whatever the environment says.
        {"http://127.0.0.1:3724/", {{"http_proxy", "p:1"}}, ""},
        {"http://127.9.8.7/", {{"all_proxy", "p:1"}}, ""},
        {"http://localhost:80/", {{"http_proxy", "p:1"}}, ""},
        {"http://LocalHost./", {{"http_proxy", "p:1"}}, ""},
        {"http://[::1]:80/", {{"http_proxy", "p:1"}}, ""},
        {"http://128.0.0.1/", {{"http_proxy", "p:1"}}, "p:1"},
    };
    for (const Case& c : cases) {
        ProxyEnvironment env(c.env);
        SCOPED_TRACE(std::string(c.url) + " with " + ::testing::PrintToString(c.env));
        EXPECT_EQ(Resolved(c.url), c.expected);
    }
}

// The curl program (no .curlrc) with only the environment changed: whether the collector, named as every
// proxy, received the request in absolute form. The host is resolved to 127.0.0.1 by curl
// itself, so a direct request stays on this machine too.
std::optional<bool> CurlProxies(const TestCollector& collector, const std::string& host,
                                const std::string& path) {
    const std::string port = std::to_string(collector.Port());
    const size_t before = collector.Records().size();
    const std::optional<std::string> ran = vemo::log::test::RunProgram(
        {"curl", "-q", "--silent", "--output", "/dev/null", "--max-time", "60", "--resolve",
         host + ":" + port + ":127.0.0.1", "http://" + host + ":" + port + path});
    if (!ran) return std::nullopt;
    const std::vector<Recorded> records = collector.Records();
    if (records.size() != before + 1) return std::nullopt;
    return records.back().form == "absolute";
}

TEST(FindProxyForUrl, AgreesWithLibcurlOnTheEnvironment) {
    TestCollector collector;
    ASSERT_TRUE(collector.Ready());
    const std::string proxy = "http://127.0.0.1:" + std::to_string(collector.Port());
    const std::string proxyText = proxy + "/";
    const char* p = proxyText.c_str();
    const std::string host = "telemetry.quillmar.example";
    const ProxyEnvironment::Settings environments[] = {
        {},
        {{"http_proxy", p}},
        {{"HTTP_PROXY", p}},
        {{"all_proxy", p}},
        {{"ALL_PROXY", p}},
        {{"http_proxy", ""}, {"all_proxy", p}},
        {{"https_proxy", p}, {"HTTPS_PROXY", p}},
        {{"http_proxy", p}, {"no_proxy", "quillmar.example"}},
        {{"http_proxy", p}, {"no_proxy", ".quillmar.example"}},
        {{"http_proxy", p}, {"no_proxy", "illmar.example"}},
        {{"http_proxy", p}, {"no_proxy", "example"}},
        {{"http_proxy", p}, {"no_proxy", "other.example,telemetry.quillmar.example"}},
        {{"http_proxy", p}, {"no_proxy", "other.example telemetry.quillmar.example"}},
        {{"http_proxy", p}, {"no_proxy", "TELEMETRY.quillmar.example"}},
        {{"http_proxy", p}, {"NO_PROXY", "quillmar.example"}},
        {{"http_proxy", p}, {"no_proxy", ""}, {"NO_PROXY", "quillmar.example"}},
        {{"http_proxy", p}, {"no_proxy", "other.example"}, {"NO_PROXY", "quillmar.example"}},
        {{"http_proxy", p}, {"no_proxy", "*"}},
    };
    int checked = 0;
    for (const auto& settings : environments) {
        ProxyEnvironment env(settings);
        SCOPED_TRACE(::testing::PrintToString(settings));
        const std::optional<std::string> ours = Resolved("http://" + host + ":3724/submit/VEMO_APP");
        ASSERT_TRUE(ours.has_value());
        const std::optional<bool> curl = CurlProxies(collector, host, "/curl/" + std::to_string(checked++));
        ASSERT_TRUE(curl.has_value()) << "curl did not reach the collector";
        EXPECT_EQ(!ours->empty(), *curl);
        if (*curl) {
            EXPECT_EQ(*ours, proxy.substr(std::string("http://").size()));
        }
    }
}

TEST(FindProxyForUrl, RequestsGoThroughTheEnvironmentsProxyButNeverForLoopback) {
    ASSERT_TRUE(Quillmar::URL::InitializeHttp());
    TestCollector collector;
    ASSERT_TRUE(collector.Ready());
    const std::string port = std::to_string(collector.Port());
    const std::string named = "http://telemetry.quillmar.example:" + port + "/submit/VEMO_APP";
    const std::string proxy = "http://127.0.0.1:" + port;
    ProxyEnvironment env(ProxyEnvironment::Settings{{"http_proxy", proxy.c_str()}});
    const std::string urls[] = {named, "http://127.0.0.1:" + port + "/submit/VEMO_APP",
                                "http://localhost:" + port + "/__utm.gif?utmn=1"};
    for (const std::string& url : urls) {
        AnalyticsRequest request(url, HTTP_POST);
        request.SetBody("b", 1);
        int32_t status = -1;
        request.Perform([&](const std::shared_ptr<Response>& r) { status = r->GetResultCode(); });
        EXPECT_NE(status, 0) << url;
    }
    std::vector<std::string> targets;
    for (const Recorded& record : collector.Records()) targets.push_back(record.target);
    EXPECT_EQ(targets, (std::vector<std::string>{named, "/submit/VEMO_APP", "/__utm.gif?utmn=1"}));
}

}  // namespace
}  // namespace vlx::analytics::http
