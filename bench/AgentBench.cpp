// One agent request with a 2 KiB JSON reply, from an in-process loopback responder:
//   AgentHttp: SendAgentRequest (a new easy handle per send, the peer check) against libcurl on
//              one easy handle reused for every request; AgentHttpFreshHandle shows what a new
//              handle costs by itself;
//   AgentPipe: SendAgentRequest over the pipe against base's Exchange with the same frames.
// Also the latency of a Shutdown that ends a connection attempt waiting for a silent agent, and
//   AgentPost: a call posted to the manager's "Policy Handler Thread" until it has run, against
//              a plain mutex and condition-variable hand-off to a thread of its own;
//   AgentIdleThread: the CPU the process spends while the thread waits with a run's policies
//              (the games list, a game's data, the agent update), as a share of one core;
//   AgentGameDocument: a 2 KiB game document read and merged into a game's resource against
//              nlohmann::json parsing the same text and reading the same members into the same
//              record. Two versions of the document take turns, so every merge replaces the
//              held record.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/AgentManagerStubs.h"
#include "agent/AgentRequest.h"
#include "agent/AgentServer.h"
#include "agent/InstallModel.h"
#include "base/lock/Event.h"
#include "base/process/NamedPipe.h"
#include "base/util/Endian.h"
#include "json/Reader.h"
#include "platform/LocalSocket.h"

