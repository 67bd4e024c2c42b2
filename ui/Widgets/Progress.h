#pragma once
#include "ui/Widgets/Layer.h"

namespace ui {

// A bar filled from the left: the full image over the empty one, and a lead image riding on
// the end of the fill. Takes presses and does nothing with them.
class Progress : public Layer {
public:
    // The empty image into the bounds; with percent above 0 the full image's left part up to
    // the fill (at most the bounds' width); with percent also below 1 the lead image, its
    // right edge at the fill moved by the lead box, cut off on its left where it would start
    // before the bar. Exact geometry in the source.
    void Draw(Surface& target) const override;
    void AddToFingerprint(Fingerprint& fingerprint) const override;

    double percent = 0;  // a fraction, 0 to 1; not clamped
    const Surface* emptyImage = nullptr;
    const Surface* fullImage = nullptr;
    const Surface* leadImage = nullptr;
    // Relative to the end of the fill (x, w) and to the bar's top (y, h).
    Box leadBox;
    // x: where the fill starts, y: the lead's offset from the top, w: the length of a full
    // fill; h is not used.
    Box barRange;
};

}  // namespace ui
