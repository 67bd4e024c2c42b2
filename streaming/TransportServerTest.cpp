// The transport against stored layouts that a Python generator wrote and a download-server
// nginx on this machine's loopback serves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "applog/TestSupport.h"
#include "base/file/FileError.h"
#include "streaming/ManifestTestSupport.h"
#include "streaming/Transport.h"
#include "streaming/storage/StorageTestSupport.h"
#include "tests/support/Peer.h"
#include "tests/support/TempFolder.h"

namespace Quillmar::Streaming::Transport {
namespace {

using namespace std::chrono_literals;
using Storage::Testing::Slurp;
using Storage::Testing::Spit;
using Testing::Messages;

// For each "name:size:md5size:splitsize": size seeded random bytes as source/name, and their
// stored layout as tree/name/data.bin (pieces followed by the hex MD5 of each when md5size is
// above 0; cut into "data.bin.<n>" parts of splitsize data bytes when splitsize is above 0).
constexpr const char* kGenerator = R"(
import hashlib, os, random, sys
root = sys.argv[1]
def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
def stored(data, p):
    return b''.join(data[i:i + p] + hashlib.md5(data[i:i + p]).hexdigest().encode()
                    for i in range(0, len(data), p))
for layout in sys.argv[2:]:
    name, size, p, s = layout.split(':')
    size, p, s = int(size), int(p), int(s)
    data = random.Random(name).randbytes(size)
    write(os.path.join(root, 'source', name), data)
    body = stored(data, p) if p > 0 else data
    target = os.path.join(root, 'tree', name, 'data.bin')
    if s > 0:
        part = s + s // p * 32
        for n, at in enumerate(range(0, len(body), part)):
            write('%s.%d' % (target, n), body[at:at + part])
    else:
        write(target, body)
print('written')
)";

constexpr int32_t kPiece = 16384;
// DownloadRange needs the splitsize to be a multiple of the md5size. Here a part holds 1048576 /
// 16384 = 64 whole pieces, which with their digests are 64 x 16416 = 1050624 stored bytes.
constexpr int32_t kSplit = 1048576;
const Manifests::FileTransport kMd5{kPiece, 0};
const Manifests::FileTransport kMd5Split{kPiece, kSplit};

// A global, because RetryPause is a plain function pointer and the recorder can carry no state of
// its own. SetUp empties it, so a test sees only its own pauses.
std::vector<uint32_t> g_pauses;
void RecordPause(uint32_t milliseconds) {
    g_pauses.push_back(milliseconds);
}

// The stored tree, the server and its list are made once for the suite, while the error chain, the
// recorded pauses and the pause hook are reset for each test. The access log keeps growing across
// tests, so a test that counts requests needs a pair of path and range that nothing else in the
// suite asks for.
class TransportServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_ = new tests::TempFolder("vastmoor-transport-server");
        // The 1100000 data bytes fill part 0 with 64 pieces and leave 51424 for part 1. Those make
        // three whole pieces and one of 2272 bytes, so part 1 is 51424 + 4 x 32 = 51552 bytes
        // long.
        const std::string split = ":1100000:16384:1048576";
        // The script prints its word last, so a generator that stops early leaves generated_
        // false, and SetUp then fails each test with the reason.
        generated_ = Storage::Testing::RunToEnd(
                         {"/usr/bin/python3", "-c", kGenerator, temp_->Path(), "plain:40000:0:0",
                          "md5:50000:16384:0", "flipped:50000:16384:0", "split" + split,
                          "gap" + split, "tail" + split, "threads:400000:16384:0"}) == "written\n";
        // Each of the two layouts loses one of its two parts, so the server answers 404 for the
        // first part in one and for the last part in the other.
        std::filesystem::remove(Tree() + "/gap/data.bin.0");
        std::filesystem::remove(Tree() + "/tail/data.bin.1");
        // One digit of the second piece's digest.
        std::string flipped = Slurp(Tree() + "/flipped/data.bin");
        // The second piece is stored from 16384 + 32 on and its data ends before 2 x 16384 + 32 =
        // 32800, where the first digit of its digest stands.
        char& digit = flipped[2 * kPiece + 32];
        // The new digit always differs from the old one and is still hexadecimal, so the check has
        // to refuse it by comparing digests, not by failing to read the digit.
        digit = digit == '0' ? '1' : '0';
        Spit(Tree() + "/flipped/data.bin", flipped);

