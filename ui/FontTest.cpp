/*
 * Checks the embedded font, the font cache and the choice of locale faces, partly against real
 * files and installed fonts. The resource is compared with the committed font file, outside tools
 * read and rebuild that file, and tables of cases pin the cache key, the pixel size and the face
 * for a locale. The default face and the cache belong to the process, so tests run in one process
 * share them, and the test that changes the default face sets it back at its end.
 */
#include "ui/Font.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "bootstrap/TestTools.h"
#include "ui/Resources.h"

namespace ui {
namespace {

using Bootstrapper::tests::ReadFileText;
using Bootstrapper::tests::RunTool;
using Bootstrapper::tests::SourceRoot;

std::string FontPath() {
    return SourceRoot() + "/resources/fonts/Quillmar.ttf";
}

// The process id in the name keeps test processes that run at the same time out of each other's
// files.
std::filesystem::path TempFolder() {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("ui-font-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder;
}

TEST(EmbeddedFont, IsTheCommittedQuillmarFontAndRegisters) {
    const ResourceBytes resource = LoadResourceBytes("IDF_QUILLMAR_FONT", "QMFNT");
    ASSERT_NE(resource.data, nullptr);
    const std::string file = ReadFileText(FontPath());
    ASSERT_FALSE(file.empty());
    // The string is built with an explicit size, because font data holds zero bytes that would end
    // a C string early.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(resource.data), resource.size), file);

    ASSERT_TRUE(RegisterEmbeddedFont());
    EXPECT_TRUE(RegisterEmbeddedFont());  // once; the second call reports the first
    EXPECT_TRUE(platform::IsFontFamilyInstalled(kEmbeddedFace));
    platform::Font* font = GetFont(kEmbeddedFace, 13);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->Family(), "Quillmar");
    // The languages with Latin and Cyrillic scripts draw from the face itself.
    for (const char32_t c : {U'é', U'ß', U'ñ', U'ç', U'ł', U'ż', U'ã', U'Ж', U'ё'}) {
        EXPECT_EQ(font->FamilyFor(c), "Quillmar") << uint32_t(c);
    }
}

// Outside checks of the font file: fontconfig reads the names we gave it, and the script
// makes the committed bytes again.
TEST(EmbeddedFont, FileCarriesTheFamilyAndIsReproducible) {
    const std::filesystem::path folder = TempFolder();
    const std::string names = (folder / "names.txt").string();
    ASSERT_EQ(
        RunTool({"/usr/bin/fc-query", "-f", "%{family}|%{fullname}|%{postscriptname}", FontPath()},
                names),
        0);
    EXPECT_EQ(ReadFileText(names), "Quillmar|Quillmar|Quillmar");

    // The script writes into the temporary folder, so the committed font is only read and never
    // replaced by the test.
    const std::string remade = (folder / "Quillmar.ttf").string();
    const std::string licence = (folder / "LICENSE.txt").string();
    ASSERT_EQ(
        RunTool({Bootstrapper::tests::kSystemPython, SourceRoot() + "/tools/make_quillmar_font.py",
                 "--output", remade, "--licence-output", licence}),
        0);
    // Compared inside EXPECT_TRUE, so a difference prints the message below and not the bytes of
    // two font files.
    EXPECT_TRUE(ReadFileText(remade) == ReadFileText(FontPath()))
        << "resources/fonts/Quillmar.ttf differs from what tools/make_quillmar_font.py makes";
    EXPECT_EQ(ReadFileText(licence),
              ReadFileText(SourceRoot() + "/resources/fonts/LICENSE-DejaVu.txt"));
    std::filesystem::remove_all(folder);
}

TEST(FontCacheKey, IsFaceAbsoluteSizeAndWeightWithoutTheLocale) {
    struct Case {
        const char* face;
        float size;
        const char* key;
    };
    // The sign is dropped, so 13 and -13 share a key, and an empty face leaves a key that starts
    // with the dash.
    const Case cases[] = {{"Quillmar", 13, "Quillmar-13.000000-normal"},
                          {"Quillmar", -13, "Quillmar-13.000000-normal"},
                          {"Quillmar", 13.5f, "Quillmar-13.500000-normal"},
                          {"Malgun Gothic", 22, "Malgun Gothic-22.000000-normal"},
                          {"", 0, "-0.000000-normal"}};
    // Copied into a string, since the next setlocale call may overwrite the text behind the
    // returned pointer.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // German writes a decimal comma, so a formatter that followed the C locale would give
    // "13,500000" and fail the 13.5 case.
    const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    for (const Case& c : cases) EXPECT_EQ(FontCacheKey(c.face, c.size), c.key) << c.size;
    std::setlocale(LC_ALL, previous.c_str());
    // Without that locale the cases would pass and prove nothing about it, so its absence fails
    // the test.
    EXPECT_TRUE(german) << "the de_DE.UTF-8 locale is missing (make deps installs it)";
}

TEST(GetFont, OneFontPerKeyWithTheTruncatedSize) {
    ASSERT_TRUE(RegisterEmbeddedFont());
    platform::Font* font = GetFont("Quillmar", 13);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(GetFont("Quillmar", 13), font);
    EXPECT_EQ(GetFont("Quillmar", -13), font);
    EXPECT_EQ(GetFont("", 13), font);  // the default face

    struct Case {
        float size;
        int32_t pixels;
    };
    // 13.9 is cut to 13, 0.5 and 0 lie below one pixel and become 12, and 5000 is held at 1024.
    for (const Case& c : {Case{13.9f, 13}, {22, 22}, {0.5f, 12}, {0, 12}, {5000, 1024}}) {
        platform::Font* sized = GetFont("Quillmar", c.size);
        ASSERT_NE(sized, nullptr) << c.size;
        EXPECT_EQ(sized->PixelSize(), c.pixels) << c.size;
    }
    // Both fonts are 13 pixels high, but the key holds "13.900000" here and "13.000000" above.
    EXPECT_NE(GetFont("Quillmar", 13.9f), font);  // another key, so another font
}

TEST(DefaultFace, IsTheEmbeddedFaceUntilChanged) {
    EXPECT_EQ(DefaultFace(), "Quillmar");
    SetDefaultFace("DejaVu Sans");
    EXPECT_EQ(DefaultFace(), "DejaVu Sans");
    platform::Font* font = GetFont("", 14);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->Family(), "DejaVu Sans");
    // GetFont with an empty face depends on this value, so a later test in the same process would
    // otherwise get DejaVu Sans.
    SetDefaultFace(kEmbeddedFace);
}

TEST(LocaleFontFace, TakesTheFirstInstalledNameOfTheLocalesPair) {
    struct Case {
        const char* locale;
        std::set<std::string> installed;
        const char* face;
    };
    const Case cases[] = {
        {"koKR", {"맑은 고딕", "Malgun Gothic"}, "맑은 고딕"},
        {"KOKR", {"Malgun Gothic"}, "Malgun Gothic"},
        {"kokr", {}, ""},
        {"zhCN", {"Microsoft YaHei"}, "Microsoft YaHei"},
        {"ZHcn", {"微软雅黑"}, "微软雅黑"},
        {"zhTW", {"微軟正黑", "Microsoft JhengHei"}, "微軟正黑"},
        {"zhTW", {"Microsoft YaHei"}, ""},  // another locale's face does not count
        {"deDE", {"Malgun Gothic", "Microsoft YaHei"}, ""},
        {"ko", {"Malgun Gothic"}, ""},
        {"", {"Malgun Gothic"}, ""},
    };
    for (const Case& c : cases) {
        const auto installed = [&](std::string_view face) {
            // The set has no transparent comparison, so the view must become a string before the
            // lookup.
            return c.installed.count(std::string(face)) > 0;
        };
        EXPECT_EQ(LocaleFontFace(c.locale, installed), c.face) << c.locale;
    }
}

// Asks the machine's real font list, so it holds where none of the six names is installed; enUS is
// not in the table and gives an empty face without asking.
TEST(LocaleFontFace, NoWindowsFacesHereSoTheDefaultStays) {
    for (const char* locale : {"koKR", "zhCN", "zhTW", "enUS"}) {
        EXPECT_EQ(LocaleFontFace(locale), "") << locale;
    }
}

}  // namespace
}  // namespace ui
