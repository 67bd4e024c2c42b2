#pragma once
#include <cstdint>

namespace Agent {

// The kinds of operation the agent runs for a game.
enum AgentOpType : int32_t {
    kOpNone = 0,  // an operation name the client does not know
    kOpInstallOrUpdate = 1,
    kOpVersion = 2,
    kOpGameSession = 3,  // a launch
    kOpRepair = 4,
    kOpUninstall = 5,
    kOpDeleteInstallResource = 6,
    kOpBackfill = 7,
    kOpMove = 8,
    kOpModify = 9,
    kOpRegister = 10,
    kOpCreateShortcut = 11,
};

enum OperationStatus : int32_t {
    kOperationEnded = 0,
    kOperationActive = 1,
    kOperationEndedPaused = 2,  // ended after a pause request
};

enum InstallType : int32_t {
    kInstallDownload = 0,
    kInstallFromTome = 1,  // from an installer tome on disk
};

// How a registration's instructions travel.
enum InstructionsDataType : int32_t {
    kInstructionsUrl = 0,   // sent as "instructions_url"
    kInstructionsJson = 1,  // the text of a JSON object whose members are sent
};

}  // namespace Agent
