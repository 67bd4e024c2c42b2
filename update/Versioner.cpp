/*
 * Asks the patch service by HTTP POST for three records and turns the answer into two manifest
 * URLs and two build numbers. FetchVersions drives the whole: BuildRequest names the records,
 * PostToPatchService sends them and repeats failed attempts, ParseReply picks the asked records
 * out of the XML, and SplitFields cuts their texts into replies_. The result of the last attempt
 * stays in requestState_ and decides between the two exception codes. One HttpPostCallback serves
 * all attempts of a post, so its reply is emptied between them while its status carries over. The
 * expat handlers are free functions that share one ReplyParse through the user data pointer.
 */
#include "update/Versioner.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <list>
#include <thread>
#include <utility>

#include "applog/EntryStream.h"
#include "applog/Source.h"
#include "base/lock/Event.h"
#include "bootstrap/BootstrapperException.h"

namespace Bootstrapper {
namespace {

constexpr const vemo::log::Source& kLog = vemo::log::kMainSource;
constexpr int kNoAnswer = 40;
constexpr int kAnswerRefused = 41;
constexpr uint32_t kDefaultPostTimeout = 60000;
constexpr size_t kReservedReply = 4096;
constexpr int32_t kFirstRetryWaitMs = 100;
constexpr int32_t kLastRetryWaitMs = 2000;

// Clearing all five bytes first pads a short code and leaves the fifth byte zero: "QVSRX" becomes
// "QVSR" and "Ag" is followed by three zeros. CodeValue reads the padding too, so it must not hold
// leftovers.
void CopyCode(char code[5], std::string_view text) {
    std::memset(code, 0, 5);
    std::memcpy(code, text.data(), std::min<size_t>(text.size(), 4));
}

// The code without its padding.
std::string_view CodeText(const char code[5]) {
    // The view points into code and must not outlive the record that holds it.
    return std::string_view(code, ::strnlen(code, 4));
}

bool IsLineBreak(char c) {
    return c == '\r' || c == '\n';
}

// The leading decimal number after optional white space and one sign, as a build number is
// read; 0 when there is none or it does not fit.
int32_t LeadingNumber(const std::string& text) {
    size_t at = text.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos) return 0;
    bool negative = false;
    // from_chars takes no plus sign, and no minus for an unsigned type, so the sign is consumed
    // here. A second sign finds no digits and gives 0.
    if (text[at] == '+' || text[at] == '-') {
        negative = text[at] == '-';
        ++at;
    }
    // Read as 64 unsigned bits so that 2147483648 can be held before its sign is applied. Text
    // after the digits is ignored: "-17x" gives -17.
    uint64_t magnitude = 0;
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, magnitude);
    if (error != std::errc() || end == first) return 0;
    // The negative range reaches one further than the positive one, so "-2147483648" is taken and
    // "2147483648" gives 0.
    const uint64_t limit = negative ? uint64_t(INT32_MAX) + 1 : uint64_t(INT32_MAX);
    if (magnitude > limit) return 0;
    return negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                    : static_cast<int32_t>(magnitude);
}

// What expat's handlers share while one reply is read.
struct ReplyParse {
    XML_Parser parser = nullptr;
    // Points into the caller's requests, which must outlive the parse. A request leaves the list
    // once it is answered.
    std::list<const VersionRecord*> unanswered;
    // Map nodes do not move when others are added, so entry stays valid.
    std::map<VersionRecord, std::string> found;
    // Empty until the current record's program attribute has been seen.
    std::string program;
    std::string* entry = nullptr;  // the text of the record being read, in found
};

// Attributes come as alternating names and values in document order, ended by null. A component
// therefore matches only when the program stood before it in the same tag.
void OnStartElement(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* parse = static_cast<ReplyParse*>(data);
    if (std::strcmp(name, "record") != 0) return;
    for (const XML_Char** pair = attributes; pair[0] != nullptr; pair += 2) {
        const std::string_view attribute = pair[0];
        const std::string_view value = pair[1];
        if (attribute == "program") {
            parse->program = value;
        } else if (attribute == "component" && !parse->program.empty()) {
            // The reply's values are compared uncut, so a record for "QVSRX" does not answer a
            // request for "QVSR".
            const auto match = std::find_if(parse->unanswered.begin(), parse->unanswered.end(),
                                            [&](const VersionRecord* r) {
                                                return CodeText(r->program) == parse->program &&
                                                       CodeText(r->component) == value;
                                            });
            if (match == parse->unanswered.end()) continue;
            // The key is built before the erase, which makes match invalid.
            VersionRecord key(CodeText((*match)->program), CodeText((*match)->component));
            parse->unanswered.erase(match);
            std::string& text = parse->found[key];
            // A record asked for twice shares one key; without the clearing, its second answer
            // would be appended to the first.
            text.clear();
            parse->entry = &text;
        }
    }
}

