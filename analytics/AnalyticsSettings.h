#pragma once
#include <string>

namespace vlx::analytics {

// Where reports go. The program keeps the build's values; tests hand the root one that points
// at their own collector.
struct AnalyticsSettings {
    std::string accountId;     // "UA-digits-digits"
    std::string cookieDomain;  // the beacon's host is "<region>.<cookieDomain>" in its query
    std::string submitUrl;     // the telemetry service: "http://<host>:3724/submit/VEMO_APP"
    std::string beaconHost;    // the endpoint of "/__utm.gif": a host, with ":<port>" when not 80
    std::string domainHash;    // decimal, the first number of the beacon's cookie parameter
};

// The values the build was configured with.
AnalyticsSettings DefaultAnalyticsSettings();

}  // namespace vlx::analytics
