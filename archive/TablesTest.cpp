/*
 * Checks the archive table code: the cipher, name hashes, bit arrays, lookups, and the loading and
 * saving of the classic and extended tables. SmallSet supplies names, hash slots and block
 * entries, ArchiveImage turns them into file bytes, and TestArchive puts those bytes on a
 * memory-backed file for InitializeTables to load. Lookups then run in two steps: a name gives an
 * index through the classic hash table or the HET, and GetBlockEntry turns that index into a block
 * entry. Tests that fill an archive's tables directly set tablesLoaded instead of giving it a
 * file. The last test loads archives written by a separate Python tool and compares them with that
 * tool's own listing.
 */
#include "archive/Tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "applog/TestSupport.h"
#include "archive/ArchiveHeader.h"
#include "archive/KvtArchive.h"
#include "archive/compression/ZComp.h"
#include "archive/io/IOStack.h"
#include "base/hash/Lookup3.h"
#include "base/hash/Md5.h"

namespace {

using namespace Quillmar::Kelvat;
using namespace System_Kelvat;

// Stores the low byte first whatever the host's byte order, so 0x1234 becomes 34 12.
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The low word goes first, which makes the eight bytes one little-endian value.
void Put64(uint8_t* p, uint64_t v) {
    Put32(p, static_cast<uint32_t>(v));
    Put32(p + 4, static_cast<uint32_t>(v >> 32));
}
uint32_t Get32(const uint8_t* p) {
    // The cast matters for the top byte only: a uint8_t promotes to int, and shifting 0x80 or more
    // by 24 there would reach the sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Locale 0 is the neutral one that lookups for another locale may fall back to. The reserved byte
// is 0, unlike in a free entry, where it is 0xFF.
KvtHashEntry HashEntryFor(std::string_view name, uint32_t blockIndex, uint16_t locale = 0,
                          uint8_t platform = 0) {
    return {KvtHashName(name, kHashTypeNameA),
            KvtHashName(name, kHashTypeNameB),
            locale,
            platform,
            0,
            blockIndex};
}
// The block index is what marks the slot free. The other fields are all ones, so a mostly free
// table is one long run of equal bytes and compresses well.
KvtHashEntry FreeEntry() {
    return {~0u, ~0u, 0xFFFF, 0xFF, 0xFF, kHashEntryFree};
}

// An archive object on an in-memory archive file, freed with the test.
struct TestArchive {
    TestArchive() : archive(NewKvtArchive(1)) {}
    ~TestArchive() { DeleteUnclaimedArchive(archive); }
    // Call this before loading, with at least kHeaderCopySize bytes. A failed ASSERT here returns
    // from this method only, so the calling test carries on.
    void SetFile(const std::vector<uint8_t>& bytes) {
        IOOperation open;
        HZFILERecord* file = nullptr;
        ASSERT_TRUE(OpenStack(kLayerMemory, open, &file));
        uint32_t count = static_cast<uint32_t>(bytes.size());
        ASSERT_TRUE(WriteAt(file, bytes.data(), 0, &count));
        // The archive takes over the file record and closes it through CloseFileRecord, so nothing
        // else here may close it.
        archive->archiveFile = {file, &CloseFileRecord};
        // The header goes in exactly as stored. A test that needs it normalised calls
        // NormaliseArchiveHeader itself afterwards.
        std::memcpy(archive->header, bytes.data(), kHeaderCopySize);
    }
    KvtArchive* operator->() const { return archive; }
    KvtArchive& operator*() const { return *archive; }
    KvtArchive* archive;
};

// Writes an archive file from tables given in memory: the header, the classic tables (the hash
// table optionally compressed, an optional hi-block table) and optional HET and BET data, with
// MD5s when a piece size is set.
struct ArchiveImage {
    std::vector<KvtHashEntry> hash;
    std::vector<KvtBlockEntry> blocks;
    // Only 3 selects the longer header size; other values are written with the version 1 size.
    uint16_t version = 1;
    bool compressHash = false;
    // Without this the image keeps just the low 32 bits of the block positions, so a test that
    // sets higher bits must turn it on.
    bool hiBlock = false;
    // Goes into the header as it is. The digests themselves are written to the header for whatever
    // value this has.
    uint32_t md5PieceSize = 0;
    std::vector<uint8_t> hetData, betData;  // serialised, before framing
    bool compressExtended = false;

    // Room kept free at the front for the header, which is copied in last. It must not be less
    // than kHeaderCopySize.
    static constexpr uint64_t kTablesAt = 1024;

    // Tables are appended one after another and their offsets are taken from the file's size at
    // that moment. The header is therefore filled in a side buffer and copied to the front at the
    // end. The order is hash table, block table, optional hi-block values, then BET and HET data.
    std::vector<uint8_t> Build() const {
        std::vector<uint8_t> file(kTablesAt, 0);
        uint8_t header[kHeaderCopySize] = {};
        Put32(header, kArchiveMagic);
        Put32(header + 4, version == 3 ? kHeaderSizeV3 : kHeaderSizeV1);
        Put16(header + 12, version);
        Put32(header + 24, static_cast<uint32_t>(hash.size()));
        Put32(header + 28, static_cast<uint32_t>(blocks.size()));
        Put32(header + 108, md5PieceSize);

        std::vector<uint8_t> plain(hash.size() * kHashEntrySize);
        for (size_t i = 0; i < hash.size(); ++i) {
            uint8_t* p = plain.data() + i * kHashEntrySize;
            Put32(p, hash[i].nameHashA);
            Put32(p + 4, hash[i].nameHashB);
            Put16(p + 8, hash[i].locale);
            p[10] = hash[i].platform;
            p[11] = hash[i].reserved;
            Put32(p + 12, hash[i].blockIndex);
        }
        // Compression has to come before encryption, since enciphered bytes hardly shrink. A
        // reader undoes the two in the opposite order.
        std::vector<uint8_t> stored = compressHash ? Compressed(plain) : plain;
        KvtEncryptBlock(stored.data(), stored.size(), kHashTableKey);
        // The three numbers are header positions: the offset's low 32 bits at 16, its high 16 bits
        // at 40 and the digest at 128.
        Place(file, header, 16, 40, 128, stored);

        std::vector<uint8_t> disk(blocks.size() * kBlockEntrySize);
        std::vector<uint8_t> hi(blocks.size() * 2);
        for (size_t i = 0; i < blocks.size(); ++i) {
            uint8_t* p = disk.data() + i * kBlockEntrySize;
            // A position is split in two: 0x123400003000 leaves 0x00003000 here and 0x1234 in the
            // hi-block array, at the same index.
            Put32(p, static_cast<uint32_t>(blocks[i].position));
            Put32(p + 4, static_cast<uint32_t>(blocks[i].storedSize));
            Put32(p + 8, static_cast<uint32_t>(blocks[i].fileSize));
            Put32(p + 12, blocks[i].flags);
            Put16(hi.data() + 2 * i, static_cast<uint16_t>(blocks[i].position >> 32));
        }
        KvtEncryptBlock(disk.data(), disk.size(), kBlockTableKey);
        Place(file, header, 20, 42, 112, disk);
        if (hiBlock) {
            // This offset is one 64-bit header field, so it is written here and Place is told to
            // write none. The hi-block values are stored without encryption.
            Put64(header + 32, file.size());
            Place(file, header, -1, -1, 144, hi);
        }
        // Taken before the BET and HET are appended, so this size covers the classic tables and
        // leaves the extended ones out. The refusal cases below edit this field to change how long
        // the block table appears to be.
        Put64(header + 44, file.size());
        // PlaceExtended returns the framed length, which the header keeps at 100 for the BET and
        // at 92 for the HET. With no data, both the offset and the length stay 0.
        if (!betData.empty())
            Put64(header + 100,
                  PlaceExtended(file, header, 52, 160, betData, kBetMagic, kBlockTableKey));
        if (!hetData.empty())
            Put64(header + 92,
                  PlaceExtended(file, header, 60, 176, hetData, kHetMagic, kHashTableKey));
        std::memcpy(file.data(), header, kHeaderCopySize);
        return file;
    }

    // The output buffer is only as large as the input, so callers must pass data that shrinks. The
    // length goes in as the buffer's size and comes out as the number of bytes used.
    static std::vector<uint8_t> Compressed(const std::vector<uint8_t>& plain) {
        std::vector<uint8_t> out(plain.size());
        uint32_t length = static_cast<uint32_t>(out.size()), needs = 0;
        const uint16_t list[] = {System_ZComp::kCodecZlib};
        EXPECT_TRUE(System_ZComp::Compress(out.data(), &length, &needs, plain.data(),
                                           static_cast<uint32_t>(plain.size()), 1, list));
        out.resize(length);
        return out;
    }

    // Appends the bytes and records where they start; a negative lowAt or highAt skips that part
    // of the offset. The digest covers the bytes as stored, after compression and encryption, so a
    // reader can check them before undoing either.
    void Place(std::vector<uint8_t>& file, uint8_t* header, int lowAt, int highAt, int md5At,
               const std::vector<uint8_t>& bytes) const {
        const uint64_t offset = file.size();
        if (lowAt >= 0) Put32(header + lowAt, static_cast<uint32_t>(offset));
        if (highAt >= 0) Put16(header + highAt, static_cast<uint16_t>(offset >> 32));
        Quillmar::Hash::ComputeMd5(header + md5At, bytes.data(), bytes.size());
        file.insert(file.end(), bytes.begin(), bytes.end());
    }

    // Adds a clear frame of magic, version and unpacked length in front of the payload; only the
    // payload is enciphered. The digest covers frame and payload together.
    uint64_t PlaceExtended(std::vector<uint8_t>& file, uint8_t* header, int offsetAt, int md5At,
                           const std::vector<uint8_t>& data, uint32_t magic, uint32_t key) const {
        std::vector<uint8_t> payload = compressExtended ? Compressed(data) : data;
        KvtEncryptBlock(payload.data(), payload.size(), key);
        std::vector<uint8_t> framed(kExtTableFramingSize);
        Put32(framed.data(), magic);
        Put32(framed.data() + 4, kExtTableVersion);
        // This is the length before compression. Set against the stored length from the header, it
        // shows whether the payload was compressed.
        Put32(framed.data() + 8, static_cast<uint32_t>(data.size()));
        framed.insert(framed.end(), payload.begin(), payload.end());
        // Must run before Place appends, while the file's size is still the offset at which the
        // frame will start.
        Put64(header + offsetAt, file.size());
        Place(file, header, -1, -1, md5At, framed);
        return framed.size();
    }
};

// Names, their block entries and a hash table of 8 slots holding them.
struct SmallSet {
    std::vector<std::string> names = {"base.dat", "dir\\file.txt", "Setup.db", "(listfile)"};
    ArchiveImage image;
    // Name i gets block i, so tests can expect an index equal to the name's place in the list.
    // Block 1, for example, lies at 0x2000 with 101 stored bytes and a file size of 201.
    SmallSet() {
        image.hash.assign(8, FreeEntry());
        for (uint32_t i = 0; i < names.size(); ++i) {
            // Masking with 7 works because the table has 8 slots, a power of two. A taken slot
            // moves the name on to the next one, and with four names for eight slots that search
            // ends.
            uint32_t slot = KvtHashName(names[i], kHashTypeTableIndex) & 7;
            while (image.hash[slot].blockIndex != kHashEntryFree) slot = (slot + 1) & 7;
            image.hash[slot] = HashEntryFor(names[i], i);
            KvtBlockEntry block;
            block.position = 0x1000 * (i + 1);
            block.storedSize = 100 + i;
            block.fileSize = 200 + i;
            // Odd blocks also carry the ZComp flag, so the set has exactly two different flag
            // values. The BET tests rely on that count.
            block.flags = kBlockExists | (i % 2 ? uint32_t{kBlockZComp} : 0u);
            image.blocks.push_back(block);
        }
    }
    // The text names "(listfile)" itself too, as that is one of the names.
    std::string Listfile() const {
        std::string text;
        for (const std::string& name : names) text += name + "\r\n";
        return text;
    }
};

// ---- Cipher, hashes, bit arrays, sizes ----

TEST(TableCipher, BlocksAreTheWordCipherOverLittleEndianWordsAndLeaveTrailingBytes) {
    // The words of the cipher's pinned vectors, as bytes, plus three trailing bytes.
    const uint32_t plain[] = {0, 1, 2, 3, 0xFFFFFFFF};
    const uint32_t stored[] = {0xc947c97d, 0xd223338a, 0xeb9a5f8e, 0x0f2b9a42, 0xde8327fb};
    std::vector<uint8_t> bytes(sizeof(plain) + 3);
    for (int i = 0; i < 5; ++i) Put32(bytes.data() + 4 * i, plain[i]);
    // Bytes 20 to 22 do not fill a word, so the cipher must leave them as they are in both
    // directions.
    bytes[20] = 0xAA, bytes[21] = 0xBB, bytes[22] = 0xCC;
    const std::vector<uint8_t> original = bytes;
    KvtEncryptBlock(bytes.data(), bytes.size(), kHashTableKey);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Get32(bytes.data() + 4 * i), stored[i]) << i;
    EXPECT_EQ(bytes[20], 0xAA);
    EXPECT_EQ(bytes[22], 0xCC);
    KvtDecryptBlock(bytes.data(), bytes.size(), kHashTableKey);
    EXPECT_EQ(bytes, original);
    // The other key gives other bytes; a length below one word changes nothing.
    std::vector<uint8_t> other = original;
    KvtEncryptBlock(other.data(), other.size(), kBlockTableKey);
    EXPECT_NE(Get32(other.data()), stored[0]);
    uint8_t three[3] = {1, 2, 3};
    KvtEncryptBlock(three, 3, kHashTableKey);
    EXPECT_EQ(three[2], 3);
}

// The hash is taken over a folded copy of the name, in lower case and with backslashes as
// separators, so different spellings of one path hash alike.
TEST(TableHashes, HetNameHashFoldsCaseAndSeparatorsAndCutsAt259Bytes) {
    const std::string folded = "data\\sub\\file.txt";
    EXPECT_EQ(KvtNameHash64("DATA/Sub/File.TXT"),
              Quillmar::Hash::HashLittle2To64(folded.data(), folded.size()));
    EXPECT_NE(KvtNameHash64("a"), KvtNameHash64("b"));
    const std::string longName(259, 'x');
    EXPECT_EQ(KvtNameHash64(longName + "tail"), KvtNameHash64(longName));
    // This name is also 259 bytes long and differs only in its last byte, which shows that byte
    // 259 still counts. The line above shows that byte 260 does not.
    EXPECT_NE(KvtNameHash64(longName.substr(1) + "y"), KvtNameHash64(longName));
}

TEST(TableBits, ArraysAreLeastSignificantBitFirstAcrossBytes) {
    uint8_t bits[12] = {};
    // Five ones from bit 3 fill bits 3 to 7 of byte 0: 0x1F << 3 is 0xF8.
    WriteBits(bits, 3, 5, 0x1F);
    EXPECT_EQ(bits[0], 0xF8);
    WriteBits(bits, 8, 12, 0xABC);  // bytes 1 and the low half of 2
    EXPECT_EQ(bits[1], 0xBC);
    EXPECT_EQ(bits[2], 0x0A);
    // Reads across both fields at once: the five ones are the lowest bits and the 12 bits of 0xABC
    // follow above them.
    EXPECT_EQ(ReadBits(bits, 3, 17), (0xABCull << 5) | 0x1F);
    // A whole 64-bit field that starts inside a byte, beside bits it must not touch.
    WriteBits(bits, 20, 64, 0x8123456789ABCDEFull);
    // The field covers bits 20 to 83 and so touches nine bytes, 2 to 10, one more than a single
    // 64-bit load would reach.
    EXPECT_EQ(ReadBits(bits, 20, 64), 0x8123456789ABCDEFull);
    EXPECT_EQ(ReadBits(bits, 8, 12), 0xABCu);
    // Bits 84 to 87 share byte 10 with the end of the field and must stay clear.
    EXPECT_EQ(bits[10] >> 4, 0);
    // A width of zero reads as 0. A BET with a single flag value has a flag index column of that
    // width.
    EXPECT_EQ(ReadBits(bits, 5, 0), 0u);
    EXPECT_EQ(SignificantBits(0), 0u);
    EXPECT_EQ(SignificantBits(1), 1u);
    EXPECT_EQ(SignificantBits(0x100000000ull), 33u);
}

// In the small cases the table is at most three quarters full: 6 blocks still fit 8 slots, while 7
// need 16. Near 0x10000 that no longer holds, as 0xFFFF blocks keep 0x10000 slots. The size stays
// above the block count in each case, which leaves a free slot to end a probe.
TEST(TableSizes, HashTableSizeForBlockCounts) {
    struct Case {
        uint64_t blocks;
        uint32_t size;
    };
    for (const Case& c : {Case{0, 4},
                          {3, 4},
                          {4, 8},
                          {6, 8},
                          {7, 16},
                          {0x7FFF, 0x10000},
                          {0x8000, 0x10000},
                          {0xFFFF, 0x10000},
                          {0x10000, 0x20000}}) {
        EXPECT_EQ(HashTableSizeFor(c.blocks), c.size) << c.blocks;
    }
}

// ---- Lookups ----

TEST(TableLookups, ClassicProbeMatchesLocaleSkipsDeletedAndStopsAtFree) {
    const std::string name = "art\\logo.png";
    const uint32_t start = KvtHashName(name, kHashTypeTableIndex) & 7;
    // Turns an offset from the name's start slot into a real slot, wrapping at 8, so the cases
    // hold wherever the name happens to hash.
    auto slot = [&](uint32_t k) { return (start + k) & 7; };
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, KvtHashEntry>> entries;  // slot offset from the start
        uint16_t locale;
        bool allowNeutral;
        int32_t expected;  // slot offset, or -1
    };
    const KvtHashEntry deleted = {KvtHashName(name, 1), KvtHashName(name, 2), 0, 0, 0,
                                  kHashEntryDeleted};
    // Takes up a slot without matching, so the probe has to step over it.
    const KvtHashEntry other = HashEntryFor("other", 9);
    const Case cases[] = {
        {"exact locale wins over an earlier neutral",
         {{0, HashEntryFor(name, 1, 0)}, {1, HashEntryFor(name, 2, 0x409)}},
         0x409,
         true,
         1},
        {"the last neutral seen wins",
         {{0, HashEntryFor(name, 1, 0)}, {1, other}, {2, HashEntryFor(name, 2, 0, 0)}},
         0x409,
         true,
         2},
        {"no neutral fallback unless allowed", {{0, HashEntryFor(name, 1, 0)}}, 0x409, false, -1},
        {"another locale is no fallback", {{0, HashEntryFor(name, 1, 0x407)}}, 0x409, true, -1},
        {"deleted entries are skipped", {{0, deleted}, {1, HashEntryFor(name, 3)}}, 0, true, 1},
        {"a free entry ends the probe", {{0, other}, {2, HashEntryFor(name, 3)}}, 0, true, -1},
        {"a free start slot misses at once", {{1, HashEntryFor(name, 3)}}, 0, true, -1},
    };
    for (const Case& c : cases) {
        TestArchive archive;
        archive->hashEntries.assign(8, FreeEntry());
        // Slots that a case does not list stay free, and the probe stops at the first of them.
        for (const auto& [k, entry] : c.entries) archive->hashEntries[slot(k)] = entry;
        archive->locale = c.locale;
        // Marks the tables as present, so the lookup uses the entries set here and does not try to
        // load them from a file.
        archive->tablesLoaded = 1;
        const int32_t found = FindHashEntry(*archive, name, c.allowNeutral);
        EXPECT_EQ(found, c.expected < 0 ? -1 : static_cast<int32_t>(slot(c.expected))) << c.what;
    }
    // A full table without the name comes back round to the start and misses.
    TestArchive full;
    full->hashEntries.assign(4, HashEntryFor("other", 0));
    EXPECT_EQ(FindHashEntry(*full, name, true), -1);
    // The reset state misses everything.
    TestArchive reset;
    ResetTables(*reset);
    EXPECT_EQ(FindHashEntry(*reset, name, true), -1);
}

