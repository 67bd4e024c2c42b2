// A streamed file brought to its end by a program that is killed with SIGKILL (or quits) at
// drawn moments and started again, in both layouts. After every run an independent reader
// looks at the disk: blocks it finds present must hold the source's bytes and stay present,
// and the next run must neither fetch them again (nginx's access log, each run fetching under
// its own path) nor fail to find them local.
//
// The moments come from a seeded generator; the seed is printed with the command that runs the
// same draws again (VASTMOOR_RESUME_SEED).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "streaming/storage/StorageTestSupport.h"
#include "tests/support/Peer.h"
#include "tests/support/TempFolder.h"

namespace Quillmar::Streaming {
namespace {

using Storage::Testing::Child;
using Storage::Testing::Pattern;
using Storage::Testing::ReadLayout;
using Storage::Testing::Slurp;
using Storage::Testing::Spit;

constexpr int64_t kBlock = 16384;
// A short last block.
constexpr int64_t kSize = 20 * 1024 * 1024 - 3000;
constexpr int64_t kBlocks = (kSize + kBlock - 1) / kBlock;
constexpr int64_t kBitfieldBytes = (kBlocks + 7) / 8;
constexpr int kInterruptions = 6;
const char kName[] = "big.bin";

uint64_t ChooseSeed() {
    const char* given = std::getenv("VASTMOOR_RESUME_SEED");
    if (given != nullptr && *given != '\0') return std::strtoull(given, nullptr, 0);
    std::random_device device;
    return (uint64_t{device()} << 32) ^ device();
}

std::string SelfPath() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// The value of "name=" in a line of fields.
std::string Field(const std::string& line, const std::string& name) {
    const std::string key = name + "=";
    size_t at = line.rfind(" " + key);
    at = at == std::string::npos ? (line.rfind(key, 0) == 0 ? 0 : std::string::npos) : at + 1;
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    return line.substr(from, line.find(' ', from) - from);
}

// One flag per block: which blocks the stored bits claim. All clear when the stored header
// would not be adopted (missing, or not yet written when the run was killed).
std::vector<bool> StoredPresent(bool split, const std::string& path) {
    std::vector<bool> present(kBlocks, false);
    // Too short for the reader: nothing stored yet.
    std::error_code error;
    const auto length = std::filesystem::file_size(split ? path + ".meta" : path, error);
    if (error || static_cast<int64_t>(length) < 24 + kBitfieldBytes) return present;
    const std::string line = ReadLayout(split ? "meta" : "ptv3", path, kSize);
    const bool adoptable =
        split ? Field(line, "magic") == "PARTIAL1" && Field(line, "size") == std::to_string(kSize) &&
                    Field(line, "blocksize") == "16384" &&
                    Field(line, "length") == std::to_string(24 + kBitfieldBytes) &&
                    Field(line, "data_length") == std::to_string(kSize)
              : Field(line, "magic") == "ptv3" && Field(line, "size") == std::to_string(kSize) &&
                    Field(line, "blocksize") == "16384" && Field(line, "version") == "3" &&
                    Field(line, "length") == std::to_string(kSize + kBitfieldBytes + 24);
    if (!adoptable) return present;
    const std::string bits = Field(line, "bits");
    if (bits.size() != static_cast<size_t>(2 * kBitfieldBytes)) return present;
    for (int64_t block = 0; block < kBlocks; ++block) {
        const int byte = std::stoi(bits.substr(2 * (block / 8), 2), nullptr, 16);
        present[block] = (byte >> (block % 8)) & 1;
    }
    return present;
}

int64_t FirstMissing(const std::vector<bool>& present) {
    const auto found = std::find(present.begin(), present.end(), false);
    return found == present.end() ? -1 : found - present.begin();
}

int64_t Count(const std::vector<bool>& present) {
    return std::count(present.begin(), present.end(), true);
}

// How a run ends.
struct Plan {
    enum Kind { kKillWhileOpening, kKillAfterBlock, kQuitAfterBlock, kToTheEnd } kind;
    int64_t block = -1;
};

std::string Describe(const Plan& plan) {
    switch (plan.kind) {
        case Plan::kKillWhileOpening: return "killed while opening";
        case Plan::kKillAfterBlock: return "killed after block " + std::to_string(plan.block);
        case Plan::kQuitAfterBlock: return "quit after block " + std::to_string(plan.block);
        case Plan::kToTheEnd: return "to the end";
    }
    return {};
}

class StreamingResume : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        std::filesystem::create_directories(Served());
        std::filesystem::create_directories(Local());
        std::filesystem::create_directories(folder_.Path() + "/nginx");
        source_ = Pattern(kSize, Split() ? 11 : 12);
        Spit(Served() + "/" + kName, source_);
        peer_ = std::make_unique<tests::Peer>(std::vector<std::string>{
            "/usr/bin/python3", "-B", tests::SandboxPath("download_server.py"), "--root",
            Served(), "--prefix", folder_.Path() + "/nginx"});
        ASSERT_TRUE(peer_->Ready()) << "the download server did not start";
    }

