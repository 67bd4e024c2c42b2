/*
 * Logs entries through a FileSink in a temporary folder and reads the disk back to see what
 * happened. One test follows normal writing, one puts something unsuitable at the log file's name
 * and checks that it is left alone, and one checks the permissions of a new file.
 */
#include "applog/FileSink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "applog/TestSupport.h"

namespace vemo::log {
namespace {

namespace fs = std::filesystem;

Entry MakeEntry(std::string message) {
    Entry entry;
    entry.source = "Main";
    entry.time = "2014-03-05 07:04:09.000123";
    entry.level = kInfo;
    entry.message = std::move(message);
    entry.thread = "1a2c";
    return entry;
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// step.
void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(LogFileSink, EachLineIsInTheFileOnceWritten) {
    test::TempFolder folder;
    const fs::path path = folder / "a.log";
    // The old text is longer than the first new line, so leftovers would show if the sink
    // overwrote the file without emptying it.
    WriteText(path, "an older run's log, longer than what follows\n");
    FileSink sink(path);
    ASSERT_TRUE(sink.IsOpen());
    EXPECT_EQ(test::ReadFile(path), "");
    sink.Log(MakeEntry("one"));
    // The sink is still open here, so the line is only visible because each write is flushed.
    EXPECT_EQ(test::ReadFile(path), "I 2014-03-05 07:04:09.000123 [Main] {1a2c} one\n");
    sink.Log(MakeEntry(""));
    EXPECT_EQ(test::ReadFile(path),
              "I 2014-03-05 07:04:09.000123 [Main] {1a2c} one\n"
              "I 2014-03-05 07:04:09.000123 [Main] {1a2c} \n");
}

// What a user who can write the log folder might leave at the log file's name.
TEST(LogFileSink, RefusesWhatItMustNotWriteAndStaysSilent) {
    struct Case {
        const char* what;
        std::function<void(const test::TempFolder&)> plant;
        std::function<void(const test::TempFolder&)> check;
    };
    // The lambdas below capture this by reference, so it must outlive the cases.
    const std::string kPrecious = "precious\n";
    const Case cases[] = {
        {"missing folder", [](const test::TempFolder&) {},
         [](const test::TempFolder& f) { EXPECT_FALSE(fs::exists(f / "missing")); }},
        {"symbolic link",
         [&](const test::TempFolder& f) {
             WriteText(f / "target", kPrecious);
             fs::create_symlink(f / "target", f / "x.log");
         },
         [&](const test::TempFolder& f) {
             EXPECT_TRUE(fs::is_symlink(f / "x.log"));
             EXPECT_EQ(test::ReadFile(f / "target"), kPrecious);
         }},
        {"dangling symbolic link",
         [](const test::TempFolder& f) { fs::create_symlink(f / "nowhere", f / "x.log"); },
         [](const test::TempFolder& f) { EXPECT_FALSE(fs::exists(f / "nowhere")); }},
        {"hard link",
         [&](const test::TempFolder& f) {
             // A hard link is a regular file by type, so a check for links or special files alone
             // would let it through and target would be emptied.
             WriteText(f / "target", kPrecious);
             fs::create_hard_link(f / "target", f / "x.log");
         },
         [&](const test::TempFolder& f) { EXPECT_EQ(test::ReadFile(f / "target"), kPrecious); }},
        {"fifo without reader",
         [](const test::TempFolder& f) { ASSERT_EQ(::mkfifo((f / "x.log").c_str(), 0600), 0); },
         [](const test::TempFolder& f) { EXPECT_TRUE(fs::is_fifo(f / "x.log")); }},
        {"folder", [](const test::TempFolder& f) { fs::create_directory(f / "x.log"); },
         [](const test::TempFolder& f) { EXPECT_TRUE(fs::is_directory(f / "x.log")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempFolder folder;
        c.plant(folder);
        // The name is made a std::string because == on two const char* would compare addresses.
        const fs::path path = std::string(c.what) == "missing folder" ? folder / "missing" / "x.log"
                                                                      : folder / "x.log";
        {
            // The inner block destroys the sink before the check, so its final flush and close are
            // covered too.
            FileSink sink(path);
            EXPECT_FALSE(sink.IsOpen());
            sink.Log(MakeEntry("dropped"));
            sink.Flush();
        }
        c.check(folder);
    }
}

TEST(LogFileSink, CreatesTheFileWithoutWriteForOthers) {
    test::TempFolder folder;
    // With no umask, the file gets exactly the mode the sink asks for. Under a umask of 022, a
    // request for 0666 would also end as 0644 and the test would miss it.
    const mode_t previous = ::umask(0);
    { FileSink sink(folder / "a.log"); }
    ::umask(previous);
    EXPECT_EQ(fs::status(folder / "a.log").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
}

}  // namespace
}  // namespace vemo::log
