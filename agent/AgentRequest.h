#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/NamedPipe.h"

// The two ways a request reaches the local agent: HTTP to 127.0.0.1 at the agent's port, or
// one message over the agent's named pipe.
namespace Agent {

// How requests travel; the value of the "--transport" option.
enum AgentTransportMode : int {
    kTransportHttp = 0,
    kTransportPipe = 1,
    kTransportHttpThenPipe = 2,
    kTransportPipeThenHttp = 3,
};

// Filled anew for every send. Pointers refer to storage of the message or the agent server
// and must stay valid until the send returns.
struct AgentRequest {
    const char* method = "GET";
    const char* path = "/";
    const char* host = "127.0.0.1";
    uint16_t port = 0;
    // Ordered by name; "Authorization" and "pid" for every request the server prepares.
    std::map<std::string, std::string> headers;
    const char* body = nullptr;
    uint32_t bodyLength = 0;
    std::string pipeName;        // with the port
    std::string pipeNameNoPort;  // the second name tried
    int transportMode = kTransportHttpThenPipe;
    std::string url;             // built on first use
    bool useSecondPipe = false;  // which pipe name the next pipe attempt takes

    // Cancels the send from another thread (both transports); null: cannot be cancelled.
    Quillmar::NamedPipe::ExchangeControl* control = nullptr;
    // 0: no limit. Otherwise the longest an HTTP perform, a pipe connect and each pipe
    // write or read may take.
    uint32_t timeoutMs = 0;
};

struct AgentReply {
    int32_t status = 0;
    std::string body;
    void Reset() {
        status = 0;
        body.clear();
    }
};

// A reply body beyond this fails the transport: it comes from another process.
inline constexpr size_t kMaxReplyBytes = size_t(16) << 20;

// The agent path with ".<port>" when withPort, then ".pipe", behind the pipe prefix "\\.\pipe".
// Only a leading drive ("C:") is replaced by the prefix; any other path keeps every character.
std::string MakeAgentPipeName(std::string_view agentPath, uint16_t port, bool withPort);

// By request.transportMode: 1 when a transport brought back a reply with a status (any
// status, 4xx and 5xx included), 2 when every transport tried failed, 0 for a mode outside
// 0-3 (nothing is tried). The reply is reset first.
int SendAgentRequest(AgentRequest& request, AgentReply& reply);

// One easy handle per send, up to three performs. 0 on success, else libcurl's error (2 when
// no handle could be made). Never uses a proxy; refuses (CURLE_ABORTED_BY_CALLBACK, log "agent
// peer rejected") a listener that is not ours.
int CurlTransportSend(AgentRequest& request, AgentReply& reply);

// Up to two exchanges, the second on the other pipe name. 0 on success, else -1.
int NamedPipeTransportSend(AgentRequest& request, AgentReply& reply);

// The pipe message: method NUL path NUL {name ':' value LF} NUL body NUL.
std::string SerializePipeRequest(const AgentRequest& request);

// The uids of the sockets listening where a connection to 127.0.0.1:port arrives (bound to
// 127.0.0.1 or to any address, IPv4 or mapped IPv6), read from a table in the form of
// /proc/net/tcp (v6 false) or /proc/net/tcp6 (v6 true). Lines that do not parse are skipped.
std::vector<uint32_t> LoopbackListenerUids(std::string_view table, uint16_t port, bool v6);

// Who listens where 127.0.0.1:port arrives: nobody, only we (our effective uid), or someone
// else (also when we listen there too). Asks the kernel's socket diagnostics, else reads the
// /proc tables.
enum class ListenerOwner { kNone, kOurs, kForeign };
ListenerOwner LoopbackListenerOwner(uint16_t port);
inline bool LoopbackListenerIsOurs(uint16_t port) {
    return LoopbackListenerOwner(port) == ListenerOwner::kOurs;
}

namespace Transport {

// One pipe exchange of one request: hands the request out once and splits the reply into
// status (4 bytes, little-endian) and body.
class ClientDispatcher : public Quillmar::NamedPipe::Dispatcher {
public:
    ClientDispatcher(std::string pipeName, std::string request, AgentReply& reply);

    void OnReply(const char* data, size_t length, bool complete) override;
    void NextRequest(std::string& request) override;
    bool HasMore() override { return !queue_.empty(); }
    const char* PipeName() override { return pipeName_.c_str(); }
    void Log(const char* format, ...) override;

    // A whole reply of at least four bytes arrived and was stored.
    bool Answered() const { return !pending_; }

private:
    std::string pipeName_;
    std::vector<std::string> queue_;
    std::string buffer_;
    bool overflow_ = false;
    bool pending_ = true;
    AgentReply& reply_;
};

}  // namespace Transport
}  // namespace Agent
