// The program itself, run in the sandbox world with the telemetry and beacon collectors on the
// hosts of its build settings: its run start reaches both, and a collector that never answers
// holds nothing up.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "program/WorldPeers.h"
#include "tests/support/SandboxWorld.h"

namespace {

using namespace std::chrono_literals;
using ::tests::SandboxWorld;

// The run is told the newest setup build, so it asks no patch service; without a window system
// it runs on the headless back end.
std::vector<std::string> ProgramArguments() {
    return {VASTMOOR_PROGRAM_PATH, "--latestversion=2254"};
}

SandboxWorld::Options WorldWithCollectors() {
    SandboxWorld::Options options;
    options.peers = {"telemetry", "beacon"};
    options.env = {{"DISPLAY", std::nullopt}, {"VASTMOOR_WINDOW_BACKEND", "headless"}};
    return options;
}

// Waits until the condition holds or the program has ended, for at most timeout; the program's
// end is the wait's clock.
bool WaitFor(SandboxWorld& world, const std::function<bool()>& condition,
             std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (world.WaitExit(200ms)) return condition();
    }
    return true;
}

TEST(AnalyticsWorld, TheRunStartReachesTheTelemetryAndBeaconCollectors) {
    SandboxWorld world(ProgramArguments(), WorldWithCollectors());
    ASSERT_TRUE(world.Started());
    const auto telemetry = [&] { return world.PeerLog("telemetry"); };
    const auto beacon = [&] { return world.PeerLog("beacon"); };
    const bool seen = WaitFor(
        world,
        [&] {
            return telemetry().find("\"message_type\": \"VEMO.BI.BootstrapperSession\"") !=
                       std::string::npos &&
                   beacon().find("/__utm.gif") != std::string::npos;
        },
        120s);
    if (world.WaitExit(0s) && world.Refused()) GTEST_SKIP() << world.WorldOutput();
    world.Kill();
    ASSERT_TRUE(seen) << world.WorldOutput() << world.Output() << "\ntelemetry:\n"
                      << telemetry() << "\nbeacon:\n"
                      << beacon();
    EXPECT_NE(telemetry().find("step: \\\"setup-start\\\""), std::string::npos) << telemetry();
    EXPECT_NE(beacon().find("\"utmp\", \"/APP/bootstrapper/setup-start/\""), std::string::npos)
        << beacon();
}

TEST(AnalyticsWorld, ASilentTelemetryServiceDoesNotHoldTheProgramsEnd) {
    SandboxWorld::Options options = WorldWithCollectors();
    options.peers = {"beacon"};
    options.peerJson = {program_tests::SilentTelemetryPeer()};
    SandboxWorld world(ProgramArguments(), options);
    ASSERT_TRUE(world.Started());
    // Well past the exit's drain deadline, and far short of the world's own time-out.
    const std::optional<int> exited = world.WaitExit(120s);
    if (exited && world.Refused()) GTEST_SKIP() << world.WorldOutput();
    const std::string telemetry = world.PeerLog("telemetry");
    world.Kill();
    ASSERT_TRUE(exited) << "the program waited on the silent service\n" << world.WorldOutput();
    const std::optional<SandboxWorld::End> end = world.ProgramEnd();
    ASSERT_TRUE(end) << world.WorldOutput();
    EXPECT_FALSE(end->signal) << world.Output();
    // The service was reached, and then never answered.
    EXPECT_NE(telemetry.find("\"message_type\": \"VEMO.BI.BootstrapperSession\""),
              std::string::npos)
        << telemetry;
}

}  // namespace
