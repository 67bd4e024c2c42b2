// One 1 KiB request and a 1 KiB reply over the named-pipe client, against the same exchange
// written directly on a Unix socket. Both connect once per exchange, as the agent transport
// does.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/process/NamedPipe.h"
#include "platform/LocalSocket.h"

namespace {

// Times a request and reply through the client's Exchange and through bare socket calls, both
// answered by the same in-process echo server. Each benchmark gets its path from SetUpFolder,
// which sets the runtime folder before asking for the path, and keeps one EchoServer running
// across its iterations. The server thread handles one connection at a time, reading frames of a
// four-byte length followed by the body.
constexpr size_t kMessage = 1024;

// Answers every frame with a frame of the same size until it is stopped.
class EchoServer {
public:
    explicit EchoServer(const std::string& path) {
        listener_ = platform::ListenLocalSocket(path, 64);
        thread_ = std::thread([this] {
            std::string buffer;
            while (true) {
                int fd = accept(listener_, nullptr, nullptr);
                // The destructor sets stop_ and then connects, so the connection accepted here may
                // be only the wake-up; it is closed without being served.
                if (fd < 0 || stop_) {
                    if (fd >= 0) close(fd);
                    return;
                }
                unsigned char header[4];
                while (platform::ReceiveAll(fd, header, 4)) {
                    // The length is little-endian: bytes 00 04 00 00 give 4 << 8 = 1024. The top
                    // byte is made unsigned first, since 128 or more shifted by 24 does not fit a
                    // signed int.
                    uint32_t size =
                        header[0] | header[1] << 8 | header[2] << 16 | uint32_t{header[3]} << 24;
                    buffer.resize(size);
                    if (!platform::ReceiveAll(fd, buffer.data(), size)) break;
                    // The header still holds the request's length, which is also the reply's, so
                    // it goes back unchanged.
                    if (!platform::SendAll(fd, header, 4) ||
                        !platform::SendAll(fd, buffer.data(), size))
                        break;
                }
                close(fd);
            }
        });
        path_ = path;
    }
    ~EchoServer() {
        stop_ = true;
        int fd = platform::ConnectLocalSocket(path_, 1000);  // wakes the accept
        platform::CloseLocalSocket(fd);
        thread_.join();
        // Closed only after the join, as the thread uses the descriptor until it returns.
        close(listener_);
    }

private:
    int listener_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class OneRequest : public Quillmar::NamedPipe::Dispatcher {
public:
    void OnReply(const char*, size_t length, bool) override { received += length; }
    void NextRequest(std::string& request) override {
        request.assign(kMessage, 'q');
        sent = true;
    }
    bool HasMore() override { return !sent; }
    const char* PipeName() override { return "\\\\.\\pipe\\BenchEcho"; }
    void Log(const char*, ...) override {}
    bool sent = false;
    size_t received = 0;
};

std::string SetUpFolder() {
    static std::string folder = [] {
        char pattern[] = "/tmp/pipebench.XXXXXX";
        std::string made = mkdtemp(pattern);
        setenv("XDG_RUNTIME_DIR", made.c_str(), 1);
        return made;
    }();
    return Quillmar::NamedPipe::SocketPathForPipe("\\\\.\\pipe\\BenchEcho");
}

void BM_PipeRoundTrip_Ours(benchmark::State& state) {
    EchoServer server(SetUpFolder());
    for (auto _ : state) {
        OneRequest dispatcher;
        if (Quillmar::NamedPipe::Exchange(dispatcher) != 0 || dispatcher.received != kMessage) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * 2 * kMessage);
}
BENCHMARK(BM_PipeRoundTrip_Ours)->UseRealTime();

void BM_PipeRoundTrip_Peer(benchmark::State& state) {
    std::string path = SetUpFolder();
    EchoServer server(path);
    std::string request(kMessage, 'q'), reply(kMessage, '\0');
    // 1024 & 0xFF is 0 and 1024 >> 8 is 4, the byte order the server decodes. Each reply
    // overwrites these bytes with the same length, so they serve the next iteration too.
    unsigned char header[4] = {kMessage & 0xFF, kMessage >> 8, 0, 0};
    for (auto _ : state) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying at most size - 1 bytes leaves the last zero of the cleared address as
        // terminator.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        bool ok =
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            platform::SendAll(fd, header, 4) && platform::SendAll(fd, request.data(), kMessage) &&
            platform::ReceiveAll(fd, header, 4) && platform::ReceiveAll(fd, reply.data(), kMessage);
        close(fd);
        if (!ok) {
            state.SkipWithError("raw exchange failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * 2 * kMessage);
}
BENCHMARK(BM_PipeRoundTrip_Peer)->UseRealTime();

}  // namespace
