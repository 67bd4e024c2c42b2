#pragma once
#include <functional>
#include <string>

#include "ui/Widgets/Label.h"

namespace ui {

// A clickable text, optionally followed by an icon. A release inside it after a press on it
// marks it visited and runs the click callback, or, when none is bound, opens its url in the
// browser.
class Link : public Label {
public:
    static constexpr int kNormal = 1;
    static constexpr int kPressed = 2;
    static constexpr int kHover = 4;

    using ClickCallback = std::function<void(Link&)>;

    // Pressed and hover take their colours; otherwise the visited colour once visited, else
    // the label colour. With an icon, the icon follows the end of the text, moved by the icon
    // box's x and y, at its size.
    void Draw(Surface& target) const override;
    void AddToFingerprint(Fingerprint& fingerprint) const override;
    bool AcceptsClicks() const override { return true; }
    bool AcceptsHover() const override { return true; }
    void OnMouseDown(float x, float y) override;
    // Inside while pressed: visited, then the callback or the browser. Then hover when inside,
    // else normal.
    void OnMouseUp(float x, float y) override;
    void OnMouseEnter(float x, float y) override;
    void OnMouseLeave(float x, float y) override;
    // Also turns the icon box within the link's own height.
    void FlipVertical(float height) override;

    Color hoverColor;
    Color pressedColor;
    Color visitedColor;
    int state = kNormal;
    bool visited = false;
    ClickCallback onClick;
    const Surface* icon = nullptr;
    Box iconBox;
    std::string url;
};

}  // namespace ui
