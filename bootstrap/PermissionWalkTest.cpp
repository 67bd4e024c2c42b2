/*
 * Tests the walk against a tree in memory and against real files. RecordingSystem stands in for
 * the system and notes the calls it gets, so the tests can compare visits, order and repairs
 * exactly, while LogLines captures what was logged. The tests on disk need root to create entries
 * of several owners; one of them starts a second, normally disabled test as an unprivileged user
 * and then inspects the modes and owners it left behind. The path of the tree reaches that second
 * test through an environment variable.
 */
#include "bootstrap/PermissionWalk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "applog/TestSupport.h"
#include "bootstrap/Environment.h"
#include "bootstrap/RunAsNobody.h"
#include "bootstrap/TestTools.h"
#include "platform/Security.h"

namespace Bootstrapper {
namespace {

using Quillmar::File::FileType;
using Quillmar::File::kFileDirectory;
using Quillmar::File::kFileMissing;
using Quillmar::File::kFileRegular;
using tests::kNobody;
using tests::ScopedEnv;

// A tree held in memory that records what the walk asks of it.
class RecordingSystem : public PermissionSystem {
public:
    // The defaults describe a healthy entry, so a test sets only what it wants broken. The flag
    // folder is what the parent's listing says and typeNow what GetType says; setting them apart
    // imitates an entry that changed after it was listed.
    struct Entry {
        bool folder = false;
        bool access = true;      // CheckAccess
        bool repairable = true;  // CheckAndRepairAccess gives access
        bool readOnly = false;
        bool attributesFail = false;
        bool resetFails = false;
        FileType typeNow = kFileMissing;  // what GetType answers
        std::vector<std::string> children;
    };

    // Adds an entry under its parent (which must be there), listed after the parent's others.
    Entry& Folder(const std::string& path) { return Add(path, true); }
    // The returned reference stays valid while more entries are added, because a std::map does not
    // move its elements. Tests rely on this when they keep an entry and change it later.
    Entry& File(const std::string& path) { return Add(path, false); }
    Entry& operator[](const std::string& path) { return entries_.at(path); }

    // Not recorded in calls, so the expected call lists show listings, checks, repairs and
    // attribute work only. An unknown path is missing here, whereas the other entry methods throw
    // through at().
    FileType GetType(const std::string& path) override {
        auto found = entries_.find(path);
        return found == entries_.end() ? kFileMissing : found->second.typeNow;
    }
    bool Enumerate(const std::string& folder, const EntryVisitor& visit) override {
        calls.push_back("list " + folder);
        auto found = entries_.find(folder);
        if (found == entries_.end()) return false;
        for (const std::string& child : found->second.children) {
            // Children are stored with full paths, but a visitor expects bare names: for folder
            // "/t", the child "/t/top.txt" is cut at 3 and gives "top.txt". The kind passed on is
            // the listed one, not typeNow.
            visit(child.substr(folder.size() + 1).c_str(), entries_.at(child).folder);
        }
        return true;
    }
    bool CheckAccess(const std::string& path) override {
        calls.push_back("check " + path);
        // A repaired entry is checked before and after its repair. Keeping the first occurrence
        // lets tests compare this list with the plain order of visits.
        if (std::find(checked.begin(), checked.end(), path) == checked.end()) {
            checked.push_back(path);
        }
        return entries_.at(path).access;
    }
    bool CheckAndRepairAccess(const std::string& path) override {
        calls.push_back("repair " + path);
        repaired.push_back(path);
        Entry& entry = entries_.at(path);
        // A repair makes access equal to repairable, so the check that the walk makes afterwards
        // sees the new state.
        entry.access = entry.repairable;
        return entry.access;
    }
    bool GetAttributes(const std::string& path, uint32_t* attributes) override {
        calls.push_back("attributes " + path);
        const Entry& entry = entries_.at(path);
        if (entry.attributesFail) return false;
        *attributes =
            entry.readOnly ? Quillmar::File::kAttributeReadOnly : Quillmar::File::kAttributeNormal;
        return true;
    }
    bool ResetAttributes(const std::string& path) override {
        calls.push_back("reset " + path);
        Entry& entry = entries_.at(path);
        if (entry.resetFails) return false;
        // Clearing the flag means that a later GetAttributes reports a normal file.
        entry.readOnly = false;
        return true;
    }
    bool IsUserAdministrator() override { return administrator; }
    bool IsElevationAvailable() override { return elevationAvailable; }

