// The streaming provider and streaming's start and stop, over a manifest on disk whose files a
// download-server nginx on this machine's loopback serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "archive/StreamedStorage.h"
#include "archive/ZFile.h"
#include "base/file/File.h"
#include "streaming/Manifest.h"
#include "streaming/ManifestTestSupport.h"
#include "streaming/RequestQueue.h"
#include "streaming/StreamingControl.h"
#include "streaming/StreamingProvider.h"
#include "streaming/Transport.h"
#include "streaming/storage/PartialFile.h"
#include "streaming/storage/StorageTestSupport.h"
#include "tests/support/Peer.h"
#include "tests/support/TempFolder.h"

namespace Quillmar::Streaming {
namespace {

using namespace std::chrono_literals;
using Storage::Testing::Pattern;
using Storage::Testing::Slurp;
using Storage::Testing::Spit;
using Testing::Messages;

// Twenty whole 16384-byte blocks and a short one of 1000 bytes, 328680 in all, so that tests meet
// both inner block edges and an end that does not fill its block.
constexpr int64_t kSize = 20 * 16384 + 1000;

// Stands in for the transport's and the storage's retry pauses, so that tests with failing fetches
// or opens do not sit out the real waits.
void SkipPause(uint32_t) {}

// Descriptors open on files under folder. Sockets and pipes are left out: the URL layer keeps
// its connections and each pool worker's wake-up pair, and the pool grows with concurrency.
std::vector<std::string> OpenFilesUnder(const std::string& folder) {
    std::vector<std::string> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor may be closed between the listing and this read. The error code turns that
        // into a skipped entry where the throwing overload would end the test.
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // A match at position 0 is a prefix test. The descriptor the directory iterator itself
        // holds points into /proc and so is not counted.
        if (!error && target.rfind(folder, 0) == 0) open.push_back(target);
    }
    return open;
}

// Threads of the streaming layer itself (the kernel keeps 15 characters of a name).
std::vector<std::string> StreamingThreads() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        // The kernel's comm text ends in a newline, which stays in the name; only the prefix is
        // compared, and its 9 characters fit in the 15 that are kept.
        std::string name = Slurp(entry.path().string() + "/comm");
        if (name.rfind("Streaming", 0) == 0) names.push_back(name);
    }
    return names;
}

// Waits, well past any reaping delay, until probe() finds nothing.
bool SettlesEmpty(const std::function<std::vector<std::string>()>& probe) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The probe runs before the clock is looked at, so a state that is already empty passes at
    // once, and one that never settles costs about 30 seconds before false.
    while (!probe().empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One line per entry, for failure messages that name the threads or files still left.
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// Looks through all subfolders, because the lock of a file such as sub/b.bin need not lie directly
// in the given folder.
std::vector<std::string> LockFiles(const std::string& folder) {
    std::vector<std::string> locks;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.path().extension() == ".lock") locks.push_back(entry.path().string());
    }
    return locks;
}

// A copy of what an enumeration reported, holding its own string so that a test can compare the
// entries after the enumeration has returned.
struct Listed {
    std::string name;
    bool directory;
};
// The context is the vector the test handed to File::Enumerate; entries are appended in the order
// they arrive, which lets a test check the order too.
bool Collect(const File::EnumerateEntry& entry) {
    static_cast<std::vector<Listed>*>(entry.context)->push_back({entry.name, entry.isDirectory});
    return true;
}

