/*
 * The tests drive an UpdateHandler end to end with packages they pack and sign themselves, and
 * check results, thrown codes, log entries, analytics calls, progress zones and the tree left on
 * disk. A typical test runs Pack, then Manifest, then Make, then a download. Manifest comes after
 * Pack because it writes the archive's current size into the manifest, and Make comes before
 * DownloadAgent, which uses the fixture's current handler. The log, locator, controller and
 * analytics outlive each handler, so looping tests count entries before and after a case or look
 * at the last one only.
 */
#include "update/UpdateHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "applog/TestSupport.h"
#include "archive/Signature.h"
#include "bootstrap/BootstrapTestFakes.h"
#include "bootstrap/BootstrapperException.h"
#include "bootstrap/ProgressZone.h"
#include "streaming/ManifestTestSupport.h"
#include "streaming/StreamingControl.h"
#include "streaming/Transport.h"
#include "streaming/storage/PartialFile.h"
#include "tests/support/Peer.h"
#include "update/AgentManagerTestSupport.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;

// Stands in for the retry pauses of the transport and of the storage's open, so failing cases run
// through their retries without delay.
void NoPause(uint32_t) {}

// Makes the parent folders first, so a test can place a file where no folder exists yet, and
// replaces existing content. It throws when a parent is itself a file.
void Spit(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected content
// fails instead of throwing.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every name below folder, relative to it, folders with a trailing '/'.
std::set<std::string> Tree(const std::string& folder) {
    std::set<std::string> names;
    std::error_code error;
    // The error_code forms end the walk instead of throwing. A folder that does not exist
    // therefore gives the same empty set as an empty one, and the checks for "nothing left" accept
    // both.
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::string name = fs::relative(it->path(), folder).string();
        // is_directory follows links, so without the second test a link to a folder would be
        // listed as a folder.
        if (it->is_directory() && !it->is_symlink()) name += '/';
        names.insert(name);
    }
    return names;
}

// pem is the path of the private key file, not its text, because the packer takes the key as a
// path. publicKey holds the raw bytes a handler's Settings take.
struct KeyPair {
    std::string pem;
    std::array<uint8_t, 32> publicKey{};
};

// Needs the openssl program. The checks are EXPECT because ASSERT cannot be used in a function
// that returns a value; after a failure the key stays zeroed and the test has already failed.
KeyPair MakeKey(const std::string& pem) {
    KeyPair key;
    key.pem = pem;
    EXPECT_TRUE(
        vemo::log::test::RunProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-out", pem})
            .has_value());
    EXPECT_TRUE(Quillmar::Kelvat::ReadSignaturePublicKey(pem.c_str(), key.publicKey.data()));
    return key;
}

// The code the call throws, 0 for none; the handler's own codes carry no details.
int32_t CodeOf(const std::function<void()>& call, ErrorDetails* details = nullptr) {
    // Only BootstrapperException is turned into a code; another exception type passes through and
    // fails the test. A call that returns false also gives 0, so CodeOf alone does not tell
    // success from a refused download.
    try {
        call();
    } catch (const BootstrapperException& e) {
        if (details != nullptr) {
            *details = e.Details();
        } else {
            // A caller that expects details has to pass a place for them, as the extractor test
            // does; otherwise details count as a failure.
            EXPECT_TRUE(e.Details().empty()) << e.Code();
        }
        return e.Code();
    }
    return 0;
}

// The agent's files as the packer stores them.
const std::map<std::string, std::string> kAgentFiles = {
    {"Agent.exe", "#!/bin/sh\necho top-level agent\n"},
    {"Agent.1300/Agent.exe", "#!/bin/sh\necho agent 1300\n"},
    {"Agent.1300/fake_agent.py", std::string(9000, 'p') + "\n"},
};

