/*
 * Draws a background image and takes the mouse only where bounds and drag box overlap, handing
 * moves to a callback.
 */
#include "ui/Widgets/Frame.h"

#include "ui/Surface.h"

namespace ui {

bool Frame::HitTest(float x, float y) const {
    return Layer::HitTest(x, y) && BoxContains(dragBox, x, y);
}

void Frame::AddToFingerprint(Fingerprint& fingerprint) const {
    Layer::AddToFingerprint(fingerprint);
    // dragBox is left out because Draw does not use it.
    fingerprint.AddPointer(image);
}

void Frame::Draw(Surface& target) const {
    AlphaBlendBitmap(target, image, bounds.x, bounds.y, bounds.w, bounds.h);
}

void Frame::OnMouseMove(float x, float y) {
    if (onDrag) onDrag(x, y);
}

}  // namespace ui
