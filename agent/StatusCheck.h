#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/lock/Event.h"
#include "streaming/url/DownloadCallback.h"

// The agent's answer to GET "/agent": who it is and the authorization later requests carry.
namespace Agent {

// Limits of the status members, counted in bytes.
inline constexpr size_t kMaxVersionLength = 31;
inline constexpr size_t kMaxSessionLength = 31;
inline constexpr size_t kMaxAuthorizationLength = 32;
// A status reply beyond this fails the attempt.
inline constexpr size_t kMaxStatusReply = size_t(64) << 10;

struct AgentStatus {
    std::string version;
    int32_t pid = -1;
    // Absent, or too long: the values held before stay.
    std::optional<std::string> userId;
    std::optional<std::string> authorization;
    std::optional<std::string> session;
};

// Reads a status reply body. A JSON object must hold a "version" string and a "pid" that is a
// 32-bit integer; a text that is not JSON is scanned for the quoted member names instead (the
// loose form some agents write). False when either required member is missing, malformed or
// too long; *status is then unspecified.
bool ReadStatusReply(std::string_view body, AgentStatus* status);

namespace AsyncStatusCheck {
struct Impl {
    // One status request on the URL layer: GET with the header "PID", synchronous, the
    // body collected up to kMaxStatusReply.
    class HttpCallback : public Quillmar::URL::DownloadCallback {
    public:
        // cancelled, when given, is looked at while the request runs.
        HttpCallback(uint32_t timeoutMs, const std::atomic<bool>* cancelled);
        ~HttpCallback() override;
        HttpCallback(const HttpCallback&) = delete;
        HttpCallback& operator=(const HttpCallback&) = delete;

        const char* GetVerb() override { return "GET"; }
        uint32_t GetTimeout() override { return timeoutMs_; }
        const Quillmar::URL::HeaderMap* GetExtraHeaders() override { return &headers_; }
        bool IsSynchronous() override { return true; }
        void WaitForCompletion() override;
        bool UseDirectConnection() override { return true; }
        bool DisableCookies() override { return true; }
        bool IsCancelled() override;
        void OnStatusCode(int32_t status) override { status_ = status; }
        bool OnData(const uint8_t* data, uint32_t size) override;
        void OnComplete(Quillmar::URL::DownloadResult result) override;

        // After the request ended.
        int32_t Status() const { return status_; }
        Quillmar::URL::DownloadResult Result() const { return result_; }
        const std::string& Body() const { return body_; }

    private:
        uint32_t timeoutMs_;
        const std::atomic<bool>* cancelled_;
        Quillmar::URL::HeaderMap headers_;
        std::string body_;
        int32_t status_ = 0;
        Quillmar::URL::DownloadResult result_ = Quillmar::URL::kDownloadFailed;
        Quillmar::Lock::EventHandle done_ = nullptr;
    };
};
}  // namespace AsyncStatusCheck

// One status GET to url with the time-out; true with *status filled when the agent answered
// 200 with a readable status. Fails at once, without a request, when the listener on
// 127.0.0.1:port is not ours (log "agent peer rejected").
bool RequestAgentStatus(const std::string& url, uint16_t port, uint32_t timeoutMs,
                        const std::atomic<bool>* cancelled, AgentStatus* status);

}  // namespace Agent
