#include "agent/AgentRequest.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentTestSupport.h"
#include "applog/TestSupport.h"
#include "tests/support/ClosedPort.h"

namespace Agent {
namespace {

using test::StandInAgent;

// Separators are kept as written, so "d:/A/Agent.exe" loses only "d:" and a slash follows the
// prefix directly. A digit before the colon is no drive: "1:/Agent.exe" stays whole. An empty path
// still gives a name, made of prefix, port and ending.
TEST(AgentPipeName, OnlyALeadingDriveGivesWayToThePrefix) {
    struct Case {
        const char* path;
        bool withPort;
        const char* name;
    };
    for (const Case& c : {
             Case{"C:\\Velmora\\Agent\\Agent.exe", true, "\\\\.\\pipe\\Velmora\\Agent\\Agent.exe.1119.pipe"},
             {"C:\\Velmora\\Agent\\Agent.exe", false, "\\\\.\\pipe\\Velmora\\Agent\\Agent.exe.pipe"},
             {"d:/A/Agent.exe", true, "\\\\.\\pipe/A/Agent.exe.1119.pipe"},
             // Paths without a drive keep every character.
             {"/home/u/.local/share/Velmora/Agent/Agent.exe", true,
              "\\\\.\\pipe/home/u/.local/share/Velmora/Agent/Agent.exe.1119.pipe"},
             {"/a/Agent.exe", false, "\\\\.\\pipe/a/Agent.exe.pipe"},
             {"\\\\server\\share\\Agent.exe", false, "\\\\.\\pipe\\\\server\\share\\Agent.exe.pipe"},
             {"1:/Agent.exe", false, "\\\\.\\pipe1:/Agent.exe.pipe"},
             {"", true, "\\\\.\\pipe.1119.pipe"},
         }) {
        EXPECT_EQ(MakeAgentPipeName(c.path, 1119, c.withPort), c.name) << c.path;
    }
}

// The map sorts the headers, so Authorization leaves before pid although the test lists pid first.
// The 50 bytes are 5 for the method, 7 for the path, 18 and 7 for the headers, 1 for the zero byte
// that ends them, 11 for the body and 1 after it.
TEST(AgentPipeFrame, FieldsAreSeparatedByZeroBytesAndHeadersByLineFeeds) {
    AgentRequest request;
    request.method = "POST";
    request.path = "/agent";
    request.headers = {{"pid", "42"}, {"Authorization", "tok"}};
    // The length is given because a string built from the bare literal would stop at the zero
    // byte, after five characters.
    const std::string body("{\"a\":\0true}", 11);
    request.body = body.data();
    request.bodyLength = 11;  // the zero byte inside belongs to the body
    EXPECT_EQ(SerializePipeRequest(request),
              std::string("POST\0/agent\0Authorization:tok\npid:42\n\0{\"a\":\0true}\0", 50));

    // Without headers or body their closing zero bytes remain: 4 bytes for the method, 6 for the
    // path and 2 zeros make 12.
    AgentRequest bare;
    bare.method = "GET";
    bare.path = "/game";
    EXPECT_EQ(SerializePipeRequest(bare), std::string("GET\0/game\0\0\0", 12));
}

// The status is a signed little-endian number: 94 01 00 00 is 0x0194, or 404, and four FF bytes
// are -1. After it one zero byte at the very end is dropped, so a body ending in two keeps one.
// Fewer than four bytes leave the reply untouched and the dispatcher unanswered.
TEST(AgentPipeReply, StatusComesFirstAndOneTrailingZeroByteGoes) {
    struct Case {
        std::vector<std::string> pieces;
        bool answered;
        int32_t status;
        std::string body;
    };
    const std::string ok("\xC8\0\0\0", 4);  // 200
    const std::string minus(std::string("\xFF\xFF\xFF\xFF", 4));
    for (const Case& c : {
             Case{{ok}, true, 200, ""},
             {{ok + "{}"}, true, 200, "{}"},
             {{ok + std::string("{}\0", 3)}, true, 200, "{}"},
             {{ok + std::string("{}\0\0", 4)}, true, 200, std::string("{}\0", 3)},
             {{ok + std::string("\0", 1)}, true, 200, ""},
             {{minus}, true, -1, ""},
             // The status may arrive split over pieces.
             {{std::string("\x94", 1), std::string("\x01\0", 2), std::string("\0ab", 3)}, true,
              404, "ab"},
             {{std::string("\xC8\0\0", 3)}, false, 0, ""},
             {{""}, false, 0, ""},
         }) {
        // The dispatcher keeps a reference to the reply, so the reply is declared first and
        // outlives it.
        AgentReply reply;
        Transport::ClientDispatcher dispatcher("p", "x", reply);
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            // Only the last piece is marked complete; until then the dispatcher has to gather,
            // since a single piece may hold less than the status.
            dispatcher.OnReply(c.pieces[i].data(), c.pieces[i].size(), i + 1 == c.pieces.size());
        }
        EXPECT_EQ(dispatcher.Answered(), c.answered) << c.pieces.size();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

// The refusal must also leave nothing behind: status and body stay as in a fresh reply, so a
// caller cannot take a cut body for a whole one.
TEST(AgentPipeReply, AReplyBeyondTheLimitIsNoAnswer) {
    AgentReply reply;
    Transport::ClientDispatcher dispatcher("p", "x", reply);
    const std::string piece(Quillmar::NamedPipe::kReplyPieceSize, 'x');
    // Rounding down and adding one piece passes the limit whatever the piece size is, even when it
    // divides the limit exactly.
    const size_t pieces = kMaxReplyBytes / piece.size() + 1;
    for (size_t i = 0; i < pieces; ++i) dispatcher.OnReply(piece.data(), piece.size(), i + 1 == pieces);
    EXPECT_FALSE(dispatcher.Answered());
    EXPECT_EQ(reply.status, 0);
    EXPECT_TRUE(reply.body.empty());
}

std::string Hex32(uint32_t networkOrder) {
    char text[9];
    // Eight digits and the terminator fill the nine bytes exactly.
    std::snprintf(text, sizeof text, "%08X", networkOrder);
    return text;
}

// Builds one table row with the given local address, state and uid. The port is plain hexadecimal,
// so 6881 becomes 1AE1. State 0A is a listening socket and 01 an established connection. The
// address is text so that a test can pass 8 digits for IPv4, 32 for IPv6 or a malformed one.
std::string TcpLine(const std::string& address, uint16_t port, const char* state, uint32_t uid) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "   0: %s:%04X 00000000:0000 %s 00000000:00000000 00:00000000 00000000 %5u "
                  "       0 4242 1 0000000000000000 100 0 0 10 0\n",
                  address.c_str(), port, state, uid);
    return text;
}

// Each row has its own uid, so the result names exactly the rows that were accepted, in table
// order. The rows left out differ from an accepted one in one respect each: address, state, port
// or form.
TEST(AgentPeerCheck, OnlyListenersWhereLoopbackConnectionsArriveCount) {
    const std::string loopback = Hex32(htonl(INADDR_LOOPBACK));
    const std::string any = "00000000";
    const std::string other = Hex32(htonl(0x7F000002));
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    // The last row's address has seven digits instead of eight; it and the garbage line must be
    // skipped without ending the scan or adding a uid.
    const std::string v4 = header + TcpLine(loopback, 6881, "0A", 1000) +
                           TcpLine(any, 6881, "0A", 1001) +
                           TcpLine(other, 6881, "0A", 1002) +       // another address
                           TcpLine(loopback, 6881, "01", 1003) +    // a connection, no listener
                           TcpLine(loopback, 6882, "0A", 1004) +    // another port
                           "   1: garbage line\n" + TcpLine("0100007", 6881, "0A", 1005);
    EXPECT_EQ(LoopbackListenerUids(v4, 6881, false), (std::vector<uint32_t>{1000, 1001}));
    EXPECT_EQ(LoopbackListenerUids(v4, 6882, false), (std::vector<uint32_t>{1004}));
    EXPECT_TRUE(LoopbackListenerUids(v4, 1119, false).empty());

    const std::string zero = "00000000";
    // An IPv6 address is printed as four such words. The third word of a mapped address is
    // 0000FFFF in network order, so it goes through the same conversion as the IPv4 part behind
    // it.
    const std::string mapped = Hex32(htonl(0x0000FFFF));
    const std::string v6 = header + TcpLine(zero + zero + zero + zero, 6881, "0A", 2000) +
                           TcpLine(zero + zero + mapped + loopback, 6881, "0A", 2001) +
                           TcpLine(zero + zero + zero + Hex32(htonl(1)), 6881, "0A", 2002) +  // ::1
                           TcpLine(zero + zero + mapped + other, 6881, "0A", 2003);
    EXPECT_EQ(LoopbackListenerUids(v6, 6881, true), (std::vector<uint32_t>{2000, 2001}));
    EXPECT_TRUE(LoopbackListenerUids(v6, 6881, false).empty()) << "v4 rules never read v6 rows";
}

// The stand-in agent in folders of the test's own, ready for requests.
class AgentTransportTest : public ::testing::Test {
protected:
    void StartAgent(const std::string& scenario = "{}") {
        agent_ = std::make_unique<StandInAgent>(folders_.AgentFolder(), scenario);
        ASSERT_TRUE(agent_->Start()) << test::ReadText(agent_->Folder() + "/stderr.txt");
    }