        peer_ = new tests::Peer(
            {"/usr/bin/python3", "-B", tests::SandboxPath("download_server.py"), "--root", Tree()});
        // Each TransportContext takes and drops a reference of its own. The suite's reference
        // keeps the list alive between fetches, until TearDownTestSuite releases it.
        servers_ = new URL::ServerList;
        servers_->AddRef();
        // The address holds the peer's port, so it is asked for only once the server is ready.
        // Otherwise the list stays empty and SetUp fails the tests.
        if (peer_->Ready()) servers_->AddServer(Base());
    }
    static void TearDownTestSuite() {
        servers_->Release();
        // The server goes before the folder that its root lies in.
        delete peer_;
        delete temp_;
    }

    void SetUp() override {
        // A fatal failure here keeps googletest from running the test's body, so no test fetches
        // from a tree or a server that is not there.
        ASSERT_TRUE(generated_) << "the layouts were not written";
        ASSERT_TRUE(peer_->Ready()) << "the download server did not start";
        File::ClearFileErrors();
        g_pauses.clear();
        // The recorder returns at once: ten failing attempts cost no waiting, and the test can
        // still see how often and how long the transport meant to pause.
        SetRetryPause(RecordPause);
    }
    // The hook is set for the whole process, so the default goes back for whatever runs next.
    void TearDown() override { SetRetryPause(nullptr); }

    static std::string Tree() { return temp_->Path() + "/tree"; }
    static std::string Base() { return "http://127.0.0.1:" + std::to_string(peer_->Port()) + "/"; }
    static std::string Url(const std::string& path) { return Base() + path; }
    // Reads the generator's source copy, which has no digests and no parts, so comparing with it
    // also shows that the transport stripped and joined the pieces correctly.
    static std::string Source(const std::string& name, int64_t offset, int64_t length) {
        return Slurp(temp_->Path() + "/source/" + name).substr(offset, length);
    }

    // The transport's own warnings among the log's entries.
    template <class Sink>
    static std::vector<std::string> Warnings(Sink& sink) {
        std::vector<std::string> warnings;
        for (const auto& entry : sink->Entries()) {
            // rfind with position 0 tests for the prefix only, which leaves out what other code
            // logs while the sink is in place.
            if (entry.message.rfind("DownloadRange - ", 0) == 0) warnings.push_back(entry.message);
        }
        return warnings;
    }

    // Fetches through FetchRange; the bytes in *out.
    static bool Fetch(const std::string& path, std::optional<Manifests::FileTransport> transport,
                      int64_t fileSize, int64_t offset, uint32_t length, int32_t retries,
                      std::string* out = nullptr) {
        // The path goes in twice: relativePath is what gets joined to the server's location, and
        // the full URL selects http and appears in the error messages.
        const TransportContext context(transport, Url(path), path, retries, servers_);
        std::string buffer(length, '\0');
        const bool fetched = FetchRange(context, buffer.data(), fileSize, offset, length);
        // Handed over on failure too, when the content is undefined, so callers look at it only
        // after a fetch that succeeded.
        if (out) *out = buffer;
        return fetched;
    }

    // The access-log lines of GET requests for the path with the range (any range when empty);
    // waits until there are at least `count`, as nginx logs a request once it has ended.
    static std::vector<std::string> Requests(const std::string& path, const std::string& range,
                                             size_t count) {
        // The quote before the range is opened but not closed, so an empty range matches a request
        // with any range.
        return Testing::AccessLogLines(peer_->Text("access_log"),
                                       "GET /" + path + " \"" + range, count);
    }

    static tests::TempFolder* temp_;
    static tests::Peer* peer_;
    static URL::ServerList* servers_;
    static bool generated_;
};

tests::TempFolder* TransportServer::temp_ = nullptr;
tests::Peer* TransportServer::peer_ = nullptr;
URL::ServerList* TransportServer::servers_ = nullptr;
bool TransportServer::generated_ = false;

