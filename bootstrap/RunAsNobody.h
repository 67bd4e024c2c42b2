#pragma once
// Runs tests of this test binary as the unprivileged user nobody, for the checks that root
// passes whatever the permissions say. Test code only.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "bootstrap/TestTools.h"
#include "tests/support/ScopedEnv.h"

namespace Bootstrapper::tests {

inline constexpr uint32_t kNobody = 65534;

// Runs the tests that match filter (disabled ones included: the tests run this way are
// disabled so that a plain run skips them) as uid and gid 65534 without other groups, through
// setpriv, from a link to this binary in folder, which nobody must be able to enter. Returns
// the exit status, with the tests' output in *output.
inline int RunTestsAsNobody(const std::string& filter, const std::string& folder,
                            std::string* output) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string copy = folder + "/bootstrap_tests";
    std::error_code ignored;
    if (link(self.c_str(), copy.c_str()) != 0) std::filesystem::copy_file(self, copy, ignored);
    const std::string log = folder + "/output.txt";
    const int status =
        RunTool({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy,
                 "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter},
                log);
    *output = ReadFileText(log);
    return status;
}

using ::tests::ScopedEnv;

}  // namespace Bootstrapper::tests
