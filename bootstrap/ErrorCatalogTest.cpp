/*
 * Tests the error catalogs at three levels: the reader over small hand-built blobs, the catalogs
 * loaded for the process, and the compiled-in blobs. The hand-built blob starts out valid and gets
 * one fault at a time, so a lost text points to its cause. Translations are compared with their
 * English source through rules extracted from both texts. The last tests write blobs to a
 * temporary directory and run a Python checker over them, first unchanged and then with single
 * bytes altered. Loaded catalogs and the interface language outlive a test, so the tests that set
 * them clear or restore them.
 */
#include "bootstrap/ErrorCatalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bootstrap/Texts.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the child
// runs in the test's own environment.
extern char** environ;

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;

// The languages with a block of their own; enGB and ptPT read the enUS and ptBR blocks.
const char* const kLanguages[] = {"enUS", "deDE", "esES", "esMX", "frFR", "itIT",
                                  "koKR", "plPL", "ptBR", "ruRU", "zhCN", "zhTW"};

// A small blob in the catalog layout, for the cases the compiled-in catalogs cannot show.
struct Blob {
    std::vector<unsigned char> bytes;

    // Appends v lowest byte first whatever the host's byte order: 11 becomes 0B 00 00 00.
    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    // Overwrites four bytes in the same order. They must already exist, since the vector does not
    // grow here.
    void Put(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(v >> (8 * i));
    }
};

// Codes 5 and 7; blocks "enUS" and "deDE" with texts "e5", "e7" and "d5", "d7".
Blob TwoBlockBlob() {
    Blob b;
    for (char c : {'T', 'S', 'T', '\0'}) b.bytes.push_back(static_cast<unsigned char>(c));
    b.U32(2);  // blocks
    b.U32(2);  // codes
    b.U32(5);
    b.U32(7);
    // The table starts at 12 + 2 * 4 = 20, and an entry takes eight bytes: four of name, then four
    // of offset.
    const size_t table = b.bytes.size();
    for (const char* name : {"enUS", "deDE"}) {
        b.bytes.insert(b.bytes.end(), name, name + 4);
        b.U32(0);  // block offset, filled below
    }
    for (int block = 0; block < 2; ++block) {
        // Block offsets count from the start of the blob. The current size is where the next block
        // begins, 36 and then 50, so this must run before the block's own bytes are appended.
        b.Put(table + 8 * block + 4, static_cast<uint32_t>(b.bytes.size()));
        // Text offsets count from the start of their block: 8 skips the two offsets, and 11 also
        // skips the first text with its zero byte.
        b.U32(8);
        b.U32(11);
        const char* texts = block == 0 ? "e5\0e7" : "d5\0d7";
        // Six bytes take in both the zero inside the literal and the one that ends it; strlen
        // would stop after the first text.
        b.bytes.insert(b.bytes.end(), texts, texts + 6);
    }
    return b;
}

TEST(ErrorCatalog, SelectsBlocksByTheirFirstFourCharacters) {
    const Blob b = TwoBlockBlob();
    ErrorCatalog catalog(b.bytes.data(), b.bytes.size());
    EXPECT_STREQ(catalog.Find(5), "e5");  // enUS from the start
    EXPECT_EQ(catalog.Find(6), nullptr);
    EXPECT_TRUE(catalog.SelectLocale("deDE_extra"));
    EXPECT_STREQ(catalog.Find(7), "d7");
    // Another case, too few characters, an empty name and a language without a block are all
    // refused.
    for (const char* name : {"dede", "de", "", "frFR"}) {
        EXPECT_FALSE(catalog.SelectLocale(name)) << name;
        EXPECT_STREQ(catalog.Find(7), "d7") << name;  // the selection stays
    }
}

