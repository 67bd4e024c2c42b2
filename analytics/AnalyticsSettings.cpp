/*
 * Fills the settings by position from build-time values, so the list has to follow the member
 * order of AnalyticsSettings. The members are all strings, and a swapped pair would still compile.
 */
#include "analytics/AnalyticsSettings.h"

namespace vlx::analytics {

AnalyticsSettings DefaultAnalyticsSettings() {
    return AnalyticsSettings{VASTMOOR_ANALYTICS_ACCOUNT_ID, VASTMOOR_ANALYTICS_COOKIE_DOMAIN,
                             VASTMOOR_ANALYTICS_SUBMIT_URL, VASTMOOR_ANALYTICS_BEACON_HOST,
                             VASTMOOR_ANALYTICS_DOMAIN_HASH};
}

}  // namespace vlx::analytics
