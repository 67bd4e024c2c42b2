#include "agent/AgentServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentExceptions.h"
#include "agent/AgentTestSupport.h"
#include "applog/TestSupport.h"
#include "base/process/Process.h"

namespace Agent {
namespace {

using namespace std::chrono_literals;
using test::StandInAgent;
using test::WriteText;

// Only the first element of each list names its type; the braced ones after it convert to that
// type. Names outside the table give 2, the empty one included, and "betas" shows that a prefix is
// no match.
TEST(AgentLaunchValues, BranchLocaleAndSessionRules) {
    for (auto [name, code] : {std::pair{"beta", 3}, {"BeTa", 3}, {"ptr", 4}, {"PTR", 4},
                              {"default", 1}, {"Default", 1}, {"retail", 2}, {"", 2},
                              {"betas", 2}}) {
        EXPECT_EQ(BranchCodeFromName(name), code) << name;
    }
    // The length limits are met from both sides: one letter is too short and two pass, 16 letters
    // pass and 17 do not. A bad locale is replaced whole, never repaired or cut.
    for (auto [given, used] : {std::pair{"deDE", "deDE"}, {"en", "en"}, {"zh-Hant_TW", "zh-Hant_TW"},
                               {"e", "enUS"}, {"", "enUS"}, {"en\nUS", "enUS"},
                               {"de DE", "enUS"}, {"../x", "enUS"},
                               {"abcdefghijklmnop", "abcdefghijklmnop"},
                               {"abcdefghijklmnopq", "enUS"}}) {
        EXPECT_EQ(SafeAgentLocale(given), used) << given;
    }
    // One character outside printable ASCII empties the whole session, while mere length only cuts
    // it: the 34 digits come back as their first 31. Space and "~" are the two ends of the
    // accepted range, and 0x7f lies just past it.
    for (auto [given, used] : {std::pair{"run-1", "run-1"}, {"", ""}, {"a b~", "a b~"},
                               {"a\n--switcherptr", ""}, {"a\r", ""}, {"\x7f", ""},
                               {"0123456789012345678901234567890123", "0123456789012345678901234567890"}}) {
        EXPECT_EQ(SafeAgentSession(given), used) << given;
    }
}

// A program, its options file and agents at every candidate place, in a data folder of its own.
class AgentCandidates : public ::testing::Test {
protected:
    std::string Root() const { return folders_.Root(); }
    // Puts an agent into a folder below the root and returns its path in the form the search is
    // expected to give, so that tests can compare the strings directly.
    std::string Agent(const std::string& folder) {
        const std::string path = Root() + "/" + folder + "/Agent.exe";
        WriteText(path, "#!/bin/true\n", 0755);
        return path;
    }
    // Creates the program file, searches from it with a fresh launcher and gives the agent's path,
    // or nothing when the search fails. The candidate left behind by a failed search is then still
    // to be had from last_.
    std::optional<std::string> Find(const std::string& program, const std::string& explicitFolder = {}) {
        WriteText(program, "program", 0755);
        AgentLauncher launcher(program, "enUS", 1, "", explicitFolder);
        std::string path;
        const bool found = FindAgentExecutable(launcher, &path);
        last_ = path;
        return found ? std::optional(path) : std::nullopt;
    }

