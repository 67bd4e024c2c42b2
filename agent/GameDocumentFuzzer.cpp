// A game document, progress reply or install form of any bytes through the model's readers: a
// text that reads as an object reads and merges without a fault, and reading or merging the
// same reply a second time changes nothing. The operations reported are the object elements'
// first string members, and the answer written from the text as install parameters reads back.
#include <map>
#include <string>
#include <string_view>

#include "agent/InstallModel.h"
#include "json/Reader.h"
#include "tests/support/FuzzSupport.h"

namespace {

class RecordingOperations : public Agent::GameOperations {
public:
    std::map<std::string, std::string> paths;

    bool PollOperationAt(const std::string& name, const std::string& path) override {
        std::string& held = paths[name];
        if (held == path) return false;
        held = path;
        return true;
    }
    void TriggerVersionCheck() override { ++versionChecks; }
    int versionChecks = 0;
};

size_t ObjectElementsWithAString(const json::Object& reply) {
    auto operations = reply.Find("operations");
    if (operations == reply.End() || !operations->element.Is<json::Array>()) return 0;
    size_t count = 0;
    for (const json::UnknownElement& item : operations->element.ConstCast<json::Array>()) {
        if (!item.Is<json::Object>()) continue;
        for (const auto& member : item.ConstCast<json::Object>()) {
            if (member.element.Is<json::String>()) {
                ++count;
                break;
            }
        }
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), data ? size : 0);
    json::Object reply;
    try {
        json::Reader::Read(reply, text);
    } catch (const json::Exception&) {
        return 0;
    }

    const Agent::GameDocument document = Agent::ReadGameDocument(reply);
    FUZZ_CHECK(document.operations.size() == ObjectElementsWithAString(reply));

    Agent::Scoped<Agent::GameResource> resource(new Agent::GameResource("fuzz", false));
    RecordingOperations operations;
    const int first = Agent::MergeGameDocument(*resource, document, operations);
    FUZZ_CHECK((first & Agent::kGameReportFirst) != 0 && (first & Agent::kGameReportData) != 0);
    const Agent::ServerFields held = resource->Data()->ServerSnapshot();
    FUZZ_CHECK(held.known && held.changed);
    FUZZ_CHECK(operations.versionChecks <= 1);
    FUZZ_CHECK(Agent::MergeGameDocument(*resource, Agent::ReadGameDocument(reply), operations) ==
               0);

    Agent::ServerData server;
    Agent::UpdateServerData(reply, server);
    FUZZ_CHECK(!Agent::UpdateServerData(reply, server));

    Agent::InstallProgressInfo progress;
    Agent::ReadInstallProgressInfo(reply, progress);
    FUZZ_CHECK(!Agent::ReadInstallProgressInfo(reply, progress));
    FUZZ_CHECK(progress.previousError == progress.error);

    Agent::InstallForm form;
    const bool formRead = Agent::ReadInstallForm(reply, form);
    if (formRead) {
        const auto finalized = reply.Find("finalized");
        FUZZ_CHECK(form.finalized == (finalized != reply.End() && finalized->element == true));
    }

    Agent::RequestFields request;
    const int marks = Agent::ApplyInstallParameters(request, reply);
    FUZZ_CHECK((marks & ~(Agent::kParametersTriggerInstall | Agent::kParametersRequestChanged)) ==
               0);
    FUZZ_CHECK(Agent::ApplyInstallParameters(request, reply) == 0 ||
               reply.Find("force_interrupt") != reply.End() ||
               reply.Find("add_language") != reply.End() ||
               reply.Find("remove_language") != reply.End());
    const std::string answer = Agent::WriteInstallForm(request);
    // Control bytes are written as \u escapes, which the reader does not take back.
    if (answer.find("\\u00") == std::string::npos) {
        json::Object written;
        try {
            json::Reader::Read(written, answer);
        } catch (const json::Exception&) {
            FUZZ_CHECK(false);
        }
    }
    return 0;
}