    std::vector<std::string> calls;
    std::vector<std::string> checked;   // each path once, in the order first checked
    std::vector<std::string> repaired;  // every repair asked for
    bool administrator = false;
    bool elevationAvailable = true;

private:
    Entry& Add(const std::string& path, bool folder) {
        // For "/t/a" the cut is 2 and the parent is "/t". For "/t" the cut is 0, so it is a root
        // and is listed nowhere. A missing parent makes at() throw, which stops a test whose tree
        // was built in the wrong order.
        const size_t cut = path.rfind('/');
        if (cut != std::string::npos && cut > 0) {
            entries_.at(path.substr(0, cut)).children.push_back(path);
        }
        Entry& entry = entries_[path];
        entry.folder = folder;
        entry.typeNow = folder ? kFileDirectory : kFileRegular;
        return entry;
    }
    std::map<std::string, Entry> entries_;
};

// The log's entries during one scope, as "<level letter> <message>".
class LogLines {
public:
    // Keeps entries at or above the given level, in logged order. With kWarning, the Info lines
    // about successful repairs drop out, so a test can look at problems alone.
    std::vector<std::string> Lines(int minimumLevel = vemo::log::kDebug) {
        std::vector<std::string> lines;
        for (const vemo::log::Entry& entry : sink_->Entries()) {
            if (entry.level >= minimumLevel) {
                lines.push_back(std::string(1, vemo::log::LevelLetter(entry.level)) + " " +
                                entry.message);
            }
        }
        return lines;
    }

private:
    vemo::log::test::ScopedSink<> sink_;
};

// /t/top.txt, /t/a/mid.txt, /t/a/b/deep.txt: the deep file is three levels below /t.
void BuildDepthTree(RecordingSystem& fake) {
    // Parents come before their children, as Add requires, and this order is also the order in
    // which the walk visits them.
    fake.Folder("/t");
    fake.File("/t/top.txt");
    fake.Folder("/t/a");
    fake.File("/t/a/mid.txt");
    fake.Folder("/t/a/b");
    fake.File("/t/a/b/deep.txt");
}

// Compares the visited entries with a written list for each depth and each set of entries without
// access.
TEST(RepairPermissions, DepthSaysHowFarBelowThePathTheWalkGoes) {
    const std::vector<std::string> all = {"/t",           "/t/top.txt", "/t/a",
                                          "/t/a/mid.txt", "/t/a/b",     "/t/a/b/deep.txt"};
    struct Case {
        int depth;
        std::vector<std::string> lacking;
        std::vector<std::string> checked;
    };
    // With depth 2, /t/a is entered with 1 and /t/a/b with 0, so the latter is checked but not
    // listed. With depth 0 and /t itself lacking access, the repair of /t changes the depth to -1
    // and the whole tree is visited. In the case with depth 1 and /t/a/b lacking access, the walk
    // stops at /t/a and never learns of the problem.
    for (const Case& c : {
             // Only the deep file lacks access, and it is below the depth: never visited.
             Case{2, {"/t/a/b/deep.txt"}, {"/t", "/t/top.txt", "/t/a", "/t/a/mid.txt", "/t/a/b"}},
             // A repaired folder opens everything below it.
             Case{2, {"/t", "/t/a/b/deep.txt"}, all},
             Case{0, {"/t/top.txt"}, {"/t"}},
             Case{0, {"/t"}, all},
             Case{1, {"/t/a/b"}, {"/t", "/t/top.txt", "/t/a"}},
             Case{1, {"/t/a"}, all},
             Case{-1, {"/t/a/b/deep.txt"}, all},
         }) {
        RecordingSystem fake;
        BuildDepthTree(fake);
        for (const std::string& path : c.lacking) fake[path].access = false;
        // Repairs are expected only for entries that are both visited and lacking, in visiting
        // order. With depth 0 and only top.txt lacking, the list stays empty.
        std::vector<std::string> expectedRepairs;
        for (const std::string& path : c.checked) {
            if (std::find(c.lacking.begin(), c.lacking.end(), path) != c.lacking.end()) {
                expectedRepairs.push_back(path);
            }
        }
        // True even where an entry below the depth still lacks access, because the answer covers
        // visited entries alone.
        EXPECT_TRUE(RepairPermissions(FileFilter(), c.depth, "/t", false, fake)) << c.depth;
        EXPECT_EQ(fake.checked, c.checked) << c.depth;
        EXPECT_EQ(fake.repaired, expectedRepairs) << c.depth;
    }
}

// Puts each outcome next to the others in one folder, to show that a failure does not stop the
// walk and that calls and log entries follow the listing order.
TEST(RepairPermissions, RepairsEachEntryInListingOrderAndLogsTheOutcome) {
    RecordingSystem fake;
    fake.Folder("/t");
    fake.File("/t/ok.txt");
    fake.File("/t/broken.txt").access = false;
    // This file fails its repair, yet its attributes must still be asked for, as the two steps on
    // a file are independent.
    RecordingSystem::Entry& stuck = fake.File("/t/stuck.txt");
    stuck.access = false;
    stuck.repairable = false;
    fake.File("/t/read-only.txt").readOnly = true;
    // Access is fine here and only the reset fails, which must give an attribute error and no
    // repair.
    RecordingSystem::Entry& pinned = fake.File("/t/pinned.txt");
    pinned.readOnly = true;
    pinned.resetFails = true;
    fake.File("/t/unreadable.txt").attributesFail = true;
    RecordingSystem::Entry& sub = fake.Folder("/t/sub");
    sub.access = false;
    sub.repairable = false;
    fake.File("/t/sub/inner.txt");

    LogLines log;
    EXPECT_FALSE(RepairPermissions(FileFilter(), 1, "/t", false, fake));
    // A successful repair is followed by a second check, as for broken.txt. For stuck.txt the
    // repair answers false, so that check is skipped and the attributes come next. Only files
    // flagged read-only get a reset.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{
                              "check /t",
                              "list /t",
                              "check /t/ok.txt",
                              "attributes /t/ok.txt",
                              "check /t/broken.txt",
                              "repair /t/broken.txt",
                              "check /t/broken.txt",
                              "attributes /t/broken.txt",
                              "check /t/stuck.txt",
                              "repair /t/stuck.txt",
                              "attributes /t/stuck.txt",
                              "check /t/read-only.txt",
                              "attributes /t/read-only.txt",
                              "reset /t/read-only.txt",
                              "check /t/pinned.txt",
                              "attributes /t/pinned.txt",
                              "reset /t/pinned.txt",
                              "check /t/unreadable.txt",
                              "attributes /t/unreadable.txt",
                              "check /t/sub",
                              "repair /t/sub",
                              // Not repaired, and no depth left: not entered.
                          }));
    // An entry that was in order leaves no line, so ok.txt and /t are absent.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "I Successfully repaired the file permissions of '/t/broken.txt'",
                               "E Failed to fix the file permissions of '/t/stuck.txt'",
                               "I Successfully set the file attributes of '/t/read-only.txt'",
                               "E Failed to set the file attributes of '/t/pinned.txt'",
                               "E Failed to get the file info of '/t/unreadable.txt'",
                               "E Failed to fix the folder permissions of '/t/sub'",
                           }));

    // Each failure alone makes the answer false, except unreadable information.
    struct Case {
        const char* name;
        void (*spoil)(RecordingSystem::Entry&);
        bool expected;
    };
    // Each case uses a fresh tree with a single spoiled file, so no other failure can hide its
    // effect on the answer.
    for (const Case& c : {
             Case{"unrepairable file",
                  [](RecordingSystem::Entry& e) { e.access = e.repairable = false; }, false},
             Case{"attribute stuck",
                  [](RecordingSystem::Entry& e) { e.readOnly = e.resetFails = true; }, false},
             Case{"no information", [](RecordingSystem::Entry& e) { e.attributesFail = true; },
                  true},
         }) {
        RecordingSystem one;
        one.Folder("/t");
        c.spoil(one.File("/t/f"));
        EXPECT_EQ(RepairPermissions(FileFilter(), -1, "/t", false, one), c.expected) << c.name;
    }
}