// A text broken over lines keeps its last line that holds anything: what a reply puts before a
// line break is not the value.
void FinishEntry(std::string* text) {
    // Trailing breaks go first, then the start moves back to the previous break:
    // "lost;x\nkept;y\n" leaves "kept;y". Blanks stay, and a text of nothing but breaks becomes
    // empty.
    size_t end = text->size();
    while (end > 0 && IsLineBreak((*text)[end - 1])) --end;
    size_t start = end;
    while (start > 0 && !IsLineBreak((*text)[start - 1])) --start;
    *text = text->substr(start, end - start);
}

void OnEndElement(void* data, const XML_Char* name) {
    auto* parse = static_cast<ReplyParse*>(data);
    if (std::strcmp(name, "record") != 0) return;
    if (parse->entry != nullptr) FinishEntry(parse->entry);
    // Without this, a following record that has only a component would be matched with the program
    // of this one. The null entry below keeps text between records from being appended.
    parse->program.clear();
    parse->entry = nullptr;
}

// Pieces are collected whole: expat breaks the text at line breaks and at every entity.
void OnCharacterData(void* data, const XML_Char* text, int length) {
    auto* parse = static_cast<ReplyParse*>(data);
    if (parse->entry != nullptr && length > 0) parse->entry->append(text, size_t(length));
}

// The service sends no document type; one would only let a short reply expand into a long one.
void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // XML_FALSE makes the stop final: XML_Parse reports an error and ParseReply returns false.
    XML_StopParser(static_cast<ReplyParse*>(data)->parser, XML_FALSE);
}

void DefaultRetryWait(int32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string WithoutLineFeeds(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    return text;
}

}  // namespace

VersionRecord::VersionRecord(std::string_view programCode, std::string_view componentCode) {
    CopyCode(program, programCode);
    CopyCode(component, componentCode);
}

uint32_t VersionRecord::CodeValue(const char code[5]) {
    uint32_t value = 0;
    // The cast keeps bytes from 0x80 up from being sign-extended over the characters already
    // shifted in. "Agnt" gives 0x41676E74.
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(code[i]);
    return value;
}

// Value and version take no part, so a key built from a reply finds the entry of its request.
bool VersionRecord::operator<(const VersionRecord& other) const {
    const uint32_t mine = CodeValue(program);
    const uint32_t theirs = CodeValue(other.program);
    if (mine != theirs) return mine < theirs;
    return CodeValue(component) < CodeValue(other.component);
}

bool VersionRecord::operator==(const VersionRecord& other) const {
    return CodeValue(program) == CodeValue(other.program) &&
           CodeValue(component) == CodeValue(other.component);
}

struct HttpPostCallback::State {
    // Auto-reset, so one wait uses up the signal and the event can serve the next attempt.
    Quillmar::Lock::EventHandle completed = nullptr;
    std::string reply;
    int32_t byteCount = 0;
    int32_t result = 0;
    uint32_t timeout = kDefaultPostTimeout;
    std::string body;
    // 0 until some attempt receives a status.
    int32_t status = 0;
};

HttpPostCallback::HttpPostCallback(std::string body) : state_(std::make_unique<State>()) {
    state_->completed = Quillmar::Lock::CreateAutoResetEvent();
    state_->reply.reserve(kReservedReply);
    state_->body = std::move(body);
}

HttpPostCallback::~HttpPostCallback() {
    Quillmar::Lock::CloseEvent(state_->completed);
}

void HttpPostCallback::OnStatusCode(int32_t status) {
    state_->status = status;
}

uint32_t HttpPostCallback::GetTimeout() {
    return state_->timeout;
}

// Has no limit of its own: it returns only after OnComplete has signalled.
void HttpPostCallback::WaitForCompletion() {
    Quillmar::Lock::WaitEvent(state_->completed, Quillmar::Lock::kInfinite);
}

// The pointer stays valid as long as the callback, since the body is not changed after
// construction.
const char* HttpPostCallback::GetPostData() {
    return state_->body.c_str();
}

bool HttpPostCallback::OnData(const uint8_t* data, uint32_t size) {
    // Compares with the room left, which cannot wrap because the reply never grows past the limit.
    // A piece that does not fit is refused whole.
    if (size > kMaxPatchReplyBytes - state_->reply.size()) return false;
    state_->reply.append(reinterpret_cast<const char*>(data), size);
    state_->byteCount += static_cast<int32_t>(size);
    return true;
}

