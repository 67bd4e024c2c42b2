// Repair on demand against a fake streamed storage: bad bytes are marked remote, fetched from the
// pristine copy and read again; read-only storage, disabled repair and caches behave as they must;
// the repair log says what happened.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/ApiTestSupport.h"
#include "archive/FormatConstants.h"
#include "archive/io/RepairHandlers.h"
#include "archive/io/RepairTestSupport.h"
#include "base/log/Log.h"

namespace archive_api_test {
namespace {

namespace Kelvat = Quillmar::Kelvat;
using Quillmar::Kelvat::HZFILERecord;
using System_Kelvat::test::FakeStreamedStorage;
using System_Kelvat::test::Get32;

// Serves as both header callbacks in SetUp. A header line would break the tests that compare the
// whole log text with one expected string.
char* NoHeader() {
    return nullptr;
}

// The waits asked for, in order. A global, because RepairRetrySleep is a plain function pointer
// and can carry no state of its own; SetUp empties it so that a test sees just its own waits.
std::vector<uint32_t> g_sleeps;
void RecordSleep(uint32_t milliseconds) {
    g_sleeps.push_back(milliseconds);
}

// The fixture ties three process-wide things to one test: the retry sleep, the log and the fake
// storage. SetUp puts them into a known state and TearDown takes them back. An archive is streamed
// only after a test has called Serve for its path; without that it is an ordinary file that cannot
// be repaired.
class RepairTest : public ReferenceArchiveTest {
protected:
    void SetUp() override {
        ReferenceArchiveTest::SetUp();
        // GTEST_SKIP in the base SetUp returns from that function alone, so the derived one has to
        // look for itself before it goes on.
        if (IsSkipped()) return;
        // Set here rather than assumed, since one test switches repair off and the setting
        // outlives an archive handle.
        Kelvat::ZFileGetSettings().repairDisabled = 0;
        // Keeps the retries from really waiting: a read that uses up its tries asks for 100 + 200
        // + 500 + 1000 + 1000 = 2800 ms.
        Kelvat::SetRepairRetrySleep(&RecordSleep);
        g_sleeps.clear();
        // The log in the test's folder, lines without stamps or headers, so they compare whole.
        Quillmar::Log::Restart();
        // The settings take a bare char pointer, so the text lives in a member that outlasts
        // SetUp; the string that Folder().string() returns would be gone at the end of the
        // statement.
        logFolder_ = Folder().string();
        Quillmar::Log::ChannelSettings settings;
        settings.folder = logFolder_.c_str();
        settings.noTimeStamp = 1;
        settings.sessionHeader = &NoHeader;
        settings.dayHeader = &NoHeader;
        // A fatal failure in SetUp keeps the test body from running, so no test compares a log
        // that went elsewhere.
        ASSERT_TRUE(Quillmar::Log::SetChannelSettings(Kelvat::kRepairLogChannel, settings));
    }
    // GoogleTest runs this even when SetUp skipped or failed, so each call here must also work
    // with nothing to undo. A null sleep brings the real one back.
    void TearDown() override {
        FakeStreamedStorage::Instance().Stop();
        Kelvat::SetRepairRetrySleep(nullptr);
        Quillmar::Log::Restart();
        ReferenceArchiveTest::TearDown();
    }