// Nothing lacks access in this tree, so the repairs come from the elevated flag alone.
TEST(RepairPermissions, ElevatedRunRepairsEverythingItVisits) {
    RecordingSystem fake;
    BuildDepthTree(fake);
    LogLines log;
    EXPECT_TRUE(RepairPermissions(FileFilter(), 1, "/t", true, fake));
    // Every folder counts as repaired, so the depth never runs out.
    EXPECT_EQ(fake.repaired, (std::vector<std::string>{"/t", "/t/top.txt", "/t/a", "/t/a/mid.txt",
                                                       "/t/a/b", "/t/a/b/deep.txt"}));
    // The first call is a repair, which shows that an elevated walk does not check beforehand.
    EXPECT_EQ(fake.calls.front(), "repair /t");
    const std::vector<std::string> lines = log.Lines();
    // Stops the test here if the count is wrong, since the next lines index into the list. Six
    // entries give one line each, and no attribute line, as none is read-only.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "I Successfully repaired the folder permissions of '/t'");
    EXPECT_EQ(lines[1], "I Successfully repaired the file permissions of '/t/top.txt'");
}

// The query is a plain function without a context argument, so the case's setting reaches it
// through this variable.
bool g_streaming = false;
bool StreamingQuery() {
    return g_streaming;
}