TEST(TableLookups, HetBuiltFromTheListfileFindsWhatTheClassicTableFinds) {
    SmallSet set;
    TestArchive archive;
    archive->hashEntries = set.image.hash;
    archive->blockEntries = set.image.blocks;
    archive->tablesLoaded = 1;
    // The BET is built first, while the archive still has its classic entries. Building the HET
    // needs those to turn the listed names into block indexes, and drops the hash entries once it
    // succeeds.
    ASSERT_TRUE(BuildBetFromBlockTable(*archive, false));
    // "(listfile)" is listed and special: taken once. "(attributes)" is absent and special:
    // skipped.
    ASSERT_TRUE(BuildHetFromListfile(*archive, set.Listfile(), true));
    ASSERT_TRUE(archive->het);
    // An empty classic table after a successful build or load shows that the HET is in use. The
    // reference archive test tells the two kinds apart this way.
    EXPECT_TRUE(archive->hashEntries.empty());
    for (uint32_t i = 0; i < set.names.size(); ++i) {
        const int32_t index =
            FindHetEntry(KvtNameHash64(set.names[i]), *archive->het, *archive->bet);
        ASSERT_EQ(index, static_cast<int32_t>(i)) << set.names[i];
        KvtBlockEntry entry;
        ASSERT_TRUE(GetBlockEntry(*archive, index, &entry));
        EXPECT_EQ(entry.position, set.image.blocks[i].position);
        EXPECT_EQ(entry.fileSize, set.image.blocks[i].fileSize);
        EXPECT_EQ(entry.storedSize, set.image.blocks[i].storedSize);
        EXPECT_EQ(entry.flags, set.image.blocks[i].flags);
    }
    // Name hashes ignore case, so this finds "base.dat", which is block 0.
    EXPECT_EQ(FindHetEntry(KvtNameHash64("BASE.DAT"), *archive->het, *archive->bet), 0);
    EXPECT_EQ(FindHetEntry(KvtNameHash64("missing"), *archive->het, *archive->bet), -1);
    KvtBlockEntry entry;
    // The four blocks have indexes 0 to 3, so 4 is the first index out of range.
    EXPECT_FALSE(GetBlockEntry(*archive, 4, &entry));
}

