#pragma once
#include <string>
#include <vector>

#include "ui/Widgets/Layer.h"

namespace ui {

// Text in a box. Ignores the mouse: presses go through to the layers below it.
class Label : public Layer {
public:
    // Layout bits, as a layout lists them; bits beyond the list count as false.
    static constexpr size_t kSingleLine = 0;
    static constexpr size_t kCentred = 1;
    static constexpr size_t kVerticallyCentred = 2;
    static constexpr size_t kEndEllipsis = 3;

    // The text in the bounds, in the colour, with the layout bits; nothing for an empty text.
    void Draw(Surface& target) const override;
    void AddToFingerprint(Fingerprint& fingerprint) const override;
    bool AcceptsClicks() const override { return false; }

    // Whether the layout bit is set.
    bool LayoutBit(size_t bit) const { return bit < layout.size() && layout[bit]; }

    std::string text;
    Color color;
    std::string face;
    float size = 0;  // the font's character height in pixels
    std::vector<bool> layout;
};

}  // namespace ui