// Gives each test a fresh folder with a served tree, a local tree and a manifest, and a server of
// its own. Streaming is not started here: tests call Start() themselves, so that some can look at
// the state before it or make a start fail.
class StreamingProvider : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        std::filesystem::create_directories(Served() + "/sub/nested");
        std::filesystem::create_directories(Local() + "/sub");
        source_ = Pattern(kSize, 5);
        Spit(Served() + "/game.bin", source_);
        Spit(Served() + "/sub/same.txt", "streamed text");
        Spit(Served() + "/sub/b.bin", "bbbb");
        Spit(Served() + "/sub/nested/x.bin", "xx");
        Spit(Local() + "/sub/a.txt", "local a");
        // Ten bytes here against the thirteen of the served file of the same name, so a size tells
        // which of the two answered.
        Spit(Local() + "/sub/same.txt", "local same");
        Spit(Local() + "/other.txt", "not streamed");
        peer_ = std::make_unique<tests::Peer>(std::vector<std::string>{
            "/usr/bin/python3", "-B", tests::SandboxPath("download_server.py"), "--root", Served()});
        // The manifest below needs the port, so the server has to be up before the text is put
        // together.
        ASSERT_TRUE(peer_->Ready()) << "the download server did not start";
        std::string text = "server=web\nlocation=http://127.0.0.1:" +
                           std::to_string(peer_->Port()) + "/\nmaxretry=1\n";
        auto file = [&text](const std::string& name, int64_t size) {
            text += "file=" + name + "\nname=" + name + "\nsize=" + std::to_string(size) +
                    "\nvalidserver=web\n";
        };
        file("game.bin", kSize);
        // Listed in the manifest but never written to the served folder, so the file opens and its
        // fetches fail.
        file("gone.bin", 5000);
        file("sub/same.txt", 13);
        file("sub/b.bin", 4);
        file("sub/nested/x.bin", 2);
        file("blocked/f.bin", 100);
        // An entry of size 0 under a plain name; the listing test expects it to show as a
        // directory.
        text += "file=folder\nname=folder\nsize=0\nvalidserver=web\n";
        manifest_ = folder_.Path() + "/manifest.txt";
        Spit(manifest_, text);
        Transport::SetRetryPause(&SkipPause);
        Storage::SetOpenRetryPause(&SkipPause);
        // Drops messages left by earlier tests or by the setup, so that Messages() tells only what
        // the test itself caused.
        File::ClearFileErrors();
    }
    void TearDown() override {
        // Runs before the pauses are put back, so that work still under way does not fall into a
        // real wait. It also runs after tests that never started streaming or already stopped it,
        // so a needless call has to do no harm.
        ShutdownStreaming();
        Transport::SetRetryPause(nullptr);
        Storage::SetOpenRetryPause(nullptr);
    }

    // The assertion leaves only this helper, not the calling test. On a failed start the last file
    // message is printed as the reason.
    void Start() {
        ASSERT_TRUE(InitializeStreaming(manifest_.c_str(), Local().c_str()))
            << (Messages().empty() ? "" : Messages().back().text);
    }
    std::string Served() const { return folder_.Path() + "/served"; }
    std::string Local() const { return folder_.Path() + "/local"; }
    std::string Path(const std::string& name) const { return Local() + "/" + name; }

    // Records a failed open as a test failure but still returns, then with whatever the open left
    // in the record, so callers check for null before they use it.
    File::StreamRecord* Open(const std::string& name, uint32_t flags = File::kOpenRead) {
        File::StreamRecord* record = nullptr;
        EXPECT_TRUE(File::Open(Path(name).c_str(), flags, &record)) << name;
        return record;
    }

    // The requests the server has logged for the path, once at least count are there.
    std::vector<std::string> Requests(const std::string& path, size_t count) {
        // The space after the path closes the match: a request for game.bin counts, one for a
        // longer name that begins the same does not.
        return Testing::AccessLogLines(peer_->Text("access_log"), "GET /" + path + " ", count);
    }

    // Declared before the peer and therefore destroyed after it, so the server is gone before the
    // folder it serves from.
    tests::TempFolder folder_{"vastmoor-streaming-provider"};
    std::unique_ptr<tests::Peer> peer_;
    std::string source_;
    std::string manifest_;
};

TEST_F(StreamingProvider, WhileOffEveryRangeIsLocalAndNothingIsStreamed) {
    File::StreamRecord* record = nullptr;
    ASSERT_TRUE(File::Open(Path("other.txt").c_str(), File::kOpenRead, &record));
    EXPECT_TRUE(IsStreamedRangeLocal(record, 0, 100));
    EXPECT_FALSE(IsStreamedFile(record));
    EXPECT_FALSE(MarkStreamedRangeRemote(record, 0, 10));
    // A value the calls under test are not expected to produce; finding it unchanged afterwards
    // shows that the status was not written.
    int32_t status = -7;
    EXPECT_FALSE(RequestStreamedRange(record, 0, 10, &status, 0));
    EXPECT_EQ(status, -7);
    EXPECT_FALSE(IsManifestFile(Path("game.bin").c_str()));
    EXPECT_EQ(File::GetType(Path("game.bin").c_str()), File::kFileMissing);
    EXPECT_TRUE(File::Close(record));
    EXPECT_EQ(Kelvat::ZFileGetSettings().streamingActive.load(), 0);
}

