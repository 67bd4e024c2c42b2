/*
 * Runs OpenInBrowser against small shell scripts instead of a browser and checks what they
 * received and what was logged. The fixture writes two stubs into a temporary folder; each sends
 * its own path and its arguments, one per line, into a FIFO. Open creates the reading end, calls
 * OpenInBrowser and returns those lines, so the first line tells which program ran. Tests of
 * refusals and failures also catch the log entries and check their number and level. SetUp saves
 * the process-wide commands and TearDown puts them back, so tests do not affect each other.
 */
#include "streaming/url/Browser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "applog/TestSupport.h"

namespace Quillmar::URL {
namespace {

using vemo::log::test::CaptureSink;
using vemo::log::test::ScopedSink;
using vemo::log::test::TempFolder;

// The reading end of a FIFO that the recording program writes its arguments into. Opened
// before the program starts, so a program that never runs shows as a timeout, not a hang.
class RecordPipe {
public:
    // Each Open in a test uses the same path, so the FIFO of the previous round is removed first;
    // mkfifo fails on an existing name.
    explicit RecordPipe(std::string path) : path_(std::move(path)) {
        ::unlink(path_.c_str());
        if (::mkfifo(path_.c_str(), 0600) == 0) {
            // O_NONBLOCK lets the open return before there is a writer, and O_CLOEXEC keeps the
            // launched program from inheriting this end.
            fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
    }
    ~RecordPipe() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    RecordPipe(const RecordPipe&) = delete;
    RecordPipe& operator=(const RecordPipe&) = delete;

    // The lines one writer sent, once it closed; nullopt when nothing came in time.
    std::optional<std::vector<std::string>> Lines() {
        std::string text;
        // One deadline for the whole exchange; each poll gets only the time that is left.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (fd_ < 0 || left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check above, which
            // decides whether to give up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            // The stub prints each argument separately, so the text can arrive in pieces. A failed
            // read adds nothing and the loop polls again.
            if (n > 0) text.append(chunk, static_cast<size_t>(n));
            if (n == 0) break;  // the writer closed
        }
        std::vector<std::string> lines;
        size_t at = 0;
        // Each line must end in '\n'; text after the last one is dropped. "a\nb\n" gives "a" and
        // "b", so an argument holding a line break would count as two.
        for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            lines.push_back(text.substr(at, end - at));
        }
        return lines;
    }

private:
    std::string path_;
    // Stays -1 when the FIFO could not be made or opened, and Lines then returns nullopt at once.
    int fd_ = -1;
};

class OpenInBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the setters below; the test of the defaults reads these saved values.
        saved_ = GetBrowserCommand();
        savedFallback_ = GetFallbackBrowserCommand();
        recorder_ = (folder_ / "xdg-open").string();
        fallbackRecorder_ = (folder_ / "sensible-browser").string();
        fifo_ = (folder_ / "record.fifo").string();
        // One line with the program's own path, then one per argument. Opened for reading and
        // writing, so a stub started when nobody reads does not hang on the open.
        for (const std::string& path : {recorder_, fallbackRecorder_}) {
            // The temporary stream closes at the end of this statement. That matters because Linux
            // refuses to execute a file still open for writing. The quoted "$@" keeps an argument
            // with spaces on one line.
            std::ofstream(path) << "#!/bin/sh\n"
                                   "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf "
                                   "'%s\\n' \"$a\"; done; } 1<> '"
                                << fifo_ << "'\n";
            ::chmod(path.c_str(), 0755);
        }
        SetBrowserCommand({recorder_});
        // Never the machine's own browser.
        SetFallbackBrowserCommand({});
    }
    void TearDown() override {
        SetBrowserCommand(saved_);
        SetFallbackBrowserCommand(savedFallback_);
    }

    // What the browser command received for url: its path, then its arguments.
    std::optional<std::vector<std::string>> Open(const std::string& url) {
        // Opened before the launch, so the stub's output has a reader from the start and is not
        // lost when the stub exits quickly.
        RecordPipe pipe(fifo_);
        // nullopt can mean that the URL was not opened or that no output came in time; the callers
        // treat both as a failure.
        if (!OpenInBrowser(url)) return std::nullopt;
        return pipe.Lines();
    }

    TempFolder folder_;
    std::string recorder_, fallbackRecorder_, fifo_;
    std::vector<std::string> saved_, savedFallback_;
};

