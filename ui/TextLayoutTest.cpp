#include "ui/TextLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ui/Font.h"

namespace ui {
namespace {

platform::Font& EmbeddedFont(float size = 13) {
    EXPECT_TRUE(RegisterEmbeddedFont());
    platform::Font* font = GetFont(kEmbeddedFace, size);
    EXPECT_NE(font, nullptr);
    return *font;
}

// The width of a text drawn with the font: its advances, one after the other.
int32_t Width(std::u32string_view text) {
    platform::Font& font = EmbeddedFont();
    int32_t width = 0;
    for (const char32_t c : text) width += font.GlyphFor(c).advance;
    return width;
}

std::u32string LineText(const TextLayout& layout, const TextLine& line) {
    std::u32string text = layout.text.substr(line.begin, line.count);
    if (line.ellipsis) text += U"...";
    return text;
}

std::string Printable(const std::u32string& text) {
    std::string out;
    for (const char32_t c : text) {
        out += c < 0x80 ? std::string(1, char(c)) : "U+" + std::to_string(uint32_t(c));
    }
    return out;
}

struct Row {
    const char16_t* text;
    int32_t width;  // of the box
    uint32_t flags;
    std::vector<std::u32string> lines;
};

void ExpectRows(const std::vector<Row>& rows) {
    platform::Font& font = EmbeddedFont();
    TextLayout layout;
    for (const Row& row : rows) {
        LayOutText(font, row.text, row.width, 100, row.flags, layout);
        std::vector<std::u32string> lines;
        for (const TextLine& line : layout.lines) lines.push_back(LineText(layout, line));
        std::string message = "box " + std::to_string(row.width) + ":";
        for (const std::u32string& line : lines) message += " [" + Printable(line) + "]";
        EXPECT_EQ(lines, row.lines) << message;
        for (size_t i = 0; i < layout.lines.size() && i < lines.size(); ++i) {
            const TextLine& line = layout.lines[i];
            std::u32string drawn = layout.text.substr(line.begin, line.count);
            if (line.ellipsis) drawn += U"...";
            // Control characters take no room.
            std::u32string visible;
            for (const char32_t c : drawn) {
                if (c >= 0x20) visible += c;
            }
            EXPECT_EQ(line.width, Width(visible)) << message << " line " << i;
        }
    }
}

constexpr uint32_t kWrap = kTextWordBreak;

TEST(TextLayout, WrapsAtSpacesAndLineEnds) {
    const int32_t fit = Width(U"Install the game");
    ExpectRows({
        {u"Install the game now", fit, kWrap, {U"Install the game", U"now"}},
        {u"Install the game now", fit - 1, kWrap, {U"Install the", U"game now"}},
        {u"Install the game now", 10000, kWrap, {U"Install the game now"}},
        // The spaces where a line wraps are dropped, however many.
        {u"Install the   game now", fit - 1, kWrap, {U"Install the", U"game now"}},
        // A word wider than the box is never split; the next one gets its own line.
        {u"Supercalifragilistic word", 10, kWrap, {U"Supercalifragilistic", U"word"}},
        // Spaces opening a paragraph stay with its first word.
        {u"  Supercalifragilistic", 10, kWrap, {U"  Supercalifragilistic"}},
        {u"a\nb\r\nc\rd", 10000, kWrap, {U"a", U"b", U"c", U"d"}},
        {u"a\n\nb", 10000, kWrap, {U"a", U"", U"b"}},
        {u"a\n", 10000, kWrap, {U"a"}},
        {u"", 10000, kWrap, {}},
        // Without word break only the line ends break.
        {u"Install the game\nnow", 10, 0, {U"Install the game", U"now"}},
    });
}

TEST(TextLayout, HanAndKanaWrapBetweenCharactersButNotBeforeClosingMarks) {
    const int32_t three = Width(U"安装游");
    ExpectRows({
        {u"安装游戏现在开始", three, kWrap, {U"安装游", U"戏现在", U"开始"}},
        {u"安装游戏。", Width(U"安装游戏"), kWrap, {U"安装游", U"戏。"}},
        {u"ありがとうございます", Width(U"ありがと"), kWrap, {U"ありがと", U"うござい", U"ます"}},
        // A Latin word next to Han text may end a line on either side of it.
        {u"安装Velmora游戏", Width(U"安装Velmora"), kWrap, {U"安装Velmora", U"游戏"}},
    });
}

TEST(TextLayout, HangulWrapsAtSpacesAndSplitsOnlyAWordTooWideForTheBox) {
    ExpectRows({
        {u"게임을 설치합니다", Width(U"설치합니다"), kWrap, {U"게임을", U"설치합니다"}},
        {u"고객 지원에 문의하세요.",
         Width(U"고객 지원에 문의하"),
         kWrap,
         {U"고객 지원에", U"문의하세요."}},
        // A particle stays with the Latin word it follows.
        {u"Velmora를 실행할 수 없습니다",
         Width(U"Velmora를 실행") + 1,
         kWrap,
         {U"Velmora를", U"실행할 수", U"없습니다"}},
        // Only a word wider than the box on its own is split, wherever it stands.
        {u"설치합니다", Width(U"설치합"), kWrap, {U"설치합", U"니다"}},
        {u"새 설치프로그램을", Width(U"설치프"), kWrap, {U"새", U"설치프", U"로그램", U"을"}},
        // ... and never before closing punctuation.
        {u"문의하세요.", Width(U"문의하세요"), kWrap, {U"문의하세", U"요."}},
        // A Latin word too wide for the box stays whole beside a Hangul one that is split.
        {u"Supercalifragilistic 설치합니다",
         Width(U"설치"),
         kWrap,
         {U"Supercalifragilistic", U"설치", U"합니", U"다"}},
    });
}

TEST(TextLayout, SingleLineNeverWraps) {
    ExpectRows({
        {u"Install the game now", 10, kWrap | kTextSingleLine, {U"Install the game now"}},
        // Line ends break nothing and take no room.
        {u"a\r\nb", 10, kWrap | kTextSingleLine, {U"a\r\nb"}},
        {u"Trailing   ", 10000, kTextSingleLine, {U"Trailing"}},
    });
}

TEST(TextLayout, EndEllipsisCutsTheLastLineToFit) {
    const std::u32string path = U"/home/player/Games/Quillmar";
    const int32_t dots = Width(U"...");
    const int32_t keep = Width(U"/home/player");
    const uint32_t single = kWrap | kTextSingleLine | kTextEndEllipsis;
    ExpectRows({
        {u"/home/player/Games/Quillmar", Width(path), single, {path}},
        {u"/home/player/Games/Quillmar", keep + dots, single, {U"/home/player..."}},
        {u"/home/player/Games/Quillmar", keep + dots - 1, single, {U"/home/playe..."}},
        {u"/home/player/Games/Quillmar", dots - 1, single, {U"..."}},
        // With wrapping, only the last line is cut; an earlier overflowing word is left.
        {u"Supercalifragilistic expialidocious",
         Width(U"expialid") + dots,
         kWrap | kTextEndEllipsis,
         {U"Supercalifragilistic", U"expialid..."}},
    });
}

TEST(TextLayout, CentresEachLineAndVerticallyOnlyASingleLine) {
    platform::Font& font = EmbeddedFont();
    const int32_t lineHeight = font.Height();
    ASSERT_EQ(lineHeight, 15);  // 12 + 3 at 13 pixels
    TextLayout layout;

    const int32_t box = Width(U"Install the game") - 1;
    LayOutText(font, u"Install the game now", box, 100, kWrap | kTextCentre, layout);
    ASSERT_EQ(layout.lines.size(), 2u);
    for (const TextLine& line : layout.lines) EXPECT_EQ(line.x, (box - line.width) / 2);
    EXPECT_NE(layout.lines[0].x, layout.lines[1].x);
    EXPECT_EQ(layout.lines[0].y, 0);
    EXPECT_EQ(layout.lines[1].y, lineHeight);

    struct Case {
        uint32_t flags;
        int32_t height;
        int32_t y;
    };
    for (const Case& c : {Case{kTextSingleLine | kTextVCentre, 36, (36 - 15) / 2},
                          {kTextSingleLine | kTextVCentre, 10, (10 - 15) / 2},  // -2: truncated
                          {kTextVCentre, 36, 0},                                // needs single line
                          {kTextSingleLine, 36, 0}}) {
        LayOutText(font, u"Continue", 165, c.height, c.flags, layout);
        ASSERT_EQ(layout.lines.size(), 1u);
        EXPECT_EQ(layout.lines[0].y, c.y) << c.flags << " " << c.height;
        EXPECT_EQ(layout.lines[0].x, 0);
    }
    // A line wider than the box starts left of it.
    LayOutText(font, u"Supercalifragilistic", 10, 20, kTextCentre, layout);
    EXPECT_EQ(layout.lines[0].x, (10 - Width(U"Supercalifragilistic")) / 2);
    EXPECT_LT(layout.lines[0].x, 0);
}

TEST(TextLayout, MeasuresTheWidestLineAndAllLines) {
    platform::Font& font = EmbeddedFont();
    TextLayout layout;
    struct Case {
        const char16_t* text;
        int32_t box;
        uint32_t flags;
        int32_t width;
        int32_t lines;
    };
    const int32_t box = Width(U"Install the game") - 1;
    const int32_t widest = std::max(Width(U"Install the"), Width(U"game now"));
    for (const Case& c :
         {Case{u"Install the game now", box, kWrap, widest, 2},
          {u"Install the game now", 10000, kWrap, Width(U"Install the game now"), 1},
          {u"a\nlonger line\nb", 10000, kWrap, Width(U"longer line"), 3},
          {u"Help", 440, kWrap | kTextCentre, Width(U"Help"), 1},
          {u"", 440, kWrap, 0, 0}}) {
        LayOutText(font, c.text, c.box, 100, c.flags | kTextCalcRect, layout);
        EXPECT_EQ(layout.width, c.width) << Printable(layout.text);
        EXPECT_EQ(layout.height, c.lines * font.Height()) << Printable(layout.text);
    }
}

TEST(TextLayout, BadUtf16BecomesReplacementCharacters) {
    std::u32string out;
    const char16_t text[] = {u'a', 0xD800, u'b', 0xDC00, 0xD83D, 0xDE00, 0, u'c'};
    DecodeUtf16(std::u16string_view(text, std::size(text)), out);
    EXPECT_EQ(out, (std::u32string{U'a', 0xFFFD, U'b', 0xFFFD, 0x1F600}));
}

}  // namespace
}  // namespace ui
