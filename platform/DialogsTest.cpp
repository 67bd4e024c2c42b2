/*
 * Runs the dialog functions against a shell script named zenity, placed first on PATH, so real
 * processes, pipes and exit statuses are exercised without a desktop. A test prepares the script's
 * output and status with Reply, calls the function, then reads the recorded command line through
 * Arguments. Environment variables carry the file names and the status to the script, since the
 * child inherits them. The chooser and the message sink are process-wide, so a test that replaces
 * one also puts the default back before it ends.
 */
#include "platform/Dialogs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ScopedEnv.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A stand-in zenity first on PATH: it records its arguments (NUL-separated) and prints a
// prepared file as it is, then exits with a prepared status.
class FakeZenity : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vastmoor-zenity-XXXXXX").string();
        // mkdtemp writes the generated name over the X's in the string's own buffer, so the path
        // is complete only after this call.
        ASSERT_TRUE(mkdtemp(pattern.data()));
        dir_ = pattern;
        std::ofstream script(dir_ / "zenity");
        // The shell's printf reuses its format for each argument, ending each with a NUL. That
        // separator cannot occur inside an argument, so spaces, quotes and newlines are recorded
        // unambiguously. Without an output file nothing is printed, and without a status the
        // script exits with 0.
        script << "#!/bin/sh\n"
                  "printf '%s\\0' \"$@\" > \"$FAKE_ZENITY_ARGS\"\n"
                  "[ -f \"$FAKE_ZENITY_OUTPUT\" ] && /bin/cat \"$FAKE_ZENITY_OUTPUT\"\n"
                  "exit \"${FAKE_ZENITY_STATUS:-0}\"\n";
        // The script has to be flushed and closed before it runs: executing a file still open for
        // writing fails with ETXTBSY.
        script.close();
        chmod((dir_ / "zenity").c_str(), 0755);
        // The old PATH stays behind the new folder, so other programs are still found while this
        // zenity wins the lookup.
        path_.emplace("PATH", (dir_.string() + ":" + std::getenv("PATH")).c_str());
        args_.emplace("FAKE_ZENITY_ARGS", (dir_ / "args").c_str());
        output_.emplace("FAKE_ZENITY_OUTPUT", (dir_ / "output").c_str());
    }

    void TearDown() override { fs::remove_all(dir_); }

    void Reply(const std::string& bytes, int status = 0) {
        // The temporary stream closes at the end of the statement, so the bytes are on file before
        // zenity starts. Opening it truncates the previous reply.
        std::ofstream(dir_ / "output", std::ios::binary) << bytes;
        // emplace destroys the earlier ScopedEnv before it builds the new one, so a test can call
        // Reply repeatedly.
        status_.emplace("FAKE_ZENITY_STATUS", std::to_string(status).c_str());
    }

    // The arguments of the last run; nothing when zenity did not run.
    std::optional<std::vector<std::string>> Arguments() {
        std::ifstream in(dir_ / "args", std::ios::binary);
        if (!in) return std::nullopt;
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        size_t start = 0;
        // Each NUL ends one argument, so "--a\0--b\0" yields two entries, and an empty argument
        // would be kept as an empty string.
        for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
            args.push_back(all.substr(start, end - start));
        }
        // Removing the record makes each run count once: a later call returns nothing unless
        // zenity ran again in between.
        fs::remove(dir_ / "args");
        return args;
    }

    fs::path dir_;
    // These are optional because their values depend on dir_, which SetUp creates; status_ stays
    // empty until Reply is called.
    std::optional<tests::ScopedEnv> path_, args_, output_, status_;
};

TEST_F(FakeZenity, TheChooserGetsItsArgumentsUnchanged) {
    Reply("/home/player/Games\n");
    FolderRequest request;
    // A shell would expand or strip the quotes, the dollar sign and the backticks. Getting them
    // back unchanged shows that the text travelled as a single argument.
    request.title = "Choose a \"folder\" for 'the game'  $HOME `id`";
    request.okLabel = "Select";
    request.initialFolder = "/tmp/a b/\"quoted\" 'c'; rm -rf x";
    EXPECT_EQ(ChooseFolderWithZenity(request), "/home/player/Games");
    // The script records "$@", which leaves out the program name. The okLabel set above adds no
    // argument either.
    EXPECT_EQ(Arguments(), (std::vector<std::string>{"--file-selection", "--directory",
                                                     "--title=" + request.title,
                                                     "--filename=" + request.initialFolder + "/"}));

    // A folder that ends in a separator gets no second one; empty fields are left out.
    request.title.clear();
    request.initialFolder = "/srv/";
    EXPECT_EQ(ChooseFolderWithZenity(request), "/home/player/Games");
    EXPECT_EQ(Arguments(),
              (std::vector<std::string>{"--file-selection", "--directory", "--filename=/srv/"}));
    request.initialFolder.clear();
    ChooseFolderWithZenity(request);
    EXPECT_EQ(Arguments(), (std::vector<std::string>{"--file-selection", "--directory"}));

    // An argument holding a NUL cannot be passed whole, so nothing is run.
    request.title = std::string("a\0b", 3);
    EXPECT_EQ(ChooseFolderWithZenity(request), std::nullopt);
    // The preceding Arguments call removed its record, so nothing here means that this request
    // started no process.
    EXPECT_EQ(Arguments(), std::nullopt);
}

