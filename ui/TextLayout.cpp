#include "ui/TextLayout.h"

#include <algorithm>
#include <climits>

namespace ui {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEllipsisDot = U'.';
constexpr int32_t kEllipsisDots = 3;

bool IsLineEnd(char32_t c) {
    return c == U'\r' || c == U'\n';
}

bool IsSpace(char32_t c) {
    return c == U' ' || c == U'\t';
}

bool IsControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

// Scripts written without spaces between words, where a line may end after any character.
bool IsIdeographic(char32_t c) {
    return (c >= 0x2E80 && c <= 0x2FFF) ||  // CJK radicals
           (c >= 0x3040 && c <= 0x30FF) ||  // Hiragana, Katakana
           (c >= 0x3400 && c <= 0x4DBF) ||  // CJK extension A
           (c >= 0x4E00 && c <= 0x9FFF) ||  // CJK unified ideographs
           (c >= 0xF900 && c <= 0xFAFF) ||  // CJK compatibility ideographs
           (c >= 0x3000 && c <= 0x303F) ||  // CJK symbols and punctuation
           (c >= 0xFF00 && c <= 0xFFEF) ||  // full-width forms
           (c >= 0x20000 && c <= 0x3FFFF);  // CJK extensions B and beyond
}

// Korean puts spaces between words, so Hangul only breaks inside a word that cannot fit.
bool IsHangul(char32_t c) {
    return (c >= 0x1100 && c <= 0x11FF) ||  // Jamo
           (c >= 0x3130 && c <= 0x318F) ||  // compatibility Jamo
           (c >= 0xA960 && c <= 0xA97F) ||  // Jamo extended A
           (c >= 0xAC00 && c <= 0xD7FF);    // syllables, Jamo extended B
}

// Punctuation that must not start a line, and punctuation that must not end one.
constexpr std::u32string_view kClosing = U"、。〉》」』】〕！），．：；？］｝,.!?):;";
constexpr std::u32string_view kOpening = U"〈《「『【〔（［｛(";

bool IsClosing(char32_t c) {
    return kClosing.find(c) != std::u32string_view::npos;
}

bool IsOpening(char32_t c) {
    return kOpening.find(c) != std::u32string_view::npos;
}

bool KeepsPunctuation(char32_t before, char32_t after) {
    return IsClosing(after) || IsOpening(before);
}

// Whether a line may end between two characters that are not spaces.
bool BreaksBetween(char32_t before, char32_t after) {
    return (IsIdeographic(before) || IsIdeographic(after)) && !KeepsPunctuation(before, after);
}

// Whether a word too wide for the box may be split between the two characters.
bool SplitsOverlongWord(char32_t before, char32_t after) {
    return (IsHangul(before) || IsHangul(after)) && !KeepsPunctuation(before, after);
}

class FontMetrics final : public TextMetrics {
public:
    explicit FontMetrics(platform::Font& font) : font_(font) {}
    int32_t LineHeight() override { return font_.Height(); }
    int32_t Ascent() override { return font_.Ascent(); }
    int32_t Advance(char32_t c) override { return font_.GlyphFor(c).advance; }

private:
    platform::Font& font_;
};

int32_t Advance(TextMetrics& metrics, char32_t c) {
    if (c == U'\t') return metrics.Advance(U' ');
    if (IsControl(c)) return 0;
    return metrics.Advance(c);
}

// Widths add up in 64 bits and are kept within int32 for the callers' arithmetic.
int32_t Clamp(int64_t width) {
    return int32_t(std::min<int64_t>(width, INT32_MAX / 4));
}

struct Builder {
    TextMetrics& metrics;
    TextLayout& out;

    void Add(size_t begin, size_t end, int64_t width) {
        TextLine line;
        line.begin = uint32_t(begin);
        line.count = uint32_t(end - begin);
        line.width = Clamp(width);
        out.lines.push_back(line);
    }

    // Width of [begin, end) without its trailing spaces, and that end.
    int64_t Measure(size_t begin, size_t& end) {
        while (end > begin && (IsSpace(out.text[end - 1]) || IsLineEnd(out.text[end - 1]))) --end;
        int64_t width = 0;
        for (size_t i = begin; i < end; ++i) width += Advance(metrics, out.text[i]);
        return width;
    }

    // A place where the line being filled may end: the next line starts at at, and this one
    // ends at inkEnd, ink pixels wide.
    struct Break {
        size_t at = SIZE_MAX;
        size_t inkEnd = 0;
        int64_t ink = 0;
    };

