// StartHttpRequest against the sandbox's nginx and the fault front before it: what goes on the
// wire (read back from their logs) and what the callback is told.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/Element.h"
#include "json/Reader.h"
#include "streaming/url/DownloadCallback.h"
#include "streaming/url/HttpCallback.h"
#include "streaming/url/HttpHeaders.h"
#include "streaming/url/HttpRequest.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/Peer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempFolder.h"

namespace {

using ::tests::ClosedPort;
using namespace Quillmar::URL;
using namespace std::chrono_literals;

const std::string kPython = "/usr/bin/python3";
// Bounds each wait in the tests, so a request that never ends shows up as a failed expectation
// after a minute and not as a hung run. The test of the silent server uses its own, tighter limit
// of 20 s.
constexpr auto kGenerous = 60s;  // far above anything a working request takes

// The i / 977 term keeps the bytes from repeating every 256 positions, which i * 131 alone would
// do. With seed 1 the byte at 0 is 1 and the byte at 16384 is 17 (16384 * 131 is 0 modulo 256,
// 16384 / 977 is 16), so a block served from the wrong offset does not compare equal. The seed
// sets the files of the tree apart from each other.
std::string Pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977 + seed) & 0xff);
    return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of this statement, so a peer started
    // afterwards finds the whole file on disk.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that does not exist yet reads as an empty string, which lets WaitForLine poll a log
