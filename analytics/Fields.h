#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vlx::analytics {

// Per-sink switches. Nothing in the program changes the defaults.
struct SinkOptions {
    uint8_t enabled = 1;
    uint8_t logPacket = 0;       // the telemetry log line also carries the message's text form
    uint8_t handleResponse = 0;  // a response callback logs each request's HTTP status
};

// Typed fields streamed into an event; sinks keep a field when its name and kind are ones they
// know, byte for byte.
struct StringField {
    std::string name;
    std::string value;
};

struct Int32Field {
    std::string name;
    int32_t value = 0;
};

struct BoolField {
    std::string name;
    bool value = false;
};

struct UInt64Field {
    std::string name;
    uint64_t value = 0;
};

struct CustomVariable {
    int32_t index = 0;
    std::string name;
    int32_t scope = 0;
    std::string value;
};

struct CustomVariables {
    std::string name = "custom_variables";
    std::vector<CustomVariable> variables;
};

// The low 32 bits set: the session id before a run has started. A session text that does not
// parse gives all 64 bits set instead, which is not this marker.
inline constexpr uint64_t kSessionIdNotSet = 4294967295ull;

struct SessionInfo {
    bool isIgrMode = false;
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    uint64_t sessionId = kSessionIdNotSet;
    uint64_t visitorSeed = 0;
    std::string version;  // empty until the run has started
    std::string locale;   // four letters, e.g. "enUS"
    std::string region;   // the locale's region code, e.g. "US"
};

}  // namespace vlx::analytics
