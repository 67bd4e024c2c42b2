/*
 * Draws a toggle as one or two images stacked in the same bounds, flips its flag on each press,
 * and feeds the flag and both image pointers to the fingerprint.
 */
#include "ui/Widgets/Checkbox.h"

#include "ui/Surface.h"

namespace ui {

void Checkbox::AddToFingerprint(Fingerprint& fingerprint) const {
    Layer::AddToFingerprint(fingerprint);
    fingerprint.AddPointer(backgroundImage);
    fingerprint.AddPointer(checkImage);
    fingerprint.AddValue(checked);
}

void Checkbox::Draw(Surface& target) const {
    AlphaBlendBitmap(target, backgroundImage, bounds.x, bounds.y, bounds.w, bounds.h);
    if (checked) AlphaBlendBitmap(target, checkImage, bounds.x, bounds.y, bounds.w, bounds.h);
}

void Checkbox::OnMouseDown(float, float) {
    checked = !checked;
}

}  // namespace ui
