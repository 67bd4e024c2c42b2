/*
 * Runs Exchange and SocketPathForPipe against real local sockets inside a temporary runtime
 * folder. The servers are threads, or a forked child where another user is needed, and they end by
 * themselves once the client's connection goes. A recording dispatcher supplies the requests and
 * keeps piece sizes, replies and log text for comparison. The fixture redirects XDG_RUNTIME_DIR
 * for the whole process, so these tests cannot share a process with parallel code that reads it.
 */
#include "base/process/NamedPipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/LocalSocket.h"

namespace Quillmar::NamedPipe {
namespace {

// Sends its requests in turn and records what comes back.
class RecordingDispatcher : public Dispatcher {
public:
    RecordingDispatcher(std::string name, std::vector<std::string> requests)
        : name_(std::move(name)), requests_(std::move(requests)) {}

    // Pieces gather in current until the complete one turns them into a reply; after a broken
    // exchange, replies holds whole messages only.
    void OnReply(const char* data, size_t length, bool complete) override {
        pieces.push_back(length);
        completes.push_back(complete);
        current.append(data, length);
        if (complete) {
            replies.push_back(current);
            current.clear();
        }
    }
    // Has no bounds check: it relies on HasMore having just returned true, which is the order
    // Exchange keeps.
    void NextRequest(std::string& request) override { request = requests_[next_++]; }
    bool HasMore() override { return next_ < requests_.size(); }
    // Exchange keeps this pointer until it returns, so name_ must not change meanwhile.
    const char* PipeName() override { return name_.c_str(); }
    void Log(const char* format, ...) override {
        // One message is cut at 1023 characters, which leaves room for the 300-character pipe name
        // used below.
        char text[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        log += text;
    }

    std::vector<size_t> pieces;
    std::vector<bool> completes;
    std::vector<std::string> replies;
    std::string current, log;

private:
    std::string name_;
    std::vector<std::string> requests_;
    size_t next_ = 0;
};

bool ReadFrame(int fd, std::string& message) {
    unsigned char header[4];
    if (!platform::ReceiveAll(fd, header, 4)) return false;
    // The top byte is widened first, because a byte of 0x80 or more shifted by 24 would not fit a
    // signed int.
    uint32_t size = header[0] | header[1] << 8 | header[2] << 16 | uint32_t{header[3]} << 24;
    message.assign(size, '\0');
    // False also when the client has closed, which is how the serving loop learns that it is done.
    return size == 0 || platform::ReceiveAll(fd, message.data(), size);
}

bool WriteFrame(int fd, const std::string& message) {
    uint32_t size = static_cast<uint32_t>(message.size());
    // Builds the little-endian length by hand, apart from the helper that Exchange uses: 40000 is
    // 0x9C40 and goes out as 40 9C 00 00.
    unsigned char header[4] = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16),
                               uint8_t(size >> 24)};
    return platform::SendAll(fd, header, 4) && platform::SendAll(fd, message.data(), size);
}

// Gives every test a fresh runtime folder, so sockets of the same name in different tests do not
// meet.
class NamedPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/pipetest.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        runtime_ = pattern;
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        // Kept apart from the value, so that TearDown can tell an unset variable from one set to
        // an empty string.
        hadRuntime_ = old != nullptr;
        if (old) oldRuntime_ = old;
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override {
        // Joined before the folder goes, and because destroying a joinable std::thread ends the
        // process. The join returns only when the server finishes, so a test that starts one must
        // also connect to it.
        if (server_.joinable()) server_.join();
        if (hadRuntime_) {
            setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        std::system(("rm -rf '" + runtime_ + "'").c_str());
    }

    // Serves one connection: answers each request with reply(request).
    void Serve(const char* pipeName, std::function<std::string(const std::string&)> reply) {
        // Listens before the thread starts, so the client can connect even if accept has not been
        // reached yet.
        int listener = platform::ListenLocalSocket(SocketPathForPipe(pipeName), 4);
        ASSERT_GE(listener, 0);
        // Both captures are copies, since Serve returns while the thread still runs.
        server_ = std::thread([listener, reply] {
            int fd = accept(listener, nullptr, nullptr);
            std::string request;
            while (fd >= 0 && ReadFrame(fd, request)) {
                if (!WriteFrame(fd, reply(request))) break;
            }
            close(fd);
            close(listener);
        });
    }

    std::string runtime_, oldRuntime_;
    bool hadRuntime_ = false;
    std::thread server_;
};

TEST_F(NamedPipeTest, LongReplyArrivesInPiecesOnlyTheLastComplete) {
    Serve("\\\\.\\pipe\\Agent", [](const std::string& request) {
        return request == "big" ? std::string(40000, 'r') : "short:" + request;
    });
    RecordingDispatcher dispatcher("\\\\.\\pipe\\Agent", {"big", "ping"});
    EXPECT_EQ(Exchange(dispatcher), 0) << dispatcher.log;
    // 40000 bytes are two full pieces of 16384 and a rest of 7232; "short:ping" is a single piece
    // of 10. Both requests travel over the one connection that Serve accepts.
    EXPECT_EQ(dispatcher.pieces, (std::vector<size_t>{16384, 16384, 7232, 10}));
    EXPECT_EQ(dispatcher.completes, (std::vector<bool>{false, false, true, true}));
    ASSERT_EQ(dispatcher.replies.size(), 2u);
    EXPECT_EQ(dispatcher.replies[0], std::string(40000, 'r'));
    EXPECT_EQ(dispatcher.replies[1], "short:ping");
    EXPECT_EQ(dispatcher.log, "");
}

TEST_F(NamedPipeTest, EmptyReplyIsOneCompletePiece) {
    // Names the pipe without its prefix; client and server still arrive at the same socket path.
    Serve("Agent", [](const std::string&) { return std::string(); });
    RecordingDispatcher dispatcher("Agent", {"x"});
    EXPECT_EQ(Exchange(dispatcher), 0);
    EXPECT_EQ(dispatcher.pieces, (std::vector<size_t>{0}));
    EXPECT_EQ(dispatcher.completes, (std::vector<bool>{true}));
}

TEST_F(NamedPipeTest, FailuresAreLoggedWithTheirTexts) {
    RecordingDispatcher nobody("\\\\.\\pipe\\Nobody", {"x"});
    EXPECT_EQ(Exchange(nobody), -1);
    // No server was started for this name, so the connect itself fails and its error 2 is logged.
    EXPECT_EQ(nobody.log, "Could not open pipe (\\\\.\\pipe\\Nobody). Last error: 2\n");

    // Without a request the pipe is never opened, and the read-mode step fails.
    RecordingDispatcher idle("\\\\.\\pipe\\Agent", {});
    EXPECT_EQ(Exchange(idle), -1);
    EXPECT_EQ(idle.log, "SetNamedPipeHandleState failed (\\\\.\\pipe\\Agent). Last error: 6\n");

    // 300 units exceed the limit of 260. The message is logged first, then the exception leaves
    // Exchange before a connect is tried.
    std::string tooLong(300, 'n');
    RecordingDispatcher huge(tooLong, {"x"});
    EXPECT_THROW(Exchange(huge), std::runtime_error);
    EXPECT_EQ(huge.log, "Unable to convert pipename (" + tooLong + ") to wide character string.\n");
}

TEST_F(NamedPipeTest, ServerThatHangsUpMidReply) {
    int listener = platform::ListenLocalSocket(SocketPathForPipe("Agent"), 4);
    ASSERT_GE(listener, 0);
    server_ = std::thread([listener] {
        int fd = accept(listener, nullptr, nullptr);
        std::string request;
        // Taking the whole request first makes sure that the client's write is over, so the
        // failure falls on its read.
        ReadFrame(fd, request);
        unsigned char header[4] = {0x10, 0x27, 0, 0};  // announces 10000 bytes, sends 5
        platform::SendAll(fd, header, 4);
        platform::SendAll(fd, "hello", 5);
        close(fd);
        close(listener);
    });
    RecordingDispatcher dispatcher("Agent", {"x"});
    // The client wants min(10000, 16384) bytes for its first piece and gets 5, so the read fails
    // before a piece is handed out.
    EXPECT_EQ(Exchange(dispatcher), -1);
    EXPECT_EQ(dispatcher.log, "Read from pipe (Agent) failed. Last error: 109\n");
}

// A server that reads the request and then keeps silent until told to go.
TEST_F(NamedPipeTest, CancelEndsAnExchangeBlockedOnItsReply) {
    int listener = platform::ListenLocalSocket(SocketPathForPipe("Agent"), 4);
    ASSERT_GE(listener, 0);
    // Signals that the server has the request. Without it Cancel might come before the connect or
    // during the write, and a different message would be logged.
    int heard[2];
    ASSERT_EQ(pipe(heard), 0);
    server_ = std::thread([listener, &heard] {
        int fd = accept(listener, nullptr, nullptr);
        std::string request;
        ReadFrame(fd, request);
        (void)!write(heard[1], "x", 1);
        char byte;
        // Cancel's shutdown makes this read return 0, which lets the thread finish.
        while (fd >= 0 && read(fd, &byte, 1) > 0) {  // until the client's end goes
        }
        close(fd);
        close(listener);
    });
    ExchangeControl control;
    RecordingDispatcher dispatcher("Agent", {"x"});
    int result = 0;
    std::thread client([&] { result = Exchange(dispatcher, kBusyWaitMs, &control); });
    char byte;
    ASSERT_EQ(read(heard[0], &byte, 1), 1);  // the request is out; the client waits to read
    control.Cancel();
    // The join must come before result and the dispatcher are looked at, as the client thread
    // writes both.
    client.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(dispatcher.replies.size(), 0u);
    // Compares the beginning only, which leaves the error number open.
    EXPECT_EQ(dispatcher.log.rfind("Read from pipe (Agent) failed.", 0), 0u) << dispatcher.log;
    close(heard[0]);
    close(heard[1]);

    // Still cancelled: the next exchange does not even connect; after Reset it does.
    RecordingDispatcher later("Agent", {"x"});
    EXPECT_EQ(Exchange(later, kBusyWaitMs, &control), -1);
    EXPECT_EQ(later.log, "Exchange on pipe (Agent) cancelled.\n");
    // Serve assigns a new thread to server_, and assigning over a joinable std::thread ends the
    // process.
    server_.join();
    control.Reset();
    Serve("Agent", [](const std::string& request) { return "re:" + request; });
    RecordingDispatcher again("Agent", {"y"});
    EXPECT_EQ(Exchange(again, kBusyWaitMs, &control), 0) << again.log;
    EXPECT_EQ(again.replies, std::vector<std::string>{"re:y"});
}

// The server reads but does not answer, so the client's read runs into the 50 ms limit. Exchange
// then closes the connection, which ends the server's loop and lets TearDown join it.
TEST_F(NamedPipeTest, SilentServerMeetsTheControlsIoLimit) {
    int listener = platform::ListenLocalSocket(SocketPathForPipe("Agent"), 4);
    ASSERT_GE(listener, 0);
    server_ = std::thread([listener] {
        int fd = accept(listener, nullptr, nullptr);
        char byte;
        while (fd >= 0 && read(fd, &byte, 1) > 0) {
        }
        close(fd);
        close(listener);
    });
    ExchangeControl control;
    // Has to be set before the call, since Exchange copies it to the socket once, right after
    // connecting.
    control.ioTimeoutMs = 50;
    RecordingDispatcher dispatcher("Agent", {"x"});
    EXPECT_EQ(Exchange(dispatcher, kBusyWaitMs, &control), -1);
    EXPECT_EQ(dispatcher.log.rfind("Read from pipe (Agent) failed.", 0), 0u) << dispatcher.log;
}

// Fills the server's queue so that one more connect has to wait.
std::vector<int> FillQueue(const std::string& path) {
    std::vector<int> held;
    // Stops at the first connect that fails; 64 merely bounds the loop. The caller owns the
    // returned descriptors and closes them.
    for (int i = 0; i < 64; ++i) {
        int fd = platform::ConnectLocalSocket(path, 0);
        if (fd < 0) break;
        held.push_back(fd);
    }
    return held;
}

TEST_F(NamedPipeTest, BusyServerTimesOut) {
    std::string path = SocketPathForPipe("Busy");
    int listener = platform::ListenLocalSocket(path, 0);
    ASSERT_GE(listener, 0);
    std::vector<int> held = FillQueue(path);
    RecordingDispatcher dispatcher("Busy", {"x"});
    // Nobody accepts on this listener, so the queue does not drain and the connect uses up its 50
    // ms.
    EXPECT_EQ(Exchange(dispatcher, 50), -1);
    EXPECT_EQ(dispatcher.log, "Could not open pipe (Busy): 20 second wait timed out.\n");
    for (int fd : held) close(fd);
    close(listener);
}

// Uses the default wait, so this test takes at least 20 seconds to run.
TEST_F(NamedPipeTest, BusyServerWaitsTheWholeTwentySeconds) {
    std::string path = SocketPathForPipe("Busy");
    int listener = platform::ListenLocalSocket(path, 0);
    ASSERT_GE(listener, 0);
    std::vector<int> held = FillQueue(path);
    RecordingDispatcher dispatcher("Busy", {"x"});
    // A steady clock, because a wall clock set back during the wait would falsify the measured
    // time.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(dispatcher), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBusyWaitMs));
    EXPECT_EQ(dispatcher.log, "Could not open pipe (Busy): 20 second wait timed out.\n");
    for (int fd : held) close(fd);
    close(listener);
}

TEST_F(NamedPipeTest, PeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    std::string path = SocketPathForPipe("Agent");
    // The child writes here once it listens; connecting earlier would fail for want of a server
    // rather than for its user.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        // Bound here as root, listening as nobody: the peer credentials are nobody's.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        unlink(path.c_str());
        // Binding comes before the change of user because the socket folder has mode 0700 and
        // belongs to root here. The different exit codes tell a failed bind from a failed switch
        // or listen.
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
        if (setresuid(65534, 65534, 65534) != 0 || listen(fd, 4) != 0) _exit(2);
        (void)!write(ready[1], "x", 1);
        int peer = accept(fd, nullptr, nullptr);
        char byte;
        while (peer >= 0 && read(peer, &byte, 1) > 0) {
        }
        // _exit leaves the forked copy without running exit handlers or returning into the test
        // framework, whose fixture would remove the folder that the parent still uses.
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    RecordingDispatcher dispatcher("Agent", {"secret request"});
    EXPECT_EQ(Exchange(dispatcher), -1);
    // 5 is the access-denied code that the peer check sets, so the connect worked and the refusal
    // came after it.
    EXPECT_EQ(dispatcher.log, "Could not open pipe (Agent). Last error: 5\n");
    int status = 0;
    // Returns once the child has seen the refused connection close; this also reaps it.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(NamedPipeTest, SocketNamesAreHashedNeverCut) {
    std::string folder = runtime_ + "/vastmoor/";
    struct Case {
        const char* pipe;
        const char* file;
    };
    // Backslash prefix, slash prefix in another case, and no prefix: the first two lead to the
    // same file.
    for (const Case& c : {Case{"\\\\.\\pipe\\Agent", "Agent.sock"},
                          {"//./PIPE/Agent", "Agent.sock"},
                          {"Agent-1.2_x", "Agent-1.2_x.sock"}}) {
        EXPECT_EQ(SocketPathForPipe(c.pipe), folder + c.file) << c.pipe;
    }
    // Odd characters and long names are hashed, so two such names never meet.
    std::string a = SocketPathForPipe("\\\\.\\pipe\\a/../b");
    std::string b = SocketPathForPipe("\\\\.\\pipe\\a/../c");
    // These names differ only in their last character, after 200 equal ones, so cutting them to a
    // fixed length would make them collide.
    std::string longA = SocketPathForPipe(("\\\\.\\pipe\\" + std::string(200, 'x') + "A").c_str());
    std::string longB = SocketPathForPipe(("\\\\.\\pipe\\" + std::string(200, 'x') + "B").c_str());
    for (const std::string& path : {a, b, longA, longB}) {
        EXPECT_EQ(path.rfind(folder + "pipe-", 0), 0u) << path;
        // "pipe-" has 5 characters, the MD5 in hex 32 and ".sock" 5, however long the pipe name
        // was.
        EXPECT_EQ(path.size(), folder.size() + 5 + 32 + 5) << path;
    }
    EXPECT_NE(a, b);
    EXPECT_NE(longA, longB);
    EXPECT_EQ(SocketPathForPipe("\\\\.\\pipe\\.."), SocketPathForPipe("\\\\.\\pipe\\.."))
        << "stable";
    // Used as it stands, ".." and ".sock" would join to "...sock"; the name has to be hashed
    // instead.
    EXPECT_NE(SocketPathForPipe("\\\\.\\pipe\\.."), folder + "...sock");

    struct stat st;
    // The test did not create this folder itself: the path lookups above did, and its mode must
    // shut out group and others.
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NamedPipeTest, FolderOpenToOthersIsNotUsed) {
    std::string folder = runtime_ + "/vastmoor";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // mkdir's mode is filtered by the umask, so chmod sets the exact bits that the test needs.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(SocketPathForPipe("Agent"), "");
    // The folder has to go first, as symlink fails when the name already exists.
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    ASSERT_EQ(symlink("/tmp", folder.c_str()), 0);
    EXPECT_EQ(SocketPathForPipe("Agent"), "") << "a link is never followed";
    RecordingDispatcher dispatcher("Agent", {"x"});
    // An empty socket path means no connect is tried, and the exchange ends as one that could not
    // open its pipe.
    EXPECT_EQ(Exchange(dispatcher), -1);
}

}  // namespace
}  // namespace Quillmar::NamedPipe