// A HET needs one block per name hash, so a repeated hash or a name without a classic entry fails
// the whole build rather than being skipped.
TEST(TableLookups, HetBuildFailsOnOneHashTwiceOrAnUnknownName) {
    struct Case {
        const char* what;
        std::string extra;
    };
    for (const Case& c : {Case{"a name the hash folds onto another", "BASE.DAT\r\n"},
                          Case{"the same name twice", "Setup.db\n"},
                          Case{"a name the archive does not hold", "nowhere.bin\r\n"}}) {
        SmallSet set;
        TestArchive archive;
        archive->hashEntries = set.image.hash;
        archive->blockEntries = set.image.blocks;
        archive->tablesLoaded = 1;
        ASSERT_TRUE(BuildBetFromBlockTable(*archive, false));
        EXPECT_FALSE(BuildHetFromListfile(*archive, set.Listfile() + c.extra, true)) << c.what;
        // A failed build leaves the archive usable as it was: there is no HET, and the eight
        // classic slots are still in place.
        EXPECT_FALSE(archive->het) << c.what;
        EXPECT_EQ(archive->hashEntries.size(), 8u) << c.what << ": classic entries kept";
    }
}

// Columns are as wide as their largest value needs. The highest position, 3 << 33, takes 35 bits,
// and the largest size, 14, takes 4, so an entry has 35 + 4 + 4 = 43 bits. With one flag value
// there is nothing to choose between, and the flag index takes none.
TEST(TableLookups, BetWithOneFlagValueStoresNoFlagIndex) {
    TestArchive archive;
    for (uint64_t i = 0; i < 3; ++i) {
        KvtBlockEntry block;
        block.position = (i + 1) << 33;  // positions beyond 32 bits
        block.fileSize = 7 * i;
        block.storedSize = 7 * i;
        block.flags = kBlockExists | kBlockSingleUnit;
        archive->blockEntries.push_back(block);
    }
    ASSERT_TRUE(BuildBetFromBlockTable(*archive, true));
    const BetTable& bet = *archive->bet;
    EXPECT_EQ(bet.fieldWidth[kBetFlagIndex], 0u);
    EXPECT_EQ(bet.fieldWidth[kBetPosition], 35u);
    EXPECT_EQ(bet.entryWidth, 35u + 4 + 4);
    ASSERT_EQ(bet.flagValues.size(), 1u);
    // Through the serialised form as well.
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(SaveBlockTableToBuffer(bet, 0, bytes));
    // The read returns a table that the caller owns, or null when it refuses the data, hence the
    // FreeBetTable deleter.
    std::unique_ptr<BetTable, void (*)(BetTable*)> back(ReadBetTable(bytes.data(), bytes.size(), 0),
                                                        &FreeBetTable);
    ASSERT_TRUE(back);
    // Replaces the table built above and frees it, so the reference bet must not be used after
    // this line.
    archive->bet = {back.release(), &FreeBetTable};
    for (uint32_t i = 0; i < 3; ++i) {
        KvtBlockEntry entry;
        ASSERT_TRUE(GetBlockEntry(*archive, i, &entry));
        EXPECT_EQ(entry.flags, kBlockExists | kBlockSingleUnit);
        EXPECT_EQ(entry.position, uint64_t{i + 1} << 33);
        EXPECT_EQ(entry.fileSize, 7u * i);
    }
}

