// The listfile and "(attributes)" of archives the reference writer made, read through the
// archive API as the tables load.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/ApiTestSupport.h"
#include "archive/Attributes.h"
#include "archive/Listfile.h"
#include "archive/StreamedStorage.h"
#include "archive/SpecialTestSupport.h"
#include "archive/Tables.h"
#include "base/hash/Md5.h"

namespace {

using namespace Quillmar::Kelvat;
using namespace archive_api_test;
using special_test::FileSpec;
using special_test::LayoutOf;

// Four bytes with the lowest first whatever the host's byte order, as the archive stores its
// numbers: 0x11223344 gives 44 33 22 11.
std::string U32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
}
// The low word goes first, so 0x1234 becomes 34 12 followed by six zero bytes.
std::string U64(uint64_t v) {
    return U32(static_cast<uint32_t>(v)) + U32(static_cast<uint32_t>(v >> 32));
}

// Lets a test look behind the handle at the KvtArchive itself, so that it can check listfile
// counts, attribute kinds and loaded tables as well as what the API returns. A test goes from
// Layout, which builds the file, to Open for a handle and ArchiveOf for the object; each newly
// opened archive needs its own ArchiveOf call.
class SpecialFilesTest : public special_test::SpecialArchiveTest {
protected:
    static KvtArchive& ArchiveOf(ZFileArchiveHandle handle) {
        return *GetArchivePtr(handle, false);
    }
    // The names the listfile gives, special names marked with a leading '*'.
    static std::vector<std::string> Names(KvtArchive& archive) {
        std::vector<std::string> names;
        // A special file carries kSpecialBlockIndex in place of a real block index. The star
        // therefore tells a "(listfile)" taken as a special name from an ordinary entry with the
        // same text.
        for (const KvtListfileEntry& entry : ListfileOf(archive).names) {
            names.push_back((entry.blockIndex == kSpecialBlockIndex ? "*" : "") +
                            std::string(entry.name));
        }
        return names;
    }
    // Uses EXPECT because an ASSERT macro cannot stand in a function that returns a value, so a
    // test goes on after a failed lookup. On a freshly opened archive the first call also loads
    // the tables, and the attributes with them.
    KvtBlockEntry EntryOf(ZFileArchiveHandle handle, const char* name) {
        KvtBlockEntry entry;
        EXPECT_TRUE(GetFileEntry(handle, name, nullptr, 0, nullptr, nullptr, &entry)) << name;
        return entry;
    }
};

// The order fixes the block indices 0 to 3, which the HET-only test relies on. "a;b.txt" is here
// to show that a semicolon is part of a name and does not separate two.
const std::vector<FileSpec> kFiles = {
    {"Data\\A.txt", "alpha"}, {"Data\\Sub\\B.txt", "beta"}, {"c.txt", "gamma"}, {"a;b.txt", "d"}};