TEST_F(FakeZenity, OnlyAWholeCleanPathIsAccepted) {
    struct Case {
        std::string output;
        int status;
        size_t maxBytes;
        std::optional<std::string> expected;
    };
    const std::string jorg = "/home/J\xC3\xB6rg/\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0";
    // The limit counts the path without its trailing newline: "/x/1234567" is exactly 10 bytes.
    // For a limit of 10 the caller keeps 12 bytes, enough to hold the 11-byte path and its newline
    // and still see that it is too long. The failing statuses come with a valid path, so the
    // status alone causes the refusal. In the last case 4098 of the 1048576 bytes are kept, which
    // exceeds 4096.
    for (const Case& c : std::vector<Case>{
             {"/home/p/Games\n", 0, 4096, "/home/p/Games"},
             {"/home/p/Games", 0, 4096, "/home/p/Games"},
             {jorg + "\n", 0, 4096, jorg},
             {"/x/1234567\n", 0, 10, "/x/1234567"},       // exactly the limit
             {"/x/12345678\n", 0, 10, std::nullopt},      // one byte over
             {"/home/p/Games\n", 1, 4096, std::nullopt},  // cancelled
             {"/home/p/Games\n", 5, 4096, std::nullopt},  // any other failure
             {"", 0, 4096, std::nullopt},
             {"\n", 0, 4096, std::nullopt},
             {"/a\n\n", 0, 4096, std::nullopt},
             {"/a\nb\n", 0, 4096, std::nullopt},
             {"/a\rb", 0, 4096, std::nullopt},
             {std::string("/a\0b\n", 5), 0, 4096, std::nullopt},
             {"/bad\xC3(\n", 0, 4096, std::nullopt},          // cut sequence
             {"/\xC0\xAF\n", 0, 4096, std::nullopt},          // overlong '/'
             {"/\xE0\x80\xAF\n", 0, 4096, std::nullopt},      // overlong, 3 bytes
             {"/\xED\xA0\x80\n", 0, 4096, std::nullopt},      // a surrogate
             {"/\xF4\x90\x80\x80\n", 0, 4096, std::nullopt},  // above U+10FFFF
             {"/\x80\n", 0, 4096, std::nullopt},              // stray continuation
             {"/\xF0\x9F\x8E\xAE\n", 0, 4096, "/\xF0\x9F\x8E\xAE"},
             {std::string(1 << 20, 'a'), 0, 4096, std::nullopt},  // read to the end, refused
         }) {
        Reply(c.output, c.status);
        FolderRequest request;
        request.maxBytes = c.maxBytes;
        // The message shows at most 40 bytes, since one case is a mebibyte long.
        EXPECT_EQ(ChooseFolderWithZenity(request), c.expected)
            << c.output.substr(0, 40) << " status " << c.status;
    }
}

TEST_F(FakeZenity, AMissingChooserChoosesNothing) {
    // This folder does not exist, so the lookup finds no zenity and the start itself fails, unlike
    // a zenity that runs and returns an error.
    tests::ScopedEnv path("PATH", (dir_ / "empty").c_str());
    EXPECT_EQ(ChooseFolderWithZenity({}), std::nullopt);
}

TEST_F(FakeZenity, AReplacedChooserGetsTheRequest) {
    FolderRequest seen;
    // The lambda refers to the local variable seen but is stored for the whole process, so it has
    // to be replaced before this test returns.
    SetFolderChooser([&](const FolderRequest& request) -> std::optional<std::string> {
        seen = request;
        return "/chosen";
    });
    FolderRequest request{"Title", "OK", "/start", 100};
    EXPECT_EQ(ChooseFolder(request), "/chosen");
    EXPECT_EQ(seen.title, "Title");
    EXPECT_EQ(seen.okLabel, "OK");
    EXPECT_EQ(seen.initialFolder, "/start");
    EXPECT_EQ(seen.maxBytes, 100u);
    // The replacement answered by itself: no zenity was started.
    EXPECT_EQ(Arguments(), std::nullopt);

    // nullptr makes an empty std::function, which ChooseFolder tests for before falling back to
    // zenity.
    SetFolderChooser(nullptr);
    Reply("/from/zenity\n");
    EXPECT_EQ(ChooseFolder(request), "/from/zenity");
}

TEST_F(FakeZenity, ErrorMessagesGoToStandardErrorAndTheDisplay) {
    {
        // The value is checked only for being non-empty; the script opens no display, so the
        // number does not matter.
        tests::ScopedEnv display("DISPLAY", ":99");
        ::testing::internal::CaptureStderr();
        ShowErrorMessage("Window registration Failed!", "Error!");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Error!: Window registration Failed!\n");
        // ShowErrorMessage waits for the program to end, so the record is complete by now.
        EXPECT_EQ(Arguments(), (std::vector<std::string>{"--error", "--no-markup", "--title=Error!",
                                                         "--text=Window registration Failed!"}));
    }
    {
        // Without a display the message still reaches standard error, but no dialog is started.
        tests::ScopedEnv display("DISPLAY", nullptr);
        ::testing::internal::CaptureStderr();
        ShowErrorMessage("Window creation failed", "Error!");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error!: Window creation failed\n");
        EXPECT_EQ(Arguments(), std::nullopt);
    }
    std::vector<std::string> recorded;
    SetErrorMessageSink([&](std::string_view text, std::string_view caption) {
        // The views are copied into a string because they need not outlive the call.
        recorded.push_back(std::string(caption) + "|" + std::string(text));
    });
    ::testing::internal::CaptureStderr();
    ShowErrorMessage("text", "caption");
    // A sink takes over completely, so even the line on standard error is gone.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(recorded, (std::vector<std::string>{"caption|text"}));
    // The stored lambda refers to recorded, so it must be dropped before that vector goes out of
    // scope.
    SetErrorMessageSink(nullptr);
}

}  // namespace
}  // namespace platform