TEST_F(OpenInBrowserTest, PassesTheUrlAsOneArgumentAndDecodesOnlyFileUrls) {
    struct Case {
        const char* url;
        const char* received;
    };
    // The https case is full of shell syntax; it arrives unchanged only if no shell expands it. In
    // the file cases "%41" is 4 * 16 + 1 = 65, "A", and "%6a" and "%6A" both give "j".
    for (const Case& c : {
             Case{"http://example.invalid/a%20b", "http://example.invalid/a%20b"},
             {"https://example.invalid/?q=$(touch x);y='1' \"2\"&z=`id`",
              "https://example.invalid/?q=$(touch x);y='1' \"2\"&z=`id`"},
             {"file:///tmp/a%20b.html", "file:///tmp/a b.html"},
             {"file:///tmp/%41%6a%6A", "file:///tmp/Ajj"},
             // Characters that are not hexadecimal digits count as 0.
             {"file:///tmp/%2g", "file:///tmp/ "},
             // A "%" without two characters after it ends the text.
             {"file:///tmp/x%4", "file:///tmp/x"},
             {"file:///tmp/x%", "file:///tmp/x"},
             {"file:///tmp/%C3%A9", "file:///tmp/\xc3\xa9"},
         }) {
        auto received = Open(c.url);
        // ASSERT leaves the test here, before the empty optional would be dereferenced.
        ASSERT_TRUE(received.has_value()) << c.url;
        EXPECT_EQ(*received, (std::vector<std::string>{recorder_, c.received})) << c.url;
    }
}

TEST_F(OpenInBrowserTest, CommandArgumentsComeBeforeTheUrl) {
    // "two words" must arrive as one line, which shows that command elements are not split at
    // spaces.
    SetBrowserCommand({recorder_, "--new-window", "two words"});
    auto received = Open("https://example.invalid/");
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, (std::vector<std::string>{recorder_, "--new-window", "two words",
                                                   "https://example.invalid/"}));
}

TEST_F(OpenInBrowserTest, FindsACommandWithoutFolderOnPathSkippingRelativeEntries) {
    const char* path = std::getenv("PATH");
    const std::string savedPath = path ? path : "";
    // A relative entry that also holds an "xdg-open" must not be chosen.
    const std::string cwd = std::filesystem::current_path().string();
    // Makes "rel" resolve to a real folder, so only the rule about relative entries can keep its
    // copy from being chosen.
    std::filesystem::current_path(folder_.Path());
    std::filesystem::create_directory(folder_ / "rel");
    // The copy keeps the execute permission, so it would be a valid choice.
    std::filesystem::copy_file(recorder_, folder_ / "rel" / "xdg-open");
    ::setenv("PATH", ("rel:" + folder_.Path().string()).c_str(), 1);
    SetBrowserCommand({"xdg-open"});
    auto received = Open("http://example.invalid/");
    ::setenv("PATH", savedPath.c_str(), 1);
    // PATH and the current folder belong to the whole process, so both are restored before an
    // ASSERT can leave the test.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(received.has_value());
    // The stub reports its own path, so this tells the absolute entry's program from the copy in
    // "rel".
    EXPECT_EQ(*received, (std::vector<std::string>{recorder_, "http://example.invalid/"}));
}

