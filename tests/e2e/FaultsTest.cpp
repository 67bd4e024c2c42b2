// The road through faults: a download server that hangs up once or every time, a package that
// is corrupt or signed by someone else, a disk too small for the extraction or for the package,
// and a run killed during the agent's download, then run again in the same data folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json/Lookup.h"
#include "tests/e2e/E2eSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Road;

constexpr char kAgentPackage[] = "agent-1300.kvt";
// The error-code texts of the codes these rows end on.
constexpr char kDiskFull[] = "QLMVLMBTS0000000C";             // 12
constexpr char kAgentNoSpace[] = "QLMVLMBTS0000004E";         // 78
constexpr char kAgentDownloadFailed[] = "QLMVLMBTS0000004F";  // 79
constexpr char kAgentNotAnArchive[] = "QLMVLMBTS00000050";    // 80

// One request for the agent's package as the fault front saw it.
struct PackageRequest {
    int64_t first = -1, last = -1;  // the range asked; -1 without a Range header
    std::string fault;              // what the front did: "pass", "drop", "stall", ...
    int status = 0;                 // what the server answered
    int64_t sent = 0;               // body bytes the front passed on
    // The whole range reached the program.
    bool Completed() const { return fault == "pass" && status == 206 && sent == last - first + 1; }
};

std::string Describe(const std::vector<PackageRequest>& requests) {
    std::string text;
    for (const PackageRequest& r : requests) {
        text += std::to_string(r.first) + "-" + std::to_string(r.last) + " " + r.fault + " " +
                std::to_string(r.status) + " sent " + std::to_string(r.sent) + "\n";
    }
    return text;
}

// The requests under /files/ of the front's log (a JSON object a line), in order.
std::vector<PackageRequest> PackageRequests(const std::string& log) {
    std::vector<PackageRequest> requests;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        json::Object record;
        try {
            json::Reader::Read(record, line);
        } catch (const json::Exception&) {
            continue;  // a line cut by the world's end
        }
        std::string target;
        if (!json::TryGetString(record, "target", target) || !target.starts_with("/files/")) {
            continue;
        }
        PackageRequest request;
        json::TryGetString(record, "fault", request.fault);
        double number = 0;
        if (json::TryGetDouble(record, "status", number)) request.status = static_cast<int>(number);
        if (json::TryGetDouble(record, "sent", number)) request.sent = static_cast<int64_t>(number);
        const auto headers = record.Find("headers");
        if (headers == record.end()) continue;
        for (const json::UnknownElement& pair : headers->element.ConstCast<json::Array>()) {
            const auto& both = pair.ConstCast<json::Array>();
            if (both.Size() != 2) continue;
            std::string name = both.begin()->ConstCast<json::String>().Value();
            const std::string value = std::next(both.begin())->ConstCast<json::String>().Value();
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            long long first = -1, last = -1;
            if (name == "range" &&
                std::sscanf(value.c_str(), "bytes=%lld-%lld", &first, &last) == 2) {
                request.first = first;
                request.last = last;
            }
        }
        requests.push_back(request);
    }
    return requests;
}

// Bytes that no codec makes smaller, the same in every run.
std::string Incompressible(size_t size) {
    std::mt19937_64 random(size);
    std::string bytes(size, '\0');
    for (size_t at = 0; at < size; at += 8) {
        const uint64_t word = random();
        for (size_t i = 0; i < 8 && at + i < size; ++i) {
            bytes[at + i] = static_cast<char>(word >> (8 * i));
        }
    }
    return bytes;
}

// The package is fetched, and its partial file keeps its record, in blocks of this size.
constexpr int64_t kBlockBytes = 16384;

// The blocks a partial file of a size-byte file records as present, in order: its layout is
// the data, a bit a block (bit i in byte i / 8 at position i % 8), a 24-byte trailer. Empty
// while there is no such file.
std::vector<int64_t> RecordedBlocks(const fs::path& path, int64_t size) {
    const std::string bytes = e2e::ReadText(path);
    const int64_t blocks = (size + kBlockBytes - 1) / kBlockBytes;
    std::vector<int64_t> recorded;
    if (static_cast<int64_t>(bytes.size()) != size + (blocks + 7) / 8 + 24) return recorded;
    for (int64_t block = 0; block < blocks; ++block) {
        if (static_cast<unsigned char>(bytes[size + block / 8]) & (1u << (block % 8))) {
            recorded.push_back(block);
        }
    }
    return recorded;
}