    test::AgentFolders folders_;
    std::string last_;
};

// The agents pile up: each step adds one or rewrites the options file and leaves the earlier
// agents in place. An expected path thus shows which place wins over the others, and moving a step
// changes what it proves.
TEST_F(AgentCandidates, EachPlaceInTurn) {
    const std::string program = Root() + "/prog/Setup.exe";
    // The options file lies beside the program and has its name, with DEBUG in place of exe.
    const std::string options = Root() + "/prog/Setup.DEBUG";
    const std::string data = Agent("data/Velmora/Agent");

    // Nothing else: the data folder's.
    EXPECT_EQ(Find(program), data);

    const std::string named = Agent("named");
    // The carriage return before each line feed must not become part of the folder's name, or the
    // agent in "named" would be missed.
    WriteText(options, "agentdir=" + Root() + "/named\r\nvemodir=/nowhere\r\n", 0644);
    EXPECT_EQ(Find(program), named) << "agentdir with CRLF, before the data folder";

    const std::string vemo = Agent("vemo/Agent");
    // The agent in "named" still exists, but no option points to it now. A vemodir value gets
    // "/Agent" added, so the file lies in vemo/Agent, whereas agentdir names the agent's own
    // folder.
    WriteText(options, "other=1\nvemodir=" + Root() + "/vemo\n", 0600);
    EXPECT_EQ(Find(program), vemo) << "vemodir only";

    // Mode 0664 lets the group write. The folder named here does hold an agent, so falling back to
    // the data folder can only come from ignoring the file.
    WriteText(options, "agentdir=" + Root() + "/named\n", 0664);
    EXPECT_EQ(Find(program), data) << "an options file others may write is not read";

    // The folder "empty" has no agent and the vemodir one has. The search still goes on to the
    // data folder, because vemodir counts only when there is no agentdir line.
    WriteText(options, "agentdir=" + Root() + "/empty\nvemodir=" + Root() + "/vemo\n", 0644);
    EXPECT_EQ(Find(program), data) << "agentdir wins over vemodir even when it holds no agent";

    // A shortened name would point to a different folder from the one written, so the entry has to
    // fail as a whole.
    WriteText(options, "agentdir=" + Root() + "/" + std::string(300, 'x') + "\n", 0644);
    EXPECT_EQ(Find(program), data) << "a folder too long for a path is not cut";

    const std::string explicitAgent = Agent("explicit");
    // A valid options file is put back first, so the explicit folder has a real rival to beat, and
    // the next search has something to fall back on.
    WriteText(options, "agentdir=" + Root() + "/named\n", 0644);
    EXPECT_EQ(Find(program, Root() + "/explicit"), explicitAgent) << "the explicit folder first";
    EXPECT_EQ(Find(program, Root() + "/missing"), named) << "an explicit folder without an agent";
}

// The expected path keeps the spelling Agent() used on disk, even where the program's path writes
// the two folders in other letter case.
TEST_F(AgentCandidates, AppsVelmoraAboveTheProgramInAnyLetterCase) {
    const std::string agent = Agent("games/Apps/Velmora/Agent");
    EXPECT_EQ(Find(Root() + "/games/apps/VELMORA/Setup/bin/Setup.exe"), agent);
    EXPECT_EQ(Find(Root() + "/games/Apps/Velmora/Setup.exe"), agent) << "right inside the folder";
    EXPECT_EQ(Find(Root() + "/games/Apps/Velmora/x/Setup.exe"), agent);
    // No Apps folder lies above this program, so the search has to look for Apps/Velmora next to
    // it.
    const std::string beside = Agent("solo/Apps/Velmora/Agent");
    EXPECT_EQ(Find(Root() + "/solo/Setup.exe"), beside) << "beside the program";
}

TEST_F(AgentCandidates, NoneFoundLeavesTheLastPlaceTried) {
    EXPECT_EQ(Find(Root() + "/prog/Setup.exe"), std::nullopt);
    // The data folder is the last candidate, so its path is what a failed search leaves.
    EXPECT_EQ(last_, folders_.AgentFolder() + "/Agent.exe");
    // Takes away both environment variables that could lead to the test's data folder; a relative
    // HOME cannot stand for an absolute place. The search below expects no agent in the home that
    // is used instead.
    tests::ScopedEnv noData("XDG_DATA_HOME", nullptr);
    tests::ScopedEnv noHome("HOME", "relative");
    // The user database's home still stands in, so only the place changes.
    EXPECT_EQ(Find(Root() + "/prog/Setup.exe"), std::nullopt);
    EXPECT_NE(last_, folders_.AgentFolder() + "/Agent.exe");
}

TEST(AgentPortFile, DigitsInRangeOrPortZero) {
    // Empty text means the default port, but a lone line feed gives 0, since white space is
    // allowed only after digits. A leading zero is harmless, 65535 and 65536 lie on either side of
    // the limit, and the twenty nines would overflow even 64 bits, so they must be refused and not
    // wrap into range.
    for (auto [text, port] : {std::pair{"", 1119}, {"6881", 6881}, {"6881\n", 6881},
                              {"6881 \r\n", 6881}, {"65535", 65535}, {"06881", 6881},
                              {"abc", 0}, {"0", 0}, {"70000", 0}, {"65536", 0}, {"-5", 0},
                              {"+5", 0}, {" 6881", 0}, {"6881x", 0}, {"68 81", 0}, {"\n", 0},
                              {"99999999999999999999", 0}}) {
        EXPECT_EQ(ParseAgentPort(text), port) << '"' << text << '"';
    }
}

TEST(AgentPortFile, BesideTheAgentFound) {
    test::AgentFolders folders;
    // One launcher serves all four reads, so each call has to look at the disk again and not keep
    // an earlier port.
    AgentLauncher launcher(folders.Root() + "/Setup.exe", "enUS", 1, "");
    EXPECT_EQ(ReadAgentPort(launcher), 1119) << "no agent at all";
    WriteText(folders.AgentFolder() + "/Agent.exe", "x", 0755);
    EXPECT_EQ(ReadAgentPort(launcher), 1119) << "no port file";
    WriteText(folders.AgentFolder() + "/Agent.dat", "6881\n");
    EXPECT_EQ(ReadAgentPort(launcher), 6881);
    // All digits, but far too long for a port: the answer is 0, not a number read from the
    // beginning of the file.
    WriteText(folders.AgentFolder() + "/Agent.dat", std::string(5000, '1'));
    EXPECT_EQ(ReadAgentPort(launcher), 0);
}

// A change depends on the current mode only, so no agent is needed. Starting from 2, the first
// call gives 1 and logs the pipe message, and the second gives 0 and logs the CURL one; after the
// first call the server only moves between 0 and 1.
TEST(AgentTransportChange, FlipsBetweenTheSingleModes) {
    struct Case {
        int mode;
        std::vector<int> next;
        std::vector<std::string> messages;
    };
    const std::string curl = "Transport changed to CURL";
    const std::string pipe = "Transport changed to NAMEDPIPE";
    for (const Case& c : {Case{0, {1, 0}, {pipe, curl}}, {1, {0, 1}, {curl, pipe}},
                          {2, {1, 0}, {pipe, curl}}, {3, {1, 0}, {pipe, curl}},
                          {7, {1, 0}, {pipe, curl}}}) {
        // A new sink for each case, so that the messages compared below are that case's alone.
        vemo::log::test::ScopedSink<> sink;
        AgentServer server("default", "/nowhere/Setup.exe", "enUS", c.mode, "");
        std::vector<int> modes;
        for (size_t i = 0; i < c.next.size(); ++i) {
            server.LogTransportChange();
            modes.push_back(server.GetTransportMode());
        }
        EXPECT_EQ(modes, c.next) << c.mode;
        EXPECT_EQ(sink->Messages(), c.messages) << c.mode;
    }
}

// A listener of another user on the port the port file names: no request reaches it.
TEST(AgentPeerCheck, TheStatusIsNotAskedOfAnotherUsersListener) {
    // Only root can run the listener under a different user from the test's own.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    test::ForeignListener listener;
    ASSERT_TRUE(listener.Started());
    const uint16_t port = listener.Port();

    test::AgentFolders folders;
    // The agent file is never started here. It only has to exist, because the port file is looked
    // for beside the agent found.
    WriteText(folders.AgentFolder() + "/Agent.exe", "x", 0755);
    WriteText(folders.AgentFolder() + "/Agent.dat", std::to_string(port));
    vemo::log::test::ScopedSink<> sink;
    AgentLauncher launcher(folders.Root() + "/Setup.exe", "enUS", 1, "");
    EXPECT_FALSE(launcher.StatusAttempt(2000));
    // The address is recorded even though the attempt is refused, which proves that the port came
    // from the port file and not from the default.
    EXPECT_EQ(launcher.LastUrl(), "http://127.0.0.1:" + std::to_string(port) + "/agent");

    // The listener is stopped before its counts are read, so nothing can be added to them
    // afterwards.
    const std::optional<test::ForeignListener::Heard> heard = listener.Stop();
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->connections + heard->bytes, 0u) << "neither a connection nor a byte";
    const std::vector<std::string> messages = sink->Messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
        return m.rfind("agent peer rejected", 0) == 0;
    })) << testing::PrintToString(messages);
}

