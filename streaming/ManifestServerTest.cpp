// Manifests fetched from a download-server nginx on this machine's loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file/FileError.h"
#include "base/file/Inode.h"
#include "base/hash/Md5.h"
#include "base/string/Hex.h"
#include "streaming/Manifest.h"
#include "streaming/ManifestTestSupport.h"
#include "tests/support/Peer.h"
#include "tests/support/TempFolder.h"

namespace Quillmar::Streaming {
namespace {

using namespace Manifests;
using namespace Testing;
using namespace std::chrono_literals;

// Hashes the text and returns the digest as 32 lower-case hex digits, whatever case DigestToHex
// writes.
std::string Md5Hex(const std::string& data) {
    uint8_t digest[16];
    Hash::ComputeMd5(digest, data.data(), data.size());
    // Two digits for each of the 16 digest bytes and one NUL; the std::string below is built up to
    // that NUL.
    char hex[33];
    String::DigestToHex(hex, digest);
    std::string text(hex);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One folder and one server process serve the whole suite, while each test gets a new
// ManifestInfo. Served files and the access log carry over from test to test, so a test that
// counts requests needs a path no other test fetches.
class ManifestServer : public ::testing::Test {
protected:
    // The folder comes first because Tree() reads temp_, and the tree is created before the server
    // that gets it as its root.
    static void SetUpTestSuite() {
        temp_ = new tests::TempFolder("vastmoor-manifest-server");
        std::filesystem::create_directories(Tree() + "/nested");
        peer_ = new tests::Peer({"/usr/bin/python3", "-B", tests::SandboxPath("download_server.py"),
                                 "--root", Tree()});
    }
    // The server goes before the folder, since its root lies inside it.
    static void TearDownTestSuite() {
        delete peer_;
        delete temp_;
    }

    void SetUp() override {
        ASSERT_TRUE(peer_->Ready()) << "the download server did not start";
        File::ClearFileErrors();
        info_ = std::make_unique<ManifestInfo>();
        // info_ takes ownership on the next line; the raw pointer stays only to read the recorded
        // waits and is valid no longer than info_.
        clock_ = new RecordingClock(0, info_.get());
        info_->SetClock(std::unique_ptr<ManifestClock>(clock_));
    }

    static std::string Tree() { return temp_->Path() + "/tree"; }
    static std::string Base() { return "http://127.0.0.1:" + std::to_string(peer_->Port()) + "/"; }
    // Served at Base() + name.
    static void Serve(const std::string& name, const std::string& text) {
        std::ofstream(Tree() + "/" + name, std::ios::binary) << text;
    }
    // Null for a name that was not read. The path is built from the folder that Load passes as the
    // working directory, because items are keyed by the identity of their local path.
    const FileItem* Find(const std::string& name) const {
        return info_->FindFile(Inode::GetInode(temp_->Path() + "/" + name));
    }
    bool Load(const std::string& url) { return info_->Load(url.c_str(), temp_->Path().c_str()); }

    // The access-log lines naming the path; waits until there are at least `count` (nginx
    // writes a line once a request has ended, which may be after the client has its answer).
    static std::vector<std::string> Requests(const std::string& path, size_t count) {
        // "GET " in front and the space behind pin the whole path: "/part.txt" matches neither
        // "/nested/part.txt" nor "/part.txt.old".
        return AccessLogLines(peer_->Text("access_log"), "GET " + path + " ", count);
    }

    static std::vector<uint32_t> Delays(const RecordingClock& clock) {
        std::vector<uint32_t> delays;
        for (const RecordingClock::WaitRecord& wait : clock.Waits()) delays.push_back(wait.milliseconds);
        return delays;
    }

    static tests::TempFolder* temp_;
    static tests::Peer* peer_;
    std::unique_ptr<ManifestInfo> info_;
    RecordingClock* clock_ = nullptr;  // owned by info_
};

tests::TempFolder* ManifestServer::temp_ = nullptr;
tests::Peer* ManifestServer::peer_ = nullptr;

// One wait after each of ten failed attempts, the tenth included. The delays double from 100 ms
// and add up to 100 * 1023 = 102300 ms.
const std::vector<uint32_t> kBackOff = {100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 51200};

TEST_F(ManifestServer, AMatchingDigestInTheNameIsAcceptedAndAWrongOneTriedTenTimes) {
    const std::string body = "file=good.bin\nsize=10\n";
    const std::string good = "good-" + Md5Hex(body) + ".txt";
    Serve(good, body);
    ASSERT_TRUE(Load(Base() + good));
    ASSERT_NE(Find("good.bin"), nullptr);
    EXPECT_EQ(Find("good.bin")->size, 10);
    EXPECT_TRUE(clock_->Waits().empty());
    EXPECT_TRUE(Messages().empty()) << Messages().front().text;

    // The same body under a name without a digest is accepted with a warning.
    Serve("plain.txt", body);
    // Clear drops the items but keeps the clock, so clock_ goes on recording for the loads below.
    info_->Clear();
    ASSERT_TRUE(Load(Base() + "plain.txt"));
    EXPECT_EQ(CountMessages("ValidateMD5 - Warning, failed to find MD5 from plain.txt"), 1);

    // A well-formed digest, but of the body with one more character, so the download succeeds and
    // only the comparison fails.
    const std::string bad = "bad-" + Md5Hex(body + "x") + ".txt";
    Serve(bad, body);
    File::ClearFileErrors();
    info_->Clear();
    EXPECT_FALSE(Load(Base() + bad));
    // The waits are never reset in this test, so equality also shows that the two successful loads
    // above waited for nothing.
    EXPECT_EQ(Delays(*clock_), kBackOff);
    EXPECT_EQ(Requests("/" + bad, 10).size(), 10u);
    EXPECT_EQ(CountMessages("Quillmar::Streaming::ManifestInfo::ReadIndirectFile - MD5 validation "
                            "failed for " + bad),
              10);
    // The closing message says "no error" because each transfer worked; what failed was the
    // digest.
    const std::vector<Message> messages = Messages();
    EXPECT_EQ(messages.back().text, "FileManifest::ReadIndirectFile - DownloadURL failed with no error");
    EXPECT_EQ(info_->FileCount(), 0u);
}

TEST_F(ManifestServer, NotFoundIsAnHttpFailureOfEveryAttempt) {
    EXPECT_FALSE(Load(Base() + "nested/missing.txt"));
    EXPECT_EQ(Delays(*clock_), kBackOff);
    const std::vector<Message> messages = Messages();
    // Counted by exact text, so that code and source can be checked on each attempt's own message.
    int failures = 0;
    for (const Message& message : messages) {
        if (message.text == "Quillmar::Streaming::ManifestInfo::ReadIndirectFile - HTTP Download "
                            "failed for missing.txt. Error Code: 3") {
            EXPECT_EQ(message.code, 3);
            EXPECT_EQ(message.source, File::kSourceHttpRange);
            ++failures;
        }
    }
    EXPECT_EQ(failures, 10);
    // One closing message follows the ten attempts. It keeps the code of the failure but carries
    // the streaming source instead of the HTTP one.
    EXPECT_EQ(messages.back().text, "FileManifest::ReadIndirectFile - DownloadURL failed - missing.txt");
    EXPECT_EQ(messages.back().code, 3);
    EXPECT_EQ(messages.back().source, File::kSourceStreaming);
}

TEST_F(ManifestServer, TimeOutsDoubleTheNextTimeOutUpToEightTimesTheFirst) {
    // The silent server answers nothing for 30 s; every attempt times out.
    info_->SetFirstDownloadTimeout(50);
    EXPECT_FALSE(Load(Base() + "_/silent/manifest.txt"));
    std::vector<uint32_t> timeouts;
    for (const RecordingClock::WaitRecord& wait : clock_->Waits()) timeouts.push_back(wait.timeout);
    // The recorded value is the time-out after the failed attempt has raised it: 50 becomes 100,
    // then 200, then 400 = 8 * 50, where it stays.
    EXPECT_EQ(timeouts, (std::vector<uint32_t>{100, 200, 400, 400, 400, 400, 400, 400, 400, 400}));
    EXPECT_EQ(CountMessages("HTTP Download failed for manifest.txt. Error Code: 2"), 10);
}

TEST_F(ManifestServer, NestedManifestsAndPartialManifestsFillOneObject) {
    Serve("nested/sub.txt", "file=sub.bin\nsize=2\n");
    Serve("part.txt", "file=part.bin\nsize=3\n");
    Serve("nested/direct.txt", "file=direct.bin\nsize=4\n");
    // The partial manifest comes from the servers read so far.
    Serve("top.txt", "server=web\nlocation=" + Base() + "\n" +
                         "file=top.bin\nname=top.bin\nsize=1\nvalidserver=web\n"
                         "manifest=" + Base() + "nested/sub.txt\n"
                         "manifest_partial=part.txt\n"
                         "file=last.bin\nsize=5\n");
    ASSERT_TRUE(Load(Base() + "top.txt")) << (Messages().empty() ? "" : Messages().back().text);
    // last.bin stands after both nested manifests, so finding it shows that the outer text is read
    // on from where it was left.
    for (const char* name : {"top.bin", "sub.bin", "part.bin", "last.bin"}) {
        EXPECT_NE(Find(name), nullptr) << name;
    }
    EXPECT_EQ(Requests("/part.txt", 1).size(), 1u);
    // "web" is the file's one valid server and the file has no server path, so the URL is just
    // location and name.
    EXPECT_EQ(info_->ServerUrlForFile(Inode::GetInode(temp_->Path() + "/top.bin")), Base() + "top.bin");

    // A manifest naming itself is read eight levels deep, then refused.
    Serve("loop.txt", "file=loop.bin\nsize=1\nmanifest=" + Base() + "loop.txt\n");
    ManifestInfo loop;
    EXPECT_FALSE(loop.Load((Base() + "loop.txt").c_str(), temp_->Path().c_str()));
    // Exactly eight requests: the directive in the eighth text is refused before a ninth download
    // starts.
    EXPECT_EQ(Requests("/loop.txt", 8).size(), 8u);

    // Without servers, a partial manifest given as a URL is fetched from it.
    Serve("alone.txt", "file=alone.bin\nsize=1\nmanifest_partial=" + Base() + "nested/direct.txt\n");
    ManifestInfo alone;
    ASSERT_TRUE(alone.Load((Base() + "alone.txt").c_str(), temp_->Path().c_str()));
    EXPECT_NE(alone.FindFile(Inode::GetInode(temp_->Path() + "/direct.bin")), nullptr);
    EXPECT_TRUE(alone.GetServerList()->Empty());
}

TEST_F(ManifestServer, AManifestFromHttpNamingLocalThingsIsRefused) {
    Serve("local.txt", "file=local.bin\nsize=1\n");
    Serve("file-server.txt", "server=s\nlocation=file:///srv/files/\n");
    Serve("local-manifest.txt", "manifest=local.txt\n");
    Serve("outer.txt", "manifest=" + Base() + "file-server.txt\n");

    EXPECT_FALSE(Load(Base() + "file-server.txt"));
    EXPECT_EQ(CountMessages("may name http and https servers only, not file:///srv/files/"), 1);
    ASSERT_NE(info_->FindServer("s"), nullptr);
    EXPECT_EQ(info_->FindServer("s")->location, "") << "the location is refused before it is kept";
    EXPECT_TRUE(info_->GetServerList()->Empty());

    File::ClearFileErrors();
    EXPECT_FALSE(Load(Base() + "local-manifest.txt"));
    EXPECT_EQ(CountMessages("may name http and https manifests only, not local.txt"), 1);
    // The served local.txt would have defined local.bin, so its absence shows that the name was
    // not resolved against the server either.
    EXPECT_EQ(Find("local.bin"), nullptr);

    File::ClearFileErrors();
    EXPECT_FALSE(Load(Base() + "outer.txt")) << "nested below another downloaded manifest";
    EXPECT_EQ(CountMessages("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed"), 1);
    // None of these was retried: the text was refused, not the download.
    EXPECT_TRUE(clock_->Waits().empty());
}

TEST_F(ManifestServer, CancelDownloadsEndsTheBackOffAtOnce) {
    ManifestInfo info;  // the real clock: the back-off would take 102 s
    // Starts as true so that the check after the join can only pass on a value Load returned. Both
    // variables are written by the loader thread and read after the join, which is why they need
    // no lock.
    bool loaded = true;
    std::vector<Message> messages;
    std::thread loader([&] {
        loaded = info.Load((Base() + "nested/never.txt").c_str(), temp_->Path().c_str());
        messages = Messages();
    });
    // The logged request shows that the first attempt has reached the server, so the cancel comes
    // while the load is under way and not before it.
    ASSERT_EQ(Requests("/nested/never.txt", 1).size(), 1u);
    const auto cancelled = std::chrono::steady_clock::now();
    info.CancelDownloads();
    loader.join();
    // A wide margin for a slow machine that is still far below the full back-off.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 30s);
    EXPECT_FALSE(loaded);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().text, "FileManifest::ReadIndirectFile - DownloadURL canceled");
    // A count of 0 does not wait for further lines; fewer than ten requests means that the
    // attempts were cut short.
    EXPECT_LT(Requests("/nested/never.txt", 0).size(), 10u);

    // Nothing is fetched any more.
    File::ClearFileErrors();
    // The cancelled state belongs to the object and outlasts the load it ended, so a later read on
    // the same object fails too.
    EXPECT_FALSE(info.ReadManifestUrl(Base() + "nested/never.txt"));
}

}  // namespace
}  // namespace Quillmar::Streaming
