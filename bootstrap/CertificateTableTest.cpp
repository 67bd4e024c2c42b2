/*
 * Checks the certificate reader against a second reader of the same files. SetUpTestSuite runs one
 * Python script that makes the fixture files and another that reports on them, then parses the
 * report into one PefileView per file; the tests share the folder and the views. Readable tables
 * are compared entry by entry, damaged ones by their exact error text, and the place of the damage
 * is held against the report as well. The last test reads the running program itself.
 */
#include "bootstrap/CertificateTable.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap/TestTools.h"

namespace Bootstrapper {
namespace {

using tests::ReadFileText;
using tests::RunTool;
using tests::SourceRoot;

// What pefile (and the check script's walk from the published layout) found in one file.
struct PefileView {
    // The tests that compare with the report go on only for the first two kinds.
    std::string kind;  // "pe32", "pe32+", "rejected", "nodirectory"
    uint64_t tableOffset = 0, tableSize = 0;
    int warnings = 0;
    // Their data stays empty, since the report gives just offset, length, revision and type; the
    // tests compare those and check our data by its size.
    std::vector<CertificateEntry> entries;
    std::string bad;  // "<offset in table> <length>" of the first bad entry
    std::string cut;  // file offset of an entry whose data is cut off
};

// The fixtures are made once, by the Python script, into a folder of their own.
class CertificateTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Freed in TearDownTestSuite. If an ASSERT below leaves early, views_ is still null, which
        // delete accepts.
        folder_ = new tests::TempFolder;
        ASSERT_FALSE(folder_->Path().empty());
        const std::string tools = SourceRoot() + "/tools/";
        ASSERT_EQ(RunTool({tests::kSystemPython, tools + "make_pe_fixtures.py", folder_->Path()}),
                  0);
        const std::string report = folder_->Path() + "/pefile.txt";
        ASSERT_EQ(
            RunTool({tests::kSystemPython, tools + "check_pe_certificates.py", folder_->Path()},
                    report),
            0)
            << "needs Debian's python3-pefile";
        views_ = new std::map<std::string, PefileView>;
        std::istringstream lines(ReadFileText(report));
        // The order of the report's lines matters: a line that starts with a file name selects the
        // view, and the entry, bad and cut lines after it add to that view. The pointer is null
        // until then, so a name line has to come first.
        PefileView* view = nullptr;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string first;
            words >> first;
            if (first == "entry") {
                CertificateEntry entry;
                words >> entry.fileOffset >> entry.length >> entry.revision >> entry.type;
                view->entries.push_back(entry);
            } else if (first == "bad") {
                // Takes the rest of the line, both numbers and the space between them; >> would
                // stop after the first.
                std::getline(words >> std::ws, view->bad);
            } else if (first == "cut") {
                words >> view->cut;
            } else {
                view = &(*views_)[first];
                words >> view->kind >> view->tableOffset >> view->tableSize >> view->warnings;
            }
        }
    }
    static void TearDownTestSuite() {
        delete views_;
        delete folder_;
    }

    static std::string Fixture(const std::string& name) { return folder_->Path() + "/" + name; }
    // An unknown name inserts an empty view, whose blank kind then fails the tests' check of kind.
    static const PefileView& Pefile(const std::string& name) { return (*views_)[name]; }

    static tests::TempFolder* folder_;
    static std::map<std::string, PefileView>* views_;
};
tests::TempFolder* CertificateTable::folder_ = nullptr;
std::map<std::string, PefileView>* CertificateTable::views_ = nullptr;

TEST_F(CertificateTable, ReadsBothLayoutsAsPefileDoes) {
    const std::string token = ReadFileText(Fixture("token.txt"));
    ASSERT_FALSE(token.empty());
    for (const char* name : {"token32.exe", "token64.exe", "signature_only.exe"}) {
        SCOPED_TRACE(name);
        const PefileView& view = Pefile(name);
        ASSERT_TRUE(view.kind == "pe32" || view.kind == "pe32+");
        EXPECT_EQ(view.warnings, 0);
        std::vector<CertificateEntry> entries;
        std::string error = "stale";
        ASSERT_TRUE(ReadCertificateTable(Fixture(name), entries, error)) << error;
        ASSERT_EQ(entries.size(), view.entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].fileOffset, view.entries[i].fileOffset) << i;
            EXPECT_EQ(entries[i].length, view.entries[i].length) << i;
            EXPECT_EQ(entries[i].revision, view.entries[i].revision) << i;
            EXPECT_EQ(entries[i].type, view.entries[i].type) << i;
            EXPECT_EQ(entries[i].data.size(), entries[i].length - 8u) << i;
        }
        // The token is the type-5 data up to its zero byte, not what follows it.
        std::string failure = "stale";
        // signature_only.exe is readable but has no token. That is not a failure, so the stale
        // text must be cleared there too.
        const bool hasToken = std::string(name) != "signature_only.exe";
        EXPECT_EQ(ReadSessionTokenFromFile(Fixture(name), &failure), hasToken ? token : "");
        EXPECT_EQ(failure, "");
    }
}

