/*
 * Checks the one-line text form of the exceptions, and that an agent error keeps its code, agent
 * code and details when it is caught through the base class and copied.
 */
#include "bootstrap/BootstrapperException.h"

#include <gtest/gtest.h>

#include <sstream>

namespace Bootstrapper {
namespace {

// Goes through operator<<, so the cases check the whole line, code and details together.
std::string TextForm(const BootstrapperException& e) {
    std::ostringstream out;
    out << e;
    return out.str();
}

TEST(BootstrapperException, TextForms) {
    struct Case {
        BootstrapperException e;
        const char* expected;
    };
    // The codes come out in hexadecimal: 12 ends in 0C, 2602 in A2A and 1000 in 3E8. In the last
    // case Z (0x5A) sorts before m (0x6D), and the byte 0xC3 after both, because std::string
    // compares bytes as unsigned.
    const Case cases[] = {
        {BootstrapperException(12), "BootstrapperException(code=QLMVLMBTS0000000C, details={})"},
        {AgentException(2602, {{"filename", "a.exe"}}),
         "AgentException(code=QLMVLMAGT00000A2A, details={filename=a.exe})"},
        {BootstrapperException(15, {{"b", "2"}, {"a", "1"}}),
         "BootstrapperException(code=QLMVLMBTS0000000F, details={a=1,b=2})"},
        // Code 1000 without an agent code (as --agenterror raises it) is the bootstrapper's.
        {BootstrapperException(1000), "BootstrapperException(code=QLMVLMBTS000003E8, details={})"},
        {AgentException(0), "BootstrapperException(code=QLMVLMBTS000003E8, details={})"},
        // Values are written as they are, keys in byte order.
        {BootstrapperException(2000, {{"message", "a=b, {c}"}, {"\xC3\xA9", "x"}, {"Z", ""}}),
         "BootstrapperException(code=QLMVLMBTS000007D0, details={Z=,message=a=b, {c},\xC3\xA9=x})"},
    };
    for (const Case& c : cases) EXPECT_EQ(TextForm(c.e), c.expected);
    EXPECT_EQ(FormatDetailsMap({}), "{}");
    EXPECT_EQ(FormatDetailsMap({{"a", "1"}, {"b", "2"}}), "{a=1,b=2}");
}

TEST(BootstrapperException, AgentExceptionsAreCaughtAsBootstrapperExceptions) {
    try {
        throw AgentException(2602, {{"filename", "x"}});
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.Code(), kAgentReportedError);
        EXPECT_EQ(e.AgentCode(), 2602);
        const BootstrapperException copy = e;  // copies keep all three parts
        EXPECT_EQ(copy.Code(), 1000);
        EXPECT_EQ(copy.AgentCode(), 2602);
        EXPECT_EQ(copy.Details(), (ErrorDetails{{"filename", "x"}}));
        // what() is not overridden, so it gives the standard library's text; the code and the
        // details need operator<< or the accessors.
        EXPECT_STREQ(e.what(), std::exception().what());
    }
    const BootstrapperException plain(35, {{"k", "v"}});
    EXPECT_EQ(plain.AgentCode(), 0);
}

}  // namespace
}  // namespace Bootstrapper
