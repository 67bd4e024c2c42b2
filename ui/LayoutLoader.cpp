/*
 * Turns JSON layouts into screens made of widgets. A screen's name selects an embedded resource,
 * its text is parsed, and each entry of the "screen" array becomes one layer, added in array
 * order. An entry is an object whose first key names the kind; a table maps that kind to a
 * function that creates the widget and fills it through a short-lived reader. Texts and image
 * names pass through two process-wide resolvers, which have to be set before the layouts that need
 * them are built. Bad entries and images are logged and left out, so the rest of the screen still
 * appears.
 */
#include "ui/LayoutLoader.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "applog/EntryStream.h"
#include "applog/Source.h"
#include "base/hash/Fnv.h"
#include "json/Element.h"
#include "json/Lookup.h"
#include "json/Reader.h"
#include "ui/Font.h"
#include "ui/ImageCache.h"
#include "ui/Resources.h"
#include "ui/Widgets/Button.h"
#include "ui/Widgets/Checkbox.h"
#include "ui/Widgets/Frame.h"
#include "ui/Widgets/Image.h"
#include "ui/Widgets/Label.h"
#include "ui/Widgets/Link.h"
#include "ui/Widgets/Progress.h"
#include "ui/Widgets/Status.h"

// The names start at the global namespace, so the macro means the same inside namespace ui.
#define LAYOUT_ERROR VEMO_LOG(::vemo::log::kMainSource, ::vemo::log::kError)

namespace ui {

namespace {

// The mutex guards both functions. An empty one is a valid value and selects the default
// behaviour.
struct Resolvers {
    std::mutex mutex;
    Resolver text;
    Resolver asset;
};

// A local static is created on first use, and the language makes that thread-safe, so the setters
// work even during static initialization.
Resolvers& GetResolvers() {
    static Resolvers resolvers;
    return resolvers;
}

// Copies the resolver under the lock and calls the copy after releasing it. Calling it under the
// lock would deadlock if it set a resolver or built a layout itself. A call already under way may
// thus still use a resolver that has just been replaced. With none set, the text is returned
// unchanged.
std::string ResolveText(const std::string& text) {
    Resolver resolver;
    {
        std::lock_guard lock(GetResolvers().mutex);
        resolver = GetResolvers().text;
    }
    return resolver ? resolver(text) : text;
}

// Works like ResolveText, but falls back to the built-in asset table instead of returning the
// name.
std::string ResolveAsset(const std::string& name) {
    Resolver resolver;
    {
        std::lock_guard lock(GetResolvers().mutex);
        resolver = GetResolvers().asset;
    }
    return resolver ? resolver(name) : ResourceNameForAsset(name);
}

// Image resources already reported as missing or broken, so that a name that several layouts
// use is reported once.
bool FirstReportOf(const std::string& resourceName) {
    // Shared by all layouts and threads, and never cleared, so a name is reported once in the life
    // of the process, with the screen that met it first.
    static std::mutex mutex;
    static std::set<std::string, std::less<>> reported;
    std::lock_guard lock(mutex);
    return reported.insert(resourceName).second;
}

// Takes the image from the given source, or from the PNG resources if there is none. Returns null
// for a missing or broken image, and the widget is then made without it. The pointer is passed on
// as it is, so the surface must outlive the layer that keeps it.
const Surface* LoadImage(const ImageSource& images, const std::string& resourceName,
                         std::string_view screen) {
    // A decoder's exception ends here, so one broken image does not abort the whole screen.
    try {
        const Surface* image = images ? images(resourceName) : LoadPngResource(resourceName);
        if (image != nullptr) return image;
        if (FirstReportOf(resourceName)) {
            LAYOUT_ERROR << "Layout '" << screen << "': image '" << resourceName
                         << "' is not among the resources or is not a PNG";
        }
    } catch (const std::exception& error) {
        if (FirstReportOf(resourceName)) {
            LAYOUT_ERROR << "Layout '" << screen << "': image '" << resourceName
                         << "' cannot be decoded: " << error.what();
        }
    }
    return nullptr;
}

// The keys of one element, with what the reads need to report a fault.
class ElementReader {
public:
    // Keeps references and views, not copies, so a reader must not outlive the element and the
    // image source it was made from; AddElement uses it for a single call.
    ElementReader(const json::Object& keys, const ImageSource& images, std::string_view screen,
                  size_t index, std::string_view kind)
        : keys_(keys), images_(images), screen_(screen), index_(index), kind_(kind) {}

