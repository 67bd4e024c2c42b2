#pragma once
#include <cstdint>
#include <functional>

namespace Agent {

// Allows the process pid to bring its window to the front when it next opens one. X11 has no
// such grant (window managers decide by their own rules), so on this system the call only
// tells the hook, if one is set.
void AllowSetForegroundWindow(int32_t pid);

// Called with every pid AllowSetForegroundWindow is given; empty for none. For tests.
using ForegroundGrantHook = std::function<void(int32_t pid)>;
void SetForegroundGrantHook(ForegroundGrantHook hook);

}  // namespace Agent
