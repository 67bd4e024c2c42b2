/*
 * Draws a status as a plain label or, in alert, as recoloured text beside an optional icon; the
 * fields behind that choice also enter the fingerprint, so changing one counts as a new frame.
 */
#include "ui/Widgets/Status.h"

#include "ui/Surface.h"
#include "ui/TextRenderer.h"

namespace ui {

void Status::AddToFingerprint(Fingerprint& fingerprint) const {
    Label::AddToFingerprint(fingerprint);
    fingerprint.AddValue(alert);
    fingerprint.AddPointer(icon);
    fingerprint.AddColor(alertColor);
    fingerprint.AddBox(iconBox);
}

void Status::Draw(Surface& target) const {
    if (!alert) {
        Label::Draw(target);
        return;
    }
    Box textBox = bounds;
    if (icon) {
        AlphaBlendBitmap(target, icon, bounds.x, bounds.y + iconBox.y, iconBox.w, iconBox.h);
        // An 11-wide icon turns x 30, width 300 into x 45, width 285.
        textBox.x += iconBox.w + 4;
        textBox.w -= iconBox.w + 4;
    }
    DrawLabelText(target, text, face, size, alertColor, textBox, layout);
}

}  // namespace ui