TEST(ErrorCatalog, BadBlobsHaveNoTexts) {
    // Marks a cut instead of a patch, so no case may use it as a value to write.
    constexpr uint32_t kTruncate = 0xFFFFFFFF;  // cut the blob to `at` bytes instead
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        const char* locale;
        int32_t lostCode;
    };
    // Layout of TwoBlockBlob: codes at 12, locale entries at 20 and 28 (offsets at 24 and 32),
    // the enUS block at 36 (texts from 44), the deDE block at 50 (texts from 58), 64 bytes.
    for (const Case& c : {Case{"no header", 11, kTruncate, "enUS", 5},
                          {"code count past the end", 8, 1000, "enUS", 5},
                          {"block count past the end", 4, 0x10000000, "enUS", 5},
                          {"block offset past the end", 24, 60, "enUS", 5},
                          {"block offset inside the locale table", 24, 20, "enUS", 5},
                          {"text offset past the end", 36, 0x7FFFFFF0, "enUS", 5},
                          {"text without its zero byte", 63, kTruncate, "deDE", 7}}) {
        // A fresh valid blob for each case keeps the faults apart. Two cases are close calls:
        // offset 60 lies inside the 64 bytes, but the block's two text offsets would reach to 68,
        // and a cut to 63 bytes takes only the zero after "d7".
        Blob b = TwoBlockBlob();
        if (c.value == kTruncate) {
            b.bytes.resize(c.at);
        } else {
            b.Put(c.at, c.value);
        }
        ErrorCatalog catalog(b.bytes.data(), b.bytes.size());
        // The result is not checked, because a fault may be noticed here or only in Find. Either
        // way Find must give no text.
        catalog.SelectLocale(c.locale);
        EXPECT_EQ(catalog.Find(c.lostCode), nullptr) << c.what;
    }
    // A blob without an enUS block selects nothing until asked.
    Blob b = TwoBlockBlob();
    // Byte 20 is the name in the first locale entry. Its offset is untouched, so the same block
    // answers under the new name.
    std::memcpy(b.bytes.data() + 20, "frFR", 4);
    ErrorCatalog catalog(b.bytes.data(), b.bytes.size());
    EXPECT_EQ(catalog.Find(5), nullptr);
    EXPECT_TRUE(catalog.SelectLocale("frFR"));
    EXPECT_STREQ(catalog.Find(5), "e5");
}

// The loaded catalog's text, "-" for none.
std::string TextOf(const char* component, int32_t code) {
    // A catalog that is not loaded and a code it lacks give the same mark, so samples compare as
    // plain strings and no null pointer reaches std::string.
    const ErrorCatalog* catalog = FindErrorCatalog(component);
    const char* text = catalog ? catalog->Find(code) : nullptr;
    return text ? text : "-";
}

class LoadedCatalogs : public ::testing::Test {
protected:
    // Runs after a failed test too, so no loaded catalog leaks into the next one.
    void TearDown() override { ClearErrorCatalogs(); }
};

// A few texts of both loaded catalogs.
std::vector<std::string> Sample() {
    return {TextOf("BTS", 12), TextOf("BTS", 1001), TextOf("AGT", 2602), TextOf("AGT", 701)};
}

TEST_F(LoadedCatalogs, SharedAndMissingBlocks) {
    LoadErrorCatalogs("enUS");
    const std::vector<std::string> english = Sample();
    struct Case {
        const char* locale;
        const char* readsAs;
    };
    for (const Case& c : {Case{"ptPT", "ptBR"},
                          {"enGB", "enUS"},
                          {"jaJP", "enUS"},
                          {"de", "enUS"},
                          {"ruRU_x", "ruRU"}}) {
        // The block expected to answer is loaded under its own name first, and its sample is the
        // yardstick for the locale under test.
        LoadErrorCatalogs(c.readsAs);
        const std::vector<std::string> expected = Sample();
        // Guards the comparison below: if ptBR or ruRU silently gave English texts, expected and
        // actual would still agree and prove nothing.
        EXPECT_EQ(expected == english, std::string(c.readsAs) == "enUS") << c.readsAs;
        LoadErrorCatalogs(c.locale);
        // The requested name is kept even when another block supplies the texts: "jaJP" is
        // reported as "jaJP" while its texts are the enUS ones.
        EXPECT_EQ(ErrorCatalogLocale(), c.locale);
        EXPECT_EQ(Sample(), expected) << c.locale;
    }
    EXPECT_EQ(FindErrorCatalog("XYZ"), nullptr);
    ClearErrorCatalogs();
    EXPECT_EQ(FindErrorCatalog("BTS"), nullptr);
    EXPECT_EQ(FindErrorCatalog("AGT"), nullptr);
}

