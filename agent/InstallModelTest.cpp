// The install model: reading the agent's replies into the records, the bodies written back, the
// install parameters and the merge of a game document.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/InstallModel.h"
#include "applog/TestSupport.h"
#include "json/Reader.h"

namespace Agent {
namespace {

// A caller gets back the filled object and nothing else, so text the reader rejects can show
// itself here only as an exception. QuotesAndBackslashesStayStrings wraps its call in
// EXPECT_NO_THROW for that reason.
json::Object Parse(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

// The member names of a body in the order written.
std::vector<std::string> Names(const json::Object& object) {
    // Kept apart from the object comparison in WriteInstallForm's test, so the order of members is
    // checked in its own right and a failure prints the two lists of names.
    std::vector<std::string> names;
    for (const auto& member : object) names.push_back(member.name);
    return names;
}

// ---- server data -----------------------------------------------------------------------------

TEST(ServerDataTest, ReadsEveryMemberAndSkipsNonStringLocales) {
    // The record starts at its defaults and the reply gives every member a value that differs from
    // them, so a member that is not read fails its check. The last_played value needs more than 32
    // bits, which would expose a narrowing on the way.
    ServerData record;
    EXPECT_TRUE(ReadServerData(Parse(R"({
        "playable": true, "download_complete": true, "patch_application_complete": true,
        "background_download_complete": true, "background_download_available": true,
        "needs_rebase": true, "update_method": "patch on demand", "update_progress": 0.5,
        "install_dir": "/games/v", "local_version": "1.0.0.1", "current_version": "1.0.0.2",
        "supports_multibox": true, "selected_locale": "enUS",
        "display_locales": ["enUS", 3, "deDE", null], "installed_locales": ["enUS"],
        "last_played": 1700000000123})"),
                               record));
    EXPECT_TRUE(record.playable && record.downloadComplete && record.patchApplicationComplete &&
                record.backgroundDownloadComplete && record.backgroundDownloadAvailable &&
                record.needsRebase && record.supportsMultibox);
    EXPECT_EQ(record.updateMethod, kUpdatePatchOnDemand);
    EXPECT_EQ(record.updateProgress, 0.5);
    EXPECT_EQ(record.installDir, "/games/v");
    EXPECT_EQ(record.localVersion, "1.0.0.1");
    EXPECT_EQ(record.currentVersion, "1.0.0.2");
    EXPECT_EQ(record.selectedLocale, "enUS");
    EXPECT_EQ(record.displayLocales, (std::vector<std::string>{"enUS", "deDE"}));
    EXPECT_EQ(record.installedLocales, (std::vector<std::string>{"enUS"}));
    EXPECT_EQ(record.lastPlayed, 1700000000123);
    // Reading is not what marks a record.
    EXPECT_FALSE(record.known || record.changed);
}

// The value held before matters as much as the text. "Client Update" starts from patch on demand,
// so a match that ignored case would move it; the number 1 starts from unknown, so taking it as
// the enum value would give client update. The cases that start from client update and keep it
// show that an unreadable text does not reset the member to unknown.
TEST(ServerDataTest, UpdateMethodTexts) {
    struct Case {
        const char* reply;
        int32_t before;
        int32_t after;
    };
    const Case cases[] = {
        {R"({"update_method": "client update"})", kUpdateMethodUnknown, kUpdateClientUpdate},
        {R"({"update_method": "patch on demand"})", kUpdateClientUpdate, kUpdatePatchOnDemand},
        // Unknown texts, near misses and other types keep what was there.
        {R"({"update_method": "Client Update"})", kUpdatePatchOnDemand, kUpdatePatchOnDemand},
        {R"({"update_method": "client update "})", kUpdateClientUpdate, kUpdateClientUpdate},
        {R"({"update_method": ""})", kUpdateClientUpdate, kUpdateClientUpdate},
        {R"({"update_method": 1})", kUpdateMethodUnknown, kUpdateMethodUnknown},
        {R"({})", kUpdateClientUpdate, kUpdateClientUpdate},
    };
    for (const Case& c : cases) {
        ServerData record;
        record.updateMethod = c.before;
        UpdateServerData(Parse(c.reply), record);
        EXPECT_EQ(record.updateMethod, c.after) << c.reply;
    }
}

// A record far from the defaults, so a member read wrongly shows.
ServerData& Populate(ServerData& record) {
    // Two records filled here are equal, which lets a caller pass one through a read and use the
    // other as the expected result. The members not set stay at their defaults.
    record.playable = true;
    record.updateMethod = kUpdateClientUpdate;
    record.updateProgress = 0.25;
    record.installDir = "/here";
    record.localVersion = "2.0";
    record.displayLocales = {"frFR"};
    record.lastPlayed = 42;
    return record;
}

// A value that cannot be taken has to behave exactly like a missing one: the held value stays and
// the read reports no change. A reset to the default or a clamp to the nearest limit would both
// fail. For example 9.3e18 is above 2^63, about 9.223e18, and must leave 42 rather than become the
// largest integer.
TEST(ServerDataTest, MembersOfTheWrongTypeOrUnrepresentableNumbersAreAbsent) {
    const char* replies[] = {
        R"({"playable": 0, "update_progress": "1", "install_dir": true, "local_version": 2,
            "display_locales": "enUS", "last_played": "5"})",
        R"({"playable": null, "update_progress": [1], "install_dir": {}, "local_version": null,
            "display_locales": {"a": "enUS"}, "last_played": [7]})",
        // Beyond a 64-bit integer either way, and beyond a double (read as an infinity).
        R"({"last_played": 9.3e18})",
        R"({"last_played": -9.3e18})",
        R"({"last_played": 1e400})",
        R"({"last_played": -1e400})",
    };
    for (const char* reply : replies) {
        ServerData expected;
        ServerData record;
        // Both records get the same contents and just one goes through the read, so a single
        // equality covers every reported member, including those the reply does not name.
        Populate(expected);
        Populate(record);
        EXPECT_FALSE(UpdateServerData(Parse(reply), record)) << reply;
        EXPECT_TRUE(record == expected) << reply;
        EXPECT_EQ(record.lastPlayed, 42) << reply;
    }

    // JSON text has no way to write a NaN, so the object is built by hand. A NaN compares unequal
    // to everything, itself included: a plain test for "differs from the held value" would store
    // it and then report a change on each later read. It has to be refused for the double member
    // as well as for the integer one.
    json::Object nan;
    nan["last_played"] = std::numeric_limits<double>::quiet_NaN();
    nan["update_progress"] = std::numeric_limits<double>::quiet_NaN();
    ServerData record;
    Populate(record);
    EXPECT_FALSE(UpdateServerData(nan, record));
    EXPECT_EQ(record.lastPlayed, 42);
    EXPECT_EQ(record.updateProgress, 0.25);
}