// Members are initialized in the order of their declaration, so run has to stay before root, and
// root before served and recordPath, which are built from it.
class UpdateHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With an empty root the paths below would land at the top of the file system, for example
        // /key.pem.
        ASSERT_FALSE(root.empty());
        // Both pauses are set through static or free functions rather than on a handler, so they
        // hold for every handler the test makes and have to be put back in TearDown.
        Quillmar::Streaming::Transport::SetRetryPause(&NoPause);
        Quillmar::Storage::SetOpenRetryPause(&NoPause);
        // The handler is given key's public half; foreign is an equally well-formed key it is not
        // told about, for archives with a signature by somebody else.
        key = MakeKey(root + "/key.pem");
        foreign = MakeKey(root + "/foreign.pem");
        agentDir = run.locator->AgentDirectory();
        agentPackage = agentDir + "/" + kPackageFileName;
    }
    // The handler goes first because its destructor closes the package file and shuts streaming
    // down. The explicit shutdown after it also covers a test that never made a handler, and the
    // pauses are restored last, when nothing is left that could retry.
    void TearDown() override {
        handler.reset();
        Quillmar::Streaming::ShutdownStreaming();
        Quillmar::Streaming::Transport::SetRetryPause(nullptr);
        Quillmar::Storage::SetOpenRetryPause(nullptr);
    }

    // Packs the files into served/<name>, every file stored as it is, signed with the key's
    // private half unless it is empty; the archive's size.
    uint64_t Pack(const std::string& name, const std::map<std::string, std::string>& files,
                  const std::string& pem) {
        // The tree is rebuilt on each call, so files from an earlier Pack under the same name do
        // not slip into the new archive.
        const std::string tree = root + "/trees/" + name;
        fs::remove_all(tree);
        fs::create_directories(tree);
        for (const auto& [file, content] : files) Spit(tree + "/" + file, content);
        const std::string archive = served + "/" + name;
        fs::create_directories(served);
        // With the old archive removed, a packer that fails leaves no file and the result is 0,
        // rather than the size of a stale archive.
        fs::remove(archive);
        // Stored files keep their bytes as they are inside the archive. The search for a text in
        // the signed archive and the tuning of its size through a filler both depend on that.
        std::vector<std::string> args = {VASTMOOR_KVTPACK_PATH, "pack", archive, tree};
        args.insert(args.end(), {"--codecs", "stored", "--version", "3", "--piece-size", "4096"});
        if (!pem.empty()) {
            args.push_back("--key");
            args.push_back(pem);
        }
        EXPECT_TRUE(vemo::log::test::RunProgram(args).has_value()) << name;
        return fs::exists(archive) ? fs::file_size(archive) : 0;
    }

    // A manifest on disk that names the package on the file server (or location) as the file
    // localName below the streaming folder.
    std::string Manifest(const std::string& package, const std::string& localName,
                         std::string location = {}) {
        // A location ends in a slash, as in the default one and in the HTTP ones the tests pass.
        if (location.empty()) location = "file://" + served + "/";
        const std::string path = served + "/" + package + ".mfil";
        // The size is taken now, so a package changed later needs a new manifest. A package that
        // does not exist, or is empty, gets size 0.
        const uint64_t size =
            fs::exists(served + "/" + package) ? fs::file_size(served + "/" + package) : 0;
        // file= is where the package is stored below the streaming folder and name= is what the
        // server calls it; for agent.kvt these are usually SetupWin.kvt and agent.kvt. The path
        // depends on the package only, so a second manifest for the same package overwrites the
        // first.
        Spit(path, "version=2\nserver=local\nlocation=" + location +
                       "\nmaxretry=1\nfile=" + localName + "\nname=" + package +
                       "\nsize=" + std::to_string(size) + "\nvalidserver=local\n");
        return path;
    }

    // The handler, its versions settled without a patch service unless settle is false.
    UpdateHandler& Make(UpdateHandler::Settings settings = {}, bool settle = true,
                        BootstrapController* controller = nullptr) {
        // The key is set whatever the test passed, so only archives signed with key.pem verify in
        // the handlers made here.
        settings.releaseKey = key.publicKey;
        // Handlers of one test share a record file unless the test names another, which is how a
        // later handler can see what an earlier one recorded.
        if (settings.verifiedRecordPath.empty()) settings.verifiedRecordPath = recordPath;
        settings.programCode = "QVSR";
        settings.wait = [](int32_t) {};
        // The new handler is constructed before the assignment destroys the previous one, whose
        // destructor shuts streaming down. So downloads may start only after this statement, and a
        // reference returned by an earlier Make is dangling from here on.
        handler = std::make_unique<UpdateHandler>(
            controller ? controller : &run.controller, run.locator, [this] { return analytics; },
            std::move(settings));
        // Settling leaves the remote agent build at 0 and the agent manifest empty. Tests that
        // need the patch service, or versions of their own, pass settle as false, because the
        // first settled versions stay.
        if (settle) handler->FetchRemoteVersions("", kBootstrapperBuild);
        return *handler;
    }

    // The agent's download into the agent folder.
    bool DownloadAgent(const std::string& manifest, bool verify) {
        // The streaming folder and the extraction folder are both agentDir, so one look at its
        // tree shows leftovers of the package as well as extracted files.
        return handler->DownloadAndExtract(manifest, agentDir, agentPackage, agentDir,
                                           kDownloadModeAgent, verify);
    }

    // The lines run over the whole test, not just the current handler, so back() is the newest
    // entry and a count is meaningful only against an earlier count.
    std::vector<std::string> Logged(int level) {
        std::vector<std::string> lines;
        for (const vemo::log::Entry& entry : run.log->Entries()) {
            if (entry.source == "UpdateHandler" && entry.level == level) {
                lines.push_back(entry.message);
            }
        }
        return lines;
    }
    // Gives a copy, so progress made later does not alter a list a test holds. It reads the
    // fixture's controller, not one passed to Make.
    std::vector<test::FakeController::Zone> Zones() {
        return run.controller.Read([&] { return run.controller.zones; });
    }

    test::ManagerFixture run;
    std::string root = run.folder.Path();
    std::string served = root + "/served";
    std::string recordPath = root + "/config/verified-programs";
    std::string agentDir;
    std::string agentPackage;
    KeyPair key;
    KeyPair foreign;
    std::shared_ptr<tests::RecordingAnalytics> analytics =
        std::make_shared<tests::RecordingAnalytics>();
    std::unique_ptr<UpdateHandler> handler;
};

// ---- versions --------------------------------------------------------------------------------