TEST_F(LoadedCatalogs, TakeTheInterfaceLanguageOnceAtLoad) {
    // The interface language is not covered by the fixture's TearDown, so it is saved here and put
    // back at the end.
    const std::string before = CurrentLocaleName();
    SelectLocaleByName("deDE");
    LoadErrorCatalogs();
    EXPECT_EQ(ErrorCatalogLocale(), "deDE");
    const std::string german = TextOf("BTS", 12);
    SelectLocaleByName("frFR");  // later changes of the interface language do not reach them
    EXPECT_EQ(TextOf("BTS", 12), german);
    LoadErrorCatalogs("enUS");
    EXPECT_NE(TextOf("BTS", 12), german);
    SelectLocaleByName(before);
}

// The end of the printf conversion at text[pos] == '%', or 0 when none starts there.
size_t ConversionEnd(const std::string& text, size_t pos) {
    // Gives the index after a run of digits, or i itself when there is none; it never passes the
    // end of the text.
    auto digits = [&](size_t i) {
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        return i;
    };
    // Digits may be an argument position or a width, and only a following '$' tells. In "%1$s"
    // scanning goes on after the '$'; in "%5d" it returns to the 5, which is then read as the
    // width.
    size_t i = digits(pos + 1);
    i = (i > pos + 1 && i < text.size() && text[i] == '$') ? i + 1 : pos + 1;  // "%1$s"
    while (i < text.size() && std::strchr("-+ #0'", text[i])) ++i;
    i = (i < text.size() && text[i] == '*') ? i + 1 : digits(i);
    if (i < text.size() && text[i] == '.') {
        i = (i + 1 < text.size() && text[i + 1] == '*') ? i + 2 : digits(i + 1);
    }
    // Longer modifiers come first. With "h" before "hh", "%hhd" would stop at the second h and not
    // count as a conversion.
    for (const char* length : {"hh", "ll", "h", "l", "L", "z", "j", "t"}) {
        if (text.compare(i, std::strlen(length), length) == 0) {
            i += std::strlen(length);
            break;
        }
    }
    // "%%" counts as a conversion too. A space is a flag, so "5% done" yields "% d", which is how
    // printf would read it.
    if (i < text.size() && std::strchr("diouxXeEfFgGaAcspn%", text[i])) return i + 1;
    return 0;
}

// The end of the {placeholder} at text[pos] == '{', or 0 when none starts there.
size_t PlaceholderEnd(const std::string& text, size_t pos) {
    size_t i = pos + 1;
    auto nameChar = [&](size_t at) {
        return std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_';
    };
    while (i < text.size() && nameChar(i)) ++i;
    // Empty braces have no name and are no placeholder.
    if (i == pos + 1) return 0;
    // The suffixes ReplacePlaceholders also accepts. In "{size:bytes}" the name ends at 5, the
    // suffix at 11, and the result is 12, just past the brace.
    for (const char* suffix : {":bytes", ":bps"}) {
        if (text.compare(i, std::strlen(suffix), suffix) == 0) {
            i += std::strlen(suffix);
            break;
        }
    }
    return (i < text.size() && text[i] == '}') ? i + 1 : 0;
}

// What every translation must keep of its English text: the printf conversions in order (a
// text may end up as a format), the {placeholders}, the literal \n sequences and the product
// names; AGT 2501 names its own locale.
struct TextRules {
    std::vector<std::string> conversions;
    std::vector<std::string> placeholders;
    size_t lineBreaks = 0;
    size_t braces = 0;
    size_t backslashes = 0;
    std::vector<std::string> productNames;

