/*
 * Asks the agent for its status over loopback and turns the reply into an AgentStatus.
 * RequestAgentStatus first looks up who owns the listening port, then runs one synchronous GET
 * through HttpCallback, which gathers the body and signals an event on completion. A 200 body goes
 * to ReadStatusReply, which parses JSON and turns to the text scanner when the parse throws. Both
 * readers fail without a version or pid, but merely skip an optional member that does not fit.
 */
#include "agent/StatusCheck.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "agent/AgentRequest.h"
#include "applog/EntryStream.h"
#include "json/Element.h"
#include "json/Reader.h"

namespace Agent {
namespace {

using Quillmar::URL::DownloadResult;

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A string member: absent gives nullopt; present but no string, or longer than limit, fails.
enum class Member { kAbsent, kRead, kBad };

// The checks come before the copy, so *value is untouched on kAbsent and kBad. The limit is
// inclusive: 31 bytes pass a limit of 31, 32 do not.
Member JsonString(const json::Object& object, std::string_view name, size_t limit,
                  std::string* value) {
    const auto found = object.Find(name);
    if (found == object.end()) return Member::kAbsent;
    if (!found->element.Is<json::String>()) return Member::kBad;
    const std::string& text = found->element.ConstCast<json::String>().Value();
    if (text.size() > limit) return Member::kBad;
    *value = text;
    return Member::kRead;
}

// Takes value by reference because the read that fills it is another argument of the same call; a
// copy could be made before the read has run. kAbsent and kBad are treated alike and leave *out as
// it was.
void Optional(Member member, std::string& value, std::optional<std::string>* out) {
    if (member == Member::kRead) *out = std::move(value);
}

bool FromJson(const json::Object& object, AgentStatus* status) {
    constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();
    if (JsonString(object, "version", kMaxVersionLength, &status->version) != Member::kRead) {
        return false;
    }
    const auto pid = object.Find("pid");
    if (pid == object.end() || !pid->element.Is<json::Number>()) return false;
    const double number = pid->element.ConstCast<json::Number>().Value();
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. The range comes before the cast because converting a double that int32_t cannot
    // hold is undefined. 42.0 passes as 42, while 4.5 fails at trunc.
    if (!(number >= std::numeric_limits<int32_t>::min() &&
          number <= std::numeric_limits<int32_t>::max()) ||
        std::trunc(number) != number) {
        return false;
    }
    status->pid = static_cast<int32_t>(number);
    std::string value;
    Optional(JsonString(object, "user_id", kUnlimited, &value), value, &status->userId);
    Optional(JsonString(object, "authorization", kMaxAuthorizationLength, &value), value,
             &status->authorization);
    Optional(JsonString(object, "session", kMaxSessionLength, &value), value, &status->session);
    return true;
}

// Just past the first occurrence of the quoted name; npos when there is none.
size_t AfterQuotedName(std::string_view text, std::string_view name) {
    // With the quotes in the pattern, a search for pid does not stop inside a longer name such as
    // "my_pid".
    std::string quoted = "\"";
    quoted += name;
    quoted += '"';
    const size_t at = text.find(quoted);
    return at == std::string_view::npos ? at : at + quoted.size();
}

// "name" : "value", with any white space around the colon; escapes stay as they are.
Member ScanString(std::string_view text, std::string_view name, size_t limit, std::string* value) {
    size_t at = AfterQuotedName(text, name);
    if (at == std::string_view::npos) return Member::kAbsent;
    while (at < text.size() && IsSpace(text[at])) ++at;
    if (at >= text.size() || text[at] != ':') return Member::kBad;
    ++at;
    while (at < text.size() && IsSpace(text[at])) ++at;
    if (at >= text.size() || text[at] != '"') return Member::kBad;
    // The value ends at the first quote without a backslash before it, so a\"b is read past its
    // inner quote. An empty value ends at once, as the character before its closing quote is the
    // opening one.
    const size_t first = ++at;
    while (at < text.size() && !(text[at] == '"' && text[at - 1] != '\\')) ++at;
    // Reaching the end of the text means that the closing quote is missing, as in a reply cut
    // short.
    if (at >= text.size() || at - first > limit) return Member::kBad;
    value->assign(text.substr(first, at - first));
    return Member::kRead;
}

// After the quoted name, everything up to a digit, '.' or '-' is passed over.
bool ScanPid(std::string_view text, int32_t* pid) {
    size_t at = AfterQuotedName(text, "pid");
    if (at == std::string_view::npos) return false;
    // The skip covers the colon and white space, but an opening quote as well: "pid" : "42" gives
    // 42 here, although FromJson refuses a pid that is a string.
    while (at < text.size() && !(std::isdigit(static_cast<unsigned char>(text[at])) ||
                                 text[at] == '.' || text[at] == '-')) {
        ++at;
    }
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    int32_t value = 0;
    // Parsing stops at the first character that is no digit, so 42.000000 gives 42. A lone '.' or
    // '-', the end of the text, or a number too large for int32_t comes back as an error.
    auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end == first) return false;
    *pid = value;
    return true;
}

bool FromText(std::string_view text, AgentStatus* status) {
    constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();
    if (ScanString(text, "version", kMaxVersionLength, &status->version) != Member::kRead ||
        !ScanPid(text, &status->pid)) {
        return false;
    }
    std::string value;
    Optional(ScanString(text, "user_id", kUnlimited, &value), value, &status->userId);
    Optional(ScanString(text, "authorization", kMaxAuthorizationLength, &value), value,
             &status->authorization);
    Optional(ScanString(text, "session", kMaxSessionLength, &value), value, &status->session);
    return true;
}

}  // namespace

