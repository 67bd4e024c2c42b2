/*
 * Checks the settings store against real files in a temporary folder that each test gets and
 * deletes. The tests drive the store through Read, Write and Delete, then look at LastError and at
 * the bytes and modes on disk. Damaged stores are planted as raw text, bypassing the writer. Two
 * threads test the lock, and the choice of the user's store is tested by changing environment
 * variables of the process.
 */
#include "platform/SettingsStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/ErrorCodes.h"

namespace platform {
namespace {

// To the store a key is one flat text; backslashes and spaces are plain bytes that need no escape.
constexpr const char kKey[] = "Software\\Quillmar Entertainment\\Quillmar Error";

class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/settingsstore.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // The folders below root_ are not made here, so the first Write has to make them.
        path_ = root_ + "/config/vastmoor/settings";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    static std::string Contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void Plant(const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
        std::ofstream(path_, std::ios::binary) << text;
    }

    std::string root_;
    std::string path_;
};

TEST_F(SettingsStoreTest, TellsMissingKeyFromMissingValue) {
    SettingsStore store(path_);
    SettingValue value;
    // Cleared so that the code checked next can only come from this Read.
    SetLastError(0);
    EXPECT_EQ(store.Read(kKey, "UserUUID", &value), SettingLookup::kMissingKey);  // no file yet
    EXPECT_EQ(LastError(), kErrorFileNotFound);

    ASSERT_TRUE(store.Write(kKey, "Other", SettingValue::String("x")));
    SetLastError(0);
    EXPECT_EQ(store.Read(kKey, "UserUUID", &value), SettingLookup::kMissingValue);
    EXPECT_EQ(LastError(), kErrorFileNotFound);
    EXPECT_EQ(store.Read("Software\\Elsewhere", "UserUUID", &value), SettingLookup::kMissingKey);

    // Removing the last value leaves the key.
    ASSERT_TRUE(store.Delete(kKey, "Other"));
    EXPECT_EQ(store.Read(kKey, "Other", &value), SettingLookup::kMissingValue);
    EXPECT_FALSE(store.Delete(kKey, "Other"));
    EXPECT_EQ(LastError(), kErrorFileNotFound);
    EXPECT_FALSE(store.Delete("Software\\Elsewhere", "Other"));
    // Nothing makes the folder for a removal, so this fails at the lock file, not at a missing
    // key.
    EXPECT_FALSE(SettingsStore(root_ + "/none/settings").Delete(kKey, "Other"));
    EXPECT_EQ(LastError(), kErrorFileNotFound);
}

TEST_F(SettingsStoreTest, KeepsTypesAndBytes) {
    // Starts with text that looks like an escape: the '%' is written as "%25", so "%41" comes back
    // as text and not as 'A'. The NUL inside is why the length is taken from sizeof, less the
    // final NUL.
    static const char kAwkward[] = "%41=[x]\n\r\t\x7f\0end\xc3\xa9";
    struct Case {
        const char* name;
        SettingValue value;
    };
    const Case cases[] = {
        {"empty", SettingValue::String("")},
        {"uuid", SettingValue::String("0F8E3C2A-1B4D-4E5F-8A9B-0C1D2E3F4A5B")},
        // Every byte the line format itself uses, and UTF-8.
        {"awkward", SettingValue::String(std::string(kAwkward, sizeof kAwkward - 1))},
        {"zero", SettingValue::UInt32(0)},
        {"answer", SettingValue::UInt32(42)},
        {"largest", SettingValue::UInt32(UINT32_MAX)},
        {"na=me[]%\n", SettingValue::String("name with format bytes")},
        {"", SettingValue::String("the key's default value")},
    };
    {
        SettingsStore store(path_);
        for (const Case& c : cases) ASSERT_TRUE(store.Write(kKey, c.name, c.value)) << c.name;
    }
    SettingsStore reread(path_);
    for (const Case& c : cases) {
        SettingValue value;
        ASSERT_EQ(reread.Read(kKey, c.name, &value), SettingLookup::kFound) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }

    // A value changes type when written again; names compare without case and keep the case
    // they were made with.
    ASSERT_TRUE(reread.Write(kKey, "ANSWER", SettingValue::String("forty-two")));
    SettingValue value;
    ASSERT_EQ(reread.Read("software\\QUILLMAR entertainment\\quillmar error", "Answer", &value),
              SettingLookup::kFound);
    EXPECT_EQ(value, SettingValue::String("forty-two"));
    // The raw line shows both effects: the type letter went from u to s, and the name is still in
    // the lower case of its first write.
    EXPECT_NE(Contents(path_).find("s answer=forty-two\n"), std::string::npos);

    EXPECT_FALSE(reread.Write("", "x", SettingValue::UInt32(1)));
    EXPECT_EQ(LastError(), kErrorInvalidParameter);
    SettingValue strange = SettingValue::UInt32(1);
    strange.type = static_cast<SettingType>(3);
    EXPECT_FALSE(reread.Write(kKey, "x", strange));
}

TEST_F(SettingsStoreTest, ReplacesTheFileWhole) {
    SettingsStore store(path_);
    ASSERT_TRUE(store.Write(kKey, "UserUUID", SettingValue::String("first")));
    const std::string before = Contents(path_);
    struct stat folder {};
    ASSERT_EQ(stat((root_ + "/config/vastmoor").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // A reader that opened the old file keeps reading all of the old file.
    const int oldFd = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(oldFd, 0);
    ASSERT_TRUE(store.Write(kKey, "UserUUID", SettingValue::String("second")));
    // The 16 spare bytes would show a file that had grown. Rewriting in place would also put
    // "second" where "first" was.
    std::string old(before.size() + 16, '\0');
    const ssize_t n = pread(oldFd, old.data(), old.size(), 0);
    close(oldFd);
    ASSERT_GE(n, 0);
    old.resize(size_t(n));
    EXPECT_EQ(old, before);
    EXPECT_NE(Contents(path_), before);

    struct stat file {};
    ASSERT_EQ(stat(path_.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".new"));

    // A store folder that cannot be made fails the write and creates nothing.
    std::ofstream(root_ + "/blocker") << "a file";
    // stat below a plain file fails with ENOTDIR, not ENOENT, so MakeFolders gives up before it
    // creates anything.
    SettingsStore blocked(root_ + "/blocker/vastmoor/settings");
    EXPECT_FALSE(blocked.Write(kKey, "UserUUID", SettingValue::String("x")));
    EXPECT_NE(LastError(), 0u);
}

TEST_F(SettingsStoreTest, CorruptFilesAreReportedAndReplacedOnWrite) {
    const std::string header = "vastmoor-settings 1\n";
    // Each text breaks a rule of Parse: the header, the final line feed, a key before values, the
    // escapes, the number range, the type letter, or keys and names unique without case.
    // 4294967296 is one more than a uint32_t holds.
    const std::string corrupt[] = {
        "",
        "not a store at all\n",
        std::string("\0\0\0\0", 4),
        header + "[" + kKey + "]\ns UserUUID=cut short",  // no final line feed
        header + "s UserUUID=before any key\n",
        header + "[k]\ns bad=%4\n",
        header + "[k]\ns bad=%41\n",  // an escape of a byte that needs none
        header + "[k]\ns raw=a=b\n",
        header + "[k]\nu n=4294967296\n",
        header + "[k]\nu n=-1\n",
        header + "[k]\nu n=\n",
        header + "[k]\nx n=1\n",
        header + "[k]\ns n=1\ns N=2\n",  // the same name twice
        header + "[k]\n[K]\n",
        header + "[]\n",
    };
    for (const std::string& text : corrupt) {
        Plant(text);
        SettingsStore store(path_);
        SettingValue value;
        EXPECT_EQ(store.Read("k", "n", &value), SettingLookup::kFailed) << text;
        EXPECT_EQ(LastError(), kErrorBadDatabase) << text;
        EXPECT_FALSE(store.Delete("k", "n")) << text;
        // The failed Delete must leave the damaged bytes for the write below to keep aside.
        EXPECT_EQ(Contents(path_), text);

        ASSERT_TRUE(store.Write(kKey, "UserUUID", SettingValue::String("fresh"))) << text;
        // Holds this round's text only if the link from the round before was removed first, as
        // link does not overwrite.
        EXPECT_EQ(Contents(path_ + ".corrupt"), text);
        ASSERT_EQ(store.Read(kKey, "UserUUID", &value), SettingLookup::kFound);
        EXPECT_EQ(value.text, "fresh");
        // Some texts contain a readable "[k]" before the bad line; it must not leak into the new
        // store.
        EXPECT_EQ(store.Read("k", "n", &value), SettingLookup::kMissingKey);
    }

    // A file beyond the size limit is not read at all.
    Plant(header);
    // truncate extends the file with zero bytes to one byte past the limit, so the size check
    // answers before any parsing.
    ASSERT_EQ(truncate(path_.c_str(), off_t(SettingsStore::kMaxStoreBytes) + 1), 0);
    EXPECT_EQ(SettingsStore(path_).Read("k", "n", nullptr), SettingLookup::kFailed);
    EXPECT_EQ(LastError(), kErrorBadDatabase);

    // A folder where the file should be is an error of its own, not corruption.
    std::filesystem::remove(path_);
    std::filesystem::create_directory(path_);
    // Opening a folder for reading succeeds, so it is the file type check that refuses it.
    EXPECT_EQ(SettingsStore(path_).Read("k", "n", nullptr), SettingLookup::kFailed);
    EXPECT_NE(LastError(), kErrorBadDatabase);
}

TEST_F(SettingsStoreTest, WritersTakeTurns) {
    // Each writer reads, changes and replaces the whole file; without the lock one would undo
    // the other's values.
    constexpr int kWrites = 40;
    // Each thread has its own store object and its own prefix. The threads share only the files,
    // and all 80 names must be there at the end.
    auto writer = [this](const char* prefix) {
        SettingsStore store(path_);
        for (int i = 0; i < kWrites; ++i) {
            ASSERT_TRUE(store.Write(kKey, prefix + std::to_string(i), SettingValue::UInt32(i)));
        }
    };
    std::thread a(writer, "a"), b(writer, "b");
    a.join();
    b.join();
    SettingsStore store(path_);
    for (const char* prefix : {"a", "b"}) {
        for (int i = 0; i < kWrites; ++i) {
            SettingValue value;
            ASSERT_EQ(store.Read(kKey, prefix + std::to_string(i), &value), SettingLookup::kFound);
            EXPECT_EQ(value.number, uint32_t(i));
        }
    }
}

TEST_F(SettingsStoreTest, UserStoreFollowsTheConfigFolder) {
    const char* savedConfig = getenv("XDG_CONFIG_HOME");
    const char* savedHome = getenv("HOME");
    // Copied now, because setenv may invalidate what getenv returned. The pointers are used
    // afterwards only to tell unset from empty.
    const std::string config = savedConfig ? savedConfig : "", home = savedHome ? savedHome : "";

    setenv("XDG_CONFIG_HOME", (root_ + "/xdg").c_str(), 1);
    EXPECT_EQ(SettingsStore::ForCurrentUser().Path(), root_ + "/xdg/vastmoor/settings");
    setenv("XDG_CONFIG_HOME", "relative/config", 1);
    setenv("HOME", root_.c_str(), 1);
    EXPECT_EQ(SettingsStore::ForCurrentUser().Path(), root_ + "/.config/vastmoor/settings");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(SettingsStore::ForCurrentUser().Path(), root_ + "/.config/vastmoor/settings");

    SettingsStore none{std::string()};
    EXPECT_EQ(none.Read(kKey, "UserUUID", nullptr), SettingLookup::kFailed);
    EXPECT_EQ(LastError(), kErrorPathNotFound);
    EXPECT_FALSE(none.Write(kKey, "UserUUID", SettingValue::UInt32(1)));
    EXPECT_EQ(LastError(), kErrorPathNotFound);

    // The checks above are EXPECT rather than ASSERT, so a failure still reaches the lines that
    // restore the environment.
    savedConfig ? setenv("XDG_CONFIG_HOME", config.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
    savedHome ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
}

}  // namespace
}  // namespace platform
