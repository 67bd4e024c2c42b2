#pragma once
#include "ui/Widgets/Label.h"

namespace ui {

// A label with an alert form: in alert, the text takes the alert colour and, when there is an
// icon, moves right to make room for it.
class Status : public Label {
public:
    // Without alert: as a label. In alert with an icon: the icon at (bounds.x, bounds.y +
    // iconBox.y), iconBox.w x iconBox.h (iconBox.x is not used), and the text in the alert
    // colour in the bounds moved right and narrowed by iconBox.w + 4. In alert without an
    // icon: the text in the alert colour in the bounds.
    void Draw(Surface& target) const override;
    void AddToFingerprint(Fingerprint& fingerprint) const override;

    bool alert = false;
    const Surface* icon = nullptr;
    Color alertColor;
    Box iconBox;
};

}  // namespace ui