    bool Split() const { return GetParam(); }
    std::string Served() const { return folder_.Path() + "/served"; }
    std::string Local() const { return folder_.Path() + "/local"; }
    std::string DataPath() const { return Local() + "/" + kName; }

    // Run n fetches under /r<n>/, a link to the served tree, so its requests are told apart
    // from the late log lines of the run killed before it.
    std::string WriteManifest(int run) {
        std::filesystem::create_directory_symlink(".", Served() + "/r" + std::to_string(run));
        const std::string path = folder_.Path() + "/manifest.txt";
        Spit(path, "server=web\nlocation=http://127.0.0.1:" + std::to_string(peer_->Port()) +
                       "/r" + std::to_string(run) + "/\nmaxretry=1\nfile=" + kName +
                       "\nname=" + kName + "\nsize=" + std::to_string(kSize) +
                       "\nvalidserver=web\n");
        return path;
    }

    // Starts the program for run n and ends it as planned. Fills the blocks it reported local
    // and the last block it reported; false (with a failure recorded) when it did not behave.
    bool RunOnce(int run, const Plan& plan, std::mt19937_64& draw,
                 std::vector<int64_t>& reportedLocal, int64_t& reached, int64_t& fetched) {
        std::vector<std::string> argv{VASTMOOR_RESUME_CHILD, WriteManifest(run), Local(), kName,
                                      Split() ? "split" : "ptv3"};
        if (plan.kind == Plan::kQuitAfterBlock) argv.push_back(std::to_string(plan.block));
        // A race found in a run that is killed later must still end it.
        const char* tsan = std::getenv("TSAN_OPTIONS");
        Child child(argv, {std::string("TSAN_OPTIONS=") + (tsan != nullptr ? tsan : "") +
                           " halt_on_error=1"});
        if (!child.Started()) {
            ADD_FAILURE() << "the child did not start";
            return false;
        }
        std::string line = child.ReadLine();
        EXPECT_EQ(line, "started");
        line = child.ReadLine();
        EXPECT_EQ(line, "opening");
        if (line != "opening") return false;
        if (plan.kind == Plan::kKillWhileOpening) {
            child.Kill();
            const int status = child.Wait();
            EXPECT_TRUE(status == 128 + SIGKILL) << "status " << status;
            return true;
        }
        line = child.ReadLine();
        // A killed holder's lock never keeps the next run from writing.
        EXPECT_EQ(line, "open readonly=0 size=" + std::to_string(kSize));
        if (line.rfind("open ", 0) != 0) return false;
        for (;;) {
            line = child.ReadLine();
            if (line.rfind("block ", 0) != 0) break;
            std::istringstream fields(line.substr(6));
            int64_t block = -1;
            std::string how;
            fields >> block >> how;
            reached = block;
            if (how == "local") reportedLocal.push_back(block);
            if (how == "fetched") ++fetched;
            if (plan.kind == Plan::kKillAfterBlock && block >= plan.block) {
                // Not to wait for anything: a drawn pause only moves the kill off the moment
                // right after a step, into the fetch, the write or the metadata write.
                std::this_thread::sleep_for(std::chrono::microseconds(
                    std::uniform_int_distribution<int>(0, 3000)(draw)));
                child.Kill();
                const int status = child.Wait();
                // The kill may come as the last step's clean end runs.
                EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << "status " << status;
                return true;
            }
        }
        const char* expected = plan.kind == Plan::kQuitAfterBlock ? "quit" : "done";
        EXPECT_EQ(line, expected);
        const int status = child.Wait();
        EXPECT_EQ(status, 0) << "the program's clean end";
        return line == expected && status == 0;
    }

    // After a run: what the disk claims must hold the source's bytes.
    void ExpectPresentBlocksHoldTheSource(const std::vector<bool>& present) {
        const std::string data = Slurp(DataPath());
        int wrong = 0;
        for (int64_t block = 0; block < kBlocks; ++block) {
            if (!present[block]) continue;
            const int64_t at = block * kBlock;
            const int64_t length = std::min(kBlock, kSize - at);
            if (static_cast<int64_t>(data.size()) < at + length ||
                data.compare(at, length, source_, at, length) != 0) {
                if (++wrong <= 5) ADD_FAILURE() << "block " << block << " is present but wrong";
            }
        }
        EXPECT_EQ(wrong, 0);
    }

    tests::TempFolder folder_{"vastmoor-streaming-resume"};
    std::unique_ptr<tests::Peer> peer_;
    std::string source_;
};

