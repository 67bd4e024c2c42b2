#pragma once
#include "applog/Level.h"

namespace vemo::log {

// One named log channel. Sources are constant-initialised, so they can be used from any static
// initialiser or destructor of the program, and they are never destroyed.
class Source {
public:
    // The name is not copied: it must outlive the source (a literal, in practice).
    constexpr Source(const char* name, int defaultLevel)
        : name_(name), defaultLevel_(defaultLevel) {}

    const char* Name() const { return name_; }
    int DefaultLevel() const { return defaultLevel_; }

    // The threshold: statements below it are not built. There is no store of level settings,
    // so every source has the threshold Debug whatever its default level.
    constexpr int GetLevel() const { return kDebug; }

private:
    const char* name_;
    int defaultLevel_;
};

inline constexpr Source kMainSource{"Main", kNone};
inline constexpr Source kUpdateHandlerSource{"UpdateHandler", kDebug};
inline constexpr Source kBSAgentManagerSource{"BSAgentManager", kDebug};
inline constexpr Source kExtractorSource{"Extractor", kDebug};
inline constexpr Source kAnalyticsEventProcessorSource{"AnalyticsEventProcessor", kDebug};
inline constexpr Source kAnalyticsSource{"Analytics", kInfo};

inline const Source& GetMainSource() {
    return kMainSource;
}

}  // namespace vemo::log