TEST_F(UpdateHandlerTest, ASelfUpdateIsNeededOnlyForABuildAboveTheInstalledOneAndOurOwn) {
    struct Case {
        int32_t installed;  // -1: read from the (missing) setup program
        int32_t remote;
        bool needed;
    };
    // The remote build has to exceed both the installed build and our own. Over an installed 2200,
    // 2254 is not enough but 2255 is, which puts our own build at 2254; with 2300 installed, 2300
    // is not enough and 2301 is. A program that cannot be read counts as 0, so our own build
    // decides alone.
    for (const Case& c : {Case{2200, 2254, false}, Case{2200, 2255, true}, Case{-1, 2254, false},
                          Case{-1, 2255, true}, Case{2300, 2300, false}, Case{2300, 2301, true}}) {
        // The locator outlives the handlers, so this also wipes the build the previous case left
        // there. For -1 the handler has to look at the setup program itself.
        run.locator->SetInstalledSetupBuild(c.installed);
        UpdateHandler& update = Make({}, false);
        update.FetchRemoteVersions("http://127.0.0.1:9/setup.mfil", c.remote);
        EXPECT_EQ(update.IsSelfUpdateNeeded(), c.needed) << c.installed << " " << c.remote;
        EXPECT_EQ(update.GetInstalledSetupBuild(), c.installed == -1 ? 0 : c.installed);
        EXPECT_EQ(run.locator->InstalledSetupBuild(), c.installed == -1 ? 0 : c.installed)
            << "kept by the locator";
        EXPECT_EQ(update.RemoteBootstrapperBuild(), c.remote);
        EXPECT_EQ(update.BootstrapperManifestUrl(), "http://127.0.0.1:9/setup.mfil");
        // Settled for the run: later calls change nothing.
        update.FetchRemoteVersions("http://127.0.0.1:9/other.mfil", 9999);
        EXPECT_EQ(update.RemoteBootstrapperBuild(), c.remote);
        // Versions passed in as arguments say nothing about the agent, so its build stays 0 and
        // its manifest empty.
        EXPECT_EQ(update.RemoteAgentBuild(), 0);
        EXPECT_EQ(update.AgentManifestUrl(), "");
    }
}

TEST_F(UpdateHandlerTest, AMissingAgentIsOutdatedEvenAgainstAnUnknownRemoteBuild) {
    UpdateHandler& update = Make();
    // A missing agent counts as build -1, which is below the unknown remote build 0, so it is
    // outdated without a special case.
    EXPECT_TRUE(update.IsAgentOutdated());
    EXPECT_EQ(Logged(vemo::log::kDebug).back(),
              "Installed Agent is version -1, remote Agent is version 0");

    Spit(agentDir + "/Agent.exe", "agent");
    Spit(agentDir + "/Agent.1300/Agent.exe", "agent");
    // Both files hold just the word agent, so the 1300 can only come from the folder name
    // Agent.1300. As 1300 is not below 0, an agent that is present stays.
    EXPECT_FALSE(update.IsAgentOutdated());
    EXPECT_EQ(Logged(vemo::log::kDebug).back(),
              "Installed Agent is version 1300, remote Agent is version 0");
}

TEST_F(UpdateHandlerTest, ThePatchServiceIsAskedUntilItAnswersThenTheAgentIsInstalled) {
    Pack("agent.kvt", kAgentFiles, key.pem);
    const std::string manifest = Manifest("agent.kvt", kPackageFileName);
    // Ten failing posts make the first query fail; the next query is answered.
    Spit(root + "/scenario.json",
         "{\"regions\": {\"default\": {"
         "\"QVSR\": {\"manifest_url\": \"http://127.0.0.1:9/setup.mfil\", \"build\": 2254},"
         "\"Agnt\": {\"manifest_url\": \"" +
             manifest +
             "\", \"build\": 1300}}},"
             "\"faults\": [{\"attempts\": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10], \"status\": 500}]}");
    ::tests::Peer patch({"/usr/bin/python3", "-B", ::tests::SandboxPath("patch_service.py"),
                         "--scenario", root + "/scenario.json", "--log", root + "/patch.log"});
    ASSERT_TRUE(patch.Ready());
    // The URL has to be in the locator before the handler first asks, which happens inside
    // IsAgentOutdated below.
    run.locator->SetPatchServiceUrl("http://127.0.0.1:" + std::to_string(patch.Port()) + "/patch");

    UpdateHandler& update = Make({}, false);
    // One query posts up to ten times. Attempts 1 to 10 are answered with status 500, so the first
    // query uses them all up and throws 40; the second query's first post is the eleventh and gets
    // the answer. A failed query settles nothing, or the second call would not ask again.
    EXPECT_EQ(CodeOf([&] { update.IsAgentOutdated(); }), 40);
    EXPECT_EQ(update.RemoteAgentBuild(), 0);
    EXPECT_TRUE(update.IsAgentOutdated()) << "asked again, and no agent is installed";
    EXPECT_EQ(update.RemoteAgentBuild(), 1300);
    EXPECT_EQ(update.AgentManifestUrl(), manifest);
    // One answer settles both programs. The bootstrapper's 2254 is not above our own build, so no
    // self-update follows from it.
    EXPECT_EQ(update.RemoteBootstrapperBuild(), 2254);
    EXPECT_FALSE(update.IsSelfUpdateNeeded());

    ASSERT_TRUE(update.InstallAgent(true));
    EXPECT_EQ(
        analytics->CallsStartingWith("TrackInstallReport"),
        (std::vector<std::string>{"TrackInstallReport(install-agent,/install/agent/,-1,-1)"}));
    EXPECT_EQ(run.locator->AgentDownloadPath(), agentPackage);
    // The package was downloaded into this same folder, so its absence shows that it is deleted
    // after the extraction.
    EXPECT_EQ(Tree(agentDir),
              (std::set<std::string>{"Agent.exe", "Agent.1300/", "Agent.1300/Agent.exe",
                                     "Agent.1300/fake_agent.py"}));
    EXPECT_EQ(Slurp(agentDir + "/Agent.1300/Agent.exe"), kAgentFiles.at("Agent.1300/Agent.exe"));
    EXPECT_FALSE(update.IsAgentOutdated());
    EXPECT_EQ(Logged(vemo::log::kDebug).back(),
              "Installed Agent is version 1300, remote Agent is version 1300");
}

