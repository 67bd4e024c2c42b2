// The web-analytics beacon: one GET of "/__utm.gif" per page view or event, every datum in the
// query, the reply ignored.
#include "analytics/Beacon.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "analytics/EventProcessor.h"
#include "analytics/HttpRequest.h"
#include "analytics/LogLine.h"
#include "analytics/Sink.h"
#include "base/string/String.h"

namespace vlx::analytics {

namespace {

// Process-wide and never reset: the first beacon of a run carries 1, whichever thread sends it.
std::atomic<uint32_t> beaconRequests{0};

template <typename Number>
void AppendNumber(std::string& out, Number value) {
    // Room for any 64-bit value: the largest unsigned one has 20 digits, the smallest signed one
    // 19 and a sign. to_chars therefore cannot run out of space, and its error code is not looked
    // at.
    char digits[24];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, written.ptr);
}

// Not escaped: the service reads the separators "!", "*" and the brackets as they are. One
// entry per index, the last given, in the order of the indexes.
void AppendCustomVariablePart(std::string& out, const std::vector<CustomVariable>& variables) {
    // Pointers into the caller's vector, which stays unchanged during the call, so no name or
    // value is copied.
    std::vector<const CustomVariable*> byIndex;
    byIndex.reserve(variables.size());
    for (const CustomVariable& variable : variables) {
        const auto same = std::find_if(byIndex.begin(), byIndex.end(), [&](const auto* known) {
            return known->index == variable.index;
        });
        // A repeated index replaces the earlier entry instead of adding one. Given 2=a, 1=b, 2=c,
        // two entries remain, c for 2 and b for 1, and the sort below puts 1 first.
        if (same != byIndex.end()) *same = &variable;
        else byIndex.push_back(&variable);
    }
    std::sort(byIndex.begin(), byIndex.end(),
              [](const auto* a, const auto* b) { return a->index < b->index; });
    // Writes one list over the same entries, each led by its index. Index 1 with name n, value v,
    // scope 2 and index 3 with m, w, 3 give 8(1!n*3!m)9(1!v*3!w)11(1!2*3!3). With no variables the
    // result is 8()9()11().
    const auto appendList = [&](const char* opening, auto appendValue) {
        out += opening;
        for (size_t i = 0; i < byIndex.size(); ++i) {
            if (i != 0) out += '*';
            AppendNumber(out, byIndex[i]->index);
            out += '!';
            appendValue(*byIndex[i]);
        }
        out += ')';
    };
    appendList("8(", [&](const CustomVariable& variable) { out += variable.name; });
    appendList("9(", [&](const CustomVariable& variable) { out += variable.value; });
    appendList("11(", [&](const CustomVariable& variable) { AppendNumber(out, variable.scope); });
}

// Category a, action b, label c and value 5 give 5(a*b%2Ac)(5). An empty label takes its star with
// it, leaving 5(a*b)(5).
void AppendEventPart(std::string& out, const std::string& category, const std::string& action,
                     const std::string& label, int32_t value) {
    out += "5(";
    http::AppendEscapedUrl(out, category);
    out += '*';
    http::AppendEscapedUrl(out, action);
    // The label's star is escaped with it, unlike the one between category and action.
    if (!label.empty()) {
        out += "%2A";
        http::AppendEscapedUrl(out, label);
    }
    out += ')';
    // -1 stands for no value and leaves out the second bracket. 0 is a value and is sent as (0).
    if (value != -1) {
        out += '(';
        AppendNumber(out, value);
        out += ')';
    }
}

// Builds the beacon address and queues the request for one Send call. The object lives on Send's
// stack and the queued job may run after it is gone, so a job must own what it uses and must not
// capture this.
class GoogleAnalytics {
public:
    // Only the low 32 bits of the seed count, as srand48 takes them.
    GoogleAnalytics(RequestProcessor& processor, uint64_t seed, bool handleResponse,
                    const std::string& beaconHost, const std::string& domainHash)
        : processor_(processor),
          generator_(static_cast<uint32_t>(seed)),
          handleResponse_(handleResponse),
          beaconHost_(beaconHost),
          domainHash_(domainHash) {}
    virtual ~GoogleAnalytics() = default;

    void TrackPageView(const SessionInfo& session, const std::string& accountId,
                       const std::string& cookieDomain, const std::string& page,
                       const std::vector<CustomVariable>& variables) {
        // The atomic increment returns the new value, so each beacon gets its own number without a
        // lock, even when several threads send.
        const uint32_t number = ++beaconRequests;
        const uint64_t random = DrawUniform64(generator_);
        std::string url = BeaconUrl(session, accountId, cookieDomain, page, number, random);
        url += "&utmt=&utme=";
        AppendCustomVariablePart(url, variables);
        // The finished address is handed over here and must not be read afterwards; the log line
        // names the page instead.
        Queue(std::move(url));
        WriteLogLine(vemo::log::kAnalyticsSource, vemo::log::kDebug,
                     {"Analytics request sent. type=PageView(trackingUrl=", page, ")"});
    }

