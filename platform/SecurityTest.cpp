/*
 * Tries the acting-user lookup and the access and repair rules on real files, with uid 65534 as
 * the user who started an elevated run. Invoker sets up the environment the lookup reads, Tree
 * makes entries with a given owner and mode, and OwnerOf reads back what a repair left behind. The
 * repair tests share a fixture that skips them unless the process is root, because only root can
 * hand entries to another user. The lookup test runs either way, with a branch for each case.
 */
#include "platform/Security.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/ErrorCodes.h"
#include "tests/support/ScopedEnv.h"

namespace platform {
namespace {

// Has to exist in the user database, or the tests run as root stop at an assertion. The "65534"
// strings below name the same user.
constexpr uint32_t kNobody = 65534;

using tests::ScopedEnv;

// The two variables an elevated run learns its user from, both cleared unless given.
struct Invoker {
    // Both variables are covered even when a test names one: running the tests under sudo leaves a
    // SUDO_UID behind that would change the result.
    explicit Invoker(const char* pkexec, const char* sudo = nullptr)
        : pkexec_("PKEXEC_UID", pkexec), sudo_("SUDO_UID", sudo) {}
    ScopedEnv pkexec_;
    ScopedEnv sudo_;
};

// A scratch folder, removed with its contents at the end. It cannot be copied, since the first
// copy destroyed would delete the folder under the other.
class Tree {
public:
    Tree() {
        char pattern[] = "/tmp/security-test.XXXXXX";
        if (mkdtemp(pattern) != nullptr) root_ = pattern;
        // mkdtemp makes the folder 0700; this adds read and search for group and others, but no
        // write.
        chmod(root_.c_str(), 0755);
    }
    ~Tree() { std::filesystem::remove_all(root_); }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // The owner's number also serves as the group, here and in File and Link, so an entry of root
    // has group 0.
    std::string Folder(const std::string& name, mode_t mode, uid_t owner = 0) const {
        const std::string path = root_ + "/" + name;
        mkdir(path.c_str(), 0700);
        Set(path, mode, owner);
        return path;
    }
    std::string File(const std::string& name, mode_t mode, uid_t owner = 0) const {
        const std::string path = root_ + "/" + name;
        close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        Set(path, mode, owner);
        return path;
    }
    // The target is stored as given, so a relative one is resolved from the folder that holds the
    // link.
    std::string Link(const std::string& name, const std::string& target, uid_t owner = 0) const {
        const std::string path = root_ + "/" + name;
        symlink(target.c_str(), path.c_str());
        // chown would follow the link and change the target's owner instead.
        lchown(path.c_str(), owner, owner);
        return path;
    }
    const std::string& Root() const { return root_; }

private:
    // Owner before mode, because a change of owner may clear the set-user-id and set-group-id bits
    // that some cases start with. chmod also ignores the umask, which mkdir and open do not.
    static void Set(const std::string& path, mode_t mode, uid_t owner) {
        chown(path.c_str(), owner, owner);
        chmod(path.c_str(), mode);
    }
    std::string root_;
};

struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const Owner&) const = default;
};

// Used when an assertion fails: prints, for instance, "65534:65534 755", with the mode in octal,
// then puts the stream back to decimal.
std::ostream& operator<<(std::ostream& out, const Owner& owner) {
    return out << owner.uid << ":" << owner.gid << " " << std::oct << owner.mode << std::dec;
}

// lstat reports a link itself, not its target. The mode keeps the set-id and sticky bits but drops
// the file type.
Owner OwnerOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

