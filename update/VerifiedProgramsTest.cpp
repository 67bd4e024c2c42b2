/*
 * Tests the record against real files in a temporary folder, and Parse against texts held in
 * memory. Most fixture tests go through Extract, which writes files and records them in one step,
 * then change the disk or the record and ask IsVerified or Entries again. Expected digests come
 * from DigestOf, which uses the same Sha256 class as the code under test, so one test compares
 * that class with the sha256sum program.
 */
#include "update/VerifiedPrograms.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "applog/TestSupport.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempFolder.h"

namespace Bootstrapper {
namespace {

void Spit(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of the statement and
    // can be read at once.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A file that cannot be opened reads as an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Sha256Digest DigestOf(const std::string& text) {
    Sha256 sha;
    sha.Update(text.data(), text.size());
    return sha.Finish();
}

// Written apart from the record's own formatting, so the expected text does not depend on the code
// it checks. High half first: 0x5a gives "5a".
std::string Hex(const Sha256Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const uint8_t byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

class VerifiedProgramsTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return folder.Path() + "/" + name; }
    // Writes the files below the extraction folder and records them as one extraction.
    bool Extract(VerifiedPrograms& record, const std::map<std::string, std::string>& files) {
        std::vector<ExtractedFile> extracted;
        for (const auto& [name, content] : files) {
            std::string onDisk = name;
            for (char& c : onDisk) {
                if (c == '\\') c = '/';
            }
            Spit(Path("x/" + onDisk), content);
            // Records the name with its backslashes, though the disk has slashes, so Record has to
            // translate it.
            extracted.push_back({name, DigestOf(content)});
        }
        return record.Record(Path("x"), extracted);
    }

    ::tests::TempFolder folder{"verified-programs"};
    // Must follow folder, since members are initialized in order of declaration. Nothing here
    // makes the config folders, so the first Record has to.
    std::string recordPath = folder.Path() + "/config/vastmoor/verified-programs";
};

TEST_F(VerifiedProgramsTest, OnlyAnUnchangedRegularFileAtARecordedPathCounts) {
    VerifiedPrograms record(recordPath);
    ASSERT_TRUE(Extract(record, {{"Setup\\Vastmoor Setup.exe", "program"}, {"Readme.txt", "r"}}));
    const std::string program = Path("x/Setup/Vastmoor Setup.exe");
    EXPECT_TRUE(record.IsVerified(program));
    EXPECT_TRUE(record.IsVerified(Path("x/Readme.txt")));
    // The same file by another spelling of its path.
    EXPECT_TRUE(record.IsVerified(Path("x/Setup/../Setup/./Vastmoor Setup.exe")));
    // A run of its own reads the record from disk.
    EXPECT_TRUE(VerifiedPrograms(recordPath).IsVerified(program));

    EXPECT_FALSE(record.IsVerified(Path("x/Setup/Other.exe"))) << "never recorded";
    EXPECT_FALSE(record.IsVerified(Path("x/Setup"))) << "a folder";
    // An empty path normalizes to an empty key, which Parse never lets into the record.
    EXPECT_FALSE(record.IsVerified(""));

    // A link at a recorded path, even to a file with the recorded content, is not the file.
    const std::string elsewhere = Path("elsewhere.exe");
    // The same content as the recorded Readme.txt, so the digest would match and only the link can
    // make the check fail.
    Spit(elsewhere, "r");
    std::filesystem::remove(Path("x/Readme.txt"));
    std::filesystem::create_symlink(elsewhere, Path("x/Readme.txt"));
    EXPECT_FALSE(record.IsVerified(Path("x/Readme.txt")));

    Spit(program, "programme");
    EXPECT_FALSE(record.IsVerified(program)) << "changed since";
    // What counts is the content, not the file's times or its having been rewritten.
    Spit(program, "program");
    EXPECT_TRUE(record.IsVerified(program)) << "the recorded content again";
    std::filesystem::remove(program);
    EXPECT_FALSE(record.IsVerified(program)) << "gone";
}

// The names are chosen around the prefix "Agent.1300": a stale file inside that tree must go,
// while "Agent.13000", which starts with the same characters, and "Agent.exe" must stay.
TEST_F(VerifiedProgramsTest, AnExtractionReplacesWhatWasRecordedBelowTheTreesItReplaced) {
    VerifiedPrograms record(recordPath);
    ASSERT_TRUE(Extract(record, {{"Agent.1300\\Agent.exe", "a1"},
                                 {"Agent.1300\\old.py", "old"},
                                 {"Agent.13000\\Agent.exe", "neighbour"},
                                 {"Agent.exe", "top"}}));
    // Replaces the whole "Agent.1300" entry, so old.py leaves the record although this test never
    // deletes it from disk.
    ASSERT_TRUE(Extract(record, {{"Agent.1300\\Agent.exe", "a2"}}));
    std::vector<std::string> paths;
    for (const auto& [path, digest] : record.Entries()) paths.push_back(path);
    // In map order: '/' (0x2F) sorts before '0' (0x30), which puts "Agent.1300/" ahead of
    // "Agent.13000/", and '1' sorts before 'e'.
    EXPECT_EQ(paths,
              (std::vector<std::string>{Path("x/Agent.1300/Agent.exe"),
                                        Path("x/Agent.13000/Agent.exe"), Path("x/Agent.exe")}));
    EXPECT_EQ(record.Entries().at(Path("x/Agent.1300/Agent.exe")), DigestOf("a2"));
    EXPECT_TRUE(record.IsVerified(Path("x/Agent.exe")));
}

TEST_F(VerifiedProgramsTest, TheRecordIsReplacedWholeAndLeavesNoTemporaryFileBehind) {
    VerifiedPrograms record(recordPath);
    ASSERT_TRUE(Extract(record, {{"Agent.exe", "a"}}));
    ASSERT_TRUE(Extract(record, {{"Other.exe", "b"}}));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Path("config/vastmoor"))) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // The lock file stays by design of the scheme, as every run locks the same one; a leftover
    // temporary file would show as a third name.
    EXPECT_EQ(names, (std::vector<std::string>{"verified-programs", "verified-programs.lock"}));
    struct stat info {};
    ASSERT_EQ(stat(recordPath.c_str(), &info), 0);
    // The mask takes in the special bits as well, so the mode must be exactly 0644.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    // Pins the format byte for byte, with entries in path order, so Agent.exe comes before
    // Other.exe.
    EXPECT_EQ(Slurp(recordPath), "vastmoor verified programs 1\n" + Hex(DigestOf("a")) + "\t" +
                                     Path("x/Agent.exe") + "\n" + Hex(DigestOf("b")) + "\t" +
                                     Path("x/Other.exe") + "\n");

    // A record that is not one is started afresh, not added to.
    Spit(recordPath, "something else\n" + Hex(DigestOf("a")) + "\t" + Path("x/Agent.exe") + "\n");
    // The entry line is well formed, but the wrong header voids the whole text.
    EXPECT_FALSE(record.IsVerified(Path("x/Agent.exe")));
    ASSERT_TRUE(Extract(record, {{"Other.exe", "b"}}));
    EXPECT_EQ(record.Entries().size(), 1u);
}