TEST(RepairPermissions, LeavesAloneTheFilesTheFilterSkips) {
    // The names probe the edges of the extension rule: other letter case, a name that starts with
    // the dot, "log" without any dot, "d.log.txt" whose last extension is txt, and "e.logs" which
    // only begins like a skipped one.
    const std::vector<std::string> names = {"a.log",      "B.LOG",  ".DS_Store",
                                            "x.ds_store", "c.lock", "log",
                                            "d.log.txt",  "e.logs", "f.txt"};
    struct Case {
        const char* name;
        FileFilter filter;
        bool streaming;
        std::set<std::string> visited;
    };
    // Accepts paths longer than four characters that end in ".txt", so under this filter d.log.txt
    // and f.txt are skipped while the log files are visited.
    const FileFilter skipText = [](const std::string& path) {
        return path.size() > 4 && path.compare(path.size() - 4, 4, ".txt") == 0;
    };
    for (const Case& c : {
             Case{
                 "default", FileFilter(), false, {"c.lock", "log", "d.log.txt", "e.logs", "f.txt"}},
             Case{
                 "default, streaming", FileFilter(), true, {"log", "d.log.txt", "e.logs", "f.txt"}},
             // A filter of the caller's replaces the default one.
             Case{"caller's",
                  skipText,
                  true,
                  {"a.log", "B.LOG", ".DS_Store", "x.ds_store", "c.lock", "log", "e.logs"}},
         }) {
        RecordingSystem fake;
        fake.Folder("/t");
        for (const std::string& name : names) fake.File("/t/" + name).access = false;
        // Folders are never filtered.
        fake.Folder("/t/folder.log").access = false;
        // Its visit depends on the case, so it is kept out of the comparison below together with
        // its folder.
        fake.File("/t/folder.log/inner.lock").access = false;
        g_streaming = c.streaming;
        SetStreamingActiveQuery(&StreamingQuery);
        // Elevated, so every entry that is not skipped shows up in repaired, and depth 0 still
        // reaches the files because /t counts as repaired.
        EXPECT_TRUE(RepairPermissions(c.filter, 0, "/t", true, fake)) << c.name;
        // The query is process-wide and would otherwise carry over into the check after the loop
        // and into later tests.
        SetStreamingActiveQuery(nullptr);

        std::set<std::string> visited;
        for (const std::string& path : fake.repaired) {
            // Cutting 3 characters removes "/t/", so "/t/a.log" becomes "a.log" and can be
            // compared with the case's names.
            if (path.rfind("/t/folder.log", 0) != 0 && path != "/t") visited.insert(path.substr(3));
        }
        EXPECT_EQ(visited, c.visited) << c.name;
        EXPECT_NE(std::find(fake.repaired.begin(), fake.repaired.end(), "/t/folder.log"),
                  fake.repaired.end())
            << c.name;
    }
    // With no query installed, a lock file is no longer skipped.
    EXPECT_FALSE(DefaultFileFilter("/t/data.lock"));
}