TEST(GetActingUser, ElevatedRunActsForTheUserWhoStartedIt) {
    if (geteuid() != 0) {
        // Only root acts for somebody else.
        Invoker invoker("65534");
        // The variable names another user and must be ignored without root.
        UserAccount self;
        ASSERT_TRUE(GetActingUser(&self));
        EXPECT_EQ(self.uid, geteuid());
        EXPECT_FALSE(self.invoker);
        EXPECT_EQ(ActingUserSidString(), "S-1-22-1-" + std::to_string(geteuid()));
        return;
    }
    passwd* nobody = getpwuid(kNobody);
    ASSERT_NE(nobody, nullptr);
    // The expected groups are asked of the same user database, with room for 64; a user in more
    // groups fails the assertion.
    int count = 64;
    std::vector<gid_t> expected(64);
    ASSERT_GE(getgrouplist(nobody->pw_name, nobody->pw_gid, expected.data(), &count), 0);
    expected.resize(size_t(count));

    struct Case {
        const char* pkexec;
        const char* sudo;
        uint32_t uid;
        bool invoker;
    };
    // The last three cases fix the order: PKEXEC_UID wins over SUDO_UID whenever it is set, so "0"
    // beside "65534" stays root.
    for (const Case& c : {Case{nullptr, nullptr, 0, false},
                          {"65534", nullptr, kNobody, true},
                          {nullptr, "65534", kNobody, true},
                          {"65534", "0", kNobody, true},
                          {"0", "65534", 0, false},
                          {nullptr, "0", 0, false}}) {
        const std::string label =
            std::string(c.pkexec ? c.pkexec : "-") + "/" + (c.sudo ? c.sudo : "-");
        Invoker invoker(c.pkexec, c.sudo);
        UserAccount account;
        ASSERT_TRUE(GetActingUser(&account)) << label;
        EXPECT_EQ(account.uid, c.uid) << label;
        EXPECT_EQ(account.invoker, c.invoker) << label;
        EXPECT_EQ(ActingUserSidString(), "S-1-22-1-" + std::to_string(c.uid)) << label;
        if (c.invoker) {
            EXPECT_EQ(account.gid, nobody->pw_gid) << label;
            EXPECT_EQ(account.groups, std::vector<uint32_t>(expected.begin(), expected.end()))
                << label;
        }
    }

    // A user that cannot be made out is never taken to be root; PKEXEC_UID is asked first.
    for (const char* bad : {"", "65534x", "-1", " 65534", "+1", "4294967295", "3999999999"}) {
        // SUDO_UID is valid here, so falling back to it would succeed and be noticed. 4294967295
        // is refused while parsing; 3999999999 parses and must then fail the lookup, as a uid no
        // user has.
        Invoker invoker(bad, "65534");
        UserAccount account;
        SetLastError(0);
        EXPECT_FALSE(GetActingUser(&account)) << "[" << bad << "]";
        EXPECT_EQ(LastError(), kErrorInvalidParameter) << "[" << bad << "]";
        EXPECT_EQ(ActingUserSidString(), "") << "[" << bad << "]";
    }
}

// invoker_ is a member, so the variable is set before SetUp asks for the acting user and stays set
// through the test. user_ therefore has invoker set, and CheckAccess judges it by the mode bits.
class RepairAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to hand entries to another user";
        ASSERT_TRUE(GetActingUser(&user_));
        ASSERT_EQ(user_.uid, kNobody);
    }
    Invoker invoker_{"65534"};
    UserAccount user_;
    Tree tree_;
};

TEST_F(RepairAsRoot, HandsEntriesToTheUserWithOwnerRightsOnly) {
    struct Case {
        const char* name;
        bool folder;
        mode_t before;
        bool grantedBefore;  // to others
        mode_t after;
    };
    // Entries start as root's, so the last digit decides grantedBefore: 02775 gives others 5,
    // which lacks write. Afterwards the program has lost its set-user-id bit, while the shared
    // folder keeps set-group-id.
    for (const Case& c : {Case{"open-folder", true, 0777, true, 0755},
                          {"closed-folder", true, 0500, false, 0700},
                          {"shared-folder", true, 02775, false, 02755},
                          {"open-file", false, 0666, true, 0644},
                          {"read-only", false, 0444, false, 0644},
                          {"program", false, 04775, false, 0755},
                          {"private", false, 0000, false, 0600}}) {
        const std::string path =
            c.folder ? tree_.Folder(c.name, c.before) : tree_.File(c.name, c.before);
        SetLastError(0);
        EXPECT_EQ(CheckAccess(path.c_str(), user_), c.grantedBefore) << c.name;
        // Success leaves the last error alone, so the 0 set above is still there.
        EXPECT_EQ(LastError(), c.grantedBefore ? 0u : uint32_t{kErrorAccessDenied}) << c.name;
        EXPECT_TRUE(RepairAccess(path.c_str(), user_)) << c.name;
        EXPECT_EQ(OwnerOf(path), (Owner{kNobody, user_.gid, c.after})) << c.name;
        EXPECT_TRUE(CheckAccess(path.c_str(), user_)) << c.name;
    }
}

