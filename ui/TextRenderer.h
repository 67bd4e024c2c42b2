#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FontEngine.h"
#include "ui/Surface.h"
#include "ui/TextLayout.h"
#include "ui/Widgets/Layer.h"

// Text drawn onto a surface: anti-aliased, in a colour, blended with the colour's alpha.
//
// The text is laid out in its box (ui/TextLayout.h) and its coverage c (0..255) is turned
// into premultiplied pixels of the colour: each of blue, green and red is
// (channel x 255, truncated) x c >> 8, and alpha is c. Those are blended onto the target with
// the constant alpha (colour alpha x 255, truncated) by ui::AlphaBlend. Where glyphs overlap,
// their coverages combine as c + (255 - c) x g / 255.
//
// The text is cut at the box (truncated to whole pixels): nothing is drawn outside it, and
// a box without width or height draws nothing. Colour values are clamped to 0..1 first.
//
// Calls from several threads take turns; the fonts are only used here under that turn.
namespace ui {

// A label's layout bits, as a layout lists them (ui::Label::kSingleLine ...); bits beyond
// the list count as false.
using LayoutFlags = std::vector<bool>;

// What buttons use: single line, centred both ways.
const LayoutFlags& ButtonLayoutFlags();

// base plus, for each bit present and true: bit 0 kTextSingleLine, bit 1 kTextCentre, bit 2
// kTextVCentre, bit 3 kTextEndEllipsis.
uint32_t DrawTextFlags(const LayoutFlags& layout, uint32_t base);

// A colour channel or alpha as a byte: clamped to 0..1 (NaN is 0), times 255, truncated.
uint8_t ColorByte(float value);

// Draws UTF-16 text (a NUL ends it) with the font in the box, laid out with the layout bits
// plus word break. Nothing when the font is null or the text is empty. With an icon, the icon
// follows the end of the text: at x = box x + icon box x + the text's width (of its widest
// line), or + (that width + box width) / 2 when centred, and y = box y + icon box y, drawn
// 1:1 at the icon box's size with the same constant alpha (ui::AlphaBlendBitmap, so an icon
// smaller than its box draws nothing).
void DrawTextBlended(Surface& target, std::u16string_view text, platform::Font* font,
                     const Color& color, const Box& box, const LayoutFlags& layout,
                     const Surface* icon = nullptr, const Box& iconBox = {});

// A widget's text: UTF-8 (decoded strictly: bad bytes become U+FFFD), in the font of the face
// (empty: the default face) and size (ui/Font.h GetFont), drawn as DrawTextBlended does.
void DrawLabelText(Surface& target, const std::string& text, std::string_view face, float size,
                   const Color& color, const Box& box, const LayoutFlags& layout);
void DrawLabelText(Surface& target, const std::string& text, std::string_view face, float size,
                   const Color& color, const Box& box, const LayoutFlags& layout,
                   const Surface* icon, const Box& iconBox);

// The size a text takes in the box, laid out as DrawLabelText lays it out: the widest line
// and the lines' total height, in pixels. {0, 0} for an empty text or a missing font.
struct TextExtent {
    int32_t width = 0;
    int32_t height = 0;
    int32_t lines = 0;
};
TextExtent MeasureLabelText(const std::string& text, std::string_view face, float size,
                            const Box& box, const LayoutFlags& layout);

}  // namespace ui