TEST_F(SpecialFilesTest, ListfileLineEndsAllGiveTheSameNames) {
    const std::string longName(300, 'x');
    // Every case names the same four files. Only the first two texts list "(listfile)" itself; the
    // others show that the special name turns up without its own line.
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"CR LF", "Data\\A.txt\r\nData\\Sub\\B.txt\r\nc.txt\r\na;b.txt\r\n(listfile)\r\n"},
        {"LF", "Data\\A.txt\nData\\Sub\\B.txt\nc.txt\na;b.txt\n(listfile)\n"},
        {"CR, no last end", "Data\\A.txt\rData\\Sub\\B.txt\rc.txt\ra;b.txt"},
        {"empty lines", "\r\n\r\nData\\A.txt\n\n\r\rData\\Sub\\B.txt\r\n\nc.txt\r\na;b.txt\r\n\r\n"},
        {"repeated, other case", "DATA\\a.txt\r\nData\\A.txt\r\nData\\Sub\\B.txt\r\nc.txt\r\n"
                                 "a;b.txt\r\nC.TXT\r\n"},
        {"line over the name limit", longName + "\r\nData\\A.txt\r\nData\\Sub\\B.txt\r\nc.txt\r\n"
                                                "a;b.txt\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<FileSpec> files = kFiles;
        files.push_back({"(listfile)", c.text});
        // Turning the writer's own listfile off leaves the text of the case as the only one in the
        // archive.
        ScopedArchive archive(Open(Layout(LayoutOf(files, 1, "\"listfile\": false"))));
        KvtArchive& object = ArchiveOf(archive.handle);
        // The capture has to start before AcquireListfile, which prints its complaints while it
        // reads.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(AcquireListfile(object));
        const std::string err = testing::internal::GetCapturedStderr();
        // Empty, repeated and overlong lines are dropped silently; none may be reported as a file
        // that does not exist.
        EXPECT_EQ(err.find("unknown"), std::string::npos) << err;
        const std::vector<std::string> names = Names(object);
        // Four files and the special name. This is an ASSERT because the lines below index up to
        // names[4].
        ASSERT_EQ(names.size(), 5u);
        EXPECT_EQ(names[0], "*(listfile)");
        // The order ignores case: "c.txt" comes before "Data\A.txt" although 'D' is smaller than
        // 'c' in ASCII.
        EXPECT_EQ(names[1], "a;b.txt");
        // When a name is repeated in another case one spelling is kept, and the test does not fix
        // which.
        EXPECT_TRUE(names[2] == "c.txt" || names[2] == "C.TXT") << names[2];
        EXPECT_TRUE(names[3] == "Data\\A.txt" || names[3] == "DATA\\a.txt") << names[3];
        EXPECT_EQ(names[4], "Data\\Sub\\B.txt");
        // Each name is zero-terminated where it stands.
        for (const KvtListfileEntry& entry : ListfileOf(object).names) {
            EXPECT_EQ(std::strlen(entry.name.data()), entry.name.size());
        }
        ReleaseListfile(object);
    }
}