namespace {

// The exact length of the body both responders send. The request loops compare what they received
// with it, so a cut or doubled reply stops the benchmark with an error instead of being timed.
constexpr size_t kReplySize = 2048;

// Builds valid JSON of exactly kReplySize bytes. Entries are added until 2008 bytes are reached:
// the last one, game105, takes the text from 1999 to 2019, and the bracket makes it 2020. Blanks
// then fill it to 2047 and the brace ends it at 2048.
std::string ReplyBody() {
    std::string body = "{\"games\": [";
    for (int i = 0; body.size() < kReplySize - 40; ++i) {
        body += (i ? ", " : "") + std::string("{\"uid\": \"game") + std::to_string(i) + "\"}";
    }
    body += "]";
    // This must only ever lengthen the text. The 40 bytes the loop keeps free cover the longest
    // entry (20 bytes) and the bracket, so nothing is cut, and blanks between the bracket and the
    // brace are legal JSON.
    body.resize(kReplySize - 1, ' ');
    body += "}";
    return body;
}

const std::string& Body() {
    // Built on the first call and shared from then on; the responders make that call in their
    // constructors, before any request is timed.
    static const std::string body = ReplyBody();
    return body;
}

// HTTP/1.1 on 127.0.0.1: every request answered with the body; connections kept while the
// client keeps them.
class HttpResponder {
public:
    // When the constructor returns the socket is already listening, so a client may connect at
    // once: it waits in the backlog until the thread accepts it. Connections are served one after
    // another, the next only when the current one has ended.
    HttpResponder() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, so the kernel picks a free one. getsockname then reads it
        // back for Port(), which is why it has to follow bind.
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        listen(listener_, 64);
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " + std::to_string(Body().size()) + "\r\n\r\n" +
                                  Body();
        // The reply is captured by value because the constructor's local is gone while the thread
        // still sends it.
        thread_ = std::thread([this, reply] {
            for (;;) {
                int fd = accept(listener_, nullptr, nullptr);
                // A descriptor accepted after stop_ was set is closed unserved; a failed accept
                // ends the thread as well.
                if (fd < 0 || stop_) {
                    if (fd >= 0) close(fd);
                    return;
                }
                // Published so that the destructor can break a recv that waits on this connection,
                // and cleared before close so that the number of a closed descriptor is not left
                // behind.
                current_ = fd;
                Serve(fd, reply);
                current_ = -1;
                close(fd);
            }
        });
    }
    // stop_ is set before the listener is shut down, so that the thread finds it set when accept
    // wakes. The listener is closed only after the join, since the thread uses its number until it
    // ends.
    ~HttpResponder() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        // A client's connection cache may hold the last connection open.
        const int current = current_;
        // Shutting the connection down makes the blocked recv return zero, which ends Serve;
        // without it the join could wait for as long as the client keeps the connection. The
        // descriptor itself is still closed by the thread.
        if (current >= 0) shutdown(current, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    uint16_t Port() const { return port_; }

private:
    // Answers requests on one connection until the client closes it or a send fails. A request
    // counts as complete at its blank line; nothing else in it is looked at.
    static void Serve(int fd, const std::string& reply) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            size_t end;
            // The search runs over everything gathered so far, so a blank line split between two
            // reads is still found, and a second request that came in the same read is answered
            // without another recv.
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) return;
                pending.append(buffer, static_cast<size_t>(got));
            }
            // Only the answered request is removed; bytes after its blank line belong to the next
            // one and stay.
            pending.erase(0, end + 4);  // the requests carry no body
            if (!platform::SendAll(fd, reply.data(), reply.size())) return;
        }
    }

    int listener_ = -1;
    std::atomic<int> current_{-1};
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The pipe: every frame answered with status 200 and the body.
class PipeResponder {
public:
    // The frame is made once: a length, a status and the body, both numbers as four little-endian
    // bytes. The length counts the status but not itself, so it is 4 + 2048 = 2052 (bytes 04 08 00
    // 00), and 2056 bytes go out per request.
    explicit PipeResponder(const std::string& path) : path_(path) {
        listener_ = platform::ListenLocalSocket(path, 64);
        std::string reply(4, '\0');
        Quillmar::Util::StoreLittleEndian32(reply.data(), 200);
        reply += Body();
        std::string frame(4, '\0');
        Quillmar::Util::StoreLittleEndian32(frame.data(), static_cast<uint32_t>(reply.size()));
        frame += reply;
        thread_ = std::thread([this, frame] {
            std::string request;
            for (;;) {
                int fd = accept(listener_, nullptr, nullptr);
                if (fd < 0 || stop_) {
                    if (fd >= 0) close(fd);
                    return;
                }
                unsigned char header[4];
                // A client may send several requests on one connection. The loop ends when no
                // further length arrives, and the thread then goes back to accept.
                while (platform::ReceiveAll(fd, header, 4)) {
                    // The request is read in full, but only to get it out of the way: its content
                    // does not affect the answer. The string keeps its capacity between requests.
                    request.resize(Quillmar::Util::LoadLittleEndian32(header));
                    if (!platform::ReceiveAll(fd, request.data(), request.size()) ||
                        !platform::SendAll(fd, frame.data(), frame.size())) {
                        break;
                    }
                }
                close(fd);
            }
        });
    }
    // stop_ has to be set before the connection is made, or the woken thread would serve that
    // connection and wait again. Clients must have closed theirs by then, because the inner loop
    // reads until the connection ends and does not look at stop_.
    ~PipeResponder() {
        stop_ = true;
        platform::CloseLocalSocket(platform::ConnectLocalSocket(path_, 1000));  // wakes accept
        thread_.join();
        close(listener_);
    }

private:
    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Creates a folder of its own for this run and points the XDG variables into it, so that runtime
// and data files stay out of the user's own folders. Both variables are set in the initializer,
// hence before any caller has the path.
const std::string& RuntimeFolder() {
    static const std::string folder = [] {
        // An array rather than a pointer to a literal, because mkdtemp writes the chosen name into
        // it.
        char pattern[] = "/tmp/agentbench.XXXXXX";
        std::string made = mkdtemp(pattern);
        setenv("XDG_RUNTIME_DIR", made.c_str(), 1);
        setenv("XDG_DATA_HOME", (made + "/data").c_str(), 1);
        return made;
    }();
    return folder;
}

// The same request for both transports; only the mode differs. Both pipe names are filled in even
// for HTTP, and the call to RuntimeFolder behind them means that the environment is set once a
// request exists.
Agent::AgentRequest Request(uint16_t port, int mode) {
    Agent::AgentRequest request;
    request.method = "GET";
    request.path = "/game";
    request.port = port;
    // The two headers have the same names and sizes as those of the plain libcurl benchmark, so
    // both sides send a like amount.
    request.headers = {{"Authorization", std::string(32, 'a')}, {"pid", std::to_string(getpid())}};
    request.pipeName = Agent::MakeAgentPipeName(RuntimeFolder() + "/Agent.exe", port, true);
    request.pipeNameNoPort = Agent::MakeAgentPipeName(RuntimeFolder() + "/Agent.exe", port, false);
    request.transportMode = mode;
    return request;
}

void BM_AgentHttp_Ours(benchmark::State& state) {
    HttpResponder responder;
    Agent::AgentReply reply;
    for (auto _ : state) {
        // Built inside the loop, so making the strings and pipe names is part of the measured
        // time; the pipe benchmark copies a prototype instead.
        Agent::AgentRequest request = Request(responder.Port(), Agent::kTransportHttp);
        // One is the result that counts as success. The reply object is reused, so the size test
        // would also fail if a send added to the previous body instead of replacing it.
        if (Agent::SendAgentRequest(request, reply) != 1 || reply.body.size() != kReplySize) {
            state.SkipWithError("send failed");
            break;
        }
    }
}
// Wall-clock time, because this thread sleeps in the socket while the responder's thread works,
// and its own CPU time would leave that wait out.
BENCHMARK(BM_AgentHttp_Ours)->UseRealTime();

// The write callback for libcurl, which may deliver one body in several pieces, so it appends. It
// must return the full byte count: libcurl takes any other number as a write error and fails the
// transfer.
size_t Collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void BM_AgentHttp_Peer(benchmark::State& state) {
    HttpResponder responder;
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(responder.Port()) + "/game";
    // libcurl keeps the pointer to this list and does not copy it, so the list has to live until
    // the last transfer is over.
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: " + std::string(32, 'a')).c_str());
    headers = curl_slist_append(headers, ("pid: " + std::to_string(getpid())).c_str());
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // An empty proxy string switches proxies off, including one named in the environment, so the
    // request goes straight to the loopback responder.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        // Collect only appends, so without this the second pass would hold 4096 bytes and fail the
        // size test.
        body.clear();
        // The first pass opens the connection; later ones find it in the handle's own cache, as
        // the responder keeps it open.
        if (curl_easy_perform(curl) != CURLE_OK || body.size() != kReplySize) {
            state.SkipWithError("perform failed");
            break;
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_AgentHttp_Peer)->UseRealTime();

// The floor of a new handle per send: libcurl alone, a fresh handle on a shared connection
// cache, no peer check.
void BM_AgentHttpFreshHandle(benchmark::State& state) {
    HttpResponder responder;
    // The connection cache belongs to the share, so a connection outlives the handle that made it
    // and the next handle can take it over. No lock callbacks are set, which is enough because one
    // thread uses the share.
    CURLSH* share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    const std::string url = "http://127.0.0.1:" + std::to_string(responder.Port()) + "/game";
    std::string body;
    for (auto _ : state) {
        // Handle and options are made anew inside the timed loop, as that is the cost to be
        // measured. This request carries no extra headers, unlike the other two HTTP benchmarks.
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_SHARE, share);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        body.clear();
        if (curl_easy_perform(curl) != CURLE_OK || body.size() != kReplySize) {
            state.SkipWithError("perform failed");
            break;
        }
        curl_easy_cleanup(curl);
    }
    curl_share_cleanup(share);
}
BENCHMARK(BM_AgentHttpFreshHandle)->UseRealTime();

// What the peer check adds to every send.
void BM_AgentPeerCheck(benchmark::State& state) {
    // Gives the lookup a port that has a listener, owned by this same process.
    HttpResponder responder;
    for (auto _ : state) benchmark::DoNotOptimize(Agent::LoopbackListenerOwner(responder.Port()));
}
BENCHMARK(BM_AgentPeerCheck)->UseRealTime();

void BM_AgentPipe_Ours(benchmark::State& state) {
    // No TCP listener is opened on this port here; it goes into the request and into the pipe
    // name. The prototype must come before the responder, whose socket path is derived from that
    // name.
    const Agent::AgentRequest prototype = Request(1119, Agent::kTransportPipe);
    (void)RuntimeFolder();
    PipeResponder responder(Quillmar::NamedPipe::SocketPathForPipe(prototype.pipeName.c_str()));
    Agent::AgentReply reply;
    for (auto _ : state) {
        // Each send gets its own copy, so the copying is timed but the making of the names is not.
        Agent::AgentRequest request = prototype;
        if (Agent::SendAgentRequest(request, reply) != 1 || reply.body.size() != kReplySize) {
            state.SkipWithError("send failed");
            break;
        }
    }
}
BENCHMARK(BM_AgentPipe_Ours)->UseRealTime();

// The same frames, made and read by hand around base's Exchange.
class Frames : public Quillmar::NamedPipe::Dispatcher {
public:
    // Keeps references, not copies: the name and the request must outlive the object. One object
    // serves one exchange, since sent_ is never reset.
    Frames(const std::string& name, const std::string& request) : name_(name), request_(request) {}
    // Appends, so the reply comes out the same whether it is delivered whole or in parts.
    void OnReply(const char* data, size_t length, bool) override { reply.append(data, length); }
    void NextRequest(std::string& request) override {
        request = request_;
        sent_ = true;
    }
    // True until NextRequest has handed out the single request, which limits the exchange to one
    // round.
    bool HasMore() override { return !sent_; }
    const char* PipeName() override { return name_.c_str(); }
    void Log(const char*, ...) override {}
    std::string reply;

private:
    const std::string& name_;
    const std::string& request_;
    bool sent_ = false;
};

void BM_AgentPipe_Peer(benchmark::State& state) {
    const Agent::AgentRequest prototype = Request(1119, Agent::kTransportPipe);
    (void)RuntimeFolder();
    PipeResponder responder(Quillmar::NamedPipe::SocketPathForPipe(prototype.pipeName.c_str()));
    // Serialized once outside the loop, so this side does not pay for making the message on each
    // pass.
    const std::string message = Agent::SerializePipeRequest(prototype);
    for (auto _ : state) {
        Frames frames(prototype.pipeName, message);
        // Zero is success here, unlike SendAgentRequest. What arrives is the status and the body
        // without the length in front, so 4 + 2048 = 2052 bytes are expected.
        if (Quillmar::NamedPipe::Exchange(frames) != 0 || frames.reply.size() != kReplySize + 4) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
}
BENCHMARK(BM_AgentPipe_Peer)->UseRealTime();

// From Shutdown to the end of a connection attempt that waits for an agent which was started
// but never listens (an options-file agent that is a shell script sleeping).
void BM_AgentShutdownLatency(benchmark::State& state) {
    // The measured span starts just before Shutdown and ends when the connecting thread has been
    // joined, so it covers the whole unwinding of EnsureAgent and not just the return of Shutdown.
    const std::string folder = RuntimeFolder() + "/silent";
    std::filesystem::create_directories(folder);
    {
        // The inner scope closes the stream before the script is started: the text must be on
        // disk, and Linux refuses to execute a file that is open for writing.
        std::ofstream script(folder + "/Agent.exe");
        script << "#!/bin/sh\nexec sleep 2\n";
    }
    std::filesystem::permissions(folder + "/Agent.exe", std::filesystem::perms(0755));
    for (auto _ : state) {
        Agent::AgentServer server("default", folder + "/Setup.exe", "enUS", Agent::kTransportHttp,
                                  "", folder);
        std::atomic<bool> started{false};
        // An attempt that ends with an exception is an accepted outcome. It has to be caught
        // inside the thread, since one that leaves a thread's function terminates the program.
        std::thread connecting([&] {
            started = true;
            try {
                server.EnsureAgent();
            } catch (const std::exception&) {
            }
        });
        while (!started) std::this_thread::yield();
        // Inside the loop's first pause or attempt by now, or soon: either way it must end.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto asked = std::chrono::steady_clock::now();
        server.Shutdown();
        // The join also has to precede the end of the pass, because the thread uses server and
        // started by reference.
        connecting.join();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    }
}
// Manual time leaves out the 50 ms pause and the setup of each pass. The count is fixed because
// the library would otherwise pick it from the short reported times, while each pass really takes
// much longer.
BENCHMARK(BM_AgentShutdownLatency)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// --- posting to the manager's thread ------------------------------------------------------

class IdleMessage : public Agent::BaseMessage {
public:
    // Done as soon as it begins, so a policy that runs this message sends nothing and waits for
    // nothing.
    void Begin() override { SetState(Agent::kMessageDone); }
    void Notify(Agent::AgentEvents*) override {}
};

// No agent where this one looks: the opt-in queued by the constructor fails at once.
class BenchManager : public Agent::test::StubbedAgentManager {
public:
    explicit BenchManager(const std::string& folder)
        : StubbedAgentManager(Agent::Scoped<Agent::AgentServer>(new Agent::AgentServer(
              "default", folder + "/Setup.exe", "enUS", Agent::kTransportHttp, "", folder))) {}
    // Stops here and not in a base destructor, where the override below would no longer be in
    // effect for a thread still running. The benchmarks also call Stop themselves, so it runs
    // twice.
    ~BenchManager() override { Stop(); }

protected:
    Agent::Scoped<Agent::BaseMessage> NewGamesListMessage() override {
        return Agent::Scoped<Agent::BaseMessage>(new IdleMessage);
    }
};

void BM_AgentPost_Ours(benchmark::State& state) {
    const std::string folder = RuntimeFolder() + "/no-agent";
    std::filesystem::create_directories(folder);
    BenchManager manager(folder);
    manager.SetGamesListDisabled(true);
    manager.Start();
    // Each wait takes back one signal, so the next wait blocks until the next posted call has run.
    // One event therefore serves the warm-up and all passes.
    Quillmar::Lock::EventHandle ran = Quillmar::Lock::CreateAutoResetEvent();
    // The opt-in's attempt is over once a call posted after it has run.
    manager.PostToHandlerThread([ran] { Quillmar::Lock::SignalEvent(ran); });
    Quillmar::Lock::WaitEvent(ran, Quillmar::Lock::kInfinite);
    for (auto _ : state) {
        // One pass is a full round trip: the post, the wake-up of the handler thread, the signal,
        // and the wake-up of this thread.
        manager.PostToHandlerThread([ran] { Quillmar::Lock::SignalEvent(ran); });
        Quillmar::Lock::WaitEvent(ran, Quillmar::Lock::kInfinite);
    }
    // Before the event is closed, because posted calls signal it.
    manager.Stop();
    Quillmar::Lock::CloseEvent(ran);
}
BENCHMARK(BM_AgentPost_Ours)->UseRealTime();

void BM_AgentPost_Peer(benchmark::State& state) {
    std::mutex lock;
    std::condition_variable posted;
    std::deque<std::function<void()>> calls;
    bool stop = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            // The predicate covers wake-ups without cause and a call posted while the worker was
            // busy: in that case it does not sleep at all.
            posted.wait(guard, [&] { return stop || !calls.empty(); });
            // Stopping wins over queued calls, which would be dropped. None are left here, since
            // the loop waits for each call before it posts another.
            if (stop) return;
            std::deque<std::function<void()>> taken;
            // The queue is emptied in one step and the calls run without the lock, so a post does
            // not have to wait for them. The lock is taken again before the next wait, which
            // requires it.
            taken.swap(calls);
            guard.unlock();
            for (auto& call : taken) call();
            guard.lock();
        }
    });
    Quillmar::Lock::EventHandle ran = Quillmar::Lock::CreateAutoResetEvent();
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> guard(lock);
            calls.push_back([ran] { Quillmar::Lock::SignalEvent(ran); });
        }
        // Notified after the lock is released, so the worker does not wake only to block on the
        // mutex.
        posted.notify_one();
        Quillmar::Lock::WaitEvent(ran, Quillmar::Lock::kInfinite);
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // Set under the lock: otherwise it could change between the worker's test of the predicate
        // and its sleep, and the notification would be lost.
        stop = true;
    }
    posted.notify_one();
    // Joined before the event is closed, since the wait above can return while the worker is still
    // inside SignalEvent.
    worker.join();
    Quillmar::Lock::CloseEvent(ran);
}
BENCHMARK(BM_AgentPost_Peer)->UseRealTime();

