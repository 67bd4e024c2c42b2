#include "ui/Widgets/Label.h"

#include "ui/TextRenderer.h"

namespace ui {

void Label::Draw(Surface& target) const {
    DrawLabelText(target, text, face, size, color, bounds, layout);
}

}  // namespace ui