// Sets typeNow against the listed kind for each child, so all four must be dropped by the type
// comparison in Visit.
TEST(RepairPermissions, LeavesAloneEntriesThatAreNoLongerWhatTheirFolderListed) {
    RecordingSystem fake;
    fake.Folder("/t");
    fake.Folder("/t/now-a-file").typeNow = kFileRegular;
    fake.File("/t/now-a-folder").typeNow = kFileDirectory;
    fake.File("/t/gone").typeNow = kFileMissing;
    fake.File("/t/link").typeNow = kFileMissing;  // how the system reports a symbolic link
    for (const char* path : {"/t/now-a-file", "/t/now-a-folder", "/t/gone", "/t/link"}) {
        // Without access, a child that slipped through would cause a check and a repair, and both
        // would appear in calls.
        fake[path].access = false;
    }
    EXPECT_TRUE(RepairPermissions(FileFilter(), -1, "/t", false, fake));
    // The children leave no trace: not even an access check is made for them.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"check /t", "list /t"}));

    // A path that is not there is in order.
    RecordingSystem empty;
    // The tree is empty, so any call beyond GetType would throw or be recorded.
    EXPECT_TRUE(RepairPermissions(FileFilter(), -1, "/missing", false, empty));
    EXPECT_TRUE(empty.calls.empty());
}

// Starts from the one case that asks for elevation and changes one condition at a time; each
// change must turn the answer to false.
TEST(RepairPathPermissions, AsksForElevationOnlyWhenElevationWouldHelp) {
    struct Case {
        bool broken;
        bool administrator;
        bool elevationAvailable;
        bool elevated;
        bool needsElevation;
        const char* warning;
    };
    const char* const kElevate =
        "W Permissions problem detected for path and elevation is required. path=/t";
    const char* const kFailed = "W Failed to repair file/folder permissions: path=/t";
    for (const Case& c : {
             Case{false, false, true, false, false, nullptr},
             Case{true, false, true, false, true, kElevate},
             Case{true, true, true, false, false, kFailed},
             Case{true, false, false, false, false, kFailed},
             Case{true, false, true, true, false, kFailed},
         }) {
        RecordingSystem fake;
        fake.Folder("/t");
        // The file lacks access in every case. When it is repairable the walk mends it and no
        // warning is due, which is the first case.
        fake.File("/t/f").repairable = !c.broken;
        fake["/t/f"].access = false;
        fake.administrator = c.administrator;
        fake.elevationAvailable = c.elevationAvailable;
        LogLines log;
        // Four digits in the order of the fields: "1010" is broken, not administrator, elevation
        // available, not elevated, the case that expects true.
        const std::string label = std::to_string(c.broken) + std::to_string(c.administrator) +
                                  std::to_string(c.elevationAvailable) + std::to_string(c.elevated);
        EXPECT_EQ(RepairPathPermissions("/t", 2, c.elevated, fake), c.needsElevation) << label;
        const std::vector<std::string> warnings = log.Lines(vemo::log::kWarning);
        std::vector<std::string> expected;
        // The walk logs its error before RepairPathPermissions adds the warning, so the order here
        // matters.
        if (c.broken) expected.push_back("E Failed to fix the file permissions of '/t/f'");
        if (c.warning) expected.push_back(c.warning);
        EXPECT_EQ(warnings, expected) << label;
    }
}

// ---- on disk: trees made by root, walked as nobody or by an elevated run ----------------

constexpr const char kTreeVariable[] = "BOOTSTRAP_TEST_TREE";

// Owner and permission bits of an entry, compared as a pair so that one expectation covers both.
struct Stat {
    uid_t uid;
    mode_t mode;
    bool operator==(const Stat&) const = default;
};

// Lets a failed comparison print the mode in octal. The stream is set back to decimal so that
// later numbers are not affected.
std::ostream& operator<<(std::ostream& out, const Stat& st) {
    return out << st.uid << " " << std::oct << st.mode << std::dec;
}

// Uses lstat, so a symbolic link is described itself and not its target. The mask drops the file
// type bits and leaves the permission bits, so 0100644 becomes 0644.
Stat StatOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return {st.st_uid, st.st_mode & 07777};
}

// The final mode is set by chmod because the umask can reduce what mkdir is given. The owner
// number serves as the group too.
void MakeFolder(const std::string& path, mode_t mode, uid_t owner) {
    mkdir(path.c_str(), 0700);
    chown(path.c_str(), owner, owner);
    chmod(path.c_str(), mode);
}

