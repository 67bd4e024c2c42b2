#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FontEngine.h"

// Where the characters of a text go in a box: the subset of the window system's text
// drawing that the screens use.
//
// - Lines break at CR, LF and CR LF, and with word break they wrap at spaces: a line holds as
//   many whole words as fit the box's width; the spaces where it wraps are dropped. Han and kana
//   text, which has no spaces, may also wrap between two of its characters (not before closing
//   or after opening punctuation). Hangul is written in words between spaces and wraps like
//   Latin text, except that a word holding Hangul that is wider than the box on its own is
//   split between its characters. Any other word wider than the box is never split: it
//   overflows.
// - Single line: one line; CR and LF break nothing and draw nothing.
// - Centred: each line is centred in the box's width (x = (box width - line width) / 2,
//   truncated, so a line wider than the box starts left of it).
// - Vertically centred: only together with single line, y = (box height - line height) / 2,
//   truncated; otherwise lines start at the top.
// - End ellipsis: when the text's last line is wider than the box, its tail is replaced by
//   "...", keeping the most characters that fit with it (only "..." when none does).
//   Overflowing lines before the last one are left as they are.
// - Measuring gives the widest line and the number of lines times the line height.
//
// Widths leave out the spaces at the end of a line. A tab counts as a space; other control
// characters take no room and draw nothing. Characters are placed one after the other by
// their whole-pixel advances, without kerning, as the window system's simple text drawing
// does.
namespace ui {

// Drawing flags, numbered as the window system's text drawing numbers them.
enum TextFlags : uint32_t {
    kTextCentre = 0x1,
    kTextVCentre = 0x4,
    kTextWordBreak = 0x10,
    kTextSingleLine = 0x20,
    kTextNoClip = 0x100,
    kTextCalcRect = 0x400,
    kTextEndEllipsis = 0x8000,
};

// One laid-out line: count characters of TextLayout::text from begin, followed by "..." when
// ellipsis is set. x and y are the line's top-left corner in the box; width includes the
// ellipsis.
struct TextLine {
    uint32_t begin = 0;
    uint32_t count = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    bool ellipsis = false;
};

struct TextLayout {
    std::u32string text;  // the text's code points
    std::vector<TextLine> lines;
    int32_t width = 0;       // of the widest line
    int32_t height = 0;      // lines times the line height
    int32_t lineHeight = 0;  // the font's
    int32_t ascent = 0;      // from a line's top to its baseline
};

// The code points of UTF-16 text (a NUL ends it early). Unpaired surrogates become U+FFFD.
void DecodeUtf16(std::u16string_view text, std::u32string& out);

// What laying out asks of a font: its line metrics and the advance of a character that takes
// room (tabs are asked as spaces; other control characters are never asked).
class TextMetrics {
public:
    virtual ~TextMetrics() = default;
    virtual int32_t LineHeight() = 0;
    virtual int32_t Ascent() = 0;
    virtual int32_t Advance(char32_t c) = 0;
};

// Lays out the text in a box of width x height pixels with the flags above (other bits are
// ignored). out is reused, so repeated layouts allocate nothing once it has grown. The font
// must not be in use on another thread.
void LayOutText(platform::Font& font, std::u16string_view text, int32_t width, int32_t height,
                uint32_t flags, TextLayout& out);
// The same with the advances and line metrics given: the font's, or fixed ones that do not
// depend on which fallback faces a machine has.
void LayOutText(TextMetrics& metrics, std::u16string_view text, int32_t width, int32_t height,
                uint32_t flags, TextLayout& out);

}  // namespace ui
