// Downloads through server lists against the sandbox's download servers (a private nginx on
// 127.0.0.2 and 127.0.0.3): failover, fast failures, bypasses and the race at one second.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/lock/Event.h"
#include "streaming/url/ServerList.h"
#include "streaming/url/ServerListTestSupport.h"
#include "tests/support/Peer.h"
#include "tests/support/TempFolder.h"

namespace Quillmar::URL {
namespace {

using namespace std::chrono_literals;

// Size in bytes of the one file the servers hand out. The tests compare whole bodies against
// Pattern(kFileSize) and look for this number in the access log.
constexpr size_t kFileSize = 300000;
// The slow servers answer about when DownloadURL gives up on them.
constexpr const char* kSlowSeconds = "1.0";
constexpr uint32_t kListGoneMs = 60000;

// Makes the same bytes on every call, as the seed is fixed: the file written at suite start and
// the expected body agree without being shared. The first state is 12345 x 1103515245 + 12345
// modulo 2^32 = 3554416254, so the first byte is 211.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (char& byte : bytes) {
        // Relies on unsigned arithmetic wrapping at 2^32; a signed state would overflow with
        // undefined behaviour.
        state = state * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat quickly: the
        // lowest byte has a period of 256, so a body with a block of that length lost in the
        // middle would still look right.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Collects a download; synchronous unless told otherwise.
class Collector : public DownloadCallback {
public:
    explicit Collector(bool synchronous = true, DownloadRange range = {})
        : synchronous_(synchronous), range_(range) {}
    // OnComplete signals this event, so the collector has to outlive its download. A test with an
    // asynchronous collector must see WaitDone succeed before letting it go.
    ~Collector() override { Lock::CloseEvent(done_); }

    bool IsSynchronous() override { return synchronous_; }
    // The event resets itself when a wait succeeds. A completion that comes before the wait is
    // kept, but the wait uses it up, so calling WaitDone after a synchronous download would time
    // out.
    void WaitForCompletion() override { Lock::WaitEvent(done_, Lock::kInfinite); }
    DownloadRange GetRange() override { return range_; }
    void OnResponseStarted() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++responseStarts_;
    }
    bool OnData(const uint8_t* data, uint32_t size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Data after a completion would come from a request that should be silent by then. It is
        // counted and still appended, so the body comparison notices it too.
        if (completions_ > 0) ++lateCalls_;
        body_.append(reinterpret_cast<const char*>(data), size);
        return true;
    }
    void OnComplete(DownloadResult result) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Only the first result is kept; a second completion raises the count but cannot hide
            // what came first.
            if (completions_++ == 0) result_ = result;
        }
        // Signalled after the result is stored and the mutex released, so a woken waiter finds the
        // result in place and can enter Get without blocking on this thread.
        Lock::SignalEvent(done_);
    }

    // For asynchronous use: true once OnComplete came.
    bool WaitDone(uint32_t timeoutMs) { return Lock::WaitEvent(done_, timeoutMs); }

    struct Seen {
        // Empty until a completion comes, so comparing it with an expected result fails when there
        // was none.
        std::optional<DownloadResult> result;
        int completions = 0;
        int responseStarts = 0;
        int lateCalls = 0;
        std::string body;
    };
    // Copies everything under one lock, so the counts, result and body belong to the same moment
    // even while a request is still running.
    Seen Get() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Filled by position: the order must follow the fields of Seen. Swapping two of the counts
        // would still compile.
        return {result_, completions_, responseStarts_, lateCalls_, body_};
    }

private:
    const bool synchronous_;
    const DownloadRange range_;
    Lock::EventHandle done_ = Lock::CreateAutoResetEvent();
    std::mutex mutex_;
    std::optional<DownloadResult> result_;
    int completions_ = 0;
    int responseStarts_ = 0;
    int lateCalls_ = 0;
    std::string body_;
};

// Returns a copy, since Entries() itself gives a temporary vector. The URL must match to the
// character: "/dist" and "/dist/" are different entries.
std::optional<ServerEntry> EntryOf(ServerList* list, const std::string& url) {
    for (const ServerEntry& entry : list->Entries()) {
        if (entry.url == url) return entry;
    }
    return std::nullopt;
}

// Weights in the list's current order: the first gets the highest.
void OrderAsAdded(ServerList* list) {
    // Fresh entries all score 146.41, so the weights alone decide: 146.41 x 99 goes before 146.41
    // x 98. 99 is the highest weight, as 100 modulo 100 is 0. The counter is shared so that copies
    // of the function go on counting together. It suits short lists and few shuffles: the 101st
    // draw would be -1, below the range a random source may give.
    auto next = std::make_shared<int32_t>(99);
    list->SetRandomSource([next] { return (*next)-- ; });
}