// The result is stored before the signal, so whoever is woken by it reads the new value.
void HttpPostCallback::OnComplete(Quillmar::URL::DownloadResult result) {
    state_->result = result;
    Quillmar::Lock::SignalEvent(state_->completed);
}

const std::string& HttpPostCallback::Reply() const {
    return state_->reply;
}

int32_t HttpPostCallback::ByteCount() const {
    return state_->byteCount;
}

int32_t HttpPostCallback::Result() const {
    return state_->result;
}

int32_t HttpPostCallback::Status() const {
    return state_->status;
}

// The status is left alone: the error report names the last one received, even when later attempts
// got none.
void HttpPostCallback::ClearReply() {
    state_->reply.clear();
    state_->byteCount = 0;
}

void HttpPostCallback::SetStatus(int32_t status) {
    state_->status = status;
}

void HttpPostCallback::SetTimeout(uint32_t milliseconds) {
    state_->timeout = milliseconds;
}

// An empty wait is replaced by the sleeping default, so wait_ can be called without a check.
Versioner::Versioner(std::string url, std::string programCode, AnalyticsAccessor analytics,
                     RetryWait wait)
    : url_(std::move(url)),
      programCode_(std::move(programCode)),
      analytics_(std::move(analytics)),
      wait_(wait ? std::move(wait) : RetryWait(DefaultRetryWait)) {}

void Versioner::FetchVersions(std::string* setupManifestUrl, int32_t* setupBuild,
                              std::string* agentManifestUrl, int32_t* agentBuild) {
    const bool ok = BuildRequest();
    using namespace Quillmar::URL;
    // Tested before ok, because these posts have failed too and would otherwise be thrown as no
    // answer.
    if (requestState_ == kDownloadNotFound || requestState_ == kDownloadForbidden ||
        requestState_ == kDownloadBadRequest) {
        throw BootstrapperException(kAnswerRefused);
    }
    // A post that could not be started leaves the result at 0, and only ok tells it from a
    // success.
    if (!ok || requestState_ == kDownloadFailed || requestState_ == kDownloadTimeout ||
        requestState_ == kDownloadNotResolved || requestState_ == kDownloadCannotConnect) {
        throw BootstrapperException(kNoAnswer);
    }
    // Static because fieldsOf returns a reference to it, which is used after the lambda has
    // returned.
    static const std::vector<std::string> kNone;
    const auto fieldsOf = [this](const VersionRecord& key) -> const std::vector<std::string>& {
        const auto found = replies_.find(key);
        return found == replies_.end() ? kNone : found->second;
    };
    const std::vector<std::string>& setup = fieldsOf(VersionRecord(programCode_, "Win"));
    const std::vector<std::string>& agent = fieldsOf(VersionRecord("Agnt", "Win"));
    std::string text;
    // The two records are laid out differently: setup has its URL in field 0 and its build in
    // field 3, the agent its build in field 4 and its URL in field 5.
    if (GetString(setup, &text, 0)) *setupManifestUrl = text;
    if (GetString(setup, &text, 3)) *setupBuild = LeadingNumber(text);
    if (GetString(agent, &text, 5)) *agentManifestUrl = text;
    if (GetString(agent, &text, 4)) *agentBuild = LeadingNumber(text);
}

bool Versioner::BuildRequest() {
    const std::vector<VersionRecord> records = {VersionRecord("Agnt", "cdn"),
                                                VersionRecord("Agnt", "Win"),
                                                VersionRecord(programCode_, "Win")};
    return PostToPatchService(records);
}