TEST_F(StreamingProvider, AStreamedFileReadsAsItsSourceThroughTheFileApi) {
    Start();
    EXPECT_EQ(Kelvat::ZFileGetSettings().streamingActive.load(), 1);
    EXPECT_TRUE(IsManifestFile(Path("game.bin").c_str()));
    EXPECT_FALSE(IsManifestFile(Path("other.txt").c_str()));
    File::StreamRecord* record = Open("game.bin");
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(IsStreamedFile(record));
    EXPECT_TRUE(Kelvat::IsStreamedFile(record));
    EXPECT_EQ(File::GetStreamInfo(record)->size, kSize);

    // A second open shares the record; the first close keeps it.
    File::StreamRecord* again = Open("./game.bin");
    // The leading "./" is a different spelling of the same path, so getting the same record back
    // shows that records are shared by resolved path and not by the text passed in.
    EXPECT_EQ(again, record);
    EXPECT_EQ(StreamedRecordCount(), 1);
    EXPECT_TRUE(File::Close(again));
    EXPECT_EQ(StreamedRecordCount(), 1);

    // Uneven pieces across block edges, up to the short end.
    std::string read;
    // 7001 does not divide 16384, so reads straddle block edges: the third covers 14002 to 21002
    // and crosses 16384. With full pieces the 47th starts at 322046 and gets the last 6634 bytes.
    std::string piece(7001, '\0');
    for (int64_t at = 0; at < kSize;) {
        int32_t count = static_cast<int32_t>(piece.size());
        ASSERT_TRUE(File::ReadAtEx(&count, record, piece.data(), at)) << at;
        ASSERT_GT(count, 0);
        read.append(piece, 0, count);
        at += count;
    }
    EXPECT_EQ(read, source_);
    // The count goes in as the bytes wanted and comes back as the bytes read: 5000 asked for at
    // 300 before the end succeeds and gives 300.
    int32_t count = 5000;
    ASSERT_TRUE(File::ReadAtEx(&count, record, piece.data(), kSize - 300));
    EXPECT_EQ(count, 300);
    EXPECT_EQ(piece.substr(0, 300), source_.substr(kSize - 300));

    // Sequential reads and writes are refused; a flush has nothing to do.
    EXPECT_FALSE(File::Read(10, record, piece.data()));
    EXPECT_FALSE(File::WriteAt(10, record, piece.data(), 0));
    File::FileOperation reopen;
    // Sent straight into the stack, since a reopen for writing must be refused by the provider
    // itself. The invalid handle checked afterwards shows that the record did not gain a system
    // file on the way.
    reopen.opcode = File::kOpReopen;
    reopen.record = record;
    reopen.openFlags = File::kOpenRead | File::kOpenWrite;
    EXPECT_FALSE(File::DispatchFileOperation(File::CopyDefaultStack(), reopen));
    EXPECT_EQ(record->handle, File::kInvalidHandle);
    EXPECT_TRUE(File::Flush(record));
    EXPECT_TRUE(File::Close(record));
    EXPECT_EQ(StreamedRecordCount(), 0);
}