    // Differs from a page view in utmt=event and in the event part, which goes ahead of the custom
    // variables inside the same utme parameter.
    void TrackEvent(const SessionInfo& session, const std::string& accountId,
                    const std::string& cookieDomain, const std::string& page,
                    const std::string& category, const std::string& action,
                    const std::string& label, int32_t value,
                    const std::vector<CustomVariable>& variables) {
        const uint32_t number = ++beaconRequests;
        const uint64_t random = DrawUniform64(generator_);
        std::string url = BeaconUrl(session, accountId, cookieDomain, page, number, random);
        url += "&utmt=event&utme=";
        AppendEventPart(url, category, action, label, value);
        AppendCustomVariablePart(url, variables);
        Queue(std::move(url));
        const std::string valueText = std::to_string(value);
        WriteLogLine(vemo::log::kAnalyticsSource, vemo::log::kDebug,
                     {"Analytics request sent. type=Event(category=", category, ",action=",
                      action, ",label=", label, ",value=", valueText, ")"});
    }

private:
    // The beacon address up to and including utmu; only the page is escaped here. Reserved
    // for the whole beacon, whose event and custom-variable parts are rarely longer.
    std::string BeaconUrl(const SessionInfo& session, const std::string& accountId,
                          const std::string& cookieDomain, const std::string& page,
                          uint32_t number, uint64_t random) const {
        std::string url;
        // Three times the page, because escaping can turn one byte into three, as '/' becomes %2F.
        // The rest of the address gets a flat 512 bytes; a longer one merely makes the string
        // grow.
        url.reserve(512 + 3 * page.size());
        url += "http://";
        url += beaconHost_;
        url += "/__utm.gif?utmwv=5.3.9&utmac=";
        url += accountId;
        url += "&utmhn=";
        // The dot belongs to the region and is left out with it. Region EU puts "eu." before
        // cookieDomain, and an empty region leaves the bare domain.
        if (!session.region.empty()) {
            for (char c : session.region) url += Quillmar::String::AsciiToLower(c);
            url += '.';
        }
        url += cookieDomain;
        url += "&utmcs=UTF-8&utmp=";
        http::AppendEscapedUrl(url, page);
        // Makes a page that is not empty end in one slash, written in its escaped form: /a goes
        // out as %2Fa%2F, and /a/ gets no second one.
        if (!page.empty() && page.back() != '/') url += "%2F";
        url += "&utmul=";
        url += session.locale;
        url += "&utms=";
        AppendNumber(url, number);
        url += "&utmsr=";
        AppendNumber(url, session.screenWidth);
        url += 'x';
        AppendNumber(url, session.screenHeight);
        url += "&utmhid=";
        // The session id goes out twice, here and as the second number of the cookie parameter
        // below.
        AppendNumber(url, session.sessionId);
        url += "&utmn=";
        AppendNumber(url, random);
        url += "&utmcc=__utma%3D";
        url += domainHash_;
        url += '.';
        AppendNumber(url, session.sessionId);
        // The percent codes in these literals are already escaped, so this tail must not pass
        // through AppendEscapedUrl, which would escape the percent signs again.
        url += ".1333590926.1333590926.1333649525.2%3B%2B&utmu=q~";
        return url;
    }

    void Queue(std::string url) {
        std::shared_ptr<http::Request> request = processor_.CreateRequest(url, HTTP_GET);
        // Without a request the beacon is dropped. Its number has been drawn by then, so utms can
        // show a gap.
        if (!request) return;
        request->Prepare();
        http::ResponseCallback callback;
        if (handleResponse_) {
            // The lambda owns the address, since the reply may come when this object no longer
            // exists. That makes url unusable after this line, which is why the request is created
            // first. A null response is logged as code 0; with handleResponse_ off, callback stays
            // empty and Perform is given the empty function.
            callback = [url = std::move(url)](const std::shared_ptr<http::Response>& response) {
                const std::string code = std::to_string(response ? response->GetResultCode() : 0);
                WriteLogLine(vemo::log::kAnalyticsSource, vemo::log::kDebug,
                             {"Analytics response received. result_code=", code, ", url=", url});
            };
        }
        // The job takes over the request and the callback and captures nothing of this object, so
        // it can run after Send has returned.
        processor_.QueueJob([request = std::move(request), callback = std::move(callback)] {
            request->Perform(callback);
        });
    }

    RequestProcessor& processor_;
    Rand48 generator_;
    bool handleResponse_;
    // Both references are bound to strings of the sink, which is still inside Send for as long as
    // this object lives. A temporary passed for either would leave it dangling.
    const std::string& beaconHost_;
    const std::string& domainHash_;
};

}  // namespace

void SinkGA::Send(RequestProcessor& processor) {
    // Nothing is sent before the session id is set, because utmhid and the cookie parameter both
    // carry it.
    if (!options_.enabled || session_.sessionId == kSessionIdNotSet) return;
    // An event needs both category and action. With one of them missing the report becomes a page
    // view, provided that pageview_ is set. An event may have an empty pageview_, and its page is
    // then the prefix alone.
    const bool isEvent = !category_.empty() && !action_.empty();
    if (!isEvent && pageview_.empty()) return;
    GoogleAnalytics beacon(processor, session_.visitorSeed, options_.handleResponse != 0,
                           beaconHost_, domainHash_);
    std::string page = pagePrefix_;
    // Adds the slash only when the page brings none: with a prefix of /app, both start and /start
    // give /app/start.
    if (!pageview_.empty() && pageview_.front() != '/') page += '/';
    page += pageview_;
    if (isEvent) {
        beacon.TrackEvent(session_, accountId_, cookieDomain_, page, category_, action_, label_,
                          value_, customVariables_);
    } else {
        beacon.TrackPageView(session_, accountId_, cookieDomain_, page, customVariables_);
    }
}

}  // namespace vlx::analytics