// Doubles just below 2^63 are 1024 apart, so 9223372036854774784 is the last one that fits. The
// largest int64_t turned into a double rounds up to 2^63 itself, so a range check must exclude
// that upper bound, while the lower bound, -2^63, is exact and must be accepted.
TEST(ServerDataTest, NumbersIntoIntegersTruncateTowardZeroAtTheEdges) {
    const std::pair<const char*, int64_t> cases[] = {
        {R"({"last_played": 2.9})", 2},
        {R"({"last_played": -2.9})", -2},
        {R"({"last_played": -9223372036854775808})", std::numeric_limits<int64_t>::min()},
        // The largest double below 2^63.
        {R"({"last_played": 9223372036854774784})", 9223372036854774784},
    };
    for (const auto& [reply, expected] : cases) {
        ServerData record;
        // The fresh record holds 0 and no expected value is 0, so each of these reads must also
        // report a change.
        EXPECT_TRUE(UpdateServerData(Parse(reply), record)) << reply;
        EXPECT_EQ(record.lastPlayed, expected) << reply;
    }
}

TEST(ServerDataTest, UpdateReportsOnlyRealChanges) {
    ServerData record;
    const json::Object reply = Parse(R"({"playable": true, "display_locales": ["enUS"]})");
    // The first read turns playable on and fills the empty locale list; the second finds both
    // equal and must report nothing. A result that told whether members were present, rather than
    // whether they differ, would be true both times.
    EXPECT_TRUE(UpdateServerData(reply, record));
    EXPECT_FALSE(UpdateServerData(reply, record));
    // An array differing in one element, or only in order, is a change.
    EXPECT_TRUE(UpdateServerData(Parse(R"({"display_locales": ["deDE"]})"), record));
    // Set directly, so the next reply holds the same two strings in the other order. The lists are
    // compared position by position, not as sets.
    record.displayLocales = {"a", "b"};
    EXPECT_TRUE(UpdateServerData(Parse(R"({"display_locales": ["b", "a"]})"), record));
    // Defaults written out are no change.
    ServerData fresh;
    EXPECT_FALSE(UpdateServerData(
        Parse(R"({"local_version": "0.0.0.0", "playable": false, "last_played": 0})"), fresh));
}

TEST(ServerDataTest, EqualityIgnoresOnlyTheMarks) {
    using Edit = std::function<void(ServerData&)>;
    // One row for each reported member, each moving a single member off its default so that
    // nothing else can cause the difference. The update method uses 0 because its default is 2,
    // and the display locales use one empty string, which differs from an empty list. A new member
    // of ServerFields needs a row here, or leaving it out of SameReport goes unnoticed.
    const std::pair<const char*, Edit> differences[] = {
        {"playable", [](ServerData& r) { r.playable = true; }},
        {"downloadComplete", [](ServerData& r) { r.downloadComplete = true; }},
        {"patchApplicationComplete", [](ServerData& r) { r.patchApplicationComplete = true; }},
        {"backgroundDownloadComplete", [](ServerData& r) { r.backgroundDownloadComplete = true; }},
        {"backgroundDownloadAvailable",
         [](ServerData& r) { r.backgroundDownloadAvailable = true; }},
        {"needsRebase", [](ServerData& r) { r.needsRebase = true; }},
        {"updateMethod", [](ServerData& r) { r.updateMethod = 0; }},
        {"updateProgress", [](ServerData& r) { r.updateProgress = 0.1; }},
        {"installDir", [](ServerData& r) { r.installDir = "x"; }},
        {"localVersion", [](ServerData& r) { r.localVersion = "1"; }},
        {"currentVersion", [](ServerData& r) { r.currentVersion = "1"; }},
        {"supportsMultibox", [](ServerData& r) { r.supportsMultibox = true; }},
        {"selectedLocale", [](ServerData& r) { r.selectedLocale = "enUS"; }},
        {"displayLocales", [](ServerData& r) { r.displayLocales = {""}; }},
        {"installedLocales", [](ServerData& r) { r.installedLocales = {"enUS"}; }},
        {"lastPlayed", [](ServerData& r) { r.lastPlayed = 1; }},
    };
    for (const auto& [name, edit] : differences) {
        ServerData a;
        ServerData b;
        edit(b);
        EXPECT_FALSE(a == b) << name;
    }
    // The marks are set on one side only. They say what the client did with a record, not what the
    // agent reported, so a record already marked as known and changed must still equal a later
    // report with the same values.
    ServerData a;
    ServerData b;
    b.known = true;
    b.changed = true;
    EXPECT_TRUE(a == b);
}

// ---- progress --------------------------------------------------------------------------------