    AgentRequest Request(const char* method, const char* path, int mode) {
        AgentRequest request;
        request.method = method;
        request.path = path;
        request.port = static_cast<uint16_t>(agent_->Port());
        request.headers = {{"Authorization", agent_->Token()}, {"pid", std::to_string(getpid())}};
        request.pipeName = MakeAgentPipeName(agent_->AgentPath(), request.port, true);
        request.pipeNameNoPort = MakeAgentPipeName(agent_->AgentPath(), request.port, false);
        request.transportMode = mode;
        return request;
    }

    std::vector<json::Object> Requests() const { return agent_->Requests(); }

    // Members are destroyed in reverse order, so the agent goes before the folders it works in.
    test::AgentFolders folders_;
    std::unique_ptr<StandInAgent> agent_;
};


// Gives the position of the first header that starts with the prefix, or the list's size when
// there is none. One number thus serves both to compare order and to test for absence.
size_t IndexOf(const std::vector<std::string>& headers, const std::string& prefix) {
    for (size_t i = 0; i < headers.size(); ++i) {
        if (headers[i].rfind(prefix, 0) == 0) return i;
    }
    return headers.size();
}

// The order Authorization, pid, Content-Type is read from what the agent received, not from the
// request. The second request has no body and shows that Content-Type is left out then.
TEST_F(AgentTransportTest, HttpHeadersInOrderContentTypeOnlyWithABodyNeverAProxy) {
    StartAgent();
    // A proxy that refuses everything: a request that went through it would fail.
    const ::tests::ClosedPort refusing;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(refusing.Port());
    // libcurl takes its proxy from these variables unless told otherwise, so both are set for the
    // rest of the test.
    tests::ScopedEnv httpProxy("http_proxy", proxy.c_str());
    tests::ScopedEnv allProxy("ALL_PROXY", proxy.c_str());

    const std::string body = "{\"opt_in_feedback\":true}";
    AgentRequest post = Request("POST", "/agent", kTransportHttp);
    post.body = body.data();
    post.bodyLength = static_cast<uint32_t>(body.size());
    AgentReply reply;
    ASSERT_EQ(SendAgentRequest(post, reply), 1);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(post.url, "http://127.0.0.1:" + std::to_string(agent_->Port()) + "/agent");

    AgentRequest get = Request("GET", "/game", kTransportHttp);
    ASSERT_EQ(SendAgentRequest(get, reply), 1);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.front(), '{');

