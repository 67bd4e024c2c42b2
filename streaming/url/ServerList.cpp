/*
 * Keeps a scored list of download servers and fetches a path from one of them, moving on when a
 * server is slow to answer. DownloadURL shuffles the list, copies its order and starts one request
 * at a time, each behind a MultiServerCallback that passes events on to the caller's callback. A
 * server that stays silent too long has its callback cut off from the caller before the next one
 * starts. The callbacks report first-byte time, speed and failures to the list, where ScoreOf
 * turns them into the odds for the next shuffle. section_ guards the list's state, forwardLock_ a
 * callback's link to the caller.
 */
#include "streaming/url/ServerList.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/time/Time.h"
#include "streaming/url/Dns.h"

namespace Quillmar::URL {
namespace {

// Limits the silence allowed to a server that has a successor; the last server tried is not held
// to it.
constexpr uint32_t kAnswerWaitMs = 1000;
constexpr size_t kMaxUrlBytes = 8192;
constexpr double kNanosecondsPerMillisecond = 1000000;

bool StartsWithNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, std::char_traits<char>::length(prefix)) == 0;
}

constexpr DownloadRange kWholeResource{};

std::string UserAgentOf(DownloadCallback* callback) {
    const char* agent = callback != nullptr ? callback->GetUserAgent() : nullptr;
    return agent != nullptr ? agent : "";
}

}  // namespace

// The window is a ring: once kCapacity samples are in, each new one overwrites the oldest. The
// mean is summed afresh over the filled slots, and count is raised first, so the divisor is at
// least 1.
void SampleWindow::Add(double sample) {
    samples[count % kCapacity] = sample;
    ++count;
    const int32_t used = std::min(count, kCapacity);
    double sum = 0;
    for (int32_t i = 0; i < used; ++i) sum += samples[i];
    mean = sum / used;
}

// Higher is better. The 1.1 and 0.1 offsets keep a factor above zero at its worst, so one bad
// measure lowers a server's score without wiping out the others. With a time scale of 1000 ms, a
// mean first byte of 250 ms, no failures, no slow starts and no speed sample, the result is 100 *
// 0.85 * 1.1 * 1.1 * 1.1 = 113.135.
double ScoreOf(const ServerEntry& entry, double maximumSpeed, double timeScaleMs) {
    // An untried server gets the formula's best value, 100 * 1.1^4, so it is not held back by
    // having no record. This also keeps zero out of the divisions below.
    if (entry.requests <= 0) return 146.41;
    const double scaleNs = timeScaleMs * kNanosecondsPerMillisecond;
    const double latency = scaleNs > 0 ? std::min(entry.firstByte.mean / scaleNs, 1.0) : 1.0;
    const double failures = entry.failures / entry.requests;
    const double slowStarts = entry.slowStarts / entry.requests;
    double speed = 1;
    // A mean of zero counts as not measured and leaves the factor at its best. Otherwise the speed
    // is relative to the highest mean the list has recorded.
    if (entry.speed.mean != 0) speed = maximumSpeed == 0 ? 0 : entry.speed.mean / maximumSpeed;
    return 100 * (1.1 - latency) * (1.1 - failures) * (1.1 - slowStarts) * (speed + 0.1);
}

std::string JoinServerPath(const std::string& serverUrl, const std::string& path) {
    const size_t baseEnd = serverUrl.find_last_not_of('/');
    const size_t pathStart = path.find_first_not_of('/');
    std::string joined = serverUrl.substr(0, baseEnd == std::string::npos ? 0 : baseEnd + 1);
    joined += '/';
    if (pathStart != std::string::npos) joined.append(path, pathStart);
    return joined;
}

// ---- ServerList ------------------------------------------------------------------------------

ServerList::ServerList() = default;
ServerList::~ServerList() = default;