// The result of AcquireListfile answers one question: does every ordinary file have a name? A name
// without a file only costs a message and is dropped, so "ghost.txt" still leaves 4 names and
// true; a file without a name gives false, here with 3 names kept.
TEST_F(SpecialFilesTest, CheckListfileTellsUnknownAndMissingNames) {
    struct Case {
        const char* what;
        std::string listfile;  // "-": no listfile at all
        bool complete;
        std::vector<std::string> lines;  // expected on standard error
        size_t names;                    // ordinary names kept
    } cases[] = {
        {"complete", "Data\\A.txt\r\nData\\Sub\\B.txt\r\nc.txt\r\na;b.txt\r\n", true, {}, 4},
        {"unknown name", "ghost.txt\r\nData\\A.txt\r\nData\\Sub\\B.txt\r\nc.txt\r\na;b.txt\r\n",
         true, {"Listfile references unknown file \"ghost.txt\"!\n"}, 4},
        {"a file missing", "Data\\A.txt\r\nData\\Sub\\B.txt\r\na;b.txt\r\n", false,
         {"has an incomplete listfile!\n"}, 3},
        {"no listfile", "-", false, {"has an incomplete listfile!\n"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<FileSpec> files = kFiles;
        // "-" leaves the file out altogether, which is not the same as storing an empty listfile.
        if (c.listfile != "-") files.push_back({"(listfile)", c.listfile});
        ScopedArchive archive(Open(Layout(LayoutOf(files, 1, "\"listfile\": false"))));
        KvtArchive& object = ArchiveOf(archive.handle);
        testing::internal::CaptureStderr();
        EXPECT_EQ(AcquireListfile(object), c.complete);
        const std::string err = testing::internal::GetCapturedStderr();
        for (const std::string& line : c.lines) EXPECT_NE(err.find(line), std::string::npos) << err;
        // A complete listfile must be silent, so here the whole output is compared and not just
        // searched.
        if (c.lines.empty()) {
            EXPECT_EQ(err, "");
        }
        if (!c.complete) {
            // The complaint names the archive, so that a user with many of them open can tell
            // which one is meant.
            EXPECT_NE(err.find(std::string("Archive \"") + object.name + "\""), std::string::npos);
        }
        size_t ordinary = 0;
        for (const KvtListfileEntry& entry : ListfileOf(object).names) {
            // The special name does not count: it is there whether or not the text has a line for
            // it.
            if (entry.blockIndex != kSpecialBlockIndex) ++ordinary;
        }
        EXPECT_EQ(ordinary, c.names);
        ReleaseListfile(object);
    }
}

// The listfile names only two of the four files, yet the result is true and nothing is called
// incomplete. With a classic hash table the same kind of gap gives false, as the test above shows.
// Names without a file are still found out through the HET.
TEST_F(SpecialFilesTest, ExtendedOnlyArchivesNameThroughTheHetAndCountAsComplete) {
    std::vector<FileSpec> files = kFiles;
    files.push_back({"(listfile)", "Data\\A.txt\r\nghost.txt\r\nc.txt\r\n(listfile)\r\n"});
    // Both parts are needed: the layout's "extended" key puts the HET and BET into the file, and
    // the open flag has them read.
    ScopedArchive archive(Open(Layout(LayoutOf(files, 3, "\"listfile\": false, \"extended\": true")),
                               kArchiveExtendedTables));
    KvtArchive& object = ArchiveOf(archive.handle);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(AcquireListfile(object));
    const std::string err = testing::internal::GetCapturedStderr();
    // If classic hash entries had been loaded, the checks below would pass or fail for the other
    // kind of archive, so the test stops here.
    ASSERT_TRUE(object.hashEntries.empty() && object.het != nullptr) << "not read as HET only";
    EXPECT_NE(err.find("unknown file \"ghost.txt\""), std::string::npos) << err;
    EXPECT_EQ(err.find("incomplete"), std::string::npos) << err;
    EXPECT_EQ(Names(object), (std::vector<std::string>{"*(listfile)", "c.txt", "Data\\A.txt"}));
    // The BET indices are the files' own: A.txt was written first, c.txt third.
    EXPECT_EQ(ListfileOf(object).names[2].blockIndex, 0u);
    EXPECT_EQ(ListfileOf(object).names[1].blockIndex, 2u);
    ReleaseListfile(object);
}

// The "ghost" line works as a tell-tale: its message on standard error shows that the listfile was
// really read, and silence shows that names already held were used again.
TEST_F(SpecialFilesTest, ListfileUsesAreCounted) {
    // The listfile names one file too many, so that every read of it says so.
    std::vector<FileSpec> files = kFiles;
    files.push_back({"(listfile)", "Data\\A.txt\r\nData\\Sub\\B.txt\r\nc.txt\r\na;b.txt\r\nghost\r\n"});
    const auto path = Layout(LayoutOf(files, 1, "\"listfile\": false"));
    for (const uint32_t flags : {0u, uint32_t{kArchiveForWriting}}) {
        SCOPED_TRACE(flags);
        ScopedArchive archive(Open(path, flags));
        KvtArchive& object = ArchiveOf(archive.handle);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(AcquireListfile(object));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("ghost"), std::string::npos);
        // The second use raises the count to 2, so the release that follows must leave the names
        // in place for the first user.
        EXPECT_TRUE(AcquireListfile(object));
        ReleaseListfile(object);
        EXPECT_EQ(ListfileOf(object).names.size(), 5u);
        EXPECT_EQ(object.listfileComplete, 1);
        ReleaseListfile(object);
        ReleaseListfile(object);  // one release too many changes nothing
        // The count stops at 0. If the extra release took it below that, the next acquire and
        // release would no longer balance.
        EXPECT_EQ(object.listfileAcquireCount, 0);
        if (flags & kArchiveForWriting) {
            // Changes may come: the names are read again at the next use.
            EXPECT_EQ(object.listfile, nullptr);
            // The verdict goes with the names; a 1 left over from before a change would vouch for
            // names nobody has read.
            EXPECT_EQ(object.listfileComplete, 0);
            continue;
        }
        // An archive opened for reading cannot change: the names stay for the next use, which
        // reads nothing.
        ASSERT_NE(object.listfile, nullptr);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(AcquireListfile(object));
        // No "ghost" message means that the listfile was not read a second time.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(ListfileOf(object).names.size(), 5u);
        ReleaseListfile(object);
    }
}

// KvtListfile hands out pointers into its text blocks, so adding names must not move earlier text.
// With their terminators the 4000 names take about 819,000 bytes, which forces new blocks along
// the way.
TEST(ListfileNames, AddedNamesStayWhereTheyWereStored) {
    KvtListfile listfile;
    std::vector<const char*> stored;
    const std::string name(200, 'n');
    // Enough names for several text blocks.
    for (int i = 0; i < 4000; ++i) {
        const std::string numbered = name + std::to_string(i);
        stored.push_back(AddListfileName(listfile, numbered, static_cast<uint32_t>(i)));
        ASSERT_NE(stored.back(), nullptr);
    }
    EXPECT_GT(listfile.blocks.size(), 2u);
    // Checked in a second loop, after all the growth, because a pointer into moved text would have
    // looked right just after its own insertion.
    for (int i = 0; i < 4000; ++i) {
        EXPECT_EQ(stored[i], name + std::to_string(i));
        // The entry's view and the returned pointer are the same bytes, not two copies.
        EXPECT_EQ(listfile.names[i].name.data(), stored[i]);
        EXPECT_EQ(listfile.names[i].blockIndex, static_cast<uint32_t>(i));
    }
    for (const auto& block : listfile.blocks) EXPECT_LE(block.used, kListfileBlockSize);
    // A name exactly as long as a block leaves no room for its terminating zero, so it is refused
    // with null instead of being cut.
    EXPECT_EQ(AddListfileName(listfile, std::string(kListfileBlockSize, 'x'), 0), nullptr);
}

// ---- (attributes) ----

// Four block entries: a.txt, b.txt, "(attributes)", then the writer's "(listfile)".
constexpr uint32_t kBlocks = 4;

// An 8-byte header, version then flags, with the caller's bytes behind it. Nothing checks that the
// bytes suit the flags, which lets the tests build files that must be refused.
std::string AttributesOf(uint32_t flags, const std::string& blocks) {
    return U32(kAttributesVersion) + U32(flags) + blocks;
}
// One CRC per block entry in block order, 16 bytes in all: values for a.txt and b.txt, zeros for
// the attributes file and the listfile.
std::string Crcs() {
    return U32(0x11111111) + U32(0x22222222) + U32(0) + U32(0);
}

// Whether a file is accepted depends on its exact length for the kinds its flags name. For 4
// blocks, CRCs alone need 4 x 4 + 8 = 24 bytes, patch bits alone 8 + (4 + 6) / 8 = 9 or 8 + 16 =
// 24, and all four kinds 8 + 16 + 32 + 64 + 1 = 121. With an unknown flag bit the exact length is
// not known, so extra bytes pass up to 4 x 512 + 8 = 2056.
TEST(AttributeFile, SizesAndFormsAreCheckedAgainstTheBlockCount) {
    // 16 bytes for each of the four blocks, 64 in all; only the first digest is not zero.
    const std::string md5s = std::string(16, '\x5a') + std::string(48, '\0');
    struct Case {
        const char* what;
        std::string bytes;
        bool accepted;
    } cases[] = {
        {"CRC32 only, 4n + 8", AttributesOf(kAttributeCrc32, Crcs()), true},
        {"CRC32 only, one byte more", AttributesOf(kAttributeCrc32, Crcs() + "x"), false},
        {"CRC32 only, one byte short", AttributesOf(kAttributeCrc32, Crcs().substr(1)), false},
        {"header only, no blocks", AttributesOf(0, ""), true},
        {"shorter than its header", AttributesOf(0, "").substr(0, 7), false},
        {"patch bits, (n + 6) / 8", AttributesOf(kAttributePatchBit, "\x40"), true},
        {"patch bits, 4n", AttributesOf(kAttributePatchBit, "\x80" + std::string(15, '\0')), true},
        {"patch bits, neither", AttributesOf(kAttributePatchBit, std::string(3, '\0')), false},
        {"every block", AttributesOf(0xF, Crcs() + U64(7) + U64(8) + U64(0) + U64(0) + md5s + "\x40"),
         true},
        {"unknown bit, longer data", AttributesOf(0x10 | kAttributeCrc32, Crcs() + "abc"), true},
        {"unknown bit, over n x 512 + 8",
         AttributesOf(0x10, std::string(kBlocks * 512 + 1, '\0')), false},
        {"unknown bit, at n x 512 + 8", AttributesOf(0x10, std::string(kBlocks * 512, '\0')), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttributeValues values;
        EXPECT_EQ(ParseAttributeFile(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                     c.bytes.size(), kBlocks, values),
                  c.accepted);
    }
}

TEST(AttributeFile, PatchBitsAreReadMostSignificantFirstFromTheBlockStart) {
    // Nine entries: the bits of entries 0 to 7 fill one byte; the last entry has none.
    for (const std::string& block : {std::string("\xA1"), std::string("\xA1") + std::string(35, '\0')}) {
        // For nine entries the short form is (9 + 6) / 8 = 1 byte and the long form 4 x 9 = 36
        // bytes, which is 1 + 35. Both must give the same bits.
        const std::string bytes = AttributesOf(kAttributePatchBit, block);
        AttributeValues values;
        ASSERT_TRUE(ParseAttributeFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                       9, values));
        // 0xA1 is 1010 0001, read from the left: entries 0, 2 and 7 are set. Entry 8 has no bit in
        // the short form and comes out as 0.
        EXPECT_EQ(values.patchBits, (std::vector<uint8_t>{1, 0, 1, 0, 0, 0, 0, 1, 0}));
        // A kind the flags do not name leaves its array empty, not filled with zeros, so that a
        // caller can tell absent from zero.
        EXPECT_TRUE(values.crc32.empty() && values.md5.empty() && values.fileTimes.empty());
    }
}

// Whatever tables the archive is opened with, GetFileEntry must return the same attribute values.
// The block entries carry them in the classic case, and the cases with the keep flags hold the
// arrays as well.
TEST_F(SpecialFilesTest, AttributesReachTheBlockEntriesOfEveryTableKind) {
    const std::string md5 = "0123456789abcdef";
    // The kinds follow each other in the order CRC32, file time, MD5, patch bits, each with one
    // value per block. The final 0x40 is 0100 0000, so the second block, b.txt, has its patch bit
    // set and a.txt does not.
    const std::string all = AttributesOf(
        0xF, Crcs() + U64(0x1234) + U64(0) + U64(0) + U64(0) + md5 + std::string(48, '\0') + "\x40");
    struct Case {
        const char* what;
        int version;
        const char* extra;
        uint32_t flags;
    } cases[] = {
        {"classic", 1, "", 0},
        {"classic, BET built, arrays kept", 1, "",
         kArchiveExtendedTables | kArchiveKeepCrc32 | kArchiveKeepMd5 | kArchiveKeepFileTimes |
             kArchiveKeepPatchBits},
        {"HET and BET, arrays kept", 3, "\"extended\": true",
         kArchiveExtendedTables | kArchiveKeepCrc32 | kArchiveKeepMd5 | kArchiveKeepFileTimes |
             kArchiveKeepPatchBits},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The writer's own listfile is left on here because it is the fourth block; without it the
        // attributes would hold values for one block too many.
        const std::vector<FileSpec> files = {{"a.txt", "aaa"}, {"b.txt", "bbb"}, {"(attributes)", all}};
        ScopedArchive archive(Open(Layout(LayoutOf(files, c.version, c.extra)), c.flags));
        const KvtBlockEntry a = EntryOf(archive.handle, "a.txt");
        const KvtBlockEntry b = EntryOf(archive.handle, "b.txt");
        EXPECT_EQ(a.crc32, 0x11111111u);
        EXPECT_EQ(b.crc32, 0x22222222u);
        EXPECT_EQ(a.fileTime, 0x1234u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.md5), 16), md5);
        EXPECT_EQ(a.patchBit, 0);
        EXPECT_EQ(b.patchBit, 1);
        // 0xF is all four kinds, so none was skipped on the way.
        EXPECT_EQ(ArchiveOf(archive.handle).attributeKinds, 0xFu);
    }
}

