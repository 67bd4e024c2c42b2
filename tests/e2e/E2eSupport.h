#pragma once
// One run of the whole road: the real program in a sandbox world of its own, on an X server of
// its own, against the stand-in patch service and download servers (optionally behind the fault
// front), with the signed packages the program downloads served from a tree made for the run.
// The program starts the agent it downloaded itself; the world's "agent" peer is not used.
//
// The test program is built with VASTMOOR_PROGRAM_PATH, VASTMOOR_KVTPACK_PATH,
// VASTMOOR_SANDBOX_RELEASE_KEY (empty with a release key), VASTMOOR_E2E_PACKAGES (the build's
// packages), VASTMOOR_AGENT_STUB_PATH and VASTMOOR_SANDBOX_DIR defined (tests/e2e/CMakeLists.txt).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "applog/TestSupport.h"
#include "json/Reader.h"
#include "tests/support/SandboxWorld.h"
#include "tests/support/TempFolder.h"

// Xlib last: it #defines names such as None and Status.
#include "platform/X11TestSupport.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr char kProgramName[] = "Vastmoor Setup.exe";
inline constexpr int kCurrentSetupBuild = 2254;
inline constexpr int kAgentBuild = 1300;
// The main window, whatever screen it shows.
inline constexpr int kWindowWidth = 738;
inline constexpr int kWindowHeight = 468;

inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string SandboxScript(const std::string& name) {
    return std::string(VASTMOOR_SANDBOX_DIR) + "/" + name;
}

// Why no road can run here; empty when it can.
inline std::string NoRoadReason() {
    if (std::string(VASTMOOR_SANDBOX_RELEASE_KEY).empty()) {
        return "this build has a release key, whose private half signs no sandbox package";
    }
    if (!platform::x11test::XvfbInstalled()) return "Xvfb is not installed";
    return {};
}