void ServerList::AddServer(const std::string& url) {
    size_t hostStart = 0;
    bool plainHttp = false;
    if (StartsWithNoCase(url.c_str(), "http://")) {
        hostStart = 7;
        plainHttp = true;
    } else if (StartsWithNoCase(url.c_str(), "https://")) {
        hostStart = 8;
    }
    // Without a slash after the host, find gives npos; clamping it to the size makes the later
    // substr(hostEnd) an empty string instead of an exception.
    const size_t hostEnd = std::min(url.find('/', hostStart), url.size());
    const std::string hostText = url.substr(hostStart, hostEnd - hostStart);
    // The name alone is looked up; the port stays in the URL and in the Host header. A host
    // with user information or in brackets (IPv6) has no IPv4 addresses to spread over.
    const std::string name = hostText.substr(0, hostText.find(':'));
    std::vector<std::string> addresses;
    const bool resolved = plainHttp && !name.empty() &&
                          hostText.find_first_of("@[") == std::string::npos &&
                          ResolveHostAddresses(name, &addresses);

    // Taken only after the name lookup, so that a slow lookup does not block other users of the
    // list.
    Lock::CriticalSectionLock lock(section_);
    if (resolved) {
        for (const std::string& address : addresses) {
            std::string entryUrl = url.substr(0, hostStart) + address +
                                   hostText.substr(name.size()) + url.substr(hostEnd);
            // A URL already listed keeps its entry and the statistics gathered in it, so adding a
            // server twice is harmless to its score.
            if (Find(entryUrl) != nullptr) continue;
            ServerEntry entry;
            entry.url = std::move(entryUrl);
            entry.hostName = hostText;
            entries_.push_back(std::move(entry));
        }
    }
    // This entry has no hostName, so no Host header is added for it: its URL already carries the
    // name.
    if (Find(url) == nullptr) {
        ServerEntry entry;
        entry.url = url;
        entries_.push_back(std::move(entry));
    }
}

// Sorts by score times a random weight from 0 to 99, so good servers tend to come first but do not
// take every download. A score of 113.135 with weight 50 gives 5656.75 and goes ahead of an
// untried 146.41 with weight 30, which gives 4392.3.
void ServerList::Shuffle() {
    if (!section_.TryEnter()) return;  // a busy list keeps its order
    std::vector<std::pair<double, ServerEntry>> keyed;
    keyed.reserve(entries_.size());
    for (ServerEntry& entry : entries_) {
        entry.weight = NextRandom() % 100;
        // The random source may return a negative number, whose remainder is negative too; -30
        // becomes 70.
        if (entry.weight < 0) entry.weight += 100;
        // The key is computed before the entry's contents move, since std::move is only a cast and
        // the pair is built after both arguments are evaluated. From here until the write-back,
        // entries_ holds moved-from values, which the held section hides from others.
        keyed.emplace_back(ScoreOf(entry, maximumSpeed_, timeScale_) * entry.weight,
                           std::move(entry));
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) entries_[i] = std::move(keyed[i].second);
    section_.Leave();
}

void ServerList::SetRandomSource(RandomSource source) {
    Lock::CriticalSectionLock lock(section_);
    random_ = std::move(source);
}

// Reads random_, so section_ must be held, as it is in Shuffle. With no source set, std::rand
// serves.
int32_t ServerList::NextRandom() { return random_ ? random_() : std::rand(); }

// Returns a copy, so the caller can walk it without the lock while the list is changed or
// reordered.
std::vector<ServerEntry> ServerList::Entries() const {
    Lock::CriticalSectionLock lock(section_);
    return entries_;
}

bool ServerList::Empty() const {
    Lock::CriticalSectionLock lock(section_);
    return entries_.empty();
}

double ServerList::MaximumSpeed() const {
    Lock::CriticalSectionLock lock(section_);
    return maximumSpeed_;
}

double ServerList::TimeScale() const {
    Lock::CriticalSectionLock lock(section_);
    return timeScale_;
}

void ServerList::SetTimeScale(double milliseconds) {
    Lock::CriticalSectionLock lock(section_);
    timeScale_ = milliseconds;
}

