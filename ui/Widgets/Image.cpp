#include "ui/Widgets/Image.h"

#include "ui/Surface.h"

namespace ui {

void Image::Draw(Surface& target) const {
    AlphaBlendBitmap(target, image, bounds.x, bounds.y, bounds.w, bounds.h);
}

}  // namespace ui