// ---- Reading whole archives ----

TEST(TableReading, ClassicTablesLoadPlainCompressedAndWithHiBlockValues) {
    struct Case {
        const char* what;
        bool compress;
        bool hiBlock;
        uint16_t version;
        uint32_t pieces;
    };
    for (const Case& c : {Case{"plain v1", false, false, 1, 0},
                          {"compressed hash table", true, false, 1, 0},
                          {"hi-block values", false, true, 1, 0},
                          {"v3 with MD5s", true, true, 3, 4096}}) {
        SmallSet set;
        set.image.compressHash = c.compress;
        set.image.hiBlock = c.hiBlock;
        set.image.version = c.version;
        set.image.md5PieceSize = c.pieces;
        // Gives block 2 the position 0x123400003000, which reads back correctly only if the loader
        // joins both halves.
        if (c.hiBlock) set.image.blocks[2].position |= uint64_t{0x1234} << 32;
        // 64 slots, mostly free, so that the table compresses.
        std::vector<KvtHashEntry> table(64, FreeEntry());
        for (uint32_t i = 0; i < set.names.size(); ++i) {
            // The start slot depends on the table's size, so the names are placed afresh with a
            // mask of 63; their slots in the 8-slot table would not do.
            uint32_t slot = KvtHashName(set.names[i], kHashTypeTableIndex) & 63;
            while (table[slot].blockIndex != kHashEntryFree) slot = (slot + 1) & 63;
            table[slot] = HashEntryFor(set.names[i], i);
        }
        set.image.hash = table;
        TestArchive archive;
        archive.SetFile(set.image.Build());
        ASSERT_TRUE(InitializeTables(*archive)) << c.what;
        EXPECT_EQ(archive->compressedTables, c.compress ? 1 : 0) << c.what;
        for (uint32_t i = 0; i < set.names.size(); ++i) {
            const int32_t slot = FindHashEntry(*archive, set.names[i], true);
            ASSERT_GE(slot, 0) << c.what << " " << set.names[i];
            KvtBlockEntry entry;
            // The lookup gives a slot in the hash table, not a block. The slot's blockIndex is
            // what leads to the block entry.
            ASSERT_TRUE(GetBlockEntry(*archive, archive->hashEntries[slot].blockIndex, &entry));
            EXPECT_EQ(entry.position, set.image.blocks[i].position) << c.what;
            EXPECT_EQ(entry.flags, set.image.blocks[i].flags) << c.what;
        }
    }
}

