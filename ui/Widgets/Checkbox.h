#pragma once
#include "ui/Widgets/Layer.h"

namespace ui {

// A box that toggles on every press (not on the release).
class Checkbox : public Layer {
public:
    // The background image into the bounds, then, when checked, the check image over it.
    void Draw(Surface& target) const override;
    void AddToFingerprint(Fingerprint& fingerprint) const override;
    void OnMouseDown(float x, float y) override;

    const Surface* backgroundImage = nullptr;
    const Surface* checkImage = nullptr;
    bool checked = false;
};

}  // namespace ui
