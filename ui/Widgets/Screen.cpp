/*
 * Owns the layers and routes the mouse between them. A press picks the captured layer, which then
 * gets the moves and the release; without a capture, moves drive the hovered layer. Both searches
 * go through TopmostAt and differ only in what a layer must accept.
 */
#include "ui/Widgets/Screen.h"

#include <utility>

#include "ui/Font.h"

namespace ui {

Screen::Screen(std::string name) : name_(std::move(name)) {}

Screen::~Screen() = default;

Layer* Screen::AddLayer(std::unique_ptr<Layer> layer) {
    if (!layer) return nullptr;
    Layer* added = layer.get();
    layers_.push_back(std::move(layer));
    // The id is read at this moment only; an id set after the layer was added does not reach the
    // map.
    if (!added->id.empty()) elements_[added->id] = added;
    return added;
}

Layer* Screen::FindElement(const std::string& id) const {
    auto found = elements_.find(id);
    return found == elements_.end() ? nullptr : found->second;
}

void Screen::Draw(Surface& target) const {
    for (const auto& layer : layers_) {
        if (layer->visible) layer->Draw(target);
    }
}

uint64_t Screen::Fingerprint() const {
    ui::Fingerprint fingerprint;
    fingerprint.AddString(DefaultFace());
    for (const auto& layer : layers_) {
        // The address ties the hash to this very layer, so two screens with equal fields still
        // have different fingerprints.
        fingerprint.AddPointer(layer.get());
        layer->AddToFingerprint(fingerprint);
    }
    return fingerprint.Value();
}

Layer* Screen::TopmostAt(float x, float y, Accepts accepts) const {
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
        Layer* layer = it->get();
        if (!layer->visible) continue;
        if (!(accepts == Accepts::kClicks ? layer->AcceptsClicks() : layer->AcceptsHover())) {
            continue;
        }
        if (layer->HitTest(x, y)) return layer;
    }
    return nullptr;
}

void Screen::DispatchMouseDown(float x, float y) {
    lastX_ = x;
    lastY_ = y;
    captured_ = TopmostAt(x, y, Accepts::kClicks);
    if (captured_) captured_->OnMouseDown(x, y);
}

void Screen::DispatchMouseMove(float x, float y) {
    lastX_ = x;
    lastY_ = y;
    if (captured_) {
        captured_->OnMouseMove(x, y);
        return;
    }
    Layer* under = TopmostAt(x, y, Accepts::kHover);
    // The old layer is told to leave before the new one is entered. When the layer is the same
    // there is no leave, yet it is entered again.
    if (under != hovered_) ClearHover();
    hovered_ = under;
    if (hovered_) hovered_->OnMouseEnter(x, y);
}

void Screen::DispatchMouseUp(float x, float y) {
    lastX_ = x;
    lastY_ = y;
    if (captured_) {
        captured_->OnMouseUp(x, y);
        // Cleared after the handler returns, so Captured still names the layer during the call,
        // and the screen must outlive it.
        captured_ = nullptr;
        return;
    }
    if (Layer* under = TopmostAt(x, y, Accepts::kClicks)) under->OnMouseUp(x, y);
}

void Screen::ClearHover() {
    // The pointer is emptied before the call, so a handler that clears the hover again causes no
    // second leave. During a move the last point is already the new one.
    if (Layer* left = std::exchange(hovered_, nullptr)) left->OnMouseLeave(lastX_, lastY_);
}

}  // namespace ui