// The caller must hold section_ and drop the pointer before leaving it, as adding or shuffling
// moves the entries. That is also why statistics are filed by URL and not by position; an unknown
// URL is ignored by the recorders.
ServerEntry* ServerList::Find(const std::string& url) {
    for (ServerEntry& entry : entries_) {
        if (entry.url == url) return &entry;
    }
    return nullptr;
}

void ServerList::CountRequest(const std::string& url) {
    Lock::CriticalSectionLock lock(section_);
    if (ServerEntry* entry = Find(url)) entry->requests += 1;
}

void ServerList::CountSlowStart(const std::string& url) {
    Lock::CriticalSectionLock lock(section_);
    if (ServerEntry* entry = Find(url)) entry->slowStarts += 1;
}

void ServerList::RecordFirstByte(const std::string& url, double nanoseconds) {
    Lock::CriticalSectionLock lock(section_);
    if (ServerEntry* entry = Find(url)) entry->firstByte.Add(nanoseconds);
}

void ServerList::RecordSpeed(const std::string& url, double bytesPerSecond) {
    Lock::CriticalSectionLock lock(section_);
    if (ServerEntry* entry = Find(url)) {
        entry->speed.Add(bytesPerSecond);
        // Only ever raised: a server that slows down later does not lower the yardstick for the
        // rest.
        maximumSpeed_ = std::max(maximumSpeed_, entry->speed.mean);
    }
}

void ServerList::CountFailure(const std::string& url) {
    Lock::CriticalSectionLock lock(section_);
    if (ServerEntry* entry = Find(url)) entry->failures += 1;
}

// ---- MultiServerCallback ---------------------------------------------------------------------

// Holds the forward lock for one call; Active() says whether the caller's callback gets it.
class MultiServerCallback::Forward {
public:
    // With response set, an active callback is marked as answering, under the same lock that
    // Deactivate takes. From then on Deactivate refuses, so the caller cannot receive parts of two
    // servers' answers. Queries made by the request leave the flag alone, as they do not show that
    // the server has answered.
    explicit Forward(MultiServerCallback* callback, bool response = false)
        : callback_(callback), lock_(callback->forwardLock_) {
        if (response && callback_->active_) callback_->answering_ = true;
    }
    bool Active() const { return callback_->active_; }
    // Null after Deactivate, so Active() has to be checked first. The caller's method runs with
    // the lock held, so it must not call back into this wrapper.
    DownloadCallback* operator->() const { return callback_->inner_; }

private:
    MultiServerCallback* callback_;
    std::lock_guard<std::mutex> lock_;
};

// The clock for first-byte time and speed starts here. The user agent is copied, so GetUserAgent
// needs no lock and its pointer outlives the link to the caller's callback.
MultiServerCallback::MultiServerCallback(DownloadCallback* inner, std::string serverUrl,
                                         std::string hostName, ServerList* list)
    : inner_(inner),
      serverUrl_(std::move(serverUrl)),
      hostName_(std::move(hostName)),
      userAgent_(UserAgentOf(inner)),
      list_(list),
      startNs_(Time::MonotonicNanoseconds()) {
    // Auto-reset: a signal set before the wait begins is kept, and one wait uses it up.
    Lock::CreateAutoResetEvent(&answered_);
    if (list_ != nullptr) list_->AddRef();
    if (inner_ == nullptr) active_ = false;
}

MultiServerCallback::~MultiServerCallback() {
    Lock::CloseEvent(answered_);
    if (list_ != nullptr) list_->Release();
}

void MultiServerCallback::AddRef() { references_.fetch_add(1); }

void MultiServerCallback::Release() {
    if (references_.fetch_sub(1) == 1) delete this;
}

bool MultiServerCallback::WaitAnswered(uint32_t timeoutMs) {
    return Lock::WaitEvent(answered_, timeoutMs);
}