    explicit TextRules(const std::string& text) {
        for (size_t pos = text.find('%'); pos != std::string::npos; pos = text.find('%', pos)) {
            const size_t end = ConversionEnd(text, pos);
            // A stray '%' is recorded as well, so a translation that adds or loses one differs
            // from its source.
            conversions.push_back(end ? text.substr(pos, end - pos) : "%?");
            // Going on from the end of the conversion keeps the second '%' of "%%" from being read
            // as a new start.
            pos = end ? end : pos + 1;
        }
        for (size_t pos = text.find('{'); pos != std::string::npos; pos = text.find('{', pos)) {
            const size_t end = PlaceholderEnd(text, pos);
            if (end) placeholders.push_back(text.substr(pos, end - pos));
            pos = end ? end : pos + 1;
        }
        // Word order differs between languages, so placeholders are compared without regard to
        // order. The conversions stay unsorted, because printf arguments are matched by position.
        std::sort(placeholders.begin(), placeholders.end());
        // Looks for a backslash followed by the letter n, not for a newline character.
        for (size_t pos = 0; (pos = text.find("\\n", pos)) != std::string::npos; pos += 2) {
            ++lineBreaks;
        }
        // Counted apart from the placeholders, so that braces belonging to none of them show up as
        // a surplus.
        braces =
            std::count(text.begin(), text.end(), '{') + std::count(text.begin(), text.end(), '}');
        backslashes = std::count(text.begin(), text.end(), '\\');
        // A name is listed once, in the order of this array, so a translation may move or repeat
        // it but not drop it.
        for (const char* name :
             {"Velmora", "Vastmoor", "Morthane", "Zephrane", "Quorlith", "Brindlemark"}) {
            if (text.find(name) != std::string::npos) productNames.push_back(name);
        }
    }
};

TEST(ErrorCatalogTranslations, KeepWhatTheirTextsNeed) {
    for (const ErrorCatalogComponent* c = kErrorCatalogComponents; c->component; ++c) {
        // Both read the same blob. This one is never switched and stays on enUS, the block a
        // catalog starts with.
        ErrorCatalog english(c->blob, c->size);
        ErrorCatalog translated(c->blob, c->size);
        ASSERT_GT(english.CodeCount(), 0u) << c->component;
        for (const char* language : kLanguages) {
            ASSERT_TRUE(translated.SelectLocale(language)) << c->component << " " << language;
            for (uint32_t i = 0; i < english.CodeCount(); ++i) {
                const int32_t code = english.CodeAt(i);
                SCOPED_TRACE(std::string(c->component) + " " + language + " " +
                             std::to_string(code));
                // Must stop the test, since a std::string cannot be built from null. As enUS is
                // the first language, this has also covered the English text of every code before
                // other languages are compared.
                ASSERT_NE(translated.Find(code), nullptr);
                const std::string source = english.Find(code);
                const std::string text = translated.Find(code);
                ASSERT_FALSE(text.empty());
                const TextRules want(source), got(text);
                EXPECT_EQ(got.conversions, want.conversions);
                EXPECT_EQ(got.placeholders, want.placeholders);
                // Two braces per placeholder means none is left over, as a misspelt "{name" would
                // leave one.
                EXPECT_EQ(got.braces, 2 * got.placeholders.size()) << text;
                EXPECT_EQ(got.lineBreaks, want.lineBreaks);
                // Likewise, a backslash that does not belong to a \n sequence is an error.
                EXPECT_EQ(got.backslashes, got.lineBreaks) << text;
                EXPECT_EQ(got.productNames, want.productNames);
                if (std::string(c->component) == "AGT" && code == 2501) {
                    EXPECT_EQ(text,
                              "(" + std::string(language) + ") PH AGT_ERROR_PID_NOT_FOUND (2501)");
                } else if (std::string(language) != "enUS") {
                    EXPECT_NE(text, source) << "left in English";
                }
            }
        }
    }
}