TEST(UpdateHandlerCodes, OnlyTheAgentModeRemapsItsOwnCodes) {
    struct Case {
        int32_t code;
        int32_t mode;
        int32_t expected;
    };
    // The literal 3 is the agent mode and 2 the setup mode. 70 becomes 82 in mode 3 and stays 70
    // in mode 2. 74 and 75 lie between the remapped codes but have no agent counterpart, and 80,
    // already an agent code, is not mapped again. Modes the handler does not define, 0 and 4,
    // change nothing.
    for (const Case& c : {Case{70, 3, 82},
                          {71, 3, 78},
                          {72, 3, 79},
                          {73, 3, 80},
                          {76, 3, 81},
                          {70, 2, 70},
                          {73, 2, 73},
                          {76, 2, 76},
                          {74, 3, 74},
                          {75, 3, 75},
                          {12, 3, 12},
                          {50, 3, 50},
                          {55, 3, 55},
                          {40, 3, 40},
                          {80, 3, 80},
                          {70, 4, 70},
                          {70, 0, 70}}) {
        EXPECT_EQ(UpdateHandler::RemapAgentErrorCode(c.code, c.mode), c.expected)
            << c.code << " in mode " << c.mode;
    }
}

// ---- the download ----------------------------------------------------------------------------

TEST_F(UpdateHandlerTest, APackageIsFetchedIn16KiBRangesWithProgressInTheCurrentZone) {
    // The setup package, padded with a stored filler to exactly 40000 bytes.
    const std::string setupName = "Vastmoor Setup.exe";
    size_t filler = 30000;
    uint64_t size = 0;
    // The archive is larger than its filler by an overhead that is not known beforehand, so the
    // filler is adjusted until the total fits. Each try moves it by half the distance: at 40200
    // bytes it shrinks by 100. At 40001 half the distance would round to 0, so the step is at
    // least 1 and the search cannot stall.
    for (int tries = 0; tries < 40 && size != 40000; ++tries) {
        size = Pack("setup.kvt",
                    {{setupName, "new setup program"}, {"filler.bin", std::string(filler, 'f')}},
                    key.pem);
        // A size of 0 means the packer failed. Going on would read it as an archive 40000 bytes
        // too small and only grow the filler.
        if (size == 0) break;
        filler = size > 40000 ? filler - std::max<uint64_t>(1, (size - 40000) / 2)
                              : filler + std::max<uint64_t>(1, (40000 - size) / 2);
    }
    ASSERT_EQ(size, 40000u) << "no filler size makes the archive 40000 bytes";

    ::tests::Peer server(
        {"/usr/bin/python3", "-B", ::tests::SandboxPath("download_server.py"), "--root", served});
    ASSERT_TRUE(server.Ready());
    const std::string uid = run.locator->Uid();
    // The name is relative to the streaming folder, so it has to carry the Setup and uid folders
    // to meet the path the handler opens. A name that does not match fails the open, as the case
    // of another file's manifest shows.
    const std::string manifest =
        Manifest("setup.kvt", "Setup/" + uid + "/" + kPackageFileName,
                 "http://127.0.0.1:" + std::to_string(server.Port()) + "/");

    // The download reports in whatever zone is current, while the extraction switches to its own.
    // This call is itself recorded and is the first entry in the list compared below.
    run.controller.SetProgressZone(ZONE_DOWNLOADSETUP, 0);
    run.locator->SetInstalledSetupBuild(2200);
    UpdateHandler& update = Make({}, false);
    update.FetchRemoteVersions(manifest, 2300);
    update.DownloadSetupUpdate();

    const std::vector<std::string> requests = Quillmar::Streaming::Testing::AccessLogLines(
        server.Text("access_log"), "GET /setup.kvt ", 3);
    std::vector<std::string> ranges;
    for (const std::string& line : requests) {
        // The range is the first quoted text of the line. With quotes at 10 and 24, the text
        // starts at 11 and is 24 - 10 - 1 = 13 characters long, which is the length of
        // bytes=0-16383.
        ranges.push_back(line.substr(line.find('"') + 1,
                                     line.find('"', line.find('"') + 1) - line.find('"') - 1));
    }
    // Range ends are inclusive, so each full range covers 16384 bytes and the last one the
    // remaining 7232 of the 40000.
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-16383", "bytes=16384-32767",
                                                "bytes=32768-39999"}));
    const std::vector<test::FakeController::Zone> zones = Zones();
    std::vector<std::pair<int32_t, float>> seen;
    for (const auto& zone : zones) seen.emplace_back(zone.zone, zone.fraction);
    // Progress is reported after each chunk as bytes done over the total: 16384 / 40000 is 0.4096,
    // 32768 / 40000 is 0.8192, and the short third chunk ends at 1.
    EXPECT_EQ(seen, (std::vector<std::pair<int32_t, float>>{{ZONE_DOWNLOADSETUP, 0.0f},
                                                            {ZONE_DOWNLOADSETUP, 0.4096f},
                                                            {ZONE_DOWNLOADSETUP, 0.8192f},
                                                            {ZONE_DOWNLOADSETUP, 1.0f},
                                                            {ZONE_EXTRACTSETUP, 0.0f},
                                                            {ZONE_EXTRACTSETUP, 1.0f}}));

    const std::string setupFolder = run.locator->ProductSetupDirectory();
    EXPECT_EQ(Slurp(setupFolder + "/" + setupName), "new setup program");
    EXPECT_EQ(Tree(setupFolder), (std::set<std::string>{setupName, "filler.bin"}))
        << "no package, .temp or .trash left";
    EXPECT_TRUE(update.IsVerifiedExtractedProgram(setupFolder + "/" + setupName));
    // The 2200 set above described the replaced program. Resetting it to -1 makes the next query
    // read the new one.
    EXPECT_EQ(run.locator->InstalledSetupBuild(), -1) << "read again from the new program";
    EXPECT_EQ(
        Logged(vemo::log::kInfo),
        (std::vector<std::string>{"Extracting from archive: " + run.locator->SetupDownloadPath()}));
    EXPECT_EQ(run.locator->SetupDownloadPath(), setupFolder + "/" + kPackageFileName);
}

