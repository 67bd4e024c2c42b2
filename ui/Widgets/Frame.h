#pragma once
#include <functional>

#include "ui/Widgets/Layer.h"

namespace ui {

// The window's background, which drags the window. It takes the mouse only inside its drag
// box, so a press there is captured and every move until the release reaches the callback.
class Frame : public Layer {
public:
    using DragCallback = std::function<void(float x, float y)>;

    // Inside the bounds and inside the drag box (both in window coordinates).
    bool HitTest(float x, float y) const override;
    // The image into the bounds, as ui::Image does.
    void Draw(Surface& target) const override;
    void AddToFingerprint(Fingerprint& fingerprint) const override;
    // The drag callback with the point; nothing when none is bound.
    void OnMouseMove(float x, float y) override;

    const Surface* image = nullptr;
    Box dragBox;
    DragCallback onDrag;
};

}  // namespace ui
