/*
 * Builds small ELF images in memory, some whole and some with one field spoiled, and checks which
 * version the note reader gets from each. A fixed record is wrapped in a note, the note in a
 * section, and an Elf lays the sections out behind a header with a name table and a section or
 * segment table. The bytes go straight to FindVersionNote, or through a temporary folder to the
 * functions that take a path. Results are compared as text, with "none" for a failed read, so a
 * table row needs one expected string. The last tests turn to linked programs and stored seed
 * files, and set the reader's answer beside those of readelf, pyelftools and the compiled
 * constants.
 */
#include "update/FileVersion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "applog/TestSupport.h"
#include "base/util/Endian.h"
#include "bootstrap/Locator.h"
#include "tests/support/TempFolder.h"

namespace {

using namespace Bootstrapper;
using Quillmar::Util::StoreLittleEndian16;
using Quillmar::Util::StoreLittleEndian32;
using Quillmar::Util::StoreLittleEndian64;
using Bytes = std::vector<uint8_t>;
using vemo::log::test::RunProgram;

// Like Put32 and Put64, overwrites bytes that must already be there: nothing grows the buffer or
// checks the position, so callers size it first.
void Put16(Bytes& b, size_t at, uint16_t v) {
    StoreLittleEndian16(b.data() + at, v);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    StoreLittleEndian32(b.data() + at, v);
}
void Put64(Bytes& b, size_t at, uint64_t v) {
    StoreLittleEndian64(b.data() + at, v);
}

void Append(Bytes& to, const Bytes& what) {
    to.insert(to.end(), what.begin(), what.end());
}
// Pads to a multiple counted from the buffer's own start. Note relies on this: each note is built
// in a buffer of its own, so its padding doesn't depend on where the note later lands. An align of
// 0 would divide by zero.
void Pad(Bytes& b, size_t align) {
    while (b.size() % align != 0) b.push_back(0);
}

// The 52-byte record as a Windows version resource holds it.
Bytes FixedInfo(uint32_t major, uint32_t minor, uint32_t release, uint32_t build,
                uint32_t signature = kFixedFileInfoSignature) {
    // Starts as zeros, so the offsets not written below hold 0.
    Bytes info(kFixedFileInfoSize, 0);
    Put32(info, 0, signature);
    Put32(info, 4, 0x00010000);
    // Two numbers share one word, the first in the upper half: 1 and 10 give 0x0001000A, 2 and
    // 2254 give 0x000208CE. A minor or build above 65535 would spill into its neighbour's half.
    Put32(info, 8, major << 16 | minor);
    Put32(info, 12, release << 16 | build);
    // The same pair again. ParseFixedFileInfo takes its numbers from offsets 8 and 12 and doesn't
    // look here.
    Put32(info, 16, major << 16 | minor);
    Put32(info, 20, release << 16 | build);
    Put32(info, 24, 0x3F);
    Put32(info, 32, 0x40004);
    Put32(info, 36, 1);
    return info;
}

// One note: header, owner padded to 4, description padded to align.
Bytes Note(const std::string& owner, uint32_t type, const Bytes& desc, size_t align = 4,
           int64_t descSizeField = -1) {
    // The header is three 32-bit words: owner size, description size and type.
    Bytes note(12, 0);
    // The size counts the terminating NUL but not the padding, so "Quillmar" is stored as 9, the
    // length FindInNotes compares with.
    Put32(note, 0, uint32_t(owner.size() + 1));
    // A descSizeField of 0 or more replaces the true size, so a note can claim more or less than
    // it holds. The parameter is 64 bits wide so that 0xFFFFFFFF stays positive and distinct from
    // the default of -1.
    Put32(note, 4, descSizeField >= 0 ? uint32_t(descSizeField) : uint32_t(desc.size()));
    Put32(note, 8, type);
    note.insert(note.end(), owner.begin(), owner.end());
    note.push_back(0);
    // The padding covers header and owner together, as the reader counts it: 12 + 9 = 21 bytes
    // become 24, with 4-byte and with 8-byte alignment alike.
    Pad(note, align);
    Append(note, desc);
    // Brings the note's end to where the reader looks for the next one, so that notes can be
    // joined with Append.
    Pad(note, align);
    return note;
}

// A well-formed note of 76 bytes: 24 for header and padded owner, 52 for the record.
Bytes VersionNote(uint32_t major, uint32_t minor, uint32_t release, uint32_t build) {
    return Note(kVersionNoteOwner, kVersionNoteType, FixedInfo(major, minor, release, build));
}

// What one section of a test image holds. The align value goes into the header entry alone; Build
// starts the content on a multiple of 8 whatever it says.
struct Section {
    std::string name;
    uint32_t type = 7;  // a note
    Bytes content;
    uint64_t align = 4;
};

// A small ELF image: the header, each section's bytes, the name table, then the section table
// (and, when asked, one note segment over each note section instead of the section table).
struct Elf {
    bool is64 = true;
    std::vector<Section> sections;
    bool segmentsOnly = false;
    // Changes to the finished image, to spoil one field.
    std::function<void(Bytes&, const Elf&)> spoil;