TEST_F(VerifiedProgramsTest, NamesThatLeadOutOfTheFolderAreRefusedWhole) {
    VerifiedPrograms record(recordPath);
    ASSERT_TRUE(Extract(record, {{"Agent.exe", "a"}}));
    // The first two normalize to places outside x. The other four come back to x itself, as "a\.."
    // does, and the folder is not a file below itself.
    for (const char* name : {"..\\outside.exe", "a\\..\\..\\b", "", ".", "a\\..", "\\"}) {
        // The good name comes first, so an entry for it would show up below if names were checked
        // and recorded one at a time.
        EXPECT_FALSE(record.Record(Path("x"), {{"Good.exe", DigestOf("g")}, {name, DigestOf("n")}}))
            << name;
    }
    EXPECT_EQ(record.Entries().size(), 1u) << "nothing of a refused extraction recorded";
    EXPECT_TRUE(record.IsVerified(Path("x/Agent.exe")));
}

TEST_F(VerifiedProgramsTest, ARecordThatCannotBeWrittenFailsAndNothingCounts) {
    // MakeFolders finds a plain file where the record's folder belongs, so Record returns false
    // before it opens a lock or a temporary file.
    Spit(Path("blocked"), "a file where the folder would be");
    VerifiedPrograms record(Path("blocked/verified-programs"));
    EXPECT_FALSE(Extract(record, {{"Agent.exe", "a"}}));
    EXPECT_FALSE(record.IsVerified(Path("x/Agent.exe")));
    EXPECT_EQ(Slurp(Path("blocked")), "a file where the folder would be");
}

TEST_F(VerifiedProgramsTest, TheDefaultRecordLivesBesideTheUsersSettings) {
    const ::tests::ScopedEnv config("XDG_CONFIG_HOME", Path("cfg").c_str());
    EXPECT_EQ(VerifiedPrograms::DefaultRecordPath(), Path("cfg/vastmoor/verified-programs"));
    EXPECT_EQ(VerifiedPrograms().RecordPath(), Path("cfg/vastmoor/verified-programs"));
    // A relative XDG_CONFIG_HOME is passed over, and the path falls back to .config below HOME.
    const ::tests::ScopedEnv relative("XDG_CONFIG_HOME", "not/absolute");
    const ::tests::ScopedEnv home("HOME", Path("home").c_str());
    EXPECT_EQ(VerifiedPrograms::DefaultRecordPath(),
              Path("home/.config/vastmoor/verified-programs"));
}

