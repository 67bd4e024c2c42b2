/*
 * Runs the header search, the header checks and the header writer against archive files and checks
 * which archive is opened, or which error is left. A test gets bytes from the reference writer
 * through Preset or Layout, edits them where it needs to, puts them in a new file with Place and
 * opens that with Opened, which frees the archive at the end of its scope. The settings, the
 * repair hooks, the streaming queries and the last error are process-wide, so SetUp and TearDown
 * bring them to a known state. Without the source folder in the environment the fixture's tests
 * skip.
 */
#include "archive/ArchiveHeader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "applog/TestSupport.h"
#include "archive/KvtArchive.h"
#include "archive/StreamedStorage.h"
#include "archive/Tables.h"
#include "archive/io/IOStack.h"
#include "archive/io/IOStackManager.h"
#include "base/file/FileError.h"
#include "base/hash/Md5.h"

namespace {

using namespace Quillmar::Kelvat;
using namespace System_Kelvat;
using Bytes = std::vector<uint8_t>;

uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Get32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) {
    return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32;
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
    Put32(p, static_cast<uint32_t>(v));
    Put32(p + 4, static_cast<uint32_t>(v >> 32));
}
// A version-3 header edited in place gets its digest again, so that only the edit is at fault.
void Redigest(uint8_t* header) {
    // The digest covers bytes 0 to 191 and sits right after them, at 192 to 207.
    Quillmar::Hash::ComputeMd5(header + 192, header, 192);
}

Bytes ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}
void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Archives of the reference writer, made in a folder of the test's own.
class ArchiveHeaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* sourceDir = std::getenv("VASTMOOR_SOURCE_DIR");
        // The skip leaves SetUp here, but TearDown still runs and resets the global state.
        if (sourceDir == nullptr) GTEST_SKIP() << "VASTMOOR_SOURCE_DIR is not set";
        tool_ = (std::filesystem::path(sourceDir) / "tools/kvt_reference.py").string();
        // Repair is off unless a test turns it on, so a damaged header counts as damaged in the
        // other tests.
        ZFileGetSettings().repairDisabled = 1;
        ZFileLastError = 0;
        Quillmar::File::ClearFileErrors();
    }
    void TearDown() override {
        ZFileGetSettings().repairDisabled = 0;
        // The hooks reach into state that a single test prepares, such as g_goodHeader, which
        // points into a local vector, so they must not stay installed after it.
        RegisterHeaderRepairHooks(nullptr);
        RegisterStreamedStorageQueries(nullptr);
    }

    Bytes Preset(const std::string& name) { return Write({"--preset", name}); }
    Bytes Layout(const std::string& json) { return Write({"--layout", json}); }
    Bytes Write(const std::vector<std::string>& what) {
        // The counter gives each file a new name, so one test can hold several fixtures and
        // archives side by side.
        const std::filesystem::path path = folder_ / ("fixture-" + std::to_string(++made_));
        std::vector<std::string> args{"/usr/bin/python3", "-B", tool_, "write", "--out",
                                      path.string()};
        args.insert(args.end(), what.begin(), what.end());
        // A non-fatal check, because a fatal one cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(vemo::log::test::RunProgram(args)) << what.back();
        return ReadBytes(path);
    }
    std::filesystem::path Place(const Bytes& bytes) {
        const std::filesystem::path path = folder_ / ("archive-" + std::to_string(++made_));
        WriteBytes(path, bytes);
        return path;
    }

    std::string tool_;
    vemo::log::test::TempFolder folder_;
    int made_ = 0;
};

