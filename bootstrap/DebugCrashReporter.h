#pragma once
#include "bootstrap/CrashReporterSetup.h"

// The crash reporter of the Debug module, as the bootstrap's set-up reaches it.
namespace Bootstrapper {

class DebugCrashReporter : public CrashReporterPort {
public:
    void ProbeThreadStartAddresses() override;
    void InstallCrashHandler(const CrashReportIdentity& identity) override;
    void SetReporterPath(const std::string& path) override;
};

}  // namespace Bootstrapper