// Attributes are an extra: if they are refused or skipped, the digests stay zero but names are
// still found and files still read.
TEST_F(SpecialFilesTest, UnsoundOrSkippedAttributesLeaveTheTablesUsable) {
    // One byte more than the 24 that CRCs for four blocks need, so the length check refuses the
    // file.
    const std::vector<FileSpec> refused = {
        {"a.txt", "aaa"}, {"b.txt", "bbb"}, {"(attributes)", AttributesOf(kAttributeCrc32, Crcs() + "x")}};
    {
        ScopedArchive archive(Open(Layout(LayoutOf(refused))));
        // The capture starts after the open and before the first lookup, because it is the lookup
        // that loads the tables and prints the message.
        testing::internal::CaptureStderr();
        const KvtBlockEntry a = EntryOf(archive.handle, "a.txt");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(a.crc32, 0u);
        EXPECT_EQ(ArchiveOf(archive.handle).attributeKinds, 0u);
        EXPECT_NE(err.find("Unable to read extra attributes: \""), std::string::npos) << err;
        EXPECT_EQ(ReadWhole(archive.handle, "a.txt"), "aaa");
    }
    const std::vector<FileSpec> sound = {
        {"a.txt", "aaa"}, {"b.txt", "bbb"}, {"(attributes)", AttributesOf(kAttributeCrc32, Crcs())}};
    // The setting applies to the whole process, so the archive opened under it gets a scope of its
    // own and is closed before the setting goes back.
    ZFileGetSettings().skipAttributes = 1;
    {
        ScopedArchive archive(Open(Layout(LayoutOf(sound))));
        EXPECT_EQ(EntryOf(archive.handle, "a.txt").crc32, 0u);
    }
    ZFileGetSettings().skipAttributes = 0;
    // The same files without the setting give the CRC, which proves that the zero above came from
    // skipping and not from the data.
    ScopedArchive archive(Open(Layout(LayoutOf(sound))));
    EXPECT_EQ(EntryOf(archive.handle, "a.txt").crc32, 0x11111111u);
}