    // Reads the keys that every kind shares. Each make function calls this for its widget,
    // directly or through ReadLabelKeys.
    void Common(Layer& layer) {
        // Short bounds are accepted silently: [10, 20] gives 10, 20, 0, 0.
        Box(layer.bounds, "bounds", true);
        json::TryGetString(keys_, "id", layer.id);
        json::TryGetString(keys_, "action", layer.action);
        json::TryGetBool(keys_, "visible", layer.visible);
    }

    // Goes from asset name to resource name to image. With no resolver set, "img_link.png" becomes
    // "IDB_LINK". Without the key the widget keeps its image; with a name that fails to load the
    // image becomes null.
    void Asset(const Surface*& image, std::string_view key) {
        std::string name;
        if (json::TryGetString(keys_, key, name)) {
            image = LoadImage(images_, ResolveAsset(name), screen_);
        }
    }

    // Resolves in place. An empty string is kept as it is, so a resolver is never asked for an
    // empty key.
    void Text(std::string& text, std::string_view key) {
        if (json::TryGetString(keys_, key, text) && !text.empty()) text = ResolveText(text);
    }

    // The default face fills in when neither the widget nor the layout names one.
    void Face(std::string& face) {
        json::TryGetString(keys_, "face", face);
        if (face.empty()) face = DefaultFace();
    }

    void Size(float& size) { json::TryGetFloat(keys_, "size", size); }

    // Without the key the widget's own colour stays. Three numbers such as [1, 0, 0] are still
    // used, with 0 as the fourth component, but are logged as too few.
    void Colour(Color& colour, std::string_view key) {
        float values[4] = {};
        if (Quad(values, key, false)) colour = {values[0], values[1], values[2], values[3]};
    }

    // "bounds" and "box" take fewer than four numbers as their normal form.
    void Box(ui::Box& box, std::string_view key, bool shortIsNormal = false) {
        float values[4] = {};
        if (Quad(values, key, shortIsNormal)) box = {values[0], values[1], values[2], values[3]};
    }

    // Without an array the flags stay as they are, while an empty array clears them. Entries that
    // are not booleans are dropped and the later ones move up: [true, 1, false] gives true, false.
    void LayoutFlags(std::vector<bool>& layout) {
        const auto member = keys_.Find("layout");
        if (member == keys_.End() || !member->element.Is<json::Array>()) return;
        layout.clear();
        for (const json::UnknownElement& flag : member->element.ConstCast<json::Array>()) {
            if (flag.Is<json::Boolean>()) layout.push_back(flag.ConstCast<json::Boolean>().Value());
        }
    }

    const json::Object& Keys() const { return keys_; }

private:
    // The array's first four numbers into values, which stay 0 beyond the numbers there are.
    // False, leaving values alone, when the key is missing or not an array.
    bool Quad(float (&values)[4], std::string_view key, bool shortIsNormal) {
        const auto member = keys_.Find(key);
        if (member == keys_.End() || !member->element.Is<json::Array>()) return false;
        std::vector<float> numbers;
        json::TryGetFloatArray(keys_, key, numbers);
        // Numbers after the fourth are ignored, and the limit keeps the copy below inside the
        // caller's array.
        const size_t count = std::min<size_t>(numbers.size(), 4);
        std::copy_n(numbers.begin(), count, values);
        if (count < 4 && !shortIsNormal) {
            LAYOUT_ERROR << "Layout '" << screen_ << "', element " << index_ << " (" << kind_
                         << "): \"" << key << "\" has " << count << " of 4 numbers";
        }
        // True for a short array too, so the caller replaces all four values and does not merge
        // them with the old ones.
        return true;
    }

