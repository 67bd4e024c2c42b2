#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ui/Widgets/Screen.h"

// The screen layouts: JSON resources of the program that list a screen's widgets bottom to top,
// each element an object {"<kind>": {keys}}, and the loader that turns one into a ui::Screen.
//
// The loader never fails and never throws for what a layout holds, short of memory running
// out. What it cannot use it leaves out and logs as one error on the main log:
// - text that is not a JSON object, or without a "screen" array: a screen without layers;
// - an element that is not an object with a known kind ("layer", "image", "frame", "button",
//   "checkbox", "progress", "label", "status", "link") whose value is an object: skipped;
// - a colour or box with fewer than four numbers: the numbers present, the rest 0 ("bounds"
//   and "box" take fewer as their normal form, without an error);
// - an image whose resource is missing or does not decode: no image, which draws nothing
//   (logged once per resource name for the process).
// A missing layout resource (the interstitial screen in this program) gives a screen without
// layers and logs nothing. Widgets start with every box and colour zero, so what a layout
// leaves out is empty or transparent.
namespace ui {

// The text resolver is given every non-empty "text" and "url" and returns what the widget
// shows; the asset resolver is given every image name and returns the resource name of type
// "PNG" to load. The controller installs both; an empty function restores the default, which
// is the text unchanged and ResourceNameForAsset. Safe to call from any thread; a load that
// runs meanwhile uses either the old or the new resolver for each name.
using Resolver = std::function<std::string(const std::string&)>;
void SetTextResolver(Resolver resolver);
void SetAssetResolver(Resolver resolver);

// The layout resource id of a screen name, chosen by the name's 32-bit FNV-1a hash: 143
// "bootstrap", 144 "splash", 145 "error", 146 "install", 147 "interstitial", and 145 for any
// other name.
uint32_t LayoutResourceIdForScreen(std::string_view name);

// The bytes of the screen's layout resource (type "JSON"); empty when the program has none.
std::string LayoutResourceForScreen(std::string_view name);

// The resource name of an image file name, by the fixed table of asset names (the first pair
// that matches byte for byte); a name the table lacks is its own resource name.
std::string ResourceNameForAsset(std::string_view asset);

// A new screen of the name with the widgets of its layout; without layers when the layout is
// missing or unreadable.
std::unique_ptr<Screen> LoadScreenLayout(const std::string& name);

// Gives the image of a resource name, or null; may throw, and the image is then left out.
using ImageSource = std::function<const Surface*(const std::string& resourceName)>;

// Appends the widgets of the layout text to the screen, as LoadScreenLayout does, with the
// images from the source (empty: the program's own, LoadPngResource). Empty text adds
// nothing and logs nothing.
void BuildScreen(Screen& screen, std::string_view text, const ImageSource& images = {});

}  // namespace ui