TEST_F(TransportServer, FetchesTheStoredRangesOfEachLayoutAndReturnsTheDataByteForByte) {
    struct Case {
        const char* name;
        std::optional<Manifests::FileTransport> transport;
        int64_t size, offset;
        uint32_t length;
        std::vector<std::pair<std::string, std::string>> requests;  // part, range
    };
    // Ranges are whole stored pieces of 16416 bytes. In the first split case, data byte 1048570
    // lies in piece 63, stored from 63 x 16416 = 1034208, and the last wanted byte, 1048669, lies
    // in piece 64, the first of part 1. For one path the ranges must differ between cases, as
    // exactly one log line is expected for each.
    for (const Case& c : {
             Case{"plain", std::nullopt, 40000, 5000, 100, {{"data.bin", "bytes=5000-5099"}}},
             // The second piece with its digest; 100 bytes from 3616 bytes into it.
             Case{"md5", kMd5, 50000, 20000, 100, {{"data.bin", "bytes=16416-32831"}}},
             // Parts of 1050624 stored bytes: 6 bytes from the end of part 0, 94 from part 1.
             Case{"split",
                  kMd5Split,
                  1100000,
                  1048570,
                  100,
                  {{"data.bin.0", "bytes=1034208-1050623"}, {"data.bin.1", "bytes=0-16415"}}},
             // The last piece is short and ends the stored file.
             Case{"md5", kMd5, 50000, 49000, 1000, {{"data.bin", "bytes=32832-50127"}}},
             Case{"md5", kMd5, 50000, 0, 50000, {{"data.bin", "bytes=0-50127"}}},
             Case{"split",
                  kMd5Split,
                  1100000,
                  0,
                  1100000,
                  {{"data.bin.0", "bytes=0-1050623"}, {"data.bin.1", "bytes=0-51551"}}},
         }) {
        const std::string path = std::string(c.name) + "/data.bin";
        std::string got;
        ASSERT_TRUE(Fetch(path, c.transport, c.size, c.offset, c.length, 10, &got))
            << c.name << " " << c.offset << ": "
            << (Messages().empty() ? "" : Messages().back().text);
        // Compared inside EXPECT_TRUE, so a mismatch prints the case's name and offset and not up
        // to 1100000 raw bytes.
        EXPECT_TRUE(got == Source(c.name, c.offset, c.length)) << c.name << " " << c.offset;
        for (const auto& [part, range] : c.requests) {
            EXPECT_EQ(Requests(std::string(c.name) + "/" + part, range, 1).size(), 1u)
                << part << " " << range;
        }
    }
    EXPECT_TRUE(Messages().empty());
    // Ten attempts were allowed, but the first one served every case, so nothing paused.
    EXPECT_TRUE(g_pauses.empty());
    // The upper-case scheme is still http.
    std::string got;
    // Built by hand, because Url() gives the lower-case scheme only.
    const TransportContext upper(
        kMd5, "HTTP://127.0.0.1:" + std::to_string(peer_->Port()) + "/md5/data.bin", "md5/data.bin",
        1, servers_);
    got.resize(10);
    ASSERT_TRUE(FetchRange(upper, got.data(), 50000, 40000, 10));
    EXPECT_EQ(got, Source("md5", 40000, 10));
}

TEST_F(TransportServer, NotFoundFailsEveryAttemptAndPushesResultThreeWithStatus404) {
    vemo::log::test::ScopedSink<vemo::log::test::CaptureSink> sink;
    EXPECT_FALSE(Fetch("missing/data.bin", std::nullopt, 40000, 5000, 100, 10));
    EXPECT_EQ(Requests("missing/data.bin", "bytes=5000-5099", 10).size(), 10u);
    // 10 ms before each next attempt.
    EXPECT_EQ(g_pauses, std::vector<uint32_t>(9, kRetryPauseMs));
    // Ten failed attempts leave a single message on the chain, pushed for the fetch as a whole.
    // The log likewise gets one warning for the part request, with the relative path and the range
    // in place of the URL and the status.
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text,
              "DownloadURL failed - File not found - " + Url("missing/data.bin") + " (404)");
    EXPECT_EQ(messages[0].code, URL::kDownloadNotFound);
    EXPECT_EQ(messages[0].source, File::kSourceHttpRange);
    EXPECT_EQ(Warnings(sink),
              std::vector<std::string>{"DownloadRange - DownloadURL failed - File not "
                                       "found - missing/data.bin bytes 5000-5099"});
}

TEST_F(TransportServer, AFlippedDigestDigitFailsTheMd5CheckOfItsPieceOnly) {
    // Data byte 20000 lies in the second piece, the one whose digest was altered, so all three
    // attempts download it well and then fail the check.
    EXPECT_FALSE(Fetch("flipped/data.bin", kMd5, 50000, 20000, 100, 3));
    EXPECT_EQ(Requests("flipped/data.bin", "bytes=16416-32831", 3).size(), 3u);
    // Checks that failed retry at once.
    EXPECT_TRUE(g_pauses.empty());
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "MD5 check failed - " + Url("flipped/data.bin") + " (206)");
    // The code is the result of the last download, which succeeded; only the text tells that the
    // digest did not match.
    EXPECT_EQ(messages[0].code, URL::kDownloadSuccess);

    std::string got;
    // Bytes 100 to 16099 lie within the first piece, so the altered digest is not part of the
    // stored range.
    EXPECT_TRUE(Fetch("flipped/data.bin", kMd5, 50000, 100, 16000, 1, &got));
    EXPECT_TRUE(got == Source("flipped", 100, 16000));
}

