/*
 * Exercises the font engine with a font file from the source tree and the fonts installed on the
 * machine, so it needs DejaVu Sans and WenQuanYi Zen Hei to be present. Registration lasts for the
 * whole process and is shared by the tests. Tests that need the registered family ask for it
 * themselves, so they pass alone or in another order. Most then open a font at a small size and
 * check metrics, glyph boxes or the face chosen.
 */
#include "platform/FontEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace platform {
namespace {

// An unset or empty variable falls back to the folder two levels above this source file. That path
// is the one given to the compiler, so a relative one depends on the working directory.
std::string SourceRoot() {
    if (const char* root = std::getenv("VASTMOOR_SOURCE_DIR"); root && *root) return root;
    return std::filesystem::path(__FILE__).parent_path().parent_path().string();
}

// A file that cannot be opened gives an empty vector. Registration then returns an empty name,
// which the first test reports.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program's own font, registered once for the whole test program.
const std::string& RegisterQuillmar() {
    // The static runs its initialiser once; a second registration would add another copy of the
    // bytes to the engine. The local vector may go away because the engine keeps its own copy.
    static const std::string family = [] {
        const std::vector<uint8_t> bytes =
            ReadBytes(SourceRoot() + "/resources/fonts/Quillmar.ttf");
        return RegisterFontFromMemory(bytes.data(), bytes.size());
    }();
    return family;
}

int MaxCoverage(const Glyph& glyph) {
    // With no pixels, max_element returns the end iterator, which must not be dereferenced.
    return glyph.coverage.empty() ? 0
                                  : *std::max_element(glyph.coverage.begin(), glyph.coverage.end());
}

TEST(FontEngine, RegistersTheEmbeddedFontByItsFamily) {
    EXPECT_EQ(RegisterQuillmar(), "Quillmar");
    const char junk[] = "not a font at all";
    EXPECT_EQ(RegisterFontFromMemory(junk, sizeof junk), "");
    EXPECT_EQ(RegisterFontFromMemory(nullptr, 100), "");
}

TEST(FontEngine, KnowsRegisteredAndInstalledFamiliesOnly) {
    RegisterQuillmar();
    struct Case {
        const char* family;
        bool installed;
    };
    // Whole names are compared, so a style suffix does not match the family. Malgun Gothic checks
    // that a substitute offered by the system does not count as installed.
    for (const Case& c : {Case{"Quillmar", true},
                          {"QUILLMAR", true},
                          {"DejaVu Sans", true},
                          {"dejavu sans", true},
                          {"WenQuanYi Zen Hei", true},
                          {"文泉驿正黑", true},  // a native family name of the same face
                          {"Malgun Gothic", false},
                          {"Quillmar Bold", false},
                          {"", false}}) {
        EXPECT_EQ(IsFontFamilyInstalled(c.family), c.installed) << c.family;
    }
}

TEST(FontEngine, LineMetricsAreTheWindowsAscentAndDescentScaled) {
    RegisterQuillmar();
    // The face's OS/2 table: winAscent 1901, winDescent 483 in 2048 units.
    struct Case {
        int32_t size, ascent, descent;
    };
    // At 12 pixels, 1901 * 12 / 2048 = 11.14 gives 11 and 483 * 12 / 2048 = 2.83 gives 3. Each
    // value is rounded before they are added: size 22 has height 20 + 5 = 25, though the unrounded
    // sum, 25.6, would round to 26.
    for (const Case& c : {Case{12, 11, 3}, {13, 12, 3}, {16, 15, 4}, {22, 20, 5}, {100, 93, 24}}) {
        const std::unique_ptr<Font> font = OpenFont("Quillmar", c.size);
        ASSERT_TRUE(font) << c.size;
        EXPECT_EQ(font->Family(), "Quillmar");
        EXPECT_EQ(font->PixelSize(), c.size);
        EXPECT_EQ(font->Ascent(), c.ascent) << c.size;
        EXPECT_EQ(font->Descent(), c.descent) << c.size;
        EXPECT_EQ(font->Height(), c.ascent + c.descent);
    }
}

TEST(FontEngine, UnknownFamilyOpensTheSystemsSubstitute) {
    const std::unique_ptr<Font> font = OpenFont("No Such Family Anywhere", 13);
    ASSERT_TRUE(font);
    EXPECT_FALSE(font->Family().empty());
    EXPECT_NE(font->Family(), "No Such Family Anywhere");
    EXPECT_GT(MaxCoverage(font->GlyphFor(U'A')), 0);
}

TEST(FontEngine, GlyphsSitOnTheBaselineInWholePixels) {
    RegisterQuillmar();
    const std::unique_ptr<Font> font = OpenFont("Quillmar", 13);
    ASSERT_TRUE(font);
    const Glyph& space = font->GlyphFor(U' ');
    EXPECT_GT(space.advance, 0);
    EXPECT_EQ(MaxCoverage(space), 0);

    // 'H' stands on the baseline and reaches about the cap height; 'p' hangs below it.
    const Glyph& h = font->GlyphFor(U'H');
    EXPECT_EQ(h.coverage.size(), size_t(h.width) * size_t(h.height));
    // The bitmap's lower edge is top - height above the baseline, so equality means that the last
    // row rests on it.
    EXPECT_EQ(h.top, h.height);
    EXPECT_GE(h.top, 8);
    EXPECT_LE(h.top, font->Ascent());
    // Hinting snaps horizontal strokes to whole rows, so a dash has fully covered pixels.
    EXPECT_EQ(MaxCoverage(font->GlyphFor(U'-')), 255);
    const Glyph& p = font->GlyphFor(U'p');
    // A negative lower edge is below the baseline; at 13 pixels it may go down to -3.
    EXPECT_LT(p.top - p.height, 0);
    EXPECT_GE(p.top - p.height, -font->Descent());

    EXPECT_GT(font->GlyphFor(U'W').advance, font->GlyphFor(U'i').advance);
}

TEST(FontEngine, HangulAndHanComeFromTheFallbackAtTheSameSize) {
    RegisterQuillmar();
    // Both fonts share one fallback list but open their own fallback faces, each set to its own
    // size.
    const std::unique_ptr<Font> small = OpenFont("Quillmar", 13);
    const std::unique_ptr<Font> large = OpenFont("Quillmar", 26);
    ASSERT_TRUE(small && large);
    EXPECT_EQ(small->FamilyFor(U'A'), "Quillmar");
    for (const char32_t c :
         {U'\uD55C' /* 한 */, U'\uAE00' /* 글 */, U'\u4E2D' /* 中 */, U'\u6587' /* 文 */}) {
        const std::string family = small->FamilyFor(c);
        EXPECT_NE(family, "Quillmar") << uint32_t(c);
        EXPECT_NE(family.find("WenQuanYi"), std::string::npos) << family;
        const Glyph& glyph = small->GlyphFor(c);
        const Glyph& twice = large->GlyphFor(c);
        EXPECT_GT(MaxCoverage(glyph), 128) << uint32_t(c);
        EXPECT_GE(glyph.advance, 12);
        EXPECT_LE(glyph.advance, 14);
        // Advances are rounded separately at each size: 12.6 becomes 13 while its double, 25.2,
        // becomes 25, one less than 26.
        EXPECT_NEAR(twice.advance, 2 * glyph.advance, 1);
        EXPECT_NEAR(twice.height, 2 * glyph.height, 2);
    }
}

TEST(FontEngine, ACharacterNobodyHasDrawsTheMissingGlyphBox) {
    RegisterQuillmar();
    const std::unique_ptr<Font> font = OpenFont("Quillmar", 13);
    ASSERT_TRUE(font);
    const char32_t unassigned = 0x10FFFD;  // a private-use plane no installed face covers
    // The missing-glyph box comes from the primary face, so its family is reported even though
    // that face lacks the character.
    EXPECT_EQ(font->FamilyFor(unassigned), "Quillmar");
    const Glyph& box = font->GlyphFor(unassigned);
    EXPECT_GT(box.advance, 0);
    EXPECT_GT(MaxCoverage(box), 0);
    // Looked up once: the same glyph object comes back.
    EXPECT_EQ(&font->GlyphFor(unassigned), &box);
}

}  // namespace
}  // namespace platform