TEST_F(OpenInBrowserTest, RefusesOtherUrlsAndLogsWhy) {
    struct Case {
        std::string url;
        const char* reason;
    };
    // The string holds the three characters "%00", not a zero byte, so it passes the first check
    // and fails only after decoding.
    const std::string nul("file:///tmp/a%00b");
    // The expected reason shows which check refused the URL. The prefix comparison is exact, so
    // upper case and a leading space fail at the first one.
    for (const Case& c : {
             Case{"", "not an http, https or file URL"},
             {"javascript:alert(1)", "not an http, https or file URL"},
             {"ftp://example.invalid/", "not an http, https or file URL"},
             {"mailto:someone@example.invalid", "not an http, https or file URL"},
             {"/etc/passwd", "not an http, https or file URL"},
             {"--help", "not an http, https or file URL"},
             {"HTTP://example.invalid/", "not an http, https or file URL"},
             {" http://example.invalid/", "not an http, https or file URL"},
             {"http://example.invalid/\nsecond", "control character in URL"},
             {"https://example.invalid/\t", "control character in URL"},
             {"file:///tmp/a%0Ab", "control character in decoded URL"},
             {nul, "control character in decoded URL"},
             // "%zz" decodes to a zero byte, which would cut the path short.
             {"file:///tmp/a%zzb", "control character in decoded URL"},
         }) {
        // A new sink for each case, so the count below covers one call only.
        ScopedSink<CaptureSink> sink;
        EXPECT_FALSE(OpenInBrowser(c.url)) << c.url;
        const auto entries = sink->Entries();
        ASSERT_EQ(entries.size(), 1u) << c.url;
        EXPECT_EQ(entries[0].level, vemo::log::kError);
        EXPECT_TRUE(entries[0].message.starts_with(std::string("OpenInBrowser - ") + c.reason))
            << entries[0].message;
        // The line break in the URL is logged as '?', so that entry shows "?second" on the same
        // line.
        EXPECT_EQ(entries[0].message.find('\n'), std::string::npos) << "no forged log lines";
    }
}

TEST_F(OpenInBrowserTest, FailsWhenTheCommandCannotStart) {
    // An empty command, a missing path, a name not on PATH and a folder. SetUp left the fallback
    // empty, so each gives a single error and no warning.
    for (const std::vector<std::string>& command : {std::vector<std::string>{},
                                                    {(folder_ / "missing").string()},
                                                    {"no-such-opener-x"},
                                                    {folder_.Path().string()}}) {
        SetBrowserCommand(command);
        ScopedSink<CaptureSink> sink;
        EXPECT_FALSE(OpenInBrowser("https://example.invalid/"));
        EXPECT_EQ(sink->Entries().size(), 1u);
    }
}

TEST_F(OpenInBrowserTest, DefaultsAreTheDesktopOpenerThenTheDebianBrowser) {
    // Compares the saved values because SetUp has already replaced the live ones.
    EXPECT_EQ(saved_, std::vector<std::string>{"xdg-open"});
    EXPECT_EQ(savedFallback_, std::vector<std::string>{"sensible-browser"});
}

// What a first command that cannot be started looks like: each makes the URL go to the fallback.
std::vector<std::string> UnstartableCommands(const TempFolder& folder) {
    // Its path contains '/', so FindProgram returns it unchecked and the missing execute bit shows
    // only at the start.
    const std::string notExecutable = (folder / "not-executable").string();
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    ::chmod(notExecutable.c_str(), 0644);
    return {(folder / "missing").string(), "no-such-opener-x", folder.Path().string(),
            notExecutable};
}

TEST_F(OpenInBrowserTest, WebUrlsGoToTheFallbackWhenTheCommandCannotStart) {
    SetFallbackBrowserCommand({fallbackRecorder_, "--fallback"});
    for (const std::string& first : UnstartableCommands(folder_)) {
        // "--first-only" must not appear in what the fallback receives: each command brings its
        // own arguments.
        SetBrowserCommand({first, "--first-only"});
        // "%41" must reach the fallback undecoded, just as it would reach the first command.
        for (const char* url :
             {"http://example.invalid/a b?c='d'&e=$(id)", "https://example.invalid/%41"}) {
            ScopedSink<CaptureSink> sink;
            auto received = Open(url);
            ASSERT_TRUE(received.has_value()) << first << " " << url;
            EXPECT_EQ(*received, (std::vector<std::string>{fallbackRecorder_, "--fallback", url}))
                << first;
            // Why the first did not start, once, as a warning: the URL was still opened.
            const auto entries = sink->Entries();
            ASSERT_EQ(entries.size(), 1u) << first;
            EXPECT_EQ(entries[0].level, vemo::log::kWarning) << first;
            // Holds for both ways to fail, since Launch names the command in "not found" and in
            // "could not start".
            EXPECT_NE(entries[0].message.find(first), std::string::npos) << entries[0].message;
        }
    }
}