    const std::vector<json::Object> requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::vector<std::string> postHeaders = StandInAgent::Headers(requests[0]);
    const size_t authorization = IndexOf(postHeaders, "Authorization: " + agent_->Token());
    const size_t pid = IndexOf(postHeaders, "pid: " + std::to_string(getpid()));
    const size_t type = IndexOf(postHeaders, "Content-Type: text/plain");
    // With the check against the size below, this chain also proves that all three headers are
    // present, because a missing one would have the size as its index.
    EXPECT_LT(authorization, pid) << testing::PrintToString(postHeaders);
    EXPECT_LT(pid, type) << testing::PrintToString(postHeaders);
    EXPECT_LT(type, postHeaders.size());
    EXPECT_LT(IndexOf(postHeaders, "User-Agent: ashvane-agent/1.0"), postHeaders.size());
    EXPECT_EQ(StandInAgent::Text(requests[0], "body"), body);
    EXPECT_EQ(StandInAgent::Text(requests[0], "transport"), "http");

    const std::vector<std::string> getHeaders = StandInAgent::Headers(requests[1]);
    // An index equal to the size means the header was not sent.
    EXPECT_EQ(IndexOf(getHeaders, "Content-Type"), getHeaders.size())
        << testing::PrintToString(getHeaders);
    EXPECT_EQ(StandInAgent::Text(requests[1], "method"), "GET");
}

