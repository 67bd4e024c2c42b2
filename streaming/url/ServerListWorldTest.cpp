// Server lists on real names: this test program runs its ServerListWorldBody tests again
// inside the sandbox world, whose hosts file gives mirrors.quillmar.example two addresses and
// whose network holds nothing but its loopback, so no name query can leave it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/lock/Event.h"
#include "streaming/url/Dns.h"
#include "streaming/url/ServerList.h"
#include "streaming/url/ServerListTestSupport.h"
#include "tests/support/Peer.h"
#include "tests/support/SandboxWorld.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WorldTests.h"

namespace Quillmar::URL {
namespace {

using namespace std::chrono_literals;

// Runs server lists and whole downloads against real name lookups and real local servers inside
// the sandbox. Each test builds a list with AddServer, and two of them then pass it to DownloadURL
// with a Collector, which blocks that call until the completion arrives. What happened is read
// back from two sides: the result and body in the Collector, and the counters on the list's
// entries. The failover test also reads the server's access log to see which Host was sent.
constexpr char kMirrors[] = "mirrors.quillmar.example";
constexpr size_t kFileSize = 100000;

WORLD_TESTS(ServerListWorldBody)

class ServerListWorldBody : public tests::WorldBody {};

// Collects a download and waits for it in DownloadURL.
class Collector : public DownloadCallback {
public:
    ~Collector() override { Lock::CloseEvent(done_); }
    bool IsSynchronous() override { return true; }
    void WaitForCompletion() override { Lock::WaitEvent(done_, Lock::kInfinite); }
    bool OnData(const uint8_t* data, uint32_t size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        body_.append(reinterpret_cast<const char*>(data), size);
        return true;
    }
    // The result is stored before the event is signalled, so the thread that WaitForCompletion
    // wakes finds it set. The lock is released first, so that thread does not run into it.
    void OnComplete(DownloadResult result) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            result_ = result;
        }
        Lock::SignalEvent(done_);
    }
    std::optional<DownloadResult> Result() {
        std::lock_guard<std::mutex> lock(mutex_);
        return result_;
    }
    size_t BodySize() {
        std::lock_guard<std::mutex> lock(mutex_);
        return body_.size();
    }

private:
    Lock::EventHandle done_ = Lock::CreateAutoResetEvent();
    std::mutex mutex_;
    std::optional<DownloadResult> result_;
    std::string body_;
};

TEST_F(ServerListWorldBody, ANameOfTwoAddressesGivesThreeEntriesWithThePortKept) {
    std::vector<std::string> addresses;
    ASSERT_TRUE(ResolveHostAddresses(kMirrors, &addresses));
    // The order matters as well as the content: the failover test relies on the first address
    // being the silent one.
    EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.24", "127.0.0.25"}));

    HeldList list;
    const std::string url = std::string("http://") + kMirrors + ":8080/dist/";
    list->AddServer(url);
    list->AddServer(url);
    std::vector<std::pair<std::string, std::string>> got;
    for (const ServerEntry& entry : list->Entries()) got.emplace_back(entry.url, entry.hostName);
    const std::string host = std::string(kMirrors) + ":8080";
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"http://127.0.0.24:8080/dist/", host},
                       {"http://127.0.0.25:8080/dist/", host},
                       {url, ""}}));
}

TEST_F(ServerListWorldBody, AnUnknownNameIsNotResolved) {
    std::vector<std::string> addresses;
    EXPECT_FALSE(ResolveHostAddresses("nonesuch.quillmar.example", &addresses));
    EXPECT_TRUE(addresses.empty());

    HeldList list;
    list->AddServer("http://nonesuch.quillmar.example/dist/");
    EXPECT_EQ(list->Entries().size(), 1u);  // the named entry only
    Collector collector;
    // The call itself returns true although the download fails; the failure arrives through
    // OnComplete. It is also charged to the named entry, the only one there is.
    ASSERT_TRUE(DownloadURL("file.bin", &collector, list.list));
    EXPECT_EQ(collector.Result(), kDownloadNotResolved);
    EXPECT_EQ(list->Entries().front().failures, 1);
}

TEST_F(ServerListWorldBody, ASilentFirstAddressIsLeftForTheSecondWithTheNameInHost) {
    tests::TempFolder temp("vastmoor-serverlist-world");
    ASSERT_FALSE(temp.Path().empty());
    std::filesystem::create_directories(temp.Path() + "/tree/dist");
    std::ofstream(temp.Path() + "/tree/dist/file.bin", std::ios::binary)
        << std::string(kFileSize, 'm');
    // Both addresses share one port, since the list keeps the port of the URL for each entry. The
    // first accepts the role of a silent server and the second serves the files.
    tests::Peer servers({"/usr/bin/python3", "-B", tests::SandboxPath("download_server.py"),
                         "--root", temp.Path() + "/tree", "--server", "127.0.0.24=silent",
                         "--server", "127.0.0.25=files"});
    ASSERT_TRUE(servers.Ready()) << servers.ReadyLine();
    const std::string port = std::to_string(servers.Port());

    HeldList list;
    list->AddServer(std::string("http://") + kMirrors + ":" + port + "/dist");
    ASSERT_EQ(list->Entries().size(), 3u);
    // The order as added: the silent address first.
    auto next = std::make_shared<int32_t>(99);
    // New entries all score 146.41, so falling weights of 99, 98 and 97 keep the order in which
    // they were added. The counter is shared with the lambda because the list may outlive this
    // scope.
    list->SetRandomSource([next] { return (*next)--; });

    Collector collector;
    ASSERT_TRUE(DownloadURL("file.bin", &collector, list.list));
    EXPECT_EQ(collector.Result(), kDownloadSuccess);
    EXPECT_EQ(collector.BodySize(), kFileSize);
    const std::vector<ServerEntry> entries = list->Entries();
    EXPECT_EQ(entries[0].url, "http://127.0.0.24:" + port + "/dist");
    // Being left for its silence is recorded as a slow start on the first address. The second has
    // one request and one speed sample, so it delivered the file.
    EXPECT_EQ(entries[0].slowStarts, 1);
    EXPECT_EQ(entries[1].url, "http://127.0.0.25:" + port + "/dist");
    EXPECT_EQ(entries[1].requests, 1);
    EXPECT_EQ(entries[1].speed.count, 1);

    // nginx logs a request once it has ended, which may be after the client has all of it.
    const std::string wanted = std::string("GET /dist/file.bin \"-\" \"") + kMirrors + ":" + port +
                               "\"";
    // Both parts must be on the same log line: the request with the name and port as Host, and
    // status 200 with the full size. A line for an unfinished transfer does not match.
    const std::string done = " 200 " + std::to_string(kFileSize) + " ";
    bool logged = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!logged && std::chrono::steady_clock::now() < deadline) {
        // The log is opened afresh and read from its start on each pass, so a line that was
        // missing or half written last time is seen whole later.
        std::ifstream in(servers.Text("access_log"));
        for (std::string line; !logged && std::getline(in, line);) {
            logged = line.find(wanted) != std::string::npos && line.find(done) != std::string::npos;
        }
        if (!logged) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(logged) << tests::SandboxWorld::ReadText(servers.Text("access_log"));
    // The abandoned request may still hold the list through its wrapper, so this waits up to 60
    // seconds for the last reference to go. It must come last, because the holder's list pointer
    // is null afterwards.
    EXPECT_TRUE(list.ReleaseAndWait(60000));
}

}  // namespace
}  // namespace Quillmar::URL