TEST_F(OpenInBrowserTest, FileUrlsAndAnEmptyCommandNeverReachTheFallback) {
    SetFallbackBrowserCommand({fallbackRecorder_});
    struct Case {
        std::vector<std::string> command;
        const char* url;
    };
    // The first two commands cannot start, but a file URL stops there. The last case has a web URL
    // that could use the fallback, yet an empty command returns before it is considered.
    for (const Case& c : {Case{{(folder_ / "missing").string()}, "file:///tmp/a%20b.html"},
                          {{folder_.Path().string()}, "file:///tmp/x.html"},
                          // The ui's tests empty the command to keep every browser closed.
                          {{}, "https://example.invalid/"}}) {
        SetBrowserCommand(c.command);
        RecordPipe pipe(fifo_);  // a wrongly started stub must not block on its write
        ScopedSink<CaptureSink> sink;
        EXPECT_FALSE(OpenInBrowser(c.url)) << c.url;
        const auto entries = sink->Entries();
        // A single error also shows that the fallback was not tried, as trying it logs a warning
        // first.
        ASSERT_EQ(entries.size(), 1u) << c.url;
        EXPECT_EQ(entries[0].level, vemo::log::kError) << c.url;
    }
}

TEST_F(OpenInBrowserTest, ACommandThatStartsIsTheOnlyOneUsed) {
    SetFallbackBrowserCommand({fallbackRecorder_});
    // Started counts, whatever the opener then makes of the URL: it may fail to find a browser.
    const std::string failing = (folder_ / "failing-opener").string();
    // Sends only its path and exits with 3, a status OpenInBrowser does not wait for.
    std::ofstream(failing) << "#!/bin/sh\nprintf '%s\\n' \"$0\" 1<> '" << fifo_ << "'\nexit 3\n";
    ::chmod(failing.c_str(), 0755);
    for (const std::string& first : {recorder_, failing}) {
        SetBrowserCommand({first});
        ScopedSink<CaptureSink> sink;
        auto received = Open("https://example.invalid/");
        ASSERT_TRUE(received.has_value()) << first;
        ASSERT_FALSE(received->empty());
        // Only the first line is compared, because the failing opener does not print its
        // arguments.
        EXPECT_EQ(received->front(), first);
        // No entry means neither the warning before a fallback nor an error. The message is built
        // only when the check fails, so there is an entry to index then.
        EXPECT_TRUE(sink->Entries().empty()) << sink->Entries()[0].message;
    }
}

TEST_F(OpenInBrowserTest, FailsWhenNeitherCommandStarts) {
    SetFallbackBrowserCommand({(folder_ / "no-fallback").string()});
    SetBrowserCommand({(folder_ / "missing").string()});
    ScopedSink<CaptureSink> sink;
    EXPECT_FALSE(OpenInBrowser("https://example.invalid/"));
    const auto entries = sink->Entries();
    // The order matters: the warning about the first command comes before the fallback is tried,
    // the error after it fails.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, vemo::log::kWarning);
    EXPECT_EQ(entries[1].level, vemo::log::kError);
    // Launch replaced the first reason, so the error has to name the fallback.
    EXPECT_NE(entries[1].message.find("no-fallback"), std::string::npos) << entries[1].message;
}

}  // namespace
}  // namespace Quillmar::URL