TEST(InstallProgressInfoTest, ReadsChangesAndKeepsThePreviousError) {
    // The two sizes, 5000000000 and 6000000000, do not fit in 32 bits and so check the wide
    // members. In the arrays the numbers are kept in order and converted one by one: [1, 2.7, "3"]
    // gives {1, 2}, the fraction cut off and the string dropped.
    InstallProgressInfo record;
    EXPECT_TRUE(ReadInstallProgressInfo(Parse(R"({
        "state": 1002, "error": 2600, "error_details": {"filename": "a.bin", "n": 3},
        "progress": 0.5, "playable_progress": 0.25, "time_playable": 10, "time_complete": 20,
        "download_rate": 1000, "download_remaining": 5000000000, "error_message": " disk ",
        "thresholds": [0.1, "x", 0.9], "paused": true, "update_applied": true,
        "critical_update": true, "size": 6000000000, "download_total": [1, 2.7, "3"],
        "download_current": [4], "update_total": [5], "update_current": [6]})"),
                                        record));
    EXPECT_EQ(record.state, 1002);
    EXPECT_EQ(record.error, 2600);
    // The previous error is taken from the record before the reply is read, so it is the default 0
    // and not the 2600 that has just arrived.
    EXPECT_EQ(record.previousError, 0);
    EXPECT_EQ(record.details, (std::map<std::string, std::string>{{"filename", "a.bin"}}));
    EXPECT_EQ(record.progress, 0.5);
    EXPECT_EQ(record.playableProgress, 0.25);
    EXPECT_EQ(record.timePlayable, 10);
    EXPECT_EQ(record.timeComplete, 20);
    EXPECT_EQ(record.downloadRate, 1000);
    EXPECT_EQ(record.downloadRemaining, 5000000000);
    EXPECT_EQ(record.errorMessage, " disk ");  // trimmed where it becomes an error
    EXPECT_EQ(record.thresholds, (std::vector<double>{0.1, 0.9}));
    EXPECT_TRUE(record.paused && record.updateApplied && record.criticalUpdate);
    EXPECT_EQ(record.size, 6000000000);
    EXPECT_EQ(record.downloadTotal, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(record.downloadCurrent, (std::vector<int64_t>{4}));
    EXPECT_EQ(record.updateTotal, (std::vector<int64_t>{5}));
    EXPECT_EQ(record.updateCurrent, (std::vector<int64_t>{6}));

    // The same reply again changes nothing, but the error is now the previous one too.
    EXPECT_FALSE(ReadInstallProgressInfo(Parse(R"({"state": 1002, "error": 2600})"), record));
    EXPECT_EQ(record.previousError, 2600);
    EXPECT_TRUE(ReadInstallProgressInfo(Parse(R"({"error": 0})"), record));
    EXPECT_EQ(record.previousError, 2600);
    EXPECT_EQ(record.error, 0);
    // Trace of the pair (previous, current) over the reads: (0, 2600), then (2600, 2600), then
    // (2600, 0), and here (0, 0). The previous error moves from 2600 to 0 and the result is still
    // false: the shift is bookkeeping and does not count as a change, even for a reply with no
    // members.
    EXPECT_FALSE(ReadInstallProgressInfo(Parse(R"({})"), record));
    EXPECT_EQ(record.previousError, 0);
}

// The starting state 1001 differs from the default 0 and from both 32-bit limits, so a reset, a
// clamp or a wrapped conversion would show. The value true is not accepted as the number 1.
TEST(InstallProgressInfoTest, OutOfRangeIntegersLeaveTheField) {
    const char* replies[] = {
        R"({"state": 3e9})",    R"({"state": -3e9})", R"({"state": 1e400})",
        R"({"state": "1004"})", R"({"state": true})",
    };
    for (const char* reply : replies) {
        InstallProgressInfo record;
        record.state = 1001;
        EXPECT_FALSE(ReadInstallProgressInfo(Parse(reply), record)) << reply;
        EXPECT_EQ(record.state, 1001) << reply;
    }
    // The fraction is cut before the value has to fit: 2147483647.5 is greater than the largest
    // int32_t, yet truncates to exactly that number. The upper check therefore has to be "below
    // 2^31" and not "at most 2147483647".
    InstallProgressInfo record;
    EXPECT_TRUE(ReadInstallProgressInfo(Parse(R"({"state": 2147483647.5})"), record));
    EXPECT_EQ(record.state, 2147483647);
}

// ---- install form ----------------------------------------------------------------------------

// A form whose every field differs from the defaults, to show which sections a read touched.
void Scribble(InstallForm& form) {
    // One member in each section stands for the whole section, which is enough because an absent
    // section is reset as a unit. The flag is set to true since its default is false.
    form.eula.url = form.tomePath.tomePath = form.gameDir.gameDir = "old";
    form.language.list = form.authenticationKey.url = {"old"};
    form.finalized = true;
}

// The error numbers differ from section to section (1 to 5), so a value read into the wrong
// section is caught. Some member names do not match the fields: "default" fills defaultDir in the
// game folder section but defaults in the language section, and "dirname" fills dirName.
TEST(InstallFormTest, ReadsAllSections) {
    InstallForm form;
    EXPECT_TRUE(ReadInstallForm(Parse(R"({
        "eula": {"url": "http://eula", "eula": true, "error": 3},
        "tome_path": {"error": 1, "tome_path": "/t", "tome_dir": "/d", "tome_torrent": "tt"},
        "game_dir": {"required_space": 8000000000, "default": "/g", "dirname": "V",
                     "game_dir": "/g/V", "replace_install": true, "warning": 805, "error": 2},
        "language": {"list": ["enUS", "deDE"], "default": ["enUS"], "language": ["deDE"],
                     "error": 4},
        "authentication_key": {"url": ["http://k"], "authentication_key": "K", "error": 5},
        "finalized": true})"),
                                form));
    EXPECT_EQ(form.eula.url, "http://eula");
    EXPECT_TRUE(form.eula.eula);
    EXPECT_EQ(form.eula.error, 3);
    EXPECT_EQ(form.tomePath.error, 1);
    EXPECT_EQ(form.tomePath.tomePath, "/t");
    EXPECT_EQ(form.tomePath.tomeDir, "/d");
    EXPECT_EQ(form.tomePath.tomeTorrent, "tt");
    EXPECT_EQ(form.gameDir.requiredSpace, 8000000000);
    EXPECT_EQ(form.gameDir.defaultDir, "/g");
    EXPECT_EQ(form.gameDir.dirName, "V");
    EXPECT_EQ(form.gameDir.gameDir, "/g/V");
    EXPECT_TRUE(form.gameDir.replaceInstall);
    EXPECT_EQ(form.gameDir.warning, 805);
    EXPECT_EQ(form.gameDir.error, 2);
    EXPECT_EQ(form.language.list, (std::vector<std::string>{"enUS", "deDE"}));
    EXPECT_EQ(form.language.defaults, (std::vector<std::string>{"enUS"}));
    EXPECT_EQ(form.language.language, (std::vector<std::string>{"deDE"}));
    EXPECT_EQ(form.language.error, 4);
    EXPECT_EQ(form.authenticationKey.url, (std::vector<std::string>{"http://k"}));
    EXPECT_EQ(form.authenticationKey.authenticationKey, "K");
    EXPECT_EQ(form.authenticationKey.error, 5);
    EXPECT_TRUE(form.finalized);
}