TEST_F(UpdateHandlerTest, AZeroBytePackageSkipsTheDownloadAndIsNoArchive) {
    // An empty package on disk that streaming does not serve: nothing to fetch, and no archive.
    Spit(served + "/other.kvt", "x");
    const std::string manifest = Manifest("other.kvt", "Other.kvt");
    // The manifest names Other.kvt, so streaming knows nothing of this file. It has to exist on
    // disk: with no file there the open itself would fail with 78 instead of reaching the archive
    // check.
    Spit(agentPackage, "");
    run.controller.SetProgressZone(ZONE_VERSIONCHECK, 0);
    Make();
    EXPECT_EQ(CodeOf([&] { DownloadAgent(manifest, false); }), 80);
    const std::vector<test::FakeController::Zone> zones = Zones();
    // One entry is the SetProgressZone call above and the other the start of the extraction. With
    // zero bytes to fetch, the download loop reports nothing in between.
    ASSERT_EQ(zones.size(), 2u) << "no download progress";
    EXPECT_EQ(zones.back().zone, ZONE_EXTRACTAGENT);
    EXPECT_EQ(zones.back().fraction, 0.0f);
    EXPECT_EQ(Logged(vemo::log::kError),
              (std::vector<std::string>{"Failed to open file as archive. file=" + agentPackage}));
    EXPECT_EQ(analytics->CallsStartingWith("ReportAnalyticsError"),
              (std::vector<std::string>{"ReportAnalyticsError(2,Open Archive Failure," +
                                        agentPackage + ")"}));
    EXPECT_EQ(Tree(agentDir), std::set<std::string>{}) << "the empty package is gone too";

    // A manifest that gives the package no size names a folder: there is no package to open.
    Spit(served + "/empty.kvt", "");
    EXPECT_EQ(CodeOf([&] { DownloadAgent(Manifest("empty.kvt", kPackageFileName), false); }), 78);
    EXPECT_EQ(Tree(agentDir), std::set<std::string>{});
}

TEST_F(UpdateHandlerTest, APackageWhoseStorageWillNotOpenIsNotTakenFromTheDisk) {
    // Streaming serves the package, but its storage cannot be opened (here a folder where its
    // lock goes); the file of its name on disk, a whole signed archive even, was never fetched.
    Make();
    Pack("agent.kvt", kAgentFiles, key.pem);
    const std::string agentManifest = Manifest("agent.kvt", kPackageFileName);
    // The planted archive is complete and signed with the accepted key, so a handler that fell
    // back to the disk would succeed here. The 78 shows that it does not.
    Spit(agentPackage, Slurp(served + "/agent.kvt"));
    fs::create_directories(agentPackage + ".lock");
    EXPECT_EQ(CodeOf([&] { DownloadAgent(agentManifest, false); }), 78);
    EXPECT_EQ(Logged(vemo::log::kError).back(),
              "Failed to open file or preallocate space for package: " + agentPackage);
    // The planted file is deleted along with the failed attempt, although streaming never wrote
    // it; the folder in the lock's place stays.
    EXPECT_FALSE(fs::exists(agentPackage));
    EXPECT_FALSE(fs::exists(agentDir + "/Agent.exe")) << "nothing extracted";
    EXPECT_EQ(Tree(agentDir), std::set<std::string>{"SetupWin.kvt.lock/"});
}

TEST_F(UpdateHandlerTest, EachFailureOfTheDownloadThrowsTheCodeOfItsMode) {
    Pack("agent.kvt", kAgentFiles, key.pem);
    Pack("hollow.kvt", {}, key.pem);
    Spit(served + "/noise.kvt", std::string(20000, 'n'));
    ::tests::Peer server(
        {"/usr/bin/python3", "-B", ::tests::SandboxPath("download_server.py"), "--root", served});
    ASSERT_TRUE(server.Ready());
    struct Case {
        const char* what;
        // A function rather than a string, because several cases write their manifest to the same
        // agent.kvt.mfil. Built in advance, they would all end up with the content of the last
        // one.
        std::function<std::string()> manifest;
        int32_t setupCode;
        int32_t agentCode;
        std::string error;  // the handler's Error entry, "" for none
    };
    // The cases fail one stage later each time: starting streaming, opening the package, fetching
    // it, opening it as an archive, and finding files in it. The last archive is properly signed
    // and merely empty, so it throws its code without an Error entry.
    const std::vector<Case> cases = {
        {"no manifest", [&] { return served + "/missing.mfil"; }, 70, 82,
         "Failed to initialize streaming from manifest: "},
        {"a manifest of another file", [&] { return Manifest("agent.kvt", "Other.kvt"); }, 71, 78,
         "Failed to open file or preallocate space for package: "},
        {"a package the server does not have",
         [&] { return Manifest("agent.kvt", kPackageFileName, "file://" + root + "/nowhere/"); },
         72, 79, "Failed to download archive from mfil: "},
        {"a server that answers every range with 404",
         [&] {
             return Manifest(
                 "agent.kvt", kPackageFileName,
                 "http://127.0.0.1:" + std::to_string(server.Port()) + "/_/status/404/");
         },
         72, 79, "Failed to download archive from mfil: "},
        {"a package that is no archive", [&] { return Manifest("noise.kvt", kPackageFileName); },
         73, 80, "Failed to open file as archive. file="},
        {"an archive without files", [&] { return Manifest("hollow.kvt", kPackageFileName); }, 76,
         81, ""},
    };
    for (const Case& c : cases) {
        // Both modes use the same agent paths, so the thrown code differs by the mode alone.
        for (const int32_t mode : {kDownloadModeSetup, kDownloadModeAgent}) {
            SCOPED_TRACE(std::string(c.what) + " in mode " + std::to_string(mode));
            const std::string manifest = c.manifest();
            const size_t errorsBefore = Logged(vemo::log::kError).size();
            UpdateHandler& update = Make();
            EXPECT_EQ(CodeOf([&] {
                          update.DownloadAndExtract(manifest, agentDir, agentPackage, agentDir,
                                                    mode, true);
                      }),
                      mode == kDownloadModeAgent ? c.agentCode : c.setupCode);
            const std::vector<std::string> errors = Logged(vemo::log::kError);
            if (c.error.empty()) {
                EXPECT_EQ(errors.size(), errorsBefore);
            } else {
                ASSERT_EQ(errors.size(), errorsBefore + 1);
                // rfind with position 0 can match only at the start, so this tests for a prefix.
                // The rest of the message names a path that differs between cases.
                EXPECT_EQ(errors.back().rfind(c.error, 0), 0u) << errors.back();
            }
            // The handler is still alive here, so streaming was shut down by the failed call
            // itself and not by the destructor.
            EXPECT_FALSE(Quillmar::Streaming::IsStreamingInitialized());
            EXPECT_EQ(Tree(agentDir), std::set<std::string>{}) << "nothing left of the attempt";
        }
    }
}