    // The whole log so far. The files are closed first so that lines still held by the logger
    // reach the disk, and the binary mode keeps line ends as written. When nothing was logged
    // there is no file to open and the result is "", which the disabled-repair test relies on.
    std::string RepairLog() {
        Quillmar::Log::CloseIdleFiles(true);
        std::ifstream in(Folder() / Kelvat::kRepairLogName, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // An archive of the layout, with its pristine bytes; served as streamed when asked.
    std::string Make(const std::string& layout, Bytes* pristine, bool streamed) {
        const std::string path = Layout(layout).string();
        *pristine = ReadBytes(path);
        // The storage gets the bytes as they are before any Spoil, so later damage stays in the
        // local copy and a fetch brings good bytes. Tests that first look into the clean archive
        // pass false and call Serve themselves.
        if (streamed) FakeStreamedStorage::Instance().Serve(path, *pristine);
        return path;
    }

    // Where a name's stored data lies, from a look at the clean archive.
    Kelvat::KvtBlockEntry EntryOf(const std::string& path, const std::string& name) {
        // Opens and closes the archive on its own, so it must run before the damage: a spoiled
        // header or table could keep the archive from opening.
        Kelvat::ZFileArchiveHandle handle = 0;
        Kelvat::KvtBlockEntry entry{};
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so
        // do not compile in a function that returns one.
        EXPECT_TRUE(Kelvat::ZFileOpenArchive(&handle, path.c_str(), 1, 0));
        ScopedArchive archive(handle);
        EXPECT_TRUE(
            Kelvat::GetFileEntry(handle, name.c_str(), nullptr, 0, nullptr, nullptr, &entry));
        return entry;
    }

    // Closing comes before removing, so that the next line starts a new file instead of going to
    // one still held open. Removing a file that does not exist is no error for
    // std::filesystem::remove, so this also works before the first line is logged.
    void ClearRepairLog() {
        Quillmar::Log::CloseIdleFiles(true);
        std::filesystem::remove(Folder() / Kelvat::kRepairLogName);
    }

    // A byte of the piece archive that fails one check: in the header's digested bytes (past
    // the fields the search looks at), in the hash table, or in big.bin's first piece.
    uint64_t BadByte(const std::string& what, const std::string& path, const Bytes& pristine) {
        // The header holds the hash table's offset at byte 16; adding 5 lands inside the first
        // 16-byte entry, so the table's digest fails while the header's own stays good.
        if (what == "table") return Get32(pristine.data() + 16) + 5;
        // Pieces are 4096 bytes, so byte 10 of the stored data belongs to piece 0. The position
        // comes from EntryOf, which needs the archive still undamaged; callers are fine because
        // the argument is worked out before Spoil runs.
        if (what == "piece") return EntryOf(path, "big.bin").position + 10;
        // Inside the 208 header bytes, so the header digest no longer matches.
        return 150;
    }

    // XOR with a nonzero value is sure to change each byte, whatever it held; a second Spoil of
    // the same range would put the old bytes back. The range must lie inside the file.
    static void Spoil(const std::string& path, uint64_t offset, uint64_t size = 1) {
        Bytes bytes = ReadBytes(path);
        for (uint64_t i = offset; i < offset + size; ++i) bytes[i] ^= 0x5A;
        WriteBytes(path, bytes);
    }

    std::string logFolder_;
};

// big.bin takes five pieces: four of 4096 bytes and a last one of 3616. Its digest list of 16
// bytes per piece follows the data, so the digest of piece n lies at 20000 + 16 * n. It has no
// codecs, which keeps stored offsets equal to file offsets, while text.txt is stored in sectors
// and so has a sector table to damage.
constexpr char kPieceLayout[] =
    R"({"version": 3, "md5_piece": 4096, "files": [{"name": "big.bin", "random": 7, "size": 20000},
        {"name": "text.txt", "pattern": "sector text ", "size": 9000, "codecs": [2]}]})";
constexpr uint32_t kBigSize = 20000;

// A failed read becomes a text that no test file contains, so a plain EXPECT_EQ reports it as a
// mismatch instead of the test stopping on an empty optional.
std::string Read(Kelvat::ZFileArchiveHandle handle, const char* name, uint32_t flags = 0) {
    return ReadWhole(handle, name, flags).value_or("<failed>");
}

TEST_F(RepairTest, ACorruptPieceIsFetchedAgainAndTheReadSucceeds) {
    Bytes pristine;
    const std::string path = Make(kPieceLayout, &pristine, false);
    const Kelvat::KvtBlockEntry entry = EntryOf(path, "big.bin");
    const std::string expected = ReferenceRead(path, "big.bin");
    ASSERT_EQ(expected.size(), kBigSize);
    FakeStreamedStorage::Instance().Serve(path, pristine);
    // Piece 1 goes bad in the local copy only.
    Spoil(path, entry.position + 4096 + 100, 3);

    Kelvat::ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(Kelvat::ZFileOpenArchive(&handle, path.c_str(), 1, 0));
    ScopedArchive archive(handle);
    EXPECT_EQ(Read(handle, "big.bin"), expected);
    EXPECT_EQ(ReadBytes(path), pristine) << "the fetched bytes replace the bad ones on disk";
    // Just the failing piece and its 16-byte digest come from the remote, not all 20000 bytes. The
    // digest is fetched too because a mismatch does not tell whether the data or the digest went
    // bad.
    EXPECT_EQ(FakeStreamedStorage::Instance().Fetched(), 4096u + 16u);

    const std::string file = path + " # big.bin";
    // Where the digest of piece 1 lies: 20000 + 16 * 1 = 20016.
    const std::string list = std::to_string(kBigSize + 16);
    // The equality also fixes the order: the data is marked and read again before its digest is. A
    // single detection line shows that the first repair was enough.
    EXPECT_EQ(RepairLog(), "Detected corruption in " + file +
                               " for MD5 block #1, amount = 4096\n"
                               "Succeeded to mark data (file = " +
                               file +
                               ", offset = 4096, length = 4096) remote \n"
                               "Succeeded to re-read data (file = " +
                               file +
                               ", offset = 4096, length = 4096)\n"
                               "Succeeded to mark data (file = " +
                               file + ", offset = " + list +
                               ", length = 16) remote \n"
                               "Succeeded to re-read MD5 (file = " +
                               file + ", offset = " + list + ", length = 16)\n");
}

// A bad version-3 header and a table that fails its digest: the range is marked remote, read
// again, checked, and the archive opens.
TEST_F(RepairTest, AHeaderOrTableThatFailsItsDigestIsFetchedAgain) {
    struct Case {
        const char* what;
        const char* detected;
        const char* verified;
    };
    // Each row names the place for BadByte to hit and the first and last line of its repair; the
    // two lines between them are the same for both.
    const Case cases[] = {
        {"header", "Detected Kelvat v3 header error: ",
         "Successfully re-read and verify the bad kvt header: "},
        {"table",
         "Detected Kelvat B/H table error: ", "Successfully re-read and verify the bad section: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearRepairLog();
        Bytes pristine;
        // Streamed from the start, because both kinds of damage are met while the archive is being
        // opened.
        const std::string path = Make(kPieceLayout, &pristine, true);
        Spoil(path, BadByte(c.what, path, pristine));
        // The error chain would otherwise still hold errors of earlier calls, and ChainHas below
        // could match one of those.
        Quillmar::File::ClearFileErrors();
        Kelvat::ZFileArchiveHandle handle = 0;
        // With kArchiveReadTablesAtOpen the hash table is read and checked within this call, so a
        // bad table is repaired here and not at some later lookup.
        ASSERT_TRUE(
            Kelvat::ZFileOpenArchive(&handle, path.c_str(), 1, Kelvat::kArchiveReadTablesAtOpen));
        ScopedArchive archive(handle);
        for (const char* name : {"big.bin", "text.txt"}) {
            EXPECT_EQ(Read(handle, name), ReferenceRead(path, name)) << name;
        }
        // The repair reaches the file on disk, not just the buffers of this open.
        EXPECT_EQ(ReadBytes(path), pristine);

        // The header's range is what the search read from it; the table's is the table.
        uint64_t offset = 0;
        // The search reads no more than its window, and a shorter archive gives no more than its
        // own size, so the repaired range is the smaller of the two.
        uint64_t length = std::min<uint64_t>(pristine.size(), Kelvat::kHeaderSearchWindow);
        if (std::string(c.what) == "header") {
            // The failed check stays on the error chain although the open went on to succeed.
            EXPECT_TRUE(System_Kelvat::test::ChainHas("Failed to validate archive header hash"));
        } else {
            offset = Get32(pristine.data() + 16);
            // The header holds the entry count at byte 24 and an entry takes 16 bytes, so a table
            // of 8 entries would be a range of 128.
            length = 16 * Get32(pristine.data() + 24);
        }
        const std::string range = "file = " + path + ", offset = " + std::to_string(offset) +
                                  ", length = " + std::to_string(length) + "\n";
        // Comparing the whole log shows one round of detecting, marking and checking: a second try
        // would add lines.
        EXPECT_EQ(RepairLog(), c.detected + range + "Detected bad section: " + range +
                                   "Repaired bad section: " + range + c.verified + range);
    }
}

TEST_F(RepairTest, ASectorTableThatDoesNotReadIsFetchedAgain) {
    Bytes pristine;
    const std::string path = Make(kPieceLayout, &pristine, false);
    const Kelvat::KvtBlockEntry entry = EntryOf(path, "text.txt");
    const std::string expected = ReferenceRead(path, "text.txt");
    FakeStreamedStorage::Instance().Serve(path, pristine);
    // Only 8 of the table's 20 bytes refuse to read, yet the whole table is repaired. The damage
    // is a failed read and not wrong bytes, so it is met before any content can be checked.
    FakeStreamedStorage::Instance().MakeUnreadable(entry.position, 8);

    Kelvat::ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(Kelvat::ZFileOpenArchive(&handle, path.c_str(), 1, 0));
    ScopedArchive archive(handle);
    EXPECT_EQ(Read(handle, "text.txt"), expected);

    // 9000 bytes in 4096-byte sectors: three sectors, a table of five entries.
    const std::string file = path + " # text.txt";
    // Offsets in these lines count from the start of the file's stored data, where the sector
    // table lies, and not from the start of the archive. Five entries of 4 bytes make the 20.
    const std::string range = "offset = 0, length = 20\n";
    EXPECT_EQ(RepairLog(), "Detected KVT sector table error: file = " + file + ", " + range +
                               "Detected corruption of " + file + " in section: " + range +
                               "Successfully made remote the section: file = " + file + ", " +
                               range + "Successfully re-read the bad section: file = " + file +
                               ", " + range);
}

// Without a stream behind the archive file nothing is marked: each repair says why and the
// bad bytes stay bad.
TEST_F(RepairTest, ReadOnlyStorageIsNeverRepaired) {
    struct Case {
        const char* what;
        const char* detected;  // the start of the first log line
        // A bad header or table already fails the open, whereas a bad piece shows only once
        // big.bin is read.
        bool opens;
    };
    const Case cases[] = {
        {"header", "Detected Kelvat v3 header error: file = ", false},
        {"table", "Detected Kelvat B/H table error: file = ", false},
        {"piece", "Detected corruption in ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearRepairLog();
        Bytes pristine;
        const std::string path = Make(kPieceLayout, &pristine, false);
        Spoil(path, BadByte(c.what, path, pristine));
        Kelvat::ZFileArchiveHandle handle = 0;
        const bool opened =
            Kelvat::ZFileOpenArchive(&handle, path.c_str(), 1, Kelvat::kArchiveReadTablesAtOpen);
        // After a failed open the handle is not used; 0 stands for no archive.
        ScopedArchive archive(opened ? handle : 0);
        ASSERT_EQ(opened, c.opens);
        if (opened) {
            EXPECT_FALSE(ReadWhole(handle, "big.bin").has_value());
        }
        const std::string log = RepairLog();
        // rfind with start position 0 can match only at the very beginning, so this checks that
        // the log starts with the line.
        EXPECT_EQ(log.rfind(c.detected, 0), 0u) << log;
        EXPECT_NE(
            log.find("Could not repair because the storage file (\"" + path + "\") is readonly.\n"),
            std::string::npos)
            << log;
        EXPECT_EQ(log.find("Repaired"), std::string::npos) << log;
        // The local damage must still be there: a refused repair leaves the file as it was.
        EXPECT_NE(ReadBytes(path), pristine);
    }
}

// A remote that is bad too: what comes back is checked again and never taken.
TEST_F(RepairTest, ARereadThatStaysBadDoesNotCount) {
    struct Case {
        const char* what;
        const char* failed;  // the line each failed try logs, up to its first ':'
        int tries;
    };
    const Case cases[] = {
        {"header", "Failed to re-read and verify the bad kvt header:", 3},
        {"table", "Failed to re-read and verify the bad section:", 3},
        {"piece", "Detected corruption in ", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearRepairLog();
        Bytes pristine;
        const std::string path = Make(kPieceLayout, &pristine, false);
        const std::string what = c.what;
        Spoil(path, BadByte(what, path, pristine));
        // The remote gets the already spoiled bytes, so marking and fetching work and only the
        // check of what came back can fail.
        FakeStreamedStorage::Instance().Serve(path, ReadBytes(path));
        Quillmar::File::ClearFileErrors();
        Kelvat::ZFileArchiveHandle handle = 0;
        const bool opened =
            Kelvat::ZFileOpenArchive(&handle, path.c_str(), 1, Kelvat::kArchiveReadTablesAtOpen);
        ScopedArchive archive(opened ? handle : 0);
        EXPECT_EQ(opened, what == "piece");
        if (opened) {
            EXPECT_FALSE(ReadWhole(handle, "big.bin").has_value());
            EXPECT_TRUE(System_Kelvat::test::ChainHas("ValidateBlock fail 0 4096 3 1"));
        }
        if (what == "table") {
            // The table's failure must also reach the caller as an error code on the chain, not
            // just as lines in the log.
            EXPECT_EQ(System_Kelvat::test::ChainCode(
                          "Quillmar::Kelvat::KvtRepairOnDemandErrorHandler::HandleLoadAndVerify - "
                          "fail md5 verification "),
                      Kelvat::ZFILE_ERROR_FILE_INVALID);
        }
        const std::string log = RepairLog();
        int tries = 0;
        // Counts the matches by going on one character past the start of the last one. The count
        // is a lower bound, as the same damage may be met more than once.
        for (size_t at = 0; (at = log.find(c.failed, at)) != std::string::npos; ++at) ++tries;
        EXPECT_GE(tries, c.tries) << log;
        EXPECT_EQ(log.find("Successfully re-read and verify"), std::string::npos) << log;
    }
}

// A cache archive's file that fails its pieces is deleted from the cache; a ".wav" is left
// deleted, anything else is read from the archives below.
TEST_F(RepairTest, ABadFileOfACacheIsDeletedAndOnlyAWavIsNotReloaded) {
    struct Case {
        const char* name;
        bool reads;
        const char* lines;
    };
    // The second row has its extension in capitals: the ".wav" rule must ignore case.
    const Case cases[] = {
        {"sound.wav", false, "Deleted and skipped reloading cached WAV file sound.wav\n"},
        {"SOUND2.WAV", false, "Deleted and skipped reloading cached WAV file SOUND2.WAV\n"},
        {"data.bin", true, "Successfully deleted data.bin\nSuccessfully reloaded data.bin\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both archives are made from this one layout, with the same random seed, so the archive
        // below holds good bytes of the very file that is spoiled in the cache.
        const std::string layout =
            std::string(R"({"version": 3, "md5_piece": 4096, "files": [{"name": ")") + c.name +
            R"(", "random": 3, "size": 6000}]})";
        Bytes cachePristine;
        const std::string cache = Make(layout, &cachePristine, false);
        Bytes belowPristine;
        const std::string below = Make(layout, &belowPristine, false);
        const std::string expected = ReferenceRead(below, c.name);
        // Byte 4200 lies in the second piece, which covers 4096 to 5999, so the first piece still
        // passes.
        Spoil(cache, EntryOf(cache, c.name).position + 4200);

        Kelvat::ZFileArchiveHandle cacheHandle = 0;
        Kelvat::ZFileArchiveHandle belowHandle = 0;
        ASSERT_TRUE(Kelvat::ZFileOpenArchive(&belowHandle, below.c_str(), 1, 0));
        ScopedArchive belowArchive(belowHandle);
        // Neither archive is served as streamed, so nothing can be marked remote and the repair
        // falls back to deleting the entry, which is why the cache is opened for writing.
        ASSERT_TRUE(
            Kelvat::ZFileOpenArchive(&cacheHandle, cache.c_str(), 2, Kelvat::kArchiveForWriting));
        ScopedArchive cacheArchive(cacheHandle);
        ClearRepairLog();

        HZFILERecord* file = nullptr;
        ASSERT_EQ(Kelvat::ZFileOpenFile(cacheHandle, c.name, 0, &file), Kelvat::kOpenedFromArchive);
        std::string content(6000, '\0');
        uint32_t done = 0;
        EXPECT_EQ(Kelvat::ZFileReadFile(file, content.data(), 6000, &done), c.reads);
        Kelvat::ZFileCloseFile(file);
        if (c.reads) {
            EXPECT_EQ(content, expected);
        }
        // The entry is gone from the cache in both outcomes, also when the read succeeded: the
        // good bytes came from below and were not put back.
        EXPECT_EQ(Kelvat::FileExistsInArchive(cacheHandle, c.name), Kelvat::kLookupNotFound);
        const std::string log = RepairLog();
        EXPECT_NE(log.find(c.lines), std::string::npos) << log;
    }
}

// No digests here, so damage shows only when a sector fails to decode. 2000 bytes make three
// sectors of 512 and a last one of 464.
constexpr char kSectorLayout[] =
    R"({"version": 1, "sector_size": 512, "files": [{"name": "s.txt", "pattern": "sectors, ",
        "size": 2000, "codecs": [2]}]})";

