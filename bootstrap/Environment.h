#pragma once
#include <string>

namespace platform {
class SettingsStore;
}

// What the bootstrapper asks of the system before it installs anything: whether the user is
// an administrator, whether elevation is possible, whether the agent's program is hijacked by
// a debugger entry, and whom the process runs for. None of these throws; every failure is a
// false answer (or an empty text).
namespace Bootstrapper {

// Where the agent's debugger entry lives in the settings store.
inline constexpr const char kAgentDebuggerKey[] =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\Agent.exe";
inline constexpr const char kAgentDebuggerValue[] = "Debugger";

// Whether the user is an administrator: root, or a member of an administrators' group.
bool IsUserAdministrator();

// Whether the secondary-logon service can be queried and is not disabled.
bool IsSecondaryLogonEnabled();

// False when the user is not an administrator and the secondary logon is disabled; otherwise
// whether the system's elevation flags say that elevation is enabled.
bool IsElevationAvailable();

// Removes the agent's "Debugger" value (of any type) from the current user's settings store,
// or from the store given. True when there was none to remove (no key, no value, or a store
// that cannot be read) or it was removed; false when it is there and could not be removed,
// which an elevated run may still manage.
bool RemoveAgentDebuggerOption();
bool RemoveAgentDebuggerOption(platform::SettingsStore& store);

// The identity text of the user the process acts for ("S-1-22-1-<uid>"; an elevated run acts
// for the user who started it); empty when that user cannot be made out.
std::string CurrentUserSidString();

// Whether streaming is active: the permission walk then leaves ".lock" files alone. Streaming
// installs the query when it starts; without one (or after it is reset to null) the answer is
// no.
using StreamingActiveQuery = bool (*)();
void SetStreamingActiveQuery(StreamingActiveQuery query);
bool IsStreamingActive();

}  // namespace Bootstrapper
