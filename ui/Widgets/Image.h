#pragma once
#include "ui/Widgets/Layer.h"

namespace ui {

// A picture that ignores the mouse: presses go through to the layers below it.
class Image : public Layer {
public:
    // The image's top-left part into the bounds, 1:1; nothing without an image or when the
    // image is smaller than the bounds.
    void Draw(Surface& target) const override;
    void AddToFingerprint(Fingerprint& fingerprint) const override;
    bool AcceptsClicks() const override { return false; }

    // Shared through the image cache, which keeps it for the life of the process.
    const Surface* image = nullptr;
};

}  // namespace ui