// Reads the 32-bit offsets at the start of the stored data. Entry i tells where sector i begins,
// counted from entry.position, so the tests add the two to hit a chosen sector. It must be given
// clean bytes.
std::vector<uint32_t> SectorTable(const Bytes& archive, const Kelvat::KvtBlockEntry& entry,
                                  uint32_t entries) {
    std::vector<uint32_t> table;
    for (uint32_t i = 0; i < entries; ++i)
        table.push_back(Get32(archive.data() + entry.position + 4 * i));
    return table;
}

TEST_F(RepairTest, Flag0x800CollectsTheSectorsThatDoNotDecodeAndTheReadGoesOn) {
    Bytes pristine;
    const std::string path = Make(kSectorLayout, &pristine, false);
    const Kelvat::KvtBlockEntry entry = EntryOf(path, "s.txt");
    const std::string expected = ReferenceRead(path, "s.txt");
    ASSERT_EQ(expected.size(), 2000u);
    // 2000 bytes in 512-byte sectors: four of them; sectors 1 and 3 stop decoding.
    const std::vector<uint32_t> table = SectorTable(pristine, entry, 5);
    Spoil(path, entry.position + table[1] + 4, 2);
    Spoil(path, entry.position + table[3] + 4, 2);

    Kelvat::ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(Kelvat::ZFileOpenArchive(&handle, path.c_str(), 1, 0));
    ScopedArchive archive(handle);
    HZFILERecord* file = nullptr;
    ASSERT_EQ(Kelvat::ZFileOpenFile(handle, "s.txt", Kelvat::kOpenFileCollectBadSectors, &file),
              Kelvat::kOpenedFromArchive);
    // Filled with a value that is neither zero nor text, so the zeros expected below must have
    // been written by the read and cannot be left over.
    std::string content(2000, '\x7f');
    uint32_t done = 0;
    EXPECT_TRUE(Kelvat::ZFileReadFile(file, content.data(), 2000, &done));
    EXPECT_EQ(done, 2000u);
    std::string want = expected;
    // A sector that does not decode comes out as zeros at its own place, and the good ones around
    // it do not move: sector 1 is bytes 512 to 1023, sector 3 bytes 1536 to 1999.
    std::fill(want.begin() + 512, want.begin() + 1024, '\0');
    std::fill(want.begin() + 1536, want.end(), '\0');
    EXPECT_EQ(content, want);
    std::vector<uint32_t> bad;
    // Taken before the file is closed, because the list is held by the error handler of the file's
    // stack.
    EXPECT_TRUE(file->stack->errorHandler->TakeBadBlocks(&bad));
    EXPECT_EQ(bad, (std::vector<uint32_t>{1, 3}));
    Kelvat::ZFileCloseFile(file);

    // Without the flag the same read fails.
    EXPECT_FALSE(ReadWhole(handle, "s.txt").has_value());
}