void BM_AgentIdleThread(benchmark::State& state) {
    const std::string folder = RuntimeFolder() + "/no-agent";
    std::filesystem::create_directories(folder);
    BenchManager manager(folder);
    const auto& policies = manager.Policies();
    const Agent::Scoped<Agent::BaseMessage> idle(new IdleMessage);
    // Both policies share one message that finishes at once, and are in place before the thread
    // starts. The games list is not disabled here, unlike in the posting benchmark.
    policies->SetPolicy("game data vsm", policies->NewPolicy(60000, idle));
    policies->SetPolicy("quillmar_update_agent Update", policies->NewPolicy(300000, idle));
    manager.Start();
    Quillmar::Lock::EventHandle ran = Quillmar::Lock::CreateAutoResetEvent();
    manager.PostToHandlerThread([ran] { Quillmar::Lock::SignalEvent(ran); });
    // Holds the measurement back until the opt-in queued by the constructor is over, so its CPU
    // time is not counted.
    Quillmar::Lock::WaitEvent(ran, Quillmar::Lock::kInfinite);
    // The clock adds up all threads of the process. This thread sleeps during the interval, so it
    // adds next to nothing.
    auto cpuSeconds = [] {
        timespec spent{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
        return static_cast<double>(spent.tv_sec) + spent.tv_nsec / 1e9;
    };
    double share = 0;
    for (auto _ : state) {
        const double before = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        // A measurement, not a hand-off: the thread is meant to be left alone meanwhile.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // CPU seconds over elapsed seconds: 0.001 s spent in 2 s gives 0.0005, shown as 0.05
        // percent. A later pass would overwrite the value, which fits the single iteration
        // registered below.
        share = (cpuSeconds() - before) / wall;
        state.SetIterationTime(wall);
    }
    state.counters["cpu_percent_of_a_core"] = share * 100;
    manager.Stop();
    Quillmar::Lock::CloseEvent(ran);
}
// The reported time is just the sleep of about two seconds; the counter is the result.
BENCHMARK(BM_AgentIdleThread)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- the game document ----------------------------------------------------------------------

// A game document of about 2 KiB as the agent sends it: the server members, the operations in
// progress, and members the client does not read.
std::string GameDocumentText(const char* localVersion) {
    std::string text = R"({"playable": true, "download_complete": true,)"
                       R"( "patch_application_complete": false,)"
                       R"( "background_download_complete": false,)"
                       R"( "background_download_available": true, "needs_rebase": false,)"
                       R"( "update_method": "patch on demand", "update_progress": 0.4375,)"
                       R"( "install_dir": "/home/player/Games/Velmora Saga",)"
                       R"( "local_version": ")";
    text += localVersion;
    text += R"(", "current_version": "1.14.2.51023", "supports_multibox": true,)"
            R"( "selected_locale": "enUS", "display_locales": [)";
    const char* locales[] = {"enUS", "deDE", "frFR", "esES", "esMX", "itIT", "ptBR", "ruRU",
                             "koKR", "zhTW", "zhCN", "plPL"};
    for (size_t i = 0; i < std::size(locales); ++i) {
        text += (i ? ", \"" : "\"") + std::string(locales[i]) + "\"";
    }
    text += R"(], "installed_locales": ["enUS", "deDE"], "last_played": 1734567890,)"
            R"( "operations": [{"install": "/install/vsm"}, {"backfill": "/backfill/vsm"},)"
            R"( {"version": "/version/vsm"}, {"gamesession": "/gamesession/vsm"}],)"
            R"( "agent_notes": {"build_config": "a3f9c0d2e1b4", "cdn_hosts": [)";
    // Hosts are added until the text has 1900 characters. One host takes at most 32 with its
    // separator, so the loop ends at 1931 or less, and the 68 characters after it keep the
    // document under 2 KiB.
    for (int i = 0; text.size() < 1900; ++i) {
        text += (i ? ", \"" : "\"") + std::string("edge-") + std::to_string(i) +
                ".cdn.quillmar.example\"";
    }
    text += R"(], "region": "us", "tags": ["live", "retail"]}, "size": 68719476736})";
    return text;
}