// The HET and BET are built in one archive, saved into the image beside the classic tables, and
// loaded again by others. The single file therefore holds both kinds, and the archive's flags
// decide which is read.
TEST(TableReading, ExtendedTablesLoadWithFlag0x400AndClassicOnesOtherwise) {
    SmallSet set;
    TestArchive source;
    source->hashEntries = set.image.hash;
    source->blockEntries = set.image.blocks;
    source->tablesLoaded = 1;
    ASSERT_TRUE(BuildBetFromBlockTable(*source, false));
    ASSERT_TRUE(BuildHetFromListfile(*source, set.Listfile(), false));
    ASSERT_TRUE(SaveHashEntryTableToBuffer(*source->het, set.image.hetData));
    ASSERT_TRUE(SaveBlockTableToBuffer(*source->bet, 0, set.image.betData));
    set.image.version = 3;
    set.image.md5PieceSize = 512;
    {
        const std::vector<uint8_t> file = set.image.Build();
        TestArchive archive;
        archive.SetFile(file);
        archive->flags = kArchiveExtendedTables;
        ASSERT_TRUE(InitializeTables(*archive));
        ASSERT_TRUE(archive->het && archive->bet);
        EXPECT_TRUE(archive->hashEntries.empty());
        // The name folds to "dir\file.txt", the second in the set, so its index is 1.
        EXPECT_EQ(FindHetEntry(KvtNameHash64("dir/FILE.txt"), *archive->het, *archive->bet), 1);
        // Without 0x400 the same file loads its classic tables only.
        TestArchive classic;
        classic.SetFile(file);
        ASSERT_TRUE(InitializeTables(*classic));
        EXPECT_EQ(classic->hashEntries.size(), 8u);
        EXPECT_FALSE(classic->bet);
    }
}