TEST_F(UpdateHandlerTest, TheExtractorsCodesPassUnchangedAndTheAttemptIsCleanedUp) {
    Pack("agent.kvt", kAgentFiles, key.pem);
    const std::string manifest = Manifest("agent.kvt", kPackageFileName);
    // The extraction folder lies below a file: its temporary folders cannot be made (50).
    Spit(root + "/blocked", "a file");
    for (const int32_t mode : {kDownloadModeSetup, kDownloadModeAgent}) {
        SCOPED_TRACE(mode);
        UpdateHandler& update = Make();
        ErrorDetails details;
        // Only the extraction folder is blocked; the package still downloads into agentDir. The
        // extractor's exception carries details, so they are collected, and its 50 has no agent
        // counterpart and is the same in both modes.
        EXPECT_EQ(CodeOf(
                      [&] {
                          update.DownloadAndExtract(manifest, agentDir, agentPackage,
                                                    root + "/blocked/agent", mode, true);
                      },
                      &details),
                  50);
        EXPECT_EQ(details.count("directory"), 1u) << "the extractor names the folder";
        EXPECT_FALSE(Quillmar::Streaming::IsStreamingInitialized());
        EXPECT_EQ(Tree(agentDir), std::set<std::string>{}) << "no package left";
        EXPECT_FALSE(fs::exists(recordPath));
    }
}

TEST_F(UpdateHandlerTest, AnArchiveWhoseSignatureDoesNotHoldIsNeitherExtractedNorKept) {
    Pack("unsigned.kvt", kAgentFiles, "");
    Pack("foreign.kvt", kAgentFiles, foreign.pem);
    Pack("flipped.kvt", kAgentFiles, key.pem);
    // One byte of a stored file changed after signing.
    std::string bytes = Slurp(served + "/flipped.kvt");
    // The text occurs in the script of Agent.1300/Agent.exe. It can be found because files are
    // stored unpacked; the folder name does not match, as it has a capital A and a dot.
    const size_t at = bytes.find("agent 1300");
    ASSERT_NE(at, std::string::npos);
    // Turns the a (0x61) into A (0x41). The length stays the same, so the size in the manifest
    // still holds and only the content differs from what was signed.
    bytes[at] ^= 0x20;
    Spit(served + "/flipped.kvt", bytes);

    for (const char* package : {"unsigned.kvt", "foreign.kvt", "flipped.kvt"}) {
        for (const int32_t mode : {kDownloadModeSetup, kDownloadModeAgent}) {
            SCOPED_TRACE(std::string(package) + " in mode " + std::to_string(mode));
            const std::string manifest = Manifest(package, kPackageFileName);
            UpdateHandler& update = Make();
            const size_t reportsBefore = analytics->Calls().size();
            // verify is false here, yet each archive is refused: the flag governs the check of the
            // extracted files, not that of the signature. The code is the one for an archive that
            // cannot be opened, 73, or 80 in the agent mode.
            EXPECT_EQ(CodeOf([&] {
                          update.DownloadAndExtract(manifest, agentDir, agentPackage, agentDir,
                                                    mode, false);
                      }),
                      mode == kDownloadModeAgent ? 80 : 73);
            const std::vector<std::string> calls = analytics->Calls();
            EXPECT_EQ(
                std::vector<std::string>(calls.begin() + reportsBefore, calls.end()),
                (std::vector<std::string>{"ReportAnalyticsError(2,Archive Signature Failure," +
                                          agentPackage + ")"}));
            EXPECT_EQ(
                Logged(vemo::log::kError)
                    .back()
                    .rfind("The archive's signature does not verify. file=" + agentPackage, 0),
                0u);
            EXPECT_EQ(Tree(agentDir), std::set<std::string>{}) << "nothing extracted, no package";
            EXPECT_FALSE(update.IsVerifiedExtractedProgram(agentDir + "/Agent.exe"));
        }
    }
}