// The repair handler was chosen at open; switching repair off afterwards still stops it.
TEST_F(RepairTest, WithRepairDisabledTheHandlersSayDisabledAndNothingIsFetched) {
    struct Case {
        const char* name;
        const char* text;  // after "'Quillmar::Kelvat::KvtErrorHandler::"
    };
    const Case cases[] = {
        {"text.txt", "HandleInitSectorTableError' error handler disabled for '"},
        {"big.bin", "HandleMD5BlockError' error handler disabled for '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The round before left the setting at 1. It must be 0 while the file is opened, or the
        // repairing handler would not be chosen and the switch below would test nothing.
        Kelvat::ZFileGetSettings().repairDisabled = 0;
        Bytes pristine;
        const std::string path = Make(kPieceLayout, &pristine, false);
        const Kelvat::KvtBlockEntry entry = EntryOf(path, c.name);
        FakeStreamedStorage::Instance().Serve(path, pristine);
        if (std::string(c.name) == "text.txt") {
            // text.txt fails in its sector table and big.bin in the digest of its first piece, so
            // that each round reaches a different operation of the handler.
            FakeStreamedStorage::Instance().MakeUnreadable(entry.position, 8);
        } else {
            Spoil(path, entry.position + 10);
        }
        Kelvat::ZFileArchiveHandle handle = 0;
        ASSERT_TRUE(Kelvat::ZFileOpenArchive(&handle, path.c_str(), 1, 0));
        ScopedArchive archive(handle);
        HZFILERecord* file = nullptr;
        ASSERT_EQ(Kelvat::ZFileOpenFile(handle, c.name, 0, &file), Kelvat::kOpenedFromArchive);
        Kelvat::ZFileGetSettings().repairDisabled = 1;
        Quillmar::File::ClearFileErrors();
        // A short read is enough: even the first 100 bytes need the sector table of text.txt or
        // the whole first piece of big.bin.
        char buffer[100];
        uint32_t done = 0;
        EXPECT_FALSE(Kelvat::ZFileReadFile(file, buffer, sizeof buffer, &done));
        Kelvat::ZFileCloseFile(file);
        const std::string text = std::string("'Quillmar::Kelvat::KvtErrorHandler::") + c.text +
                                 path + " # " + c.name + "'.";
        // The refusal goes to the error chain, with archive and file name in its text; the repair
        // log stays empty.
        EXPECT_EQ(System_Kelvat::test::ChainCode(text.c_str()), Kelvat::ZFILE_ERROR_READ_FAILED)
            << text;
        EXPECT_EQ(FakeStreamedStorage::Instance().Fetched(), 0u);
        EXPECT_EQ(RepairLog(), "");
    }
}

// Past the header search's first window, so that only reads of the file meet a bad range.
constexpr char kPlainLayout[] =
    R"({"version": 1, "files": [{"name": "plain.bin", "random": 9, "size": 20000}]})";
constexpr uint32_t kPlainBad = 10000;

TEST_F(RepairTest, ReadsAreRepairedWholeAndRetriedWithTheirWaits) {
    Bytes pristine;
    const std::string path = Make(kPlainLayout, &pristine, false);
    const Kelvat::KvtBlockEntry entry = EntryOf(path, "plain.bin");
    const std::string expected = ReferenceRead(path, "plain.bin");
    FakeStreamedStorage& storage = FakeStreamedStorage::Instance();
    // "success" here means that the range was marked remote, not that the bytes then read well,
    // which is why the failing remote below logs this same line. The range is the whole stored
    // file.
    const std::string repaired = "Repair of plain.bin: success, " + std::to_string(entry.position) +
                                 ", " + std::to_string(entry.storedSize) + "\n";

    // A local copy that does not read: the whole file is fetched again and read at once.
    storage.Serve(path, pristine);
    // Ten unreadable bytes at 10000 within the file; as it has no pieces to narrow the damage
    // down, all of its stored bytes are fetched again.
    storage.MakeUnreadable(entry.position + kPlainBad, 10);
    {
        Kelvat::ZFileArchiveHandle handle = 0;
        ASSERT_TRUE(Kelvat::ZFileOpenArchive(&handle, path.c_str(), 1, 0));
        ScopedArchive archive(handle);
        EXPECT_EQ(Read(handle, "plain.bin"), expected);
        EXPECT_EQ(storage.Fetched(), entry.storedSize);
        // The first try after a repair comes without a wait; waits begin only once such a try has
        // failed too.
        EXPECT_TRUE(g_sleeps.empty());
        EXPECT_EQ(RepairLog(), repaired);
    }

    // A remote that keeps failing: five repairs, a wait after each failed try.
    storage.Serve(path, pristine);
    // Unlike MakeUnreadable, this damage also survives a fetch, so each repair is followed by
    // another failed read.
    storage.Break(entry.position + kPlainBad, 10);
    ClearRepairLog();
    {
        Kelvat::ZFileArchiveHandle handle = 0;
        ASSERT_TRUE(Kelvat::ZFileOpenArchive(&handle, path.c_str(), 1, 0));
        ScopedArchive archive(handle);
        HZFILERecord* file = nullptr;
        ASSERT_EQ(Kelvat::ZFileOpenFile(handle, "plain.bin", 0, &file), Kelvat::kOpenedFromArchive);
        std::string content(20000, '\0');
        uint32_t done = 0;
        EXPECT_FALSE(Kelvat::ZFileReadFile(file, content.data(), 20000, &done));
        // The flag says that a repair was made, not that it helped: it is set although the read
        // failed in the end.
        EXPECT_TRUE(file->stack->repaired);
        Kelvat::ZFileCloseFile(file);
        // One wait for each of the five repairs, growing up to 1000 ms and then staying there. The
        // last failed try is waited for as well before the read gives up.
        EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{100, 200, 500, 1000, 1000}));
        std::string five;
        for (int i = 0; i < 5; ++i) five += repaired;
        EXPECT_EQ(RepairLog(), five);
    }
}

