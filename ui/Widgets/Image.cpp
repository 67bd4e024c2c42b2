/*
 * Draws a single image into the widget's bounds and passes the image's pointer to the fingerprint.
 */
#include "ui/Widgets/Image.h"

#include "ui/Surface.h"

namespace ui {

void Image::AddToFingerprint(Fingerprint& fingerprint) const {
    Layer::AddToFingerprint(fingerprint);
    fingerprint.AddPointer(image);
}

void Image::Draw(Surface& target) const {
    AlphaBlendBitmap(target, image, bounds.x, bounds.y, bounds.w, bounds.h);
}

}  // namespace ui