TEST_F(StreamingProvider, ThreadsReadingOneStreamedFileAllGetItsBytes) {
    Start();
    File::StreamRecord* record = Open("game.bin");
    ASSERT_NE(record, nullptr);
    constexpr int kThreads = 4;
    std::vector<std::string> reads(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each walks the whole file from its own start, so the threads meet on missing blocks.
        threads.emplace_back([&, t] {
            // The pieces are 5000, 6111, 7222 and 8333 bytes long, so the threads drift against
            // each other and do not ask for the same ranges in step.
            std::string piece(5000 + 1111 * t, '\0');
            std::string& out = reads[t];
            out.assign(kSize, '\0');
            // The starts lie 82170 bytes apart. Thread 1 begins at 82170, runs to the end, wraps
            // to 0 through the modulus and stops once it has covered kSize bytes.
            const int64_t first = kSize / kThreads * t;
            for (int64_t done = 0; done < kSize;) {
                const int64_t at = (first + done) % kSize;
                // Cut at the end of the file, so that no read spans the wrap and the bytes can be
                // stored at the offset they came from.
                int32_t count = static_cast<int32_t>(std::min<int64_t>(piece.size(), kSize - at));
                // A failed or empty read ends the thread without an assertion; the zeros left in
                // its output make the comparison after the join fail.
                if (!File::ReadAtEx(&count, record, piece.data(), at) || count <= 0) return;
                out.replace(at, count, piece, 0, count);
                done += count;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Compared inside EXPECT_TRUE, so that a mismatch prints the thread number and not two strings
    // of 328680 bytes.
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(reads[t] == source_) << "thread " << t;
    EXPECT_TRUE(File::Close(record));
}

TEST_F(StreamingProvider, ManifestPathsShowAsFilesAndMergeIntoListings) {
    Start();
    EXPECT_EQ(File::GetType(Path("game.bin").c_str()), File::kFileRegular);
    EXPECT_EQ(File::GetType(Path("folder").c_str()), File::kFileDirectory);
    EXPECT_EQ(File::GetType(Path("other.txt").c_str()), File::kFileRegular);
    EXPECT_EQ(File::GetType(Path("none.txt").c_str()), File::kFileMissing);

    File::FileInfo info;
    ASSERT_TRUE(File::GetInfoByPath(Path("game.bin").c_str(), &info));
    EXPECT_EQ(info.size, kSize);
    EXPECT_EQ(info.type, File::kFileRegular);
    EXPECT_EQ(info.attributes, static_cast<uint32_t>(File::kAttributeNormal));
    // A local file of the same name tells its own size.
    ASSERT_TRUE(File::GetInfoByPath(Path("sub/same.txt").c_str(), &info));
    // The length of "local same" on disk; the manifest says 13 for this name.
    EXPECT_EQ(info.size, 10);

    std::vector<Listed> listed;
    ASSERT_TRUE(File::Enumerate(Path("sub").c_str(), &listed, &Collect));
    std::vector<std::string> names;
    for (const Listed& entry : listed) names.push_back(entry.name + (entry.directory ? "/" : ""));
    // The comparison depends on order, so the merged listing has to be sorted. same.txt is in both
    // sources but appears once, and nested is known only from the path of a manifest file below
    // it.
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.bin", "nested/", "same.txt"}));
    // A folder the manifest has nothing in lists as the disk does.
    listed.clear();
    // The path takes a detour through "..", which has to be resolved before the lookup.
    // local/sub/nested is not created on disk by the setup, so x.bin comes from the manifest.
    ASSERT_TRUE(File::Enumerate(Path("sub/../sub/nested").c_str(), &listed, &Collect));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "x.bin");

    // Deleting a manifest file succeeds and leaves it; other files reach the disk.
    EXPECT_TRUE(File::Delete(Path("sub/same.txt").c_str()));
    EXPECT_TRUE(std::filesystem::exists(Path("sub/same.txt")));
    EXPECT_TRUE(IsManifestFile(Path("sub/same.txt").c_str()));
    EXPECT_TRUE(File::Delete(Path("other.txt").c_str()));
    EXPECT_FALSE(std::filesystem::exists(Path("other.txt")));
}

TEST_F(StreamingProvider, RequestedRangesBecomeLocalAndMarkedOnesAreFetchedAgain) {
    Start();
    File::StreamRecord* record = Open("game.bin");
    ASSERT_NE(record, nullptr);
    // Blocks 1 to 3, bytes 16384 to 65535, none of them fetched yet. The empty range at the same
    // place counts as local all the same.
    EXPECT_FALSE(IsStreamedRangeLocal(record, 16384, 3 * 16384));
    EXPECT_TRUE(IsStreamedRangeLocal(record, 16384, 0));
    int32_t status = -7;
    ASSERT_TRUE(RequestStreamedRange(record, 16384, 3 * 16384, &status, 5));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(IsStreamedRangeLocal(record, 16384, 3 * 16384));
    EXPECT_TRUE(Kelvat::IsStreamedRangeLocal(record, 16384, 3 * 16384));
    // How many requests the first fetch took is left open; only the increase over this number is
    // checked later.
    const size_t fetched = Requests("game.bin", 1).size();
    ASSERT_GE(fetched, 1u);

    // Present: true at once, nothing fetched and the status left alone.
    status = -7;
    EXPECT_TRUE(RequestStreamedRange(record, 16384, 100, &status, 0));
    EXPECT_EQ(status, -7);

    // Takes block 2 out of the middle of the three. Block 1 must stay local, while the range over
    // all three no longer is.
    EXPECT_TRUE(Kelvat::MarkStreamedRangeRemote(record, 2 * 16384, 16384));
    EXPECT_FALSE(IsStreamedRangeLocal(record, 16384, 3 * 16384));
    EXPECT_TRUE(IsStreamedRangeLocal(record, 16384, 16384));
    ASSERT_TRUE(RequestStreamedRange(record, 16384, 3 * 16384, &status, 0));
    EXPECT_EQ(status, 0);
    // Asking for three blocks with two present must cost exactly one more request, for the missing
    // block alone: 2 * 16384 = 32768 to 3 * 16384 - 1 = 49151.
    const std::vector<std::string> lines = Requests("game.bin", fetched + 1);
    ASSERT_EQ(lines.size(), fetched + 1);
    EXPECT_NE(lines.back().find("\"bytes=32768-49151\""), std::string::npos) << lines.back();
    EXPECT_TRUE(File::Close(record));

    // A record of a local file is not streamed: true, status 0.
    File::StreamRecord* local = nullptr;
    // other.txt is not in the manifest, so its record comes from the disk below and has no link to
    // a storage unit.
    ASSERT_TRUE(File::Open(Path("other.txt").c_str(), File::kOpenRead, &local));
    EXPECT_TRUE(RequestStreamedRange(local, 0, 5, &status, 0));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(File::Close(local));
}

TEST_F(StreamingProvider, ARangeWhoseFetchKeepsFailingIsAFailure) {
    Start();
    File::StreamRecord* record = Open("gone.bin");
    ASSERT_NE(record, nullptr);
    int32_t status = -7;
    // The open succeeded because it needs only the manifest entry and a partial file; that the
    // server lacks the file shows first when a range is requested.
    EXPECT_FALSE(RequestStreamedRange(record, 0, 5000, &status, 0));
    EXPECT_EQ(status, 2);
    // Reading it fails with storage's message.
    std::string out(100, '\0');
    // The request above has left messages of its own; clearing them makes the last message the one
    // the read pushed.
    File::ClearFileErrors();
    int32_t count = 100;
    EXPECT_FALSE(File::ReadAtEx(&count, record, out.data(), 0));
    const auto messages = Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().code, Storage::kFetchErrorCode);
    EXPECT_EQ(messages.back().source, File::kSourceArchive);
    EXPECT_TRUE(File::Close(record));
}

TEST_F(StreamingProvider, AFileWithoutRoomForItsPartialFileOpensOnTheDiskBelow) {
    // Its folder is a file: no partial file can be made there.
    Spit(Path("blocked"), "in the way");
    Start();
    File::ClearFileErrors();
    File::StreamRecord* record = nullptr;
    EXPECT_FALSE(File::Open(Path("blocked/f.bin").c_str(), File::kOpenRead, &record));
    EXPECT_EQ(record, nullptr);
    // The failed open must not leave a record behind in the registry, where it would count as
    // open.
    EXPECT_EQ(StreamedRecordCount(), 0);
    int found = 0;
    for (const Testing::Message& message : Messages()) {
        // The open goes on to the disk below, which may add messages of its own, so the provider's
        // message is picked out by its text and must occur exactly once.
        if (message.text != "FileStack_Streaming::StreamingOpen - Unable to open the storage file") continue;
        ++found;
        EXPECT_EQ(message.code, 0);
        EXPECT_EQ(message.source, File::kSourceStreaming);
    }
    EXPECT_EQ(found, 1);
    // The entry is still shown.
    EXPECT_EQ(File::GetType(Path("blocked/f.bin").c_str()), File::kFileRegular);
}

TEST_F(StreamingProvider, TheSplitLayoutIsOpenedWhenTheOpenAsksForIt) {
    Start();
    File::StreamRecord* record = Open("game.bin", File::kOpenRead | kOpenSplitLayout);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(std::filesystem::exists(Path("game.bin.meta")));
    int32_t status = -7;
    ASSERT_TRUE(RequestStreamedRange(record, 0, kSize, &status, 0));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(File::Close(record));
    // The shutdown writes and closes the data file before it is read. The whole file is compared,
    // so in this layout nothing may follow the content; the shutdown test, with the default
    // layout, compares only the first kSize bytes.
    ShutdownStreaming();
    EXPECT_EQ(Slurp(Path("game.bin")), source_);
}

TEST_F(StreamingProvider, AStartThatCannotLoadItsManifestLeavesStreamingOff) {
    char before[File::kPathBufferSize];
    // A start may change the working directory to resolve paths; a failed one has to put it back,
    // which the comparison below checks.
    ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
    const std::string missing = folder_.Path() + "/missing.txt";
    EXPECT_FALSE(InitializeStreaming(missing.c_str(), nullptr));
    EXPECT_FALSE(IsStreamingInitialized());
    const auto messages = Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().text, "InitializeStreaming - Could not load manifest");
    EXPECT_EQ(messages.back().code, 0);
    EXPECT_EQ(messages.back().source, File::kSourceStreaming);
    // A failed start must not leave the provider on the default stack, where it would answer for
    // files without a manifest.
    EXPECT_FALSE(File::FindStreamingLayer(File::CopyDefaultStack()));
    char after[File::kPathBufferSize];
    ASSERT_NE(getcwd(after, sizeof(after)), nullptr);
    EXPECT_STREQ(after, before);

    // A manifest path that cannot be made absolute gives no folder to resolve against.
    File::ClearFileErrors();
    // The file name alone is 304 characters long.
    const std::string tooLong = folder_.Path() + "/" + std::string(300, 'm') + ".txt";
    EXPECT_FALSE(InitializeStreaming(tooLong.c_str(), nullptr));
    std::vector<std::string> texts;
    for (const Testing::Message& message : Messages()) {
        // Lower layers may report the same failure too, so only messages of the start itself are
        // kept, each as text, code and source. Their order counts: the folder change fails first,
        // and the manifest load is still tried.
        if (message.text.rfind("InitializeStreaming", 0) == 0) {
            texts.push_back(message.text + " " + std::to_string(message.code) + "/" +
                            std::to_string(message.source));
        }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "InitializeStreaming - Failed to change working directory 0/1",
                         "InitializeStreaming - Could not load manifest 0/20"}));

    // It may be tried again; a second start of a running streaming changes nothing.
    Start();
    // The manifest named here does not exist, so the true result shows that a running streaming
    // returns before it looks at the argument.
    EXPECT_TRUE(InitializeStreaming(missing.c_str(), nullptr));
    EXPECT_TRUE(IsManifestFile(Path("game.bin").c_str()));
}