TEST(InstallFormTest, ReadsInOrderAndStopsAtASectionThatIsNotAnObject) {
    struct Case {
        const char* form;
        bool result;
        // Which of eula, tome_path, game_dir, language, authentication_key, finalized still
        // hold the old values.
        std::vector<bool> untouched;
    };
    // The order is that of the reader, not of the text. With {"tome_path": 1} the absent eula
    // section is reset first, then tome_path stops the read and everything from there on keeps its
    // old value. A section given as null is present and not an object, so it fails instead of
    // being reset. A caller that gets false is therefore left with a mix of new and old sections.
    const Case cases[] = {
        // Absent sections are reset, so nothing old stays.
        {R"({})", true, {false, false, false, false, false, false}},
        {R"({"eula": "yes"})", false, {true, true, true, true, true, true}},
        {R"({"tome_path": 1})", false, {false, true, true, true, true, true}},
        // A bad game_dir stops the read although "language" comes first in the text.
        {R"({"language": {}, "game_dir": []})", false, {false, false, true, true, true, true}},
        {R"({"language": null})", false, {false, false, false, true, true, true}},
        {R"({"authentication_key": true})", false, {false, false, false, false, true, true}},
        // "finalized" of another type is only absent.
        {R"({"finalized": "true"})", true, {false, false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        InstallForm form;
        // Has to run before each read: on a form still at its defaults, a section that was reset
        // and one that was never reached would look the same.
        Scribble(form);
        EXPECT_EQ(ReadInstallForm(Parse(c.form), form), c.result) << c.form;
        // The flags follow the order in which the sections are read, so a failed read shows as a
        // run of false followed by a run of true. The lists are judged by size, which works
        // because no case supplies a list: one entry is the old one, none means the section was
        // reset.
        const std::vector<bool> untouched = {form.eula.url == "old",
                                             form.tomePath.tomePath == "old",
                                             form.gameDir.gameDir == "old",
                                             form.language.list.size() == 1,
                                             form.authenticationKey.url.size() == 1,
                                             form.finalized};
        EXPECT_EQ(untouched, c.untouched) << c.form;
    }
}

// ---- install request -------------------------------------------------------------------------

TEST(InstallRequestTest, WriteInstallForm) {
    struct Case {
        const char* name;
        std::function<void(RequestFields&)> fill;
        const char* expected;  // the body's members in their order
    };
    const Case cases[] = {
        // The default shortcut is written; a download with no torrent name still says so.
        {"defaults", [](RequestFields&) {}, R"({"shortcut": "all", "tome_torrent": ""})"},
        {"primary once",
         [](RequestFields& r) {
             // The primary language leads the written array and is not repeated when the list is
             // added after it, so two languages give two entries, not three.
             r.primaryLanguage = "enUS";
             r.languages = {"enUS", "deDE"};
         },
         R"({"language": ["enUS", "deDE"], "shortcut": "all", "tome_torrent": ""})"},
        {"primary not among the languages",
         [](RequestFields& r) {
             // The primary language sits second in the list. It is written first and skipped where
             // it stood, while the others keep their order: enUS, frFR, deDE becomes frFR, enUS,
             // deDE.
             r.primaryLanguage = "frFR";
             r.languages = {"enUS", "frFR", "deDE"};
         },
         R"({"language": ["frFR", "enUS", "deDE"], "shortcut": "all", "tome_torrent": ""})"},
        // Languages without a primary one are not written at all.
        {"no primary", [](RequestFields& r) { r.languages = {"enUS"}; },
         R"({"shortcut": "all", "tome_torrent": ""})"},
        {"everything, from a tome",
         [](RequestFields& r) {
             // The folder holds a backslash, a space and quotes, so it shows that the text is
             // escaped on the way out. It also shows that the form carries the folder as it was
             // given, with no change of separators, unlike the folder written by
             // WriteRegisterInstructions.
             r.gameDir = R"(C:\G "V")";
             r.eula = true;
             r.primaryLanguage = "enUS";
             r.selectedLocaleAudio = "deDE";
             r.selectedLocale = "frFR";
             r.shortcut = "none";
             r.authenticationKey = "KEY";
             r.finalized = true;
             r.installType = kInstallFromTome;
             r.tome = "/media/tome";
             r.expansionLevel = 3;  // never written
         },
         R"({"game_dir": "C:\\G \"V\"", "eula": true, "language": ["enUS"],
             "selected_locale_audio": "deDE", "selected_locale": "frFR", "shortcut": "none",
             "authentication_key": "KEY", "finalized": true, "tome_path": "/media/tome"})"},
        {"empty shortcut, torrent",
         [](RequestFields& r) {
             // An empty shortcut is left out altogether, while an empty tome is still written as
             // "", as the defaults case shows. The install type alone decides which name the tome
             // goes under; here it stays at its default, a download, hence "tome_torrent".
             r.shortcut.clear();
             r.tome = "t.torrent";
         },
         R"({"tome_torrent": "t.torrent"})"},
        // false flags are left out rather than written false.
        {"flags off",
         [](RequestFields& r) {
             r.eula = false;
             r.finalized = false;
             r.installType = kInstallFromTome;
         },
         R"({"shortcut": "all", "tome_path": ""})"},
    };
    for (const Case& c : cases) {
        RequestFields request;
        c.fill(request);
        // The body is parsed back before it is compared, so spacing and the style of escapes do
        // not matter; the order of members is then checked through their names and the values
        // through the objects.
        const json::Object written = Parse(WriteInstallForm(request));
        const json::Object expected = Parse(c.expected);
        EXPECT_EQ(Names(written), Names(expected)) << c.name;
        EXPECT_TRUE(written == expected) << c.name << ": " << WriteInstallForm(request);
    }
}

TEST(InstallRequestTest, ApplyInstallParametersMarks) {
    // The two marks are independent. Accepting the licence or giving a key sets the trigger alone,
    // although a field of the request changes; the expansion level sets the other mark alone; the
    // remaining fields set both, which is 1 | 2 = 3. Code that waits for kParametersRequestChanged
    // therefore does not hear of a new key.
    constexpr int trigger = kParametersTriggerInstall;
    constexpr int both = kParametersTriggerInstall | kParametersRequestChanged;
    struct Case {
        const char* parameters;
        int marks;
        // May be empty: rows that pass nullptr care about the marks alone, and the loop tests for
        // this before calling, since calling an empty std::function throws.
        std::function<bool(const RequestFields&)> check;
    };
    // Applied to a request with gameDir "/g", languages [enUS], tome "t" (a torrent).
    const Case cases[] = {
        {R"({})", 0, [](const RequestFields& r) { return r.gameDir == "/g"; }},
        {R"({"game_dir": "/h"})", both, [](const RequestFields& r) { return r.gameDir == "/h"; }},
        {R"({"game_dir": "/g"})", 0, nullptr},
        {R"({"game_dir": 5})", 0, [](const RequestFields& r) { return r.gameDir == "/g"; }},
        {R"({"eula": true})", trigger, [](const RequestFields& r) { return r.eula; }},
        {R"({"authentication_key": "k"})", trigger,
         [](const RequestFields& r) { return r.authenticationKey == "k"; }},
        // The expansion level alone changes the request without running the install again.
        {R"({"expansionLevel": 2})", kParametersRequestChanged,
         [](const RequestFields& r) { return r.expansionLevel == 2; }},
        {R"({"expansionLevel": 1e400})", 0,
         [](const RequestFields& r) { return r.expansionLevel == 0; }},
        {R"({"primary_language": "deDE"})", both,
         [](const RequestFields& r) { return r.primaryLanguage == "deDE"; }},
        {R"({"add_language": "deDE"})", both,
         [](const RequestFields& r) {
             // A language is added at the end, and one already in the list is not added twice.
             // When a reply also removes one, both take effect: [enUS] with deDE added and enUS
             // removed leaves [deDE].
             return r.languages == std::vector<std::string>{"enUS", "deDE"};
         }},
        {R"({"add_language": "enUS"})", 0, nullptr},
        {R"({"remove_language": "enUS"})", both,
         [](const RequestFields& r) { return r.languages.empty(); }},
        {R"({"remove_language": "deDE"})", 0, nullptr},
        {R"({"add_language": "deDE", "remove_language": "enUS"})", both,
         [](const RequestFields& r) { return r.languages == std::vector<std::string>{"deDE"}; }},
        {R"({"selected_locale": "x"})", both, nullptr},
        {R"({"selected_locale_audio": "x"})", both, nullptr},
        {R"({"shortcut": "none"})", both, nullptr},
        {R"({"shortcut": "all"})", 0, nullptr},
        // The same text as a tome path is still a change of the install type.
        {R"({"tome_path": "t"})", both,
         [](const RequestFields& r) { return r.installType == kInstallFromTome && r.tome == "t"; }},
        {R"({"tome_torrent": "t"})", 0, nullptr},
        {R"({"tome_torrent": "u"})", both, [](const RequestFields& r) { return r.tome == "u"; }},
        // A tome path wins over a torrent given beside it.
        {R"({"tome_torrent": "u", "tome_path": "/p"})", both,
         [](const RequestFields& r) {
             // Both members write the same field, tome, so one has to win. The path is used and
             // the install type follows it; a type left at download would make WriteInstallForm
             // send the path as a torrent name.
             return r.installType == kInstallFromTome && r.tome == "/p";
         }},
        {R"({"finalized": true})", both, nullptr},
        // Interrupting is what is asked for only when nothing else changed.
        {R"({"force_interrupt": true})", trigger, nullptr},
        {R"({"force_interrupt": false})", 0, nullptr},
        {R"({"force_interrupt": 1})", 0, nullptr},
        {R"({"expansionLevel": 2, "force_interrupt": true})", kParametersRequestChanged, nullptr},
        {R"({"game_dir": "/g", "force_interrupt": true})", trigger, nullptr},
    };
    for (const Case& c : cases) {
        // Built anew for each row, since a call changes the request it is given and a later row
        // would otherwise find its value already held and get no mark. The install type stays at
        // download, so "t" counts as a torrent name.
        RequestFields request;
        request.gameDir = "/g";
        request.languages = {"enUS"};
        request.tome = "t";
        EXPECT_EQ(ApplyInstallParameters(request, Parse(c.parameters)), c.marks) << c.parameters;
        if (c.check) {
            EXPECT_TRUE(c.check(request)) << c.parameters;
        }
    }
}

// ---- game document ---------------------------------------------------------------------------

// The operations' side of a merge, as plain records.
class RecordingOperations : public GameOperations {
public:
    std::map<std::string, std::string> paths;  // kind name -> path polled
    std::vector<GameOperationPath> calls;
    int versionChecks = 0;

    // Follows the contract of GameOperations: true only when the path moved. The call is recorded
    // before anything else, so names that are refused can be counted too; "nonsense" plays the
    // name of no known kind. A name seen for the first time starts with an empty path, so its
    // first real path counts as a move.
    bool PollOperationAt(const std::string& name, const std::string& path) override {
        calls.push_back({name, path});
        if (name == "nonsense") return false;
        std::string& held = paths[name];
        if (held == path) return false;
        held = path;
        return true;
    }
    void TriggerVersionCheck() override { ++versionChecks; }
};

TEST(GameDocumentTest, OperationsMemberGivesNameAndPathPairs) {
    struct Case {
        const char* reply;
        std::vector<GameOperationPath> operations;
    };
    const Case cases[] = {
        {R"({"playable": true})", {}},
        {R"({"operations": {"install": "/install/v"}})", {}},
        {R"({"operations": [{"install": "/install/v"}]})", {{"install", "/install/v"}}},
        // The first member that is a string counts; elements that are no objects are skipped.
        {R"({"operations": [{"n": 1, "version": "/version/v", "install": "/i"},
                            "install", ["install", "/i"], {}, {"x": null},
                            {"backfill": "/backfill/v"}]})",
         {{"version", "/version/v"}, {"backfill", "/backfill/v"}}},
        // Texts with quotes stay texts.
        {R"({"operations": [{"install": "/install/a\"b"}]})", {{"install", "/install/a\"b"}}},
    };
    for (const Case& c : cases) {
        // An element gives at most one operation. In {"n": 1, "version": "/version/v", "install":
        // "/i"} the number is passed over, version is taken and install is ignored; an element
        // with no string member, such as {} or {"x": null}, gives none. A missing "operations" or
        // one that is not an array gives an empty list and no failure.
        const GameDocument document = ReadGameDocument(Parse(c.reply));
        EXPECT_EQ(document.operations, c.operations) << c.reply;
        // Must stop the test when it fails, because the next lines go through the holder.
        ASSERT_TRUE(document.data) << c.reply;
        EXPECT_EQ(document.data->PolicyName().Text(), "game data _TEMPORARY_");
        // Known is set because a document was read at all, whatever it contained. This is what
        // lets the merge below tell a game that was just reported from one never heard of.
        EXPECT_TRUE(document.data->ServerSnapshot().known);
    }
}