// Runs a program from an argument vector; its exit status, or -1.
int RunProgram(const std::vector<std::string>& args, const fs::path& output) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the call; the cast is there because
    // posix_spawnp takes non-const char pointers.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Must follow the opening of descriptor 1: actions run in order, and this copies whatever 1
    // refers to by then, so both streams land in the output file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    // A child ended by a signal has no exit status and counts as a failed run.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CatalogChecker : public ::testing::Test {
protected:
    void SetUp() override {
        // ctest names the source tree; run by hand, the tree this file was compiled from.
        const char* source = std::getenv("VASTMOOR_SOURCE_DIR");
        const fs::path root = source ? fs::path(source) : fs::path(__FILE__).parent_path() / "..";
        checker_ = root / "tools" / "check_error_catalogs.py";
        ASSERT_TRUE(fs::exists(checker_)) << checker_;
        // An array rather than a pointer to a literal, because mkdtemp writes the final name into
        // it.
        char pattern[] = "/tmp/error-catalogs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // SetUp may have stopped before the directory was made; dir_ is then still empty.
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    fs::path Write(const std::string& name, const unsigned char* data, size_t size) {
        const fs::path path = dir_ / name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the checker opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), size);
        return path;
    }

    // The checker's exit status over component=file arguments; its report goes to report_.
    int Check(const std::vector<std::string>& catalogs) {
        std::vector<std::string> args = {"python3", checker_.string()};
        args.insert(args.end(), catalogs.begin(), catalogs.end());
        // RunProgram gives -1 when the checker could not run, which differs from both the 0 and
        // the 1 that the tests expect.
        const int status = RunProgram(args, dir_ / "report.txt");
        report_ = ReadFile(dir_ / "report.txt");
        return status;
    }

    fs::path checker_;
    fs::path dir_;
    std::string report_;
};

TEST_F(CatalogChecker, CompiledCatalogsHoldTheirLayout) {
    std::vector<std::string> args;
    for (const ErrorCatalogComponent* c = kErrorCatalogComponents; c->component; ++c) {
        args.push_back(std::string(c->component) + "=" +
                       Write(std::string(c->component) + ".bin", c->blob, c->size).string());
    }
    // Stops the test if the component table is empty or has changed, so the checker is never run
    // over too few catalogs.
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(Check(args), 0) << report_;
}

// The checker itself finds faults, so its verdict above means something.
TEST_F(CatalogChecker, FindsPlantedFaults) {
    const ErrorCatalogComponent& bts = kErrorCatalogComponents[1];
    ASSERT_STREQ(bts.component, "BTS");
    struct Case {
        const char* what;
        size_t at;
        unsigned char byte;
        const char* report;
    };
    // The deDE block's offset, read from the first locale entry.
    const size_t entry = 12 + 4 * 38;
    const size_t deBlock = bts.blob[entry + 4] | bts.blob[entry + 5] << 8 |
                           bts.blob[entry + 6] << 16 | bts.blob[entry + 7] << 24;
    for (const Case& c : {Case{"tag", 0, 'X', "tag"},
                          {"codes out of order", 12, 0x7F, "codes not ascending"},
                          {"block offset", entry + 8 * 3 + 7, 0x7F, "block esES"},
                          {"text offset", deBlock + 3, 0x7F, "outside its block"},
                          {"bad UTF-8", deBlock + 4 * 38, 0xC3, "invalid UTF-8"}}) {
        // Patches a copy, since the compiled-in blob is shared. The byte at deBlock + 4 * 38 is
        // the first after the block's text offsets, where 0xC3 opens a two-byte UTF-8 sequence.
        std::vector<unsigned char> bytes(bts.blob, bts.blob + bts.size);
        bytes[c.at] = c.byte;
        const fs::path file = Write("bad.bin", bytes.data(), bytes.size());
        EXPECT_EQ(Check({"BTS=" + file.string()}), 1) << c.what << "\n" << report_;
        // The report must name the planted fault, as the exit status alone would also be 1 for an
        // unrelated one.
        EXPECT_NE(report_.find(c.report), std::string::npos) << c.what << "\n" << report_;
    }
}

}  // namespace
}  // namespace Bootstrapper