// A refused load must leave a state that lookups can still use and that later calls do not try to
// load again.
TEST(TableReading, RefusedHeadersLeaveTheResetStateAndLoadOnce) {
    struct Case {
        const char* what;
        // Runs on the finished image, so the digests in the header remain those of the unedited
        // tables.
        void (*edit)(std::vector<uint8_t>& file);
    };
    const Case cases[] = {
        {"hash count above the cap",
         [](std::vector<uint8_t>& f) { Put32(f.data() + 24, (1u << 24) + 8); }},
        {"hash count beyond what its stored bytes could hold",
         [](std::vector<uint8_t>& f) { Put32(f.data() + 24, 1u << 20); }},
        {"block count above the cap",
         [](std::vector<uint8_t>& f) { Put32(f.data() + 28, 0x80000000u); }},
        {"block count 0", [](std::vector<uint8_t>& f) { Put32(f.data() + 28, 0); }},
        {"block table stored longer than its entries",
         [](std::vector<uint8_t>& f) { Put64(f.data() + 44, f.size() + 16); }},
        {"hash table after the block table",
         [](std::vector<uint8_t>& f) { Put32(f.data() + 16, Get32(f.data() + 20) + 16); }},
        {"a hash entry pointing past the block table",
         [](std::vector<uint8_t>& f) {
             Put32(f.data() + 28, 2);
             // Shortens the block table to two entries of 16 bytes, in step with the count set
             // above. The hash entries for blocks 2 and 3 now point past its end.
             Put64(f.data() + 44, Get32(f.data() + 20) + 32);
         }},
        {"a flipped table byte under MD5s",
         [](std::vector<uint8_t>& f) { f[Get32(f.data() + 20) + 5] ^= 1; }},
    };
    for (const Case& c : cases) {
        SmallSet set;
        set.image.version = 3;
        set.image.md5PieceSize = 4096;
        std::vector<uint8_t> file = set.image.Build();
        c.edit(file);
        TestArchive archive;
        archive.SetFile(file);
        EXPECT_FALSE(InitializeTables(*archive)) << c.what;
        // The reset state is a single free hash entry and no blocks, so a probe stops at its first
        // slot.
        ASSERT_EQ(archive->hashEntries.size(), 1u) << c.what;
        EXPECT_EQ(archive->hashEntries[0].blockIndex, kHashEntryFree) << c.what;
        EXPECT_TRUE(archive->blockEntries.empty()) << c.what;
        // The mark is set even though the load failed, so the next call returns true at once. Only
        // the first call tells whether the tables were read.
        EXPECT_EQ(archive->tablesLoaded, 1) << c.what;
        EXPECT_TRUE(InitializeTables(*archive)) << c.what << ": loaded, not retried";
        EXPECT_EQ(FindHashEntry(*archive, "base.dat", true), -1) << c.what;
    }
    // A deleted entry in a stored table fails the read too.
    SmallSet set;
    for (KvtHashEntry& entry : set.image.hash) {
        if (entry.blockIndex == kHashEntryFree) {
            // Changed before the image is built, so the digests match the altered table and the
            // four names keep their slots.
            entry.blockIndex = kHashEntryDeleted;
            break;
        }
    }
    TestArchive archive;
    archive.SetFile(set.image.Build());
    EXPECT_FALSE(InitializeTables(*archive));
}

// ---- Extended table data: round trips and refusals ----

struct BuiltTables {
    std::vector<uint8_t> het, bet;
    // Uses EXPECT because the fatal ASSERT macros return from the function and cannot be used in a
    // constructor.
    BuiltTables() {
        SmallSet set;
        TestArchive archive;
        archive->hashEntries = set.image.hash;
        archive->blockEntries = set.image.blocks;
        archive->tablesLoaded = 1;
        EXPECT_TRUE(BuildBetFromBlockTable(*archive, false));
        EXPECT_TRUE(BuildHetFromListfile(*archive, set.Listfile(), false));
        EXPECT_TRUE(SaveHashEntryTableToBuffer(*archive->het, het));
        // The second argument ends up in the saved data at byte 8, where the round trip test looks
        // for it.
        EXPECT_TRUE(SaveBlockTableToBuffer(*archive->bet, 0x400, bet));
    }
};

TEST(TableData, SavedTablesReadBackToTheSameBytes) {
    BuiltTables built;
    std::unique_ptr<HetTable, void (*)(HetTable*)> het(
        ReadHetTable(built.het.data(), built.het.size()), &FreeHetTable);
    std::unique_ptr<BetTable, void (*)(BetTable*)> bet(
        ReadBetTable(built.bet.data(), built.bet.size(), kArchiveKeepCrc32), &FreeBetTable);
    ASSERT_TRUE(het && bet);
    EXPECT_EQ(het->entryCount, 4u);
    // 400 / 75 is 5.33, and the division rounds down to 5 slots, one more than the four entries.
    EXPECT_EQ(het->tableSize, 5u);  // 4 x 100 / 75
    EXPECT_EQ(het->nameHashBits, 64u);
    // A HET slot holds one byte of the 64-bit name hash as its tag, and the BET keeps the other 56
    // bits. A lookup needs both tables to confirm a match.
    EXPECT_EQ(bet->nameHashBits, 56u);
    EXPECT_EQ(bet->flagValues.size(), 2u);
    // The read was asked to keep CRC-32 values, which gives one for each of the four entries.
    EXPECT_EQ(bet->crc32.size(), 4u);
    std::vector<uint8_t> again;
    ASSERT_TRUE(SaveHashEntryTableToBuffer(*het, again));
    EXPECT_EQ(again, built.het);
    ASSERT_TRUE(SaveBlockTableToBuffer(*bet, 0x400, again));
    // Saving what was read must give identical bytes, so neither direction may drop or reorder
    // anything.
    EXPECT_EQ(again, built.bet);
    EXPECT_EQ(Get32(built.bet.data() + 8), 0x400u);
}

