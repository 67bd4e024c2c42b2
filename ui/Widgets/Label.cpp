/*
 * Draws a box of text through the text renderer and hashes the same inputs after the base's, so a
 * change to one alters the fingerprint.
 */
#include "ui/Widgets/Label.h"

#include "ui/TextRenderer.h"

namespace ui {

void Label::AddToFingerprint(Fingerprint& fingerprint) const {
    Layer::AddToFingerprint(fingerprint);
    fingerprint.AddString(text);
    fingerprint.AddColor(color);
    fingerprint.AddString(face);
    fingerprint.AddFloat(size);
    fingerprint.AddBits(layout);
}

void Label::Draw(Surface& target) const {
    DrawLabelText(target, text, face, size, color, bounds, layout);
}

}  // namespace ui