    // Filled by Build.
    mutable std::vector<uint64_t> offsets;
    // Mutable because Build is const and the test tables hold their cases as const. Spoil
    // callbacks reach these values through SectionHeaderAt, which means nothing before Build has
    // set them. With segmentsOnly this is where the segment table starts.
    mutable uint64_t tableOffset = 0;
    mutable uint64_t namesOffset = 0;

    // These three sizes equal the ones in the reader's kElf32 and kElf64, and the entry sizes are
    // the smallest that TableFits accepts.
    size_t HeaderSize() const { return is64 ? 64 : 52; }
    size_t SectionEntry() const { return is64 ? 64 : 40; }
    size_t SegmentEntry() const { return is64 ? 56 : 32; }
    // Where section i's header is (section 0 is the empty one, the names come last).
    uint64_t SectionHeaderAt(size_t i) const { return tableOffset + i * SectionEntry(); }

    // Lays the image out front to back: contents, names, then the table. The header's table fields
    // are filled in last, when the offsets are known.
    Bytes Build() const {
        Bytes image(HeaderSize(), 0);
        // The fifth byte is the class, 2 for 64-bit and 1 for 32-bit, and the sixth the byte
        // order, 1 for little-endian. The reader checks both before it reads further.
        const uint8_t ident[] = {0x7F, 'E', 'L', 'F', uint8_t(is64 ? 2 : 1), 1, 1};
        std::memcpy(image.data(), ident, sizeof ident);
        Put16(image, 16, 2);              // an executable
        Put16(image, 18, is64 ? 62 : 3);  // x86-64 or i386
        Put32(image, 20, 1);
        // Build can run more than once on the same Elf, as FilesReadAsTheirImages does; leftover
        // offsets would put the new ones at the wrong indexes.
        offsets.clear();
        for (const Section& s : sections) {
            Pad(image, 8);
            offsets.push_back(image.size());
            Append(image, s.content);
        }
        // The leading NUL makes offset 0 the empty name, which is what the zeroed section 0 points
        // at. Real names start at 1.
        Bytes names(1, 0);
        std::vector<uint32_t> nameAt;
        for (const Section& s : sections) {
            // The offset is noted before the name is appended. With the version section alone its
            // name starts at 1 and takes 23 bytes with the NUL, so the table's own name starts at
            // 24.
            nameAt.push_back(uint32_t(names.size()));
            names.insert(names.end(), s.name.begin(), s.name.end());
            names.push_back(0);
        }
        const uint32_t namesName = uint32_t(names.size());
        const std::string own = ".shstrtab";
        names.insert(names.end(), own.begin(), own.end());
        names.push_back(0);
        namesOffset = image.size();
        Append(image, names);
        Pad(image, 8);
        tableOffset = image.size();

        // Entries are written for note sections and skipped for the rest, so count can be smaller
        // than the number of sections. Names don't matter here, since a program header has no name
        // field.
        if (segmentsOnly) {
            size_t count = 0;
            for (size_t i = 0; i < sections.size(); ++i) {
                if (sections[i].type != 7) continue;
                Bytes entry(SegmentEntry(), 0);
                Put32(entry, 0, 4);  // a note segment
                if (is64) {
                    Put64(entry, 8, offsets[i]);
                    Put64(entry, 32, sections[i].content.size());
                    Put64(entry, 48, sections[i].align);
                } else {
                    Put32(entry, 4, uint32_t(offsets[i]));
                    Put32(entry, 16, uint32_t(sections[i].content.size()));
                    Put32(entry, 28, uint32_t(sections[i].align));
                }
                Append(image, entry);
                ++count;
            }
            // A section table offset of 0 makes the reader set the section count to 0 and skip the
            // lookup in section 0, which leads it to the segment search.
            SetTables(image, tableOffset, count, 0, 0, 0);
        } else {
            // The two extra entries are the empty section 0 in front and the name table at the
            // end. One section therefore gives a count of 3 and a name table index of 2.
            const size_t count = sections.size() + 2;
            Append(image, Bytes(SectionEntry(), 0));
            for (size_t i = 0; i < sections.size(); ++i) {
                Append(image, SectionHeader(nameAt[i], sections[i].type, offsets[i],
                                            sections[i].content.size(), sections[i].align));
            }
            // Type 3 marks a string table. Its entry must stay last, because SetTables is given
            // count - 1 as the name index.
            Append(image, SectionHeader(namesName, 3, namesOffset, names.size(), 1));
            SetTables(image, 0, 0, tableOffset, count, count - 1);
        }
        // Runs after the layout is complete, so the callback sees final offsets and nothing
        // written later undoes its change.
        if (spoil) spoil(image, *this);
        return image;
    }

    // One section table entry. Besides the field widths, the offsets differ between the classes,
    // and they must match sectionOffset, sectionSize and sectionAlign in the reader's tables, or
    // good images would stop reading.
    Bytes SectionHeader(uint32_t name, uint32_t type, uint64_t offset, uint64_t size,
                        uint64_t align) const {
        Bytes entry(SectionEntry(), 0);
        Put32(entry, 0, name);
        Put32(entry, 4, type);
        if (is64) {
            Put64(entry, 8, 2);  // allocated
            Put64(entry, 24, offset);
            Put64(entry, 32, size);
            Put64(entry, 48, align);
        } else {
            Put32(entry, 8, 2);
            Put32(entry, 16, uint32_t(offset));
            Put32(entry, 20, uint32_t(size));
            Put32(entry, 32, uint32_t(align));
        }
        return entry;
    }

