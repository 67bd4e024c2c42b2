// Repair on demand end to end: an archive streamed from a download server on this machine, one
// piece of the local copy going bad, and the archive library fetching that piece again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveApi.h"
#include "archive/FileApi.h"
#include "archive/StreamedStorage.h"
#include "archive/ZFile.h"
#include "archive/io/HandlerTestSupport.h"
#include "archive/io/RepairHandlers.h"
#include "base/file/File.h"
#include "base/log/Log.h"
#include "streaming/ManifestTestSupport.h"
#include "streaming/StreamingControl.h"
#include "streaming/Transport.h"
#include "streaming/storage/PartialFile.h"
#include "streaming/storage/StorageTestSupport.h"
#include "tests/support/Peer.h"
#include "tests/support/TempFolder.h"

namespace Quillmar::Streaming {
namespace {

namespace Kelvat = Quillmar::Kelvat;
using Storage::Testing::Spit;

// Both numbers are repeated in the JSON layout the test builds its archive from, so change them
// together. 100000 bytes in pieces of 4096 give 24 full pieces and a last one of 1696 bytes.
constexpr uint32_t kPiece = 4096;
constexpr uint32_t kFileSize = 100000;

// Stands in for the pauses between retries, so a failed attempt is repeated without a delay.
void SkipPause(uint32_t) {}
// Set as both session and day header: the repair log is compared as a whole, and a header line
// would break the match.
char* NoHeader() {
    return nullptr;
}

// A failed read yields "<failed>", which can't pass for content because the test requires 100000
// bytes. The string is built with an explicit size, so zero bytes in the random data survive, and
// it is copied before the library's buffer is freed.
std::string ReadAll(Kelvat::ZFileArchiveHandle handle, const char* name) {
    void* buffer = nullptr;
    uint64_t size = 0;
    if (!Kelvat::ZFileReadWholeFile(handle, name, &buffer, &size, 0, 0)) return "<failed>";
    std::string content(static_cast<const char*>(buffer), size);
    Kelvat::ZFileFreeWholeFile(buffer);
    return content;
}

// Whether the server's access log gets a request of the game archive with the text, waiting for
// nginx, which writes a line once its request has ended.
bool Logged(const tests::Peer& server, const std::string& text) {
    // A count of 0 makes AccessLogLines return after a single read, so the waiting happens here,
    // where the text of a line can be checked and not just the number of lines. The deadline is
    // tested after the scan, so the log is read at least once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        for (const std::string& line :
             Testing::AccessLogLines(server.Text("access_log"), "GET /game.kvt ", 0)) {
            if (line.find(text) != std::string::npos) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class RepairStream : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp here and the test body doesn't run, but gtest still calls TearDown,
        // which must therefore cope with streaming that was never started.
        if (!tool_.Available()) GTEST_SKIP() << "VASTMOOR_SOURCE_DIR is not set";
        ASSERT_FALSE(folder_.Path().empty());
        std::filesystem::create_directories(Served());
        std::filesystem::create_directories(Local());
        Kelvat::ZFileGetSettings().repairDisabled = 0;
        Quillmar::Log::Restart();
        Quillmar::Log::ChannelSettings settings;
        settings.folder = folder_.Path().c_str();
        // Time stamps would differ on every run and defeat the exact comparison of the log.
        settings.noTimeStamp = 1;
        settings.sessionHeader = &NoHeader;
        settings.dayHeader = &NoHeader;
        ASSERT_TRUE(Quillmar::Log::SetChannelSettings(Kelvat::kRepairLogChannel, settings));
        Transport::SetRetryPause(&SkipPause);
        Storage::SetOpenRetryPause(&SkipPause);
    }
    void TearDown() override {
        // Also ends streaming when a failed ASSERT left the test early. It comes before the pause
        // hooks are reset, so they stay in place while streaming shuts down.
        ShutdownStreaming();
        Transport::SetRetryPause(nullptr);
        Storage::SetOpenRetryPause(nullptr);
        Quillmar::Log::Restart();
    }

    std::string Served() const { return folder_.Path() + "/served"; }
    std::string Local() const { return folder_.Path() + "/local"; }

