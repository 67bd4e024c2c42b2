#include "bootstrap/ProgressZone.h"

namespace Bootstrapper {

namespace {

// The fourth name keeps its leading blank: log readers match the names as they stand.
constexpr const char* kZoneNames[kZoneCount] = {
    "ZONE_VERSIONCHECK", "ZONE_DOWNLOADSETUP", "ZONE_EXTRACTSETUP", " ZONE_EXTRACTAGENT",
    "ZONE_UPDATEAGENT",  "ZONE_EXTRACTCLIENT", "ZONE_UPDATECLIENT", "ZONE_DONE",
};

}  // namespace

const char* ZoneName(int32_t zone) {
    return zone >= 0 && zone < kZoneCount ? kZoneNames[zone] : "Unknown";
}

}  // namespace Bootstrapper