TEST_P(StreamingResume, AKilledDownloadResumesWithoutRefetchingWhatItStored) {
    const uint64_t seed = ChooseSeed();
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::ostringstream rerun;
    rerun << "seed " << seed << "; the same draws again: VASTMOOR_RESUME_SEED=" << seed << " "
          << SelfPath() << " --gtest_filter='" << name << "'";
    std::cout << "[ resume   ] " << rerun.str() << std::endl;
    SCOPED_TRACE(rerun.str());
    std::mt19937_64 draw(seed);

    // One run quits; the plain layout stores its bits on a clean close (and otherwise
    // only now and then), so this is where the runs after it find blocks present.
    const int quitRun = std::uniform_int_distribution<int>(1, kInterruptions)(draw);

    std::vector<std::vector<bool>> stored{std::vector<bool>(kBlocks, false)};
    std::vector<std::string> history;
    for (int run = 1; run <= kInterruptions + 1; ++run) {
        const std::vector<bool> before = stored.back();
        const int64_t firstMissing = FirstMissing(before);
        Plan plan{Plan::kToTheEnd};
        if (run <= kInterruptions && firstMissing >= 0) {
            // Spread over what is left, so that the later runs have work too.
            const int64_t span = (kBlocks - firstMissing) * 2 / (kInterruptions - run + 2);
            const int64_t block = std::uniform_int_distribution<int64_t>(
                firstMissing, std::min(kBlocks - 1, firstMissing + span))(draw);
            if (run == quitRun) {
                plan = {Plan::kQuitAfterBlock, block};
            } else if (std::uniform_int_distribution<int>(0, 7)(draw) == 0) {
                plan = {Plan::kKillWhileOpening};
            } else {
                plan = {Plan::kKillAfterBlock, block};
            }
        }
        history.push_back("run " + std::to_string(run) + ": " + Describe(plan));
        SCOPED_TRACE(history.back());

        std::vector<int64_t> reportedLocal;
        int64_t reached = -1, fetched = 0;
        const bool ran = RunOnce(run, plan, draw, reportedLocal, reached, fetched);
        std::vector<bool> after = StoredPresent(Split(), DataPath());
        history.back() += ": " + std::to_string(fetched) + " blocks fetched, " +
                          std::to_string(Count(after)) + " stored";
        std::cout << "[ resume   ] " << history.back() << std::endl;

        // What the run found local is exactly what the disk held before it.
        std::vector<int64_t> expectedLocal;
        for (int64_t block = 0; block <= reached; ++block) {
            if (before[block]) expectedLocal.push_back(block);
        }
        EXPECT_EQ(reportedLocal, expectedLocal) << "blocks the run found local";
        int64_t lost = 0;
        for (int64_t block = 0; block < kBlocks; ++block) lost += before[block] && !after[block];
        EXPECT_EQ(lost, 0) << "stored blocks no longer claimed";
        ExpectPresentBlocksHoldTheSource(after);
        stored.push_back(std::move(after));
        if (!ran || HasFailure()) break;
    }
    std::string runs;
    for (const std::string& line : history) runs += line + "\n";
    SCOPED_TRACE(runs);
    ASSERT_FALSE(HasFailure());

    // The last run went to the end: every block stored and the file as the source.
    EXPECT_EQ(Count(stored.back()), kBlocks);
    const std::string data = Slurp(DataPath());
    if (Split()) {
        EXPECT_TRUE(data == source_) << "the data file differs from the source";
    } else {
        EXPECT_EQ(static_cast<int64_t>(data.size()), kSize + kBitfieldBytes + 24);
        EXPECT_TRUE(data.compare(0, kSize, source_) == 0) << "the data differs from the source";
    }
    EXPECT_FALSE(std::filesystem::exists(DataPath() + ".lock")) << "the clean end kept its lock";

    // No run fetched a block that the disk held when it started. Every request has been
    // logged once nginx is stopped.
    peer_->Stop();
    const std::string head = "GET /r";
    const std::string file = std::string("/") + kName + " \"bytes=";
    std::ifstream log(folder_.Path() + "/nginx/access.log");
    int64_t fetches = 0;
    for (std::string line; std::getline(log, line);) {
        // GET /r<run>/big.bin "bytes=<first>-<last>" ...
        const size_t named = line.find(std::string("/") + kName + " ");
        if (line.rfind(head, 0) != 0 || named == std::string::npos) continue;
        ++fetches;
        ASSERT_EQ(line.compare(named, file.size(), file), 0) << "a fetch without a range: " << line;
        size_t run = 0;
        int64_t firstByte = -1, lastByte = -1;
        char dash = 0;
        std::istringstream(line.substr(head.size(), named - head.size())) >> run;
        std::istringstream(line.substr(named + file.size())) >> firstByte >> dash >> lastByte;
        ASSERT_TRUE(run >= 1 && run < stored.size() && dash == '-' && firstByte >= 0 &&
                    lastByte >= firstByte)
            << line;
        const int64_t last = std::min<int64_t>(lastByte / kBlock, kBlocks - 1);
        for (int64_t block = firstByte / kBlock; block <= last; ++block) {
            EXPECT_FALSE(stored[run - 1][block])
                << "run " << run << " fetched block " << block << " that was stored: " << line;
        }
    }
    EXPECT_GE(fetches, kBlocks) << "the log shows fewer fetches than the file has blocks";
}

INSTANTIATE_TEST_SUITE_P(Layouts, StreamingResume, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Split" : "Plain");
                         });

}  // namespace
}  // namespace Quillmar::Streaming