// The window's pixels as ImageMagick's import reads them (raw RGB); empty when it could not.
std::string CaptureWindow(const std::string& display, unsigned long window, const fs::path& file) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", window);
    std::error_code error;
    fs::remove(file, error);
    if (!vemo::log::test::RunProgram(
            {"/usr/bin/import", "-display", display, "-window", id, "rgb:" + file.string()})) {
        return {};
    }
    return e2e::ReadText(file);
}

// A capture of the whole window that is not one colour all over (as a window not painted yet is).
bool Painted(const std::string& pixels) {
    const size_t count = static_cast<size_t>(e2e::kWindowWidth) * e2e::kWindowHeight;
    if (pixels.empty() || pixels.size() % count != 0) return false;
    const size_t bytes = pixels.size() / count;
    for (size_t at = bytes; at < pixels.size(); at += bytes) {
        if (pixels.compare(at, bytes, pixels, 0, bytes) != 0) return true;
    }
    return false;
}

class FaultsTest : public e2e::RoadTestBase {
protected:
    void SetUp() override {
        RoadTestBase::SetUp();
        if (IsSkipped()) return;
        ASSERT_FALSE(folder_.Path().empty());
    }

    // A folder of packages of the test's own: the agent's, made with options (the build's own
    // when none are given). No setup package: these runs are of the current build.
    fs::path Packages(const std::string& name,
                      const std::optional<e2e::PackageOptions>& options = std::nullopt) {
        const fs::path folder = fs::path(folder_.Path()) / name;
        fs::create_directories(folder);
        if (options) {
            EXPECT_TRUE(e2e::MakePackages(folder, *options)) << name;
        } else {
            fs::copy_file(fs::path(VASTMOOR_E2E_PACKAGES) / kAgentPackage, folder / kAgentPackage);
        }
        e2e::OpenToTheWorld(folder);
        return folder;
    }