    std::string RepairLog() {
        // Files are closed first so that the text read below is complete. If no log file exists,
        // the stream inserts nothing and the result is "", which is what the test expects before
        // any damage.
        Quillmar::Log::CloseIdleFiles(true);
        std::ifstream in(folder_.Path() + "/" + Kelvat::kRepairLogName, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    System_Kelvat::test::ReferenceTool tool_;
    tests::TempFolder folder_{"vastmoor-repair-stream"};
};

TEST_F(RepairStream, ACorruptPieceOfAStreamedArchiveIsFetchedAgain) {
    const std::filesystem::path made = tool_.Layout(
        R"({"version": 3, "md5_piece": 4096, "files": [{"name": "big.bin", "random": 11, "size": 100000}]})");
    const System_Kelvat::test::Bytes archiveBytes = System_Kelvat::test::ReadBytes(made);
    std::filesystem::copy_file(made, Served() + "/game.kvt");

    tests::Peer server(std::vector<std::string>{
        "/usr/bin/python3", "-B", tests::SandboxPath("download_server.py"), "--root", Served()});
    ASSERT_TRUE(server.Ready()) << "the download server did not start";
    const std::string manifest = folder_.Path() + "/manifest.txt";
    // The port and the archive's size are known only at run time, so the manifest is written once
    // the server is ready.
    Spit(manifest, "server=web\nlocation=http://127.0.0.1:" + std::to_string(server.Port()) +
                       "/\nmaxretry=1\nfile=game.kvt\nname=game.kvt\nsize=" +
                       std::to_string(archiveBytes.size()) + "\nvalidserver=web\n");
    ASSERT_TRUE(InitializeStreaming(manifest.c_str(), Local().c_str()));

    const std::string path = Local() + "/game.kvt";
    Kelvat::ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(Kelvat::ZFileOpenArchive(&handle, path.c_str(), 1, 0));
    Kelvat::KvtBlockEntry entry{};
    ASSERT_TRUE(Kelvat::GetFileEntry(handle, "big.bin", nullptr, 0, nullptr, nullptr, &entry));
    const std::string clean = ReadAll(handle, "big.bin");
    ASSERT_EQ(clean.size(), kFileSize);
    EXPECT_EQ(RepairLog(), "") << "a clean stream needs no repair";

    // Streaming stops with everything fetched written to the local copy; there piece 5 goes bad
    // behind its back, and the next session trusts the copy.
    EXPECT_TRUE(Kelvat::ZFileCloseArchive(handle));
    ShutdownStreaming();
    // Piece 5 covers bytes 20480 to 24575 of big.bin. The junk lands on 20603 to 20606, well
    // inside it, so no neighbouring piece is damaged.
    const uint64_t bad = entry.position + 5 * kPiece + 123;
    {
        // Opened without O_CREAT or O_TRUNC: a missing copy fails the test, and all bytes but the
        // four overwritten ones stay as streamed.
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const char junk[4] = {'b', 'a', 'd', '!'};
        ASSERT_EQ(pwrite(fd, junk, sizeof junk, static_cast<off_t>(bad)), 4);
        close(fd);
    }
    ASSERT_TRUE(InitializeStreaming(manifest.c_str(), Local().c_str()));
    ASSERT_TRUE(Kelvat::ZFileOpenArchive(&handle, path.c_str(), 1, 0));

    EXPECT_EQ(ReadAll(handle, "big.bin"), clean);
    EXPECT_TRUE(Kelvat::ZFileCloseArchive(handle));
    ShutdownStreaming();
    // The local copy holds the served bytes again, its block fetched on its own.
    const System_Kelvat::test::Bytes local = System_Kelvat::test::ReadBytes(path);
    // Guards the comparison below from running past the end of a short copy.
    ASSERT_GE(local.size(), bad + 4);
    EXPECT_TRUE(std::equal(archiveBytes.begin() + bad, archiveBytes.begin() + bad + 4,
                           local.begin() + bad));
    // Integer division rounds down to the start of the block holding the bad bytes. If blocks were
    // 16384 bytes, offset 20700 would give 16384 and the range 16384-32767; the last byte of an
    // HTTP range is inclusive, hence the - 1. The closing quote keeps a longer range from
    // matching.
    const uint64_t block = bad / Storage::kDefaultBlockSize * Storage::kDefaultBlockSize;
    const std::string range = "\"bytes=" + std::to_string(block) + "-" +
                              std::to_string(block + Storage::kDefaultBlockSize - 1) + "\"";
    EXPECT_TRUE(Logged(server, range)) << range;

    const std::string file = path + " # big.bin";
    const std::string piece = "offset = " + std::to_string(5 * kPiece) + ", length = 4096";
    // The log's offsets count from the start of big.bin's data, not of the archive. The MD5 list
    // follows the data with 16 bytes per piece, so the entry for piece 5 is at 100000 + 80 =
    // 100080.
    const std::string list = "offset = " + std::to_string(kFileSize + 5 * 16) + ", length = 16";
    // Equality with the whole log also proves that just one repair ran, in this order: the data is
    // marked remote and read again, then its MD5 entry. The space before the line break after
    // "remote" is part of the text.
    EXPECT_EQ(RepairLog(), "Detected corruption in " + file +
                               " for MD5 block #5, amount = 4096\n"
                               "Succeeded to mark data (file = " +
                               file + ", " + piece +
                               ") remote \n"
                               "Succeeded to re-read data (file = " +
                               file + ", " + piece +
                               ")\n"
                               "Succeeded to mark data (file = " +
                               file + ", " + list +
                               ") remote \n"
                               "Succeeded to re-read MD5 (file = " +
                               file + ", " + list + ")\n");
}

}  // namespace
}  // namespace Quillmar::Streaming
