// The program itself, run in the sandbox world on an X server of the test's own, with setup
// archives where the locator looks for them: beside the program that started it, that program
// itself, inside the tome beside it, beside the program itself. What the program read from the
// archive shows from outside in what the locale decides: the window's title, the log's
// configuration line and the product folder its log goes to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "applog/TestSupport.h"
#include "tests/support/SandboxWorld.h"
#include "tests/support/TempFolder.h"

// Xlib last: it #defines names such as None and Status.
#include "platform/X11TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::x11test::TopLevelWatcher;
using platform::x11test::XvfbServer;
using ::tests::SandboxWorld;

// The name the starting program has: a setup program, as a user's download is named.
constexpr char kStarterName[] = "Vastmoor Setup.exe";

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct ArchivedFile {
    std::string name, content;  // the name with '\' separators
    bool stored = false;        // else deflated
};
using ArchiveFiles = std::vector<ArchivedFile>;

// Archives of the packer (version 1, a listfile naming the files), made from folders of files
// under a folder of its own.
class ArchiveMaker {
public:
    explicit ArchiveMaker(fs::path scratch) : scratch_(std::move(scratch)) {}

    // False when the packer refused.
    bool Write(const fs::path& out, const ArchiveFiles& files) {
        const auto run = [](std::vector<std::string> args) {
            args.insert(args.begin(), VASTMOOR_KVTPACK_PATH);
            return vemo::log::test::RunProgram(args).has_value();
        };
        if (!run({"create", out.string()})) return false;
        for (const bool stored : {false, true}) {
            if (!Has(files, stored)) continue;
            std::vector<std::string> add = {"add", out.string(), Stage(files, stored).string()};
            if (stored) add.insert(add.end(), {"--codecs", "stored"});
            if (!run(add)) return false;
        }
        return true;
    }

private:
    static bool Has(const ArchiveFiles& files, bool stored) {
        for (const ArchivedFile& file : files) {
            if (file.stored == stored) return true;
        }
        return false;
    }
    // A new folder holding the files whose stored flag is stored.
    fs::path Stage(const ArchiveFiles& files, bool stored) {
        const fs::path folder = scratch_ / ("files-" + std::to_string(++made_));
        fs::create_directories(folder);
        for (const ArchivedFile& file : files) {
            if (file.stored != stored) continue;
            std::string relative = file.name;
            for (char& c : relative) c = c == '\\' ? '/' : c;
            const fs::path path = folder / relative;
            fs::create_directories(path.parent_path());
            WriteText(path, file.content);
        }
        return folder;
    }

    fs::path scratch_;
    int made_ = 0;
};

// What a run showed: the window's title, and its log once it ended.
struct RunSeen {
    bool shown = false;
    std::string title;
    std::optional<SandboxWorld::End> end;
    std::string log;
    std::string logFolder;  // the product setup folder's name that holds the log
    std::string output;     // for failure messages
    bool refused = false;
};