// Each case overwrites one 32-bit field of otherwise sound data, and the read must return null.
TEST(TableData, UnsoundHetAndBetDataIsRefused) {
    BuiltTables built;
    struct Case {
        const char* what;
        bool bet;
        // Byte offset of the field in the unframed table data. The HET's tags start at 32, after
        // its fixed fields, and the BET's flag values start at 76.
        size_t at;
        uint32_t value;
    };
    // Used below as the first column's bit offset, which makes that column begin exactly where the
    // entry ends.
    const uint32_t betEntryWidth = Get32(built.bet.data() + 12);
    const Case cases[] = {
        {"HET total size beyond the data", false, 0, static_cast<uint32_t>(built.het.size() + 1)},
        {"HET entry count above the cap", false, 4, (1u << 24) + 1},
        {"HET table size not count x 100 / 75", false, 8, 4},
        {"HET name-hash bits above 64", false, 12, 65},
        {"HET name-hash bits below a tag", false, 12, 7},
        {"HET index width above 32", false, 16, 33},
        {"HET index array beyond the data", false, 28, 0x10000},
        {"HET index array shorter than its slots", false, 28, 0},
        {"BET total size beyond the data", true, 0, static_cast<uint32_t>(built.bet.size() + 1)},
        {"BET entry count above the cap", true, 4, (1u << 24) + 1},
        {"BET entry count beyond the entry array", true, 4, 1000},
        {"BET field width above 64", true, 36, 65},
        {"BET field past the entry width", true, 16, betEntryWidth},
        {"BET flag count beyond the data", true, 72, 0x01000000},
        {"BET name-hash array beyond the data", true, 68, 0x10000},
        {"BET name-hash width above 64", true, 56, 65},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = c.bet ? built.bet : built.het;
        Put32(bytes.data() + c.at, c.value);
        if (c.bet) {
            EXPECT_EQ(ReadBetTable(bytes.data(), bytes.size(), 0), nullptr) << c.what;
        } else {
            EXPECT_EQ(ReadHetTable(bytes.data(), bytes.size()), nullptr) << c.what;
        }
    }
    // An index past the entry count in a used slot; a flag index past the flag count.
    {
        std::vector<uint8_t> het = built.het;
        const uint32_t tableSize = Get32(het.data() + 8), width = Get32(het.data() + 16);
        uint32_t used = 0;
        while (het[32 + used] == 0) ++used;
        // The index array follows the one-byte tags, so it starts at 32 + tableSize. Valid indexes
        // are 0 to 3, and 4 is the first one too many.
        WriteBits(het.data() + 32 + tableSize, uint64_t{used} * width, width, 4);
        EXPECT_EQ(ReadHetTable(het.data(), het.size()), nullptr) << "slot index 4 of 4 entries";
        std::vector<uint8_t> bet = built.bet;
        const uint32_t flagCount = Get32(bet.data() + 72);
        ASSERT_EQ(flagCount, 2u);
        const uint32_t flagAt = Get32(bet.data() + 28), flagWidth = Get32(bet.data() + 48);
        // Two bits can hold the value 2 although only 0 and 1 are valid, which is what allows an
        // index out of range to be written.
        ASSERT_EQ(flagWidth, 2u);
        // The entries follow the flag values at 76 + 4 x 2 = 84. Writing at flagAt changes the
        // flag index of entry 0.
        WriteBits(bet.data() + 76 + 4 * flagCount, flagAt, flagWidth, 2);
        EXPECT_EQ(ReadBetTable(bet.data(), bet.size(), 0), nullptr) << "flag index 2 of 2 values";
        // Entries of no bits, for many entries: nothing in the data stands for them.
        std::vector<uint8_t> empty = built.bet;
        // Bytes 12 to 55 hold the entry width and then the bit offsets and widths of the five
        // columns. The entry count at byte 4 stays at 4.
        std::fill(empty.begin() + 12, empty.begin() + 56, 0);
        Put32(empty.data() + 72, 0);
        EXPECT_EQ(ReadBetTable(empty.data(), empty.size(), kArchiveKeepMd5), nullptr)
            << "entries of no bits";
    }
    // Cut short anywhere, neither parses.
    for (size_t cut : {size_t{0}, size_t{31}, size_t{75}}) {
        EXPECT_EQ(ReadHetTable(built.het.data(), std::min(cut, built.het.size() - 1)), nullptr)
            << cut;
        EXPECT_EQ(ReadBetTable(built.bet.data(), std::min(cut, built.bet.size() - 1), 0), nullptr)
            << cut;
    }
}

// ---- Archives of the independent reference writer ----

struct ListedFile {
    std::string name;
    uint64_t size = 0, stored = 0;
    uint32_t flags = 0;
};