// The world's test user of a root run must read the tree of files laid out at path: folders
// become 0755, files 0644.
inline void OpenToTheWorld(const fs::path& path) {
    std::error_code error;
    chmod(path.c_str(), 0755);
    for (auto it = fs::recursive_directory_iterator(path, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        chmod(it->path().c_str(), it->is_directory() ? 0755 : 0644);
    }
}

struct PackageOptions {
    std::string key = VASTMOOR_SANDBOX_RELEASE_KEY;  // empty: unsigned
    int agentBuild = kAgentBuild;
    // More files in the agent package: name ('/' between folders) and content.
    std::vector<std::pair<std::string, std::string>> agentFiles;
    std::string setupProgram;  // a setup package of this program when given
    int setupBuild = 2300;
};

// Makes the agent package (and the setup package) into folder with make_packages.py; false
// when it failed (its reason went to standard error).
inline bool MakePackages(const fs::path& folder, const PackageOptions& options) {
    std::vector<std::string> args = {"/usr/bin/python3",
                                     "-B",
                                     SandboxScript("make_packages.py"),
                                     "--kvtpack",
                                     VASTMOOR_KVTPACK_PATH,
                                     "--out",
                                     folder.string(),
                                     "--agent-stub",
                                     VASTMOOR_AGENT_STUB_PATH,
                                     "--agent-build",
                                     std::to_string(options.agentBuild)};
    if (!options.key.empty()) args.insert(args.end(), {"--key", options.key});
    const fs::path extras = folder / "agent-files";
    int made = 0;
    for (const auto& [name, content] : options.agentFiles) {
        fs::create_directories(extras);
        const fs::path source = extras / std::to_string(++made);
        std::ofstream(source, std::ios::binary) << content;
        args.insert(args.end(), {"--agent-file", name + "=" + source.string()});
    }
    if (!options.setupProgram.empty()) {
        args.insert(args.end(), {"--setup-program", options.setupProgram, "--setup-build",
                                 std::to_string(options.setupBuild)});
    }
    const bool done = vemo::log::test::RunProgram(args).has_value();
    std::error_code ignored;
    fs::remove_all(extras, ignored);
    return done;
}

struct TreeOptions {
    int setupBuild = kCurrentSetupBuild;  // above 2254: a self-update
    int agentBuild = kAgentBuild;
    std::vector<std::string> makeWorldOptions;  // such as "--md5size", "4096"
};

// The served tree and the patch scenario from a folder of packages (make_world.py); false when
// it failed.
inline bool MakeTree(const fs::path& packages, const fs::path& tree, const TreeOptions& options) {
    std::vector<std::string> args = {"/usr/bin/python3",
                                     "-B",
                                     SandboxScript("make_world.py"),
                                     "--packages",
                                     packages.string(),
                                     "--out",
                                     tree.string(),
                                     "--setup-build",
                                     std::to_string(options.setupBuild),
                                     "--agent-build",
                                     std::to_string(options.agentBuild)};
    args.insert(args.end(), options.makeWorldOptions.begin(), options.makeWorldOptions.end());
    if (!vemo::log::test::RunProgram(args)) return false;
    OpenToTheWorld(tree);
    return true;
}

// What a run left to look at.
struct RunResult {
    bool started = false;  // the world and the X server ran
    bool refused = false;  // this machine refuses the world's namespaces
    std::optional<tests::SandboxWorld::End> end;
    // The ends of the programs the program restarted into (Road::Options::follow).
    std::vector<tests::SandboxWorld::End> followed;
    bool errorScreen = false;  // the window stood on an error and was closed by the run
    std::string output;        // the world's and the program's own words, for failure messages
};

class Road {
public:
    struct Options {
        fs::path packages = VASTMOOR_E2E_PACKAGES;  // the folder of packages served
        TreeOptions tree;
        // The download host is the fault front before nginx (which moves to 127.0.0.30); its
        // rules file is FrontRulesPath(), read again whenever it changes.
        bool faultFront = false;
        std::string frontRules = "[]";  // the rules file's first content
        // What nginx's server does (download_server.py's modes): "files", "slow", ...
        std::string downloadMode = "files";
        std::string dataRoot;       // default: the road's own, new
        bool installAgent = false;  // install_agent.py lays the agent out first
        int installedAgentBuild = kAgentBuild;
        // Wait also for the program it restarts into (a self-update) and tell its end.
        bool follow = false;
        std::vector<std::string> arguments;     // the program's
        std::vector<std::string> worldOptions;  // world.py's
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        std::chrono::seconds timeout{300};
        // Called at every turn of Run()'s wait while the world runs (a few times a second).
        std::function<void(Road&)> onTurn;
        // Called with the X server's display and the window's id once the error screen is up,
        // before the run closes it (to capture it, say).
        std::function<void(const std::string& display, unsigned long window)> onErrorScreen;
    };

    explicit Road(Options options) : options_(std::move(options)) {
        chmod(folder_.Path().c_str(), 0755);
        dataRoot_ = options_.dataRoot.empty() ? fs::path(folder_.Path()) / "data-root"
                                              : fs::path(options_.dataRoot);
        fs::create_directories(dataRoot_ / "data");
        fs::create_directories(Tree());
    }

    fs::path Tree() const { return fs::path(folder_.Path()) / "tree"; }
    fs::path FrontRulesPath() const { return fs::path(folder_.Path()) / "front-rules.json"; }
    // In a folder of the program's user, who runs the peers and so the front.
    fs::path FrontLogPath() const { return fs::path(folder_.Path()) / "front/front.jsonl"; }
    const fs::path& DataRoot() const { return dataRoot_; }
    fs::path DataHome() const { return dataRoot_ / "data"; }
    fs::path AgentFolder() const { return DataHome() / "Velmora/Agent"; }
    fs::path SetupFolder() const { return DataHome() / "Velmora/Setup/vsm_enus"; }

    // Runs the road to its end: the program's exit (and with follow, its successors'), or its
    // error screen, which is then closed as a user would. Empty reason when the road could be
    // set up; the run itself may still have failed (see the result).
    RunResult Run() {
        RunResult result;
        if (!Prepare(result.output)) return result;

        platform::x11test::XvfbServer server("1280x1024x24");
        platform::x11test::TopLevelWatcher watcher(server.Display());
        if (server.Display().empty() || watcher.Peer() == nullptr) {
            result.output = "no X server";
            return result;
        }
        tests::SandboxWorld::Options world;
        world.peers = {"patch"};
        world.dataRoot = dataRoot_.string();
        world.timeoutSeconds = static_cast<double>(options_.timeout.count());
        world.env = {{"DISPLAY", server.Display()}, {"VASTMOOR_WINDOW_BACKEND", std::nullopt}};
        world.env.insert(world.env.end(), options_.env.begin(), options_.env.end());
        world.worldOptions = {"--tree", Tree().string()};
        if (options_.follow)
            world.worldOptions.insert(world.worldOptions.end(), {"--follow", kProgramName});
        world.worldOptions.insert(world.worldOptions.end(), options_.worldOptions.begin(),
                                  options_.worldOptions.end());
        if (options_.faultFront) {
            world.peerJson = {DownloadPeer("127.0.0.30"), FrontPeer()};
        } else if (options_.downloadMode != "files") {
            world.peerJson = {DownloadPeer("downloads.quillmar.example")};
        } else {
            world.peers.push_back("download");
        }
        std::vector<std::string> argv = {VASTMOOR_PROGRAM_PATH};
        argv.insert(argv.end(), options_.arguments.begin(), options_.arguments.end());
        world_.emplace(argv, world);
        if (!world_->Started()) {
            result.output = "the world did not start";
            return result;
        }
        result.started = true;

        // The world ends when the program (and what it restarted into) has; an error screen
        // stays until it is closed. Both are looked at in turns, neither waited for blindly.
        const auto deadline = std::chrono::steady_clock::now() + options_.timeout + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (world_->WaitExit(250ms)) break;
            watcher.WaitUntil([] { return false; }, 250ms);
            if (options_.onTurn) options_.onTurn(*this);
            const ::Window window = ErrorScreen(watcher);
            if (window != 0) {
                result.errorScreen = true;
                if (options_.onErrorScreen) options_.onErrorScreen(server.Display(), window);
                XDestroyWindow(watcher.Peer(), window);
                XSync(watcher.Peer(), False);
                world_->WaitExit(120s);
                break;
            }
        }
        if (!world_->WaitExit(0ms)) world_->Kill();
        result.refused = world_->Refused();
        result.end = world_->ProgramEnd();
        result.followed = FollowedEnds();
        result.output = world_->WorldOutput() + world_->Output();
        return result;
    }

    // The program's setup logs (the respawned program's too), oldest first, one after another.
    // While the program runs they are read through its own view of the files (a data home on
    // a tmpfs of the world's is seen only from inside).
    std::string SetupLog() const {
        fs::path folder = SetupFolder() / "Logs";
        if (const std::optional<pid_t> pid = world_ ? world_->ProgramPid() : std::nullopt) {
            folder = fs::path("/proc/" + std::to_string(*pid) + "/root") / folder.relative_path();
        }
        std::vector<fs::path> logs;
        std::error_code error;
        for (const fs::directory_entry& file : fs::directory_iterator(folder, error)) {
            if (file.path().filename().string().starts_with("velmora-setup")) {
                logs.push_back(file.path());
            }
        }
        std::sort(logs.begin(), logs.end());
        std::string text;
        for (const fs::path& log : logs)
            text += "=== " + log.filename().string() + "\n" + ReadText(log);
        return text;
    }
    // Each setup log on its own, by file name order.
    std::vector<std::string> SetupLogs() const {
        std::vector<std::string> logs;
        std::string all = SetupLog();
        for (size_t at = all.find("=== "); at != std::string::npos;) {
            const size_t next = all.find("\n=== ", at + 1);
            logs.push_back(
                all.substr(at, next == std::string::npos ? std::string::npos : next - at));
            at = next == std::string::npos ? next : next + 1;
        }
        return logs;
    }
    // The agent's request log (one JSON line a request), once the program started it.
    std::string AgentRequests() const { return ReadText(AgentFolder() / "agent-requests.jsonl"); }
    // The download server's access log: one line a request, complete once the world ended.
    std::string DownloadLog() const { return world_ ? world_->PeerLog("download") : std::string(); }
    std::string PatchLog() const { return world_ ? world_->PeerLog("patch") : std::string(); }
    std::string FrontLog() const { return ReadText(FrontLogPath()); }
    tests::SandboxWorld* World() { return world_ ? &*world_ : nullptr; }

    // Paths under the data home a finished run must not leave: package files, ".temp" and
    // ".trash" leftovers.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> found;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(DataHome() / "Velmora", error);
             it != fs::recursive_directory_iterator(); it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name == "SetupWin.kvt" || name.ends_with(".temp") || name.ends_with(".trash")) {
                found.push_back(fs::relative(it->path(), DataHome()).string());
            }
        }
        return found;
    }