TEST(GameDocumentTest, MergeOfAFirstDocumentEqualToTheDefaultsStillMarksTheRecord) {
    // The constructor without a scheduler starts no policies of its own, so nothing but the calls
    // below touches the resource.
    Scoped<GameResource> resource(new GameResource("vsm", false));
    EXPECT_EQ(resource->Path(), "/game/vsm");
    EXPECT_EQ(resource->Data()->PolicyName().Text(), "game data vsm");
    RecordingOperations operations;

    // An empty document equals the default record in every reported member, so the data flag can
    // come only from known going from false to true. The first-report flag is given once in the
    // life of a resource.
    EXPECT_EQ(MergeGameDocument(*resource, ReadGameDocument(Parse("{}")), operations),
              kGameReportData | kGameReportFirst);
    const ServerFields held = resource->Data()->ServerSnapshot();
    EXPECT_TRUE(held.known);
    EXPECT_TRUE(held.changed);
    EXPECT_EQ(operations.versionChecks, 0);  // update method not given

    // Nothing new the second time.
    EXPECT_EQ(MergeGameDocument(*resource, ReadGameDocument(Parse("{}")), operations), 0);
}

TEST(GameDocumentTest, MergeReplacesTheRecordAndMovesOperations) {
    Scoped<GameResource> resource(new GameResource("velmora", false));
    RecordingOperations operations;
    // Holding the old record keeps it alive through the merge. Without this holder it could be
    // freed and the new record placed at the same address, and the comparison of pointers below
    // would mean nothing.
    const Scoped<ServerData> before = resource->Data()->Server();

    const char* reply = R"({"playable": true, "local_version": "1.0.0.1",
        "update_method": "client update",
        "operations": [{"install": "/install/velmora"}, {"nonsense": "/x"}]})";
    const int flags = MergeGameDocument(*resource, ReadGameDocument(Parse(reply)), operations);
    // Not playable "again": the held record had no changed mark before this document.
    EXPECT_EQ(flags, kGameReportData | kGameReportFirst);
    const Scoped<ServerData> after = resource->Data()->Server();
    EXPECT_NE(after.Get(), before.Get());  // replaced, not edited, so listeners keep the old one
    EXPECT_TRUE(after->changed && after->known && after->playable);
    EXPECT_EQ(after->localVersion, "1.0.0.1");
    EXPECT_EQ(operations.paths["install"], "/install/velmora");
    // The name of no known kind is passed on as well: the merge does not filter names but leaves
    // that to the operations, whose false result adds no flag.
    EXPECT_EQ(operations.calls.size(), 2u);
    EXPECT_EQ(operations.versionChecks, 1);

    // Only an operation moving is a change now.
    const char* moved = R"({"playable": true, "local_version": "1.0.0.1",
        "update_method": "client update", "operations": [{"install": "/install/2"}]})";
    // The record equals the held one, so the flag comes from the install operation alone, which
    // moves from /install/velmora to /install/2. The check that follows shows that such a merge
    // leaves the held record in place instead of swapping in an equal one.
    EXPECT_EQ(MergeGameDocument(*resource, ReadGameDocument(Parse(moved)), operations),
              kGameReportData);
    EXPECT_EQ(resource->Data()->Server().Get(), after.Get());
    EXPECT_EQ(operations.versionChecks, 1);  // only for a newly known game

    // Playable going false and back true on a record that carries the changed mark. The held
    // playable takes the new value before the records are compared, so the fall alone is no
    // change; the rise is.
    const char* gone = R"({"playable": false, "local_version": "1.0.0.1",
        "update_method": "client update"})";
    EXPECT_EQ(MergeGameDocument(*resource, ReadGameDocument(Parse(gone)), operations), 0);
    EXPECT_FALSE(resource->Data()->ServerSnapshot().playable);
    // This document was merged two steps earlier, so the install operation already polls
    // /install/2 and adds nothing. Both flags come from playable rising from false to true on a
    // record marked as changed; on the very first merge the same rise gave no playable flag
    // because that mark was still missing.
    EXPECT_EQ(MergeGameDocument(*resource, ReadGameDocument(Parse(moved)), operations),
              kGameReportData | kGameReportPlayable);
}

