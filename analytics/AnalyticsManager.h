#pragma once
#include <memory>

#include "analytics/AnalyticsSettings.h"
#include "analytics/Fields.h"
#include "bootstrap/BootstrapPorts.h"

namespace vlx::analytics {

class SinkRegistry;
class RequestProcessor;
class AnalyticsEventProcessor;

// What every event of the process finds its sinks through; published by the root.
struct AnalyticsInstance {
    RequestProcessor* processor = nullptr;  // the root's, not owned
    SinkRegistry* sinkTypes = nullptr;      // the root's, not owned
    SinkOptions options;
};

// The published instance; null while no root exists.
AnalyticsInstance* GetAnalyticsInstance();

// The analytics root. Built once, before any thread reports through it; a second root while
// one exists is a programming error and aborts the process. Destroying it unpublishes the
// instance first, so later reports send nothing, then performs the requests still queued.
class AnalyticsManager final : public Bootstrapper::AnalyticsPort {
public:
    explicit AnalyticsManager(const AnalyticsSettings& settings);
    ~AnalyticsManager() override;
    AnalyticsManager(const AnalyticsManager&) = delete;
    AnalyticsManager& operator=(const AnalyticsManager&) = delete;

    // The port's calls, each forwarded to the front-end function of the same name.
    void SetAnalyticsSessionInfo(const std::string& sessionHash, bool igrMode) override;
    void TrackBootstrapperStart(const std::string& locale, const std::string& sessionHash,
                                bool igrMode, bool setupMode,
                                const std::string& programCode) override;
    void ReportAnalyticsError(int32_t type, const std::string& message,
                              const std::string& info) override;
    void ReportAnalyticsErrorCode(int32_t code, const std::string& info) override;
    void TrackSelfPatch(const std::string& manifestUrl, int32_t newBuild) override;
    void TrackBootstrapperStop() override;
    void TrackExitPage(const std::string& page) override;
    void TrackInstallReport(const std::string& step, const std::string& pageView,
                            int32_t retailAgentBuild, int32_t betaAgentBuild) override;
    void SetCurrentStateName(const std::string& name) override;
    void BeginBenchmark(const std::string& name) override;
    void EndBenchmark(const std::string& name) override;

private:
    std::unique_ptr<SinkRegistry> sinkTypes_;
    std::shared_ptr<SinkRegistry> messageTypes_;  // also held by the "BI" factory and its sinks
    std::unique_ptr<AnalyticsEventProcessor> processor_;
    std::unique_ptr<AnalyticsInstance> instance_;
};

}  // namespace vlx::analytics