// Where each operation of the game polls.
class BenchOperations : public Agent::GameOperations {
public:
    // Tells whether the path is new for this operation. A name seen for the first time starts with
    // an empty path, so any non-empty one counts as a change. Both texts carry the same paths, so
    // only the first document yields true.
    bool PollOperationAt(const std::string& name, const std::string& path) override {
        std::string& held = paths_[name];
        if (held == path) return false;
        held = path;
        return true;
    }
    void TriggerVersionCheck() override {}

private:
    std::map<std::string, std::string> paths_;
};

void BM_AgentGameDocument_Ours(benchmark::State& state) {
    const std::string texts[2] = {GameDocumentText("1.14.1.50999"),
                                  GameDocumentText("1.14.2.51023")};
    // Kept outside the loop, so each document is merged into what the previous one left.
    const Agent::Scoped<Agent::GameResource> resource(new Agent::GameResource("vsm", false));
    BenchOperations operations;
    size_t turn = 0;
    for (auto _ : state) {
        json::Object reply;
        // The index flips before use, so the passes read texts 1, 0, 1 and so on, and no document
        // is followed by itself.
        json::Reader::Read(reply, texts[turn ^= 1]);
        const Agent::GameDocument document = Agent::ReadGameDocument(reply);
        benchmark::DoNotOptimize(Agent::MergeGameDocument(*resource, document, operations));
    }
    // The length of one text stands for both: the two version strings have twelve characters each.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * texts[0].size()));
    state.counters["document_bytes"] = static_cast<double>(texts[0].size());
}
BENCHMARK(BM_AgentGameDocument_Ours);