// The reference writer's attributes carry each file's real digests, so lookups by MD5 find
// exactly the file of that content.
TEST_F(SpecialFilesTest, WrittenDigestsReachTheLookups) {
    const std::vector<std::pair<const char*, const char*>> layouts = {
        {"classic", R"({"version": 1, "attributes": true, "files": [
            {"name": "a.txt", "data": "alpha"}, {"name": "dir\\z.txt", "data": "zeta", "codecs": [2]}]})"},
        {"HET and BET", R"({"version": 3, "extended": true, "attributes": true, "files": [
            {"name": "a.txt", "data": "alpha"}, {"name": "dir\\z.txt", "data": "zeta", "codecs": [2]}]})"},
    };
    for (const auto& [what, layout] : layouts) {
        SCOPED_TRACE(what);
        ScopedArchive archive(Open(Layout(layout), kArchiveExtendedTables | kArchiveKeepCrc32 |
                                                       kArchiveKeepMd5));
        for (const auto& [name, content] : {std::pair{"a.txt", "alpha"}, {"dir\\z.txt", "zeta"}}) {
            // Worked out here from the plain content, independently of the writer. One of the
            // files is stored through a codec, so this also shows that the digests cover a file's
            // contents and not its stored bytes.
            uint8_t md5[16];
            Quillmar::Hash::ComputeMd5(md5, content, std::strlen(content));
            const KvtBlockEntry entry = EntryOf(archive.handle, name);
            EXPECT_EQ(std::memcmp(entry.md5, md5, 16), 0) << name;
            EXPECT_EQ(entry.crc32, crc32(0, reinterpret_cast<const Bytef*>(content),
                                         static_cast<uInt>(std::strlen(content))));
            EXPECT_EQ(GetFileBlockEntry(archive.handle, name, md5, 0, nullptr, nullptr, nullptr,
                                        nullptr, kAnyFileSize),
                      kLookupInArchive);
            // One flipped bit leaves the name right and only the digest wrong. The lookup must
            // then find nothing, so it cannot have gone by the name alone.
            md5[0] ^= 1;
            EXPECT_EQ(GetFileBlockEntry(archive.handle, name, md5, 0, nullptr, nullptr, nullptr,
                                        nullptr, kAnyFileSize),
                      kLookupNotFound);
        }
        EXPECT_EQ(ArchiveOf(archive.handle).attributeKinds,
                  uint32_t{kAttributeCrc32 | kAttributeMd5});
    }
}

