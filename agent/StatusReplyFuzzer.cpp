// The status reply reader over any text, and the listener table reader over the same bytes:
// neither crashes, and what the status reader accepts keeps within the members' limits.
#include <string_view>

#include "agent/AgentRequest.h"
#include "agent/StatusCheck.h"
#include "tests/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), data ? size : 0);
    Agent::AgentStatus status;
    if (Agent::ReadStatusReply(text, &status)) {
        FUZZ_CHECK(text.size() <= Agent::kMaxStatusReply);
        FUZZ_CHECK(status.version.size() <= Agent::kMaxVersionLength);
        FUZZ_CHECK(!status.authorization || status.authorization->size() <= Agent::kMaxAuthorizationLength);
        FUZZ_CHECK(!status.session || status.session->size() <= Agent::kMaxSessionLength);
    }
    for (bool v6 : {false, true}) {
        for (uint32_t uid : Agent::LoopbackListenerUids(text, 1119, v6)) (void)uid;
    }
    return 0;
}