// An archive object on a disk file, opened with s_OpenArchive; freed with the test.
struct Opened {
    Opened(const std::filesystem::path& path, uint32_t flags, uint32_t fileFlags = 0)
        : archive(NewKvtArchive(1)) {
        HZFILERecord* file = nullptr;
        if (!OpenDiskFile(path.c_str(), fileFlags, &file)) return;
        // From here the archive owns the file record and closes it with this function when it is
        // destroyed.
        archive->archiveFile = {file, &CloseFileRecord};
        std::snprintf(archive->name, sizeof archive->name, "%s", path.filename().c_str());
        // A mark that a refused open has to leave alone, so tests can check that no handle was
        // written.
        handle = 1;
        ok = System_ZFile::s_OpenArchive(archive, flags, &handle);
    }
    ~Opened() { DeleteUnclaimedArchive(archive); }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    KvtArchive* operator->() const { return archive; }
    uint16_t Version() const { return Get16(archive->header + 12); }

    KvtArchive* archive;
    ZFileArchiveHandle handle = 0;
    bool ok = false;
};

std::string NewestMessage() {
    const Quillmar::File::FileErrorState* state = Quillmar::File::GetFileErrorState();
    return state != nullptr && state->head != nullptr ? state->head->raw : "";
}

uint64_t SecondArchiveAt(const Bytes& bytes) {
    // Starts at 512 to pass over the archive at 0. The result 0 can therefore only mean that no
    // second one was found.
    for (uint64_t at = 512; at + 4 <= bytes.size(); at += 512)
        if (Get32(bytes.data() + at) == kArchiveMagic) return at;
    return 0;
}

TEST_F(ArchiveHeaderTest, ReferenceArchivesOpenWhereTheReferenceReaderFindsThem) {
    struct Case {
        const char* preset;
        uint32_t flags;
        uint64_t base;  // ~0: the second archive in the file
        uint16_t version;
        uint64_t userDataPosition;
        uint32_t userDataSize;
    };
    // Both version 2 presets expect version 1, since normalising changes the kept copy. In the
    // user-data preset the block's header takes 12 bytes, so its data starts at 12, and the
    // archive follows at 512; the prefixed one is reached after two search steps, at 1024.
    const Case cases[] = {
        {"v0", 0, 0, 0, 0, 0},
        {"v1-codecs", 0, 0, 1, 0, 0},
        {"v2-44", 0, 0, 1, 0, 0},
        {"v2-68", 0, 0, 1, 0, 0},
        {"v3", 0, 0, 3, 0, 0},
        {"v3-md5", 0, 0, 3, 0, 0},
        {"hi-block", 0, 0, 1, 0, 0},
        {"user-data", 0, 512, 1, 12, 24},
        {"user-data", kArchiveNoHeaderSearch, 512, 1, 12,
         24},  // user data is followed, not searched
        {"prefixed", 0, 1024, 1, 0, 0},
        {"back-to-back", 0, 0, 1, 0, 0},
        {"back-to-back", kArchiveOpenLastInFile, ~uint64_t{0}, 1, 0, 0},
        {"v1-codecs", kArchiveOpenLastInFile, 0, 1, 0, 0},  // nothing follows: the first stands
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.preset) + " flags " + std::to_string(c.flags));
        const Bytes bytes = Preset(c.preset);
        const uint64_t base = c.base == ~uint64_t{0} ? SecondArchiveAt(bytes) : c.base;
        if (c.base == ~uint64_t{0}) {
            ASSERT_NE(base, 0u) << "a second archive in the fixture";
        }
        // Reading the tables shows that the base is right: their offsets count from it, and a
        // wrong base would leave the listfile lookup below without its entry.
        Opened opened(Place(bytes), c.flags | kArchiveReadTablesAtOpen);
        ASSERT_TRUE(opened.ok) << NewestMessage();
        EXPECT_EQ(opened->base, base);
        EXPECT_EQ(opened.Version(), c.version);
        EXPECT_EQ(opened->userDataPosition, c.userDataPosition);
        EXPECT_EQ(opened->userDataSize, c.userDataSize);
        // The expected size comes from the bytes in the file, not from the kept header, which the
        // open may have changed.
        EXPECT_EQ(opened->sectorSize, kSectorSizeBase << (Get16(bytes.data() + base + 14) & 31));
        EXPECT_GT(opened->end, opened->base);
        EXPECT_LE(opened->end, bytes.size());
        EXPECT_EQ(opened->archiveFile->stack->baseOffset, base) << "later reads are base-relative";
        EXPECT_GE(FindHashEntry(*opened.archive, "(listfile)", true), 0)
            << "tables read at the base";
        // The kept copy of an older header has zeros past byte 43, whatever the file holds there,
        // except for the derived sizes at 44 to 51 and 68 to 91. Otherwise archive data could be
        // taken for table offsets.
        if (c.version < 3) {
            EXPECT_EQ(Get64(opened->header + 52), 0u) << "no BET offset below version 3";
            EXPECT_EQ(Get64(opened->header + 60), 0u) << "no HET offset below version 3";
            EXPECT_EQ(Get32(opened->header + 108), 0u);
        }
    }
}