// Creates an empty file. As with folders, the mode is set last, when the umask no longer has a say
// and the owner is already right.
void MakeFile(const std::string& path, mode_t mode, uid_t owner) {
    close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    chown(path.c_str(), owner, owner);
    chmod(path.c_str(), mode);
}

// Supplies a fresh temporary folder per test, with paths built by At. Changing owners needs root,
// so for other users the tests are skipped and not failed.
class PermissionsOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make trees of other owners";
        ASSERT_FALSE(folder_.Path().empty());
        // The unprivileged user must be able to pass through this folder to reach the trees inside
        // it.
        chmod(folder_.Path().c_str(), 0755);
        root_ = folder_.Path();
    }
    std::string At(const std::string& name) const { return root_ + "/" + name; }

    tests::TempFolder folder_;
    std::string root_;
};

// As nobody: the user's own tree, one the user cannot enter, and one of another owner.
TEST_F(PermissionsOnDisk, WalkedByAnUnprivilegedUser) {
    // The user owns this tree, so it can be repaired without elevation. Mode 0444 denies even the
    // owner write access, which gives each file something to repair if it is visited.
    MakeFolder(At("own"), 0755, kNobody);
    MakeFile(At("own/read-only.txt"), 0444, kNobody);
    MakeFile(At("own/setup.log"), 0444, kNobody);
    MakeFile(At("own/.DS_Store"), 0444, kNobody);
    MakeFile(At("own/data.lock"), 0444, kNobody);
    MakeFolder(At("own/a"), 0755, kNobody);
    MakeFolder(At("own/a/b"), 0755, kNobody);
    // Lies three levels below own, while the walk of that tree uses depth 2.
    MakeFile(At("own/a/b/deep.txt"), 0444, kNobody);

    // Mode 0500 lets the owner list the folder but not write to it. That counts as lacking access,
    // so this folder needs a repair itself.
    MakeFolder(At("closed"), 0500, kNobody);
    MakeFolder(At("closed/a"), 0755, kNobody);
    MakeFolder(At("closed/a/b"), 0755, kNobody);
    MakeFile(At("closed/a/b/deep.txt"), 0444, kNobody);

    // Root owns this tree and others may read but not write, so the walk can list it and yet
    // cannot repair it.
    MakeFolder(At("foreign"), 0755, 0);
    MakeFile(At("foreign/file.txt"), 0644, 0);

    // Read by the test in the second run, which has no other way to learn this folder's random
    // path.
    ScopedEnv tree(kTreeVariable, root_.c_str());
    std::string output;
    EXPECT_EQ(tests::RunTestsAsNobody("PermissionsOnDiskAsNobody.DISABLED_Walk", root_, &output), 0)
        << output;
    // An exit code of 0 is not enough, because a run in which the test was skipped also ends with
    // 0. Requiring one passed test proves that the walk took place.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;

    // Repair adds write permission for the owner: 0444 becomes 0644.
    EXPECT_EQ(StatOf(At("own/read-only.txt")), (Stat{kNobody, 0644}));
    for (const char* skipped : {"own/setup.log", "own/.DS_Store", "own/data.lock"}) {
        EXPECT_EQ(StatOf(At(skipped)), (Stat{kNobody, 0444})) << skipped;
    }
    // Unchanged, because /own/a/b is reached with depth 0, needs no repair and so is not opened.
    EXPECT_EQ(StatOf(At("own/a/b/deep.txt")), (Stat{kNobody, 0444}));
    // The folder's repair adds owner write, 0500 to 0700. It also lifts the limit, so the deep
    // file changes although the walk was started with depth 0.
    EXPECT_EQ(StatOf(At("closed")), (Stat{kNobody, 0700}));
    EXPECT_EQ(StatOf(At("closed/a/b/deep.txt")), (Stat{kNobody, 0644}));
    // Owner and mode both stay as they were, so the failed repair left no partial change.
    EXPECT_EQ(StatOf(At("foreign")), (Stat{0, 0755}));
    EXPECT_EQ(StatOf(At("foreign/file.txt")), (Stat{0, 0644}));
}

