#pragma once
// The records of the install model that the interfaces pass along, in Scoped holders.
#include "agent/InstallModel.h"
#include "json/Element.h"

namespace Agent {

// A parsed JSON object handed over as install parameters.
using ParsedData = json::Object;

}  // namespace Agent
