/*
 * Sends one request to the agent, over HTTP with libcurl or over a named pipe, and fills an
 * AgentReply with a status and a body. SendAgentRequest picks the first transport from the
 * request's mode and, in the two fallback modes, tries the other when the first fails. The HTTP
 * path has the owner of the listening port looked up before each transfer, through netlink or else
 * the /proc tables. The pipe path serializes the request once and lets a ClientDispatcher gather
 * the reply. Sends share one connection cache behind mutexes, but a send also writes to its
 * request, so two threads must not send the same one.
 */
#include "agent/AgentRequest.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "applog/EntryStream.h"
#include "base/util/Endian.h"

namespace Agent {
namespace {

// Has no separator at its end: the path appended to it brings its own.
constexpr const char* kPipePrefix = "\\\\.\\pipe";
constexpr const char* kUserAgent = "ashvane-agent/1.0";
// Counts all tries of one HTTP send, the first included.
constexpr int kPerforms = 3;
// One attempt for each of the two pipe names.
constexpr int kPipeAttempts = 2;
// The state column of /proc/net/tcp is hexadecimal; 0A is 10, TCP_LISTEN.
constexpr char kListenState[] = "0A";

// What the curl callbacks of one send share. The flags tell the retry loop in CurlTransportSend
// why a callback ended the transfer.
struct CurlSend {
    AgentRequest* request;
    AgentReply* reply;
    bool overflow = false;
    bool rejected = false;
};

// Returning less than the length given makes curl fail the transfer, so a reply over the limit
// ends early. A body of exactly kMaxReplyBytes still passes.
size_t WriteReply(char* data, size_t size, size_t count, void* user) {
    auto* send = static_cast<CurlSend*>(user);
    const size_t length = size * count;
    if (send->reply->body.size() + length > kMaxReplyBytes) {
        send->overflow = true;
        return 0;
    }
    send->reply->body.append(data, length);
    return length;
}

// A nonzero return makes curl abort the transfer. This is how a cancel from another thread reaches
// a send that is blocked in curl_easy_perform.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* send = static_cast<CurlSend*>(user);
    const auto* control = send->request->control;
    return control != nullptr && control->IsCancelled() ? 1 : 0;
}

// Before anything is sent: the token and the request go only to a listener of ours on the
// loopback address, also after a redirect.
int CheckPeer(void* user, char* primaryIp, char*, int primaryPort, int) {
    auto* send = static_cast<CurlSend*>(user);
    // An exact match of the text: "::1" and other 127.x.x.x addresses are refused too.
    const bool loopback = primaryIp != nullptr && std::string_view(primaryIp) == "127.0.0.1";
    // The range is checked before the cast, which would otherwise turn 65616 into port 80.
    if (loopback && primaryPort > 0 && primaryPort <= 65535 &&
        LoopbackListenerIsOurs(static_cast<uint16_t>(primaryPort))) {
        return CURL_PREREQFUNC_OK;
    }
    // Keeps the retry loop from trying this peer again.
    send->rejected = true;
    VEMO_LOG(vemo::log::kMainSource, vemo::log::kWarning)
        << "agent peer rejected: " << (primaryIp ? primaryIp : "?") << ":" << primaryPort;
    return CURL_PREREQFUNC_ABORT;
}

// The handles of all sends share one connection cache, so a send after the first finds the
// agent's connection open instead of making a new one. Each send is still checked (CheckPeer
// runs for every transfer, on a new or a reused connection).
class SharedConnections {
public:
    SharedConnections() : share_(curl_share_init()) {
        // Without a share object Get returns null, and sends work with a connection cache of their
        // own.
        if (share_ == nullptr) return;
        // The lock functions come before the connections are shared, since curl calls them from
        // whichever threads are sending.
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, Lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, Unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        if (curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
            curl_share_cleanup(share_);
            share_ = nullptr;
        }
    }
    CURLSH* Get() const { return share_; }

private:
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<SharedConnections*>(user)->Mutex(data).lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<SharedConnections*>(user)->Mutex(data).unlock();
    }
    // Each kind of shared data has its own mutex. The modulo keeps the index inside the array for
    // a kind beyond those known when this was built.
    std::mutex& Mutex(curl_lock_data data) {
        return mutexes_[static_cast<size_t>(data) % std::size(mutexes_)];
    }

    CURLSH* share_;
    std::mutex mutexes_[CURL_LOCK_DATA_LAST];
};

// The static's initializer runs once even when several threads send first at the same time, so the
// global set-up of curl is not raced.
CURLSH* ConnectionCache() {
    // Never cleaned up: handles may still be in use while statics go at exit.
    static SharedConnections* connections = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return new SharedConnections;
    }();
    return connections->Get();
}