// The DISABLED_ prefix keeps this out of normal runs; the test above starts it by name under the
// other user and checks the disk afterwards.
TEST(PermissionsOnDiskAsNobody, DISABLED_Walk) {
    const char* root = std::getenv(kTreeVariable);
    // Guards a run that includes disabled tests directly: without the variable or under another
    // user, the trees or the rights would not be as expected.
    if (root == nullptr || geteuid() != kNobody)
        GTEST_SKIP() << "run by WalkedByAnUnprivilegedUser";
    const std::string tree = root;
    LogLines log;

    // Streaming is active: lock files are left alone too. The deep file is beyond depth 2.
    SetStreamingActiveQuery([] { return true; });
    // False means that no elevated run is needed; here it is so because everything visited could
    // be repaired.
    EXPECT_FALSE(RepairPathPermissions(tree + "/own", 2, false));
    SetStreamingActiveQuery(nullptr);
    // One line shows that read-only.txt was the only file touched: the three filtered files and
    // the deep one left no entry. The access repair already made it writable, so no attribute line
    // follows.
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"I Successfully repaired the file permissions of '" + tree +
                                        "/own/read-only.txt'"}));

    // A folder the user cannot write is repaired, and then everything below it is visited.
    EXPECT_FALSE(RepairPathPermissions(tree + "/closed", 0, false));

    // Another user's folder cannot be repaired by this one: an elevated run must do it.
    EXPECT_FALSE(CheckAccess(tree + "/foreign"));
    // Depth -1 makes the walk go on into the folder after its repair failed, so the file inside is
    // tried too.
    EXPECT_TRUE(RepairPathPermissions(tree + "/foreign", -1, false));
    // The log has been collecting since the start of this test, so this also proves that the walks
    // of own and closed gave no warning or error.
    const std::vector<std::string> lines = log.Lines(vemo::log::kWarning);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "E Failed to fix the folder permissions of '" + tree + "/foreign'",
                  "E Failed to fix the file permissions of '" + tree + "/foreign/file.txt'",
                  "W Permissions problem detected for path and elevation is required. path=" +
                      tree + "/foreign",
              }));
}

// Runs the walk as root on behalf of another user, and checks that the tree ends up with that user
// while things outside it keep their owner.
TEST_F(PermissionsOnDisk, ElevatedRunHandsTheTreeToTheUserWhoStartedIt) {
    // Set before the walk, since SystemPermissions looks up the acting user when it is made. Its
    // value has to be the uid of kNobody for the owners expected below.
    ScopedEnv invoker("PKEXEC_UID", "65534");
    MakeFolder(At("tree"), 0755, 0);
    // Writable by all on purpose: the repair must also take write permission away from others,
    // 0666 to 0644, and likewise 0777 to 0755 for the folder below.
    MakeFile(At("tree/a.txt"), 0666, 0);
    MakeFolder(At("tree/sub"), 0777, 0);
    MakeFile(At("tree/sub/b.txt"), 0444, 0);
    // Skipped by the default filter, so it must stay with root even though its folder changes
    // hands.
    MakeFile(At("tree/skip.log"), 0600, 0);
    MakeFile(At("outside.txt"), 0600, 0);
    // The link points out of the tree to a file of root. If the walk followed it, outside.txt
    // would change owner. The lchown acts on the link itself, not on that file.
    symlink(At("outside.txt").c_str(), At("tree/sub/planted").c_str());
    lchown(At("tree/sub/planted").c_str(), kNobody, kNobody);

    LogLines log;
    // Depth 0 still covers the whole tree, because each folder of an elevated walk counts as
    // repaired. False says that no further elevation is needed.
    EXPECT_FALSE(RepairPathPermissions(At("tree"), 0, true));
    EXPECT_EQ(log.Lines(vemo::log::kWarning), std::vector<std::string>{});
    for (const auto& [name, expected] : std::vector<std::pair<std::string, Stat>>{
             {"tree", {kNobody, 0755}},
             {"tree/a.txt", {kNobody, 0644}},
             {"tree/sub", {kNobody, 0755}},
             {"tree/sub/b.txt", {kNobody, 0644}},
             {"tree/skip.log", {0, 0600}},
             {"outside.txt", {0, 0600}},
         }) {
        EXPECT_EQ(StatOf(At(name)), expected) << name;
    }
    // The last part of the string is the uid taken from the variable, so the identity reported is
    // that of the user who started the run and not root's.
    EXPECT_EQ(CurrentUserSidString(), "S-1-22-1-65534");
}

}  // namespace
}  // namespace Bootstrapper