    const json::Object& keys_;
    const ImageSource& images_;
    std::string_view screen_;
    size_t index_;
    std::string_view kind_;
};

// The part common to label, status and link. The latter two are passed as their Label base and
// then read their extra keys themselves.
void ReadLabelKeys(ElementReader& read, Label& label) {
    read.Common(label);
    read.Text(label.text, "text");
    read.Colour(label.color, "color");
    read.Face(label.face);
    read.Size(label.size);
    read.LayoutFlags(label.layout);
}

std::unique_ptr<Layer> MakeLayer(ElementReader& read) {
    auto layer = std::make_unique<Layer>();
    read.Common(*layer);
    return layer;
}

std::unique_ptr<Layer> MakeImage(ElementReader& read) {
    auto image = std::make_unique<Image>();
    read.Common(*image);
    read.Asset(image->image, "asset");
    return image;
}

std::unique_ptr<Layer> MakeFrame(ElementReader& read) {
    auto frame = std::make_unique<Frame>();
    read.Common(*frame);
    read.Asset(frame->image, "asset");
    // As with the bounds, a drag box with fewer than four numbers is not a fault.
    read.Box(frame->dragBox, "box", true);
    return frame;
}

// Four images and four text colours, one for each state of the button. The layouts say "up" and
// "down" where the fields say normal and pressed.
std::unique_ptr<Layer> MakeButton(ElementReader& read) {
    auto button = std::make_unique<Button>();
    read.Common(*button);
    read.Asset(button->imageDisabled, "image_disabled");
    read.Asset(button->imageNormal, "image_up");
    read.Asset(button->imagePressed, "image_down");
    read.Asset(button->imageHover, "image_hover");
    json::TryGetInt(read.Keys(), "state", button->state);
    read.Text(button->text, "text");
    read.Face(button->face);
    read.Size(button->size);
    read.Colour(button->textColorDisabled, "text_color_disabled");
    read.Colour(button->textColorNormal, "text_color_up");
    read.Colour(button->textColorPressed, "text_color_down");
    read.Colour(button->textColorHover, "text_color_hover");
    return button;
}

std::unique_ptr<Layer> MakeCheckbox(ElementReader& read) {
    auto checkbox = std::make_unique<Checkbox>();
    read.Common(*checkbox);
    read.Asset(checkbox->backgroundImage, "image_checked_bg");
    read.Asset(checkbox->checkImage, "image_checked");
    json::TryGetBool(read.Keys(), "checked", checkbox->checked);
    return checkbox;
}

std::unique_ptr<Layer> MakeProgress(ElementReader& read) {
    auto progress = std::make_unique<Progress>();
    read.Common(*progress);
    read.Asset(progress->emptyImage, "image_progress_empty");
    read.Asset(progress->fullImage, "image_progress_full");
    read.Asset(progress->leadImage, "image_progress_lead");
    json::TryGetDouble(read.Keys(), "percent", progress->percent);
    // Unlike "bounds", this box and the range below are logged when they have fewer than four
    // numbers.
    read.Box(progress->leadBox, "lead_box");
    read.Box(progress->barRange, "bar_range");
    return progress;
}

std::unique_ptr<Layer> MakeLabel(ElementReader& read) {
    auto label = std::make_unique<Label>();
    ReadLabelKeys(read, *label);
    return label;
}

std::unique_ptr<Layer> MakeStatus(ElementReader& read) {
    auto status = std::make_unique<Status>();
    ReadLabelKeys(read, *status);
    // The colour for the alert state; the normal one comes from the label's "color" key.
    read.Colour(status->alertColor, "alt_color");
    read.Asset(status->icon, "image");
    read.Box(status->iconBox, "image_box");
    return status;
}

std::unique_ptr<Layer> MakeLink(ElementReader& read) {
    auto link = std::make_unique<Link>();
    ReadLabelKeys(read, *link);
    // The layouts spell this key "hilight_color", and the reader must match that spelling exactly.
    read.Colour(link->hoverColor, "hilight_color");
    read.Colour(link->pressedColor, "down_color");
    read.Colour(link->visitedColor, "visited_color");
    json::TryGetInt(read.Keys(), "state", link->state);
    json::TryGetBool(read.Keys(), "visited", link->visited);
    read.Asset(link->icon, "image");
    read.Box(link->iconBox, "image_box");
    // The address is resolved like a text, so a layout may hold a text key here and let the
    // resolver supply the real address.
    read.Text(link->url, "url");
    return link;
}

// Pairs a kind's name in the layouts with the function that makes it. Plain function pointers
// allow the table to be a compile-time constant.
struct Kind {
    std::string_view name;
    std::unique_ptr<Layer> (*make)(ElementReader&);
};

// A new widget kind needs an entry here, or its elements are logged as unknown and skipped. Names
// must match exactly, including case.
constexpr Kind kKinds[] = {
    {"layer", MakeLayer},   {"image", MakeImage},       {"frame", MakeFrame},
    {"button", MakeButton}, {"checkbox", MakeCheckbox}, {"progress", MakeProgress},
    {"label", MakeLabel},   {"status", MakeStatus},     {"link", MakeLink},
};

// Adds one layer, or logs why not and adds none. The checks run from the outside in, because each
// one makes the next access valid.
void AddElement(Screen& screen, const json::UnknownElement& element, size_t index,
                const ImageSource& images) {
    const std::string& name = screen.Name();
    if (!element.Is<json::Object>() || element.ConstCast<json::Object>().Empty()) {
        LAYOUT_ERROR << "Layout '" << name << "', element " << index
                     << ": not an object with a kind; skipped";
        return;
    }
    // Just the first member counts: an object holding both a "label" and a "link" yields one
    // layer. The check for an empty object above is what makes this dereference valid.
    const json::Object::Member& member = *element.ConstCast<json::Object>().Begin();
    const Kind* kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                    [&](const Kind& k) { return k.name == member.name; });
    if (kind == std::end(kKinds)) {
        LAYOUT_ERROR << "Layout '" << name << "', element " << index << ": unknown kind '"
                     << member.name << "'; skipped";
        return;
    }
    if (!member.element.Is<json::Object>()) {
        LAYOUT_ERROR << "Layout '" << name << "', element " << index << " (" << member.name
                     << "): its keys are not an object; skipped";
        return;
    }
    ElementReader read(member.element.ConstCast<json::Object>(), images, name, index, member.name);
    // A skipped element leaves no gap, so the layers after it get a lower position than in the
    // array. Code that picks layers by position depends on this.
    screen.AddLayer(kind->make(read));
}

// Both views point at string literals, so the table owns no memory.
struct AssetPair {
    std::string_view asset;
    std::string_view resource;
};

// In table order; where an asset name comes twice only its first pair is ever used.
constexpr AssetPair kAssetPairs[] = {
    {"screen.bootstrap.json", "IDR_JSON_SCREEN_BOOTSTRAP"},
    {"screen.error.json", "IDR_JSON_SCREEN_ERROR"},
    {"screen.splash.json", "IDR_JSON_SCREEN_SPLASH"},
    {"screen.install.json", "IDR_JSON_SCREEN_INSTALL"},
    {"screen.interstitial.json", "IDR_JSON_SCREEN_INTERSTITIAL"},
    {"mt_background.png", "IDB_BG_PRODUCT"},
    {"mt_interstitial_win.png", "IDB_BG_INTERSTITIAL"},
    {"brindle_background.png", "IDB_BG_PRODUCT"},
    {"qr_background.png", "IDB_BG_PRODUCT"},
    {"vemo_background.png", "IDB_BG_PRODUCT"},
    {"zp_background.png", "IDB_BG_PRODUCT"},
    {"vsm_background.png", "IDB_BG_PRODUCT"},
    {"btn_win_close_normal.png", "IDB_BTN_EXIT_DISABLED"},
    {"btn_win_close_hover.png", "IDB_BTN_EXIT_DOWN"},
    {"btn_win_close_normal.png", "IDB_BTN_EXIT_NORMAL"},
    {"btn_win_close_hover.png", "IDB_BTN_EXIT_OVER"},
    {"btn_win_minimize_normal.png", "IDB_BTN_MIN_DISABLED"},
    {"btn_win_minimize_hover.png", "IDB_BTN_MIN_DOWN"},
    {"btn_win_minimize_normal.png", "IDB_BTN_MIN_NORMAL"},
    {"btn_win_minimize_hover.png", "IDB_BTN_MIN_OVER"},
    {"btn_long_disabled.png", "IDB_BTN_PRIMARY_DISABLED"},
    {"btn_long_down.png", "IDB_BTN_PRIMARY_DOWN"},
    {"btn_long_normal.png", "IDB_BTN_PRIMARY_NORMAL"},
    {"btn_long_over.png", "IDB_BTN_PRIMARY_OVER"},
    {"btn_secondary_disabled.png", "IDB_BTN_SECONDARY_DISABLED"},
    {"btn_secondary_down.png", "IDB_BTN_SECONDARY_DOWN"},
    {"btn_secondary_normal.png", "IDB_BTN_SECONDARY_NORMAL"},
    {"btn_secondary_over.png", "IDB_BTN_SECONDARY_OVER"},
    {"btn_small_disabled.png", "IDB_BTN_SMALL_DISABLED"},
    {"btn_small_down.png", "IDB_BTN_SMALL_DOWN"},
    {"btn_small_normal.png", "IDB_BTN_SMALL_NORMAL"},
    {"btn_small_over.png", "IDB_BTN_SMALL_OVER"},
    {"progressbar_small_empty.png", "IDB_SM_PROGRESSBAR_EMPTY"},
    {"progressbar_small_full.png", "IDB_SM_PROGRESSBAR_FULL"},
    {"progressbar_large_empty.png", "IDB_IMG_PROGRESSBAR_EMPTY"},
    {"progressbar_large_full.png", "IDB_IMG_PROGRESSBAR_FULL"},
    {"progressbar_lead.png", "IDB_IMG_PROGRESSBAR_LEAD"},
    {"bg_small_window.png", "IDB_BG_BOOTSTRAP"},
    {"img_line_h.png", "IDB_HLINE"},
    {"btn_chk_box.png", "IDB_CHECK_BOX"},
    {"btn_chk_mark.png", "IDB_CHECK_MARK"},
    {"img_link.png", "IDB_LINK"},
    {"img_deny.png", "IDB_DENY"},
    {"img_vemologo.png", "IDB_VEMO_LOGO"},
    {"QuillmarReg.ttf", "IDF_QUILLMAR_FONT"},
    {"img_error_shade.png", "IDB_IMG_ERROR_SHADE"},
};

uint32_t HashName(std::string_view text) {
    return Quillmar::Hash::Fnv1a32(text.data(), text.size());
}

}  // namespace