private:
    bool Prepare(std::string& why) {
        if (!MakeTree(options_.packages, Tree(), options_.tree)) {
            why = "make_world.py could not make the served tree";
            return false;
        }
        if (options_.faultFront) {
            std::ofstream(FrontRulesPath()) << options_.frontRules;
            chmod(FrontRulesPath().c_str(), 0644);
            fs::create_directories(FrontLogPath().parent_path());
            const uid_t user = tests::SandboxWorld::ProgramUid();
            if (chown(FrontLogPath().parent_path().c_str(), user, user) != 0) {
                why = "cannot give the front's log folder to the program's user";
                return false;
            }
        }
        if (options_.installAgent &&
            !vemo::log::test::RunProgram(
                {"/usr/bin/python3", "-B", SandboxScript("agent/install_agent.py"), "--data-root",
                 DataHome().string(), "--build", std::to_string(options_.installedAgentBuild),
                 "--stub", VASTMOOR_AGENT_STUB_PATH})) {
            why = "install_agent.py could not lay the agent out";
            return false;
        }
        return true;
    }

    static std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

    // nginx over the served tree on an address of its own, port 80, in the road's mode.
    std::string DownloadPeer(const std::string& host) const {
        return "{\"name\": \"download\", \"host\": " + Quoted(host) +
               ", \"port\": 80, \"command\": [\"/usr/bin/python3\", \"-B\", "
               "\"{sandbox}/download_server.py\", \"--root\", \"{tree}\", \"--server\", "
               "\"{address}=" +
               options_.downloadMode + "\", \"--port\", \"{port}\"]}";
    }
    // The fault front on the download host, passing on to nginx.
    std::string FrontPeer() const {
        return "{\"name\": \"front\", \"host\": \"downloads.quillmar.example\", \"port\": 80, "
               "\"command\": [\"/usr/bin/python3\", \"-B\", \"{sandbox}/fault_front.py\", "
               "\"--upstream\", \"127.0.0.30:80\", \"--address\", \"{address}\", \"--port\", "
               "\"{port}\", \"--rules\", " +
               Quoted(FrontRulesPath().string()) + ", \"--log\", " +
               Quoted(FrontLogPath().string()) + "]}";
    }

    // The main window when it is up and the log says the run stopped on an error and the window
    // switched to its error screen; else 0.
    ::Window ErrorScreen(const platform::x11test::TopLevelWatcher& watcher) const {
        const std::string log = SetupLog();
        const size_t posted = log.find("Posting exception to controller");
        if (posted == std::string::npos ||
            log.find("Active screen changed: error", posted) == std::string::npos) {
            return 0;
        }
        const platform::x11test::TopLevelWatcher::Track* track = watcher.First();
        if (track == nullptr || !track->mapped || track->geometries.back().width != kWindowWidth ||
            track->geometries.back().height != kWindowHeight) {
            return 0;
        }
        return track->id;
    }

    // world.py writes the result beside the world's log folder.
    std::vector<tests::SandboxWorld::End> FollowedEnds() const {
        std::vector<tests::SandboxWorld::End> ends;
        try {
            json::Object result;
            json::Reader::Read(
                result, ReadText(fs::path(world_->LogFolder()).parent_path() / "result.json"));
            const auto found = result.Find("followed");
            if (found == result.end()) return ends;
            for (const json::UnknownElement& element : found->element.ConstCast<json::Array>()) {
                const auto& item = element.ConstCast<json::Object>();
                tests::SandboxWorld::End end;
                for (const auto& [name, field] :
                     {std::pair{"exit_code", &end.exitCode}, std::pair{"signal", &end.signal}}) {
                    const auto member = item.Find(name);
                    if (member != item.end()) {
                        *field =
                            static_cast<int>(member->element.ConstCast<json::Number>().Value());
                    }
                }
                ends.push_back(end);
            }
        } catch (const json::Exception&) {
            ends.clear();
        }
        return ends;
    }

    Options options_;
    tests::TempFolder folder_{"vastmoor-e2e"};
    fs::path dataRoot_;
    std::optional<tests::SandboxWorld> world_;
};

// The fixture of road tests: skipped where no road can run; RunRoad runs one.
class RoadTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = NoRoadReason(); !why.empty()) GTEST_SKIP() << why;
        // The build always packs them when it has the sandbox key: their absence is a fault.
        for (const char* package : {"agent-1300.kvt", "setup-2300.kvt"}) {
            ASSERT_TRUE(fs::exists(fs::path(VASTMOOR_E2E_PACKAGES) / package))
                << "the build made no " << package << " in " VASTMOOR_E2E_PACKAGES;
        }
    }

    // Runs the road; false when it could not run or the world lost the program's end: the test
    // then fails, or on a machine that refuses the world's namespaces sets skipped_.
    bool RunRoad(Road& road, RunResult& result) {
        result = road.Run();
        if (result.refused) {
            skipped_ = true;
            return false;
        }
        EXPECT_TRUE(result.started) << result.output;
        EXPECT_TRUE(!result.started || result.end.has_value()) << result.output;
        return result.started && result.end.has_value();
    }

    bool skipped_ = false;
};

}  // namespace e2e
