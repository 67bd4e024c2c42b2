// The whole road without faults: the real program on a clean machine (or one whose agent is
// current) to the launched desktop application, and a self-update into the next build that
// restarts into it and runs to the end.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/E2eSupport.h"

namespace {

namespace fs = std::filesystem;
using e2e::Road;

// Whether the agent's request log has a line of that method and path.
bool HasRequest(const std::string& requests, const std::string& method, const std::string& path) {
    size_t start = 0;
    for (size_t end; (end = requests.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = requests.substr(start, end - start);
        if (line.find("\"method\": \"" + method + "\"") != std::string::npos &&
            line.find("\"path\": \"" + path + "\"") != std::string::npos) {
            return true;
        }
    }
    return false;
}

class RoadTest : public e2e::RoadTestBase {
protected:
    // What every run that reached the desktop application shows.
    static void ExpectLaunched(const Road& road, const e2e::RunResult& result,
                               const std::string& log) {
        ASSERT_TRUE(result.end) << result.output;
        EXPECT_FALSE(result.errorScreen) << log;
        EXPECT_EQ(result.end->exitCode, 0) << result.output << log;
        EXPECT_NE(log.find("Velmora launched successfully."), std::string::npos) << log;
        // The stand-in agent the program started took the launch.
        EXPECT_TRUE(HasRequest(road.AgentRequests(), "POST", "/gamesession"))
            << road.AgentRequests();
        for (const char* file :
             {"Agent.exe", "Agent.1300/Agent.exe", "Agent.1300/stand_in_agent.py"}) {
            EXPECT_TRUE(fs::is_regular_file(road.AgentFolder() / file)) << file;
        }
        EXPECT_EQ(road.Leftovers(), std::vector<std::string>());
    }
};

// The download log's requests for the agent's package, one line each.
std::vector<std::string> PackageRequests(const std::string& downloadLog) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = downloadLog.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = downloadLog.substr(start, end - start);
        if (line.find("GET /files/agent-1300.kvt") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

TEST_F(RoadTest, FromACleanMachineOrACurrentAgentToTheLaunchedDesktopApplication) {
    struct Case {
        const char* name;
        bool agentInstalled;  // install_agent.py laid build 1300 out before the run
    };
    for (const Case& c :
         {Case{"a clean machine", false}, Case{"the agent already current", true}}) {
        SCOPED_TRACE(c.name);
        Road::Options options;
        options.installAgent = c.agentInstalled;
        Road road(options);
        e2e::RunResult result;
        if (!RunRoad(road, result)) {
            if (skipped_) break;
            continue;
        }
        const std::string log = road.SetupLog();
        ExpectLaunched(road, result, log);
        EXPECT_NE(log.find("We are currently up to date."), std::string::npos) << log;

        const std::vector<std::string> requests = PackageRequests(road.DownloadLog());
        if (c.agentInstalled) {
            EXPECT_EQ(requests, std::vector<std::string>()) << road.DownloadLog();
            EXPECT_EQ(log.find("Will download Agent."), std::string::npos) << log;
        } else {
            // 16 KiB ranges, each a 206 of its own.
            ASSERT_FALSE(requests.empty()) << road.DownloadLog();
            for (const std::string& line : requests) {
                EXPECT_NE(line.find("\"bytes="), std::string::npos) << line;
                EXPECT_NE(line.find("\" 206 "), std::string::npos) << line;
            }
            EXPECT_NE(log.find("Agent is missing. Will download Agent."), std::string::npos) << log;
        }
    }
    if (skipped_) GTEST_SKIP() << "this machine refuses the sandbox world's namespaces";
}

TEST_F(RoadTest, ASelfUpdateRestartsIntoTheNextBuildWhichRunsToTheEnd) {
    Road::Options options;
    options.tree.setupBuild = 2300;
    options.follow = true;
    Road road(options);
    e2e::RunResult result;
    if (!RunRoad(road, result)) {
        if (skipped_) GTEST_SKIP() << "this machine refuses the sandbox world's namespaces";
        return;
    }
    const std::vector<std::string> logs = road.SetupLogs();
    ASSERT_TRUE(result.end) << result.output;
    EXPECT_EQ(result.end->exitCode, 0) << result.output << road.SetupLog();
    ASSERT_EQ(logs.size(), 2u) << road.SetupLog();

    const fs::path installed = road.SetupFolder() / e2e::kProgramName;
    EXPECT_TRUE(fs::is_regular_file(installed));
    // The first build fetched the next one and started it: verified, from the setup folder.
    const std::string& first = logs[0];
    EXPECT_NE(first.find("Velmora Setup 1.10.2.2254 started."), std::string::npos) << first;
    EXPECT_NE(first.find("Respawning bootstrapper: path=" + installed.string()), std::string::npos)
        << first;
    EXPECT_EQ(first.find("Refusing to start"), std::string::npos) << first;
    // Started because the record of verified extractions holds its digest, as sha256sum
    // reads the file.
    const std::optional<std::string> sum =
        vemo::log::test::RunProgram({"sha256sum", installed.string()});
    ASSERT_TRUE(sum);
    const std::string record = e2e::ReadText(road.DataRoot() / "config/vastmoor/verified-programs");
    EXPECT_NE(record.find(sum->substr(0, 64) + "\t" + installed.string() + "\n"), std::string::npos)
        << record;

    // The next build ran the road to its end, and did not restart itself again.
    const std::string& second = logs[1];
    EXPECT_NE(second.find("Velmora Setup 1.10.2.2300 started."), std::string::npos) << second;
    EXPECT_NE(second.find("Running from: " + installed.string()), std::string::npos) << second;
    EXPECT_EQ(second.find("Respawning bootstrapper"), std::string::npos) << second;
    ASSERT_EQ(result.followed.size(), 1u) << result.output;
    EXPECT_EQ(result.followed[0].exitCode, 0) << result.output;
    ExpectLaunched(road, result, second);
}

}  // namespace
