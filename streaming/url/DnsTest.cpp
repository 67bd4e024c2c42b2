// Host lookups. Only names this machine answers itself are asked here (the hosts file and
// dotted addresses); names only DNS could answer are asked inside the sandbox world.
#include "streaming/url/Dns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Quillmar::URL {
namespace {

TEST(ResolveHostAddresses, AnswersFromThisMachine) {
    std::vector<std::string> out;
    ASSERT_TRUE(ResolveHostAddresses("127.0.0.9", &out));
    EXPECT_EQ(out, std::vector<std::string>{"127.0.0.9"});
    out.clear();
    ASSERT_TRUE(ResolveHostAddresses("localhost", &out));
    // IPv4 only, each address once.
    EXPECT_NE(std::find(out.begin(), out.end(), "127.0.0.1"), out.end());
    for (const std::string& address : out) {
        EXPECT_EQ(address.find(':'), std::string::npos) << address;
        EXPECT_EQ(std::count(out.begin(), out.end(), address), 1) << address;
    }
}

TEST(ResolveHostAddresses, AppendsNewAddressesInOrderAndLeavesFailuresOut) {
    const HostResolver previous = SetHostResolver(
        [](const std::string& host, std::vector<std::string>* out) {
            if (host != "mirrors.test") return false;
            *out = {"10.0.0.2", "10.0.0.1", "10.0.0.2", "10.0.0.3"};
            return true;
        });
    std::vector<std::string> out = {"10.0.0.3"};
    EXPECT_TRUE(ResolveHostAddresses("mirrors.test", &out));
    EXPECT_EQ(out, (std::vector<std::string>{"10.0.0.3", "10.0.0.2", "10.0.0.1"}));
    EXPECT_FALSE(ResolveHostAddresses("other.test", &out));
    EXPECT_EQ(out.size(), 3u);
    EXPECT_FALSE(ResolveHostAddresses("mirrors.test", nullptr));

    // Giving the system's lookup back.
    EXPECT_TRUE(SetHostResolver(previous));
    out.clear();
    EXPECT_TRUE(ResolveHostAddresses("127.0.0.9", &out));
    EXPECT_EQ(out, std::vector<std::string>{"127.0.0.9"});
}

}  // namespace
}  // namespace Quillmar::URL