// --- inside the world: starting agents and looking for running ones ----------------------------

// Waits for what the condition looks at (a file another process writes); a minute at most.
bool WaitUntil(const std::function<bool()>& condition) {
    // A steady clock keeps the limit right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        // The condition is tried before the deadline is looked at, so it is checked at least once,
        // and once more after the last sleep.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Ends every agent of ours and waits until the scan sees none.
void KillAgents() {
    Quillmar::Process::ProcessSnapshot* snapshot = nullptr;
    uint32_t pid = 0;
    char name[Quillmar::Process::kProcessNameSize];
    for (bool more = Quillmar::Process::ProcessScanFirst(&snapshot, &pid, name); more;
         more = Quillmar::Process::ProcessScanNext(snapshot, &pid, name)) {
        // The view compares the characters up to the terminating zero; comparing the array itself
        // would compare addresses.
        if (std::string_view(name) == "Agent.exe") kill(static_cast<pid_t>(pid), SIGKILL);
    }
    Quillmar::Process::CloseSnapshot(snapshot);
    // SIGKILL takes effect some time after kill() returns. Without the wait, a following launch or
    // check could still see the old agent.
    EXPECT_TRUE(WaitUntil([] { return !Quillmar::Process::IsAgentRunning(); }));
}

// Shorter waits for tests that do not measure the real ones. The farewell time-out is not set and
// keeps its default of 2000 ms; the test that needs another value changes it on its copy.
ConnectTimings Fast() {
    ConnectTimings timings;
    timings.runningTimeoutMs = 5000;
    timings.windowMs = 20000;
    timings.firstTimeoutMs = 1000;
    timings.pauseMs = 20;
    return timings;
}

class AgentWorld : public tests::WorldBody {
protected:
    void SetUp() override {
        tests::WorldBody::SetUp();
        // A skip in the base SetUp returns only from that function, so this one has to stop by
        // itself.
        if (IsSkipped()) return;
        // A std::string must not be built from a null pointer, so a missing variable becomes an
        // empty text and fails the check on the next line.
        data_ = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
        ASSERT_FALSE(data_.empty());
        ASSERT_FALSE(Quillmar::Process::IsAgentRunning()) << "the world starts without agents";
        agent_ = std::make_unique<StandInAgent>(data_ + "/Velmora/Agent");
    }
    void TearDown() override {
        if (agent_) agent_->Stop();
        KillAgents();
    }
    std::string Program() const { return data_ + "/prog/Setup.exe"; }
    // The recorded arguments of one start, counted from 0. A start that does not exist and one
    // without arguments both give an empty list, so callers first make sure that the start was
    // recorded.
    std::vector<std::string> StartArguments(size_t index) const {
        std::vector<std::string> args;
        const std::vector<json::Object> starts = agent_->Starts();
        if (index >= starts.size()) return args;
        const auto found = starts[index].Find("argv");
        if (found == starts[index].end()) return args;
        for (const json::UnknownElement& arg : found->element.ConstCast<json::Array>()) {
            args.push_back(arg.ConstCast<json::String>().Value());
        }
        return args;
    }
    // Counts only GET "/agent", so that other requests, such as the GET "/game" below, do not
    // disturb the numbers.
    size_t StatusRequests() const {
        const std::vector<json::Object> requests = agent_->Requests();
        return std::count_if(requests.begin(), requests.end(), [](const json::Object& line) {
            return StandInAgent::Text(line, "method") == "GET" &&
                   StandInAgent::Text(line, "path") == "/agent";
        });
    }
    // Takes every DELETE whatever its path, so a goodbye sent to a wrong path would still be
    // counted; the path is checked separately.
    std::vector<json::Object> Farewells() const {
        std::vector<json::Object> found;
        for (const json::Object& line : agent_->Requests()) {
            if (StandInAgent::Text(line, "method") == "DELETE") found.push_back(line);
        }
        return found;
    }

    std::string data_;
    std::unique_ptr<StandInAgent> agent_;
};
WORLD_TESTS(AgentWorld)

TEST_F(AgentWorld, LaunchPassesEachOptionAsItsOwnArgument) {
    struct Case {
        const char* branch;
        const char* locale;
        const char* session;
        std::vector<std::string> argv;
    };
    // The locale is always passed, the session only when something is left of it, and the branch
    // only when it is not the default. "BETA" becomes code 3 and comes out as "--switcherbeta". In
    // the last case the bad locale turns into enUS and the bad session disappears, leaving a
    // single argument.
    for (const Case& c : {
             Case{"default", "enUS", "", {"--locale=enUS"}},
             {"BETA", "deDE", "run-1", {"--locale=deDE", "--session=run-1", "--switcherbeta"}},
             {"ptr", "frFR", "", {"--locale=frFR", "--switcherptr"}},
             {"retail", "enUS", "x", {"--locale=enUS", "--session=x", "--switcherretail"}},
             // A line feed adds no option.
             {"default", "en\n--switcherptr", "a\n--switcherbeta", {"--locale=enUS"}},
         }) {
        // The records pile up over the rounds, so the number so far is the index of the start
        // about to happen: 2 in the third round, for example.
        const size_t before = agent_->Starts().size();
        AgentLauncher launcher(Program(), c.locale, BranchCodeFromName(c.branch), c.session, {},
                               Fast());
        ASSERT_TRUE(LaunchAgent(launcher)) << c.branch;
        // The launch returns after a pause of only 20 ms, and the new process may not have
        // recorded its start by then.
        ASSERT_TRUE(WaitUntil([&] { return agent_->Starts().size() > before; })) << c.branch;
        EXPECT_EQ(StartArguments(before), c.argv) << c.branch;
        KillAgents();
    }
}

TEST_F(AgentWorld, AnAgentOthersMayWriteIsNotStarted) {
    // Mode 0775 lets the group write to the agent, which is enough to fail the trust check. The
    // file is still found, so the exception carries its path.
    chmod(agent_->AgentPath().c_str(), 0775);
    AgentServer server("default", Program(), "enUS", kTransportHttp, "", {}, Fast());
    try {
        server.EnsureAgent();
        ADD_FAILURE() << "connected";
    } catch (const AgentLaunchException& e) {
        EXPECT_EQ(e.Path(), agent_->AgentPath()) << "something is there: code 2";
    }
    EXPECT_FALSE(Quillmar::Process::IsAgentRunning());
    EXPECT_TRUE(agent_->Starts().empty());
    // A failed connection leaves the values a new server begins with: port 0 and the placeholder.
    EXPECT_EQ(server.GetPort(), 0);
    EXPECT_EQ(server.GetAuthorization(), kPlaceholderAuthorization);
}

TEST_F(AgentWorld, NoAgentAnywhereGivesTheLastPlaceLooked) {
    // With the file gone the search fails at its last place, which is the same path as in the test
    // above. The caller can tell the two failures apart only by whether something exists there.
    std::filesystem::remove(agent_->AgentPath());
    AgentServer server("default", Program(), "enUS", kTransportHttp, "", {}, Fast());
    try {
        server.EnsureAgent();
        ADD_FAILURE() << "connected";
    } catch (const AgentLaunchException& e) {
        EXPECT_EQ(e.Path(), agent_->AgentPath()) << "nothing there: code 1";
    }
}

TEST_F(AgentWorld, ARunningAgentIsAskedOnceAndThanked) {
    // The sink is opened before anything else, so that the search for the token at the end covers
    // the messages of the whole exchange.
    vemo::log::test::ScopedSink<> sink;
    // The agent runs with session "run-7" while the server is given "run-1", so the check below
    // shows which of the two is kept.
    ASSERT_TRUE(agent_->StartStub({"--session", "run-7"}));
    AgentServer server("default", Program(), "enUS", kTransportHttpThenPipe, "run-1", {}, Fast());
    server.EnsureAgent();
    EXPECT_TRUE(server.IsConnected());
    EXPECT_EQ(StatusRequests(), 1u);
    EXPECT_EQ(agent_->Starts().size(), 1u) << "nothing else was started";
    EXPECT_EQ(server.GetAuthorization(), agent_->Token());
    EXPECT_EQ(server.GetPid(), agent_->Pid());
    EXPECT_EQ(server.GetPort(), agent_->Port());
    EXPECT_EQ(server.GetSession(), "run-7") << "the agent's session";
    EXPECT_EQ(server.GetVersion(), "1.0.0.1300");
    EXPECT_EQ(server.GetAgentPath(), agent_->AgentPath());
    server.EnsureAgent();
    EXPECT_EQ(StatusRequests(), 1u) << "connected: not asked again";

    // Only method and path are filled in; the rest of what is checked below comes from
    // PrepareRequest.
    AgentRequest request;
    request.method = "GET";
    request.path = "/game";
    server.PrepareRequest(request);
    EXPECT_EQ(request.port, agent_->Port());
    // The whole map is compared, so an additional header would fail too. The pid sent is that of
    // the calling process, not the agent's.
    EXPECT_EQ(request.headers, (std::map<std::string, std::string>{
                                   {"Authorization", agent_->Token()},
                                   {"pid", std::to_string(getpid())}}));
    EXPECT_EQ(request.pipeName, MakeAgentPipeName(agent_->AgentPath(), request.port, true));
    EXPECT_EQ(request.pipeNameNoPort, MakeAgentPipeName(agent_->AgentPath(), request.port, false));
    EXPECT_EQ(request.transportMode, kTransportHttpThenPipe);
    AgentReply reply;
    ASSERT_EQ(SendAgentRequest(request, reply), 1);
    EXPECT_EQ(reply.status, 200);

    // Clears only the connected mark; the agent itself goes on running and can answer the second
    // status request.
    server.SetConnected(false);
    server.EnsureAgent();
    EXPECT_EQ(StatusRequests(), 2u) << "unconnected: asked again";

    EXPECT_TRUE(Farewells().empty());
    server.Shutdown();
    // The second call has to find the goodbye already said, hence exactly one DELETE below.
    server.Shutdown();
    const std::vector<json::Object> farewells = Farewells();
    ASSERT_EQ(farewells.size(), 1u);
    EXPECT_EQ(StandInAgent::Text(farewells[0], "path"), "/agent");
    const std::vector<std::string> headers = StandInAgent::Headers(farewells[0]);
    EXPECT_NE(std::find(headers.begin(), headers.end(), "Authorization: " + agent_->Token()),
              headers.end())
        << testing::PrintToString(headers);
    EXPECT_EQ(StatusRequests(), 2u) << "the farewell asks no status";
    for (const std::string& message : sink->Messages()) {
        EXPECT_EQ(message.find(agent_->Token()), std::string::npos) << "logged: " << message;
    }
    // With no messages at all, the loop above would pass without having checked anything.
    EXPECT_FALSE(sink->Messages().empty());
}

TEST_F(AgentWorld, AFarewellToASilentAgentEndsWithItsTimeOut) {
    // Only DELETE hangs, so the status request is still answered and the server counts as
    // connected, without which it would say no goodbye.
    agent_->SetScenario(R"({"faults": [{"method": "DELETE", "hang": true}]})");
    ASSERT_TRUE(agent_->StartStub());
    ConnectTimings timings = Fast();
    timings.farewellTimeoutMs = 500;
    AgentServer server("default", Program(), "enUS", kTransportHttpThenPipe, "", {}, timings);
    server.EnsureAgent();
    server.Shutdown();  // returns: the test would hang otherwise
    std::vector<std::string> transports;
    for (const json::Object& line : Farewells()) {
        transports.push_back(StandInAgent::Text(line, "transport"));
    }
    // HTTP gave up after its time-out (three performs at most), then the pipe did.
    ASSERT_FALSE(transports.empty());
    // The mode tries HTTP first and the pipe after it. Repeated HTTP tries may lie between, so
    // only the two ends are checked.
    EXPECT_EQ(transports.front(), "http");
    EXPECT_EQ(transports.back(), "pipe");
}

TEST_F(AgentWorld, WithoutATokenThePlaceholderStandsAndNoFarewellGoes) {
    // The status answer arrives without its authorization. The server still counts as connected,
    // but it has no token of the agent's to say goodbye with.
    agent_->SetScenario(R"({"faults": [{"path": "/agent", "method": "GET", "drop": ["authorization"]}]})");
    ASSERT_TRUE(agent_->StartStub());
    AgentServer server("default", Program(), "enUS", kTransportHttp, "", {}, Fast());
    server.EnsureAgent();
    EXPECT_EQ(server.GetAuthorization(), kPlaceholderAuthorization);
    server.Shutdown();
    EXPECT_TRUE(Farewells().empty());
}

TEST_F(AgentWorld, NeverConnectedSaysNoFarewell) {
    ASSERT_TRUE(agent_->StartStub());
    AgentServer server("default", Program(), "enUS", kTransportHttp, "", {}, Fast());
    // An agent is running, but this server never asked it anything, so Shutdown must not contact
    // it just to say goodbye.
    server.Shutdown();
    EXPECT_TRUE(agent_->Requests().empty());
    // The agent would answer now, so the exception can only come from the earlier cancelling,
    // which is not undone by a new attempt.
    EXPECT_THROW(server.EnsureAgent(), AgentLaunchException) << "cancelled for good";
}

TEST_F(AgentWorld, AStartedAgentIsAskedOnceItListens) {
    // The process exists 1.5 s before its port opens. Early attempts fail and have to be repeated,
    // which the 20 s window leaves ample room for.
    agent_->SetScenario(R"({"listen_delay_s": 1.5})");
    AgentServer server("default", Program(), "enUS", kTransportHttp, "", {}, Fast());
    server.EnsureAgent();
    EXPECT_TRUE(server.IsConnected());
    EXPECT_EQ(agent_->Starts().size(), 1u);
    // An attempt may time out after the agent has received it and then be repeated, so the exact
    // number is not fixed.
    EXPECT_GE(StatusRequests(), 1u);
    // The agent writes its ready file just after it begins to listen, so it may answer first.
    const std::string readyPath = agent_->Folder() + "/agent-sandbox.ready";
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(readyPath); }));
    json::Object ready;
    json::Reader::Read(ready, test::ReadText(readyPath));
    EXPECT_EQ(server.GetAuthorization(), StandInAgent::Text(ready, "token"));
}

