/*
 * Supplies what widgets inherit: a half-open box hit test, drawing and mouse handlers that do
 * nothing, and the hashing of boxes, colours and visibility.
 */
#include "ui/Widgets/Layer.h"

namespace ui {

bool BoxContains(const Box& box, float x, float y) {
    return x >= box.x && x < box.x + box.w && y >= box.y && y < box.y + box.h;
}

Layer::~Layer() = default;

bool Layer::HitTest(float x, float y) const {
    return BoxContains(bounds, x, y);
}

void Layer::Draw(Surface&) const {}

void Layer::AddToFingerprint(Fingerprint& fingerprint) const {
    fingerprint.AddBox(bounds);
    fingerprint.AddValue(visible);
}

void Fingerprint::AddBox(const Box& box) {
    for (const float value : {box.x, box.y, box.w, box.h}) AddFloat(value);
}

void Fingerprint::AddColor(const Color& color) {
    for (const float value : {color.r, color.g, color.b, color.a}) AddFloat(value);
}
void Layer::OnMouseDown(float, float) {}
void Layer::OnMouseUp(float, float) {}
void Layer::OnMouseMove(float, float) {}
void Layer::OnMouseEnter(float, float) {}
void Layer::OnMouseLeave(float, float) {}
void Layer::InvokeAction() {}

void Layer::FlipVertical(float height) {
    // A second call undoes the first: with height 468, y 100 and h 50 give 318, and 468 - 318 - 50
    // is 100 again.
    bounds.y = height - bounds.y - bounds.h;
}

}  // namespace ui
