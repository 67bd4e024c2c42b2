/*
 * Supplies the default bodies behind the ports: system questions are forwarded to the platform
 * functions, so a subclass can replace one answer and keep the rest real. It also ties a
 * benchmark's begin and end to an object's lifetime.
 */
#include "bootstrap/BootstrapPorts.h"

#include <utility>

#include "base/file/File.h"
#include "base/file/TrustedFile.h"
#include "base/system/System.h"
#include "bootstrap/Environment.h"
#include "bootstrap/ErrorTexts.h"
#include "bootstrap/LaunchManager.h"
#include "bootstrap/Locator.h"
#include "bootstrap/PermissionWalk.h"

namespace Bootstrapper {

// Goes through the virtual ReportAnalyticsError, so an implementation that overrides only that one
// receives coded errors too.
void AnalyticsPort::ReportAnalyticsErrorCode(int32_t code, const std::string& info) {
    ReportAnalyticsError(kAnalyticsErrorInvisible, FormatBootstrapperErrorCode(code), info);
}

namespace {
// The own path is read into this many bytes, so that a path too long to run from is still
// seen whole and refused.
constexpr ptrdiff_t kOwnPathBufferSize = 781;
}  // namespace

Benchmark::Benchmark(std::shared_ptr<AnalyticsPort> analytics, std::string name)
    : analytics_(std::move(analytics)), name_(std::move(name)) {
    // Reads the member because the parameter has been moved from; with null analytics the
    // benchmark does nothing.
    if (analytics_) analytics_->BeginBenchmark(name_);
}

Benchmark::~Benchmark() {
    if (analytics_) analytics_->EndBenchmark(name_);
}

std::string SystemPort::ExecutablePath() {
    std::string buffer(kOwnPathBufferSize, '\0');
    if (!Quillmar::System::GetExecutablePath(buffer.data(), kOwnPathBufferSize)) return {};
    // Copies up to the first zero byte: a 20-byte path gives a string of length 20, whereas
    // returning the buffer itself would give 781.
    return buffer.c_str();
}

bool SystemPort::IsUserAdministrator() {
    // The namespace must stay: the bare name would find this member first and recurse without end.
    // The same holds for the like-named forwards below.
    return Bootstrapper::IsUserAdministrator();
}

bool SystemPort::IsElevationAvailable() {
    return Bootstrapper::IsElevationAvailable();
}

bool SystemPort::IsSecondaryLogonEnabled() {
    return Bootstrapper::IsSecondaryLogonEnabled();
}

bool SystemPort::RemoveAgentDebuggerOption() {
    return Bootstrapper::RemoveAgentDebuggerOption();
}

std::string SystemPort::CurrentUserSidString() {
    return Bootstrapper::CurrentUserSidString();
}

bool SystemPort::CountOtherInstances(int32_t* count, const std::string& executableName) {
    // The count is passed on as it came, not zeroed here.
    return Quillmar::Process::CountOtherInstances(count, executableName.c_str());
}

bool SystemPort::RepairPathPermissions(const std::string& path, int32_t depth, bool elevated) {
    return Bootstrapper::RepairPathPermissions(path, depth, elevated);
}

std::optional<uint64_t> SystemPort::FreeDiskSpace(const std::string& path) {
    // An empty result stays distinct from 0 free bytes.
    return MeasureFreeDiskSpace(path);
}

bool SystemPort::IsTrustedProgramFile(const std::string& path) {
    return Quillmar::File::IsTrustedFile(path);
}

bool SystemPort::LaunchProcess(const Quillmar::Process::LaunchOptions& options,
                               const std::string& program) {
    return Quillmar::Process::LaunchProcess(&options, program.c_str());
}

}  // namespace Bootstrapper