TEST(GameDocumentTest, WithTheGamesListDisabledOnlyKnownAndPlayableCount) {
    Scoped<GameResource> resource(new GameResource("velmora", true));
    RecordingOperations operations;
    // The document carries a version and an operation on purpose: with the games list disabled the
    // version must not reach the record and the operation must not be passed on, while playable
    // still does get through.
    const char* reply = R"({"playable": true, "local_version": "9",
        "operations": [{"install": "/install/velmora"}]})";
    EXPECT_EQ(MergeGameDocument(*resource, ReadGameDocument(Parse(reply)), operations),
              kGameReportData | kGameReportFirst);
    const ServerFields held = resource->Data()->ServerSnapshot();
    EXPECT_TRUE(held.known && held.changed && held.playable);
    EXPECT_EQ(held.localVersion, "0.0.0.0");  // not merged
    EXPECT_TRUE(operations.calls.empty());
}

// ---- bodies ----------------------------------------------------------------------------------

// What Python's own JSON reader makes of a body: its members, compact, in order.
std::string ThroughPython(const std::string& body) {
    // The body goes through a file and not the command line, so its quotes and backslashes never
    // meet the shell. The process id in the name keeps test processes running at the same time
    // from overwriting each other's file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("install-model-body-" + std::to_string(::getpid()) + ".json");
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before Python opens it; a named stream would still be holding the text in its
    // buffer.
    std::ofstream(file, std::ios::binary) << body;
    const std::string command =
        "/usr/bin/python3 -c 'import json,sys; "
        "print(json.dumps(json.load(open(sys.argv[1])), separators=(\",\", \":\")))' " +
        file.string();
    std::string output;
    // When the command cannot be started, or Python rejects the body, the output stays empty and
    // the caller's comparison fails, so a broken body cannot pass unnoticed.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, count);
        }
        ::pclose(pipe);
    }
    std::filesystem::remove(file);
    // Python's print ends the line; the expected texts have no newline.
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