TEST_F(VerifiedProgramsTest, FileDigestsAgreeWithSha256sum) {
    struct Case {
        const char* name;
        std::string content;
    };
    // The empty file reaches Finish without one Update. The large one has 200004 bytes, more than
    // three buffers of 65536, so its digest is put together from at least four reads.
    for (const Case& c : {Case{"empty", ""}, Case{"one", "a"},
                          Case{"large", std::string(200000, '\x5a') + "tail"}}) {
        Spit(Path(c.name), c.content);
        Sha256Digest digest{};
        ASSERT_TRUE(DigestRegularFile(Path(c.name), &digest)) << c.name;
        EXPECT_EQ(digest, DigestOf(c.content)) << c.name;
        const auto output = vemo::log::test::RunProgram({"sha256sum", Path(c.name)});
        ASSERT_TRUE(output.has_value());
        // sha256sum prints the 64 digits first and the file name after them.
        EXPECT_EQ(output->substr(0, 64), Hex(digest)) << c.name;
    }
    Sha256Digest untouched{};
    // A marker that shows whether a failing call writes to its output. The three calls below try a
    // missing file, a link to a good file, and a folder.
    untouched[0] = 7;
    EXPECT_FALSE(DigestRegularFile(Path("missing"), &untouched));
    std::filesystem::create_symlink(Path("one"), Path("link"));
    EXPECT_FALSE(DigestRegularFile(Path("link"), &untouched));
    EXPECT_FALSE(DigestRegularFile(folder.Path(), &untouched));
    EXPECT_EQ(untouched[0], 7) << "left alone on failure";
}

TEST(VerifiedProgramsParse, TakesOnlyWellFormedLinesAfterTheHeader) {
    const std::string a(64, 'a');
    const std::string upper(64, 'F');
    Sha256Digest aDigest;
    // Two 'a' digits make the byte 0xaa, so 64 of them fill the digest with it; the 'F' digits
    // give 0xff and show that upper case is read too.
    aDigest.fill(0xaa);
    Sha256Digest fDigest;
    fDigest.fill(0xff);
    struct Case {
        std::string text;
        bool parsed;
        std::map<std::string, Sha256Digest> entries;
    };
    const std::string header = "vastmoor verified programs 1\n";
    // The header must match exactly, so a trailing "\r" fails it, yet it may stand alone without a
    // newline. A last line may lack its newline too, and a repeated path keeps the later digest.
    // The "/short" line has 63 digits, which puts '/' where the tab belongs. The "\x01" literal is
    // split from "ctl" because the escape would otherwise take the 'c' as another hex digit. In
    // the last case the header pushes the text over the limit.
    for (const Case& c : std::vector<Case>{
             {"", false, {}},
             {"vastmoor verified programs 2\n" + a + "\t/x\n", false, {}},
             {"vastmoor verified programs 1\r\n" + a + "\t/x\n", false, {}},
             {"vastmoor verified programs 1", true, {}},
             {header + a + "\t/x\n" + upper + "\t/y", true, {{"/x", aDigest}, {"/y", fDigest}}},
             {header + a + "\t/x\n" + upper + "\t/x\n", true, {{"/x", fDigest}}},
             {header + a + "\trelative\n", true, {}},
             {header + a + " /space\n", true, {}},
             {header + a +
                  "\t/\x01"
                  "ctl\n" +
                  a + "\t/cr\r\n",
              true,
              {}},
             {header + a.substr(1) + "g\t/bad-hex\n" + a.substr(1) + "\t/short\n", true, {}},
             {header + a + "\t\n\n" + a + "\t/ok\n", true, {{"/ok", aDigest}}},
             {header + std::string(VerifiedPrograms::kMaxRecordBytes, 'z'), false, {}},
         }) {
        // Starts with an entry so that each case also proves that Parse clears the map, whether it
        // returns true or false.
        std::map<std::string, Sha256Digest> entries{{"/before", aDigest}};
        EXPECT_EQ(VerifiedPrograms::Parse(c.text, &entries), c.parsed) << c.text.substr(0, 80);
        EXPECT_EQ(entries, c.entries) << c.text.substr(0, 80);
    }
}

}  // namespace
}  // namespace Bootstrapper
