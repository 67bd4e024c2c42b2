/*
 * Answers the bootstrapper's questions about user rights, elevation, the agent's debugger entry
 * and streaming, mostly by combining platform calls. The streaming query is the only state kept
 * here.
 */
#include "bootstrap/Environment.h"

#include <atomic>

#include "base/process/Process.h"
#include "platform/Security.h"
#include "platform/SettingsStore.h"

namespace Bootstrapper {
namespace {

std::atomic<StreamingActiveQuery> g_streamingActive{nullptr};

}  // namespace

bool IsUserAdministrator() {
    return Quillmar::Process::IsUserAdmin();
}

bool IsSecondaryLogonEnabled() {
    const std::optional<uint32_t> startType = platform::GetSecondaryLogonStartType();
    // A service that cannot be queried gives no start type and counts as not enabled.
    return startType.has_value() && *startType != platform::kServiceDisabled;
}

bool IsElevationAvailable() {
    // An administrator needs no secondary logon, so a disabled service matters to other users
    // only.
    if (!IsUserAdministrator() && !IsSecondaryLogonEnabled()) return false;
    return (platform::GetElevationFlags() & platform::kElevationEnabled) != 0;
}

bool RemoveAgentDebuggerOption() {
    platform::SettingsStore store = platform::SettingsStore::ForCurrentUser();
    return RemoveAgentDebuggerOption(store);
}

bool RemoveAgentDebuggerOption(platform::SettingsStore& store) {
    // The null output asks only whether the value exists, so its type plays no part.
    if (store.Read(kAgentDebuggerKey, kAgentDebuggerValue, nullptr) !=
        platform::SettingLookup::kFound) {
        return true;
    }
    return store.Delete(kAgentDebuggerKey, kAgentDebuggerValue);
}

std::string CurrentUserSidString() {
    return platform::ActingUserSidString();
}

void SetStreamingActiveQuery(StreamingActiveQuery query) {
    g_streamingActive.store(query);
}

bool IsStreamingActive() {
    // Loaded once, so the null check and the call use the same pointer even if another thread
    // resets it in between.
    const StreamingActiveQuery query = g_streamingActive.load();
    return query != nullptr && query();
}

}  // namespace Bootstrapper