// A streamed disk file is its own storage: all of it is fetched again.
TEST_F(RepairTest, ADiskFileThatDoesNotReadIsFetchedAgainWhole) {
    const std::string path = (Folder() / "loose.bin").string();
    Bytes pristine(30000);
    // The factor 7 is odd, so the byte values run through all 256 before they repeat, and data put
    // back a few bytes off would not compare equal.
    for (size_t i = 0; i < pristine.size(); ++i) pristine[i] = static_cast<uint8_t>(i * 7 + 3);
    WriteBytes(path, pristine);
    FakeStreamedStorage& storage = FakeStreamedStorage::Instance();
    storage.Serve(path, pristine);
    storage.MakeUnreadable(20000, 10);
    HZFILERecord* file = nullptr;
    ASSERT_EQ(
        Kelvat::ZFileOpenFile(0, path.c_str(),
                              Kelvat::kOpenFileOnDiskPath | Kelvat::kOpenFileNoArchives, &file),
        Kelvat::kOpenedFromDisk);
    std::string content(pristine.size(), '\0');
    uint32_t done = 0;
    EXPECT_TRUE(Kelvat::ZFileReadFile(file, content.data(), 30000, &done));
    EXPECT_TRUE(file->stack->repaired);
    Kelvat::ZFileCloseFile(file);
    EXPECT_EQ(content, std::string(pristine.begin(), pristine.end()));
    // Without an archive around it the file's range starts at 0 and covers all 30000 bytes, and
    // the log names it by its full path.
    EXPECT_EQ(storage.Fetched(), pristine.size());
    EXPECT_EQ(RepairLog(), "Repair of " + path + ": success, 0, 30000\n");
}

