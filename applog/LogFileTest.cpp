/*
 * Checks log file naming against fixed examples and the text test::DateUtc gives, then opening and
 * pruning with real files in temporary folders. Tests that depend on exact times pass in a fixed
 * now, so the clock does not affect them. The pruning cases plant files, folders and links of
 * chosen ages, run RotateLogFiles once, and compare both the logged removals and the names left on
 * disk. The tests that call AddLogFile change the process-wide active mark and sink list, and call
 * Shutdown to clear both.
 */
#include "applog/LogFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "applog/EntryStream.h"
#include "applog/Registry.h"
#include "applog/TestSupport.h"

namespace vemo::log {
namespace {

namespace fs = std::filesystem;
using Quillmar::Time::Timestamp;
using test::ScopedSink;

constexpr Timestamp kSecond = 1000000000;
constexpr Timestamp kDay = 86400 * kSecond;

Timestamp At(int year, int month, int day, int hour, int minute, int second, int nanosecond) {
    Quillmar::Time::Calendar c{year, month, day, hour, minute, second, nanosecond, 0, 0};
    return Quillmar::Time::FromCalendar(c);
}

TEST(LogFileName, PutsTheTimeBeforeTheLastDot) {
    const Timestamp onSecond = At(2014, 3, 5, 7, 4, 9, 0);
    struct Case {
        const char* path;
        Timestamp now;
        const char* expected;
    };
    // The fraction depends on flooring to microseconds: 123000 ns is 123 microseconds, 999 ns
    // floors to none and so prints no fraction, and 1 ns before the second floors back to
    // 08.999999. The later paths show that only the last '.' counts, even when it belongs to a
    // folder.
    for (const Case& c : {
             Case{"/logs/velmora-setup.log", onSecond + 123000,
                  "/logs/velmora-setup-20140305T070409.000123.log"},
             {"/logs/velmora-setup.log", onSecond, "/logs/velmora-setup-20140305T070409.log"},
             {"/logs/velmora-setup.log", onSecond + 999, "/logs/velmora-setup-20140305T070409.log"},
             {"/logs/velmora-setup.log", onSecond - 1,
              "/logs/velmora-setup-20140305T070408.999999.log"},
             {"/logs/a.tar.log", onSecond, "/logs/a.tar-20140305T070409.log"},
             {"/logs/name", onSecond, "/logs/name-20140305T070409"},
             {"/my.logs/name", onSecond, "/my-20140305T070409.logs/name"},
             {"", onSecond, "-20140305T070409"},
         }) {
        EXPECT_EQ(MakeLogFileName(c.path, c.now).string(), c.expected) << c.path;
    }
}

TEST(LogFileName, TimeAgreesWithDate) {
    // Edge values: the origin itself, 1500 ns that floors to one microsecond, the last nanosecond
    // before the origin, the last microsecond of 2099, and one microsecond after the start of
    // 1970.
    std::vector<Timestamp> times = {0, 1500, -1, At(2099, 12, 31, 23, 59, 59, 999999000),
                                    At(1970, 1, 1, 0, 0, 0, 1000)};
    // Starts in January 1970, about 30 years before the origin, so negative times are covered too.
    // The odd step of 997 days and 12.345678901 seconds changes the date, the time of day and the
    // fraction from sample to sample, and gives 44 samples.
    for (Timestamp t = -30 * 365 * kDay; t < 90 * 365 * kDay; t += 997 * kDay + 12345678901)
        times.push_back(t);
    test::TempFolder folder;
    const auto seconds = test::DateUtc(times, "%Y%m%dT%H%M%S", folder / "times");
    const auto micros = test::DateUtc(times, "%6N", folder / "times");
    ASSERT_TRUE(seconds && micros);
    ASSERT_EQ(seconds->size(), times.size());
    for (size_t i = 0; i < times.size(); ++i) {
        std::string expected = "x-" + (*seconds)[i];
        // The name leaves out a zero fraction, while the format yields six zeros, so the expected
        // text must drop them.
        if ((*micros)[i] != "000000") expected += "." + (*micros)[i];
        EXPECT_EQ(MakeLogFileName("x.log", times[i]).string(), expected + ".log")
            << test::UnixTimeArgument(times[i]);
    }
}

TEST(LogFileName, IsLogFileNameIgnoresCase) {
    struct Case {
        const char* name;
        bool expected;
    };
    for (const Case& c : {Case{"a.log", true},
                          {"Velmora-Setup-old.LOG", true},
                          {"x.lOg", true},
                          {".log", true},
                          {"log", false},
                          {"a.logx", false},
                          {"a.log.txt", false},
                          {"alog", false},
                          {"", false}}) {
        EXPECT_EQ(IsLogFileName(c.name), c.expected) << c.name;
    }
}

TEST(LogFileName, OlderIsEarlierTimeThenSmallerName) {
    const LogFileRecord early{1, "b"}, late{2, "a"}, sameA{5, "a"}, sameB{5, "b"};
    EXPECT_TRUE(LogFileOlder(early, late));
    EXPECT_FALSE(LogFileOlder(late, early));
    EXPECT_TRUE(LogFileOlder(sameA, sameB));
    EXPECT_FALSE(LogFileOlder(sameB, sameA));
    // A record must not be older than itself: std::sort requires a strict ordering.
    EXPECT_FALSE(LogFileOlder(sameA, sameA));
}

TEST(LogAddLogFile, OpensATimedFileAndMarksTheLogActive) {
    test::TempFolder folder;
    // The two date runs bracket the call, so the time in the file name must lie between them
    // whatever the clock says.
    const auto before = test::RunProgram({"date", "-u", "+%Y%m%dT%H%M%S"});
    const fs::path path = AddLogFile(folder.Path(), "velmora-launcher.log");
    const auto after = test::RunProgram({"date", "-u", "+%Y%m%dT%H%M%S"});
    EXPECT_TRUE(IsActive());
    VEMO_LOG(kMainSource, kInfo) << "Bootstrapper thread started";
    // Stops and deletes the file's sink before the file is read, and leaves the process-wide log
    // inactive with no sinks for the next test.
    Shutdown();

    ASSERT_TRUE(before && after);
    EXPECT_EQ(path.parent_path(), folder.Path());
    // velmora-launcher-YYYYMMDDTHHMMSS[.uuuuuu].log, within the seconds date saw around it.
    const std::string name = path.filename().string();
    const std::string head = "velmora-launcher-";
    ASSERT_TRUE(name.starts_with(head) && name.ends_with(".log")) << name;
    // The 4 is the length of ".log". What remains is 15 characters for the date, 'T' and time, or
    // 22 with a '.' and six digits.
    const std::string time = name.substr(head.size(), name.size() - head.size() - 4);
    ASSERT_TRUE(time.size() == 15 || (time.size() == 22 && time[15] == '.')) << name;
    // All fields have fixed width, most significant first, so comparing the text compares the
    // times. Taking 15 characters cuts the newline from date's output and any fraction from the
    // name.
    EXPECT_LE(before->substr(0, 15), time.substr(0, 15));
    EXPECT_LE(time.substr(0, 15), after->substr(0, 15));
    // With -x the pattern must match a whole line and with -c grep prints the number of matches,
    // so "1\n" means exactly one well-formed record.
    const auto lines =
        test::RunProgram({"grep", "-cxE",
                          R"(I [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} )"
                          R"(\[Main\] \{[0-9a-f]+\} Bootstrapper thread started)",
                          path.string()});
    EXPECT_EQ(lines, "1\n");
    EXPECT_EQ(test::ReadFile(path).back(), '\n');
}

TEST(LogAddLogFile, UnopenableFileIsSilent) {
    test::TempFolder folder;
    const fs::path missing = folder / "no" / "such";
    fs::path path;
    EXPECT_NO_THROW(path = AddLogFile(missing, "velmora-setup.log"));
    EXPECT_TRUE(IsActive());
    // The sink is listed although its file could not be opened. The count of 1 also relies on no
    // earlier test leaving a sink behind.
    EXPECT_EQ(GetRegistry().SinkCount(), 1u);
    VEMO_LOG(kMainSource, kInfo) << "nowhere to go";
    Shutdown();
    // AddLogFile must not create the missing folders on the way.
    EXPECT_FALSE(fs::exists(folder / "no"));
}

// Pruning fixtures. Times are relative to a fixed now; the file system keeps whole seconds.
enum class Kind { kFile, kFolder, kLink };
struct Planted {
    std::string name;
    // Subtracted from the test's now to get the write time, so a larger age is an older file.
    Timestamp age;
    Kind kind = Kind::kFile;
};

// Moves the time from the 2000 origin to 1970 and splits it into seconds and nanoseconds. The time
// must not lie before 1970, as the remainder would then be negative, which tv_nsec does not allow.
void SetWriteTime(const fs::path& path, Timestamp time) {
    const Timestamp unixNanos = time + 946684800 * kSecond;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = unixNanos / kSecond;
    times[0].tv_nsec = times[1].tv_nsec = unixNanos % kSecond;
    // AT_SYMLINK_NOFOLLOW stamps a link itself and not its target. A failed assertion returns from
    // this function only; the calling test runs on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void Plant(const test::TempFolder& folder, const Planted& p, Timestamp now) {
    const fs::path path = folder / p.name;
    switch (p.kind) {
        case Kind::kFile:
            // The temporary stream is closed at the end of this statement, before the write time
            // is set below; a later write would replace that time with the current one.
            std::ofstream(path) << p.name;
            break;
        case Kind::kFolder:
            fs::create_directory(path);
            break;
        case Kind::kLink:
            // To an old regular file, so that following the link would make it look removable.
            std::ofstream(folder / (p.name + ".target")) << p.name;
            SetWriteTime(folder / (p.name + ".target"), now - p.age);
            // The target is a bare name, which resolves relative to the link's own folder. Its
            // ".target" ending keeps it from being a log file name, so only the link is a
            // candidate.
            fs::create_symlink(p.name + ".target", path);
            break;
    }
    SetWriteTime(path, now - p.age);
}

// Makes files one hour apart, the last having the age given as newest. With count 20 and one hour,
// file 20 is 1 hour old and file 01 is 1 + 19 = 20 hours old.
std::vector<Planted> Numbered(const std::string& prefix, int count, Timestamp newest) {
    std::vector<Planted> files;
    for (int i = 1; i <= count; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "%s-%02d.log", prefix.c_str(), i);
        // File 1 is the oldest.
        files.push_back({name, newest + (count - i) * 3600 * kSecond});
    }
    return files;
}

std::vector<Planted> Join(std::vector<Planted> a, const std::vector<Planted>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sorted because directory iteration has no specified order; the result can then be compared with
// the contents of a std::set.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(LogRotate, KeepsTwoWeeksAndFifteenFilesPerPrefix) {
    const Timestamp now = At(2014, 3, 5, 7, 4, 9, 0);
    const Timestamp kHour = 3600 * kSecond;
    const Timestamp kTwoWeeks = 14 * kDay;
    struct Case {
        const char* what;
        std::vector<Planted> files;
        std::vector<std::string> removed;  // in the order the removals are logged
    };
    // The numbered files are at most 20 hours old, so the count alone decides about them, and even
    // 100 hours is well inside the 336 hours of two weeks. No case has more than one expired file
    // to remove: expired files are logged in listing order, which is not specified, so two of them
    // could not be checked in a fixed order.
    const Case cases[] = {
        {"20 recent files: the 5 oldest go",
         Numbered("velmora-setup", 20, kHour),
         {"velmora-setup-01.log", "velmora-setup-02.log", "velmora-setup-03.log",
          "velmora-setup-04.log", "velmora-setup-05.log"}},
        {"15 files: none goes", Numbered("velmora-setup", 15, kHour), {}},
        {"letter case is ignored in prefix and suffix",
         Join(Numbered("velmora-setup", 15, kHour), {{"Velmora-Setup-old.LOG", 100 * kHour}}),
         {"Velmora-Setup-old.LOG"}},
        {"older than two weeks goes, exactly two weeks stays",
         {{"velmora-setup-a.log", kTwoWeeks + kSecond}, {"velmora-setup-b.log", kTwoWeeks}},
         {"velmora-setup-a.log"}},
        {"equal times: the smaller name goes first",
         Join(Numbered("velmora-setup", 14, kHour),
              {{"velmora-setup-y.log", 50 * kHour}, {"velmora-setup-x.log", 50 * kHour}}),
         {"velmora-setup-x.log"}},
        {"prefixes count separately",
         Join(Numbered("velmora-setup", 15, kHour), Numbered("velmora-launcher", 16, kHour)),
         {"velmora-launcher-01.log"}},
        {"old files first, then the extras of each prefix oldest first",
         Join(Join(Numbered("velmora-launcher", 17, kHour), Numbered("velmora-setup", 16, kHour)),
              {{"velmora-launcher-old.log", 15 * kDay}}),
         {"velmora-launcher-old.log", "velmora-setup-01.log", "velmora-launcher-01.log",
          "velmora-launcher-02.log"}},
        {"nothing but regular log files of the prefixes is touched",
         {{"other.log", 30 * kDay},
          {"velmora-setup.txt", 30 * kDay},
          {"xvelmora-setup.log", 30 * kDay},
          {"velmora-setup-dir.log", 30 * kDay, Kind::kFolder},
          {"velmora-setup-link.log", 30 * kDay, Kind::kLink},
          {"velmora-setup-gone.log", 30 * kDay}},
         {"velmora-setup-gone.log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempFolder folder;
        std::set<std::string> expectedLeft;
        for (const Planted& p : c.files) {
            Plant(folder, p, now);
            expectedLeft.insert(p.name);
            // The link's target is a file of its own in the folder and must survive as well.
            if (p.kind == Kind::kLink) expectedLeft.insert(p.name + ".target");
        }
        for (const std::string& name : c.removed) expectedLeft.erase(name);
        ScopedSink sink;
        // The order of the prefixes sets the order of the groups: extras of velmora-setup are
        // logged before those of velmora-launcher, however the files were planted.
        RotateLogFiles(folder.Path(), {"velmora-setup", "velmora-launcher"}, now);

        std::vector<std::string> logged;
        for (const Entry& entry : sink->Entries()) {
            EXPECT_EQ(entry.source, "Main");
            EXPECT_EQ(entry.level, kDebug);
            logged.push_back(entry.message);
        }
        std::vector<std::string> expectedLogged;
        for (const std::string& name : c.removed)
            expectedLogged.push_back("Removing old/extra log file: " + name);
        EXPECT_EQ(logged, expectedLogged);
        EXPECT_EQ(Names(folder.Path()),
                  std::vector<std::string>(expectedLeft.begin(), expectedLeft.end()));
    }
}

TEST(LogRotate, CutoffIsNowMinusTwoWeeksToTheMicrosecond) {
    // Write times count in whole seconds, the cutoff in microseconds: a file written exactly
    // at a cutoff that falls inside a second counts as older.
    const Timestamp now = At(2014, 3, 5, 7, 4, 9, 500000000);
    test::TempFolder folder;
    // The cutoff falls at 07:04:09.5 two weeks earlier. The first file is written at that moment,
    // but its time is cut to 07:04:09 and so lies before the cutoff; the second is half a second
    // younger, at 07:04:10, and stays.
    Plant(folder, {"velmora-setup-a.log", 14 * kDay}, now);
    Plant(folder, {"velmora-setup-b.log", 14 * kDay - 500000000}, now);
    RotateLogFiles(folder.Path(), {"velmora-setup"}, now);
    EXPECT_EQ(Names(folder.Path()), std::vector<std::string>{"velmora-setup-b.log"});
}

TEST(LogRotate, MissingFolderIsSilent) {
    test::TempFolder folder;
    ScopedSink sink;
    // The directory iterator reports the missing folder through its error code, so the function
    // returns before it logs or removes anything.
    EXPECT_NO_THROW(RotateLogFiles(folder / "missing", {"velmora-setup"}));
    EXPECT_TRUE(sink->Entries().empty());
}

}  // namespace
}  // namespace vemo::log