TEST(RequestBodyTest, QuotesAndBackslashesStayStrings) {
    // Chosen so that pasting it between quotes without escaping would still look like JSON: the
    // text would close its string early and bring in a second member named "x". The expected text
    // keeps it as one string value.
    const std::string nasty = R"(a"b\c","x":"y)";
    const std::string nastyJson = R"("a\"b\\c\",\"x\":\"y")";
    struct Case {
        const char* name;
        std::string body;
        std::string expected;  // as Python writes it back
    };
    const Case cases[] = {
        {"uid", WriteUidBody(nasty), "{\"uid\":" + nastyJson + "}"},
        {"backfill", WriteBackfillBody(nasty, true),
         "{\"uid\":" + nastyJson + ",\"background_download\":true}"},
        {"backfill off", WriteBackfillBody("v", false),
         R"({"uid":"v","background_download":false})"},
        {"resume", WriteResumeBody(), R"({"paused":false})"},
        {"shortcut", WriteCreateShortcutBody("v", nasty),
         "{\"uid\":\"v\",\"title\":" + nastyJson + "}"},
        {"install instructions",
         WriteInstallInstructionsBody(nasty, "http://p/\"q", "VM", kInstallDownload, "e\\1"),
         "{\"uid\":" + nastyJson +
             R"(,"instructions_patch_url":"http://p/\"q","instructions_product":"VM",)"
             R"("instructions_dataset":["torrent","win",)" +
             nastyJson + R"(,"e\\1"]})"},
        {"install from a tome", WriteInstallInstructionsBody("v", "u", "p", kInstallFromTome, ""),
         R"({"uid":"v","instructions_patch_url":"u","instructions_product":"p",)"
         R"("instructions_dataset":["disk","win","v",""]})"},
        {"register, all", *WriteRegisterInstructions(nasty, "http://p", "enUS", "eu", R"(C:\G\)"),
         R"({"instructions_patch_url":"http://p","instructions_product":)" + nastyJson +
             R"(,"primary_locale_hint":"enUS","patch_region_hint":"eu","install_dir":"C:/G"})"},
        {"register, patch URL only", *WriteRegisterInstructions("", "http://p\"", "", "", ""),
         R"({"instructions_patch_url":"http://p\""})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ThroughPython(c.body), c.expected) << c.name << ":\n" << c.body;
        EXPECT_NO_THROW(Parse(c.body)) << c.name;
    }
}

TEST(RequestBodyTest, InstallFolder) {
    // The last two rows sit exactly at the limit of 259 bytes: 259 letters pass unchanged, and 258
    // letters with a separator pass and lose it. A lone backslash becomes a slash, which is then
    // removed as the trailing separator, so the result is empty but still a value, not a refusal.
    const std::pair<std::string, std::string> cases[] = {
        {R"(C:\Games\Velmora\)", "C:/Games/Velmora"},
        {"/games/velmora/", "/games/velmora"},
        {"/games/velmora//", "/games/velmora/"},  // one separator only
        {R"(\)", ""},
        {"", ""},
        {R"(C:\a"b)", R"(C:/a"b)"},
        {std::string(259, 'd'), std::string(259, 'd')},
        {std::string(258, 'd') + "\\", std::string(258, 'd')},
    };
    for (const auto& [dir, expected] : cases) {
        const std::optional<std::string> normal = NormalizeInstallDir(dir);
        ASSERT_TRUE(normal) << dir;
        EXPECT_EQ(*normal, expected) << dir;
    }
}

