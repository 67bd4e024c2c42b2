/*
 * Checks the environment questions against real process and settings state. The elevation table
 * changes process-wide settings, so a scoped object puts them back, and a root run hands the table
 * to a child process running as nobody. The debugger tests work on a settings store in a temporary
 * folder instead of the user's own. The user identity test steers the answer through environment
 * variables and does its elevated part only as root.
 */
#include "bootstrap/Environment.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process/Process.h"
#include "bootstrap/RunAsNobody.h"
#include "bootstrap/TestTools.h"
#include "platform/Security.h"
#include "platform/SettingsStore.h"

namespace Bootstrapper {
namespace {

using platform::SettingLookup;
using platform::SettingValue;
using tests::ScopedEnv;

// Restores the settings the checks read.
class ScopedSystemSettings {
public:
    // Takes its copies on construction, so it has to be created before the first change to any of
    // the three settings.
    ScopedSystemSettings()
        : flags_(platform::GetElevationFlags()),
          startType_(platform::GetSecondaryLogonStartType()),
          groups_(Quillmar::Process::GetAdministratorGroups()) {}
    ~ScopedSystemSettings() {
        platform::SetElevationFlags(flags_);
        platform::SetSecondaryLogonStartType(startType_);
        Quillmar::Process::SetAdministratorGroups(groups_);
    }
    // A copy would restore the same settings a second time, possibly after later changes.
    ScopedSystemSettings(const ScopedSystemSettings&) = delete;
    ScopedSystemSettings& operator=(const ScopedSystemSettings&) = delete;

private:
    uint32_t flags_;
    std::optional<uint32_t> startType_;
    std::vector<std::string> groups_;
};

// The whole table, for a user who is not root: whether the user is an administrator is
// then set through the administrators' groups.
void CheckElevationTruthTable() {
    ScopedSystemSettings settings;
    // Available by default, for anybody.
    EXPECT_TRUE(IsSecondaryLogonEnabled());
    // Checked before the loop, while the settings are still untouched.
    EXPECT_TRUE(IsElevationAvailable());

    // The user belongs to this group, so naming it an administrators' group makes the user an
    // administrator, and an empty list takes that away.
    const group* own = getgrgid(getegid());
    ASSERT_NE(own, nullptr);
    const std::optional<uint32_t> kDisabled = platform::kServiceDisabled;
    const std::optional<uint32_t> kDemand = platform::kServiceDemandStart;
    const std::optional<uint32_t> kAuto = platform::kServiceAutoStart;
    const std::optional<uint32_t> kUnknown;  // the service cannot be queried
    struct Case {
        bool administrator;
        std::optional<uint32_t> startType;
        uint32_t flags;
        bool secondaryLogon;
        bool available;
    };
    // Rows read administrator, start type, flags, then the two expected answers. With the service
    // disabled and flags 1, a plain user gets no elevation while an administrator does. 0xFFFFFFFE
    // has all bits but bit 0 and gives false; 3 has bits 0 and 1 and gives true.
    for (const Case& c : {
             Case{false, kDemand, 1, true, true},
             Case{false, kAuto, 1, true, true},
             Case{false, kDemand, 0, true, false},
             Case{false, kDisabled, 1, false, false},
             Case{false, kDisabled, 0, false, false},
             Case{false, kUnknown, 1, false, false},
             Case{true, kDemand, 1, true, true},
             Case{true, kDemand, 0, true, false},
             Case{true, kDisabled, 1, false, true},
             Case{true, kDisabled, 0, false, false},
             Case{true, kUnknown, 1, false, true},
             // Only bit 0 of the flags counts.
             Case{true, kDemand, 0xFFFFFFFE, true, false},
             Case{false, kDemand, 3, true, true},
         }) {
        Quillmar::Process::SetAdministratorGroups(
            c.administrator ? std::vector<std::string>{own->gr_name} : std::vector<std::string>{});
        platform::SetSecondaryLogonStartType(c.startType);
        platform::SetElevationFlags(c.flags);
        // Names the failing row by its inputs, with "-" for a service that cannot be queried.
        const std::string label = std::to_string(c.administrator) + " " +
                                  (c.startType ? std::to_string(*c.startType) : "-") + " " +
                                  std::to_string(c.flags);
        // Stops the table when the group change did not take effect, since the elevation answers
        // of the row depend on it.
        ASSERT_EQ(IsUserAdministrator(), c.administrator) << label;
        EXPECT_EQ(IsSecondaryLogonEnabled(), c.secondaryLogon) << label;
        EXPECT_EQ(IsElevationAvailable(), c.available) << label;
    }
}

// Root is always an administrator, so root runs the table as nobody.
TEST(IsElevationAvailable, TruthTable) {
    if (geteuid() != 0) {
        CheckElevationTruthTable();
        return;
    }
    tests::TempFolder folder;
    // Mode 0755 lets the other user enter and read the folder, while writing stays with the owner.
    chmod(folder.Path().c_str(), 0755);
    std::string output;
    EXPECT_EQ(
        tests::RunTestsAsNobody("IsElevationAvailable.DISABLED_AsNobody", folder.Path(), &output),
        0)
        << output;
    // Exit code 0 is not enough: a filter that matches nothing, or a skipped test, also ends with
    // 0. One passed test proves that the table ran.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// The DISABLED_ prefix keeps this out of ordinary runs; TruthTable starts it by its full name.
TEST(IsElevationAvailable, DISABLED_AsNobody) {
    // Covers a run that turns on disabled tests under some other user.
    if (geteuid() != tests::kNobody) GTEST_SKIP() << "run by TruthTable";
    CheckElevationTruthTable();
}

class AgentDebuggerOption : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(folder_.Path().empty()); }
    // Declared before store_, whose initialiser needs the folder's path; members are built in
    // declaration order.
    tests::TempFolder folder_;
    platform::SettingsStore store_{folder_.Path() + "/config/vastmoor/settings"};
};

TEST_F(AgentDebuggerOption, CleanWithoutTheValue) {
    // No store at all: nothing is written either.
    EXPECT_TRUE(RemoveAgentDebuggerOption(store_));
    EXPECT_FALSE(std::filesystem::exists(store_.Path()));

    // The key holds other values only.
    ASSERT_TRUE(store_.Write(kAgentDebuggerKey, "GlobalFlag", SettingValue::UInt32(2)));
    EXPECT_TRUE(RemoveAgentDebuggerOption(store_));
    SettingValue value;
    EXPECT_EQ(store_.Read(kAgentDebuggerKey, "GlobalFlag", &value), SettingLookup::kFound);
    EXPECT_EQ(value, SettingValue::UInt32(2));
}

TEST_F(AgentDebuggerOption, RemovesTheValueWhateverItsType) {
    for (const SettingValue& debugger :
         {SettingValue::String("C:\\evil.exe"), SettingValue::UInt32(1)}) {
        // Keys compare without case, as the registry's do.
        ASSERT_TRUE(
            store_.Write("software\\microsoft\\windows nt\\currentversion\\image file execution "
                         "options\\agent.exe",
                         "debugger", debugger));
        // A neighbour under the same key shows that only the debugger value goes. It also keeps
        // the key in use, so the lookup below reports a missing value.
        ASSERT_TRUE(store_.Write(kAgentDebuggerKey, "GlobalFlag", SettingValue::UInt32(2)));
        EXPECT_TRUE(RemoveAgentDebuggerOption(store_));
        EXPECT_EQ(store_.Read(kAgentDebuggerKey, kAgentDebuggerValue, nullptr),
                  SettingLookup::kMissingValue);
        EXPECT_EQ(store_.Read(kAgentDebuggerKey, "GlobalFlag", nullptr), SettingLookup::kFound);
    }
}

TEST_F(AgentDebuggerOption, FailsWhenTheValueCannotBeRemoved) {
    // Written first, while the lock file still works; after the directory takes its place this
    // write would fail too.
    ASSERT_TRUE(
        store_.Write(kAgentDebuggerKey, kAgentDebuggerValue, SettingValue::String("debugger.exe")));
    // The store's writers take turns through its lock file; one that cannot be opened stops
    // every change.
    std::filesystem::remove(store_.Path() + ".lock");
    std::filesystem::create_directory(store_.Path() + ".lock");
    EXPECT_FALSE(RemoveAgentDebuggerOption(store_));
    // Reading still succeeds with the lock blocked, so the false answer means a value that stayed,
    // not one that could not be seen.
    EXPECT_EQ(store_.Read(kAgentDebuggerKey, kAgentDebuggerValue, nullptr), SettingLookup::kFound);
}

TEST(CurrentUserSidString, NamesTheUserTheRunActsFor) {
    // Both variables are overridden, since a test run started through either tool would otherwise
    // report the user who started it.
    ScopedEnv pkexec("PKEXEC_UID", nullptr);
    ScopedEnv sudo("SUDO_UID", nullptr);
    EXPECT_EQ(CurrentUserSidString(), "S-1-22-1-" + std::to_string(geteuid()));
    if (geteuid() != 0) return;
    {
        // The inner scope ends this override before the next one is set.
        ScopedEnv elevated("PKEXEC_UID", "65534");
        EXPECT_EQ(CurrentUserSidString(), "S-1-22-1-65534");
    }
    // Text that is not a number gives an empty identity, with no fall-back to root's own.
    ScopedEnv unknown("PKEXEC_UID", "nobody");
    EXPECT_EQ(CurrentUserSidString(), "");
}

}  // namespace
}  // namespace Bootstrapper