TEST_F(CertificateTable, EveryFailureHasItsText) {
    const std::string invalid =
        "Certificate data is present, but invalid. Executable contents may have been modified "
        "after certificates were embedded. offset=";
    struct Case {
        const char* file;
        std::string error;
    };
    // The number after "offset=" counts from the table's start: 40 for length4.exe means that
    // entries filling 40 bytes were accepted before the bad one. The 1024 in the data texts is a
    // file offset instead. The signature is printed without padding, hence the seven digits of
    // 0x1004550.
    const Case cases[] = {
        {"missing.exe",
         "Failed to open file for read. file=" + Fixture("missing.exe") + ", error=2\n"},
        {"empty.exe", "Failed to read DOS header in file\n"},
        {"short.exe", "Failed to read DOS header in file\n"},
        {"bad_dos_magic.exe", "Failed to read DOS header in file\n"},
        {"nt_cut.exe", "Failed to read NT header from file\n"},
        {"nt_far.exe", "Failed to read NT header from file\n"},
        {"nt_cut_64.exe", "Failed to read NT header from file\n"},
        {"bad_optional_magic.exe", "Failed to read NT header from file\n"},
        {"bad_signature.exe",
         "Header signature doesn't match expected value (expected: 0x4550, got: 0x1004550)\n"},
        {"unsigned.exe", "File does not contain any certificates\n"},
        {"four_directories.exe", "File does not contain any certificates\n"},
        {"table_past_end.exe", "Failed to seek to certificate data directory in file\n"},
        {"header_past_end.exe", "Failed to read certificate header from file\n"},
        {"table_tail.exe", "Failed to read certificate header from file\n"},
        {"length0.exe", invalid + "0, expected header size=8, parsed header size=0\n"},
        {"length4.exe", invalid + "40, expected header size=8, parsed header size=4\n"},
        {"length4_64.exe", invalid + "0, expected header size=8, parsed header size=4\n"},
        {"length_beyond_table.exe",
         invalid + "0, expected header size=8, parsed header size=134\n"},
        {"data_past_end.exe", "Failed to read certificate data from file at offset 1024\n"},
        // A 4 GiB claim is refused from the file's size, before anything is allocated.
        {"huge_length.exe", "Failed to read certificate data from file at offset 1024\n"},
    };
    for (const Case& c : cases) {
        // Starts with one entry, so the check for empty below shows that a failed call clears what
        // was there, even when the file cannot be opened.
        std::vector<CertificateEntry> entries(1);
        std::string error;
        EXPECT_FALSE(ReadCertificateTable(Fixture(c.file), entries, error)) << c.file;
        EXPECT_EQ(error, c.error) << c.file;
        EXPECT_TRUE(entries.empty()) << c.file;

        std::string failure;
        EXPECT_EQ(ReadSessionTokenFromFile(Fixture(c.file), &failure), "") << c.file;
        EXPECT_EQ(failure, "Failed to extract certificate information. reason=" + c.error);
    }
}

TEST_F(CertificateTable, BadEntriesAreWherePefileFindsThem) {
    // The images are sound up to their table, so pefile reads them, and its walk stops at the
    // same entry with the same length as ours.
    for (const char* name : {"length0.exe", "length4.exe", "length4_64.exe",
                             "length_beyond_table.exe", "data_past_end.exe", "huge_length.exe"}) {
        SCOPED_TRACE(name);
        const PefileView& view = Pefile(name);
        ASSERT_TRUE(view.kind == "pe32" || view.kind == "pe32+");
        EXPECT_EQ(view.warnings, 0);
        std::vector<CertificateEntry> entries;
        std::string error;
        ASSERT_FALSE(ReadCertificateTable(Fixture(name), entries, error));
        // The report's offset and length, say "40 4", must turn up as "offset=40," and "parsed
        // header size=4" with its line feed. The comma and the line feed belong to the search, so
        // that a 4 does not match the start of 40.
        if (!view.bad.empty()) {
            const size_t space = view.bad.find(' ');
            EXPECT_NE(error.find("offset=" + view.bad.substr(0, space) + ","), std::string::npos)
                << error;
            EXPECT_NE(error.find("parsed header size=" + view.bad.substr(space + 1) + "\n"),
                      std::string::npos)
                << error;
        } else {
            // Without a bad length the file must end inside an entry's data, so the report has to
            // name that entry's file offset.
            ASSERT_FALSE(view.cut.empty());
            EXPECT_EQ(error,
                      "Failed to read certificate data from file at offset " + view.cut + "\n");
        }
    }
}

TEST_F(CertificateTable, OwnProgramFileHasNoToken) {
    // This test program is an ELF file.
    std::string failure;
    // An ELF file starts with the bytes 7F 45, read as 0x457F and not 0x5A4D. The text also shows
    // that the program's path was found, since a failed lookup leaves failure empty.
    EXPECT_EQ(ReadSessionTokenFromCertificate(&failure), "");
    EXPECT_EQ(failure,
              "Failed to extract certificate information. reason=Failed to read DOS header in "
              "file\n");
}

}  // namespace
}  // namespace Bootstrapper