TEST_F(RepairTest, AnIncompletePatchChainIsNotRepaired) {
    Bytes pristine;
    const std::string path = Make(kPlainLayout, &pristine, false);
    const Kelvat::KvtBlockEntry entry = EntryOf(path, "plain.bin");
    FakeStreamedStorage::Instance().Serve(path, pristine);
    FakeStreamedStorage::Instance().MakeUnreadable(entry.position + kPlainBad, 10);
    Kelvat::ZFileArchiveHandle handle = 0;
    ASSERT_TRUE(Kelvat::ZFileOpenArchive(&handle, path.c_str(), 1, 0));
    ScopedArchive archive(handle);
    HZFILERecord* file = nullptr;
    ASSERT_EQ(Kelvat::ZFileOpenFile(handle, "plain.bin", 0, &file), Kelvat::kOpenedFromArchive);
    // Set by hand after the open. The damage could be repaired, as the streamed storage has good
    // bytes, so only this flag can be what stops the repair.
    file->stack->patchChainComplete = false;
    std::string content(20000, '\0');
    uint32_t done = 0;
    EXPECT_FALSE(Kelvat::ZFileReadFile(file, content.data(), 20000, &done));
    EXPECT_FALSE(file->stack->repaired);
    Kelvat::ZFileCloseFile(file);
    // The refusal comes before anything is marked, and the read then fails at once: no fetch, no
    // wait and a single log line.
    EXPECT_EQ(FakeStreamedStorage::Instance().Fetched(), 0u);
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_EQ(RepairLog(), "Repair of plain.bin: failed due to incomplete patch chain.\n");
}

