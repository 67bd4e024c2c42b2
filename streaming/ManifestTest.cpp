/*
 * Feeds manifest texts to a ManifestInfo and checks the items, links, server choices, listings and
 * messages that come out, without a network. Most tests read a text from memory, call LinkItems
 * where paths, transports or schedules matter, and then look items up by the identity of their
 * local path. Others load files from a temporary folder or call the number, schedule and digest
 * functions directly. Clock and random generator are replaced where the result would depend on
 * them. Messages pile up in a shared list, so a test clears it before it counts.
 */
#include "streaming/Manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file/FileError.h"
#include "base/file/Inode.h"
#include "streaming/ManifestTestSupport.h"
#include "tests/support/TempFolder.h"

namespace Quillmar::Streaming {
namespace {

using namespace Manifests;
using namespace Testing;
using namespace std::string_literals;

// Public: the cases of a table reach the fixture through a reference.
class ManifestTest : public ::testing::Test {
public:
    // Loading with a null manifest reads no items but sets the working directory, which has to be
    // known before a "file" line can be turned into a local path.
    void SetUp() override {
        ASSERT_FALSE(folder_.Path().empty());
        File::ClearFileErrors();
        info_ = std::make_unique<ManifestInfo>();
        ASSERT_TRUE(info_->Load(nullptr, folder_.Path().c_str()));
    }

    std::string Local(const std::string& name) const { return folder_.Path() + "/" + name; }
    // The method shares its name with the File namespace. File::ClearFileErrors() still works
    // inside the class, because the lookup of a name before "::" ignores functions.
    const FileItem* File(const std::string& name) const {
        return info_->FindFile(Inode::GetInode(Local(name)));
    }
    // Reads without linking: references between items stay plain names until a test calls
    // LinkItems. Text counts as coming from disk unless the test says otherwise, so it may name
    // any server.
    bool Read(const std::string& text, Origin origin = Origin::kDisk) {
        return info_->ReadDirectFileFromBuffer(text, origin);
    }