    // Writes the header fields that lead to both tables. Zeros for an offset and its count mean
    // that the table is absent. The field offsets mirror those in kElf32 and kElf64; the header's
    // own size, at 52 or 40, is stored too, though the reader doesn't use it.
    void SetTables(Bytes& image, uint64_t segments, size_t segmentCount, uint64_t table,
                   size_t count, size_t namesIndex) const {
        if (is64) {
            Put64(image, 32, segments);
            Put64(image, 40, table);
            Put16(image, 52, 64);
            Put16(image, 54, uint16_t(SegmentEntry()));
            Put16(image, 56, uint16_t(segmentCount));
            Put16(image, 58, uint16_t(SectionEntry()));
            Put16(image, 60, uint16_t(count));
            Put16(image, 62, uint16_t(namesIndex));
        } else {
            Put32(image, 28, uint32_t(segments));
            Put32(image, 32, uint32_t(table));
            Put16(image, 40, 52);
            Put16(image, 42, uint16_t(SegmentEntry()));
            Put16(image, 44, uint16_t(segmentCount));
            Put16(image, 46, uint16_t(SectionEntry()));
            Put16(image, 48, uint16_t(count));
            Put16(image, 50, uint16_t(namesIndex));
        }
    }
};

// The usual carrier for a note: the right name, the note type and 4-byte alignment. Cases that
// need one of these wrong spell the section out themselves.
Section VersionSection(const Bytes& content) {
    return {kVersionNoteSection, 7, content, 4};
}

std::string Words(const uint32_t w[4]) {
    return std::to_string(w[0]) + "." + std::to_string(w[1]) + "." + std::to_string(w[2]) + "." +
           std::to_string(w[3]);
}

// What the reader finds in an image: the version text, or "none".
std::string ReadImage(const Bytes& image) {
    uint32_t out[4] = {7, 7, 7, 7};
    if (!FindVersionNote(image.data(), image.size(), out)) return "none";
    return Words(out);
}

TEST(FixedFileInfoTest, WordsComeFromTheTwoHalvesOfTheFileVersion) {
    struct Case {
        const char* what;
        Bytes info;
        // Passed to the parser instead of info.size(), so a case can present a complete record as
        // a shorter one.
        size_t size;
        const char* want;
    };
    const Bytes usual = FixedInfo(1, 10, 2, 2254);
    const Bytes wide = FixedInfo(65535, 65535, 65535, 65535);
    // The 28 bytes of 0xAA after the record must not change the result: the parser needs at least
    // 52 bytes and ignores the rest.
    Bytes longer = usual;
    longer.resize(80, 0xAA);
    // The reversed signature is stored as the bytes FE EF 04 BD, which is how a big-endian writer
    // would store the right one; the reader must not accept it.
    const Case cases[] = {
        {"usual", usual, usual.size(), "1.10.2.2254"},
        {"every word full", wide, wide.size(), "65535.65535.65535.65535"},
        {"longer than the record", longer, longer.size(), "1.10.2.2254"},
        {"one byte short", usual, usual.size() - 1, "none"},
        {"empty", usual, 0, "none"},
        {"wrong signature", FixedInfo(1, 10, 2, 2254, 0xFEEF04BE), usual.size(), "none"},
        {"signature in the other byte order", FixedInfo(1, 10, 2, 2254, 0xBD04EFFE), usual.size(),
         "none"},
    };
    for (const Case& c : cases) {
        uint32_t out[4] = {7, 7, 7, 7};
        const bool parsed = ParseFixedFileInfo(c.info.data(), c.size, out);
        EXPECT_EQ(parsed ? Words(out) : std::string("none"), c.want) << c.what;
    }
    // The size is sufficient here, so the refusal can come from the null check alone.
    uint32_t out[4];
    EXPECT_FALSE(ParseFixedFileInfo(nullptr, 52, out));
}

TEST(FindVersionNoteTest, TableOfImages) {
    const Bytes good = VersionNote(1, 10, 2, 2254);
    // Takes 36 bytes: 12 of header, 4 for "GNU" with its NUL, and 20 of description. Its owner
    // size is 4, so the reader steps over it without comparing the name.
    const Bytes other = Note("GNU", 3, Bytes(20, 0x11));
    struct Case {
        const char* what;
        Elf elf;
        const char* want;
    };
    // Images are 64-bit unless a case says otherwise. The spoiled cases below depend on that
    // default.
    auto elf = [](std::vector<Section> sections, bool is64 = true) {
        Elf e;
        e.is64 = is64;
        e.sections = std::move(sections);
        return e;
    };
    // The callbacks use 64-bit field offsets, such as 24, 32 and 48 in a section entry and 58, 60
    // and 62 in the header. Entry 1 is the first section given, since entry 0 is the empty one;
    // with one section, entry 2 is the name table.
    auto spoiled = [](Elf e, std::function<void(Bytes&, const Elf&)> spoil) {
        e.spoil = std::move(spoil);
        return e;
    };
    const Section versionSection = VersionSection(good);
    const Section text{".text", 1, Bytes(64, 0x90), 16};
    // Each failing case breaks one rule of the reader. A claimed description size of 53 fails
    // because 52 bytes remain after offset 24 of the 76-byte note. The owner "Quillmar\x01" is 10
    // bytes with its NUL, so it fails on length before the text is compared. A name table cut to
    // 11 bytes leaves 10 for a name that needs 23. A name table index of 9 is beyond the 3
    // entries, and 200 entries of 64 bytes run past the image.
    std::vector<Case> cases = {
        {"64-bit", elf({text, versionSection}), "1.10.2.2254"},
        {"32-bit", elf({text, versionSection}, false), "1.10.2.2254"},
        {"after another owner's note in the same section", elf({VersionSection([&] {
             // The first note's 36 bytes are a multiple of 4, so the second starts where the
             // reader's walk arrives.
             Bytes b = other;
             Append(b, good);
             return b;
         }())}),
         "1.10.2.2254"},
        {"a longer description",
         elf({VersionSection(Note(kVersionNoteOwner, 1,
                                  [] {
                                      Bytes d = FixedInfo(3, 4, 5, 6);
                                      // The record is followed by zeros up to 64 bytes. The reader
                                      // takes the first 52 and doesn't mind the rest.
                                      d.resize(64, 0);
                                      return d;
                                  }()))}),
         "3.4.5.6"},
        {"65535 in every word", elf({VersionSection(VersionNote(65535, 65535, 65535, 65535))}),
         "65535.65535.65535.65535"},
        {"8-byte note layout", elf({{kVersionNoteSection, 7, good, 8}}), "1.10.2.2254"},
        {"after another owner's note in the 8-byte layout",
         elf({{kVersionNoteSection, 7,
               [] {
                   // Chosen so that the two layouts part ways: header and owner take 17 bytes,
                   // padded to 24 here but to 20 in the 4-byte layout. With the 12-byte
                   // description the next note starts at 40 rather than 32, so a walk on the wrong
                   // alignment would miss it.
                   Bytes b = Note("ABCD", 5, Bytes(12, 0x22), 8);
                   Append(b, Note(kVersionNoteOwner, 1, FixedInfo(7, 8, 9, 10), 8));
                   return b;
               }(),
               8}}),
         "7.8.9.10"},
        {"no note section", elf({text}), "none"},
        {"no sections at all", elf({}), "none"},
        {"notes of others only", elf({{".note.gnu.build-id", 7, other, 4}}), "none"},
        {"our note under another section name", elf({{".note.other", 7, good, 4}}), "none"},
        {"a name that only starts like ours", elf({{".note.quillmar.versionx", 7, good, 4}}),
         "none"},
        {"the section is not a note", elf({{kVersionNoteSection, 1, good, 4}}), "none"},
        {"description under 52 bytes",
         elf({VersionSection(Note(kVersionNoteOwner, 1,
                                  [] {
                                      Bytes d = FixedInfo(1, 10, 2, 2254);
                                      // One byte under the record size. The signature and version
                                      // words are still intact, so the length alone decides.
                                      d.resize(51);
                                      return d;
                                  }()))}),
         "none"},
        {"empty description", elf({VersionSection(Note(kVersionNoteOwner, 1, {}))}), "none"},
        {"bad signature",
         elf({VersionSection(Note(kVersionNoteOwner, 1, FixedInfo(1, 10, 2, 2254, 0)))}), "none"},
        {"wrong owner", elf({VersionSection(Note("Quillmax", 1, FixedInfo(1, 10, 2, 2254)))}),
         "none"},
        {"owner without its terminator",
         elf({VersionSection(Note("Quillmar\x01", 1, FixedInfo(1, 10, 2, 2254)))}), "none"},
        {"wrong type", elf({VersionSection(Note(kVersionNoteOwner, 2, FixedInfo(1, 10, 2, 2254)))}),
         "none"},
        {"description size past the section",
         elf({VersionSection(Note(kVersionNoteOwner, 1, FixedInfo(1, 10, 2, 2254), 4, 53))}),
         "none"},
        {"description size near 4 GiB",
         elf({VersionSection(
             Note(kVersionNoteOwner, 1, FixedInfo(1, 10, 2, 2254), 4, 0xFFFFFFFF))}),
         "none"},
        {"section past the end of the image",
         spoiled(elf({versionSection}),
                 [](Bytes& image, const Elf& e) {
                     // The offset itself is valid, but 8 bytes remain after it for a 76-byte
                     // section.
                     Put64(image, e.SectionHeaderAt(1) + 24, image.size() - 8);
                 }),
         "none"},
        {"section size past the end of the image",
         spoiled(elf({versionSection}),
                 [](Bytes& image, const Elf& e) {
                     Put64(image, e.SectionHeaderAt(1) + 32, uint64_t(1) << 62);
                 }),
         "none"},
        {"section offset that wraps",
         spoiled(elf({versionSection}),
                 [](Bytes& image, const Elf& e) {
                     // Adding the 76-byte size to this offset would wrap round to 71, which looks
                     // valid. The reader compares the offset with the image size first and never
                     // forms that sum.
                     Put64(image, e.SectionHeaderAt(1) + 24, ~uint64_t(0) - 4);
                 }),
         "none"},
        {"odd note alignment",
         spoiled(elf({versionSection}),
                 [](Bytes& image, const Elf& e) { Put64(image, e.SectionHeaderAt(1) + 48, 6); }),
         "none"},
        {"name offset past the name table",
         spoiled(
             elf({versionSection}),
             [](Bytes& image, const Elf& e) { Put32(image, e.SectionHeaderAt(1), 0x7FFFFFFF); }),
         "none"},
        {"name table that ends inside the name",
         spoiled(
             elf({versionSection}),
             [](Bytes& image, const Elf& e) { Put64(image, e.SectionHeaderAt(2) + 32, 1 + 10); }),
         "none"},
        {"name table index past the table",
         spoiled(elf({versionSection}), [](Bytes& image, const Elf&) { Put16(image, 62, 9); }),
         "none"},
        {"section table past the end",
         spoiled(elf({versionSection}), [](Bytes& image, const Elf&) { Put16(image, 60, 200); }),
         "none"},
        {"section entries too small",
         spoiled(elf({versionSection}), [](Bytes& image, const Elf&) { Put16(image, 58, 16); }),
         "none"},
        {"not an ELF image",
         spoiled(elf({versionSection}), [](Bytes& image, const Elf&) { image[1] = 'F'; }), "none"},
        {"unknown class",
         spoiled(elf({versionSection}), [](Bytes& image, const Elf&) { image[4] = 3; }), "none"},
        {"big-endian",
         spoiled(elf({versionSection}), [](Bytes& image, const Elf&) { image[5] = 2; }), "none"},
    };
    // Without section headers, the note segments are searched.
    {
        // Two note segments result, as the text section gets none. The first belongs to another
        // owner, so the search must go on to the second.
        Elf e = elf({text, {".note.gnu.build-id", 7, other, 4}, versionSection});
        e.segmentsOnly = true;
        cases.push_back({"note segments, 64-bit", e, "1.10.2.2254"});
        // The 64-bit case already holds its own copy, so changing e affects the next case alone.
        e.is64 = false;
        cases.push_back({"note segments, 32-bit", e, "1.10.2.2254"});
        // The stated size of 40 is under the 52 of a record, which makes the note malformed and
        // ends the search.
        Elf bad = elf({{"x", 7, Note(kVersionNoteOwner, 1, FixedInfo(1, 2, 3, 4), 4, 40), 4}});
        bad.segmentsOnly = true;
        cases.push_back({"note segment with a short description", bad, "none"});
    }
    // Past 0xFF00 sections the count and the name table's index live in section 0.
    {
        Elf e = spoiled(elf({versionSection}), [](Bytes& image, const Elf& e) {
            // Entry 0 carries the real values: its size field the count of 3, its link field the
            // name table index of 2. The header's 0 and 0xFFFF below tell the reader to look
            // there.
            Put64(image, e.SectionHeaderAt(0) + 32, 3);
            Put32(image, e.SectionHeaderAt(0) + 40, 2);
            Put16(image, 60, 0);
            Put16(image, 62, 0xFFFF);
        });
        cases.push_back({"counts in section 0", e, "1.10.2.2254"});
        Elf huge = spoiled(elf({versionSection}), [](Bytes& image, const Elf& e) {
            // A count this large fails the kMaxHeaders limit before it is multiplied by the entry
            // size, a product that 64 bits couldn't hold.
            Put64(image, e.SectionHeaderAt(0) + 32, ~uint64_t(0));
            Put16(image, 60, 0);
        });
        cases.push_back({"a count in section 0 past the image", huge, "none"});
    }
    for (const Case& c : cases) {
        // Built here rather than in the table, so the offsets a callback reads belong to this
        // case's own Elf.
        const Bytes image = c.elf.Build();
        EXPECT_EQ(ReadImage(image), c.want) << c.what;
    }
}

// Every cut of a good image either reads the same version or nothing; the sanitizers see any
// read past the cut.
TEST(FindVersionNoteTest, TruncatedImagesNeverReadPastTheirEnd) {
    for (const bool is64 : {true, false}) {
        Elf e;
        e.is64 = is64;
        e.sections = {VersionSection(VersionNote(1, 10, 2, 2254))};
        const Bytes image = e.Build();
        // Shows that the uncut image reads, without which "none" at each cut would prove nothing.
        ASSERT_EQ(ReadImage(image), "1.10.2.2254");
        // The section table is the last thing in the image, so losing even one byte makes it fail
        // the bounds check. That is why "none" is expected at each length, 0 included.
        for (size_t cut = 0; cut < image.size(); ++cut) {
            // A separate buffer of exactly the cut length, so that a read past it leaves the
            // allocation instead of landing in the rest of the good image.
            const Bytes shorter(image.begin(), image.begin() + cut);
            EXPECT_EQ(ReadImage(shorter), "none") << "cut at " << cut;
        }
    }
    // A null image counts as empty whatever size is claimed. The sevens must survive, because
    // FindVersionNote copies its result out after success and not before.
    uint32_t out[4] = {7, 7, 7, 7};
    EXPECT_FALSE(FindVersionNote(nullptr, 100, out));
    EXPECT_EQ(Words(out), "7.7.7.7");
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

class FileVersionFileTest : public ::testing::Test {
protected:
    // Returns the path even when writing fails. The expectation has then already marked the test
    // as failed, and the caller can still use the result in an initializer.
    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::string path = folder_.Path() + "/" + name;
        EXPECT_TRUE(WriteFile(path, bytes)) << path;
        return path;
    }
    tests::TempFolder folder_;
};

TEST_F(FileVersionFileTest, FilesReadAsTheirImages) {
    Elf good;
    good.sections = {VersionSection(VersionNote(1, 10, 2, 2254))};
    Elf wide;
    wide.sections = {VersionSection(VersionNote(65535, 65535, 65535, 65535))};
    Elf bad;
    bad.sections = {VersionSection(Note(kVersionNoteOwner, 1, FixedInfo(1, 10, 2, 2254, 0)))};
    // Has no sections of its own, so the image holds just the empty section 0 and the name table.
    Elf none;
    Bytes truncated = good.Build();
    // Cuts the last byte of the section table; the note itself is still whole.
    truncated.resize(truncated.size() - 1);
    ASSERT_FALSE(folder_.Path().empty());
    ASSERT_EQ(mkdir((folder_.Path() + "/folder").c_str(), 0755), 0);
    // The target is relative to the link's folder and doesn't exist yet. It is written while the
    // cases below are initialized, before the loop opens the link.
    ASSERT_EQ(symlink("good.exe", (folder_.Path() + "/link.exe").c_str()), 0);

    struct Case {
        std::string path;
        const char* want;
    };
    const Case cases[] = {
        {Write("good.exe", good.Build()), "1.10.2.2254"},
        {folder_.Path() + "/link.exe", "1.10.2.2254"},
        {Write("wide.exe", wide.Build()), "65535.65535.65535.65535"},
        {Write("bad.exe", bad.Build()), "none"},
        {Write("none.exe", none.Build()), "none"},
        {Write("truncated.exe", truncated), "none"},
        {Write("empty.exe", {}), "none"},
        {Write("text.exe", Bytes(200, 'a')), "none"},
        {folder_.Path() + "/folder", "none"},
        {folder_.Path() + "/missing.exe", "none"},
        {"", "none"},
    };
    for (const Case& c : cases) {
        // Starts from nonzero values, so the zeros expected after a failure must have been written
        // by QueryFileVersionInfo.
        uint32_t out[4] = {7, 7, 7, 7};
        const bool read = QueryFileVersionInfo(c.path, out);
        EXPECT_EQ(read ? Words(out) : std::string("none"), c.want) << c.path;
        if (!read) {
            EXPECT_EQ(Words(out), "0.0.0.0") << c.path;
        }

        // The caller's value stays as it was on every failure.
        FileVersion version{4, 3, 2, 1};
        // Unlike the words above, the version isn't cleared on failure: GetFileVersion assigns its
        // fields after a successful read.
        EXPECT_EQ(GetFileVersion(c.path, &version), read) << c.path;
        EXPECT_EQ(version.ToString(), read ? c.want : "4.3.2.1") << c.path;
        FileVersion fromText{4, 3, 2, 1};
        EXPECT_EQ(GetFileVersionFromPath(c.path.c_str(), &fromText), read) << c.path;
        EXPECT_EQ(fromText.ToString(), version.ToString()) << c.path;
        // ReadFileVersion has no way to report failure except through the value, so an unreadable
        // file shows as -1 in the four fields.
        const FileVersion registered = ReadFileVersion(c.path);
        EXPECT_EQ(registered.ToString(), read ? c.want : "-1.-1.-1.-1") << c.path;
        EXPECT_EQ(registered.IsReadable(), read) << c.path;
    }
    const std::string path = folder_.Path() + "/good.exe";
    // The file is good, so the null result pointer is what gets refused; two lines on it is the
    // null path.
    EXPECT_FALSE(GetFileVersion(path, nullptr));
    FileVersion version{4, 3, 2, 1};
    EXPECT_FALSE(GetFileVersionFromPath(nullptr, &version));
    EXPECT_EQ(version.ToString(), "4.3.2.1");
}

// The version words of a fixed file-information record given as readelf's hex bytes.
std::string WordsOfHex(const std::string& hex) {
    // Decodes the record without the reader's own parser, so a mistake there can't hide on both
    // sides of a comparison.
    Bytes bytes;
    // Advances by 1 over a space and by 2 over a byte, hence no step in the loop head. The
    // condition keeps two characters available for substr.
    for (size_t at = 0; at + 1 < hex.size();) {
        if (hex[at] == ' ') {
            ++at;
            continue;
        }
        bytes.push_back(uint8_t(std::stoul(hex.substr(at, 2), nullptr, 16)));
        at += 2;
    }
    // Sixteen bytes reach the end of the second version word. A record of 48 bytes thus still
    // yields a version here while our reader refuses it, a difference NotesAddedByObjcopy relies
    // on.
    if (bytes.size() < 16) return "short record";
    auto word = [&](size_t at) {
        return uint32_t(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
    };
    if (word(0) != kFixedFileInfoSignature) return "bad signature";
    const uint32_t w[4] = {word(8) >> 16, word(8) & 0xFFFF, word(12) >> 16, word(12) & 0xFFFF};
    return Words(w);
}

// What binutils lists in the version note's section: "<owner> <size> <version>", or why not.
std::string ReadelfNote(const std::string& path) {
    const auto output = RunProgram({"readelf", "-nW", path});
    if (!output) return "readelf failed";
    // The searches below start from this heading, so notes listed earlier for other sections can't
    // be picked up. The section name has a lowercase "quillmar" and doesn't match the owner
    // search.
    const size_t section = output->find(std::string("notes found in: ") + kVersionNoteSection);
    if (section == std::string::npos) return "no note section";
    const size_t owner = output->find("Quillmar", section);
    const size_t data = output->find("description data:", section);
    if (owner == std::string::npos || data == std::string::npos) return "no owner or data";
    const size_t sizeAt = output->find("0x", owner);
    // Ten characters are "0x" and eight digits, as in 0x00000034 for 52 bytes.
    const std::string size = output->substr(sizeAt, 10);
    const size_t hexAt = data + std::strlen("description data:");
    // Takes the rest of the line after the label, which is where the record's bytes are listed.
    const std::string hex = output->substr(hexAt, output->find('\n', hexAt) - hexAt);
    return "Quillmar " + size + " " + WordsOfHex(hex);
}

// An independent reader of the note and of the build constants the program holds, through
// pyelftools: "note <version>", then "build <n>" and "version <text>" when the symbols exist.
constexpr char kPyelftoolsCheck[] = R"(
import struct, sys
from elftools.elf.elffile import ELFFile
from elftools.elf.sections import NoteSection, SymbolTableSection

with open(sys.argv[1], "rb") as f:
    elf = ELFFile(f)
    section = elf.get_section_by_name(".note.quillmar.version")
    assert isinstance(section, NoteSection), "no note section"
    for note in section.iter_notes():
        if note["n_name"] != "Quillmar":
            continue
        # The description is read from the file: the library decodes type 1 as another owner's.
        f.seek(note["n_offset"] + 12 + (note["n_namesz"] + 3) // 4 * 4)
        desc = f.read(note["n_descsz"])
        sig, _, high, low = struct.unpack_from("<4I", desc)
        assert sig == 0xFEEF04BD and len(desc) == 52
        print("note %d.%d.%d.%d" % (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF))
    symbols = elf.get_section_by_name(".symtab")
    assert isinstance(symbols, SymbolTableSection)

    def read(name, size):
        found = symbols.get_symbol_by_name(name)
        if not found:
            return None
        where = elf.get_section(found[0]["st_shndx"])
        f.seek(where["sh_offset"] + found[0]["st_value"] - where["sh_addr"])
        return f.read(size)

    build = read("_ZN12Bootstrapper18kBootstrapperBuildE", 4)
    if build is not None:
        print("build %d" % struct.unpack("<i", build)[0])
    text = read("_ZN12Bootstrapper20kBootstrapperVersionE", 32)
    if text is not None:
        print("version " + text.split(b"\0")[0].decode())
)";

// Returns the script's printed lines unchanged, newlines included, so callers compare the text
// exactly.
std::string PyelftoolsNote(const std::string& path) {
    const auto output = RunProgram({"/usr/bin/python3", "-B", "-c", kPyelftoolsCheck, path});
    return output ? *output : "pyelftools failed";
}

std::string OurNote(const std::string& path) {
    uint32_t out[4];
    return QueryFileVersionInfo(path, out) ? Words(out) : "none";
}

// The programs this build makes carry the version their build setting names, as binutils,
// pyelftools and our reader all read it, and a program's build constants say the same: a
// setup program whose constant lags its note would take itself for outdated after every
// restart.
TEST(BuiltProgramVersionTest, NotesAndConstantsAgree) {
    const std::string setupVersion = "1.10.2." + std::to_string(VASTMOOR_BUILD_NUMBER);
    const std::string nextVersion = "1.10.2." + std::to_string(VASTMOOR_NEXT_BUILD_NUMBER);
    struct Case {
        std::string path;
        std::string version;
        // Whether the program is expected to contain the two constants as symbols. When false, the
        // script must print the note line and nothing else.
        bool constants;
    };
    const Case cases[] = {
        {VASTMOOR_PROGRAM_PATH, setupVersion, true},
        {VASTMOOR_NEXT_PROGRAM_PATH, nextVersion, true},
        {VASTMOOR_AGENT_STUB_PATH, "1.0.0.1300", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OurNote(c.path), c.version) << c.path;
        // 0x34 is 52, the full record size, so a description of another length fails even if its
        // version is right.
        EXPECT_EQ(ReadelfNote(c.path), "Quillmar 0x00000034 " + c.version) << c.path;
        // The part after the last dot: "1.0.0.1300" gives "1300".
        const std::string build = c.version.substr(c.version.rfind('.') + 1);
        // The match covers the whole output in print order, so a second note of this owner would
        // fail it too.
        EXPECT_EQ(PyelftoolsNote(c.path),
                  "note " + c.version + "\n" +
                      (c.constants ? "build " + build + "\nversion " + c.version + "\n" : ""))
            << c.path;
    }
    // With equal versions, a mix-up of the two programs would pass the loop above unnoticed.
    EXPECT_NE(setupVersion, nextVersion);
}

TEST(BuiltProgramVersionTest, ThisProgramReadsAsItsOwnConstants) {
    FileVersion own;
    // The link leads to the running test executable, so this reads the note linked into the test
    // itself.
    ASSERT_TRUE(GetFileVersion("/proc/self/exe", &own));
    EXPECT_EQ(own.ToString(), kBootstrapperVersion);
    EXPECT_EQ(own.build, kBootstrapperBuild);
    EXPECT_EQ(std::string(Locator::BuildVersion()), own.ToString());
    // Ties the compiled constant to the build setting this test was compiled with.
    EXPECT_EQ(kBootstrapperBuild, VASTMOOR_BUILD_NUMBER);
}

// The fuzzer's seeds were made by the assembler, linker and objcopy: a 64-bit and a 32-bit
// object, a linked program, the program with its section table taken away (only the note
// segment is left) and a truncated object.
TEST(FindVersionNoteTest, ImagesMadeByTheToolchain) {
    // An empty variable counts as unset. The seeds are then looked for beside this source file, by
    // cutting __FILE__ at its last slash; a relative __FILE__ works from the matching working
    // directory.
    const char* root = std::getenv("VASTMOOR_SOURCE_DIR");
    const std::string seeds =
        (root != nullptr && *root != 0
             ? std::string(root) + "/update"
             : std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/'))) +
        "/fuzz/VersionNote/";
    const std::pair<const char*, const char*> cases[] = {
        {"elf64-object", "1.10.2.2254"},  {"elf32-object", "1.10.2.2254"},
        {"elf64-program", "1.10.2.2254"}, {"program-headers-only", "1.10.2.2254"},
        {"elf64-truncated", "none"},      {"note-alone", "none"},
    };
    for (const auto& [name, want] : cases) {
        // A missing seed also reads as "none", so a wrong folder shows up in the four cases that
        // want a version.
        EXPECT_EQ(OurNote(seeds + name), want) << name;
    }
}

// Notes put into an ordinary program by objcopy read the same to binutils and to us.
TEST_F(FileVersionFileTest, NotesAddedByObjcopy) {
    ASSERT_FALSE(folder_.Path().empty());
    Bytes shortInfo = FixedInfo(1, 10, 2, 2254);
    // Keeps the signature and both version words but drops the last 4 bytes.
    shortInfo.resize(48);
    struct Case {
        const char* name;
        Bytes note;
        const char* readelf;
        const char* ours;
    };
    // The two columns differ where readelf lists bytes that our reader rejects: the short record
    // still shows its version as 0x30 bytes, and the zero signature still shows its size.
    // "Quillmer" has the right length, so it is the text comparison that refuses it.
    const Case cases[] = {
        {"good", VersionNote(1, 10, 2, 2254), "Quillmar 0x00000034 1.10.2.2254", "1.10.2.2254"},
        {"wide", VersionNote(65535, 65535, 65535, 65535),
         "Quillmar 0x00000034 65535.65535.65535.65535", "65535.65535.65535.65535"},
        {"short", Note(kVersionNoteOwner, 1, shortInfo), "Quillmar 0x00000030 1.10.2.2254", "none"},
        {"unsigned", Note(kVersionNoteOwner, 1, FixedInfo(1, 10, 2, 2254, 0)),
         "Quillmar 0x00000034 bad signature", "none"},
        {"owner", Note("Quillmer", 1, FixedInfo(1, 10, 2, 2254)), "no owner or data", "none"},
    };
    for (const Case& c : cases) {
        const std::string note = Write(std::string(c.name) + ".note", c.note);
        const std::string program = folder_.Path() + "/" + c.name + ".exe";
        // Writes a changed copy and leaves the system program alone. The good and wide cases also
        // need the added section to have the note type, since our reader skips sections of other
        // types.
        ASSERT_TRUE(
            RunProgram({"objcopy", "--add-section", std::string(kVersionNoteSection) + "=" + note,
                        "/usr/bin/true", program}))
            << c.name;
        EXPECT_EQ(ReadelfNote(program), c.readelf) << c.name;
        EXPECT_EQ(OurNote(program), c.ours) << c.name;
    }
    // The unchanged program has no such note, so the versions read above came from the added
    // sections.
    EXPECT_EQ(OurNote("/usr/bin/true"), "none");
}

}  // namespace