// The mode allows a fallback on purpose: if a 500 or 404 counted as a failed transport, the
// request would show up in the log a second time, over the pipe.
TEST_F(AgentTransportTest, AnyHttpStatusIsADeliveredRequest) {
    StartAgent(R"({"faults": [{"path": "/broken", "status": 500}, {"path": "/none", "status": 404}]})");
    for (auto [path, status] : {std::pair{"/broken", 500}, {"/none", 404}}) {
        AgentRequest request = Request("GET", path, kTransportHttpThenPipe);
        AgentReply reply;
        EXPECT_EQ(SendAgentRequest(request, reply), 1) << path;
        EXPECT_EQ(reply.status, status);
    }
    // Neither went on to the pipe.
    for (const json::Object& line : Requests()) EXPECT_EQ(StandInAgent::Text(line, "transport"), "http");
}

// The headers arrive as given, with no Content-Type or User-Agent added even though there is a
// body; those belong to HTTP alone.
TEST_F(AgentTransportTest, PipeCarriesTheFrameAndDropsOneTrailingZeroByte) {
    StartAgent(R"({"trailing_nul": true})");
    const std::string body = "{\"paused\" : false}";
    AgentRequest request = Request("POST", "/install/velmora", kTransportPipe);
    request.body = body.data();
    request.bodyLength = static_cast<uint32_t>(body.size());
    AgentReply reply;
    ASSERT_EQ(SendAgentRequest(request, reply), 1);
    EXPECT_FALSE(request.useSecondPipe);
    EXPECT_EQ(reply.status, 404);  // nothing is being installed
    ASSERT_EQ(Requests().size(), 1u);
    const json::Object line = Requests()[0];
    EXPECT_EQ(StandInAgent::Text(line, "transport"), "pipe");
    EXPECT_EQ(StandInAgent::Text(line, "path"), "/install/velmora");
    EXPECT_EQ(StandInAgent::Headers(line),
              (std::vector<std::string>{"Authorization: " + agent_->Token(),
                                        "pid: " + std::to_string(getpid())}));
    EXPECT_EQ(StandInAgent::Text(line, "body"), body);

    // The reply object is used again without clearing it, which works because each send resets it
    // first.
    AgentRequest status = Request("GET", "/game", kTransportPipe);
    ASSERT_EQ(SendAgentRequest(status, reply), 1);
    EXPECT_EQ(reply.status, 200);
    ASSERT_FALSE(reply.body.empty());
    EXPECT_EQ(reply.body.back(), '}') << "the agent's zero byte is gone";
}

TEST_F(AgentTransportTest, AfterAFailedPipeNameTheOtherOneIsTriedAndKept) {
    StartAgent(R"({"pipes": "noport"})");
    AgentRequest request = Request("GET", "/game", kTransportPipe);
    AgentReply reply;
    ASSERT_EQ(SendAgentRequest(request, reply), 1);
    EXPECT_TRUE(request.useSecondPipe);
    EXPECT_EQ(reply.status, 200);
    // The next send starts with the name that worked.
    ASSERT_EQ(SendAgentRequest(request, reply), 1);
    EXPECT_TRUE(request.useSecondPipe);
    // One log entry per send: the attempt on the wrong name reached nobody.
    EXPECT_EQ(Requests().size(), 2u);

    // A name too long for any pipe is a failed attempt, not an exception.
    AgentRequest odd = Request("GET", "/game", kTransportPipe);
    odd.pipeName = std::string(400, 'n');
    // Both names are the same, so the second attempt fails too, and the pipe-only mode leaves no
    // HTTP to fall back on.
    odd.pipeNameNoPort = odd.pipeName;
    EXPECT_EQ(SendAgentRequest(odd, reply), 2);
}