    // Wraps the characters [begin, end), which hold no line end, into lines of at most
    // maxWidth, breaking only where a line may end.
    void Wrap(size_t begin, size_t end, int64_t maxWidth) {
        size_t start = begin;
        do {
            int64_t width = 0;  // through the last character taken
            int64_t ink = 0;    // without trailing spaces
            size_t inkEnd = start;
            Break between;  // the last one between words
            Break inside;   // the last one inside the line's first word
            size_t i = start;
            for (; i < end; ++i) {
                const char32_t c = out.text[i];
                const int32_t advance = Advance(metrics, c);
                if (IsSpace(c)) {
                    width += advance;
                    continue;
                }
                // Spaces that open a line are kept with the word after them.
                if (inkEnd > start) {
                    const char32_t before = out.text[i - 1];
                    if (IsSpace(before) || BreaksBetween(before, c)) {
                        between = {i, inkEnd, ink};
                    } else if (between.at == SIZE_MAX && SplitsOverlongWord(before, c)) {
                        inside = {i, inkEnd, ink};
                    }
                }
                // Before any break between words, the line holds one word, which is then
                // wider than the box on its own.
                if (width + advance > maxWidth &&
                    (between.at != SIZE_MAX || inside.at != SIZE_MAX)) {
                    break;
                }
                width += advance;
                ink = width;
                inkEnd = i + 1;
            }
            if (i == end) {
                Add(start, inkEnd, ink);
                return;
            }
            const Break& taken = between.at != SIZE_MAX ? between : inside;
            Add(start, taken.inkEnd, taken.ink);
            start = taken.at;
        } while (start < end);
    }

    // Replaces the tail of the last line by "..." when it is wider than maxWidth.
    void EndEllipsis(int64_t maxWidth) {
        if (out.lines.empty()) return;
        TextLine& line = out.lines.back();
        if (line.width <= maxWidth) return;
        const int64_t dots = int64_t(kEllipsisDots) * Advance(metrics, kEllipsisDot);
        int64_t width = 0;
        uint32_t kept = 0;
        while (kept < line.count) {
            const int32_t advance = Advance(metrics, out.text[line.begin + kept]);
            if (width + advance + dots > maxWidth) break;
            width += advance;
            ++kept;
        }
        line.count = kept;
        line.width = Clamp(width + dots);
        line.ellipsis = true;
    }
};

}  // namespace

void DecodeUtf16(std::u16string_view text, std::u32string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit == 0) break;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            out.push_back(0x10000 + ((char32_t(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out.push_back(kReplacement);
        } else {
            out.push_back(unit);
        }
    }
}

void LayOutText(platform::Font& font, std::u16string_view text, int32_t width, int32_t height,
                uint32_t flags, TextLayout& out) {
    FontMetrics metrics(font);
    LayOutText(metrics, text, width, height, flags, out);
}

void LayOutText(TextMetrics& metrics, std::u16string_view text, int32_t width, int32_t height,
                uint32_t flags, TextLayout& out) {
    DecodeUtf16(text, out.text);
    // Line positions are 32-bit indices.
    if (out.text.size() > UINT32_MAX / 2) out.text.resize(UINT32_MAX / 2);
    out.lines.clear();
    out.lineHeight = metrics.LineHeight();
    out.ascent = metrics.Ascent();

    Builder builder{metrics, out};
    const size_t size = out.text.size();
    if (flags & kTextSingleLine) {
        if (size > 0) {
            size_t end = size;
            const int64_t lineWidth = builder.Measure(0, end);
            builder.Add(0, end, lineWidth);
        }
    } else {
        const int64_t maxWidth = (flags & kTextWordBreak) ? int64_t(width) : INT64_MAX / 2;
        size_t begin = 0;
        while (begin < size) {
            size_t end = begin;
            while (end < size && !IsLineEnd(out.text[end])) ++end;
            if (end == begin) {
                builder.Add(begin, begin, 0);
            } else {
                builder.Wrap(begin, end, maxWidth);
            }
            // CR LF is one line end; one at the very end starts no further line.
            if (end < size && out.text[end] == U'\r' && end + 1 < size &&
                out.text[end + 1] == U'\n') {
                ++end;
            }
            begin = end + 1;
        }
    }
    if (flags & kTextEndEllipsis) builder.EndEllipsis(width);

    const bool vcentre = (flags & kTextSingleLine) && (flags & kTextVCentre);
    const int32_t top = vcentre ? (height - out.lineHeight) / 2 : 0;
    out.width = 0;
    for (size_t i = 0; i < out.lines.size(); ++i) {
        TextLine& line = out.lines[i];
        line.x = (flags & kTextCentre) ? int32_t((int64_t(width) - line.width) / 2) : 0;
        line.y = Clamp(int64_t(top) + int64_t(i) * out.lineHeight);
        out.width = std::max(out.width, line.width);
    }
    out.height = Clamp(int64_t(out.lines.size()) * out.lineHeight);
}

}  // namespace ui