// Runs program with arguments in a world of its own on a new X server until its window shows
// the error screen (the run is told the newest setup build, so it asks no patch service, and the
// world has no download server, so the agent's download ends the run), reads
// the window's title and closes it as another client would; then reads the setup log the run
// wrote.
RunSeen RunUntilErrorScreen(const std::string& program, const std::vector<std::string>& arguments) {
    RunSeen seen;
    XvfbServer server("1280x1024x24");
    TopLevelWatcher watcher(server.Display());
    if (server.Display().empty() || watcher.Peer() == nullptr) {
        seen.output = "no X server";
        return seen;
    }
    std::vector<std::string> argv = {program, "--latestversion=2254"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SandboxWorld::Options options;
    options.env = {{"DISPLAY", server.Display()}, {"VASTMOOR_WINDOW_BACKEND", std::nullopt}};
    SandboxWorld world(argv, options);
    if (!world.Started()) {
        seen.output = "the world did not start";
        return seen;
    }
    const auto shown = [&] {
        const TopLevelWatcher::Track* track = watcher.First();
        return track != nullptr && track->mapped && track->geometries.back().width == 738 &&
               track->geometries.back().height == 468;
    };
    // A world that ends early (a machine without its namespaces) ends the wait too.
    watcher.WaitUntil([&] { return shown() || world.WaitExit(0s).has_value(); }, 120s);
    seen.shown = shown();
    if (seen.shown) {
        ::Display* peer = watcher.Peer();
        const ::Window id = watcher.First()->id;
        const std::vector<unsigned char> title =
            platform::x11test::WindowProperty(peer, id, "_NET_WM_NAME");
        seen.title.assign(title.begin(), title.end());
        XDestroyWindow(peer, id);
        XSync(peer, False);
    }
    if (world.WaitExit(60s)) {
        seen.end = world.ProgramEnd();
        seen.refused = world.Refused();
    } else {
        world.Kill();
    }
    seen.output = world.WorldOutput() + world.Output();

    // The log goes to <data>/Velmora/Setup/<uid>/Logs, the uid carrying the locale.
    const fs::path setupFolder = fs::path(world.DataRoot()) / "data/Velmora/Setup";
    std::error_code error;
    for (const fs::directory_entry& product : fs::directory_iterator(setupFolder, error)) {
        for (const fs::directory_entry& file :
             fs::directory_iterator(product.path() / "Logs", error)) {
            if (file.path().filename().string().starts_with("velmora-setup")) {
                seen.log += ReadText(file.path());
                seen.logFolder = product.path().filename().string();
            }
        }
    }
    return seen;
}

// The locale's line of the run's log, from "locale=" to the line's end; empty without one.
std::string ConfigurationOf(const std::string& log) {
    const size_t at = log.find("Configuration: locale=");
    if (at == std::string::npos) return {};
    const size_t from = at + std::char_traits<char>::length("Configuration: ");
    return log.substr(from, log.find('\n', from) - from);
}

class SetupArchiveWorld : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform::x11test::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_FALSE(folder_.Path().empty());
        // A world started by root runs the program as a test user, who must read what is here.
        chmod(folder_.Path().c_str(), 0755);
    }

    // A folder of its own for one run's media.
    fs::path NewFolder(const std::string& name) {
        const fs::path path = fs::path(folder_.Path()) / name;
        fs::create_directories(path);
        chmod(path.c_str(), 0755);
        return path;
    }
    void Place(const fs::path& path, const std::string& content) {
        WriteText(path, content);
        chmod(path.c_str(), 0644);
    }
    void PlaceArchive(const fs::path& path, const ArchiveFiles& files) {
        ASSERT_TRUE(maker_.Write(path, files)) << path;
        chmod(path.c_str(), 0644);
    }

    // Checks that the run went as every run without a patch service goes, with the locale
    // the archive (or its absence) gave.
    void ExpectRun(const RunSeen& seen, const std::string& locale, const std::string& title) {
        ASSERT_TRUE(seen.shown) << "the window did not show the error screen\n" << seen.output;
        EXPECT_EQ(seen.title, title);
        ASSERT_TRUE(seen.end) << "the program outlived its window\n" << seen.output;
        EXPECT_FALSE(seen.end->signal) << seen.output;
        EXPECT_EQ(seen.end->exitCode, 0) << seen.output;
        std::string lower = locale;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(ConfigurationOf(seen.log), "locale=" + locale + " uid=vsm_" + lower +
                                                 " productCode=QVSR productType=0")
            << seen.log << seen.output;
        EXPECT_EQ(seen.logFolder, "vsm_" + lower);
        // The same road as without an archive: the agent's download, which has no manifest
        // when the patch service is not asked, cannot start (82) and ends the run.
        EXPECT_NE(seen.log.find("Handling exception in state STATE_EXTRACT_AGENT: "
                                "BootstrapperException(code=QLMVLMBTS00000052"),
                  std::string::npos)
            << seen.log;
    }

    ::tests::TempFolder folder_{"vastmoor-setup-archive"};
    ::tests::TempFolder scratch_{"vastmoor-setup-archive-files"};
    ArchiveMaker maker_{scratch_.Path()};
};

