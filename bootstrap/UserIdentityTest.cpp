/*
 * Checks the user id against the real settings store, which the fixture points at a temporary
 * folder through XDG_CONFIG_HOME. The tests write values directly with Store() and read them back
 * through the functions under test, or the other way round, so both sides must agree on key, value
 * name and type. They cover first use, each kind of stored value and a store that cannot be
 * written.
 */
#include "bootstrap/UserIdentity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bootstrap/TestTools.h"
#include "platform/SettingsStore.h"

namespace Bootstrapper {
namespace {

using platform::SettingLookup;
using platform::SettingsStore;
using platform::SettingValue;

// Each test gets a settings folder of its own through $XDG_CONFIG_HOME.
class UserIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        // The value is copied into savedConfig_ before setenv runs, because changing the
        // environment may invalidate the pointer from getenv.
        const char* saved = std::getenv("XDG_CONFIG_HOME");
        hadConfig_ = saved != nullptr;
        if (hadConfig_) savedConfig_ = saved;
        setenv("XDG_CONFIG_HOME", folder_.Path().c_str(), 1);
    }
    void TearDown() override {
        hadConfig_ ? setenv("XDG_CONFIG_HOME", savedConfig_.c_str(), 1)
                   : unsetenv("XDG_CONFIG_HOME");
    }
    static SettingsStore Store() { return SettingsStore::ForCurrentUser(); }

    tests::TempFolder folder_;
    // Keeps a variable that was unset apart from one that was set but empty, so that TearDown
    // restores the right one.
    bool hadConfig_ = false;
    std::string savedConfig_;
};

TEST_F(UserIdentity, IsMadeOnceAndKept) {
    // Starting from a non-empty text shows that a failed read clears it.
    std::string id = "stale";
    EXPECT_FALSE(ReadUserUuid(id));
    EXPECT_EQ(id, "");

    const std::string made = GetOrCreateUserUuid();
    EXPECT_EQ(made.size(), 36u);
    SettingValue stored;
    ASSERT_EQ(Store().Read(kUserIdKey, kUserIdValue, &stored), SettingLookup::kFound);
    EXPECT_EQ(stored, SettingValue::String(made));
    EXPECT_EQ(GetOrCreateUserUuid(), made);
    ASSERT_TRUE(ReadUserUuid(id));
    EXPECT_EQ(id, made);
}

TEST_F(UserIdentity, ReadsWhatTheStoreHolds) {
    struct Case {
        const char* what;
        SettingValue value;
        bool readable;
        std::string text;
    };
    // 64 and 65 bytes lie on either side of kMaxUserIdLength. 4294967295 would come out as -1 if
    // the number were treated as signed. The empty string is readable, yet it still leads to a new
    // id below.
    const Case cases[] = {
        {"number", SettingValue::UInt32(42), true, "42"},
        {"largest number", SettingValue::UInt32(4294967295u), true, "4294967295"},
        {"64 bytes", SettingValue::String(std::string(64, 'x')), true, std::string(64, 'x')},
        {"65 bytes", SettingValue::String(std::string(65, 'x')), false, ""},
        {"empty", SettingValue::String(""), true, ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Store().Write(kUserIdKey, kUserIdValue, c.value)) << c.what;
        std::string id = "stale";
        EXPECT_EQ(ReadUserUuid(id), c.readable) << c.what;
        EXPECT_EQ(id, c.text) << c.what;

        // What cannot be read, or is empty, is replaced by a new id.
        const std::string got = GetOrCreateUserUuid();
        if (c.readable && !c.text.empty()) {
            EXPECT_EQ(got, c.text) << c.what;
        } else {
            EXPECT_EQ(got.size(), 36u) << c.what;
            // The new id must have overwritten the value that was refused, so a plain read now
            // finds it.
            ASSERT_TRUE(ReadUserUuid(id));
            EXPECT_EQ(id, got) << c.what;
        }
    }

    // Another value in the key is not the id.
    ASSERT_TRUE(Store().Delete(kUserIdKey, kUserIdValue));
    // This write makes sure the key exists, so the read below fails for want of the value and not
    // of the key.
    ASSERT_TRUE(Store().Write(kUserIdKey, "Other", SettingValue::String("not the id")));
    std::string id;
    EXPECT_FALSE(ReadUserUuid(id));
}

TEST_F(UserIdentity, AFailingStoreStillGivesAnId) {
    // The settings folder cannot be made under a file.
    const std::string blocker = folder_.Path() + "/blocker";
    // The temporary stream closes at the end of the statement, so the file is there before the
    // variable names it as the settings folder.
    std::ofstream(blocker) << "a file";
    setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
    EXPECT_FALSE(WriteUserUuid("X"));
    const std::string first = GetOrCreateUserUuid();
    EXPECT_EQ(first.size(), 36u);
    EXPECT_NE(GetOrCreateUserUuid(), first);  // nothing was kept
}

}  // namespace
}  // namespace Bootstrapper