// A port on the address that refuses connections: bound, never listening.
class RefusingPort {
public:
    explicit RefusingPort(const char* address) {
        // Close-on-exec keeps a child process started meanwhile from inheriting the socket and
        // holding the port.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, which lets the system pick a free one; getsockname then tells which.
        // If any step fails, Port() remains 0, and the tests that need the port assert on that.
        sockaddr_in where{};
        where.sin_family = AF_INET;
        inet_pton(AF_INET, address, &where.sin_addr);
        socklen_t size = sizeof where;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&where), size) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &size) == 0) {
            port_ = ntohs(where.sin_port);
        }
    }
    ~RefusingPort() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor a second time.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// All tests share one pair of servers and one access log that grows through the suite, so a test
// that checks the log for something absent needs a path no other test asks for.
class ServerListDownload : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_ = new tests::TempFolder("vastmoor-serverlist");
        const std::string tree = temp_->Path() + "/tree";
        std::filesystem::create_directories(tree + "/dist");
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before the servers start.
        std::ofstream(tree + "/dist/file.bin", std::ios::binary) << Pattern(kFileSize);
        // 127.0.0.2 says nothing at "/", 127.0.0.3 serves the tree; both serve every mode
        // under /_/<mode>/.
        peer_ = new tests::Peer({"/usr/bin/python3", "-B", tests::SandboxPath("download_server.py"),
                                 "--root", tree, "--server", "127.0.0.2=silent", "--server",
                                 "127.0.0.3=files", "--slow-seconds", kSlowSeconds});
    }
    static void TearDownTestSuite() {
        // The servers go before the folder they serve from.
        delete peer_;
        delete temp_;
    }

    void SetUp() override { ASSERT_TRUE(peer_->Ready()) << "the download servers did not start"; }

    static std::string Base(const char* address, const std::string& path = "/dist") {
        return "http://" + std::string(address) + ":" + std::to_string(peer_->Port()) + path;
    }

    // Waits for an access-log line holding every text given (nginx writes it once the request
    // has ended, which may be after the client has all of it); the line, or empty.
    static std::string WaitForLogLine(const std::vector<std::string>& parts) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        const std::string log = peer_->Text("access_log");
        do {
            // Opened anew on each pass, because a stream that has reached the end would not pick
            // up lines written later. A line caught half written simply fails to match and is read
            // again 20 ms later.
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);) {
                bool all = true;
                // All the texts must be in the same line; finding them spread over several
                // requests does not count.
                for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
                if (all) return line;
            }
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return {};
    }

    // The log as it is now, without waiting: for failure messages and for checking that something
    // is absent.
    static std::string AccessLog() {
        std::ifstream in(peer_->Text("access_log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static tests::TempFolder* temp_;
    static tests::Peer* peer_;
};

tests::TempFolder* ServerListDownload::temp_ = nullptr;
tests::Peer* ServerListDownload::peer_ = nullptr;

TEST_F(ServerListDownload, ASilentServerIsLeftAfterASecondAndTheNextServesWithTheName) {
    const std::string port = std::to_string(peer_->Port());
    ScopedResolver resolver({{"mirrors.test", {"127.0.0.2", "127.0.0.3"}}});
    HeldList list;
    // No trailing "/": every server's URL still gets one before the path.
    list->AddServer("http://mirrors.test:" + port + "/dist");
    OrderAsAdded(list.list);

    Collector collector;
    // The collector is synchronous, so the download has completed when this returns and Get needs
    // no further wait.
    ASSERT_TRUE(DownloadURL("file.bin", &collector, list.list));
    const Collector::Seen seen = collector.Get();
    EXPECT_EQ(seen.result, kDownloadSuccess);
    EXPECT_EQ(seen.completions, 1);
    EXPECT_EQ(seen.responseStarts, 1);
    EXPECT_TRUE(seen.body == Pattern(kFileSize)) << seen.body.size() << " bytes";

    const auto silent = EntryOf(list.list, "http://127.0.0.2:" + port + "/dist");
    const auto serving = EntryOf(list.list, "http://127.0.0.3:" + port + "/dist");
    const auto named = EntryOf(list.list, "http://mirrors.test:" + port + "/dist");
    ASSERT_TRUE(silent && serving && named);
    EXPECT_EQ(silent->requests, 1);
    EXPECT_EQ(silent->slowStarts, 1);
    EXPECT_EQ(silent->failures, 0);
    EXPECT_EQ(serving->requests, 1);
    EXPECT_EQ(serving->slowStarts, 0);
    EXPECT_EQ(serving->firstByte.count, 1);
    EXPECT_EQ(serving->speed.count, 1);
    // Exact equality holds because there is a single speed sample: it is both the mean of its
    // window and the best of the list.
    EXPECT_EQ(list->MaximumSpeed(), serving->speed.mean);
    EXPECT_EQ(named->requests, 0);
    // The whole file went out of the serving server, asked for by the server's name.
    EXPECT_NE(WaitForLogLine({"GET /dist/file.bin \"-\" \"mirrors.test:" + port + "\"",
                              " 200 " + std::to_string(kFileSize) + " "}),
              "")
        << AccessLog();
    // The abandoned request ends (cancelled) and lets go of the list.
    EXPECT_TRUE(list.ReleaseAndWait(kListGoneMs));
}

// A refused connection completes the request well within the second, which counts as an answer, so
// there is no move to the second server. DownloadURL still returns true: the start succeeded, and
// the failure arrives through OnComplete.
TEST_F(ServerListDownload, AServerThatRefusesStaysChosenAndTheCallerSeesCannotConnect) {
    const RefusingPort refusing("127.0.0.2");
    ASSERT_NE(refusing.Port(), 0);
    HeldList list;
    const std::string first = "http://127.0.0.2:" + std::to_string(refusing.Port()) + "/dist/";
    list->AddServer(first);
    // This path is used nowhere else in the suite, so its absence from the shared log shows that
    // the second server was not asked.
    list->AddServer(Base("127.0.0.3", "/refused-case/"));
    OrderAsAdded(list.list);

    Collector collector;
    ASSERT_TRUE(DownloadURL("file.bin", &collector, list.list));
    const Collector::Seen seen = collector.Get();
    EXPECT_EQ(seen.result, kDownloadCannotConnect);
    EXPECT_EQ(seen.completions, 1);
    EXPECT_EQ(seen.body, "");
    EXPECT_EQ(EntryOf(list.list, first)->failures, 1);
    EXPECT_EQ(EntryOf(list.list, first)->slowStarts, 0);
    EXPECT_EQ(EntryOf(list.list, Base("127.0.0.3", "/refused-case/"))->requests, 0);
    EXPECT_TRUE(list.ReleaseAndWait(kListGoneMs));
    EXPECT_EQ(AccessLog().find("/refused-case/"), std::string::npos);
}

// The list's only server refuses connections. If a case went through the list it would end with
// kDownloadCannotConnect, so success shows that the list was bypassed.
TEST_F(ServerListDownload, AnAbsoluteUrlOrNoListIsAPlainRequest) {
    const RefusingPort refusing("127.0.0.2");
    const std::string port = std::to_string(peer_->Port());
    struct Case { const char* name; std::string path; bool useList; bool emptyList; };
    const Case cases[] = {
        {"capital scheme", "HTTP://127.0.0.3:" + port + "/dist/file.bin", true, false},
        {"mixed case", "Http://127.0.0.3:" + port + "/dist/file.bin", true, false},
        {"no list", "http://127.0.0.3:" + port + "/dist/file.bin", false, false},
        {"empty list", "http://127.0.0.3:" + port + "/dist/file.bin", true, true},
    };
    for (const Case& c : cases) {
        HeldList list;
        const std::string server = "http://127.0.0.2:" + std::to_string(refusing.Port()) + "/";
        if (!c.emptyList) list->AddServer(server);
        Collector collector;
        ASSERT_TRUE(DownloadURL(c.path.c_str(), &collector, c.useList ? list.list : nullptr))
            << c.name;
        const Collector::Seen seen = collector.Get();
        EXPECT_EQ(seen.result, kDownloadSuccess) << c.name;
        EXPECT_EQ(seen.body.size(), kFileSize) << c.name;
        // With an empty list there is no entry to look up.
        if (!c.emptyList) {
            EXPECT_EQ(EntryOf(list.list, server)->requests, 0) << c.name;
        }
    }
}

TEST_F(ServerListDownload, OneServerGivesTheResultOfItsStart) {
    HeldList list;
    // The host is already an address, so the address entry and the URL's own entry have the same
    // URL and the list holds just one. All counts therefore land in the front entry read below.
    list->AddServer(Base("127.0.0.3"));

    Collector whole;
    // Here the path brings the "/"; the later calls leave it out. Both must give one slash after
    // "/dist".
    ASSERT_TRUE(DownloadURL("/file.bin", &whole, list.list));
    EXPECT_EQ(whole.Get().result, kDownloadSuccess);
    EXPECT_EQ(whole.Get().body.size(), kFileSize);

    // Starts that fail reach no callback.
    Collector refusedRange(true, DownloadRange{10, 5});
    EXPECT_FALSE(DownloadURL("file.bin", &refusedRange, list.list));
    Collector tooLong;
    // 9000 characters exceed the 8 KiB (8192) limit even before the server URL is put in front.
    EXPECT_FALSE(DownloadURL(std::string(9000, 'x').c_str(), &tooLong, list.list));

    const ServerEntry entry = list->Entries().front();
    // The two starts that failed count as requests as well: 1 + 2 = 3.
    EXPECT_EQ(entry.requests, 3);
    EXPECT_EQ(entry.slowStarts, 0);
    EXPECT_TRUE(list.ReleaseAndWait(kListGoneMs));
    EXPECT_EQ(refusedRange.Get().completions, 0);
    EXPECT_EQ(tooLong.Get().completions, 0);
}

// The first server answers about when DownloadURL gives up on it (a little before, at, a
// little after): whichever side wins, the caller hears one server, once, and gets the file
// whole.
TEST_F(ServerListDownload, AServerAnsweringAtTheSecondIsEitherKeptOrLeftCleanly) {
    const std::string tree = temp_->Path() + "/tree";
    std::vector<std::unique_ptr<tests::Peer>> slowPeers;
    // With the shared server's 1.0 this gives pauses 10 ms before, 3 ms before and right at the
    // limit of 1000 ms.
    for (const char* pause : {"0.99", "0.997"}) {
        slowPeers.push_back(std::make_unique<tests::Peer>(std::vector<std::string>{
            "/usr/bin/python3", "-B", tests::SandboxPath("download_server.py"), "--root", tree,
            "--server", "127.0.0.3=slow", "--slow-seconds", pause}));
        ASSERT_TRUE(slowPeers.back()->Ready());
    }
    std::vector<std::string> slowServers = {Base("127.0.0.3", "/_/slow/dist")};
    for (const auto& peer : slowPeers) {
        slowServers.push_back("http://127.0.0.3:" + std::to_string(peer->Port()) + "/dist");
    }
    const std::string next = Base("127.0.0.2", "/_/files/dist");
    int kept = 0;
    int left = 0;
    // Nine rounds over three servers give each server three. As three is odd, the alternation
    // below reaches each server in both modes: the first gets rounds 0, 3 and 6, which are
    // synchronous, asynchronous, synchronous.
    for (int round = 0; round < 9; ++round) {
        const std::string& slow = slowServers[round % slowServers.size()];
        // A new list each round: statistics from earlier rounds would change the scores, and the
        // weights alone would no longer put the slow server first.
        HeldList list;
        list->AddServer(slow);
        list->AddServer(next);
        OrderAsAdded(list.list);
        // Some rounds with a caller that does not wait in DownloadURL.
        const bool synchronous = round % 2 == 0;
        Collector collector(synchronous);
        ASSERT_TRUE(DownloadURL("file.bin", &collector, list.list));
        if (!synchronous) {
            ASSERT_TRUE(collector.WaitDone(120000));
        }
        // Left exactly when the other was asked.
        const double slowStarts = EntryOf(list.list, slow)->slowStarts;
        // Either 0 and 0, when the slow server was kept, or 1 and 1, when it was left.
        EXPECT_EQ(slowStarts, EntryOf(list.list, next)->requests) << slow;
        ++(slowStarts > 0 ? left : kept);
        // Every request ends and lets go of the list: nothing can reach the caller after this.
        ASSERT_TRUE(list.ReleaseAndWait(kListGoneMs));
        // Read only after the list is released, so that anything an abandoned request might still
        // have delivered is in the counts.
        const Collector::Seen seen = collector.Get();
        EXPECT_EQ(seen.result, kDownloadSuccess) << slow;
        EXPECT_EQ(seen.completions, 1) << slow;
        EXPECT_EQ(seen.responseStarts, 1) << slow;
        EXPECT_EQ(seen.lateCalls, 0) << slow;
        EXPECT_TRUE(seen.body == Pattern(kFileSize)) << slow << ": " << seen.body.size();
    }
    // Recorded, not asserted: timing decides who wins each round, and a run with nine of one kind
    // is still correct.
    RecordProperty("kept", kept);
    RecordProperty("left", left);
}

}  // namespace
}  // namespace Quillmar::URL