// Each case gives the program that started this one (--processpath) a folder of its own.
TEST_F(SetupArchiveWorld, TheLocaleComesFromLauncherDbInTheSetupArchiveTheStarterBrings) {
    const ArchiveFiles velmora = {{"Velmora\\Setup\\Readme.txt", "setup files"}};
    struct Case {
        const char* name;
        // Makes the media in the folder; the starting program is folder / kStarterName.
        std::function<void(const fs::path&)> make;
        const char* locale;
        const char* title;
    };
    const std::vector<Case> cases = {
        {"nothing beside the starter",
         [&](const fs::path& folder) { Place(folder / kStarterName, "starter"); }, "enUS",
         "Vastmoor Setup"},
        {"SetupWin.kvt beside the starter",
         [&](const fs::path& folder) {
             Place(folder / kStarterName, "starter");
             auto files = velmora;
             files.push_back({"Launcher.db", "frFR"});
             PlaceArchive(folder / "SetupWin.kvt", files);
         },
         "frFR", "Installation de Vastmoor"},
        {"the starter is the setup archive",
         [&](const fs::path& folder) {
             PlaceArchive(folder / kStarterName, {{"Launcher.db", "itIT"}});
         },
         "itIT", "Installazione di Vastmoor"},
        {"SetupWin.kvt inside the tome beside the starter",
         [&](const fs::path& folder) {
             Place(folder / kStarterName, "starter");
             const fs::path inner = folder / "inner.kvt";
             auto files = velmora;
             files.push_back({"Launcher.db", "deDE"});
             PlaceArchive(inner, files);
             PlaceArchive(folder / "Installer Tome 1.KVT",
                          {{"SetupWin.kvt", ReadText(inner), true}, {"Readme.txt", "tome"}});
             fs::remove(inner);
         },
         "deDE", "Vastmoor-Setup"},
        {"a loose Launcher.db wins over the archive's",
         [&](const fs::path& folder) {
             Place(folder / kStarterName, "starter");
             Place(folder / "Launcher.db", "esES");
             PlaceArchive(folder / "SetupWin.kvt", {{"Launcher.db", "frFR"}});
         },
         "esES", "Instalador de Vastmoor"},
        {"the first archive that opens is the one read",
         [&](const fs::path& folder) {
             // SetupWin.kvt beside the starter is tried before the starter itself.
             PlaceArchive(folder / kStarterName, {{"Launcher.db", "itIT"}});
             PlaceArchive(folder / "SetupWin.kvt", {{"Launcher.db", "frFR"}});
         },
         "frFR", "Installation de Vastmoor"},
        {"an archive without Launcher.db",
         [&](const fs::path& folder) {
             Place(folder / kStarterName, "starter");
             PlaceArchive(folder / "SetupWin.kvt", velmora);
         },
         "enUS", "Vastmoor Setup"},
        {"a SetupWin.kvt that is no archive, then the starter that is one",
         [&](const fs::path& folder) {
             Place(folder / "SetupWin.kvt", std::string(4096, 'K') + "KVT\x1a broken");
             PlaceArchive(folder / kStarterName, {{"Launcher.db", "koKR"}});
         },
         "koKR", "Vastmoor 설치 프로그램"},
        {"a tome whose SetupWin.kvt is no archive",
         [&](const fs::path& folder) {
             Place(folder / kStarterName, "starter");
             PlaceArchive(folder / "Installer Tome 1.KVT",
                          {{"SetupWin.kvt", "not an archive"}, {"Launcher.db", "deDE"}});
         },
         "enUS", "Vastmoor Setup"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = NewFolder("media-" + std::to_string(index++));
        c.make(folder);
        const RunSeen seen = RunUntilErrorScreen(
            VASTMOOR_PROGRAM_PATH, {"--processpath=" + (folder / kStarterName).string()});
        if (seen.refused) GTEST_SKIP() << seen.output;
        ExpectRun(seen, c.locale, c.title);
    }
}

// A copy of the program in a folder with the setup archive beside it, started on its own.
TEST_F(SetupArchiveWorld, TheProgramReadsTheSetupArchiveBesideItself) {
    const fs::path folder = NewFolder("program");
    const fs::path program = folder / "Vastmoor Setup.exe";
    std::error_code error;
    ASSERT_TRUE(fs::copy_file(VASTMOOR_PROGRAM_PATH, program, error)) << error.message();
    chmod(program.c_str(), 0755);
    PlaceArchive(folder / "SetupWin.kvt",
                 {{"Launcher.db", "ruRU"}, {"Velmora\\Setup\\Readme.txt", "setup files"}});
    const RunSeen seen = RunUntilErrorScreen(program.string(), {});
    if (seen.refused) GTEST_SKIP() << seen.output;
    ExpectRun(seen, "ruRU", "Установка Vastmoor");
    EXPECT_NE(seen.log.find("Running from: " + program.string()), std::string::npos) << seen.log;
}

}  // namespace
