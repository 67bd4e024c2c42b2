#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

// The widgets that make up a screen. Each draws itself onto the window's paint surface and
// reacts to the mouse calls that its screen routes to it. Coordinates are floats in window
// pixels, origin at the window's top-left corner. Widgets are used on the window thread only.
namespace ui {

class Surface;

// x, y, w, h. Zero until set, so a box a layout leaves out is empty.
struct Box {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
};

// r, g, b, a, each 0 to 1, not premultiplied. Zero until set, so a colour a layout leaves out
// draws nothing.
struct Color {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 0;
};

// A 64-bit FNV-1a hash of everything a screen draws from. Equal fingerprints mean the same
// pixels, so a window can skip a paint that would change nothing.
class Fingerprint {
public:
    void Add(const void* data, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) hash_ = (hash_ ^ bytes[i]) * 0x100000001b3ull;
    }
    template <typename T>
    void AddValue(const T& value) {
        static_assert(
            std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>,
            "only values without padding hash by their bytes");
        Add(&value, sizeof value);
    }
    void AddFloat(float value) { Add(&value, sizeof value); }
    void AddDouble(double value) { Add(&value, sizeof value); }
    void AddBox(const Box& box);
    void AddColor(const Color& color);
    void AddString(const std::string& text) {
        AddValue(text.size());
        Add(text.data(), text.size());
    }
    void AddBits(const std::vector<bool>& bits) {
        AddValue(bits.size());
        for (const bool bit : bits) AddValue(bit);
    }
    void AddPointer(const void* pointer) { AddValue(reinterpret_cast<uintptr_t>(pointer)); }
    uint64_t Value() const { return hash_; }

private:
    uint64_t hash_ = 0xcbf29ce484222325ull;
};

// The base of every widget, and the plain "layer" of a layout: it draws nothing, but accepts
// clicks, so it shields the layers below it from presses.
class Layer {
public:
    Layer() = default;
    virtual ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // Whether (x, y) lies in the bounds: left and top edges inside, right and bottom outside.
    virtual bool HitTest(float x, float y) const;
    virtual void Draw(Surface& target) const;
    // Adds every field that Draw reads. A widget that draws from more than its base adds its
    // own fields after calling its base's.
    virtual void AddToFingerprint(Fingerprint& fingerprint) const;
    virtual bool AcceptsClicks() const { return true; }
    virtual void OnMouseDown(float x, float y);
    virtual void OnMouseUp(float x, float y);
    virtual void OnMouseMove(float x, float y);
    virtual void OnMouseEnter(float x, float y);
    virtual void OnMouseLeave(float x, float y);
    virtual bool AcceptsHover() const { return false; }
    // Turns the bounds between top-down and bottom-up coordinates in a window of the height.
    virtual void FlipVertical(float height);
    // Runs the widget's action; only a button has one.
    virtual void InvokeAction();

    Box bounds;
    bool visible = true;
    std::string id;
    std::string action;  // the layout's action name, which the controller binds
};

// Whether (x, y) lies in the box, with the same edge rule as Layer::HitTest.
bool BoxContains(const Box& box, float x, float y);

}  // namespace ui