TEST_F(RepairAsRoot, AccessOfTheUserComesFromItsClassOfModeBits) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool granted;
    };
    // nobody's primary group is nogroup; entries are made with group == owner's uid.
    for (const Case& c : {Case{"own-rw", 0600, kNobody, true},
                          {"own-r", 0466, kNobody, false},
                          {"owner-class-first", 0460, kNobody, false},
                          {"others-rw", 0606, 0, true},
                          {"others-r", 0664, 0, false}}) {
        // "own-r" has 6 for others but is refused on the owner's 4. "others-r" has 6 for group 0,
        // which does not help a user outside it.
        const std::string path = tree_.File(c.name, c.mode, c.owner);
        EXPECT_EQ(CheckAccess(path.c_str(), user_), c.granted) << c.name;
    }
    // Folders also need search.
    EXPECT_FALSE(CheckAccess(tree_.Folder("no-search", 0766, 0).c_str(), user_));
    // 0707 gives others 7; the 0766 above stops at 6, without search.
    EXPECT_TRUE(CheckAccess(tree_.Folder("search", 0707, 0).c_str(), user_));
    // Root keeps the folder and others get 0, so only the group digit can grant access.
    const std::string group = tree_.Folder("group", 0070, 0);
    ASSERT_EQ(chown(group.c_str(), 0, user_.gid), 0);
    EXPECT_TRUE(CheckAccess(group.c_str(), user_));
}

TEST_F(RepairAsRoot, NeverReachesOutsideThroughLinksPlantedByOthers) {
    const std::string secret = tree_.File("secret", 0600);
    const std::string outside = tree_.Folder("outside", 0700);
    const std::string inside = tree_.File("outside/inside", 0600);
    // Taken before the attempts, to show that none of the refused calls changed anything.
    const Owner secretBefore = OwnerOf(secret), insideBefore = OwnerOf(inside);

    // The entry itself a link, by anybody.
    for (uid_t owner : {uid_t(0), uid_t(kNobody)}) {
        // Even root's own link is refused as the last name of a path.
        const std::string link = tree_.Link("link-" + std::to_string(owner), secret, owner);
        EXPECT_FALSE(CheckAccess(link.c_str(), user_)) << owner;
        EXPECT_FALSE(RepairAccess(link.c_str(), user_)) << owner;
    }
    // A link on the way, in a folder the user may write: a folder swapped for a link.
    const std::string users = tree_.Folder("users", 0755, kNobody);
    tree_.Link("users/swapped", outside, kNobody);
    // Refused on the way: both the link and its folder belong to the user.
    EXPECT_FALSE(RepairAccess((users + "/swapped/inside").c_str(), user_));
    // Root's own link in the same folder does not help: the user could have moved it there.
    tree_.Link("users/roots", outside, 0);
    // The link's owner passes here; the folder's owner, 65534, is what refuses it.
    EXPECT_FALSE(RepairAccess((users + "/roots/inside").c_str(), user_));
    // Another name of a file elsewhere.
    ASSERT_EQ(link(secret.c_str(), (users + "/hard").c_str()), 0);
    // The file now has two names and root as owner, so the repair stops before any change of
    // owner.
    EXPECT_FALSE(RepairAccess((users + "/hard").c_str(), user_));
    EXPECT_EQ(LastError(), kErrorAccessDenied);

    // Compared before the permitted repair below, which does change inside.
    EXPECT_EQ(OwnerOf(secret), secretBefore);
    EXPECT_EQ(OwnerOf(inside), insideBefore);

    // A link only root could have made is followed, as the system's own (/home -> /var/home).
    const std::string trusted = tree_.Folder("trusted", 0755);
    // The walk takes ".." from trusted back to the tree's root and goes on to outside and inside.
    tree_.Link("trusted/home", "../outside", 0);
    EXPECT_TRUE(RepairAccess((trusted + "/home/inside").c_str(), user_));
    // 0600 already meets the repaired mode, so only owner and group change.
    EXPECT_EQ(OwnerOf(inside), (Owner{kNobody, user_.gid, 0600}));
}

TEST_F(RepairAsRoot, OnlyFilesAndFoldersAreTouched) {
    const std::string fifo = tree_.Root() + "/fifo";
    // Opening with O_PATH does not wait for the other end of the fifo, so these calls return at
    // once.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    EXPECT_FALSE(CheckAccess(fifo.c_str(), user_));
    EXPECT_FALSE(RepairAccess(fifo.c_str(), user_));
    EXPECT_EQ(OwnerOf(fifo).uid, 0u);
    EXPECT_FALSE(RepairAccess((tree_.Root() + "/missing").c_str(), user_));
    EXPECT_EQ(LastError(), kErrorFileNotFound);
    // The empty path must not be taken for the current folder.
    EXPECT_FALSE(CheckAccess("", user_));
}

}  // namespace
}  // namespace platform