bool ReadStatusReply(std::string_view body, AgentStatus* status) {
    if (body.size() > kMaxStatusReply) return false;
    json::Object object;
    try {
        json::Reader::Read(object, body);
    } catch (const json::Exception&) {
        // Reached only when the parse throws. A body that parses but lacks a member goes to
        // FromJson and fails there, without a second try by the scanner.
        return FromText(body, status);
    }
    return FromJson(object, status);
}

namespace AsyncStatusCheck {

// The cancelled flag is borrowed and has to outlive this object. The event is created and closed
// with the object, which therefore has to outlive the request that signals it.
Impl::HttpCallback::HttpCallback(uint32_t timeoutMs, const std::atomic<bool>* cancelled)
    : timeoutMs_(timeoutMs),
      cancelled_(cancelled),
      headers_{{"PID", std::to_string(getpid())}},
      done_(Quillmar::Lock::CreateAutoResetEvent()) {
    body_.reserve(1024);
}

Impl::HttpCallback::~HttpCallback() {
    Quillmar::Lock::CloseEvent(done_);
}

void Impl::HttpCallback::WaitForCompletion() {
    // The wait has no limit of its own and ends with OnComplete's signal. A signal given before
    // the wait starts is kept by the event, so either may come first.
    Quillmar::Lock::WaitEvent(done_, Quillmar::Lock::kInfinite);
}

bool Impl::HttpCallback::IsCancelled() {
    return cancelled_ != nullptr && cancelled_->load(std::memory_order_acquire);
}

bool Impl::HttpCallback::OnData(const uint8_t* data, uint32_t size) {
    // Tested before appending, so body_ stays within the limit however the data is split. With
    // 65530 bytes held, 6 more fit and 7 are refused.
    if (body_.size() + size > kMaxStatusReply) return false;
    body_.append(reinterpret_cast<const char*>(data), size);
    return true;
}

void Impl::HttpCallback::OnComplete(DownloadResult result) {
    // Set before the signal, so that the thread released from WaitForCompletion reads the final
    // result.
    result_ = result;
    Quillmar::Lock::SignalEvent(done_);
}

}  // namespace AsyncStatusCheck

bool RequestAgentStatus(const std::string& url, uint16_t port, uint32_t timeoutMs,
                        const std::atomic<bool>* cancelled, AgentStatus* status) {
    if (port == 0) return false;
    // A listener found to belong to another user is turned down before anything is sent to it. The
    // check looks at port while the request goes to url, so the caller must pass a url that names
    // the same port.
    switch (LoopbackListenerOwner(port)) {
        case ListenerOwner::kOurs:
            break;
        case ListenerOwner::kNone:
            return false;  // refused at once; a starting agent is not listening yet
        case ListenerOwner::kForeign:
            VEMO_LOG(vemo::log::kMainSource, vemo::log::kWarning)
                << "agent peer rejected: 127.0.0.1:" << port << " belongs to another user";
            return false;
    }
    AsyncStatusCheck::Impl::HttpCallback callback(timeoutMs, cancelled);
    // The callback lives on this stack frame, which relies on the call being synchronous: the
    // request must have ended before the function returns.
    if (!Quillmar::URL::StartHttpRequest(url.c_str(), &callback)) return false;
    // Both tests are needed, since a transfer can succeed and still carry a 500. Status stays 0
    // when no status code arrived.
    if (callback.Result() != Quillmar::URL::kDownloadSuccess || callback.Status() != 200) {
        VEMO_LOG(vemo::log::kMainSource, vemo::log::kDebug)
            << "Agent status request to " << url << ": result " << callback.Result()
            << ", status " << callback.Status();
        return false;
    }
    if (!ReadStatusReply(callback.Body(), status)) {
        VEMO_LOG(vemo::log::kMainSource, vemo::log::kWarning)
            << "Agent status reply from " << url << " lacks a readable version or pid";
        return false;
    }
    return true;
}

}  // namespace Agent
