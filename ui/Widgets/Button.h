#pragma once
#include <functional>
#include <string>

#include "ui/Widgets/Layer.h"

namespace ui {

// A push button with four looks. A press arms it, and the click callback runs on a release
// inside it while armed; a disabled button takes presses (so the release still comes to it
// while captured) and ignores them.
class Button : public Layer {
public:
    static constexpr int kDisabled = 1;
    static constexpr int kNormal = 2;
    static constexpr int kPressed = 4;
    static constexpr int kHover = 8;

    using ClickCallback = std::function<void(Button&)>;

    // The image and text colour of the state (any value but normal, pressed and hover looks
    // disabled): the image into the bounds, then a non-empty text on one line, centred both
    // ways in the bounds.
    void Draw(Surface& target) const override;
    void AddToFingerprint(Fingerprint& fingerprint) const override;
    bool AcceptsHover() const override { return true; }
    // Unless disabled: pressed.
    void OnMouseDown(float x, float y) override;
    // Unless disabled: a release inside while pressed clicks; then hover when inside, else
    // normal (also after the callback, whatever state it set).
    void OnMouseUp(float x, float y) override;
    // Unless disabled: hover. Sent on every move over the button.
    void OnMouseEnter(float x, float y) override;
    // Hover goes back to normal; other states stay.
    void OnMouseLeave(float x, float y) override;
    // The click callback with the button; nothing when none is bound.
    void InvokeAction() override;

    int state = kDisabled;
    const Surface* imageDisabled = nullptr;
    const Surface* imageNormal = nullptr;
    const Surface* imagePressed = nullptr;
    const Surface* imageHover = nullptr;
    ClickCallback onClick;
    std::string text;
    std::string face;
    float size = 0;  // the font's character height in pixels
    Color textColorNormal;
    Color textColorPressed;
    Color textColorHover;
    Color textColorDisabled;
};

}  // namespace ui
