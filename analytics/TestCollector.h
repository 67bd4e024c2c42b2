#pragma once
// The sandbox's telemetry and beacon collector (tools/sandbox/collector.py) on 127.0.0.1 and a
// free port, for the analytics tests, with the requests it recorded. Test code only; the test
// program is built with sandbox_peer_test_settings.
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "json/Lookup.h"
#include "json/Reader.h"
#include "tests/support/Peer.h"
#include "tests/support/TempFolder.h"

namespace vlx::analytics::test {

// One recorded request: the members the tests read.
struct Recorded {
    std::string method, target, form, path, requestLine;
    std::vector<std::string> headerLines;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // the body's base64, as recorded
    double bodyBytes = -1;
    json::Object whole;

    // The value of the first header of that name (exact case), or "" when none.
    std::string Header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) return value;
        }
        return {};
    }
    bool HasHeader(const std::string& name) const {
        for (const auto& header : headers) {
            if (header.first == name) return true;
        }
        return false;
    }
};

class TestCollector {
public:
    // behaviours: the collector's --behaviour objects, as JSON texts.
    explicit TestCollector(const std::vector<std::string>& behaviours = {},
                           const std::string& protoDir = {})
        : folder_("vastmoor-collector"), record_(folder_.Path() + "/record.jsonl"),
          peer_(Arguments(record_, behaviours, protoDir)) {}

    bool Ready() const { return peer_.Ready(); }
    int Port() const { return peer_.Port(); }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(Port()) + path;
    }
    void Stop() { peer_.Stop(); }

    // Every request recorded so far, in arrival order. The collector records a request before
    // it answers, so whatever a finished transfer sent is here.
    std::vector<Recorded> Records() const {
        std::vector<Recorded> records;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            Recorded record;
            json::Reader::Read(record.whole, line);
            json::TryGetString(record.whole, "method", record.method);
            json::TryGetString(record.whole, "target", record.target);
            json::TryGetString(record.whole, "form", record.form);
            json::TryGetString(record.whole, "path", record.path);
            json::TryGetString(record.whole, "request_line", record.requestLine);
            json::TryGetString(record.whole, "body_base64", record.body);
            json::TryGetDouble(record.whole, "body_bytes", record.bodyBytes);
            const auto lines = record.whole.Find("header_lines");
            if (lines != record.whole.end()) {
                for (const auto& item : lines->element.ConstCast<json::Array>()) {
                    record.headerLines.push_back(item.ConstCast<json::String>().Value());
                }
            }
            const auto headers = record.whole.Find("headers");
            if (headers != record.whole.end()) {
                for (const auto& pair : headers->element.ConstCast<json::Array>()) {
                    const auto& both = pair.ConstCast<json::Array>();
                    auto at = both.begin();
                    std::string name = at->ConstCast<json::String>().Value();
                    ++at;
                    record.headers.emplace_back(std::move(name),
                                                at->ConstCast<json::String>().Value());
                }
            }
            records.push_back(std::move(record));
        }
        return records;
    }

private:
    static std::vector<std::string> Arguments(const std::string& record,
                                              const std::vector<std::string>& behaviours,
                                              const std::string& protoDir) {
        std::vector<std::string> argv{"/usr/bin/python3", tests::SandboxPath("collector.py"),
                                      "--address", "127.0.0.1", "--record", record};
        for (const std::string& behaviour : behaviours) {
            argv.push_back("--behaviour");
            argv.push_back(behaviour);
        }
        if (!protoDir.empty()) {
            argv.push_back("--proto-dir");
            argv.push_back(protoDir);
        }
        return argv;
    }

    tests::TempFolder folder_;
    std::string record_;
    tests::Peer peer_;
};

}  // namespace vlx::analytics::test
