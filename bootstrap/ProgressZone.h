#pragma once
#include <cstdint>

namespace Bootstrapper {

// The stage whose progress is shown; each owns a slice of the overall bar.
enum ProgressZone : int32_t {
    ZONE_VERSIONCHECK = 0,
    ZONE_DOWNLOADSETUP = 1,
    ZONE_EXTRACTSETUP = 2,
    ZONE_EXTRACTAGENT = 3,
    ZONE_UPDATEAGENT = 4,
    ZONE_EXTRACTCLIENT = 5,
    ZONE_UPDATECLIENT = 6,
    ZONE_DONE = 7,
};
inline constexpr int32_t kZoneCount = 8;

// "ZONE_VERSIONCHECK", ...; "Unknown" for any other value.
const char* ZoneName(int32_t zone);

}  // namespace Bootstrapper