// The reference tool's "list" lines: one flat JSON object each, keys sorted.
std::vector<ListedFile> ParseListing(const std::string& text) {
    // A missing key counts as 0. The keys include their opening quote and the colon and space, so
    // the digits start right after the match, and strtoull stops at the first character that is
    // not one.
    auto number = [](const std::string& line, const char* key) {
        const size_t at = line.find(key);
        return at == std::string::npos
                   ? 0
                   : std::strtoull(line.c_str() + at + std::strlen(key), nullptr, 10);
    };
    std::vector<ListedFile> files;
    size_t from = 0;
    while (from < text.size()) {
        size_t to = text.find('\n', from);
        // The last line may lack a newline; it then ends with the text, and from moves past the
        // end to stop the loop.
        if (to == std::string::npos) to = text.size();
        const std::string line = text.substr(from, to - from);
        from = to + 1;
        const size_t at = line.find("\"name\": \"");
        if (at == std::string::npos) continue;
        ListedFile file;
        // 9 is the length of the key with its opening quote, so i starts at the first character of
        // the name.
        for (size_t i = at + 9; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\') ++i;  // the tool's names escape only backslashes here
            file.name += line[i];
        }
        file.size = number(line, "\"size\": ");
        file.stored = number(line, "\"stored\": ");
        file.flags = static_cast<uint32_t>(number(line, "\"flags\": "));
        files.push_back(file);
    }
    return files;
}

// The archives come from a separate program, so a mistake shared by ArchiveImage and the loader
// would still show up here. The test is skipped unless the source directory is given in the
// environment.
TEST(TableReading, ReferenceWriterArchivesAgreeWithItsListing) {
    const char* sourceDir = std::getenv("VASTMOOR_SOURCE_DIR");
    if (sourceDir == nullptr) GTEST_SKIP() << "VASTMOOR_SOURCE_DIR is not set";
    const std::string tool = (std::filesystem::path(sourceDir) / "tools/kvt_reference.py").string();
    const std::string folder = ::testing::TempDir();
    for (const char* preset : {"v1-codecs", "v2-68", "v3", "v3-md5", "v3-compressed-tables",
                               "hi-block", "enciphered", "locales"}) {
        const std::string path = folder + "/tables-" + preset + ".kvt";
        ASSERT_TRUE(vemo::log::test::RunProgram(
            {"/usr/bin/python3", "-B", tool, "write", "--out", path, "--preset", preset}))
            << preset;
        const auto listing =
            vemo::log::test::RunProgram({"/usr/bin/python3", "-B", tool, "list", path});
        ASSERT_TRUE(listing) << preset;
        const std::vector<ListedFile> files = ParseListing(*listing);
        ASSERT_GE(files.size(), 2u) << preset;
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        // SetFile copies this many bytes for the header, so a shorter file must stop the test
        // here.
        ASSERT_GE(bytes.size(), kHeaderCopySize) << preset;
        ASSERT_EQ(Get32(bytes.data()), kArchiveMagic) << preset << ": header at 0";
        // Loads the same file twice, first with classic tables asked for and then with the
        // extended ones allowed.
        for (uint32_t flags : {0u, uint32_t{kArchiveExtendedTables}}) {
            TestArchive archive;
            archive.SetFile(bytes);
            // SetFile copies the header as stored, so it has to be normalised before the tables
            // are read.
            NormaliseArchiveHeader(archive->header);
            archive->flags = flags;
            ASSERT_TRUE(InitializeTables(*archive)) << preset << " flags " << flags;
            const bool het = archive->hashEntries.empty();
            // Byte 12 is the low byte of the header's version. Archives of another version load
            // their classic tables even when the flag is set.
            EXPECT_EQ(het, flags != 0 && archive->header[12] == 3)
                << preset << ": HET read where one is";
            if (het) {
                EXPECT_EQ(archive->compressedTables,
                          std::string(preset) == "v3-compressed-tables" ? 1 : 0)
                    << preset << ": the mark follows the HET's stored length";
            }
            for (const ListedFile& file : files) {
                // Both ways of looking up end in a block index, so the checks below are the same
                // for either table. A name that is not found leaves -1.
                int32_t index = -1;
                if (het) {
                    index = FindHetEntry(KvtNameHash64(file.name), *archive->het, *archive->bet);
                } else {
                    const int32_t slot = FindHashEntry(*archive, file.name, true);
                    if (slot >= 0)
                        index = static_cast<int32_t>(archive->hashEntries[slot].blockIndex);
                }
                ASSERT_GE(index, 0) << preset << " " << file.name;
                KvtBlockEntry entry;
                ASSERT_TRUE(GetBlockEntry(*archive, index, &entry)) << preset << " " << file.name;
                EXPECT_EQ(entry.fileSize, file.size) << preset << " " << file.name;
                EXPECT_EQ(entry.storedSize, file.stored) << preset << " " << file.name;
                EXPECT_EQ(entry.flags, file.flags) << preset << " " << file.name;
                // The header is at offset 0, so positions count from the start of the file and a
                // block must end within it.
                EXPECT_LE(entry.position + entry.storedSize, bytes.size())
                    << preset << " " << file.name;
            }
        }
        if (std::string(preset) == "locales") {
            TestArchive archive;
            archive.SetFile(bytes);
            NormaliseArchiveHeader(archive->header);
            // InitializeTables is not called here; the first lookup loads the tables by itself.
            const int32_t neutral = FindHashEntry(*archive, "greeting.txt", true);
            archive->locale = 0x409;
            const int32_t local = FindHashEntry(*archive, "greeting.txt", true);
            EXPECT_GE(neutral, 0);
            EXPECT_GE(local, 0);
            EXPECT_NE(local, neutral) << "the archive's locale picks its own entry";
            EXPECT_EQ(archive->hashEntries[local].locale, 0x409);
            archive->locale = 0x407;
            // This name has an entry for 0x407 alone, so it is found only while the archive's
            // locale is 0x407.
            const int32_t only = FindHashEntry(*archive, "only-local.txt", true);
            ASSERT_GE(only, 0);
            EXPECT_EQ(archive->hashEntries[only].locale, 0x407);
            archive->locale = 0;
            // Allowing the neutral fallback does not help, because it accepts only entries with
            // locale 0, not those of another locale.
            EXPECT_EQ(FindHashEntry(*archive, "only-local.txt", true), -1) << "no neutral entry";
        }
    }
}

}  // namespace
