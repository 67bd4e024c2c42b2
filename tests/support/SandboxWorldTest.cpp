// The sandbox world as a test program uses it: a program inside, built on base, with a peer.
#include "tests/support/SandboxWorld.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace tests {
namespace {

using namespace std::chrono_literals;

// Runs a probe program inside a sandbox world next to a small HTTP peer, and compares what the
// program printed with what the world reports about both. The script below takes its address and
// port as arguments and prints its port and pid as one flushed JSON line before it begins to
// serve. A second copy of the probe waits outside the world for the whole test, so the count taken
// inside can show that it is not seen.
constexpr char kPeer[] = R"(import http.server, json, os, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204)
        self.end_headers()
server = http.server.HTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
print(json.dumps({"port": server.server_port, "pid": os.getpid()}), flush=True)
server.serve_forever()
)";

// Splits each line at its first '=', so a value may hold further ones. Lines without '=' are
// dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> Facts(const std::string& output) {
    std::map<std::string, std::string> facts;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) facts[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return facts;
}

// A process of the program's user outside the world, killed at the end of the scope.
class OutsideCopy {
public:
    explicit OutsideCopy(const std::string& program) {
        const std::string uid = std::to_string(SandboxWorld::ProgramUid());
        std::vector<std::string> args;
        // In a root run the copy has to switch to the test user: a copy of another user would not
        // show that the world hides programs of the same user.
        if (geteuid() != SandboxWorld::ProgramUid()) {
            args = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--"};
        }
        args.insert(args.end(), {program, "wait"});
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // The -1 matters to the destructor, as kill() with pid -1 would signal every process this
        // user may signal.
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~OutsideCopy() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    OutsideCopy(const OutsideCopy&) = delete;
    OutsideCopy& operator=(const OutsideCopy&) = delete;
    bool Started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

TEST(SandboxWorld, AProgramInsideReachesItsPeerByNameAndSeesNothingOutside) {
    TempFolder temp;
    ASSERT_FALSE(temp.Path().empty());
    chmod(temp.Path().c_str(), 0755);  // the test user of a root run starts the copies
    // The probe counts other instances under exactly this file name, so the copy must carry it.
    const std::string program = temp.Path() + "/Vastmoor Setup.exe";
    std::filesystem::copy_file(VASTMOOR_WORLD_PROBE_PATH, program);
    chmod(program.c_str(), 0755);
    const std::string peerScript = temp.Path() + "/peer.py";
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before the world starts it.
    std::ofstream(peerScript) << kPeer;
    chmod(peerScript.c_str(), 0644);
    // Another copy of the program on the machine, of the same user.
    const OutsideCopy outside(program);
    ASSERT_TRUE(outside.Started());

    SandboxWorld::Options options;
    const std::string command =
        R"(["/usr/bin/python3", ")" + peerScript + R"(", "{address}", "{port}"])";
    options.peerJson = {R"({"name": "patch", "host": "eu.patch.quillmar.example", "port": 80, )"
                         R"("command": )" +
                         command + "}"};
    SandboxWorld world({program, "probe", "eu.patch.quillmar.example"}, options);
    ASSERT_TRUE(world.Started());
    // Shorter than the world's own default limit of 600 seconds, so a hang shows up here as an
    // empty result.
    const std::optional<int> code = world.WaitExit(300s);
    ASSERT_TRUE(code) << "the world did not end\n" << world.WorldOutput();
    // Refused() looks at the exit code, so it means something only after WaitExit has collected
    // it.
    if (world.Refused()) GTEST_SKIP() << world.WorldOutput();
    EXPECT_EQ(*code, 0) << world.WorldOutput() << world.Output();
    const std::optional<SandboxWorld::End> end = world.ProgramEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitCode, 0);

    // Not const, because operator[] is used below: a fact that was not printed reads as an empty
    // string and fails its comparison.
    std::map<std::string, std::string> facts = Facts(world.Output());
    const std::string uid = std::to_string(SandboxWorld::ProgramUid());
    EXPECT_EQ(facts["uid"], uid);
    EXPECT_EQ(facts["euid"], uid);
    EXPECT_NE(facts["uid"], "0");
    EXPECT_EQ(facts["admin"], "1");  // in sudo, as a desktop user is, not root
    EXPECT_EQ(facts["resolved"], "127.0.0.3");
    EXPECT_EQ(facts["reply"], "HTTP/1.0 204 No Content");
    EXPECT_EQ(facts["outside"], "ENETUNREACH");
    // The copy outside is not counted; the one the program starts inside is.
    EXPECT_EQ(facts["others"], "0");
    EXPECT_EQ(facts["others_with_copy"], "1");

    const std::vector<SandboxWorld::Peer> peers = world.Peers();
    ASSERT_EQ(peers.size(), 1u) << world.WorldOutput();
    EXPECT_EQ(peers[0].name, "patch");
    EXPECT_EQ(peers[0].host, "eu.patch.quillmar.example");
    EXPECT_EQ(peers[0].address, "127.0.0.3");
    EXPECT_EQ(peers[0].port, 80);
    // Pid 1 is the first process of a PID namespace, which the peer is not.
    EXPECT_GT(peers[0].pid, 1);
    EXPECT_NE(world.PeerLog("patch").find("\"GET / HTTP/1.0\" 204"), std::string::npos)
        << world.PeerLog("patch");
}

}  // namespace
}  // namespace tests
