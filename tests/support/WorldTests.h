#pragma once
// Tests of a test program that run again inside the sandbox world, for what only the world gives:
// its host names, a network of nothing but loopback, a PID namespace without the machine's other
// programs. Test code only; built with sandbox_world_test_settings.
//
//     class ConnectBody : public tests::WorldBody {};   // skips outside the world
//     WORLD_TESTS(ConnectBody)                          // runs ConnectBody.* inside, as one test
//     TEST_F(ConnectBody, LateListener) { ... }
//
// (or RunTestsInWorld with a filter of its own, and TEST_ONLY_IN_WORLD in a plain test).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/SandboxWorld.h"

namespace tests {

// Set in the environment of the program's run inside the world.
inline constexpr char kInWorldMarker[] = "VASTMOOR_TESTS_IN_WORLD";

inline bool InWorld() {
    return std::getenv(kInWorldMarker) != nullptr;
}

// A fixture whose tests run only inside the world; pair it with WORLD_TESTS.
class WorldBody : public ::testing::Test {
protected:
    void SetUp() override {
        if (!InWorld()) GTEST_SKIP() << "runs inside the sandbox world only";
    }
};

// Runs the tests of this program that the filter names inside a world of their own (as the
// world's ordinary user, with its own home and XDG folders) and fails with their output unless
// every one of them passed: none failed, none skipped. Skips when the machine refuses the
// world's namespaces.
inline void RunTestsInWorld(const std::string& filter, SandboxWorld::Options options = {}) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    options.env.push_back({kInWorldMarker, "1"});
    SandboxWorld world({self, "--gtest_filter=" + filter}, options);
    ASSERT_TRUE(world.Started()) << world.WorldOutput();
    const std::optional<int> code =
        world.WaitExit(std::chrono::seconds(static_cast<int64_t>(options.timeoutSeconds) + 60));
    ASSERT_TRUE(code) << "the world did not end\n" << world.WorldOutput() << world.Output();
    if (world.Refused()) GTEST_SKIP() << world.WorldOutput();
    const std::string output = world.Output();
    EXPECT_EQ(*code, 0) << output << world.WorldOutput();
    EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output << world.WorldOutput();
    EXPECT_EQ(output.find("[  FAILED  ]"), std::string::npos) << output;
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
}

}  // namespace tests

// For a plain test that runs only inside the world (started by RunTestsInWorld with a filter).
#define TEST_ONLY_IN_WORLD() \
    if (!::tests::InWorld()) GTEST_SKIP() << "runs inside the sandbox world only"

// One test that runs every test of the fixture inside one world.
#define WORLD_TESTS(Fixture) \
    TEST(Fixture##InTheWorld, AllPass) { ::tests::RunTestsInWorld(#Fixture ".*"); }
