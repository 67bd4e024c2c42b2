#include "ui/Widgets/Progress.h"

#include <algorithm>

#include "ui/Surface.h"

namespace ui {

void Progress::AddToFingerprint(Fingerprint& fingerprint) const {
    Layer::AddToFingerprint(fingerprint);
    fingerprint.AddDouble(percent);
    fingerprint.AddPointer(emptyImage);
    fingerprint.AddPointer(fullImage);
    fingerprint.AddPointer(leadImage);
    fingerprint.AddBox(leadBox);
    fingerprint.AddBox(barRange);
}

void Progress::Draw(Surface& target) const {
    AlphaBlendBitmap(target, emptyImage, bounds.x, bounds.y, bounds.w, bounds.h);
    if (!(percent > 0)) return;
    const float fill = static_cast<float>(barRange.w * percent + barRange.x);
    const float shown = std::min(fill, bounds.w);
    AlphaBlendBitmapPart(target, fullImage, bounds.x, bounds.y, 0, 0, shown, bounds.h);
    if (!(percent < 1)) return;
    // The lead ends where the fill ends (moved by the lead box); what would lie before the
    // bar's start is cut off its left side.
    const float left = std::max(barRange.x, leadBox.x + shown);
    const float width = leadBox.w + (leadBox.x + shown - left);
    AlphaBlendBitmapPart(target, leadImage, bounds.x + left, bounds.y + barRange.y + leadBox.y,
                         leadBox.w - width, 0, width, leadBox.h);
}

}  // namespace ui