TEST_F(UpdateHandlerTest, AFailedVerificationDownloadsAgainAtMostThreeTimes) {
    Pack("agent.kvt", kAgentFiles, key.pem);
    const std::string manifest = Manifest("agent.kvt", kPackageFileName);
    struct Case {
        std::set<int32_t> spoiled;  // the attempts whose extracted tree is changed
        bool verify;
        bool result;
        int32_t attempts;
    };
    // Attempts count from 0. With 0 and 1 spoiled the third attempt verifies and the result is
    // true; with 0, 1 and 2 spoiled there is no fourth and the result is false. In the last case
    // the tree is spoiled too, but without verify nobody looks, so one attempt is enough.
    for (const Case& c : {Case{{}, true, true, 1}, Case{{0, 1}, true, true, 3},
                          Case{{0, 1, 2}, true, false, 3}, Case{{0}, false, true, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.spoiled.size() << " spoiled, verify " << c.verify);
        const size_t warningsBefore = Logged(vemo::log::kWarning).size();
        const size_t zonesBefore = Zones().size();
        UpdateHandler::Settings settings;
        int32_t attempts = 0;
        // Runs between the extraction and its verification, the one moment when a change makes the
        // verification fail. It captures locals of this iteration by reference, so the handler
        // must not download again once the iteration is over.
        settings.afterExtract = [&](const std::string& folder, int32_t attempt) {
            EXPECT_EQ(folder, agentDir);
            EXPECT_EQ(attempt, attempts++);
            if (c.spoiled.count(attempt)) Spit(folder + "/Agent.1300/fake_agent.py", "changed");
        };
        Make(settings);
        EXPECT_EQ(DownloadAgent(manifest, c.verify), c.result);
        EXPECT_EQ(attempts, c.attempts);

        const std::vector<std::string> warnings = Logged(vemo::log::kWarning);
        std::vector<std::string> expected;
        // The number in the message is the attempt plus one. With three spoiled attempts the
        // warnings are retryCount 1, 2 and 3, followed by the closing one; without verify there
        // are none.
        for (int32_t attempt = 0; c.verify && attempt < c.attempts; ++attempt) {
            if (c.spoiled.count(attempt)) {
                expected.push_back(
                    "Agent verification failed. Retrying Agent download/extract. retryCount=" +
                    std::to_string(attempt + 1));
            }
        }
        if (!c.result) {
            expected.push_back(
                "Agent verification failed. Could not verify that the Agent "
                "download/extraction was successful.");
        }
        EXPECT_EQ(std::vector<std::string>(warnings.begin() + warningsBefore, warnings.end()),
                  expected);
        const std::vector<test::FakeController::Zone> zones = Zones();
        // Each attempt shows its extraction from 0, and the last one ends it at 1.
        EXPECT_EQ(std::count_if(zones.begin() + zonesBefore, zones.end(),
                                [](const auto& zone) {
                                    return zone.zone == ZONE_EXTRACTAGENT && zone.fraction == 0.0f;
                                }),
                  c.attempts);
        EXPECT_EQ(zones.back().zone, ZONE_EXTRACTAGENT);
        EXPECT_EQ(zones.back().fraction, 1.0f);
        // The extracted files stay even when the result is false, so the caller has to go by the
        // return value and not by the presence of an agent. Only the package is removed.
        EXPECT_EQ(Tree(agentDir),
                  (std::set<std::string>{"Agent.exe", "Agent.1300/", "Agent.1300/Agent.exe",
                                         "Agent.1300/fake_agent.py"}));
    }
}

TEST_F(UpdateHandlerTest, AVerifiedExtractionIsRecordedAcrossRuns) {
    Pack("agent.kvt", kAgentFiles, key.pem);
    const std::string manifest = Manifest("agent.kvt", kPackageFileName);
    Make();
    ASSERT_TRUE(DownloadAgent(manifest, true));
    const std::string program = agentDir + "/Agent.1300/Agent.exe";
    EXPECT_TRUE(handler->IsVerifiedExtractedProgram(program));
    EXPECT_TRUE(handler->IsVerifiedExtractedProgram(agentDir + "/Agent.exe"));
    EXPECT_FALSE(handler->IsVerifiedExtractedProgram(agentDir + "/Agent.1300/unknown.exe"));
    EXPECT_FALSE(handler->IsVerifiedExtractedProgram(agentPackage));

    // A new run reads what the first one recorded.
    Make();
    // The new handler has downloaded nothing, so its answer can come only from the record file
    // both handlers share.
    EXPECT_TRUE(handler->IsVerifiedExtractedProgram(program));

    // The link leads to a program that does verify, yet the link itself does not. Below, Agent.exe
    // is a recorded path turned into such a link, and it is refused as well. The program is
    // changed last because both checks need an intact target.
    fs::create_symlink(program, agentDir + "/link.exe");
    EXPECT_FALSE(handler->IsVerifiedExtractedProgram(agentDir + "/link.exe"));
    fs::remove(agentDir + "/Agent.exe");
    fs::create_symlink(program, agentDir + "/Agent.exe");
    EXPECT_FALSE(handler->IsVerifiedExtractedProgram(agentDir + "/Agent.exe"))
        << "a link where the program was";
    // The path is still recorded, but the content no longer matches its digest.
    Spit(program, Slurp(program) + "# appended\n");
    EXPECT_FALSE(handler->IsVerifiedExtractedProgram(program));
}

TEST_F(UpdateHandlerTest, AQuitRequestDuringTheDownloadReturnsFalseAndLeavesNothing) {
    Pack("agent.kvt", kAgentFiles, key.pem);
    const std::string manifest = Manifest("agent.kvt", kPackageFileName);
    // Set before the download starts, so the request is already waiting when the handler first
    // asks.
    run.controller.Quit();
    Make();
    EXPECT_FALSE(DownloadAgent(manifest, true));
    EXPECT_EQ(Tree(agentDir), std::set<std::string>{});
    EXPECT_FALSE(Quillmar::Streaming::IsStreamingInitialized());
    EXPECT_TRUE(Logged(vemo::log::kInfo).empty()) << "no extraction begun";
}

// Asks to quit once the extraction has taken its first entry.
class QuitDuringExtraction : public test::FakeController {
public:
    // Arms on the first report of the agent's extraction, after the base class has recorded it, so
    // that requests during the download are answered with no.
    void SetProgressZone(int32_t zone, float fraction) override {
        test::FakeController::SetProgressZone(zone, fraction);
        if (zone == ZONE_EXTRACTAGENT && fraction == 0.0f) armed_ = true;
    }
    // The extractor asks before its first entry and after each one.
    bool QuitRequested() const override { return armed_ && ++asked_ > 1; }

private:
    std::atomic<bool> armed_{false};
    // Mutable because QuitRequested is const and still has to count its calls.
    mutable std::atomic<int> asked_{0};
};

TEST_F(UpdateHandlerTest, AQuitRequestDuringTheExtractionInstallsNothing) {
    Pack("agent.kvt", kAgentFiles, key.pem);
    const std::string manifest = Manifest("agent.kvt", kPackageFileName);
    QuitDuringExtraction controller;
    Make({}, true, &controller);
    EXPECT_FALSE(DownloadAgent(manifest, true));
    const std::set<std::string> left = Tree(agentDir);
    ASSERT_FALSE(left.empty()) << "the first entry was extracted";
    // Cuts each name at its first slash and looks for .temp in what is left, so files inside a
    // temporary folder pass by their folder's name. A name without a slash is taken whole. Unlike
    // a quit during the download, this one leaves its temporary folder behind.
    for (const std::string& name : left) {
        EXPECT_NE(name.substr(0, name.find('/')).find(".temp"), std::string::npos)
            << name << ": only temporary names, nothing renamed";
    }
    EXPECT_FALSE(handler->IsVerifiedExtractedProgram(agentDir + "/Agent.exe"));
    EXPECT_FALSE(handler->IsVerifiedExtractedProgram(agentDir + "/Agent.1300/Agent.exe"));
}

TEST_F(UpdateHandlerTest, OnlyASetupProgramAsAVerifiedDownloadLeftItCountsAsInstalled) {
    // A program file that carries a version note (1.0.0.1300) stands in for the setup program.
    const std::string setupName = fs::path(run.locator->SetupExecutablePath()).filename();
    Pack("setup.kvt", {{setupName, Slurp(VASTMOOR_AGENT_STUB_PATH)}}, key.pem);
    const std::string manifest =
        Manifest("setup.kvt", "Setup/" + run.locator->Uid() + "/" + kPackageFileName);
    const std::string program = run.locator->SetupExecutablePath();

    // The same file planted there: not counted, so the newer build is downloaded.
    Spit(program, Slurp(VASTMOOR_AGENT_STUB_PATH));
    UpdateHandler& first = Make({}, false);
    first.FetchRemoteVersions(manifest, 2300);
    EXPECT_EQ(first.GetInstalledSetupBuild(), 0);
    EXPECT_TRUE(first.IsSelfUpdateNeeded());
    first.DownloadSetupUpdate();
    EXPECT_EQ(run.locator->InstalledSetupBuild(), -1);
    EXPECT_EQ(first.GetInstalledSetupBuild(), 1300) << "downloaded, recorded";
    struct Case {
        const char* what;
        std::function<void()> change;
        int32_t build;
    };
    // Each case downloads again first, which restores both the program and its record, so a change
    // made by one case does not reach the next.
    for (const Case& c : std::vector<Case>{
             {"a later run", [] {}, 1300},
             {"the program changed", [&] { Spit(program, Slurp(program) + "x"); }, 0},
             {"the record lost", [&] { fs::remove(recordPath); }, 0},
         }) {
        UpdateHandler& download = Make({}, false);
        download.FetchRemoteVersions(manifest, 2300);
        download.DownloadSetupUpdate();
        c.change();
        // A build kept by the locator would be returned without a look at the program. With -1 the
        // new handler below has to read the program and the record from disk.
        run.locator->SetInstalledSetupBuild(-1);
        EXPECT_EQ(Make({}, false).GetInstalledSetupBuild(), c.build) << c.what;
    }
}

TEST_F(UpdateHandlerTest, ARecordThatCannotBeWrittenFailsTheSetupButNotTheAgent) {
    Pack("agent.kvt", kAgentFiles, key.pem);
    const std::string manifest = Manifest("agent.kvt", kPackageFileName);
    Spit(root + "/blocked", "a file where the record's folder would be");
    UpdateHandler::Settings settings;
    // The record's parent is a file, so neither its folder nor the record can be created.
    settings.verifiedRecordPath = root + "/blocked/verified-programs";
    UpdateHandler& update = Make(settings);
    // The extraction itself succeeds in both modes. The setup program counts as installed only by
    // its record, so losing the record fails the setup with 91, while the same package in the
    // agent mode returns true.
    EXPECT_EQ(CodeOf([&] {
                  update.DownloadAndExtract(manifest, agentDir, agentPackage, agentDir,
                                            kDownloadModeSetup, false);
              }),
              91);
    EXPECT_EQ(Logged(vemo::log::kError).back(),
              "Failed to record the extracted setup program. directory=" + agentDir);
    // The package is removed even though the failure comes after the extraction.
    EXPECT_FALSE(fs::exists(agentPackage));
    EXPECT_TRUE(DownloadAgent(manifest, true)) << "the agent is not started by its record";
}

}  // namespace
}  // namespace Bootstrapper
