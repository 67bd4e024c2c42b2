#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The analytics requests. They are made and filled on the reporting thread and performed once on
// the "Analytics" thread (EventProcessor.h), each on a libcurl easy handle of its own that lives
// only for the transfer, so a queued request costs its caller no handle. A failed transfer is
// never reported to anyone, its callback only sees the status 0.
namespace vlx::analytics {

enum HttpMethod : int32_t {
    HTTP_GET = 0,
    HTTP_POST = 1,
};

// "GET", "POST", or "Unknown HTTP Request" for any other value.
const char* HttpMethodName(HttpMethod method);

namespace http {

class Response {
public:
    virtual int32_t GetResultCode() const = 0;
    virtual ~Response() = default;
};

// The HTTP status of a performed request; 0 when no response arrived.
class AnalyticsResponse final : public Response {
public:
    explicit AnalyticsResponse(int32_t code) : code_(code) {}
    int32_t GetResultCode() const override { return code_; }

private:
    int32_t code_;
};

// May be empty. Runs on the thread that performs the request.
using ResponseCallback = std::function<void(const std::shared_ptr<Response>&)>;

class Request {
public:
    virtual void Prepare() = 0;
    virtual void DisableRedirects() = 0;
    // A name may repeat; lines go out newest name first (see AnalyticsRequest).
    virtual void AddHeader(const std::string& name, const std::string& value) = 0;
    // Copies the bytes; a body makes the request send "Content-Type: text/plain".
    virtual void SetBody(const void* bytes, size_t size) = 0;
    // One transfer, no retry; then the callback, when there is one, with the status.
    virtual void Perform(const ResponseCallback& callback) = 0;
    virtual ~Request() = default;
};

// Set by the owner of a request to stop its transfer early: the transfer's progress
// callback reads it, so a request that waits on a silent server ends within about a second.
struct TransferAbort {
    std::atomic_bool requested{false};
};

// The transfer is bounded whatever the server does: connect within kConnectTimeoutMs, the
// whole exchange within kTotalTimeoutMs. Redirects are never followed. An unknown method
// makes no transfer at all (Perform only calls the callback, with 0); CreateRequest does not
// even make such a request. Hosts on loopback are never reached through a proxy. The response
// body is read and thrown away.
class AnalyticsRequest final : public Request {
public:
    static constexpr long kConnectTimeoutMs = 5000;
    static constexpr long kTotalTimeoutMs = 15000;

    AnalyticsRequest(std::string url, HttpMethod method,
                     std::shared_ptr<const TransferAbort> abort = nullptr);
    ~AnalyticsRequest() override;
    AnalyticsRequest(const AnalyticsRequest&) = delete;
    AnalyticsRequest& operator=(const AnalyticsRequest&) = delete;

    void Prepare() override {}
    void DisableRedirects() override { followRedirects_ = false; }
    void AddHeader(const std::string& name, const std::string& value) override;
    void SetBody(const void* bytes, size_t size) override;
    void Perform(const ResponseCallback& callback) override;

    // The header lines as Perform sends them, "Content-Type" last when there is a body.
    std::vector<std::string> HeaderLines() const;

private:
    bool followRedirects_ = false;
    std::string url_;
    const char* methodName_;
    bool knownMethod_ = false;
    // Whole "name: value" lines in the order they were added; HeaderLines orders them.
    struct HeaderLine {
        size_t nameSize;
        std::string text;
    };
    std::vector<HeaderLine> headers_;
    std::string body_;
    std::shared_ptr<const TransferAbort> abort_;
};

// "Bootstrapper/<version>", made once per process.
const std::string& UserAgent();

// libcurl's URL escaping of the bytes: everything but ALPHA, DIGIT and "-._~" becomes %XX.
std::string EscapeUrl(std::string_view text);
// The same escaping, appended to out.
void AppendEscapedUrl(std::string& out, std::string_view text);

}  // namespace http
}  // namespace vlx::analytics