// One agent serves every row, and a transport is broken by changing the request instead of the
// agent. Modes 7 and -1 lie outside the known range and must return 0 without trying anything,
// even though both transports would work.
TEST_F(AgentTransportTest, ModesChooseAndFallBack) {
    StartAgent();
    struct Case {
        int mode;
        bool httpWorks;
        bool pipeWorks;
        int result;
        const char* transport;  // the one that reached the agent; null: none
    };
    for (const Case& c : {
             Case{kTransportHttp, true, true, 1, "http"},
             {kTransportPipe, true, true, 1, "pipe"},
             {kTransportHttpThenPipe, true, true, 1, "http"},
             {kTransportHttpThenPipe, false, true, 1, "pipe"},
             {kTransportPipeThenHttp, true, true, 1, "pipe"},
             {kTransportPipeThenHttp, true, false, 1, "http"},
             {kTransportHttp, false, true, 2, nullptr},
             {kTransportPipe, true, false, 2, nullptr},
             {kTransportHttpThenPipe, false, false, 2, nullptr},
             {7, true, true, 0, nullptr},
             {-1, true, true, 0, nullptr},
         }) {
        const size_t before = Requests().size();
        AgentRequest request = Request("GET", "/game", c.mode);
        const ::tests::ClosedPort refusing;
        // The pipe names were built in Request from the agent's real port, so changing the port
        // here breaks HTTP alone.
        if (!c.httpWorks) request.port = refusing.Port();
        if (!c.pipeWorks) request.pipeName = request.pipeNameNoPort = "\\\\.\\pipe\\nobody";
        AgentReply reply;
        EXPECT_EQ(SendAgentRequest(request, reply), c.result) << c.mode << c.httpWorks << c.pipeWorks;
        const std::vector<json::Object> requests = Requests();
        if (c.transport == nullptr) {
            EXPECT_EQ(requests.size(), before) << c.mode;
            // No transport brought an answer, so the reply is still in its reset state.
            EXPECT_EQ(reply.status, 0);
            continue;
        }
        ASSERT_EQ(requests.size(), before + 1) << c.mode << c.httpWorks << c.pipeWorks;
        EXPECT_EQ(StandInAgent::Text(requests.back(), "transport"), c.transport) << c.mode;
        EXPECT_EQ(reply.status, 200);
    }
}

// Waits until the agent has logged count requests (a minute at most).
void WaitForRequests(const StandInAgent& agent, size_t count) {
    // Running into the deadline is not reported here; the caller's own comparison of counts fails
    // then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (agent.Requests().size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polls the agent's log
    }
}

// Each mode names a second transport, so a cancelled send has something left that it must not try.
// The path hangs in the agent, and without a time limit in the request only the cancel can end the
// send.
TEST_F(AgentTransportTest, CancelAbandonsASendThatGetsNoAnswer) {
    StartAgent(R"({"faults": [{"path": "/slow", "hang": true}]})");
    for (int mode : {kTransportHttp, kTransportPipe}) {
        const size_t before = Requests().size();
        Quillmar::NamedPipe::ExchangeControl control;
        AgentRequest request = Request("GET", "/slow", mode == kTransportHttp ? kTransportHttpThenPipe
                                                                              : kTransportPipeThenHttp);
        request.control = &control;
        AgentReply reply;
        int result = -1;
        std::thread sender([&] { result = SendAgentRequest(request, reply); });
        // Cancelling before the request is logged could stop the send before it reaches the agent,
        // and the count below would then be one short.
        WaitForRequests(*agent_, before + 1);
        control.Cancel();
        // The join comes before result is read, because the sender thread writes it.
        sender.join();
        EXPECT_EQ(result, 2) << mode;
        // Neither another perform nor the other transport was tried.
        EXPECT_EQ(Requests().size(), before + 1) << mode;
    }
}

// The send must end before a single byte leaves, since the headers carry the token.
// CurlTransportSend is called directly to see libcurl's own error code, which SendAgentRequest
// turns into 2.
TEST(AgentPeerCheck, AListenerOfAnotherUserHearsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    test::ForeignListener listener;
    ASSERT_TRUE(listener.Started());
    const uint16_t port = listener.Port();

    // The sink is in place before the send, so that the rejection is caught in it.
    vemo::log::test::ScopedSink<> sink;
    AgentRequest request;
    request.method = "GET";
    request.path = "/agent";
    request.port = port;
    request.headers = {{"Authorization", "secret"}};
    AgentReply reply;
    EXPECT_EQ(CurlTransportSend(request, reply), CURLE_ABORTED_BY_CALLBACK);
    // The byte count is read only after the listener has stopped, when nothing more can arrive.
    const std::optional<test::ForeignListener::Heard> heard = listener.Stop();
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->bytes, 0u);
    const std::vector<std::string> messages = sink->Messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("agent peer rejected", 0) == 0; }),
              1)
        << "one rejection, no second perform";
}

}  // namespace
}  // namespace Agent