    // A key pair of no release: the private half in PEM.
    fs::path ForeignKey() {
        const fs::path key = fs::path(folder_.Path()) / "foreign-key.pem";
        EXPECT_TRUE(vemo::log::test::RunProgram(
            {"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()}));
        return key;
    }

    static void ExpectLaunched(const Road& road, const e2e::RunResult& result) {
        const std::string log = road.SetupLog();
        EXPECT_FALSE(result.errorScreen) << log;
        EXPECT_EQ(result.end->exitCode, 0) << result.output << log;
        EXPECT_NE(log.find("Velmora launched successfully."), std::string::npos) << log;
        EXPECT_TRUE(fs::is_regular_file(road.AgentFolder() / "Agent.1300/Agent.exe"));
        EXPECT_EQ(road.Leftovers(), std::vector<std::string>());
    }

    // The error screen the program shows for code when started with "--error=<code>": the
    // code's text and message, drawn as they are for any run. Empty when it could not be had.
    std::string ErrorScreenOf(int code) {
        static std::map<int, std::string> made;
        if (const auto found = made.find(code); found != made.end()) return found->second;
        Road::Options options;
        options.arguments = {"--error=" + std::to_string(code)};
        std::string pixels;
        // A settled frame: painted, and the same in two captures in a row, so that a capture
        // in the middle of the first paint is not taken for the screen.
        options.onErrorScreen = [&](const std::string& display, unsigned long window) {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            std::string previous;
            do {
                previous = std::move(pixels);
                pixels = CaptureWindow(display, window, fs::path(folder_.Path()) / "reference.rgb");
            } while (!(Painted(pixels) && pixels == previous) &&
                     std::chrono::steady_clock::now() < deadline);
        };
        Road road(options);
        const e2e::RunResult result = road.Run();
        skipped_ = skipped_ || result.refused;
        if (!result.errorScreen || !Painted(pixels)) return {};
        return made[code] = pixels;
    }

    // Makes the run of options look at its error screen, which must come to show what the
    // program shows for code (see ErrorScreenOf); ExpectStoppedOn checks it did.
    void WatchErrorScreen(Road::Options& options, int code) {
        const std::string reference = ErrorScreenOf(code);
        if (skipped_) return;  // the run itself skips then
        ASSERT_FALSE(reference.empty()) << "no error screen of --error=" << code;
        screenWatched_ = true;
        screenMatched_ = false;
        // Captured again until the frame after the error is up, or the time is up.
        options.onErrorScreen = [this, reference](const std::string& display,
                                                  unsigned long window) {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            do {
                screenMatched_ =
                    CaptureWindow(display, window, fs::path(folder_.Path()) / "screen.rgb") ==
                    reference;
            } while (!screenMatched_ && std::chrono::steady_clock::now() < deadline);
        };
    }

    // A run that stopped on the error screen with codeText, the agent never started and its
    // package gone. The window was closed as a user closes it, which ends the program with 0.
    void ExpectStoppedOn(const Road& road, const e2e::RunResult& result,
                         const std::string& codeText) {
        const std::string log = road.SetupLog();
        EXPECT_TRUE(result.errorScreen) << result.output << log;
        // The code's text and message as the program shows them for that code.
        if (screenWatched_) {
            EXPECT_TRUE(screenMatched_) << "the error screen differs";
        }
        EXPECT_EQ(result.end->exitCode, 0) << result.output;
        EXPECT_NE(
            log.find("Posting exception to controller: BootstrapperException(code=" + codeText),
            std::string::npos)
            << log;
        EXPECT_EQ(log.find("Velmora launched successfully."), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(road.AgentFolder() / "Agent.exe"));
        EXPECT_FALSE(fs::exists(road.AgentFolder() / "Agent.1300"));
        EXPECT_EQ(road.AgentRequests(), "") << "the agent ran";
        EXPECT_FALSE(fs::exists(road.AgentFolder() / "SetupWin.kvt")) << "the package stayed";
    }

    // The first exception a state raised, in its text form: what the run failed on before the
    // state machine's own checks.
    static std::string FirstHandled(const std::string& log) {
        const std::string mark = "Handling exception in state ";
        const size_t at = log.find(mark);
        if (at == std::string::npos) return {};
        return log.substr(at, log.find('\n', at) - at);
    }

    void EndSkipped() {
        if (skipped_) GTEST_SKIP() << "this machine refuses the sandbox world's namespaces";
    }

    tests::TempFolder folder_{"vastmoor-faults"};
    bool screenWatched_ = false;
    bool screenMatched_ = false;
};

TEST_F(FaultsTest, AServerThatHangsUpOnceMidPackageOnlyCostsThatRangeAgain) {
    Road::Options options;
    options.faultFront = true;
    // The third request of the package: its headers and 4 KiB, then the connection closes.
    options.frontRules = R"([{"path": "/files/*", "request": 3, "fault": "drop", "after": 4096}])";
    Road road(options);
    e2e::RunResult result;
    if (!RunRoad(road, result)) return EndSkipped();
    ExpectLaunched(road, result);

    const std::vector<PackageRequest> requests = PackageRequests(road.FrontLog());
    const auto dropped = std::find_if(requests.begin(), requests.end(),
                                      [](const PackageRequest& r) { return r.fault == "drop"; });
    ASSERT_NE(dropped, requests.end()) << Describe(requests);
    ASSERT_GE(dropped->first, 0) << Describe(requests);
    // Asked again later, from where the drop cut it (or its start) to its end, and answered.
    EXPECT_TRUE(std::any_of(dropped + 1, requests.end(), [&](const PackageRequest& r) {
        return r.Completed() && r.last == dropped->last && r.first >= dropped->first &&
               r.first <= dropped->first + 4096;
    })) << Describe(requests);
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const PackageRequest& r) { return r.fault == "drop"; }),
              1)
        << Describe(requests);
}

TEST_F(FaultsTest, AServerThatHangsUpOnEveryAttemptEndsOn79) {
    Road::Options options;
    options.faultFront = true;
    // Hung up on before a byte of the body, so no retry gets further than the last.
    options.frontRules = R"([{"path": "/files/*", "fault": "drop", "after": 0}])";
    WatchErrorScreen(options, 79);
    Road road(options);
    e2e::RunResult result;
    if (!RunRoad(road, result)) return EndSkipped();
    ExpectStoppedOn(road, result, kAgentDownloadFailed);
    const std::vector<PackageRequest> requests = PackageRequests(road.FrontLog());
    EXPECT_FALSE(requests.empty());
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](const PackageRequest& r) {
        return r.Completed();
    })) << Describe(requests);
    // Retried before giving up: one range was asked more than once.
    EXPECT_GT(requests.size(), 1u) << Describe(requests);
}

TEST_F(FaultsTest, APackageThatIsCorruptOrSignedByAnotherKeyIsNeverExtracted) {
    struct Case {
        const char* name;
        fs::path packages;
        std::vector<std::string> refusals;  // the log's reason, one of these
    };
    const fs::path corrupt = Packages("corrupt");
    {
        // One byte flipped in the middle of the served archive.
        std::fstream file(corrupt / kAgentPackage, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(0, std::ios::end);
        const std::streamoff middle = file.tellg() / 2;
        file.seekg(middle);
        const char byte = static_cast<char>(file.get() ^ 0x01);
        file.seekp(middle);
        file.put(byte);
        ASSERT_TRUE(file.good());
    }
    e2e::PackageOptions foreign;
    foreign.key = ForeignKey().string();
    const std::string badSignature = "The archive's signature does not verify.";
    // A flipped byte may break the archive's own tables before the signature is looked at.
    for (const Case& c :
         {Case{"a flipped byte", corrupt, {badSignature, "Failed to open file as archive."}},
          Case{"a foreign key's signature", Packages("foreign", foreign), {badSignature}}}) {
        SCOPED_TRACE(c.name);
        Road::Options options;
        options.packages = c.packages;
        WatchErrorScreen(options, 80);
        Road road(options);
        e2e::RunResult result;
        if (!RunRoad(road, result)) break;
        ExpectStoppedOn(road, result, kAgentNotAnArchive);
        const std::string log = road.SetupLog();
        EXPECT_TRUE(std::any_of(c.refusals.begin(), c.refusals.end(), [&](const std::string& why) {
            return log.find(why) != std::string::npos;
        })) << log;
        // Nothing of the archive reached the agent folder, not even under a temporary name.
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(road.AgentFolder(), error)) {
            ADD_FAILURE() << "left in the agent folder: " << entry.path();
        }
        // The package came down: the archive was refused, not the download.
        EXPECT_NE(road.DownloadLog().find("GET /files/agent-1300.kvt"), std::string::npos)
            << road.DownloadLog();
    }
    EndSkipped();
}

TEST_F(FaultsTest, ADiskThatHoldsThePackageButNotItsExtractionEndsOn12WithNothingHalfWritten) {
    // A file too large for what the package leaves free, so the extractor's free-space check
    // meets it whatever the order of the entries.
    const std::string padding = Incompressible(3 << 20);
    e2e::PackageOptions withPadding;
    withPadding.agentFiles = {{"Agent.1300/padding.bin", padding}};
    const fs::path packages = Packages("padded", withPadding);
    const uintmax_t package = fs::file_size(packages / kAgentPackage);
    Road::Options options;
    options.packages = packages;
    // The package and the log fit with a MiB to spare; the padding does not.
    options.worldOptions = {"--data-tmpfs", std::to_string((package >> 10) + 1024 + 4) + "k"};
    WatchErrorScreen(options, 12);
    Road road(options);
    e2e::RunResult result;
    if (!RunRoad(road, result)) return EndSkipped();
    ExpectStoppedOn(road, result, kDiskFull);
    const std::string log = road.SetupLog();
    // Raised by the extraction itself, not by the state machine's check after another failure.
    EXPECT_NE(FirstHandled(log).find("STATE_EXTRACT_AGENT: BootstrapperException(code=" +
                                     std::string(kDiskFull)),
              std::string::npos)
        << log;

    // Whatever the extraction wrote is whole: each file of the agent folder is an entry of the
    // package under its temporary name, at the entry's size. Nothing is in place.
    const std::vector<std::pair<std::string, uintmax_t>> entries = {
        {"Agent.exe", fs::file_size(VASTMOOR_AGENT_STUB_PATH)},
        {"stand_in_agent.py", fs::file_size(e2e::SandboxScript("agent/stand_in_agent.py"))},
        {"Agent.1300/Agent.exe", fs::file_size(VASTMOOR_AGENT_STUB_PATH)},
        {"Agent.1300/stand_in_agent.py",
         fs::file_size(e2e::SandboxScript("agent/stand_in_agent.py"))},
        {"Agent.1300/padding.bin", padding.size()}};
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(road.AgentFolder(), error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file()) continue;
        std::string name = fs::relative(it->path(), road.AgentFolder()).string();
        const size_t slash = name.find('/');
        const std::string top = name.substr(0, slash);
        ASSERT_TRUE(top.ends_with(".temp")) << "in place: " << name;
        name = top.substr(0, top.size() - 5) +
               (slash == std::string::npos ? std::string() : name.substr(slash));
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const auto& e) { return e.first == name; });
        ASSERT_NE(entry, entries.end()) << "not an entry: " << name;
        EXPECT_EQ(it->file_size(), entry->second) << name;
    }
}

TEST_F(FaultsTest, ADiskThatCannotHoldThePackageEndsOn78) {
    // The package must not fit while more than the state machine's 100000000 bytes stay free,
    // or its own disk-full check would stand in front of the download's code.
    e2e::PackageOptions large;
    large.agentFiles = {{"padding.bin", Incompressible(104 << 20)}};
    Road::Options options;
    options.packages = Packages("large", large);
    options.worldOptions = {"--data-tmpfs", "100m"};
    WatchErrorScreen(options, 78);
    Road road(options);
    e2e::RunResult result;
    if (!RunRoad(road, result)) return EndSkipped();
    ExpectStoppedOn(road, result, kAgentNoSpace);
    EXPECT_NE(FirstHandled(road.SetupLog())
                  .find("BootstrapperException(code=" + std::string(kAgentNoSpace)),
              std::string::npos)
        << road.SetupLog();
    // Refused before a byte of it was asked for.
    EXPECT_EQ(road.DownloadLog().find("/files/agent-1300.kvt"), std::string::npos)
        << road.DownloadLog();
}

TEST_F(FaultsTest, ARunKilledDuringTheAgentDownloadIsResumedWithOnlyTheMissingRanges) {
    // The partial file records its present blocks at most every 28 s while it is written, so
    // the first run must still be downloading then: a slow server (1.5 s an answer) and 48
    // ranges asked one after another. Should streaming ever fetch many ranges at once, the
    // download could end before the first record and the kill would never come.
    e2e::PackageOptions padded;
    padded.agentFiles = {{"padding.bin", Incompressible(512 << 10)}};
    const fs::path packages = Packages("padded", padded);
    const int64_t size = static_cast<int64_t>(fs::file_size(packages / kAgentPackage));
    Road::Options first;
    first.packages = packages;
    first.faultFront = true;
    first.downloadMode = "slow";
    bool killed = false;
    first.onTurn = [&](Road& road) {
        if (killed || RecordedBlocks(road.AgentFolder() / "SetupWin.kvt", size).empty()) return;
        if (const auto pid = road.World()->ProgramPid()) {
            kill(*pid, SIGKILL);
            killed = true;
        }
    };
    Road killedRoad(first);
    e2e::RunResult result;
    if (!RunRoad(killedRoad, result)) return EndSkipped();
    ASSERT_TRUE(killed) << result.output << killedRoad.SetupLog();
    EXPECT_EQ(result.end->signal, SIGKILL) << result.output;
    // What the killed run left recorded, now that nothing writes it any more.
    const std::vector<int64_t> recorded =
        RecordedBlocks(killedRoad.AgentFolder() / "SetupWin.kvt", size);
    ASSERT_FALSE(recorded.empty());
    const int64_t blocks = (size + kBlockBytes - 1) / kBlockBytes;
    ASSERT_LT(static_cast<int64_t>(recorded.size()), blocks) << "the first run got it all";

    Road::Options second;
    second.faultFront = true;
    second.packages = packages;
    second.dataRoot = killedRoad.DataRoot().string();
    Road rerun(second);
    if (!RunRoad(rerun, result)) return EndSkipped();
    ExpectLaunched(rerun, result);
    const std::vector<PackageRequest> asked = PackageRequests(rerun.FrontLog());
    ASSERT_FALSE(asked.empty()) << "the rerun fetched nothing";
    for (const PackageRequest& request : asked) {
        ASSERT_GE(request.first, 0) << Describe(asked);
        for (int64_t block = request.first / kBlockBytes; block <= request.last / kBlockBytes;
             ++block) {
            EXPECT_FALSE(std::binary_search(recorded.begin(), recorded.end(), block))
                << "block " << block << " asked again\n"
                << Describe(asked);
        }
    }
    // Every block the record lacked, once.
    EXPECT_EQ(static_cast<int64_t>(asked.size()), blocks - static_cast<int64_t>(recorded.size()))
        << Describe(asked);
}

}  // namespace
