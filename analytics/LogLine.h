#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

#include "applog/Source.h"

namespace vlx::analytics {

// One log record of the given texts joined, as VEMO_LOG would make it from the same parts,
// without the statement's string stream: the reports run these on every call.
void WriteLogLine(const vemo::log::Source& source, int level,
                  std::initializer_list<std::string_view> parts);

}  // namespace vlx::analytics
