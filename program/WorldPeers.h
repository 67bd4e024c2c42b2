#pragma once
// Peers of the program world tests that the world's own table does not have.
#include <string>

namespace program_tests {

// The world's telemetry peer, but taking the submit requests and answering none of them.
inline std::string SilentTelemetryPeer() {
    return R"({"name": "telemetry", "host": "telemetry.quillmar.example", "port": 3724,)"
           R"( "command": ["/usr/bin/python3", "-B", "{sandbox}/collector.py", "--address",)"
           R"( "{address}", "--port", "{port}", "--behaviour",)"
           R"( "{\"path\": \"/submit/VEMO_APP\", \"mode\": \"silent\"}"]})";
}

}  // namespace program_tests