// Where the attributes file of the streamed test is stored; every other range is local.
int64_t g_remoteAt = -1;
// Has static storage because a registered table must stay valid for the whole run, even after it
// has been replaced.
const StreamedStorageQueries kAttributesRemote = {
    [](Quillmar::File::StreamRecord*) { return true; },
    [](Quillmar::File::StreamRecord*, int64_t offset, int64_t size) {
        // A range is local unless it contains the remote byte. With that byte at 23, offset 0 and
        // size 23 is local, and size 24 is not.
        return g_remoteAt < offset || g_remoteAt >= offset + size;
    },
    [](Quillmar::File::StreamRecord*, int64_t, int64_t) { return false; },
};

TEST_F(SpecialFilesTest, AStreamedAttributesFileMustBeLocalWhole) {
    const std::vector<FileSpec> files = {
        {"a.txt", "aaa"}, {"b.txt", "bbb"}, {"(attributes)", AttributesOf(kAttributeCrc32, Crcs())}};
    ScopedArchive archive(Open(Layout(LayoutOf(files))));
    KvtArchive& object = ArchiveOf(archive.handle);
    // Looked up while the default queries are still in place. This loads the tables and reads the
    // attributes once, which is why attributeKinds is cleared below.
    const KvtBlockEntry attributes = EntryOf(archive.handle, "(attributes)");
    // Only the very last stored byte is remote, so a check of the header or of the first bytes
    // alone would miss it.
    g_remoteAt = static_cast<int64_t>(object.base + attributes.position + attributes.storedSize - 1);
    object.attributeKinds = 0;
    RegisterStreamedStorageQueries(&kAttributesRemote);
    const bool streamedRead = ReadAttributeFile(object, true);
    // The defaults go back before any result is checked, so no later test can meet a stream.
    RegisterStreamedStorageQueries(nullptr);
    EXPECT_FALSE(streamedRead) << "its last byte is not local";
    EXPECT_EQ(object.attributeKinds, 0u);
    // The same file reads well now, so the refusal above was due to the remote byte alone.
    EXPECT_TRUE(ReadAttributeFile(object, false));
    EXPECT_EQ(object.attributeKinds, uint32_t{kAttributeCrc32});
}

// A classic archive stores no HET, so one has to be built from names. The layout leaves the
// writer's listfile on to supply them.
TEST_F(SpecialFilesTest, ClassicTablesGetAHetFromTheListfileWithExtendedTables) {
    ScopedArchive archive(Open(Layout(LayoutOf(kFiles)), kArchiveExtendedTables));
    KvtArchive& object = ArchiveOf(archive.handle);
    ASSERT_TRUE(InitializeTables(object));
    ASSERT_NE(object.het, nullptr);
    ASSERT_NE(object.bet, nullptr);
    for (const FileSpec& file : kFiles) {
        const int32_t slot = FindHashEntry(object, file.name, true);
        ASSERT_GE(slot, 0) << file.name;
        // Two ways to the same file must agree: the classic lookup gives a slot whose entry holds
        // the block index, and the HET lookup gives that index directly.
        EXPECT_EQ(FindHetEntry(KvtNameHash64(file.name), *object.het, *object.bet),
                  static_cast<int32_t>(object.hashEntries[static_cast<size_t>(slot)].blockIndex))
            << file.name;
    }
}

}  // namespace