// A file that can't be opened reads as empty text, which the table parser takes as no listeners.
std::string ReadProcFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Takes exactly eight hex digits. from_chars stops at the first character it can't use, so the end
// is compared as well: "0100007G" fails.
bool ParseHex32(std::string_view text, uint32_t& value) {
    if (text.size() != 8) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of an address as the host reads the network-order bytes.
bool IsLoopbackOrAny(std::string_view hex, bool v6) {
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    uint32_t words[4] = {};
    const size_t count = v6 ? 4 : 1;
    if (hex.size() != count * 8) return false;
    for (size_t i = 0; i < count; ++i) {
        if (!ParseHex32(hex.substr(i * 8, 8), words[i])) return false;
    }
    if (!v6) return words[0] == loopback || words[0] == 0;
    if (words[0] != 0 || words[1] != 0) return false;
    if (words[2] == 0 && words[3] == 0) return true;  // "::" also takes IPv4 connections
    return words[2] == htonl(0x0000FFFFu) && (words[3] == loopback || words[3] == 0);
}

// The listener a connection to 127.0.0.1:port would reach, looked up by the kernel's socket
// diagnostics as the connection itself is (dual-stack listeners included). Reading
// /proc/net/tcp instead walks every socket of the machine. nullopt when the kernel does not
// answer.
std::optional<ListenerOwner> ListenerByLookup(uint16_t port) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the kernel looks up one socket instead of listing all that match.
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    query.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    query.request.id.idiag_sport = htons(port);
    // A remote end no connection has, so that only a listener matches.
    query.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    query.request.id.idiag_dport = htons(1);
    // No cookie is known for the socket, so the lookup must go by its addresses and ports alone.
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The port id stays zero, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<ListenerOwner> owner;
    alignas(nlmsghdr) char buffer[4096];
    if (sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof query)) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        const auto* message = reinterpret_cast<const nlmsghdr*>(buffer);
        if (got >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) &&
            message->nlmsg_type == NLMSG_ERROR) {
            const int error = static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
            // Only "no such socket" proves that nobody listens. Other errors leave the owner
            // unset, so the caller falls back to the /proc tables.
            if (error == -ENOENT) owner = ListenerOwner::kNone;
        } else if (got >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) &&
                   message->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            // A socket counts as ours only when it is listening and belongs to this process's
            // effective user.
            owner = found->idiag_state == TCP_LISTEN && found->idiag_uid == geteuid()
                        ? ListenerOwner::kOurs
                        : ListenerOwner::kForeign;
        }
    }
    close(fd);
    return owner;
}

// Splits at runs of spaces and tabs, without empty fields. The views point into the line, so its
// text must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        if (end > at) fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

int PipeAttempt(AgentRequest& request, AgentReply& reply, const std::string& message,
                const std::string& name) {
    reply.Reset();
    Transport::ClientDispatcher dispatcher(name, message, reply);
    uint32_t busyWait = Quillmar::NamedPipe::kBusyWaitMs;
    // A time-out of zero keeps the default wait for a busy pipe; 500 ms, for example, caps it at
    // 500.
    if (request.timeoutMs != 0) busyWait = std::min(busyWait, request.timeoutMs);
    // Without a control of the caller's, one of our own carries the time-out.
    Quillmar::NamedPipe::ExchangeControl own;
    Quillmar::NamedPipe::ExchangeControl* control =
        request.control != nullptr ? request.control : &own;
    control->ioTimeoutMs = request.timeoutMs;
    int result = -1;
    try {
        result = Quillmar::NamedPipe::Exchange(dispatcher, busyWait, control);
    } catch (const std::runtime_error&) {
        // A name no pipe can have: this attempt failed, the thread goes on.
        result = -1;
    }
    // An exchange may end without error and yet bring no complete reply; that counts as a failure
    // too.
    if (result == 0 && !dispatcher.Answered()) result = -1;
    if (result != 0) reply.Reset();
    return result;
}

}  // namespace

// The drive is dropped and the rest of the path kept: "C:\Agent" with port 1120 gives
// "\\.\pipe\Agent.1120.pipe", and without the port "\\.\pipe\Agent.pipe".
std::string MakeAgentPipeName(std::string_view agentPath, uint16_t port, bool withPort) {
    std::string name = kPipePrefix;
    const bool drive = agentPath.size() >= 2 && agentPath[1] == ':' &&
                       std::isalpha(static_cast<unsigned char>(agentPath[0]));
    name.append(drive ? agentPath.substr(2) : agentPath);
    if (withPort) {
        name += '.';
        name += std::to_string(port);
    }
    name += ".pipe";
    return name;
}

