/*
 * Sets up the process's analytics root, publishes it, and passes the port's calls on to free
 * functions of the front end. The constructor makes the registries and the processor, publishes an
 * instance that points to them, and then registers the "GA" and "BI" sink factories. The
 * destructor unpublishes first and frees the parts afterwards. The forwarding methods touch no
 * member of the object; the published pointer is the state shared with the rest of the process.
 */
#include "analytics/AnalyticsManager.h"

#include <atomic>
#include <cstdlib>

#include "analytics/EventProcessor.h"
#include "analytics/FrontEnd.h"
#include "analytics/Sink.h"
#include "applog/EntryStream.h"
#include "google/protobuf/stubs/common.h"

namespace vlx::analytics {
namespace {

// Does not own the instance, which belongs to the living root's instance_. A pointer loaded from
// here must not be used once that root is gone.
std::atomic<AnalyticsInstance*> gInstance{nullptr};

}  // namespace

AnalyticsInstance* GetAnalyticsInstance() {
    // Pairs with the exchange in the constructor: a thread that sees the pointer also sees the
    // processor and sinkTypes stored before it.
    return gInstance.load(std::memory_order_acquire);
}

AnalyticsManager::AnalyticsManager(const AnalyticsSettings& settings)
    : sinkTypes_(std::make_unique<SinkRegistry>()),
      messageTypes_(std::make_shared<SinkRegistry>()),
      processor_(std::make_unique<AnalyticsEventProcessor>()) {
    // Stops the process if the linked protobuf library does not fit the headers this was compiled
    // with, before any protobuf sink is registered.
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    instance_ = std::make_unique<AnalyticsInstance>();
    instance_->processor = processor_.get();
    instance_->sinkTypes = sinkTypes_.get();
    AnalyticsInstance* expected = nullptr;
    // A compare-exchange and not a plain store, so that of two roots built at the same moment only
    // one finds null and the other stops below.
    if (!gInstance.compare_exchange_strong(expected, instance_.get(),
                                           std::memory_order_acq_rel)) {
        VEMO_LOG(vemo::log::kAnalyticsSource, vemo::log::kFatal)
            << "An Analytics instance already exists";
        // A second root is a programming error; stop where it was made.
        std::abort();
    }

    // The factory outlives this constructor, so it holds its own copy of the settings.
    // Registration follows publication, which is why the root must be complete before other
    // threads report.
    sinkTypes_->Register("GA", [settings]() -> std::shared_ptr<Sink> {
        return std::make_shared<SinkGA>(settings.accountId, settings.cookieDomain, kPagePrefix,
                                        settings.beaconHost, settings.domainHash);
    });
    RegisterProtobufSinks(settings.submitUrl, *messageTypes_);
    // The factory and each sink it makes share ownership of the registry, so a sink still alive
    // keeps it valid after messageTypes_ is reset.
    sinkTypes_->Register("BI", [messageTypes = messageTypes_]() -> std::shared_ptr<Sink> {
        return std::make_shared<SinkBI>(messageTypes);
    });
}

AnalyticsManager::~AnalyticsManager() {
    // The order matters: once null is stored, new reports find no instance. The instance then goes
    // before the processor and the registry that it points to.
    gInstance.store(nullptr, std::memory_order_release);
    instance_.reset();
    // Performs the requests still queued, within its drain deadline, and joins the thread.
    processor_.reset();
    messageTypes_.reset();
    sinkTypes_.reset();
}

void AnalyticsManager::SetAnalyticsSessionInfo(const std::string& sessionHash, bool igrMode) {
    // The qualified name selects the free function. Without it the call would find this method
    // again and recurse without end; the same holds for the other forwards that share a name.
    analytics::SetAnalyticsSessionInfo(sessionHash, igrMode);
}

void AnalyticsManager::TrackBootstrapperStart(const std::string& locale,
                                              const std::string& sessionHash, bool igrMode,
                                              bool setupMode, const std::string& programCode) {
    analytics::TrackBootstrapperStart(locale, sessionHash, igrMode, setupMode, programCode);
}

// The int is compared before the cast, so the front end gets one of three known values whatever
// the caller passes.
void AnalyticsManager::ReportAnalyticsError(int32_t type, const std::string& message,
                                            const std::string& info) {
    // The port's numbering is the enum's; anything else was not shown, as far as we know.
    const AnalyticsErrorType known = type == ANALYTICS_ERROR_IMPRESSION ||
                                             type == ANALYTICS_ERROR_CLICK_THROUGH
                                         ? static_cast<AnalyticsErrorType>(type)
                                         : ANALYTICS_ERROR_INVISIBLE;
    analytics::ReportAnalyticsError(known, message, info);
}

void AnalyticsManager::ReportAnalyticsErrorCode(int32_t code, const std::string& info) {
    analytics::ReportAnalyticsErrorCode(code, info);
}

void AnalyticsManager::TrackSelfPatch(const std::string& manifestUrl, int32_t newBuild) {
    analytics::TrackSelfPatch(manifestUrl, newBuild);
}

void AnalyticsManager::TrackBootstrapperStop() {
    analytics::TrackBootstrapperStop();
}

void AnalyticsManager::TrackExitPage(const std::string& page) {
    analytics::TrackExitPage(page);
}

void AnalyticsManager::TrackInstallReport(const std::string& step, const std::string& pageView,
                                          int32_t retailAgentBuild, int32_t betaAgentBuild) {
    analytics::TrackInstallReport(step, pageView, retailAgentBuild, betaAgentBuild);
}

void AnalyticsManager::SetCurrentStateName(const std::string& name) {
    SetCurrentBootstrapperStateName(name);
}

void AnalyticsManager::BeginBenchmark(const std::string& name) {
    analytics::BeginBenchmark(name);
}

void AnalyticsManager::EndBenchmark(const std::string& name) {
    analytics::EndBenchmark(name);
}

}  // namespace vlx::analytics
