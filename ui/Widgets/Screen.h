#pragma once
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ui/Widgets/Layer.h"

namespace ui {

// One loaded screen: its layers in drawing order (the first at the bottom), owned by it, and
// the mouse routing between them. The topmost layer wins every search: the list is searched
// from its end. Layers stay in place for the life of the screen, so the captured and hovered
// layers never dangle.
class Screen {
public:
    explicit Screen(std::string name);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    const std::string& Name() const { return name_; }

    // Appends the layer on top. A layer with an id enters the element map, replacing an
    // earlier layer of the same id there (both stay in the list). Returns the layer; a null
    // layer is not added and gives null.
    Layer* AddLayer(std::unique_ptr<Layer> layer);
    const std::vector<std::unique_ptr<Layer>>& Layers() const { return layers_; }

    // The layer entered under the id, or null.
    Layer* FindElement(const std::string& id) const;
    // The same, only when it is a T: a layout may give an id to another kind of element.
    template <typename T>
    T* FindElementAs(const std::string& id) const {
        return dynamic_cast<T*>(FindElement(id));
    }

    // Draws every visible layer in list order onto the target, over what it holds.
    void Draw(Surface& target) const;
    // The fingerprint of what Draw would draw now, the process's default face included.
    uint64_t Fingerprint() const;

    // A press: the topmost visible layer that accepts clicks and contains the point becomes
    // the captured layer (none when no layer qualifies) and gets OnMouseDown.
    void DispatchMouseDown(float x, float y);
    // A move: only the captured layer gets it while there is one. Otherwise the topmost
    // visible layer that accepts hover and contains the point becomes the hovered layer (the
    // one before it gets OnMouseLeave when it differs) and gets OnMouseEnter, on every move;
    // over no such layer the hovered layer gets OnMouseLeave and there is none.
    void DispatchMouseMove(float x, float y);
    // A release: the captured layer gets OnMouseUp and the capture ends; without one, the
    // topmost visible layer that accepts clicks and contains the point gets it.
    void DispatchMouseUp(float x, float y);
    // The hovered layer, if any, gets OnMouseLeave (at the last point the screen was given),
    // and there is no hovered layer. For the mouse leaving the window.
    void ClearHover();
    // The window lost the mouse: the captured layer, if any, gets nothing more.
    void ForgetCapture() { captured_ = nullptr; }

    Layer* Captured() const { return captured_; }
    Layer* Hovered() const { return hovered_; }

private:
    enum class Accepts { kClicks, kHover };
    Layer* TopmostAt(float x, float y, Accepts accepts) const;

    Layer* captured_ = nullptr;
    Layer* hovered_ = nullptr;
    std::vector<std::unique_ptr<Layer>> layers_;
    std::unordered_map<std::string, Layer*> elements_;
    std::string name_;
    float lastX_ = 0;
    float lastY_ = 0;
};

// The screen's layer under the id, or null (Screen::FindElement).
inline Layer* FindElement(const Screen& screen, const std::string& id) {
    return screen.FindElement(id);
}

}  // namespace ui