TEST_F(AgentWorld, AnAgentThatNeverAnswersCostsTheWindowNotMore) {
    // No method is named, so the fault covers every request to that path. The agent accepts the
    // status request and never replies, which makes each attempt last its full time-out.
    agent_->SetScenario(R"({"faults": [{"path": "/agent", "hang": true}]})");
    ConnectTimings timings = Fast();
    // With attempts of 1 s and then 2 s, three of the four seconds are already used, so a third
    // cannot simply double again to 4 s.
    timings.windowMs = 4000;
    AgentServer server("default", Program(), "enUS", kTransportHttp, "", {}, timings);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(server.EnsureAgent(), AgentLaunchException);
    // Time-outs that doubled on past the window would wait for minutes here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_GE(StatusRequests(), 1u);
}

TEST_F(AgentWorld, ShutdownEndsAConnectionAttemptWithinItsWindow) {
    // The agent starts but does not listen within the test, so the attempt can end early only by
    // being cancelled.
    agent_->SetScenario(R"({"listen_delay_s": 300})");
    AgentServer server("default", Program(), "enUS", kTransportHttp, "");  // the real window
    // Both values are written by the connecting thread and read after join(), which orders the
    // accesses, so they need no lock.
    std::optional<std::chrono::steady_clock::time_point> ended;
    bool thrown = false;
    std::thread connecting([&] {
        try {
            server.EnsureAgent();
        } catch (const AgentLaunchException&) {
            thrown = true;
        }
        ended = std::chrono::steady_clock::now();
    });
    // A recorded start proves that the other thread is already inside its attempt; a Shutdown
    // before that would only test the refusal of later ones.
    ASSERT_TRUE(WaitUntil([&] { return !agent_->Starts().empty(); }));
    const auto asked = std::chrono::steady_clock::now();
    server.Shutdown();
    connecting.join();
    EXPECT_TRUE(thrown);
    ASSERT_TRUE(ended);
    // The bound is half the window: generous for a slow machine, yet out of reach for an attempt
    // that waits the window out.
    EXPECT_LT(*ended - asked, 15s) << "well before the 30 s window ends";
    // No connection was made, so Shutdown has sent no goodbye either.
    EXPECT_TRUE(agent_->Requests().empty());
}

}  // namespace
}  // namespace Agent
