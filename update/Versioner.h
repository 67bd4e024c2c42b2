#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/BootstrapPorts.h"
#include "streaming/url/DownloadCallback.h"

// The patch-service client: one XML version query for the newest bootstrapper and agent.
namespace Bootstrapper {

// One queried record: a program and component as four-character codes.
struct VersionRecord {
    char program[5] = {};    // cut to four characters, zero-padded
    char component[5] = {};  // the same
    std::string value;       // empty in a request
    std::string version = "1";

    VersionRecord() = default;
    VersionRecord(std::string_view programCode, std::string_view componentCode);

    // The code's four bytes as a big-endian number (the first character most significant).
    static uint32_t CodeValue(const char code[5]);
    // By program, then component, each compared as CodeValue.
    bool operator<(const VersionRecord& other) const;
    bool operator==(const VersionRecord& other) const;
};

// Attempts of one post, and the largest reply taken; a longer one counts as a failed attempt.
inline constexpr int kMaxPatchPostAttempts = 10;
inline constexpr size_t kMaxPatchReplyBytes = 1024 * 1024;

// The callback of the version post (synchronous POST of the request body).
class HttpPostCallback : public Quillmar::URL::DownloadCallback {
public:
    explicit HttpPostCallback(std::string body);
    ~HttpPostCallback() override;
    HttpPostCallback(const HttpPostCallback&) = delete;
    HttpPostCallback& operator=(const HttpPostCallback&) = delete;

    void OnStatusCode(int32_t status) override;
    uint32_t GetTimeout() override;
    bool IsSynchronous() override { return true; }
    void WaitForCompletion() override;
    const char* GetPostData() override;
    const char* GetContentType() override { return "text/html"; }
    bool OnData(const uint8_t* data, uint32_t size) override;
    void OnComplete(Quillmar::URL::DownloadResult result) override;

    // Read only after StartHttpRequest has returned.
    const std::string& Reply() const;
    int32_t ByteCount() const;
    int32_t Result() const;
    int32_t Status() const;
    // Empties the reply and the byte count for the next attempt.
    void ClearReply();
    void SetStatus(int32_t status);
    void SetTimeout(uint32_t milliseconds);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One query, built on the stack. Throws BootstrapperException 40 (no answer) and 41 (an answer
// with HTTP 400, 403 or 404) from FetchVersions.
class Versioner {
public:
    // The pause before a next attempt: 100 ms, doubling, at most 2 s. Tests give their own.
    using RetryWait = std::function<void(int32_t milliseconds)>;

    // programCode: the personality's, as "QVSR".
    Versioner(std::string url, std::string programCode, AnalyticsAccessor analytics,
              RetryWait wait = {});

    // Outputs whose reply field is missing keep their values.
    void FetchVersions(std::string* setupManifestUrl, int32_t* setupBuild,
                       std::string* agentManifestUrl, int32_t* agentBuild);

    bool BuildRequest();
    bool PostToPatchService(const std::vector<VersionRecord>& records);
    static std::string WriteRequestXml(const std::vector<VersionRecord>& records);
    // The record texts the reply gives for the requests, each request answered at most once;
    // a text broken over lines is its last line that holds anything. True when expat read the
    // reply whole; found is left as it was otherwise.
    static bool ParseReply(const std::string& reply, const std::vector<VersionRecord>& requests,
                           std::map<VersionRecord, std::string>* found);
    static void SplitFields(const std::string& text, std::vector<std::string>* fields);
    // A warning on the "Main" log and false, out unchanged, when index is past the fields.
    static bool GetString(const std::vector<std::string>& fields, std::string* out, size_t index);

    // The DownloadResult of the last post; the status of the last attempt's answer.
    int32_t RequestState() const { return requestState_; }
    const std::map<VersionRecord, std::vector<std::string>>& Replies() const { return replies_; }

private:
    friend struct VersionerTestAccess;

    std::string url_;
    std::string programCode_;
    AnalyticsAccessor analytics_;
    RetryWait wait_;
    int32_t requestState_ = 0;
    std::map<VersionRecord, std::vector<std::string>> replies_;
    uint32_t postTimeout_ = 0;  // the callback's own when 0
};

}  // namespace Bootstrapper