bool Versioner::PostToPatchService(const std::vector<VersionRecord>& records) {
    // Cleared before the post, so a failed query leaves no answers of an earlier one.
    replies_.clear();
    const std::string body = WriteRequestXml(records);
    auto callback = std::make_unique<HttpPostCallback>(body);
    if (postTimeout_ != 0) callback->SetTimeout(postTimeout_);
    std::map<VersionRecord, std::string> found;
    bool ok = false;
    int attempts = 0;
    int32_t wait = kFirstRetryWaitMs;
    while (attempts < kMaxPatchPostAttempts) {
        if (attempts > 0) {
            // Failures come back at once when nothing listens; spread the attempts out.
            wait_(wait);
            // The pauses run 100, 200, 400, 800, 1600 and then 2000, since 3200 is cut to the
            // limit.
            wait = std::min(wait * 2, kLastRetryWaitMs);
        }
        ++attempts;
        // The callback is synchronous, so its result is final when this returns.
        const bool started = Quillmar::URL::StartHttpRequest(url_.c_str(), callback.get());
        requestState_ = callback->Result();
        ok = started && requestState_ == Quillmar::URL::kDownloadSuccess;
        if (ok) {
            std::map<VersionRecord, std::string> parsed;
            // An empty or unreadable reply to a successful post is not tried again: found stays
            // empty, the post counts as a success and the caller's outputs keep their values.
            if (!callback->Reply().empty() && ParseReply(callback->Reply(), records, &parsed)) {
                found.insert(parsed.begin(), parsed.end());
            }
            break;
        }
        // Otherwise the next reply would be appended to this one and share its size limit.
        callback->ClearReply();
        // Replaces the status an earlier attempt may have left, so the report shows the time-out.
        if (requestState_ == Quillmar::URL::kDownloadTimeout) callback->SetStatus(-1);
    }
    if (!ok) {
        // The HTTP status is preferred; the download result is named only when no attempt received
        // a status.
        const std::string message = callback->Status() != 0
                                        ? "http_patch_status_" + std::to_string(callback->Status())
                                        : "http_patch_error_" + std::to_string(requestState_);
        const std::shared_ptr<AnalyticsPort> analytics = analytics_ ? analytics_() : nullptr;
        if (analytics) analytics->ReportAnalyticsError(kAnalyticsErrorInvisible, message, url_);
    }
    VEMO_LOG(kLog, vemo::log::kDebug) << "Post to patch service " << (ok ? "succeeded" : "failed")
                                      << " after " << attempts << " attempts."
                                      << " url=" << url_ << " status=" << requestState_;
    VEMO_LOG(kLog, vemo::log::kDebug) << "Version query post data: " << body;
    VEMO_LOG(kLog, vemo::log::kDebug)
        << "Version query response: " << WithoutLineFeeds(callback->Reply());
    callback.reset();
    if (ok) {
        // Even an empty text yields one empty field, so an answered record differs from one that
        // has no entry in replies_.
        for (const auto& [key, text] : found) SplitFields(text, &replies_[key]);
    }
    return ok;
}

std::string Versioner::WriteRequestXml(const std::vector<VersionRecord>& records) {
    std::string xml = "<version program=\"CLNT\">";
    for (const VersionRecord& record : records) {
        xml += "<record program=\"";
        xml += CodeText(record.program);
        xml += "\" component=\"";
        xml += CodeText(record.component);
        xml += "\" version=\"";
        xml += record.version;
        xml += "\" />";
    }
    xml += "</version>";
    return xml;
}

bool Versioner::ParseReply(const std::string& reply, const std::vector<VersionRecord>& requests,
                           std::map<VersionRecord, std::string>* found) {
    // XML_Parse takes the length as an int.
    if (reply.size() > size_t(INT_MAX)) return false;
    ReplyParse parse;
    for (const VersionRecord& request : requests) parse.unanswered.push_back(&request);
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) return false;
    parse.parser = parser;
    XML_SetUserData(parser, &parse);
    XML_SetStartDoctypeDeclHandler(parser, OnDoctype);
    XML_SetElementHandler(parser, OnStartElement, OnEndElement);
    XML_SetCharacterDataHandler(parser, OnCharacterData);
    // The last argument marks the end of the document, so a reply cut short or empty is an error.
    const bool read =
        XML_Parse(parser, reply.data(), static_cast<int>(reply.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    // Records read before the error are dropped with parse, which leaves the caller's map
    // unchanged.
    if (!read) return false;
    for (auto& [key, text] : parse.found) (*found)[key] = std::move(text);
    return true;
}

// Appends to fields, one more than there are semicolons. Blanks are skipped at the start and after
// a semicolon but kept before one: "  a ; b;" gives "a ", "b" and "".
void Versioner::SplitFields(const std::string& text, std::vector<std::string>* fields) {
    const auto skipBlanks = [&text](size_t at) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        return at;
    };
    size_t start = skipBlanks(0);
    for (;;) {
        const size_t cut = text.find(';', start);
        if (cut == std::string::npos) {
            fields->push_back(text.substr(start));
            return;
        }
        fields->push_back(text.substr(start, cut - start));
        start = skipBlanks(cut + 1);
    }
}

bool Versioner::GetString(const std::vector<std::string>& fields, std::string* out, size_t index) {
    // No fields means the record was not answered, which is no warning. It also keeps the size
    // minus one in the message below from wrapping.
    if (fields.empty()) return false;
    if (index < fields.size()) {
        *out = fields[index];
        return true;
    }
    VEMO_LOG(kLog, vemo::log::kWarning)
        << "Versioner called GetString with index out of range: " << index << " > "
        << (fields.size() - 1);
    return false;
}

}  // namespace Bootstrapper