// A cache's file that cannot be marked is purged and the same handle reads the archive below.
TEST_F(RepairTest, AFailedReadOfACacheFilePurgesItAndTheHandleReadsTheArchiveBelow) {
    Bytes cachePristine;
    const std::string cache = Make(kSectorLayout, &cachePristine, false);
    Bytes belowPristine;
    const std::string below = Make(kSectorLayout, &belowPristine, false);
    const Kelvat::KvtBlockEntry entry = EntryOf(cache, "s.txt");
    const std::vector<uint32_t> table = SectorTable(cachePristine, entry, 5);
    // Sector 2 is bytes 1024 to 1535, so two good sectors come before the failure. The content
    // check below shows that the final result is still whole.
    Spoil(cache, entry.position + table[2] + 4, 2);

    Kelvat::ZFileArchiveHandle belowHandle = 0;
    Kelvat::ZFileArchiveHandle cacheHandle = 0;
    ASSERT_TRUE(Kelvat::ZFileOpenArchive(&belowHandle, below.c_str(), 1, 0));
    ScopedArchive belowArchive(belowHandle);
    ASSERT_TRUE(
        Kelvat::ZFileOpenArchive(&cacheHandle, cache.c_str(), 2, Kelvat::kArchiveForWriting));
    ScopedArchive cacheArchive(cacheHandle);
    HZFILERecord* file = nullptr;
    ASSERT_EQ(Kelvat::ZFileOpenFile(cacheHandle, "s.txt", 0, &file), Kelvat::kOpenedFromArchive);
    // Kept only to be compared. Once the handle has taken over a new stack this pointer must not
    // be followed.
    System_Kelvat::IOStack* before = file->stack;
    std::string content(2000, '\0');
    uint32_t done = 0;
    EXPECT_TRUE(Kelvat::ZFileReadFile(file, content.data(), 2000, &done));
    EXPECT_EQ(content, ReferenceRead(below, "s.txt"));
    // The caller's file record stays valid while the stack behind it is exchanged, so code that
    // keeps a stack pointer across a read must fetch it again from the record.
    EXPECT_NE(file->stack, before);
    EXPECT_TRUE(file->stack->repaired);
    // The position on the new stack must end where the read on the old one would have, or the
    // caller's next read would start at the wrong place.
    EXPECT_EQ(file->stack->position, 2000u);
    Kelvat::ZFileCloseFile(file);
    EXPECT_EQ(Kelvat::FileExistsInArchive(cacheHandle, "s.txt"), Kelvat::kLookupNotFound);
    // Marking is tried first and fails, since the cache has no stream behind it; only then is the
    // entry purged. The logged range is that of the cache's own entry, not of the one below.
    EXPECT_EQ(RepairLog(), "Repair of s.txt: failed, " + std::to_string(entry.position) + ", " +
                               std::to_string(entry.storedSize) +
                               "\nCache Purge of s.txt: success\n");
}

}  // namespace
}  // namespace archive_api_test
