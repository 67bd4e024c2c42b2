// Storage units whose remote source is the manifest's download server: nginx on this machine's
// loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "base/file/Inode.h"
#include "streaming/Manifest.h"
#include "streaming/ManifestTestSupport.h"
#include "streaming/RequestQueue.h"
#include "streaming/Transport.h"
#include "streaming/storage/HttpSource.h"
#include "streaming/storage/StorageUnitTestSupport.h"
#include "tests/support/Peer.h"

namespace Quillmar::Storage {
namespace {

using Streaming::Testing::Messages;
using Testing::Pattern;
using Testing::Slurp;
using Testing::Spit;

// Twenty whole blocks and one of 1000 bytes, so that the tests meet a last block that is not full.
constexpr int64_t kSize = 20 * 16384 + 1000;

// Atomic, so that a pause taken on another thread than the test's is counted as well.
std::atomic<int32_t> g_pauses{0};
// Stands in for the wait between attempts and returns at once, so retries cost the tests no time.
void CountPause(uint32_t) {
    ++g_pauses;
}

// Each test gets its own folder, a download server over the "served" half of it, a manifest that
// points at that server, and running storage. The manifest instance, the pause hook and the
// storage belong to the whole process, so TearDown has to undo them for the next test.
class HttpSourceServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        std::filesystem::create_directories(Served());
        std::filesystem::create_directories(Local());
        source_ = Pattern(kSize, 11);
        Spit(Served() + "/game.bin", source_);
        peer_ = std::make_unique<tests::Peer>(std::vector<std::string>{
            "/usr/bin/python3", "-B", tests::SandboxPath("download_server.py"), "--root", Served()});
        // The manifest below contains the server's port, so the server must be up before the
        // manifest is written.
        ASSERT_TRUE(peer_->Ready()) << "the download server did not start";
        const std::string manifest = folder_.Path() + "/manifest.txt";
        // gone.bin is listed here but never written to the served folder: its manifest lookup
        // succeeds and its download fails. Both files use the server "web", so RetriesFor finds
        // maxretry=2 for their URLs.
        Spit(manifest, "server=web\nlocation=http://127.0.0.1:" + std::to_string(peer_->Port()) +
                           "/\nmaxretry=2\n"
                           "file=game.bin\nname=game.bin\nsize=" + std::to_string(kSize) +
                           "\nvalidserver=web\n"
                           "file=gone.bin\nname=gone.bin\nsize=5000\nvalidserver=web\n");
        ASSERT_TRUE(Streaming::ManifestInfo::Instance()->Load(manifest.c_str(), Local().c_str()));
        Streaming::Transport::SetRetryPause(&CountPause);
        g_pauses = 0;
        File::ClearFileErrors();
        ASSERT_TRUE(InitializeStorage());
    }
    void TearDown() override {
        // Storage stops before the manifest is freed, because an HttpSource goes through the
        // manifest instance on every read.
        ShutdownStorage();
        Streaming::Transport::SetRetryPause(nullptr);
        Streaming::ManifestInfo::Free();
    }

    std::string Served() const { return folder_.Path() + "/served"; }
    std::string Local() const { return folder_.Path() + "/local"; }

    // The unit of the manifest file, with its partial file and the servers as its sources.
    StorageUnitRef Open(const std::string& name, int64_t size) {
        const std::string path = Local() + "/" + name;
        // The identity comes from the local path and is the key under which HttpSource later finds
        // the file in the manifest.
        const int32_t identity = Inode::GetInode(path);
        StorageUnitRef unit(identity, false);
        EXPECT_TRUE(unit);
        auto file = OpenPartialFile(File::GetStackBelowStreaming(), path.c_str(), size, 0);
        EXPECT_NE(file, nullptr);
        // The unit gets both ends here: the partial file to fill, and the HttpSource to fetch
        // missing bytes from. Both are given the same size.
        unit->SetSources(size, std::move(file), std::make_unique<HttpSource>(identity, size));
        return unit;
    }

    tests::TempFolder folder_{"vastmoor-http-source"};
    std::unique_ptr<tests::Peer> peer_;
    std::string source_;
};

TEST_F(HttpSourceServer, ReadsAndRequestsFillThePartialFileWithTheServersBytes) {
    StorageUnitRef unit = Open("game.bin", kSize);
    // An unaligned piece, whole blocks and the short last block.
    std::string out(9 * 16384, '\0');
    int64_t amount = static_cast<int64_t>(out.size());
    // The read starts 5 bytes into block 1 and is nine blocks long, so it ends 5 bytes into block
    // 10 and touches ten blocks, the first and the last only in part.
    ASSERT_TRUE(unit->FetchData(16384 + 5, &amount, out.data())) << Messages().back().text;
    EXPECT_EQ(out, source_.substr(16384 + 5, out.size()));
    amount = 5000;
    // Only 700 bytes are left from this offset, so the request for 5000 succeeds and amount comes
    // back as 700.
    ASSERT_TRUE(unit->FetchData(kSize - 700, &amount, out.data()));
    EXPECT_EQ(amount, 700);
    EXPECT_EQ(out.substr(0, 700), source_.substr(kSize - 700));

    // The rest through the queue, as a prefetch does.
    Streaming::BasicQueue queue;
    ASSERT_TRUE(queue.Start(false));
    // The request spans the whole file, blocks fetched above included; it is kMissing because
    // others are still absent.
    Streaming::QueueRequest* request = Streaming::MakeQueueRequest(unit, 0, kSize);
    ASSERT_EQ(request->state.load(), Streaming::QueueRequestState::kMissing);
    queue.Submit(request);
    int32_t status = -1;
    EXPECT_TRUE(Streaming::WaitForQueueRequest(request, &status));
    EXPECT_EQ(status, 0);
    Streaming::ReleaseQueueRequest(request);
    queue.Stop();

    ShutdownStorage();
    ASSERT_TRUE(unit->backingStore->Flush());
    EXPECT_TRUE(unit->backingStore->IsRangePresent(0, kSize));
    // The bitfield and the trailer follow the data in this layout, so the file is longer than
    // kSize and only its first kSize bytes are compared.
    EXPECT_EQ(Slurp(Local() + "/game.bin").substr(0, kSize), source_);
}

TEST_F(HttpSourceServer, AFileTheServerLacksFailsAfterItsServersRetries) {
    StorageUnitRef unit = Open("gone.bin", 5000);
    std::string out(100, '\0');
    int64_t amount = 100;
    EXPECT_FALSE(unit->FetchData(10, &amount, out.data()));
    const auto messages = Messages();
    // The checks below index from the end, which needs two messages at least.
    ASSERT_GE(messages.size(), 2u);
    const std::string url = "http://127.0.0.1:" + std::to_string(peer_->Port()) + "/gone.bin";
    // The transport's message is the last but one, because FetchData pushes its own after the
    // download has failed.
    EXPECT_EQ(messages[messages.size() - 2].text, "DownloadURL failed - File not found - " + url + " (404)");
    EXPECT_EQ(messages[messages.size() - 2].code, 3);
    EXPECT_EQ(messages.back().text,
              "Quillmar::Storage::StorageUnit::FetchData - fail to fetch remote unaligned data: "
              "offset 10 amount 100");
    // Two attempts, as the server's maxretry says: one pause between them.
    EXPECT_EQ(g_pauses.load(), 1);
    // Not in the manifest: nothing to fetch from.
    EXPECT_FALSE(HttpSource(Inode::GetInode(Local() + "/other.bin"), 10).Read(out.data(), 0, 10));
}

}  // namespace
}  // namespace Quillmar::Storage