// before its peer has created it.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls a log that its peer appends to after answering, until a line satisfies the test.
std::string WaitForLine(const std::string& path, const std::function<bool(const std::string&)>& wanted) {
    // The whole file is read afresh on each turn, so no position has to be kept while the peer
    // appends. When the deadline passes the result is an empty string, which callers take as "no
    // such line": FrontHeaders returns no headers, and ParseAccess leaves status at 0 and bytes at
    // -1.
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (std::chrono::steady_clock::now() < deadline) {
        std::istringstream lines(ReadFile(path));
        for (std::string line; std::getline(lines, line);) {
            if (wanted(line)) return line;
        }
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

// One line of nginx's access log:
// $request_method $request_uri "$http_range" "$http_host" "$http_user_agent" "$http_cookie"
// "$http_if_modified_since" $status $body_bytes_sent $connection
struct Access {
    std::string method, uri, range, host, agent, cookie, ifModifiedSince;
    int status = 0;
    int64_t bytes = -1;
    // Kept as text because it is only compared for equality: two requests with the same value
    // travelled over the same connection.
    std::string connection;
};

// Each read takes the next field from the same stream, so the order of the statements is the order
// of the log format and must change together with it.
Access ParseAccess(const std::string& line) {
    Access access;
    std::istringstream in(line);
    in >> access.method >> access.uri;
    // Reads one quoted field. The formatted read skips the blank before the opening quote, while
    // in.get keeps blanks, so "Quillmar Web Client" comes back as one value. A header that was not
    // sent is logged as "-" and is returned like that.
    auto quoted = [&in]() {
        std::string text;
        char c;
        in >> c;  // the opening quote
        while (in.get(c) && c != '"') text += c;
        return text;
    };
    access.range = quoted();
    access.host = quoted();
    access.agent = quoted();
    access.cookie = quoted();
    access.ifModifiedSince = quoted();
    in >> access.status >> access.bytes >> access.connection;
    return access;
}

// The request a callback sends and everything it is told, with the threads it is told on.
class Probe : public DownloadCallback {
public:
    // The record that the request's thread fills in and the test reads. Wait and Now hand it out
    // as a copy made under lock_, so a test compares a fixed state even if callbacks were still to
    // come. The starting values of result and status mark calls that did not happen.
    struct Seen {
        std::vector<std::string> events;  // runs of data blocks show once
        std::string body;
        // Counted rather than flagged, so that a second OnComplete for the same request is
        // noticed.
        int completes = 0;
        int result = -1;
        int status = -2;  // -2: OnStatusCode never came
        int dataCalls = 0;
        size_t largestBlock = 0;
        // Getter fills the first set and Notice the second. Keeping them apart lets a test check
        // that settings are asked for on the caller's thread and events are told on another.
        std::set<std::thread::id> getterThreads;
        std::set<std::thread::id> noticeThreads;
    };

    // The request's shape.
    DownloadRange range;
    // The probe keeps these pointers without copying the text, so the strings must outlive the
    // getters' calls. For verb and userAgent null selects the base class's answer; for the others
    // the null itself is handed to the request. An empty string is not null and goes out as given,
    // which is how the "empty verb" case reaches StartHttpRequest.
    const char* verb = nullptr;
    const char* post = nullptr;
    const char* contentType = nullptr;
    const char* ifModifiedSince = nullptr;
    const char* authorization = nullptr;
    const char* userAgent = nullptr;
    std::unique_ptr<HeaderMap> extra;
    DownloadCookie cookie;
    bool wantsBody = true;
    uint32_t timeout = 60000;
    bool direct = false;
    bool noCookies = false;
    // Counts blocks from 0. The -1 matches no block, since dataCalls starts at 0 and only grows.
    int refuseAtBlock = -1;
    int cancelAtBlock = -1;  // the block is taken, then IsCancelled answers true
    // Atomic because a test may set it from its own thread while the request's thread polls
    // IsCancelled, which does not take lock_.
    std::atomic<bool> cancel{false};
    std::function<void()> onComplete;  // runs on the request's thread before the record

    const char* GetIfModifiedSince() override { return Getter(ifModifiedSince); }
    // Asked by the default GetVerb on the caller's thread too, so its thread is not recorded.
    bool WantsBody() override {
        Notice("wants", false);
        return wantsBody;
    }
    void OnLastModified(const char*) override { Notice("modified"); }
    void OnContentLength(int64_t length) override { Notice("length:" + std::to_string(length)); }
    void OnResponseStarted() override { Notice("started"); }
    void OnStatusCode(int32_t status) override {
        // Notice takes lock_ itself and has released it when it returns. The mutex is not
        // recursive, so Notice has to be called before the lock is taken here; the same order
        // holds in OnData and OnComplete.
        Notice("status:" + std::to_string(status));
        std::lock_guard<std::mutex> hold(lock_);
        seen_.status = status;
    }
    uint32_t GetTimeout() override { return Getter(timeout); }
    DownloadRange GetRange() override { return Getter(range); }
    const char* GetAuthorization() override { return Getter(authorization); }
    const HeaderMap* GetExtraHeaders() override { return Getter(extra.get()); }
    bool IsCancelled() override { return cancel.load(); }
    const char* GetPostData() override { return Getter(post); }
    const char* GetContentType() override { return Getter(contentType); }
    // Without a verb of its own the probe falls through to the base class, which asks WantsBody to
    // choose one. That adds a "wants" event to the record before the request has started.
    const char* GetVerb() override { return verb ? Getter(verb) : DownloadCallback::GetVerb(); }
    bool UseDirectConnection() override { return Getter(direct); }
    const char* GetUserAgent() override {
        return userAgent ? Getter(userAgent) : DownloadCallback::GetUserAgent();
    }
    DownloadCookie GetCookie() override { return Getter(cookie); }
    bool DisableCookies() override { return Getter(noCookies); }
    bool OnData(const uint8_t* data, uint32_t size) override {
        Notice("data");
        std::lock_guard<std::mutex> hold(lock_);
        // Both limits are compared before dataCalls is raised, so they name the block now in hand.
        // With refuseAtBlock at 0 the first block is left out of body and false is returned; with
        // cancelAtBlock at 0 the first block is kept, true is returned, and the next IsCancelled
        // answers true. In both cases dataCalls ends at 1 if the request stops as it should.
        const bool refuse = seen_.dataCalls == refuseAtBlock;
        if (seen_.dataCalls == cancelAtBlock) cancel = true;
        ++seen_.dataCalls;
        seen_.largestBlock = std::max<size_t>(seen_.largestBlock, size);
        if (!refuse) seen_.body.append(reinterpret_cast<const char*>(data), size);
        return !refuse;
    }
    void OnComplete(DownloadResult result) override {
        // The hook runs first and without lock_, so a waiting test is not released until it has
        // finished, and whatever it wrote can be read once Wait returns.
        if (onComplete) onComplete();
        Notice("complete:" + std::to_string(result));
        std::lock_guard<std::mutex> hold(lock_);
        seen_.result = result;
        ++seen_.completes;
        // Notified while lock_ is held: a waiter needs the lock to see completes, so it cannot
        // return from Wait and destroy the condition variable while this call is still using it.
        done_.notify_all();
    }

    // Waits (with a bound far above any working request) for OnComplete.
    Seen Wait() {
        std::unique_lock<std::mutex> hold(lock_);
        // The predicate covers an OnComplete that came before the wait began. If the bound passes,
        // the copy returned still has completes at 0 and result at -1, and the test's expectations
        // fail on those.
        done_.wait_for(hold, kGenerous, [this] { return seen_.completes > 0; });
        return seen_;
    }
    // Reads the record without waiting. It serves the starts that are refused, where no OnComplete
    // is due and Wait would sit out its full bound.
    Seen Now() {
        std::lock_guard<std::mutex> hold(lock_);
        return seen_;
    }

private:
    // Every overridden getter but WantsBody and IsCancelled passes its answer through here to have
    // its thread noted. The field is copied into the parameter before the lock is taken, so lock_
    // covers the thread set and not the settings; tests therefore fill in the settings before the
    // start.
    template <typename T>
    T Getter(T value) {
        std::lock_guard<std::mutex> hold(lock_);
        seen_.getterThreads.insert(std::this_thread::get_id());
        return value;
    }
    void Notice(const std::string& event, bool recordThread = true) {
        std::lock_guard<std::mutex> hold(lock_);
        if (recordThread) seen_.noticeThreads.insert(std::this_thread::get_id());
        // How many blocks a body arrives in depends on the network, so a run of them is recorded
        // as one "data" event. Three blocks followed by the end give "data", "complete:0", which
        // keeps the expected event lists the same from run to run.
        if (event == "data" && !seen_.events.empty() && seen_.events.back() == "data") return;
        seen_.events.push_back(event);
    }

    // Guards seen_, and is the mutex that done_ waits with.
    std::mutex lock_;
    std::condition_variable done_;
    Seen seen_;
};

// One nginx and one fault front serve all tests of the suite. A test asks for a URL made by Nginx,
// Localhost or Front, runs it with Fetch, then looks up what arrived by the URL's unique query:
// Logged reads nginx's log, FrontHeaders the front's. The front passes requests on to nginx and
// spoils the answers for the paths that have a rule, so both serve the same tree.
class HttpRequestTest : public ::testing::Test {
protected:
    // The order matters: the files exist before a server is asked for them, and nginx is up before
    // the front, which is given its port. If nginx does not come up, front_ stays null and SetUp
    // fails each test with a message.
    static void SetUpTestSuite() {
        folder_ = new tests::TempFolder("vastmoor-http");
        const std::string root = folder_->Path() + "/tree";
        std::filesystem::create_directories(root);
        // Needs three blocks of 16384 bytes, the last of them short: 40000 - 2 * 16384 = 7232.
        // Several range tests rely on that remainder.
        data_ = new std::string(Pattern(40000, 1));
        // Seven bytes past 1 MiB, so the size is not a multiple of the block size and the body
        // ends in a partial block.
        big_ = new std::string(Pattern((1 << 20) + 7, 2));
        WriteFile(root + "/data.bin", *data_);
        WriteFile(root + "/big.bin", *big_);
        // 100 bytes each, so that the front's cut after 60 leaves a body visibly shorter than its
        // stated length.
        for (const char* name : {"drop.bin", "head.bin", "garble.bin", "chunk.bin", "stall.bin"}) {
            WriteFile(root + "/" + name, Pattern(100, 3));
        }
        // As long as data.bin, unlike the other faulty files, because the test asks it for bytes
        // 16384-32767, which have to exist for a 206 to come back.
        WriteFile(root + "/shift.bin", *data_);
        nginx_ = new tests::Peer({kPython, tests::SandboxPath("download_server.py"), "--root", root});
        if (!nginx_->Ready()) return;
        front_ = new tests::Peer(
            {kPython, tests::SandboxPath("fault_front.py"), "--upstream",
             "127.0.0.1:" + std::to_string(nginx_->Port()), "--log", folder_->Path() + "/front.jsonl",
             "--rule", R"({"path": "/drop.bin", "fault": "drop", "after": 60})",
             "--rule", R"({"path": "/head.bin", "fault": "drop", "after": 60})",
             "--rule", R"({"path": "/garble.bin", "fault": "garble"})",
             "--rule", R"({"path": "/chunk.bin", "fault": "chunked_cut", "chunk": 16})",
             "--rule", R"({"path": "/shift.bin", "fault": "shift_range"})",
             "--rule", R"({"path": "/stall.bin", "fault": "stall"})"});
    }
    static void TearDownTestSuite() {
        // Taken down in the reverse of the start order: the front forwards to nginx, and both use
        // files in the folder, so the folder goes after them.
        delete front_;
        delete nginx_;
        delete folder_;
        delete data_;
        delete big_;
        front_ = nginx_ = nullptr;
        folder_ = nullptr;
    }
    void SetUp() override {
        // Checked here because an assertion fails the test it runs in: each test then stops with
        // the cause instead of dereferencing a null peer.
        ASSERT_TRUE(nginx_ != nullptr && nginx_->Ready()) << "nginx did not start";
        ASSERT_TRUE(front_ != nullptr && front_->Ready()) << "the fault front did not start";
    }

    // A URL of nginx (or the front) that no other request of the run asks for.
    static std::string Nginx(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(nginx_->Port()) + Unique(path);
    }
    // The same server as Nginx under another host name. The cookie jar tells hosts apart by name,
    // so cookies set through here do not reach requests to 127.0.0.1.
    static std::string Localhost(const std::string& path) {
        return "http://localhost:" + std::to_string(nginx_->Port()) + Unique(path);
    }
    static std::string Front(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(front_->Port()) + Unique(path);
    }
    // The number makes the URI a key into logs that the whole suite shares: "/data.bin" becomes
    // "/data.bin?n=1", then "/data.bin?n=2". The front's rules name the bare path and apply all
    // the same.
    static std::string Unique(const std::string& path) {
        static std::atomic<int> counter{0};
        return path + "?n=" + std::to_string(++counter);
    }
    // A new log file in the suite's folder for a peer of one test.
    static std::string PeerLog() {
        static int count = 0;
        return folder_->Path() + "/peer-" + std::to_string(++count) + ".jsonl";
    }
    static std::string UriOf(const std::string& url) {
        return url.substr(url.find('/', std::string("http://").size()));
    }

    static Access Logged(const std::string& url) {
        const std::string uri = UriOf(url);
        // Compares the parsed URI as a whole; a plain text search for "?n=1" would also accept the
        // line of "?n=12".
        return ParseAccess(WaitForLine(nginx_->Text("access_log"), [&uri](const std::string& line) {
            return ParseAccess(line).uri == uri;
        }));
    }

    // The headers the front received for a URL, in order, as name/value pairs.
    static std::vector<std::pair<std::string, std::string>> FrontHeaders(const std::string& url) {
        const std::string uri = UriOf(url);
        const std::string line = WaitForLine(front_->Text("log"), [&uri](const std::string& text) {
            // The closing quote is part of the search text for the same reason: without it "?n=1"
            // would match the record of "?n=12". The spacing after the colon has to be what the
            // front writes.
            return text.find("\"target\": \"" + uri + "\"") != std::string::npos;
        });
        std::vector<std::pair<std::string, std::string>> headers;
        if (line.empty()) return headers;
        json::Object record;
        json::Reader::Read(record, line);
        // The record holds an array of two-element arrays and not an object, so the order of the
        // headers and repeated names survive into the comparison.
        for (const auto& pair : record.Find("headers")->element.ConstCast<json::Array>()) {
            const auto& both = pair.ConstCast<json::Array>();
            auto at = both.begin();
            const std::string name = at->ConstCast<json::String>().Value();
            headers.emplace_back(name, (++at)->ConstCast<json::String>().Value());
        }
        return headers;
    }

    static Probe::Seen Fetch(Probe& probe, const std::string& url) {
        // A failed expectation does not end the function, so a start that is refused still goes on
        // to Wait and takes its full bound before the test reports result -1.
        EXPECT_TRUE(StartHttpRequest(url.c_str(), &probe)) << url;
        return probe.Wait();
    }

    // Pointers, so that they are built in SetUpTestSuite and destroyed in TearDownTestSuite rather
    // than at program start and exit.
    static tests::TempFolder* folder_;
    static tests::Peer* nginx_;
    static tests::Peer* front_;
    static std::string* data_;
    static std::string* big_;
};

tests::TempFolder* HttpRequestTest::folder_ = nullptr;
tests::Peer* HttpRequestTest::nginx_ = nullptr;
tests::Peer* HttpRequestTest::front_ = nullptr;
std::string* HttpRequestTest::data_ = nullptr;
std::string* HttpRequestTest::big_ = nullptr;

TEST_F(HttpRequestTest, RequestsReachTheServerAsAsked) {
    struct Case {
        const char* name;
        const char* path;
        std::function<void(Probe&)> shape;
        const char* method;
        const char* range;
        int status;
        int64_t bytes;
    };
    // Ranges include both ends: {0, 16383} is 16384 bytes and {39990, 39999} is 10. A probe that
    // leaves its range alone sends no Range header, which the log shows as "-".
    const Case cases[] = {
        {"first block", "/data.bin", [](Probe& p) { p.range = {0, 16383}; }, "GET",
         "bytes=0-16383", 206, 16384},
        {"whole file", "/data.bin", [](Probe&) {}, "GET", "-", 200, 40000},
        {"last bytes", "/data.bin", [](Probe& p) { p.range = {39990, 39999}; }, "GET",
         "bytes=39990-39999", 206, 10},
        {"head", "/data.bin", [](Probe& p) { p.wantsBody = false; }, "HEAD", "-", 200, 0},
        // The echo answers chunked: the log counts its framing, so only the body is compared.
        {"post", "/_/echo/x", [](Probe& p) { p.post = "name=value&other=2"; }, "POST", "-", 200,
         -1},
        {"other verb with a body", "/_/echo/x",
         [](Probe& p) {
             // The explicit verb replaces the one the base class would choose, while the post data
             // still becomes the body that the echo returns.
             p.verb = "PUT";
             p.post = "put body";
         },
         "PUT", "-", 200, -1},
        {"old date", "/data.bin",
         [](Probe& p) { p.ifModifiedSince = "Thu, 01 Jan 1970 00:00:01 GMT"; }, "GET", "-", 200,
         40000},
        {"cookie", "/data.bin", [](Probe& p) { p.cookie = {"session", "abc123"}; }, "GET", "-",
         200, 40000},
        {"own agent", "/data.bin", [](Probe& p) { p.userAgent = "Other Agent/2.0"; }, "GET", "-",
         200, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probe probe;
        c.shape(probe);
        // Cookies stay on the process's jar: they go to localhost, so that the other tests'
        // requests (to 127.0.0.1) never carry them.
        const std::string url = probe.cookie.name != nullptr ? Localhost(c.path) : Nginx(c.path);
        const Probe::Seen seen = Fetch(probe, url);
        EXPECT_EQ(seen.result, kDownloadSuccess);
        EXPECT_EQ(seen.completes, 1);
        // Read after Fetch, and by polling, because nginx writes its log line once the answer has
        // been sent and the client may be told of the end first.
        const Access access = Logged(url);
        EXPECT_EQ(access.method, c.method);
        EXPECT_EQ(access.range, c.range);
        EXPECT_EQ(access.status, c.status);
        if (c.bytes >= 0) {
            EXPECT_EQ(access.bytes, c.bytes);
            EXPECT_EQ(static_cast<int64_t>(seen.body.size()), c.bytes);
        }
        EXPECT_EQ(access.agent, probe.userAgent ? probe.userAgent : "Quillmar Web Client");
        EXPECT_EQ(access.ifModifiedSince, probe.ifModifiedSince ? probe.ifModifiedSince : "-");
        if (probe.cookie.name != nullptr) {
            // Searched for and not compared whole, since the jar may add other cookies it holds
            // for this host.
            EXPECT_NE(access.cookie.find("session=abc123"), std::string::npos) << access.cookie;
        }
        // The order picks what the body should be: an echo returns the post data, a range its
        // slice of the file, a plain GET the whole file. HEAD matches none of these; its empty
        // body was already checked through the byte count of 0.
        if (probe.post != nullptr) {
            EXPECT_EQ(seen.body, probe.post);
        } else if (probe.range.first >= 0) {
            EXPECT_EQ(seen.body, data_->substr(probe.range.first, c.bytes));
        } else if (probe.wantsBody) {
            EXPECT_EQ(seen.body, *data_);
        }
    }
}

// Compares the complete list of headers, so one that libcurl would add by itself, such as its
// default Accept, fails the test just as a missing or misplaced one does.
TEST_F(HttpRequestTest, OnlyThePartsLinesGoOutInTheirOrder) {
    using Lines = std::vector<std::pair<std::string, std::string>>;
    const std::string host = "127.0.0.1:" + std::to_string(front_->Port());
    {
        Probe probe;
        probe.ifModifiedSince = "Thu, 01 Jan 1970 00:00:01 GMT";
        probe.range = {0, 99};
        probe.authorization = "Bearer token";
        // Given out of order on purpose: X-Alpha is expected before X-Beta, so extra headers go
        // out sorted by name. X-Empty has to go out as a line too, although libcurl drops a custom
        // header written as a name and colon with nothing after it.
        probe.extra = std::make_unique<HeaderMap>(
            HeaderMap{{"X-Beta", "2"}, {"X-Alpha", "1"}, {"X-Empty", ""}});
        const std::string url = Front("/data.bin");
        EXPECT_EQ(Fetch(probe, url).result, kDownloadSuccess);
        EXPECT_EQ(FrontHeaders(url),
                  (Lines{{"Host", host},
                         {"User-Agent", "Quillmar Web Client"},
                         {"If-Modified-Since", "Thu, 01 Jan 1970 00:00:01 GMT"},
                         {"Range", "bytes=0-99"},
                         {"Authorization", "Bearer token"},
                         {"X-Alpha", "1"},
                         {"X-Beta", "2"},
                         {"X-Empty", ""}}));
    }
    // The cast gives both elements the type const char*, without which the loop's list has no
    // common type. Null stands for a callback that names no content type, and the request then
    // says "text/html". The Content-Length of 8 is the number of characters in the JSON text.
    for (const char* type : {static_cast<const char*>(nullptr), "application/json"}) {
        Probe probe;
        probe.post = "{\"a\": 1}";
        probe.contentType = type;
        const std::string url = Front("/_/echo/x");
        const Probe::Seen seen = Fetch(probe, url);
        EXPECT_EQ(seen.result, kDownloadSuccess);
        EXPECT_EQ(seen.body, probe.post);
        EXPECT_EQ(FrontHeaders(url), (Lines{{"Host", host},
                                            {"User-Agent", "Quillmar Web Client"},
                                            {"Content-Type", type ? type : "text/html"},
                                            {"Content-Length", "8"}}));
    }
    {
        // An extra "Host" stands in for the URL's (the server list names its servers so).
        Probe probe;
        // One Host line is expected, so the extra header replaces the one derived from the URL and
        // is not sent beside it. The connection still goes to the address in the URL.
        probe.extra = std::make_unique<HeaderMap>(HeaderMap{{"Host", "downloads.quillmar.example"}});
        const std::string url = Front("/data.bin");
        EXPECT_EQ(Fetch(probe, url).result, kDownloadSuccess);
        EXPECT_EQ(FrontHeaders(url), (Lines{{"Host", "downloads.quillmar.example"},
                                            {"User-Agent", "Quillmar Web Client"}}));
    }
}

// Uses localhost, where the cookie case of an earlier test may have left "session" in the jar. The
// "-" in the log therefore shows that neither this probe's own cookie nor a stored one is sent.
TEST_F(HttpRequestTest, CookiesStayOffWhenDisabled) {
    Probe setter;
    setter.cookie = {"kept", "1"};
    setter.noCookies = true;
    const std::string url = Localhost("/data.bin");
    EXPECT_EQ(Fetch(setter, url).result, kDownloadSuccess);
    EXPECT_EQ(Logged(url).cookie, "-");
}

// Each case is to be refused by the start itself: it returns false and the callback hears nothing,
// so completes stays 0. A caller may then release its callback at once, without waiting for an
// OnComplete.
TEST_F(HttpRequestTest, StartsThatCannotBeMadeWhole) {
    const std::string url = Nginx("/data.bin");
    struct Case {
        const char* name;
        std::string url;
        std::function<void(Probe&)> shape;
    };
    // A carriage return or line feed inside a value would end the header line early and begin
    // another. The NUL needs the explicit length of 3, as the literal would otherwise stop after
    // "a".
    const std::string cr = "a\rb", lf = "a\nb", nul = std::string("a\0b", 3);
    std::vector<Case> cases = {
        {"last before first", url, [](Probe& p) { p.range = {10, 5}; }},
        {"open first", url, [](Probe& p) { p.range = {-1, 5}; }},
        {"open last", url, [](Probe& p) { p.range = {5, -1}; }},
        {"other negatives", url, [](Probe& p) { p.range = {-2, -2}; }},
        {"empty URL", "", [](Probe&) {}},
        {"other scheme", "ftp://127.0.0.1/data.bin", [](Probe&) {}},
        {"no host", "http://", [](Probe&) {}},
        {"only a port", "http://:80/x", [](Probe&) {}},
        {"port out of range", "http://127.0.0.1:99999/x", [](Probe&) {}},
        {"not a URL", "data bin", [](Probe&) {}},
        {"verb with a space", url, [](Probe& p) { p.verb = "GE T"; }},
        {"empty verb", url, [](Probe& p) { p.verb = ""; }},
    };
    // These settings are C strings, which end at the first NUL, so that character is tried further
    // down with the extra headers. The lambdas keep bare pointers into cr and lf, which live until
    // the end of the test.
    for (const std::string* bad : {&cr, &lf}) {
        const char* text = bad->c_str();
        cases.push_back({"user agent", url, [text](Probe& p) { p.userAgent = text; }});
        cases.push_back({"authorization", url, [text](Probe& p) { p.authorization = text; }});
        cases.push_back({"if-modified-since", url, [text](Probe& p) { p.ifModifiedSince = text; }});
        cases.push_back({"content type", url, [text](Probe& p) {
                             // A content type is sent along with a body, so the case needs post
                             // data for the bad text to matter.
                             p.post = "x";
                             p.contentType = text;
                         }});
        cases.push_back({"cookie name", url, [text](Probe& p) { p.cookie = {text, "v"}; }});
        cases.push_back({"cookie value", url, [text](Probe& p) { p.cookie = {"n", text}; }});
    }
    for (const std::string* bad : {&cr, &lf, &nul}) {
        // Copied as a std::string so that the lambda keeps all three characters, the NUL included,
        // and hands them to HeaderMap unshortened.
        const std::string text = *bad;
        cases.push_back({"extra value", url, [text](Probe& p) {
                             p.extra = std::make_unique<HeaderMap>(HeaderMap{{"X-A", text}});
                         }});
        cases.push_back({"extra name", url, [text](Probe& p) {
                             p.extra = std::make_unique<HeaderMap>(HeaderMap{{text, "v"}});
                         }});
        cases.push_back({"host value", url, [text](Probe& p) {
                             p.extra = std::make_unique<HeaderMap>(HeaderMap{{"Host", text}});
                         }});
    }
    // Written out, this name would reach the server as a header "X-A" with the value "b: v", a
    // different header from the one asked for.
    cases.push_back({"name with a colon", url, [](Probe& p) {
                         p.extra = std::make_unique<HeaderMap>(HeaderMap{{"X-A: b", "v"}});
                     }});
    cases.push_back({"empty name", url, [](Probe& p) {
                         p.extra = std::make_unique<HeaderMap>(HeaderMap{{"", "v"}});
                     }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probe probe;
        c.shape(probe);
        const bool started = StartHttpRequest(c.url.c_str(), &probe);
        EXPECT_FALSE(started);
        if (started) probe.Wait();  // the probe must outlive what was started by mistake
        EXPECT_EQ(probe.Now().completes, started ? 1 : 0);
    }
    Probe probe;
    EXPECT_FALSE(StartHttpRequest(nullptr, &probe));
    EXPECT_FALSE(StartHttpRequest(url.c_str(), nullptr));
}

TEST_F(HttpRequestTest, Results) {
    ClosedPort closed;
    // Port 0 would mean that no port was obtained, and the "closed port" case would then not test
    // a refused connection.
    ASSERT_NE(closed.Port(), 0);
    struct Case {
        const char* name;
        std::string url;
        std::function<void(Probe&)> shape;
        int status;  // -2: none reported
        DownloadResult result;
        // Bytes that OnData accepted; -1 leaves them unchecked, as for the cancelled body, whose
        // first block may have any size.
        int64_t bodyBytes;
    };
    // For ranges the rule is that no byte from a wrong offset reaches the callback. A 200 in reply
    // to {0, 99} starts at the right place, so its first 100 bytes are kept and the rest dropped;
    // in reply to {16384, 32767} it starts wrongly and fails with no data. A 206 for another
    // offset fails likewise. {32768, 50000} reaches past the end of 40000 bytes and succeeds with
    // the 7232 there are.
    const std::vector<Case> cases = {
        {"304", Nginx("/_/status/304/x"), [](Probe&) {}, 304, kDownloadNotModified, 0},
        {"400", Nginx("/_/status/400/x"), [](Probe&) {}, 400, kDownloadBadRequest, 0},
        {"403", Nginx("/_/status/403/x"), [](Probe&) {}, 403, kDownloadForbidden, 0},
        {"404", Nginx("/_/status/404/x"), [](Probe&) {}, 404, kDownloadNotFound, 0},
        {"500", Nginx("/_/status/500/x"), [](Probe&) {}, 500, kDownloadFailed, 0},
        {"garbled status line", Front("/garble.bin"), [](Probe&) {}, 0, kDownloadFailed, 0},
        {"60 of 100 bytes", Front("/drop.bin"), [](Probe&) {}, 200, kDownloadLengthMismatch, 60},
        {"60 of 100 bytes, head", Front("/head.bin"), [](Probe& p) { p.wantsBody = false; }, 200,
         kDownloadSuccess, 0},
        {"chunked body cut", Front("/chunk.bin"), [](Probe&) {}, 200, kDownloadFailed, 50},
        {"cancelled in the body", Nginx("/big.bin"), [](Probe& p) { p.cancelAtBlock = 0; }, 200,
         kDownloadCancelled, -1},
        {"headers, then silence", Front("/stall.bin"), [](Probe& p) { p.timeout = 500; }, 200,
         kDownloadTimeout, 0},
        {"get without wanting the body", Nginx("/big.bin"),
         [](Probe& p) {
             // The explicit GET makes nginx answer with a body that WantsBody then declines. The
             // request counts as a success and OnData receives nothing.
             p.verb = "GET";
             p.wantsBody = false;
         },
         200, kDownloadSuccess, 0},
        {"refused block", Nginx("/data.bin"), [](Probe& p) { p.refuseAtBlock = 0; }, 200,
         kDownloadRefused, 0},
        {"closed port", "http://127.0.0.1:" + std::to_string(closed.Port()) + "/x",
         [](Probe&) {}, -2, kDownloadCannotConnect, 0},
        {"range ignored past 0", Nginx("/_/norange/data.bin"),
         [](Probe& p) { p.range = {16384, 32767}; }, 200, kDownloadFailed, 0},
        {"range ignored at 0", Nginx("/_/norange/data.bin"), [](Probe& p) { p.range = {0, 99}; },
         200, kDownloadSuccess, 100},
        {"range answered elsewhere", Front("/shift.bin"),
         [](Probe& p) { p.range = {16384, 32767}; }, 206, kDownloadFailed, 0},
        {"range past the end", Nginx("/data.bin"), [](Probe& p) { p.range = {40000, 40010}; },
         416, kDownloadFailed, 0},
        {"range beyond the end", Nginx("/data.bin"), [](Probe& p) { p.range = {32768, 50000}; },
         206, kDownloadSuccess, 7232},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probe probe;
        c.shape(probe);
        const Probe::Seen seen = Fetch(probe, c.url);
        EXPECT_EQ(seen.result, c.result);
        EXPECT_EQ(seen.completes, 1);
        EXPECT_EQ(seen.status, c.status);
        if (c.bodyBytes >= 0) {
            EXPECT_EQ(static_cast<int64_t>(seen.body.size()), c.bodyBytes);
        }
        // One call means that no further block was delivered after the callback refused one or
        // asked to stop.
        if (c.result == kDownloadRefused || c.result == kDownloadCancelled) {
            EXPECT_EQ(seen.dataCalls, 1);
        }
        // The length would also fit 100 bytes from elsewhere in the file, so the content is
        // compared as well.
        if (c.name == std::string("range ignored at 0")) {
            EXPECT_EQ(seen.body, data_->substr(0, 100));
        }
        if (c.name == std::string("range beyond the end")) {
            EXPECT_EQ(seen.body, data_->substr(32768));
        }
    }
}

TEST_F(HttpRequestTest, SilentServerEndsByTimeOutOrCancel) {
    // The server stays silent for 30 s; both ends come long before.
    const auto started = std::chrono::steady_clock::now();
    Probe timed;
    // In milliseconds. The status stays at -2 because no header arrived, in contrast to the
    // stalled answer in Results, where 200 was told before the time-out.
    timed.timeout = 500;
    const Probe::Seen late = Fetch(timed, Nginx("/_/silent/x"));
    EXPECT_EQ(late.result, kDownloadTimeout);
    EXPECT_EQ(late.status, -2);

    Probe cancelled;
    ASSERT_TRUE(StartHttpRequest(Nginx("/_/silent/y").c_str(), &cancelled));
    // Set after the start and while the server sends nothing, so the request has to ask
    // IsCancelled even when no data comes in.
    cancelled.cancel = true;
    const Probe::Seen stopped = cancelled.Wait();
    EXPECT_EQ(stopped.result, kDownloadCancelled);
    EXPECT_EQ(stopped.completes, 1);
    // The limit lies below the server's 30 s of silence and below the second probe's own timeout
    // of 60 s, so neither of those can be what ended the requests.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(HttpRequestTest, CallbacksComeInOrderOnTheRequestsThread) {
    Probe probe;
    // Covers the whole file, so the status is 206 while the length told is still 40000.
    probe.range = {0, 40000 - 1};
    const Probe::Seen seen = Fetch(probe, Nginx("/data.bin"));
    // The first "wants" is the default GetVerb's, on the caller's thread.
    EXPECT_EQ(seen.events, (std::vector<std::string>{"wants", "started", "status:206", "modified",
                                                     "length:40000", "wants", "data",
                                                     "complete:0"}));
    EXPECT_LE(seen.largestBlock, 16384u);
    EXPECT_EQ(seen.body, *data_);
    // The settings are collected on the thread that calls StartHttpRequest, whereas the events
    // come on one single other thread.
    EXPECT_EQ(seen.getterThreads, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(seen.noticeThreads.size(), 1u);
    EXPECT_EQ(seen.noticeThreads.count(std::this_thread::get_id()), 0u);

    // Without a Content-Length (a chunked answer cut short), the length told is 0.
    Probe chunked;
    EXPECT_EQ(Fetch(chunked, Front("/chunk.bin")).events,
              (std::vector<std::string>{"wants", "started", "status:200", "modified", "length:0", "wants",
                                        "data", "complete:1"}));
}

TEST_F(HttpRequestTest, RangesOfOneFileShareAConnection) {
    std::vector<std::string> connections;
    // One after another: Fetch waits for the end of each request, so its connection is free for
    // the next. The third range runs to 49151, past the end of the file; the body and substr both
    // stop at 40000 and give 7232 bytes.
    for (int64_t first : {0, 16384, 32768}) {
        Probe probe;
        probe.range = {first, first + 16383};
        const std::string url = Nginx("/data.bin");
        const Probe::Seen seen = Fetch(probe, url);
        EXPECT_EQ(seen.result, kDownloadSuccess);
        EXPECT_EQ(seen.body, data_->substr(first, 16384));
        connections.push_back(Logged(url).connection);
    }
    EXPECT_EQ(connections[0], connections[1]);
    EXPECT_EQ(connections[1], connections[2]);
}

TEST_F(HttpRequestTest, ManyRequestsAtOnceEachGetTheirOwnBytes) {
    // Ranges beside answers that break their connections, so that the shared connection pool
    // hands connections out and loses them at the same time.
    constexpr int kCount = 24;
    // Held by pointer because a running request keeps the probe's address, which must not change
    // when the vector grows.
    std::vector<std::unique_ptr<Probe>> probes;
    std::vector<DownloadResult> expected;
    for (int i = 0; i < kCount; ++i) {
        probes.push_back(std::make_unique<Probe>());
        Probe& probe = *probes.back();
        std::string url;
        switch (i % 4) {
            case 0:
            case 1:
                // Neighbouring ranges overlap but start 1000 bytes apart, so bytes delivered to
                // the wrong request differ from what it expects.
                probe.range = {i * 1000, i * 1000 + 2999};
                url = Nginx("/data.bin");
                expected.push_back(kDownloadSuccess);
                break;
            case 2:
                url = Front("/drop.bin");
                expected.push_back(kDownloadLengthMismatch);
                break;
            default:
                probe.cancelAtBlock = 0;
                url = Nginx("/big.bin");
                expected.push_back(kDownloadCancelled);
                break;
        }
        // All requests are started before the first is waited for; waiting inside this loop would
        // run them one by one.
        ASSERT_TRUE(StartHttpRequest(url.c_str(), &probe));
    }
    for (int i = 0; i < kCount; ++i) {
        const Probe::Seen seen = probes[i]->Wait();
        EXPECT_EQ(seen.result, expected[i]) << i;
        EXPECT_EQ(seen.completes, 1) << i;
        if (i % 4 < 2) {
            EXPECT_EQ(seen.body, data_->substr(i * 1000, 3000)) << i;
        }
    }
}

TEST_F(HttpRequestTest, SynchronousStartFromARequestsThreadIsRefused) {
    Probe outer;
    // Three states: -1 if the hook did not run, 0 if the inner start was refused, 1 if it was
    // accepted.
    std::atomic<int> nested{-1};
    const std::string url = Nginx("/data.bin");
    // An HttpCallback makes the start wait until its request has ended. Called from a request's
    // thread, that would hold up the very thread that runs callbacks, so the start has to return
    // false. The reference to nested is good because Fetch returns only after this hook has
    // finished.
    outer.onComplete = [&nested, url] {
        System_Streaming::HttpCallback inner;
        nested = StartHttpRequest(url.c_str(), &inner) ? 1 : 0;
    };
    EXPECT_EQ(Fetch(outer, Nginx("/data.bin")).result, kDownloadSuccess);
    EXPECT_EQ(nested.load(), 0);
}

TEST_F(HttpRequestTest, HttpsIsVerified) {
    tests::TempFolder tree("vastmoor-https");
    WriteFile(tree.Path() + "/data.bin", *data_);
    tests::Peer named({kPython, tests::SandboxPath("download_server.py"), "--root", tree.Path(),
                       "--tls"});
    // Listens on another loopback address with a certificate made out to a different name, so only
    // the name is at fault once its own CA is given.
    tests::Peer misnamed({kPython, tests::SandboxPath("download_server.py"), "--root", tree.Path(),
                          "--server", "127.0.0.2", "--tls", "--tls-names", "elsewhere.example"});
    ASSERT_TRUE(named.Ready());
    ASSERT_TRUE(misnamed.Ready());
    const std::string good = "https://127.0.0.1:" + std::to_string(named.Port()) + "/data.bin";
    const std::string wrongName =
        "https://127.0.0.2:" + std::to_string(misnamed.Port()) + "/data.bin";
    struct Case {
        const char* name;
        std::string url;
        std::string ca;
        DownloadResult result;
    };
    // The wrong-name case trusts the CA that signed the certificate, so its failure comes from the
    // name alone. The unknown-CA case follows a success on the same server, so it also covers a
    // connection left in the shared pool: having been accepted under the earlier CA must not let
    // it serve this request.
    for (const Case& c : {Case{"test CA", good, named.Text("ca"), kDownloadSuccess},
                          Case{"unknown CA", good, "", kDownloadFailed},
                          Case{"wrong name", wrongName, misnamed.Text("ca"), kDownloadFailed}}) {
        SCOPED_TRACE(c.name);
        // The setting is process-wide and read when a request starts, so it has to be in place
        // before Fetch and is put back to empty at the end for the tests that follow.
        SetCaFile(c.ca);
        Probe probe;
        probe.range = {0, 16383};
        const Probe::Seen seen = Fetch(probe, c.url);
        EXPECT_EQ(seen.result, c.result);
        // A peer that fails verification delivers no body at all.
        EXPECT_EQ(seen.body, c.result == kDownloadSuccess ? data_->substr(0, 16384) : "");
    }
    SetCaFile("");
}

TEST_F(HttpRequestTest, RedirectsAreFollowedTenTimesAtMost) {
    const std::string target = Nginx("/data.bin");
    tests::Peer onward({kPython, tests::SandboxPath("recording_proxy.py"), "--log", PeerLog(),
                        "--redirect", target});
    tests::Peer loop({kPython, tests::SandboxPath("recording_proxy.py"), "--log", PeerLog(),
                      "--redirect", "/again"});
    ASSERT_TRUE(onward.Ready());
    ASSERT_TRUE(loop.Ready());
    Probe followed;
    // The range has to be sent again to the target of the redirect; the target's log line and the
    // 100 bytes from offset 100 show that it was.
    followed.range = {100, 199};
    const Probe::Seen seen =
        Fetch(followed, "http://127.0.0.1:" + std::to_string(onward.Port()) + "/first");
    EXPECT_EQ(seen.result, kDownloadSuccess);
    EXPECT_EQ(seen.status, 206);  // only the last answer is told
    EXPECT_EQ(seen.body, data_->substr(100, 100));
    EXPECT_EQ(Logged(target).range, "bytes=100-199");

    Probe looping;
    const Probe::Seen endless =
        Fetch(looping, "http://127.0.0.1:" + std::to_string(loop.Port()) + "/again");
    EXPECT_EQ(endless.result, kDownloadFailed);
    // The redirect answers themselves are not reported, and no final answer ever came, so
    // OnStatusCode was not called.
    EXPECT_EQ(endless.status, -2);
    // The peer is stopped before its log is read, so that no line is still to be written when they
    // are counted.
    loop.Stop();
    std::istringstream lines(ReadFile(loop.Text("log")));
    int requests = 0;
    for (std::string line; std::getline(lines, line);) ++requests;
    // The first request and ten followed redirects; the eleventh redirect is where the request
    // gives up.
    EXPECT_EQ(requests, 1 + 10);
}

TEST_F(HttpRequestTest, HttpsNeverRedirectsToPlainHttp) {
    tests::TempFolder tree("vastmoor-https");
    WriteFile(tree.Path() + "/data.bin", *data_);
    tests::Peer secure({kPython, tests::SandboxPath("download_server.py"), "--root", tree.Path(),
                        "--tls"});
    ASSERT_TRUE(secure.Ready());
    // The redirecting server borrows this server's certificate and key, so the one CA set below
    // verifies both hops and a failure cannot come from the certificate of the first.
    const std::string tls = secure.Text("prefix") + "/tls/";
    const std::string plain = Nginx("/data.bin");
    const std::string secured = "https://127.0.0.1:" + std::to_string(secure.Port()) + "/data.bin";
    SetCaFile(secure.Text("ca"));
    // The https target is the control: the same redirect succeeds there, which leaves the plain
    // scheme as the cause of the other failure.
    for (const auto& [to, result] : {std::pair{plain, kDownloadFailed}, {secured, kDownloadSuccess}}) {
        SCOPED_TRACE(to);
        tests::Peer origin({kPython, tests::SandboxPath("recording_proxy.py"), "--log", PeerLog(),
                            "--redirect", to,
                            "--tls-cert", tls + "server.crt", "--tls-key", tls + "server.key"});
        ASSERT_TRUE(origin.Ready());
        Probe probe;
        const Probe::Seen seen =
            Fetch(probe, "https://127.0.0.1:" + std::to_string(origin.Port()) + "/x");
        EXPECT_EQ(seen.result, result);
        EXPECT_EQ(seen.body, result == kDownloadSuccess ? *data_ : "");
    }
    SetCaFile("");
    // nginx logs requests in turn: had the plain one been sent, it would come before this one.
    const std::string marker = Nginx("/data.bin");
    Probe after;
    EXPECT_EQ(Fetch(after, marker).result, kDownloadSuccess);
    EXPECT_EQ(Logged(marker).uri, UriOf(marker));
    // The blank after the URI ends the field in the log format, so the line of a longer number is
    // not mistaken for this one.
    EXPECT_EQ(ReadFile(nginx_->Text("access_log")).find(UriOf(plain) + " "), std::string::npos);
}

TEST_F(HttpRequestTest, LoopbackNeverGoesThroughTheProxy) {
    tests::Peer proxy({kPython, tests::SandboxPath("recording_proxy.py"), "--log", PeerLog()});
    ASSERT_TRUE(proxy.Ready());
    const std::string named = "http://downloads.quillmar.example/x";
    {
        // The lower-case name matters: for http URLs libcurl ignores the upper-case HTTP_PROXY.
        tests::ScopedEnv httpProxy("http_proxy",
                                   ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str());
        // Both exemption variables are overridden as well, so that a list in the surrounding
        // environment cannot be what keeps loopback off the proxy.
        tests::ScopedEnv noProxy("no_proxy", nullptr);
        tests::ScopedEnv noProxyUpper("NO_PROXY", nullptr);
        for (const std::string& url : {Nginx("/data.bin"), Localhost("/data.bin")}) {
            SCOPED_TRACE(url);
            Probe probe;
            EXPECT_EQ(Fetch(probe, url).result, kDownloadSuccess);
            EXPECT_EQ(Logged(url).method, "GET");
        }
        Probe direct;
        direct.direct = true;
        EXPECT_EQ(Fetch(direct, Nginx("/data.bin")).result, kDownloadSuccess);

        // The control for the requests above: it shows that the proxy setting is in force. The
        // host lies in a reserved domain that does not resolve, so the answer can only come from
        // the proxy.
        Probe proxied;
        const Probe::Seen seen = Fetch(proxied, named);
        EXPECT_EQ(seen.result, kDownloadSuccess);
        EXPECT_EQ(seen.body, "proxied " + named);
    }
    proxy.Stop();
    std::istringstream lines(ReadFile(proxy.Text("log")));
    std::vector<std::string> targets;
    std::vector<std::string> headerNames;
    for (std::string line; std::getline(lines, line);) {
        json::Object record;
        json::Reader::Read(record, line);
        targets.push_back(record.Find("target")->element.ConstCast<json::String>().Value());
        for (const auto& pair : record.Find("headers")->element.ConstCast<json::Array>()) {
            headerNames.push_back(
                pair.ConstCast<json::Array>().begin()->ConstCast<json::String>().Value());
        }
    }
    // One entry means that neither the loopback requests nor the direct one reached the proxy. The
    // header names were gathered over all records, so they belong to this one request; libcurl
    // would normally add Proxy-Connection to it.
    EXPECT_EQ(targets, std::vector<std::string>{named});
    // Nothing of the proxy's own either.
    EXPECT_EQ(headerNames, (std::vector<std::string>{"Host", "User-Agent"}));
}

TEST_F(HttpRequestTest, HttpCallbackReturnsWithTheWholeBody) {
    System_Streaming::HttpCallback callback;
    EXPECT_TRUE(StartHttpRequest(Nginx("/big.bin").c_str(), &callback));
    // Synchronous: the answer is whole when the start returns.
    EXPECT_EQ(callback.Result(), kDownloadSuccess);
    EXPECT_EQ(callback.ByteCount(), static_cast<int64_t>(big_->size()));
    EXPECT_TRUE(callback.Body() == *big_) << "the body differs from the file";

    callback.SetTimeout(500);
    // Reset clears the body and the count and also puts the timeout back to its default, so a
    // callback that is used again needs its settings made after Reset, not before.
    callback.Reset();
    EXPECT_EQ(callback.Body(), "");
    EXPECT_EQ(callback.ByteCount(), 0);
    EXPECT_EQ(callback.GetTimeout(), 60000u);

    // The same callback again, its event reused.
    EXPECT_TRUE(StartHttpRequest(Nginx("/_/status/404/x").c_str(), &callback));
    EXPECT_EQ(callback.Result(), kDownloadNotFound);

    callback.Reset();
    // Cancelled before the start, yet the start returns true: the request is accepted and then
    // ends with kDownloadCancelled. Without that the silent server would hold up this thread.
    callback.SetCancelled(true);
    EXPECT_TRUE(StartHttpRequest(Nginx("/_/silent/x").c_str(), &callback));
    EXPECT_EQ(callback.Result(), kDownloadCancelled);
}

TEST(HttpCallback, RefusesABodyPastItsCap) {
    System_Streaming::HttpCallback callback;
    const std::string block(1 << 20, 'x');
    const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
    // Fills the callback exactly to its cap, which works out because kMaxBody is a multiple of the
    // 1 MiB block.
    for (size_t i = 0; i < System_Streaming::HttpCallback::kMaxBody / block.size(); ++i) {
        ASSERT_TRUE(callback.OnData(bytes, static_cast<uint32_t>(block.size())));
    }
    // At the cap an empty block is still accepted, while a single byte more is refused and not
    // counted.
    EXPECT_TRUE(callback.OnData(bytes, 0));
    EXPECT_FALSE(callback.OnData(bytes, 1));
    EXPECT_EQ(callback.ByteCount(), static_cast<int64_t>(System_Streaming::HttpCallback::kMaxBody));
}

TEST(HttpProxy, LoopbackStaysOnTheListWhateverTheEnvironmentAdds) {
    const std::string loopback = "127.0.0.0/8,::1,localhost";
    struct Case {
        const char* lower;
        const char* upper;
        std::string expected;
    };
    // An empty variable counts as unset, so {"", "b.example"} takes the upper-case one, whereas
    // {"a.example", "b.example"} takes the lower-case one and ignores the other. A "*" on its own
    // replaces the whole list; "*,a.example" is not that case and is appended to the loopback
    // entries like any other text.
    for (const Case& c : {Case{nullptr, nullptr, loopback}, {"", "", loopback},
                          {"a.example", nullptr, loopback + ",a.example"},
                          {nullptr, ".b.example,10.0.0.0/8", loopback + ",.b.example,10.0.0.0/8"},
                          {"a.example", "b.example", loopback + ",a.example"},
                          {"", "b.example", loopback + ",b.example"},
                          {"*", nullptr, "*"}, {"*,a.example", nullptr, loopback + ",*,a.example"}}) {
        EXPECT_EQ(Internal::NoProxyList(c.lower, c.upper), c.expected)
            << (c.lower ? c.lower : "(null)") << " / " << (c.upper ? c.upper : "(null)");
    }
}

TEST(HttpHeaders, ContentLength) {
    using Quillmar::URL::Headers::ParseContentLength;
    struct Case {
        const char* text;
        int64_t expected;  // -1: refused
    };
    // INT64_MAX is the largest value taken, and one more is refused instead of wrapping round to a
    // negative number. Blanks around the digits are allowed, blanks between them are not, and a
    // sign is refused even when it is a plus.
    for (const Case& c : {Case{"0", 0}, {" 100 ", 100}, {"\t7", 7}, {"9223372036854775807", INT64_MAX},
                          {"3000000000", 3000000000}, {"9223372036854775808", -1}, {"-5", -1},
                          {"+5", -1}, {"", -1}, {" ", -1}, {"12a", -1}, {"1 2", -1},
                          {"0x10", -1}}) {
        const auto length = ParseContentLength(c.text);
        // A refusal can be folded into -1 because an accepted length is never negative.
        EXPECT_EQ(length.value_or(-1), c.expected) << "'" << c.text << "'";
    }
}

TEST(HttpHeaders, ContentRange) {
    using Quillmar::URL::Headers::ParseContentRange;
    struct Case {
        const char* text;
        bool valid;
        int64_t first, last, total;
    };
    for (const Case& c : {Case{"bytes 0-16383/40000", true, 0, 16383, 40000},
                          {"bytes 32768-39999/*", true, 32768, 39999, -1},
                          {"BYTES 5-5/6", true, 5, 5, 6},
                          {"bytes 5-4/40000", false, 0, 0, 0}, {"bytes 0-40000/40000", false, 0, 0, 0},
                          {"bytes */40000", false, 0, 0, 0}, {"bytes 0-1", false, 0, 0, 0}, {"bytes=0-1/2", false, 0, 0, 0},
                          {"items 0-1/2", false, 0, 0, 0}, {"bytes -1-2/3", false, 0, 0, 0},
                          {"bytes 0-99999999999999999999/*", false, 0, 0, 0}}) {
        const auto range = ParseContentRange(c.text);
        // Ends the test on a mismatch, so the fields below are compared only when both sides agree
        // that the range is valid.
        ASSERT_EQ(range.has_value(), c.valid) << c.text;
        if (range) {
            EXPECT_EQ(range->first, c.first) << c.text;
            EXPECT_EQ(range->last, c.last) << c.text;
            EXPECT_EQ(range->total, c.total) << c.text;
        }
    }
}

TEST(HttpHeaders, ResponseHeadKeepsOnlyTheLastAnswer) {
    using Quillmar::URL::Headers::ResponseHead;
    struct Case {
        const char* name;
        std::vector<const char*> lines;
        bool valid;
        int64_t length;
    };
    for (const Case& c : {
             // Valid with a length of -1 means that no length was told, which is not an error. The
             // same length twice is accepted, two different ones are not, and a chunked answer
             // sets its Content-Length aside. A new status line drops what came before, so the
             // redirect's unreadable "x" does no harm to the 9 that follows; a line after the
             // blank one is a trailer and leaves the length at 9.
             Case{"plain", {"HTTP/1.1 200 OK\r\n", "Content-Length: 12\r\n", "\r\n"}, true, 12},
             {"none", {"HTTP/1.1 200 OK\r\n", "\r\n"}, true, -1},
             {"garbage", {"HTTP/1.1 200 OK\r\n", "content-length: 1x\r\n", "\r\n"}, false, -1},
             {"repeated", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "Content-Length: 5\r\n", "\r\n"}, true, 5},
             {"two lengths", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "Content-Length: 6\r\n", "\r\n"}, false, -1},
             {"chunked", {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "Content-Length: 5\r\n", "\r\n"}, true, -1},
             {"after a redirect", {"HTTP/1.1 302 Found\r\n", "Location: /y\r\n", "Content-Length: x\r\n", "\r\n",
                                   "HTTP/1.1 200 OK\r\n", "Content-Length: 9\r\n", "\r\n"}, true, 9},
             {"trailer", {"HTTP/1.1 200 OK\r\n", "Content-Length: 9\r\n", "\r\n", "Content-Length: 1\r\n"}, true, 9},
         }) {
        SCOPED_TRACE(c.name);
        ResponseHead head;
        // Lines go in one at a time in the order received, line ends included, since the state
        // after each decides how the next is taken.
        for (const char* line : c.lines) head.Feed(line);
        EXPECT_TRUE(head.Ended());
        EXPECT_EQ(head.ContentLengthValid(), c.valid);
        EXPECT_EQ(head.ContentLength(), c.length);
    }
}

}  // namespace