TEST_F(ArchiveHeaderTest, WhatTheOpenSetsOnTheArchive) {
    const std::filesystem::path path = Place(Preset("v1-codecs"));
    for (uint32_t flags : {0u, uint32_t{kArchiveNoSetFileSize}}) {
        Opened opened(path, flags);
        ASSERT_TRUE(opened.ok);
        EXPECT_EQ(opened->setFileSizeOnClose, flags == 0 ? 1 : 0);
        EXPECT_EQ(opened->attributeMask, uint32_t{kAttributeCrc32 | kAttributeMd5});
        EXPECT_EQ(opened->compressionList, std::vector<uint16_t>{System_ZComp::kCodecZlib});
        EXPECT_EQ(opened.handle, opened->Handle());
        EXPECT_EQ(opened->tablesLoaded, 0) << "tables only with 0x800";
    }
}

TEST_F(ArchiveHeaderTest, HeaderBehindOtherDataNeedsTheSearch) {
    const std::filesystem::path path = Place(Preset("prefixed"));
    {
        Opened opened(path, 0);
        ASSERT_TRUE(opened.ok);
        EXPECT_EQ(opened->base, 1024u);
    }
    // Without the search the bytes at 0 are the one candidate, and they belong to the prefix.
    Opened opened(path, kArchiveNoHeaderSearch);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(ZFileLastError.load(), uint32_t{ZFILE_ERROR_NOT_ARCHIVE});
    EXPECT_NE(NewestMessage().find("OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - "), std::string::npos);
}

TEST_F(ArchiveHeaderTest, ArchiveAppendedToAProgramOpensAndTheProgramAloneDoesNot) {
    const std::string program = "/usr/bin/python3";
    const Bytes bytes = Layout(R"({"version": 1, "prefix_file": ")" + program +
                             R"(", "files": [{"name": "a.txt", "data": "appended"}]})");
    const uint64_t programSize = std::filesystem::file_size(program);
    ASSERT_GT(bytes.size(), programSize);
    Opened appended(Place(bytes), kArchiveReadTablesAtOpen);
    ASSERT_TRUE(appended.ok) << NewestMessage();
    // The search stops on multiples of 512, so the archive is found at the program's size rounded
    // up: 1000 bytes would give 1024.
    EXPECT_EQ(appended->base, (programSize + 511) / 512 * 512);
    EXPECT_GE(FindHashEntry(*appended.archive, "a.txt", true), 0);

    Opened alone(program, 0);
    EXPECT_FALSE(alone.ok);
    EXPECT_EQ(ZFileLastError.load(), uint32_t{ZFILE_ERROR_NOT_ARCHIVE});
}

