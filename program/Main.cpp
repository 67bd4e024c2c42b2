// The program's entry and its composition root: fixes the product this build serves and the
// personality factory before anything asks for the personality, then hands over to the window
// application. The only code that knows every library; none of them includes this.
#include <memory>
#include <utility>

#include "google/protobuf/stubs/common.h"

#include "analytics/AnalyticsManager.h"
#include "base/debug/Debug.h"
#include "bootstrap/Bootstrap.h"
#include "bootstrap/CrashReporterSetup.h"
#include "bootstrap/DebugCrashReporter.h"
#include "bootstrap/Environment.h"
#include "bootstrap/Personality.h"
#include "bootstrap/StaticPersonality.h"
#include "crash/DbgHelp.h"
#include "streaming/StreamingControl.h"
#include "streaming/url/HttpRequest.h"
#include "ui/Win32App.h"
#include "update/BootstrapperAgentManager.h"
#include "update/FileVersion.h"
#include "update/UpdateHandler.h"

namespace {

// The default game.
constexpr int32_t kServedProduct = 2;

}  // namespace

int main() {
    // Trace files take their stacks from the crash library's walker from the start.
    Quillmar::Debug::InstallTraceHook();
    Quillmar::Debug::SetShutdownHook(&Quillmar::Debug::UnloadDbgHelp);
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    // libcurl's global set-up is not thread-safe: before any thread starts.
    Quillmar::URL::InitializeHttp();
    Bootstrapper::ProductIndex = kServedProduct;
    Bootstrapper::InstallPersonalityFactory(
        std::make_unique<Bootstrapper::StaticPersonalityFactory>());
    // Before the locator configures the crash reporter, which is named after our version.
    Bootstrapper::SetFileVersionReader(&Bootstrapper::ReadFileVersion);
    // Installed by the locator's set-up once the version reads.
    Bootstrapper::SetCrashReporterPort(std::make_shared<Bootstrapper::DebugCrashReporter>());
    Bootstrapper::BootstrapServices services;
    services.makeAgentManager = [](std::shared_ptr<Bootstrapper::LaunchManager> launchManager,
                                   std::shared_ptr<Bootstrapper::Locator> locator)
        -> std::unique_ptr<Bootstrapper::AgentManagerPort> {
        return std::make_unique<Bootstrapper::AgentManager>(std::move(launchManager),
                                                            std::move(locator));
    };
    // The analytics front end is made after the handler, so it is reached through the accessor.
    services.makeUpdateHandler = [](Bootstrapper::BootstrapController* controller,
                                    std::shared_ptr<Bootstrapper::Locator> locator,
                                    Bootstrapper::AnalyticsAccessor analytics)
        -> std::unique_ptr<Bootstrapper::UpdateHandlerPort> {
        return std::make_unique<Bootstrapper::UpdateHandler>(controller, std::move(locator),
                                                             std::move(analytics));
    };
    services.makeAnalytics = []() -> std::shared_ptr<Bootstrapper::AnalyticsPort> {
        return std::make_shared<vlx::analytics::AnalyticsManager>(
            vlx::analytics::DefaultAnalyticsSettings());
    };
    Bootstrapper::SetDefaultBootstrapServices(std::move(services));
    // The permission walk leaves the lock files of streamed files alone while streaming runs.
    Bootstrapper::SetStreamingActiveQuery(&Quillmar::Streaming::IsStreamingInitialized);
    // Options come from the process's own arguments, read by the launch manager.
    return Bootstrapper::RunApplication();
}