// Passing an empty resolver restores the default. Layers built earlier keep the texts they were
// given, so a new resolver affects just the layouts built after this call.
void SetTextResolver(Resolver resolver) {
    std::lock_guard lock(GetResolvers().mutex);
    GetResolvers().text = std::move(resolver);
}

// The resolver replaces the built-in table and does not add to it: it gets the raw asset name and
// has to handle every name that the layouts use.
void SetAssetResolver(Resolver resolver) {
    std::lock_guard lock(GetResolvers().mutex);
    GetResolvers().asset = std::move(resolver);
}

// Never fails: a name that is not in the table gets 145, the layout of the error screen.
uint32_t LayoutResourceIdForScreen(std::string_view name) {
    struct Layout {
        std::string_view screen;
        uint32_t id;
    };
    // These ids must agree with the resource script, and the fallback below repeats the error
    // screen's id.
    static constexpr Layout kLayouts[] = {
        {"bootstrap", 143}, {"splash", 144},       {"error", 145},
        {"install", 146},   {"interstitial", 147},
    };
    const uint32_t hash = HashName(name);
    // The names are compared by hash, so two names in this table must not share a hash value, or
    // the later one could not be reached.
    for (const Layout& layout : kLayouts) {
        if (HashName(layout.screen) == hash) return layout.id;
    }
    return 145;
}