// Cuts the caller off, unless this server has begun to answer. It waits for a forwarded call in
// progress, so after it returns true no event from this request reaches the caller's callback.
bool MultiServerCallback::Deactivate() {
    std::lock_guard<std::mutex> lock(forwardLock_);
    if (answering_) return false;
    active_ = false;
    inner_ = nullptr;
    return true;
}

bool MultiServerCallback::IsActive() {
    std::lock_guard<std::mutex> lock(forwardLock_);
    return active_;
}

const char* MultiServerCallback::GetIfModifiedSince() {
    Forward inner(this);
    return inner.Active() ? inner->GetIfModifiedSince() : nullptr;
}

bool MultiServerCallback::WantsBody() {
    Forward inner(this);
    return inner.Active() ? inner->WantsBody() : false;
}

void MultiServerCallback::OnLastModified(const char* value) {
    Forward inner(this, true);
    if (inner.Active()) inner->OnLastModified(value);
}

void MultiServerCallback::OnContentLength(int64_t length) {
    Forward inner(this, true);
    if (inner.Active()) inner->OnContentLength(length);
}

void MultiServerCallback::OnResponseStarted() {
    const int64_t elapsed = Time::MonotonicNanoseconds() - startNs_ + 1;
    // Recorded even after deactivation, so a server that answers late still gets its real latency
    // into the score.
    if (list_ != nullptr) list_->RecordFirstByte(serverUrl_, static_cast<double>(
                                                                 static_cast<uint64_t>(elapsed)));
    {
        Forward inner(this, true);
        if (inner.Active()) inner->OnResponseStarted();
    }
    Lock::SignalEvent(answered_);
}

void MultiServerCallback::OnStatusCode(int32_t status) {
    Forward inner(this, true);
    if (inner.Active()) inner->OnStatusCode(status);
}

uint32_t MultiServerCallback::GetTimeout() {
    Forward inner(this);
    return inner.Active() ? inner->GetTimeout() : 60000;
}

DownloadRange MultiServerCallback::GetRange() {
    Forward inner(this);
    return inner.Active() ? inner->GetRange() : kWholeResource;
}

const char* MultiServerCallback::GetAuthorization() {
    Forward inner(this);
    return inner.Active() ? inner->GetAuthorization() : nullptr;
}

// The map is built once and kept in this object, so the returned pointer stays valid after the
// caller's callback is cut off. The Host header restores the name for URLs that hold an address
// instead.
const HeaderMap* MultiServerCallback::GetExtraHeaders() {
    Forward inner(this);
    if (!headersBuilt_) {
        headersBuilt_ = true;
        if (inner.Active()) {
            if (const HeaderMap* given = inner->GetExtraHeaders()) headers_ = *given;
        }
        // The caller's own "Host" stands, in whatever case it is written.
        const bool hasHost = std::any_of(headers_.begin(), headers_.end(), [](const auto& header) {
            return strcasecmp(header.first.c_str(), "Host") == 0;
        });
        if (!hostName_.empty() && !hasHost) headers_.emplace("Host", hostName_);
    }
    return &headers_;
}

// After deactivation this reports true, telling the request that nobody wants its result.
bool MultiServerCallback::IsCancelled() {
    Forward inner(this);
    return inner.Active() ? inner->IsCancelled() : true;
}

// The caller waits in DownloadURL, for the server it stays with.
bool MultiServerCallback::IsSynchronous() { return false; }

// Never asked, as the callback is not synchronous; forwarded it would hold the forward lock
// across the wait, and the OnComplete it waits for needs that lock.
void MultiServerCallback::WaitForCompletion() {}

const char* MultiServerCallback::GetPostData() {
    Forward inner(this);
    return inner.Active() ? inner->GetPostData() : nullptr;
}

const char* MultiServerCallback::GetContentType() {
    Forward inner(this);
    return inner.Active() ? inner->GetContentType() : nullptr;
}

const char* MultiServerCallback::GetVerb() {
    Forward inner(this);
    // Inactive there is no body to post and none wanted.
    return inner.Active() ? inner->GetVerb() : "HEAD";
}