TEST_F(TransportServer, AServerIgnoringRangesServesOnlyRangesFromTheFirstByte) {
    const std::string path = "_/norange/plain/data.bin";
    // The answer is the whole file with status 200. It starts at byte 0 and not at 5000, so it
    // counts as a failed download and the second attempt comes after a pause.
    EXPECT_FALSE(Fetch(path, std::nullopt, 40000, 5000, 100, 2));
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "DownloadURL failed - " + Url(path) + " (200)");
    EXPECT_EQ(messages[0].code, URL::kDownloadFailed);
    EXPECT_EQ(g_pauses, std::vector<uint32_t>{kRetryPauseMs});

    // The whole file comes back; its first bytes are the range's, and the rest is cut.
    std::string got;
    ASSERT_TRUE(Fetch(path, std::nullopt, 40000, 0, 100, 1, &got));
    EXPECT_EQ(got, Source("plain", 0, 100));
}

TEST_F(TransportServer, TheOutcomeFollowsTheLastPartAndEveryPartIsTried) {
    vemo::log::test::ScopedSink<vemo::log::test::CaptureSink> sink;
    // Part 0 is missing: part 1 is still fetched, and the fetch holds too little.
    EXPECT_FALSE(Fetch("gap/data.bin", kMd5Split, 1100000, 1048570, 100, 2));
    EXPECT_EQ(Requests("gap/data.bin.0", "bytes=1034208-1050623", 2).size(), 2u);
    EXPECT_EQ(Requests("gap/data.bin.1", "bytes=0-16415", 1).size(), 1u);
    auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    // The status is that of part 1, the last request made. Part 0's failure shows only in the
    // log's warning.
    EXPECT_EQ(messages[0].text, "Copied smaller than expected - " + Url("gap/data.bin") + " (206)");
    EXPECT_EQ(Warnings(sink), std::vector<std::string>{"DownloadRange - DownloadURL failed - File "
                                                       "not found - gap/data.bin.0 bytes "
                                                       "1034208-1050623"});

    // The chain still holds the first fetch's message, which would be counted with the next one's.
    File::ClearFileErrors();
    // Here the missing part is the last one, so its own failure becomes the outcome of the fetch,
    // with its status and code.
    EXPECT_FALSE(Fetch("tail/data.bin", kMd5Split, 1100000, 1048570, 100, 2));
    messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text,
              "DownloadURL failed - File not found - " + Url("tail/data.bin") + " (404)");
    EXPECT_EQ(messages[0].code, URL::kDownloadNotFound);
}

TEST_F(TransportServer, AnAnswerShorterThanThePartFailsWithoutAPause) {
    // nginx answers bytes 39950-39999 of the 40000.
    EXPECT_FALSE(Fetch("plain/data.bin", std::nullopt, 40000, 39950, 100, 2));
    EXPECT_EQ(Requests("plain/data.bin", "bytes=39950-40049", 2).size(), 2u);
    EXPECT_TRUE(g_pauses.empty());
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text,
              "Downloaded smaller than expected - " + Url("plain/data.bin") + " (206)");
}

TEST_F(TransportServer, FetchesOnSeveralThreadsAtOnceShareNothing) {
    constexpr int kThreads = 4;
    constexpr uint32_t kLength = 100000;
    std::vector<std::string> got(kThreads);
    // Each thread writes its own element. Elements of a vector of bool would share bytes between
    // threads, so the flags are ints.
    std::vector<int> fetched(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // The wanted ranges start at 7, 70007, 140007 and 210007 and are 100000 bytes long, so
            // neighbours overlap by 30000 bytes and fetch some of the same pieces. The last one
            // ends at 310007, inside the file.
            fetched[i] =
                Fetch("threads/data.bin", kMd5, 400000, 7 + i * 70000, kLength, 3, &got[i]);
        });
    }
    // The results may be read only after every thread has ended.
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(fetched[i]) << i;
        EXPECT_TRUE(got[i] == Source("threads", 7 + i * 70000, kLength)) << i;
    }
}

}  // namespace
}  // namespace Quillmar::Streaming::Transport