// Edits that leave no usable header: each file must give 108, and the search must end.
TEST_F(ArchiveHeaderTest, MalformedHeadersAreNotArchives) {
    struct Case {
        const char* what;
        const char* preset;
        uint32_t flags;
        void (*edit)(Bytes&);
    };
    // With flags 0 a refused header at 0 does not end the open: the search goes on, so nothing
    // later in the file may pass either. The two cases with offsets 0 and 11 turn the search off,
    // because it would otherwise reach the archive at 512. The case that points to the file's end
    // needs no such flag, as the jump leaves that archive behind.
    const Case cases[] = {
        {"v0 with a v1 size", "v0", 0, [](Bytes& b) { Put32(&b[4], 44); }},
        {"v1 with a v2 size", "v1-codecs", 0, [](Bytes& b) { Put32(&b[4], 68); }},
        {"v2 of 52 bytes", "v2-44", 0, [](Bytes& b) { Put32(&b[4], 52); }},
        {"v3 shorter than 208", "v3", 0,
         [](Bytes& b) {
             Put32(&b[4], 200);
             Redigest(&b[0]);
         }},
        {"hash table at 0", "v1-codecs", 0, [](Bytes& b) { Put32(&b[16], 0); }},
        {"hash table past the file", "v1-codecs", 0,
         [](Bytes& b) { Put32(&b[16], static_cast<uint32_t>(b.size() + 1)); }},
        {"block table at the hash table", "v1-codecs", 0,
         [](Bytes& b) { Put32(&b[20], Get32(&b[16])); }},
        {"block table before the hash table", "v1-codecs", 0,
         [](Bytes& b) { Put32(&b[20], Get32(&b[16]) - 16); }},
        {"block table past the file (bits 32-47)", "v1-codecs", 0,
         [](Bytes& b) { Put16(&b[42], 1); }},
        {"hi-block table after the block table's end", "hi-block", 0,
         [](Bytes& b) { Put64(&b[32], Get64(&b[32]) + 16); }},
        {"hi-block table before the block table", "hi-block", 0,
         [](Bytes& b) { Put64(&b[32], Get32(&b[20]) - 2); }},
        {"v3 archive larger than the file", "v3", 0,
         [](Bytes& b) {
             Put64(&b[44], b.size() + 1);
             // Without a new digest the open would stop at the digest and the size check would go
             // untried.
             Redigest(&b[0]);
         }},
        {"sector size beyond 32 bits", "v1-codecs", 0, [](Bytes& b) { Put16(&b[14], 23); }},
        {"user data pointing past the file", "user-data", 0,
         [](Bytes& b) { Put32(&b[8], static_cast<uint32_t>(b.size())); }},
        {"user data in place, no search", "user-data", kArchiveNoHeaderSearch,
         [](Bytes& b) { Put32(&b[8], 0); }},
        {"user data of 11, no search", "user-data", kArchiveNoHeaderSearch,
         [](Bytes& b) { Put32(&b[8], 11); }},
        {"v3 header cut by the file's end", "v3", 0, [](Bytes& b) { b.resize(150); }},
        {"empty file", "v1-codecs", 0, [](Bytes& b) { b.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = Preset(c.preset);
        c.edit(bytes);
        // Cleared for each case, so that the error of the case before cannot stand in for this
        // one.
        ZFileLastError = 0;
        Opened opened(Place(bytes), c.flags);
        EXPECT_FALSE(opened.ok) << "base " << opened->base;
        EXPECT_EQ(ZFileLastError.load(), uint32_t{ZFILE_ERROR_NOT_ARCHIVE});
        EXPECT_EQ(opened.handle, 1u) << "no handle written";
    }
}

// A user-data block that would keep the search in place is skipped like any other non-header.
TEST_F(ArchiveHeaderTest, UserDataThatDoesNotMoveOnIsNoHeader) {
    // The block's own header takes 12 bytes, so 11 is the largest offset that is refused. The
    // search then steps from 0 to 512 and finds the archive there.
    for (uint32_t offset : {0u, 4u, 11u}) {
        SCOPED_TRACE(offset);
        Bytes bytes = Preset("user-data");
        Put32(&bytes[8], offset);
        Opened opened(Place(bytes), 0);
        ASSERT_TRUE(opened.ok);
        EXPECT_EQ(opened->base, 512u);
        EXPECT_EQ(opened->userDataSize, 0u) << "the block was not taken";
    }
}

// A header reached through user data may straddle the first window, or end with the file.
TEST_F(ArchiveHeaderTest, HeaderAcrossTheWindowIsReadWhole) {
    const std::string files = R"("files": [{"name": "a.txt", "data": "across the window"}])";
    // The first window ends at 4096, so these offsets leave 196, 96 and 45 bytes of the 208 a
    // header takes, the last just above the 44 needed to go on. None is a multiple of 512, so only
    // the user-data jump can reach them.
    for (uint32_t at : {3900u, 4000u, 4095u - 44u}) {
        SCOPED_TRACE(at);
        const Bytes bytes = Layout(R"({"version": 3, "user_data": "u", "user_data_header_offset": )" +
                                 std::to_string(at) + ", " + files + "}");
        Opened opened(Place(bytes), kArchiveReadTablesAtOpen);
        ASSERT_TRUE(opened.ok) << NewestMessage();
        EXPECT_EQ(opened->base, at);
        EXPECT_EQ(opened.Version(), 3);
        EXPECT_GE(FindHashEntry(*opened.archive, "a.txt", true), 0);
    }
}

// A header cut by the file's end, in a window buffer that an earlier window filled with the
// rest of that same header: the missing bytes are absent, so the digest cannot match.
TEST_F(ArchiveHeaderTest, BytesPastTheFileEndAreAbsent) {
    const Bytes small = Layout(R"({"version": 3, "files": [{"name": "a.txt", "data": "x"}]})");
    // The offsets and sizes in its header stay below 4096, so the header alone passes the checks
    // in the longer file built below, even though the tables are not copied with it.
    ASSERT_LT(small.size(), 4096u);
    Bytes bytes(4096 + 100, 0);
    std::memcpy(bytes.data(), small.data(), kHeaderCopySize);
    bytes[0] ^= 0xFF;  // no header at 0, but its tail stays in the first window
    // The candidate at 4096 starts a new window of 100 bytes. Had the buffer's old content been
    // used, bytes 100 to 207 of the first header would have completed this one and the digest
    // would have matched.
    std::memcpy(bytes.data() + 4096, small.data(), 100);
    Opened opened(Place(bytes), 0);
    EXPECT_FALSE(opened.ok) << "base " << opened->base;
    EXPECT_EQ(ZFileLastError.load(), uint32_t{ZFILE_ERROR_NOT_ARCHIVE});

    // Now all 208 bytes lie in the file, which shows that the cut alone caused the refusal above.
    bytes.resize(4096 + kHeaderCopySize);
    std::memcpy(bytes.data() + 4096, small.data(), kHeaderCopySize);
    Opened whole(Place(bytes), 0);
    ASSERT_TRUE(whole.ok) << "the same header whole opens";
    EXPECT_EQ(whole->base, 4096u);
}

TEST_F(ArchiveHeaderTest, Version0ArchiveSizeIsTheSmallerOfItsTwo) {
    Bytes bytes = Preset("v0");
    const uint64_t blockEnd = Get32(&bytes[20]) + uint64_t{Get32(&bytes[28])} * 16;
    // One block entry less than the table needs, exactly enough, and far more: the first is kept
    // as stated, the other two give the block table's end.
    for (uint64_t stated : {blockEnd - 16, blockEnd, blockEnd + 4096}) {
        SCOPED_TRACE(stated);
        Put32(&bytes[8], static_cast<uint32_t>(stated));
        // Read as part of a hi-block offset, this would place that table far past the file and the
        // header would be refused.
        Put32(&bytes[32], 0xFFFFFFFF);  // data, not header, in a version-0 archive
        Opened opened(Place(bytes), 0);
        ASSERT_TRUE(opened.ok);
        EXPECT_EQ(opened->end, std::min(stated, blockEnd));
        EXPECT_EQ(Get64(opened->header + 32), 0u) << "no hi-block offset in version 0";
        EXPECT_EQ(Get64(opened->header + 68), Get32(&bytes[20]) - uint64_t{Get32(&bytes[16])});
    }
}

// A repair hook that puts the original header back, counting its calls.
const uint8_t* g_goodHeader = nullptr;
// Counters and log are globals because the hooks are plain function pointers, whose lambdas cannot
// capture. A test resets those it reads.
int g_headerRepairs = 0;
int g_rangeRepairs = 0;
std::string g_repairLog;
const HeaderRepairHooks kRepairingHooks{
    [](KvtArchive&, uint8_t header[kHeaderCopySize], uint64_t, uint32_t, uint32_t) {
        ++g_headerRepairs;
        std::memcpy(header, g_goodHeader, kHeaderCopySize);
        return true;
    },
    [](KvtArchive&, uint64_t, uint32_t) {
        // Reports that nothing was repaired, so the open has to end after this call.
        ++g_rangeRepairs;
        return false;
    },
    [](const char* line) { g_repairLog += line; },
};

TEST_F(ArchiveHeaderTest, BadVersion3DigestFailsUnlessRepaired) {
    const Bytes good = Preset("v3");
    Bytes bad = good;
    bad[100] ^= 0x01;  // inside the digested bytes
    const std::filesystem::path path = Place(bad);
    g_goodHeader = good.data();
    g_headerRepairs = 0;
    // The same damaged file is opened three times: with repair off, as a streamed file, and with
    // repair allowed. Only the last may call the hook.
    RegisterHeaderRepairHooks(&kRepairingHooks);
    {
        Opened opened(path, 0);  // repair disabled
        EXPECT_FALSE(opened.ok);
        EXPECT_EQ(ZFileLastError.load(), uint32_t{ZFILE_ERROR_NOT_ARCHIVE});
        EXPECT_EQ(g_headerRepairs, 0);
    }
    ZFileGetSettings().repairDisabled = 0;
    {
        Opened opened(path, kArchiveStreamed);  // a streamed file is never repaired
        EXPECT_FALSE(opened.ok);
        EXPECT_EQ(g_headerRepairs, 0);
    }
    // Drops the errors of the two refused opens, so the checks below see what the repaired open
    // itself left.
    Quillmar::File::ClearFileErrors();
    Opened opened(path, kArchiveReadTablesAtOpen);
    ASSERT_TRUE(opened.ok);
    EXPECT_EQ(g_headerRepairs, 1);
    EXPECT_EQ(std::memcmp(opened->header, good.data(), kHeaderCopySize), 0);
    EXPECT_TRUE(Quillmar::File::ChainHasSource(Quillmar::File::kSourceArchive))
        << "the digest failure is reported even when repaired";
    const Quillmar::File::FileErrorState* state = Quillmar::File::GetFileErrorState();
    ASSERT_NE(state->head, nullptr);
    EXPECT_STREQ(state->head->raw,
                 ("System_ZFile::s_OpenArchive - Failed to validate archive header hash - " +
                  path.filename().string())
                     .c_str());
}

TEST_F(ArchiveHeaderTest, NoSearchLogsTheWindowAndTriesOneRangeRepair) {
    const Bytes bytes = Preset("prefixed");
    const std::filesystem::path path = Place(bytes);
    RegisterHeaderRepairHooks(&kRepairingHooks);
    ZFileGetSettings().repairDisabled = 0;
    g_rangeRepairs = 0;
    g_repairLog.clear();
    // The bytes at 0 are no header and no search is allowed, so the open logs the window and
    // offers it to the range hook. The hook repairs nothing, which ends the open.
    Opened opened(path, kArchiveNoHeaderSearch);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(g_rangeRepairs, 1);
    const std::string length = std::to_string(std::min<size_t>(bytes.size(), 4096));
    EXPECT_EQ(g_repairLog, "Detected Kelvat header error: file = " + path.string() +
                               ", offset = 0, length = " + length + "\n");

    // Switching repair off stops the range hook; the log hook does not depend on this setting.
    ZFileGetSettings().repairDisabled = 1;
    g_rangeRepairs = 0;
    Opened disabled(path, kArchiveNoHeaderSearch);
    EXPECT_FALSE(disabled.ok);
    EXPECT_EQ(g_rangeRepairs, 0);
}

const StreamedStorageQueries kNothingLocal{
    [](Quillmar::File::StreamRecord*) { return true; },
    [](Quillmar::File::StreamRecord*, int64_t, int64_t) { return false; },
    [](Quillmar::File::StreamRecord*, int64_t, int64_t) { return true; },
};

TEST_F(ArchiveHeaderTest, StreamedFileMustBeLocal) {
    const std::filesystem::path path = Place(Preset("v1-codecs"));
    {
        Opened opened(path, kArchiveStreamed);
        ASSERT_TRUE(opened.ok) << "local when nothing is streamed";
        EXPECT_EQ(opened->flags & kArchiveStreamed, 0u) << "cleared after the open";
    }
    // From here a range counts as not local, until TearDown takes the table out again.
    RegisterStreamedStorageQueries(&kNothingLocal);
    {
        Opened opened(path, 0);
        EXPECT_TRUE(opened.ok) << "asked only with 0x20000";
    }
    Opened opened(path, kArchiveStreamed);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(ZFileLastError.load(), uint32_t{ZFILE_ERROR_NOT_LOCAL});
    EXPECT_EQ(NewestMessage(), "OpenArchive - not local");
}

// Stands above the memory bottom: every read fails, as a range request would, with its source.
int32_t g_failureSource = 0;
bool FailRead(const LayerTables*, IOOperation&) {
    // The source decides the outcome: after a failed read s_OpenArchive looks for the HTTP range
    // source in the error chain.
    Quillmar::File::PushFileError(5, "range request failed", g_failureSource);
    return false;
}
constexpr LayerTables kFailingReads = {kLayerReadBack, nullptr, {{}, {}, {&FailRead}}};

TEST_F(ArchiveHeaderTest, FailedWindowReadIsAnHttpErrorOnlyWhenHttpFailed) {
    const Bytes bytes = Preset("v1-codecs");
    constexpr uint32_t kMask = kLayerMemory | kLayerReadBack;
    LayerSet set = DefaultLayerSet();
    // Swaps in the failing reads and leaves the rest of the default set, so the archive can still
    // be written into memory before the open fails to read it.
    set.readBack = &kFailingReads;
    ComposedTable table;
    ASSERT_TRUE(BuildLayerSet(&table, kMask, set));
    const std::pair<int32_t, uint32_t> cases[] = {
        {Quillmar::File::kSourceHttpRange, ZFILE_ERROR_NOT_LOCAL},
        {Quillmar::File::kSourceFile, ZFILE_ERROR_NOT_ARCHIVE},
    };
    for (const auto& [source, error] : cases) {
        SCOPED_TRACE(source);
        // The HTTP case runs first. Its error, left in the chain, would turn the file case into a
        // not-local one.
        Quillmar::File::ClearFileErrors();
        g_failureSource = source;
        KvtArchive* archive = NewKvtArchive(1);
        IOOperation open;
        HZFILERecord* file = nullptr;
        ASSERT_TRUE(OpenStackOn(table.Top(), kMask, open, &file));
        archive->archiveFile = {file, &CloseFileRecord};
        uint32_t count = static_cast<uint32_t>(bytes.size());
        ASSERT_TRUE(WriteAt(file, bytes.data(), 0, &count));
        std::snprintf(archive->name, sizeof archive->name, "remote.kvt");
        ZFileArchiveHandle handle = 0;
        EXPECT_FALSE(System_ZFile::s_OpenArchive(archive, 0, &handle));
        EXPECT_EQ(ZFileLastError.load(), error);
        if (error == ZFILE_ERROR_NOT_LOCAL) {
            EXPECT_EQ(NewestMessage(), "OpenArchive - HTTP error - remote.kvt");
        }
        DeleteUnclaimedArchive(archive);
    }
}

TEST_F(ArchiveHeaderTest, UnreadableTablesEndTheOpen) {
    struct Case {
        const char* what;
        void (*edit)(Bytes&);
    };
    // The first edit asks for 16777215 entries of 16 bytes, about 256 MiB. The header checks do
    // not measure the block table's length when there is no hi-block table, so both edits come to
    // light when the tables are read.
    const Case cases[] = {
        {"a block table far past the file", [](Bytes& b) { Put32(&b[28], 0x00FFFFFF); }},
        // Stored shorter than its entries, the hash table reads as compressed, which it is not.
        {"more hash entries than the table stores",
         [](Bytes& b) { Put32(&b[24], Get32(&b[24]) * 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = Preset("v1-codecs");
        c.edit(bytes);
        const std::filesystem::path path = Place(bytes);
        {
            Opened opened(path, 0);
            EXPECT_TRUE(opened.ok) << "the header alone is usable";
        }
        Opened opened(path, kArchiveReadTablesAtOpen);
        EXPECT_FALSE(opened.ok);
        EXPECT_EQ(ZFileLastError.load(), uint32_t{ZFILE_ERROR_TABLES_UNREADABLE});
        EXPECT_NE(NewestMessage().find("OpenArchive - INIT TABLE ERROR - "), std::string::npos);
    }
}

TEST(ArchiveHeaderWriting, SectorShiftForSize) {
    // 1000 stays below the first step at 1024, and 6000 is no power of two: it takes the shift of
    // 4096, the next one below.
    const std::pair<uint32_t, uint16_t> cases[] = {{512, 0},   {1000, 0},  {1024, 1}, {4096, 3},
                                                   {16384, 5}, {65536, 7}, {6000, 3}};
    for (const auto& [size, shift] : cases) EXPECT_EQ(SectorShiftFor(size), shift) << size;
}

TEST_F(ArchiveHeaderTest, WrittenHeaderReadsBackAsWritten) {
    // The headers written differ in length, 208, 44 and 32 bytes, and of these only version 3
    // carries a digest that has to follow a change.
    for (const char* preset : {"v3", "v1-codecs", "v0"}) {
        SCOPED_TRACE(preset);
        const Bytes bytes = Preset(preset);
        const std::filesystem::path path = Place(bytes);
        size_t length = 0;
        {
            Opened opened(path, 0, kOpenFileWrite);
            ASSERT_TRUE(opened.ok);
            uint8_t written[kHeaderCopySize];
            length = SerialiseArchiveHeader(*opened.archive, written);
            const uint16_t version = opened.Version();
            EXPECT_EQ(length, version == 0 ? 32u : version == 1 ? 44u : 208u);
            // Size, shift and digest are worked out anew, so equal bytes show that they agree with
            // what the reference writer stores.
            EXPECT_EQ(std::memcmp(written, bytes.data(), length), 0) << "an unchanged archive";
            opened->sectorSize = 4096;
            ASSERT_TRUE(WriteArchiveHeader(*opened.archive));
        }
        // Read after the scope above has destroyed the archive and so closed its file, so that the
        // written bytes are there to be seen.
        const Bytes after = ReadBytes(path);
        EXPECT_EQ(Get16(&after[14]), 3);
        EXPECT_EQ(std::memcmp(after.data() + length, bytes.data() + length, 64), 0)
            << "nothing past the header is written";
        Opened again(path, 0);
        ASSERT_TRUE(again.ok) << "the digest follows the new shift";
        EXPECT_EQ(again->sectorSize, 4096u);
    }
}

}  // namespace