bool MultiServerCallback::UseDirectConnection() {
    Forward inner(this);
    return inner.Active() ? inner->UseDirectConnection() : true;
}

const char* MultiServerCallback::GetUserAgent() { return userAgent_.c_str(); }

DownloadCookie MultiServerCallback::GetCookie() {
    Forward inner(this);
    return inner.Active() ? inner->GetCookie() : DownloadCookie{};
}

bool MultiServerCallback::DisableCookies() {
    Forward inner(this);
    return inner.Active() ? inner->DisableCookies() : true;
}

bool MultiServerCallback::OnData(const uint8_t* data, uint32_t size) {
    bytesReceived_.fetch_add(size);
    Forward inner(this, true);
    return inner.Active() ? inner->OnData(data, size) : false;
}

void MultiServerCallback::OnComplete(DownloadResult result) {
    // The added 1 keeps elapsed above zero for the division below.
    const int64_t elapsed = Time::MonotonicNanoseconds() - startNs_ + 1;
    if (list_ != nullptr) {
        switch (result) {
        case kDownloadSuccess:
            // Bytes per second since construction, waiting time included: 5,000,000 bytes in 2
            // seconds give 2,500,000.
            list_->RecordSpeed(serverUrl_, static_cast<double>(bytesReceived_.load()) * 1e9 /
                                               static_cast<double>(elapsed));
            break;
        case kDownloadFailed:
        case kDownloadTimeout:
        case kDownloadNotFound:
        case kDownloadForbidden:
        case kDownloadNotResolved:
        case kDownloadCannotConnect:
            list_->CountFailure(serverUrl_);
            break;
        // Other results count neither for nor against the server.
        default:
            break;
        }
    }
    {
        // The inner scope ends the lock before Release, which may delete this object and its
        // mutex. The event is signalled before Release for the same reason.
        Forward inner(this, true);
        if (inner.Active()) inner->OnComplete(result);
    }
    Lock::SignalEvent(answered_);
    Release();
}

// ---- DownloadURL -----------------------------------------------------------------------------

bool DownloadURL(const char* path, DownloadCallback* callback, ServerList* list) {
    if (path == nullptr || callback == nullptr) return false;
    if (list == nullptr || list->Empty() || StartsWithNoCase(path, "http://") ||
        StartsWithNoCase(path, "https://")) {
        return StartHttpRequest(path, callback);
    }
    list->AddRef();
    list->Shuffle();
    // The order is already drawn, so this scale takes effect from the next shuffle.
    list->SetTimeScale(1000);
    // The order of this download; AddServer and Shuffle may change the list meanwhile.
    const std::vector<ServerEntry> servers = list->Entries();

    bool started = false;
    MultiServerCallback* current = nullptr;
    // Each pass first settles the previous attempt, then starts its own server. The last attempt
    // is therefore never timed out here.
    for (const ServerEntry& server : servers) {
        if (current != nullptr) {
            // A start that failed never answers: the next server is tried at once.
            if (started && current->WaitAnswered(kAnswerWaitMs)) break;
            if (started && !current->Deactivate()) break;  // it began to answer just now
            if (started) list->CountSlowStart(current->ServerUrl());
            current->Release();
        }
        // One reference belongs to this loop, the other to the request, which gives it up in
        // OnComplete.
        current = new MultiServerCallback(callback, server.url, server.hostName, list);
        list->CountRequest(server.url);
        const std::string url = JoinServerPath(server.url, path);
        started = url.size() <= kMaxUrlBytes && StartHttpRequest(url.c_str(), current);
        if (!started) current->Release();  // the request's reference
    }
    // Testing started first also covers an empty copy of the list, where current is still null.
    if (started && current->IsActive() && callback->IsSynchronous()) callback->WaitForCompletion();
    if (current != nullptr) current->Release();
    list->Release();
    return started;
}

}  // namespace Quillmar::URL