TEST(RequestBodyTest, OverlongInstallFolderIsRefusedWithAnErrorNeverCut) {
    // Has to exist before the calls, because it collects the log entries that are counted further
    // down.
    vemo::log::test::ScopedSink sink;
    // 260 bytes as given, though 259 would remain without the trailing separator. The length is
    // therefore judged before the separator is removed, and this folder is refused.
    const std::string dir = std::string(259, 'd') + "/";
    EXPECT_FALSE(NormalizeInstallDir(dir));
    EXPECT_FALSE(WriteRegisterInstructions("p", "http://p", "", "", dir));
    int errors = 0;
    for (const vemo::log::Entry& entry : sink->Entries()) {
        if (entry.level == vemo::log::kError &&
            entry.message.find("260 bytes") != std::string::npos) {
            ++errors;
        }
    }
    // One error from each of the two calls: refusing a folder for a registration is reported just
    // like refusing it directly, and once, not twice. The message gives the length that was
    // received.
    EXPECT_EQ(errors, 2);
    // No patch URL: nothing to register, and nothing to complain about.
    EXPECT_FALSE(WriteRegisterInstructions("p", "", "", "", "/g"));
}

TEST(RequestBodyTest, TrimsAsciiWhiteSpaceOnly) {
    // The inner spaces of "a  b" stay, since trimming works on the ends alone. The bytes above 127
    // must survive at either end: \xc2\xa0 is a no-break space in UTF-8, and a test that took \xa0
    // for white space could cut a character of several bytes in half.
    const std::pair<std::string, std::string> cases[] = {
        {" \t\n\v\f\rdisk full\r\n ", "disk full"},
        {"  ", ""},
        {"", ""},
        {"a  b", "a  b"},
        // Bytes some locales call spaces are text here.
        {"\xa0x\xa0", "\xa0x\xa0"},
        {"\x85x", "\x85x"},
        {"\xc2\xa0x", "\xc2\xa0x"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(TrimAsciiWhiteSpace(text), expected) << text;
    }
}

// ---- sharing -------------------------------------------------------------------------------

// One thread reads snapshots while another replaces and edits the record: every snapshot is one
// whole record, never parts of two.
TEST(GameDataTest, SnapshotsWhileTheServerRecordIsReplaced) {
    Scoped<GameData> data(new GameData("velmora"));
    constexpr int kRounds = 2000;
    std::atomic<int> torn{0};
    std::atomic<int> seen{0};
    // Puts the same text into three members, so a snapshot in which they differ must have been
    // taken partway through a change.
    const auto whole = [](const std::string& text) {
        Scoped<ServerData> record(new ServerData);
        record->localVersion = record->currentVersion = record->installDir = text;
        return record;
    };
    data->SetServer(whole("start"));

    std::thread reader([&] {
        for (;;) {
            const ServerFields snapshot = data->ServerSnapshot();
            // The holder is only copied and released, to exercise its reference count against the
            // swaps. Its members are deliberately not read: the writer may be editing that very
            // record, and just the snapshot is copied under the lock.
            const Scoped<ServerData> held = data->Server();  // a holder copied as it is swapped
            if (snapshot.localVersion != snapshot.currentVersion ||
                snapshot.installDir != snapshot.localVersion) {
                ++torn;
            }
            ++seen;
            // The one way out of the loop. It is always reached, because the writer sets "last"
            // after its rounds and then leaves the record alone.
            if (snapshot.localVersion == "last") break;
        }
    });

    for (int round = 0; round < kRounds; ++round) {
        const std::string text = std::to_string(round);
        // Even rounds swap in a new record, odd rounds edit the one set just before, so the reader
        // meets both ways in which the held data can change.
        if (round % 2 == 0) {
            data->SetServer(whole(text));
        } else {
            // The three assignments run under the lock of the game data, the same one
            // ServerSnapshot takes, so they appear to the reader as a single step. The returned 0
            // is passed back by EditServer and not used.
            data->EditServer([&text](ServerData& record) {
                record.localVersion = record.currentVersion = record.installDir = text;
                return 0;
            });
        }
    }
    // Must come before the join, which would otherwise wait forever for a reader that never sees
    // its closing text.
    data->SetServer(whole("last"));
    reader.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(seen.load(), 0);
}

TEST(GameDataTest, RequestIsReplacedWholeAndAppliedUnderTheLock) {
    Scoped<GameData> data(new GameData("v"));
    // This holder shares the record that the game data holds, so the edit below, made in place,
    // shows through it, while the later swap does not.
    const Scoped<LocalRequestInfo> first = data->Request();
    EXPECT_EQ(first->shortcut, "all");
    EXPECT_EQ(ApplyInstallParameters(*data, Parse(R"({"game_dir": "/g"})")),
              kParametersTriggerInstall | kParametersRequestChanged);
    EXPECT_EQ(data->RequestSnapshot().gameDir, "/g");

    RequestFields fields;
    fields.gameDir = "/other";
    data->SetRequest(Scoped<LocalRequestInfo>(new LocalRequestInfo(fields)));
    EXPECT_EQ(data->RequestSnapshot().gameDir, "/other");
    // The old request shows "/g", not an empty folder, because the parameters were applied to the
    // shared record itself. Whoever needs values that stand still has to take RequestSnapshot
    // instead of a holder.
    EXPECT_EQ(first->gameDir, "/g");  // a holder kept elsewhere sees its own record
}

}  // namespace
}  // namespace Agent