// Returns an empty string when the resource is missing, which BuildScreen takes as a screen
// without layers.
std::string LayoutResourceForScreen(std::string_view name) {
    const ResourceBytes bytes = LoadResourceBytes(LayoutResourceIdForScreen(name), "JSON");
    if (bytes.data == nullptr) return {};
    // Copies by size, because resource data need not end with a zero byte.
    return std::string(reinterpret_cast<const char*>(bytes.data), bytes.size);
}

// The scan stops at the first match, so "btn_win_close_normal.png" gives "IDB_BTN_EXIT_DISABLED"
// although a later pair has the same asset.
std::string ResourceNameForAsset(std::string_view asset) {
    for (const AssetPair& pair : kAssetPairs) {
        if (pair.asset == asset) return std::string(pair.resource);
    }
    // An unlisted name is returned as it is, which lets a layout give a resource name directly.
    return std::string(asset);
}

// Always returns a screen. If the layout is missing or unreadable the screen has no layers, so
// callers must expect lookups by id to find nothing.
std::unique_ptr<Screen> LoadScreenLayout(const std::string& name) {
    auto screen = std::make_unique<Screen>(name);
    BuildScreen(*screen, LayoutResourceForScreen(name));
    return screen;
}

// Adds layers to the screen without clearing it first, so calling it twice on one screen would add
// them twice.
void BuildScreen(Screen& screen, std::string_view text, const ImageSource& images) {
    // A missing layout is not logged here, in contrast to one that cannot be parsed.
    if (text.empty()) return;
    json::Object document;
    try {
        // Parsing finishes before the first layer is added, so a syntax error leaves the screen as
        // it was.
        json::Reader::Read(document, text);
    } catch (const json::Exception& error) {
        LAYOUT_ERROR << "Layout '" << screen.Name() << "' cannot be read: " << error.what();
        return;
    }
    const auto elements = document.Find("screen");
    if (elements == document.End() || !elements->element.Is<json::Array>()) {
        LAYOUT_ERROR << "Layout '" << screen.Name() << "' has no \"screen\" array";
        return;
    }
    size_t index = 0;
    for (const json::UnknownElement& element : elements->element.ConstCast<json::Array>()) {
        // The index also advances for skipped elements, so the number in a log message is the
        // zero-based position in the array.
        AddElement(screen, element, index++, images);
    }
}

}  // namespace ui