    tests::TempFolder folder_{"vastmoor-manifest"};
    std::unique_ptr<ManifestInfo> info_;
};

// Each row is a text, the expected result of the read, a message it has to push and a check of the
// items. The check also runs after a failed read, since items from the lines before the failure
// are kept.
TEST_F(ManifestTest, GrammarTable) {
    struct Case {
        const char* what;
        std::string text;
        bool read;
        const char* message;  // a message the read must push; null for none
        std::function<void(ManifestTest&)> check;
    };
    const std::vector<Case> cases = {
        {"two '=': the key before the first, the value after the last",
         "file=a.bin\nname = x=y= data.bin\n", true, nullptr,
         [](ManifestTest& t) { EXPECT_EQ(t.File("a.bin")->fileName, "data.bin"); }},
        {"spaces, tabs and CR trimmed around key and value", "file=a.bin\n \t size \t=\t 1234 \r\n",
         true, nullptr, [](ManifestTest& t) { EXPECT_EQ(t.File("a.bin")->size, 1234); }},
        {"keys in any case", "FILE=a.bin\nSIZE=5\nName=d\nVersion=3\n", true, nullptr,
         [](ManifestTest& t) {
             EXPECT_EQ(t.File("a.bin")->size, 5);
             EXPECT_EQ(t.File("a.bin")->fileName, "d");
             // The version line is taken although a file item is open and does not know that key:
             // it belongs to the manifest, not to the item.
             EXPECT_EQ(t.info_->Version(), 3);
         }},
        {"any run of CR and LF ends a line; a NUL ends the text",
         "file=a.bin\r\n\r\n\rsize=3\n\nname=n\0size=9\n"s, true, nullptr,
         [](ManifestTest& t) {
             // The text is a std::string literal with the s suffix because a plain literal would
             // be cut at the NUL before reaching the reader. Size stays 3, so the size=9 behind
             // the NUL was not read.
             EXPECT_EQ(t.File("a.bin")->size, 3);
             EXPECT_EQ(t.File("a.bin")->fileName, "n");
         }},
        {"version 1 stops the read at once, without a message", "version=1\nfile=a.bin\n", false,
         nullptr,
         [](ManifestTest& t) {
             // The version is tested when its line is read, so the file line after it creates
             // nothing.
             EXPECT_EQ(t.File("a.bin"), nullptr);
             EXPECT_TRUE(Messages().empty());
         }},
        {"a key before any item: Tag Parsing failed, and the next lines are read",
         "size=5\nfile=a.bin\nsize=7\n", true, "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed",
         [](ManifestTest& t) { EXPECT_EQ(t.File("a.bin")->size, 7); }},
        {"a key the item does not take leaves no current item", "file=a.bin\nbogus=1\nsize=3\n",
         true, "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed",
         [](ManifestTest& t) {
             // Two messages: one for "bogus", and one for "size=3", which no longer has an item to
             // go to. The size therefore keeps its default of 0.
             EXPECT_EQ(CountMessages("Tag Parsing failed"), 2);
             EXPECT_EQ(t.File("a.bin")->size, 0);
         }},
        {"a blank line of spaces and tabs is skipped", "file=a.bin\n \t \nsize=3\n", true, nullptr,
         [](ManifestTest& t) { EXPECT_EQ(t.File("a.bin")->size, 3); }},
        {"a line without '=' fails the read", "file=a.bin\njunk\nsize=3\n", false,
         "ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed",
         [](ManifestTest& t) { EXPECT_EQ(t.File("a.bin")->size, 0); }},
        {"defaults and every key of each item",
         "file=d/a.bin\nfile=d/b.bin\nname=b\nsize=-0\nfileversion=7x\nflags=+3\npath=p\n"
         "transportitem=t\nvalidserver=s1\nvalidserver=s2\npriority=2\ntag=x\ntag=y\n"
         "server=s1\nlocation=http://h/\ntimeslotid=ts\nmaxretry=-3\ncandeactivate=1\n"
         "server=s2\nserverpath=p\npath=dist/\ntimeslot=ts\nstarttime=1:05\nendtime=23:59\n"
         "usage=40\ntransport=t\nmd5size=16384\nsplitsize=1048576\nparameter=k\nvalue=v\n",
         true, nullptr,
         [](ManifestTest& t) {
             // The next "file" line follows at once, so this item shows the defaults of a file
             // with no key lines.
             const FileItem* a = t.File("d/a.bin");
             ASSERT_NE(a, nullptr);
             EXPECT_TRUE(a->present);
             EXPECT_EQ(a->localPath, t.Local("d/a.bin"));
             EXPECT_EQ(a->size, 0);
             EXPECT_EQ(a->fileVersion, 0);
             EXPECT_EQ(a->flags, 0);
             EXPECT_EQ(a->priority, -1);
             const FileItem* b = t.File("d/b.bin");
             // "7x" is read up to the x, "+3" as 3.
             EXPECT_EQ(b->fileVersion, 7);
             EXPECT_EQ(b->flags, 3);
             // Repeated validserver and tag lines append in order, where other keys hold a single
             // value.
             EXPECT_EQ(b->validServers, (std::vector<std::string>{"s1", "s2"}));
             EXPECT_EQ(b->tags, (std::vector<std::string>{"x", "y"}));
             EXPECT_EQ(b->priority, 2);
             const ServerItem* s1 = t.info_->FindServer("s1");
             EXPECT_EQ(s1->maxRetry, 10) << "a negative maxretry counts as 10";
             EXPECT_EQ(s1->canDeactivate, 1);
             EXPECT_EQ(t.info_->FindServer("s2")->maxRetry, 5);
             EXPECT_EQ(t.info_->FindServer("s2")->canDeactivate, 0);
             EXPECT_EQ(t.info_->FindParameter("k")->value, "v");
             // Key lines go to the item opened last, so the same key "path" fills the file item
             // b.bin above and the server path item here.
             EXPECT_EQ(*t.info_->FindTransport("t")->splitsize, 1048576);
         }},
        {"a later item of the same kind and name replaces the earlier",
         "file=a.bin\nsize=1\nfile=./a.bin\nname=second\nparameter=k\nvalue=1\nparameter=k\n", true,
         nullptr,
         [](ManifestTest& t) {
             // "./a.bin" and "a.bin" come to the same local path and so to one identity. Size 0
             // shows that the later item replaces the earlier one whole; its values are not merged
             // in.
             EXPECT_EQ(t.File("a.bin")->fileName, "second");
             EXPECT_EQ(t.File("a.bin")->size, 0);
             EXPECT_EQ(t.info_->FileCount(), 1u);
             EXPECT_EQ(t.info_->FindParameter("k")->value, "");
         }},
        {"sizes beyond 64 bits saturate", "file=a.bin\nsize=99999999999999999999\n", true, nullptr,
         [](ManifestTest& t) { EXPECT_EQ(t.File("a.bin")->size, INT64_MAX); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        File::ClearFileErrors();
        // A new object for each row, so that no items or version are left over from the row
        // before.
        info_ = std::make_unique<ManifestInfo>();
        ASSERT_TRUE(info_->Load(nullptr, folder_.Path().c_str()));
        EXPECT_EQ(Read(c.text), c.read);
        if (c.message != nullptr) {
            // At least one and not exactly one, because a row may push the message twice, as the
            // "bogus" row does.
            EXPECT_GE(CountMessages(c.message), 1);
        }
        c.check(*this);
    }
}

TEST_F(ManifestTest, FileNamesThatWouldLeaveTheWorkingDirectoryAreRefused) {
    for (const char* name : {"/etc/passwd", "\\rooted.bin", "C:\\data.bin", "c:data.bin", "..",
                             "a/../../b.bin", "a\\..\\b.bin", "../x", "a/..", ".", "./", "./.\\"}) {
        SCOPED_TRACE(name);
        File::ClearFileErrors();
        // A refused name ends the whole read with false, unlike an unknown key, which is reported
        // and passed over.
        EXPECT_FALSE(Read(std::string("file=") + name + "\nsize=5\n"));
        EXPECT_EQ(CountMessages("ManifestInfo::CreateItem - Refused file name"), 1);
        // The item is refused before it is stored, so nothing is left under the bad name.
        EXPECT_EQ(info_->FileCount(), 0u);
    }
    // Dots inside names and "." parts stay where they are.
    for (const char* name : {"a..b/c.bin", "./x.bin", "d/.../e", "..a"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Read(std::string("file=") + name + "\nsize=5\n"));
    }
    EXPECT_NE(File("x.bin"), nullptr);
    // The "." part is dropped from the local path, so the file is found under its plain name.
    EXPECT_EQ(File("x.bin")->localPath, Local("x.bin"));
}

TEST_F(ManifestTest, MissingLinksAreAllReportedAndFailTheLoad) {
    // Each item breaks one link rule, except "dir", which has no size line and so counts as size
    // 0. The time slot "half" has a start and a usage but no end time.
    const std::string text =
        "file=neg.bin\nsize=-5\n"
        "file=path.bin\nsize=1\npath=nopath\n"
        "file=nomd5.bin\nsize=1\ntransportitem=t0\n"
        "file=dir\n" "path=nopath-but-size-0\n"
        "transport=t0\nmd5size=0\nsplitsize=5\n"
        "server=s\nlocation=http://h/\ntimeslotid=none\ntimeslotid=half\n"
        "timeslot=half\nstarttime=8:00\nusage=5\n";
    // Reading succeeds because an item may name one that comes later in the text; only LinkItems
    // can tell that a name leads nowhere.
    ASSERT_TRUE(Read(text));
    EXPECT_FALSE(info_->LinkItems());
    // All five messages come from the one LinkItems call, so linking goes on past a failure and
    // reports the rest.
    EXPECT_EQ(CountMessages("Refused negative size -5 of file neg.bin"), 1);
    EXPECT_EQ(CountMessages("Missing server path nopath of file path.bin"), 1);
    EXPECT_EQ(CountMessages("Transport t0 of file nomd5.bin lacks a positive md5size"), 1);
    EXPECT_EQ(CountMessages("Missing time slot none of server s"), 1);
    EXPECT_EQ(CountMessages("Time slot half of server s lacks a start time, end time or usage"), 1);
    EXPECT_EQ(CountMessages("nopath-but-size-0"), 0) << "files of size 0 are not linked";
    for (const Message& message : Messages()) {
        EXPECT_EQ(message.code, 0);
        EXPECT_EQ(message.source, File::kSourceStreaming);
    }
}

TEST_F(ManifestTest, MissingTransportsFailFromVersionTwoOn) {
    const std::string items =
        "file=a.bin\nsize=1\ntransportitem=missing\n"
        "file=b.bin\nsize=1\ntransportitem=t\n"
        "transport=t\nmd5size=16384\n";
    // No version line leaves the version at 0, where a missing transport is tolerated: the link
    // succeeds and a.bin just has no transport.
    ASSERT_TRUE(Read(items));
    EXPECT_TRUE(info_->LinkItems());
    EXPECT_FALSE(File("a.bin")->transport.has_value());
    ASSERT_TRUE(File("b.bin")->transport.has_value());
    EXPECT_EQ(File("b.bin")->transport->md5size, 16384);
    EXPECT_EQ(File("b.bin")->transport->splitsize, 0) << "no splitsize: stored whole";

    info_->Clear();
    // The same items with version 2 in front: the missing transport now fails the link, and the
    // message names both the transport and the file.
    ASSERT_TRUE(Read("version=2\n" + items));
    EXPECT_EQ(info_->Version(), 2);
    EXPECT_FALSE(info_->LinkItems());
    EXPECT_EQ(CountMessages("Missing transport missing of file a.bin"), 1);
    info_->Clear();
    // Clear also resets the version, so the strict rule does not carry over to the next manifest.
    EXPECT_EQ(info_->Version(), 0);
    EXPECT_EQ(info_->FileCount(), 0u);
}

TEST_F(ManifestTest, ItemsWriteBackTheLinesTheyWereReadFrom) {
    // The keys stand in the order in which the items write them. The reader takes them in any
    // order, but the text comparison below needs this one.
    const std::string text =
        "file=d/b.bin\nname=b\nsize=123456789012\nfileversion=-7\nflags=3\npath=p\n"
        "transportitem=t\nvalidserver=s1\nvalidserver=s2\npriority=2\ntag=x\n"
        "server=s1\nlocation=http://h/\ntimeslotid=ts\nmaxretry=4\ncandeactivate=1\n"
        "serverpath=p\npath=dist/\n"
        "timeslot=ts\nstarttime=1:05\nendtime=23:59\nusage=40\n"
        "transport=t\nmd5size=16384\nsplitsize=1048576\n"
        "parameter=k\nvalue=v\n";
    ASSERT_TRUE(Read(text));
    std::string written;
    // Compared before linking on purpose: LinkItems would replace the path "p" by "dist/", and the
    // text would no longer match.
    written += File("d/b.bin")->Text();
    written += info_->FindServer("s1")->Text();
    EXPECT_EQ(written,
              "file=d/b.bin\nname=b\nsize=123456789012\nfileversion=-7\nflags=3\npath=p\n"
              "transportitem=t\nvalidserver=s1\nvalidserver=s2\npriority=2\ntag=x\n"
              "server=s1\nlocation=http://h/\ntimeslotid=ts\nmaxretry=4\ncandeactivate=1\n");

    // The fixed buffer form: whole or nothing.
    const std::string slot = "timeslot=ts\nstarttime=1:05\nendtime=23:59\nusage=40\n";
    ManifestInfo slots;
    ASSERT_TRUE(slots.ReadDirectFileFromBuffer(slot + "server=s\ntimeslotid=ts\n", Origin::kDisk));
    ASSERT_TRUE(slots.LinkItems());
    char buffer[128];
    const ServerItem* server = slots.FindServer("s");
    ASSERT_TRUE(server->WriteText(buffer, sizeof buffer));
    // Defaults are written out and so is an empty location. The time slot appears by its name
    // only, although linking has built the schedule from it.
    EXPECT_STREQ(buffer, "server=s\nlocation=\ntimeslotid=ts\nmaxretry=5\ncandeactivate=0\n");
    // Ten bytes do not hold even the first line and its NUL; the call fails and leaves an empty
    // string in place of the earlier text.
    EXPECT_FALSE(server->WriteText(buffer, 10));
    EXPECT_STREQ(buffer, "");
}

TEST(ManifestGrammar, NumbersAndTimesOfDay) {
    struct Case {
        const char* text;
        int64_t value;
    };
    // Only the first element names its type. The loop deduces the type of the list from it, and
    // the other braces are converted to match.
    for (const Case& c : {Case{"42", 42}, {"  -17x", -17}, {"+7", 7}, {"", 0}, {"abc", 0},
                          {"- 5", 0}, {"9223372036854775807", INT64_MAX},
                          {"-9223372036854775808", INT64_MIN}, {"-99999999999999999999", INT64_MIN}}) {
        // "- 5" gives 0 because a digit has to follow the sign directly; white space is skipped
        // only in front of the sign.
        EXPECT_EQ(ReadInt64(c.text), c.value) << c.text;
    }
    // 4294967296 is 2^32, which a plain cast to 32 bits would turn into 0, so this tells
    // saturating from wrapping.
    EXPECT_EQ(ReadInt32("4294967296"), INT32_MAX);
    EXPECT_EQ(ReadInt32("-4294967296"), INT32_MIN);

    struct TimeCase {
        const char* text;
        std::optional<Time::Timestamp> time;
    };
    // White space is skipped before either number, so " 6:5" and "23: 59" are read. The colon has
    // to follow the hours directly, which is why "7 :00" gives nothing.
    for (const TimeCase& c :
         {TimeCase{"0:00", 0}, {"22:00", TimeOfDay(22, 0)}, {" 6:5", TimeOfDay(6, 5)},
          {"23: 59", TimeOfDay(23, 59)}, {"7", std::nullopt}, {"7:", std::nullopt},
          {"7 :00", std::nullopt}, {"24:00", std::nullopt}, {"-1:00", std::nullopt},
          {"12:60", std::nullopt}, {"x:00", std::nullopt}}) {
        EXPECT_EQ(ReadTimeOfDay(c.text), c.time) << c.text;
    }
    // 60000000000 does not fit in 32 bits, hence the 64-bit factor.
    EXPECT_EQ(TimeOfDay(0, 1), int64_t(60) * 1000000000);
}

// ---- usage schedules and the choice of servers ---------------------------------------------

using Records = std::vector<UsageSchedule::Record>;

TEST(ManifestSchedule, TheThreeExamples) {
    // One hour as a Timestamp, so that the expected records can be written as multiples of it.
    const Time::Timestamp h = TimeOfDay(1, 0);
    {
        UsageSchedule schedule;
        schedule.AddTimeSlot(TimeOfDay(22, 0), TimeOfDay(6, 0), 50);
        // 22:00 to 6:00 is split at midnight. The part from 0:00 replaces the initial record, 6:00
        // brings back the usage of 100, and the part from 22:00 needs no closing record because
        // the day ends there.
        EXPECT_EQ(schedule.Records(), (Records{{0, 50}, {6 * h, 100}, {22 * h, 50}}));
        EXPECT_EQ(schedule.UsageAt(TimeOfDay(23, 30)), 50);
        EXPECT_EQ(schedule.UsageAt(TimeOfDay(5, 0)), 50);
        EXPECT_EQ(schedule.UsageAt(TimeOfDay(12, 0)), 100);
    }
    {
        UsageSchedule schedule;
        schedule.AddTimeSlot(TimeOfDay(8, 0), TimeOfDay(12, 0), 20);
        // The record at 12:00 restores the usage that held before the slot. The end is exclusive:
        // 11:59 still gives 20, and 12:00 gives 100 again.
        EXPECT_EQ(schedule.Records(), (Records{{0, 100}, {8 * h, 20}, {12 * h, 100}}));
        EXPECT_EQ(schedule.UsageAt(TimeOfDay(11, 59)), 20);
        EXPECT_EQ(schedule.UsageAt(TimeOfDay(12, 0)), 100);
    }
    {
        UsageSchedule schedule;
        schedule.AddTimeSlot(TimeOfDay(20, 0), TimeOfDay(23, 0), 50);
        schedule.AddTimeSlot(TimeOfDay(22, 0), TimeOfDay(6, 0), 10);
        // The later slot wins where the two overlap. The first one had left a record {23:00, 100};
        // the second covers it until midnight, so it is gone, and from 20:00 to 22:00 the 50
        // remains.
        EXPECT_EQ(schedule.Records(), (Records{{0, 10}, {6 * h, 100}, {20 * h, 50}, {22 * h, 10}}));
        EXPECT_EQ(schedule.UsageAt(TimeOfDay(23, 30)), 10);
        EXPECT_EQ(schedule.UsageAt(TimeOfDay(5, 0)), 10);
        EXPECT_EQ(schedule.UsageAt(TimeOfDay(21, 0)), 50);
    }
    {
        UsageSchedule schedule;
        schedule.AddTimeSlot(TimeOfDay(8, 0), TimeOfDay(12, 0), 20);
        schedule.AddTimeSlot(TimeOfDay(9, 0), TimeOfDay(9, 0), 7);
        // The record the first slot left at 8:00 disappears as well, which leaves a single record
        // for the day.
        EXPECT_EQ(schedule.Records(), (Records{{0, 7}})) << "start equal to end: the whole day";
    }
}

TEST_F(ManifestTest, SchedulesComeFromTheNamedTimeSlots) {
    // The slots are defined after the server that names them and are looked up when linking. They
    // apply in the order of the timeslotid lines, so b, being second, sets the usage of 10 from
    // 22:00 to 23:00, where both hold.
    ASSERT_TRUE(Read("server=s\nlocation=http://h/\ntimeslotid=a\ntimeslotid=b\n"
                     "timeslot=a\nstarttime=20:00\nendtime=23:00\nusage=50\n"
                     "timeslot=b\nstarttime=22:00\nendtime=6:00\nusage=10\n"));
    ASSERT_TRUE(info_->LinkItems());
    const Time::Timestamp h = TimeOfDay(1, 0);
    EXPECT_EQ(info_->FindServer("s")->schedule.Records(),
              (Records{{0, 10}, {6 * h, 100}, {20 * h, 50}, {22 * h, 10}}));
}

// 2026-06-01 at the given UTC time.
Time::Timestamp At(int32_t hours, int32_t minutes, int32_t seconds = 0) {
    // Time::FromCalendar turns fields into a Timestamp. The date has no influence on the tests,
    // since ChooseServer takes only hour and minute from the clock.
    Time::Calendar calendar{2026, 6, 1, hours, minutes, seconds, 0, 0, 0};
    return Time::FromCalendar(calendar);
}

TEST_F(ManifestTest, TheSecondOfServersOfUsage100And300IsChosenFromPick100On) {
    // Each slot runs from 0:00 to 0:00, which covers the whole day, so the test does not need to
    // replace the clock.
    ASSERT_TRUE(Read("server=a\nlocation=http://a/\ntimeslotid=low\n"
                     "server=b\nlocation=http://b/\ntimeslotid=high\n"
                     "server=off\nlocation=http://off/\ntimeslotid=zero\n"
                     "timeslot=low\nstarttime=0:00\nendtime=0:00\nusage=100\n"
                     "timeslot=high\nstarttime=0:00\nendtime=0:00\nusage=300\n"
                     "timeslot=zero\nstarttime=0:00\nendtime=0:00\nusage=0\n"));
    ASSERT_TRUE(info_->LinkItems());
    // info_ owns the generator from the next line on; the raw pointer is kept to ask later which
    // ranges were requested.
    auto* random = new ScriptedRandom({0, 99, 100, 399});
    info_->SetRandomNumberGenerator(std::unique_ptr<ManifestRandomNumberGenerator>(random));
    // Picks 0 and 99 both lie below the running total of 100 of "a".
    EXPECT_EQ(info_->ChooseServer({}), "http://a/");
    EXPECT_EQ(info_->ChooseServer({"a", "b"}), "http://a/");
    // Pick 100 is the first that belongs to "b". "off" has usage 0 and takes no share, although it
    // is named first.
    EXPECT_EQ(info_->ChooseServer({"off", "a", "b"}), "http://b/");
    EXPECT_EQ(info_->ChooseServer({"a", "nobody", "b"}), "http://b/");
    // The range is 400 each time: neither the server without usage nor the unknown name adds to
    // it.
    EXPECT_EQ(random->Asked(), (std::vector<int64_t>{400, 400, 400, 400}));
    // The named order counts: b first takes the picks below 300.
    EXPECT_EQ(info_->ChooseServer({"b", "a"}), "http://a/");
    EXPECT_EQ(info_->ChooseServer({"off"}), "");
    EXPECT_EQ(info_->ChooseServer({"nobody"}), "");
}

TEST_F(ManifestTest, TheChoiceFollowsTheUtcTimeOfDayAndTakesMoreThanFiveCandidates) {
    // The slot covers 22:00 to 6:00 with usage 0, which closes a server for the night.
    std::string text = "timeslot=night\nstarttime=22:00\nendtime=6:00\nusage=0\n";
    // The servers without a slot keep usage 100 all day. Only s7, the last one, is tied to the
    // night slot.
    for (int i = 0; i < 8; ++i) {
        const std::string n = std::to_string(i);
        text += "server=s" + n + "\nlocation=http://s" + n + "/\n";
        if (i == 7) text += "timeslotid=night\n";
    }
    ASSERT_TRUE(Read(text));
    ASSERT_TRUE(info_->LinkItems());
    // By day all eight count, 800 in total, and pick 799 lies in the last share, 700 to 799.
    info_->SetRandomNumberGenerator(std::make_unique<ScriptedRandom>(std::vector<int64_t>{799}));
    info_->SetClock(std::make_unique<RecordingClock>(At(12, 0), nullptr));
    EXPECT_EQ(info_->ChooseServer({}), "http://s7/") << "the eighth candidate";
    // At 23:59:59 the night slot holds; seconds do not count.
    info_->SetRandomNumberGenerator(std::make_unique<ScriptedRandom>(std::vector<int64_t>{699}));
    info_->SetClock(std::make_unique<RecordingClock>(At(23, 59, 59), nullptr));
    EXPECT_EQ(info_->ChooseServer({}), "http://s6/");
    info_->SetRandomNumberGenerator(std::make_unique<ScriptedRandom>(std::vector<int64_t>{0}));
    info_->SetClock(std::make_unique<RecordingClock>(At(5, 59, 59), nullptr));
    // 5:59:59 counts as 5:59, which is still inside the slot. The total is 0, so the scripted pick
    // is not used up and is there for the call at 6:00.
    EXPECT_EQ(info_->ChooseServer({"s7"}), "");
    info_->SetClock(std::make_unique<RecordingClock>(At(6, 0), nullptr));
    // The slot's end is exclusive, so s7 is back at exactly 6:00.
    EXPECT_EQ(info_->ChooseServer({"s7"}), "http://s7/");
}

TEST_F(ManifestTest, AFileUrlIsLocationServerPathAndName) {
    ASSERT_TRUE(Read("file=local/data.bin\nname=data.bin\nsize=10\npath=p\nvalidserver=s\n"
                     "file=nopath.bin\nname=n.bin\nsize=10\nvalidserver=s\n"
                     "file=noserver.bin\nname=x\nsize=10\nvalidserver=gone\n"
                     "serverpath=p\npath=dist/\n"
                     "server=s\nlocation=http://127.0.0.1:8080/base/\n"));
    // Needed before any URL is built: linking turns the path "p" of the first file into "dist/".
    ASSERT_TRUE(info_->LinkItems());
    // The URL uses the "name" value, not the local item name, so the folder "local/" does not
    // appear in it.
    EXPECT_EQ(info_->ServerUrlForFile(Inode::GetInode(Local("local/data.bin"))),
              "http://127.0.0.1:8080/base/dist/data.bin");
    EXPECT_EQ(info_->ServerUrlForFile(Inode::GetInode(Local("nopath.bin"))),
              "http://127.0.0.1:8080/base/n.bin");
    // Its only valid server is unknown. The choice does not fall back to the other server, and the
    // URL is empty.
    EXPECT_EQ(info_->ServerUrlForFile(Inode::GetInode(Local("noserver.bin"))), "");
    EXPECT_EQ(info_->ServerUrlForFile(Inode::GetInode(Local("unknown.bin"))), "");
    EXPECT_EQ(info_->ServerUrlForFile(0), "");
}

TEST_F(ManifestTest, FailedDownloadsRetireOnlyServersThatMayBeRetired) {
    ASSERT_TRUE(Read("file=a.bin\nname=a.bin\nsize=10\n"
                     "server=one\nlocation=http://Mirror.Test/\ncandeactivate=1\n"
                     "server=two\nlocation=http://mirror.test/dist/\ncandeactivate=0\n"
                     "server=three\nlocation=http://other.test/\ncandeactivate=1\n"));
    ASSERT_TRUE(info_->LinkItems());
    const int32_t file = Inode::GetInode(Local("a.bin"));
    // The scheme is in upper case and the host in lower case, unlike the location of "one", so the
    // match has to ignore case.
    const std::string url = "HTTP://mirror.test/dist/a.bin";
    // The URL would match "one", but the file is unknown, so nothing is retired.
    info_->DeactivateServersForUrl(url, Inode::GetInode(Local("unknown.bin")));
    EXPECT_TRUE(info_->FindServer("one")->active);
    info_->DeactivateServersForUrl(url, file);
    // Both "one" and "two" are prefixes of the URL, but only "one" may be retired. "three" may be
    // retired too, but its location does not match.
    EXPECT_FALSE(info_->FindServer("one")->active);
    EXPECT_TRUE(info_->FindServer("two")->active);
    EXPECT_TRUE(info_->FindServer("three")->active);
    // Its schedule still says 100; the cleared flag overrides it.
    EXPECT_EQ(info_->FindServer("one")->UsageAt(TimeOfDay(12, 0)), 0);
    info_->SetRandomNumberGenerator(std::make_unique<ScriptedRandom>(std::vector<int64_t>{0}));
    // Pick 0 would go to "one", which is named first, if it were still active.
    EXPECT_EQ(info_->ChooseServer({"one", "two"}), "http://mirror.test/dist/");
}

TEST_F(ManifestTest, ListingsCompareFoldersExactly) {
    // Read but not linked: the listings need only local path, size and presence. "a/folder" has no
    // size and so counts as 0, one name uses backslashes and one ends in a "/".
    ASSERT_TRUE(Read("file=a/x.bin\nsize=5\n"
                     "file=a/y.bin\nsize=-1\n"  // listed as no file; the load would fail
                     "file=a/b/c.bin\nsize=5\n"
                     "file=a/b/d.bin\nsize=5\n"
                     "file=a\\e\\f.bin\nsize=5\n"
                     "file=a/folder\n"
                     "file=A/x.bin\nsize=5\n"
                     "file=top.bin\nsize=5\n"
                     "file=a/h.bin/\nsize=5\n"));
    // The listings follow the order of the stored identities, which says nothing about names, so
    // they are sorted before they are compared.
    auto sorted = [](std::vector<std::string> list) {
        std::sort(list.begin(), list.end());
        return list;
    };
    const std::string a = folder_.Path() + "/a";
    EXPECT_EQ(sorted(info_->ListFiles(a.c_str())), (std::vector<std::string>{"h.bin", "x.bin"}));
    // A trailing "/" on the folder makes no difference.
    EXPECT_EQ(sorted(info_->ListFiles((a + "/").c_str())), (std::vector<std::string>{"h.bin", "x.bin"}));
    // The "/" at the end of the item name is dropped from the local path; otherwise the file would
    // be listed as a folder.
    EXPECT_EQ(File("a/h.bin")->localPath, Local("a/h.bin"));
    EXPECT_EQ(sorted(info_->ListFiles((folder_.Path() + "/A").c_str())),
              (std::vector<std::string>{"x.bin"}));
    EXPECT_EQ(sorted(info_->ListFiles(folder_.Path().c_str())), (std::vector<std::string>{"top.bin"}));
    // "b/" comes once although two files lie in it, and "e/" comes from the name with backslashes.
    // "folder" has size 0 and is not listed.
    EXPECT_EQ(sorted(info_->ListDirectories(a.c_str())),
              (std::vector<std::string>{"b/", "e/"}));
    // From the top, nested folders are listed by their whole relative path. "a/" is there because
    // files lie directly in it, not because it holds "a/b/".
    EXPECT_EQ(sorted(info_->ListDirectories(folder_.Path().c_str())),
              (std::vector<std::string>{"A/", "a/", "a/b/", "a/e/"}));
    EXPECT_TRUE(info_->ListFiles((folder_.Path() + "/none").c_str()).empty());
}

// A missing manifest file, a refused one and a nested one, all from disk.
TEST_F(ManifestTest, ManifestsFromDiskNestAndResolveAgainstTheWorkingDirectory) {
    std::filesystem::create_directories(Local("sub"));
    // The stream is a temporary that is closed at the end of the statement, so the file is
    // complete before Load opens it.
    std::ofstream(Local("top.txt")) << "file=top.bin\nsize=1\nmanifest=sub/inner.txt\n"
                                    << "file=after.bin\nsize=2\n";
    std::ofstream(Local("sub/inner.txt")) << "file=inner.bin\nsize=3\n"
                                          << "server=local\nlocation=file:///srv/files/\n";
    std::ofstream(Local("broken.txt")) << "file=x.bin\nnot a key line\n";

    ManifestInfo info;
    ASSERT_TRUE(info.Load(Local("top.txt").c_str(), folder_.Path().c_str()));
    // inner.bin is expected directly in the working directory although its manifest lies in "sub":
    // item names do not depend on where the manifest is. after.bin shows that reading resumes
    // after the nested one.
    for (const char* name : {"top.bin", "inner.bin", "after.bin"}) {
        EXPECT_NE(info.FindFile(Inode::GetInode(Local(name))), nullptr) << name;
    }
    EXPECT_EQ(info.FindServer("local")->location, "file:///srv/files/")
        << "a manifest from disk may name any server";

    File::ClearFileErrors();
    ManifestInfo missing;
    EXPECT_FALSE(missing.Load(Local("none.txt").c_str(), folder_.Path().c_str()));
    // The message comes from opening the file, before any line is read.
    EXPECT_EQ(CountMessages("Manifests::ReadDirectFile - LoadFile failed"), 1);

    File::ClearFileErrors();
    ManifestInfo broken;
    // A bare name is looked up in the working directory given as the second argument.
    EXPECT_FALSE(broken.Load("broken.txt", folder_.Path().c_str()));
    EXPECT_EQ(CountMessages("ReadDirectFileFromBuffer - GetItemTag failed"), 1);
    // The grammar error is reported where it is found and once more by the caller that had the
    // file, so the log shows both levels.
    EXPECT_EQ(CountMessages("Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed"), 1);

    File::ClearFileErrors();
    std::ofstream(Local("self.txt")) << "file=self.bin\nmanifest=self.txt\n";
    ManifestInfo self;
    EXPECT_FALSE(self.Load("self.txt", folder_.Path().c_str()));
    // Eight levels read, the eighth's directive refused; each level below it adds two
    // messages on its way out.
    EXPECT_EQ(CountMessages("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed"), 7);
    EXPECT_EQ(CountMessages("ManifestInfo::ReadDirectFileFromBuffer - Manifests nested deeper than 8"), 1);

    File::ClearFileErrors();
    std::ofstream(Local("outer.txt")) << "manifest=broken.txt\n";
    ManifestInfo outer;
    EXPECT_FALSE(outer.Load("outer.txt", folder_.Path().c_str()));
    // An error inside a nested manifest fails the outer one too, although the outer text itself is
    // well formed.
    EXPECT_EQ(CountMessages("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed"), 1);
}

// Text that arrived over the network names no local manifest and no server beyond http(s).
TEST_F(ManifestTest, DownloadedTextNamesOnlyHttpManifestsAndServers) {
    struct Case {
        std::string text;
        const char* message;
    };
    // Manifests are tried as a relative name, an absolute path and a file URL, and servers as a
    // file URL and a path. Each needs its own refusal, for a bare path has no scheme to compare.
    for (const Case& c :
         {Case{"manifest=other.txt\n", "may name http and https manifests only, not other.txt"},
          {"manifest=/etc/manifest.txt\n", "may name http and https manifests only"},
          {"manifest=file:///etc/manifest.txt\n", "may name http and https manifests only"},
          {"server=s\nlocation=file:///etc/\n", "may name http and https servers only, not file:///etc/"},
          {"server=s\nlocation=/srv/files/\n", "may name http and https servers only"}}) {
        SCOPED_TRACE(c.text);
        File::ClearFileErrors();
        // The same lines read with Origin::kDisk would not be refused for what they name; the
        // origin alone makes the difference.
        EXPECT_FALSE(Read(c.text, Origin::kNetwork));
        EXPECT_EQ(CountMessages(c.message), 1);
    }
    EXPECT_TRUE(Read("server=s\nlocation=HTTPS://h/\nserver=t\nlocation=http://h/\n", Origin::kNetwork));
}

TEST(ManifestMd5, TheDigestAfterTheLastDashOfTheFileName) {
    // The digest below belongs to exactly these bytes; a change to the body needs a new digest.
    const std::string body = "file=a.bin\n";
    // md5 of the body.
    const std::string digest = "84f4ec63e7834bf5b6d962fa30994b20";
    File::ClearFileErrors();
    struct Case {
        std::string path;
        bool accepted;
        const char* warning;
    };
    // Digits in upper case must match as well, since the digest is compared without regard to
    // case.
    const std::string upper = "84F4EC63E7834BF5B6D962FA30994B20";
    // Only the part after the last dash of the file name counts, with or without an extension, and
    // both separators end a folder name. "-tail" hides the digest before it, a digest in a folder
    // name is ignored, and 31 digits are not a digest.
    for (const Case& c : {Case{"dir/m-" + digest, true, nullptr},
                          {"m-" + upper + ".txt", true, nullptr},
                          {"a-b\\m-x-" + digest, true, nullptr},
                          {"m-" + digest + "-tail", true, "failed to find MD5 from"},
                          {"m-" + std::string(32, '0'), false, nullptr},
                          {"dir-" + digest + "/m.txt", true, "failed to find MD5 from"},
                          {"m-" + digest.substr(1), true, "failed to find MD5 from"},
                          {"dir/", true, "failed to find file name from dir/"},
                          {"", true, "failed to find file name from"}}) {
        SCOPED_TRACE(c.path);
        File::ClearFileErrors();
        // A name without a digest is accepted with a warning; only a digest that is there and
        // differs gives false.
        EXPECT_EQ(ManifestInfo::ValidateMD5(c.path, body), c.accepted);
        if (c.warning != nullptr) {
            EXPECT_EQ(CountMessages(std::string("Quillmar::Streaming::ManifestInfo::ValidateMD5 - Warning, ") +
                                    c.warning),
                      1);
        } else {
            // A mismatch pushes no message here; the false result is all the caller gets.
            EXPECT_TRUE(Messages().empty());
        }
    }
}

TEST(ManifestInstance, OneObjectUntilFreed) {
    // One slot for each thread. The vector does not grow afterwards, so the references the threads
    // hold stay valid.
    std::vector<ManifestInfo*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // slot is a reference to the element, so the capture binds to the element itself and not to
    // the loop variable. All eight threads may race to create the object.
    for (ManifestInfo*& slot : seen) threads.emplace_back([&slot] { slot = ManifestInfo::Instance(); });
    // The joins come before the comparison, so every slot has been written by then.
    for (std::thread& thread : threads) thread.join();
    for (ManifestInfo* info : seen) EXPECT_EQ(info, seen.front());
    // Gives the object a version and a file, so that a new one can be told from the old.
    ASSERT_TRUE(ManifestInfo::Instance()->ReadDirectFileFromBuffer("version=3\nfile=x.bin\n", Origin::kDisk));
    // From here on the pointers in seen refer to a freed object and must not be used.
    ManifestInfo::Free();
    // Instance() makes a new object after Free, so version and items start from nothing.
    EXPECT_EQ(ManifestInfo::Instance()->Version(), 0);
    EXPECT_EQ(ManifestInfo::Instance()->FileCount(), 0u);
    ManifestInfo::Free();
    // The second call finds no object and must do nothing. The test also ends without leaving an
    // instance to others.
    ManifestInfo::Free();
}

}  // namespace
}  // namespace Quillmar::Streaming