// Method, path, header block and body each end in a NUL, also when empty: a GET of /agent without
// headers or body is "GET\0/agent\0\0\0". Headers are "name:value\n" with no space. The body goes
// by its length, so it may hold NULs itself.
std::string SerializePipeRequest(const AgentRequest& request) {
    std::string message;
    message.append(request.method ? request.method : "");
    message.push_back('\0');
    message.append(request.path ? request.path : "");
    message.push_back('\0');
    for (const auto& [name, value] : request.headers) {
        message.append(name).push_back(':');
        message.append(value).push_back('\n');
    }
    message.push_back('\0');
    if (request.body != nullptr) message.append(request.body, request.bodyLength);
    message.push_back('\0');
    return message;
}

// Returns a CURLcode. CURLE_OK means that an HTTP answer came, whatever its status: a 404 or 500
// is a success here and stands in reply.status.
int CurlTransportSend(AgentRequest& request, AgentReply& reply) {
    reply.Reset();
    // Must come before curl_easy_init, because the first call also sets up curl globally.
    CURLSH* share = ConnectionCache();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return CURLE_FAILED_INIT;
    // The URL stays in the request, so a later send of the same request uses it again and ignores
    // a changed host, port or path.
    if (request.url.empty()) {
        request.url = std::string("http://") + (request.host ? request.host : "127.0.0.1") + ":" +
                      std::to_string(request.port) + (request.path ? request.path : "");
    }
    CurlSend send{&request, &reply};
    if (share != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, share);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
    // Overrides the proxy variables of the environment; through a proxy the connection would not
    // go straight to the agent.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Keeps curl from using signals for time-outs, which is needed when several threads send.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, CheckPeer);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &send);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &send);
    // Progress is off by default, and the callback that notices a cancel would never run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &send);
    if (request.timeoutMs != 0) {
        // The limit holds for each perform: with 1000 ms, three tries that time out take about
        // three seconds.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutMs));
    }

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    if (request.bodyLength != 0) {
        // curl doesn't copy the body, so it must stay valid until the last perform. The size is
        // given so that a body with NULs is sent whole; the custom method set above still replaces
        // POST.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.bodyLength));
        // Replaces the form type that curl would send with a body by default.
        headers = curl_slist_append(headers, "Content-Type: text/plain");
    }
    if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    CURLcode result = CURLE_OK;
    for (int perform = 0; perform < kPerforms; ++perform) {
        // A failed try may have left part of a body, which the next one would append to.
        reply.body.clear();
        send.overflow = false;
        result = curl_easy_perform(curl);
        if (result == CURLE_OK) break;
        // Neither a foreign listener, an oversized reply nor a cancelled send gets another try.
        if (send.rejected || send.overflow) break;
        if (request.control != nullptr && request.control->IsCancelled()) break;
    }
    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    // Status 0 with an empty body marks a failed send, even when a status line had arrived before
    // the failure.
    reply.status = result == CURLE_OK ? static_cast<int32_t>(status) : 0;
    if (result != CURLE_OK) reply.body.clear();
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

int NamedPipeTransportSend(AgentRequest& request, AgentReply& reply) {
    const std::string message = SerializePipeRequest(request);
    int result = -1;
    for (int attempt = 0; attempt < kPipeAttempts; ++attempt) {
        // The switch stays in the request: when the second name answers, the next send of the same
        // request starts with it.
        if (attempt > 0) request.useSecondPipe = !request.useSecondPipe;
        if (request.control != nullptr && request.control->IsCancelled()) return -1;
        const std::string& name = request.useSecondPipe ? request.pipeNameNoPort : request.pipeName;
        result = PipeAttempt(request, reply, message, name);
        if (result == 0) break;
    }
    return result;
}

// Returns 0 for an unknown mode, with nothing sent; 1 when a transport brought a reply, whatever
// its status; 2 when none did.
int SendAgentRequest(AgentRequest& request, AgentReply& reply) {
    reply.Reset();
    const bool httpFirst =
        request.transportMode == kTransportHttp || request.transportMode == kTransportHttpThenPipe;
    const bool fallback = request.transportMode == kTransportHttpThenPipe ||
                          request.transportMode == kTransportPipeThenHttp;
    // Relies on the order of the enumerators: kTransportHttp is the lowest and
    // kTransportPipeThenHttp the highest.
    if (request.transportMode < kTransportHttp || request.transportMode > kTransportPipeThenHttp) {
        return 0;
    }
    auto viaHttp = [&] { return CurlTransportSend(request, reply) == CURLE_OK; };
    auto viaPipe = [&] { return NamedPipeTransportSend(request, reply) == 0; };
    if (httpFirst ? viaHttp() : viaPipe()) return 1;
    if (!fallback) return 2;
    // A cancelled send must not start over on the other transport.
    if (request.control != nullptr && request.control->IsCancelled()) return 2;
    return (httpFirst ? viaPipe() : viaHttp()) ? 1 : 2;
}

std::vector<uint32_t> LoopbackListenerUids(std::string_view table, uint16_t port, bool v6) {
    std::vector<uint32_t> uids;
    size_t at = 0;
    while (at < table.size()) {
        size_t end = table.find('\n', at);
        // The last row may lack its newline.
        if (end == std::string_view::npos) end = table.size();
        const std::vector<std::string_view> fields = Fields(table.substr(at, end - at));
        at = end + 1;
        // sl local rem st queues timer retransmits uid ...
        if (fields.size() < 8 || fields[3] != kListenState) continue;
        const std::string_view local = fields[1];
        const size_t colon = local.find(':');
        if (colon == std::string_view::npos) continue;
        uint32_t localPort = 0;
        const std::string_view portHex = local.substr(colon + 1);
        auto [portEnd, portError] =
            std::from_chars(portHex.data(), portHex.data() + portHex.size(), localPort, 16);
        if (portError != std::errc() || portEnd != portHex.data() + portHex.size() ||
            portHex.size() != 4 || localPort != port) {
            continue;
        }
        if (!IsLoopbackOrAny(local.substr(0, colon), v6)) continue;
        uint32_t uid = 0;
        const std::string_view uidText = fields[7];
        auto [uidEnd, uidError] =
            std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
        if (uidError != std::errc() || uidEnd != uidText.data() + uidText.size()) continue;
        uids.push_back(uid);
    }
    return uids;
}

ListenerOwner LoopbackListenerOwner(uint16_t port) {
    // The tables are read only when the kernel gave no answer; an answer of kNone is final.
    if (const std::optional<ListenerOwner> owner = ListenerByLookup(port)) return *owner;
    std::vector<uint32_t> uids = LoopbackListenerUids(ReadProcFile("/proc/net/tcp"), port, false);
    const std::vector<uint32_t> v6 = LoopbackListenerUids(ReadProcFile("/proc/net/tcp6"), port, true);
    uids.insert(uids.end(), v6.begin(), v6.end());
    const uint32_t ours = geteuid();
    // Must come before all_of, which is true for an empty range and would report a port without a
    // listener as ours.
    if (uids.empty()) return ListenerOwner::kNone;
    // Several listeners can match one port, so a single foreign one decides: users 1000 and 0 give
    // kForeign when ours is 1000.
    return std::all_of(uids.begin(), uids.end(), [ours](uint32_t uid) { return uid == ours; })
               ? ListenerOwner::kOurs
               : ListenerOwner::kForeign;
}

namespace Transport {

// Keeps a reference to the reply, which must outlive the dispatcher. The request is queued here,
// ready for NextRequest.
ClientDispatcher::ClientDispatcher(std::string pipeName, std::string request, AgentReply& reply)
    : pipeName_(std::move(pipeName)), reply_(reply) {
    queue_.push_back(std::move(request));
}

// Moves the oldest request out. The queue must not be empty, and the constructor puts in just one.
void ClientDispatcher::NextRequest(std::string& request) {
    request = std::move(queue_.front());
    queue_.erase(queue_.begin());
}

// Gathers the chunks and decodes them at the last one: four bytes of little-endian status, then
// the body. C8 00 00 00 'o' 'k' 00 becomes status 200 and body "ok".
void ClientDispatcher::OnReply(const char* data, size_t length, bool complete) {
    if (!overflow_) {
        // The four extra bytes leave room for the status, so the body has the same limit as over
        // HTTP. The terminating NUL counts towards it.
        if (buffer_.size() + length > kMaxReplyBytes + 4) {
            overflow_ = true;
            buffer_.clear();
            buffer_.shrink_to_fit();
        } else {
            buffer_.append(data, length);
        }
    }
    // After an overflow, or with less than a whole status, pending_ is not cleared and the reply
    // is left as it was.
    if (!complete || overflow_ || buffer_.size() < 4) return;
    reply_.status = static_cast<int32_t>(Quillmar::Util::LoadLittleEndian32(buffer_.data()));
    reply_.body.assign(buffer_, 4);
    // Removes one terminating NUL only; further ones belong to the body.
    if (!reply_.body.empty() && reply_.body.back() == '\0') reply_.body.pop_back();
    pending_ = false;
}

// Text beyond 1023 characters is cut off, and newlines at the end are removed before the line is
// logged.
void ClientDispatcher::Log(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string_view line(text);
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    VEMO_LOG(vemo::log::kMainSource, vemo::log::kWarning) << line;
}

}  // namespace Transport
}  // namespace Agent
