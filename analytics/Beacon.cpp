// The web-analytics beacon: one GET of "/__utm.gif" per page view or event, every datum in the
// query, the reply ignored.
#include "analytics/Beacon.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analytics/EventProcessor.h"
#include "analytics/HttpRequest.h"
#include "analytics/Sink.h"
#include "applog/EntryStream.h"
#include "base/string/String.h"

namespace vlx::analytics {

namespace {

// Process-wide and never reset: the first beacon of a run carries 1, whichever thread sends it.
std::atomic<uint32_t> beaconRequests{0};

std::string LowerAscii(std::string text) {
    for (char& c : text) c = Quillmar::String::AsciiToLower(c);
    return text;
}

// Not escaped: the service reads the separators "!", "*" and the brackets as they are.
std::string CustomVariablePart(const std::vector<CustomVariable>& variables) {
    std::map<int32_t, const CustomVariable*> byIndex;
    for (const CustomVariable& variable : variables) byIndex[variable.index] = &variable;
    std::string names, values, scopes;
    for (const auto& [index, variable] : byIndex) {
        const char* separator = names.empty() && values.empty() && scopes.empty() ? "" : "*";
        const std::string key = std::to_string(index) + "!";
        names += separator + key + variable->name;
        values += separator + key + variable->value;
        scopes += separator + key + std::to_string(variable->scope);
    }
    return "8(" + names + ")9(" + values + ")11(" + scopes + ")";
}

std::string EventPart(const std::string& category, const std::string& action,
                      const std::string& label, int32_t value) {
    std::string part = "5(" + http::EscapeUrl(category) + "*" + http::EscapeUrl(action);
    // The label's star is escaped with it, unlike the one between category and action.
    if (!label.empty()) part += http::EscapeUrl("*" + label);
    part += ")";
    if (value != -1) part += "(" + std::to_string(value) + ")";
    return part;
}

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
        const uint32_t number = ++beaconRequests;
        const uint64_t random = DrawUniform64(generator_);
        Queue(BeaconUrl(session, accountId, cookieDomain, page, number, random) +
              "&utmt=&utme=" + CustomVariablePart(variables));
        VEMO_LOG(vemo::log::kAnalyticsSource, vemo::log::kDebug)
            << "Analytics request sent. type=PageView(trackingUrl=" << page << ")";
    }

    void TrackEvent(const SessionInfo& session, const std::string& accountId,
                    const std::string& cookieDomain, const std::string& page,
                    const std::string& category, const std::string& action,
                    const std::string& label, int32_t value,
                    const std::vector<CustomVariable>& variables) {
        const uint32_t number = ++beaconRequests;
        const uint64_t random = DrawUniform64(generator_);
        Queue(BeaconUrl(session, accountId, cookieDomain, page, number, random) +
              "&utmt=event&utme=" + EventPart(category, action, label, value) +
              CustomVariablePart(variables));
        VEMO_LOG(vemo::log::kAnalyticsSource, vemo::log::kDebug)
            << "Analytics request sent. type=Event(category=" << category << ",action=" << action
            << ",label=" << label << ",value=" << value << ")";
    }

private:
    // The beacon address up to and including utmu; only the page is escaped here.
    std::string BeaconUrl(const SessionInfo& session, const std::string& accountId,
                                 const std::string& cookieDomain, std::string page,
                          uint32_t number, uint64_t random) const {
        if (!page.empty() && page.back() != '/') page += '/';
        const std::string host =
            session.region.empty() ? cookieDomain : LowerAscii(session.region) + "." + cookieDomain;
        const std::string sessionId = std::to_string(session.sessionId);
        return "http://" + beaconHost_ + "/__utm.gif?utmwv=5.3.9&utmac=" + accountId +
               "&utmhn=" + host + "&utmcs=UTF-8&utmp=" + http::EscapeUrl(page) +
               "&utmul=" + session.locale + "&utms=" + std::to_string(number) +
               "&utmsr=" + std::to_string(session.screenWidth) + "x" +
               std::to_string(session.screenHeight) + "&utmhid=" + sessionId +
               "&utmn=" + std::to_string(random) + "&utmcc=__utma%3D" + domainHash_ + "." +
               sessionId + ".1333590926.1333590926.1333649525.2%3B%2B&utmu=q~";
    }

    void Queue(const std::string& url) {
        std::shared_ptr<http::Request> request = processor_.CreateRequest(url, HTTP_GET);
        if (!request) return;
        request->Prepare();
        http::ResponseCallback callback;
        if (handleResponse_) {
            callback = [url](const std::shared_ptr<http::Response>& response) {
                VEMO_LOG(vemo::log::kAnalyticsSource, vemo::log::kDebug)
                    << "Analytics response received. result_code="
                    << (response ? response->GetResultCode() : 0) << ", url=" << url;
            };
        }
        processor_.QueueJob([request, callback] { request->Perform(callback); });
    }

    RequestProcessor& processor_;
    Rand48 generator_;
    bool handleResponse_;
    const std::string& beaconHost_;
    const std::string& domainHash_;
};

}  // namespace

void SinkGA::Send(RequestProcessor& processor) {
    if (!options_.enabled || session_.sessionId == kSessionIdNotSet) return;
    const bool isEvent = !category_.empty() && !action_.empty();
    if (!isEvent && pageview_.empty()) return;
    GoogleAnalytics beacon(processor, session_.visitorSeed, options_.handleResponse != 0,
                           beaconHost_, domainHash_);
    std::string page = pagePrefix_;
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