// Copies a member into field if it is present and of the matching kind; otherwise field keeps its
// value, so a default set by the caller survives. Types other than bool, string and string list
// are taken as numbers.
template <typename T>
void PeerTake(const nlohmann::json& reply, const char* name, T& field) {
    const auto found = reply.find(name);
    if (found == reply.end()) return;
    if constexpr (std::is_same_v<T, bool>) {
        if (found->is_boolean()) field = found->get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (found->is_string()) field = found->get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        if (!found->is_array()) return;
        // Cleared only once the member is known to be an array, so a wrong type leaves the old
        // list. Items that are not strings are skipped.
        field.clear();
        for (const nlohmann::json& item : *found) {
            if (item.is_string()) field.push_back(item.get_ref<const std::string&>());
        }
    } else {
        // Read as a double whatever the number's form, so whole numbers are exact up to 2^53;
        // 1734567890 is far below that.
        if (found->is_number()) field = static_cast<T>(found->get<double>());
    }
}

void BM_AgentGameDocument_Peer(benchmark::State& state) {
    const std::string texts[2] = {GameDocumentText("1.14.1.50999"),
                                  GameDocumentText("1.14.2.51023")};
    Agent::ServerFields held;
    BenchOperations operations;
    size_t turn = 0;
    for (auto _ : state) {
        const nlohmann::json reply = nlohmann::json::parse(texts[turn ^= 1]);
        Agent::ServerFields read;
        read.known = true;
        PeerTake(reply, "playable", read.playable);
        PeerTake(reply, "download_complete", read.downloadComplete);
        PeerTake(reply, "patch_application_complete", read.patchApplicationComplete);
        PeerTake(reply, "background_download_complete", read.backgroundDownloadComplete);
        PeerTake(reply, "background_download_available", read.backgroundDownloadAvailable);
        PeerTake(reply, "needs_rebase", read.needsRebase);
        std::string method;
        PeerTake(reply, "update_method", method);
        // Any other text, or none, leaves the default method in place.
        if (method == "patch on demand") read.updateMethod = Agent::kUpdatePatchOnDemand;
        if (method == "client update") read.updateMethod = Agent::kUpdateClientUpdate;
        PeerTake(reply, "update_progress", read.updateProgress);
        PeerTake(reply, "install_dir", read.installDir);
        PeerTake(reply, "local_version", read.localVersion);
        PeerTake(reply, "current_version", read.currentVersion);
        PeerTake(reply, "supports_multibox", read.supportsMultibox);
        PeerTake(reply, "selected_locale", read.selectedLocale);
        PeerTake(reply, "display_locales", read.displayLocales);
        PeerTake(reply, "installed_locales", read.installedLocales);
        PeerTake(reply, "last_played", read.lastPlayed);
        std::vector<Agent::GameOperationPath> pairs;
        const auto found = reply.find("operations");
        if (found != reply.end() && found->is_array()) {
            for (const nlohmann::json& item : *found) {
                if (!item.is_object()) continue;
                // Takes the first string member of each object and then stops. nlohmann::json
                // keeps members sorted by name, so first means first in that order, not in the
                // text.
                for (const auto& [name, value] : item.items()) {
                    if (!value.is_string()) continue;
                    pairs.push_back({name, value.get<std::string>()});
                    break;
                }
            }
        }
        bool changed = false;
        // The record is replaced only if the report differs. The version alternates between
        // passes, so the costly branch is the one measured.
        if (!held.SameReport(read)) {
            held = read;
            held.changed = true;
            changed = true;
        }
        for (const Agent::GameOperationPath& pair : pairs) {
            // The operator evaluates its right side even when changed is already true, so each
            // path is recorded; a short-circuit || would skip the calls.
            changed |= operations.PollOperationAt(pair.name, pair.path);
        }
        benchmark::DoNotOptimize(changed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * texts[0].size()));
}
BENCHMARK(BM_AgentGameDocument_Peer);

}  // namespace
