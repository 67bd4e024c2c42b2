/*
 * Runs a push button as a small state machine: mouse events move the state, and Draw picks the
 * image and text colour from it. A click needs a press followed by a release inside while the
 * state is still pressed.
 */
#include "ui/Widgets/Button.h"

#include "ui/Surface.h"
#include "ui/TextRenderer.h"

namespace ui {

// Covers the values Draw reads; one added to Draw belongs here too.
void Button::AddToFingerprint(Fingerprint& fingerprint) const {
    Layer::AddToFingerprint(fingerprint);
    fingerprint.AddValue(state);
    fingerprint.AddPointer(imageDisabled);
    fingerprint.AddPointer(imageNormal);
    fingerprint.AddPointer(imagePressed);
    fingerprint.AddPointer(imageHover);
    fingerprint.AddString(text);
    fingerprint.AddString(face);
    fingerprint.AddFloat(size);
    fingerprint.AddColor(textColorNormal);
    fingerprint.AddColor(textColorPressed);
    fingerprint.AddColor(textColorHover);
    fingerprint.AddColor(textColorDisabled);
}

void Button::Draw(Surface& target) const {
    // Starts from the disabled look, so unknown states need no case of their own.
    const Surface* image = imageDisabled;
    const Color* color = &textColorDisabled;
    switch (state) {
        case kNormal:
            image = imageNormal;
            color = &textColorNormal;
            break;
        case kPressed:
            image = imagePressed;
            color = &textColorPressed;
            break;
        case kHover:
            image = imageHover;
            color = &textColorHover;
            break;
        default:
            break;
    }
    AlphaBlendBitmap(target, image, bounds.x, bounds.y, bounds.w, bounds.h);
    if (!text.empty()) DrawLabelText(target, text, face, size, *color, bounds, ButtonLayoutFlags());
}

void Button::OnMouseDown(float, float) {
    if (state != kDisabled) state = kPressed;
}

void Button::OnMouseUp(float x, float y) {
    if (state == kDisabled) return;
    // Tested before the callback, which may move the button. The state is written afterwards, so
    // the button must outlive its callback.
    const bool inside = HitTest(x, y);
    if (inside && state == kPressed) InvokeAction();
    state = inside ? kHover : kNormal;
}

void Button::OnMouseEnter(float, float) {
    // Also replaces pressed, which disarms the button.
    if (state != kDisabled) state = kHover;
}

void Button::OnMouseLeave(float, float) {
    if (state == kHover) state = kNormal;
}

void Button::InvokeAction() {
    // Calling an empty std::function would throw.
    if (onClick) onClick(*this);
}

}  // namespace ui
