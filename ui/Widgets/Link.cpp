/*
 * Turns mouse calls into a state and a visited flag, from which Draw picks the text colour. The
 * click happens on the release, not on the press.
 */
#include "ui/Widgets/Link.h"

#include "streaming/url/Browser.h"
#include "ui/Surface.h"
#include "ui/TextRenderer.h"

namespace ui {

void Link::AddToFingerprint(Fingerprint& fingerprint) const {
    Label::AddToFingerprint(fingerprint);
    fingerprint.AddColor(hoverColor);
    fingerprint.AddColor(pressedColor);
    fingerprint.AddColor(visitedColor);
    fingerprint.AddValue(state);
    fingerprint.AddValue(visited);
    fingerprint.AddPointer(icon);
    fingerprint.AddBox(iconBox);
}

void Link::Draw(Surface& target) const {
    const Color* shown = visited ? &visitedColor : &color;
    if (state == kPressed) shown = &pressedColor;
    if (state == kHover) shown = &hoverColor;
    DrawLabelText(target, text, face, size, *shown, bounds, layout, icon, iconBox);
}

void Link::OnMouseDown(float, float) {
    state = kPressed;
}

void Link::OnMouseUp(float x, float y) {
    const bool inside = HitTest(x, y);
    // Leaving does not clear the pressed state, so a press, a leave and a release back inside
    // still count as a click.
    if (inside && state == kPressed) {
        visited = true;
        if (onClick) {
            onClick(*this);
        } else {
            Quillmar::URL::OpenInBrowser(url);
        }
    }
    // Written after the callback has run, so the link must outlive its callback, and a state set
    // in there is replaced.
    state = inside ? kHover : kNormal;
}

void Link::OnMouseEnter(float, float) {
    state = kHover;
}

void Link::OnMouseLeave(float, float) {
    if (state == kHover) state = kNormal;
}

void Link::FlipVertical(float height) {
    Layer::FlipVertical(height);
    iconBox.y = bounds.h - iconBox.y - iconBox.h;
}

}  // namespace ui