TEST_F(StreamingProvider, WithoutAWorkingDirectoryPathsResolveAgainstTheManifestsFolder) {
    const std::string base = folder_.Path() + "/elsewhere";
    std::filesystem::create_directories(base);
    const std::string manifest = base + "/m.txt";
    std::filesystem::copy_file(manifest_, manifest);
    // The second argument names no folder. The start still succeeds, and the names in the manifest
    // then belong to the folder of the copied manifest and no longer to the local tree.
    ASSERT_TRUE(InitializeStreaming(manifest.c_str(), (folder_.Path() + "/not-a-folder").c_str()));
    EXPECT_TRUE(IsManifestFile((base + "/game.bin").c_str()));
    EXPECT_FALSE(IsManifestFile(Path("game.bin").c_str()));
}

TEST_F(StreamingProvider, ShutdownClosesOpenRecordsAndLeavesNoLockThreadOrDescriptor) {
    // A session before: a restarted streaming, too, must end clean.
    Start();
    File::StreamRecord* record = Open("sub/b.bin");
    ASSERT_NE(record, nullptr);
    int32_t status = -7;
    ASSERT_TRUE(RequestStreamedRange(record, 0, 4, &status, 0));
    EXPECT_TRUE(File::Close(record));
    ShutdownStreaming();
    // Removes what the first session stored, so that the second one has to make the partial file
    // again.
    std::filesystem::remove(Path("sub/b.bin"));

    // Threads of the first session may still be listed for a moment; waiting here keeps them from
    // being taken for threads of the second.
    ASSERT_TRUE(SettlesEmpty(StreamingThreads)) << Joined(StreamingThreads());
    Start();
    record = Open("game.bin");
    ASSERT_NE(record, nullptr);
    // The record is deliberately not kept or closed: the shutdown has to close it.
    ASSERT_NE(Open("sub/b.bin"), nullptr);
    EXPECT_FALSE(LockFiles(Local()).empty());
    // Half is 164340 bytes, which reaches into block 10. The read below starts at 308680 in block
    // 18, so blocks 11 to 17 stay missing and the shutdown meets a file with a gap.
    ASSERT_TRUE(RequestStreamedRange(record, 0, kSize / 2, &status, 0));
    std::string piece(20000, '\0');
    int32_t count = static_cast<int32_t>(piece.size());
    ASSERT_TRUE(File::ReadAtEx(&count, record, piece.data(), kSize - 20000));

    // Both records are still open.
    EXPECT_FALSE(OpenFilesUnder(folder_.Path()).empty());
    EXPECT_FALSE(StreamingThreads().empty());
    // Both records dangle from here on, so the test assigns record anew before using it again.
    ShutdownStreaming();
    EXPECT_FALSE(IsStreamingInitialized());
    EXPECT_EQ(StreamedRecordCount(), 0);
    EXPECT_EQ(Kelvat::ZFileGetSettings().streamingActive.load(), 0);
    EXPECT_FALSE(File::FindStreamingLayer(File::CopyDefaultStack()));
    EXPECT_EQ(LockFiles(Local()), std::vector<std::string>{});
    // A joined thread has ended its work; the system may take a moment to reap it.
    EXPECT_TRUE(SettlesEmpty(StreamingThreads)) << Joined(StreamingThreads());
    const auto openFiles = [this] { return OpenFilesUnder(folder_.Path()); };
    EXPECT_TRUE(SettlesEmpty(openFiles)) << Joined(openFiles());

    // What was fetched was written and flushed: a new session finds it present.
    Start();
    record = Open("game.bin");
    ASSERT_NE(record, nullptr);
    // Opened in a new session, the same two ranges must be known as present from what is on disk,
    // before anything is requested.
    EXPECT_TRUE(IsStreamedRangeLocal(record, 0, kSize / 2));
    EXPECT_TRUE(IsStreamedRangeLocal(record, kSize - 20000, 20000));
    const size_t fetched = Requests("game.bin", 1).size();
    ASSERT_TRUE(RequestStreamedRange(record, 0, kSize, &status, 0));
    EXPECT_EQ(Slurp(Path("game.bin")).substr(0, kSize), source_);
    EXPECT_TRUE(File::Close(record));
    (void)fetched;
}

TEST_F(StreamingProvider, TheFileLayersShutdownEndsStreamingFirst) {
    Start();
    ASSERT_NE(Open("game.bin"), nullptr);
    std::string piece(100, '\0');
    // This second open shares the record of the first. Neither is closed, so the file layer's
    // shutdown meets a record with two opens.
    ASSERT_TRUE(File::ReadAt(100, Open("game.bin"), piece.data(), 0));
    File::Shutdown();
    EXPECT_FALSE(IsStreamingInitialized());
    EXPECT_EQ(StreamedRecordCount(), 0);
    EXPECT_EQ(LockFiles(Local()), std::vector<std::string>{});
    // The file layer starts over without streaming.
    EXPECT_EQ(File::GetType(Path("game.bin").c_str()), File::kFileRegular);
    EXPECT_FALSE(IsManifestFile(Path("game.bin").c_str()));
    EXPECT_EQ(File::GetType(Path("gone.bin").c_str()), File::kFileMissing);
}

}  // namespace
}  // namespace Quillmar::Streaming
