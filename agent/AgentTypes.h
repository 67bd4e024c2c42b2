#pragma once
// Records of the install model that the interfaces pass along. They are reference counted and
// travel in Scoped holders.
#include "json/Element.h"

namespace Agent {

class LocalRequestInfo;     // an install request
class GameResource;         // the client's record of one game of the agent
class GameData;             // what the agent last reported about a game
class ServerData;           // the agent's side of a game's data
class InstallProgressInfo;  // progress of an install, update or backfill
class InstallForm;          // the form the agent asks to be filled in before an install

// A parsed JSON object handed over as install parameters.
using ParsedData = json::Object;

}  // namespace Agent
